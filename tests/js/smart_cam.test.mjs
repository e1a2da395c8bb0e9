// The Smart CAM card's controller: the safety warnings it derives from a
// plan, the shop-input body it sends, its labels, and its request road
// (one request in flight, older revisions dropped, errors shown).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { loadScript, repoRoot, stubWindow, coreSource } from './helpers.mjs';

const SC = loadScript('js/smart-cam.js', stubWindow());
const source = fs.readFileSync(path.join(repoRoot, 'static/js/smart-cam.js'), 'utf8');
const warningsSource = fs.readFileSync(path.join(repoRoot, 'static/js/smart-cam-warnings.js'), 'utf8');

const part = { part: { solidID: 'S1', partName: 'Rail' } };
const brief = (ws) => ws.map((w) => [w.label, w.severity, w.featureID, w.message]);

test('warnings: chuck decisions never count, severities count in any case, and the centre-spot downgrade is said once', () => {
  const plan = {
    decisions: [
      { kind: 'chuckKeepOut', severity: 'blocked', featureID: 'f1', shopMessage: 'jaws' },
      { kind: 'bevelCap', reasonCode: 'Chuck_jaw_zone', severity: 'warning', featureID: 'f1', shopMessage: 'chuck reason' },
      { kind: 'flipAndRechuckRequired', severity: 'warning', shopMessage: 'flip' },
      { kind: 'slotReliefWiden', severity: 'Warning', featureID: 'f2', shopMessage: 'Notch widened' },
      { kind: 'holeKerfCompensation', severity: 'BLOCKED', featureID: 'f2' },
      { kind: 'boltHoleRecipe', severity: 'info', featureID: 'f3', reasonCode: 'x', shopMessage: 'Centre-spot it' },
      { kind: 'ligamentCheck', severity: 'info', featureIndex: 1, reasonCode: 'user_override_thin_ligament', shopMessage: 'Thin web' },
      { kind: 'holeKerfCompensation', severity: 'info', featureID: 'f2', shopMessage: 'quiet' },
    ],
    features: [
      { featureID: 'f1', featureIndex: 0 },
      { featureID: 'f2', featureIndex: 1, cappedResidualHeelMm: 0.1 },
      {
        featureID: 'f3', featureIndex: 2, holeRecipe: 'centerSpotDowngrade', cappedResidualHeelMm: 0.26,
        jointContexts: [
          { gapClassification: 'interference', matingPartName: 'Post', angleDeg: 87.25 },
          { gapClassification: 'interference', matingCadProductName: 'Base.step', matingPartName: 'Base' },
          { gapClassification: 'flush', matingPartName: 'Cap' },
        ],
      },
      { featureID: 'f4', featureIndex: 3, holeRecipe: 'centerSpotDowngrade' },
    ],
  };
  assert.deepEqual(brief(SC.buildSafetyWarnings(plan, part)), [
    ['Check', 'warning', 'f2', 'Notch widened'],
    ['Blocked', 'blocked', 'f2', 'Hole Kerf Compensation'],
    ['Check', 'warning', 'f3', 'Centre-spot it'],
    ['Check', 'warning', '', 'Thin web'],
    ['Interference', 'blocked', 'f3', 'Assembly interference with Post (87.3 deg). Review fitup before cutting.'],
    ['Interference', 'blocked', 'f3', 'Assembly interference with Base.step. Review fitup before cutting.'],
    ['Flap-Disc', 'warning', 'f3', 'Flap-disc heel: 0.3 mm remains after bevel cap.'],
    ['Check', 'warning', 'f4', 'Hole downgraded to center-spot mark due to minimum cut diameter.'],
  ]);
  const w = SC.buildSafetyWarnings(plan, part)[0];
  assert.deepEqual([w.solidID, w.partName, w.stickIndex, w.partIndex], ['S1', 'Rail', null, null]);
});

test('warnings of a pack plan carry stick and part prefixes; empty messages and repeats are dropped', () => {
  const plan = {
    scope: { mode: 'pack' },
    decisions: [{ kind: 'note', severity: 'warning', shopMessage: 'Sheet is warped' }],
    sticks: [{
      stickIndex: 1,
      commonLineDecisions: [
        { kind: 'commonLineSever', severity: 'blocked', shopMessage: 'Shared sever blocked' },
        { severity: 'warning', shopMessage: '  ' },
      ],
      parts: [
        { partIndex: 0, solidID: 'S2', partName: 'Gusset', decisions: [{ kind: 'k', severity: 'warning', featureID: 'g1', shopMessage: 'Check web' }],
          features: [{ featureID: 'g1', featureIndex: 0, cappedResidualHeelMm: 1 }] },
        { partIndex: 1, solidID: 'S3', decisions: [
          { kind: 'k', severity: 'warning', featureID: 'h1', shopMessage: 'Twice' },
          { kind: 'k2', severity: 'blocked', featureID: 'h1', shopMessage: 'Twice' },
        ] },
        { partIndex: 2, decisions: [{ kind: 'k', severity: 'warning', shopMessage: 'Nameless' }] },
      ],
    }],
  };
  const ws = SC.buildSafetyWarnings(plan);
  assert.deepEqual(ws.map((x) => [x.label, x.message, x.partName, x.stickIndex, x.partIndex]), [
    ['Check', 'Sheet is warped', 'Pack Overview', null, null],
    ['Stick 2 Blocked', 'Shared sever blocked', '', 1, null],
    ['Stick 2 Gusset Check', 'Check web', 'Gusset', 1, 0],
    ['Stick 2 Gusset Flap-Disc', 'Flap-disc heel: 1.0 mm remains after bevel cap.', 'Gusset', 1, 0],
    ['Stick 2 S3 Check', 'Twice', '', 1, 1],
    ['Stick 2 Part 3 Check', 'Nameless', '', 1, 2],
  ]);
  assert.deepEqual(SC.buildSafetyWarnings(null), []);
});

test('the active part of a plan is named by the scope, else by the page\'s solids', () => {
  const win = stubWindow();
  loadScript('js/page-core.js', win);
  win.Spindrake.state.set('sessionSolids', [{ id: 'S9', name: '' }, { id: 'S7', name: 'Top rail' }]);
  win.Spindrake.state.set('activeSolidId', 'S7');
  win.Spindrake.actions.register('resolveSolidHumanName', (s, i) => `Part ${i + 1}`);
  const api = loadScript('js/smart-cam.js', win);
  const plan = { decisions: [{ kind: 'k', severity: 'warning', shopMessage: 'm' }] };
  const name = (p) => { const [w] = api.buildSafetyWarnings(p); return [w.solidID, w.partName]; };
  assert.deepEqual(name({ ...plan, scope: { solidID: 'S1', partName: 'Post' } }), ['S1', 'Post']);
  assert.deepEqual(name({ ...plan, scope: { solidID: 'S7' } }), ['S7', 'Top rail']);
  assert.deepEqual(name({ ...plan, scope: { solidID: 'S9' } }), ['S9', 'Part 1']);
  assert.deepEqual(name({ ...plan, scope: { solidID: 'S0' } }), ['S0', 'S0']);
});

test('shop inputs: bounds decide between a number, null and leaving the key out', () => {
  const v = (value) => ({ value });
  const full = {
    weldIntent: v(''), gasMix: v('air'), wall: v('0'), cornerRadius: v('100'), erwSeam: v('-90'),
    bevelCap: v('88.9'), rootGap: v('0'),
    faces: [{ value: '3', checked: true }, { value: '1', checked: true }, { value: '1', checked: true }, { value: '2', checked: false }, { value: '-1', checked: true }],
    autoZeroBevel: { checked: false }, centerSpot: { checked: true }, smartIHS: { checked: true }, thermalSkip: { checked: false },
  };
  assert.deepEqual(SC.buildShopInputsBody(full), {
    weldIntent: null, gasMix: 'air', measuredWallThicknessOverrideMm: null, measuredCornerRadiusMm: 100,
    erwSeamAngleDeg: -90, bevelCapDeg: 88.9, sessionRootGapOverrideMm: 0, cosmeticShowFaces: [1, 3],
    enableAutoZeroBevel: false, enableCenterSpotDowngrade: true, enableSmartIHSSkip: true, enableThermalSkipSequence: false,
  });
  const cases = [
    ['bevel cap 89 is not sent', { bevelCap: v('89') }, {}],
    ['bevel cap 0 is not sent', { bevelCap: v('0') }, {}],
    ['a blank bevel cap is not sent', { bevelCap: v('') }, {}],
    ['a wall of 2.5 is sent', { wall: v('2.5') }, { measuredWallThicknessOverrideMm: 2.5 }],
    ['a blank wall is null', { wall: v(' ') }, { measuredWallThicknessOverrideMm: null }],
    ['a corner radius over 100 is null', { cornerRadius: v('100.5') }, { measuredCornerRadiusMm: null }],
    ['a blank corner radius is null, not 0', { cornerRadius: v('') }, { measuredCornerRadiusMm: null }],
    ['a seam angle that is no number is null', { erwSeam: v('abc') }, { erwSeamAngleDeg: null }],
    ['a negative root gap is null', { rootGap: v('-0.1') }, { sessionRootGapOverrideMm: null }],
    ['a blank root gap is null', { rootGap: v('') }, { sessionRootGapOverrideMm: null }],
    ['no face checked is an empty list', { faces: [{ value: '0', checked: false }] }, { cosmeticShowFaces: [] }],
    ['missing controls send nothing', {}, {}],
  ];
  for (const [name, controls, want] of cases) {
    assert.deepEqual(SC.buildShopInputsBody(controls), want, name);
  }
});

test('labels: the class and role tables, and every other value in words', () => {
  const cases = [
    [SC.semanticClassLabel('unknown'), 'Cut Feature'],
    [SC.semanticClassLabel(''), 'Cut Feature'],
    [SC.semanticClassLabel('openSectionCoping'), 'Open-Section Coping'],
    [SC.semanticClassLabel('weldNutPocket2Slot'), 'Weld Nut Pocket2 Slot'],
    [SC.semanticClassLabel('saddle_cope-v2'), 'Saddle Cope V2'],
    [SC.matingRoleLabel('slipFitConcentric'), 'Slip-Fit Concentric'],
    [SC.matingRoleLabel('freeNonMating'), ''],
    [SC.humanizeKey('boltHoleRecipe'), 'Bolt Hole Recipe'],
  ];
  for (const [got, want] of cases) {
    assert.equal(got, want);
  }
});

// A session page with the Smart CAM card and a features table, whose
// fetch answers each request when the test says so.
async function page({ solid = 'S1', rows = ['f1', 'f2'] } = {}) {
  const rowHtml = rows.map((id) => `<tr id="row-${id}"><td></td><td></td><td><span id="smart-cam-slot-${id}" class="smart-cam-slot"></span></td></tr>`).join('');
  const dom = new JSDOM(`<!doctype html><body>
    <div id="workspace" data-process-id="p 1">
      <section id="smart-cam-panel" data-process-id="p 1" data-solid-id="${solid}">
        <span id="smart-cam-status-text"></span>
        <button id="smart-cam-mode-off"></button><button id="smart-cam-mode-preview"></button><button id="smart-cam-mode-auto"></button>
        <dd id="smart-cam-stat-pierces"></dd><dd id="smart-cam-stat-ihs-skip"></dd><dd id="smart-cam-stat-cut-time"></dd><dd id="smart-cam-stat-rapid-time"></dd>
        <div id="smart-cam-error-banner" hidden><span id="smart-cam-error-text"></span></div>
        <input type="number" id="smart-cam-bevel-cap" value="70.0"><input type="number" id="smart-cam-wall-override">
        <input type="checkbox" id="smart-cam-toggle-smart-ihs" checked>
      </section>
      <table><tbody id="features-table-body">${rowHtml}</tbody></table>
      <div id="gcode-pane"><div class="gcode-ide-wrap"><header class="gcode-ide-header"></header></div></div>
    </div></body>`, { url: 'http://127.0.0.1:3000/process/p1', runScripts: 'dangerously' });
  const win = dom.window;
  const calls = [];
  const pending = [];
  win.fetch = (url, init) => new Promise((resolve, reject) => {
    const call = { url, init, resolve, reject, aborted: false };
    calls.push(`${init.method} ${url}`);
    if (init.signal && init.signal.aborted) {
      call.aborted = true;
      reject(new win.DOMException('aborted', 'AbortError'));
    } else if (init.signal) {
      init.signal.addEventListener('abort', () => { call.aborted = true; reject(new win.DOMException('aborted', 'AbortError')); });
    }
    pending.push(call);
  });
  win.eval(coreSource);
  win.Spindrake.state.set('activeSolidId', solid);
  // The session page's actions the card calls.
  win.Spindrake.actions.register('scheduleCompileCurrentGCode', (ms) => calls.push(`compile ${ms}`));
  win.Spindrake.actions.register('selectFeature', () => {});
  win.eval(source);
  win.eval(warningsSource);
  if (win.document.readyState === 'loading') {
    await new Promise((r) => win.document.addEventListener('DOMContentLoaded', r, { once: true }));
  }
  return { win, doc: win.document, calls, pending };
}

const reply = (status, body) => ({ ok: status >= 200 && status < 300, status, text: async () => (typeof body === 'string' ? body : JSON.stringify(body)) });
const settle = () => new Promise((r) => setTimeout(r, 0));
const planOf = (rev, extra = {}) => ({
  planRevision: rev, executionMode: 'advisoryOnly',
  telemetry: { totalPierces: rev, skippedIHSCount: 1, estimatedCutTimeSec: 12.345, estimatedRapidTimeSec: 3 },
  settings: { executionMode: 'advisoryOnly', bevelCapDeg: 45 }, features: [{ featureID: 'f1', featureIndex: 0, semanticClass: 'boltHole' }],
  scope: { solidID: 'S1' }, ...extra,
});

test('a newer shop-input change aborts the one in flight; only its plan is shown and the program refreshed', async () => {
  const { win, doc, calls, pending } = await page();
  assert.equal(pending.length, 1, 'the card loads its plan');
  assert.equal(pending[0].url, '/api/sessions/p%201/smart-cam?solidID=S1');
  pending[0].resolve(reply(200, planOf(1)));
  await settle();
  assert.equal(doc.getElementById('smart-cam-stat-pierces').textContent, '1');
  assert.equal(doc.getElementById('smart-cam-stat-cut-time').textContent, '12.3s');
  assert.equal(doc.getElementById('smart-cam-bevel-cap').value, '45');
  assert.equal(doc.getElementById('smart-cam-mode-preview').getAttribute('aria-pressed'), 'true');

  doc.getElementById('smart-cam-bevel-cap').value = '60';
  win.SpindrakeSmartCAM.onShopInputChange();
  doc.getElementById('smart-cam-bevel-cap').value = '89';
  win.SpindrakeSmartCAM.onShopInputChange();
  await settle();
  assert.equal(doc.getElementById('smart-cam-status-text').textContent, 'Updating...');
  assert.equal(pending.length, 3);
  assert.equal(pending[1].aborted, true, 'the first change was aborted');
  assert.equal(pending[2].aborted, false);
  assert.deepEqual(JSON.parse(pending[1].init.body), { bevelCapDeg: 60, measuredWallThicknessOverrideMm: null, enableSmartIHSSkip: true, solidID: 'S1' });
  assert.deepEqual(JSON.parse(pending[2].init.body), { measuredWallThicknessOverrideMm: null, enableSmartIHSSkip: true, solidID: 'S1' });
  assert.equal(pending[2].init.headers['Content-Type'], 'application/json');
  // The aborted request's late answer is never read.
  pending[1].resolve(reply(200, planOf(9)));
  pending[2].resolve(reply(200, planOf(3)));
  await settle();
  assert.equal(doc.getElementById('smart-cam-stat-pierces').textContent, '3');
  assert.equal(doc.getElementById('smart-cam-status-text').textContent, '');
  assert.equal(win.SpindrakeSmartCAM.getState().lastRevision, 3);
  assert.deepEqual(calls.filter((c) => c.startsWith('compile')), ['compile 150']);
});

test('revisions: an older plan is ignored, a plan without one always applies, a solid switch starts afresh', async () => {
  const { win, doc, pending } = await page();
  const api = win.SpindrakeSmartCAM;
  pending[0].resolve(reply(200, planOf(5)));
  await settle();
  assert.equal(api.renderPlan(planOf(4)), false);
  assert.equal(doc.getElementById('smart-cam-stat-pierces').textContent, '5');
  assert.equal(api.renderPlan(planOf(5, { telemetry: { totalPierces: 55 } })), true, 'the same revision applies');
  assert.equal(api.renderPlan(planOf(undefined, { telemetry: { totalPierces: 7 } })), true);
  assert.equal(doc.getElementById('smart-cam-stat-pierces').textContent, '7');
  assert.equal(api.getState().lastRevision, 5);
  // Another solid: any revision applies again.
  win.Spindrake.state.set('activeSolidId', 'S2');
  api.loadPlan();
  assert.equal(api.getState().lastRevision, -1);
  assert.equal(pending.at(-1).url, '/api/sessions/p%201/smart-cam?solidID=S2');
  pending.at(-1).resolve(reply(200, planOf(2, { scope: { solidID: 'S2' } })));
  await settle();
  assert.equal(doc.getElementById('smart-cam-stat-pierces').textContent, '2');
});

test('a refused request shows the engine\'s message and clears the status; a network failure shows its own', async () => {
  const cases = [
    [reply(422, { message: 'bevel cap out of range', error: 'x' }), 'Smart CAM error: bevel cap out of range'],
    [reply(502, { error: 'CAM engine unavailable' }), 'Smart CAM error: CAM engine unavailable'],
    [reply(500, 'plain words'), 'Smart CAM error: HTTP 500'],
    [new TypeError('Failed to fetch'), 'Failed to fetch'],
  ];
  for (const [answer, message] of cases) {
    const { win, doc, pending } = await page();
    const errors = [];
    win.SpindrakeErrors = { capture: (err, ctx) => errors.push(ctx) };
    win.SpindrakeSmartCAM.setMode('active');
    assert.deepEqual(JSON.parse(pending[1].init.body), { executionMode: 'active', mode: 'single', solidID: 'S1' });
    if (answer instanceof Error) { pending[1].reject(answer); } else { pending[1].resolve(answer); }
    await settle();
    assert.equal(doc.getElementById('smart-cam-error-text').textContent, message);
    assert.equal(doc.getElementById('smart-cam-error-banner').hidden, false);
    assert.equal(doc.getElementById('smart-cam-status-text').textContent, '');
    assert.equal(errors.at(-1).action, 'smartCAM.setMode');
    if (!(answer instanceof Error)) {
      assert.deepEqual([errors.at(-1).kind, errors.at(-1).status, errors.at(-1).endpoint], ['http_error', answer.status, '/api/sessions/p%201/smart-cam/settings']);
    }
  }
});

test('feature badges: a chip per planned row, hidden in mode off; the strip counts the warnings', async () => {
  const { win, doc, pending } = await page({ rows: ['f1', 'f2', 'f3'] });
  const plan = planOf(1, {
    features: [
      { featureID: 'f1', featureIndex: 0, semanticClass: 'tubeSaddleCope', matingRole: 'maleBranch', jointContexts: [{ gapClassification: 'interference' }] },
      { featureID: 'f2', featureIndex: 1, revertedToRawCAD: true },
    ],
    decisions: [{ kind: 'x', severity: 'warning', featureIndex: 1, shopMessage: 'by index' }],
  });
  pending[0].resolve(reply(200, plan));
  await settle();
  const slot = (id) => doc.getElementById(`smart-cam-slot-${id}`);
  assert.equal(slot('f1').querySelector('.smart-cam-chip').textContent, 'Tube Saddle Cope / Male Branch');
  assert.ok(slot('f1').classList.contains('has-warning'));
  assert.ok(slot('f1').classList.contains('smart-cam-feature-slot'));
  assert.equal(slot('f2').querySelector('.smart-cam-chip').textContent, 'Cut Feature');
  assert.ok(slot('f2').classList.contains('is-reverted') && slot('f2').classList.contains('has-warning'));
  assert.equal(slot('f3').hidden, true, 'a row the plan does not list gets no chip');
  assert.equal(doc.getElementById('gcode-smart-cam-safety-count').textContent, '2');
  assert.equal(doc.getElementById('gcode-smart-cam-safety-count').className, 'badge badge-red');
  assert.equal(doc.getElementById('gcode-smart-cam-safety-strip').nextElementSibling.className, 'gcode-ide-header');

  // The popover of a chip, and Escape closing it.
  slot('f1').querySelector('button').click();
  const pop = doc.getElementById('smart-cam-feature-popover');
  assert.ok(pop);
  assert.match(pop.textContent, /Interference: Mating part/);
  doc.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(doc.getElementById('smart-cam-feature-popover'), null);

  win.SpindrakeSmartCAM.renderPlan({ ...plan, planRevision: 2, executionMode: 'off', settings: { executionMode: 'off' }, decisions: [] });
  for (const id of ['f1', 'f2', 'f3']) {
    assert.equal(slot(id).hidden, true, id);
    assert.equal(slot(id).childNodes.length, 0, id);
  }
});
