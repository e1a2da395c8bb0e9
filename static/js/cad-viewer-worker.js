// Reads STEP models off the page's main thread: the occt-import-js wasm
// triangulates, three.js finds the feature edges, and the packed meshes go
// back to the page as transferred typed arrays. A model read once is kept in
// the browser's mesh store under the SHA-256 of its bytes, so reopening a
// session or a pop-out window does not read it again.
// Messages in:  { id, bytes: ArrayBuffer, vendorDir }, { prepare: true },
//               or { id, warm: true }
// Messages out: { id, progress: text } ... then { id, ok: true, meshes,
//               fromCache, sha } or { id, ok: false, message }; to warm
//               { id, ok: true, warmed }.
'use strict';

let mesh = null;
let three = null;
let reader = null;
let store = null;

async function meshModule() {
  if (!mesh) {
    mesh = await import(new URL('cad-viewer-mesh.js', self.location.href).href);
  }
}

// three.js is only needed to find edges, not to answer from the store.
async function threeModule(vendorDir) {
  if (!three) {
    three = await import(new URL(vendorDir + 'three.core.js', self.location.href).href);
  }
}

async function occt(vendorDir) {
  if (!reader) {
    reader = (async () => {
      if (typeof self.occtimportjs !== 'function') {
        importScripts(new URL(vendorDir + 'occt-import-js.js', self.location.href).href);
      }
      if (typeof self.occtimportjs !== 'function') {
        throw new Error('occtimportjs loader script not loaded');
      }
      return self.occtimportjs({ locateFile: (name) => new URL(vendorDir + name, self.location.href).href });
    })().catch((err) => {
      reader = null;
      throw err;
    });
  }
  return reader;
}

function cache() {
  if (!store) {
    store = mesh.openMeshCache().catch(() => null);
  }
  return store;
}

async function read(msg) {
  const say = (text) => self.postMessage({ id: msg.id, progress: text });
  const vendorDir = msg.vendorDir || '/static/vendor/';
  await meshModule();
  const bytes = new Uint8Array(msg.bytes);
  const sha = await mesh.sha256Hex(bytes).catch(() => '');
  const key = mesh.meshCacheKey(sha);
  const db = await cache();
  const kept = await mesh.meshCacheGet(db, key).catch(() => null);
  if (kept) {
    return { meshes: kept, fromCache: true, sha };
  }
  say('Loading the STEP reader...');
  const [lib] = await Promise.all([occt(vendorDir), threeModule(vendorDir)]);
  say('Reading STEP (' + Math.max(1, Math.round(bytes.byteLength / 1024)) + ' KB)...');
  const result = mesh.readStepPacked(lib, bytes, three, (n, total) => {
    if (total > 1) { say('Finding edges (' + n + ' of ' + total + ')...'); }
  });
  // The store copies the meshes as it is called, before they are handed over.
  mesh.meshCachePut(db, key, result.meshes).catch(() => false);
  return { meshes: result.meshes, fromCache: false, sha };
}

// Making the page's first drawing context is slow in software GL: most of
// it is setting up the GPU channel, which one context made here does for
// the whole page, off its main thread (a worker of its own, so that the
// reader is not held up behind it).
function warm() {
  let drawn = false;
  try {
    if (typeof OffscreenCanvas === 'function') {
      const gl = new OffscreenCanvas(1, 1).getContext('webgl2');
      drawn = !!gl;
      const lose = gl && gl.getExtension('WEBGL_lose_context');
      if (lose) {
        lose.loseContext();
      }
    }
  } catch {
    drawn = false;
  }
  return { warmed: drawn };
}

self.onmessage = (ev) => {
  const msg = ev.data || {};
  if (msg.warm) {
    self.postMessage({ id: msg.id, ok: true, ...warm() });
    return;
  }
  // The reader's module and the mesh store, opened before the model comes.
  if (msg.prepare) {
    meshModule().then(cache).catch(() => null);
    return;
  }
  read(msg).then(
    (out) => self.postMessage({ id: msg.id, ok: true, ...out }, mesh.meshBuffers(out.meshes)),
    (err) => self.postMessage({ id: msg.id, ok: false, message: (err && err.message) || String(err) }),
  );
};
