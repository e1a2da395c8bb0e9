// The mandrel bender script in a jsdom page with the features pane's bend
// controls and the die dialog: bend state in either spelling, the payload,
// the controls and bend rows per mode, the optimistic mode switch and its
// failures, the setup summary, and the die form's checks and units.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, recordingErrors, coreSource } from './helpers.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const source = fs.readFileSync(path.join(repoRoot, 'static/js/mandrel-bender.js'), 'utf8');
const pane = fs.readFileSync(path.join(repoRoot, 'templates/session_features_pane.html'), 'utf8');
const modal = fs.readFileSync(path.join(repoRoot, 'templates/bender_dies_modal.html'), 'utf8');

// The pane's bend controls and summary panel as the template writes them
// (their markup has no template actions), plus one bend's rows.
function section(text, from, to) {
  const a = text.indexOf(from);
  const b = text.indexOf(to, a);
  return text.slice(a, b).replace(/\{\{[^}]*\}\}/g, '');
}
const controls = section(pane, '<div class="bent-tube-mode-card"', '{{- end}}\n  </div>');
const summary = section(pane, '<div class="mandrel-lra-summary-panel"', '<table class="features-table"');
const dialog = modal.replace(/\{\{-?[\s\S]*?-?\}\}/g, '');

const bentSolid = (stock = {}) => ({
  id: 'solid-1', name: 'Hoop',
  stock: { is_bent_tube: true, thickness: 2.4, length: 1357.08, bend_segments: [{ bend_index: 0, bend_angle_deg: 90, start_x: 600 }], ...stock },
});

async function page({ solid = bentSolid(), units = 'mm', replies = [], pathname = '/process/p1' } = {}) {
  const dom = new JSDOM(`<!doctype html><body>
    <div id="workspace" data-process-id="p1">${controls}</div>${summary}
    <table><tbody id="features-table-body">
      <tr id="bend-row-0" class="bend-group-row"></tr><tr id="bend-drawer-0" class="bend-drawer-row" hidden></tr>
      <tr id="row-f1" class="feature-row bend-child-row"></tr><tr id="row-f2" class="feature-row"></tr>
    </tbody></table>${dialog}</body>`, { url: `http://127.0.0.1:3000${pathname}`, runScripts: 'outside-only' });
  const win = dom.window;
  win.eval(coreSource);
  const calls = [];
  const queue = replies.slice();
  win.fetch = async (url, init = {}) => {
    calls.push({ url, method: init.method || 'GET', body: init.body ? JSON.parse(init.body) : undefined, headers: init.headers });
    // A reply may name the method it answers; the first that fits is used.
    const at = queue.findIndex((q) => !q.method || q.method === (init.method || 'GET'));
    const r = at >= 0 ? queue.splice(at, 1)[0] : { status: 200, body: '{}' };
    return { ok: r.status < 400, status: r.status, text: async () => r.body };
  };
  win.SpindrakeUnits = {
    getActiveUnits: () => units,
    lengthTo: (v, u) => (u === 'in' ? Number(v) / 25.4 : Number(v)),
    lengthFrom: (v, u) => (u === 'in' ? Number(v) * 25.4 : Number(v)),
  };
  win.SpindrakeErrors = recordingErrors();
  win.Spindrake.state.set('processId', 'p1');
  win.Spindrake.state.set('sessionSolids', solid ? [solid] : []);
  win.Spindrake.state.set('currentSolidIndex', 0);
  win.open = (url, target) => { calls.push({ url, method: 'OPEN', target }); return {}; };
  win.eval(source);
  const doc = win.document;
  if (doc.readyState === 'loading') { await new Promise((r) => doc.addEventListener('DOMContentLoaded', r)); }
  return { win, doc, calls, mb: win.SpindrakeMandrelBender, $: (id) => doc.getElementById(id) };
}

test('bend state: defaults, mode words and the field-name spelling', async () => {
  const { mb } = await page();
  assert.deepEqual(plain(mb.extractStockFields({ stock: {} })), {
    bent: false, bendMode: 'cut_and_bend', selectedDieId: '', markStartTangent: true, markCenterEnd: true,
    markBendLabels: true, reverseSequence: false, card: null, bendSegments: [],
  });
  const st = mb.extractStockFields({ Stock: { BendSegments: [{}], BendMode: 'mandrel_bender', SelectedDieID: 'die_1', MarkCenterEnd: false, ReverseSequence: true, MandrelLRACard: { die_name: 'D' } } });
  assert.equal(st.bent, true);
  assert.equal(st.bendMode, 'mandrel_bender');
  assert.equal(st.selectedDieId, 'die_1');
  assert.equal(st.markCenterEnd, false);
  assert.equal(st.reverseSequence, true);
  assert.equal(st.card.die_name, 'D');
  assert.equal(mb.extractStockFields({ stock: { is_bent_tube: true, bend_mode: 'rotary' } }).bendMode, 'cut_and_bend');
});

test('the payload takes the controls, else the stock, and overrides last', async () => {
  const { mb, $ } = await page({ solid: bentSolid({ bend_mode: 'mandrel_bender', selected_die_id: 'nominal', reverse_sequence: true }) });
  const solid = { id: 'solid-1', stock: { bend_mode: 'mandrel_bender', selected_die_id: 'nominal', reverse_sequence: true } };
  assert.deepEqual(plain(mb.buildBendModePayload(solid)), {
    solid_id: 'solid-1', bend_mode: 'mandrel_bender', die_id: 'nominal',
    mark_start_tangent: true, mark_center_end: true, mark_bend_labels: true, reverse_sequence: true,
  });
  $('mandrel-mark-labels').checked = false;
  $('mandrel-die-select').value = '';
  const p = mb.buildBendModePayload(solid, { bend_mode: 'cut_and_bend', die_id: 'die_x' });
  assert.equal(p.mark_bend_labels, false);
  assert.equal(p.bend_mode, 'cut_and_bend');
  assert.equal(p.die_id, 'die_x');
});

test('a solid that is not bent hides the mode card, the controls and the summary', async () => {
  const { $, win } = await page({ solid: { id: 's', stock: { is_bent_tube: false } } });
  assert.equal($('bent-tube-mode-card').hidden, true);
  assert.equal($('mandrel-mode-controls').hidden, true);
  assert.equal($('mandrel-lra-summary-panel').hidden, true);
  assert.equal($('bend-row-0').hidden, false);
  assert.equal(win.SpindrakeErrors.records.length, 0);
});

test('mandrel mode hides the bend rows; cut-and-bend brings the group rows back', async () => {
  const { $, mb, win, calls } = await page({
    solid: bentSolid({ bend_mode: 'mandrel_bender' }),
    replies: [{ status: 200, body: JSON.stringify({ dies: [{ id: 'die_a', name: 'Half <b>inch</b>', tube_size_mm: 38.1, achieved_clr_mm: 114.3 }] }) }],
  });
  assert.equal($('mandrel-mode-controls').hidden, false);
  assert.equal($('btn-bend-mode-mandrel').classList.contains('active'), true);
  assert.equal($('btn-bend-mode-mandrel').getAttribute('aria-pressed'), 'true');
  assert.equal($('btn-bend-mode-cut').getAttribute('aria-pressed'), 'false');
  for (const id of ['bend-row-0', 'bend-drawer-0', 'row-f1']) assert.equal($(id).hidden, true, id);
  assert.equal($('row-f2').hidden, false);
  // The die library loads once, silently, and fills the select.
  assert.equal(calls[0].url, '/api/bender-dies');
  await new Promise((r) => setTimeout(r, 0));
  const labels = [...$('mandrel-die-select').options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(labels, [['', 'Auto-Match Die'], ['nominal', 'CAD Nominal (No Stretch)'], ['die_a', 'Half <b>inch</b> (38.1 mm, CLR 114.3 mm)']]);
  assert.equal($('mandrel-die-select').querySelector('b'), null, 'die names are text');
  win.Spindrake.state.get('sessionSolids')[0].stock.bend_mode = 'cut_and_bend';
  mb.syncMandrelBenderUI();
  assert.equal($('bend-row-0').hidden, false);
  assert.equal($('bend-drawer-0').hidden, true, 'a closed drawer stays closed');
  assert.equal($('row-f1').hidden, false, 'a relief cut row shown before shows again');
  assert.equal($('mandrel-mode-controls').hidden, true);
  assert.equal(calls.length, 1, 'loaded once');
});

test('die choices in inches; a selected id missing from the library keeps its option', async () => {
  const { mb } = await page();
  const opts = mb.dieOptions([{ id: 'd1', tube_size_mm: 25.4, achieved_clr_mm: 127 }], 'die_gone', 'in');
  assert.deepEqual(plain(opts.map((o) => o.label)), ['Auto-Match Die', 'CAD Nominal (No Stretch)', 'd1 (1.000 in, CLR 5.000 in)', 'die_gone']);
});

test('switching to mandrel mode is shown at once; a failed reply keeps it and says why', async (t) => {
  for (const [reply, want] of [
    [{ method: 'PUT', status: 500, body: 'engine exploded' }, 'Failed: HTTP 500'],
    [{ method: 'PUT', status: 404, body: '{"error":"bender die not found"}' }, 'Failed: bender die not found'],
  ]) {
    await t.test(want, async () => {
      const { $, win, calls } = await page({ replies: [reply] });
      const sent = win.setBentTubeMode('mandrel_bender');
      assert.equal($('btn-bend-mode-mandrel').classList.contains('active'), true, 'before the reply');
      assert.equal($('mandrel-lra-summary-panel').hidden, false);
      assert.equal($('mandrel-mode-status').textContent, 'Updating bend mode...');
      await sent;
      const put = calls.find((c) => c.method === 'PUT');
      assert.equal(put.url, '/process/p1/bend-mode');
      assert.deepEqual(plain(put.headers), { 'Content-Type': 'application/json', Accept: 'application/json' });
      assert.equal(put.body.bend_mode, 'mandrel_bender');
      assert.equal(put.body.solid_id, 'solid-1');
      assert.equal($('mandrel-mode-status').textContent, want);
      assert.equal($('btn-bend-mode-mandrel').classList.contains('active'), true, 'the optimistic state stays');
      assert.equal(win.SpindrakeMandrelBender.isSavingBendMode(), false);
    });
  }
});

test('a saved mode takes the reply solid and fills the summary', async () => {
  const card = {
    die_name: 'JD2 <i>1.5"</i>', wall_thickness_mm: 2.4, material_grade: 'DOM 1020', achieved_clr_mm: 114.3,
    springback_const_deg: 1, springback_deg_per_90: 2.5, total_developed_length_mm: 1234.5,
    leading_straight_mm: 600, trailing_straight_mm: 477.42, reverse_sequence: true, is_uncalibrated_elongation: true,
    clamp_warnings: ['Lead <b>short</b>'],
    rows: [{ label: 'B1', feed_distance_mm: 600, rotation_deg: 0, absolute_intrados_deg: 180, target_angle_deg: 90, overbend_angle_deg: 93.5, start_x_mm: 600 },
      { feed_distance_mm: 200, rotation_deg: 45, absolute_intrados_deg: 225, target_angle_deg: 45, start_x_mm: 800, bend_index: 1 }],
  };
  const replySolid = bentSolid({ bend_mode: 'mandrel_bender', mandrel_lra_card: card });
  const other = { id: 'solid-2', stock: {} };
  const { $, win, calls } = await page({ replies: [{ method: 'PUT', status: 200, body: JSON.stringify({ solids: [other, replySolid] }) }, { method: 'GET', status: 200, body: '{"dies":[]}' }] });
  let rendered = null;
  win.renderFeaturesTable = (s) => { rendered = s; };
  let compiled = 0;
  win.scheduleCompileCurrentGCode = () => { compiled += 1; };
  win.SpindrakeUnits.getActiveUnits = () => 'in';
  assert.equal(await win.setBentTubeMode('mandrel_bender'), true);
  assert.equal($('mandrel-mode-status').textContent, 'Saved');
  assert.equal(win.Spindrake.state.get('sessionSolids')[0].stock.mandrel_lra_card.die_name, card.die_name);
  assert.equal(rendered.id, 'solid-1');
  assert.equal(compiled, 1);
  assert.equal($('mandrel-lra-die-badge').textContent, card.die_name);
  assert.equal($('mandrel-lra-seq-badge').textContent, '⇄ Reversed (X=L → 0)');
  assert.equal($('mandrel-lra-material-wall').textContent, '0.094 in · DOM 1020');
  assert.equal($('mandrel-lra-springback').textContent, '1.0° + 2.5° / 90°');
  assert.equal($('mandrel-lra-total-len').textContent, '48.602 in');
  assert.equal($('mandrel-lra-stubs').textContent, '23.62 / 18.80 in');
  assert.equal($('mandrel-lra-initial-clocking').textContent, 'Clock B1 → 180°');
  assert.equal($('mandrel-lra-uncalibrated-warning').hidden, false);
  const warn = $('mandrel-clamp-warnings');
  assert.equal(warn.hidden, false);
  assert.equal(warn.querySelector('strong').textContent, '⚠️ Clamp Grip / Inter-Bend Warnings');
  assert.equal(warn.querySelector('li').textContent, 'Lead <b>short</b>');
  assert.equal(warn.querySelector('b'), null);
  const rows = [...$('mandrel-lra-table-body').rows].map((r) => [...r.cells].map((c) => c.textContent));
  assert.deepEqual(rows, [
    ['B1', '23.622 in', 'DATUM (Clock 180°)', '90.0° → 93.5°', '23.622 in'],
    ['B2', '7.874 in', '+45.0° (Abs 225°)', '45.0° → 45.0°', '31.496 in'],
  ]);
  win.openPrintLRACard();
  assert.deepEqual(calls.at(-1), { url: '/process/p1/lra-card?solid_id=solid-1', method: 'OPEN', target: '_blank' });
});

test('summary rows without a card, and without anything', async () => {
  const { mb } = await page();
  const st = mb.extractStockFields(bentSolid({ bend_mode: 'mandrel_bender' }));
  assert.deepEqual(plain(mb.summaryRows(st, 'mm')), [['B1', '-', '-', '90.0°', '600.0 mm']]);
  const { $ } = await page({ solid: { id: 's', stock: { is_bent_tube: true, bend_mode: 'mandrel_bender' } } });
  assert.equal($('mandrel-lra-table-body').textContent, 'Select Mandrel Bender or a die to compute LRA setup values.');
  assert.equal($('mandrel-lra-die-badge').textContent, 'Auto-Match Die');
});

test('without a process or solid id nothing is sent', async () => {
  const { $, win, calls } = await page({ solid: { stock: { is_bent_tube: true } }, pathname: '/' });
  win.Spindrake.state.set('processId', '');
  $('workspace').removeAttribute('data-process-id');
  assert.equal(await win.onMandrelSettingsChanged(), false);
  assert.equal($('mandrel-mode-status').textContent, 'Missing active process or solid ID for bend mode update.');
  assert.equal(calls.filter((c) => c.method === 'PUT').length, 0);
  win.openPrintLRACard();
  assert.equal($('mandrel-mode-status').textContent, 'Cannot open LRA Setup Card without active process and solid ID.');
  assert.equal(calls.filter((c) => c.method === 'OPEN').length, 0);
});

test('the die form: checks, inches to millimetres and the optional keys', async () => {
  const { $, mb, win, calls } = await page({ units: 'in', replies: [{ status: 201, body: '{"die":{}}' }, { status: 200, body: '{"dies":[{"id":"die 1","name":"My die","tube_size_mm":38.1,"achieved_clr_mm":139.7}]}' }, { status: 400, body: 'bender die validation error: bad' }] });
  win.toggleAddBenderDieForm(true);
  assert.equal($('bender-die-form-panel').hidden, false);
  assert.equal($('bender-die-form-title').textContent, 'Add New Bender Die');
  // Defaults shown in inches, held in millimetres.
  assert.equal($('die-form-tube-size').value, '1.75');
  assert.equal(mb.buildDiePayloadFromForm().error, 'Die name is required.');
  $('die-form-name').value = '  My die ';
  $('die-form-tube-size').value = '0';
  win.onDieCanonicalInputChange($('die-form-tube-size'));
  assert.equal(mb.buildDiePayloadFromForm().error, 'Tube Size and Achieved CLR must be greater than zero.');
  $('die-form-tube-size').value = '1.5';
  win.onDieCanonicalInputChange($('die-form-tube-size'));
  $('die-form-elongation-factor').value = '-2';
  $('die-form-springback-const').value = '';
  $('die-form-wiper-mode').value = 'no';
  $('die-form-mandrel-nose').value = '0.12345';
  win.onDieCanonicalInputChange($('die-form-mandrel-nose'));
  const { payload } = mb.buildDiePayloadFromForm();
  assert.deepEqual(plain(payload), {
    name: 'My die', profile_type: 'round', tube_size_mm: 38.1, nominal_clr_mm: 139.7, achieved_clr_mm: 139.7,
    elongation_factor: 1, springback_const_deg: 0, springback_deg_per_90: 2.5, min_clamp_grip_mm: 114.3,
    mandrel_nose_projection_mm: 3.1356, wiper_die_required: false,
  });
  assert.equal(await win.saveBenderDie(), true);
  assert.equal(calls.at(-2).method, 'POST');
  assert.equal(calls.at(-2).url, '/api/bender-dies');
  assert.equal($('bender-dies-status-message').textContent, 'Die saved.');
  assert.equal($('bender-die-form-panel').hidden, true);
  assert.equal($('bender-dies-count-badge').textContent, '1 die');

  // Editing fills the form from the die, sends a PUT to its encoded id and
  // shows a refusal with the server's own (plain-text) message.
  win.editBenderDie('die 1');
  assert.equal($('bender-die-form-title').textContent, 'Edit Die: My die');
  assert.equal($('die-form-tube-size').value, '1.5');
  assert.equal(await win.saveBenderDie(), false);
  assert.equal(calls.at(-1).method, 'PUT');
  assert.equal(calls.at(-1).url, '/api/bender-dies/die%201');
  assert.equal($('bender-dies-status-message').textContent, 'Save failed: bender die validation error: bad');
  assert.equal($('bender-die-form-panel').hidden, false, 'the form stays open after a refusal');
});

test('the die table: built-in dies cannot be deleted, names stay text, units follow', async () => {
  const dies = [
    { id: 'die_builtin_1', name: 'Built <em>in</em>', profile_type: 'round', tube_size_mm: 38.1, nominal_clr_mm: 114.3, achieved_clr_mm: 114.3, elongation_factor: 1, springback_const_deg: 1, springback_deg_per_90: 2.5, min_clamp_grip_mm: 100, is_built_in: true },
    { id: 'die/2', name: '', profile_type: 'rectangular', tube_size_mm: 50.8, nominal_clr_mm: 177.8, achieved_clr_mm: 180, elongation_factor: 1.012, springback_const_deg: 0, springback_deg_per_90: 3, min_clamp_grip_mm: 120, is_built_in: false },
  ];
  let units = 'mm';
  const { $, win, calls } = await page({ replies: [{ status: 200, body: JSON.stringify({ dies }) }, { status: 200, body: '{"deleted":true}' }, { status: 200, body: '{"dies":[]}' }] });
  win.SpindrakeUnits.getActiveUnits = () => units;
  win.confirm = () => true;
  await win.openBenderDiesModal();
  assert.equal($('bender-dies-count-badge').textContent, '2 dies');
  const rows = [...$('bender-dies-table-body').rows];
  assert.equal(rows[0].cells[0].textContent, 'Built <em>in</em> Built-in');
  assert.equal(rows[0].querySelector('em'), null);
  assert.equal(rows[0].querySelector('.die-delete-btn'), null);
  assert.deepEqual([...rows[1].cells].slice(0, 9).map((c) => c.textContent),
    ['die/2', 'Square HSS', '50.8 mm', '177.8 mm', '180.0 mm', '1.012', '0.0°', '3.0° / 90°', '120.0 mm']);
  units = 'in';
  win.dispatchEvent(new win.CustomEvent('spindrake:units-changed'));
  assert.equal($('bender-dies-table-body').rows[1].cells[2].textContent, '2.000 in');
  assert.ok([...win.document.querySelectorAll('#bender-dies-modal [data-die-unit]')].every((n) => n.textContent === 'in'));
  $('bender-dies-table-body').rows[1].querySelector('.die-delete-btn').click();
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(calls[1].method, 'DELETE');
  assert.equal(calls[1].url, '/api/bender-dies/die%2F2');
  assert.equal($('bender-dies-status-message').textContent, 'Die deleted.');
  assert.equal($('bender-dies-table-body').textContent.includes('No dies in the library yet'), true);
});
