// The features pane script in a jsdom page: the session-level corner loop
// and edge overhang inputs (units, refusals, the PUT they send), bend group
// rows with and without relief settings, the table re-render and the batch
// selection, and the recompiles scheduled after htmx swaps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, recordingErrors } from './helpers.mjs';

// Values made in the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const source = fs.readFileSync(path.join(repoRoot, 'static/js/session-features.js'), 'utf8');

// A page with one corner loop input and one edge overhang input, as the
// feature drawers render them, and the script loaded into it.
function page({ units = 'mm', settings = {}, pathname = '/process/p1', fetchReply = '{}', fetchStatus = 200, body = '' } = {}) {
  const dom = new JSDOM(`<!doctype html><body>
    <label class="corner-loop-radius">Loop radius (<span data-unit-len>mm</span>)
      <input type="number" class="corner-loop-radius-input" value="3.00" data-canonical="3" data-canonical-mm="3"></label>
    <label>Edge overhang (<span data-unit-len>mm</span>)
      <input type="number" class="edge-overhang-input" value="4.00" data-canonical="4" data-canonical-mm="4"></label>
    <span id="settings-spinner" hidden></span>
    <table><tbody id="features-table-body"></tbody></table>${body}</body>`,
  { url: `http://127.0.0.1:3000${pathname}`, runScripts: 'outside-only' });
  const win = dom.window;
  const calls = [];
  win.fetch = async (url, init) => {
    calls.push({ url, init, body: JSON.parse(init.body) });
    return { ok: fetchStatus < 400, status: fetchStatus, text: async () => fetchReply };
  };
  win.SpindrakeUnits = { getActiveUnits: () => units };
  win.SpindrakeErrors = recordingErrors();
  win.__sessionSettings = settings;
  win.eval(source);
  return { win, doc: win.document, calls };
}

test('corner loop radius: refusals, unit conversion and the request', async (t) => {
  await t.test('a negative or non-number value restores the display and sends nothing', async () => {
    for (const typed of ['-1', 'abc', '']) {
      const { win, doc, calls } = page({ settings: { corner_loop_radius_mm: 2.5 } });
      const input = doc.querySelector('.corner-loop-radius-input');
      input.value = typed;
      await win.updateCornerLoopRadius(input, 'p1');
      assert.equal(calls.length, 0, `typed ${JSON.stringify(typed)}`);
      assert.equal(input.value, '2.5');
      assert.equal(win.__sessionSettings.corner_loop_radius_mm, 2.5);
    }
  });

  await t.test('0.125 in with inch display sends 3.175 mm with the solid', async () => {
    const { win, doc, calls } = page({ units: 'in' });
    win.__sessionCfg = { processId: 'p1', activeSolidId: 'solid-1' };
    const input = doc.querySelector('.corner-loop-radius-input');
    input.value = '0.125';
    const updated = [];
    win.onSessionSettingsUpdated = (r) => updated.push(r);
    await win.updateCornerLoopRadius('p9', input);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, '/process/p9/settings');
    assert.equal(calls[0].init.method, 'PUT');
    assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
    assert.equal(calls[0].init.headers.Accept, 'application/json');
    assert.deepEqual(calls[0].body, { corner_loop_radius_mm: 3.175, solid_id: 'solid-1' });
    for (const k of ['corner_loop_radius_mm', 'cornerLoopRadiusMm', 'CornerLoopRadiusMm']) {
      assert.equal(win.__sessionSettings[k], 3.175, k);
    }
    assert.equal(input.value, '0.125');
    assert.equal(input.getAttribute('data-canonical-mm'), '3.175');
    assert.equal(input.parentNode.querySelector('[data-unit-len]').textContent, 'in');
    assert.deepEqual(plain(updated), [{ corner_loop_radius_mm: 3.175 }], 'an empty reply hands on the single value');
  });

  await t.test('the process id falls back to the page path; a failure goes to the error collector', async () => {
    const { win, doc, calls } = page({ pathname: '/process/from-path', fetchStatus: 500, fetchReply: 'boom' });
    const input = doc.querySelector('.edge-overhang-input');
    input.value = '6';
    await win.updateEdgeOverhangMm(input);
    assert.equal(calls[0].url, '/process/from-path/settings');
    assert.deepEqual(calls[0].body, { edge_overhang_mm: 6 });
    assert.equal(win.SpindrakeErrors.records.length, 1);
    assert.match(String(win.SpindrakeErrors.records[0].err), /500/);
  });

  await t.test('without a process id nothing is sent and the page hears the value', async () => {
    const { win, doc, calls } = page({ pathname: '/' });
    const heard = [];
    win.onSessionSettingsUpdated = (r) => heard.push(r);
    const input = doc.querySelector('.edge-overhang-input');
    input.value = '5.25';
    await win.updateEdgeOverhangMm(input);
    assert.equal(calls.length, 0);
    assert.deepEqual(plain(heard), [{ edge_overhang_mm: 5.25 }]);
  });
});

test('display of session-level millimetres', () => {
  const { win } = page();
  const cases = [
    [3, 'mm', '3.0'], [3.25, 'mm', '3.25'], [3.5, 'mm', '3.5'], [3.333, 'mm', '3.33'],
    [3.175, 'in', '0.125'], [25.4, 'in', '1'], [4, 'in', '0.157'], [0, 'mm', '0.0'],
  ];
  for (const [mm, units, want] of cases) {
    assert.equal(win.SpindrakeFeatures.displayValue(mm, units), want, `${mm} ${units}`);
  }
});

test('a settings reply re-syncs the inputs before the page handler runs', () => {
  const seen = [];
  const { win, doc } = page();
  // The page's own handler is wrapped when the script loads; one defined
  // later is wrapped again by the next load, so wrap by hand here.
  win.onSessionSettingsUpdated = (r) => seen.push(doc.querySelector('.corner-loop-radius-input').value);
  win.eval(source);
  win.onSessionSettingsUpdated({ settings: { cornerLoopRadiusMm: 1.5 } });
  assert.deepEqual(seen, ['1.5']);
});

test('bend group rows', async (t) => {
  await t.test('a bend without relief settings shows 2 cuts, an 8.0 mm edge and the clearance on', () => {
    const { win } = page();
    const { row, drawer } = win.SpindrakeFeatures.renderBendRows({ bend_index: 0, bend_angle_deg: 90, bend_radius: 50 }, { processId: 'p1', solidId: 's1' });
    assert.equal(row.id, 'bend-row-0');
    assert.match(row.textContent, /Bend #1\b/);
    assert.match(row.textContent, /2 cuts/);
    assert.equal(row.querySelector('input[name=slot_count]').value, '2');
    assert.equal(row.querySelector('input[name=bridge_width_mm]').value, '8.0');
    assert.equal(row.querySelector('input[name=inner_clearance_mm]').value, '0.0');
    assert.equal(row.querySelector('input[name=include_inner_clearance]').checked, true);
    const form = row.querySelector('form#bend-form-0');
    assert.equal(form.getAttribute('hx-put'), '/process/p1/bend/0');
    assert.equal(form.getAttribute('hx-target'), '#bend-status-0');
    assert.equal(form.getAttribute('hx-swap'), 'innerHTML');
    assert.equal(form.getAttribute('hx-include'), '#bend-row-0, #bend-drawer-0');
    const hidden = Object.fromEntries([...form.querySelectorAll('input[type=hidden]')].map((i) => [i.name, i.value]));
    assert.deepEqual(hidden, { solid_id: 's1', bend_drawer_open: 'false', bend_cuts_open: 'true', include_inner_clearance_present: 'true' });
    assert.equal(drawer.id, 'bend-drawer-0');
    assert.ok(drawer.classList.contains('bend-drawer-row'));
  });

  await t.test('a bend with settings and relief cuts counts its cuts from the feature ids', () => {
    const { win } = page();
    const { row } = win.SpindrakeFeatures.renderBendRows({ bend_index: 3, slot_count: 5, bridge_width_mm: 6, include_inner_clearance: false, feature_ids: ['a'] }, { processId: 'p1' });
    assert.match(row.textContent, /Bend #3/);
    assert.match(row.textContent, /1 cut\b/);
    assert.equal(row.querySelector('input[name=slot_count]').value, '5');
    assert.equal(row.querySelector('input[name=bridge_width_mm]').value, '6.0');
    assert.equal(row.querySelector('input[name=include_inner_clearance]').checked, false);
  });
});

test('table re-render: bends with their relief cuts, the empty table and the batch selection', () => {
  const { win, doc } = page();
  const solid = {
    id: 's1',
    stock: { profile: 'Round', bend_segments: [{ bend_index: 1, feature_ids: ['f2'] }] },
    features: [{ id: 'f1', type: 'hole' }, { id: 'f2', type: 'notch' }, { id: 'f3', type: 'endCut' }],
  };
  win.__batchSelectedFeatureIds = new Set(['f1', 'f3', 'gone']);
  win.renderFeaturesTable(solid, 'p1');
  const ids = [...doc.querySelectorAll('#features-table-body > tr')].map((r) => r.id);
  assert.deepEqual(ids, ['bend-row-1', 'bend-drawer-1', 'row-f2', 'drawer-f2', 'row-f1', 'drawer-f1', 'row-f3', 'drawer-f3']);
  const child = doc.getElementById('row-f2');
  assert.ok(child.classList.contains('bend-child-row'));
  assert.equal(child.getAttribute('data-parent-bend'), '1');
  assert.equal(doc.getElementById('form-f2').getAttribute('hx-swap'), 'outerHTML');
  assert.equal(doc.querySelector('#form-f2 input[name=drawer_open]').value, 'false');
  assert.deepEqual(plain(win.getSelectedFeatureIds()), ['f1', 'f3']);

  // f1 removed: it leaves the selection.
  win.renderFeaturesTable({ ...solid, features: solid.features.filter((f) => f.id !== 'f1') }, 'p1');
  assert.deepEqual(plain(win.getSelectedFeatureIds()), ['f3']);

  win.renderFeaturesTable({ id: 's1', stock: {}, features: [] }, 'p1');
  assert.equal(doc.getElementById('features-table-body').textContent.trim(), 'No cut features detected on this solid.');
  assert.deepEqual(plain(win.getSelectedFeatureIds()), []);
});

test('outside text in a feature stays text', () => {
  const { win, doc } = page();
  const evil = '<img src=x onerror="window.__pwned=1">';
  const { row } = win.renderFeatureRowPair({ id: 'f1', type: evil, scribe_origin: 'auto_part_label', label_text: evil }, { processId: 'p1' });
  doc.body.appendChild(row);
  assert.equal(doc.querySelectorAll('img').length, 0);
  assert.match(row.querySelector('.feature-type-badge').textContent, /<img/);
});

test('htmx swaps schedule G-code recompiles', async (t) => {
  const cases = [
    { name: 'feature row swap', target: 'row-f1', path: '/process/p1/feature/f1', ms: 250 },
    { name: 'pack swap', target: 'pack-panel-container', path: '/process/p1/pack', ms: 1100 },
    { name: 'settings status swap', target: 'settings-status', path: '/process/p1/settings', ms: 250 },
    { name: 'unrelated swap', target: 'somewhere', path: '/other', ms: null },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { win, doc } = page();
      const scheduled = [];
      win.scheduleCompileCurrentGCode = (ms) => scheduled.push(ms);
      const target = doc.createElement('div');
      target.id = c.target;
      doc.body.dispatchEvent(new win.CustomEvent('htmx:afterSwap', { detail: { target, requestConfig: { path: c.path } } }));
      assert.deepEqual(scheduled, c.ms === null ? [] : [c.ms]);
    });
  }

  await t.test('a settings-status swap right after the settings started a compile is skipped', () => {
    const { win, doc } = page();
    const scheduled = [];
    win.scheduleCompileCurrentGCode = (ms) => scheduled.push(ms);
    win.__settingsCompileStartedAt = Date.now();
    const target = doc.createElement('div');
    target.id = 'settings-status';
    doc.body.dispatchEvent(new win.CustomEvent('htmx:afterSwap', { detail: { target, requestConfig: { path: '/x' } } }));
    assert.deepEqual(scheduled, []);
  });

  await t.test('a feature, profile or settings request cancels the pending compile', () => {
    const { win, doc } = page();
    let cancelled = 0;
    win.cancelPendingGCodeCompile = () => { cancelled += 1; };
    for (const p of ['/process/p1/profile', '/process/p1/feature/f1', '/process/p1/settings', '/process/p1/solids']) {
      doc.body.dispatchEvent(new win.CustomEvent('htmx:beforeRequest', { detail: { requestConfig: { path: p } } }));
    }
    assert.equal(cancelled, 3);
  });
});

test('row functions: scribe target, kerf sides, tabs and the corner loop switch', () => {
  const { win, doc } = page();
  win.renderFeaturesTable({ id: 's1', stock: {}, features: [{ id: 'm1', type: 'scribe', kerf_control_mode: 'open', tabs: { enabled: true, count: 3, width_mm: 2 } },
    { id: 'k1', type: 'hole', kerf_control_mode: 'closed_full' }] }, 'p1');
  win.onScribeTargetChange('m1', 'center');
  assert.equal(doc.querySelector('#row-m1 .feature-type-badge').textContent, 'scribe ◎ Center');
  assert.equal(doc.querySelector('#row-m1 .feature-batch-select-checkbox').getAttribute('data-scribe-target'), 'center');
  win.onScribeTargetChange('m1', 'anything');
  assert.equal(doc.querySelector('#row-m1 select[name=scribe_target]').value, 'contour');

  win.__sessionSolids = [{ id: 's1', features: [{ id: 'k1', kerfSide: 'inside' }] }];
  win.onKerfSideChange('k1', ' On_Line ');
  assert.equal(doc.querySelector('#row-k1 select[name=kerf_side]').value, 'on_line');
  assert.deepEqual(plain(win.__sessionSolids[0].features[0]), { id: 'k1', kerfSide: 'on_line', kerf_side: 'on_line' });
  win.onKerfSideChange('k1', 'sideways');
  assert.equal(doc.querySelector('#row-k1 select[name=kerf_side]').value, 'on_line');

  win.onTabsEnabledChange('m1', false);
  const tabs = doc.querySelector('#drawer-m1 .tab-params');
  assert.equal(tabs.hidden, true);
  assert.ok([...tabs.querySelectorAll('input')].every((i) => i.disabled));

  const loop = doc.querySelector('#drawer-k1 input[name=corner_loop]');
  loop.checked = true;
  loop.dispatchEvent(new win.Event('change', { bubbles: true }));
  assert.equal(doc.querySelector('#drawer-k1 .corner-loop-radius').hidden, false);
  assert.equal(doc.querySelector('#drawer-k1 .corner-loop-radius-input').disabled, false);
});

test('drawers and bend cut lists open and fold, and stay so across a re-render', () => {
  const { win, doc } = page();
  const solid = { id: 's1', stock: { bend_segments: [{ bend_index: 2, feature_ids: ['r1'] }] }, features: [{ id: 'r1', type: 'notch' }, { id: 'h1', type: 'hole' }] };
  win.renderFeaturesTable(solid, 'p1');
  assert.equal(doc.getElementById('drawer-h1').hidden, true);
  win.toggleFeatureDrawer('h1');
  assert.equal(doc.getElementById('drawer-h1').hidden, false);
  assert.equal(doc.querySelector('#form-h1 input[name=drawer_open]').value, 'true');
  win.toggleBendDrawer(2);
  assert.equal(doc.getElementById('bend-drawer-2').hidden, false);
  assert.equal(doc.querySelector('#bend-form-2 input[name=bend_drawer_open]').value, 'true');
  win.toggleBendCuts(2);
  assert.equal(doc.getElementById('row-r1').hidden, true);
  assert.equal(doc.querySelector('#bend-form-2 input[name=bend_cuts_open]').value, 'false');

  win.renderFeaturesTable(solid, 'p1');
  assert.equal(doc.getElementById('drawer-h1').hidden, false, 'an open drawer stays open');
  assert.equal(doc.querySelector('#form-h1 input[name=drawer_open]').value, 'true');
  assert.equal(doc.getElementById('bend-drawer-2').hidden, false);
  assert.equal(doc.querySelector('#bend-form-2 input[name=bend_cuts_open]').value, 'false');
  assert.equal(doc.getElementById('row-r1').hidden, true, 'a folded cut list stays folded');
  win.toggleFeatureDrawer('h1');
  assert.equal(doc.getElementById('drawer-h1').hidden, true);
});
