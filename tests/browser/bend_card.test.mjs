// The mandrel bender controls of the bent-tube fixture session and its bend
// setup card, in headless Chromium against the application and the stand-in
// engine (tests/session_browser/session_page_fixture.cpp): switching to
// mandrel mode matches a die from the shop library and fills the summary;
// the die dialog refuses a nameless die; the printed card opens in its own
// window with its schedule and schematic and switches units. Screenshots go
// to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const SESSION = 'fx-bent-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'bend_card');
// The fixture sessions carry no model: the viewer's one CAD request answers 404.
const ignored = [/\/favicon\.ico$/, /\/cad$/];

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

function watch(page, problems) {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (ignored.some((re) => re.test(url)) || /CAD model bytes not found|404 .*\/cad$/.test(msg.text())) return;
    problems.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('response', (res) => {
    if (res.status() >= 400 && !ignored.some((re) => re.test(res.url()))) problems.push(`status ${res.status()}: ${res.url()}`);
    if (res.headers()['x-fixture-fallback'] && /bend-mode|lra-card|bender-dies/.test(res.url())) {
      problems.push(`fixture answered ${res.url()}`);
    }
  });
}

const text = (page, sel) => page.locator(sel).evaluate((el) => el.textContent.trim());

test('mandrel mode, the die dialog and the printed bend card', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const problems = [];
  const page = await context.newPage();
  watch(page, problems);
  // A loaded machine can take a while to serve the first page.
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load', timeout: 90000 });
  await page.locator('#btn-bend-mode-mandrel').waitFor({ state: 'visible', timeout: 15000 });
  assert.equal(await page.locator('#mandrel-mode-controls').isHidden(), true);
  assert.equal(await page.locator('#mandrel-lra-summary-panel').isHidden(), true);
  assert.equal(await page.locator('#bend-row-0').isVisible(), true);

  // Mandrel mode: the buttons change before the reply; the reply brings the
  // matched die's card.
  const reply = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/process/${SESSION}/bend-mode`));
  await page.locator('#btn-bend-mode-mandrel').click();
  assert.equal(await page.locator('#btn-bend-mode-mandrel').getAttribute('aria-pressed'), 'true');
  const res = await reply;
  assert.equal(res.status(), 200);
  const sent = JSON.parse(res.request().postData());
  assert.equal(sent.bend_mode, 'mandrel_bender');
  assert.equal(sent.solid_id, 'solid-1');
  assert.equal(sent.die_id, '');
  await page.waitForFunction(() => document.getElementById('mandrel-mode-status').textContent === 'Saved', null, { timeout: 10000 });
  assert.equal(await page.locator('#mandrel-mode-controls').isVisible(), true);
  assert.equal(await page.locator('#bend-row-0').isHidden(), true, 'bend group rows hide in mandrel mode');
  assert.equal(await page.locator('#row-f-bend-1').isHidden(), true, 'relief cut rows hide too');
  const die = await text(page, '#mandrel-lra-die-badge');
  assert.match(die, /OD × 4\.5" CLR/, 'a 38.1 mm tube matches the 1.5" die');
  assert.equal(await text(page, '#mandrel-lra-total-len'), '1357.1 mm');
  assert.equal(await text(page, '#mandrel-lra-initial-clocking'), 'Clock B1 → 180°');
  const firstRow = await page.locator('#mandrel-lra-table-body tr').first().locator('td').allTextContents();
  assert.equal(firstRow[0], 'B1');
  assert.equal(firstRow[2], 'DATUM (Clock 180°)');
  // The die select lists the library and keeps the matched die.
  await page.waitForFunction(() => document.getElementById('mandrel-die-select').options.length > 2, null, { timeout: 10000 });
  const chosen = await page.locator('#mandrel-die-select').inputValue();
  assert.match(chosen, /^die_builtin_round_1_5/);
  await page.screenshot({ path: path.join(outDir, 'mandrel-summary.png'), fullPage: true });

  // The die dialog: the library's built-in dies, and a nameless die refused.
  await page.getByRole('button', { name: 'Manage Dies' }).click();
  await page.locator('#bender-dies-modal').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#bender-dies-table-body tr[data-die-id]').length > 0, null, { timeout: 10000 });
  assert.match(await text(page, '#bender-dies-count-badge'), /^\d+ dies$/);
  await page.getByRole('button', { name: '+ Add Die' }).click();
  await page.locator('#bender-die-form-panel').waitFor({ state: 'visible' });
  await page.getByRole('button', { name: 'Save Die' }).click({ noWaitAfter: true });
  // The browser's own check stops the empty name; the script's says why too.
  await page.evaluate(() => window.saveBenderDie());
  assert.equal(await text(page, '#bender-dies-status-message'), 'Die name is required.');
  await page.screenshot({ path: path.join(outDir, 'bender-dies.png') });
  // A die of the shop's own: saved, listed, offered in the pane's select.
  await page.fill('#die-form-name', 'Shop 38 x 100 <b>');
  await page.fill('#die-form-tube-size', '38.1');
  await page.fill('#die-form-achieved-clr', '0');
  await page.evaluate(() => window.saveBenderDie());
  assert.equal(await text(page, '#bender-dies-status-message'), 'Tube Size and Achieved CLR must be greater than zero.');
  await page.fill('#die-form-achieved-clr', '100');
  await page.selectOption('#die-form-wiper-mode', 'yes');
  await page.fill('#die-form-wiper-rake', '2');
  const created = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/bender-dies'));
  await page.getByRole('button', { name: 'Save Die' }).click();
  const made = await created;
  assert.equal(made.status(), 201);
  const madeDie = (await made.json()).die;
  assert.equal(madeDie.achieved_clr_mm, 100);
  assert.equal(madeDie.wiper_die_required, true);
  await page.waitForFunction(() => document.getElementById('bender-dies-status-message').textContent === 'Die saved.');
  const mine = page.locator(`#bender-dies-table-body tr[data-die-id="${madeDie.id}"]`);
  assert.equal(await mine.locator('td').first().textContent(), 'Shop 38 x 100 <b>');
  assert.equal(await mine.locator('.die-delete-btn').count(), 1);
  await page.keyboard.press('Escape');
  await page.locator('#bender-dies-modal').waitFor({ state: 'hidden' });
  const picked = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/process/${SESSION}/bend-mode`));
  await page.selectOption('#mandrel-die-select', madeDie.id);
  const pickedReq = JSON.parse((await picked).request().postData());
  assert.equal(pickedReq.die_id, madeDie.id);
  assert.equal(pickedReq.bend_mode, 'mandrel_bender');
  await page.waitForFunction((name) => document.getElementById('mandrel-lra-die-badge').textContent === name, 'Shop 38 x 100 <b>', { timeout: 10000 });

  // The printed card opens in a window of its own.
  const [card] = await Promise.all([
    context.waitForEvent('page'),
    page.locator('#btn-print-lra-card').click(),
  ]);
  watch(card, problems);
  await card.waitForLoadState('load');
  assert.equal(new URL(card.url()).pathname, `/process/${SESSION}/lra-card`);
  assert.equal(new URL(card.url()).searchParams.get('solid_id'), 'solid-1');
  assert.equal(await card.title(), 'LRA Setup Card - Roll bar hoop - Spindrake');
  const data = JSON.parse(await card.locator('#lra-card-data').evaluate((el) => el.textContent));
  assert.equal(data.die_name, 'Shop 38 x 100 <b>');
  assert.equal(await text(card, '#lra-die-name'), 'Shop 38 x 100 <b>');
  assert.equal(data.rows.length, 1);
  assert.equal(await text(card, '#lra-total-length'), '1357.1 mm');
  // The script has redrawn the schematic: one bend zone, its start label, the axis.
  await card.waitForFunction(() => document.querySelectorAll('#lra-schematic .lra-svg-start-label').length === 1);
  assert.equal(await card.locator('#lra-schematic rect.lra-svg-bend').count(), 1);
  assert.equal(await text(card, '#lra-schematic .lra-svg-start-label'), 'X=600.0 mm');
  assert.ok((await card.locator('#lra-schedule-table tbody tr').first().textContent()).includes('DATUM (Clock 180°)'));
  await card.screenshot({ path: path.join(outDir, 'bend-card.png'), fullPage: true });

  await card.getByRole('button', { name: 'in', exact: true }).click();
  assert.equal(await text(card, '#lra-total-length'), '53.428 in');
  assert.equal(await text(card, '#lra-schematic .lra-svg-start-label'), 'X=23.62 in');
  assert.equal(await text(card, '#lra-schematic-span'), '0 to 53.428 in');
  await card.screenshot({ path: path.join(outDir, 'bend-card-inches.png'), fullPage: true });
  await card.close();

  // Back to cut-and-bend: the bend rows return and the summary goes.
  const back = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/process/${SESSION}/bend-mode`));
  await page.locator('#btn-bend-mode-cut').click();
  assert.equal((await back).status(), 200);
  await page.waitForFunction(() => document.getElementById('mandrel-mode-status').textContent === 'Saved', null, { timeout: 10000 });
  assert.equal(await page.locator('#bend-row-0').isVisible(), true);
  assert.equal(await page.locator('#row-f-bend-1').isVisible(), true);
  assert.equal(await page.locator('#mandrel-lra-summary-panel').isHidden(), true);

  assert.deepEqual(problems, []);
  await context.close();
});
