// The controls of the start page and of the session page's features pane do
// what they name, in headless Chromium against the application and the
// stand-in engine (tests/session_browser/session_page_fixture.cpp): a click
// on a feature row or on its badge of the unrolled map selects it, the cut
// options form saves and shows a refusal at the form, the batch toolbar's
// Nesting button switches the tab, each round bevel mode sends its edit, a
// confirmed sheet thickness shows in the wall labels, a refused upload shows
// the server's message on the start page, and a session that cannot be
// opened says so with a way back. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lastEngineRequest, useFixtureServer } from './fixture_server.mjs';

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-page-actions');
fs.mkdirSync(outDir, { recursive: true });

// A page of its own per case; the page's script errors fail the case.
async function withPage(fn) {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  try {
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function openSession(page, id) {
  await page.goto(`${fx.base}/process/${id}`, { waitUntil: 'load' });
  await page.locator('#features-table-body > tr[id^="row-"]').first().waitFor({ state: 'attached' });
  // The pane's script has run.
  await page.waitForFunction(() => window.SpindrakeFeatures);
}

const shot = (page, name) => page.screenshot({ path: path.join(outDir, name) });
// A part of the page, scrolled into view, for what a pane's scrolling hides.
const shotOf = (locator, name) => locator.screenshot({ path: path.join(outDir, name) });

async function feature(id) {
  const patches = await (await fetch(`${fx.control}/__test/feature-patches`)).json();
  return patches.filter((p) => p.feature_id === id);
}

async function addFault(fault) {
  const res = await fetch(`${fx.control}/__test/fault`, { method: 'POST', body: JSON.stringify(fault) });
  assert.equal(res.status, 204);
}

test('a click on a feature row selects it and opens its drawer; another row takes the selection', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-rect-tube');
    await page.locator('#row-f-hole-1 .feature-type-badge').click();
    await page.waitForFunction(() => document.getElementById('row-f-hole-1').classList.contains('active-row'));
    assert.equal(await page.locator('#drawer-f-hole-1').isVisible(), true);
    assert.match(await page.locator('#visualizer-body .feature-badge[data-feature-id="f-hole-1"]').getAttribute('class'), /\bis-selected\b/);
    await shotOf(page.locator('#features-table'), 'row-selected.png');

    await page.locator('#row-f-notch-1 .feature-type-badge').click();
    await page.waitForFunction(() => document.getElementById('row-f-notch-1').classList.contains('active-row'));
    assert.equal(await page.locator('#drawer-f-notch-1').isVisible(), true);
    assert.equal(await page.locator('#drawer-f-hole-1').isVisible(), false);
    assert.equal(await page.locator('#row-f-hole-1.active-row').count(), 0);
  });
});

test('a badge click on the unrolled map selects its feature', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-rect-tube');
    await page.locator('#visualizer-body .feature-badge[data-feature-id="f-notch-1"] circle').click();
    await page.waitForFunction(() => document.getElementById('row-f-notch-1').classList.contains('active-row'));
    assert.equal(await page.locator('#drawer-f-notch-1').isVisible(), true);
    await shotOf(page.locator('#visualizer-box'), 'badge-selected.png');
    await shotOf(page.locator('#features-table'), 'badge-selected-row.png');
  });
});

test('the cut options form saves a change, and a refusal shows at the form', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-rect-tube');
    await page.locator('details.cut-feature-options > summary').click();
    const form = page.locator('#cut-feature-options-form');
    const box = form.locator('input[type=checkbox][name=enable_assembly_witness_marks]');
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/process/fx-rect-tube/settings');
    await box.check();
    assert.equal((await saved).status(), 200);
    const sent = await lastEngineRequest(fx.control, 'PUT', '/v1/process/fx-rect-tube/settings');
    assert.ok(sent, 'the engine received the settings');
    assert.equal(JSON.parse(sent.body).enable_assembly_witness_marks, true, sent.body);

    await addFault({ method: 'PUT', path: '/v1/process/fx-rect-tube/settings', status: 400, body: { error: 'part label height must be positive' }, count: 1 });
    const refused = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/process/fx-rect-tube/settings');
    await box.uncheck();
    assert.equal((await refused).status(), 400);
    const message = form.locator('.action-error');
    await message.waitFor({ state: 'visible' });
    assert.match(await message.textContent(), /^Not saved: .*part label height must be positive/);
    await shotOf(page.locator('details.cut-feature-options'), 'cut-options-refused.png');
  });
});

test('Nesting in the batch toolbar switches the centre tab', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-rect-tube');
    await page.locator('#session-features-pane button', { hasText: /^Nesting$/ }).click();
    await page.waitForFunction(() => document.getElementById('center-tab-pack').classList.contains('is-active'));
    assert.equal(await page.locator('#center-tab-pack').getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator('#center-tab-part').getAttribute('aria-selected'), 'false');
    await shot(page, 'nesting-tab.png');
  });
});

test('each round bevel mode sends its edit and the drawer shows it', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-round-tube');
    await page.locator('#row-f-start .feature-drawer-toggle').click();
    await page.locator('#drawer-f-start .round-bevel').waitFor({ state: 'visible' });
    const cases = [
      { mode: 'zero_bevel', zero: true, eccentric: false },
      { mode: 'eccentric', zero: false, eccentric: true },
      { mode: 'square', zero: false, eccentric: false },
    ];
    for (const c of cases) {
      const before = (await feature('f-start')).length;
      const reply = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/process/fx-round-tube/feature/f-start');
      await page.locator(`#drawer-f-start .round-bevel button[data-mode="${c.mode}"]`).click();
      assert.equal((await reply).status(), 200, c.mode);
      const patches = await feature('f-start');
      assert.equal(patches.length, before + 1, c.mode);
      const patch = patches.at(-1).patch;
      assert.equal(patch.zero_bevel && patch.zero_bevel.enabled, c.zero, `${c.mode}: ${JSON.stringify(patch)}`);
      assert.equal(patch.eccentric_cutting && patch.eccentric_cutting.enabled, c.eccentric, `${c.mode}: ${JSON.stringify(patch)}`);
      await page.waitForFunction((m) => {
        const on = document.querySelector('#drawer-f-start .round-bevel button.active');
        return on && on.getAttribute('data-mode') === m && !document.getElementById('drawer-f-start').hidden;
      }, c.mode);
    }
    await shotOf(page.locator('#drawer-f-start'), 'round-bevel-modes.png');
  });
});

test('a confirmed sheet thickness shows in the stock and cut wall labels', async () => {
  await withPage(async (page) => {
    await openSession(page, 'fx-flat-part');
    assert.equal((await page.locator('#stock-wall').textContent()).trim(), '6.0 mm');
    await page.locator('#sheet-thickness-input').fill('3');
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/process/fx-flat-part/settings');
    await page.locator('#sheet-thickness-confirm').click();
    assert.equal((await saved).status(), 200);
    await page.waitForFunction(() => /^3(\.0+)? mm$/.test(document.getElementById('cut-wall-thickness').textContent.trim()));
    assert.match((await page.locator('#stock-wall').textContent()).trim(), /^3(\.0+)? mm$/);
    await shot(page, 'sheet-thickness.png');
  });
});

test('a refused upload shows the server\'s message on the start page', async () => {
  await withPage(async (page) => {
    await page.goto(`${fx.base}/`, { waitUntil: 'load' });
    await page.setInputFiles('#upload-form input[type=file][name=file]', { name: 'bracket.stl', mimeType: 'model/stl', buffer: Buffer.from('solid bracket\nendsolid bracket\n') });
    const refused = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
    await page.locator('#upload-form button[type=submit]').click();
    const res = await refused;
    assert.equal(res.status(), 400);
    const said = (await res.text()).trim();
    const message = page.locator('.upload-box .action-error');
    await message.waitFor({ state: 'visible' });
    assert.equal((await message.textContent()).trim(), said);
    assert.match(said, /stl/i);
    assert.equal(await page.locator('#upload-form').isVisible(), true, 'the start page stays');
    await shot(page, 'upload-refused.png');
  });
});

test('a session that cannot be opened shows its message and a way back', async () => {
  await withPage(async (page) => {
    await page.goto(`${fx.base}/process/no-such-session`, { waitUntil: 'load' });
    const panel = page.locator('#session-unavailable');
    await panel.waitFor({ state: 'visible' });
    assert.match(await panel.textContent(), /session not found/);
    await shot(page, 'session-unavailable.png');
    const back = panel.locator('a', { hasText: 'Back to the start page' });
    assert.equal(await back.getAttribute('href'), '/');
    await back.click();
    await page.locator('#upload-form').waitFor({ state: 'visible' });
  });
});

test('a long feature table brings its rows in as it scrolls, a badge of a row not loaded brings that row in, select all is every feature', async () => {
  const res = await fetch(`${fx.control}/__test/session?name=angle-simple.features-150.step`, { method: 'POST' });
  assert.equal(res.status, 200);
  const id = await res.text();
  await withPage(async (page) => {
    await openSession(page, id);
    const rows = () => page.locator('#features-table-body tr.feature-row').count();
    assert.equal(await rows(), 40, 'the page carries its first rows');
    // The map shows every feature.
    await page.waitForFunction(() => document.querySelectorAll('#visualizer-body .feature-badge').length === 150);

    // Scrolled to the end of the rows, the table takes the next ones.
    await page.locator('#features-table-body tr.features-more-row').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('#features-table-body tr.feature-row').length === 140);

    // A badge of a feature whose row is not loaded selects it once its row is in.
    const last = await page.evaluate(() => {
      const ids = [...document.querySelectorAll('#visualizer-body .feature-badge')].map((g) => g.getAttribute('data-feature-id'));
      return ids.find((f) => !document.getElementById('row-' + f));
    });
    assert.ok(last, 'a feature without its row');
    await page.locator(`#visualizer-body .feature-badge[data-feature-id="${last}"]`).dispatchEvent('click');
    await page.waitForFunction((f) => {
      const r = document.getElementById('row-' + f);
      return r && r.classList.contains('active-row');
    }, last);
    assert.equal(await page.locator(`#row-${last}`).isVisible(), true);
    await shot(page, 'long-table-badge-row.png');

    // Select all names all 150 features, loaded as rows or not.
    const shown = await page.evaluate(() => { const b = document.getElementById('features-table-body'); return b.querySelectorAll('tr.feature-row').length; });
    await page.locator('#batch-select-all-checkbox').check();
    assert.equal(await page.locator('#batch-selected-count').innerText(), '150');
    await page.selectOption('#batch-lead-in-strategy', 'linear');
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === `/process/${id}/features/batch`);
    await page.click('#batch-apply-btn');
    assert.equal(JSON.parse((await sent).postData()).feature_ids.length, 150);
    await page.waitForFunction(() => /Updated 150 features/.test(document.getElementById('batch-status-msg').textContent));
    // The table re-rendered after the edit keeps its length and the selection.
    await page.waitForFunction((n) => document.querySelectorAll('#features-table-body tr.feature-row').length === n &&
      document.querySelectorAll('#features-table-body input.feature-batch-select-checkbox:checked').length === n, shown);
    assert.equal(await page.locator('#batch-select-all-checkbox').isChecked(), true);
  });
});
