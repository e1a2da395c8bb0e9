// The stand-in geometry module's G-code reader, through the bridge: the
// stand-in engine's programs and ordinary RS-274 (units, distance modes,
// arcs in both forms, offsets, probing, dwells and torch words of the
// controllers the built-in posts write for).
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadScript, stubWindow, recordingErrors, repoRoot } from './helpers.mjs';

const wasmPath = process.env.SPINDRAKE_WASM_STANDIN || path.join(repoRoot, 'static', 'vendor', 'spin_drake.wasm');
let bridge;

before(async () => {
  assert.ok(fs.existsSync(wasmPath), `${wasmPath} is missing: build the project first (target spindrake_wasm_standin)`);
  bridge = loadScript('spin-drake-wasm.js', stubWindow({ SpindrakeErrors: recordingErrors() }));
  assert.equal(await bridge.loadFromBytes(fs.readFileSync(wasmPath)), true);
});

const parse = (lines, opts = {}, radius = 25, rapid = 3000) =>
  bridge.parseGCode(Array.isArray(lines) ? lines.join('\n') : lines, radius, rapid, opts);
const near = (a, b, msg, eps = 1e-6) => assert.ok(Math.abs(a - b) < eps, `${msg}: ${a} is not ${b}`);
// Angles compare modulo a full turn (pi and -pi are one direction).
const nearAngle = (a, b, msg) => {
  near(Math.cos(a), Math.cos(b), msg);
  near(Math.sin(a), Math.sin(b), msg);
};

describe('programs of the stand-in engine', () => {
  test('features on a round tube: pierces, cuts around the tube, totals in mm', () => {
    // As the stand-in writes it: a rapid to each feature, one turn of A with the torch on.
    const program = [
      '; spin-drake stand-in program',
      '; process p1 solid solid-1',
      'G21',
      'G90',
      '; feature f1 startCut',
      'G0 X0.000 A0.000',
      'M3',
      'G1 X0.000 A360.000',
      'M5',
      '; feature f2 hole',
      'G0 X120.000 A90.000',
      'M3',
      'G1 X120.000 A450.000',
      'M5',
      'M30',
    ].join('\n') + '\n';
    const r = parse(program, {}, 24.15, 3000);
    assert.equal(r.pierceCount, 2);
    assert.equal(r.gcodeUnits, 'mm');
    assert.equal(r.rotaryMode, 'a_axis');
    assert.deepEqual(r.segments.map((s) => [s.lineNum, s.isCut, s.cutType]),
      [[6, false, 'startCut'], [8, true, 'startCut'], [11, false, 'feature'], [13, true, 'feature']]);
    const turn = 2 * Math.PI * 24.15;          // one turn on the surface
    const cut = turn / 1000 * 60;              // the default feed of 1000 mm/min
    // A goes back from 360 to 90: three quarters of a turn.
    const rapid = Math.hypot(120, turn * 3 / 4) / 3000 * 60;
    near(r.segments[1].dist, turn, 'a full turn is the circumference');
    near(r.segments[1].realDuration, cut, 'cut time');
    near(r.totalDuration, 2 * cut + rapid, 'total time', 2e-3);
    near(r.totalDistance, 2 * turn + Math.hypot(120, turn * 3 / 4), 'total distance', 2e-3);
  });
});

describe('RS-274', () => {
  test('inch programs come out in mm; incremental moves add up', () => {
    const r = parse(['G20 G91', 'G0 X1 Y2', 'M3', 'G1 X1 F60', 'G90 G1 X0 Y0', 'M5']);
    assert.equal(r.gcodeUnits, 'in');
    const ends = r.segments.map((s) => [s.endX, s.endY].map((v) => Math.round(v * 1000) / 1000));
    assert.deepEqual(ends, [[25.4, 50.8], [50.8, 50.8], [0, 0]]);
    near(r.segments[1].feed, 60 * 25.4, 'feed in mm/min');
    near(r.segments[1].realDuration, 1, 'one inch at 60 in/min');
    assert.equal(r.segments[0].isCut, false);
    assert.equal(r.segments[1].isCut, true);
    assert.equal(parse(['G20', 'G21', 'G0 X1']).gcodeUnits, 'mm', 'G21 after G20');
  });

  test('arcs: centre offsets, radius form, both directions and full circles', () => {
    const cases = [
      ['quarter, counter-clockwise', ['G0 X10 Y0', 'M3', 'G3 X0 Y10 I-10 J0 F600'], [0, 0, 10, 0, Math.PI / 2]],
      ['quarter, clockwise by R', ['G0 X0 Y0', 'M3', 'G2 X10 Y10 R10 F600'], [10, 0, 10, Math.PI, -Math.PI / 2]],
      ['three quarters by negative R', ['G0 X0 Y0', 'M3', 'G2 X10 Y10 R-10 F600'], [0, 10, 10, -Math.PI / 2, -3 * Math.PI / 2]],
      ['full circle', ['G0 X10 Y0', 'M3', 'G2 X10 Y0 I-10 J0 F600'], [0, 0, 10, 0, -2 * Math.PI]],
      ['absolute centre (G90.1)', ['G90.1', 'G0 X10 Y0', 'M3', 'G3 X0 Y10 I0 J0 F600'], [0, 0, 10, 0, Math.PI / 2]],
    ];
    for (const [name, lines, [cx, cy, r, theta0, sweep]] of cases) {
      const arc = parse(lines).segments.at(-1);
      assert.equal(arc.isArc, true, name);
      near(arc.arcCx, cx, `${name}: centre x`);
      near(arc.arcCy, cy, `${name}: centre y`);
      near(arc.arcR0, r, `${name}: radius`);
      near(arc.arcR1, r, `${name}: end radius`);
      nearAngle(arc.arcTheta0, theta0, `${name}: start angle`);
      near(arc.arcSweep, sweep, `${name}: sweep`);
      near(arc.dist, Math.abs(sweep) * r, `${name}: length`);
      near(arc.realDuration, Math.abs(sweep) * r / 600 * 60, `${name}: time`);
    }
  });

  test('G92 offsets, machine moves, probing to the surface and homing', () => {
    const end = (lines) => parse(lines).segments.at(-1);
    assert.equal(end(['G0 X10', 'G92 X0', 'G0 X5']).endX, 15, 'G92 shifts the program origin');
    assert.equal(end(['G0 X10', 'G92 X0', 'G92.1', 'G0 X5']).endX, 5, 'G92.1 clears it');
    assert.equal(end(['G0 X10', 'G92 X0', 'G53 G0 X5']).endX, 5, 'G53 moves in machine coordinates');
    const probe = parse(['G0 Z10', 'G38.2 Z-20 F100', 'G92 Z0', 'G0 Z3']).segments;
    assert.equal(probe[1].endZ, 0, 'the probe stops at the surface');
    assert.equal(probe[2].endZ, 3);
    assert.equal(parse(['G0 X10', 'G28 X0', 'G10 L2 P1 X0']).segments.length, 1, 'homing and work offsets move nothing');
    assert.equal(parse(['o<touchoff> call', 'G0 Z#5063', 'L38.1 A45 V120']).segments.length, 0, 'subroutine calls, parameters and controller commands are not moves');
  });

  test('dwell forms: seconds, milliseconds and centiseconds by word and controller', () => {
    const cases = [
      ['G4 P0.5', '', 0.5],
      ['G04 P2', '', 2],
      ['G4 P500', '', 0.5],
      ['G04 X1.5', '', 1.5],
      ['G4 P750', 'simcnc', 0.75],
      ['G4 P1', 'masso_g3', 0.001],
      ['G04 P50', 'starfire_fangling', 0.5],
      ['G04 D300', 'torchmate_vmd', 0.3],
    ];
    for (const [line, dialect, seconds] of cases) {
      const r = parse(['G0 X5', 'M3', line, 'G1 X10 F600', 'M5'], { dialect });
      const dwell = r.segments[1];
      assert.equal(dwell.isDwell, true, line);
      assert.equal(dwell.endX, 5, `${line}: no move`);
      near(dwell.realDuration, seconds, `${line} (${dialect || 'no dialect'})`);
      near(r.totalDuration, 5 / 3000 * 60 + seconds + 5 / 600 * 60, `${line}: total`);
    }
  });

  test('torch and scribe words', () => {
    const cases = [
      ['M3/M5', '', ['M3', 'G1 X10 F600', 'M5'], 1, 'feature'],
      ['M7/M8 where no M3 fires', '', ['M07', 'G1 X10 F600', 'M08', 'G1 X20'], 1, 'feature'],
      ['M8 lowers the scribe beside M3', '', ['M3', 'M5', 'M8', 'G1 X10 F600', 'M9'], 1, 'scribe'],
      ['configured M-code', 'flashcut', ['M50', 'G1 X10 F600', 'M51'], 1, 'feature'],
      ['EIA: M50 is height control, M07 fires', 'hypertherm_eia', ['M50', 'M07', 'G1 X10 F600', 'M08'], 1, 'feature'],
      ['Mach4 output 0', 'mach4_ess', ['M62 P1', 'M62 P0', 'G1 X10 F600', 'M63 P0'], 1, 'feature'],
      ['WinCNC M11C1', 'shopsabre_wincnc', ['M11C1', 'G1 X10 F600', 'M12C1'], 1, 'feature'],
      ['Torchmate M64', 'torchmate_vmd', ['M64', 'G1 X10 F600', 'M65'], 1, 'feature'],
      ['LinuxCNC plasma tool $1 scribes', 'linuxcnc_qtplasmac', ['M3 $1 S1', 'G1 X10 F600', 'M5 $1'], 0, 'scribe'],
    ];
    for (const [name, dialect, lines, pierces, cutType] of cases) {
      const r = parse(lines, { dialect });
      const marked = r.segments.filter((s) => s.isCut);
      assert.equal(r.pierceCount, pierces, `${name}: pierces`);
      assert.equal(marked.length, 1, `${name}: one marking move`);
      assert.equal(marked[0].endX, 10, name);
      assert.equal(marked[0].cutType, cutType, name);
      assert.equal(marked[0].torchOn, cutType !== 'scribe', `${name}: torch`);
    }
  });

  test('the program ends at M30; later lines are not run', () => {
    const r = parse(['G0 X5', 'M30', 'G0 X50']);
    assert.equal(r.segments.length, 1);
    assert.equal(r.lineCount, 3);
  });
});
