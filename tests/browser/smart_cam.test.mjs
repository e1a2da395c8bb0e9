// The Smart CAM card of a fixture tube's session page in headless Chromium
// (software WebGL), against the application and the stand-in engine: the
// plan's telemetry and feature chips, two quick shop-input changes of which
// the first is aborted and only the last plan shown, an older plan that is
// ignored, a bad value, the warnings dialog with its jump to a cut, a
// confirmed class, the pack card, and the 3D diff overlay of a flat part.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const TUBE = 'fx-rect-tube';
const FLAT = 'fx-ex-flat-showcase';
const ENGINE_SETTINGS = `/v1/process/${TUBE}/smart-cam/settings`;
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'smart_cam');

const fx = useFixtureServer('SESSION_PAGE_FIXTURE', { webgl: true });

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

async function addFault(fault) {
  const res = await fetch(`${fx.control}/__test/fault`, { method: 'POST', body: JSON.stringify(fault) });
  assert.equal(res.status, 204);
}

// Asks the application for the engine's plan of `session` until `ready`
// holds for it.
async function enginePlanWhen(session, ready) {
  for (;;) {
    const res = await fetch(`${fx.base}/api/sessions/${session}/smart-cam`, { headers: { Accept: 'application/json' } });
    assert.equal(res.status, 200);
    const plan = await res.json();
    if (ready(plan)) { return plan; }
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function lastEngineRequest(method, p) {
  const res = await fetch(`${fx.control}/__test/last-request?method=${method}&path=${encodeURIComponent(p)}`);
  return res.status === 200 ? res.json() : null;
}

// Waits until the engine's last `method` request to `p` has a body for
// which `ready` holds.
async function engineRequestWhen(method, p, ready) {
  for (;;) {
    const last = await lastEngineRequest(method, p);
    if (last && ready(JSON.parse(last.body))) { return; }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Console errors and failed requests, except what the fixture sessions
// cannot serve (no CAD model for the tubes) and requests the page aborts
// on purpose (a newer Smart CAM change or compile).
function watch(page) {
  const problems = [];
  const aborted = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/\/cad$|favicon/.test(msg.location()?.url ?? '')) problems.push(`console: ${msg.text()}`);
  });
  page.on('requestfailed', (req) => {
    if (req.failure()?.errorText === 'net::ERR_ABORTED') {
      aborted.push(`${req.method()} ${new URL(req.url()).pathname}`);
    } else {
      problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`);
    }
  });
  return { problems, aborted };
}

async function openSession(context, session) {
  const page = await context.newPage();
  const seen = watch(page);
  await page.goto(`${fx.base}/process/${session}`, { waitUntil: 'load' });
  await page.waitForSelector('#smart-cam-panel', { timeout: 30000 });
  await page.waitForFunction(() => window.SpindrakeSmartCAM && window.SpindrakeSmartCAM.getLatestPlan(), null, { timeout: 30000 });
  return { page, ...seen };
}

const planState = (page) => page.evaluate(() => {
  const p = window.SpindrakeSmartCAM.getLatestPlan();
  return { revision: p.planRevision, settings: p.settings, mode: p.executionMode, inFlight: window.SpindrakeSmartCAM.getState().inFlight };
});

test('the card shows the plan, aborts a superseded change, ignores an older plan and jumps to a warned cut', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const { page, problems, aborted } = await openSession(context, TUBE);

  // The plan of the active tube: telemetry, mode and a chip per cut.
  const first = await page.evaluate(() => ({
    pierces: document.getElementById('smart-cam-stat-pierces').textContent,
    cut: document.getElementById('smart-cam-stat-cut-time').textContent,
    preview: document.getElementById('smart-cam-mode-preview').getAttribute('aria-pressed'),
    hole: document.querySelector('#smart-cam-slot-f-hole-1 .smart-cam-chip').textContent,
    end: document.getElementById('smart-cam-slot-f-end').className,
    start: document.querySelector('#smart-cam-slot-f-start .smart-cam-chip').textContent,
  }));
  assert.deepEqual(first, { pierces: '4', cut: '52.0s', preview: 'true', hole: 'Cut Feature', end: 'smart-cam-slot smart-cam-feature-slot has-warning', start: 'Square Butt / Symmetric Pair' });
  const before = await planState(page);

  // Two quick changes while the engine is slow to take the first: the
  // first request is aborted and only the second one's plan is shown.
  await page.click('#smart-cam-shop-inputs-drawer summary');
  await addFault({ method: 'POST', path: ENGINE_SETTINGS, delay_ms: 2500, count: 1 });
  const firstSent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/smart-cam/settings'));
  await page.fill('#smart-cam-bevel-cap', '50');
  await page.press('#smart-cam-bevel-cap', 'Tab');
  assert.deepEqual(JSON.parse((await firstSent).postData()).bevelCapDeg, 50);
  // The delay goes to whichever change reaches the engine first: make the
  // second one only once the engine holds the first.
  await engineRequestWhen('POST', ENGINE_SETTINGS, (body) => body.bevelCapDeg === 50);
  const secondDone = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/smart-cam/settings') &&
    JSON.parse(r.request().postData()).sessionRootGapOverrideMm === 1.5);
  await page.fill('#smart-cam-root-gap', '1.5');
  await page.press('#smart-cam-root-gap', 'Tab');
  assert.equal((await secondDone).status(), 200);
  await page.waitForFunction(() => !window.SpindrakeSmartCAM.getState().inFlight);
  const shown = await planState(page);
  assert.ok(shown.revision > before.revision);
  assert.equal(shown.settings.sessionRootGapOverrideMm, 1.5, 'the second change\'s plan is shown');
  assert.deepEqual(aborted.filter((a) => a.endsWith('/smart-cam/settings')), [`POST /api/sessions/${TUBE}/smart-cam/settings`]);
  // The slow first request ends at the engine meanwhile (its plan follows
  // the shown one); the page keeps what it shows.
  await enginePlanWhen(TUBE, (plan) => plan.planRevision > shown.revision);
  assert.deepEqual((await planState(page)).revision, shown.revision);
  assert.equal(await page.locator('#smart-cam-status-text').textContent(), '');
  await page.screenshot({ path: path.join(outDir, 'smart-cam-shop-inputs.png'), fullPage: true });

  // An older plan of this page (one the engine sent before) is ignored.
  const older = await page.evaluate(() => window.SpindrakeSmartCAM.getLatestPlan());
  const auto = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings') && r.request().method() === 'POST');
  await page.click('#smart-cam-mode-auto');
  await auto;
  await page.waitForFunction(() => document.getElementById('smart-cam-mode-auto').getAttribute('aria-pressed') === 'true');
  const replayed = await page.evaluate((p) => window.SpindrakeSmartCAM.renderPlan(p), older);
  assert.equal(replayed, false);
  assert.equal(await page.getAttribute('#smart-cam-mode-auto', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#smart-cam-mode-preview', 'aria-pressed'), 'false');
  assert.equal((await planState(page)).mode, 'active');

  // A bevel cap out of range is not sent; the card says why and shows the
  // engine's value again.
  const capSent = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings') && r.request().method() === 'POST');
  await page.fill('#smart-cam-bevel-cap', '200');
  await page.press('#smart-cam-bevel-cap', 'Tab');
  await capSent;
  const engineBody = JSON.parse((await lastEngineRequest('POST', ENGINE_SETTINGS)).body);
  assert.equal('bevelCapDeg' in engineBody, false);
  await page.waitForSelector('#smart-cam-error-banner:not([hidden])');
  assert.match(await page.locator('#smart-cam-error-text').textContent(), /^Max Bevel Angle \(°\): .*85.* The plan keeps its value\.$/);
  assert.equal(await page.inputValue('#smart-cam-bevel-cap'), '50');
  await page.screenshot({ path: path.join(outDir, 'smart-cam-bad-bevel.png'), fullPage: true });

  // The pack tab compiles a program; the safety strip sits above it.
  await page.click('#center-tab-pack');
  await page.waitForSelector('#gcode-pane .gcode-ide-wrap #gcode-smart-cam-safety-strip', { timeout: 30000 });
  await page.click('#center-tab-part');
  await page.waitForFunction(() => !document.getElementById('gcode-smart-cam-safety-strip').hidden);
  const strip = await page.evaluate(() => ({
    count: document.getElementById('gcode-smart-cam-safety-count').textContent,
    cls: document.getElementById('gcode-smart-cam-safety-count').className,
  }));
  assert.deepEqual(strip, { count: '3', cls: 'badge badge-red' });

  // The warnings dialog: one group for the tube; a warning jumps to its cut.
  await page.click('#gcode-smart-cam-safety-strip .smart-cam-info-btn');
  await page.waitForSelector('#smart-cam-warnings-modal:not([hidden])');
  const dialog = await page.evaluate(() => Array.from(document.querySelectorAll('#smart-cam-warnings-modal .smart-cam-warning-item'))
    .map((b) => b.querySelector('.smart-cam-warning-text').textContent));
  assert.deepEqual(dialog, [
    'Check: Notch widened 1.5 mm for the torch - check the tab fit.',
    'Interference: Assembly interference with Base plate (90.0 deg). Review fitup before cutting.',
    'Flap-Disc: Flap-disc heel: 2.0 mm remains after bevel cap.',
  ]);
  assert.equal(await page.locator('#smart-cam-warnings-modal .smart-cam-warning-group-header').textContent(), 'Frame rail 50x30solid-13 warnings');
  await page.screenshot({ path: path.join(outDir, 'smart-cam-warnings.png') });
  await page.click('#smart-cam-warnings-modal .smart-cam-warning-item:has-text("Notch widened")');
  assert.equal(await page.locator('#smart-cam-warnings-modal').isHidden(), true);
  await page.waitForFunction(() => document.getElementById('row-f-notch-1').classList.contains('smart-cam-row-flash'));

  // The popover of the suggested hole: confirming it makes it a bolt hole.
  await page.click('#smart-cam-slot-f-hole-1 .smart-cam-info-btn');
  await page.waitForSelector('#smart-cam-feature-popover');
  await page.screenshot({ path: path.join(outDir, 'smart-cam-popover.png') });
  const confirmed = page.waitForResponse((r) => r.url().endsWith('/smart-cam/override'));
  await page.click('#smart-cam-feature-popover [data-action="confirmSmartCamSuggestion"]');
  assert.equal((await confirmed).status(), 200);
  await page.waitForFunction(() => document.querySelector('#smart-cam-slot-f-hole-1 .smart-cam-chip').textContent === 'Bolt Hole');
  const override = JSON.parse((await lastEngineRequest('POST', `/v1/process/${TUBE}/smart-cam/override`)).body);
  assert.deepEqual(override, { featureID: 'f-hole-1', confirmSemanticClass: 'boltHole', solidID: 'solid-1' });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#smart-cam-feature-popover').count(), 0);

  // Mode off: no chips.
  await page.click('#smart-cam-mode-off');
  await page.waitForFunction(() => document.getElementById('smart-cam-slot-f-hole-1').hidden);
  assert.equal(await page.locator('#features-table-body .smart-cam-chip').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the pack card: telemetry of the stick, overrides button and dialog, mode off', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const { page, problems } = await openSession(context, TUBE);
  const preview = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings'));
  await page.click('#smart-cam-mode-preview');
  await preview;
  await page.click('#center-tab-pack');
  await page.waitForFunction(() => window.SpindrakeSmartCAM.getPackState().lastRevision >= 0 &&
    document.getElementById('pack-smart-cam-stat-pierces').textContent !== '—', null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('pack-smart-cam-mode-preview').getAttribute('aria-pressed') === 'true');
  assert.equal(await page.locator('#pack-smart-cam-stat-pierces').textContent(), '4');
  assert.equal(await page.locator('#pack-smart-cam-overrides-btn').isVisible(), true);
  assert.match(await page.locator('#pack-smart-cam-overrides-btn').textContent(), /^\d+ Part & Feature Overrides active View →$/);
  await page.click('#pack-smart-cam-overrides-btn');
  await page.waitForSelector('#pack-smart-cam-overrides-modal:not([hidden])');
  assert.equal(await page.locator('#pack-smart-cam-stick-select option').first().textContent(), 'Stick 1 (1 part)');
  assert.equal(await page.locator('#pack-smart-cam-features .pack-smart-cam-feature').count(), 4);
  await page.screenshot({ path: path.join(outDir, 'smart-cam-pack-overrides.png') });
  // A click on the dimmed background closes the dialog.
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#pack-smart-cam-overrides-modal').isHidden(), true);

  const off = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings'));
  await page.click('#pack-smart-cam-mode-off');
  await off;
  await page.waitForFunction(() => document.getElementById('pack-smart-cam-overrides-btn').hidden);
  assert.equal(await page.locator('#pack-smart-cam-stat-pierces').textContent(), '0');
  const sent = JSON.parse((await lastEngineRequest('POST', ENGINE_SETTINGS)).body);
  assert.deepEqual(sent, { executionMode: 'off', mode: 'pack' });
  await page.screenshot({ path: path.join(outDir, 'smart-cam-pack-off.png'), fullPage: true });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the 3D diff overlay draws the plan into the part viewer of a flat part', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const { page, problems } = await openSession(context, FLAT);
  await page.waitForFunction(() => window.SpindrakeSmartCAMViewer.getOverlayGroup() &&
    window.SpindrakeSmartCAMViewer.getOverlayGroup().children.length > 0, null, { timeout: 60000 });
  const overlay = () => page.evaluate(() => {
    const g = window.SpindrakeSmartCAMViewer.getOverlayGroup();
    const colours = new Set();
    g.traverse((o) => { if (o.userData.kind === 'compensated') { colours.add(o.material.color.getHex()); } });
    const viewer = window.getGlobalCadViewer();
    return {
      inScene: g.parent === viewer.scene, visible: window.SpindrakeSmartCAMViewer.isVisible(),
      colours: [...colours], button: !document.getElementById('btn-toggle-smart-cam-diff').hidden,
      pressed: document.getElementById('btn-toggle-smart-cam-diff').getAttribute('aria-pressed'),
    };
  });
  assert.deepEqual(await overlay(), { inScene: true, visible: true, colours: [0xff2efb], button: true, pressed: 'true' });
  await page.locator('#part-viewer-box').screenshot({ path: path.join(outDir, 'smart-cam-3d-preview.png') });

  // The toolbar button hides and shows it.
  await page.click('#btn-toggle-smart-cam-diff');
  assert.equal((await overlay()).visible, false);
  await page.click('#btn-toggle-smart-cam-diff');
  assert.equal((await overlay()).visible, true);

  // Auto draws what is cut in lime; off hides the overlay and its button.
  const auto = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings'));
  await page.click('#smart-cam-mode-auto');
  await auto;
  await page.waitForFunction(() => document.getElementById('smart-cam-mode-auto').getAttribute('aria-pressed') === 'true');
  assert.deepEqual((await overlay()).colours, [0x00ff66]);
  // The viewer's highlight of a cut names its change in the callout.
  await page.evaluate(() => window.getGlobalCadViewer().highlightFeature('solid-1-hole-1'));
  await page.waitForSelector('#smart-cam-3d-delta-callout:not([hidden])');
  assert.equal(await page.locator('#smart-cam-3d-delta-callout').textContent(), 'Cut #2Applied +0.8 mmBolt hole opened 0.8 mm for fit-up clearance.');
  await page.locator('#part-viewer-box').screenshot({ path: path.join(outDir, 'smart-cam-3d-active.png') });

  const off = page.waitForResponse((r) => r.url().endsWith('/smart-cam/settings'));
  await page.click('#smart-cam-mode-off');
  await off;
  await page.waitForFunction(() => document.getElementById('btn-toggle-smart-cam-diff').hidden);
  assert.equal((await overlay()).visible, false);
  assert.equal(await page.locator('#smart-cam-3d-delta-callout').isHidden(), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('swapping the workspace again and again keeps one drawing context per viewer, and the part still draws', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 } });
  // Every canvas that was given a WebGL context, to count those still alive.
  await context.addInitScript(() => {
    const made = new Set();
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
      const ctx = getContext.call(this, type, ...rest);
      if (ctx && /webgl/.test(type)) made.add(ctx);
      return ctx;
    };
    window.__liveWebGL = () => [...made].filter((gl) => !gl.isContextLost()).length;
  });
  const { page, problems } = await openSession(context, FLAT);
  const webglNotes = [];
  page.on('console', (msg) => { if (/WebGL/i.test(msg.text())) webglNotes.push(`${msg.type()}: ${msg.text()}`); });
  const drawn = () => page.waitForFunction(() => {
    const v = window.getGlobalCadViewer && window.getGlobalCadViewer();
    return v && !v.destroyed && v.canvas === document.getElementById('session-part-viewer') && v.model.children.length > 0;
  }, null, { timeout: 30000 });
  await drawn();

  // More swaps than the browser keeps contexts (16): each reset of the
  // profile brings a new workspace with new canvases.
  for (let i = 0; i < 17; i++) {
    const swapped = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${FLAT}/profile`);
    await page.click('.profile-reset-btn');
    assert.equal((await swapped).status(), 200);
    await drawn();
  }
  assert.ok(await page.evaluate(() => window.__liveWebGL()) <= 2, 'only the part and overview viewers hold a context');
  assert.deepEqual(webglNotes, []);

  // The part viewer's last frame has the plate in it, not only the background.
  await page.evaluate(() => window.getGlobalCadViewer().renderNow());
  const lit = await page.evaluate(() => {
    const src = document.getElementById('session-part-viewer');
    const c = document.createElement('canvas');
    c.width = src.width;
    c.height = src.height;
    const g = c.getContext('2d');
    g.drawImage(src, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (Math.abs(px[i] - 0x0f) + Math.abs(px[i + 1] - 0x14) + Math.abs(px[i + 2] - 0x1c) > 24) n++;
    }
    return n / (px.length / 4);
  });
  assert.ok(lit > 0.01, `the part is drawn (${(lit * 100).toFixed(1)} % of the canvas)`);
  await page.locator('#part-viewer-box').screenshot({ path: path.join(outDir, 'viewer-after-swaps.png') });
  assert.deepEqual(problems, []);
  await context.close();
});
