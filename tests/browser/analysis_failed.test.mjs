// A file that is no model, as a user might pick one by mistake: a text file
// named .step goes through the start page's upload box, the engine fails
// its analysis, and the progress page ends in "Analysis Failed" with the
// engine's own message, also when the session's address is opened again.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, makeHome, startApp } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-analysis-failed');
const MESSAGE = 'Could not read notes.step: the file is not a STEP (ISO-10303-21), DXF or SVG model';

let app;
let home;
let browser;

before(async () => {
  if (!appBuilt()) { return; }
  fs.mkdirSync(outDir, { recursive: true });
  home = makeHome('browser_analysis_failed_');
  app = await startApp(home);
  browser = await launchChromium();
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

const field = (page, name) => page.locator(`.status-workspace [data-status-field="${name}"]`);

test('a text file named .step ends in Analysis Failed with the engine\'s message', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(app.base, 'the application started: ' + app.output().slice(-500));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  await page.goto(app.base + '/');
  const uploaded = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/upload');
  await page.setInputFiles('#upload-form input[type=file][name=file]', {
    name: 'notes.step', mimeType: 'application/octet-stream',
    buffer: Buffer.from('Bracket for the gate: 40 x 40, two holes of 11 mm.\n'),
  });
  await page.click('#upload-form button[type=submit]');
  const answer = await uploaded;
  const fragment = await answer.text();
  assert.equal(answer.status(), 200, 'the upload is taken: ' + fragment.slice(0, 300));
  const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(id, 'the status fragment names the session');

  // The progress ends in the failure, with the engine's message.
  await page.waitForFunction(() => {
    const title = document.querySelector('.status-workspace [data-status-field="title"]');
    return title && title.textContent === 'Analysis Failed';
  }, null, { timeout: 30000 });
  assert.equal(await field(page, 'sub-line').textContent(), `Error: ${MESSAGE}`);
  assert.equal(await field(page, 'badge').textContent(), 'Failed');
  assert.equal(await field(page, 'spinner').isHidden(), true, 'the spinner stops');
  assert.equal(await page.locator('.session-workspace').count(), 0, 'no session page follows');
  await page.screenshot({ path: path.join(outDir, 'analysis-failed.png'), fullPage: true });

  // Opened again, the session's address tells the same.
  await page.goto(`${app.base}/process/${encodeURIComponent(id)}`);
  await page.waitForSelector('.status-workspace[data-status="failed"]', { timeout: 15000 });
  assert.equal(await field(page, 'title').textContent(), 'Analysis Failed');
  assert.equal(await field(page, 'sub-line').textContent(), `Error: ${MESSAGE}`);
  assert.deepEqual(pageErrors, [], 'no script error on the way');
  await page.close();
});
