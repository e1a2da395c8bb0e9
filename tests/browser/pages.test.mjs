// The rendered start page and session fragments in headless Chromium: the
// page loads its styles and browser libraries cleanly, and hostile outside
// text (file names, solid names, settings values, metadata) never runs as
// script, whether in a whole page or swapped in by htmx.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFixtureServer } from './fixture_server.mjs';

// Requests allowed to fail: only the browser's own guess at a site icon.
const pendingScripts = [/^https?:\/\/[^/]+\/favicon\.ico$/];

// The fixture serves pages and fragments only: the status fragment's own
// follow-up requests (progress stream, status poll) and the Smart CAM
// card's plan request find no session there, and a feature row swapped in
// alone finds none of the out-of-band targets the session page holds. None
// says anything about escaping.
const outsideFixture = [
  /\/process\/[^\s]*\/(events|status)\b/,
  /\/api\/sessions\/[^\s/]*\/smart-cam\b/,
  /htmx:oobErrorNoTarget/,
];

const fx = useFixtureServer('PAGES_FIXTURE', { server: 'the page server' });

function watch(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (pendingScripts.some((re) => re.test(url))) return;
    if (outsideFixture.some((re) => re.test(msg.text()) || re.test(url))) return;
    problems.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    // The next page cuts off static files still loading (the viewers' modules).
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/static\//.test(req.url())) return;
    if (outsideFixture.some((re) => re.test(req.url()))) return;
    problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400 && !pendingScripts.some((re) => re.test(res.url()))
        && !outsideFixture.some((re) => re.test(res.url()))) {
      problems.push(`status ${res.status()}: ${res.url()}`);
    }
  });
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  return problems;
}

test('start page loads its styles and libraries without errors', async () => {
  const page = await fx.browser.newPage();
  const problems = watch(page);
  const loaded = [];
  page.on('response', (res) => loaded.push([new URL(res.url()).pathname, res.status()]));
  await page.goto(`${fx.base}/`, { waitUntil: 'load' });
  await settled(page);
  assert.deepEqual(problems, []);
  for (const path of ['/static/style.css', '/static/css/app.css', '/static/htmx.min.js', '/static/vendor/occt-import-js.js']) {
    assert.ok(loaded.some(([p, s]) => p === path && s === 200), `${path} served`);
  }
  assert.equal(await page.evaluate(() => typeof window.htmx), 'object');
  assert.equal(await page.locator('.sample-buttons button').count(), 12);
  await page.close();
});

// Resolves once every picture of the page has loaded or failed (their
// handlers have run) and the page has drawn a frame after that.
const settled = (page) => page.evaluate(() => {
  const pending = Array.from(document.images).filter((i) => !i.complete);
  return Promise.all(pending.map((i) => new Promise((done) => {
    i.addEventListener('load', done, { once: true });
    i.addEventListener('error', done, { once: true });
  }))).then(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
});

test('hostile values never run as script', async () => {
  const count = Number(await (await fetch(`${fx.base}/xss/count`)).text());
  assert.ok(count > 0);
  const page = await fx.browser.newPage();
  const problems = watch(page);
  for (let n = 0; n < count; n++) {
    for (const whole of ['index.html', 'login.html', 'lra_card.html']) {
      await page.goto(`${fx.base}/xss/${n}/${whole}`, { waitUntil: 'load' });
      await settled(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, `payload ${n} in ${whole}`);
    }
    await page.goto(`${fx.base}/xss/${n}/index.html`, { waitUntil: 'load' });
    for (const fragment of ['session.html', 'status.html', 'feature_row.html', 'index_recent_models.html']) {
      // htmx.ajax's promise can resolve while its request waits behind one
      // the status fragment made itself: wait for this fragment's own swap.
      await page.evaluate((url) => new Promise((done) => {
        const settledHere = (e) => {
          if (e.detail?.pathInfo?.requestPath !== url) { return; }
          document.removeEventListener('htmx:afterSettle', settledHere);
          done();
        };
        document.addEventListener('htmx:afterSettle', settledHere);
        window.htmx.ajax('GET', url, { target: '#center-pane', swap: 'innerHTML' });
      }), `/xss/${n}/${fragment}`);
      await settled(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, `payload ${n} in ${fragment}`);
      assert.ok(await page.locator('#center-pane').count(), 'fragment swapped in');
    }
  }
  assert.deepEqual(problems, []);
  await page.close();
});
