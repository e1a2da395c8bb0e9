// The Smart CAM diff overlay against real three.js objects (no WebGL): what
// is drawn per mode, which loops are drawn and closed, ligament colours,
// the user's choice to hide it, replay on a new viewer, and the callout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import * as THREE from 'three';
import { repoRoot, coreSource } from './helpers.mjs';

// Values made in the page's realm, as plain ones of this one.
const plain = (x) => JSON.parse(JSON.stringify(x));
const source = fs.readFileSync(path.join(repoRoot, 'static/js/cad-viewer-smart-cam.js'), 'utf8');

function page() {
  const dom = new JSDOM(`<!doctype html><body>
    <div id="part-viewer-box"><canvas id="c"></canvas><div id="viewer-toolbar"></div></div></body>`,
  { url: 'http://127.0.0.1:3000/process/p1', runScripts: 'dangerously' });
  const win = dom.window;
  const errors = [];
  win.SpindrakeErrors = { capture: (err, ctx) => errors.push([String(err && err.message), ctx.action]) };
  win.eval(coreSource);
  win.eval(source);
  return { win, doc: win.document, V: win.SpindrakeSmartCAMViewer, errors };
}

function viewer(doc) {
  const v = {
    scene: new THREE.Scene(), camera: new THREE.PerspectiveCamera(), canvas: doc.getElementById('c'),
    model: new THREE.Group(), renders: 0, highlighted: [],
    requestRender() { this.renders += 1; },
    highlightFeature(id) { this.highlighted.push(id); },
  };
  v.model.position.set(5, 0, 0);
  return v;
}

const loop = (points, isClosed = true) => ({ points, isClosed });
const square = [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]];

function plan(mode, extra = {}) {
  return {
    executionMode: mode,
    features: [
      {
        featureID: 'h1', featureIndex: 0,
        preview3D: {
          nominalLoops: [loop(square), loop([[1, 1, 1], [NaN, 0, 0], ['2', 0, 0]], false)],
          compensatedLoops: [loop([[0, 0, 0], [11, 0, 0], [11, 11, 0], [0, 0, 0]])],
        },
        jointContexts: [{ contactCentroidWorld: [1, 2, 3] }, { contactCentroidWorld: [0, Infinity, 0] },
          { gapClassification: 'interference', contactCentroidWorld: [4, 5, 6], matingPartName: 'Post', angleDeg: 90 }],
        ligamentMeasurement3D: { start: [0, 0, 0], end: [0, 3, 0], distanceMm: -0.4 },
      },
      { featureID: 'h2', featureIndex: 1, revertedToRawCAD: true, preview3D: {
        compensatedLoops: [loop([[0, 0, 0], [1, 0, 0]], false)],
        ligamentMeasurement3D: { start: [0, 0, 0], end: [2, 0, 0], distanceMm: 0 },
      } },
    ],
    decisions: [{ featureID: 'h1', deltaMm: 0.8, advisoryOnly: false, shopMessage: 'Bolt hole opened — for   fit-up' }],
    ...extra,
  };
}

function drawn(V) {
  const out = [];
  V.getOverlayGroup().traverse((o) => {
    if (o.material && o.userData.kind) { out.push({ id: o.userData.smartCamFeatureId, kind: o.userData.kind, color: o.material.color.getHex(), o }); }
  });
  return out;
}

test('the points of a loop: only finite ones, closed when asked and the ends differ', () => {
  const { V } = page();
  const clean = (l) => plain(V.cleanLoop(l));
  assert.deepEqual(clean(loop([[0, 0, 0], [1, 0, 0], [1, 1, 0]])), [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 0, 0]]);
  assert.deepEqual(clean(loop([[0, 0, 0], [1, 0, 0], [0, 0, 0.00005]])), [[0, 0, 0], [1, 0, 0], [0, 0, 0.00005]], 'ends within 0.0001 count as closed');
  assert.deepEqual(clean(loop([[0, 0, 0], [1, 0, 0]], false)), [[0, 0, 0], [1, 0, 0]]);
  assert.deepEqual(clean(loop([[1, 2, 3], [null, 1, 1], [1, 1]])), [[1, 2, 3]], 'one finite point is left');
  assert.deepEqual(clean(null), []);
});

test('mode off draws nothing visible and hides the toggle; preview is magenta, active lime, reverted silver', () => {
  const { V, doc } = page();
  const v = viewer(doc);
  assert.equal(V.attach({ viewer: v, container: doc.getElementById('part-viewer-box'), THREE }), true);
  const btn = doc.getElementById('btn-toggle-smart-cam-diff');
  assert.equal(btn.parentNode.id, 'viewer-toolbar');

  V.updateOverlay(plan('off'));
  assert.equal(V.isVisible(), false);
  assert.equal(V.getOverlayGroup().visible, false);
  assert.equal(btn.hidden, true);

  V.updateOverlay(plan('advisoryOnly'));
  assert.equal(V.isVisible(), true);
  assert.equal(btn.hidden, false);
  assert.equal(btn.getAttribute('aria-pressed'), 'true');
  assert.deepEqual(V.getOverlayGroup().position.toArray(), [5, 0, 0], 'the overlay follows the model');
  const items = drawn(V);
  const compensated = items.filter((i) => i.kind === 'compensated');
  assert.deepEqual(compensated.map((i) => [i.id, i.color]), [['h1', 0xff2efb], ['h2', 0xe2e8f0]]);
  const nominal = items.filter((i) => i.kind === 'nominal');
  assert.equal(nominal.length, 1, 'the loop with one finite point is not drawn');
  assert.equal(nominal[0].o.geometry.getAttribute('position').count, 5, 'the open square was closed');
  assert.equal(nominal[0].o.material.isLineDashedMaterial, true);
  assert.equal(nominal[0].o.material.opacity, 0.92);
  const joints = items.filter((i) => i.kind === 'joint' && i.o.isMesh);
  assert.deepEqual(joints.map((i) => [i.color, i.o.geometry.parameters.radius]), [[0x00f0ff, 2.2], [0xff1e42, 3]], 'the non-finite joint is skipped');
  const ligaments = items.filter((i) => i.kind === 'ligament');
  assert.deepEqual(ligaments.map((i) => [i.id, i.color]), [['h1', 0xff1e42], ['h2', 0xffe600]], 'below 0 is crimson, 0 is yellow');

  V.updateOverlay(plan('active'));
  assert.equal(drawn(V).find((i) => i.kind === 'compensated').color, 0x00ff66);
});

test('the user\'s choice to hide it holds for new plans; a new viewer gets the last plan at once', () => {
  const { V, doc } = page();
  const first = viewer(doc);
  V.attach({ viewer: first, THREE });
  V.updateOverlay(plan('advisoryOnly'));
  const btn = doc.getElementById('btn-toggle-smart-cam-diff');
  btn.click();
  assert.equal(V.isVisible(), false);
  assert.equal(btn.getAttribute('aria-pressed'), 'false');
  V.updateOverlay(plan('active'));
  assert.equal(V.isVisible(), false, 'still hidden');
  btn.click();
  assert.equal(V.isVisible(), true);

  const old = V.getOverlayGroup();
  const second = viewer(doc);
  V.attach({ viewer: second, THREE });
  assert.equal(old.parent, null, 'the old scene lost its overlay');
  assert.equal(V.getOverlayGroup().parent, second.scene);
  assert.equal(drawn(V).filter((i) => i.kind === 'compensated').length, 2);
  V.updateOverlay(null);
  assert.equal(btn.hidden, true);
  assert.equal(V.getOverlayGroup(), null);
});

test('highlighting a cut dims the others, grows its ligament ends and names the change in the callout', () => {
  const { V, doc } = page();
  const v = viewer(doc);
  V.attach({ viewer: v, container: doc.getElementById('part-viewer-box'), THREE });
  V.updateOverlay(plan('advisoryOnly'));
  v.highlightFeature(['h1', 'h2']);
  assert.deepEqual(v.highlighted, [['h1', 'h2']], 'the viewer\'s own highlight still runs');
  const items = drawn(V);
  assert.ok(items.filter((i) => i.id === 'h2').every((i) => i.o.material.opacity === 0.25));
  assert.ok(items.filter((i) => i.id === 'h1').every((i) => i.o.material.opacity === 1));
  assert.ok(items.filter((i) => i.kind === 'ligament-end' && i.id === 'h1').every((i) => i.o.scale.x === 1.5));
  const callout = doc.getElementById('smart-cam-3d-delta-callout');
  assert.equal(callout.parentNode.id, 'part-viewer-box');
  assert.equal(callout.hidden, false);
  assert.equal(callout.textContent, 'Cut #1Preview +0.8 mmBolt hole opened - for fit-up Part interference with Post (90.0 deg).');
  assert.ok(callout.classList.contains('is-interference'));

  V.highlightFeature('h2');
  assert.equal(callout.textContent, 'Cut #2Raw CADDimensional shift reverted to original CAD contour.');
  V.highlightFeature(null);
  assert.equal(callout.hidden, true);
  assert.ok(drawn(V).every((i) => i.o.material.opacity === (i.kind === 'nominal' ? 0.92 : 1)));
});

test('a pack plan draws the parts its scope names, or all when it names none that exist', () => {
  const { V } = page();
  const feature = (id) => ({ featureID: id, preview3D: { compensatedLoops: [loop(square)] } });
  const pack = (scope) => ({
    executionMode: 'active', scope,
    sticks: [
      { stickIndex: 0, commonLineDecisions: [{ featureID: 'a', deltaMm: -1.6, shopMessage: 'shared' }], parts: [{ partIndex: 0, solidID: 'S1', features: [feature('a')] }] },
      { stickIndex: 1, parts: [{ partIndex: 0, solidID: 'S2', features: [feature('b')] }, { partIndex: 1, solidID: 'S3', features: [feature('c')] }] },
    ],
  });
  const ids = (p) => plain(V.gatherPlanFeatures(p).map((e) => e.id));
  assert.deepEqual(ids(pack({ mode: 'pack', stickIndex: 1 })), ['b', 'c']);
  assert.deepEqual(ids(pack({ mode: 'pack', stickIndex: 1, partIndex: 1, solidID: 'S3' })), ['c']);
  assert.deepEqual(ids(pack({ mode: 'pack', stickIndex: 7 })), ['a', 'b', 'c']);
  const [a] = V.gatherPlanFeatures(pack({ mode: 'pack', stickIndex: 0 }));
  assert.deepEqual(plain(V.calloutFor(a, 'active')), { title: 'Cut #1', delta: 'Applied -1.6 mm', message: 'shared', interference: false });
});
