// The cut charts dialog in headless Chromium against the application and
// the stand-in engine (tests/session_browser/session_page_fixture.cpp): the
// built-in charts with their filters, a preset added (after a refused one),
// edited, put on the open session, exported to CSV and imported back in the
// other unit system, deleted, and the charts reset; the start page has no
// session to put a preset on, and a file of a few columns imported there
// takes the defaults for the rest. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { answerNext, getJSON, openSessionPage, text, watch } from './machines_page.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'cut_charts_dialog');
const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const json = (p) => getJSON(fx.base, p);

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

const rows = (page) => page.locator('#cut-charts-table-body tr[data-preset-id]');
const statusText = (page) => page.locator('#cut-charts-status-message').evaluate((el) => ({
  text: el.textContent, error: el.classList.contains('is-error'),
}));

async function waitStatus(page, re) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('cut-charts-status-message').textContent), re.source);
  return statusText(page);
}

async function lastEngineSettings() {
  const p = `/v1/process/${SESSION}/settings`;
  const res = await fetch(`${fx.control}/__test/last-request?method=PUT&path=${encodeURIComponent(p)}`);
  return res.status === 200 ? res.json() : null;
}

test('filters, add, edit, use on the session, CSV out and back in, delete and reset', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 }, acceptDownloads: true });
  const { page, w } = await openSessionPage(fx.base, context, SESSION);
  const builtIn = (await json('/cut-charts')).presets.length;
  assert.ok(builtIn > 1000, 'the built-in charts are loaded');

  await page.getByRole('button', { name: 'Cut charts', exact: true }).click();
  await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'visible' });
  await page.waitForFunction((n) => document.querySelectorAll('#cut-charts-table-body tr[data-preset-id]').length === n, builtIn);
  assert.equal(await text(page, '#cut-charts-count-badge'), `${builtIn} of ${builtIn} presets`);
  assert.equal(await text(page, '#cut-charts-session-notice'), `Active Session: ${SESSION}`);
  assert.equal(await text(page, '#cut-charts-table thead [data-unit="feed"]'), 'mm/min');

  // Filters: a family, a consumable chart, a search that finds nothing.
  await page.selectOption('#cut-charts-filter-source', 'family:generic_air_plasma');
  const sources = await rows(page).locator('.cc-source').allTextContents();
  assert.ok(sources.length > 0 && sources.every((s) => s.startsWith('Generic Air')), 'only the generic air charts');
  await page.selectOption('#cut-charts-filter-source', 'All');
  await page.selectOption('#cut-charts-filter-material', 'Stainless Steel');
  await page.selectOption('#cut-charts-filter-consumable', 'FineCut Low Speed');
  const lowSpeed = await rows(page).locator('.cc-source').allTextContents();
  assert.ok(lowSpeed.length > 0 && lowSpeed.every((s) => /Low Speed$/.test(s)), 'the low-speed chart rows');
  await page.fill('#cut-charts-search-input', 'no such preset');
  assert.equal(await text(page, '#cut-charts-table-body'), 'No cut chart presets match the selected filters.');
  assert.match(await text(page, '#cut-charts-count-badge'), new RegExp(`^0 of ${builtIn} presets$`));
  await page.fill('#cut-charts-search-input', '');
  await page.selectOption('#cut-charts-filter-consumable', 'All');
  await page.selectOption('#cut-charts-filter-material', 'All');
  await page.screenshot({ path: path.join(outDir, 'cut-charts-library.png') });

  // Add: no name is refused in the page; a negative thickness by the server.
  await page.click('#btn-add-cut-preset');
  assert.equal(await page.inputValue('#new-preset-thickness'), '3.175');
  const noName = answerNext(page, true);
  await page.click('#btn-submit-new-cut-preset');
  assert.equal((await noName).message, 'Please enter a preset name.');
  await page.fill('#new-preset-name', 'Shop <b>plate</b>');
  await page.fill('#new-preset-source', '=cmd|calc');
  // A negative thickness is refused by the form itself, a zero one by the server.
  await page.fill('#new-preset-thickness', '-2');
  await page.click('#btn-submit-new-cut-preset');
  assert.equal(await page.locator('#new-preset-thickness').evaluate((el) => el.validity.rangeUnderflow), true);
  assert.equal(w.sent('POST', /^\/cut-charts$/).length, 0);
  await page.fill('#new-preset-thickness', '0');
  w.expected.push({ status: 400, path: '/cut-charts' });
  await page.click('#btn-submit-new-cut-preset');
  const refused = await waitStatus(page, /^Failed to create preset: HTTP 400/);
  assert.equal(refused.error, true);
  assert.match(refused.text, /thickness_mm must be greater than 0/);
  await page.screenshot({ path: path.join(outDir, 'cut-charts-add-refused.png') });
  await page.fill('#new-preset-thickness', '6');
  await page.selectOption('#new-preset-material', 'Aluminum');
  await page.fill('#new-preset-pressure', '');
  await page.fill('#new-preset-center-mark-dwell', '0.125');
  const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/cut-charts');
  await page.click('#btn-submit-new-cut-preset');
  const made = await created;
  assert.equal(made.status(), 201);
  const sent = JSON.parse(made.request().postData());
  assert.equal(sent.gas_pressure, 79.8, 'an empty pressure takes 5.5 bar, sent in PSI');
  assert.equal(sent.center_mark_dwell_seconds, 0.13);
  const preset = await made.json();
  assert.equal((await waitStatus(page, /^Created preset/)).text, 'Created preset "Shop <b>plate</b>" successfully! ✓');
  assert.equal(await page.locator('#cut-charts-add-form').isHidden(), true);

  // The new row shows its name as text.
  await page.fill('#cut-charts-search-input', 'shop <b>');
  assert.equal(await rows(page).count(), 1);
  const row = rows(page).first();
  assert.equal(await row.locator('.cc-name strong').textContent(), 'Shop <b>plate</b>');
  assert.equal(await row.locator('b').count(), 0, 'no markup from a preset name');
  assert.equal(await row.locator('.cc-source').textContent(), '=cmd|calc');

  // Edit in place.
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.fill('#cut-charts-table-body tr.is-editing [data-edit-field="feed"]', '3100');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/cut-charts/${preset.id}`);
  await page.locator('#cut-charts-table-body tr.is-editing').getByRole('button', { name: 'Save' }).click();
  assert.equal((await saved).status(), 200);
  assert.equal('source' in JSON.parse((await saved).request().postData()), false, 'an edit sends no source');
  await waitStatus(page, /^Saved preset "Shop <b>plate<\/b>" ✓$/);
  assert.equal((await json(`/cut-charts/${preset.id}`)).feed_rate, 3100);

  // Use it on the open session.
  const applied = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${SESSION}/settings`);
  await rows(page).first().getByRole('button', { name: 'Use' }).click();
  const applyReply = await applied;
  assert.equal(applyReply.status(), 200);
  const form = new URLSearchParams(applyReply.request().postData());
  assert.equal(form.get('preset_id'), preset.id);
  assert.equal(form.get('cut_settings_overridden'), 'false');
  assert.ok(form.get('solid_id'), 'the open solid is named');
  await waitStatus(page, /^Applied "Shop <b>plate<\/b>" to active session! ✓$/);
  assert.equal(await text(page, '#cut-charts-session-notice'), 'Active Preset: Shop <b>plate</b> ✓');
  const engine = await lastEngineSettings();
  assert.ok(engine, 'the engine got the settings');
  assert.match(engine.body, new RegExp(preset.id), 'the preset went to the engine');

  // Export what the table shows, then read the file back in inches.
  const downloaded = page.waitForEvent('download');
  await page.click('#btn-export-cut-charts-csv');
  const file = await downloaded;
  assert.equal(file.suggestedFilename(), 'spindrake-cut-charts-metric.csv');
  const csv = fs.readFileSync(await file.path(), 'utf8');
  const [header, line, more] = csv.split('\n');
  assert.match(header, /^name,source,material,amperage,consumable_type,thickness_mm,feed_mm_min,/);
  assert.equal(more, undefined, 'only the shown preset');
  assert.ok(line.startsWith('Shop <b>plate</b>,\'=cmd|calc,Aluminum,45,Standard,6,3100,'), line);
  assert.equal(await text(page, '#cut-charts-status-message'), 'Exported 1 presets to spindrake-cut-charts-metric.csv ✓');

  // The same file with a new feed, imported while the page shows inches:
  // the _mm columns stay millimetres and the preset is updated, not doubled.
  await page.evaluate(() => window.SpindrakeUnits.setActiveUnits('in'));
  assert.equal(await text(page, '#cut-charts-table thead [data-unit="feed"]'), 'IPM');
  const edited = csv.replace(',6,3100,', ',6,3300,') + '\n# a note\nthickness,feed\n';
  const imported = page.waitForResponse((r) => new URL(r.url()).pathname === '/cut-charts/import');
  await page.setInputFiles('#cut-charts-csv-file-input', { name: 'charts.csv', mimeType: 'text/csv', buffer: Buffer.from('\ufeff' + edited) });
  assert.equal((await imported).status(), 200);
  await waitStatus(page, /^Imported 1 presets \(0 added, 1 updated\) ✓$/);
  const back = await json(`/cut-charts/${preset.id}`);
  assert.equal(back.feed_rate, 3300);
  assert.equal(back.thickness_mm, 6);
  assert.equal(back.source, '=cmd|calc', 'the guard apostrophe is taken off again');
  assert.equal((await json('/cut-charts')).presets.length, builtIn + 1);
  assert.equal(await page.inputValue('#cut-charts-csv-file-input'), '', 'the file input is cleared');
  // A file with nothing usable.
  await page.setInputFiles('#cut-charts-csv-file-input', { name: 'empty.csv', mimeType: 'text/csv', buffer: Buffer.from('name,thickness\nx,\n') });
  assert.equal((await waitStatus(page, /^No valid/)).text, 'No valid cut chart presets found in CSV.');
  await page.screenshot({ path: path.join(outDir, 'cut-charts-imperial.png') });
  await page.evaluate(() => window.SpindrakeUnits.setActiveUnits('mm'));

  // Delete, then reset the charts.
  const asked = answerNext(page, true);
  const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
  await rows(page).first().getByRole('button', { name: 'Delete preset' }).click();
  assert.equal((await asked).message, 'Are you sure you want to delete preset "Shop <b>plate</b>"?');
  assert.equal((await deleted).status(), 200);
  await waitStatus(page, /^Deleted preset/);
  assert.equal(await rows(page).count(), 0);
  const gone = await fetch(`${fx.base}/cut-charts/${preset.id}`, { headers: { Accept: 'application/json' } });
  assert.equal(gone.status, 404);

  await page.fill('#cut-charts-search-input', '');
  const resetAsked = answerNext(page, true);
  const reset = page.waitForResponse((r) => new URL(r.url()).pathname === '/cut-charts/reset');
  await page.click('#btn-reset-cut-charts');
  assert.equal((await resetAsked).message, 'Reset all cut charts to factory Hypertherm defaults? This will restore standard tables.');
  assert.equal((await reset).status(), 200);
  await page.waitForFunction((n) => document.getElementById('cut-charts-count-badge').textContent === `${n} of ${n} presets`, builtIn);

  await page.keyboard.press('Escape');
  await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(w.problems, []);
  await context.close();
});

test('the session card opens the charts filtered to its cut; the start page has no session to use', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 960 } });
  const { page, w } = await openSessionPage(fx.base, context, SESSION);
  const material = await page.inputValue('#cut-material');
  const amps = await page.inputValue('#cut-amperage');
  await page.click('#btn-session-cut-charts');
  await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#cut-charts-table-body tr[data-preset-id]').length > 0);
  assert.equal(await page.inputValue('#cut-charts-filter-material'), material);
  assert.equal(await page.inputValue('#cut-charts-filter-amperage'), amps);
  const shown = await rows(page).evaluateAll((trs) => trs.map((tr) => [tr.children[1].textContent, tr.children[2].textContent]));
  assert.ok(shown.every(([m, a]) => m === material && a === `${amps}A`), 'every row is of the session\'s cut');
  await page.screenshot({ path: path.join(outDir, 'cut-charts-session-filter.png') });
  assert.deepEqual(w.problems, []);

  const start = await context.newPage();
  const ws = watch(start);
  await start.goto(`${fx.base}/`, { waitUntil: 'load', timeout: 90000 });
  await start.getByRole('button', { name: 'Cut charts', exact: true }).click();
  await start.waitForFunction(() => document.querySelectorAll('#cut-charts-table-body tr[data-preset-id]').length > 0);
  assert.equal(await text(start, '#cut-charts-session-notice'), 'No active session loaded');
  const use = start.locator('#cut-charts-table-body tr[data-preset-id] .cc-use').first();
  assert.equal(await use.isDisabled(), true);
  assert.equal(await use.getAttribute('title'), 'Open a CAD session to apply this preset');

  // A hand-made file with only the columns a shop always has: the cells it
  // lacks (and a negative one) take the server's defaults, not zeros.
  const csv = 'name,material,thickness_mm,feed_mm_min,amperage,kerf_mm\nShort row,Mild Steel,4,2800,65,-1\n';
  const imported = start.waitForResponse((r) => new URL(r.url()).pathname === '/cut-charts/import');
  await start.setInputFiles('#cut-charts-csv-file-input', { name: 'short.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  assert.equal((await imported).status(), 200);
  await start.waitForFunction(() => /^Imported 1 presets \(1 added, 0 updated\)/.test(document.getElementById('cut-charts-status-message').textContent));
  const short = (await json('/cut-charts')).presets.find((p) => p.name === 'Short row');
  assert.ok(short, 'the row was imported');
  assert.deepEqual([short.thickness_mm, short.feed_rate, short.amperage], [4, 2800, 65]);
  assert.deepEqual(
    [short.kerf_width, short.cut_height, short.pierce_height, short.pierce_time_seconds, short.cut_voltage],
    [1.5, 1.5, 3, 0.25, 130],
    'kerf, cut height, pierce height, pierce time and voltage take the defaults');
  await start.fill('#cut-charts-search-input', 'Short row');
  await start.screenshot({ path: path.join(outDir, 'cut-charts-short-import.png') });
  const removed = await fetch(`${fx.base}/cut-charts/${short.id}`, { method: 'DELETE', headers: { Origin: fx.base } });
  assert.equal(removed.status, 200);
  assert.deepEqual(ws.problems, []);
  await context.close();
});
