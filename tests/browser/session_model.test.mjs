// The session page's model and drawers against the application and its
// spawned stand-in engine, in headless Chromium with software WebGL: the
// model is read in the background worker (the page itself never fetches the
// reader's wasm) and drawn; the same session opened again draws it from the
// browser's mesh store; a feature drawer is fetched when it opens and a
// change in it saves; a row edit made before its drawer was ever opened
// keeps what the drawer holds; a worker that cannot start is said so in the
// viewer, and the page reads the model itself; no frame waits on the GPU
// process. Screenshots go to
// SPINDRAKE_TEST_OUTPUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'session_model');
const TOKEN = 'session-model-engine-token';

let app;
let home;
let browser;
let sessionId;

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_session_model_');
  app = await startApp(home, { token: TOKEN });
  browser = await launchChromium({ webgl: true });
  // One upload of a multi-part sample for every case here.
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(path.join(examplesDir, 'headache-rack.step'))]), 'headache-rack.step');
  const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
  const fragment = await res.text();
  assert.equal(res.status, 200, fragment.slice(0, 300));
  sessionId = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(sessionId, 'the upload made a session');
  for (;;) {
    const status = await (await fetch(`${app.base}/process/${sessionId}/status`)).text();
    if (!status.includes('data-status="processing"')) { break; }
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

const skip = () => (appBuilt() ? false : 'the application or the stand-in engine is not built');

async function engineFeature(featureId) {
  const res = await fetch(`${app.engineURL}/v1/process/${sessionId}`, { headers: { Authorization: `Bearer ${TOKEN}` } });
  assert.equal(res.status, 200);
  const detail = await res.json();
  for (const s of detail.solids) {
    const f = (s.features || []).find((x) => x.id === featureId);
    if (f) { return f; }
  }
  return null;
}

// Opens the session page and waits until the part viewer shows its model.
async function openSession(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${app.base}/process/${sessionId}`, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => {
    const S = window.Spindrake.state.get('cadViewers');
    const loading = document.getElementById('viewer-loading');
    return S && S.part && S.part.meshes.length > 0 && loading && loading.hidden;
  }, null, { timeout: 120000 });
  const drawn = await page.evaluate(() => {
    const S = window.Spindrake.state.get('cadViewers');
    const withEdges = S.part.meshes.filter((m) => m.children.some((c) => c.isLineSegments && c.geometry.getAttribute('position').count > 0));
    return {
      meshes: S.part.meshes.length,
      withEdges: withEdges.length,
      fromCache: !!(S.result && S.result.fromCache),
      resources: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname),
    };
  });
  return { page, errors, drawn };
}

test('the model is read in the worker, drawn with its edges, and read from the store when reopened', { skip: skip() }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const first = await openSession(context);
  assert.ok(first.drawn.meshes > 1, 'the rack has several parts');
  assert.equal(first.drawn.withEdges, first.drawn.meshes, 'every part has its edge lines');
  assert.equal(first.drawn.fromCache, false, 'the first opening reads the STEP');
  assert.ok(first.drawn.resources.includes('/static/js/cad-viewer-worker.js'), 'the reading worker started');
  assert.ok(!first.drawn.resources.some((p) => p.endsWith('occt-import-js.wasm')), 'the page itself never loads the reader');
  assert.deepEqual(first.errors, []);
  await first.page.screenshot({ path: path.join(outDir, 'model-first-open.png') });
  await first.page.close();

  const again = await openSession(context);
  assert.equal(again.drawn.fromCache, true, 'the reopened session draws from the mesh store');
  assert.equal(again.drawn.meshes, first.drawn.meshes);
  assert.equal(again.drawn.withEdges, first.drawn.meshes);
  await again.page.screenshot({ path: path.join(outDir, 'model-reopened.png') });
  await context.close();
});

test('a drawer is fetched when it opens, and its change saves', { skip: skip() }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const { page, errors } = await openSession(context);
  const row = page.locator('#features-table-body tr.feature-row').filter({ has: page.locator('select[name=lead_in_strategy]') }).first();
  const featureId = await row.getAttribute('data-feature-id');
  const drawer = page.locator(`#drawer-${featureId}`);
  assert.equal(await drawer.getAttribute('data-drawer-lazy'), 'true', 'the page carries the drawer as a placeholder');
  assert.equal(await page.locator(`[name=enable_3d_ramp][form="form-${featureId}"]`).count(), 0);

  await row.locator('.feature-drawer-toggle').click();
  const ramp = page.locator(`#feature-enable_3d_ramp-${featureId}`);
  await ramp.waitFor({ state: 'visible' });
  assert.equal(await drawer.getAttribute('data-drawer-lazy'), null);
  assert.equal(await ramp.isChecked(), false);
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${sessionId}/feature/${featureId}`);
  await ramp.check();
  assert.equal((await saved).status(), 200);
  await page.waitForFunction((id) => {
    const box = document.getElementById('feature-enable_3d_ramp-' + id);
    return box && box.checked && !document.getElementById('drawer-' + id).hidden;
  }, featureId);
  assert.equal((await engineFeature(featureId)).lead_in.enable_3d_ramp, true, 'the engine has the ramp on');
  await page.screenshot({ path: path.join(outDir, 'drawer-saved.png') });
  await page.close();

  // Opened again, the drawer is a placeholder; a row edit fetches it before
  // it posts, so the ramp the drawer holds stays on.
  const second = await openSession(context);
  const leadOut = second.page.locator(`#lead-out-select-${featureId}`);
  const current = await leadOut.inputValue();
  const other = current === 'none' ? 'linear' : 'none';
  const edited = second.page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${sessionId}/feature/${featureId}`);
  await leadOut.selectOption(other);
  assert.equal((await edited).status(), 200);
  const f = await engineFeature(featureId);
  assert.equal(f.lead_out.strategy, other, 'the row edit saved');
  assert.equal(f.lead_in.enable_3d_ramp, true, 'the row edit kept the ramp of the drawer never opened');
  assert.deepEqual([...errors, ...second.errors], []);
  await context.close();
});

test('without its worker the viewer says so and reads the model on the page', { skip: skip() }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await context.route('**/static/js/cad-viewer-worker.js*', (route) => route.fulfill({ status: 404, body: 'gone' }));
  // What the viewer's overlay said while it loaded.
  await context.addInitScript(() => {
    window.overlayTexts = [];
    new MutationObserver(() => {
      const el = document.getElementById('viewer-loading');
      const t = el && !el.hidden ? el.textContent : '';
      if (t && window.overlayTexts[window.overlayTexts.length - 1] !== t) { window.overlayTexts.push(t); }
    }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const { page, drawn } = await openSession(context);
  assert.ok(drawn.meshes > 1, 'the model is drawn all the same');
  assert.ok(drawn.resources.some((p) => p.endsWith('occt-import-js.wasm')), 'the page read it itself');
  const said = await page.evaluate(() => window.overlayTexts);
  assert.ok(said.some((t) => t.includes('background model reader could not start')), 'the viewer said why: ' + JSON.stringify(said));
  await context.close();
});

// A WebGL query that answers from the GPU process waits for everything
// queued there before it: asked after a model's first draw, it blocks the
// page for the whole draw (hundreds of ms in software GL). The viewers ask
// what they need before either draws.
test('no frame of the model waits on the GPU process: what the viewers ask is asked before the first draw', { skip: skip() }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await context.addInitScript(() => {
    const calls = [];
    window.glCalls = calls;
    const P = window.WebGL2RenderingContext && window.WebGL2RenderingContext.prototype;
    if (!P) { return; }
    const waits = ['getProgramInfoLog', 'getShaderInfoLog', 'getProgramParameter', 'getShaderParameter', 'getActiveUniform',
      'getUniformLocation', 'getActiveAttrib', 'getAttribLocation', 'getExtension', 'getSupportedExtensions', 'getParameter',
      'getError', 'readPixels', 'finish'];
    for (const name of [...waits, 'drawElements', 'drawArrays']) {
      const f = P[name];
      P[name] = function (...args) {
        calls.push(waits.includes(name) ? name : 'draw');
        return f.apply(this, args);
      };
    }
  });
  const { page, errors } = await openSession(context);
  // Both viewers have drawn their first frames.
  await page.waitForFunction(() => window.glCalls.filter((c) => c === 'draw').length > 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
  const calls = await page.evaluate(() => window.glCalls);
  const first = calls.indexOf('draw');
  const late = [...new Set(calls.slice(first).filter((c) => c !== 'draw'))];
  assert.deepEqual(late, [], 'asked after the first draw');
  assert.ok(calls.slice(0, first).includes('getUniformLocation') || calls.slice(0, first).includes('getProgramParameter'),
    'the programs were asked for before');
  assert.deepEqual(errors, []);
  await context.close();
});
