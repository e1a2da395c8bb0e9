// Browser tests of the shared scripts in headless Chromium (the system's
// /usr/bin/chromium driven by playwright-core).
//
// A small loopback server serves static/ from the source tree with a page
// that loads the scripts in the start page's order, records the error
// reports it receives and answers the recent-sessions search from a stub.
// When the application executable is given (SPINDRAKE_APP_BIN and
// SPINDRAKE_STANDIN_BIN, set by CTest), the application's own start page is
// checked as well, its recent-models search and duplicate check included.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { holdClock } from './page_time.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const staticDir = path.join(repoRoot, 'static');
const CHROMIUM = process.env.SPINDRAKE_CHROMIUM || '/usr/bin/chromium';

const TYPES = { '.js': 'text/javascript', '.wasm': 'application/wasm', '.css': 'text/css', '.html': 'text/html' };

// The start page's script order, with the elements the scripts work on.
const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>scripts</title>
<script src="/static/js/errors.js"></script>
<script src="/static/js/page-core.js"></script>
<script src="/static/js/async-debounce.js"></script>
<script src="/static/htmx.min.js"></script>
<script src="/static/js/units.js"></script>
</head>
<body data-process-id="">
<div id="global-loading-bar"></div>
<div id="global-saved-toast" role="status"></div>
<section class="recent-models">
  <span class="recent-models-count">0</span>
  <input type="search" id="recent-models-search-input" data-action-input="onSearchInput" data-action-search="onSearchInput">
  <button type="button" class="recent-models-help-button" aria-controls="recent-help" data-action="toggleRecentHelp">?</button>
  <div id="recent-help" class="recent-models-help-popover" hidden>Search by name or metadata</div>
  <ul class="recent-models-list"></ul>
</section>
<p id="outside">outside</p>
<script src="/static/js/preferences.js"></script>
<script src="/static/js/cut-charts.js"></script>
<script src="/static/js/machines-helpers.js"></script>
<script src="/static/js/machines-dialect-helpers.js"></script>
<script src="/static/js/machine-verification.js"></script>
<script src="/static/js/post-template-editor.js"></script>
<script src="/static/js/machines.js"></script>
<script src="/static/js/mandrel-bender.js"></script>
<script src="/static/js/remnant-photo.js"></script>
<script src="/static/spin-drake-wasm.js" data-wasm-url="/static/vendor/spin_drake.wasm?v=page"></script>
<script src="/static/js/webmcp.js"></script>
<script src="/static/js/shop-suite-common.js"></script>
<script src="/static/js/commercial-suite.js"></script>
<script src="/static/js/batch-export.js"></script>
<script src="/static/js/recent-search.js"></script>
<script src="/static/vendor/occt-import-js.js"></script>
</body></html>`;

const HOSTILE_NAME = '<img src=x onerror="window.__pwned=1">bracket.step';

function startStubServer() {
  const state = { reports: [], searches: [], requests: [] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    state.requests.push(req.method + ' ' + url.pathname + url.search);
    if (req.method === 'POST' && url.pathname === '/diagnostics/ui-errors') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        try { state.reports.push(...JSON.parse(body).errors); } catch { state.reports.push({ unparsable: body }); }
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/api/recent-sessions') {
      const q = url.searchParams.get('q') || '';
      state.searches.push(q);
      if (q === 'fail') {
        res.writeHead(500, { 'Content-Type': 'text/plain' }).end('store down');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
        sessions: [
          { process_id: 'p/1', original_filename: HOSTILE_NAME, primary_profile: 'HSS 2x2', solid_count: 1,
            last_accessed_label: '5m ago', is_2d_vector: false, metadata: { zeta: '1', 'customer-name': 'Acme' } },
          { processId: 'p2', originalFilename: 'plate.dxf', solidCount: 3, is2DVector: true },
        ],
      }));
      return;
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
      return;
    }
    if (url.pathname.startsWith('/static/')) {
      const rel = path.normalize(decodeURIComponent(url.pathname.slice('/static/'.length)));
      const file = path.join(staticDir, rel);
      if (!file.startsWith(staticDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404).end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      fs.createReadStream(file).pipe(res);
      return;
    }
    res.writeHead(404).end('not found');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Everything that would show a broken page: console errors, uncaught
// exceptions, failed or refused requests.
function watchPage(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') { problems.push('console: ' + m.text() + ' at ' + (m.location().url || '')); }
  });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('requestfailed', (r) => problems.push('requestfailed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
  page.on('response', (r) => { if (r.status() >= 400) { problems.push('HTTP ' + r.status() + ': ' + r.url()); } });
  return problems;
}

async function waitFor(fn, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fn()) { return true; }
    await new Promise((r) => setTimeout(r, 50));
  }
  return fn();
}

const GLOBALS = ['SpindrakeErrors', 'SpindrakeAsync', 'htmx', 'SpindrakeUnits', 'SpindrakeWasm', 'SpindrakeNesterWasm',
  'SpindrakeWebMCP', 'SpindrakeRecentSearch', 'occtimportjs', 'showSavedToast'];

let browser;
let stub;

before(async () => {
  assert.ok(fs.existsSync(path.join(staticDir, 'vendor', 'spin_drake.wasm')), 'build the project first: static/vendor/ is filled by the build');
  browser = await chromium.launch({ executablePath: CHROMIUM });
  stub = await startStubServer();
});

after(async () => {
  if (browser) { await browser.close(); }
  if (stub) { stub.server.close(); }
});

describe('shared scripts in the browser', () => {
  test('the page loads every script with no console error and the geometry module answers', async () => {
    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(stub.base + '/');
    await page.waitForFunction(() => window.SpindrakeWasm && window.SpindrakeWasm.isReady(), null, { timeout: 10000 });
    const missing = await page.evaluate((names) => names.filter((n) => typeof window[n] === 'undefined'), GLOBALS);
    assert.deepEqual(missing, []);
    assert.ok(stub.state.requests.includes('GET /static/vendor/spin_drake.wasm?v=page'), 'module URL taken from data-wasm-url');

    const answers = await page.evaluate(() => {
      const w = window.SpindrakeWasm;
      const sq = (x) => [{ x, y: 0 }, { x: x + 10, y: 0 }, { x: x + 10, y: 10 }, { x, y: 10 }];
      w.syncScene(100, 50, 0, [{ polygon: sq(0) }, { polygon: sq(20) }]);
      return {
        drag: w.evaluateDrag(0, 15, 0),
        font: w.renderStickText('HI', 12),
        generation: w.getInstanceGeneration(),
      };
    });
    assert.deepEqual(answers.drag, { collidingIndices: [1], hasCollision: true, isOutOfBounds: false });
    assert.equal(answers.font.ok, true);
    assert.equal(answers.font.request.text, 'HI');
    assert.equal(answers.generation, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a thrown error reaches the error endpoint once', async () => {
    stub.state.reports.length = 0;
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(stub.base + '/');
    await page.evaluate(() => new Promise((resolve) => {
      for (let i = 0; i < 3; i++) { setTimeout(() => { throw new Error('boom from the page'); }, 0); }
      setTimeout(resolve, 0);
    }));
    assert.ok(await waitFor(() => pageErrors.length === 3), 'three uncaught errors');
    // Leaving the page sends the buffer by beacon.
    await page.goto('about:blank');
    assert.ok(await waitFor(() => stub.state.reports.some((r) => r.message === 'boom from the page')), 'report arrived');
    // The browser's next request, sent after every beacon of the page it
    // left, has been answered: a second report would have arrived first.
    await page.goto(stub.base + '/');
    const mine = stub.state.reports.filter((r) => r.message === 'boom from the page');
    assert.equal(mine.length, 1);
    assert.equal(mine[0].kind, 'error');
    assert.equal(mine[0].source, 'ui');
    assert.equal(mine[0].url, stub.base + '/');
    await page.close();
  });

  test('typing searches once after a pause; rows show outside text as text', async () => {
    stub.state.searches.length = 0;
    const page = await browser.newPage();
    const problems = watchPage(page);
    const searches = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/recent-sessions') { searches.push(r); } });
    await page.goto(stub.base + '/');
    // Three inputs 20 ms apart (in the page's time): one search, for the
    // last text, 200 ms after it, and none after that.
    await holdClock(page);
    for (const text of ['a', 'ab', 'abc']) {
      await page.evaluate((t) => {
        const input = document.getElementById('recent-models-search-input');
        input.value = t;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, text);
      await page.clock.runFor(20);
    }
    await page.clock.runFor(179);
    assert.equal(searches.length, 0, 'no search before 200 ms after the last input');
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/recent-sessions');
    await page.clock.runFor(1);
    await answered;
    await page.clock.runFor(1000);
    await page.clock.resume();
    await page.waitForSelector('.recent-models-row');
    assert.equal(searches.length, 1, 'one search');
    assert.deepEqual(stub.state.searches, ['abc']);
    const view = await page.evaluate(() => ({
      count: document.querySelector('.recent-models-count').textContent,
      names: [...document.querySelectorAll('.recent-models-name')].map((n) => n.textContent),
      hrefs: [...document.querySelectorAll('.recent-models-link')].map((a) => a.getAttribute('href')),
      parts: [...document.querySelectorAll('.recent-models-parts')].map((n) => n.textContent),
      badges: [...document.querySelectorAll('.recent-models-row:first-child .meta-badge')].map((n) => n.textContent),
      images: document.querySelectorAll('.recent-models-list img').length,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(view, {
      count: '2',
      names: [HOSTILE_NAME, 'plate.dxf'],
      hrefs: ['/process/p%2F1', '/process/p2'],
      parts: ['1 part', '3 parts'],
      badges: ['customer-name: Acme', 'zeta: 1'],
      images: 0,
      pwned: false,
    });

    await page.fill('#recent-models-search-input', 'fail');
    await page.waitForSelector('.recent-models-error[role="alert"]');
    assert.equal(await page.textContent('.recent-models-error'), 'Recent sessions search failed (HTTP 500)');

    // The help popover opens on its button and closes on a click outside or Escape.
    const hidden = () => page.evaluate(() => document.getElementById('recent-help').hidden);
    await page.click('.recent-models-help-button');
    assert.equal(await hidden(), false);
    await page.click('#outside');
    assert.equal(await hidden(), true);
    await page.click('.recent-models-help-button');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(), true);
    // The failed search is the only problem: its 500 answer.
    assert.deepEqual(problems.filter((p) => !p.includes('/api/recent-sessions?q=fail')), []);
    await page.close();
  });
});

// The application's own start page, once it loads the shared scripts.
describe('the application start page', () => {
  const appBin = process.env.SPINDRAKE_APP_BIN;
  const standinBin = process.env.SPINDRAKE_STANDIN_BIN;
  let app;
  let base;
  let home;

  before(async () => {
    if (!appBin || !standinBin || !fs.existsSync(appBin)) { return; }
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'browser_app_'));
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !k.startsWith('VEXO_') && !k.startsWith('XDG_') && k !== 'PORT' && k !== 'HOME'));
    Object.assign(env, {
      HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'), CI: 'true',
    });
    app = spawn(appBin, ['-port', '0', '-no-browser', '-no-tray', '-spawn-engine', '-engine-bin', standinBin],
      { cwd: home, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    app.stdout.on('data', (c) => { out += c; });
    app.stderr.on('data', () => {});
    await waitFor(() => / Listening on: http:\/\/localhost:(\d+)\n/.test(out), 30000);
    const m = out.match(/ Listening on: http:\/\/localhost:(\d+)\n/);
    if (m) { base = `http://127.0.0.1:${m[1]}`; }
  });

  after(() => {
    if (app && app.exitCode === null) { app.kill('SIGTERM'); }
    if (home) { fs.rmSync(home, { recursive: true, force: true }); }
  });

  test('loads all its scripts with no console error', async (t) => {
    assert.ok(appBin && standinBin && fs.existsSync(appBin), 'the application executable is built');
    assert.ok(base, 'the application started');
    const html = await (await fetch(base + '/')).text();
    assert.ok(html.includes('js/errors.js'), 'the start page loads the shared scripts');
    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(base + '/');
    await page.waitForFunction(() => window.SpindrakeWasm && window.SpindrakeWasm.isReady(), null, { timeout: 10000 });
    const missing = await page.evaluate((names) => names.filter((n) => typeof window[n] === 'undefined'), GLOBALS);
    assert.deepEqual(missing, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('its recent-models search and duplicate check answer from the application', async (t) => {
    assert.ok(appBin && standinBin && fs.existsSync(appBin), 'the application executable is built');
    assert.ok(base, 'the application started');
    const model = path.join(repoRoot, 'examples', 'angle-simple.step');
    const form = new FormData();
    form.append('file', new Blob([fs.readFileSync(model)]), 'angle-simple.step');
    const up = await fetch(base + '/upload', { method: 'POST', body: form });
    const fragment = await up.text();
    assert.equal(up.status, 200, fragment.slice(0, 300));
    const id = (fragment.match(/data-process-id="([^"]+)"/) || [])[1];
    assert.ok(id, 'the upload names its session');

    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(base + '/');
    await page.fill('#recent-models-search-input', 'angle');
    await page.waitForSelector('.recent-models-row');
    const rows = await page.evaluate(() => ({
      names: [...document.querySelectorAll('.recent-models-name')].map((n) => n.textContent),
      hrefs: [...document.querySelectorAll('.recent-models-link')].map((a) => a.getAttribute('href')),
    }));
    assert.deepEqual(rows, { names: ['angle-simple.step'], hrefs: ['/process/' + encodeURIComponent(id)] });
    await page.fill('#recent-models-search-input', 'no-such-model-here');
    await page.waitForFunction(() => document.querySelectorAll('.recent-models-row').length === 0);

    // Choosing the same file again offers the earlier session.
    await page.setInputFiles('input[type=file][data-duplicate-check]', model);
    await page.waitForSelector('#duplicate-file-prompt:not([hidden])');
    assert.equal(await page.getAttribute('#duplicate-file-open-link', 'href'), '/process/' + encodeURIComponent(id));
    assert.match(await page.textContent('#duplicate-file-prompt-detail'), /^angle-simple\.step/);
    await page.screenshot({ path: path.join(os.tmpdir(), 'start_page_recent_search.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
