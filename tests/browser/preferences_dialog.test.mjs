// The preferences dialog and the default menu in headless Chromium against
// the application and the stand-in engine
// (tests/session_browser/session_page_fixture.cpp): a save without changes
// sends nothing; changed fields go as one patch in millimetres and
// fractions; one field and then all are cleared; the session card's menu
// saves, restores and clears a default. The server's state is read back
// from GET /api/preferences each time. Screenshots go to SPINDRAKE_TEST_OUTPUT.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { answerNext, getJSON, openSessionPage, text } from './machines_page.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'preferences_dialog');
const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const stored = async () => (await getJSON(fx.base, '/api/preferences')).preferences;

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

const putsOf = (w) => w.sent('PUT', /^\/api\/preferences$/);
const waitText = (page, sel, want) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t, [sel, want]);
const isPut = (r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/preferences';

test('save changed fields, clear one, clear an empty-clears field, and reset all', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1280, height: 960 } });
  const { page, w } = await openSessionPage(fx.base, context, SESSION);
  const loaded = page.waitForResponse((r) => r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/preferences');
  await page.getByRole('button', { name: 'Preferences', exact: true }).click();
  await page.locator('#preferences-modal-overlay').waitFor({ state: 'visible' });
  assert.equal((await loaded).status(), 200);
  await waitText(page, '#pref-active-machine-badge', 'SimCNC 3.5');
  assert.equal(await text(page, '#pref-units-badge'), 'mm / G21');
  assert.equal(await text(page, '#pref-header-override-count'), '0 overrides');
  assert.equal(await text(page, '#pref-status-material'), 'Inherited (Machine / Built-In)');
  // The machine cannot change amperage in a program: plasma marks warn.
  assert.equal(await page.inputValue('#pref-part_label_scribe_mode'), 'mark');
  assert.equal(await page.locator('#pref-dynamic-amp-warning').isHidden(), true);
  await page.selectOption('#pref-part_label_scribe_mode', 'plasma_mark');
  assert.match(await text(page, '#pref-dynamic-amp-warning'), /^SimCNC 3\.5 does not support dynamic amperage/);
  await page.screenshot({ path: path.join(outDir, 'preferences-labeling.png') });
  await page.selectOption('#pref-part_label_scribe_mode', 'mark');

  // Nothing changed since filling: nothing is sent. (The scribe mode is back
  // where it was, but it was touched, so reopen to start clean.)
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Preferences', exact: true }).click();
  await waitText(page, '#pref-active-machine-badge', 'SimCNC 3.5');
  await page.click('#btn-save-preferences');
  assert.equal(await text(page, '#pref-save-status'), 'No pending changes');
  assert.equal(await text(page, '#pref-portal-toast'), 'Preferences up to date');
  assert.equal(putsOf(w).length, 0);

  // Changed fields across the tabs, a tab count typed as a fraction.
  await page.click('.pref-tab[data-pref-tab="process"]');
  await page.selectOption('#pref-amperage', '85');
  await page.selectOption('#pref-default_gas_mix', 'nitrogen');
  await page.click('.pref-tab[data-pref-tab="pack"]');
  await page.fill('#pref-pack-part_spacing', '12.5');
  await page.click('.pref-tab[data-pref-tab="features"]');
  await page.fill('#pref-features-zero_bevel_intensity', '75');
  await page.fill('#pref-features-tabs_count', '2.5');
  await page.selectOption('#pref-lead_in_hole-strategy', 'none');
  assert.equal(await page.locator('#pref-lead_in_hole-param').isDisabled(), true);
  assert.equal(await text(page, '#pref-lead_in_hole-unit'), '-');
  await page.selectOption('#pref-lead_out_notch-strategy', 'linear');
  assert.equal(await page.inputValue('#pref-lead_out_notch-param'), '2', 'the linear lead-out default');
  await page.fill('#pref-lead_out_notch-param', '3.5');
  await page.screenshot({ path: path.join(outDir, 'preferences-features.png') });
  const saved = page.waitForResponse(isPut);
  await page.click('#btn-save-preferences');
  const reply = await saved;
  assert.equal(reply.status(), 200);
  assert.deepEqual(JSON.parse(reply.request().postData()), {
    amperage: 85,
    default_gas_mix: 'nitrogen',
    pack: { part_spacing: 12.5 },
    features: {
      zero_bevel_intensity: 0.75,
      tabs_count: 3,
      lead_in_by_type: { hole: { strategy: 'none' } },
      lead_out_by_type: { notch: { strategy: 'linear', extension_mm: 3.5 } },
    },
  });
  await waitText(page, '#pref-save-status', 'Preferences saved');
  assert.equal(await text(page, '#pref-portal-toast'), 'Saved 7 user defaults');
  let prefs = await stored();
  assert.equal(prefs.amperage, 85);
  assert.equal(prefs.default_gas_mix, 'nitrogen');
  assert.equal(prefs.pack.part_spacing, 12.5);
  assert.equal(prefs.features.zero_bevel_intensity, 0.75);
  assert.equal(prefs.features.tabs_count, 3);
  assert.deepEqual(prefs.features.lead_in_by_type.hole, { strategy: 'none' });
  assert.equal(prefs.features.lead_out_by_type.notch.extension_mm, 3.5);
  assert.equal(await text(page, '#pref-header-override-count'), '7 overrides');
  assert.equal(await page.inputValue('#pref-features-zero_bevel_intensity'), '75', 'a stored fraction shows as a percent');
  assert.match(await text(page, '#pref-status-pack_part_spacing'), /^User Default/);

  // Reset one field from its status cell.
  await page.click('.pref-tab[data-pref-tab="process"]');
  const cleared = page.waitForResponse(isPut);
  await page.locator('#pref-status-default_gas_mix button').click();
  assert.deepEqual(JSON.parse((await cleared).request().postData()), { clear_keys: ['default_gas_mix'] });
  await waitText(page, '#pref-save-status', 'Reset default_gas_mix to inherited default');
  assert.equal(await text(page, '#pref-portal-toast'), 'Cleared default for default_gas_mix');
  prefs = await stored();
  assert.equal('default_gas_mix' in prefs, false);
  assert.equal(prefs.amperage, 85, 'the other defaults stay');
  assert.equal(await text(page, '#pref-status-default_gas_mix'), 'Inherited (Machine / Built-In)');

  // The weld intent: a value, then the empty entry clears it.
  await page.selectOption('#pref-default_weld_intent', 'mechanicalSlipFit');
  await page.click('#btn-save-preferences');
  await page.waitForFunction(() => document.getElementById('pref-status-default_weld_intent').textContent.startsWith('User Default'));
  assert.equal((await stored()).default_weld_intent, 'mechanicalSlipFit');
  await page.selectOption('#pref-default_weld_intent', '');
  const emptied = page.waitForResponse(isPut);
  await page.click('#btn-save-preferences');
  assert.deepEqual(JSON.parse((await emptied).request().postData()), { clear_keys: ['default_weld_intent'] });
  await waitText(page, '#pref-portal-toast', 'Saved 1 user default');
  assert.equal('default_weld_intent' in (await stored()), false);

  // An explanation closes on Escape before the dialog does.
  await page.click('[data-pref-info-toggle="gas_mix"]');
  assert.equal(await page.locator('#pref-info-popover-gas_mix').isVisible(), true);
  await page.screenshot({ path: path.join(outDir, 'preferences-process-info.png') });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#pref-info-popover-gas_mix').isHidden(), true);
  assert.equal(await page.locator('#preferences-modal-overlay').isVisible(), true);

  // Reset all, after asking.
  const asked = answerNext(page, true);
  const reset = page.waitForResponse((r) => r.request().method() === 'DELETE' && new URL(r.url()).pathname === '/api/preferences');
  await page.click('#btn-reset-all-preferences');
  assert.match((await asked).message, /^Reset all preferences to factory\/machine defaults\?/);
  assert.equal((await reset).status(), 200);
  await waitText(page, '#pref-save-status', 'All preferences reset to factory/machine defaults');
  assert.deepEqual(await stored(), {});
  assert.equal(await text(page, '#pref-header-override-count'), '0 overrides');

  await page.keyboard.press('Escape');
  await page.locator('#preferences-modal-overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(w.problems, []);
  await context.close();
});

test('the default menu beside a session control saves, restores and clears a default', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1280, height: 960 } });
  const { page, w } = await openSessionPage(fx.base, context, SESSION);
  const dots = page.locator('#plasma-cut-card .pref-dots-btn[data-pref-key="material"]');
  const menu = page.locator('#pref-portal-popover');
  const item = (name) => menu.getByRole('button', { name });
  assert.equal(await dots.evaluate((b) => b.classList.contains('has-user-default')), false);

  await page.selectOption('#cut-material', 'Aluminum');
  await dots.click();
  await menu.waitFor({ state: 'visible' });
  assert.equal(await item('★ Make Current Value Default').isEnabled(), true);
  assert.equal(await item('↺ Reset to Saved User Default').isDisabled(), true);
  assert.equal(await item('⟲ Clear Default (Use Built-In)').isDisabled(), true);
  await page.screenshot({ path: path.join(outDir, 'default-menu.png') });
  // A second click on its button closes it; a click elsewhere too.
  await dots.click();
  await menu.waitFor({ state: 'detached' });
  await dots.click();
  await page.click('#plasma-cut-card h3');
  await menu.waitFor({ state: 'detached' });

  await dots.click();
  const made = page.waitForResponse(isPut);
  await item('★ Make Current Value Default').click();
  assert.deepEqual(JSON.parse((await made).request().postData()), { material: 'Aluminum' });
  await waitText(page, '#pref-portal-toast', 'Saved default: Material');
  assert.equal((await stored()).material, 'Aluminum');
  assert.equal(await dots.evaluate((b) => b.classList.contains('has-user-default')), true);

  // A number control's default is a number.
  await page.selectOption('#cut-amperage', '65');
  await page.locator('#plasma-cut-card .pref-dots-btn[data-pref-key="amperage"]').click();
  const amps = page.waitForResponse(isPut);
  await item('★ Make Current Value Default').click();
  assert.deepEqual(JSON.parse((await amps).request().postData()), { amperage: 65 });

  // Put the saved default back into the control.
  await page.selectOption('#cut-material', 'Stainless Steel');
  await dots.click();
  assert.equal(await item('↺ Reset to Saved User Default').isEnabled(), true);
  await item('↺ Reset to Saved User Default').click();
  assert.equal(await page.inputValue('#cut-material'), 'Aluminum');
  await waitText(page, '#pref-portal-toast', 'Restored saved default');

  // Clear it.
  await dots.click();
  assert.equal(await item('↺ Reset to Saved User Default').isDisabled(), true, 'the control holds the default');
  const clearedReq = page.waitForResponse(isPut);
  await item('⟲ Clear Default (Use Built-In)').click();
  assert.deepEqual(JSON.parse((await clearedReq).request().postData()), { clear_keys: ['material'] });
  await waitText(page, '#pref-portal-toast', 'Cleared default: Material');
  const prefs = await stored();
  assert.equal('material' in prefs, false);
  assert.equal(prefs.amperage, 65);
  assert.equal(await dots.evaluate((b) => b.classList.contains('has-user-default')), false);

  // The dialog opened now shows what the menu stored.
  await page.getByRole('button', { name: 'Preferences', exact: true }).click();
  await page.click('.pref-tab[data-pref-tab="process"]');
  await page.waitForFunction(() => document.getElementById('pref-status-amperage').textContent.startsWith('User Default'));
  assert.equal(await page.inputValue('#pref-amperage'), '65');
  assert.deepEqual(w.problems, []);
  await context.close();
});

test('the default menus of a feature drawer and of the pack panel save what their control holds', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const { page, w } = await openSessionPage(fx.base, context, 'fx-rect-tube');
  const menu = page.locator('#pref-portal-popover');
  const item = (name) => menu.getByRole('button', { name });
  const featurePut = (id) => page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/fx-rect-tube/feature/${id}`);
  const dots = (scope, key) => page.locator(`${scope} .pref-dots-btn[data-pref-key="${key}"]`);
  // Opens a menu and makes the control's value the default; resolves to the PUT body.
  const makeDefault = async (button, label) => {
    await button.click();
    await menu.waitFor({ state: 'visible' });
    assert.equal(await item(label).isEnabled(), true, label);
    const made = page.waitForResponse(isPut);
    await item(label).click();
    const reply = await made;
    assert.equal(reply.status(), 200);
    return JSON.parse(reply.request().postData());
  };

  // The notch's tab count, typed and saved with the feature, then made the default.
  await page.click('#row-f-notch-1 .feature-drawer-toggle');
  await page.locator('#drawer-f-notch-1').waitFor({ state: 'visible' });
  const count = '#feature-tabs_count-f-notch-1';
  let saved = featurePut('f-notch-1');
  await page.fill(count, '6');
  await page.press(count, 'Tab');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === '6', count);
  const countDots = dots('#drawer-f-notch-1', 'features.tabs_count');
  assert.equal(await countDots.evaluate((b) => b.classList.contains('has-user-default')), false);
  assert.deepEqual(await makeDefault(countDots, '★ Make Current Value Default'), { features: { tabs_count: 6 } });
  await waitText(page, '#pref-portal-toast', 'Saved default: Number of tabs');
  assert.equal((await stored()).features.tabs_count, 6);
  assert.equal(await countDots.evaluate((b) => b.classList.contains('has-user-default')), true);
  await page.screenshot({ path: path.join(outDir, 'feature-default-saved.png') });

  // Another count: the saved default is put back into the field and sent with the feature.
  saved = featurePut('f-notch-1');
  await page.fill(count, '3');
  await page.press(count, 'Tab');
  await saved;
  await countDots.click();
  await menu.waitFor({ state: 'visible' });
  assert.equal(await item('↺ Reset to Saved User Default').isEnabled(), true);
  saved = featurePut('f-notch-1');
  await item('↺ Reset to Saved User Default').click();
  await waitText(page, '#pref-portal-toast', 'Restored saved default');
  assert.match((await saved).request().postData(), /(^|&)tabs_count=6(&|$)/);
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === '6', count);

  // A switch and a blank number: the switch saves its state; a blank field offers nothing to save.
  assert.deepEqual(await makeDefault(dots('#drawer-f-notch-1', 'features.tabs_enabled'), '★ Make Current Value Default'),
    { features: { tabs_enabled: true } });
  await page.locator(count).evaluate((el) => { el.value = ''; });
  await countDots.click();
  await menu.waitFor({ state: 'visible' });
  assert.equal(await item('★ Make Current Value Default').isDisabled(), true, 'a blank count is no default');
  await page.screenshot({ path: path.join(outDir, 'feature-default-blank.png') });
  const cleared = page.waitForResponse(isPut);
  await item('⟲ Clear Default (Use Built-In)').click();
  assert.deepEqual(JSON.parse((await cleared).request().postData()), { clear_keys: ['features.tabs_count'] });
  await waitText(page, '#pref-portal-toast', 'Cleared default: Number of tabs');
  assert.equal('tabs_count' in ((await stored()).features || {}), false);

  // The hole's lead-in: its strategy and every parameter its drawer shows, in millimetres.
  await page.click('#row-f-hole-1 .feature-drawer-toggle');
  await page.locator('#drawer-f-hole-1').waitFor({ state: 'visible' });
  const radius = '#lead-in-params-tangentArc-f-hole-1 input[name="lead_in_arc_radius"]';
  saved = featurePut('f-hole-1');
  await page.fill(radius, '2.5');
  await page.press(radius, 'Tab');
  await saved;
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === '2.5', radius);
  const lead = await makeDefault(dots('#drawer-f-hole-1', 'features.lead_in_by_type.hole'), '★ Make Default for Holes');
  const shown = await page.locator('#lead-in-params-tangentArc-f-hole-1 input[name]').evaluateAll((els) =>
    Object.fromEntries(els.map((e) => [e.name.replace(/^lead_in_/, ''), Number(e.value)])));
  assert.deepEqual(lead, { features: { lead_in_by_type: { hole: { strategy: 'tangentArc', ...shown } } } });
  assert.equal(lead.features.lead_in_by_type.hole.arc_radius, 2.5);
  await waitText(page, '#pref-portal-toast', 'Saved default: Lead-in for hole');

  // The pack panel: the gap in the page's units and a switch.
  await page.click('#center-tab-pack');
  const gap = '#pack-part-spacing-input';
  await page.locator(gap).waitFor({ state: 'visible' });
  const packed = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/process/fx-rect-tube/pack');
  await page.fill(gap, '4.5');
  await page.press(gap, 'Tab');
  assert.equal((await packed).status(), 200);
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === '4.5', gap);
  assert.deepEqual(await makeDefault(dots('#pack-params-card', 'pack.part_spacing'), '★ Make Current Value Default'), { pack: { part_spacing: 4.5 } });
  await waitText(page, '#pref-portal-toast', 'Saved default: Part spacing');
  await page.click('#pack-advanced summary');
  assert.deepEqual(await makeDefault(dots('#pack-params-card', 'pack.auto_tab_seams'), '★ Make Current Value Default'),
    { pack: { auto_tab_seams: await page.locator('#pack-auto-tab-input').isChecked() } });
  await page.screenshot({ path: path.join(outDir, 'pack-default-saved.png') });
  const prefs = await stored();
  assert.equal(prefs.pack.part_spacing, 4.5);
  assert.equal(typeof prefs.pack.auto_tab_seams, 'boolean');
  assert.deepEqual(w.problems, []);
  await context.close();
});
