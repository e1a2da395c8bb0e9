// The triangulated model as the viewers draw it, made once per model: the
// STEP reader's meshes packed into typed arrays with their feature edges and
// bounding boxes, and a bounded store of them in IndexedDB keyed by the
// SHA-256 of the STEP bytes. Shared by the reading worker
// (cad-viewer-worker.js) and the page's own fallback; it imports nothing, so
// that a worker (which has no import map) can load it: the caller hands in
// the three.js classes it uses.

// Triangulation as the viewers want it: millimetres, an absolute chord
// deviation of 0.05 mm and 0.08 rad between facet normals.
export const STEP_TRIANGULATION = Object.freeze({
  linearUnit: 'millimeter',
  linearDeflectionType: 'absolute_value',
  linearDeflection: 0.05,
  angularDeflection: 0.08,
});
// Facets meeting at more than this many degrees draw an edge line.
export const EDGE_THRESHOLD_DEG = 25;
export const STEP_PARSE_FAILED = 'Failed to parse or triangulate STEP model.';

// Bumped whenever the packed form or the triangulation changes, so that a
// stored mesh of another form is never read back.
export const MESH_FORMAT = 'm1:' + [STEP_TRIANGULATION.linearDeflection, STEP_TRIANGULATION.angularDeflection, EDGE_THRESHOLD_DEG].join(',');

// Bounds of the store: the models a shop reopens, not every model it saw.
export const CACHE_DB = 'spindrake-meshes';
export const CACHE_MAX_BYTES = 256 * 1024 * 1024;
export const CACHE_MAX_ENTRIES = 24;

// The bounding box of flat x, y, z positions.
export function positionBox(pos) {
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i + 2 < pos.length; i += 3) {
    for (let k = 0; k < 3; k++) {
      const v = pos[i + k];
      if (v < min[k]) { min[k] = v; }
      if (v > max[k]) { max[k] = v; }
    }
  }
  return pos.length >= 3 ? { min, max } : { min: [0, 0, 0], max: [0, 0, 0] };
}

function typed(Type, a) {
  if (!a) { return null; }
  return a instanceof Type ? a : Type.from(a);
}

// One reader mesh, packed: positions, normals (when whole), indexes, the
// feature edges (line segment pairs) and the box. `three` holds
// BufferGeometry, BufferAttribute and EdgesGeometry.
export function packMesh(mesh, three) {
  const attrs = (mesh && mesh.attributes) || {};
  const position = typed(Float32Array, attrs.position && attrs.position.array) || new Float32Array(0);
  let normal = typed(Float32Array, attrs.normal && attrs.normal.array);
  if (normal && normal.length !== position.length) { normal = null; }
  const rawIndex = mesh && mesh.index && mesh.index.array;
  const index = rawIndex && rawIndex.length ? typed(Uint32Array, rawIndex) : null;
  let edges = new Float32Array(0);
  if (position.length >= 9) {
    const g = new three.BufferGeometry();
    g.setAttribute('position', new three.BufferAttribute(position, 3));
    if (index) { g.setIndex(new three.BufferAttribute(index, 1)); }
    const e = new three.EdgesGeometry(g, EDGE_THRESHOLD_DEG);
    edges = e.getAttribute('position').array;
    e.dispose();
    g.dispose();
  }
  return {
    name: (mesh && mesh.name) || '',
    color: (mesh && Array.isArray(mesh.color) ? mesh.color.slice(0, 3) : null),
    attributes: { position: { array: position }, ...(normal ? { normal: { array: normal } } : {}) },
    index: index ? { array: index } : null,
    edges,
    box: positionBox(position),
  };
}

// Reads STEP bytes with an initialised reader; throws STEP_PARSE_FAILED.
// `progress(done, total)` follows the edge extraction.
export function readStepPacked(occt, bytes, three, progress) {
  let result;
  try {
    result = occt.ReadStepFile(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), { ...STEP_TRIANGULATION });
  } catch (err) {
    throw new Error(STEP_PARSE_FAILED, { cause: err });
  }
  if (!result || !result.success || !Array.isArray(result.meshes) || result.meshes.length === 0) {
    throw new Error(STEP_PARSE_FAILED);
  }
  const meshes = [];
  result.meshes.forEach((m, i) => {
    meshes.push(packMesh(m, three));
    if (progress) { progress(i + 1, result.meshes.length); }
  });
  return { success: true, meshes };
}

// The buffers of packed meshes, to hand them over without a copy.
export function meshBuffers(meshes) {
  const out = new Set();
  for (const m of meshes) {
    for (const a of [m.attributes.position.array, m.attributes.normal && m.attributes.normal.array, m.index && m.index.array, m.edges]) {
      if (a && a.buffer && a.buffer.byteLength) { out.add(a.buffer); }
    }
  }
  return [...out];
}

export function meshBytes(meshes) {
  return meshBuffers(meshes).reduce((n, b) => n + b.byteLength, 0);
}

export async function sha256Hex(bytes, subtle = globalThis.crypto && globalThis.crypto.subtle) {
  if (!subtle) { return ''; }
  const d = new Uint8Array(await subtle.digest('SHA-256', bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---- the store ------------------------------------------------------------
// Two object stores: "meshes" (key -> packed meshes) and "entries" (key ->
// { key, bytes, used }), the small one read whole to pick what to evict.

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('mesh cache transaction aborted'));
  });
}

export function openMeshCache(idb = globalThis.indexedDB) {
  if (!idb) { return Promise.resolve(null); }
  return new Promise((resolve) => {
    let r;
    try {
      r = idb.open(CACHE_DB, 1);
    } catch {
      resolve(null);
      return;
    }
    r.onupgradeneeded = () => {
      const db = r.result;
      if (!db.objectStoreNames.contains('meshes')) { db.createObjectStore('meshes'); }
      if (!db.objectStoreNames.contains('entries')) { db.createObjectStore('entries', { keyPath: 'key' }); }
    };
    r.onsuccess = () => resolve(r.result);
    // A browser that refuses storage (private mode, quota) reads every time.
    r.onerror = () => resolve(null);
    r.onblocked = () => resolve(null);
  });
}

export function meshCacheKey(sha) {
  return sha ? sha + ':' + MESH_FORMAT : '';
}

// A reopened model waits for the read only: a read-only transaction has no
// commit to wait for, and the time of use (what eviction goes by) is
// written after, in a transaction of its own.
export async function meshCacheGet(db, key, now = Date.now()) {
  if (!db || !key) { return null; }
  const tx = db.transaction(['meshes', 'entries'], 'readonly');
  const [meshes, entry] = await Promise.all([
    request(tx.objectStore('meshes').get(key)),
    request(tx.objectStore('entries').get(key)),
  ]);
  if (!meshes || !entry) { return null; }
  try {
    const stamp = db.transaction(['entries'], 'readwrite');
    stamp.objectStore('entries').put({ ...entry, used: now });
    done(stamp).catch(() => {});
  } catch {
    // A store closing meanwhile keeps the earlier time; the meshes stand.
  }
  return meshes;
}

// Which keys to drop so that `incoming` bytes fit: oldest use first.
export function evictionPlan(entries, incoming, maxBytes = CACHE_MAX_BYTES, maxEntries = CACHE_MAX_ENTRIES) {
  const list = [...entries].sort((a, b) => a.used - b.used);
  let bytes = list.reduce((n, e) => n + e.bytes, 0) + incoming;
  let count = list.length + 1;
  const drop = [];
  for (const e of list) {
    if (bytes <= maxBytes && count <= maxEntries) { break; }
    drop.push(e.key);
    bytes -= e.bytes;
    count -= 1;
  }
  return drop;
}

// Stores packed meshes (copied by the store at once, so the caller may hand
// the buffers away as soon as this returns its promise). A model larger than
// the whole store is not kept.
export function meshCachePut(db, key, meshes, now = Date.now(), limits = {}) {
  const maxBytes = limits.maxBytes ?? CACHE_MAX_BYTES;
  const bytes = meshBytes(meshes);
  if (!db || !key || bytes > maxBytes) { return Promise.resolve(false); }
  const tx = db.transaction(['meshes', 'entries'], 'readwrite');
  const entries = tx.objectStore('entries');
  tx.objectStore('meshes').put(meshes, key);
  entries.put({ key, bytes, used: now });
  const all = entries.getAll();
  all.onsuccess = () => {
    const others = all.result.filter((e) => e.key !== key);
    for (const k of evictionPlan(others, bytes, maxBytes, limits.maxEntries ?? CACHE_MAX_ENTRIES)) {
      tx.objectStore('meshes').delete(k);
      entries.delete(k);
    }
  };
  return done(tx).then(() => true);
}
