// The remnant photo tool over the gRPC road, the one the application takes
// when it starts the engine itself, in headless Chromium on the
// application's own session page against the stand-in engine: the corners
// placed in the dialog and the spans between them reach the engine, so the
// traced outline has the size of the spans (a request of the scale alone
// made spans of 2500 x 1250 mm an outline of the photo's pixel count).
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
//
// The fixture (tests/pack_browser/pack_panel_fixture.cpp, started with
// SPINDRAKE_FIXTURE_GRPC=1) tells what the stand-in engine last received.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const FLAT = 'fx-ex-flat-showcase';
const PHOTO_CALL = '/spindrake.v1.GeometryService/ExtractRemnantFromPhoto';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'remnant_photo_grpc');

const fx = useFixtureServer('PACK_PANEL_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

// The protobuf JSON of the last gRPC request of that call the engine got.
async function engineGot(call) {
  const res = await fetch(`${fx.control}/__fixture/last-request?method=POST&path=${encodeURIComponent(call)}`);
  assert.equal(res.status, 200, `the engine got ${call}`);
  return JSON.parse(await res.text());
}

// An offcut photographed on dark slats, a marker at each corner of the plate.
function drawPhoto(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 1200;
    c.height = 900;
    const g = c.getContext('2d');
    g.fillStyle = 'rgb(80,80,80)';
    g.fillRect(0, 0, 1200, 900);
    g.fillStyle = 'rgb(230,230,230)';
    g.fillRect(100, 150, 1000, 500);
    g.fillStyle = '#000';
    for (const [x, y] of [[100, 150], [1100, 150], [1100, 650], [100, 650]]) {
      g.beginPath();
      g.arc(x, y, 12, 0, Math.PI * 2);
      g.fill();
    }
    return c.toDataURL('image/png').split(',')[1];
  });
}

test('over gRPC the traced remnant has the size of the spans between the placed corners', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.goto(`${fx.base}/process/${FLAT}`, { waitUntil: 'load' });
  await page.click('#center-tab-pack');
  await page.waitForSelector('#flat-sheet-svg .sheet-part-group', { state: 'visible' });
  const photo = path.join(outDir, 'offcut.png');
  fs.writeFileSync(photo, Buffer.from(await drawPhoto(page), 'base64'));

  await page.evaluate(() => window.openRemnantPhotoModal());
  await page.waitForSelector('#remnant-photo-modal.open');
  const spanWidth = Number(await page.locator('#remnant-span-width').inputValue());
  const spanHeight = Number(await page.locator('#remnant-span-height').inputValue());
  assert.deepEqual([spanWidth, spanHeight], [2500, 1250], 'the spans start from the sheet of the nest');
  await page.setInputFiles('#remnant-photo-file', photo);
  await page.waitForFunction(() => document.getElementById('remnant-photo-size').textContent === '1024 × 768 px');

  const extract = async () => {
    const answered = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/remnants/from-photo');
    await page.click('#remnant-extract-btn');
    assert.equal((await answered).status(), 200);
    await page.waitForFunction(() => document.getElementById('remnant-feedback').textContent === 'Remnant geometry extracted successfully.');
    return page.locator('#remnant-result-dims').textContent();
  };

  // A span that is no length is sent as the dialog's own 600 mm.
  await page.fill('#remnant-span-width', '0');
  assert.equal(await extract(), '588.0 × 1238.0 mm');
  assert.equal((await engineGot(PHOTO_CALL)).spanWidthMm, 600);

  await page.fill('#remnant-span-width', String(spanWidth));
  assert.equal(await extract(), '2488.0 × 1238.0 mm', 'the spans less the 6 mm edge margin');
  const sent = await engineGot(PHOTO_CALL);
  assert.equal(sent.manualCornersPx.length, 8, 'the placed corners went to the engine');
  assert.deepEqual([sent.spanWidthMm, sent.spanHeightMm], [2500, 1250]);
  // The scale is the corners' (the page itself always says 1 px per mm).
  const corners = await page.evaluate(() => window.SpindrakeRemnantPhoto.getState().corners);
  const across = (corners[1].x - corners[0].x) / 2500;
  assert.ok(Math.abs(sent.pxPerMm - across) / across < 0.05, `px per mm ${sent.pxPerMm}, corners give ${across}`);
  await page.screenshot({ path: path.join(outDir, 'remnant-traced-grpc.png') });

  // Applied, the outline the nest gets is that size.
  const applied = page.waitForRequest((req) => new URL(req.url()).pathname === `/process/${FLAT}/pack/remnant`);
  await page.click('#remnant-apply-btn');
  const outline = JSON.parse((await applied).postData()).sheet_boundary;
  assert.deepEqual([Math.min(...outline.map((p) => p.x)), Math.max(...outline.map((p) => p.x))], [6, 2494]);
  await page.waitForSelector('#hud-remnant-status-chip:not([hidden])');
  await page.waitForSelector('#flat-sheet-svg .sheet-remnant-boundary');
  await page.screenshot({ path: path.join(outDir, 'remnant-applied-grpc.png') });
  assert.deepEqual(problems, []);
  await context.close();
});
