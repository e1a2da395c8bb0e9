// The pack placement script: the polygon, bound and angle rules the drag
// checks frame by frame, the override payload, the orientation texts, and
// the pack update road (a refused update keeps the panel and says why; a
// taken one swaps the panel and runs its script).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { loadScript, repoRoot, stubWindow, coreSource } from './helpers.mjs';

const P = loadScript('js/pack-interact.js', stubWindow());
const square = (x, y, s = 10) => P.buildRectPolygon(x, y, s, s);

test('two polygons collide when their insides overlap or they come closer than the spacing', () => {
  // An L whose notch holds a square: the boxes overlap, the shapes do not.
  const ell = [{ x: 0, y: 0 }, { x: 30, y: 0 }, { x: 30, y: 10 }, { x: 10, y: 10 }, { x: 10, y: 30 }, { x: 0, y: 30 }];
  const cases = [
    ['a shared edge, no spacing', square(0, 0), square(10, 0), 0, false],
    ['a shared edge, spacing 2', square(0, 0), square(10, 0), 2, true],
    ['corners touching, no spacing', square(0, 0), square(10, 10), 0, false],
    ['overlapping by 1', square(0, 0), square(9, 0), 0, true],
    ['the same square', square(0, 0), square(0, 0), 0, true],
    ['one inside the other, no edge crossing', square(0, 0, 30), square(10, 10), 0, true],
    ['3 apart, spacing 2', square(0, 0), square(13, 0), 2, false],
    ['1.5 apart, spacing 2', square(0, 0), square(11.5, 0), 2, true],
    ['a square in the notch of an L', ell, square(15, 15), 0, false],
    ['the same, 1 from the L, spacing 2', ell, square(11, 11), 2, true],
    ['a triangle crossing a square', square(0, 0), [{ x: 5, y: -5 }, { x: 15, y: 5 }, { x: 5, y: 15 }], 0, true],
    ['fewer than three points', square(0, 0), [{ x: 1, y: 1 }, { x: 2, y: 2 }], 0, false],
  ];
  for (const [name, a, b, spacing, want] of cases) {
    assert.equal(P.polygonsCollideOrWithinSpacing(a, b, spacing), want, name);
    assert.equal(P.polygonsCollideOrWithinSpacing(b, a, spacing), want, `${name} (swapped)`);
  }
});

test('a part is out of the sheet only beyond the tolerance', () => {
  const cases = [
    ['box at x = -0.00005', square(-0.00005, 0), 100, 50, false],
    ['box at x = -0.001', square(-0.001, 0), 100, 50, true],
    ['box reaching y = 50.00009', square(0, 40.00009), 100, 50, false],
    ['box past the length', square(95, 0), 100, 50, true],
    ['no points', [], 100, 50, false],
    ['a sheet without a size', square(-5, 0), 0, 50, false],
  ];
  for (const [name, poly, L, W, want] of cases) {
    assert.equal(P.isPartOutOfSheetBounds(poly, L, W), want, name);
  }
});

test('angles snap to 15° steps, or to whole degrees free or without snapping, and wrap into [0, 360)', () => {
  const cases = [
    [350 + 15, true, false, 0],
    [350 + 15, true, true, 5],
    [350 + 15, false, false, 5],
    [7.4, true, false, 0],
    [7.5, true, false, 15],
    [-15, true, false, 345],
    [12.6, false, false, 13],
    [NaN, true, false, 0],
  ];
  for (const [angle, snap, free, want] of cases) {
    assert.equal(P.snapAngleDeg(angle, snap, 15, free), want, `${angle} snap=${snap} free=${free}`);
  }
  assert.deepEqual([360, -90, 725, Infinity, -0].map(P.normalizeAngleDeg), [0, 270, 5, 0, 0]);
});

test('a polygon is mirrored and turned about its box centre, then moved', () => {
  const r9 = (v) => Math.round(v * 1e9) / 1e9 + 0;
  const round = (pts) => pts.map((p) => ({ x: r9(p.x), y: r9(p.y) }));
  const rect = P.buildRectPolygon(0, 0, 20, 10);
  // A quarter turn about (10, 5) stands the rectangle up.
  assert.deepEqual(P.computePolygonBBox(P.transformPolygon2D(rect, { rotation: 90 })),
    { minX: 5, minY: -5, maxX: 15, maxY: 15, width: 10, height: 20 });
  const tri = [{ x: 0, y: 0 }, { x: 4, y: 0 }, { x: 0, y: 2 }];
  assert.deepEqual(round(P.transformPolygon2D(tri, { flipX: true, dx: 10, dy: -1 })),
    [{ x: 14, y: -1 }, { x: 10, y: -1 }, { x: 14, y: 1 }]);
  assert.deepEqual(round(P.transformPolygon2D(tri, { rotation: 180, origin: { x: 0, y: 0 } })),
    [{ x: 0, y: 0 }, { x: -4, y: 0 }, { x: 0, y: -2 }]);
});

test('the sheet state of a moved part names the parts it hits and whether it left the sheet', () => {
  const entries = [0, 1, 2].map((i) => ({ index: i, basePolygon: square(i * 20, 0) }));
  const moved = P.transformPolygon2D(entries[0].basePolygon, { dx: 15 });
  assert.deepEqual(P.evaluateSheetPartState(0, moved, entries, 100, 50, 0),
    { collidingIndices: [1], hasCollision: true, isOutOfBounds: false });
  const off = P.transformPolygon2D(entries[2].basePolygon, { dy: 45 });
  assert.deepEqual(P.evaluateSheetPartState(2, off, entries, 100, 50, 0),
    { collidingIndices: [], hasCollision: false, isOutOfBounds: true });
});

test('an override carries its stick and entry, and only the fields given in a usable form', () => {
  const cases = [
    ['nothing', 2, {}, { stick_index: 2, entry_index: 0 }],
    ['camelCase names', 'x', { entryIndex: 3, solidId: 's1', manualX: 12.5, isFlippedY: true },
      { stick_index: 0, entry_index: 3, solid_id: 's1', manual_x: 12.5, is_flipped_y: true }],
    ['the order cut toward zero', 0, { entry_index: 1, stick_order_index: 2.9 }, { stick_index: 0, entry_index: 1, stick_order_index: 2 }],
    ['a negative order cut toward zero', 0, { entry_index: 1, stickOrderIndex: -1.5 }, { stick_index: 0, entry_index: 1, stick_order_index: -1 }],
    ['unusable values left out', 1, { entry_index: 4, solid_id: '', manual_y: NaN, roll_offset_deg: '15', is_flipped_x: 'true', inter_part_gap_mm: 0 },
      { stick_index: 1, entry_index: 4, inter_part_gap_mm: 0 }],
  ];
  for (const [name, stick, fields, want] of cases) {
    assert.deepEqual(P.buildEntryOverridePayload(stick, fields), { entry_overrides: [want] }, name);
  }
  assert.deepEqual(P.buildResetLayoutPayload(), { reset_layout: true });
});

test('the orientation card names the stock and the face that looks at the torch', () => {
  const kinds = [['Round', 'round'], ['HSS_Round', 'round'], ['Profile_HSS_Rect', 'rect'], ['hss', 'rect'],
    ['Angle', 'angle'], ['Profile_Channel', 'channel'], ['I_Beam', 'ibeam'], ['i-beam', 'ibeam'], ['Flat', 'round'], ['', 'round']];
  for (const [profile, want] of kinds) { assert.equal(P.normalizeProfileKind(profile), want, profile); }
  const dims = [['50 x 30 x 3', [50, 30]], ['OD 48.3', [48.3, 48.3]], ['', [50, 50]], ['0 x 20', [50, 20]]];
  for (const [text, want] of dims) { assert.deepEqual(P.parseProfileDimensions(text), want, text); }
  const faces = [
    ['round', 0, null, 'UP (A=0°): 0° Top (Torch Side)'],
    ['round', 30, 2, '#2 Rolled +30° (330° UP)'],
    ['rect', 0, 1, '#1 Top (0°) facing torch'],
    ['rect', 90, null, 'UP (A=0°): Rolled +90° → Left (270°) UP'],
    ['angle', 180.6, 3, '#3 Rolled +181° → Bottom (180°) UP'],
    ['channel', 45, null, 'UP (A=0°): Rolled +45° → 315° UP'],
    ['rect', 0.4, null, 'UP (A=0°): Top (0°) facing torch'],
  ];
  for (const [kind, roll, pos, want] of faces) { assert.equal(P.describeUpFace(kind, roll, pos), want, `${kind} ${roll}`); }
  const seam = P.buildCrossSectionSvgMarkup('round', [50, 50], 30, { angleDeg: 90, avoid: true });
  assert.match(seam, /rotate\(30 56 60\)/);
  assert.match(seam, /seam-avoid-arc/);
  assert.doesNotMatch(P.buildCrossSectionSvgMarkup('angle', [50, 50], 0, { angleDeg: 90, avoid: true }), /seam-mark/);
});

const source = fs.readFileSync(path.join(repoRoot, 'static/js/pack-interact.js'), 'utf8');
const asyncSource = fs.readFileSync(path.join(repoRoot, 'static/js/async-debounce.js'), 'utf8');

// A session page holding a pack panel, with a fetch that answers as told.
function page(reply) {
  const dom = new JSDOM(`<!doctype html><body>
    <div id="pack-panel-container"><section id="pack-panel" data-process-id="p 1" data-active-stick="0">
      <span id="pack-nesting-spinner"></span><div id="pack-interaction-status" hidden></div><b id="old">old</b>
    </section></div></body>`, { url: 'http://127.0.0.1:3000/process/p1', runScripts: 'dangerously' });
  const win = dom.window;
  const calls = [];
  win.fetch = async (url, init) => {
    calls.push(`${init.method} ${url}`);
    calls.push(init.headers.Accept);
    calls.push(init.body);
    return reply();
  };
  win.eval(coreSource);
  win.Spindrake.actions.register('cancelPendingGCode', () => calls.push('cancel'));
  win.Spindrake.actions.register('scheduleCompileCurrentGCode', (ms) => calls.push(`compile ${ms}`));
  win.Spindrake.actions.register('initPackPanel', () => {});
  win.eval(asyncSource);
  win.eval(source);
  return { win, calls, doc: win.document };
}

const answer = (status, text) => () => ({ ok: status >= 200 && status < 300, status, text: async () => text });

test('a refused pack update keeps the panel and shows the engine\'s message', async () => {
  const cases = [
    [answer(409, '{"error": "entry 9 is not on this stick"}'), 'Failed to update pack layout: entry 9 is not on this stick'],
    [answer(502, 'CAM engine unavailable\n'), 'Failed to update pack layout: CAM engine unavailable'],
    [answer(500, ''), 'Failed to update pack layout: HTTP 500'],
    [() => { throw new TypeError('Failed to fetch'); }, 'Failed to update pack layout: Failed to fetch'],
  ];
  for (const [reply, message] of cases) {
    const { win, doc } = page(reply);
    const result = await win.SpindrakePackInteract.persistPackUpdate('p 1', 0, { reset_layout: true });
    assert.equal(result.ok, false);
    assert.ok(doc.getElementById('old'), 'the old panel stays');
    const banner = doc.getElementById('pack-interaction-status');
    assert.equal(banner.textContent, message);
    assert.equal(banner.hidden, false);
  }
  const { win } = page(answer(200, ''));
  assert.deepEqual({ ...(await win.SpindrakePackInteract.persistPackUpdate('', 0, {})) }, { ok: false, status: 0, error: 'Missing processId' });
});

test('a taken pack update sends one PUT, swaps the panel, runs its script and asks for a program', async () => {
  const panel = '<section id="pack-panel" data-process-id="p 1"><i id="new">new</i></section>' +
    '<script type="application/json" id="data">{"x":1}</script><script>window.__ranInline = (window.__ranInline || 0) + 1;</script>';
  const { win, calls, doc } = page(answer(200, panel));
  const result = await win.SpindrakePackInteract.persistPackUpdate('p 1', 2, win.SpindrakePackInteract.buildEntryOverridePayload(2, { entry_index: 1 }));
  assert.equal(result.ok, true);
  assert.deepEqual(calls.slice(0, 4), ['cancel', 'PUT /process/p%201/pack?stick_index=2', 'text/html',
    '{"entry_overrides":[{"stick_index":2,"entry_index":1}]}']);
  assert.ok(doc.getElementById('new'));
  assert.equal(doc.getElementById('old'), null);
  assert.equal(win.__ranInline, 1, 'the inline script ran once');
  assert.equal(calls.at(-1), 'compile 1100');
  win.SpindrakePackInteract.swapPackPanelHtml(panel, { skipCompile: true });
  assert.equal(win.__ranInline, 2);
  assert.equal(calls.at(-1), 'compile 1100', 'no second compile');
});
