// The session page's two viewers (overview and part), solid-to-mesh
// matching, hover and clicks in the overview, and the two-point scale pick.
import * as THREE from 'three';
import { CadViewer, COLORS, webglAvailable, WEBGL_UNAVAILABLE } from './cad-viewer-core.js';
import {
  parseStepBuffer, warmDrawing, prepareReader, occtMeshBoxes, stockOf, stockOrigin, stockDims, spineSegments, featurePath, isFlatStock,
} from './cad-viewer-occt.js';
import { ContourInteract, getContourInteractMode, surfaceFromPoint } from './cad-viewer-interact.js';

export const CLICK_TOLERANCE_PX = 4;
export const SNAP_RADIUS_PX = 14;
export const SNAP_KINDS = Object.freeze({
  center: { priority: 4, weight: 0.4 },
  quadrant: { priority: 3, weight: 0.3 },
  vertex: { priority: 2, weight: 0.2 },
  midpoint: { priority: 1, weight: 0 },
});

// ---- matching -------------------------------------------------------------

export function boxCentre(b) {
  return [(b.min[0] + b.max[0]) / 2, (b.min[1] + b.max[1]) / 2, (b.min[2] + b.max[2]) / 2];
}

function d2(a, b) {
  return (a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2 + (a[2] - b[2]) ** 2;
}

function inBox(p, b, pad) {
  for (let k = 0; k < 3; k++) {
    if (p[k] < b.min[k] - pad || p[k] > b.max[k] + pad) {
      return false;
    }
  }
  return true;
}

function spinePad(stock) {
  const d = stockDims(stock);
  return Math.max(d.od, d.odX, d.odY, 50);
}

function spineInside(stock, box) {
  const spine = spineSegments(stock);
  if (!spine.length) {
    return true;
  }
  const pad = spinePad(stock);
  return spine.every((s) => inBox(s.start, box, pad) && inBox(s.end, box, pad));
}

export function matchScore(solid, solidIndex, box, meshIndex) {
  const stock = stockOf(solid);
  const origin = stockOrigin(stock);
  if (!origin) {
    return solidIndex === meshIndex ? 0 : 1000000 + Math.abs(solidIndex - meshIndex);
  }
  let score = d2(boxCentre(box), origin);
  if (spineSegments(stock).length && !spineInside(stock, box)) {
    score += 1e12;
  }
  if (solidIndex === meshIndex) {
    score -= 1e-6;
  }
  return score;
}

export function findMatchingMeshIndex(solid, solidIndex, boxes) {
  if (!boxes.length) {
    return -1;
  }
  const stock = stockOf(solid);
  const origin = stockOrigin(stock);
  const own = boxes[solidIndex];
  if (own && origin) {
    const spine = spineSegments(stock).length > 0;
    const reach = spine ? 50 : 5;
    if (Math.sqrt(d2(boxCentre(own), origin)) <= reach && (!spine || spineInside(stock, own))) {
      return solidIndex;
    }
  }
  let best = -1;
  let bestScore = Infinity;
  boxes.forEach((b, i) => {
    const s = matchScore(solid, solidIndex, b, i);
    if (s < bestScore) {
      bestScore = s;
      best = i;
    }
  });
  return best;
}

// Meshes of each solid (solidMeshes[i] = mesh indexes) and the solid of each
// mesh (meshSolid[j]). Greedy on sorted scores, one to one first; meshes
// left over join the solid they score best with.
export function matchSolidsToMeshes(solids, boxes) {
  const list = Array.isArray(solids) ? solids : [];
  const pairs = [];
  list.forEach((s, i) => {
    boxes.forEach((b, j) => pairs.push({ i, j, score: matchScore(s, i, b, j) }));
  });
  pairs.sort((p, q) => p.score - q.score || p.i - q.i || p.j - q.j);
  const solidMeshes = list.map(() => []);
  const meshSolid = boxes.map(() => -1);
  for (const p of pairs) {
    if (solidMeshes[p.i].length === 0 && meshSolid[p.j] === -1) {
      solidMeshes[p.i].push(p.j);
      meshSolid[p.j] = p.i;
    }
  }
  list.forEach((s, i) => {
    if (solidMeshes[i].length === 0) {
      const j = findMatchingMeshIndex(s, i, boxes);
      if (j >= 0) {
        solidMeshes[i].push(j);
      }
    }
  });
  meshSolid.forEach((owner, j) => {
    if (owner !== -1 || !list.length) {
      return;
    }
    let best = -1;
    let bestScore = Infinity;
    list.forEach((s, i) => {
      const sc = matchScore(s, i, boxes[j], j);
      if (sc < bestScore) {
        bestScore = sc;
        best = i;
      }
    });
    solidMeshes[best].push(j);
    meshSolid[j] = best;
  });
  return { solidMeshes, meshSolid };
}

// ---- clicks and snaps -------------------------------------------------------

// A press released within 4 px of where it began is a click; further is a
// camera drag.
export function isClick(down, up) {
  if (!down || !up) {
    return false;
  }
  return Math.hypot(up.x - down.x, up.y - down.y) < CLICK_TOLERANCE_PX;
}

function pathCandidates(points, out, feature) {
  if (!points.length) {
    return;
  }
  if (points.length === 1) {
    out.push({ x: points[0].x, a: points[0].a, kind: 'center', featureId: feature });
    return;
  }
  const closed = points.length > 2 && Math.hypot(points[0].x - points[points.length - 1].x, points[0].a - points[points.length - 1].a) < 1e-3;
  const verts = closed ? points.slice(0, -1) : points;
  for (const p of verts) {
    out.push({ x: p.x, a: p.a, kind: 'vertex', featureId: feature });
  }
  for (let i = 0; i + 1 < points.length; i++) {
    out.push({ x: (points[i].x + points[i + 1].x) / 2, a: (points[i].a + points[i + 1].a) / 2, kind: 'midpoint', featureId: feature });
  }
  if (closed) {
    let cx = 0;
    let ca = 0;
    for (const p of verts) {
      cx += p.x;
      ca += p.a;
    }
    cx /= verts.length;
    ca /= verts.length;
    out.push({ x: cx, a: ca, kind: 'center', featureId: feature });
    let minX = verts[0]; let maxX = verts[0]; let minA = verts[0]; let maxA = verts[0];
    for (const p of verts) {
      if (p.x < minX.x) { minX = p; }
      if (p.x > maxX.x) { maxX = p; }
      if (p.a < minA.a) { minA = p; }
      if (p.a > maxA.a) { maxA = p; }
    }
    for (const p of [minX, maxX, minA, maxA]) {
      out.push({ x: p.x, a: p.a, kind: 'quadrant', featureId: feature });
    }
  }
}

// Snap candidates in surface coordinates from the features and cut preview.
export function snapCandidates(solid) {
  const out = [];
  for (const f of (solid && solid.features) || []) {
    pathCandidates(featurePath(f), out, f && f.id);
  }
  const cp = solid && (solid.cut_preview || solid.cutPreview);
  const items = Array.isArray(cp) ? cp : cp && Array.isArray(cp.items) ? cp.items : [];
  for (const it of items) {
    const segs = it && (it.cut_segments || it.cutSegments);
    const lists = Array.isArray(segs) && segs.length ? segs : [it && (it.cut_points || it.cutPoints)];
    for (const s of lists) {
      pathCandidates(featurePath({ points: Array.isArray(s) ? s : s && (s.points || s.cut_points) }), out, it && it.feature_id);
    }
  }
  return out.map((c) => ({ ...c, priority: SNAP_KINDS[c.kind].priority, weight: SNAP_KINDS[c.kind].weight }));
}

// Candidates carry their screen position (sx, sy). Within 14 px, the one
// whose distance minus its weight is smallest wins (then the higher kind).
export function pickSnap(candidates, pointer, radius = SNAP_RADIUS_PX) {
  let best = null;
  let bestScore = Infinity;
  for (const c of candidates) {
    const d = Math.hypot(c.sx - pointer.x, c.sy - pointer.y);
    if (d > radius) {
      continue;
    }
    const s = d - (c.weight || 0);
    if (s < bestScore - 1e-12 || (Math.abs(s - bestScore) <= 1e-12 && best && c.priority > best.priority)) {
      best = c;
      bestScore = s;
    }
  }
  return best;
}

export function snapMarkerColor(kind) {
  if (kind === 'center' || kind === 'quadrant') {
    return 0xffb020;
  }
  return kind ? 0x00e5ff : 0x9aa4b2;
}

// The two-point pick as a state machine: `resolve(pointer)` gives a surface
// point {x, a} (snapped or free) or null.
export function createTwoPointPick({ resolve, onPoint1, onComplete, onCancel } = {}) {
  let down = null;
  let first = null;
  let done = false;
  return {
    get first() { return first; },
    get done() { return done; },
    pointerDown(ev) {
      down = { x: ev.x, y: ev.y };
    },
    pointerUp(ev) {
      if (done || !down) {
        return null;
      }
      const start = down;
      down = null;
      if (!isClick(start, { x: ev.x, y: ev.y })) {
        return null;
      }
      const p = resolve ? resolve(ev) : null;
      if (!p) {
        return null;
      }
      if (!first) {
        first = p;
        if (onPoint1) {
          onPoint1(p);
        }
        return { point1: p };
      }
      const distanceMm = Math.hypot(p.x - first.x, p.a - first.a);
      if (!(distanceMm > 1e-6)) {
        return null;
      }
      done = true;
      const result = { point1: first, point2: p, distanceMm };
      if (onComplete) {
        onComplete(result);
      }
      return result;
    },
    keyDown(ev) {
      if (!done && ev && ev.key === 'Escape') {
        done = true;
        if (onCancel) {
          onCancel();
        }
        return true;
      }
      return false;
    },
  };
}

// ---- the page's viewers ----------------------------------------------------

const W = typeof window !== 'undefined' ? window : globalThis;
// The page core; absent when the module is imported without a page.
const PAGE = W.Spindrake || null;
const newViewers = () => ({
  part: null,
  overview: null,
  bytes: new Map(),
  match: null,
  overviewKey: null,
  activeSolid: null,
  solids: [],
  selectedIndex: 0,
  cadUrl: '',
  is2D: false,
  result: null,
  hovered: -1,
  pick: null,
  interact: null,
});
// One set of viewers per page (the overview window reads them too).
const S = PAGE ? PAGE.state.ensure('cadViewers', newViewers) : newViewers();
// The workers start with the page: one makes the first drawing context off
// the main thread, the reader opens its mesh store before the model comes.
if (PAGE && W.document && W.document.getElementById('session-part-viewer')) {
  warmDrawing();
  prepareReader();
}

// Whether this browser drew here before: then the model is fetched at once,
// without waiting to learn whether it can draw.
const DREW_KEY = 'spindrake.viewer.drew';
function drewBefore() {
  try {
    return W.localStorage && W.localStorage.getItem(DREW_KEY) === 'yes';
  } catch {
    return false;
  }
}
function rememberDrawing(ok) {
  try {
    if (W.localStorage) {
      if (ok) {
        W.localStorage.setItem(DREW_KEY, 'yes');
      } else {
        W.localStorage.removeItem(DREW_KEY);
      }
    }
  } catch {
    // A page without storage fetches after it knows.
  }
}

function pageValue(name) {
  return PAGE ? PAGE.state.get(name) : undefined;
}

function capture(err, action) {
  const e = W.SpindrakeErrors;
  if (e && typeof e.capture === 'function') {
    e.capture(err, { action });
  } else if (W.console) {
    W.console.error(err);
  }
}

function doc() {
  return W.document;
}

function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// After the next frame has been drawn (a hidden page draws none: then
// after 100 ms).
function nextFrame() {
  if (typeof W.requestAnimationFrame !== 'function') {
    return nextTask();
  }
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    W.requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(timer);
      resolve();
    }, 0));
  });
}

function readBlock(id, fallback) {
  const el = doc() && doc().getElementById(id);
  if (!el) {
    return fallback;
  }
  try {
    const v = JSON.parse(el.textContent || 'null');
    return v ?? fallback;
  } catch {
    return fallback;
  }
}

function overlay(id, text) {
  const el = doc() && doc().getElementById(id);
  if (!el) {
    return;
  }
  if (text === null) {
    el.hidden = true;
  } else {
    el.hidden = false;
    el.textContent = text;
  }
}

function overlays(text) {
  overlay('viewer-loading', text);
  overlay('overview-loading', text);
  overlay('overview-preview-overlay', text);
}

// htmx keeps a viewer's box across a workspace swap (hx-preserve), but
// while the swap's scripts run it parks the kept box outside the page and
// shows the new box's empty canvas under the same id. That canvas is thrown
// away when the kept box comes back: the viewer stays on its own canvas.
function keptCanvas(viewer, found) {
  const c = viewer && !viewer.destroyed ? viewer.canvas : null;
  if (!found || !c || c === found || !c.isConnected || c.id !== found.id || c.ownerDocument !== found.ownerDocument) {
    return found;
  }
  return typeof c.closest === 'function' && c.closest('[hx-preserve]') ? c : found;
}

function partCanvas() {
  return keptCanvas(S.part, doc() && doc().getElementById('session-part-viewer'));
}

function overviewCanvas() {
  // The session page's canvas, else the overview window's own.
  const own = doc() && (doc().getElementById('session-overview-viewer') || doc().getElementById('overview-canvas'));
  if (own) {
    return keptCanvas(S.overview, own);
  }
  // A pop-out window may own the overview canvas.
  const popup = pageValue('overviewPopoutWindow');
  return popup && !popup.closed && popup.document ? popup.document.getElementById('session-overview-viewer') : null;
}

export function initPartViewer(canvas = partCanvas()) {
  if (!canvas) {
    return null;
  }
  if (S.part && S.part.isUsable(canvas)) {
    return S.part;
  }
  if (S.part) {
    detachSmartCam();
    S.part.destroy();
  }
  S.part = new CadViewer(canvas, { baseColor: COLORS.partBase, edgeColor: COLORS.partEdge });
  attachPartPointer(S.part);
  return S.part;
}

export const initCadViewer = initPartViewer;

export function initOverviewViewer(canvas = overviewCanvas()) {
  if (!canvas) {
    return null;
  }
  if (S.overview && S.overview.isUsable(canvas)) {
    return S.overview;
  }
  if (S.overview) {
    S.overview.destroy();
  }
  S.overview = new CadViewer(canvas, { isOverview: true, baseColor: COLORS.overviewBase, edgeColor: COLORS.overviewEdge });
  S.overviewKey = null;
  attachOverviewPointer(S.overview);
  return S.overview;
}

export function getGlobalCadViewer() {
  return S.part;
}

export function getGlobalOverviewViewer() {
  return S.overview;
}

function solidIndexOf(target) {
  if (typeof target === 'number') {
    return target;
  }
  const i = S.solids.findIndex((s) => s && String(s.id) === String(target));
  return i;
}

function meshesOfSolid(i) {
  if (S.is2D) {
    return [i];
  }
  return (S.match && S.match.solidMeshes[i]) || [];
}

// The solid a picked mesh belongs to.
function solidIndexOfHit(hit) {
  return S.is2D ? hit.meshIndex : S.match ? S.match.meshSolid[hit.meshIndex] : hit.meshIndex;
}

// Returns on(type, fn), which adds a listener to the viewer's canvas; the
// viewer's destroy removes every such listener before it destroys the viewer.
function canvasListener(viewer) {
  const canvas = viewer.canvas;
  const cleanup = [];
  const destroy = viewer.destroy.bind(viewer);
  viewer.destroy = () => {
    cleanup.forEach((f) => f());
    destroy();
  };
  return (type, fn) => {
    canvas.addEventListener(type, fn);
    cleanup.push(() => canvas.removeEventListener(type, fn));
  };
}

function attachOverviewPointer(viewer) {
  let down = null;
  const on = canvasListener(viewer);
  on('pointerdown', (ev) => {
    down = { x: ev.clientX, y: ev.clientY };
  });
  on('pointerup', (ev) => {
    const start = down;
    down = null;
    if (!isClick(start, { x: ev.clientX, y: ev.clientY })) {
      return;
    }
    try {
      const hit = viewer.pickMesh(ev.clientX, ev.clientY);
      if (!hit) {
        return;
      }
      const si = solidIndexOfHit(hit);
      const solid = S.solids[si];
      if (!solid) {
        return;
      }
      // The overview window picks in its own list; the session page inspects the solid.
      const inspect = pageValue('overviewWindowInspect');
      const id = solid.id !== undefined ? solid.id : si;
      if (typeof inspect === 'function') {
        inspect(id);
      } else if (PAGE) {
        PAGE.actions.call('inspectSolidFromPack', id);
      }
    } catch (err) {
      capture(err, 'cad_viewer_overview_click');
    }
  });
  on('pointermove', (ev) => {
    if (down) {
      return;
    }
    const hit = viewer.pickMesh(ev.clientX, ev.clientY);
    const si = hit ? solidIndexOfHit(hit) : -1;
    if (si !== S.hovered) {
      if (si >= 0) {
        hoverSolid(si);
      } else {
        unhoverSolid();
      }
    }
  });
  on('pointerleave', () => unhoverSolid());
}

function attachPartPointer(viewer) {
  let down = null;
  const on = canvasListener(viewer);
  on('pointerdown', (ev) => {
    down = { x: ev.clientX, y: ev.clientY };
    if (S.pick) {
      S.pick.machine.pointerDown({ x: ev.clientX, y: ev.clientY });
    }
  });
  on('pointerup', (ev) => {
    const start = down;
    down = null;
    if (S.pick) {
      S.pick.machine.pointerUp({ x: ev.clientX, y: ev.clientY });
      return;
    }
    if (!isClick(start, { x: ev.clientX, y: ev.clientY }) || getContourInteractMode() === 'inspect' || !S.interact) {
      return;
    }
    const hit = viewer.pickContour(ev.clientX, ev.clientY);
    if (!hit) {
      return;
    }
    const stock = viewer.stock || {};
    const o = stockOrigin(stock) || [0, 0, 0];
    const sp = surfaceFromPoint([hit.point.x - o[0], hit.point.y - o[1], hit.point.z - o[2]], stock);
    S.interact.handlePick(hit.featureId, sp, { shift: ev.shiftKey });
  });
}

async function fetchCadBytes(cadUrl) {
  if (S.bytes.has(cadUrl)) {
    return S.bytes.get(cadUrl);
  }
  const job = (async () => {
    const res = await W.fetch(cadUrl, { credentials: 'same-origin' });
    if (res.status === 204) {
      return null;
    }
    if (!res.ok) {
      const text = (await res.text()).trim();
      throw new Error(text || 'HTTP ' + res.status);
    }
    const buf = await res.arrayBuffer();
    return buf.byteLength ? new Uint8Array(buf) : null;
  })();
  // Once per page: a failed answer is kept too, so switching solids does
  // not ask again for a model the server does not have.
  S.bytes.set(cadUrl, job);
  return job;
}

function publishOverviewState() {
  const sync = W.SpindrakeOverviewSync;
  if (!sync || typeof sync.publish !== 'function') {
    return;
  }
  try {
    const cfg = pageValue('sessionCfg') || {};
    sync.publish({
      processId: cfg.processId || (PAGE ? PAGE.state.processId() : ''),
      cadUrl: S.cadUrl,
      selectedIndex: S.selectedIndex,
      activeSolidId: S.activeSolid ? S.activeSolid.id : null,
      solids: S.solids,
      packParts: pageValue('packParts') || [],
    });
  } catch (err) {
    capture(err, 'cad_viewer_overview_sync');
  }
}

function ensureInteract() {
  if (!S.interact) {
    S.interact = new ContourInteract({
      getSolid: () => S.activeSolid,
      panel: doc() ? doc().getElementById('contour-panel') : null,
      onApplied: () => {
        if (S.part && S.activeSolid) {
          const cp = S.activeSolid.cut_preview || S.activeSolid.cutPreview;
          S.part.stock = stockOf(S.activeSolid);
          S.part.renderToolpaths(S.part.stock, cp);
          S.part.renderFeatureMarkers(S.activeSolid.features, S.part.stock);
        }
        if (PAGE && S.activeSolid) {
          PAGE.actions.call('renderFeaturesTable', S.activeSolid);
        }
      },
    });
  }
  return S.interact;
}

// The Smart CAM diff overlay draws into the part viewer's scene.
function attachSmartCam() {
  const sc = W.SpindrakeSmartCAMViewer;
  if (S.part && sc && typeof sc.attach === 'function') {
    try {
      sc.attach({ viewer: S.part, container: S.part.canvas.parentElement, THREE });
    } catch (err) {
      capture(err, 'cad_viewer_smart_cam');
    }
  }
}

function detachSmartCam() {
  const sc = W.SpindrakeSmartCAMViewer;
  if (sc && typeof sc.detach === 'function') {
    try {
      sc.detach();
    } catch (err) {
      capture(err, 'cad_viewer_smart_cam_detach');
    }
  }
}

function solidsFromPage() {
  const list = readBlock('all-solids-data', null) || pageValue('sessionSolids') || [];
  return Array.isArray(list) ? list : [];
}

// The page's list leaves the active solid's features and cut preview to the
// active solid's own block: that solid stands in for its entry.
function withActive(solids, active) {
  const id = active && active.id;
  const i = id === undefined ? -1 : solids.findIndex((s) => s && String(s.id) === String(id));
  if (i >= 0 && !('features' in solids[i])) {
    solids[i] = active;
  }
  return solids;
}

function matchKey(result, solids) {
  return { result, ids: solids.map((s) => (s ? String(s.id) + ':' + JSON.stringify(stockOrigin(stockOf(s))) : '')).join('|') };
}

// options: loadingText and parseErrorPrefix of the overlays (the overview
// window words them its own way).
export async function renderDualSessionViewers(activeSolid, selectedIndex, cadUrl, options = {}) {
  const loadingText = options.loadingText || 'Loading model...';
  const parseErrorPrefix = options.parseErrorPrefix || 'Parse error: ';
  const solids = solidsFromPage();
  S.solids = solids;
  S.activeSolid = activeSolid || readBlock('active-solid-data', null) || solids[selectedIndex] || null;
  withActive(solids, S.activeSolid);
  S.selectedIndex = Number.isInteger(selectedIndex) ? selectedIndex : Math.max(0, solidIndexOf(S.activeSolid && S.activeSolid.id));
  S.cadUrl = cadUrl || (pageValue('sessionCfg') || {}).cadUrl || '';
  publishOverviewState();
  if (!S.cadUrl) {
    return false;
  }
  // Each drawing context takes a while to make (in software GL most of a
  // frame): one per task, so the page's controls answer in between.
  overlays(loadingText);
  if (S.webgl === undefined) {
    // A worker that could make a context says the page can draw: the
    // model's bytes come while the page makes its own.
    if (drewBefore() || await warmDrawing()) {
      // A model read before is then found in the store meanwhile too.
      const cadUrl = S.cadUrl;
      fetchCadBytes(cadUrl).then((b) => b && parseStepBuffer(b, cadUrl, { onProgress: (text) => overlays(text) })).catch(() => {});
    }
    await warmDrawing();
    S.webgl = webglAvailable(doc(), S.part && S.part.isUsable(partCanvas()) ? null : partCanvas());
    rememberDrawing(S.webgl);
  }
  if (!S.webgl) {
    overlays(WEBGL_UNAVAILABLE);
    return false;
  }
  const bytesJob = fetchCadBytes(S.cadUrl);
  // The model is read (in the worker) while the contexts are made.
  const resultJob = bytesJob.then((b) => {
    if (!b) {
      return null;
    }
    overlays('Parsing STEP (WASM)...');
    // The reader works in the background; its steps show in the overlays.
    return parseStepBuffer(b, S.cadUrl, { onProgress: (text) => overlays(text) });
  });
  // Its failure is told below, after a failed load's own.
  resultJob.catch(() => {});
  if (!(S.part && S.part.isUsable(partCanvas()))) {
    await nextTask();
  }
  const part = initPartViewer();
  if (!(S.overview && S.overview.isUsable(overviewCanvas()))) {
    await nextTask();
  }
  const overview = initOverviewViewer();
  let bytes;
  try {
    bytes = await bytesJob;
  } catch (err) {
    if (S.loadFailed !== S.cadUrl) {
      S.loadFailed = S.cadUrl;
      capture(err, 'cad_viewer_load');
    }
    overlays('Failed to load: ' + ((err && err.message) || err));
    return false;
  }
  if (!bytes) {
    S.is2D = true;
    if (overview) {
      overview.renderSynthesizedFlatOverview(solids.length ? solids : [S.activeSolid], { selectedIndex: S.selectedIndex, key: S.cadUrl });
    }
    if (part && S.activeSolid) {
      part.renderSynthesizedFlatPart(S.activeSolid, { key: S.cadUrl });
    }
    overlays(null);
    attachSmartCam();
    ensureInteract().redraw();
    return true;
  }
  S.is2D = false;
  let result;
  try {
    result = await resultJob;
  } catch (err) {
    capture(err, 'cad_viewer_parse');
    overlays(parseErrorPrefix + ((err && err.message) || err));
    return false;
  }
  const key = matchKey(result, solids);
  if (!S.match || S.match.key.result !== key.result || S.match.key.ids !== key.ids) {
    const boxes = occtMeshBoxes(result);
    const m = matchSolidsToMeshes(solids.length ? solids : [S.activeSolid], boxes);
    S.match = { key, boxes, ...m };
  }
  S.result = result;
  const meshes = meshesOfSolid(S.selectedIndex);
  // A model's first frames wait until both viewers have made their
  // programs (see CadViewer.prepare); the active part then draws first and
  // the overview a frame later.
  const fresh = [];
  if (part) {
    if (part.loadedKey !== S.cadUrl) {
      part.hold();
      fresh.push(part);
      part.renderOcctResult(result, { key: S.cadUrl, fit: false });
    }
    const solid = S.activeSolid || {};
    part.isolateSolid(meshes, stockOf(solid), solid.cut_preview || solid.cutPreview, solid.features);
  }
  if (overview) {
    if (S.overviewKey !== S.cadUrl) {
      overview.hold();
      fresh.push(overview);
      overview.renderOcctResult(result, { key: S.cadUrl });
      S.overviewKey = S.cadUrl;
    }
    overview.setMultiHighlights(meshes, [], [], []);
  }
  try {
    attachSmartCam();
    ensureInteract().redraw();
    for (const v of fresh) {
      await v.prepare();
    }
  } finally {
    fresh.forEach((v, i) => {
      if (i > 0) {
        nextFrame().then(() => v.release());
      } else {
        v.release();
      }
    });
  }
  overlays(null);
  return true;
}

export function refreshSynthesizedFlatViewer(activeSolid, allSolids, options = {}) {
  if (S.webgl === false) {
    return;
  }
  if (activeSolid) {
    S.activeSolid = activeSolid;
  }
  if (Array.isArray(allSolids)) {
    S.solids = allSolids;
  }
  const part = initPartViewer();
  const overview = initOverviewViewer();
  if (overview) {
    overview.renderSynthesizedFlatOverview(S.solids, { selectedIndex: options.selectedIndex ?? S.selectedIndex, key: S.cadUrl });
  }
  if (part && S.activeSolid) {
    part.renderSynthesizedFlatPart(S.activeSolid, { key: S.cadUrl });
  }
}

export async function loadStepPreview(cadUrl, solidIndex, options = {}) {
  const bytes = await fetchCadBytes(cadUrl);
  if (!bytes) {
    return null;
  }
  const result = await parseStepBuffer(bytes, cadUrl);
  const viewer = options.viewer || initPartViewer();
  if (viewer) {
    const only = Number.isInteger(solidIndex) && solidIndex >= 0 ? [solidIndex] : undefined;
    viewer.renderOcctResult(result, { key: cadUrl, only });
  }
  return result;
}

// A separate overview window follows the page's hover.
function publishHover(solidIdOrIndex) {
  const sync = W.SpindrakeOverviewSync;
  if (sync && typeof sync.hover === 'function') {
    try {
      sync.hover(solidIdOrIndex);
    } catch (err) {
      capture(err, 'cad_viewer_overview_hover');
    }
  }
}

export function hoverSolid(solidIdOrIndex) {
  const i = solidIndexOf(solidIdOrIndex);
  S.hovered = i;
  publishHover(i >= 0 ? solidIdOrIndex : null);
  if (S.overview) {
    const hovered = i >= 0 ? meshesOfSolid(i) : [];
    if (S.overview.multi) {
      S.overview.multi.hovered = new Set(hovered);
      S.overview.applyColors();
    } else {
      S.overview.setHoveredIndex(hovered.length ? hovered[0] : -1);
    }
  }
}

export function unhoverSolid() {
  S.hovered = -1;
  publishHover(null);
  if (S.overview) {
    if (S.overview.multi) {
      S.overview.multi.hovered = new Set();
    }
    S.overview.setHoveredIndex(-1);
  }
}

// Pack parts: [{ solid_id, enabled }]; the active profile's solids count as
// matching.
export function syncPackColorsWithOverview(activeSolidId, parts) {
  const ai = solidIndexOf(activeSolidId);
  const profile = ai >= 0 ? (stockDims(stockOf(S.solids[ai])).profile || '') : '';
  const included = [];
  for (const p of Array.isArray(parts) ? parts : []) {
    const id = p && (p.solid_id ?? p.solidId ?? p.id);
    const enabled = p && (p.enabled ?? p.included ?? true);
    const i = solidIndexOf(id);
    if (i >= 0 && enabled) {
      included.push(...meshesOfSolid(i));
    }
  }
  const matching = [];
  S.solids.forEach((s, i) => {
    if (i !== ai && profile && stockDims(stockOf(s)).profile === profile) {
      matching.push(...meshesOfSolid(i));
    }
  });
  if (PAGE) {
    PAGE.state.set('packParts', parts);
  }
  if (S.overview) {
    S.overview.setMultiHighlights(ai >= 0 ? meshesOfSolid(ai) : [], matching, included, S.hovered >= 0 ? meshesOfSolid(S.hovered) : []);
  }
  publishOverviewState();
  return { active: ai >= 0 ? meshesOfSolid(ai) : [], matching, included };
}

// ---- two-point scale pick --------------------------------------------------

export function startTwoPointScalePick(options = {}) {
  cancelTwoPointScalePick(true);
  const viewer = S.part;
  if (!viewer) {
    return false;
  }
  const solid = S.activeSolid || {};
  const stock = stockOf(solid);
  const cands = snapCandidates(solid);
  const resolve = (ev) => {
    const projected = cands.map((c) => {
      const s = viewer.toScreen(viewer.surfacePoint(c.x, c.a, stock, 0));
      return { ...c, sx: s.x, sy: s.y };
    });
    const snap = pickSnap(projected, ev);
    if (snap) {
      return { x: snap.x, a: snap.a, kind: snap.kind };
    }
    const hit = viewer.pickMesh(ev.x, ev.y);
    if (!hit) {
      return null;
    }
    const o = stockOrigin(stock) || [0, 0, 0];
    const rel = [hit.point.x - o[0], hit.point.y - o[1], hit.point.z - o[2]];
    const sp = isFlatStock(stock) ? { x: rel[0], a: rel[1] } : surfaceFromPoint(rel, stock);
    return { ...sp, kind: null };
  };
  const machine = createTwoPointPick({
    resolve,
    onPoint1: options.onPoint1,
    onComplete: (r) => {
      cancelTwoPointScalePick(true);
      if (options.onComplete) {
        options.onComplete(r);
      }
    },
    onCancel: () => {
      cancelTwoPointScalePick(true);
      if (options.onCancel) {
        options.onCancel();
      }
    },
  });
  const onKey = (ev) => machine.keyDown(ev);
  W.addEventListener('keydown', onKey);
  S.pick = { machine, onKey, options };
  return true;
}

export function cancelTwoPointScalePick(silent) {
  const p = S.pick;
  if (!p) {
    return;
  }
  S.pick = null;
  W.removeEventListener('keydown', p.onKey);
  if (!silent && p.options.onCancel) {
    p.options.onCancel();
  }
}

// Frees both viewers (another session replaces the page).
export function destroyCadViewers() {
  cancelTwoPointScalePick(true);
  detachSmartCam();
  for (const v of [S.part, S.overview]) {
    if (v) {
      v.destroy();
    }
  }
  S.part = null;
  S.overview = null;
  S.overviewKey = null;
  S.match = null;
}

let resizeBound = false;
export function bindViewerResize() {
  if (resizeBound || typeof W.addEventListener !== 'function') {
    return;
  }
  resizeBound = true;
  W.addEventListener('resize', () => {
    for (const v of [S.part, S.overview]) {
      if (v) {
        v.handleResize();
      }
    }
  });
}

export function viewerState() {
  return S;
}

export { featurePath };
