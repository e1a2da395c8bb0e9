// The main road as a user walks it, in one headless Chromium page against
// the application and its spawned stand-in engine: upload a STEP model
// through the start page's upload box, watch the progress, see the session
// page with its solids, features and 3D view, disable a feature, choose a
// machine, open the stock nesting panel, generate the program and download
// it and the ZIP; then quit and start the application again on the same
// data folders and open the same session's address: it comes back through
// hydration, nest included. No page may log a console error on the way.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, sessionPageReady, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-main-road');
// A beam with holes (features that can be switched off); in the nesting
// panel two of them on short sticks make one program per stick and a ZIP.
const MODEL = path.join(examplesDir, 'I-Beam1.step');
// The gap between pieces the nest is given (mm).
const GAP = 7;
// The stand-in's call records are read with the engine token we hand it.
const TOKEN = 'main-road-engine-token';

let app;
let home;
let browser;

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_main_road_');
  app = await startApp(home, { token: TOKEN });
  browser = await launchChromium({ webgl: true });
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

// The last call the stand-in received on a gRPC method, or null.
async function engineLastCall(method) {
  const url = `${app.engineURL}/__standin/last-request?method=POST&path=${encodeURIComponent(method)}`;
  const res = await fetch(url, { headers: { Authorization: `Bearer ${TOKEN}` } });
  if (res.status === 404) { return null; }
  const text = await res.text();
  assert.equal(res.status, 200, `stand-in records: ${text}`);
  return JSON.parse(JSON.parse(text).body || '{}');
}

async function engineCallCount(method) {
  const url = `${app.engineURL}/__standin/calls?method=POST&path=${encodeURIComponent(method)}`;
  const res = await fetch(url, { headers: { Authorization: `Bearer ${TOKEN}` } });
  assert.equal(res.status, 200);
  return (await res.json()).count;
}

// Console errors, script errors and failed loads of every page, in one list.
function watch(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') { return; }
    problems.push(`console: ${msg.text()} (${msg.location()?.url ?? ''})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    // A program compile overtaken by a newer one is aborted on purpose, and
    // so is the progress event stream once the session page replaces it.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/(gcode|events)(\?|$)/.test(req.url())) { return; }
    problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) { problems.push(`status ${res.status()}: ${res.request().method()} ${res.url()}`); }
  });
  return problems;
}

const captured = async (page) => (await page.evaluate(() =>
  (window.SpindrakeErrors ? window.SpindrakeErrors.getHistory() : []).map((r) => String(r.message || JSON.stringify(r)))));

// The parts the page lists, by id and name, in id order (a model of several
// parts lists them grouped in the part picker, a single part in a list).
const listedSolids = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#solid-picker-list .solid-item, #session-solids .session-solid'))
    .map((el) => ({ id: el.dataset.solidId, name: (el.querySelector('.part-name, .solid-name')?.textContent || '').trim() }))
    .sort((a, b) => a.id.localeCompare(b.id)));

// Waits until the part viewer, whose model request is `cadAnswer`, has
// loaded: the bytes came, and its loading overlay went away without an error.
async function viewerLoaded(page, cadAnswer) {
  const cad = await cadAnswer;
  assert.equal(cad.status(), 200, 'the viewer got the model');
  await page.waitForFunction(() => {
    const o = document.getElementById('viewer-loading');
    return o && (o.hidden || /fail|error/i.test(o.textContent));
  }, null, { timeout: 60000 });
  const overlay = await page.locator('#viewer-loading').evaluate((o) => ({ hidden: o.hidden, text: o.textContent }));
  assert.ok(overlay.hidden, `viewer overlay: ${overlay.text}`);
}

const cadRequest = (page, id) => page.waitForResponse((r) => r.request().method() === 'GET' &&
  new URL(r.url()).pathname === `/process/${id}/cad`, { timeout: 90000 });

test('upload, edit, generate, download, restart and come back', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(app.base, 'the application started: ' + app.output().slice(-500));
  assert.ok(app.engineURL, 'the application names its engine');
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const problems = watch(page);

  // The start page's upload box.
  await page.goto(app.base + '/');
  await page.evaluate(() => {
    window.__sawStatus = false;
    // The swap gives the new workspace the old one's class until it
    // settles, so the class change is watched too.
    new MutationObserver(() => {
      if (document.querySelector('.status-workspace')) { window.__sawStatus = true; }
    }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  const cadFetched = page.waitForResponse((r) => r.request().method() === 'GET' &&
    /^\/process\/[^/]+\/cad$/.test(new URL(r.url()).pathname), { timeout: 90000 });
  const uploaded = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
  await page.setInputFiles('#upload-form input[type=file][name=file]', MODEL);
  await page.click('#upload-form button[type=submit]');
  const answer = await uploaded;
  const fragment = await answer.text();
  assert.equal(answer.status(), 200, 'upload: ' + fragment.slice(0, 300));
  const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(id, 'the status fragment names the new session: ' + fragment.slice(0, 200));

  // Progress, then the session page with its solids, features and 3D view.
  await page.waitForFunction(() => window.__sawStatus, null, { timeout: 20000 });
  await sessionPageReady(page, id, 45000);
  assert.equal(new URL(page.url()).pathname, '/process/' + encodeURIComponent(id));
  const solids = await page.evaluate(() => JSON.parse(document.getElementById('all-solids-data').textContent || '[]'));
  assert.ok(solids.length > 0, 'the model has parts');
  const names = await listedSolids(page);
  assert.deepEqual(names, solids.map((s) => ({ id: s.id, name: s.name })).sort((a, b) => a.id.localeCompare(b.id)), 'every part is listed');
  const featureRows = page.locator('#features-table-body > tr[id^="row-"]');
  await featureRows.first().waitFor({ state: 'attached', timeout: 15000 });

  // The part viewer loads the uploaded model.
  await viewerLoaded(page, cadFetched);
  assert.deepEqual(await captured(page), [], 'no captured script error after the viewer loaded');

  // Disable one feature; the engine gets the patch and the row turns.
  const box = page.locator('#features-table-body input[type=checkbox][name=feature_enabled]:checked').first();
  const rowId = await box.evaluate((el) => el.closest('tr[id^="row-"]').id);
  const featureId = rowId.slice('row-'.length);
  const edited = page.waitForResponse((r) => r.request().method() === 'PUT' &&
    new URL(r.url()).pathname === `/process/${id}/feature/${featureId}`);
  await box.evaluate((el) => { el.scrollIntoView(); el.click(); });
  assert.equal((await edited).status(), 200, 'the feature edit succeeded');
  await page.waitForFunction((rid) => {
    const row = document.getElementById(rid);
    return row && row.classList.contains('feature-row-disabled') &&
      !row.querySelector('input[name=feature_enabled]').checked;
  }, rowId, { timeout: 10000 });
  const patch = await engineLastCall('/spindrake.v1.FeatureService/UpdateFeature');
  assert.ok(patch, 'the stand-in received the feature edit');
  assert.equal(patch.sessionId ?? patch.session_id, id);
  assert.equal(patch.featureId ?? patch.feature_id, featureId);
  const sent = JSON.parse(Buffer.from(patch.patchJson, 'base64').toString('utf8'));
  assert.equal(sent.enabled, false, 'the patch disables the feature');
  await page.screenshot({ path: path.join(outDir, 'session-page.png'), fullPage: true });

  // Choose another machine.
  const select = page.locator('#session-machine-select');
  await select.waitFor({ state: 'visible', timeout: 10000 });
  const options = await select.locator('option').evaluateAll((os) => os.map((o) => ({ value: o.value, selected: o.selected })));
  const other = options.find((o) => !o.selected && o.value);
  if (!other) {
    t.diagnostic('only one machine profile is offered: the machine switch is not exercised');
  } else {
    const before = await engineCallCount('/spindrake.v1.SessionService/SetSessionMachine');
    const switched = page.waitForResponse((r) => r.request().method() === 'PUT' &&
      new URL(r.url()).pathname === `/process/${id}/machine`);
    await select.selectOption(other.value);
    assert.equal((await switched).status(), 200, 'the machine switch succeeded');
    assert.equal(await engineCallCount('/spindrake.v1.SessionService/SetSessionMachine'), before + 1);
    const call = await engineLastCall('/spindrake.v1.SessionService/SetSessionMachine');
    assert.equal(call.sessionId ?? call.session_id, id);
  }

  // The stock nesting panel: two of the part on sticks a little longer
  // than one piece need two sticks.
  await page.click('#center-tab-pack');
  await page.waitForSelector('#pack-panel #stick-track', { state: 'visible', timeout: 20000 });
  const packSticks = () => page.evaluate(() => JSON.parse(document.getElementById('pack-sticks-json').textContent));
  assert.equal((await packSticks()).length, 1, 'one piece packs on one stick');
  // "Select Matching" puts the part's profile group in the parts table.
  const part = solids[0];
  const matched = page.waitForResponse((r) => r.request().method() === 'POST' &&
    new URL(r.url()).pathname === `/process/${id}/pack/select-matching`);
  await page.click('#pack-select-matching-btn');
  assert.equal((await matched).status(), 200, 'select matching');
  await page.waitForSelector(`#pack-qty-plus-${part.id}`, { timeout: 10000 });
  const stickLength = Math.ceil(part.stock.length * 1.5);
  const packed = () => page.waitForResponse((r) => r.request().method() === 'PUT' &&
    new URL(r.url()).pathname === `/process/${id}/pack`);
  let answered = packed();
  await page.fill('#pack-panel input[name="stock_tube_length"]', String(stickLength));
  await page.dispatchEvent('#pack-panel input[name="stock_tube_length"]', 'change');
  assert.equal((await answered).status(), 200, 'the tube length was taken');
  await page.waitForFunction((len) => document.querySelector('#pack-panel input[name="stock_tube_length"]')?.getAttribute('data-canonical-mm') === String(len), stickLength);
  answered = packed();
  await page.fill('#pack-panel input[name="part_spacing"]', String(GAP));
  await page.dispatchEvent('#pack-panel input[name="part_spacing"]', 'change');
  assert.equal((await answered).status(), 200, 'the gap was taken');
  await page.waitForFunction((gap) => document.querySelector('#pack-panel input[name="part_spacing"]')?.getAttribute('data-canonical-mm') === String(gap), GAP);
  answered = packed();
  await page.click(`#pack-qty-plus-${part.id}`);
  assert.equal((await answered).status(), 200, 'the quantity was taken');
  await page.waitForFunction(() => JSON.parse(document.getElementById('pack-sticks-json').textContent).length === 2, null, { timeout: 10000 });
  await page.waitForSelector('#pack-panel #stick-track', { state: 'visible' });
  await page.locator('#pack-panel').screenshot({ path: path.join(outDir, 'pack-panel.png') });

  // Generate: the result panel with the program, downloaded alone and as ZIP.
  // The pack edits may have compiled already; then the panel's own button
  // generates again.
  const generate = '#btn-compile-gcode, #gcode-pane .btn-regenerate';
  await page.waitForSelector(generate, { timeout: 30000 });
  const compiled = page.waitForResponse((r) => new URL(r.url()).pathname === `/process/${id}/gcode` && r.status() === 200, { timeout: 30000 });
  await page.locator(generate).first().click();
  await compiled;
  await page.waitForSelector('#gcode-pane .gcode-ide-wrap', { timeout: 30000 });
  const result = await page.evaluate(() => {
    const wrap = document.querySelector('#gcode-pane .gcode-ide-wrap');
    const first = wrap.querySelector('#raw-gcode-stick-0, #raw-gcode-text');
    return {
      multi: Boolean(wrap.querySelector('#gcode-stick-btn-1')),
      text: first ? first.textContent : '',
    };
  });
  assert.match(result.text, /G[01]\b/, 'the result panel shows the program');
  await page.locator('#gcode-pane').screenshot({ path: path.join(outDir, 'result-panel.png') });

  const download = async (selector) => {
    const [d] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
    return { name: d.suggestedFilename(), body: fs.readFileSync(await d.path()), href: await page.locator(selector).getAttribute('href') };
  };
  const programLink = result.multi ? '#raw-gcode-stick-0 .gcode-file-link' : '#gcode-download-link';
  const program = await download(programLink);
  assert.match(program.name, /\.(nc|ngc|tap|cnc|gcode|txt|gm)$/, `program file name ${program.name}`);
  assert.match(program.body.toString('utf8'), /G[01]\b/, 'the downloaded program is G-code');
  if (!result.multi) {
    t.diagnostic('the program came as one file: the page offers no ZIP');
  } else {
    const zip = await download('#gcode-download-link');
    assert.match(zip.href, /\/download\?zip=true$/);
    assert.match(zip.name, /\.zip$/, `archive file name ${zip.name}`);
    assert.equal(zip.body.subarray(0, 2).toString('latin1'), 'PK', 'the archive is a ZIP');
  }
  assert.deepEqual(await captured(page), [], 'no captured script error on the session page');
  assert.deepEqual(problems, [], 'no console error before the restart');

  // Quit (the stand-in goes with the application) and start again on the
  // same data folders; the session's address brings it back. The restarted
  // engine answers that it no longer holds the session, and the application
  // hydrates it from its own store. The tab is left first, as a user closes
  // it: a page whose server went away meanwhile fails its requests, which
  // says nothing about the page.
  await page.goto('about:blank');
  await app.stop();
  app = await startApp(home, { token: TOKEN });
  assert.ok(app.base, 'the application started again: ' + app.output().slice(-500));
  const cadAgain = cadRequest(page, id);
  await page.goto(`${app.base}/process/${encodeURIComponent(id)}`);
  await page.waitForSelector('.session-workspace[data-process-id]', { timeout: 30000 });
  assert.equal(await page.locator('.session-workspace').getAttribute('data-process-id'), id);
  assert.deepEqual(await listedSolids(page), names, 'the restored session lists the same parts');
  // Nothing the user did before the restart is lost.
  await page.waitForSelector(`#${rowId}`, { state: 'attached', timeout: 15000 });
  assert.equal(await page.locator(`#${rowId}`).evaluate((r) => r.classList.contains('feature-row-disabled')), true,
    'the disabled feature stays disabled');
  if (other) {
    assert.equal(await page.locator('#workspace').getAttribute('data-current-machine-id'), other.value, 'the chosen machine stays chosen');
  }
  assert.ok(await engineCallCount('/spindrake.v1.SessionService/HydrateSession') >= 1, 'the session came back through hydration');
  // The viewer loads the model again, now from the engine's hydrated session.
  await viewerLoaded(page, cadAgain);
  // The nest is as it was left: tube length, gap, quantity and sticks.
  await page.click('#center-tab-pack');
  await page.waitForSelector('#pack-panel #stick-track', { state: 'visible', timeout: 20000 });
  const nest = await page.evaluate((solid) => ({
    length: document.querySelector('#pack-panel input[name="stock_tube_length"]')?.getAttribute('data-canonical-mm'),
    gap: document.querySelector('#pack-panel input[name="part_spacing"]')?.getAttribute('data-canonical-mm'),
    quantity: document.getElementById(`pack-qty-${solid}`)?.value,
    sticks: JSON.parse(document.getElementById('pack-sticks-json').textContent).length,
  }), part.id);
  assert.deepEqual(nest, { length: String(stickLength), gap: String(GAP), quantity: '2', sticks: 2 }, 'the nest survives the restart');
  assert.deepEqual(await captured(page), [], 'no captured script error after the restart');
  assert.deepEqual(problems, [], 'no console error after the restart');
  await context.close();
});
