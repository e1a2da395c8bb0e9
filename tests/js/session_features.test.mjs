// The features pane script in a jsdom page: the session-level corner loop
// and edge overhang inputs (units, refusals, the PUT they send), the table
// re-render from the server's rows and what the page keeps across it (batch
// selection, open drawers, folded cut lists), selecting a feature, the
// round bevel modes, the cut options form, and the recompiles scheduled
// after htmx swaps. The rows' markup itself is the server's template
// (tests/server/pages and tests/browser/features_pane.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, recordingErrors, coreSource } from './helpers.mjs';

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
  win.eval(coreSource);
  const calls = [];
  const tables = [];
  win.fetch = async (url, init = {}) => {
    // The features-table route answers the rows of the solid asked for.
    if (String(url).includes('/features-table?')) {
      tables.push(url);
      const sid = new URL(url, 'http://x').searchParams.get('solid_id');
      const solid = (win.__tableSolids || {})[sid];
      if (!solid) return { ok: false, status: 404, text: async () => 'solid not found' };
      return { ok: true, status: 200, text: async () => rowsHtml(solid) };
    }
    const json = init.headers && init.headers['Content-Type'] === 'application/json';
    calls.push({ url, init, body: json ? JSON.parse(init.body) : init.body });
    return { ok: fetchStatus < 400, status: fetchStatus, text: async () => fetchReply };
  };
  win.SpindrakeUnits = { getActiveUnits: () => units };
  win.SpindrakeErrors = recordingErrors();
  win.Spindrake.state.set('sessionSettings', settings);
  win.eval(source);
  return { win, doc: win.document, calls, tables };
}

// The rows of a solid in the shape features_table_rows.html gives them,
// reduced to what the script reads: ids, classes, the forms' hidden inputs,
// the mirrored selects and the drawers' switches.
function rowsHtml(solid) {
  const bends = (solid.stock && solid.stock.bend_segments) || [];
  const featureRows = (f, parent) => `
    <tr id="row-${f.id}" class="feature-row${parent != null ? ' bend-child-row' : ''}" data-feature-id="${f.id}"${parent != null ? ` data-parent-bend="${parent}"` : ''}>
      <td><input type="checkbox" class="feature-batch-select-checkbox" data-feature-id="${f.id}" data-feature-type="${f.type}"></td>
      <td><span class="feature-type-badge">${f.type}</span>
        <select name="scribe_mode" form="form-${f.id}"><option value="mark">mark</option><option value="cut">cut</option></select>
        <select name="scribe_target" form="form-${f.id}"><option value="contour">contour</option><option value="center">center</option></select>
        <select name="kerf_side" form="form-${f.id}"><option value="outside">outside</option><option value="inside">inside</option><option value="on_line">on_line</option></select>
        <button type="button" class="feature-drawer-toggle" aria-expanded="false"></button></td>
    </tr>
    <tr id="drawer-${f.id}" class="feature-drawer-row" data-feature-id="${f.id}" hidden><td colspan="9">
      <form id="form-${f.id}"><input type="hidden" name="drawer_open" value="false"></form>
      <div class="feature-drawer">
        <div class="tab-params"><input type="number" name="tabs_count"></div>
        <div class="round-bevel" data-feature-id="${f.id}">
          <input type="hidden" name="eccentric_enabled" value="false" form="form-${f.id}" id="eccentric-enabled-${f.id}">
          <input type="hidden" name="bevel_mode" value="square" form="form-${f.id}" id="bevel-mode-${f.id}">
          <button type="button" data-mode="square" class="active"></button><button type="button" data-mode="zero_bevel"></button><button type="button" data-mode="eccentric"></button></div>
        <div class="zero-bevel-params"><input type="number" name="zero_bevel_intensity" disabled></div>
        <input type="checkbox" name="corner_loop" value="true" form="form-${f.id}">
        <label class="corner-loop-radius" hidden><input type="number" class="corner-loop-radius-input" disabled></label>
      </div></td></tr>`;
  const children = new Set(bends.flatMap((b) => b.feature_ids || []));
  let out = '';
  for (const b of bends) {
    const n = b.bend_index;
    out += `<tr id="bend-row-${n}" class="bend-group-row" data-bend-index="${n}"><td><form id="bend-form-${n}">
      <input type="hidden" name="bend_drawer_open" value="false"><input type="hidden" name="bend_cuts_open" value="true"></form></td></tr>
      <tr id="bend-drawer-${n}" class="bend-drawer-row" hidden><td></td></tr>`;
    for (const f of solid.features.filter((x) => (b.feature_ids || []).includes(x.id))) out += featureRows(f, n);
  }
  for (const f of solid.features.filter((x) => !children.has(x.id))) out += featureRows(f, null);
  return out || '<tr class="features-empty-row"><td colspan="9" class="muted">No cut features detected on this solid.</td></tr>';
}

// The table of `solid` as the page shows it after a re-render.
async function showTable(win, solid) {
  win.__tableSolids = { ...(win.__tableSolids || {}), [solid.id]: solid };
  return win.renderFeaturesTable(solid, 'p1');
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
      assert.equal(win.Spindrake.state.get('sessionSettings').corner_loop_radius_mm, 2.5);
    }
  });

  await t.test('0.125 in with inch display sends 3.175 mm with the solid', async () => {
    const { win, doc, calls } = page({ units: 'in' });
    win.Spindrake.state.set('sessionCfg', { processId: 'p1', activeSolidId: 'solid-1' });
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
      assert.equal(win.Spindrake.state.get('sessionSettings')[k], 3.175, k);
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

test('table re-render: the server\'s rows of the solid, the batch selection and a refused render', async () => {
  const { win, doc, tables } = page();
  const solid = {
    id: 's1',
    stock: { profile: 'Round', bend_segments: [{ bend_index: 1, feature_ids: ['f2'] }] },
    features: [{ id: 'f1', type: 'hole' }, { id: 'f2', type: 'notch' }, { id: 'f3', type: 'endCut' }],
  };
  win.Spindrake.state.set('batchSelectedFeatureIds', new Set(['f1', 'f3', 'gone']));
  await showTable(win, solid);
  assert.equal(tables.length, 1);
  // The first window: a re-render asks for as many rows as the table shows, at least the first screenful.
  assert.match(tables[0], /^\/process\/p1\/features-table\?solid_id=s1&units=mm&offset=0&limit=40$/);
  const ids = [...doc.querySelectorAll('#features-table-body > tr')].map((r) => r.id);
  assert.deepEqual(ids, ['bend-row-1', 'bend-drawer-1', 'row-f2', 'drawer-f2', 'row-f1', 'drawer-f1', 'row-f3', 'drawer-f3']);
  assert.deepEqual(plain(win.getSelectedFeatureIds()), ['f1', 'f3']);

  // f1 removed: it leaves the selection.
  await showTable(win, { ...solid, features: solid.features.filter((f) => f.id !== 'f1') });
  assert.deepEqual(plain(win.getSelectedFeatureIds()), ['f3']);

  await showTable(win, { id: 's1', stock: {}, features: [] });
  assert.equal(doc.getElementById('features-table-body').textContent.trim(), 'No cut features detected on this solid.');
  assert.deepEqual(plain(win.getSelectedFeatureIds()), []);

  // A solid the server does not know: the rows stand and its message shows
  // where the table is.
  await showTable(win, { id: 's1', stock: {}, features: [{ id: 'k1', type: 'hole' }] });
  assert.equal(await win.renderFeaturesTable({ id: 'gone' }, 'p1'), null);
  assert.ok(doc.getElementById('row-k1'), 'the rows stand');
  const shown = doc.querySelector('.action-error:not([hidden])');
  assert.ok(shown, 'the refusal is shown');
  assert.match(shown.textContent, /solid not found/);
});

test('selecting a feature: its row, its drawer, the map badge and the 3D view', async () => {
  const { win, doc } = page({ body: `<svg id="visualizer-body"><g class="feature-badge" data-feature-id="a"></g><g class="feature-badge" data-feature-id="b"></g></svg>` });
  const highlighted = [];
  win.Spindrake.state.set('cadViewer', { highlightFeature: (id) => highlighted.push(id) });
  await showTable(win, { id: 's1', stock: {}, features: [{ id: 'a', type: 'hole' }, { id: 'b', type: 'slot' }] });
  assert.equal(win.selectFeature('a'), true);
  assert.ok(doc.getElementById('row-a').classList.contains('active-row'));
  assert.equal(doc.getElementById('drawer-a').hidden, false);
  assert.equal(doc.querySelector('#form-a input[name=drawer_open]').value, 'true');
  assert.ok(doc.querySelector('.feature-badge[data-feature-id=a]').classList.contains('is-selected'));

  // A click on a badge selects through the page's one dispatcher.
  const badge = doc.querySelector('.feature-badge[data-feature-id=b]');
  badge.setAttribute('data-action', 'selectFeature');
  badge.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(doc.getElementById('row-b').classList.contains('active-row'));
  assert.equal(doc.getElementById('row-a').classList.contains('active-row'), false);
  assert.equal(doc.getElementById('drawer-a').hidden, true, 'the previous drawer closes');
  assert.equal(doc.getElementById('drawer-b').hidden, false);
  assert.deepEqual(highlighted, ['a', 'b']);

  win.hoverFeature('a');
  assert.ok(doc.querySelector('.feature-badge[data-feature-id=a]').classList.contains('is-hovered'));
  win.unhoverFeature();
  assert.equal(doc.querySelectorAll('.feature-badge.is-hovered').length, 0);
  assert.equal(highlighted.at(-1), 'b', 'leaving shows the selected feature again');

  // The selection survives a re-render of the table.
  await showTable(win, { id: 's1', stock: {}, features: [{ id: 'a', type: 'hole' }, { id: 'b', type: 'slot' }] });
  assert.ok(doc.getElementById('row-b').classList.contains('active-row'));
  assert.equal(win.selectFeature(''), false);
});

test('round bevel modes: the pressed mode, the hidden field the row form sends and the intensity inputs', async () => {
  const { win, doc } = page();
  await showTable(win, { id: 's1', stock: {}, features: [{ id: 'r1', type: 'hole' }] });
  const submitted = [];
  doc.getElementById('form-r1').requestSubmit = () => submitted.push([doc.getElementById('bevel-mode-r1').value, doc.getElementById('eccentric-enabled-r1').value]);
  for (const [asked, sent] of [['zero_bevel', 'zero_bevel'], ['eccentric', 'eccentric'], ['square', 'square'], ['sideways', 'square']]) {
    win.onRoundBevelModeChange('r1', asked);
    const pressed = [...doc.querySelectorAll('#drawer-r1 .round-bevel button.active')].map((b) => b.getAttribute('data-mode'));
    assert.deepEqual(pressed, [sent], asked);
    assert.equal(doc.querySelector('#drawer-r1 [name=zero_bevel_intensity]').disabled, sent !== 'zero_bevel', asked);
  }
  assert.deepEqual(submitted, [['zero_bevel', 'false'], ['eccentric', 'true'], ['square', 'false'], ['square', 'false']]);
});

test('the cut options form: its PUT, the page handler and a refusal shown at the form', async (t) => {
  const form = `<div data-error-scope><p class="action-error" hidden></p>
    <form id="cut-feature-options-form"><input type="hidden" name="solid_id" value="s1">
      <input type="checkbox" name="witness_marks_enabled" value="true" checked></form></div>`;
  await t.test('saved', async () => {
    const { win, doc, calls } = page({ body: form, fetchReply: '{"settings":{"witness_marks_enabled":true}}' });
    const heard = [];
    win.onSessionSettingsUpdated = (r) => heard.push(r);
    await win.submitCutFeatureOptionsForm(doc.getElementById('cut-feature-options-form'));
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, '/process/p1/settings');
    assert.equal(calls[0].init.method, 'PUT');
    assert.deepEqual(plain(heard), [{ settings: { witness_marks_enabled: true } }]);
  });
  await t.test('refused', async () => {
    const { win, doc, calls } = page({ body: form, fetchStatus: 400, fetchReply: 'witness mark depth must be positive' });
    await win.submitCutFeatureOptionsForm(doc.getElementById('cut-feature-options-form'));
    assert.equal(calls.length, 1);
    const shown = doc.querySelector('.action-error');
    assert.equal(shown.hidden, false);
    assert.match(shown.textContent, /witness mark depth must be positive/);
  });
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
    win.Spindrake.state.set('settingsCompileStartedAt', Date.now());
    const target = doc.createElement('div');
    target.id = 'settings-status';
    doc.body.dispatchEvent(new win.CustomEvent('htmx:afterSwap', { detail: { target, requestConfig: { path: '/x' } } }));
    assert.deepEqual(scheduled, []);
  });

  await t.test('a feature, profile or settings request cancels the pending compile', () => {
    const { win, doc } = page();
    let cancelled = 0;
    win.cancelPendingGCode = () => { cancelled += 1; };
    for (const p of ['/process/p1/profile', '/process/p1/feature/f1', '/process/p1/settings', '/process/p1/solids']) {
      doc.body.dispatchEvent(new win.CustomEvent('htmx:beforeRequest', { detail: { requestConfig: { path: p } } }));
    }
    assert.equal(cancelled, 3);
  });
});

test('row functions: scribe target, kerf sides, tabs and the corner loop switch', async () => {
  const { win, doc } = page();
  await showTable(win, { id: 's1', stock: {}, features: [{ id: 'm1', type: 'scribe', kerf_control_mode: 'open', tabs: { enabled: true, count: 3, width_mm: 2 } },
    { id: 'k1', type: 'hole', kerf_control_mode: 'closed_full' }] });
  win.onScribeTargetChange('m1', 'center');
  assert.equal(doc.querySelector('#row-m1 .feature-type-badge').textContent, 'scribe ◎ Center');
  assert.equal(doc.querySelector('#row-m1 .feature-batch-select-checkbox').getAttribute('data-scribe-target'), 'center');
  win.onScribeTargetChange('m1', 'anything');
  assert.equal(doc.querySelector('#row-m1 select[name=scribe_target]').value, 'contour');

  win.Spindrake.state.set('sessionSolids', [{ id: 's1', features: [{ id: 'k1', kerfSide: 'inside' }] }]);
  win.onKerfSideChange('k1', ' On_Line ');
  assert.equal(doc.querySelector('#row-k1 select[name=kerf_side]').value, 'on_line');
  assert.deepEqual(plain(win.Spindrake.state.get('sessionSolids')[0].features[0]), { id: 'k1', kerfSide: 'on_line', kerf_side: 'on_line' });
  win.onKerfSideChange('k1', 'sideways');
  assert.equal(doc.querySelector('#row-k1 select[name=kerf_side]').value, 'on_line');

  win.onTabsEnabledChange('m1', false);
  const tabs = doc.querySelector('#drawer-m1 .tab-params');
  assert.equal(tabs.hidden, true);
  assert.ok([...tabs.querySelectorAll('input')].every((i) => i.disabled));

  const loop = doc.querySelector('#drawer-k1 input[name=corner_loop]');
  loop.setAttribute('data-action-change', 'onCornerLoopChange');
  loop.checked = true;
  loop.dispatchEvent(new win.Event('change', { bubbles: true }));
  assert.equal(doc.querySelector('#drawer-k1 .corner-loop-radius').hidden, false);
  assert.equal(doc.querySelector('#drawer-k1 .corner-loop-radius-input').disabled, false);
});

test('drawers and bend cut lists open and fold, and stay so across a re-render', async () => {
  const { win, doc } = page();
  const solid = { id: 's1', stock: { bend_segments: [{ bend_index: 2, feature_ids: ['r1'] }] }, features: [{ id: 'r1', type: 'notch' }, { id: 'h1', type: 'hole' }] };
  await showTable(win, solid);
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

  await showTable(win, solid);
  assert.equal(doc.getElementById('drawer-h1').hidden, false, 'an open drawer stays open');
  assert.equal(doc.querySelector('#form-h1 input[name=drawer_open]').value, 'true');
  assert.equal(doc.getElementById('bend-drawer-2').hidden, false);
  assert.equal(doc.querySelector('#bend-form-2 input[name=bend_cuts_open]').value, 'false');
  assert.equal(doc.getElementById('row-r1').hidden, true, 'a folded cut list stays folded');
  win.toggleFeatureDrawer('h1');
  assert.equal(doc.getElementById('drawer-h1').hidden, true);
});

// Badge labels that meet move below the one placed before them, in order;
// every box is read before any label moves (one layout for the whole map).
test('map badge labels move clear of each other, read before they move', () => {
  const badge = (x, y) => `<g class="feature-badge"><text x="${x}" y="${y}" data-w="20" data-h="10">f</text></g>`;
  const { win, doc } = page({ body: `<div id="visualizer-body"><svg><g class="visualizer-badges">
    ${badge(0, 0)}${badge(5, 0)}${badge(5, 2)}${badge(500, 0)}</g></svg></div>` });
  let wrote = false;
  let readAfterWrite = false;
  for (const t of doc.querySelectorAll('text')) {
    t.getBBox = function () {
      if (wrote) { readAfterWrite = true; }
      return { x: Number(this.getAttribute('x')), y: Number(this.getAttribute('y')), width: 20, height: 10 };
    };
    const set = t.setAttribute.bind(t);
    t.setAttribute = (n, v) => { wrote = true; set(n, v); };
  }
  assert.equal(win.SpindrakeFeatures.declutterBadgeLabels(), 2);
  assert.deepEqual([...doc.querySelectorAll('text')].map((t) => Number(t.getAttribute('y'))), [0, 11, 22, 0]);
  assert.equal(readAfterWrite, false);
});
