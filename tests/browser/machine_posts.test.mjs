// The machine dialog's dialect panels, controller file import and
// verification reports, and its post-processor editor, on the session page
// of a fixture tube in headless Chromium against the application and the
// stand-in engine (tests/session_browser/session_page_fixture.cpp). The
// stand-in checks scripts by rules the test steers: a line
// "--standin:error <text>" is an error, "--standin:warn <text>" a warning.
// Screenshots go to SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { answerNext, cloneSimCNC, getJSON, openDialog, saveOf, text } from './machines_page.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'machine_posts');
const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const json = (p) => getJSON(fx.base, p);
const visible = (page, sel) => page.locator(sel).isVisible();

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

// The save of the new dialect.
const changeDialect = (page, id, dialect) =>
  saveOf(page, id, () => page.selectOption('#m-controller-dialect', dialect), (adv) => adv.controllerDialect === dialect);

test('dialect panels, a controller file import and a verification report', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 960 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fx.base });
  const { page, w } = await openDialog(fx.base, context, SESSION);

  // The verified built-in asks for no report.
  await page.click('.machine-tab[data-tab="controller"]');
  assert.equal(await text(page, '#machine-verification-header-badge'), 'Hardware Verified');
  assert.equal(await visible(page, '#machine-verification-banner'), false);

  const copy = await cloneSimCNC(page, 'Panels Table');
  assert.equal(await text(page, '#machine-verification-header-badge'), 'Beta · Help Verify');
  // SimCNC: its own rows, no dialect panel, the generic arc and THC settings.
  assert.equal(await visible(page, '#m-simcnc-rows'), true);
  assert.equal(await page.locator('.m-dialect-panel:visible').count(), 0);
  assert.equal(await visible(page, '#m-touch-off-panel'), false);
  assert.equal(await page.locator('#m-rotary-axis-mapping').isDisabled(), true);

  // Mach4: its panel, touch-off, the native THC banner; Warp9 adds the
  // material table; a pin out of bounds is clamped before it is sent.
  let adv = await changeDialect(page, copy.id, 'mach4_ess');
  assert.equal(adv.controllerDialect, 'mach4_ess');
  assert.equal(adv.useSimCNC, false);
  assert.equal(adv.mach4TorchOutputPin, 3);
  assert.equal(adv.mach4_torch_output_pin, 3);
  assert.equal(await visible(page, '#m-dialect-panel-mach4_ess'), true);
  assert.equal(await visible(page, '#m-simcnc-rows'), false);
  assert.equal(await visible(page, '#m-touch-off-panel'), true);
  assert.equal(await visible(page, '#m-material-table-panel'), false);
  assert.equal(await page.locator('#m-rotary-axis-mapping').isDisabled(), false);
  await page.selectOption('#md-mach4-thc-mode', 'warp9_tmc3in1');
  assert.equal(await visible(page, '#m-material-table-panel'), true);
  await page.fill('#md-mach4-torch-output-pin', '99');
  const pin = await saveOf(page, copy.id, () => page.locator('#md-mach4-torch-output-pin').dispatchEvent('change'));
  assert.equal(pin.mach4TorchOutputPin, 64);
  assert.equal(await page.inputValue('#md-mach4-torch-output-pin'), '64', 'the input shows the stored pin');
  await page.screenshot({ path: path.join(outDir, 'mach4-panel.png') });
  await page.click('.machine-tab[data-tab="thc"]');
  assert.equal(await visible(page, '#m-native-thc-banner'), true);
  assert.match(await text(page, '#m-native-thc-summary'), /Mach4/);
  assert.equal(await visible(page, '#m-arc-control-panel'), false);
  await page.click('.machine-tab[data-tab="controller"]');

  // A built-in post with options: its panel, the defaults, a changed choice
  // saved under post_options; a dialect without options hides the panel.
  adv = await changeDialect(page, copy.id, 'candcnc_commandcnc');
  assert.equal(await visible(page, '#m-post-options-panel'), true);
  assert.equal(await text(page, '#m-post-options-panel .m-post-options-title'), 'CandCNC CommandCNC Options');
  assert.equal(adv.post_options.ihs_mode, 'touchoff_sub');
  assert.equal(adv.post_options.emit_dcc_presets, true);
  const option = await saveOf(page, copy.id, () => page.selectOption('#m-post-opt-ihs_mode', 'explicit_g38'));
  assert.equal(option.post_options.ihs_mode, 'explicit_g38');
  adv = await changeDialect(page, copy.id, 'uccnc');
  assert.equal(await visible(page, '#m-post-options-panel'), false);
  assert.ok(!('post_options' in adv) && !('postOptions' in adv), 'the options of the post no longer chosen go');

  // FireControl wraps Y: the mapping is locked and saved so.
  adv = await changeDialect(page, copy.id, 'langmuir_firecontrol');
  assert.equal(adv.rotaryAxisMapping, 'y_wrapped');
  assert.equal(adv.scribeHardwareMode, 'coaxial_easyscribe');
  assert.equal(await page.locator('#m-rotary-axis-mapping').inputValue(), 'y_wrapped');
  assert.equal(await visible(page, '#m-dialect-panel-langmuir_firecontrol'), true);

  // Mach3 and its XML: an empty file is refused by the engine; a file
  // mentioning inches, with a warning, fills the panel and switches units.
  await changeDialect(page, copy.id, 'mach3');
  assert.equal(await visible(page, '#m-dialect-panel-mach3'), true);
  w.expected.push({ status: 400, path: '/api/machines/import' });
  await page.setInputFiles('#m-mach3-xml-file', { name: 'empty.xml', mimeType: 'application/xml', buffer: Buffer.from('') });
  await page.waitForFunction(() => /^Import failed: /.test(document.getElementById('m-mach3-import-status').textContent));
  const xml = '<profile><Units>inch</Units>\n<!-- standin:warn THC pin 3 is not mapped -->\n</profile>';
  adv = await saveOf(page, copy.id, () =>
    page.setInputFiles('#m-mach3-xml-file', { name: 'mill.xml', mimeType: 'application/xml', buffer: Buffer.from(xml) }));
  assert.equal(adv.mach3THCMode, 'candcnc_dthc_dcc');
  assert.equal(adv.mach3THCPin, 2);
  assert.equal(adv.maxVelX, 9000);
  assert.equal(adv.units, 'in');
  assert.equal(adv.controllerDialect, 'mach3');
  assert.equal(await page.inputValue('#md-mach3-thc-mode'), 'candcnc_dthc_dcc');
  assert.match(await text(page, '#m-mach3-import-status'), /^Imported Mach3 XML profile with 1 warning:THC pin 3 is not mapped Check the setting/);
  assert.equal(await page.locator('#m-mach3-import-status a').getAttribute('href'), 'https://spindrake.example/docs/controller-import#standin');
  assert.equal(await page.locator('#m-units-btn-in').getAttribute('aria-pressed'), 'true');
  await page.screenshot({ path: path.join(outDir, 'mach3-import.png') });

  // The report: the server's own check refuses missing notes; a full report
  // is recorded, drafted as e-mail and copied.
  assert.equal(await visible(page, '#machine-verification-banner'), true);
  await page.getByRole('button', { name: 'Verify This Post' }).click();
  await page.locator('#machine-verification-form-box').waitFor({ state: 'visible' });
  await page.fill('#mv-controller-firmware', '  Mach3 R3.043.066 ');
  await page.selectOption('#mv-test-cut-outcome', 'needs_tweak');
  await page.fill('#mv-submitter-name', 'Ana <i>Welder</i>');
  await page.fill('#mv-submitter-email', ' ana@example.com ');
  w.expected.push({ status: 400, path: `/machines/${copy.id}/verification-submit` });
  await page.evaluate(() => window.submitMachineVerification());
  assert.equal(await text(page, '#mv-result-title'), 'Submission failed:');
  assert.match(await text(page, '#mv-result-detail'), /notes are required/);
  await page.fill('#mv-test-notes', 'Pierce height was low on 3 mm; raised it.');
  await page.fill('#mv-evidence', 'https://example.com/cut.jpg');
  const submitted = page.waitForResponse((r) => new URL(r.url()).pathname === `/machines/${copy.id}/verification-submit`);
  await page.click('#mv-submit-btn');
  const sub = await submitted;
  assert.equal(sub.status(), 201);
  const sent = JSON.parse(sub.request().postData());
  assert.deepEqual(sent, {
    controller_software_version: 'Mach3 R3.043.066', test_cut_result: 'needs_tweak', tester_name: 'Ana <i>Welder</i>',
    tester_email: 'ana@example.com', notes: 'Pierce height was low on 3 mm; raised it.', media_reference: 'https://example.com/cut.jpg',
  });
  const id = (await sub.json()).submission_id;
  await page.waitForFunction(() => document.getElementById('mv-result-title').textContent === 'Verification Recorded');
  assert.match(await text(page, '#mv-result-detail'), new RegExp(`^Submission ${id}\\.`));
  const mail = await page.locator('#mv-mail-draft-link').getAttribute('href');
  assert.match(mail, /^mailto:support@spindrake\.example\?subject=Machine%20verification%3A%20Panels%20Table&body=/);
  assert.match(decodeURIComponent(mail), /Tester: Ana <i>Welder<\/i> <ana@example\.com>/);
  const listed = await json(`/machines/verifications?machine_id=${copy.id}`);
  assert.equal(listed.count, 1);
  assert.equal(listed.submissions[0].controller_software_version, 'Mach3 R3.043.066');
  await page.click('#mv-copy-report-btn');
  await page.waitForFunction(() => document.getElementById('mv-copy-report-btn').textContent === 'Copied!');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, new RegExp(`Submission ID: ${id}`));
  assert.match(copied, /Controller dialect: mach3/);
  await page.screenshot({ path: path.join(outDir, 'verification.png') });

  assert.deepEqual(w.problems, []);
  await context.close();
});

test('post-processor editor: clone a built-in, validate, save, use on the machine, download, delete', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 1000 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fx.base });
  const { page, w } = await openDialog(fx.base, context, SESSION);
  const machine = await cloneSimCNC(page, 'Lua Table');

  // The tab opens on the machine's dialect: the built-in, read-only.
  await page.click('.machine-tab[data-tab="post-template"]');
  await page.waitForFunction(() => document.getElementById('pt-post-select').value === 'simcnc', null, { timeout: 15000 });
  assert.equal(await visible(page, '#pt-builtin-banner'), true);
  assert.match(await text(page, '#pt-status-pill'), /Built-In$/);
  assert.equal(await page.locator('#pt-lua-editor').getAttribute('readonly'), '');
  assert.equal(await page.locator('#pt-save-btn').isDisabled(), true);
  assert.equal(await page.locator('#pt-delete-btn').isDisabled(), true);
  assert.match(await text(page, '#pt-library-list'), /No custom Lua posts yet\./);
  assert.equal(await text(page, '#pt-library-count'), '19');
  assert.match(await page.inputValue('#pt-lua-editor'), /id = "simcnc"/);

  // A built-in downloads from the server under its own name.
  await page.selectOption('#pt-post-select', 'mach3');
  await page.waitForFunction(() => /id = "mach3"/.test(document.getElementById('pt-lua-editor').value));
  const builtinDownload = page.waitForEvent('download');
  await page.click('#pt-export-btn');
  const bd = await builtinDownload;
  assert.equal(bd.suggestedFilename(), 'mach3.lua');
  assert.equal(fs.readFileSync(await bd.path(), 'utf8'), await page.inputValue('#pt-lua-editor'));

  // Clone to Custom: an unsaved draft with its own id and name.
  await page.selectOption('#pt-post-select', 'simcnc');
  await page.waitForFunction(() => /id = "simcnc"/.test(document.getElementById('pt-lua-editor').value));
  await page.locator('#pt-builtin-banner').getByRole('button', { name: 'Clone to Custom' }).click();
  await page.waitForFunction(() => document.getElementById('pt-post-select').value === '__draft__');
  assert.equal(await text(page, '#pt-validation-badge'), 'CLONED');
  assert.equal(await text(page, '#pt-status-pill'), 'Unsaved Draft');
  assert.equal(await text(page, '#pt-save-btn'), 'Save New Custom Post');
  assert.equal(await page.locator('#pt-delete-btn').isDisabled(), true);
  assert.equal(await text(page, '#pt-file-hint'), 'simcnc_custom.lua');
  const draft = await page.inputValue('#pt-lua-editor');
  assert.match(draft, /id = "simcnc_custom"/);
  assert.match(draft, /name = "CSLab SimCNC \(3\.5 \/ 3\.6\+\) \(Custom\)"/);

  // The ctx reference filters and inserts; Tab indents by two spaces.
  await page.click('#pt-ctx-toggle');
  assert.equal(await text(page, '#pt-ctx-toggle'), 'ctx Reference ▲');
  await page.fill('#pt-ctx-filter', 'zzz-none');
  assert.equal(await text(page, '#pt-ctx-list'), 'No matching ctx fields.');
  await page.fill('#pt-ctx-filter', 'unit_word');
  await page.locator('#pt-lua-editor').evaluate((el) => el.setSelectionRange(0, 0));
  await page.locator('#pt-ctx-list .pt-ctx-field').first().click();
  assert.match(await page.inputValue('#pt-lua-editor'), /^ctx\.unit_word/);
  await page.locator('#pt-lua-editor').evaluate((el) => { el.value = el.value.replace(/^ctx\.unit_word/, ''); el.setSelectionRange(0, 0); });
  await page.locator('#pt-lua-editor').press('Tab');
  assert.match(await page.inputValue('#pt-lua-editor'), /^ {2}-- CSLab/);
  await page.locator('#pt-lua-editor').press('Shift+Tab');
  assert.match(await page.inputValue('#pt-lua-editor'), /^-- CSLab/);
  await page.click('#pt-ctx-toggle');

  // A hook chip inserts its snippet; an error marker fails validation.
  await page.locator('#pt-lua-editor').evaluate((el) => el.setSelectionRange(el.value.length, el.value.length));
  await page.locator('#pt-hook-chips').getByRole('button', { name: 'on_thc_lock', exact: true }).click();
  assert.match(await page.inputValue('#pt-lua-editor'), /function on_thc_lock\(ctx\)/);
  await page.locator('#pt-lua-editor').press('End');
  await page.locator('#pt-lua-editor').evaluate((el) => { el.value += '\n--standin:error on_footer must end with M30\n'; el.dispatchEvent(new Event('input')); });
  await page.click('#pt-validate-btn');
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'FAIL');
  assert.equal(await text(page, '#pt-validation-summary'), 'GCodeGrammarLinter: 1 error found');
  assert.equal(await text(page, '#pt-validation-errors'), 'on_footer must end with M30');
  // The same script is refused on saving, with the engine's errors.
  w.expected.push({ status: 400, path: '/api/post-processors' });
  await page.click('#pt-save-btn');
  await page.waitForFunction(() => document.getElementById('pt-validation-summary').textContent === 'Could not save the post-processor');
  assert.equal(await text(page, '#pt-validation-errors'), 'on_footer must end with M30');
  await page.screenshot({ path: path.join(outDir, 'post-fail.png') });

  // Fixed, with a warning: passes with three previews in the dialog's units.
  await page.locator('#pt-lua-editor').evaluate((el) => {
    el.value = el.value.replace('--standin:error on_footer must end with M30', '--standin:warn corner slowdown is off');
    el.dispatchEvent(new Event('input'));
  });
  await page.click('#pt-validate-btn');
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'PASS');
  assert.equal(await text(page, '#pt-validation-summary'), 'GCodeGrammarLinter: 0 errors (1 warning)');
  assert.equal(await text(page, '#pt-validation-warnings'), 'Warning: corner slowdown is off');
  assert.equal(await text(page, '#pt-validation-dialect'), 'Dialect: simcnc (simcnc_custom)');
  assert.match(await text(page, '#pt-preview-text'), /preview flat by simcnc_custom\nG21/);
  await page.click('#pt-preview-tab-rotary');
  assert.match(await text(page, '#pt-preview-text'), /preview rotary/);
  await page.click('#pt-copy-preview-btn');
  await page.waitForFunction(() => document.getElementById('pt-copy-preview-btn').textContent === 'Copied!');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /preview rotary/);
  await page.screenshot({ path: path.join(outDir, 'post-pass.png') });

  // Saved: a custom post in the library and in the controller drop-down.
  const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/post-processors');
  await page.click('#pt-save-btn');
  assert.equal((await created).status(), 201);
  assert.deepEqual(Object.keys(JSON.parse((await created).request().postData())).sort(), ['id', 'source']);
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'SAVED');
  assert.equal(await page.inputValue('#pt-post-select'), 'simcnc_custom');
  assert.equal(await text(page, '#pt-status-pill'), 'Custom');
  assert.equal(await text(page, '#pt-save-btn'), 'Save Custom Post');
  assert.match(await text(page, '#pt-library-list'), /Custom Posts.*CSLab SimCNC \(3\.5 \/ 3\.6\+\) \(Custom\)/);
  assert.equal(await page.locator('#m-custom-post-processors-group option[value="custom:simcnc_custom"]').textContent(),
    'CSLab SimCNC (3.5 / 3.6+) (Custom) (Lua)');
  // An edit of the saved post updates it.
  await page.locator('#pt-lua-editor').evaluate((el) => { el.value += '\n-- tuned for the shop\n'; el.dispatchEvent(new Event('input')); });
  await page.locator('#pt-validation-badge').evaluate((el) => { el.textContent = ''; });
  const updated = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/post-processors/simcnc_custom');
  await page.click('#pt-save-btn');
  assert.equal((await updated).status(), 200);
  assert.match((await json('/api/post-processors/simcnc_custom')).source, /-- tuned for the shop/);

  // Use on Active Machine: the machine saves the post and its base dialect.
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'SAVED');
  const adv = await saveOf(page, machine.id, () => page.click('#pt-use-btn'));
  assert.equal(adv.post_processor_id, 'simcnc_custom');
  assert.equal(adv.controllerDialect, 'simcnc');
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'ASSIGNED');
  assert.match(await text(page, '#pt-validation-summary'), /now the post-processor of Lua Table/);
  assert.equal((await json(`/machines/${machine.id}`)).advanced.post_processor_id, 'simcnc_custom');
  assert.equal(await page.inputValue('#m-controller-dialect'), 'custom:simcnc_custom');
  assert.match(await page.locator(`#modal-machines-list [data-machine-id="${machine.id}"]`).textContent(), /Custom Lua Post/);

  // A saved custom post downloads as the editor shows it.
  const customDownload = page.waitForEvent('download');
  await page.click('#pt-export-btn');
  const cd = await customDownload;
  assert.equal(cd.suggestedFilename(), 'simcnc_custom.lua');
  assert.equal(fs.readFileSync(await cd.path(), 'utf8'), await page.inputValue('#pt-lua-editor'));

  // Deleting a post a machine uses is refused with the machine's name.
  w.expected.push({ status: 409, path: '/api/post-processors/simcnc_custom' });
  const asked = answerNext(page, true);
  await page.click('#pt-delete-btn');
  assert.match((await asked).message, /^Delete the custom post "CSLab SimCNC \(3\.5 \/ 3\.6\+\) \(Custom\)" \(simcnc_custom\)\?/);
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'FAIL');
  assert.match(await text(page, '#pt-validation-errors'), /\(Used by: Lua Table\)$/);

  // A built-in machine cannot take a custom post: the copy is offered.
  await page.locator('#modal-machines-list [data-machine-id="mach_grblhal_default"]').click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value.startsWith('grblHAL'));
  // A machine without a post of its own keeps the post that was open.
  await page.waitForFunction(() => document.getElementById('pt-post-select').value === 'simcnc_custom');
  assert.equal(await text(page, '#pt-status-pill'), 'Custom');
  await page.click('#pt-use-btn');
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'FAIL');
  assert.equal(await visible(page, '#pt-clone-machine-btn'), true);

  // An imported file without an id gets one from its name and is checked
  // at once; its download name is the safe slug of whatever id it claims.
  await page.setInputFiles('#pt-import-file', { name: 'Shop Post (v2).lua', mimeType: 'text/plain',
    buffer: Buffer.from('post = {\n  name = "Shop",\n  api_version = 1,\n}\nfunction on_footer(ctx) return { "M30" } end\n') });
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'PASS');
  assert.match(await page.inputValue('#pt-lua-editor'), /id = "shop_post_v2"/);
  await page.locator('#pt-lua-editor').evaluate((el) => {
    el.value = el.value.replace('id = "shop_post_v2"', 'id = "../../Évil Name"');
    el.dispatchEvent(new Event('input'));
  });
  assert.equal(await text(page, '#pt-file-hint'), 'vil_name.lua');
  const evil = page.waitForEvent('download');
  await page.click('#pt-export-btn');
  assert.equal((await evil).suggestedFilename(), 'vil_name.lua');
  // An empty script is not saved.
  await page.fill('#pt-lua-editor', '   ');
  await page.click('#pt-save-btn');
  assert.equal(await text(page, '#pt-validation-summary'), 'Lua script cannot be empty.');

  // Free the post, then delete it: the library and drop-down lose it.
  await page.locator(`#modal-machines-list [data-machine-id="${machine.id}"]`).click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Lua Table');
  await page.click('.machine-tab[data-tab="controller"]');
  const freed = await saveOf(page, machine.id, () => page.selectOption('#m-controller-dialect', 'simcnc'));
  assert.equal(freed.post_processor_id, '');
  await page.waitForFunction(() => document.getElementById('machine-save-status').textContent === 'Saved');
  await page.click('.machine-tab[data-tab="post-template"]');
  await page.selectOption('#pt-post-select', 'simcnc_custom');
  await page.waitForFunction(() => document.getElementById('pt-status-pill').textContent === 'Custom');
  const confirmDelete = answerNext(page, true);
  const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
  await page.click('#pt-delete-btn');
  await confirmDelete;
  assert.equal((await deleted).status(), 200);
  await page.waitForFunction(() => document.getElementById('pt-validation-badge').textContent === 'DELETED');
  assert.equal(await page.locator('#m-custom-post-processors-group option').count(), 0);
  assert.match(await text(page, '#pt-library-list'), /No custom Lua posts yet\./);
  await page.screenshot({ path: path.join(outDir, 'post-deleted.png') });

  assert.deepEqual(w.problems, []);
  await context.close();
});
