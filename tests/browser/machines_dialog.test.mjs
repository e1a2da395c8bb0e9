// The machine profiles dialog on the session page of a fixture tube, in
// headless Chromium against the application and the stand-in engine
// (tests/session_browser/session_page_fixture.cpp): the 21 built-in
// profiles; a built-in is read-only; a clone saves by itself once, 400 ms
// after the last of two quick edits, keeping the settings the dialog does not
// show and clamping a bad value; the open session follows edits of its own
// machine; the units switch converts and stores, and retries the other path
// when the first answers 404; a new profile is made of the dialect
// catalogue's keys; default and delete. Screenshots go to
// SPINDRAKE_TEST_OUTPUT (CTest sets it).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useFixtureServer } from './fixture_server.mjs';
import { answerNext, getJSON, openDialog, saveOf, text } from './machines_page.mjs';
import { holdClock, settled } from './page_time.mjs';

const SESSION = 'fx-round-tube';
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'machines_dialog');
const fx = useFixtureServer('SESSION_PAGE_FIXTURE');
const json = (p) => getJSON(fx.base, p);

before(() => {
  fs.mkdirSync(outDir, { recursive: true });
});

test('list, read-only built-ins, clone with the delayed save, and the session following its machine', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 960 } });
  const { page, w } = await openDialog(fx.base, context, SESSION);
  const sessionMachine = await page.locator('#session-machine-select').inputValue();
  assert.equal(await page.locator('#modal-machines-list .machine-list-item').count(), 21);
  assert.equal(await text(page, '#machines-count-badge'), '21');
  // The session's own machine opens first: the built-in default.
  assert.equal(sessionMachine, 'mach_simcnc_default');
  assert.equal(await page.inputValue('#machine-edit-name'), 'SimCNC 3.5');
  const first = page.locator('#modal-machines-list .machine-list-item.is-active');
  assert.match(await first.textContent(), /★ Default/);
  assert.match(await first.textContent(), /Hardware Verified/);
  assert.match(await first.textContent(), /⚡ 105A Max/);
  assert.equal(await text(page, '#btn-make-default-machine'), 'Active');
  assert.equal(await page.locator('#btn-make-default-machine').isDisabled(), true);
  assert.equal(await page.locator('#btn-delete-machine').isDisabled(), true);
  assert.equal(await page.inputValue('#m-max-vel-x'), '12000');
  assert.equal(await page.inputValue('#m-controller-dialect'), 'simcnc');
  await page.screenshot({ path: path.join(outDir, 'dialog-builtin.png') });

  // A built-in is a template: an edit says so and sends nothing, however
  // long the page waits.
  await holdClock(page);
  await page.fill('#m-max-vel-x', '9999');
  await page.clock.runFor(1000);
  assert.equal(w.sent('PUT', /^\/machines\//).length, 0, 'no save of a built-in');
  assert.equal(await text(page, '#machine-save-status'), 'Built-in template — click Clone to customize');
  await page.clock.resume();
  const refused = answerNext(page, true);
  await page.locator('#btn-save-machine').evaluate(() => window.saveCurrentMachine(true));
  assert.equal((await refused).message, 'Built-in templates cannot be modified directly. Click Clone to customize.');

  // Clone: the copy is selected and editable.
  const named = answerNext(page, 'Shop Table <b>');
  const cloned = page.waitForResponse((r) => r.request().method() === 'POST' && /\/duplicate$/.test(new URL(r.url()).pathname));
  await page.click('#btn-clone-machine');
  assert.equal((await named).defaultValue, 'SimCNC 3.5 (Copy)');
  const copy = await (await cloned).json();
  assert.equal((await cloned).status(), 201);
  await page.waitForFunction((id) => document.querySelector('#modal-machines-list .machine-list-item.is-active')?.dataset.machineId === id, copy.id);
  assert.equal(await page.inputValue('#machine-edit-name'), 'Shop Table <b>');
  assert.equal(await page.locator('#modal-machines-list .machine-list-item').count(), 22);
  assert.equal(await page.locator('#btn-delete-machine').isDisabled(), false);
  assert.equal(await page.locator(`#session-machine-select option[value="${copy.id}"]`).count(), 1, 'the session select offers the copy');

  // Two quick edits: one save, 400 ms after the last (in the page's time).
  const before = w.sent('PUT', /^\/machines\//).length;
  await holdClock(page);
  await page.fill('#m-max-vel-x', '15000');
  await page.clock.runFor(100);
  await page.fill('#m-rapid-rate', '9000');
  await page.clock.runFor(399);
  assert.equal(w.sent('PUT', /^\/machines\//).length, before, 'nothing saved before 400 ms after the last edit');
  const saving = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/machines/${copy.id}`);
  await page.clock.runFor(1);
  const saved = await saving;
  assert.equal(saved.status(), 200);
  await page.waitForFunction(() => document.getElementById('machine-save-status').textContent === 'Saved');
  await page.clock.runFor(1000);
  const puts = w.sent('PUT', /^\/machines\//).slice(before);
  assert.equal(puts.length, 1, 'one save for both edits');
  const payload = JSON.parse(puts[0].body);
  assert.equal(payload.advanced.maxVelX, 15000);
  assert.equal(payload.advanced.rapidRate, 9000);
  assert.deepEqual(payload.advanced.leadOutByHole, copy.advanced.leadOutByHole, 'a setting the dialog does not show is sent back');
  assert.equal(payload.advanced.arcControlMode, 'motion_sync_pin');
  assert.equal(await text(page, '#machine-save-status'), 'Saved');
  await page.clock.resume();

  // A bad value: the bevel limit is clamped before it is sent.
  await page.click('.machine-tab[data-tab="dynamics"]');
  await page.fill('#m-max-bevel-angle', '80');
  const clamped = await saveOf(page, copy.id, () => page.locator('#m-max-bevel-angle').dispatchEvent('change'));
  assert.equal(clamped.maxBevelAngle, 45);
  assert.equal(await page.inputValue('#m-max-bevel-angle'), '45', 'the input shows the stored limit');
  await page.waitForFunction(() => document.getElementById('machine-save-status').textContent === 'Saved');
  const stored = await json(`/machines/${copy.id}`);
  assert.equal(stored.advanced.maxBevelAngle, 45);
  assert.equal(stored.advanced.maxVelX, 15000);
  assert.ok(stored.advanced.leadOutByCutout, 'settings the dialog does not show are still stored');
  await page.screenshot({ path: path.join(outDir, 'dialog-clone-dynamics.png') });

  // The session takes the copy; an edit of it is applied to the session.
  await page.keyboard.press('Escape');
  await page.locator('#machines-modal-overlay').waitFor({ state: 'hidden' });
  const switched = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${SESSION}/machine`);
  await page.selectOption('#session-machine-select', copy.id);
  assert.equal((await switched).status(), 200);
  await page.getByRole('button', { name: 'Machines', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Shop Table <b>');
  assert.equal(await page.inputValue('#machine-edit-name'), 'Shop Table <b>', 'the session\'s machine opens first');
  await page.click('.machine-tab[data-tab="kinematics"]');
  const applied = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/process/${SESSION}/machine` &&
    r.request().headers()['content-type'] === 'application/json');
  await page.fill('#m-safe-height', '30');
  const reply = await applied;
  assert.equal(reply.status(), 200);
  assert.deepEqual(JSON.parse(reply.request().postData()), { machine_id: copy.id });
  assert.equal((await reply.json()).machine_id, copy.id);
  assert.equal(await page.locator('#workspace').getAttribute('data-current-machine-id'), copy.id);

  assert.deepEqual(w.problems, []);
  await context.close();
});

test('units switch with its fallback, a new profile from the catalogue, default and delete', async () => {
  const context = await fx.browser.newContext({ viewport: { width: 1440, height: 960 } });
  const { page, w } = await openDialog(fx.base, context, SESSION);

  // A new profile: a blank name makes none; a name makes one of the
  // catalogue's keys and defaults.
  const blank = answerNext(page, '   ');
  await page.click('#btn-new-machine');
  assert.equal((await blank).message, 'Enter a name for the new machine profile:');
  await settled(page);
  assert.equal(w.sent('POST', /^\/machines$/).length, 0);
  const named = answerNext(page, 'Plasma Two');
  const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/machines');
  await page.click('#btn-new-machine');
  assert.equal((await named).defaultValue, 'New Rotary Machine');
  const made = await created;
  assert.equal(made.status(), 201);
  const sentNew = JSON.parse(made.request().postData());
  assert.equal(sentNew.name, 'Plasma Two');
  assert.equal(sentNew.advanced.mach4TorchOutputPin, 3);
  assert.equal(sentNew.advanced.mach4ATVBufferMs, 40);
  assert.equal(sentNew.advanced.mach4EmitM2020WorkZSync, false);
  assert.equal(sentNew.advanced.arcControlMode, 'motion_sync_pin');
  assert.ok(!('mach4TorchPin' in sentNew.advanced));
  const fresh = await made.json();
  assert.equal(fresh.advanced.mach4_torch_output_pin, 3, 'the server reads the pin under its own key');
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Plasma Two');

  // Units: the shown values convert, the labels follow, the profile stores it.
  const toInch = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/machines/${fresh.id}/units`);
  await page.click('#m-units-btn-in');
  assert.equal((await toInch).status(), 200);
  assert.deepEqual(JSON.parse((await toInch).request().postData()), { units: 'in' });
  assert.equal(await page.inputValue('#m-max-vel-x'), '472.44');
  assert.equal(await page.inputValue('#m-safe-height'), '0.9843');
  assert.equal(await page.locator('#tab-content-kinematics .unit-label-feed').first().textContent(), 'IPM');
  assert.equal((await json(`/machines/${fresh.id}`)).advanced.units, 'in');
  await page.screenshot({ path: path.join(outDir, 'dialog-inches.png') });
  // An edit in inches is stored in millimetres.
  const inchPayload = await saveOf(page, fresh.id, () => page.fill('#m-safe-height', '1'));
  assert.equal(inchPayload.safeHeight, 25.4);
  assert.equal(inchPayload.maxVelX, 12000, 'an untouched value is sent as stored, not as rounded inches');
  assert.equal(inchPayload.units, 'in');
  const toMM = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/machines/${fresh.id}/units`);
  await page.click('#m-units-btn-mm');
  await toMM;
  assert.equal(await page.inputValue('#m-max-vel-x'), '12000');
  assert.equal(await page.inputValue('#m-safe-height'), '25.4');

  // A built-in's units can be switched: the request is sent.
  await page.locator('#modal-machines-list .machine-list-item[data-machine-id="mach_grblhal_default"]').click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value.startsWith('grblHAL'));
  const builtinUnits = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/machines/mach_grblhal_default/units');
  await page.click('#m-units-btn-in');
  assert.equal((await builtinUnits).status(), 200);
  assert.equal((await json('/machines/mach_grblhal_default')).advanced.units, 'in');
  assert.equal(w.sent('PUT', /^\/machines\/mach_grblhal_default$/).length, 0, 'still no save of the built-in');

  // Fallback: a profile removed elsewhere answers 404 on /api; the switch
  // tries /machines/{id}/units next and reports the failure.
  await page.locator(`#modal-machines-list .machine-list-item[data-machine-id="${fresh.id}"]`).click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Plasma Two');
  const gone = await fetch(`${fx.base}/machines/${fresh.id}`, { method: 'DELETE' });
  assert.equal(gone.status, 200);
  w.expected.push({ status: 404, path: `/api/machines/${fresh.id}/units` }, { status: 404, path: `/machines/${fresh.id}/units` });
  const retried = page.waitForResponse((r) => new URL(r.url()).pathname === `/machines/${fresh.id}/units`);
  await page.click('#m-units-btn-in');
  assert.equal((await retried).status(), 404);
  assert.deepEqual(w.sent('PUT', new RegExp(`/machines/${fresh.id}/units$`)).slice(-2).map((r) => r.path),
    [`/api/machines/${fresh.id}/units`, `/machines/${fresh.id}/units`]);
  await page.waitForFunction(() => /^Error: /.test(document.getElementById('machine-save-status').textContent));

  // Default: the copy becomes the default, the session select stars it.
  await page.evaluate(() => window.loadMachines('mach_mach3_default'));
  const tableCopy = answerNext(page, 'Default Candidate');
  await page.click('#btn-clone-machine');
  await tableCopy;
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Default Candidate');
  const copyId = await page.evaluate(() => window.getActiveMachine().id);
  const madeDefault = page.waitForResponse((r) => new URL(r.url()).pathname === `/machines/${copyId}/default`);
  await page.click('#btn-make-default-machine');
  assert.equal((await madeDefault).status(), 200);
  await page.waitForFunction(() => document.getElementById('btn-make-default-machine').textContent === 'Active');
  assert.match(await page.locator('#modal-machines-list .machine-list-item.is-active').textContent(), /★ Default/);
  assert.match(await page.locator(`#session-machine-select option[value="${copyId}"]`).textContent(), / ★$/);
  assert.equal((await json('/machines')).default_machine_id, copyId);
  // The default cannot be deleted; another profile can, after confirming.
  assert.equal(await page.locator('#btn-delete-machine').isDisabled(), true);
  await page.locator('#modal-machines-list .machine-list-item[data-machine-id="mach_simcnc_default"]').click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'SimCNC 3.5');
  await page.click('#btn-make-default-machine');
  await page.waitForFunction(() => document.getElementById('btn-make-default-machine').textContent === 'Active');
  await page.locator(`#modal-machines-list .machine-list-item[data-machine-id="${copyId}"]`).click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'Default Candidate');
  const asked = answerNext(page, true);
  const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
  await page.click('#btn-delete-machine');
  assert.match((await asked).message, /^Are you sure you want to permanently delete profile "Default Candidate"/);
  assert.equal((await deleted).status(), 200);
  await page.waitForFunction((id) => !document.querySelector(`#modal-machines-list [data-machine-id="${id}"]`), copyId);
  assert.equal(await page.locator(`#session-machine-select option[value="${copyId}"]`).count(), 0);

  assert.deepEqual(w.problems, []);
  await context.close();
});
