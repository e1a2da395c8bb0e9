// Arranging the nest by hand and the remnant photo tool, in headless
// Chromium on the application's own session pages against the stand-in
// engine: a flat part dragged across the sheet shows its collisions and
// bounds while it moves and is sent as one placement override; a short move
// is a click; the transform bar turns a part; a tube piece is reordered and
// rolled from its bar; a remnant photo is traced, applied to the flat nest
// and cleared, each refreshing the panel. Screenshots go to
// SPINDRAKE_TEST_OUTPUT (CTest sets it).
//
// The fixture (tests/pack_browser/pack_panel_fixture.cpp) forwards to the
// application and tells what the stand-in engine last received.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { settled } from './page_time.mjs';

const FLAT = 'fx-ex-flat-showcase';
const TUBE = 'fx-ex-headache-rack';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'pack_interact');

const fx = useFixtureServer('PACK_PANEL_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

// What the stand-in engine last received on a route, or null.
async function engineLast(method, enginePath) {
  const res = await fetch(`${fx.control}/__fixture/last-request?method=${method}&path=${encodeURIComponent(enginePath)}`);
  return res.status === 200 ? JSON.parse(await res.text()) : null;
}

async function openPack(context, session, ready) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/\/cad$|favicon/.test(msg.location()?.url ?? '')) problems.push(`console: ${msg.text()}`);
  });
  // Every pack update the page sends, with its body.
  const puts = [];
  page.on('request', (req) => {
    if (req.method() === 'PUT' && new URL(req.url()).pathname === `/process/${session}/pack`) puts.push(req);
  });
  await page.goto(`${fx.base}/process/${session}`, { waitUntil: 'load' });
  await page.waitForSelector('#center-tab-pack', { timeout: 15000 });
  await page.click('#center-tab-pack');
  await page.waitForSelector(ready, { state: 'visible', timeout: 15000 });
  return { page, problems, puts };
}

const part = (page, index) => page.locator(`#flat-sheet-svg .sheet-part-group[data-entry-index="${index}"]`);
const hasClass = (page, index, name) => part(page, index).evaluate((g, n) => g.classList.contains(n), name);

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// Screen pixels per millimetre of the sheet drawing.
function scaleOf(page) {
  return page.evaluate(() => {
    const svg = document.getElementById('flat-sheet-svg');
    const vb = svg.getAttribute('viewBox').split(/\s+/).map(Number);
    const r = svg.getBoundingClientRect();
    return Math.min(r.width / vb[2], r.height / vb[3]);
  });
}

test('a flat part dragged across the sheet shows live conflicts and is sent as one override', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems, puts } = await openPack(context, FLAT, '#flat-sheet-svg .sheet-part-group');
  const before = await part(page, 1).evaluate((g) => ({ x: Number(g.dataset.bboxMinX), y: Number(g.dataset.bboxMinY), name: g.dataset.partName }));
  const k = await scaleOf(page);
  const start = await centre(part(page, 1).locator('.sheet-part-shape'));

  // 3 px is a click: it opens the part, and sends nothing.
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 3, start.y);
  await page.mouse.up();
  await page.waitForSelector('#center-view-part:not([hidden])');
  assert.equal(puts.length, 0, 'a click sends no pack update');
  await page.click('#center-tab-pack');
  await page.waitForSelector('#flat-sheet-svg', { state: 'visible' });

  // Onto the part beside it: both show the collision while the pointer moves.
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 4, start.y);
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="1"]').classList.contains('is-dragging'));
  await page.mouse.move(start.x - 100 * k, start.y, { steps: 4 });
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="0"]').classList.contains('has-collision'));
  assert.ok(await hasClass(page, 1, 'has-collision'));
  assert.equal(await page.locator('#pack-collision-badge').isVisible(), true);
  await page.screenshot({ path: path.join(outDir, 'flat-drag-collision.png') });
  // Past the top of the sheet: out of bounds, and the neighbour is clear again.
  await page.mouse.move(start.x + 300 * k, start.y - 1200 * k, { steps: 4 });
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="1"]').classList.contains('is-out-of-bounds'));
  assert.equal(await hasClass(page, 0, 'has-collision'), false);
  // Into free sheet, and let go.
  const dx = 1000;
  const dy = 500;
  await page.mouse.move(start.x + dx * k, start.y - dy * k, { steps: 4 });
  await page.waitForFunction(() => !document.querySelector('.sheet-part-group[data-entry-index="1"]').classList.contains('is-out-of-bounds'));
  assert.equal(await page.locator('#pack-collision-badge').isVisible(), false);
  const answered = page.waitForResponse((res) => res.request().method() === 'PUT' && new URL(res.url()).pathname === `/process/${FLAT}/pack`);
  await page.mouse.up();
  assert.equal((await answered).status(), 200);
  await settled(page);
  assert.equal(puts.length, 1, 'one pack update for the drag');

  const body = JSON.parse(puts[0].postData());
  assert.equal(puts[0].headers()['content-type'], 'application/json');
  assert.equal(body.entry_overrides.length, 1);
  const o = body.entry_overrides[0];
  assert.equal(o.entry_index, 1);
  assert.equal(o.stick_index, 0);
  assert.equal(o.solid_id, await part(page, 1).getAttribute('data-solid-id'));
  assert.ok(Math.abs(o.manual_x - (before.x + dx)) < 3 / k, `manual_x ${o.manual_x}`);
  assert.ok(Math.abs(o.manual_y - (before.y + dy)) < 3 / k, `manual_y ${o.manual_y}`);
  assert.equal(o.manual_x, Math.round(o.manual_x * 100) / 100, 'two decimals');
  assert.deepEqual([o.manual_rotation, o.is_flipped_x, o.is_flipped_y], [0, false, false]);
  const engine = await engineLast('PUT', `/v1/process/${FLAT}/pack`);
  assert.equal(engine.entry_overrides[0].manual_x, o.manual_x);

  // The new panel has the part where it was dropped, and the drop did not open it.
  await page.waitForFunction((x) => Number(document.querySelector('.sheet-part-group[data-entry-index="1"]').dataset.bboxMinX) === x, o.manual_x);
  assert.equal(await part(page, 1).getAttribute('data-manually-placed'), 'true');
  assert.equal(await page.locator('#center-view-pack').isVisible(), true);
  assert.equal(await page.locator('#flat-sheet-hud > [data-pack-reset-layout]').isEnabled(), true);
  await page.screenshot({ path: path.join(outDir, 'flat-drag-dropped.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('in move mode a part is selected, and the transform bar turns, types and resets it', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems, puts } = await openPack(context, FLAT, '#flat-sheet-svg .sheet-part-group');
  await page.click('#flat-sheet-hud [data-pack-mode="move"]');
  assert.equal(await page.locator('#flat-sheet-svg-wrap').getAttribute('data-sheet-mode'), 'move');
  await part(page, 2).locator('.sheet-part-shape').click();
  await page.waitForSelector('#pack-transform-bar:not([hidden])');
  assert.match(await page.locator('#pack-transform-bar .pack-transform-title').textContent(), /^Selected Part: round-flange \(#3\)$/);
  assert.equal(await page.locator('#center-view-pack').isVisible(), true, 'selecting does not open the part');
  assert.equal(puts.length, 0);

  const sent = async (action) => {
    const n = puts.length;
    const answered = page.waitForResponse((res) => res.request().method() === 'PUT');
    await action();
    await answered;
    assert.equal(puts.length, n + 1);
    return JSON.parse(puts[n].postData()).entry_overrides[0];
  };
  const turned = await sent(() => page.click('#pack-transform-bar [data-rotate="15"]'));
  assert.equal(turned.manual_rotation, 15);
  assert.equal(turned.entry_index, 2);
  await page.waitForFunction(() => /\(15°\)/.test(document.querySelector('.sheet-part-group[data-entry-index="2"] .sheet-part-name').textContent));
  // The selection outlives the new panel.
  await page.waitForSelector('#pack-transform-bar:not([hidden])');
  assert.equal(await page.locator('#pack-transform-rot').inputValue(), '15');
  const quarter = await sent(() => page.click('#pack-transform-bar [data-rotate="90"]'));
  assert.equal(quarter.manual_rotation, 105);
  await page.waitForFunction(() => document.getElementById('pack-transform-rot')?.value === '105');

  const typed = await sent(async () => {
    await page.fill('#pack-transform-x', '1500');
    await page.press('#pack-transform-x', 'Tab');
  });
  assert.equal(typed.manual_x, 1500);
  assert.equal(typed.manual_rotation, 105, 'the rotation goes along unchanged');

  // A blank X sends nothing and says why.
  const n = puts.length;
  await page.fill('#pack-transform-y', '');
  await page.press('#pack-transform-y', 'Tab');
  await page.waitForSelector('#pack-interaction-status:not([hidden])');
  assert.equal(puts.length, n);
  assert.notEqual(await page.locator('#pack-transform-y').inputValue(), '', 'the field shows the part\'s place again');
  await page.screenshot({ path: path.join(outDir, 'flat-transform-bar.png') });

  const reset = page.waitForRequest((req) => req.method() === 'PUT');
  await page.click('#flat-sheet-hud > [data-pack-reset-layout]');
  assert.deepEqual(JSON.parse((await reset).postData()), { reset_layout: true });
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="2"]')?.dataset.manuallyPlaced === 'false');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a tube piece is moved, rolled and spaced from its bar, which stays on it', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems, puts } = await openPack(context, TUBE, '#stick-piece-strip .stick-piece-pill');
  const names = () => page.locator('#stick-piece-strip .stick-piece-pill').evaluateAll((els) => els.map((e) => e.dataset.partName));
  const order = await names();
  assert.equal(order.length, 4);
  const last = page.locator('#stick-piece-strip .stick-piece-pill').nth(3);
  const lastIndex = Number(await last.getAttribute('data-entry-index'));
  await last.click();
  const title = page.locator('#stick-selected-bar .stick-selected-title');
  assert.equal(await title.textContent(), `#4 of 4 • ${order[3]}`);
  assert.equal(await page.locator('#stick-selected-bar [data-move="1"]').isDisabled(), true, '▶ on the last piece');
  assert.equal(await page.locator('#stick-selected-bar [data-move="-1"]').isDisabled(), false);

  const sent = async (selector) => {
    const n = puts.length;
    const answered = page.waitForResponse((res) => res.request().method() === 'PUT' && new URL(res.url()).pathname === `/process/${TUBE}/pack`);
    await page.click(selector);
    assert.equal((await answered).status(), 200);
    return JSON.parse(puts[n].postData()).entry_overrides[0];
  };
  const moved = await sent('#stick-selected-bar [data-move="-1"]');
  assert.deepEqual([moved.entry_index, moved.stick_order_index], [lastIndex, 2]);
  await page.waitForFunction((want) => document.querySelector('#stick-selected-bar .stick-selected-title')?.textContent === want,
    `#3 of 4 • ${order[3]}`);
  assert.deepEqual(await names(), [order[0], order[1], order[3], order[2]]);

  const rolled = await sent('#stick-selected-bar [data-roll="15"]');
  assert.equal(rolled.roll_offset_deg, 15);
  await page.waitForFunction(() => document.querySelector('#stick-selected-bar .stick-selected-roll')?.textContent === '15°');
  assert.match(await page.locator('#stick-orientation-torch-face').textContent(), /#3 Rolled \+15° → 345° UP$/);

  // The seam buttons change the session setting. The gap's answer is held
  // until after the seam click: its card, rendered before the change, does
  // not put the old seam back.
  const isPackPut = (req) => req.method() === 'PUT' && new URL(req.url()).pathname === `/process/${TUBE}/pack`;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const packRoute = `**/process/${TUBE}/pack?**`;
  await page.route(packRoute, async (route) => {
    if (isPackPut(route.request())) { await held; }
    await route.continue();
  });
  const gapSent = page.waitForRequest(isPackPut);
  await page.click('#stick-selected-bar [data-gap="-1"]');
  const gap = JSON.parse((await gapSent).postData()).entry_overrides[0];
  assert.equal(gap.inter_part_gap_mm, 2, 'the pack spacing of 3 mm less 1');

  const settings = page.waitForRequest((req) => req.method() === 'PUT' && new URL(req.url()).pathname === `/process/${TUBE}/settings`);
  await page.click('#stick-profile-orientation-card [data-weld-seam-angle="180"]');
  assert.deepEqual(JSON.parse((await settings).postData()), { weld_seam_angle_deg: 180 });
  await page.evaluate(() => { document.getElementById('stick-profile-orientation-card').__beforeGap = true; });
  const gapAnswered = page.waitForResponse((res) => isPackPut(res.request()));
  release();
  assert.equal((await gapAnswered).status(), 200);
  await page.unroute(packRoute);
  await page.waitForFunction(() => {
    const card = document.getElementById('stick-profile-orientation-card');
    return card && !card.__beforeGap && /Seam @ 180°/.test(card.querySelector('.orientation-seam-badge')?.textContent || '');
  });
  const engine = await engineLast('PUT', `/v1/process/${TUBE}/settings`);
  assert.equal(engine.weld_seam_angle_deg ?? engine.settings?.weld_seam_angle_deg, 180);
  await page.screenshot({ path: path.join(outDir, 'tube-selected-piece.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a tube piece turns end for end and back, and its gap steps down to zero and stays there', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems, puts } = await openPack(context, TUBE, '#stick-piece-strip .stick-piece-pill');
  const pill = page.locator('#stick-piece-strip .stick-piece-pill').nth(1);
  const index = Number(await pill.getAttribute('data-entry-index'));
  await pill.click();
  const flip = page.locator('#stick-selected-bar [data-flip-end]');
  const gapField = page.locator('#stick-selected-bar .stick-selected-gap');
  assert.equal(await flip.getAttribute('aria-pressed'), 'false');
  const sent = async (selector) => {
    const n = puts.length;
    const answered = page.waitForResponse((res) => res.request().method() === 'PUT' && new URL(res.url()).pathname === `/process/${TUBE}/pack`);
    await page.click(selector);
    assert.equal((await answered).status(), 200);
    assert.equal(puts.length, n + 1);
    return JSON.parse(puts[n].postData()).entry_overrides[0];
  };
  const pillOf = () => page.locator(`#stick-piece-strip .stick-piece-pill[data-entry-index="${index}"]`);

  const turned = await sent('#stick-selected-bar [data-flip-end]');
  assert.deepEqual([turned.entry_index, turned.is_flipped_x], [index, true]);
  await page.waitForFunction(() => document.querySelector('#stick-selected-bar [data-flip-end]')?.getAttribute('aria-pressed') === 'true');
  assert.equal(await pillOf().getAttribute('data-flipped-x'), 'true');
  assert.match(await pillOf().textContent(), / ⇄/);
  assert.equal(await page.locator(`#stick-track .stick-seg-part[data-entry-index="${index}"] .stick-marker[title="End-for-end"]`).count(), 1);
  const back = await sent('#stick-selected-bar [data-flip-end]');
  assert.equal(back.is_flipped_x, false);
  await page.waitForFunction(() => document.querySelector('#stick-selected-bar [data-flip-end]')?.getAttribute('aria-pressed') === 'false');
  assert.doesNotMatch(await pillOf().textContent(), /⇄/);

  // From the pack spacing of 3 mm down by 1 mm a step; below zero it stays 0.
  for (const want of [2, 1, 0, 0]) {
    const gap = await sent('#stick-selected-bar [data-gap="-1"]');
    assert.equal(gap.inter_part_gap_mm, want);
    await page.waitForFunction((w) => document.querySelector('#stick-selected-bar .stick-selected-gap')?.value === String(w), want)
      .catch(async () => assert.fail(`gap ${want}: the field shows ${await gapField.inputValue()}, the pill ${await pillOf().getAttribute('data-inter-part-gap-mm')}`));
    assert.equal(await pillOf().getAttribute('data-inter-part-gap-mm'), String(want));
  }
  // A typed gap below zero is taken as zero; a blank one sends nothing and says so.
  let n = puts.length;
  await gapField.fill('-4');
  const answered = page.waitForResponse((res) => res.request().method() === 'PUT');
  await gapField.press('Tab');
  await answered;
  assert.equal(JSON.parse(puts[n].postData()).entry_overrides[0].inter_part_gap_mm, 0);
  n = puts.length;
  await page.waitForFunction(() => document.querySelector('#stick-selected-bar .stick-selected-gap')?.value === '0');
  await gapField.fill('');
  await gapField.press('Tab');
  await page.waitForSelector('#pack-interaction-status:not([hidden])');
  assert.equal(puts.length, n);
  assert.equal(await gapField.inputValue(), '0', 'the field shows the piece\'s gap again');
  await page.screenshot({ path: path.join(outDir, 'tube-gap-zero.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a selected flat part flips horizontally and vertically from the transform bar', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems, puts } = await openPack(context, FLAT, '#flat-sheet-svg .sheet-part-group');
  await page.click('#flat-sheet-hud [data-pack-mode="move"]');
  await part(page, 1).locator('.sheet-part-shape').click();
  await page.waitForSelector('#pack-transform-bar:not([hidden])');
  const sent = async (selector) => {
    const n = puts.length;
    const answered = page.waitForResponse((res) => res.request().method() === 'PUT');
    await page.click(selector);
    assert.equal((await answered).status(), 200);
    return JSON.parse(puts[n].postData()).entry_overrides[0];
  };
  const flipped = (axis) => part(page, 1).getAttribute(`data-flipped-${axis}`);
  const h = await sent('#pack-transform-bar [data-flip="x"]');
  assert.deepEqual([h.entry_index, h.is_flipped_x, h.is_flipped_y], [1, true, false]);
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="1"]')?.dataset.flippedX === 'true');
  const v = await sent('#pack-transform-bar [data-flip="y"]');
  assert.deepEqual([v.is_flipped_x, v.is_flipped_y], [true, true], 'the other flip goes along unchanged');
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="1"]')?.dataset.flippedY === 'true');
  const again = await sent('#pack-transform-bar [data-flip="x"]');
  assert.deepEqual([again.is_flipped_x, again.is_flipped_y], [false, true]);
  await page.waitForFunction(() => document.querySelector('.sheet-part-group[data-entry-index="1"]')?.dataset.flippedX === 'false');
  assert.equal(await flipped('y'), 'true');
  await page.screenshot({ path: path.join(outDir, 'flat-flipped.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

// A photo of an offcut: bright steel on dark slats, with a black marker at
// each corner of the plate and a hole cut in it.
function drawRemnantPhoto(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 1600;
    c.height = 1200;
    const g = c.getContext('2d');
    g.fillStyle = 'rgb(90,90,90)';
    g.fillRect(0, 0, 1600, 1200);
    g.fillStyle = 'rgb(225,225,225)';
    g.fillRect(200, 160, 1200, 880);
    g.fillStyle = 'rgb(90,90,90)';
    g.fillRect(700, 500, 200, 160);
    g.fillStyle = '#000';
    for (const [x, y] of [[200, 160], [1400, 160], [1400, 1040], [200, 1040]]) {
      g.beginPath();
      g.arc(x, y, 14, 0, Math.PI * 2);
      g.fill();
    }
    return c.toDataURL('image/png').split(',')[1];
  });
}

test('a remnant photo is traced, applied to the flat nest and cleared, each refreshing the panel', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, problems } = await openPack(context, FLAT, '#flat-sheet-svg .sheet-part-group');
  const photo = path.join(outDir, 'remnant-photo.png');
  fs.writeFileSync(photo, Buffer.from(await drawRemnantPhoto(page), 'base64'));

  await page.evaluate(() => window.openRemnantPhotoModal());
  await page.waitForSelector('#remnant-photo-modal.open');
  // The spans start from the sheet of the nest.
  assert.equal(await page.locator('#remnant-span-width').inputValue(), '2500');
  assert.equal(await page.locator('#remnant-extract-btn').isDisabled(), true, 'nothing to trace yet');
  await page.fill('#remnant-span-width', '600');
  await page.fill('#remnant-span-height', '400');
  await page.setInputFiles('#remnant-photo-file', photo);
  await page.waitForFunction(() => document.getElementById('remnant-photo-size').textContent === '1024 × 768 px');
  assert.equal(await page.locator('#remnant-photo-status').textContent(), '4 Fiducials Detected (WASM)');

  // Moving a pin makes the corners the user's.
  const pin = await page.evaluate(() => {
    const c = document.getElementById('remnant-photo-canvas');
    const r = c.getBoundingClientRect();
    const tl = window.SpindrakeRemnantPhoto.getState().corners[0];
    return { x: r.left + tl.x * r.width / c.width, y: r.top + tl.y * r.height / c.height };
  });
  await page.mouse.move(pin.x, pin.y);
  await page.mouse.down();
  await page.mouse.move(pin.x + 6, pin.y + 4, { steps: 3 });
  await page.mouse.up();
  assert.equal(await page.locator('#remnant-photo-status').textContent(), 'Manual Quad (Pin TL adjusted)');
  await page.screenshot({ path: path.join(outDir, 'remnant-photo-quad.png') });

  const traced = page.waitForRequest((req) => new URL(req.url()).pathname === '/api/remnants/from-photo');
  await page.click('#remnant-extract-btn');
  const request = JSON.parse((await traced).postData());
  assert.deepEqual([request.width, request.height, request.auto_fiducials, request.manual_threshold, request.px_per_mm],
    [1024, 768, false, -1, 1]);
  assert.equal(request.manual_corners_px.length, 8);
  assert.deepEqual([request.span_width_mm, request.span_height_mm, request.edge_margin_mm], [600, 400, 6]);
  assert.equal(Buffer.from(request.gray_base64, 'base64').length, 1024 * 768);
  await page.waitForSelector('#remnant-results:not([hidden])');
  assert.equal(await page.locator('#remnant-feedback').textContent(), 'Remnant geometry extracted successfully.');
  assert.equal(await page.locator('#remnant-result-voids').textContent(), '1');
  assert.equal(await page.locator('#remnant-result-dims').textContent(), '588.0 × 388.0 mm');
  assert.equal(await page.locator('#remnant-preview-canvas').isVisible(), true);
  await page.screenshot({ path: path.join(outDir, 'remnant-photo-traced.png') });

  // Apply: the outline goes to the pack, the dialog closes and the panel comes back with it.
  const refreshed = page.waitForResponse((res) => res.request().method() === 'GET' && new URL(res.url()).pathname === `/process/${FLAT}/pack`);
  const applied = page.waitForResponse((res) => new URL(res.url()).pathname === `/process/${FLAT}/pack/remnant`);
  await page.click('#remnant-apply-btn');
  assert.equal((await applied).status(), 200);
  await refreshed;
  await page.waitForSelector('#hud-remnant-status-chip:not([hidden])');
  assert.equal(await page.locator('#remnant-photo-modal').isVisible(), false);
  assert.match(await page.locator('#hud-remnant-status-chip').textContent(), /✂ Remnant Active \(1 voids\)/);
  assert.equal(await page.locator('#flat-sheet-svg .sheet-remnant-boundary').count(), 1);
  assert.equal(await page.locator('#flat-sheet-svg .sheet-void').count(), 1);
  const stored = await engineLast('PUT', `/v1/process/${FLAT}/pack`);
  assert.equal(stored.sheet_boundary.length, 4);
  assert.equal(stored.sheet_voids.length, 1);
  await page.screenshot({ path: path.join(outDir, 'remnant-applied.png') });

  // Clear from the chip: empty lists go out, and the panel loses the outline.
  const cleared = page.waitForResponse((res) => new URL(res.url()).pathname === `/process/${FLAT}/pack/remnant`);
  const again = page.waitForResponse((res) => res.request().method() === 'GET' && new URL(res.url()).pathname === `/process/${FLAT}/pack`);
  await page.click('#hud-remnant-status-chip .pack-chip-x');
  assert.deepEqual(JSON.parse((await cleared).request().postData()), { sheet_boundary: [], sheet_voids: [] });
  await again;
  await page.waitForFunction(() => !document.getElementById('hud-remnant-status-chip') && !document.querySelector('.sheet-remnant-boundary'));
  const emptied = await engineLast('PUT', `/v1/process/${FLAT}/pack`);
  assert.deepEqual([emptied.sheet_boundary, emptied.sheet_voids], [[], []]);
  await page.screenshot({ path: path.join(outDir, 'remnant-cleared.png') });
  assert.deepEqual(problems, []);
  await context.close();
});
