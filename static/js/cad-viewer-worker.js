// Reads STEP models off the page's main thread: the occt-import-js wasm
// triangulates, three.js finds the feature edges, and the packed meshes go
// back to the page as transferred typed arrays. A model read once is kept in
// the browser's mesh store under the SHA-256 of its bytes, so reopening a
// session or a pop-out window does not read it again.
// Messages in:  { id, bytes: ArrayBuffer, vendorDir }
// Messages out: { id, progress: text } ... then { id, ok: true, meshes,
//               fromCache, sha } or { id, ok: false, message }.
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

self.onmessage = (ev) => {
  const msg = ev.data || {};
  read(msg).then(
    (out) => self.postMessage({ id: msg.id, ok: true, ...out }, mesh.meshBuffers(out.meshes)),
    (err) => self.postMessage({ id: msg.id, ok: false, message: (err && err.message) || String(err) }),
  );
};
