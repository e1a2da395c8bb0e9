import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, recordingErrors } from './helpers.mjs';

function load(units = 'mm') {
  const win = stubWindow({ SpindrakeErrors: recordingErrors(), activeUnits: units });
  loadScript('js/units.js', win);
  const svg = loadScript('js/session-svg.js', win);
  return { win, svg };
}

describe('torch families', () => {
  test('amperage tiers per family', () => {
    const { win } = load();
    const cases = [
      ['generic_air_plasma', [30, 45, 60, 80]],
      ['hypertherm_duramax', [30, 45, 65, 85, 105]],
      ['hypertherm_sync', [45, 65, 85, 105]],
      ['', [45, 65, 85, 105]],
      ['something_else', [45, 65, 85, 105]],
    ];
    for (const [family, tiers] of cases) {
      assert.deepEqual(win.amperageTiersForTorchFamily(family), tiers, family);
    }
  });

  test('controller dialect gives the family when the settings name none', () => {
    const { svg } = load();
    const cases = [
      ['simcnc', 'hypertherm_sync'],
      ['', 'hypertherm_sync'],
      [undefined, 'hypertherm_sync'],
      ['langmuir_firecontrol', 'generic_air_plasma'],
      ['grblhal', 'generic_air_plasma'],
      ['linuxcnc', 'hypertherm_duramax'],
      ['mach3', 'hypertherm_duramax'],
    ];
    for (const [dialect, family] of cases) {
      assert.equal(svg.torchFamilyForDialect(dialect), family, String(dialect));
      assert.equal(svg.resolveTorchFamily('', dialect), family, String(dialect));
    }
    assert.equal(svg.resolveTorchFamily('hypertherm_duramax', 'grblhal'), 'hypertherm_duramax');
  });

  test('tiers above the machine maximum are disabled and labelled', () => {
    const { svg } = load();
    const opts = svg.amperageOptions('generic_air_plasma', 60, 45);
    assert.deepEqual(opts.map((o) => [o.value, o.disabled]), [[30, false], [45, false], [60, false], [80, true]]);
    assert.equal(opts[3].label, '80A (Exceeds 60A Max)');
    assert.equal(opts.find((o) => o.selected).value, 45);
    // A current value that is not allowed moves to the nearest allowed tier.
    assert.equal(svg.amperageOptions('generic_air_plasma', 60, 80).find((o) => o.selected).value, 60);
    assert.equal(svg.amperageOptions('hypertherm_sync', undefined, 50).find((o) => o.selected).value, 45);
    assert.ok(svg.amperageOptions('hypertherm_sync', undefined, 105).every((o) => !o.disabled), 'default maximum 105 A');
  });
});

describe('cut parameters', () => {
  test('inch values go out in canonical units with their decimals', () => {
    const { svg } = load('in');
    const out = svg.canonicalCutParameters({ feed_rate: '100', rapid_rate: '393.7008', kerf_width: '0.06', cut_height: '0.0625', pierce_height: '0.15', gas_pressure: '75', material: 'Mild Steel' }, 'in');
    assert.equal(out.feed_rate, '2540');
    assert.equal(out.rapid_rate, '10000');
    assert.equal(out.kerf_width, '1.524');
    assert.equal(out.cut_height, '1.5875');
    assert.equal(out.pierce_height, '3.81');
    assert.equal(out.gas_pressure, '75');
    assert.equal(out.material, 'Mild Steel');
  });

  test('gauges within 0.08 mm are active; scale factors need a measured distance', () => {
    const { svg } = load();
    assert.equal(svg.gaugeIsActive(3.0, 3.07), true);
    assert.equal(svg.gaugeIsActive(3.0, 3.09), false);
    assert.equal(svg.scaleFactor(50, 25), 2);
    assert.equal(svg.scaleFactor(50, 1e-7), null);
    assert.equal(svg.scaleFactor(0, 25), null);
  });
});
