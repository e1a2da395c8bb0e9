// The entire-model overview popped out of the session page in headless
// Chromium (software WebGL), on the stand-in's flat showcase session whose CAD
// request answers 204 (synthesised plates): the floating panel takes the
// preview box and gives it back; the separate window is fed by the page,
// draws every solid, and a click on a plate there selects that solid in the
// page; the page's hover and selection follow into the window; closing it
// tells the page. No console error on either page. Screenshots go to
// SPINDRAKE_TEST_OUTPUT.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const SESSION = 'fx-ex-flat-showcase';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'overview_popout');

const fx = useFixtureServer('SESSION_PAGE_FIXTURE', { webgl: true });

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

function watch(page, problems, name) {
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/\/favicon\.ico$/.test(msg.location()?.url ?? '')) problems.push(`${name} console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`${name} page error: ${err.message}`));
  page.on('response', (res) => {
    if (res.status() >= 400 && !/\/favicon\.ico$/.test(res.url())) problems.push(`${name} status ${res.status()}: ${res.url()}`);
  });
}

async function openSession(context, problems) {
  const page = await context.newPage();
  watch(page, problems, 'session');
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load' });
  await page.waitForSelector('#workspace #overview-preview-box', { timeout: 60000 });
  await page.waitForFunction(() => window.getGlobalOverviewViewer && window.getGlobalOverviewViewer() &&
    window.getGlobalOverviewViewer().meshes.length > 0, null, { timeout: 60000 });
  return page;
}

test('the floating panel takes the preview box, draws it larger and docks it back', async () => {
  const problems = [];
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await openSession(context, problems);
  const docked = await page.evaluate(() => document.getElementById('session-overview-viewer').getBoundingClientRect().height);

  await page.click('#btn-overview-popout');
  await page.waitForSelector('#overview-popout-window #overview-preview-box.is-popped-out #session-overview-viewer');
  assert.equal(await page.locator('#overview-popout-placeholder').count(), 1);
  assert.equal(await page.locator('#btn-overview-popout').getAttribute('aria-pressed'), 'true');
  // The viewer follows its larger box.
  await page.waitForFunction((h) => {
    const canvas = document.getElementById('session-overview-viewer');
    const box = canvas.getBoundingClientRect().height;
    return box > h && canvas.height >= box;
  }, docked);
  const floating = await page.evaluate(() => {
    const canvas = document.getElementById('session-overview-viewer');
    const panel = document.getElementById('overview-popout-window').getBoundingClientRect();
    return { canvas: canvas.getBoundingClientRect().height, drawn: canvas.height, panel: [panel.left, panel.top, panel.width, panel.height] };
  });
  assert.deepEqual(floating.panel, [340, 56, 420, 320]);
  assert.ok(floating.canvas > docked, `the canvas grows with the panel (${docked} -> ${floating.canvas})`);
  assert.ok(floating.drawn >= floating.canvas, 'the viewer was resized to the new box');
  await page.screenshot({ path: path.join(outDir, 'overview-floating.png') });

  await page.click('#overview-popout-window button:has-text("Dock")');
  assert.equal(await page.locator('#overview-popout-window').count(), 0);
  assert.equal(await page.locator('.overview-card > #overview-preview-box:not(.is-popped-out)').count(), 1);
  assert.equal(await page.locator('#overview-popout-placeholder').count(), 0);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('spindrake.overviewPopoutRect'))),
    { left: 340, top: 56, width: 420, height: 320 });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the separate window is fed by the page, and a click on a solid there selects it in the page', async () => {
  const problems = [];
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  // The window road, not picture-in-picture.
  await context.addInitScript(() => { Object.defineProperty(window, 'documentPictureInPicture', { value: undefined }); });
  const page = await openSession(context, problems);
  const solids = await page.evaluate(() => window.Spindrake.state.get('sessionSolids').map((s) => s.id));
  assert.ok(solids.length >= 2, 'the fixture has several solids');

  const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#btn-overview-window')]);
  watch(popup, problems, 'window');
  await popup.waitForLoadState('load');
  assert.equal(new URL(popup.url()).pathname + new URL(popup.url()).search, `/overview-window?process_id=${SESSION}`);
  assert.equal(await popup.title(), 'Entire Model Overview — spinDrake');
  await popup.waitForSelector('#overview-preview-overlay[hidden]', { state: 'attached', timeout: 60000 });
  await popup.waitForFunction((n) => window.getGlobalOverviewViewer() && window.getGlobalOverviewViewer().meshes.length === n, solids.length, { timeout: 60000 });
  assert.equal(await page.locator('#btn-overview-window').getAttribute('aria-pressed'), 'true');
  await popup.screenshot({ path: path.join(outDir, 'overview-window.png') });

  // A click on the last plate, where the viewer sees it.
  const target = await popup.evaluate(() => {
    const v = window.getGlobalOverviewViewer();
    const mesh = v.meshes[v.meshes.length - 1];
    mesh.geometry.computeBoundingBox();
    const p = v.toScreen(mesh.geometry.boundingBox.getCenter(mesh.position.clone()).applyMatrix4(mesh.matrixWorld));
    const hit = v.pickMesh(p.x, p.y);
    return { x: p.x, y: p.y, meshIndex: hit ? hit.meshIndex : -1 };
  });
  assert.ok(target.meshIndex >= 0, 'a plate lies under the point');
  await popup.mouse.click(target.x, target.y);
  await page.waitForFunction((id) => window.Spindrake.state.get('activeSolidId') === id, solids[target.meshIndex], { timeout: 60000 });

  // The page's selection and hover follow into the window.
  await popup.waitForFunction((id) => window.SpindrakeOverviewWindow.snapshot().activeSolidId === id, solids[target.meshIndex], { timeout: 60000 });
  await page.evaluate((id) => window.hoverSolid(id), solids[0]);
  await popup.waitForFunction(() => window.Spindrake.state.get('cadViewers').hovered === 0, null, { timeout: 60000 });

  await popup.close();
  await page.waitForFunction(() => document.getElementById('btn-overview-window').getAttribute('aria-pressed') === 'false', null, { timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => window.SpindrakeErrors.getHistory().map((r) => r.message || JSON.stringify(r))), []);
  assert.deepEqual(problems, []);
  await context.close();
});
