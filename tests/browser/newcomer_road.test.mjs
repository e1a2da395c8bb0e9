// A newcomer's first minute, in headless Chromium against the application
// and the stand-in engine: open the start page, click a quick-sample button,
// watch the progress, and land on that sample's session page with its parts
// listed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBuilt, examplesDir, makeHome, sessionPageReady, startApp, waitFor } from './app_process.mjs';
import { launchChromium } from './fixture_server.mjs';

const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-newcomer');

let app;
let base;
let home;
let browser;

// Every file name under the examples folder.
function exampleNames(dir) {
  const names = new Set();
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) { walk(path.join(d, e.name)); } else { names.add(e.name); }
    }
  };
  if (fs.existsSync(dir)) { walk(dir); }
  return names;
}

before(async () => {
  if (!appBuilt()) { return; }
  home = makeHome('browser_newcomer_');
  app = await startApp(home);
  base = app.base;
  browser = await launchChromium();
});

after(async () => {
  if (browser) { await browser.close(); }
  if (app) { await app.stop(); }
  if (home) { fs.rmSync(home, { recursive: true, force: true }); }
});

test('a quick sample leads from the start page to its session page', async (t) => {
  assert.ok(appBuilt(), 'the application executable is built');
  assert.ok(base, 'the application started');
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const sampleAnswers = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/upload-sample') { sampleAnswers.push(r); }
  });

  await page.goto(base + '/');
  // The first quick-sample button whose file the examples folder holds.
  const present = exampleNames(examplesDir);
  const buttons = await page.$$eval('.sample-buttons button[hx-post]', (bs) =>
    bs.map((b, i) => ({ i, sample: new URL(b.getAttribute('hx-post'), location.href).searchParams.get('sample') })));
  assert.ok(buttons.length > 0, 'the start page offers quick samples');
  const pick = buttons.find((b) => b.sample && present.has(path.basename(b.sample)));
  assert.ok(pick, 'a quick-sample file of the start page is in the examples folder');

  // The status view may stand only briefly: note it the moment it appears.
  await page.evaluate(() => {
    window.__sawStatus = false;
    // The swap gives the new workspace the old one's class until it
    // settles, so the class change is watched too.
    new MutationObserver(() => {
      if (document.querySelector('.status-workspace')) { window.__sawStatus = true; }
    }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  await page.locator('.sample-buttons button[hx-post]').nth(pick.i).click();
  assert.ok(await waitFor(() => sampleAnswers.length > 0, 30000), 'the sample upload answered');
  const answer = sampleAnswers[0];
  assert.equal(answer.status(), 200, 'sample upload status: ' + (await answer.text()).slice(0, 300));
  const fragment = await answer.text();
  const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
  assert.ok(id, 'the status fragment names the new session: ' + fragment.slice(0, 200));

  // Progress first: the status fragment stands in the workspace...
  await page.waitForFunction(() => window.__sawStatus, null, { timeout: 20000 });
  fs.mkdirSync(outDir, { recursive: true });
  if (await page.$('.status-workspace')) {
    await page.screenshot({ path: path.join(outDir, 'newcomer-progress.png') });
  }

  // ... then the session page of that sample, with its parts.
  await sessionPageReady(page, id, 45000);
  assert.equal(new URL(page.url()).pathname, '/process/' + encodeURIComponent(id));
  const solids = await page.evaluate(() => {
    const el = document.getElementById('all-solids-data');
    return el ? JSON.parse(el.textContent || '[]') : [];
  });
  assert.ok(solids.length > 0, 'the session has parts');
  const text = await page.evaluate(() => document.querySelector('.session-workspace').innerText);
  for (const s of solids) {
    assert.ok(text.includes(s.name), `part "${s.name}" is listed`);
  }
  // Fragments the server rendered itself (the one-shot program panel) are
  // markup, never shown as text.
  assert.ok(!/<(div|section|pre)[ >]/.test(text), 'no markup shown as text');
  await page.screenshot({ path: path.join(outDir, 'newcomer-session.png') });
  assert.deepEqual(pageErrors, []);
  await page.close();
});
