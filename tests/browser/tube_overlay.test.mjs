// The tube-wrap overlay card of a fixture tube's session page in headless
// Chromium, against the application and the stand-in engine: the card
// opens, refuses to apply without a drawing, shows the engine's refusal of
// a file that is no drawing, wraps an SVG (the workspace reloads with the
// overlay, the card keeps its file and controls) and clears it again.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const SESSION = 'fx-round-tube';
const ENGINE_PATH = `/v1/process/${SESSION}/wrap-overlay`;
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'tube_overlay');
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="60" height="30"><circle cx="30" cy="15" r="10"/></svg>';

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

async function lastEngineRequest(method) {
  const res = await fetch(`${fx.control}/__test/last-request?method=${method}&path=${encodeURIComponent(ENGINE_PATH)}`);
  return res.status === 200 ? res.json() : null;
}

async function statusLine(page) {
  return page.evaluate(() => {
    const el = document.getElementById('tube-overlay-status');
    return { text: el.textContent, ok: el.classList.contains('is-ok'), error: el.classList.contains('is-error') };
  });
}

test('apply and clear a wrapped SVG from the session page', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // The fixture sessions carry no model: the viewer's CAD request answers
    // 404. The refused text file is logged by the browser too; the status
    // line is checked for every overlay request.
    if (msg.type() === 'error' && !/\/(cad|wrap-overlay)$/.test(msg.location()?.url ?? '')) problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load' });
  await page.waitForSelector('#btn-toggle-tube-overlay', { timeout: 15000 });

  // The card opens from its button.
  assert.equal(await page.locator('#tube-wrap-overlay-card').isVisible(), false);
  await page.click('#btn-toggle-tube-overlay');
  assert.equal(await page.locator('#tube-wrap-overlay-card').isVisible(), true);
  assert.equal(await page.getAttribute('#btn-toggle-tube-overlay', 'aria-expanded'), 'true');
  assert.equal(await page.locator('#tube-overlay-filename').textContent(), 'No file selected');
  assert.equal(await page.locator('#tube-overlay-offset-x').isDisabled(), true, 'centred: no offset');

  // Nothing chosen yet.
  await page.click('#btn-apply-tube-overlay');
  assert.deepEqual(await statusLine(page), { text: 'Choose a .dxf or .svg file first', ok: false, error: true });
  assert.equal(await lastEngineRequest('POST'), null, 'nothing reached the engine');
  await page.screenshot({ path: path.join(outDir, 'overlay-no-file.png'), fullPage: true });

  // A file that is no drawing: the engine's refusal is shown.
  await page.setInputFiles('#tube-overlay-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a drawing') });
  await page.waitForFunction(() => document.getElementById('tube-overlay-filename').textContent === 'notes.txt');
  await page.click('#btn-apply-tube-overlay');
  await page.waitForFunction(() => document.getElementById('tube-overlay-status').classList.contains('is-error'));
  assert.deepEqual(await statusLine(page), { text: 'overlay file must be a .dxf or .svg drawing', ok: false, error: true });
  await page.screenshot({ path: path.join(outDir, 'overlay-refused.png'), fullPage: true });

  // The drawing, off centre, at a clock angle, scribed.
  await page.setInputFiles('#tube-overlay-file', { name: 'logo.svg', mimeType: 'image/svg+xml', buffer: Buffer.from(SVG) });
  await page.waitForFunction(() => document.getElementById('tube-overlay-filename').textContent === 'logo.svg');
  assert.match(await page.getAttribute('#btn-apply-tube-overlay', 'class'), /is-primary/);
  await page.uncheck('#tube-overlay-center-x');
  assert.equal(await page.locator('#tube-overlay-offset-x').isDisabled(), false);
  await page.fill('#tube-overlay-offset-x', '25.5');
  await page.fill('#tube-overlay-angle-a', '90');
  await page.selectOption('#tube-overlay-process-mode', 'force_scribe');
  await page.selectOption('#tube-overlay-scale-mode', 'stretch_to_circumference');
  await page.check('#tube-overlay-swap-xy');
  await page.click('#btn-apply-tube-overlay');
  // The workspace reloads with the overlay on the part.
  await page.waitForSelector('#tube-overlay-applied', { timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('tube-overlay-status').textContent === 'Wrapped!'
    && document.getElementById('tube-overlay-status').classList.contains('is-ok'));
  assert.deepEqual(await statusLine(page), { text: 'Wrapped!', ok: true, error: false });

  const sent = await lastEngineRequest('POST');
  assert.ok(sent, 'the overlay reached the engine');
  assert.deepEqual(JSON.parse(sent.body), {
    solid_id: 'solid-1', filename: 'logo.svg', file_data_base64: Buffer.from(SVG).toString('base64'),
    scale_mode: 'stretch_to_circumference', offset_x_mm: 25.5, center_axial: false, angle_a_deg: 90, swap_xy: true,
    process_mode: 'force_scribe',
  });

  // The fresh card keeps the file, the controls and its open state.
  const card = await page.evaluate(() => ({
    open: !document.getElementById('tube-wrap-overlay-card').hidden,
    file: document.getElementById('tube-overlay-filename').textContent,
    offset: document.getElementById('tube-overlay-offset-x').value,
    centred: document.getElementById('tube-overlay-center-x').checked,
    mode: document.getElementById('tube-overlay-process-mode').value,
    overlays: window.Spindrake.state.get('sessionSolids')[0].features.filter((f) => f.tube_wrap_overlay_id).length,
  }));
  assert.deepEqual(card, { open: true, file: 'logo.svg', offset: '25.50', centred: false, mode: 'force_scribe', overlays: 1 });
  await page.screenshot({ path: path.join(outDir, 'overlay-applied.png'), fullPage: true });

  // Clear: the overlay of this solid goes.
  await page.click('#btn-clear-tube-overlay');
  await page.waitForFunction(() => !document.getElementById('tube-overlay-applied')
    && document.getElementById('tube-overlay-status').textContent === 'Overlay cleared'
    && document.getElementById('tube-overlay-status').classList.contains('is-ok'), null, { timeout: 15000 });
  assert.deepEqual(await statusLine(page), { text: 'Overlay cleared', ok: true, error: false });
  const cleared = await lastEngineRequest('DELETE');
  assert.ok(cleared, 'the clear reached the engine');
  assert.equal(cleared.query, 'solid_id=solid-1');
  assert.equal(await page.evaluate(() => window.Spindrake.state.get('sessionSolids')[0].features.filter((f) => f.tube_wrap_overlay_id).length), 0);
  await page.screenshot({ path: path.join(outDir, 'overlay-cleared.png'), fullPage: true });

  const captured = await page.evaluate(() => (window.SpindrakeErrors ? window.SpindrakeErrors.getHistory() : [])
    .map((r) => r.message || JSON.stringify(r))
    .filter((m) => !/CAD model bytes not found in cache|GET \/process\/[^/]+\/cad$/.test(m)));
  // The page's error reporter notes the one refused request (the text file).
  assert.deepEqual(captured, [`HTTP 400 Bad Request on POST /process/${SESSION}/wrap-overlay`]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a flat session shows no overlay tool', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${fx.base}/process/fx-flat-part`, { waitUntil: 'load' });
  await page.waitForSelector('#workspace', { timeout: 15000 });
  assert.equal(await page.locator('#btn-toggle-tube-overlay').count(), 0);
  await context.close();
});
