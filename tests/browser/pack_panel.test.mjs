// The nesting pack panel of a stand-in fixture tube in headless Chromium:
// a single-stick pack shows neither pager nor ZIP link; with imperial units
// the panel shows inches, and typing 2 into Gap sends 50.8 mm to the engine.
//
// The fixture (tests/pack_browser/pack_panel_fixture.cpp) forwards to the
// application and tells what the stand-in engine last received.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'pack_panel');

const fx = useFixtureServer('PACK_PANEL_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

async function openPackPanel(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load' });
  await page.waitForSelector('#workspace .session-solid', { timeout: 15000 });
  await page.click('#center-tab-pack');
  await page.waitForSelector('#pack-panel #stick-track', { state: 'visible', timeout: 15000 });
  return { page, problems };
}

test('a single-stick pack shows its track without pager or ZIP link', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const { page, problems } = await openPackPanel(context);
  const state = await page.evaluate(() => ({
    sticks: JSON.parse(document.getElementById('pack-sticks-json').textContent).length,
    pager: document.querySelectorAll('#pack-pager').length,
    zip: document.querySelectorAll('#pack-zip-link, a[href$="/pack/download.zip"]').length,
    badge: document.getElementById('pack-count-badge').textContent,
    segments: document.querySelectorAll('#stick-track .stick-seg-part').length,
    published: Array.isArray(window.Spindrake.state.get('packSticks')) && Array.isArray(window.Spindrake.state.get('packParts')),
  }));
  assert.equal(state.sticks, 1);
  assert.equal(state.pager, 0);
  assert.equal(state.zip, 0);
  assert.match(state.badge, /Pieces • 1 Stick$/);
  assert.ok(state.segments >= 1, 'the track shows the placed pieces');
  assert.ok(state.published);
  assert.deepEqual(problems, []);
  await page.screenshot({ path: path.join(outDir, 'pack-panel-single-stick.png'), fullPage: true });
  await context.close();
});

test('with imperial units, typing 2 into Gap sends part_spacing 50.8 mm', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const { page, problems } = await openPackPanel(context);

  await page.evaluate(() => window.SpindrakeUnits.setActiveUnits('in'));
  const gap = page.locator('#pack-panel input[name="part_spacing"]');
  assert.equal(await gap.evaluate((el) => el.closest('label').querySelector('[data-unit="len"]').textContent), 'in');

  const sent = page.waitForRequest((req) => req.method() === 'PUT' && new URL(req.url()).pathname === `/process/${SESSION}/pack`);
  const answered = page.waitForResponse((res) => res.request().method() === 'PUT' && new URL(res.url()).pathname === `/process/${SESSION}/pack`);
  await gap.fill('2');
  await gap.dispatchEvent('change');
  const req = await sent;
  const params = new URLSearchParams(req.postData() || new URL(req.url()).search);
  assert.equal(params.get('part_spacing'), '50.8');
  assert.equal((await answered).status(), 200);

  const engine = await (await fetch(`${fx.control}/__fixture/last-pack-update?id=${SESSION}`)).json();
  const options = engine.options || engine;
  assert.equal(options.part_spacing, 50.8);

  // The new panel holds the engine's millimetres and shows them in inches.
  await page.waitForFunction(() => document.getElementById('stick-track')?.getAttribute('data-part-spacing') === '50.8');
  assert.equal(await page.locator('#pack-panel input[name="part_spacing"]').inputValue(), '2');
  assert.deepEqual(problems, []);
  await page.screenshot({ path: path.join(outDir, 'pack-panel-imperial.png'), fullPage: true });
  await context.close();
});
