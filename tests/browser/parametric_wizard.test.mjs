// The parametric wizard in headless Chromium, on the application's start
// page against the stand-in engine and the stand-in geometry module: the
// catalogue appears, a bad size shows the module's refusal, the batch
// refuses a tube among plates, and "Load Batch into Pack Mode" opens the
// new session on its pack tab. Screenshots go to SPINDRAKE_TEST_OUTPUT
// (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lastEngineRequest as lastEngineRequestOf, useFixtureServer } from './fixture_server.mjs';

const ENGINE_PATH = '/v1/parametric/generate';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'parametric_wizard');

const fx = useFixtureServer('SESSION_PAGE_FIXTURE');

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

function lastEngineRequest() {
  return lastEngineRequestOf(fx.control, 'POST', ENGINE_PATH);
}

test('plates in a batch open as one session on its pack tab', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1500, height: 1000 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // The fixture sessions carry no model: the viewer's CAD request answers 404.
    if (msg.type() === 'error' && !/\/cad$/.test(msg.location()?.url ?? '')) problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${fx.base}/`, { waitUntil: 'load' });

  // The home screen's button opens the dialog; the module's catalogue fills it.
  await page.click('#btn-create-part-home');
  const dialog = page.locator('#parametric-wizard-modal');
  assert.equal(await dialog.isVisible(), true);
  await page.waitForSelector('.pw-template[data-kind="baseplate"]', { timeout: 15000 });
  assert.equal(await page.locator('#pw-title').textContent(), 'Create Part (No-CAD)');
  assert.match(await page.locator('.pw-category').first().textContent(), /^All Categories \(\d+\)$/);
  assert.equal(await page.inputValue('#pw-part-name'), 'Baseplate_1');
  await page.waitForSelector('#pw-preview .pw-plate');
  assert.match(await page.locator('#pw-preview .pw-preview-title').textContent(), /^Baseplate_1 {2}\[2D PLATE \| THK 6\.4 mm\]$/);

  // A bad size: the width is held at 0 and the module's refusal shows in red.
  await page.fill('#pw-field-width_mm', '-40');
  await page.waitForSelector('#pw-preview .pw-preview-error');
  assert.equal(await page.locator('#pw-preview .pw-preview-error').textContent(), 'Plate dimensions must be greater than zero');
  await page.screenshot({ path: path.join(outDir, 'wizard-bad-width.png') });
  await page.fill('#pw-field-width_mm', '300');
  await page.waitForSelector('#pw-preview .pw-plate');

  // The grid pattern shows its column and row inputs.
  assert.equal(await page.locator('#pw-field-grid_cols').count(), 0);
  await page.selectOption('#pw-field-hole_pattern', 'grid');
  assert.equal(await page.locator('#pw-field-grid_cols').count(), 1);

  // Two plates in the queue; a tube is refused with the batch's mode.
  await page.click('#pw-add-batch');
  await page.click('.pw-template[data-kind="round_flange"]');
  assert.equal(await page.inputValue('#pw-part-name'), 'Flange_1');
  await page.click('#pw-add-batch');
  assert.deepEqual(await page.locator('.pw-batch-name').allTextContents(), ['Baseplate_1', 'Flange_1']);
  await page.click('#pw-tab-3d');
  await page.click('.pw-template[data-kind="round_tube"]');
  assert.equal(await page.locator('#pw-download-label').textContent(), 'Download .step');
  await page.click('#pw-add-batch');
  assert.equal(await page.locator('#pw-batch-error').textContent(),
    'Batch Queue holds 2D parts. Clear the queue or switch back to 2D mode.');
  assert.equal(await page.locator('.pw-batch-item').count(), 2);
  await page.screenshot({ path: path.join(outDir, 'wizard-batch-refused.png') });

  // Load the batch: the new session opens on its pack tab.
  await page.click('#pw-tab-2d');
  await page.getByRole('button', { name: 'Load Batch into Pack Mode' }).click();
  await page.waitForURL(/\/process\/[^/?]+\?tab=pack$/, { timeout: 15000 });
  await page.waitForSelector('#center-tab-pack[aria-selected="true"]', { timeout: 15000 });
  assert.equal(await dialog.isVisible(), false);
  const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), `activeCenterTab_${id}`), 'pack');
  assert.equal(await page.locator('#center-view-pack').isVisible(), true);

  const sent = await lastEngineRequest();
  assert.ok(sent, 'the batch reached the engine');
  const doc = JSON.parse(sent.body);
  assert.equal(doc.mode, '2d');
  assert.equal(doc.open_in_pack, true);
  assert.equal(doc.export_only, false);
  assert.deepEqual(doc.items.map((i) => [i.name, i.kind, i.quantity]), [['Baseplate_1', 'baseplate', 1], ['Flange_1', 'round_flange', 1]]);
  assert.equal(doc.items[0].params.width_mm, 300);
  assert.equal(doc.items[0].params.hole_pattern, 'grid');
  await page.screenshot({ path: path.join(outDir, 'wizard-pack-tab.png') });

  assert.deepEqual(problems, []);
  await context.close();
});
