// STEP import through occt-import-js and the geometry of synthesised flat
// plates, plus the readers of the engine's stock and path fields that every
// viewer module shares.
import * as THREE from 'three';
import { STEP_PARSE_FAILED, STEP_TRIANGULATION, readStepPacked, positionBox } from './cad-viewer-mesh.js';

export { STEP_PARSE_FAILED, STEP_TRIANGULATION };
export const OCCT_LOADER_MISSING = 'occtimportjs loader script not loaded';
export const FLAT_DEFAULT_LENGTH_MM = 100.0;
export const FLAT_DEFAULT_WIDTH_MM = 100.0;
export const FLAT_DEFAULT_THICKNESS_MM = 3.175;
export const FLAT_MIN_THICKNESS_MM = 0.4;

export const WORKER_UNAVAILABLE = 'The background model reader could not start; reading the model on this page (the page may pause)...';

const VENDOR_DIR = '/static/vendor/';

function finite(v) {
  if (typeof v === 'number') {
    return Number.isFinite(v) ? v : undefined;
  }
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

// The first key of `keys` that holds a finite number.
export function readNum(obj, keys, fallback) {
  if (obj && typeof obj === 'object') {
    for (const k of keys) {
      const n = finite(obj[k]);
      if (n !== undefined) {
        return n;
      }
    }
  }
  return fallback;
}

export function readStr(obj, keys, fallback = '') {
  if (obj && typeof obj === 'object') {
    for (const k of keys) {
      if (typeof obj[k] === 'string' && obj[k] !== '') {
        return obj[k];
      }
    }
  }
  return fallback;
}

// Surface point readers: (x, a) from {x|X, a|A|y|Y} or [x, a].
export function pointX(p) {
  if (Array.isArray(p)) {
    return finite(p[0]);
  }
  return readNum(p, ['x', 'X']);
}

export function pointA(p) {
  if (Array.isArray(p)) {
    return finite(p[1]);
  }
  return readNum(p, ['a', 'A', 'y', 'Y']);
}

export function readPoint(p) {
  const x = pointX(p);
  const a = pointA(p);
  if (x === undefined || a === undefined) {
    return null;
  }
  return { x, a };
}

export function readPoints(list) {
  if (!Array.isArray(list)) {
    return [];
  }
  const out = [];
  for (const p of list) {
    const q = readPoint(p);
    if (q) {
      out.push(q);
    }
  }
  return out;
}

// A feature's path: raw_path, else points, else cut_points (either spelling).
export function featurePath(feature) {
  if (!feature || typeof feature !== 'object') {
    return [];
  }
  for (const k of ['raw_path', 'rawPath', 'RawPath', 'points', 'Points', 'cut_points', 'cutPoints', 'CutPoints']) {
    if (Array.isArray(feature[k]) && feature[k].length) {
      return readPoints(feature[k]);
    }
  }
  return [];
}

export function stockOf(solid) {
  if (!solid || typeof solid !== 'object') {
    return {};
  }
  const s = solid.stock || solid.Stock;
  return s && typeof s === 'object' ? s : {};
}

export function stockProfile(stock) {
  return readStr(stock, ['profile', 'Profile']).toLowerCase();
}

export function isFlatStock(stock) {
  const p = stockProfile(stock);
  return p === 'flat' || p === 'sheet' || p === 'plate' || p === 'flat_sheet';
}

// A model point [x, y, z] from [x, y, z, ...] or {x|X, y|Y, z|Z}, else null.
function readVec3(p) {
  let v = null;
  if (Array.isArray(p)) {
    if (p.length >= 3) {
      v = p.slice(0, 3).map(finite);
    }
  } else if (p && typeof p === 'object') {
    v = [readNum(p, ['x', 'X']), readNum(p, ['y', 'Y']), readNum(p, ['z', 'Z'])];
  }
  return v && v.every((n) => n !== undefined) ? v : null;
}

export function stockOrigin(stock) {
  return readVec3(stock && (stock.origin || stock.Origin));
}

// The spellings of the stock's dimensions in the engine's records.
const LENGTH_KEYS = ['length', 'Length', 'total_length', 'TotalLength', 'totalLength'];
const OD_KEYS = ['od', 'OD', 'OuterDiameter', 'outer_diameter'];
const OD_X_KEYS = ['od_x', 'odX', 'OuterDiameterX'];
const OD_Y_KEYS = ['od_y', 'odY', 'OuterDiameterY'];
const WIDTH_KEYS = ['width', 'Width'];
const THICKNESS_KEYS = ['thickness', 'Thickness', 'wall', 'Wall', 'WallThickness', 'wall_thickness'];
const U_AXIS_KEYS = ['u_axis_dimension', 'uAxisDimension', 'UAxisDimension'];
// A plate's width: its section's extent along the cross axis when the stock
// gives one (a DXF part's does, with no outer dimension), else the first
// outer dimension it has.
const FLAT_WIDTH_KEYS = [...OD_X_KEYS, ...OD_Y_KEYS, ...WIDTH_KEYS, 'od', 'OD', 'OuterDiameter'];

export function stockDims(stock) {
  return {
    profile: stockProfile(stock),
    length: readNum(stock, LENGTH_KEYS, 0),
    od: readNum(stock, OD_KEYS, 0),
    odX: readNum(stock, OD_X_KEYS, 0),
    odY: readNum(stock, OD_Y_KEYS, 0),
    width: readNum(stock, WIDTH_KEYS, 0),
    height: readNum(stock, ['height', 'Height'], 0),
    thickness: readNum(stock, THICKNESS_KEYS, 0),
    cornerRadius: readNum(stock, ['corner_radius', 'cornerRadius', 'CornerRadius'], 0),
    uAxis: readNum(stock, U_AXIS_KEYS, 0),
  };
}

export function spineSegments(stock) {
  const list = stock && (stock.spine_segments || stock.spineSegments || stock.SpineSegments);
  if (!Array.isArray(list)) {
    return [];
  }
  const out = [];
  for (const seg of list) {
    if (!seg || typeof seg !== 'object') {
      continue;
    }
    const a = readVec3(seg.start_point || seg.startPoint || seg.StartPoint);
    const b = readVec3(seg.end_point || seg.endPoint || seg.EndPoint);
    if (a && b) {
      out.push({ start: a, end: b });
    }
  }
  return out;
}

// Length, width and thickness of a flat plate; the thickness is never below
// 0.4 mm so that a plate stays visible and pickable.
export function flatStockMetrics(stock) {
  const s = stock || {};
  const length = readNum(s, LENGTH_KEYS);
  const across = readNum(s, U_AXIS_KEYS);
  const width = across !== undefined && across > 0 ? across : readNum(s, FLAT_WIDTH_KEYS);
  const thick = readNum(s, THICKNESS_KEYS);
  return {
    length: length !== undefined && length > 0 ? length : FLAT_DEFAULT_LENGTH_MM,
    width: width !== undefined && width > 0 ? width : FLAT_DEFAULT_WIDTH_MM,
    thickness: thick !== undefined && thick > 0 ? Math.max(thick, FLAT_MIN_THICKNESS_MM) : FLAT_DEFAULT_THICKNESS_MM,
    origin: stockOrigin(s) || [0, 0, 0],
  };
}

// A plate lying on z = 0 from its origin along +x (length) and +y (width).
export function buildFlatPlateGeometry(stock) {
  const m = flatStockMetrics(stock);
  const g = new THREE.BoxGeometry(m.length, m.width, m.thickness);
  g.translate(m.origin[0] + m.length / 2, m.origin[1] + m.width / 2, m.origin[2] + m.thickness / 2);
  g.computeBoundingBox();
  return g;
}

// ---- occt-import-js ----------------------------------------------------

let occtPromise = null;
const parseCache = new Map();

function globalScope() {
  return typeof window !== 'undefined' ? window : globalThis;
}

// The loader is a classic script (window.occtimportjs); a page that did not
// include it gets it added once. Its WebAssembly file is served beside it.
function loadLoaderScript(vendor) {
  const w = globalScope();
  const doc = w.document;
  if (typeof w.occtimportjs === 'function' || !doc || typeof doc.createElement !== 'function') {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const el = doc.createElement('script');
    el.src = vendor + 'occt-import-js.js';
    el.async = true;
    el.onload = () => resolve();
    el.onerror = () => resolve();
    (doc.head || doc.body || doc.documentElement).appendChild(el);
  });
}

export function getOcct(options = {}) {
  if (occtPromise) {
    return occtPromise;
  }
  const vendor = options.vendorDir || VENDOR_DIR;
  occtPromise = (async () => {
    if (!options.factory) {
      await loadLoaderScript(vendor);
    }
    const factory = options.factory || globalScope().occtimportjs;
    if (typeof factory !== 'function') {
      throw new Error(OCCT_LOADER_MISSING);
    }
    return factory({ locateFile: (name) => vendor + name });
  })().catch((err) => {
    occtPromise = null;
    throw err;
  });
  return occtPromise;
}

export function clearOcctCache() {
  parseCache.clear();
}

// ---- the reading worker ------------------------------------------------

let worker = null;
let workerFailed = false;
let nextJob = 1;
const jobs = new Map();

function failJobs(err) {
  for (const job of jobs.values()) {
    job.reject(err);
  }
  jobs.clear();
}

function readerWorker() {
  if (worker || workerFailed) {
    return worker;
  }
  const W = globalScope();
  if (typeof W.Worker !== 'function') {
    workerFailed = true;
    return null;
  }
  try {
    worker = new W.Worker(new URL('cad-viewer-worker.js', import.meta.url));
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = (ev) => {
    const msg = ev.data || {};
    const job = jobs.get(msg.id);
    if (!job) {
      return;
    }
    if (msg.progress) {
      job.progress(msg.progress);
      return;
    }
    jobs.delete(msg.id);
    if (msg.ok) {
      job.resolve({ success: true, meshes: msg.meshes, fromCache: !!msg.fromCache, sha: msg.sha || '' });
    } else {
      job.reject(new Error(msg.message === STEP_PARSE_FAILED ? STEP_PARSE_FAILED : msg.message || STEP_PARSE_FAILED));
    }
  };
  // A script that cannot load (or a worker that dies) fails what it holds;
  // later reads go to the page itself.
  worker.onerror = (ev) => {
    if (ev && typeof ev.preventDefault === 'function') {
      ev.preventDefault();
    }
    worker.terminate();
    worker = null;
    workerFailed = true;
    const err = new Error(WORKER_UNAVAILABLE);
    err.workerUnavailable = true;
    failJobs(err);
  };
  return worker;
}

function readInWorker(w, data, progress) {
  return new Promise((resolve, reject) => {
    const id = nextJob++;
    jobs.set(id, { resolve, reject, progress });
    // A copy goes to the worker: the page keeps its bytes for a later read.
    const copy = data.slice().buffer;
    w.postMessage({ id, bytes: copy, vendorDir: new URL(VENDOR_DIR, import.meta.url).href }, [copy]);
  });
}

// Has a worker of its own make the page's first drawing context (see the
// worker): resolves to whether it could, false without workers, and in any
// case after `limitMs`, so that the page never waits long on it.
let warming = null;
export function warmDrawing(limitMs = 1000) {
  if (!warming) {
    warming = new Promise((resolve) => {
      const W = globalScope();
      let w = null;
      try {
        w = typeof W.Worker === 'function' ? new W.Worker(new URL('cad-viewer-worker.js', import.meta.url)) : null;
      } catch {
        w = null;
      }
      if (!w) {
        resolve(false);
        return;
      }
      const done = (v) => {
        clearTimeout(timer);
        w.terminate();
        resolve(v);
      };
      const timer = setTimeout(() => done(false), limitMs);
      w.onmessage = (ev) => done(!!(ev.data && ev.data.warmed));
      w.onerror = (ev) => {
        if (ev && typeof ev.preventDefault === 'function') {
          ev.preventDefault();
        }
        done(false);
      };
      w.postMessage({ id: 0, warm: true });
    });
  }
  return warming;
}

// Starts the reading worker, which opens its mesh store before the model comes.
export function prepareReader() {
  const w = readerWorker();
  if (w) {
    w.postMessage({ prepare: true });
  }
}

async function readOnPage(data, options) {
  const occt = await getOcct(options);
  return readStepPacked(occt, data, THREE);
}

// Reads and triangulates STEP bytes into packed meshes (typed arrays with
// their edges and boxes); results are kept by key (the CAD URL) so switching
// solids never reads twice. A page reads in the worker; without one (or
// with options.factory, as the tests give) on its own thread, and
// options.onProgress(text) hears why.
export async function parseStepBuffer(bytes, cacheKey, options = {}) {
  if (cacheKey && parseCache.has(cacheKey)) {
    return parseCache.get(cacheKey);
  }
  const progress = typeof options.onProgress === 'function' ? options.onProgress : () => {};
  const job = (async () => {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    const w = options.factory ? null : readerWorker();
    if (w) {
      try {
        return await readInWorker(w, data, progress);
      } catch (err) {
        if (!err || !err.workerUnavailable) {
          throw err;
        }
        progress(WORKER_UNAVAILABLE);
      }
    } else if (!options.factory && globalScope().document) {
      progress(WORKER_UNAVAILABLE);
    }
    return readOnPage(data, options);
  })();
  if (cacheKey) {
    parseCache.set(cacheKey, job);
    job.catch(() => parseCache.delete(cacheKey));
  }
  return job;
}

// One occt mesh as a three geometry with its bounding box.
// Typed arrays (packed meshes) are used as they are, without a copy.
export function occtMeshGeometry(mesh) {
  const g = new THREE.BufferGeometry();
  const asF32 = (a) => (a instanceof Float32Array ? a : new Float32Array(a || []));
  const pos = asF32(mesh && mesh.attributes && mesh.attributes.position && mesh.attributes.position.array);
  g.setAttribute('position', new THREE.BufferAttribute(pos, 3));
  const nrm = mesh && mesh.attributes && mesh.attributes.normal && mesh.attributes.normal.array;
  if (nrm && nrm.length === pos.length) {
    g.setAttribute('normal', new THREE.BufferAttribute(asF32(nrm), 3));
  }
  const idx = mesh && mesh.index && mesh.index.array;
  if (idx && idx.length) {
    g.setIndex(new THREE.BufferAttribute(idx instanceof Uint32Array ? idx : Uint32Array.from(idx), 1));
  }
  if (!g.getAttribute('normal')) {
    g.computeVertexNormals();
  }
  // A packed mesh brings its box: the bounds are not walked again here.
  const box = mesh && mesh.box;
  if (box && Array.isArray(box.min) && Array.isArray(box.max)) {
    g.boundingBox = new THREE.Box3(new THREE.Vector3(...box.min), new THREE.Vector3(...box.max));
    g.boundingSphere = g.boundingBox.getBoundingSphere(new THREE.Sphere());
  } else {
    g.computeBoundingBox();
  }
  return g;
}

// Bounding boxes of the import result's meshes, without building geometry.
export function occtMeshBoxes(result) {
  return ((result && result.meshes) || []).map((mesh) => (mesh && mesh.box) ||
    positionBox((mesh && mesh.attributes && mesh.attributes.position && mesh.attributes.position.array) || []));
}
