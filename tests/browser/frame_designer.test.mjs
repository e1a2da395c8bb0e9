// The frame designer in the parametric wizard's third tab, in headless
// Chromium (software WebGL) on the application's start page against the
// stand-in engine and geometry module: drawing from the middle of a rail
// adds a node hosted on it with a cope badge, a second click under 5 mm
// adds nothing, a bad length is refused, the assembly downloads under its
// own name and opens as a session. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lastEngineRequest as lastEngineRequestOf, useFixtureServer } from './fixture_server.mjs';

const ENGINE_PATH = '/v1/parametric/generate';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'frame_designer');

const fx = useFixtureServer('SESSION_PAGE_FIXTURE', { webgl: true });

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

function lastEngineRequest() {
  return lastEngineRequestOf(fx.control, 'POST', ENGINE_PATH);
}

// The page position of a point of the active sketch's plane.
function pagePoint(page, p) {
  return page.evaluate((pt) => {
    const s = window.FrameDesigner.getState();
    const svg = document.getElementById('fd-canvas');
    const r = svg.getBoundingClientRect();
    const q = window.FrameSvgRender.worldToScreen(s.camera, { w: Math.floor(r.width), h: Math.floor(r.height) }, pt);
    return { x: r.left + q.x, y: r.top + q.y };
  }, p);
}

function frameSummary(page) {
  return page.evaluate(() => {
    const f = window.FrameDesigner.getState().frame;
    return {
      members: f.members.map((m) => m.id),
      hosted: f.nodes.filter((n) => n.hostMemberId).map((n) => ({ id: n.id, host: n.hostMemberId, t: n.hostT })),
      drawing: !!window.FrameDesigner.getState().drawStart,
    };
  });
}

test('draw a branch from a rail, refuse a bad length, download and open the assembly', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1500, height: 1000 }, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/\/cad$/.test(msg.location()?.url ?? '')) problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${fx.base}/`, { waitUntil: 'load' });
  await page.click('#btn-create-part');
  await page.click('#pw-tab-frame');
  await page.waitForSelector('#fd-canvas [data-member-id="Mid_Rail_L"]', { state: 'attached', timeout: 15000 });
  // The geometry module resolves the frame: the cut list and the 3D view fill.
  await page.waitForSelector('#fd-cutlist .fd-cut-totals', { timeout: 15000 });
  await page.waitForSelector('#fd-3d-host canvas', { timeout: 20000 });
  const start = await frameSummary(page);
  assert.equal(start.members.length, 6);

  // From the middle of the left mid rail straight down into empty space.
  await page.getByRole('button', { name: 'Draw (L)' }).click();
  const mid = await pagePoint(page, { x: 609.6, y: 533.4 });
  await page.mouse.move(mid.x + 3, mid.y + 2);
  await page.waitForSelector('#fd-canvas .fd-snap[data-snap="midpoint"]', { state: 'attached' });
  assert.equal(await page.locator('#fd-canvas .fd-snap-label').textContent(), 'T-Cope');
  await page.mouse.click(mid.x + 3, mid.y + 2);
  await page.mouse.move(mid.x, mid.y + 160);
  await page.mouse.click(mid.x, mid.y + 160);
  const drawn = await frameSummary(page);
  assert.equal(drawn.members.length, 7);
  assert.ok(drawn.members.includes('Mid_Rail_L'), 'the rail stays one member');
  const hosted = drawn.hosted.find((n) => n.host === 'Mid_Rail_L');
  assert.ok(hosted, 'the new node is hosted on the rail');
  assert.equal(hosted.t, 0.5);
  await page.waitForSelector(`#fd-canvas [data-badge-node="${hosted.id}"][data-badge="C"]`, { state: 'attached' });
  await page.screenshot({ path: path.join(outDir, 'frame-branch.png') });

  // A second click less than 5 mm from the first adds nothing. Zoomed in
  // by the wheel first, so that 2 px are less than 5 mm.
  let empty = await pagePoint(page, { x: 1900, y: -300 });
  const before = await page.evaluate(() => window.FrameDesigner.getState().camera.scale);
  await page.mouse.move(empty.x, empty.y);
  for (let i = 0; i < 8; i++) { await page.mouse.wheel(0, -100); }
  await page.waitForFunction((s) => window.FrameDesigner.getState().camera.scale > s * 2, before);
  empty = await pagePoint(page, { x: 1900, y: -300 });
  await page.mouse.click(empty.x, empty.y);
  await page.mouse.click(empty.x + 2, empty.y);
  const stay = await frameSummary(page);
  assert.equal(stay.members.length, 7);
  assert.equal(stay.drawing, true, 'the first click still holds');
  // Escape drops the started line and leaves the dialog open.
  await page.keyboard.press('Escape');
  assert.equal((await frameSummary(page)).drawing, false);
  assert.equal(await page.locator('#parametric-wizard-modal').isVisible(), true);

  // A length of -5 is refused: nothing is locked and the editor stays.
  await page.getByRole('button', { name: 'Fit' }).click();
  await page.getByRole('button', { name: 'Dim (D)' }).click();
  const rail = await pagePoint(page, { x: 1800, y: 1066.8 });
  await page.mouse.click(rail.x, rail.y);
  assert.match(await page.locator('#fd-status').textContent(), /^Click a 2nd tube for angle or parallel spacing/);
  await page.mouse.click(rail.x, rail.y);
  await page.waitForSelector('#fd-inline-editor:not([hidden])');
  assert.equal(await page.locator('#fd-editor-title').textContent(), 'Top_Rail Length');
  await page.fill('#fd-editor-value', '-5');
  await page.press('#fd-editor-value', 'Enter');
  assert.equal(await page.locator('#fd-inline-editor').isVisible(), true);
  const locked = await page.evaluate(() => window.FrameDesigner.getState().frame.constraints.some((c) => c.type === 'length' && c.memberId === 'Top_Rail'));
  assert.equal(locked, false);
  await page.screenshot({ path: path.join(outDir, 'frame-bad-length.png') });
  await page.press('#fd-editor-value', 'Escape');
  assert.equal(await page.locator('#fd-inline-editor').isVisible(), false);
  assert.equal(await page.locator('#parametric-wizard-modal').isVisible(), true);

  // The assembly downloads under its own name, whatever the engine calls it.
  await page.fill('#fd-assembly-name', 'Gate');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download Assembly .step' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'Gate.step');
  assert.match(fs.readFileSync(await download.path(), 'utf8'), /^ISO-10303-21;/);
  await page.waitForFunction(() => document.getElementById('fd-status').textContent === 'Downloaded Gate.step');
  const sent = JSON.parse((await lastEngineRequest()).body);
  assert.deepEqual([sent.mode, sent.name, sent.export_only, sent.open_in_pack], ['frame', 'Gate', true, false]);
  assert.equal(sent.frame.members.length, 7);
  assert.equal(sent.frame.nodes.every((n) => !('hostMemberId' in n)), true, 'only the solved geometry is sent');

  // Open it: a new session page, on no remembered tab.
  await page.getByRole('button', { name: 'Open Frame in Spindrake' }).click();
  await page.waitForURL(/\/process\/[^/?]+$/, { timeout: 15000 });
  await page.waitForSelector('#center-tab-part', { timeout: 15000 });
  assert.equal(await page.locator('#parametric-wizard-modal').isVisible(), false);
  const opened = JSON.parse((await lastEngineRequest()).body);
  assert.deepEqual([opened.export_only, opened.open_in_pack], [false, false]);

  assert.deepEqual(problems, []);
  await context.close();
});
