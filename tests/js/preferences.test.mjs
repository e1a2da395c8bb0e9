// The preferences dialog's pure parts, over the controls of its own
// template: the patch of changed fields (clear keys, millimetres, percent,
// integers, leads), what a control shows of the document, and the default
// menu's equality.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, loadScript, stubWindow } from './helpers.mjs';

const modal = fs.readFileSync(path.join(repoRoot, 'templates/preferences_modal.html'), 'utf8');

function load() {
  const win = stubWindow();
  loadScript('js/units.js', win);
  return loadScript('js/preferences.js', win);
}

// The field of the template's control for a path, with the value typed.
function field(prefPath, value) {
  const m = modal.match(new RegExp(`<(input|select)\\b[^>]*data-pref-key="${prefPath.replace(/\./g, '\\.')}"[^>]*>`));
  assert.ok(m, `the dialog has a control for ${prefPath}`);
  const attr = (name) => (m[0].match(new RegExp(`\\s${name}="([^"]*)"`)) || [])[1] || '';
  const control = m[1] === 'select' ? 'select' : (attr('type') === 'checkbox' ? 'checkbox' : 'input');
  return {
    path: prefPath, control, type: attr('data-pref-type') || 'string', unit: attr('data-pref-unit'),
    scale: attr('data-pref-scale'), emptyClears: attr('data-pref-empty-clears') === 'true',
    value: control === 'checkbox' ? 'on' : value, checked: control === 'checkbox' ? value === true : false,
  };
}

test('the patch of changed fields, as the dialog sends it', () => {
  const prefs = load();
  const cases = [
    ['an empty weld intent clears it and sends no value', 'mm', [field('default_weld_intent', '')],
      { clear_keys: ['default_weld_intent'] }],
    ['a part spacing in inches goes in millimetres', 'in', [field('pack.part_spacing', '0.5')],
      { pack: { part_spacing: 12.7 } }],
    ['a percent goes as a fraction', 'mm', [field('features.zero_bevel_intensity', '75')],
      { features: { zero_bevel_intensity: 0.75 } }],
    ['an integer is rounded; a number that is not one is skipped', 'mm',
      [field('features.tabs_count', '3'), field('weld_seam_angle_deg', 'abc'), field('amperage', '65')],
      { features: { tabs_count: 3 }, amperage: 65 }],
    ['checkboxes and on/off selects give booleans, other selects their text', 'mm',
      [field('pack.auto_tab_seams', true), field('auto_scribe_part_labels', 'false'), field('default_gas_mix', 'nitrogen'),
        field('features.round_bevel_mode', 'eccentric')],
      { pack: { auto_tab_seams: true }, auto_scribe_part_labels: false, default_gas_mix: 'nitrogen',
        features: { round_bevel_mode: 'eccentric' } }],
    ['a lead-in of strategy none sends only its strategy', 'mm',
      [{ path: 'features.lead_in_by_type.hole', lead: { dir: 'in', strategy: 'none', param: '' } }],
      { features: { lead_in_by_type: { hole: { strategy: 'none' } } } }],
    ['a lead sends its primary parameter, lengths in millimetres and steps whole', 'in',
      [{ path: 'features.lead_in_by_type.cutout', lead: { dir: 'in', strategy: 'tangentArc', param: '0.25' } },
        { path: 'features.lead_in_by_type.notch', lead: { dir: 'in', strategy: 'centerPierce', param: '4.6' } },
        { path: 'features.lead_out_by_type.sever', lead: { dir: 'out', strategy: 'circular', param: '' } }],
      { features: {
        lead_in_by_type: { cutout: { strategy: 'tangentArc', arc_radius: 6.35 }, notch: { strategy: 'centerPierce', center_pierce_steps: 5 } },
        lead_out_by_type: { sever: { strategy: 'circular' } } } }],
  ];
  for (const [what, units, fields, body] of cases) {
    assert.deepEqual(prefs.buildPreferencesPatch(fields, units).body, body, what);
  }
  assert.equal(prefs.buildPreferencesPatch([field('default_weld_intent', ''), field('pack.part_spacing', 'x'),
    field('material', 'Aluminum')], 'mm').saved, 2, 'a skipped field is not counted as saved');
});

const documentOf = (preferences) => ({
  preferences,
  active_machine_units: 'in',
  active_machine_defaults: { amperage: 45, features: { zero_bevel_intensity: 0.5, tabs_count: 4 }, default_gas_mix: 'air' },
  factory_defaults: { amperage: 65, material: 'Mild Steel', pack: { part_spacing: 10 }, features: { zero_bevel_intensity: 1 } },
});

test('a control shows the user value, else the machine\'s, else the built-in one, in display units', () => {
  const prefs = load();
  const d = documentOf({ features: { zeroBevelIntensity: 0.75, lead_in_by_type: {} }, pack: { part_spacing: 12.7 }, amperage: null });
  const shown = (p) => prefs.scalarDisplay(field(p, ''), d, 'in');
  assert.equal(shown('features.zero_bevel_intensity'), '75', 'a stored fraction shows as a percent, camelCase read too');
  assert.equal(shown('pack.part_spacing'), '0.5');
  assert.equal(shown('amperage'), '45', 'a null user value falls back to the machine');
  assert.equal(shown('material'), 'Mild Steel');
  assert.equal(shown('default_gas_mix'), '', 'an empty-clears control shows only the user value');
  assert.equal(shown('pack.auto_tab_seams'), false);
  assert.equal(shown('auto_scribe_part_labels'), 'true', 'an unset on/off select shows on');
  assert.equal(prefs.hasUserDefault(d, 'features.lead_in_by_type'), false, 'an empty object is no user default');
  assert.equal(prefs.hasUserDefault(d, 'features.zero_bevel_intensity'), true);
  assert.equal(prefs.hasUserDefault(d, 'amperage'), false);
  for (const [mm, units, text] of [[10, 'mm', '10'], [1.234, 'mm', '1.23'], [0.123456, 'mm', '0.1235'], [3.175, 'in', '0.125'], [1, 'in', '0.0394']]) {
    assert.equal(prefs.formatLength(mm, units), text, `${mm} mm in ${units}`);
  }
});

test('lead parameters are read from the key, its alias, the fallback key, else the default', () => {
  const prefs = load();
  assert.equal(prefs.leadParamValue({ arc_radius: 2, radius: 9 }, 'in', 'tangentArc'), 2);
  assert.equal(prefs.leadParamValue({ arcRadius: 2.5 }, 'in', 'tangentArc'), 2.5);
  assert.equal(prefs.leadParamValue({ length: 7 }, 'in', 'linear'), 7);
  assert.equal(prefs.leadParamValue({}, 'out', 'rotationalArc'), 4.0);
  assert.equal(prefs.leadParamValue({ strategy: 'none' }, 'in', 'none'), null);
});

test('the default menu counts values equal within 0.0001, square as none, and leads by strategy', () => {
  const prefs = load();
  const cases = [
    [12.7, 12.70004, true], [12.7, 12.71, false], ['square', 'none', true], ['none', 'square', true],
    ['zero_bevel', 'none', false], [true, true, true], [true, false, false], ['Aluminum', 'Aluminum', true],
    [{ strategy: 'linear', linear_length: 5 }, { strategy: 'linear', linear_length: 9 }, true],
    [{ strategy: 'linear' }, { strategy: 'hook' }, false], [undefined, 3, false],
  ];
  for (const [a, b, equal] of cases) {
    assert.equal(prefs.valuesEqual(a, b), equal, `${JSON.stringify(a)} and ${JSON.stringify(b)}`);
  }
});

// A feature drawer's lead-in, as feature_row.html names its parts: the row's
// strategy select, the parameter box of each strategy and the menu button.
function drawerPage(units) {
  const dom = new JSDOM(`<!doctype html><body data-units="${units}">
    <select id="lead-in-select-f 1"><option value="tangentArc" selected>Tangent Arc</option><option value="linear">Linear</option></select>
    <div id="lead-in-params-tangentArc-f 1">
      <input name="lead_in_arc_radius" value="2.5"><input name="lead_in_arc_angle_deg" value="90"><input name="lead_in_approach_length" value="2">
    </div>
    <div id="lead-in-params-linear-f 1"><input name="lead_in_linear_length" value="5" disabled><input name="lead_in_linear_angle_deg" value="45" disabled></div>
    <input type="number" id="feature-corner_loop_radius-f 1" value="0.25" data-canonical-mm="6.35">
    <button id="lead" class="pref-dots-btn" data-pref-key="features.lead_in_by_type.hole" data-pref-feature-id="f 1"></button>
    <button id="radius" class="pref-dots-btn" data-pref-key="features.corner_loop_radius_mm" data-pref-target="feature-corner_loop_radius-f 1"
      data-pref-type="number" data-pref-unit="len" data-pref-feature-id="f 1"></button>
  </body>`, { url: 'http://127.0.0.1/process/p1' });
  const win = dom.window;
  const sent = [];
  win.fetch = async (url, init) => {
    sent.push(JSON.parse(init.body));
    return new Response(JSON.stringify({ preferences: {} }), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
  win.activeUnits = units;
  loadScript('js/units.js', win);
  win.SpindrakeUnits.setActiveUnits(units);
  loadScript('js/preferences.js', win);
  return { win, sent };
}

test('a feature drawer\'s default menu saves its lead in the drawer\'s millimetres, its radius in the page\'s units', async () => {
  for (const units of ['mm', 'in']) {
    const { win, sent } = drawerPage(units);
    const make = async (id) => {
      win.openPrefMenu(win.document.getElementById(id), new win.Event('click'));
      const item = win.document.querySelector('#pref-portal-popover [data-pref-menu-action="make"]');
      assert.equal(item.disabled, false, `${units}: ${id}`);
      item.click();
      await new Promise((r) => setTimeout(r, 20));
    };
    await make('lead');
    // The drawer's lead fields are millimetres whatever the machine's units.
    assert.deepEqual(sent.pop(), { features: { lead_in_by_type: { hole: { strategy: 'tangentArc', arc_radius: 2.5, arc_angle_deg: 90, approach_length: 2 } } } }, units);
    await make('radius');
    assert.deepEqual(sent.pop(), { features: { corner_loop_radius_mm: units === 'in' ? 6.35 : 0.25 } }, units);
  }
});
