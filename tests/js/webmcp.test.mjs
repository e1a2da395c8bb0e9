import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, recordingErrors } from './helpers.mjs';

const NO_SESSION = 'No session loaded. Open a STEP file first, then ask again.';

// pageState: values of the page state the session page would hold.
function load({ pageState = {}, ...extra } = {}) {
  const errors = recordingErrors();
  const win = stubWindow({ SpindrakeErrors: errors, ...extra });
  loadScript('js/page-core.js', win);
  for (const [k, v] of Object.entries(pageState)) win.Spindrake.state.set(k, v);
  return { win, errors, mcp: loadScript('js/webmcp.js', win) };
}

// extra: more page state.
function session(extra = {}) {
  return {
    activeMachine: { name: 'Table A' },
    pageState: {
      processId: 'proc-1',
      currentSolidIndex: 1,
      sessionSolids: [
        { id: 's0', name: 'Rail', stock: { profile: 'round' }, features: [] },
        {
          id: 's1',
          name: 'Post',
          stock: { profile: 'rect', od_x_mm: 50.80001, od_y_mm: 25.4, thickness_mm: 3.175, length_mm: 1000.00049, is_bent_tube: true, bend_count: 2 },
          features: [
            { id: 'f1', type: 'hole', shape: 'circle', enabled: false, x_center_mm: 12.34567, a_center_deg: 90.0004, dimensions: { diameter_mm: 10.12345 }, scribe_mode: 'line', zero_bevel: true, confidence: 0.98765 },
            { id: 'f2', type: 'slot', enabled: true, x_center_mm: 40, a_center_deg: 0, tabs: [1], manual_pierce: { x: 1 }, feed_override: 0.8 },
          ],
        },
      ],
      ...extra,
    },
  };
}

function parse(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.isError ? result.content[0].text : JSON.parse(result.content[0].text);
}

describe('agent tools', () => {
  test('registration: one registerTool per tool, else one provideContext, once per window', () => {
    const registered = [];
    const { win, mcp } = load();
    const ctx = { registerTool: (t) => registered.push(t.name) };
    assert.equal(mcp.register(ctx), true);
    assert.equal(mcp.register(ctx), true);
    assert.deepEqual(registered, mcp.tools.map((t) => t.name));
    assert.equal(registered.length, 6);
    assert.equal(win.Spindrake.state.get('spindrakeWebMCPRegistered'), true);

    const provided = [];
    const other = load();
    assert.equal(other.mcp.register({ provideContext: (c) => provided.push(c.tools.map((t) => t.name)) }), true);
    assert.equal(provided.length, 1);
    assert.equal(provided[0].length, 6);

    const broken = load();
    assert.equal(broken.mcp.register({}), false);
    assert.equal(broken.errors.records[0].err.message, 'WebMCP modelContext has no registerTool or provideContext method');

    const none = load();
    assert.equal(none.mcp.register(), false, 'no model context: nothing registered');
    assert.equal(none.errors.records.length, 0);
  });

  test('without a session every tool answers the no-session message', async () => {
    const { mcp } = load();
    for (const name of ['spindrake_get_session_state', 'spindrake_select_feature', 'spindrake_focus_feature', 'spindrake_capture_viewport']) {
      const r = parse(await mcp.call(name, { featureId: 'f1', view: 'top' }));
      assert.equal(r.message, NO_SESSION, name);
    }
  });

  test('session state: active part, stock, features with flags, numbers to 3 decimals', async () => {
    const { mcp } = load(session({ selectedFeatureId: 'f2', smartCAMPlan: {
      execution_mode: 'auto', plan_revision: 4, requires_flip_and_rechuck: true,
      decisions: [{ severity: 'warning', feature_id: 'f1', kind: 'lead', reason_code: 'R1', shop_message: 'short lead' }, { severity: 'blocked' }, { severity: 'info' }],
      telemetry: { estimated_cut_time_sec: 12.34567, total_pierces: 3 },
    } }));
    const s = parse(await mcp.call('spindrake_get_session_state'));
    assert.equal(s.session_loaded, true);
    assert.equal(s.process_id, 'proc-1');
    assert.equal(s.machine, 'Table A');
    assert.deepEqual(s.part, { id: 's1', name: 'Post' });
    assert.deepEqual(s.parts, [{ index: 0, id: 's0', name: 'Rail' }, { index: 1, id: 's1', name: 'Post' }]);
    assert.equal(s.active_part_index, 1);
    assert.deepEqual(
      [s.stock.od_x_mm, s.stock.thickness_mm, s.stock.length_mm, s.stock.is_bent_tube, s.stock.bend_count],
      [50.8, 3.175, 1000, true, 2]);
    assert.equal(s.feature_count, 2);
    assert.deepEqual(s.features[0].flags, ['disabled', 'zero_bevel', 'scribe:line']);
    assert.deepEqual(s.features[1].flags, ['tabs', 'manual_pierce', 'feed_override']);
    assert.deepEqual([s.features[0].x_center_mm, s.features[0].a_center_deg, s.features[0].confidence, s.features[0].dimensions.diameter_mm],
      [12.346, 90, 0.988, 10.123]);
    assert.equal(Object.hasOwn(s.features[1], 'confidence'), false);
    assert.equal(s.selected_feature_id, 'f2');
    assert.deepEqual([s.smart_cam.decision_count, s.smart_cam.warning_count, s.smart_cam.blocked_count], [3, 1, 1]);
    assert.equal(s.smart_cam.warnings.length, 2);
    assert.equal(s.smart_cam.telemetry.estimated_cut_time_sec, 12.346);
  });

  test('tool failures are error texts, captured under the tool name', async () => {
    const { mcp, errors } = load(session());
    const cases = [
      ['spindrake_select_feature', {}, 'Error: featureId is required'],
      ['spindrake_select_feature', { featureId: 'f9' }, 'Error: Unknown featureId "f9" on the active part'],
      ['spindrake_focus_feature', { featureId: '  ' }, 'Error: featureId is required'],
      ['spindrake_set_view', { view: 'bottom' }, 'Error: view must be one of iso, top, front, side, along_axis'],
    ];
    for (const [name, input, text] of cases) {
      const r = await mcp.call(name, input);
      assert.equal(r.isError, true, name);
      assert.equal(r.content[0].text, text);
    }
    assert.deepEqual(errors.records.map((r) => r.ctx.action), cases.map(([name]) => 'webmcp:' + name));
  });

  test('select, focus and views reach the page and the viewer', async () => {
    const views = [];
    const focused = [];
    const { mcp, win } = load(session());
    let r = parse(await mcp.call('spindrake_focus_feature', { featureId: 'f1' }));
    assert.deepEqual(r, { ok: true, framed: false, selected: 'f1', message: '3D viewer is not ready; feature selected only.' });
    win.Spindrake.state.set('cadViewer', { setView: (v) => views.push(v), focusFeature: (id) => focused.push(id) });
    r = parse(await mcp.call('spindrake_focus_feature', { featureId: 'f2' }));
    assert.deepEqual(r, { ok: true, framed: true, selected: 'f2' });
    assert.equal(win.Spindrake.state.get('selectedFeatureId'), 'f2');
    r = parse(await mcp.call('spindrake_set_view', { view: 'along_axis' }));
    assert.deepEqual(r, { ok: true, view: 'along_axis' });
    assert.deepEqual(views, ['front']);
    assert.deepEqual(focused, ['f2']);
  });

  test('recent errors: newest entries, limit kept between 1 and 100', async () => {
    const history = Array.from({ length: 30 }, (_, i) => ({ message: 'e' + i, kind: 'error', extra: { x: 1 } }));
    const errors = { capture() {}, getHistory: (n) => history.slice(-n) };
    const { mcp } = load({ SpindrakeErrors: errors });
    const cases = [[undefined, 20, 'e10'], [5, 5, 'e25'], [0, 1, 'e29'], [500, 30, 'e0'], ['x', 20, 'e10']];
    for (const [limit, count, first] of cases) {
      const r = parse(await mcp.call('spindrake_get_recent_errors', { limit }));
      assert.equal(r.count, count, String(limit));
      assert.equal(r.errors[0].message, first);
      assert.equal(Object.hasOwn(r.errors[0], 'extra'), false);
    }
  });
});
