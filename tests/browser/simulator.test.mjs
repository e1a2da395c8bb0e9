// The cut simulation as a user walks it, in headless Chromium against the
// application and its spawned stand-in engine: upload a tube model, open the
// stock nesting, generate the program, simulate it from the result panel,
// play and pause it, seek by the scrubber and by the "sim_cut_pct" link, and
// read its totals. The program parsed by the page's own geometry module must
// agree with the program in the G-code pane. No page may log an error.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, sessionPageReady, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-simulator');
const MODEL = path.join(examplesDir, 'sheep-gate-v2.step');

let app;
let home;
let browser;

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_simulator_');
  app = await startApp(home);
  browser = await launchChromium({ webgl: true });
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

// Console errors, script errors, failed loads and error answers of a page.
function watch(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') { return; }
    problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    // A compile overtaken by a newer one, and the progress stream the
    // session page replaces, are aborted on purpose.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/(gcode|events)(\?|$)/.test(req.url())) { return; }
    problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) { problems.push(`status ${res.status()}: ${res.request().method()} ${res.url()}`); }
  });
  return problems;
}

const captured = (page) => page.evaluate(() =>
  (window.SpindrakeErrors ? window.SpindrakeErrors.getHistory() : [])
    .map((r) => String(r.message || JSON.stringify(r))));

const text = (page, id) => page.locator('#' + id).innerText();

// What the simulator holds, and what the page's geometry module makes of the
// program in the pane, read independently.
const simState = (page) => page.evaluate(() => {
  const s = window.Spindrake.state.get('cncSimulator');
  const pane = document.querySelector('#gcode-pane #raw-gcode-stick-0 pre, #gcode-pane #raw-gcode-text');
  const again = window.SpindrakeNesterWasm.parseGCode(pane.textContent, s.stock.radius, s.rapidFeed, {});
  return {
    state: s.state, time: s.currentTime, total: s.timeline.total, segments: s.segments.length,
    telemetry: s.lastTelemetry, paneTotal: again.segments.reduce((sum, g) => sum + g.realDuration, 0), panePierces: again.pierceCount,
    paneCuts: again.segments.filter((g) => g.isCut).length,
  };
});

test('a generated program plays, seeks and shows its totals', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(app.base, 'the application started: ' + app.output().slice(-500));
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  const problems = watch(page);

  // Upload the model and wait for its session page.
  await page.goto(app.base + '/');
  const uploaded = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
  await page.setInputFiles('#upload-form input[type=file][name=file]', MODEL);
  await page.click('#upload-form button[type=submit]');
  const fragment = await (await uploaded).text();
  const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(id, 'the upload names its session: ' + fragment.slice(0, 200));
  await sessionPageReady(page, id, 45000);

  // Before any program the simulation tab says so.
  await page.click('#center-tab-sim');
  await page.waitForFunction(() => document.getElementById('sim-program-badge').textContent === 'No G-Code');

  // The nesting tab compiles the program; the result panel's button simulates it.
  await page.click('#center-tab-pack');
  await page.waitForSelector('#gcode-pane .gcode-ide-wrap .btn-simulate', { timeout: 45000 });
  await page.click('#gcode-pane .btn-simulate');
  await page.waitForFunction(() => document.getElementById('sim-program-badge').textContent === 'Ready', null, { timeout: 30000 });
  assert.equal(await page.locator('#center-view-sim').isVisible(), true);

  // The totals are those of the program in the pane.
  const loaded = await simState(page);
  assert.ok(loaded.segments > 0, 'the program has moves');
  assert.ok(loaded.paneCuts > 0, 'the program cuts');
  assert.ok(Math.abs(loaded.total - loaded.paneTotal) < 1e-6, `simulated ${loaded.total} s, program ${loaded.paneTotal} s`);
  assert.match(await text(page, 'sim-total-time'), /^\d+(\.\d s|m \d\ds)$/);
  assert.match(await text(page, 'sim-cut-distance'), /^\d+(\.\d+)? (mm|m)$/);
  assert.equal(await text(page, 'sim-pierce-count'), String(loaded.panePierces));
  assert.ok(loaded.panePierces > 0, 'the program pierces');
  assert.ok((await text(page, 'sim-program-name')).length > 0, 'the program is named');

  // Play: time runs and the readout follows; pause holds it.
  await page.selectOption('#sim-speed', '2');
  await page.click('#sim-play-btn');
  await page.waitForFunction(() => window.Spindrake.state.get('cncSimulator').state === 'playing' && window.Spindrake.state.get('cncSimulator').currentTime > 0.2 &&
    /ARC ON/.test(document.getElementById('sim-readout-torch').textContent), null, { timeout: 30000 });
  assert.match(await page.locator('#sim-play-btn').innerText(), /Pause/);
  assert.match(await text(page, 'sim-current-line'), /^N\d+ {2}G[0-9]/);
  await page.locator('#sim-view').screenshot({ path: path.join(outDir, 'simulator-playing.png') });
  await page.click('#sim-play-btn');
  const paused = await simState(page);
  assert.equal(paused.state, 'idle', 'paused');
  assert.match(await page.locator('#sim-play-btn').innerText(), /Play/);
  // Paused, its time stands while the page draws 20 frames.
  await page.evaluate(() => new Promise((done) => {
    let frames = 0;
    const next = () => (++frames >= 20 ? done() : requestAnimationFrame(next));
    requestAnimationFrame(next);
  }));
  assert.equal((await simState(page)).time, paused.time, 'paused time stands');

  // Seek by the scrubber to a quarter of the program, then step a second on.
  await page.locator('#sim-scrubber').fill('250');
  const quarter = await simState(page);
  assert.ok(Math.abs(quarter.time - quarter.total / 4) < 1e-6, `at ${quarter.time} of ${quarter.total}`);
  await page.click('#sim-step-fwd-btn');
  const stepped = await simState(page);
  assert.ok(Math.abs(stepped.time - Math.min(stepped.total, quarter.time + 1)) < 1e-6, 'one second on');
  assert.equal(await page.locator('#sim-scrubber').inputValue(), String(Math.round(stepped.time / stepped.total * 1000)));
  await page.click('#sim-reset-btn');
  assert.equal((await simState(page)).time, 0);
  assert.equal(await text(page, 'sim-current-line'), '(Traverse move)');
  for (const preset of ['side', 'front', 'torch', 'iso']) {
    await page.click(`[data-sim-camera="${preset}"]`);
    assert.equal(await page.evaluate(() => window.Spindrake.state.get('cncSimulator').cameraPreset), preset);
  }
  // A bad shield diameter is refused; a good one redraws the torch.
  const shieldRadius = () => page.evaluate(() => window.Spindrake.state.get('cncSimulator').torch.children[0].geometry.parameters.radiusTop);
  await page.click('.sim-torch-settings summary');
  await page.fill('#sim-torch-shield-diameter', '-5');
  await page.dispatchEvent('#sim-torch-shield-diameter', 'change');
  assert.equal(await page.inputValue('#sim-torch-shield-diameter'), '28');
  assert.equal(await shieldRadius(), 14);
  await page.fill('#sim-torch-shield-diameter', '40');
  await page.dispatchEvent('#sim-torch-shield-diameter', 'change');
  assert.equal(await shieldRadius(), 20);
  assert.deepEqual(await captured(page), [], 'no captured script error');
  assert.deepEqual(problems, [], 'no console error or failed request');

  // The address's cut percentage: the page compiles, opens the simulation
  // and stands, paused, in the middle of the cut nearest to that point.
  await page.goto(`${app.base}/process/${encodeURIComponent(id)}?tab=sim&compile=1&sim_cut_pct=60`);
  await page.waitForFunction(() => window.Spindrake.state.get('cncSimulator') && window.Spindrake.state.get('cncSimulator').segments.length > 0 &&
    document.getElementById('sim-program-badge').textContent === 'Ready', null, { timeout: 45000 });
  await page.waitForFunction(() => window.Spindrake.state.get('cncSimulator').currentTime > 0, null, { timeout: 10000 });
  const linked = await page.evaluate(() => {
    const s = window.Spindrake.state.get('cncSimulator');
    const i = s.lastTelemetry.segmentIndex;
    const mid = (s.timeline.starts[i] + s.timeline.starts[i + 1]) / 2;
    // The cut whose middle is nearest to 60 % of the program.
    let best = -1;
    let gap = Infinity;
    s.segments.forEach((g, k) => {
      const m = (s.timeline.starts[k] + s.timeline.starts[k + 1]) / 2;
      if (g.isCut && Math.abs(m - 0.6 * s.timeline.total) < gap) { gap = Math.abs(m - 0.6 * s.timeline.total); best = k; }
    });
    return { state: s.state, index: i, best, atMiddle: Math.abs(s.currentTime - mid) < 1e-6, cut: s.segments[i].isCut };
  });
  assert.deepEqual(linked, { state: 'idle', index: linked.best, best: linked.best, atMiddle: true, cut: true });
  assert.match(await text(page, 'sim-readout-torch'), /ARC ON/);
  assert.match(await text(page, 'sim-current-line'), /^N\d+ {2}G[123]\b/);
  assert.ok(Number(await page.locator('#sim-scrubber').inputValue()) > 0);
  await page.screenshot({ path: path.join(outDir, 'simulator-cut-link.png'), fullPage: true });
  assert.deepEqual(await captured(page), [], 'no captured script error after the link');
  assert.deepEqual(problems, [], 'no console error or failed request after the link');

  // "compile=1" alone compiles and then plays the program.
  await page.goto(`${app.base}/process/${encodeURIComponent(id)}?compile=1`);
  await page.waitForFunction(() => window.Spindrake.state.get('cncSimulator') && window.Spindrake.state.get('cncSimulator').state === 'playing' &&
    window.Spindrake.state.get('cncSimulator').currentTime > 0, null, { timeout: 45000 });
  assert.equal(await page.evaluate(() => window.Spindrake.state.get('activeCenterTab')), 'sim');
  await page.screenshot({ path: path.join(outDir, 'simulator-compile-link.png') });
  assert.deepEqual(problems, [], 'no console error or failed request after the compile link');
  await context.close();
});
