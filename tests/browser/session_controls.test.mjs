// The session page's controls outside the features pane do what they name,
// in headless Chromium against the application and the stand-in engine
// (tests/session_browser/session_page_fixture.cpp): the left pane's stock
// menu, dialogs and sheet thickness check, the nesting panel's steppers,
// switches, zoom and the ?flat_zoom=fit link, the G-code result's stick tabs
// and copy button, and a session the engine lost and cannot reopen.
// Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-session-controls');
fs.mkdirSync(outDir, { recursive: true });

const FLAT = 'fx-ex-flat-showcase';
const TUBE = 'fx-rect-tube';
const NEST = 'fx-ex-headache-rack';

// A page of its own per case; its script errors and the errors the page
// reported fail the case. The fixture sessions carry no model: the viewer's
// one CAD request answers 404.
async function withPage(fn, { permissions = [] } = {}) {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: fx.base });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  try {
    await fn(page);
    const reported = await page.evaluate(() => (window.SpindrakeErrors ? window.SpindrakeErrors.getHistory().map((r) => String(r.message)) : []));
    assert.deepEqual(reported.filter((m) => !/CAD model bytes not found|HTTP 404/.test(m)), [], 'no error the page reported');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function openSession(page, id, query = '') {
  await page.goto(`${fx.base}/process/${id}${query}`, { waitUntil: 'load' });
  await page.waitForSelector('.session-workspace[data-controls-ready="true"]');
}

async function openNesting(page) {
  await page.click('#center-tab-pack');
  await page.waitForSelector('#pack-panel', { state: 'visible' });
  // The panel's script has wired it.
  await page.waitForFunction(() => window.SpindrakePackPanel && document.getElementById('pack-count-badge'));
}

const shot = (page, name) => page.screenshot({ path: path.join(outDir, name) });
const isPut = (id, p) => (r) => r.method() === 'PUT' && new URL(r.url()).pathname === `/process/${id}${p}`;

test('the stock menu opens the quote dialog; Cut Charts opens on the session\'s criteria', async () => {
  await withPage(async (page) => {
    await openSession(page, TUBE);
    const menu = page.locator('#btn-stock-actions-menu');
    await menu.click();
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.locator('#stock-actions-dropdown').isVisible(), true);
    await page.locator('#stock-actions-dropdown [data-action="openQuoteModal"]').click();
    await page.waitForSelector('#quote-modal[open]');
    assert.equal(await page.locator('#stock-actions-dropdown').isVisible(), false, 'the menu closes');
    await shot(page, 'quote-from-menu.png');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#quote-modal:not([open])', { state: 'attached' });

    const material = await page.locator('#cut-material').inputValue();
    await page.locator('[data-action="openSessionCutCharts"]').click();
    await page.waitForSelector('#cut-charts-modal-overlay[open]');
    assert.equal(await page.locator('#cut-charts-filter-material').inputValue(), material);
  });
});

test('a sheet thickness below the least is refused at the field and nothing is sent', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-flat-part');
    const before = (await page.locator('#stock-wall').textContent()).trim();
    let sent = 0;
    page.on('request', (r) => { if (isPut('fx-flat-part', '/settings')(r)) sent += 1; });
    await page.fill('#sheet-thickness-input', '0');
    await page.locator('#sheet-thickness-confirm').click();
    const error = page.locator('#sheet-thickness-form .action-error');
    await error.waitFor({ state: 'visible' });
    assert.match(await error.textContent(), /^Enter a sheet thickness of at least /);
    await shot(page, 'sheet-thickness-refused.png');
    // Enter in the field is the same confirm.
    await page.fill('#sheet-thickness-input', '-2');
    await page.press('#sheet-thickness-input', 'Enter');
    assert.match(await error.textContent(), /^Enter a sheet thickness of at least /);
    assert.equal(sent, 0);
    assert.equal((await page.locator('#stock-wall').textContent()).trim(), before);
  });
});

test('the gas pressure is shown in bar and saved in PSI; saving again sends the same pressure', async () => {
  await withPage(async (page) => {
    const form = '#cut-parameters-form';
    const pressure = page.locator(`${form} input[name=gas_pressure]`);
    const save = async () => {
      const put = page.waitForRequest(isPut(FLAT, '/settings'));
      const done = page.waitForResponse((r) => isPut(FLAT, '/settings')(r.request()));
      await page.click(`${form} button[type=submit]`);
      const sent = new URLSearchParams((await put).postData() || '');
      assert.equal((await done).status(), 200);
      return Number(sent.get('gas_pressure'));
    };
    await openSession(page, FLAT);
    await pressure.fill('5.2');
    const first = await save();
    assert.ok(Math.abs(first - 5.2 / 0.0689475729) < 0.01, `5.2 bar is sent as ${first} PSI`);

    // The page drawn again shows what was entered, and a save of it sends
    // the stored value, not the value taken for bar once more.
    await openSession(page, FLAT);
    assert.equal(Number(await pressure.inputValue()), 5.2);
    const second = await save();
    assert.equal(second, first);
    await openSession(page, FLAT);
    assert.equal(Number(await pressure.inputValue()), 5.2);
    assert.equal(await page.evaluate((f) => document.querySelector(`${f} input[name=gas_pressure]`).parentNode.textContent.trim(), form), 'Gas pressure  bar');
    await page.locator(form).screenshot({ path: path.join(outDir, 'gas-pressure-saved.png') });
  });
});

test('the nesting panel\'s quantity stepper, part switch and Part IDs switch send their changes', async () => {
  await withPage(async (page) => {
    await openSession(page, NEST);
    await openNesting(page);
    const row = page.locator('#pack-parts-table .pack-part-row').first();
    const sid = await row.getAttribute('data-solid-id');
    const qty = page.locator(`#pack-qty-${sid}`);
    const start = Number(await qty.inputValue());
    const qtySent = page.waitForRequest((r) => isPut(NEST, '/pack')(r) && new URL(r.url()).searchParams.get('solid_id') === sid);
    await page.locator(`#pack-qty-plus-${sid}`).click();
    assert.equal(await qty.inputValue(), String(start + 1), 'the field steps at once');
    const q = new URL((await qtySent).url()).searchParams;
    assert.deepEqual([q.get('quantity'), q.get('stick_index')], [String(start + 1), '0']);
    await page.waitForFunction(() => !document.querySelector('#pack-panel-container .htmx-request'));

    // The part switch: the panel comes back with the part left out.
    await openNesting(page);
    const box = page.locator(`#pack-part-enabled-${sid}`);
    const wasOn = await box.isChecked();
    const toggled = page.waitForResponse((r) => isPut(NEST, '/pack/parts')(r.request()) || isPut(NEST, '/pack')(r.request()));
    await box.click();
    const body = (await toggled).request().postData() || '';
    assert.match(body + (await toggled).url(), new RegExp(sid));
    await page.waitForFunction(([id, want]) => {
      const b = document.getElementById('pack-part-enabled-' + id);
      return b && b.checked === want;
    }, [sid, !wasOn]);

    // Part IDs: the pack setting is sent, and the cut options' copy follows.
    await openNesting(page);
    await page.locator('#pack-advanced > summary').click();
    const scribe = page.locator('#pack-scribe-labels-input');
    const want = !(await scribe.isChecked());
    const scribeSent = page.waitForRequest(isPut(NEST, '/pack'));
    await scribe.click();
    assert.match((await scribeSent).postData() || '', new RegExp(`auto_scribe_part_labels=${want}`));
    assert.equal(await page.locator('#auto-scribe-part-labels-input').isChecked(), want);
    await shot(page, 'pack-controls.png');
  });
});

test('the flat sheet\'s mode, zoom and the fit link; a preference menu opens on a field', async () => {
  await withPage(async (page) => {
    await openSession(page, FLAT, '?flat_zoom=fit');
    await openNesting(page);
    const badge = page.locator('#flat-zoom-badge');
    // The link fitted the sheet to its parts.
    const fitted = await badge.textContent();
    assert.notEqual(fitted, '100%');
    const fittedBox = await page.locator('#flat-sheet-svg').getAttribute('viewBox');
    await page.locator('[data-action="zoomFlatSheet"][data-zoom="reset"]').click();
    assert.equal(await badge.textContent(), '100%');
    await page.locator('[data-action="zoomFlatSheet"][data-zoom="in"]').click();
    assert.equal(await badge.textContent(), '135%');
    await page.locator('[data-action="zoomFlatSheet"][data-zoom="fit"]').click();
    assert.equal(await page.locator('#flat-sheet-svg').getAttribute('viewBox'), fittedBox);

    const move = page.locator('[data-action="setPackFlatMode"][data-pack-mode="move"]');
    await move.click();
    assert.match(await move.getAttribute('class'), /\bis-active\b/);
    assert.equal(await page.locator('#flat-sheet-svg-wrap').getAttribute('data-sheet-mode'), 'move');

    await page.locator('.pref-dots-btn[data-pref-key="pack.part_spacing"]').click();
    await page.waitForSelector('#pref-portal-popover');
    await shot(page, 'flat-sheet-fit.png');
  });
});

test('the G-code result: the stick tabs show their programs and Copy puts the shown one on the clipboard', async () => {
  await withPage(async (page) => {
    await openSession(page, NEST);
    await openNesting(page);
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname.startsWith(`/process/${NEST}/gcode`));
    await page.locator('#gcode-pane [data-action~="compileCurrentGCode"]').first().click();
    await answered;
    await page.waitForSelector('#gcode-pane .gcode-ide-wrap');
    const tabs = page.locator('#gcode-pane .gcode-stick-btn');
    if (await tabs.count() > 1) {
      await tabs.nth(1).click();
      assert.equal(await page.locator('#gcode-pane #raw-gcode-stick-1').isVisible(), true);
      assert.equal(await page.locator('#gcode-pane #raw-gcode-stick-0').isVisible(), false);
      assert.equal(await tabs.nth(1).getAttribute('aria-selected'), 'true');
    }
    const shown = await page.locator('#gcode-pane .gcode-stick-pane:not([hidden]) pre, #gcode-pane #raw-gcode-text').first().textContent();
    const copy = page.locator('#gcode-pane [data-action="copyGCode"]');
    await copy.click();
    await page.waitForFunction(() => /Copied/.test(document.querySelector('#gcode-pane [data-action="copyGCode"]').textContent));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);
    await shot(page, 'gcode-result.png');
  }, { permissions: ['clipboard-read', 'clipboard-write'] });
});

test('a session the engine lost and cannot reopen says so, with a way back to the start page that still lists it', async () => {
  const id = 'fx-ex-flag';
  await withPage(async (page) => {
    await openSession(page, id);
    await page.goto(`${fx.base}/`, { waitUntil: 'load' });
    const row = page.locator(`.recent-models-row[data-process-id="${id}"]`);
    await row.waitFor();
    const evicted = await fetch(`${fx.control}/__test/evict?id=${id}`, { method: 'POST' });
    assert.equal(evicted.status, 204);

    const lost = page.waitForResponse((r) => new URL(r.url()).pathname === `/process/${id}` && r.request().headers()['hx-request'] === 'true');
    await row.locator('a').click();
    assert.equal((await lost).status(), 410);
    const panel = page.locator('#session-unavailable');
    await panel.waitFor({ state: 'visible' });
    assert.match(await panel.textContent(), /This session is no longer open in the CAM engine and could not be reopened/);
    await shot(page, 'session-lost.png');
    const back = panel.locator('a', { hasText: 'Back to the start page' });
    await back.click();
    await page.locator('#upload-form').waitFor({ state: 'visible' });
    assert.equal(await page.locator(`.recent-models-row[data-process-id="${id}"]`).count(), 1, 'the recent list keeps the session');
  });
});
