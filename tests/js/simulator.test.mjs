// The cut simulation: the stock a program describes in its comments, the
// simulator's loading, playback and seeking against the stand-in geometry
// module, the listing helpers, keep-out records, and the session page's
// simulation tab in a jsdom page.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { loadScript, stubWindow, recordingErrors, repoRoot, coreSource } from './helpers.mjs';

const wasmPath = process.env.SPINDRAKE_WASM_STANDIN || path.join(repoRoot, 'static', 'vendor', 'spin_drake.wasm');
const sim = await import(path.join(repoRoot, 'static/js/simulator.js'));
const sessionSimSource = fs.readFileSync(path.join(repoRoot, 'static/js/session-sim.js'), 'utf8');
let bridge;

before(async () => {
  assert.ok(fs.existsSync(wasmPath), `${wasmPath} is missing: build the project first (target spindrake_wasm_standin)`);
  bridge = loadScript('spin-drake-wasm.js', stubWindow({ SpindrakeErrors: recordingErrors() }));
  assert.equal(await bridge.loadFromBytes(fs.readFileSync(wasmPath)), true);
  globalThis.SpindrakeNesterWasm = bridge;
});

const near = (a, b, msg, eps = 1e-6) => assert.ok(Math.abs(a - b) < eps, `${msg}: ${a} is not ${b}`);

// A renderer that draws nothing, and frames that run only when the test says.
function headless(options = {}) {
  const renders = { count: 0 };
  const renderer = { setPixelRatio() {}, setSize() {}, setClearColor() {}, dispose() {}, render() { renders.count++; } };
  const telemetry = [];
  const s = new sim.CncSimulator({ clientWidth: 640, clientHeight: 360 }, null, {
    renderer, interactive: false, requestFrame: () => 1, cancelFrame() {},
    onTelemetry: (t) => telemetry.push(t), ...options,
  });
  return { s, renders, telemetry };
}

// Two features on a tube, in the stand-in engine's form, with a feed.
const TUBE = [
  '(SPINDRAKE SIM: RADIUS_MM=24.15 ROTARY=X_WRAP TUBE_AXIS=X)',
  '(OD: 48.3 mm)',
  '(LENGTH: 900)',
  'G21 G90',
  '; feature f1 startCut',
  'G0 X10 A0',
  'M3',
  'G4 P0.5',
  'G1 X10 A360 F1500',
  'M5',
  '; feature f2 hole',
  'G0 X400 A0',
  'M3',
  'G1 X400 A360',
  'M5',
  'M30',
].join('\n');

describe('stock from the program', () => {
  test('comments complete the stock (case table)', () => {
    const cases = [
      ['nothing said: a round tube of 50 mm', '', {}, { profile: 'round', od: 50, radius: 25, length: 500 }],
      ['the session stock stands', '', { profile: 'Rectangular', od_x: 50, od_y: 30, length: 750 }, { profile: 'rect', odX: 50, odY: 30, radius: 25, length: 750 }],
      ['OD gives the diameter', '(OD: 48.3 mm)', {}, { profile: 'round', od: 48.3, radius: 24.15 }],
      ['OD width x height makes it rectangular', '(OD: 60 x 40)', {}, { profile: 'rect', odX: 60, odY: 40, radius: 30 }],
      ['inch numbers in an inch program', 'G20\n(OD: 2)\n(LENGTH: 20 in)\n(WALL: 0.125)', {}, { od: 50.8, length: 508, thickness: 3.175, inch: true }],
      ['mm stated in an inch program', 'G20\n(OD: 42.2mm)', {}, { od: 42.2, inch: true }],
      ['G21 keeps an inch word metric', 'G20\nG21\n(OD: 2)', {}, { od: 2, inch: false }],
      ['total stock length', '; TOTAL STOCK LENGTH: 6000 mm', {}, { length: 6000 }],
      ['thickness and chuck dead zone', '(THICKNESS: 3.2)\n(CHUCK DEAD ZONE: 80 mm)', {}, { thickness: 3.2, chuckDeadZoneMm: 80 }],
      ['profile keyword', '(profile_angle)\n(OD: 50 x 50)', {}, { profile: 'angle', radius: 25 }],
      ['I-beam keyword, half the larger side', '(PROFILE_IBEAM)\n(OD: 75 x 150)', {}, { profile: 'ibeam', radius: 75 }],
      ['the simulation tag', '(SPINDRAKE SIM: RADIUS_MM=21.1 ROTARY=Y_WRAP TUBE_AXIS=X TRAVEL=3000)', {}, { radius: 21.1, rotary: 'Y_WRAP', tubeAxis: 'X', travel: 3000, isFlat: false }],
      ['sheet size without a rotary is a flat sheet', '(SPINDRAKE SIM: SHEET_X=1200 SHEET_Y=600)', {}, { profile: 'flat', isFlat: true, sheetX: 1200, sheetY: 600, length: 1200 }],
      ['sheet dimensions', '(SHEET DIMENSIONS: 48 × 24 in)', {}, { profile: 'flat', sheetX: 1219.2, sheetY: 609.6 }],
    ];
    for (const [name, program, stock, want] of cases) {
      const got = sim.stockFromProgram(program, stock);
      for (const [k, v] of Object.entries(want)) {
        if (typeof v === 'number') { near(got[k], v, `${name}: ${k}`, 1e-9); } else { assert.equal(got[k], v, `${name}: ${k}`); }
      }
    }
  });

  test('loadProgram reads the comments and lengthens the stock to the program', () => {
    const { s } = headless();
    const summary = s.loadProgram(TUBE.replace('M30', 'G0 X1200\nM30'), { profile: 'Round', od: 30, length: 600, chuckJawDeadZoneMm: 40 });
    assert.equal(summary.stock.radius, 24.15, 'the tag wins over the session stock');
    assert.equal(summary.stock.od, 48.3);
    assert.equal(summary.stock.length, 1210, 'long enough for X 1200');
    assert.equal(s.chuckDeadZoneMm, 40);
    assert.equal(summary.pierceCount, 2);
    assert.equal(summary.gcodeUnits, 'mm');
  });
});

describe('playback', () => {
  test('totals, seeking by progress and time, and the telemetry', () => {
    const { s, telemetry } = headless();
    const summary = s.loadProgram(TUBE, {});
    const turn = 2 * Math.PI * 24.15;
    const cut = turn / 1500 * 60;
    near(summary.totalCutDistance, 2 * turn, 'cut distance', 1e-3);
    near(summary.totalDuration, 10 / 3000 * 60 + 0.5 + cut + Math.hypot(390, turn) / 3000 * 60 + cut, 'total time', 2e-3);
    s.seekTime(10 / 3000 * 60 + 0.5 + cut / 2);
    const t = telemetry.at(-1);
    assert.equal(t.lineNum, 9);
    assert.equal(t.lineText, 'G1 X10 A360 F1500');
    assert.equal(t.torchOn, true);
    near(t.a, 180, 'half way round');
    near(t.feed, 1500, 'feed');
    assert.equal(s.state, 'idle');
    s.seekProgress(1);
    assert.equal(s.state, 'completed');
    assert.equal(telemetry.at(-1).progress, 1);
    s.seekProgress(-3);
    assert.equal(s.currentTime, 0);
    assert.equal(sim.listingLineForTelemetry(telemetry.at(-1)), 0, 'nothing highlighted idle at the start');
    s.step(1, 1);
    assert.ok(sim.listingLineForTelemetry(telemetry.at(-1)) > 0);
  });

  test('a frame advances at most 100 ms; rapids run ten times faster when asked', () => {
    const { s } = headless();
    s.loadProgram(['G0 X300', 'M3', 'G1 X310 F600', 'M5'].join('\n'), {});
    // The rapid takes 6 s, the cut 1 s.
    s.play();
    s.advance(5);
    near(s.currentTime, 1, 'fast rapids: 100 ms of frame is 1 s of rapid');
    s.setFastRapids(false);
    s.setSpeed(10);
    s.advance(0.05);
    near(s.currentTime, 1.5, '10x speed');
    s.setSpeed(0.01);
    assert.equal(s.speed, 0.1, 'speed is at least 0.1');
    s.setSpeed(100);
    s.advance(0.1);
    assert.equal(s.state, 'completed');
    near(s.currentTime, 7, 'stops at the end');
    s.play();
    assert.equal(s.currentTime, 0, 'play after the end starts again');
  });

  test('seeking to a cut percentage lands, paused, in the middle of the nearest cut', () => {
    const { s } = headless();
    s.loadProgram(['G0 X100', 'M3', 'G1 X110 F600', 'M5', 'G0 X400', 'M3', 'G1 X410 F600', 'M5'].join('\n'), {});
    const starts = s.timeline.starts;
    s.play();
    assert.equal(s.seekCutPercent(90), true);
    assert.equal(s.state, 'idle');
    near(s.currentTime, (starts[3] + starts[4]) / 2, 'the second cut');
    assert.equal(s.seekCutPercent(0), true);
    near(s.currentTime, (starts[1] + starts[2]) / 2, 'the first cut');
    const { s: dry } = headless();
    dry.loadProgram('G0 X10\nG0 X20', {});
    assert.equal(dry.seekCutPercent(50), false, 'nothing cuts');
  });

  test('a parse without a result is an error, and without the module it says so', () => {
    assert.throws(() => sim.parseGCodeToSegments('G0 X1', 25, 3000, { wasm: { parseGCode: () => null } }),
      /^Error: spindrake-nester-wasm parseGCode failed to produce simulation segments$/);
    const saved = globalThis.SpindrakeNesterWasm;
    globalThis.SpindrakeNesterWasm = undefined;
    try {
      assert.throws(() => sim.parseGCodeToSegments('G0 X1'), /^Error: spindrake-nester-wasm is not initialized; G-code simulation parser unavailable$/);
      const { s } = headless();
      assert.throws(() => s.loadProgram('G0 X1', {}), /not initialized/);
    } finally {
      globalThis.SpindrakeNesterWasm = saved;
    }
  });
});

describe('listing and records', () => {
  test('programs compare without line-end and trailing-blank differences', () => {
    assert.equal(sim.normalizeGCodeForCompare('G0 X1  \r\nG1 X2\t\r\n\r\n'), 'G0 X1\nG1 X2');
    const panels = [{ textContent: 'G0 X9' }, { textContent: 'G0 X1\nG1 X2\n' }, { textContent: 'G0 X1\r\nG1 X2' }];
    assert.equal(sim.pickPanelForProgram('G0 X1 \nG1 X2', panels), panels[1]);
    assert.equal(sim.pickPanelForProgram('G0 X3', panels), null);
  });

  test('readout texts', () => {
    assert.equal(sim.formatAxis(25.4, 'in'), '1.0000');
    assert.equal(sim.formatAxis(12.345, 'mm'), '12.35');
    assert.equal(sim.formatFeed({ feed: 2540 }, 'in'), 'F: 100 IPM');
    assert.equal(sim.formatFeed({ feed: 1234.6, feedMode: 'G93', inverseTimeF: 2 }, 'mm'), 'F: 1235 mm/min (G93 F2.0)');
    assert.equal(sim.currentLineText({ lineNum: 12, lineText: 'G1 X5 ' }), 'N12  G1 X5');
    assert.equal(sim.currentLineText({ lineNum: 0 }), '(Traverse move)');
    assert.equal(sim.formatDuration(75.4), '1m 15s');
  });

  test('keep-out collisions are normalised', () => {
    const got = sim.normalizeKeepOutCollisions([
      { kind: 'roller', zone_start_x_mm: 300, zone_end_x_mm: 200, overlap_start_x_mm: 250, overlap_end_x_mm: 250, blocked: true },
      { type: 'chuckJaw', zoneStartXMm: 800, zoneEndXMm: 900, m0PauseInjected: 'true' },
      { kind: 'unknown' },
      null,
    ]);
    assert.deepEqual(got.map((c) => [c.kind, c.severity, c.blocked, c.m0PauseInjected, c.zone, c.overlap]), [
      ['steady_rest', 'error', true, false, { startMm: 200, endMm: 300 }, { startMm: 250, endMm: 250 }],
      ['chuck_jaw', 'warning', false, true, { startMm: 800, endMm: 900 }, null],
    ]);
    assert.deepEqual(sim.collisionSuggestions(got[1], 'mm').map((s) => s.action),
      ['load_longer_stock', 'flip_part', 'adjust_gap', 'split_stick']);
    assert.equal(sim.collisionSuggestions(got[1], 'mm')[3].marginMm, 100);
    assert.deepEqual(sim.collisionSuggestions(got[0], 'mm').map((s) => s.action), ['shift_steady_rest']);
  });
});

// The simulation tab of a session page, with the real simulator module
// drawing nothing.
function sessionPage({ pane = '', search = '', bridgeReady = true } = {}) {
  const view = fs.readFileSync(path.join(repoRoot, 'templates/session_sim_view.html'), 'utf8')
    .replace(/\{\{-?\s*\/\*[\s\S]*?\*\/\s*-?\}\}/g, '')
    .replace(/\{\{if \.InitialGCode\}\}Ready\{\{else\}\}No G-Code\{\{end\}\}/, '')
    .replace(/\{\{[^}]*\}\}/g, '');
  const dom = new JSDOM(`<!doctype html><body><div id="workspace" data-process-id="p1">
    <div id="center-view-sim">${view}</div><div id="gcode-pane">${pane}</div></div></body>`,
  { url: `http://127.0.0.1:3000/process/p1${search}`, runScripts: 'outside-only' });
  const win = dom.window;
  const errors = recordingErrors();
  win.SpindrakeErrors = errors;
  win.eval(coreSource);
  const state = win.Spindrake.state;
  state.set('sessionSolids', [{ id: 's1', stock: { profile: 'Round', od: 48.3, length: 900 } }]);
  state.set('currentSolidIndex', 0);
  const compiles = [];
  // The page's other scripts' actions the simulation tab calls.
  win.Spindrake.actions.register('compileCurrentGCode', () => compiles.push(JSON.parse(JSON.stringify(state.get('keepOutOverrides')))));
  win.Spindrake.actions.register('showGCodeStick', () => {});
  win.SpindrakeNesterWasm = bridgeReady ? bridge : { isReady: () => false, loadFromUrl: async () => false };
  class PageSimulator extends sim.CncSimulator {
    constructor(container, canvas, options) {
      super(container, canvas, { ...options, interactive: false, requestFrame: () => 1, cancelFrame() {},
        renderer: { setPixelRatio() {}, setSize() {}, setClearColor() {}, dispose() {}, render() {} } });
    }
  }
  state.set('importSimModule', async () => ({ ...sim, CncSimulator: PageSimulator }));
  win.eval(sessionSimSource);
  return { win, doc: win.document, errors, compiles };
}

const stickPane = (i, name, text) => `<div id="raw-gcode-stick-${i}" class="gcode-editor gcode-stick-pane">
  <div class="gcode-stick-head"><span class="gcode-file-name">${name}</span></div><pre class="gcode-program">${text}</pre></div>`;

describe('the simulation tab', () => {
  test('without a program the badge reads "No G-Code"', async () => {
    const { win, doc } = sessionPage({ pane: '<p id="gcode-empty-message">No G-code yet.</p>' });
    assert.equal(await win.initOrUpdateSimulator(), false);
    assert.equal(doc.getElementById('sim-program-badge').textContent, 'No G-Code');
    assert.equal(doc.getElementById('sim-total-time').textContent, '—');
  });

  test('a geometry module that does not load shows "WASM Error"', async () => {
    const { win, doc } = sessionPage({ pane: `<pre id="raw-gcode-text">${TUBE}</pre>`, bridgeReady: false });
    assert.equal(await win.initOrUpdateSimulator(), false);
    assert.equal(doc.getElementById('sim-program-badge').textContent, 'WASM Error');
  });

  test('one program per stick, its totals, and the deep link\'s cut percentage', async () => {
    const second = TUBE.replace('G0 X400 A0\nM3\nG1 X400 A360\nM5\n', '');
    const { win, doc, errors } = sessionPage({
      pane: stickPane(0, 'stick_1.nc', TUBE) + stickPane(1, 'stick_2.nc', second),
      search: '?tab=sim&sim_cut_pct=90',
    });
    assert.equal(await win.initOrUpdateSimulator(), true, JSON.stringify(errors.records.map((r) => String(r.err))));
    const text = (id) => doc.getElementById(id).textContent;
    assert.equal(text('sim-program-badge'), 'Ready');
    assert.equal(text('sim-program-name'), 'stick_1.nc');
    assert.equal(text('sim-stick-label'), 'Stick 1 of 2');
    assert.equal(doc.getElementById('sim-stick-nav').hidden, false);
    assert.equal(text('sim-pierce-count'), '2');
    assert.equal(text('sim-cut-distance'), '303 mm');
    assert.match(text('sim-total-time'), /^\d+\.\d s$/);
    // 90 % of the program is in the second cut, on line 14.
    assert.match(text('sim-current-line'), /^N14 {2}G1 X400 A360$/);
    assert.equal(text('sim-readout-torch'), '⚡ ARC ON');
    assert.equal(win.Spindrake.state.get('cncSimulator').state, 'idle', 'the deep link seeks paused');

    win.simNextStick();
    assert.equal(text('sim-program-name'), 'stick_2.nc');
    assert.equal(text('sim-pierce-count'), '1');
    assert.equal(doc.getElementById('sim-stick-next').disabled, true);

    win.simSeek(500);
    assert.equal(doc.getElementById('sim-scrubber').value, '500');
    win.simReset();
    assert.equal(text('sim-current-line'), '(Traverse move)');
    assert.equal(win.simSetSpeed('25'), 25);
    assert.equal(win.Spindrake.state.get('cncSimulator').speed, 25);
    assert.equal(win.simSetSpeed('3'), 1, 'only the offered speeds');
    assert.deepEqual(errors.records, []);
  });

  test('keep-out banners offer the chuck remedies; an override needs its confirmation', async () => {
    const collisions = [{ kind: 'chuck_jaw', severity: 'error', blocked: true, zone_start_x_mm: 820, zone_end_x_mm: 900,
      overlap_start_x_mm: 850, overlap_end_x_mm: 880, message: 'feature f9 lies in the chuck jaws' }];
    const pane = `<script type="application/json" id="gcode-keepout-collisions-data">${JSON.stringify(collisions)}</script>
      <div id="gcode-keepout-collision-banner" data-keepout-blocked="false"></div><pre id="raw-gcode-text">${TUBE}</pre>`;
    const { win, doc, compiles } = sessionPage({ pane });
    win.Spindrake.state.set('keepOutOverrides', { override_chuck_jaw_block: false, override_steady_rest_pause: false });
    assert.equal(await win.syncKeepOutCollisionBanners(), 1);
    const alert = doc.getElementById('sim-keepout-alert');
    assert.equal(alert.hidden, false);
    assert.match(alert.textContent, /Chuck Jaw Keep-Out \(blocked\)/);
    assert.match(alert.textContent, /Load longer stock by 30 mm/);
    assert.match(alert.textContent, /Flip the part 180°/);
    assert.equal(doc.getElementById('gcode-keepout-collision-banner').getAttribute('data-keepout-blocked'), 'true');
    const override = alert.querySelector('.sim-keepout-override');
    assert.equal(override.disabled, true, 'no override without the confirmation');
    const box = alert.querySelector('input[type=checkbox]');
    box.checked = true;
    box.dispatchEvent(new win.Event('change', { bubbles: true }));
    override.click();
    assert.deepEqual(compiles, [{ override_chuck_jaw_block: true, override_steady_rest_pause: false }]);
  });
});
