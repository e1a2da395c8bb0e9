// The shop suite's dialogs on a real session page, in headless Chromium
// against the application and its spawned stand-in engine: the job quote
// with its debounced recalculation, a refused value and the quote PDF; the
// shop rates in pounds, the logo; the CSV BOM import with its checks and
// apply; the whole-BOM export from its start to the archive, a refused
// second start, a failed export and its retry, and the shop traveler PDF.
// The cases share one session and run in order. Screenshots of each dialog
// go to SPINDRAKE_TEST_OUTPUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, sessionPageReady, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';
import { holdClock, settled } from './page_time.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-shop-suite');
const TOKEN = 'shop-suite-engine-token';
// Nine parts in two profile groups.
const RACK = path.join(examplesDir, 'headache-rack.step');
// A valid 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let app;
let home;
let browser;
let page;
let pid;
let solids = [];
const problems = [];

const shot = (sel, name) => page.locator(sel).screenshot({ path: path.join(outDir, name) });
const text = (sel) => page.locator(sel).innerText();

async function standin(what, body) {
  const res = await fetch(`${app.engineURL}/__standin/${what}`, {
    method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}

async function openFromMenu(label, dialog) {
  await page.click('#btn-stock-actions-menu');
  assert.equal(await page.getAttribute('#btn-stock-actions-menu', 'aria-expanded'), 'true');
  if (!fs.existsSync(path.join(outDir, 'stock-actions-menu.png'))) { await shot('#session-left-pane', 'stock-actions-menu.png'); }
  await page.click(`#stock-actions-dropdown button:text-is("${label}")`);
  await page.locator(dialog).waitFor({ state: 'visible' });
  assert.equal(await page.getAttribute('#btn-stock-actions-menu', 'aria-expanded'), 'false', 'the menu closes');
}

async function download(click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: d.suggestedFilename(), body: fs.readFileSync(await d.path()) };
}

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_shop_suite_');
  app = await startApp(home, { token: TOKEN });
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

test('a session of the rack is open', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(app.base, 'the application started: ' + app.output().slice(-500));
  await page.goto(app.base + '/');
  const answer = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
  await page.setInputFiles('#upload-form input[type=file][name=file]', RACK);
  await page.click('#upload-form button[type=submit]');
  pid = ((await (await answer).text()).match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(pid, 'the upload names its session');
  await sessionPageReady(page, pid, 60000);
  solids = await page.evaluate(() => JSON.parse(document.getElementById('all-solids-data').textContent));
  assert.ok(solids.length >= 2, 'the rack has parts');
});

test('quote: one request per burst of typing, a refused markup, the customer PDF', async (t) => {
  assert.ok(pid, 'the first test opened a session');
  const quotes = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === `/api/process/${pid}/quote`) { quotes.push(r.postDataJSON()); }
  });
  await openFromMenu('Job quote…', '#quote-modal');
  await page.waitForFunction(() => /\$\d/.test(document.getElementById('quote-tile-total').textContent));
  assert.equal(quotes.length, 1, 'opening computes the quote once');
  assert.match(await text('#quote-number-badge'), /^Q-\d{8}-\d{6}$/);
  assert.ok(await page.locator('#quote-line-items tr').count() >= 1);
  assert.match(await text('#quote-rate-card-select option:checked'), /\(Default\)$/);

  // Three characters within 250 ms (of the page's time): one
  // recalculation, 250 ms after the last, and none after it.
  // The later cases share the page: its clock runs again whatever happens.
  await holdClock(page);
  try {
    for (const c of 'Ann') {
      await page.locator('#quote-customer-name').press(c);
      await page.clock.runFor(20);
    }
    await page.clock.runFor(229);
    assert.equal(quotes.length, 1, 'no recalculation before 250 ms after the last keystroke');
    const recalculated = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === `/api/process/${pid}/quote`);
    await page.clock.runFor(1);
    await recalculated;
    // Leaving the field (its change event) asks nothing more for the same values.
    await page.locator('#quote-customer-name').blur();
    await page.clock.runFor(1000);
  } finally {
    await page.clock.resume();
  }
  assert.equal(quotes.length, 2, 'three keystrokes send one quote request');
  assert.equal(quotes[1].customer_name, 'Ann');
  assert.equal(quotes[1].credit_reusable_remnants, true);
  assert.equal(quotes[1].include_internal_breakdown, false);

  await page.check('#quote-show-internal');
  assert.ok(await page.locator('#quote-internal-breakdown').isVisible(), 'the internal breakdown shows at once');
  await page.waitForFunction(() => document.querySelectorAll('#quote-internal-body tr').length >= 10);
  assert.match(await text('#quote-internal-body'), /Remnant Credit\s+-?\$/);

  // A refused value: the server's own words in the banner.
  await page.fill('#quote-markup-pct', '-5');
  await page.locator('#quote-error-banner').waitFor({ state: 'visible' });
  assert.equal((await text('#quote-error-banner')).trim(), 'markup_pct must be finite and >= 0');
  await shot('#quote-modal', 'quote-refused-markup.png');
  await page.fill('#quote-markup-pct', '');
  await page.locator('#quote-error-banner').waitFor({ state: 'hidden' });
  await shot('#quote-modal', 'quote-dialog.png');

  // The recalculation that the new number starts is held until the PDF is
  // down: its end leaves the download's word in place.
  let downloaded;
  const pdfDone = new Promise((resolve) => { downloaded = resolve; });
  const held = `**/api/process/${pid}/quote`;
  let sentRecalc;
  const heldRecalc = new Promise((resolve) => { sentRecalc = resolve; });
  await page.route(held, async (route) => { sentRecalc(); await pdfDone; await route.continue(); });
  await page.fill('#quote-number-input', 'Q-7/A #3');
  await page.locator('#quote-number-input').blur();
  await heldRecalc;
  const pdf = await download(() => page.click('button:text-is("Download Customer Quote PDF")'));
  assert.equal(pdf.name, 'Quote_Q-7A3.pdf');
  assert.equal(pdf.body.subarray(0, 5).toString('latin1'), '%PDF-');
  await page.waitForFunction(() => document.getElementById('quote-status').textContent === 'Downloaded Quote_Q-7A3.pdf');
  const recalcEnded = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/process/${pid}/quote`);
  downloaded();
  await recalcEnded;
  await page.unroute(held);
  await page.waitForFunction(() => document.getElementById('quote-number-badge').textContent === 'Q-7/A #3');
  assert.equal(await text('#quote-status'), 'Downloaded Quote_Q-7A3.pdf', 'a later recalculation keeps the word');
  await shot('#quote-modal', 'quote-downloaded.png');
  fs.writeFileSync(path.join(outDir, pdf.name), pdf.body);
  const internal = await download(() => page.click('button:text-is("Download Internal Cost PDF")'));
  assert.equal(internal.name, 'Quote_Q-7A3.pdf');
  assert.ok(internal.body.length > 0 && !internal.body.equals(pdf.body), 'the internal PDF is another document');
});

test('rates: prices shown in pounds, saved per kg; the logo', async (t) => {
  assert.ok(pid, 'the first test opened a session');
  await page.click('button[data-quote-tab="rates"]');
  await page.locator('[data-quote-panel="rates"]').waitFor({ state: 'visible' });
  const perKg = Number(await page.inputValue('#rate-default-material-price'));
  await page.selectOption('#rate-weight-unit', 'lb');
  assert.equal(Number(await page.inputValue('#rate-default-material-price')),
    Math.round((perKg / 2.20462262185) * 10000) / 10000, 'the price is shown per lb');
  assert.match(await text('#rate-default-material-label'), /\/lb\)$/);
  await page.fill('#lh-company', 'Acme <Fab> & Sons');
  await page.fill('#lh-validity', '0');
  await page.click('button:text-is("Save Shop Rates")');
  await page.waitForFunction(() => document.getElementById('quote-status').textContent === 'Saved shop rates & letterhead');
  const stored = await (await fetch(`${app.base}/api/shop-rates`)).json();
  const card = stored.rate_cards.find((c) => c.is_default);
  assert.equal(card.weight_unit, 'lb');
  assert.equal(card.default_material_price_per_kg, perKg, 'an unedited price is kept as it was');
  assert.equal(stored.letterhead.company_name, 'Acme <Fab> & Sons');
  assert.equal(stored.letterhead.validity_days, 1, 'the validity is at least a day');

  // A GIF is refused in the page; a PNG is uploaded and shown.
  await page.setInputFiles('#lh-logo-file', { name: 'logo.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  await page.locator('#quote-error-banner').waitFor({ state: 'visible' });
  assert.equal((await text('#quote-error-banner')).trim(), 'Logo must be a PNG or JPEG image.');
  await page.setInputFiles('#lh-logo-file', { name: 'logo.png', mimeType: 'image/png', buffer: PNG });
  await page.waitForFunction(() => document.getElementById('quote-status').textContent === 'Uploaded shop logo');
  await page.locator('#lh-logo-preview').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#lh-logo-remove').isVisible());
  await shot('#quote-modal', 'shop-rates-dialog.png');
  await page.click('#lh-logo-remove');
  await page.waitForFunction(() => document.getElementById('quote-status').textContent === 'Removed shop logo');
  assert.ok(await page.locator('#lh-logo-preview').isHidden());
  assert.equal((await fetch(`${app.base}/api/shop-rates/logo`)).status, 404);
  await page.setInputFiles('#lh-logo-file', { name: 'logo.png', mimeType: 'image/png', buffer: PNG });
  await page.waitForFunction(() => document.getElementById('quote-status').textContent === 'Uploaded shop logo');
  await page.click('button[data-quote-tab="calc"]');
  await page.waitForFunction(() => / lb$/.test(document.getElementById('quote-tile-gross').textContent));
  await page.keyboard.press('Escape');
  await page.locator('#quote-modal').waitFor({ state: 'hidden' });
});

test('CSV BOM: a chosen file wins over pasted rows, the checks, the apply', async (t) => {
  assert.ok(pid, 'the first test opened a session');
  await openFromMenu('Import BOM CSV…', '#bom-csv-modal');
  assert.equal((await text('#bom-csv-file-name')).trim(), 'No file selected');
  const sample = await download(() => page.click('#bom-csv-modal a:text-is("Download Sample CSV")'));
  assert.equal(sample.name, 'bom_sample.csv');
  assert.match(sample.body.toString('utf8'), /^part_name,qty,material,thickness,unit_cost,notes\n/);
  await page.click('button:text-is("Preview CSV")');
  assert.equal((await text('#bom-csv-error')).trim(), 'Please select a CSV file or paste CSV rows first.');

  const names = solids.slice(0, 2).map((s) => s.name);
  const csv = `part_name,qty,material,thickness,unit_cost,notes\n${names[0]},3,Mild Steel,11ga,1.5,first\n` +
    `${names[1]},2,,,,\nHex_Bolt_<b>M10</b>,24,Stainless Steel,,0.85,Hardware\n`;
  await page.fill('#bom-csv-paste', 'part_name,qty\nIgnored,1\n');
  await page.setInputFiles('#bom-csv-file', { name: 'rack-bom.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  assert.equal((await text('#bom-csv-file-name')).trim(), 'rack-bom.csv');
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === `/api/process/${pid}/bom/csv/preview`);
  await page.click('button:text-is("Preview CSV")');
  assert.match((await sent).headers()['content-type'], /^multipart\/form-data/, 'the file is sent, not the pasted rows');
  await page.waitForFunction(() => document.querySelectorAll('#bom-csv-rows tr[data-row-index]').length === 3);
  const rows = page.locator('#bom-csv-rows tr[data-row-index]');
  assert.equal(await rows.nth(0).locator('select.bom-csv-action').inputValue(), 'map');
  assert.equal(await rows.nth(0).locator('select.bom-csv-solid').inputValue(), solids[0].id);
  assert.equal(await rows.nth(2).locator('select.bom-csv-action').inputValue(), 'non_cad');
  assert.equal(await rows.nth(2).locator('td').first().innerText(), 'Hex_Bolt_<b>M10</b>', 'outside text stays text');
  assert.match(await rows.nth(0).locator('td').nth(3).innerText(), /^11ga → \d+\.\d\d mm$/);
  assert.equal((await text('#bom-csv-summary')).trim(), '2 mapped · 1 non-CAD · 0 skipped');

  // A bad value is caught before anything is sent.
  await rows.nth(1).locator('input.bom-csv-qty').fill('0');
  await rows.nth(1).locator('input.bom-csv-qty').dispatchEvent('change');
  await page.click('#bom-csv-apply');
  assert.equal((await text('#bom-csv-error')).trim(), `Row 2 (${names[1]}): quantity must be greater than 0.`);
  await shot('#bom-csv-modal', 'bom-csv-refused-row.png');
  await rows.nth(1).locator('input.bom-csv-qty').fill('4');
  await rows.nth(1).locator('input.bom-csv-qty').dispatchEvent('change');
  await shot('#bom-csv-modal', 'bom-csv-dialog.png');

  const applied = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/process/${pid}/bom/csv/apply`);
  const packRefresh = page.waitForRequest((r) => r.method() === 'GET' && new URL(r.url()).pathname === `/process/${pid}/pack`);
  await page.click('#bom-csv-apply');
  assert.equal((await applied).status(), 200);
  await packRefresh;
  await page.locator('#bom-csv-modal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => /BOM applied successfully/.test(document.getElementById('global-saved-toast').textContent));
  const manual = await (await fetch(`${app.base}/process/${encodeURIComponent(pid)}/bom/manual`)).json();
  assert.equal(manual.count, 1);
  assert.equal(manual.items[0].part_name, 'Hex_Bolt_<b>M10</b>');
});

test('batch export: progress to the archive, a refused second start, a failed export and its retry, the traveler', async (t) => {
  assert.ok(pid, 'the first test opened a session');
  // The first program takes a while, so that the export is seen running.
  await standin('delay', { method: 'POST', path: '/spindrake.v1.GCodeService/GenerateGCode', delay_ms: 2500 });
  await openFromMenu('Export whole BOM (.zip)…', '#batch-export-modal');
  await page.waitForFunction(() => /\/ [1-9]\d* profiles$/.test(document.getElementById('batch-export-counter').textContent));
  assert.ok(await page.locator('#batch-export-traveler-btn').isDisabled(), 'no traveler while the export runs');
  assert.equal(await page.getAttribute('#batch-export-traveler-btn', 'title'),
    'Wait for batch export to finish before downloading Shop Traveler PDF');
  assert.equal(await page.getAttribute('#batch-export-download', 'aria-disabled'), 'true');
  await shot('#batch-export-modal', 'batch-export-running.png');

  // A second start while this one runs: the server's refusal, with Retry. A
  // poll of the running export, sent before and answered after the refusal,
  // leaves the refusal's words in place.
  const isPoll = (r) => r.method() === 'GET' && /\/bom\/batch-export\/[^/]+$/.test(new URL(r.url()).pathname);
  let releasePoll;
  const pollHeld = new Promise((resolve) => { releasePoll = resolve; });
  let pollSent;
  const polled = new Promise((resolve) => { pollSent = resolve; });
  const pollRoute = `**/bom/batch-export/*`;
  await page.route(pollRoute, async (route) => {
    if (isPoll(route.request())) { pollSent(); await pollHeld; }
    await route.continue();
  });
  await polled;
  await page.evaluate(() => window.startBatchExport());
  const pollAnswered = page.waitForResponse((r) => isPoll(r.request()));
  releasePoll();
  await (await pollAnswered).finished();
  await page.unroute(pollRoute);
  await settled(page);
  assert.equal((await text('#batch-export-error-text')).trim(), 'a batch export job is already running for this process');
  assert.ok(await page.locator('#batch-export-retry').isVisible());
  await page.click('#batch-export-modal .modal-close');
  await page.locator('#batch-export-modal').waitFor({ state: 'hidden' });
  // Reopened while it runs, the dialog follows the running export.
  await page.evaluate((id) => window.openBatchExportModal(id), pid);
  await page.waitForFunction(() => document.getElementById('batch-export-status').textContent === 'Batch export complete',
    null, { timeout: 60000 });
  assert.equal(await text('#batch-export-progress-percent'), '100%');
  assert.ok(await page.locator('#batch-export-error').isHidden(), 'the refused start is no longer shown');
  assert.match(await text('#batch-export-archive'), /_batch_gcode\.zip \(\d+ files\)$/);
  assert.match(await text('#batch-export-warnings-summary'), /^(0 warnings — ready for shop floor|\d+ warning\(s\) — review before downloading)$/);
  await shot('#batch-export-modal', 'batch-export-complete.png');
  const zip = await download(() => page.click('#batch-export-download'));
  assert.match(zip.name, /_batch_gcode\.zip$/);
  assert.equal(zip.body.subarray(0, 2).toString('latin1'), 'PK');
  assert.ok(zip.body.includes(Buffer.from('00_SHOP_TRAVELER.pdf')), 'the archive carries the traveler');

  const traveler = await download(() => page.click('#batch-export-traveler-btn'));
  assert.match(traveler.name, /^Shop_Traveler_[A-Za-z0-9_-]+\.pdf$/);
  assert.equal(traveler.body.subarray(0, 5).toString('latin1'), '%PDF-');
  fs.writeFileSync(path.join(outDir, traveler.name), traveler.body);

  // Every program refused: the export fails and offers a retry, which works.
  await standin('fail', { method: 'POST', path: '/spindrake.v1.GCodeService/GenerateGCode', grpc_code: 13,
    grpc_message: 'torch offline', count: 50 });
  await page.click('#batch-export-modal .modal-close');
  await page.evaluate((id) => window.openBatchExportModal(id), pid);
  await page.waitForFunction(() => document.getElementById('batch-export-status').textContent === 'Batch export failed',
    null, { timeout: 60000 });
  assert.ok(await page.locator('#batch-export-retry').isVisible());
  assert.ok((await text('#batch-export-error-text')).trim().length > 0);
  assert.match(await text('#batch-export-profiles'), /failed: /);
  await shot('#batch-export-modal', 'batch-export-failed.png');
  await standin('reset', {});
  await page.click('#batch-export-retry');
  await page.waitForFunction(() => document.getElementById('batch-export-status').textContent === 'Batch export complete',
    null, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.locator('#batch-export-modal').waitFor({ state: 'hidden' });
  assert.deepEqual(problems, [], 'no script error on the page');
});
