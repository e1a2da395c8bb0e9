// Pure parts of the CAD viewer modules: readers, flat plates, solid-to-mesh
// matching, the click and snap rules, the two-point pick, tab placement and
// the feature edits' bodies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { repoRoot } from './helpers.mjs';

const occt = await import(path.join(repoRoot, 'static/js/cad-viewer-occt.js'));
const session = await import(path.join(repoRoot, 'static/js/cad-viewer-session.js'));
const interact = await import(path.join(repoRoot, 'static/js/cad-viewer-interact.js'));

const box = (c, h = 5) => ({ min: c.map((v) => v - h), max: c.map((v) => v + h) });

test('point and path readers take every spelling, in order of preference', () => {
  assert.deepEqual(occt.readPoint({ X: 1, A: 2 }), { x: 1, a: 2 });
  assert.deepEqual(occt.readPoint({ x: 1, y: 3 }), { x: 1, a: 3 });
  assert.deepEqual(occt.readPoint([4, 5]), { x: 4, a: 5 });
  assert.deepEqual(occt.readPoint({ x: 1, a: 0, y: 9 }), { x: 1, a: 0 }, 'a comes before y, even when zero');
  assert.equal(occt.readPoint({ x: 1 }), null);
  const f = { points: [[9, 9]], raw_path: [[1, 2], { x: 3, a: 4 }], cut_points: [[7, 7]] };
  assert.deepEqual(occt.featurePath(f), [{ x: 1, a: 2 }, { x: 3, a: 4 }]);
  assert.deepEqual(occt.featurePath({ cutPoints: [[7, 8]] }), [{ x: 7, a: 8 }]);
  assert.deepEqual(occt.featurePath({ raw_path: [], points: [[1, 1]] }), [{ x: 1, a: 1 }], 'an empty raw path falls through');
});

test('flat plate metrics: defaults, width order, the cross-axis extent and the thickness floor', () => {
  const cases = [
    [{}, { length: 100, width: 100, thickness: 3.175, origin: [0, 0, 0] }],
    [{ length: 250, od_x: 80, width: 60, thickness: 6 }, { length: 250, width: 80, thickness: 6, origin: [0, 0, 0] }],
    [{ TotalLength: 40, od_y: 30, od: 10, wall: 0.1 }, { length: 40, width: 30, thickness: 0.4, origin: [0, 0, 0] }],
    [{ width: 12, od: 99, WallThickness: '2', origin: [1, 2, 3] }, { length: 100, width: 12, thickness: 2, origin: [1, 2, 3] }],
    [{ thickness: 0 }, { length: 100, width: 100, thickness: 3.175, origin: [0, 0, 0] }],
    // The section's extent along the plate's cross axis, as a DXF part's stock gives it.
    [{ profile: 'Flat', length: 209.2, u_axis_dimension: 200.9, thickness: 4.7625 }, { length: 209.2, width: 200.9, thickness: 4.7625, origin: [0, 0, 0] }],
    [{ length: 300, uAxisDimension: '120', od_x: 80 }, { length: 300, width: 120, thickness: 3.175, origin: [0, 0, 0] }],
    [{ length: 300, u_axis_dimension: 0, od_x: 80 }, { length: 300, width: 80, thickness: 3.175, origin: [0, 0, 0] }],
  ];
  for (const [stock, want] of cases) {
    assert.deepEqual(occt.flatStockMetrics(stock), want, JSON.stringify(stock));
  }
  const g = occt.buildFlatPlateGeometry({ length: 50, width: 20, thickness: 0.1 });
  assert.ok(Math.abs(g.boundingBox.max.z - g.boundingBox.min.z - 0.4) < 1e-6, 'a thin plate is drawn 0.4 mm thick');
});

test('solids with origins match the mesh nearest their origin whatever the order', () => {
  const solids = [
    { id: 'a', stock: { origin: [0, 0, 0] } },
    { id: 'b', stock: { origin: [100, 0, 0] } },
    { id: 'c', stock: { origin: [200, 0, 0] } },
  ];
  const boxes = [box([201, 0, 0]), box([0, 1, 0]), box([99, 0, 0])];
  const m = session.matchSolidsToMeshes(solids, boxes);
  assert.deepEqual(m.solidMeshes, [[1], [2], [0]]);
  assert.deepEqual(m.meshSolid, [2, 0, 1]);
});

test('matching without origins goes by index; extra meshes join their best solid', () => {
  const solids = [{ id: 'a' }, { id: 'b' }];
  const m = session.matchSolidsToMeshes(solids, [box([0, 0, 0]), box([9, 0, 0]), box([20, 0, 0])]);
  assert.deepEqual(m.solidMeshes, [[0], [1, 2]], 'mesh 2 is nearest to index 1');
  // More solids than meshes: the one left over still gets a mesh.
  const few = session.matchSolidsToMeshes([{ stock: { origin: [0, 0, 0] } }, { stock: { origin: [1, 0, 0] } }], [box([0, 0, 0])]);
  assert.deepEqual(few.solidMeshes, [[0], [0]]);
});

test('a bent tube whose spine leaves a mesh box does not take that mesh', () => {
  const bent = { id: 'bent', stock: { od: 20, origin: [0, 0, 0], spine_segments: [{ start_point: [0, 0, 0], end_point: [300, 0, 0] }] } };
  const straight = { id: 'st', stock: { origin: [10, 0, 0] } };
  // Mesh 0 is a short part near the origin; mesh 1 spans the whole spine.
  const boxes = [box([5, 0, 0], 10), { min: [-10, -10, -10], max: [310, 10, 10] }];
  const m = session.matchSolidsToMeshes([bent, straight], boxes);
  assert.deepEqual(m.solidMeshes, [[1], [0]]);
  assert.ok(session.matchScore(bent, 0, boxes[0], 0) >= 1e12);
});

test('a press moved by 4 px or more is a drag, not a click', () => {
  const cases = [[0, 0, true], [3, 0, true], [2.8, 2.8, true], [4, 0, false], [3, 3, false]];
  for (const [dx, dy, want] of cases) {
    assert.equal(session.isClick({ x: 10, y: 10 }, { x: 10 + dx, y: 10 + dy }), want, `${dx},${dy}`);
  }
});

test('snap: within 14 px, distance less weight decides; beyond, nothing', () => {
  const c = (kind, sx, sy) => ({ kind, sx, sy, ...session.SNAP_KINDS[kind] });
  const p = { x: 100, y: 100 };
  assert.equal(session.pickSnap([c('midpoint', 110, 100), c('center', 110.3, 100)], p).kind, 'center', 'the weight outranks 0.3 px');
  assert.equal(session.pickSnap([c('midpoint', 105, 100), c('center', 106, 100)], p).kind, 'midpoint', 'but not a whole pixel');
  assert.equal(session.pickSnap([c('vertex', 104.1, 100), c('quadrant', 104.2, 100)], p).kind, 'quadrant');
  assert.equal(session.pickSnap([c('center', 114.5, 100)], p), null);
  const cands = session.snapCandidates({ features: [{ id: 'h', points: [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]] }, { id: 'm', points: [[5, 5]] }] });
  const kinds = cands.reduce((acc, k) => ({ ...acc, [k.kind]: (acc[k.kind] || 0) + 1 }), {});
  assert.deepEqual(kinds, { vertex: 4, midpoint: 4, center: 2, quadrant: 4 });
  assert.ok(cands.some((k) => k.kind === 'center' && k.x === 5 && k.a === 5 && k.featureId === 'h'));
});

test('two-point pick: clicks on the same point do not complete; a drag is no pick; Escape cancels', () => {
  const events = [];
  let at = { x: 5, a: 5 };
  const pick = session.createTwoPointPick({
    resolve: () => at,
    onPoint1: (p) => events.push(['p1', p]),
    onComplete: (r) => events.push(['done', r.distanceMm]),
    onCancel: () => events.push(['cancel']),
  });
  const click = (x, y, dx = 0) => {
    pick.pointerDown({ x, y });
    return pick.pointerUp({ x: x + dx, y });
  };
  click(10, 10);
  assert.equal(click(12, 11), null, 'the same snap point again: distance 0');
  at = { x: 8, a: 9 };
  assert.equal(click(50, 50, 6), null, 'a drag');
  const r = click(50, 50);
  assert.equal(r.distanceMm, 5);
  assert.deepEqual(events, [['p1', { x: 5, a: 5 }], ['done', 5]]);
  assert.equal(pick.keyDown({ key: 'Escape' }), false, 'nothing to cancel once done');
  const other = session.createTwoPointPick({ resolve: () => at, onCancel: () => events.push(['cancel']) });
  assert.equal(other.keyDown({ key: 'Escape' }), true);
  assert.deepEqual(events.at(-1), ['cancel']);
});

test('tab ratios: projection by arc length, wrap on closed paths', () => {
  const square = [{ x: 0, a: 0 }, { x: 10, a: 0 }, { x: 10, a: 10 }, { x: 0, a: 10 }, { x: 0, a: 0 }];
  const cases = [
    [{ x: 5, a: -1 }, 0.125],
    [{ x: 11, a: 5 }, 0.375],
    [{ x: -1, a: 5 }, 0.875],
    [{ x: 0, a: 0.01 }, 0.99975],
    [{ x: 0.001, a: 0 }, 0.000025],
  ];
  for (const [p, want] of cases) {
    assert.ok(Math.abs(interact.projectRatio(square, p) - want) < 1e-9, JSON.stringify(p));
  }
  assert.equal(interact.projectRatio(square, { x: 0, a: 0 }), 0, 'the seam is 0, not 1');
  // An open path of the same points: its end is 1.
  const open = square.slice(0, 4);
  assert.equal(interact.projectRatio(open, { x: -1, a: 11 }, { closed: false }), 1);
  // A closed path given without its repeated first point still closes.
  assert.ok(Math.abs(interact.projectRatio(open, { x: -1, a: 5 }, { closed: true }) - 0.875) < 1e-9);
  // Degrees weigh by the tube's radius: one degree on a 360/pi mm tube is 1 mm.
  const ring = [{ x: 0, a: 0 }, { x: 0, a: 90 }, { x: 0, a: 180 }, { x: 0, a: 270 }, { x: 0, a: 360 }];
  const k = interact.angleScale({ profile: 'round', od: 360 / Math.PI });
  assert.ok(Math.abs(k - 1) < 1e-12);
  assert.ok(Math.abs(interact.projectRatio(ring, { x: 3, a: 45 }, { aScale: k }) - 0.125) < 1e-9);
  for (const r of [0, 0.2, 0.6, 0.95]) {
    const p = interact.pointAtRatio(square, r);
    assert.ok(Math.abs(interact.projectRatio(square, p) - r) < 1e-9, `round trip ${r}`);
  }
});

test('tabs: a click adds, a click within 0.015 (across the seam too) or a shift-click on a tab removes', () => {
  const cases = [
    [[0.2], 0.5, {}, [0.2, 0.5]],
    [[0.2, 0.5], 0.51, {}, [0.2]],
    [[0.2, 0.5], 0.516, {}, [0.2, 0.5, 0.516]],
    [[0.005, 0.5], 0.995, { closed: true }, [0.5]],
    [[0.005, 0.5], 0.995, { closed: false }, [0.005, 0.5, 0.995]],
    [[0.2, 0.5, 0.8], 0.1, { removeIndex: 2 }, [0.2, 0.5]],
  ];
  for (const [have, r, opts, want] of cases) {
    assert.deepEqual(interact.toggleTabRatio(have, r, opts), want, `${have} + ${r} ${JSON.stringify(opts)}`);
  }
});

test('feature edit bodies: three tabs send count 3; the pierce reset sends only its flag', () => {
  const f = { id: 'f1', tabs: { count: 6, width_mm: 3 } };
  assert.deepEqual(interact.buildTabsBody(f, [0.1, 0.4, 0.7], { solidId: 's1' }),
    { tabs: { enabled: true, count: 3, width_mm: 3, manual_positions: [0.1, 0.4, 0.7] }, solid_id: 's1' });
  assert.deepEqual(interact.buildTabsBody({}, []),
    { tabs: { enabled: false, count: 4, width_mm: 4, manual_positions: [] } });
  assert.deepEqual(interact.buildTabsBody(f, [], { enabled: true }).tabs.count, 6);
  assert.deepEqual(interact.buildPierceBody(0.25, { x: 1, y: 2 }, 's1'),
    { manual_pierce_ratio: 0.25, manual_pierce_point: { x: 1, y: 2 }, solid_id: 's1' });
  assert.deepEqual(interact.buildPierceBody(0.25), { manual_pierce_ratio: 0.25 });
  assert.deepEqual(interact.buildPierceResetBody(), { reset_manual_pierce: true });
  // The application's integration test sends this very body to the engine.
  const fixture = fs.readFileSync(path.join(repoRoot, 'tests/server/sessions/integration/cad_viewer/pierce_reset_body.json'), 'utf8').trim();
  assert.equal(JSON.stringify(interact.buildPierceResetBody('solid-1')), fixture);
});

test('feature edits are JSON PUTs to the feature route asking for JSON; failures show their text', async () => {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    return { ok: false, status: 502, text: async () => 'CAM engine unavailable\n' };
  };
  const solid = { id: 'solid 1', features: [{ id: 'f/1', raw_path: [[0, 0], [10, 0]] }] };
  const shown = [];
  const ci = new interact.ContourInteract({ getSolid: () => solid, processId: 'p 1', fetch });
  ci.showMessage = (t) => shown.push(t);
  await ci.resetPierce('f/1');
  assert.equal(calls[0].url, '/process/p%201/feature/f%2F1');
  assert.equal(calls[0].init.method, 'PUT');
  assert.deepEqual(calls[0].init.headers, { 'Content-Type': 'application/json', Accept: 'application/json' });
  assert.equal(calls[0].init.body, '{"reset_manual_pierce":true,"solid_id":"solid 1"}');
  assert.deepEqual(shown, ['CAM engine unavailable']);
});

test('a successful reply merges into the solid and schedules a compile', async () => {
  const solid = { id: 's', stock: { od: 10 }, features: [{ id: 'f1', enabled: true }, { id: 'f2' }] };
  const reply = { feature: { id: 'f1', manual_pierce_ratio: 0.5 }, cut_preview: [{ feature_id: 'f1' }], stock: { length: 9 } };
  const fetch = async () => ({ ok: true, status: 200, text: async () => JSON.stringify(reply) });
  const scheduled = [];
  globalThis.Spindrake = { actions: { call: (name, ms) => name === 'scheduleCompileCurrentGCode' && scheduled.push(ms) } };
  try {
    interact.setContourInteractMode('pierce');
    const ci = new interact.ContourInteract({ getSolid: () => solid, processId: 'p', fetch });
    await ci.handlePick('f1', { x: 1, a: 1 });
  } finally {
    delete globalThis.Spindrake;
    interact.setContourInteractMode('inspect');
  }
  assert.deepEqual(solid.features[0], { id: 'f1', enabled: true, manual_pierce_ratio: 0.5 });
  assert.deepEqual(solid.stock, { od: 10, length: 9 });
  assert.deepEqual(solid.cut_preview, [{ feature_id: 'f1' }]);
  assert.deepEqual(scheduled, [250]);
});

test('surface coordinates of a picked point; bent tubes go by the nearest spine point', () => {
  assert.deepEqual(interact.surfaceFromPoint([5, 7, 1], { profile: 'flat' }), { x: 5, a: 7 });
  const r = interact.surfaceFromPoint([12, 0, -10], { profile: 'round', od: 20 });
  assert.equal(r.x, 12);
  assert.equal(r.a, 270);
  const spine = [{ start: [0, 0, 0], end: [100, 0, 0] }, { start: [100, 0, 0], end: [100, 100, 0] }];
  assert.ok(Math.abs(interact.nearestSpineAxial(spine, [40, 3, 0]) - 40) < 1e-3);
  assert.ok(Math.abs(interact.nearestSpineAxial(spine, [103, 37, 0]) - 137) < 1e-3);
});

test('the fixture STEP parses and triangulates through occt-import-js', async () => {
  const require = createRequire(import.meta.url);
  const factory = require(path.join(repoRoot, 'node_modules/occt-import-js/dist/occt-import-js.js'));
  const bytes = fs.readFileSync(path.join(repoRoot, 'examples/angle-simple.step'));
  const vendorDir = path.join(repoRoot, 'node_modules/occt-import-js/dist') + '/';
  const result = await occt.parseStepBuffer(bytes, 'fixture', { factory, vendorDir });
  assert.ok(result.meshes.length >= 1);
  assert.equal(await occt.parseStepBuffer(new Uint8Array(0), 'fixture'), result, 'cached by key');
  await assert.rejects(occt.parseStepBuffer(new TextEncoder().encode('not a step file'), 'bad'), { message: occt.STEP_PARSE_FAILED });
  const boxes = occt.occtMeshBoxes(result);
  assert.ok(boxes[0].max[0] > boxes[0].min[0]);
  occt.clearOcctCache();
});

const mesh = await import(path.join(repoRoot, 'static/js/cad-viewer-mesh.js'));
const THREE = await import('three');

test('a read model comes packed: typed arrays, its feature edges and its box', async () => {
  const require = createRequire(import.meta.url);
  const factory = require(path.join(repoRoot, 'node_modules/occt-import-js/dist/occt-import-js.js'));
  const bytes = fs.readFileSync(path.join(repoRoot, 'examples/angle-simple.step'));
  const vendorDir = path.join(repoRoot, 'node_modules/occt-import-js/dist') + '/';
  const result = await occt.parseStepBuffer(bytes, 'packed', { factory, vendorDir });
  const m = result.meshes[0];
  assert.ok(m.attributes.position.array instanceof Float32Array);
  assert.ok(m.index.array instanceof Uint32Array);
  assert.ok(m.edges instanceof Float32Array && m.edges.length > 0 && m.edges.length % 6 === 0, 'edge lines are pairs of points');
  // The same edges as three.js finds on the page.
  const g = occt.occtMeshGeometry(m);
  assert.equal(new THREE.EdgesGeometry(g, mesh.EDGE_THRESHOLD_DEG).getAttribute('position').array.length, m.edges.length);
  assert.deepEqual(occt.occtMeshBoxes(result)[0], m.box);
  assert.deepEqual(mesh.positionBox([1, 5, -2, 3, 0, 4]), { min: [1, 0, -2], max: [3, 5, 4] });
  const hex = await mesh.sha256Hex(new TextEncoder().encode('abc'));
  assert.equal(hex, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.ok(mesh.meshCacheKey(hex).startsWith(hex + ':'), 'the key names the packed form too');
  assert.equal(mesh.meshCacheKey(''), '', 'no hash, no key');
  occt.clearOcctCache();
});

test('the mesh store drops the least recently used models to fit its bounds', () => {
  const e = (key, bytes, used) => ({ key, bytes, used });
  const cases = [
    ['room for it', [e('a', 10, 1), e('b', 10, 2)], 10, 100, 5, []],
    ['over the bytes: oldest first', [e('a', 40, 3), e('b', 40, 1), e('c', 10, 2)], 30, 100, 5, ['b']],
    ['over the bytes twice', [e('a', 40, 3), e('b', 40, 1), e('c', 10, 2)], 90, 100, 5, ['b', 'c', 'a']],
    ['over the count', [e('a', 1, 3), e('b', 1, 1), e('c', 1, 2)], 1, 100, 3, ['b']],
  ];
  for (const [name, entries, incoming, maxBytes, maxEntries, drop] of cases) {
    assert.deepEqual(mesh.evictionPlan(entries, incoming, maxBytes, maxEntries), drop, name);
  }
});

// A small IndexedDB of object stores in memory: requests answer on the next
// turn, and a read-write transaction commits only when `commit()` is called,
// as a slow disk would.
function memoryIdb() {
  const stores = { meshes: new Map(), entries: new Map() };
  const pending = [];
  const answer = (value) => {
    const r = {};
    setTimeout(() => { r.result = value; if (r.onsuccess) { r.onsuccess(); } }, 0);
    return r;
  };
  return {
    stores,
    commit() { pending.splice(0).forEach((f) => f()); },
    transaction(names, mode) {
      const writes = [];
      const tx = {
        objectStore(name) {
          return {
            get: (k) => answer(stores[name].get(k)),
            put: (v, k) => { writes.push(() => stores[name].set(k === undefined ? v.key : k, v)); return answer(undefined); },
          };
        },
      };
      const finish = () => { writes.forEach((w) => w()); if (tx.oncomplete) { tx.oncomplete(); } };
      if (mode === 'readwrite') { pending.push(finish); } else { setTimeout(finish, 0); }
      return tx;
    },
  };
}

test('a model kept in the mesh store comes back without waiting for its time of use to be written', async () => {
  const db = memoryIdb();
  const meshes = [{ attributes: { position: { array: new Float32Array(3) } } }];
  db.stores.meshes.set('k', meshes);
  db.stores.entries.set('k', { key: 'k', bytes: 12, used: 1 });
  assert.equal(await mesh.meshCacheGet(db, 'k', 50), meshes, 'the meshes come before any commit');
  assert.equal(db.stores.entries.get('k').used, 1);
  db.commit();
  assert.equal(db.stores.entries.get('k').used, 50, 'the use is stamped after');
  assert.equal(await mesh.meshCacheGet(db, 'other', 60), null, 'a model not kept');
  db.stores.entries.delete('k');
  assert.equal(await mesh.meshCacheGet(db, 'k', 70), null, 'meshes without their entry are not taken');
});
