// The shop dialogs as a user sees them, in headless Chromium against the
// application and the stand-in engine (tests/session_browser/
// session_page_fixture.cpp): the "Machine profile saved" notice is drawn over
// the machine dialog, a disabled "Apply BOM" does not look like it acts, the
// part rows of a metric session speak mm as its stock card does, the cut
// chart table keeps a preset's name and its actions in view while it scrolls,
// a saved custom post is marked "(Custom)" once in the post select, a refused
// bender die shows the server's reason in its dialog, and a dialog whose
// request never reaches the application says so. Screenshots go to
// SPINDRAKE_TEST_OUTPUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { cloneSimCNC, openDialog, openSessionPage, text } from './machines_page.mjs';

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'spindrake-browser-dialog-controls');
fs.mkdirSync(outDir, { recursive: true });

// A context of its own per case; what the page reports as a problem fails it.
async function withContext(fn, { allow = [] } = {}) {
  const context = await fx.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  try {
    const problems = await fn(context);
    const left = (problems || []).filter((p) => !allow.some((re) => re.test(p)));
    assert.deepEqual(left, []);
  } finally {
    await context.close();
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(outDir, name) });

// Whether the screen shows an element's own background at a point of its
// padding, undimmed: an element under a dialog's backdrop is drawn darker.
// (Hit testing cannot tell: outside a modal dialog all is inert.)
async function drawnUndimmed(locator) {
  const box = await locator.boundingBox();
  assert.ok(box && box.width > 0, 'the element is laid out');
  const own = await locator.evaluate((el) => getComputedStyle(el).backgroundColor);
  const png = await locator.page().screenshot({ clip: { x: box.x + 5, y: box.y + box.height / 2, width: 1, height: 1 } });
  const seen = await locator.page().evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(1, 1);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, png.toString('base64'));
  const want = own.match(/\d+/g).slice(0, 3).map(Number);
  return { undimmed: want.every((v, i) => Math.abs(v - seen[i]) <= 8), want, seen };
}

test('the "Machine profile saved" notice is drawn over the machine dialog, not under its backdrop', async () => {
  await withContext(async (context) => {
    const { page, w } = await openDialog(fx.base, context, 'fx-round-tube');
    await cloneSimCNC(page, 'Notice Table');
    await page.fill('#m-max-vel-x', '11000');
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && /^\/machines\/[^/]+$/.test(new URL(r.url()).pathname));
    await page.click('#btn-save-machine');
    assert.equal((await saved).status(), 200);
    await page.waitForFunction(() => {
      const t = document.getElementById('global-saved-toast');
      return t.classList.contains('visible') && /Machine profile saved/.test(t.textContent);
    });
    // The fade-in has ended when the notice is fully opaque.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('global-saved-toast')).opacity === '1');
    const seen = await drawnUndimmed(page.locator('#global-saved-toast'));
    assert.equal(seen.undimmed, true, `the notice is drawn ${seen.seen}, not ${seen.want}`);
    await shot(page, 'machine-saved-notice.png');
    return w.problems;
  });
});

test('a disabled "Apply BOM" looks disabled; it looks like the primary action once rows map', async () => {
  await withContext(async (context) => {
    const { page, w } = await openSessionPage(fx.base, context, 'fx-rect-tube');
    await page.click('#btn-stock-actions-menu');
    await page.getByRole('menuitem', { name: /Import BOM CSV/ }).click();
    await page.locator('#bom-csv-modal').waitFor({ state: 'visible' });
    const preview = page.locator('#bom-csv-modal').getByRole('button', { name: 'Preview CSV' });
    const look = (loc) => loc.evaluate((el) => {
      const cs = getComputedStyle(el);
      return { border: cs.borderTopColor, color: cs.color, disabled: el.disabled };
    });
    const plain = await look(preview);
    const accent = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--accent)';
      document.body.appendChild(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    });
    const off = await look(page.locator('#bom-csv-apply'));
    assert.equal(off.disabled, true);
    assert.notEqual(off.border, accent, 'a disabled Apply has no accent border');
    assert.equal(off.border, plain.border);
    assert.notEqual(off.color, plain.color, 'its label is muted');
    await page.locator('#bom-csv-modal').screenshot({ path: path.join(outDir, 'bom-apply-disabled.png') });

    const name = await page.evaluate(() => JSON.parse(document.getElementById('all-solids-data').textContent)[0].name);
    await page.fill('#bom-csv-paste', `part_name,qty\n${name},2\n`);
    const previewed = page.waitForResponse((r) => /\/bom\/csv\/preview$/.test(new URL(r.url()).pathname));
    await preview.click();
    assert.equal((await previewed).status(), 200);
    await page.waitForFunction(() => !document.getElementById('bom-csv-apply').disabled);
    const on = await look(page.locator('#bom-csv-apply'));
    assert.equal(on.border, accent, 'an enabled Apply is the primary action');
    assert.equal(on.color, plain.color);
    await page.locator('#bom-csv-modal').screenshot({ path: path.join(outDir, 'bom-apply-enabled.png') });
    return w.problems;
  });
});

test('the part rows of a metric session give sizes in mm, as the stock card does', async () => {
  await withContext(async (context) => {
    const { page, w } = await openSessionPage(fx.base, context, 'fx-ex-headache-rack');
    await page.locator('#solid-picker').waitFor({ state: 'visible' });
    assert.equal(await page.getAttribute('#workspace', 'data-units'), 'mm');
    const rows = await page.locator('#solid-picker .part-dims').allTextContents();
    const groups = await page.locator('#solid-picker .solid-group-label').allTextContents();
    assert.ok(rows.length >= 2);
    for (const t of [...rows, ...groups]) {
      assert.doesNotMatch(t, /"/, `no inch sizes: ${t}`);
    }
    // The selected part's row and the stock card name the same size.
    const selected = await text(page, '#solid-picker .solid-item.is-selected .part-dims');
    const card = await text(page, '#stock-dimensions');
    const numbers = (s) => (s.match(/\d+(\.\d+)?/g) || []).map(Number);
    assert.match(selected, /mm/);
    assert.match(card, /mm/);
    assert.deepEqual(numbers(selected).slice(0, 2), numbers(card).slice(0, 2), `${selected} | ${card}`);
    await page.locator('#solid-picker').screenshot({ path: path.join(outDir, 'part-rows-metric.png') });
    return w.problems;
  });
});

test('the cut chart table keeps the preset name and its actions in view while its numbers scroll', async () => {
  await withContext(async (context) => {
    const { page, w } = await openSessionPage(fx.base, context, 'fx-rect-tube');
    await page.getByRole('button', { name: 'Cut charts', exact: true }).click();
    await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelectorAll('#cut-charts-table-body tr[data-preset-id]').length > 1);
    const inView = () => page.evaluate(() => {
      const wrap = document.querySelector('.cut-charts-table-wrap').getBoundingClientRect();
      const row = document.querySelector('#cut-charts-table-body tr[data-preset-id]');
      const name = row.querySelector('.cc-name').getBoundingClientRect();
      const use = row.querySelector('.cc-use').getBoundingClientRect();
      return {
        wider: document.getElementById('cut-charts-table').getBoundingClientRect().width > wrap.width,
        name: name.left >= wrap.left - 1 && name.right <= wrap.right + 1,
        use: use.left >= wrap.left - 1 && use.right <= wrap.right + 1,
      };
    });
    const start = await inView();
    assert.equal(start.wider, true, 'the table is wider than its dialog');
    assert.deepEqual({ name: start.name, use: start.use }, { name: true, use: true }, 'before scrolling');
    await page.locator('.cut-charts-table-wrap').evaluate((el) => { el.scrollLeft = el.scrollWidth; });
    await page.waitForFunction(() => {
      const el = document.querySelector('.cut-charts-table-wrap');
      return el.scrollLeft > 0 && el.scrollLeft + el.clientWidth >= el.scrollWidth - 1;
    });
    const end = await inView();
    assert.deepEqual({ name: end.name, use: end.use }, { name: true, use: true }, 'scrolled to the end');
    // The numbers scroll under the name, not over it.
    const name = page.locator('#cut-charts-table-body tr[data-preset-id] .cc-name').first();
    assert.equal((await drawnUndimmed(name)).undimmed, true);
    const covering = await name.evaluate((cell) => {
      const r = cell.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit && !cell.contains(hit) ? hit.outerHTML.slice(0, 80) : null;
    });
    assert.equal(covering, null);
    await page.locator('#cut-charts-modal-overlay').screenshot({ path: path.join(outDir, 'cut-charts-scrolled.png') });
    return w.problems;
  });
});

test('a saved custom post is marked "(Custom)" once in the post select', async () => {
  await withContext(async (context) => {
    const { page, w } = await openDialog(fx.base, context, 'fx-round-tube');
    await cloneSimCNC(page, 'G94 Table');
    await page.click('.machine-tab[data-tab="post-template"]');
    await page.waitForFunction(() => document.getElementById('pt-post-select').options.length > 1, null, { timeout: 15000 });
    await page.selectOption('#pt-post-select', 'generic_g94');
    await page.waitForFunction(() => /id = "generic_g94"/.test(document.getElementById('pt-lua-editor').value));
    await page.locator('#pt-builtin-banner').getByRole('button', { name: 'Clone to Custom' }).click();
    await page.waitForFunction(() => document.getElementById('pt-post-select').value === '__draft__');
    const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/post-processors');
    await page.click('#pt-save-btn');
    assert.equal((await created).status(), 201);
    await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'SAVED');
    const label = await page.locator('#pt-post-select option[value="generic_g94_custom"]').textContent();
    assert.equal(label, 'Generic RS-274 (G94) (Custom)');
    await page.locator('#machines-modal-overlay').screenshot({ path: path.join(outDir, 'custom-post-select.png') });
    return w.problems;
  });
});

test('a bender die the application refuses shows its reason in the die dialog', async () => {
  await withContext(async (context) => {
    const { page, w } = await openSessionPage(fx.base, context, 'fx-bent-tube');
    await page.locator('#btn-bend-mode-mandrel').click();
    await page.getByRole('button', { name: 'Manage Dies' }).waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Manage Dies' }).click();
    await page.locator('#bender-dies-modal').waitFor({ state: 'visible' });
    await page.getByRole('button', { name: '+ Add Die' }).click();
    await page.fill('#die-form-name', 'Edge die');
    // The form allows 1.5; the application wants less.
    await page.fill('#die-form-elongation-factor', '1.5');
    w.expected.push({ status: 400, path: '/api/bender-dies' });
    const refused = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/bender-dies');
    await page.getByRole('button', { name: 'Save Die' }).click();
    assert.equal((await refused).status(), 400);
    await page.waitForFunction(() => /elongation_factor must be between 0\.5 and 1\.5/.test(document.getElementById('bender-dies-status-message').textContent));
    assert.equal(await page.locator('#bender-die-form-panel').isVisible(), true, 'the form stays open to be put right');
    await page.locator('#bender-dies-modal').screenshot({ path: path.join(outDir, 'bender-die-refused.png') });
    return w.problems;
  });
});

test('a dialog whose request never reaches the application shows the connection banner', async () => {
  await withContext(async (context) => {
    const { page, w } = await openSessionPage(fx.base, context, 'fx-rect-tube');
    // As if the application had stopped while the page stayed open.
    await page.route((u) => u.pathname === '/cut-charts', (route) => route.abort('connectionrefused'));
    await page.getByRole('button', { name: 'Cut charts', exact: true }).click();
    await page.locator('#cut-charts-modal-overlay').waitFor({ state: 'visible' });
    await page.locator('#connection-lost-banner').waitFor({ state: 'visible' });
    assert.match(await text(page, '#connection-lost-banner'), /cannot be reached/);
    await page.waitForFunction(() => /Failed to load cut charts library/.test(document.getElementById('cut-charts-status-message').textContent));
    const seen = await drawnUndimmed(page.locator('#connection-lost-banner'));
    assert.equal(seen.undimmed, true, `the banner is drawn ${seen.seen}, not ${seen.want}: under the dialog's backdrop`);
    await shot(page, 'cut-charts-connection-lost.png');
    return w.problems;
  }, { allow: [/ERR_CONNECTION_REFUSED|net::ERR_FAILED|Failed to load resource/] });
});
