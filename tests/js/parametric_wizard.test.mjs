// The parametric wizard's rules without a page: the catalogue from the
// geometry module (a small test double here), part names, the request
// document with its batch rule, end-cut defaults, and what a submit does
// with each kind of reply.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { loadScript, recordingErrors, stubWindow } from './helpers.mjs';

// A test-only stand-in for the geometry module: three plates in two
// categories and a rectangle for every preview.
function wasmDouble({ ready = true } = {}) {
  const waiting = [];
  const double = {
    ready,
    isReady: () => double.ready,
    onReady: (cb) => { if (double.ready) { cb(double); } else { waiting.push(cb); } },
    loadFromUrl: () => Promise.resolve(double.ready),
    becomeReady() { double.ready = true; waiting.splice(0).forEach((cb) => cb(double)); },
    getParametric2DCatalog: () => ({
      ok: true,
      categories: [{ id: 'plates', label: 'Plates' }, { id: 'tabs', label: 'Tabs & Brackets' }],
      thicknessPresets: [{ label: '10 ga', mm: 3.416 }, { label: '1/4"', mm: 6.35 }],
      order: ['baseplate', 'l_bracket_flat', 'chassis_tab'],
      templates: [
        { kind: 'chassis_tab', category: 'tabs', title: 'Chassis Tab', subtitle: 'Weld-on tab', defaultName: 'Tab_1',
          defaults: { width_mm: 50, hole_count: 1, hole_spacing_mm: 25 },
          fields: [{ key: 'width_mm', type: 'len', min: 10 }, { key: 'hole_count', type: 'int', min: 0, max: 6 },
            { key: 'hole_spacing_mm', type: 'len' }] },
        { kind: 'baseplate', category: 'plates', title: 'Column Baseplate', subtitle: 'Anchor holes', defaultName: 'Baseplate_1',
          hasScribeLines: true,
          defaults: { width_mm: 254, hole_pattern: 'corners', grid_cols: 3, center_mark: true, note: 'not a field' },
          fields: [{ key: 'width_mm', type: 'len', min: 25 },
            { key: 'hole_pattern', type: 'select', options: [{ value: 'corners' }, { value: 'grid' }] },
            { key: 'grid_cols', type: 'int', min: 2, max: 12 }, { key: 'center_mark', type: 'bool' }] },
        { kind: 'l_bracket_flat', category: 'tabs', title: 'L-Bracket Blank', defaultName: 'L_Bracket_1',
          defaults: { leg_a_mm: 100, thickness_mm: 6.35 }, fields: [{ key: 'leg_a_mm' }, { key: 'thickness_mm' }] },
      ],
    }),
    generateParametric2DSvg: (kind, params) => ({
      ok: true, boundsMm: { widthMm: params.width_mm || 100, heightMm: 80 },
      svg: `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 80"><rect class="bg" width="100" height="80"/>` +
        `<rect class="outline" width="100" height="80" onclick="alert(1)"/><script>alert(1)</script>` +
        `<text data-dim="width">100.0 mm</text></svg>`,
    }),
  };
  return double;
}

function load(overrides = {}) {
  const errors = recordingErrors();
  const win = stubWindow({ SpindrakeErrors: errors, ...overrides });
  loadScript('js/dom-kit.js', win);
  loadScript('js/svg-tree.js', win);
  loadScript('js/parametric-request.js', win);
  const W = loadScript('js/parametric-wizard.js', win);
  return { W, win, errors };
}

function loaded(overrides = {}) {
  const wasm = wasmDouble();
  const env = load({ SpindrakeWasm: wasm, ...overrides });
  assert.equal(env.W.initCatalogFromWasm(), true);
  return { ...env, wasm };
}

describe('catalogue', () => {
  test('until the module is ready only the tubes are known; its ready call fills in the plates', () => {
    const wasm = wasmDouble({ ready: false });
    const { W } = load({ SpindrakeWasm: wasm });
    assert.deepEqual(W.getFiltered2DTemplates(), []);
    assert.deepEqual(Object.keys(W.TEMPLATES).sort(), ['rect_tube', 'round_tube']);
    assert.deepEqual(W.THICKNESS_PRESETS, [{ label: '1/4" (6.35 mm)', mm: 6.35 }]);
    const note = (tree) => tree.children.find((c) => c.attrs.class === 'pw-preview-note');
    assert.equal(note(W.renderPreviewSvg()).text, 'Loading CAD engine...');

    wasm.becomeReady();
    assert.deepEqual(W.getFiltered2DTemplates().map((t) => t.kind), ['baseplate', 'l_bracket_flat', 'chassis_tab']);
    assert.deepEqual(W.THICKNESS_PRESETS.map((p) => p.mm), [3.416, 6.35]);
    assert.equal(W.TEMPLATES.baseplate.fields[0].minMm, 25, 'a length field\'s minimum is in mm');
    assert.equal(note(W.renderPreviewSvg()), undefined);
  });

  test('a catalogue the module cannot deliver is reported and the tubes stay', () => {
    const wasm = { ...wasmDouble(), getParametric2DCatalog: () => ({ ok: false }) };
    const { W, errors } = load({ SpindrakeWasm: wasm });
    assert.equal(W.initCatalogFromWasm(), false);
    assert.equal(errors.records[0].err.message, 'Failed to load 2D parametric catalog from WASM');
    assert.equal(errors.records[0].ctx.module, 'parametric-wizard');
    assert.deepEqual(Object.keys(W.TEMPLATES).sort(), ['rect_tube', 'round_tube']);
  });

  test('search and category filter the flat templates', () => {
    const { W } = loaded();
    const kinds = () => W.getFiltered2DTemplates().map((t) => t.kind);
    W.setSearchQuery('  ANCHOR ');
    assert.deepEqual(kinds(), ['baseplate'], 'subtitle, case-insensitive and trimmed');
    W.setSearchQuery('brackets');
    assert.deepEqual(kinds(), ['l_bracket_flat', 'chassis_tab'], 'category label');
    W.setSearchQuery('');
    W.setCategory('plates');
    assert.deepEqual(kinds(), ['baseplate']);
  });
});

describe('the request document', () => {
  test('flat parameters are sent by field type; members that are no field are not sent', () => {
    const { W } = loaded();
    assert.deepEqual(W.buildCanonicalParams('baseplate', { width_mm: '300', hole_pattern: 7, grid_cols: -2.6, center_mark: 'false', extra: 1 }), {
      width_mm: 300, hole_pattern: '7', grid_cols: 0, center_mark: false,
    });
    assert.deepEqual(W.buildCanonicalParams('baseplate', { width_mm: 'wide', grid_cols: 4.5 }), {
      width_mm: 0, hole_pattern: 'corners', grid_cols: 5, center_mark: true,
    });
  });

  test('tube parameters fall back to the template for missing sizes and carry every end member', () => {
    const { W } = loaded();
    const p = W.buildCanonicalParams('rect_tube', { length_mm: 0, width_mm: 60, holes: [{ x_mm: 10, through_both_walls: false }] });
    assert.deepEqual(p, {
      profile: 'rectangular', length_mm: 304.8, width_mm: 60, height_mm: 50.8, wall_mm: 3.175, corner_radius_mm: 0,
      left_end: { type: 'straight', angle_deg: 0, tilt_deg: 0, clock_deg: 0, header_od_mm: 0, lateral_offset_mm: 0, slot_width_mm: 0, slot_depth_mm: 0 },
      right_end: { type: 'straight', angle_deg: 0, tilt_deg: 0, clock_deg: 0, header_od_mm: 0, lateral_offset_mm: 0, slot_width_mm: 0, slot_depth_mm: 0 },
      holes: [{ x_mm: 10, diameter_mm: 0, clock_deg: 0, through_both_walls: false }],
    });
  });

  test('a part name of blanks is sent as the template\'s default name', () => {
    const cases = [
      ['2d', 'baseplate', '   ', 'Baseplate_1'],
      ['3d', 'round_tube', '\t', 'RoundTube_1'],
      ['2d', 'baseplate', '  Gate plate ', 'Gate plate'],
    ];
    for (const [mode, kind, typed, want] of cases) {
      const { W } = loaded();
      W.selectTemplate(kind);
      const s = W.getState();
      assert.equal(s.mode, mode);
      s.partName = typed;
      s.partNameTouched = true;
      s.quantity = 2.6;
      const req = W.buildGenerateRequest(s, { exportOnly: true });
      assert.equal(req.items[0].name, want, JSON.stringify(typed));
      assert.equal(req.items[0].quantity, 3);
      assert.equal(req.mode, mode);
      assert.equal(req.export_only, true);
      assert.equal(req.open_in_pack, false);
    }
  });

  test('an untouched name takes the next number no batch item uses', () => {
    const { W } = loaded();
    const s = W.getState();
    assert.equal(s.partName, 'Baseplate_1');
    W.addToBatch();
    assert.equal(s.partName, 'Baseplate_2');
    W.selectTemplate('chassis_tab');
    assert.equal(s.partName, 'Tab_1');
    W.addToBatch();
    W.addToBatch();
    assert.deepEqual(s.batch.map((i) => i.name), ['Baseplate_1', 'Tab_1', 'Tab_2']);
    W.removeFromBatch(1);
    W.selectTemplate('chassis_tab');
    assert.equal(s.partName, 'Tab_1', 'a freed number is used again');
  });
});

describe('batch', () => {
  test('a batch holds parts of one mode only', () => {
    const cases = [
      ['baseplate', 'round_tube', 'Batch Queue holds 2D parts. Clear the queue or switch back to 2D mode.'],
      ['rect_tube', 'chassis_tab', 'Batch Queue holds 3D parts. Clear the queue or switch back to 3D mode.'],
    ];
    for (const [first, second, message] of cases) {
      const { W } = loaded();
      W.selectTemplate(first);
      assert.equal(W.addToBatch(), true);
      const before = JSON.stringify(W.getState().batch);
      W.selectTemplate(second);
      assert.equal(W.addToBatch(), false);
      assert.equal(W.getState().batchError, message);
      assert.equal(JSON.stringify(W.getState().batch), before, 'the batch stays unchanged');
      W.clearBatch();
      assert.equal(W.addToBatch(), true, 'a cleared queue takes the other mode');
      assert.equal(W.getState().batchError, '');
    }
  });

  test('the batch request takes its mode from the first item and opens in the pack', () => {
    const { W } = loaded();
    W.selectTemplate('rect_tube');
    W.addToBatch();
    W.selectMode('2d');
    const req = W.buildGenerateRequest(W.getState(), { useBatch: true, openInPack: true });
    assert.equal(req.mode, '3d');
    assert.equal(req.open_in_pack, true);
    assert.deepEqual(Object.keys(req.items[0]), ['name', 'kind', 'quantity', 'params']);
  });
});

test('a new end type with angle 0 starts from its defaults; a set angle stays', () => {
  const cases = [
    ['compound_miter', 0, { angle_deg: 45, tilt_deg: 15 }],
    ['compound_miter', 30, { angle_deg: 30, tilt_deg: 0 }],
    ['miter', 0, { angle_deg: 45, tilt_deg: 0 }],
    ['saddle_cope', 0, { angle_deg: 90, tilt_deg: 0 }],
    ['straight', 0, { angle_deg: 0, tilt_deg: 0 }],
  ];
  for (const [type, angle, want] of cases) {
    const { W } = loaded();
    W.selectTemplate('round_tube');
    W.getState().params.round_tube.left_end.angle_deg = angle;
    const end = W.setEndType('left_end', type);
    assert.deepEqual({ angle_deg: end.angle_deg, tilt_deg: end.tilt_deg }, want, `${type} from ${angle}`);
    assert.equal(end.type, type);
  }
});

test('the plate preview keeps the module\'s drawing without its background or anything active', () => {
  const dom = new JSDOM('');
  const { W } = loaded({ DOMParser: dom.window.DOMParser });
  const tree = W.renderPreviewSvg();
  const title = tree.children.find((c) => c.attrs.class === 'pw-preview-title');
  assert.equal(title.text, 'Baseplate_1  [2D PLATE | THK 6.4 mm]');
  const plate = tree.children.find((c) => c.attrs.class === 'pw-plate');
  assert.deepEqual(plate.children.map((c) => c.tag), ['rect', 'text']);
  assert.equal(plate.children[0].attrs.class, 'outline');
  assert.equal(plate.children[0].attrs.onclick, undefined);
  W.setUnits('in');
  const inches = W.renderPreviewSvg().children.find((c) => c.attrs.class === 'pw-plate');
  assert.equal(inches.children[1].text, '10.000"', 'the width label is rewritten in inches');
});

describe('submitting', () => {
  function submitEnv(reply) {
    const sent = [];
    const saved = [];
    const stored = new Map();
    const htmx = [];
    const pushed = [];
    const env = loaded({
      fetch: async (url, init) => { sent.push({ url, init, body: JSON.parse(init.body) }); return reply(); },
      sessionStorage: { setItem: (k, v) => stored.set(k, v), removeItem: (k) => stored.delete(k) },
      htmx: { ajax: (...a) => htmx.push(a) },
      history: { pushState: (_s, _t, url) => pushed.push(url) },
      URL: { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} },
      setTimeout: () => 0,
    });
    env.win.document.getElementById = (id) => (id === 'workspace' ? {} : null);
    env.win.document.createElement = () => ({ style: {}, click() { saved.push(this.download); } });
    env.win.document.body = { appendChild() {}, removeChild() {} };
    return { ...env, sent, saved, stored, htmx, pushed };
  }

  test('"Load Batch into Pack Mode" opens the new session on its pack tab even without open_pack', async () => {
    const env = submitEnv(() => new Response(JSON.stringify({ process_id: 'p 1' }), { status: 200 }));
    env.W.addToBatch();
    assert.equal(await env.W.submitGenerate('batch'), true);
    assert.equal(env.sent[0].url, '/api/parametric/generate');
    assert.equal(env.sent[0].init.headers['Content-Type'], 'application/json');
    assert.equal(env.sent[0].body.open_in_pack, true);
    assert.equal(env.stored.get('activeCenterTab_p 1'), 'pack');
    assert.deepEqual(env.pushed, ['/process/p%201?tab=pack']);
    assert.deepEqual(env.htmx, [['GET', '/process/p%201?tab=pack', { target: '#workspace', swap: 'outerHTML' }]]);
    assert.equal(env.W.getState().open, false);
    assert.equal(env.W.getState().submitting, false);
  });

  test('opening a single part remembers the part tab', async () => {
    const env = submitEnv(() => new Response(JSON.stringify({ process_id: 'p2', open_pack: false }), { status: 200 }));
    assert.equal(await env.W.submitGenerate('open'), true);
    assert.equal(env.sent[0].body.open_in_pack, false);
    assert.equal(env.stored.get('activeCenterTab_p2'), 'part');
    assert.deepEqual(env.pushed, ['/process/p2']);
  });

  test('an export is saved under the reply\'s name, else the part name with the mode\'s extension', async () => {
    const cases = [
      ['baseplate', { 'Content-Disposition': 'attachment; filename="plate.dxf"; filename*=UTF-8\'\'plate.dxf' }, 'plate.dxf'],
      ['baseplate', {}, 'Baseplate_1.dxf'],
      ['round_tube', {}, 'RoundTube_1.step'],
    ];
    for (const [kind, headers, want] of cases) {
      const env = submitEnv(() => new Response('bytes', { status: 200, headers }));
      env.W.selectTemplate(kind);
      assert.equal(await env.W.submitGenerate('export'), true);
      assert.equal(env.sent[0].body.export_only, true);
      assert.deepEqual(env.saved, [want]);
      assert.equal(env.W.getState().status, 'Downloaded ' + want);
    }
  });

  test('failures are shown in the status line and the buttons come back', async () => {
    const long = 'parametric request body exceeds 16 MiB limit' + 'x'.repeat(300);
    const cases = [
      [() => new Response(long, { status: 413 }), 'open', 'Server returned HTTP 413: ' + long.slice(0, 200)],
      [() => new Response('', { status: 502 }), 'open', 'Server returned HTTP 502'],
      [() => new Response('{}', { status: 200 }), 'open', 'Backend response missing process_id'],
      [() => { throw new TypeError('Failed to fetch'); }, 'open', 'Failed to fetch'],
      [() => new Response('{}', { status: 200 }), 'batch', 'Add at least one part before generating.'],
    ];
    for (const [reply, action, message] of cases) {
      const env = submitEnv(reply);
      assert.equal(await env.W.submitGenerate(action), false);
      const s = env.W.getState();
      assert.deepEqual({ status: s.status, error: s.statusError, busy: s.submitting }, { status: message, error: true, busy: false });
    }
  });
});
