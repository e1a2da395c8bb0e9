// The start page, the progress view and the session page as a new user
// meets them, in headless Chromium against the application and its spawned
// stand-in engine (1600×1000): the About box, the upload column, progress,
// batch edits, the saved notice, switching parts, custom metadata, refused
// settings, the stock nesting table on first open, and an application that
// has stopped behind its open tab. The cases share one application and run
// in order; the last one stops it. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, sessionPageReady, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-session-faults');
const TOKEN = 'session-faults-engine-token';
// One part with holes, and a model of nine parts in two profile groups.
const BEAM = path.join(examplesDir, 'I-Beam1.step');
const RACK = path.join(examplesDir, 'headache-rack.step');

let app;
let home;
let browser;
let page;
let beamId;

const shot = (name) => page.screenshot({ path: path.join(outDir, name) });

async function standin(what, body) {
  const res = await fetch(`${app.engineURL}/__standin/${what}`, {
    method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}

// Uploads a model through the start page's form; resolves to the session id
// once its session page stands. `during` runs while the progress view shows.
async function upload(file, during) {
  await page.goto(app.base + '/');
  if (file === BEAM) { beamId = undefined; }
  const answer = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
  await page.setInputFiles('#upload-form input[type=file][name=file]', file);
  await page.click('#upload-form button[type=submit]');
  const fragment = await (await answer).text();
  const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(id, 'the upload names its session: ' + fragment.slice(0, 200));
  if (file === BEAM) { beamId = id; }
  if (during) { await during(); }
  await sessionPageReady(page, id, 60000);
  await page.locator('#features-table-body > tr[id^="row-"]').first().waitFor({ state: 'attached', timeout: 15000 });
  return id;
}

// The beam's session page, opened again when an earlier case left it.
async function beamPage() {
  if (!beamId) {
    beamId = await upload(BEAM);
    return;
  }
  const shown = await page.evaluate(() => document.querySelector('.session-workspace[data-process-id]')?.getAttribute('data-process-id'));
  if (shown !== beamId) {
    await page.goto(`${app.base}/process/${encodeURIComponent(beamId)}`);
    await page.locator('#features-table-body > tr[id^="row-"]').first().waitFor({ state: 'attached', timeout: 15000 });
  }
  await page.locator('#workspace[data-controls-ready="true"]').waitFor({ state: 'attached' });
}

const box = (sel) => page.locator(sel).first().evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_session_faults_');
  app = await startApp(home, { token: TOKEN });
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  page = await context.newPage();
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

test('start page: the upload column, the one-shot words and the About box', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(app.base, 'the application started: ' + app.output().slice(-500));
  await page.goto(app.base + '/');
  const pane = await box('.pane-left');
  for (const sel of ['#upload-form button[type=submit]', '#upload-form input[type=file]']) {
    assert.ok((await box(sel)).right <= pane.right, `${sel} stays inside its column`);
  }
  // No empty, unlabelled box under the examples.
  const overview = await page.locator('#model-overview').evaluate((el) => ({
    shown: el.getBoundingClientRect().height > 0, text: el.textContent.trim(),
  }));
  assert.ok(!overview.shown || overview.text, 'no empty box under the examples');
  const oneShot = (await page.locator('#upload-form label:has(input[name=one_shot])').innerText()).trim();
  assert.match(oneShot, /generate/i, 'one-shot says the program is generated at once');
  assert.doesNotMatch(oneShot, /recent/i);
  await shot('start-page.png');

  await page.click('button[data-open-dialog="about-modal"]');
  const about = page.locator('#about-modal');
  await about.waitFor({ state: 'visible' });
  const platform = await about.locator('dt:text-is("Platform") + dd').innerText();
  assert.match(platform, new RegExp(`^${process.platform}/`), 'the platform this runs on');
  const notes = about.locator('.release-notes');
  const text = await notes.innerText();
  assert.ok(text.length > 0, 'the release notes are shown');
  assert.doesNotMatch(text, /#{2,}|^\s*- /m, 'no raw Markdown');
  assert.ok(await notes.locator('li').count() > 0, 'the notes\' list items are a list');
  assert.ok(await notes.locator('code').count() > 0, 'inline code is code');
  await page.locator('#about-modal').screenshot({ path: path.join(outDir, 'about.png') });
  await page.keyboard.press('Escape');
});

test('progress: the stage is named once and the bar is as wide as its percentage', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await standin('processing-time', { ms: 5000 });
  try {
    await upload(BEAM, async () => {
      await page.waitForFunction(() => {
        const pct = document.querySelector('.status-workspace [data-status-field="progress-pct"]');
        const n = pct ? parseInt(pct.textContent, 10) : 0;
        return n >= 30 && n <= 85;
      }, null, { timeout: 20000 });
      const view = await page.evaluate(async () => {
        const ws = document.querySelector('.status-workspace');
        const f = (n) => ws.querySelector(`[data-status-field="${n}"]`);
        const bar = f('progress-bar');
        // Past the bar's own transition (a newer width starts another),
        // read at one instant.
        for (let running = bar.getAnimations(); running.length; running = bar.getAnimations()) {
          await Promise.allSettled(running.map((a) => a.finished));
        }
        return {
          pct: parseInt(f('progress-pct').textContent, 10),
          stage: f('progress-stage').textContent.trim(),
          share: parseFloat(bar.style.width) / 100,
          shown: bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width,
          text: ws.innerText,
        };
      });
      await shot('progress.png');
      assert.ok(Math.abs(view.share - view.pct / 100) < 0.02, `bar ${view.share} for ${view.pct}%`);
      assert.ok(Math.abs(view.shown - view.pct / 100) < 0.1, `the bar drawn ${view.shown} for ${view.pct}%`);
      assert.ok(view.stage, 'a stage is named');
      const times = view.text.split(new RegExp(`\\b${view.stage}\\b`)).length - 1;
      assert.equal(times, 1, `"${view.stage}" is shown once: ${view.text}`);
    });
  } finally {
    await standin('processing-time', { ms: 300 });
  }
});

test('batch edit: selections count and Apply sends the change', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await beamPage();
  const count = () => page.locator('#batch-apply-count').innerText();
  const holes = await page.evaluate(() => {
    const s = (window.Spindrake.state.get('sessionSolids') || [])[window.Spindrake.state.get('currentSolidIndex') || 0];
    return s.features.filter((f) => f.type === 'hole').map((f) => f.id);
  });
  assert.ok(holes.length > 0, 'the beam has holes');
  await page.click('#batch-feature-toolbar button:text-is("Holes")');
  assert.equal(await count(), String(holes.length), 'Apply counts the holes');
  assert.equal(await page.locator('#batch-selected-count').innerText(), String(holes.length));
  const ticked = await page.$$eval('input.feature-batch-select-checkbox:checked', (bs) => bs.map((b) => b.dataset.featureId));
  assert.deepEqual(ticked.sort(), [...holes].sort(), 'the hole rows are ticked');
  // Untick one row by hand: the count follows.
  await page.locator(`input.feature-batch-select-checkbox[data-feature-id="${holes[0]}"]`).click();
  assert.equal(await count(), String(holes.length - 1));
  await page.locator(`input.feature-batch-select-checkbox[data-feature-id="${holes[0]}"]`).click();
  assert.equal(await count(), String(holes.length));

  await page.selectOption('#batch-lead-in-strategy', 'linear');
  const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === `/process/${beamId}/features/batch`);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/process/${beamId}/features/batch`);
  const oldRow = await page.$('#features-table-body > tr[id^="row-"]');
  await page.click('#batch-apply-btn');
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(body.feature_ids.sort(), [...holes].sort());
  assert.equal(body.lead_in.strategy, 'linear');
  assert.equal((await answered).status(), 200);
  // The outcome stays once the table the reply re-renders stands.
  await page.waitForFunction((row) => !row.isConnected, oldRow);
  assert.equal(await page.locator('#batch-status-msg').innerText(), `✓ Updated ${holes.length} features`);
  await page.locator('#batch-feature-toolbar').screenshot({ path: path.join(outDir, 'batch-applied.png') });
});

test('the saved notice floats over the page and goes away', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await beamPage();
  const before = await box('.session-workspace');
  const boxEl = page.locator('#features-table-body input[type=checkbox][name=feature_enabled]:checked:not([disabled])').first();
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && /\/feature\//.test(new URL(r.url()).pathname));
  await boxEl.evaluate((el) => { el.scrollIntoView(); el.click(); });
  assert.equal((await saved).status(), 200);
  // The notice shows for a few seconds only: read it while it shows, since a
  // loaded machine may take longer than that between two steps here.
  const shown = await page.waitForFunction(() => {
    const el = document.getElementById('global-saved-toast');
    const cs = getComputedStyle(el);
    if (!/saved/i.test(el.textContent) || cs.visibility === 'hidden' || Number(cs.opacity) === 0) { return null; }
    return { position: cs.position, visible: true, bg: cs.backgroundColor };
  });
  const toast = await shown.jsonValue();
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot('saved-notice.png');
  assert.equal(toast.position, 'fixed', 'the notice takes no room in the layout');
  assert.ok(toast.visible, 'the notice shows');
  assert.notEqual(toast.bg, 'rgba(0, 0, 0, 0)', 'the notice is styled');
  const during = await box('.session-workspace');
  assert.equal(during.top, before.top, 'the page is not pushed down');
  await page.waitForFunction(() => {
    const cs = getComputedStyle(document.getElementById('global-saved-toast'));
    return cs.visibility === 'hidden' || Number(cs.opacity) === 0;
  }, null, { timeout: 5000 });
});

test('a refused setting shows the server\'s message and the saved value', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await beamPage();
  // The rapid rate the engine gives is shown, not 0.
  const rapid = Number(await page.locator('#cut-parameters-form input[name=rapid_rate]').inputValue());
  assert.ok(rapid > 0, `rapid rate ${rapid}`);

  await page.click('#center-tab-pack');
  const gap = page.locator('#pack-panel input[name="part_spacing"]');
  await gap.waitFor({ state: 'visible', timeout: 20000 });
  const savedGap = await gap.inputValue();
  const refused = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${beamId}/pack`);
  await gap.fill('-5');
  await gap.dispatchEvent('change');
  assert.equal((await refused).status(), 400);
  const status = page.locator('#pack-interaction-status');
  await status.waitFor({ state: 'visible', timeout: 5000 });
  assert.match(await status.innerText(), /must not be negative/);
  assert.equal(await gap.inputValue(), savedGap, 'the gap is back at its saved value');
  await page.locator('#pack-panel').screenshot({ path: path.join(outDir, 'refused-gap.png') });

  // An empty tube length is no value: nothing is sent, and the page says so.
  const length = page.locator('#pack-panel input[name="stock_tube_length"]');
  const savedLength = await length.inputValue();
  let puts = 0;
  const countPuts = (r) => { if (r.method() === 'PUT' && new URL(r.url()).pathname === `/process/${beamId}/pack`) { puts += 1; } };
  page.on('request', countPuts);
  await length.fill('');
  await length.dispatchEvent('change');
  await page.waitForFunction(() => /Tube Length needs a number/.test(document.getElementById('pack-interaction-status').textContent));
  assert.equal(await length.inputValue(), savedLength);

  // The same for an emptied feed rate in the cut parameters.
  const feed = page.locator('#cut-parameters-form input[name=feed_rate]');
  const savedFeed = await feed.inputValue();
  await feed.fill('');
  await page.click('#cut-parameters-form button[type=submit]');
  await page.waitForFunction(() => /saved value is kept/.test(document.getElementById('settings-status').textContent));
  assert.equal(Number(await feed.inputValue()), Number(savedFeed), 'the feed rate is back at its saved value');
  assert.match(await page.locator('#settings-status').innerText(), /Feed rate/);
  page.off('request', countPuts);
  assert.equal(puts, 0, 'no request was sent for a blank value');
  await page.locator('#cut-parameters-form').screenshot({ path: path.join(outDir, 'refused-feed.png') });
});

test('switching parts keeps the feature map and the stock card as the server drew them', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  const id = await upload(RACK);
  assert.ok(id);
  const card = () => page.locator('#stock-card').innerText();
  // The drawing, and any label that runs out of it or over another one.
  const map = () => page.evaluate(() => {
    const svg = document.querySelector('#visualizer-body svg');
    const r = svg.getBoundingClientRect();
    const labels = Array.from(svg.querySelectorAll('.visualizer-badges .feature-badge')).map((g) => {
      const rs = Array.from(g.querySelectorAll('text')).map((tx) => tx.getBoundingClientRect());
      return { left: Math.min(...rs.map((b) => b.left)), right: Math.max(...rs.map((b) => b.right)),
        top: Math.min(...rs.map((b) => b.top)), bottom: Math.max(...rs.map((b) => b.bottom)) };
    });
    const overlaps = labels.some((a, i) => labels.some((b, j) => j > i &&
      a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom));
    return {
      cls: svg.getAttribute('class'),
      grid: svg.querySelectorAll('.visualizer-grid line').length,
      fills: Array.from(svg.querySelectorAll('.feature-badge circle')).map((c) => c.getAttribute('fill')),
      clipped: labels.some((l) => l.left < r.left - 0.5 || l.right > r.right + 0.5),
      overlaps,
    };
  });
  const first = { card: await card(), map: await map() };
  assert.match(first.card, /Rect Tube/);
  assert.equal(first.map.cls, 'visualizer');
  assert.equal(first.map.grid, 5);
  for (const index of [4, 0]) {
    await page.locator('#solid-picker-list .solid-item').nth(index).click();
    await page.waitForFunction((i) => window.Spindrake.state.get('currentSolidIndex') === i, index);
    const now = await map();
    assert.equal(now.cls, 'visualizer', 'the drawing keeps its class and styling');
    assert.equal(now.grid, first.map.grid, 'the angle grid stays');
    assert.ok(now.fills.every((f) => f && f !== '#000' && f !== 'black'), `coloured badges: ${now.fills}`);
    assert.ok(!now.clipped, 'no label runs out of the drawing');
    assert.ok(!now.overlaps, 'no label lies over another');
    if (index === 4) {
      assert.match(await card(), /Round Tube/);
      await page.locator('.session-center').screenshot({ path: path.join(outDir, 'switched-part.png') });
    }
  }
  assert.equal(await card(), first.card, 'the stock card reads as the server wrote it');
});

test('stock nesting lists its parts on first open', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await page.click('#center-tab-pack');
  await page.waitForSelector('#pack-panel #pack-parts-table', { state: 'visible', timeout: 20000 });
  const rows = await page.$$eval('#pack-parts-table tbody tr.pack-part-row', (rs) => rs.map((r) => r.innerText));
  await page.locator('#pack-panel').screenshot({ path: path.join(outDir, 'pack-first-open.png') });
  assert.ok(rows.length > 0, 'the parts of the chosen group are listed');
  assert.ok(rows.some((r) => /Post left/.test(r)), rows.join(' | '));
  await page.click('#center-tab-part');
});

test('a custom metadata row keeps the left column\'s width', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  const before = await box('.session-left-pane');
  await page.click('#btn-add-metadata-field');
  await page.locator('#custom-metadata-rows .custom-metadata-row').first().waitFor();
  const after = await box('.session-left-pane');
  assert.ok(Math.abs(after.width - before.width) < 1, `left column ${before.width} → ${after.width}`);
  const center = await box('.session-center');
  assert.ok(after.right <= center.left, 'the column stays left of the centre pane');
  for (const sel of ['#stock-card', '#custom-metadata-rows .custom-metadata-row']) {
    assert.ok((await box(sel)).right <= after.right + 0.5, `${sel} inside the column`);
  }
  await page.locator('#session-metadata-section').scrollIntoViewIfNeeded();
  await shot('metadata-row.png');
});

test('an edit after the application stopped says it cannot be reached', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  await app.stop();
  await page.click('#center-tab-pack');
  const gap = page.locator('#pack-panel input[name="part_spacing"]');
  await gap.fill('4');
  await gap.dispatchEvent('change');
  const banner = page.locator('#connection-lost-banner');
  await banner.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await banner.innerText(), /cannot be reached/);
  await shot('connection-lost.png');
});
