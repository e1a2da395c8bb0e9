// The geometry module bridge against our stand-in module (built by CMake into
// static/vendor/spin_drake.wasm).
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadScript, stubWindow, recordingErrors, repoRoot } from './helpers.mjs';

const wasmPath = process.env.SPINDRAKE_WASM_STANDIN || path.join(repoRoot, 'static', 'vendor', 'spin_drake.wasm');
let wasmBytes;

before(() => {
  assert.ok(fs.existsSync(wasmPath), `${wasmPath} is missing: build the project first (target spindrake_wasm_standin)`);
  wasmBytes = fs.readFileSync(wasmPath);
});

// A WebAssembly that lets the test see the instance the bridge made.
function watchedWasm() {
  const seen = { instances: [] };
  const WA = {
    compile: (b) => WebAssembly.compile(b),
    instantiate: async (m, imports) => {
      const inst = await WebAssembly.instantiate(m, imports);
      seen.instances.push(inst);
      return inst;
    },
    Instance: function (m, imports) {
      const inst = new WebAssembly.Instance(m, imports);
      seen.instances.push(inst);
      return inst;
    },
    RuntimeError: WebAssembly.RuntimeError,
  };
  seen.live = () => seen.instances[seen.instances.length - 1].exports.wasm_standin_live_allocs();
  return { WA, seen };
}

async function loaded(extra = {}) {
  const errors = recordingErrors();
  const { WA, seen } = watchedWasm();
  const win = stubWindow({ SpindrakeErrors: errors, WebAssembly: WA, ...extra });
  const bridge = loadScript('spin-drake-wasm.js', win);
  assert.equal(await bridge.loadFromBytes(wasmBytes), true);
  return { win, bridge, errors, seen };
}

// A module that exports only its memory: not usable by the bridge.
const MEMORY_ONLY = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0,
  5, 3, 1, 0, 1,
  7, 10, 1, 6, 109, 101, 109, 111, 114, 121, 2, 0,
]);

describe('loading', () => {
  test('loads once, shares concurrent loads, and tells waiting callbacks', async () => {
    const { WA, seen } = watchedWasm();
    const win = stubWindow({ SpindrakeErrors: recordingErrors(), WebAssembly: WA });
    const bridge = loadScript('spin-drake-wasm.js', win);
    const told = [];
    bridge.onReady((b) => told.push(['early', b.getInstanceGeneration()]));
    assert.equal(bridge.isReady(), false);
    const a = bridge.loadFromBytes(wasmBytes);
    const b = bridge.loadFromBytes(wasmBytes);
    assert.equal(a, b);
    assert.equal(await a, true);
    assert.equal(await bridge.loadFromBytes(wasmBytes), true);
    bridge.onReady(() => told.push(['late']));
    assert.deepEqual(told, [['early', 1], ['late']]);
    assert.equal(bridge.getInstanceGeneration(), 1);
    assert.equal(seen.instances.length, 1);
    assert.equal(win.SpindrakeNesterWasm, bridge);
  });

  test('a failed load leaves the bridge unloaded and a later load can succeed', async () => {
    const errors = recordingErrors();
    let status = 404;
    const fetch = async () => new Response(status === 200 ? wasmBytes : 'missing', { status });
    const win = stubWindow({ SpindrakeErrors: errors, fetch });
    const bridge = loadScript('spin-drake-wasm.js', win);
    assert.equal(await bridge.loadFromUrl('/static/vendor/spin_drake.wasm?v=1'), false);
    assert.equal(bridge.isReady(), false);
    assert.equal(errors.records[0].err.message, 'HTTP 404 loading /static/vendor/spin_drake.wasm?v=1');
    assert.equal(errors.records[0].ctx.action, 'spin-drake-wasm.load');
    assert.deepEqual(bridge.stickFont({}).error.code, 'wasm_not_ready');
    assert.equal(await bridge.loadFromBytes(MEMORY_ONLY), false, 'a module without wasm_alloc is refused');
    assert.equal(bridge.getInstanceGeneration(), 0);
    status = 200;
    assert.equal(await bridge.loadFromUrl(), true);
    assert.equal(bridge.getInstanceGeneration(), 1);
  });
});

describe('calls', () => {
  test('evaluateDrag unpacks the out-of-bounds bit and the colliding entries', async () => {
    const { bridge } = await loaded();
    const square = (x, y, s = 10) => [{ x, y }, { x: x + s, y }, { x: x + s, y: y + s }, { x, y: y + s }];
    assert.equal(bridge.syncScene(100, 50, 1, [
      { polygon: square(0, 0) },
      { basePolygon: square(20, 0), polygon: square(500, 500) },
      { polygon: square(90, 0) },
      { polygon: [{ x: 0, y: 0 }, { x: 5, y: 5 }] },
    ]), true);
    const cases = [
      [0, 0, 0, [], false],
      [0, 15, 0, [1], false],
      [0, -5, 0, [], true],
      [1, 65, 0, [2], false],
      [1, 75, 0, [2], true],
      [0, 15, 45, [], true],
      [3, 0, 0, [], false],
    ];
    for (const [index, dx, dy, hits, oob] of cases) {
      const r = bridge.evaluateDrag(index, dx, dy);
      assert.deepEqual(r, { collidingIndices: hits, hasCollision: hits.length > 0, isOutOfBounds: oob }, `entry ${index} by ${dx},${dy}`);
    }
  });

  test('parseGCode maps the segment arrays, flags and program lines', async () => {
    const { bridge, seen } = await loaded();
    const before = seen.live();
    const program = [
      'G21 G94',                // 1
      'G0 X10 Y0 Z5',           // 2 rapid
      'M50',                    // 3 torch on
      'G1 Z0 F300',             // 4 plunge
      'G1 X20 F600',            // 5 cut
      'G2 X30 Y0 I5 J0',        // 6 arc
      'G4 P0.5',                // 7 dwell
      'G93 G1 X40 F2',          // 8 inverse time with F
      'G1 X50',                 // 9 inverse time without F
      'M51',                    // 10
      'G94 G0 X0',              // 11
    ].join('\r\n');
    const r = bridge.parseGCode(program, 0, -1, { dialect: 'mach4', torchOnMCode: 'M50' });
    assert.equal(r.segments.length, 8);
    assert.equal(r.pierceCount, 1);
    assert.equal(r.lineCount, 11);
    assert.equal(r.detectedDialect, 'mach4');
    const pick = (s) => [s.lineNum, s.rawLine, s.isCut, s.torchOn, s.isArc, s.isPlunge, !!s.isDwell, s.feedMode, s.inverseTimeF, s.missingInverseF];
    assert.deepEqual(r.segments.map(pick), [
      [2, 'G0 X10 Y0 Z5', false, false, false, false, false, 'G94', null, false],
      [4, 'G1 Z0 F300', true, true, false, true, false, 'G94', null, false],
      [5, 'G1 X20 F600', true, true, false, false, false, 'G94', null, false],
      [6, 'G2 X30 Y0 I5 J0', true, true, true, false, false, 'G94', null, false],
      [7, 'G4 P0.5', false, true, false, false, true, 'G94', null, false],
      [8, 'G93 G1 X40 F2', true, true, false, false, false, 'G93', 2, false],
      [9, 'G1 X50', true, true, false, false, false, 'G93', null, true],
      [11, 'G94 G0 X0', false, false, false, false, false, 'G94', null, false],
    ]);
    const arc = r.segments[3];
    assert.deepEqual([arc.startX, arc.endX, arc.arcCx, arc.arcCy, arc.arcR0, arc.arcR1], [20, 30, 25, 0, 5, 5]);
    const rapid = r.segments[0];
    assert.deepEqual([rapid.endX, rapid.endZ, rapid.feed, rapid.dist], [10, 5, 3000, Math.hypot(10, 5)]);
    assert.equal(rapid.cutType, 'feature');
    assert.equal(r.segments[4].realDuration, 0.5, 'dwell time');
    assert.equal(Object.hasOwn(rapid, 'isDwell'), false, 'isDwell only when set');
    assert.equal(seen.live(), before, 'program text and results freed');
  });

  test('offsets and fiducials', async () => {
    const { bridge, seen } = await loaded();
    const before = seen.live();
    assert.deepEqual(bridge.offsetPolygon([{ x: 0, y: 0 }, { x: 1, y: 1 }], 2, 0), []);
    const out = bridge.offsetPolygon([[-1, -1], [1, -1], [1, 1], [-1, 1]], Math.SQRT2, 0);
    assert.equal(out.length, 4);
    assert.ok(Math.abs(out[2].x - 2) < 1e-9 && Math.abs(out[2].y - 2) < 1e-9);

    const w = 8, h = 6;
    const grey = new Uint8Array(w * h).fill(255);
    grey[1 * w + 2] = 0;
    grey[4 * w + 6] = 10;
    assert.deepEqual(bridge.detectFiducials(grey, w, h), [{ x: 2, y: 1 }, { x: 6, y: 1 }, { x: 6, y: 4 }, { x: 2, y: 4 }]);
    assert.deepEqual(bridge.detectFiducials(grey.subarray(0, 10), w, h), []);
    assert.equal(seen.live(), before);
  });
});

describe('JSON operations', () => {
  test('the request reaches the export and its packed answer is read and freed', async () => {
    const { bridge, seen } = await loaded();
    const before = seen.live();
    const cases = [
      [() => bridge.generateParametric2DSvg('rectangle', { w: 1 }, 0), 'wasm_parametric_2d_generate_json',
        { op: 'generate_svg', kind: 'rectangle', params: { w: 1 }, defaultThicknessMm: 6.35 }],
      [() => bridge.generateParametric2DContours('circle', { d: 2 }, { name: 'c', defaultThicknessMm: 3, includeSvg: false }),
        'wasm_parametric_2d_generate_json',
        { op: 'generate_contours', kind: 'circle', name: 'c', params: { d: 2 }, defaultThicknessMm: 3, includeSvg: false, includeStock: true }],
      [() => bridge.renderStickText('A\u00e9', 10), 'wasm_stick_font_json',
        { op: 'render_text', text: 'A\u00e9', heightMm: 10, mode: 'plasma_mark', centered: false }],
      [() => bridge.getStickGlyphStrokes(), 'wasm_stick_font_json', { op: 'glyph_strokes', character: ' ' }],
      [() => bridge.resolveFrame('{"frame":"as given"}'), 'wasm_frame_resolve_json', { frame: 'as given' }],
    ];
    for (const [call, exportName, request] of cases) {
      const r = call();
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.equal(r.export, exportName);
      assert.deepEqual(r.request, request);
    }
    assert.equal(bridge.getParametric2DCatalog().templates[0].kind, 'rectangle');
    assert.equal(seen.live(), before, 'every request and answer buffer was freed');
  });

  test('failures answer bridge errors, never throw, and free their buffers', async () => {
    const { bridge, errors, seen } = await loaded();
    const before = seen.live();
    const circular = {};
    circular.self = circular;
    const cases = [
      [() => bridge.stickFont({ op: 'bad_json' }), 'json_parse_error', /wasm_stick_font_json returned invalid JSON/],
      [() => bridge.stickFont({ op: 'oom' }), 'wasm_oom', /^wasm_stick_font_json returned null\/empty packed buffer$/],
      [() => bridge.resolveFrame(circular), 'json_serialize_error', /./],
      [() => bridge.resolveFrame({ big: 1n }), 'json_serialize_error', /./],
    ];
    for (const [call, code, message] of cases) {
      const r = call();
      assert.equal(r.ok, false);
      assert.equal(r.error.code, code);
      assert.match(r.error.message, message);
    }
    assert.equal(seen.live(), before);
    assert.ok(errors.records.every((r) => r.ctx.action.startsWith('spin-drake-wasm.')));
  });

  test('not loaded: the export is not ready', () => {
    const win = stubWindow({ SpindrakeErrors: recordingErrors() });
    const bridge = loadScript('spin-drake-wasm.js', win);
    assert.deepEqual(bridge.getStickFontHeights('x', 5), {
      ok: false, error: { code: 'wasm_not_ready', message: 'WASM export wasm_stick_font_json is not ready' },
    });
    assert.equal(bridge.evaluateDrag(0, 1, 1), null);
    assert.equal(bridge.syncScene(1, 1, 0, []), false);
    assert.equal(bridge.parseGCode('G0 X1'), null);
  });
});

describe('traps', () => {
  test('a trap is recorded, the module is re-instantiated at once and the next call works', async () => {
    const { bridge, errors, seen } = await loaded();
    const cases = [
      ['stickFont', () => bridge.stickFont({ op: 'trap' }), (r) => assert.equal(r.error.code, 'wasm_trap')],
      ['offsetPolygon', () => bridge.offsetPolygon([[0, 0], [1, 0], [1, 1]], 1, 99), (r) => assert.equal(r, null)],
    ];
    let generation = bridge.getInstanceGeneration();
    for (const [op, call, check] of cases) {
      check(call());
      assert.equal(bridge.isReady(), true, op + ': ready again without waiting');
      assert.equal(bridge.getInstanceGeneration(), generation + 1, op);
      generation += 1;
      assert.equal(errors.records.at(-1).ctx.action, `spin-drake-wasm.${op}.trap`);
      assert.equal(bridge.stickFont({ op: 'after' }).ok, true, op + ': works after recovery');
    }
    assert.equal(seen.instances.length, 3);
    // The fresh instance starts from a clean memory: only its scratch buffer is live.
    assert.equal(seen.live(), 1);
  });
});
