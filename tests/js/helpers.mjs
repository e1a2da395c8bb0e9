// Loads a browser script of static/ into a stub window, so its logic can be
// tested under node without a DOM library.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Fresh module state for every load: the scripts keep their state in the
// factory's closure, and the factory is called anew each time. The page core
// (state, actions, error hook) goes into the window first, as every page
// loads it before its scripts.
// A stub window's page state (stubWindow's `state`) is set as soon as the
// core is in, as the page's workspace would give it.
const pendingState = new WeakMap();

export function loadScript(relPath, win, setup) {
  if (relPath !== 'js/page-core.js' && !(win.Spindrake && win.Spindrake.state)) {
    require(path.join(repoRoot, 'static', 'js/page-core.js'))(win);
  }
  if (pendingState.has(win) && win.Spindrake && win.Spindrake.state) {
    for (const [k, v] of Object.entries(pendingState.get(win))) win.Spindrake.state.set(k, v);
    pendingState.delete(win);
  }
  const factory = require(path.join(repoRoot, 'static', relPath));
  return factory(win, setup);
}

// The page core's source, for tests that run scripts inside a jsdom window
// (`win.eval(coreSource)` before the script under test).
export const coreSource = fs.readFileSync(path.join(repoRoot, 'static', 'js/page-core.js'), 'utf8');

// A small element: enough for classList, attributes, textContent and children.
export class StubElement {
  constructor(tag = 'div', id = '') {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.attrs = new Map();
    this.classes = new Set();
    this.children = [];
    this.parentNode = null;
    this.style = {};
    this.hidden = false;
    this.textContent = '';
    const classes = this.classes;
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
    };
  }
  setAttribute(k, v) { this.attrs.set(k, String(v)); }
  getAttribute(k) { return this.attrs.has(k) ? this.attrs.get(k) : null; }
}

// Timers are looked up on the global at call time, so node's mock timers
// apply to the scripts too. `state` holds page-state values (processId,
// sessionSolids, ...) the scripts then read through Spindrake.state.
export function stubWindow({ state, ...overrides } = {}) {
  const doc = new EventTarget();
  const elements = overrides.elements || {};
  doc.readyState = 'complete';
  doc.getElementById = (id) => elements[id] || null;
  doc.querySelector = () => null;
  doc.querySelectorAll = () => [];
  doc.body = overrides.body || new StubElement('body');
  const win = new EventTarget();
  Object.assign(win, {
    document: doc,
    location: { href: 'http://127.0.0.1:3000/' },
    navigator: { userAgent: 'node-test' },
    console: { error: () => {} },
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (...a) => clearTimeout(...a),
    setInterval: (...a) => setInterval(...a),
    clearInterval: (...a) => clearInterval(...a),
    CustomEvent,
    TextEncoder,
    TextDecoder,
    AbortController,
    crypto: globalThis.crypto,
    Blob,
  }, overrides);
  if (state) pendingState.set(win, state);
  return win;
}

// A SpindrakeErrors stand-in that only records what it is given.
export function recordingErrors() {
  const records = [];
  return {
    records,
    capture(err, ctx) { records.push({ err, ctx: ctx || {} }); return {}; },
    wrap(_a, fn) { return fn; },
  };
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

export function jsonResponse(body, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function abortError() {
  return new DOMException('The operation was aborted.', 'AbortError');
}
