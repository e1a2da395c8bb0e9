// Frame designer solver benchmark: time of one solveFrameConstraints call on
// the starter frames, the way the designer calls it (a working copy per call).
// The designer solves on every pointer move, so a frame must solve well
// inside one animation frame (16 ms).
//
// Usage: node bench/frame_solver.bench.mjs [runs]   (default 2000 per case)
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const win = { console };
const cat = require(path.join(root, 'static/js/frame-catalog.js'))(win);
const model = require(path.join(root, 'static/js/frame-model.js'))(win);
const runs = Math.max(10, Number(process.argv[2]) || 2000);

// Every unpinned node moved off its place, deterministically.
function shaken(key) {
  const f = cat.clonePreset(key);
  f.nodes.forEach((n, i) => {
    if (!n.pinned) { n.x += 37 * Math.sin(i + 1); n.y += 53 * Math.cos(1.7 * (i + 1)); }
  });
  return f;
}

function measure(make, options) {
  const frames = Array.from({ length: 50 }, make);
  for (let i = 0; i < 200; i++) { model.solveFrameConstraints(frames[i % frames.length], options); }
  const times = [];
  let last;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    last = model.solveFrameConstraints(frames[i % frames.length], options);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  return { median: q(0.5), p95: q(0.95), max: times[times.length - 1], iterations: last.iterations, converged: last.converged };
}

const size = (f) => f.nodes.length + f.members.length + f.constraints.length;
const keys = cat.PRESET_ORDER.filter((k) => cat.clonePreset(k).nodes.length);
const largest = keys.reduce((a, b) => (size(cat.clonePreset(b)) > size(cat.clonePreset(a)) ? b : a));

console.log(`node ${process.version}, ${runs} runs per case; times in ms per solve`);
console.log('preset              case        nodes members constraints  iters  median     p95     max');
for (const key of keys) {
  const p = cat.clonePreset(key);
  const cases = [
    ['as given', () => cat.clonePreset(key), {}],
    ['shaken', () => shaken(key), {}],
    ['dragged', () => shaken(key), { pinnedNodeId: p.nodes[p.nodes.length - 1].id }],
  ];
  for (const [what, make, options] of cases) {
    const r = measure(make, options);
    const mark = key === largest ? ' *' : '';
    console.log(`${(key + mark).padEnd(20)}${what.padEnd(12)}${String(p.nodes.length).padStart(5)}${String(p.members.length).padStart(8)}` +
      `${String(p.constraints.length).padStart(12)}${String(r.iterations).padStart(7)}${r.converged ? ' ' : '!'}` +
      `${r.median.toFixed(3).padStart(7)}${r.p95.toFixed(3).padStart(8)}${r.max.toFixed(3).padStart(8)}`);
  }
}
console.log(`* largest preset (nodes + members + constraints): ${largest}; ! = did not converge`);
