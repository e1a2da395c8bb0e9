// The session page of a stand-in fixture tube in headless Chromium: it loads
// without console errors or captured script errors and lists its solids; a
// generated program shows in the result panel with its tabs and a download
// link that downloads; the panel pops out into the page and docks back.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
//
// The fixture (tests/session_browser/session_page_fixture.cpp) forwards to
// the application; routes it does not serve yet are rendered by the fixture
// from the same templates, and each test says which road it took.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { settled } from './page_time.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'session_page');
// The fixture sessions carry no model: the viewer's one CAD request answers 404.
const ignored = [/\/favicon\.ico$/, /\/cad$/];
const noModel = (m) => /CAD model bytes not found in cache|^HTTP 404 .* GET \/process\/[^/]+\/cad$/.test(m);

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

function watch(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (ignored.some((re) => re.test(url))) return;
    problems.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    // A compile aborted by a newer one is not a failure.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/gcode(\?|$)/.test(req.url())) return;
    problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`);
  });
  page.on('response', (res) => {
    const p = new URL(res.url()).pathname;
    if (res.status() >= 400 && !ignored.some((re) => re.test(res.url()))) {
      problems.push(`status ${res.status()}: ${res.url()}`);
    }
  });
  return { problems };
}

async function openSession(context) {
  const page = await context.newPage();
  const seen = watch(page);
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load' });
  await page.waitForSelector('#workspace .session-solid', { timeout: 15000 });
  return { page, ...seen };
}

test('the session page of a fixture tube loads cleanly and lists its solids', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const { page, problems } = await openSession(context);
  // The viewer's one model request has been answered (the fixture has no
  // model) and the page has handled it.
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => new URL(e.name).pathname.endsWith('/cad')));
  await settled(page);

  const solids = await page.locator('#session-solids .session-solid .solid-name').allTextContents();
  assert.deepEqual(solids, ['Handrail post']);
  assert.equal(await page.locator('#workspace').getAttribute('data-process-id'), SESSION);
  const state = await page.evaluate(() => ({
    active: JSON.parse(document.getElementById('active-solid-data').textContent).id,
    all: JSON.parse(document.getElementById('all-solids-data').textContent).length,
    keepout: Object.keys(JSON.parse(document.getElementById('session-keepout-data').textContent)).sort(),
    cfg: window.Spindrake.state.get('sessionCfg') && window.Spindrake.state.get('sessionCfg').processId,
    deadZone: window.Spindrake.state.get('sessionSolids')[0].stock.chuck_jaw_dead_zone_mm,
    captured: window.SpindrakeErrors ? window.SpindrakeErrors.getHistory().map((r) => r.message || JSON.stringify(r)) : ['no error sink'],
    tab: document.getElementById('center-tab-part').getAttribute('aria-selected'),
  }));
  assert.equal(state.active, 'solid-1');
  assert.equal(state.all, 1);
  assert.deepEqual(state.keepout, ['collision_warnings', 'keep_out_collisions', 'roller_keep_out_zones_mm']);
  assert.equal(state.cfg, SESSION);
  assert.equal(typeof state.deadZone, 'number');
  assert.equal(state.tab, 'true');
  assert.deepEqual(state.captured.filter((m) => !noModel(m)), []);
  assert.deepEqual(problems, []);

  await page.screenshot({ path: path.join(outDir, 'session-page.png'), fullPage: true });
  await context.close();
});

test('a generated program shows its tabs and a working download link', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const { page, problems } = await openSession(context);

  // Opening the nesting tab compiles the pack.
  await page.click('#center-tab-pack');
  await page.waitForSelector('#gcode-pane .gcode-ide-wrap', { timeout: 20000 });
  const panel = await page.evaluate(() => {
    const wrap = document.querySelector('#gcode-pane .gcode-ide-wrap');
    const tabs = Array.from(wrap.querySelectorAll('[id^="gcode-stick-btn-"]')).map((b) => b.textContent.trim());
    const badge = wrap.querySelector('.gcode-sticks-badge');
    const link = document.getElementById('gcode-download-link');
    return {
      tabs,
      badge: badge ? badge.textContent.trim() : '',
      href: link.getAttribute('href'),
      download: link.getAttribute('download'),
      label: link.textContent.trim(),
      raw: (document.getElementById('raw-gcode-text') || {}).textContent || '',
      compiled: window.Spindrake.state.get('gcodeCompiled'),
    };
  });
  assert.equal(panel.compiled, true);
  if (panel.tabs.length > 1) {
    assert.equal(panel.badge, `${panel.tabs.length} Sticks`);
    assert.match(panel.href, /\/download\?zip=true$/);
    // Each tab shows its own program.
    await page.click('#gcode-stick-btn-1');
    assert.equal(await page.locator('#raw-gcode-stick-1').isVisible(), true);
    assert.equal(await page.locator('#raw-gcode-stick-0').isVisible(), false);
    assert.equal(await page.locator('#gcode-stick-btn-1').getAttribute('aria-selected'), 'true');
  } else {
    assert.match(panel.raw, /G[01]/);
    assert.match(panel.label, /^⬇ Download \.(nc|ngc|tap|cnc|gc)$/);
  }

  await page.screenshot({ path: path.join(outDir, 'gcode-result.png'), fullPage: true });

  // The header link downloads; with several programs, so does each pane's link.
  const links = ['#gcode-download-link'];
  if (panel.tabs.length > 1) links.push('#raw-gcode-stick-1 .gcode-file-link');
  for (const selector of links) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
    const file = await download.path();
    const body = fs.readFileSync(file);
    assert.ok(body.length > 0, `${selector} downloaded something`);
    if (!/zip/.test(await page.locator(selector).getAttribute('href'))) {
      assert.match(body.toString('utf8'), /G[0-9]/, `${selector} downloaded a program`);
    } else {
      assert.equal(body.subarray(0, 2).toString('latin1'), 'PK', 'the archive is a ZIP');
    }
    const ext = (name) => name.slice(name.lastIndexOf('.'));
    assert.equal(ext(download.suggestedFilename()), ext(await page.locator(selector).getAttribute('download')), `${selector} file type`);
  }

  // The floating panel takes the pane and gives it back.
  await page.evaluate(() => window.openGCodePopout());
  await page.waitForSelector('#gcode-popout-window #gcode-pane');
  await page.screenshot({ path: path.join(outDir, 'gcode-popout.png') });
  const rect = await page.evaluate(() => JSON.parse(localStorage.getItem('spindrake.gcodePopoutRect')));
  assert.deepEqual(rect, { left: 960, top: 56, width: 460, height: 560 });
  await page.evaluate(() => window.closeGCodePopout());
  assert.equal(await page.locator('#gcode-popout-window').count(), 0);
  assert.equal(await page.locator('.session-right > #gcode-pane').count(), 1);

  assert.deepEqual((await page.evaluate(() => window.SpindrakeErrors.getHistory().map((r) => r.message || JSON.stringify(r)))).filter((m) => !noModel(m)), []);
  assert.deepEqual(problems, []);
  console.log(`# ${panel.tabs.length} program tab(s)`);
  await context.close();
});

test('switching solids in a session of several updates the page, asking only for the cut-chart re-match, the rows and the Smart CAM plan', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const { problems } = watch(page);
  await page.goto(`${fx.base}/process/fx-ex-headache-rack`, { waitUntil: 'load' });
  await page.waitForSelector('#solid-picker .solid-item', { timeout: 15000 });
  const names = await page.locator('#solid-picker .solid-item').count();
  assert.equal(names, 9);
  assert.equal(await page.locator('#part-total').textContent(), '9');

  const requests = [];
  const settingsStatus = [];
  page.on('request', (r) => { if (!/\/static\//.test(r.url())) requests.push(r.url()); });
  page.on('response', (r) => { if (/\/settings$/.test(new URL(r.url()).pathname)) settingsStatus.push(r.status()); });
  const third = page.locator('#solid-picker .solid-item').nth(2);
  const thirdId = await third.getAttribute('data-solid-id');
  const lastId = await page.locator('#solid-picker .solid-item', { hasText: 'Bar 5' }).getAttribute('data-solid-id');
  const pathOf = (u) => new URL(u).pathname;
  // The Smart CAM card reads the plan of each part switched to.
  const planOf = (sid) => page.waitForRequest((r) => pathOf(r.url()) === '/api/sessions/fx-ex-headache-rack/smart-cam' &&
    new URL(r.url()).searchParams.get('solidID') === sid);
  const plansAsked = Promise.all([planOf(thirdId), planOf(lastId)]);
  await third.click();
  assert.equal(await page.locator('#active-part-number').textContent(), '3');
  assert.equal(await page.evaluate(() => window.Spindrake.state.get('currentSolidIndex')), 2);
  assert.equal(await page.evaluate(() => window.Spindrake.state.get('activeSolidId')), thirdId);
  assert.equal(new URL(page.url()).searchParams.get('solid_id'), thirdId);
  assert.equal(await third.getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#solid-prev-btn').isDisabled(), false);

  // Search narrows the list; Enter picks the first match.
  await page.fill('#solid-picker-search', 'bar 5');
  const shown = await page.locator('#solid-picker .solid-item:visible').count();
  assert.equal(shown, 1);
  await page.press('#solid-picker-search', 'Enter');
  assert.equal(await page.locator('#active-solid-name').textContent(), 'Bar 5');
  assert.equal(await page.locator('#solid-next-btn').isDisabled(), true, 'the last part has no next');
  await page.click('#solid-next-btn', { force: true });
  assert.equal(await page.locator('#active-solid-name').textContent(), 'Bar 5', 'a click on the disabled next stays');

  // A switch re-matches the cut chart (the settings endpoint), asks for the
  // rows of the part's features table (the server renders them) and for
  // nothing else.
  const rematches = requests.filter((u) => pathOf(u) === '/process/fx-ex-headache-rack/settings');
  const plans = (await plansAsked).map((r) => r.url());
  await page.waitForFunction((sid) => {
    const f = document.querySelector('#features-table-body input[type=hidden][name=solid_id]');
    return f && f.value === sid;
  }, lastId);
  const tables = requests.filter((u) => pathOf(u) === '/process/fx-ex-headache-rack/features-table');
  assert.deepEqual(tables.map((u) => new URL(u).searchParams.get('solid_id')), [thirdId, lastId]);
  assert.ok(rematches.length >= 2, 'each switch re-matches the cut chart');
  assert.ok(settingsStatus.every((s) => s === 200), `the re-matches succeeded: ${settingsStatus}`);
  // The viewer fetches the model once per page, which may fall in this window.
  const viewerOwn = (u) => pathOf(u).endsWith('/cad') || pathOf(u) === '/diagnostics/ui-errors';
  const others = requests.filter((u) => !rematches.includes(u) && !tables.includes(u) && !plans.includes(u) && !viewerOwn(u));
  assert.deepEqual(others, [], 'no other request for a switch');
  const captured = await page.evaluate(() => window.SpindrakeErrors.getHistory().map((r) => String(r.message)));
  assert.deepEqual(captured.filter((m) => !noModel(m)), []);
  assert.deepEqual(problems, []);
  await page.screenshot({ path: path.join(outDir, 'session-several-solids.png'), fullPage: true });
  await context.close();
});

test('a batch feature edit from the page reaches the engine and updates the solid', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const { page, problems } = await openSession(context);
  const reply = await page.evaluate(() => window.submitBatchFeatureOverrides({ feature_ids: ['f-end'], scribe_mode: 'mark' }));
  assert.ok(reply, 'the edit succeeded: ' + JSON.stringify(await page.evaluate(() => window.SpindrakeErrors.getHistory().map((r) => String(r.message)))));
  assert.deepEqual(reply.updated_feature_ids, ['f-end']);
  const end = await page.evaluate(() => window.Spindrake.state.get('sessionSolids')[0].features.find((f) => f.id === 'f-end'));
  assert.equal(end.scribe_mode, 'mark');
  assert.deepEqual(problems, []);
  await context.close();
});
