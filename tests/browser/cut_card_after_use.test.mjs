// The Plasma Cut card and the cut-parameter form after "Use" of a cut-chart
// row, in headless Chromium against the application and the stand-in engine
// (tests/session_browser/session_page_fixture.cpp): they show the preset's
// values, the program the page compiles cuts at them, and a reload of the
// page shows them again. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { getJSON, openSessionPage } from './machines_page.mjs';

const SESSION = 'fx-rect-tube';
const WALL_MM = 2;
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'cut_card_after_use');
const fx = useFixtureServer('SESSION_PAGE_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

// The card and form as the user reads them.
const shown = (page) => page.evaluate(() => {
  const form = document.getElementById('cut-parameters-form');
  const value = (name) => Number(form.querySelector(`[name="${name}"]`).value);
  return {
    preset: document.getElementById('cut-preset-name').textContent.trim(),
    material: document.getElementById('cut-material').value,
    amperage: document.getElementById('cut-amperage').value,
    overridden: !document.getElementById('cut-override-badge').hidden,
    feed: value('feed_rate'),
    kerf: value('kerf_width'),
    cutHeight: value('cut_height'),
    pierceHeight: value('pierce_height'),
    pierceTime: value('pierce_time_seconds'),
  };
});

// The feed words of the program's cutting moves, in mm/min.
function cutFeeds(program) {
  const feeds = new Set();
  let scale = 1;
  for (const line of program.split('\n')) {
    if (/\bG(20|70)\b/.test(line)) scale = 25.4;
    if (/\bG(21|71)\b/.test(line)) scale = 1;
    const m = /^G0?1\b[^F(;]*F([0-9.]+)/.exec(line);
    if (m) feeds.add(Math.round(Number(m[1]) * scale));
  }
  return feeds;
}

test('after Use the card, the form and the program show the preset', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const { page, w } = await openSessionPage(fx.base, context, SESSION);
  const before = await shown(page);
  // The row of the session's cut nearest the 2 mm wall whose feed differs
  // from what the card shows.
  const presets = (await getJSON(fx.base, '/cut-charts')).presets;
  const preset = presets
    .filter((p) => p.material === before.material && Number(p.amperage) === Number(before.amperage) && p.feed_rate > 0 &&
      Math.round(p.feed_rate) !== Math.round(before.feed) && p.cut_height > 0 && p.pierce_height > p.cut_height)
    .sort((a, b) => Math.abs(a.thickness_mm - WALL_MM) - Math.abs(b.thickness_mm - WALL_MM))[0];
  assert.ok(preset, `a ${before.material} ${before.amperage} A preset to use`);

  await page.click('#btn-session-cut-charts');
  await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'visible' });
  const row = page.locator(`#cut-charts-table-body tr[data-preset-id="${preset.id}"]`);
  await row.waitFor({ state: 'attached' });
  await row.scrollIntoViewIfNeeded();
  const applied = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${SESSION}/settings`);
  await row.getByRole('button', { name: 'Use' }).click();
  assert.equal((await applied).status(), 200);
  await page.waitForFunction(() => /^Applied /.test(document.getElementById('cut-charts-status-message').textContent));
  await page.keyboard.press('Escape');
  await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'hidden' });

  const want = {
    preset: preset.name,
    feed: preset.feed_rate,
    kerf: preset.kerf_width,
    cutHeight: preset.cut_height,
    pierceHeight: preset.pierce_height,
    pierceTime: preset.pierce_time_seconds,
  };
  const after = await shown(page);
  assert.equal(after.preset, want.preset, 'the card names the preset');
  assert.equal(after.overridden, false);
  for (const k of ['feed', 'kerf', 'cutHeight', 'pierceHeight', 'pierceTime']) {
    assert.ok(Math.abs(after[k] - want[k]) < 0.01, `${k}: the form shows ${after[k]}, the preset has ${want[k]}`);
  }
  await page.locator('#plasma-cut-card').screenshot({ path: path.join(outDir, 'card-after-use.png') });
  await page.locator('#cut-parameters-form').screenshot({ path: path.join(outDir, 'form-after-use.png') });

  // The program the session's generate gives cuts at what the form shows.
  const program = await page.evaluate(async (id) => {
    const res = await fetch(`/process/${id}/gcode?pack_mode=true`, { method: 'POST' });
    const pane = new DOMParser().parseFromString(await res.text(), 'text/html');
    const el = pane.querySelector('#raw-gcode-text, #raw-gcode-stick-0');
    return { status: res.status, text: el ? el.textContent : '' };
  }, SESSION);
  assert.equal(program.status, 200);
  assert.match(program.text, /G0?1\b/, 'a program');
  const feeds = cutFeeds(program.text);
  assert.ok(feeds.has(Math.round(want.feed)), `the program cuts at F${Math.round(want.feed)}: ${[...feeds].join(', ')}`);

  // A reload renders the same card from the session.
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#session-machine-select');
  const reloaded = await shown(page);
  assert.equal(reloaded.preset, want.preset);
  for (const k of ['feed', 'cutHeight', 'pierceHeight']) {
    assert.ok(Math.abs(reloaded[k] - want[k]) < 0.01, `after a reload ${k}: ${reloaded[k]}, the preset has ${want[k]}`);
  }
  assert.deepEqual(w.problems, []);
  await context.close();
});
