// Measures session pages in headless Chromium; called by run.sh with the
// application's URL, the number of rounds and name=id pairs (name=id@url for
// a session of another application, the build before a change). Per page and
// round: a fresh browser profile opens the page (cold), then opens it again
// (warm, the profile's storage kept), then a bare page reads the same STEP
// with the same wasm on its main thread. Prints medians (min-max).
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, roundsArg, ...pairs] = process.argv.slice(2);
const rounds = Math.max(1, Number(roundsArg) || 3);
const traceDir = process.env.TRACE_DIR || '';
const sessions = pairs.map((p) => {
  const value = p.slice(p.indexOf('=') + 1);
  const at = value.indexOf('@');
  return { name: p.slice(0, p.indexOf('=')), id: at < 0 ? value : value.slice(0, at), base: at < 0 ? base : value.slice(at + 1) };
});

// In the page before its own scripts: long tasks (buffered), the time the
// viewer shows its model, the time a control answered.
const probe = `(() => {
  const m = { longTasks: [], modelShownAt: null, loadShownAt: null, answeredAt: null, clickedAt: null };
  window.benchProbe = m;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) { m.longTasks.push({ start: e.startTime, duration: e.duration }); }
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) { m.noObserver = String(e); }
  const shown = () => {
    if (m.modelShownAt !== null) { return; }
    const S = window.Spindrake && window.Spindrake.state && window.Spindrake.state.get('cadViewers');
    const loading = document.getElementById('viewer-loading');
    if (m.loadShownAt === null && loading && !loading.hidden) { m.loadShownAt = performance.now(); }
    if (S && S.part && S.part.meshes && S.part.meshes.length > 0 && loading && loading.hidden) {
      m.modelShownAt = performance.now();
    }
  };
  new MutationObserver(shown).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
  setInterval(shown, 20);
  document.addEventListener('change', (ev) => {
    if (m.clickedAt === null && ev.target && ev.target.classList && ev.target.classList.contains('feature-batch-select-checkbox')) {
      m.clickedAt = performance.now();
    }
  }, true);
  const answered = () => {
    const c = document.getElementById('batch-selected-count');
    if (m.answeredAt === null && c && c.textContent.trim() === '1') { m.answeredAt = performance.now(); }
  };
  new MutationObserver(answered).observe(document, { subtree: true, childList: true, characterData: true });
})();`;

// The same work alone: the wasm loader, the CAD bytes, ReadStepFile and the
// feature edges of each mesh, as the page's reader does them (the same
// module), on the bare page's main thread.
const bare = (id) => `<!doctype html><meta charset="utf-8"><title>bare</title>
<script src="/static/vendor/occt-import-js.js"></script>
<script type="module">
import * as three from '/static/vendor/three.core.js';
import { readStepPacked } from '/static/js/cad-viewer-mesh.js';
const occt = await occtimportjs({ locateFile: (n) => '/static/vendor/' + n });
const buf = new Uint8Array(await (await fetch('/process/${id}/cad')).arrayBuffer());
const r = readStepPacked(occt, buf, three);
window.bareDone = { at: performance.now(), meshes: r.meshes.length };
</script>`;

async function sessionBytes(s) {
  const res = await fetch(`${s.base}/process/${s.id}`);
  return (await res.arrayBuffer()).byteLength;
}

// A page that does not answer within LIMIT_MS is recorded as timed out.
const LIMIT_MS = Number(process.env.LIMIT_MS || 120000);

async function openPage(context, url, options) {
  try {
    return await openPageOnce(context, url, options);
  } catch (err) {
    console.error(`${url}: ${String(err.message || err).split('\n')[0]}`);
    return { timedOut: true };
  }
}

async function openPageOnce(context, url, { click, traceName }) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 1000 });
  if (traceName) {
    await context.browser().startTracing(page, { path: path.join(traceDir, traceName + '.json'), screenshots: false });
  }
  await page.goto(url, { waitUntil: 'commit' });
  let answered = null;
  if (click) {
    await page.waitForFunction(() => window.Spindrake && window.Spindrake.actions && window.Spindrake.actions.has('onBatchFeatureSelectChange')
      && document.querySelector('.feature-batch-select-checkbox'), null, { timeout: LIMIT_MS, polling: 20 });
    await page.click('.feature-batch-select-checkbox', { timeout: LIMIT_MS });
    await page.waitForFunction(() => window.benchProbe.answeredAt !== null, null, { timeout: LIMIT_MS, polling: 20 });
  }
  await page.waitForFunction(() => window.benchProbe.modelShownAt !== null, null, { timeout: LIMIT_MS, polling: 50 });
  // Long tasks that follow the model (edges, matching, the first frames).
  await page.waitForTimeout(1500);
  const m = await page.evaluate(() => window.benchProbe);
  if (traceName) {
    await context.browser().stopTracing();
  }
  await page.close();
  const tasks = m.longTasks;
  answered = m.answeredAt;
  return {
    answered,
    shown: m.modelShownAt,
    // From the viewer's loading notice to its model.
    modelTime: m.modelShownAt !== null && m.loadShownAt !== null ? m.modelShownAt - m.loadShownAt : null,
    longest: tasks.reduce((a, t) => Math.max(a, t.duration), 0),
    sum: tasks.reduce((a, t) => a + t.duration, 0),
    count: tasks.length,
  };
}

async function openBare(browser, s) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${s.base}/benchProbe/bare`, (route) => route.fulfill({ contentType: 'text/html', body: bare(s.id) }));
  await page.goto(`${s.base}/benchProbe/bare`, { waitUntil: 'commit' });
  await page.waitForFunction(() => window.bareDone, null, { timeout: LIMIT_MS, polling: 50 });
  const done = await page.evaluate(() => window.bareDone);
  await context.close();
  return done.at;
}

function stat(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) { return `over ${LIMIT_MS} (timed out)`; }
  const late = values.length - v.length;
  const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
  return `${f(v[Math.floor((v.length - 1) / 2)])} (${f(v[0])}-${f(v[v.length - 1])})${late ? `, ${late} timed out` : ''}`;
}

const browser = await chromium.launch({
  executablePath: process.env.SPINDRAKE_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
});
if (traceDir) { fs.mkdirSync(traceDir, { recursive: true }); }
const results = new Map(sessions.map((s) => [s.name, { cold: [], warm: [], bare: [] }]));
try {
  for (let r = 0; r < rounds; r++) {
    for (const s of sessions) {
      const url = `${s.base}/process/${s.id}`;
      const res = results.get(s.name);
      const context = await browser.newContext();
      await context.addInitScript(probe);
      res.cold.push(await openPage(context, url, { click: true, traceName: traceDir && r === 0 ? s.name.replace(/\W+/g, '-') : '' }));
      res.warm.push(await openPage(context, url, { click: false }));
      await context.close();
      res.bare.push(await openBare(browser, s));
    }
  }
} finally {
  await browser.close();
}

console.log(`${rounds} rounds; Chromium headless 1440x1000, software GL; times in ms from navigation start, median (min-max)`);
for (const s of sessions) {
  const res = results.get(s.name);
  const beyond = res.cold.map((c, i) => (c.shown - res.bare[i]) / res.bare[i] * 100);
  console.log(`${s.name}: HTML ${await sessionBytes(s)} bytes`);
  console.log(`  first usable control ${stat(res.cold.map((c) => c.answered))}; model shown ${stat(res.cold.map((c) => c.shown))}; bare wasm reading ${stat(res.bare)}; beyond the bare reading ${stat(beyond)} %`);
  console.log(`  long tasks: longest ${stat(res.cold.map((c) => c.longest))}, sum ${stat(res.cold.map((c) => c.sum))}, count ${stat(res.cold.map((c) => c.count))}`);
  console.log(`  reopened: model shown ${stat(res.warm.map((c) => c.shown))} (${stat(res.warm.map((c) => c.modelTime))} after the viewer began); longest task ${stat(res.warm.map((c) => c.longest))}, sum ${stat(res.warm.map((c) => c.sum))}`);
}
console.log('goals: round-bale-feeder longest task under 200 ms and sum under 1000 ms; first usable control under 1000 ms;');
console.log('       beyond the bare reading under 25 %; angle-simple HTML under 150 KB, 1000-features under 1.5 MB; reopened model under 300 ms');
