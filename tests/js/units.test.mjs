import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, StubElement } from './helpers.mjs';

function load(extra = {}) {
  const win = stubWindow(extra);
  return { win, units: loadScript('js/units.js', win) };
}

describe('units', () => {
  test('normalizeUnits', () => {
    const { units } = load();
    const cases = [
      ['  Imperial_IN  ', 'in'], ['metric', 'mm'], ['in', 'in'], ['INCH', 'in'], ['inches', 'in'],
      ['imperial', 'in'], ['G20', 'in'], ['g21', 'mm'], ['', 'mm'], [null, 'mm'], [undefined, 'mm'], ['inchy', 'mm'],
    ];
    for (const [input, want] of cases) { assert.equal(units.normalizeUnits(input), want, JSON.stringify(input)); }
  });

  test('conversions go both ways and keep metric values untouched', () => {
    const { units } = load();
    const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} != ${b}`);
    const pairs = [
      ['mmToDisplay', 'displayToMm', 50.8, 2],
      ['feedToDisplay', 'displayToFeed', 2540, 100],
      ['velSecToDisplay', 'displayToVelSec', 25.4, 1],
      ['accelToDisplay', 'displayToAccel', 254, 10],
      ['jerkToDisplay', 'displayToJerk', 12.7, 0.5],
      ['kgToDisplay', 'displayToKg', 10, 22.046226218],
      ['psiToDisplay', 'displayToPsi', 90, 90],
    ];
    for (const [to, from, metric, imperial] of pairs) {
      near(units[to](metric, 'in'), imperial, to);
      near(units[from](imperial, 'in'), metric, from);
      if (to !== 'psiToDisplay') { near(units[to](metric, 'mm'), metric, to + ' metric'); }
    }
    near(units.psiToDisplay(90, 'mm'), 90 * 0.0689475729, 'psi to bar');
    near(units.displayToPsi(units.psiToDisplay(90, 'mm'), 'mm'), 90, 'bar to psi');
  });

  test('labels', () => {
    const { units } = load();
    const cases = [
      ['lenLabel', 'in', 'mm'], ['feedLabel', 'IPM', 'mm/min'], ['velSecLabel', 'in/s', 'mm/s'],
      ['accelLabel', 'in/s\u00b2', 'mm/s\u00b2'], ['jerkLabel', 'in/s\u00b3', 'mm/s\u00b3'],
      ['massLabel', 'lb', 'kg'], ['pressureLabel', 'PSI', 'bar'], ['gcodeModal', 'G20', 'G21'],
    ];
    for (const [fn, imperial, metric] of cases) {
      assert.equal(units[fn]('inch'), imperial, fn);
      assert.equal(units[fn]('mm'), metric, fn);
    }
  });

  test('formatters', () => {
    const { units } = load();
    const cases = [
      ['formatLen', [25.4, 'in'], '1'],
      ['formatLen', [12.3456, 'mm'], '12.35'],
      ['formatLen', [10, 'mm'], '10'],
      ['formatLen', [1, 'in'], '0.039'],
      ['formatLen', [1, 'in', 1], '0'],
      ['formatLen', [-0.001, 'mm'], '0'],
      ['formatLen', ['7.5', 'mm'], '7.5'],
      ['formatLen', [null, 'mm'], '-'],
      ['formatLen', ['', 'mm'], '-'],
      ['formatLen', ['abc', 'in'], '-'],
      ['formatLen', [NaN, 'mm'], '-'],
      ['formatFeed', [1000, 'in'], '39'],
      ['formatFeed', [1234.6, 'mm'], '1235'],
      ['formatFeed', [undefined, 'mm'], '-'],
      ['formatPressure', [90, 'mm'], '6.2 bar'],
      ['formatPressure', [90.4, 'in'], '90 PSI'],
      ['formatPressure', [null, 'in'], '-'],
    ];
    for (const [fn, args, want] of cases) { assert.equal(units[fn](...args), want, `${fn}(${JSON.stringify(args)})`); }
  });

  test('sheet gauge picks: inch texts match their thickness, metric texts carry mm', () => {
    const { units } = load();
    const imperial = units.getSheetGaugePicks('in');
    assert.deepEqual(imperial.map((p) => p.label), ['16ga', '14ga', '11ga (1/8")', '3/16"', '1/4"', '3/8"', '1/2"']);
    for (const p of imperial) {
      assert.equal(p.display, (p.thicknessMm / 25.4).toFixed(3) + '"', p.label);
    }
    const metric = units.getSheetGaugePicks('mm');
    assert.deepEqual(metric.map((p) => p.thicknessMm), [1.5, 2, 3, 4, 5, 6, 8, 10, 12]);
    for (const p of metric) {
      assert.equal(p.label, p.thicknessMm + ' mm');
      assert.equal(p.display, p.label);
    }
  });

  test('active units: window value, then body attribute, then the machine, then mm', () => {
    const body = new StubElement('body');
    const cases = [
      [{}, null, null, 'mm'],
      [{}, null, { advanced: { unit_mode: 'inch' } }, 'in'],
      [{}, 'imperial', { advanced: { units: 'mm' } }, 'in'],
      [{ activeUnits: 'mm' }, 'imperial', null, 'mm'],
    ];
    for (const [globals, attr, machine, want] of cases) {
      const b = new StubElement('body');
      if (attr) { b.setAttribute('data-units', attr); }
      const { units } = load({ ...globals, body: b, activeMachine: machine });
      assert.equal(units.getActiveUnits(), want, JSON.stringify([globals, attr, machine]));
      assert.equal(units.formatLen(25.4), want === 'in' ? '1' : '25.4');
    }

    const { win, units } = load({ body });
    const seen = [];
    win.addEventListener('spindrake:units-changed', (ev) => seen.push(ev.detail));
    assert.equal(units.setActiveUnits(' G20 '), 'in');
    assert.equal(win.activeUnits, 'in');
    assert.equal(body.getAttribute('data-units'), 'in');
    assert.deepEqual(seen, [{ units: 'in' }]);
    assert.equal(units.isImperial(), true);
  });
});
