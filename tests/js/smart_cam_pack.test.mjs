// Smart CAM of the whole pack on the pack panel: revisions, the stick's
// telemetry over the parts that are cut, the overrides button and count,
// the stick and part catalogue, and the scoped requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, coreSource } from './helpers.mjs';

const read = (f) => fs.readFileSync(path.join(repoRoot, 'static/js', f), 'utf8');
const controller = read('smart-cam.js');
const packScript = read('smart-cam-pack.js');

const reply = (body) => ({ ok: true, status: 200, text: async () => JSON.stringify(body) });
const settle = () => new Promise((r) => setTimeout(r, 0));

async function page({ withController = true } = {}) {
  const dom = new JSDOM(`<!doctype html><body>
    <div id="workspace" data-process-id="p1">
      <div id="pack-panel-container"><div id="pack-smart-cam-panel" data-process-id="p1" data-stick-index="1" data-solid-id="S1"></div></div>
    </div></body>`, { url: 'http://127.0.0.1:3000/process/p1', runScripts: 'dangerously' });
  const win = dom.window;
  const calls = [];
  const errors = [];
  win.SpindrakeErrors = { capture: (err, ctx) => errors.push([String(err && err.message ? err.message : err), ctx.action]) };
  win.scheduleCompileCurrentGCode = (ms) => calls.push({ compile: ms });
  win.fetch = async (url, init) => {
    calls.push({ url, method: init.method, body: init.body ? JSON.parse(init.body) : undefined });
    return reply({ planRevision: -100 });
  };
  win.eval(coreSource);
  if (withController) { win.eval(controller); }
  win.eval(packScript);
  await settle();
  return { win, doc: win.document, calls, errors };
}

const part = (partIndex, solidID, pierces, extra = {}) => ({
  partIndex, solidID, partName: `Part ${solidID}`, enabled: true,
  telemetry: { totalPierces: pierces, skippedIHSCount: 1, estimatedCutTimeSec: 10, estimatedRapidTimeSec: 2 },
  features: [], decisions: [], ...extra,
});

const packPlan = (rev, mode, sticks, scope = { mode: 'pack', stickIndex: 0 }) => ({
  planRevision: rev, executionMode: mode, scope, sticks, telemetry: { totalPierces: 99 },
});

test('without the panel script the pack script records why and does nothing', async () => {
  const { win, errors } = await page({ withController: false });
  assert.equal(win.SpindrakeSmartCAM, undefined);
  assert.deepEqual(errors, [['smart-cam-pack.js requires smart-cam.js to be loaded first.', 'smartCAM.packBootstrap']]);
});

test('the first load asks for the host\'s stick and solid in pack mode', async () => {
  const { calls } = await page();
  assert.deepEqual(calls[0], { url: '/api/sessions/p1/smart-cam?mode=pack&stickIndex=1&solidID=S1', method: 'GET', body: undefined });
});

test('an older revision changes nothing; telemetry counts only the parts that are cut', async () => {
  const { win, doc } = await page();
  const SC = win.SpindrakeSmartCAM;
  win.Spindrake.state.set('packParts', [{ solid_id: 'S2', enabled: false }]);
  const sticks = [{ stickIndex: 0, commonLineDecisions: [], parts: [
    part(0, 'S1', 4), part(1, 'S2', 30), part(2, 'S3', 5, { selected: false }), part(3, 'S4', 7, { excluded: true }), part(4, 'S5', 2),
  ] }];
  assert.equal(SC.renderPackPlan(packPlan(5, 'active', sticks)), true);
  const pierces = () => doc.getElementById('pack-smart-cam-stat-pierces').textContent;
  assert.equal(pierces(), '6', 'S2 is off in the pack table, S3 unselected and S4 excluded');
  assert.equal(doc.getElementById('pack-smart-cam-stat-cut-time').textContent, '20.0s');
  assert.equal(SC.renderPackPlan(packPlan(4, 'active', [{ stickIndex: 0, parts: [part(0, 'S1', 40)] }])), false);
  assert.equal(pierces(), '6');
  assert.equal(SC.getPackState().lastRevision, 5);
  // No part carries telemetry: the plan's own is shown.
  SC.renderPackPlan(packPlan(6, 'active', [{ stickIndex: 0, parts: [{ partIndex: 0, solidID: 'S1' }] }]));
  assert.equal(pierces(), '99');
});

test('"Off" shows zero telemetry and hides the overrides button, closing the dialog', async () => {
  const { win, doc } = await page();
  const SC = win.SpindrakeSmartCAM;
  const sticks = [{ stickIndex: 0,
    commonLineDecisions: [{ kind: 'commonLineSever', applied: true, deltaMm: -1.6, shopMessage: 'Shared sever' }, { kind: 'chuckKeepOut', shopMessage: 'jaws' }],
    parts: [part(0, 'S1', 4, {
      features: [
        { featureID: 'a', featureIndex: 0, holeRecipe: 'standardArc' },
        { featureID: 'b', featureIndex: 1, holeRecipe: 'centerSpotDowngrade' },
        { featureID: 'c', featureIndex: 2, axialRootGapMm: 0.5 },
        { featureID: 'd', featureIndex: 3 },
      ],
      decisions: [{ kind: 'x', featureIndex: 3, shopMessage: 'by index' }, { kind: 'x', featureID: 'a', reasonCode: 'chuck_zone' }],
    })] }];
  SC.renderPackPlan(packPlan(1, 'advisoryOnly', sticks));
  const btn = doc.getElementById('pack-smart-cam-overrides-btn');
  assert.equal(btn.hidden, false);
  assert.equal(doc.getElementById('pack-smart-cam-overrides-count').textContent, '4', 'one common-line decision and three features');
  assert.match(doc.getElementById('pack-smart-cam-common-line').textContent, /^Shared -1\.6 mm: Shared severInfo: jaws$/);
  btn.click();
  assert.equal(SC.isPackOverridesModalOpen(), true);
  assert.equal(doc.querySelectorAll('#pack-smart-cam-features .pack-smart-cam-feature').length, 4);
  assert.match(doc.getElementById('pack-smart-cam-features').textContent, /Feature #4/);

  SC.renderPackPlan(packPlan(2, 'off', sticks));
  assert.equal(btn.hidden, true);
  assert.equal(SC.isPackOverridesModalOpen(), false);
  assert.equal(doc.getElementById('pack-smart-cam-stat-pierces').textContent, '0');
  assert.equal(doc.getElementById('pack-smart-cam-stat-rapid-time').textContent, '0.0s');
  assert.equal(doc.getElementById('pack-smart-cam-mode-off').getAttribute('aria-pressed'), 'true');
});

test('the catalogue: a plan without sticks empties it; a part plan merges, a stick plan replaces', async () => {
  const { win, doc } = await page();
  const SC = win.SpindrakeSmartCAM;
  SC.renderPackPlan(packPlan(1, 'active', []));
  const options = (id) => [...doc.getElementById(id).options].map((o) => o.textContent);
  assert.deepEqual(options('pack-smart-cam-stick-select'), ['Stick 1']);
  assert.deepEqual(options('pack-smart-cam-part-select'), ['No parts on stick']);
  assert.equal(doc.getElementById('pack-smart-cam-features').textContent, 'Select a nested part to inspect feature compensations.');

  SC.renderPackPlan(packPlan(2, 'active', [
    { stickIndex: 1, parts: [part(0, 'S3', 1)] },
    { stickIndex: 0, parts: [part(1, 'S2', 1, { isFlippedX: true, rollOffsetDeg: 44.6 }), part(0, 'S1', 1)] },
  ]));
  assert.deepEqual(options('pack-smart-cam-stick-select'), ['Stick 1 (2 parts)', 'Stick 2 (1 part)']);
  assert.deepEqual(options('pack-smart-cam-part-select'), ['#1 Part S1', '#2 Part S2 [180° Flipped, Roll 45°]']);
  // A plan about part #2 only: merged, and that part becomes the active one.
  SC.renderPackPlan(packPlan(3, 'active', [{ stickIndex: 0, parts: [part(1, 'S2', 8, { partName: 'Renamed' })] }],
    { mode: 'pack', stickIndex: 0, partIndex: 1, solidID: 'S2' }));
  assert.deepEqual(options('pack-smart-cam-part-select'), ['#1 Part S1', '#2 Renamed [180° Flipped, Roll 45°]']);
  assert.deepEqual([SC.getPackState().partIndex, SC.getPackState().solidId], [1, 'S2']);
  // A stick plan replaces that stick's parts.
  SC.renderPackPlan(packPlan(4, 'active', [{ stickIndex: 0, parts: [part(0, 'S9', 1)] }]));
  assert.deepEqual(options('pack-smart-cam-part-select'), ['#1 Part S9']);
  assert.deepEqual(options('pack-smart-cam-stick-select'), ['Stick 1 (1 part)', 'Stick 2 (1 part)']);
});

test('stick and part choices and the overrides send scoped requests', async () => {
  const { win, doc, calls } = await page();
  const SC = win.SpindrakeSmartCAM;
  SC.renderPackPlan(packPlan(1, 'advisoryOnly', [{ stickIndex: 0, parts: [part(0, 'S1', 1, {
    features: [{ featureID: 'f 1', featureIndex: 0, semanticClass: 'unknown', suggestions: [{ suggestedClass: 'boltHole' }] }],
  })] }, { stickIndex: 2, parts: [part(0, 'S7', 1)] }]));
  calls.length = 0;
  const stick = doc.getElementById('pack-smart-cam-stick-select');
  stick.value = '2';
  stick.dispatchEvent(new win.Event('change', { bubbles: true }));
  await settle();
  assert.equal(calls[0].url, '/api/sessions/p1/smart-cam?mode=pack&stickIndex=2');
  SC.selectPackPartOption('3::S 7');
  await settle();
  assert.equal(calls[1].url, '/api/sessions/p1/smart-cam?mode=pack&stickIndex=2&partIndex=3&solidID=S%207');

  SC.selectPackStick(0);
  SC.renderPackPlan(packPlan(1, 'advisoryOnly', [{ stickIndex: 0, parts: [part(0, 'S1', 1, {
    features: [{ featureID: 'f 1', featureIndex: 0, semanticClass: 'unknown', suggestions: [{ suggestedClass: 'boltHole' }] }],
  })] }]));
  calls.length = 0;
  const confirm = doc.querySelector('[data-action="confirmSmartCamPackSuggestion"]');
  assert.equal(confirm.textContent, 'Confirm: Bolt Hole');
  confirm.click();
  await settle();
  doc.querySelector('[data-action="toggleSmartCamPackRevert"]').click();
  await settle();
  doc.querySelector('[data-action="setSmartCamPackMode"][data-mode="active"]').click();
  await settle();
  assert.deepEqual(calls.filter((c) => c.method === 'POST').map((c) => [c.url, c.body]), [
    ['/api/sessions/p1/smart-cam/override', { stickIndex: 0, partIndex: 0, solidID: 'S1', featureID: 'f 1', confirmSemanticClass: 'boltHole' }],
    ['/api/sessions/p1/smart-cam/override', { stickIndex: 0, partIndex: 0, solidID: 'S1', featureID: 'f 1', revertToRawCAD: true }],
    ['/api/sessions/p1/smart-cam/settings', { executionMode: 'active', mode: 'pack' }],
  ]);
});
