// The features pane of the bent-tube fixture session, served by the
// application against the stand-in engine (tests/session_browser/
// session_page_fixture.cpp): its profile bar, bend group rows and forms;
// the table the script re-renders from the server's rows compared with the
// page's own (jsdom); and, in headless Chromium,
// disabling a feature sends the expected patch and the row updates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { launchChromium, useFixtureServer } from './fixture_server.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = fs.readFileSync(path.join(repoRoot, 'static/js/session-features.js'), 'utf8');
const core = fs.readFileSync(path.join(repoRoot, 'static/js/page-core.js'), 'utf8');
const SESSION = 'fx-bent-tube';

const fx = useFixtureServer('SESSION_PAGE_FIXTURE', { browser: false });

async function sessionFragment(id) {
  const res = await fetch(`${fx.base}/process/${id}`, { headers: { 'HX-Request': 'true' } });
  assert.equal(res.status, 200, `session page of ${id}`);
  return new JSDOM(`<!doctype html><body>${await res.text()}</body>`, { runScripts: 'outside-only' });
}

// A node as data: tag, sorted attributes and children; text trimmed with
// its white space collapsed, empty text dropped. Inline scripts are left
// out: a server reply's runs once when swapped in, the script does the same
// work itself.
function shape(node) {
  if (node.nodeType === 3) {
    const t = node.textContent.replace(/\s+/g, ' ').trim();
    return t === '' ? null : t;
  }
  if (node.nodeType !== 1) return null;
  const attrs = [...node.attributes].map((a) => `${a.name}=${a.value.replace(/\s+/g, ' ').trim()}`).sort();
  const tag = node.tagName.toLowerCase();
  const kids = [...node.childNodes].filter((c) => !(c.nodeType === 1 && c.tagName === 'SCRIPT')).map(shape).filter((c) => c !== null);
  // Adjacent text pieces read as one text.
  const merged = [];
  for (const k of kids) {
    if (typeof k === 'string' && typeof merged[merged.length - 1] === 'string') merged[merged.length - 1] += ` ${k}`;
    else merged.push(k);
  }
  return { tag, attrs, kids: merged };
}

// The first difference between two shapes, as a path and the two sides.
function firstDifference(a, b, where = '') {
  if (typeof a === 'string' || typeof b === 'string' || a == null || b == null) {
    return a === b ? null : { where, server: a, script: b };
  }
  if (a.tag !== b.tag) return { where, server: a.tag, script: b.tag };
  const here = `${where}/${a.tag}`;
  if (a.attrs.join('\n') !== b.attrs.join('\n')) {
    const onlyA = a.attrs.filter((x) => !b.attrs.includes(x));
    const onlyB = b.attrs.filter((x) => !a.attrs.includes(x));
    return { where: here, server: onlyA, script: onlyB };
  }
  for (let i = 0; i < Math.max(a.kids.length, b.kids.length); i++) {
    const d = firstDifference(a.kids[i], b.kids[i], `${here}[${i}]`);
    if (d) return d;
  }
  return null;
}

function loadScript(dom) {
  dom.window.eval(core);
  dom.window.eval(script);
  return dom.window;
}

test('the bent-tube pane: profile bar, bend group row and bend form', async () => {
  const dom = await sessionFragment(SESSION);
  const doc = dom.window.document;
  const profile = doc.querySelector('#part-profile-override-bar select[name=profile]');
  assert.equal(profile.getAttribute('hx-put'), `/process/${SESSION}/profile?solid_id=solid-1`);
  assert.equal(profile.getAttribute('hx-target'), '#workspace');
  assert.equal(profile.getAttribute('hx-swap'), 'outerHTML');
  assert.equal(profile.getAttribute('hx-indicator'), '#profile-spinner');
  assert.equal(profile.value, 'Round');
  const reset = doc.querySelector('#part-profile-override-bar button[hx-put]');
  assert.equal(reset.getAttribute('hx-put'), `/process/${SESSION}/profile?solid_id=solid-1&profile=reset`);
  assert.equal(reset.getAttribute('hx-target'), '#workspace');
  assert.equal(doc.querySelector('.profile-source-badge').textContent.trim(), 'Auto');
  assert.ok(doc.getElementById('bent-tube-mode-card'), 'a bent tube shows its mode card');
  assert.match(doc.querySelector('.bend-count-badge').textContent, /^1 Bend$/);
  assert.equal(doc.getElementById('mandrel-mode-controls').hidden, true);

  const row = doc.getElementById('bend-row-0');
  assert.ok(row.classList.contains('bend-group-row'));
  assert.match(row.textContent, /Bend #1/);
  assert.equal(row.querySelector('input[name=slot_count]').value, '4');
  assert.equal(row.querySelector('input[name=bridge_width_mm]').value, '6.0');
  const form = doc.getElementById('bend-form-0');
  assert.equal(form.getAttribute('hx-put'), `/process/${SESSION}/bend/0`);
  assert.equal(form.getAttribute('hx-target'), '#bend-status-0');
  assert.equal(form.getAttribute('hx-swap'), 'innerHTML');
  assert.equal(form.getAttribute('hx-include'), '#bend-row-0, #bend-drawer-0');
  const hidden = Object.fromEntries([...form.querySelectorAll('input[type=hidden]')].map((i) => [i.name, i.value]));
  assert.deepEqual(hidden, { solid_id: 'solid-1', bend_drawer_open: 'false', bend_cuts_open: 'true', include_inner_clearance_present: 'true' });
  assert.ok(doc.getElementById('bend-status-0'));
  assert.ok(doc.getElementById('bend-drawer-0').classList.contains('bend-drawer-row'));

  // The relief cut follows its bend and is marked as its child.
  const ids = [...doc.querySelectorAll('#features-table-body > tr')].map((r) => r.id);
  assert.deepEqual(ids, ['bend-row-0', 'bend-drawer-0', 'row-f-bend-1', 'drawer-f-bend-1']);
  const child = doc.getElementById('row-f-bend-1');
  assert.ok(child.classList.contains('bend-child-row'));
  assert.equal(child.getAttribute('data-parent-bend'), '0');
  assert.equal(doc.getElementById('form-f-bend-1').getAttribute('hx-swap'), 'outerHTML');
  // Every column of a bend group row lines up with the table's nine.
  const span = [...row.children].reduce((n, td) => n + Number(td.getAttribute('colspan') || 1), 0);
  assert.equal(span, 9);
});

// Every fixture session: the table the script re-renders (the server's
// features-table rows of the solid) equals the one the session page came
// with, and a feature edit's reply is the selected row with its data.
test('the page re-renders its table from the server rows of feature_row.html', async (t) => {
  for (const id of ['fx-bent-tube', 'fx-round-tube', 'fx-rect-tube', 'fx-flat-part', 'fx-ex-fishmouth', 'fx-ex-torture-nest', 'fx-ex-flat-showcase']) {
    await t.test(id, async () => {
      const dom = await sessionFragment(id);
      const doc = dom.window.document;
      const solid = JSON.parse(doc.getElementById('active-solid-data').textContent);
      assert.ok(solid.features.length > 0, 'the fixture has features');
      const body = doc.getElementById('features-table-body');
      const before = shape(body);
      const win = loadScript(dom);
      const asked = [];
      win.fetch = (url, init) => { asked.push(url); return fetch(`${fx.base}${url}`, init); };
      body.innerHTML = '';
      assert.equal(await win.renderFeaturesTable(solid, id), body);
      assert.equal(asked.length, 1);
      assert.match(asked[0], new RegExp(`^/process/${id}/features-table\\?solid_id=`));
      const d = firstDifference(before, shape(body));
      assert.equal(d, null, JSON.stringify(d));
    });
  }

  await t.test('the feature edit reply of a selected row', async () => {
    const res = await fetch(`${fx.base}/process/fx-rect-tube/feature/f-hole-1`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'HX-Request': 'true' },
      body: 'solid_id=solid-1&feature_selected=true&feature_enabled_present=true&feature_enabled=true&tabs_enabled=true&tabs_count=3&tabs_width_mm=2.5&lead_in_strategy=hook',
    });
    const html = await res.text();
    assert.equal(res.status, 200, html);
    const dom = new JSDOM(`<!doctype html><table><tbody>${html}</tbody></table>`);
    const doc = dom.window.document;
    const row = doc.querySelector('tr[id^="row-"]');
    assert.equal(row.getAttribute('data-feature-id'), 'f-hole-1');
    assert.ok(doc.getElementById('drawer-f-hole-1'));
    assert.ok(row.classList.contains('active-row'));
    assert.match(row.querySelector('.feature-tabs-cell').textContent, /3 tabs \(2\.5mm\)/);
    const data = JSON.parse(doc.querySelector('script.feature-edit-data').textContent);
    assert.equal(data.feature_id, 'f-hole-1');
    assert.equal(data.solid_id, 'solid-1');
    assert.ok(Array.isArray(data.features) && data.features.some((f) => f.id === 'f-hole-1'));
  });
});

test('disabling a feature in the pane reaches the engine and the row updates', async () => {
  fx.browser = await launchChromium();
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${fx.base}/process/${SESSION}`, { waitUntil: 'load' });
  const box = page.locator('#row-f-bend-1 input[type=checkbox][name=feature_enabled]');
  await box.waitFor({ state: 'attached', timeout: 15000 });
  assert.equal(await box.isChecked(), true);
  const before = await (await fetch(`${fx.control}/__test/feature-patches`)).json();

  const reply = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes(`/process/${SESSION}/feature/f-bend-1`));
  await box.evaluate((el) => { el.scrollIntoView(); el.click(); });
  const res = await reply;
  assert.equal(res.status(), 200);

  await page.waitForFunction(() => {
    const row = document.getElementById('row-f-bend-1');
    return row && row.classList.contains('feature-row-disabled');
  }, null, { timeout: 10000 });
  const patches = (await (await fetch(`${fx.control}/__test/feature-patches`)).json()).slice(before.length);
  assert.equal(patches.length, 1, JSON.stringify(patches));
  assert.equal(patches[0].session_id, SESSION);
  assert.equal(patches[0].feature_id, 'f-bend-1');
  assert.equal(patches[0].patch.enabled, false);
  assert.equal(patches[0].patch.solid_id, 'solid-1');
  assert.equal(patches[0].patch.lead_in.strategy, 'centerPierce');

  const row = await page.evaluate(() => {
    const r = document.getElementById('row-f-bend-1');
    return {
      checked: r.querySelector('input[name=feature_enabled]').checked,
      child: r.classList.contains('bend-child-row'),
      parent: r.getAttribute('data-parent-bend'),
      rows: document.querySelectorAll('#row-f-bend-1').length,
    };
  });
  assert.deepEqual(row, { checked: false, child: true, parent: '0', rows: 1 });
  assert.deepEqual(errors, []);
  await context.close();
});
