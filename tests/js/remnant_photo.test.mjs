// The remnant photo tool's preparation of a photo (working size, grey,
// corners) and the requests it builds; and, in a jsdom page, that apply and
// clear send the outline and that the chips follow the stored remnant.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { loadScript, repoRoot, stubWindow, coreSource } from './helpers.mjs';

const R = loadScript('js/remnant-photo.js', stubWindow());

test('a photo is worked at most 1024 pixels on its longer side, in proportion', () => {
  const cases = [
    [4000, 3000, { width: 1024, height: 768 }],
    [640, 480, { width: 640, height: 480 }],
    [3000, 4000, { width: 768, height: 1024 }],
    [1024, 1024, { width: 1024, height: 1024 }],
    [5000, 2, { width: 1024, height: 1 }],
    [0.2, 0.4, { width: 1, height: 1 }],
  ];
  for (const [w, h, want] of cases) { assert.deepEqual(R.calculateDownscale(w, h, 1024), want, `${w}x${h}`); }
});

test('grey is the weighted sum of red, green and blue, rounded', () => {
  const rgba = [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 0];
  assert.deepEqual([...R.computeGrayscale(rgba, 2, 2)], [76, 150, 29, 18]);
  const bytes = new Uint8Array([0, 1, 127, 128, 254, 255]);
  assert.equal(R.uint8ToBase64(bytes), 'AAF/gP7/');
  assert.deepEqual([...R.base64ToUint8('AAF/gP7/')], [...bytes]);
});

test('corners are put in the order TL, TR, BR, BL; without detection they sit 10 % inside the photo', () => {
  const scattered = [{ x: 900, y: 50 }, { x: 50, y: 40 }, { x: 60, y: 700 }, { x: 880, y: 690 }];
  assert.deepEqual(R.orderCorners(scattered), [{ x: 50, y: 40 }, { x: 900, y: 50 }, { x: 880, y: 690 }, { x: 60, y: 700 }]);
  assert.deepEqual(R.getDefaultCorners(1000, 500), [{ x: 100, y: 50 }, { x: 900, y: 50 }, { x: 900, y: 450 }, { x: 100, y: 450 }]);

  const detect = (found) => loadScript('js/remnant-photo.js', stubWindow({ SpindrakeNesterWasm: { detectFiducials: () => found } }))
    .detectOrFallbackFiducials(new Uint8Array(4), 2, 2);
  assert.deepEqual(detect(scattered), { corners: R.orderCorners(scattered), auto: true });
  assert.deepEqual(detect(scattered.slice(0, 3)), { corners: R.getDefaultCorners(2, 2), auto: false });
  assert.deepEqual(detect(null), { corners: R.getDefaultCorners(2, 2), auto: false });
  assert.deepEqual(R.detectOrFallbackFiducials(new Uint8Array(4), 2, 2), { corners: R.getDefaultCorners(2, 2), auto: false });
});

test('the trace request carries the photo, the corners and every setting with its default', () => {
  const base = {
    grey: new Uint8Array([1, 2, 3, 4]), width: 2, height: 2, corners: R.getDefaultCorners(2, 2), autoFiducials: true,
    spanWidthMm: 609.6, spanHeightMm: 406.4, otsu: true, manualLevel: '200', steelIsBright: true,
    edgeMarginMm: '', voidMarginMm: '0', minVoidAreaMm2: '-5', simplifyEpsilonMm: '0',
  };
  assert.deepEqual(R.buildPhotoRemnantPayload(base), {
    gray_base64: 'AQIDBA==', width: 2, height: 2, auto_fiducials: true,
    manual_corners_px: [0.2, 0.2, 1.8, 0.2, 1.8, 1.8, 0.2, 1.8],
    span_width_mm: 609.6, span_height_mm: 406.4, manual_threshold: -1, steel_is_bright: true,
    edge_margin_mm: 6, void_margin_mm: 0, min_void_area_mm2: 100, simplify_epsilon_mm: 1, px_per_mm: 1,
  });
  const manual = R.buildPhotoRemnantPayload({ ...base, autoFiducials: false, otsu: false, steelIsBright: false,
    spanWidthMm: 0, spanHeightMm: NaN, edgeMarginMm: '2.5', simplifyEpsilonMm: '0.4', manualLevel: '300' });
  assert.equal(manual.auto_fiducials, false);
  assert.equal(manual.manual_threshold, 255);
  assert.equal(manual.steel_is_bright, false);
  assert.deepEqual([manual.span_width_mm, manual.span_height_mm, manual.edge_margin_mm, manual.simplify_epsilon_mm], [600, 400, 2.5, 0.4]);

  assert.deepEqual(R.buildApplyRemnantPayload({ sheet_boundary: [{ x: 0, y: 0 }] }), { sheet_boundary: [{ x: 0, y: 0 }], sheet_voids: [] });
  assert.deepEqual(R.buildApplyRemnantPayload(null), { sheet_boundary: [], sheet_voids: [] });
  assert.deepEqual(R.buildClearRemnantPayload(), { sheet_boundary: [], sheet_voids: [] });
});

test('area and size read in the user\'s units', () => {
  assert.equal(R.formatArea(645160, 'in'), '1000.0 in²');
  assert.equal(R.formatArea(12345, 'mm'), '123.5 cm²');
  assert.equal(R.formatDimensions(609.6, 406.4, 'in'), '24.0 × 16.0 in');
  assert.equal(R.formatDimensions(588, 388.04, 'mm'), '588.0 × 388.0 mm');
});

const source = fs.readFileSync(path.join(repoRoot, 'static/js/remnant-photo.js'), 'utf8');
const asyncSource = fs.readFileSync(path.join(repoRoot, 'static/js/async-debounce.js'), 'utf8');

function page({ stored = false, reply = { ok: true, status: 200 } } = {}) {
  const chip = (id) => `<span id="${id}" data-remnant-stored="${stored}" hidden>✂ Remnant Active</span>`;
  const dom = new JSDOM(`<!doctype html><body><div id="workspace" data-process-id="s 1"></div>
    <div id="pack-panel-container"><div id="flat-sheet-svg-wrap" data-stick-index="2"></div>${chip('hud-remnant-status-chip')}${chip('flat-remnant-status-chip')}</div>
    <dialog id="remnant-photo-modal"><p id="remnant-feedback"></p></dialog></body>`,
  { url: 'http://127.0.0.1:3000/process/s1', runScripts: 'outside-only' });
  const win = dom.window;
  const calls = [];
  win.fetch = async (url, init) => {
    calls.push([init.method, url, init.body]);
    return { ok: reply.ok, status: reply.status, text: async () => '{"error": "no such session"}' };
  };
  win.htmx = { ajax: (method, url, opts) => { calls.push([method, url, opts.target]); return Promise.resolve(); } };
  win.eval(coreSource);
  win.eval(asyncSource);
  win.eval(source);
  const chips = () => ['hud-remnant-status-chip', 'flat-remnant-status-chip'].map((id) => win.document.getElementById(id).hidden);
  return { win, calls, chips, doc: win.document };
}

test('apply sends the traced outline and refreshes the panel; clear sends two empty lists', async () => {
  const { win, calls, chips } = page();
  const R2 = win.SpindrakeRemnantPhoto;
  assert.equal(await R2.applyRemnantToNest(), false, 'nothing traced yet');
  const result = { sheet_boundary: [{ x: 6, y: 6 }, { x: 594, y: 6 }, { x: 594, y: 394 }], width_mm: 588, height_mm: 388 };
  R2.getState().result = result;
  assert.equal(await R2.applyRemnantToNest(), true);
  assert.deepEqual(calls, [
    ['POST', '/process/s%201/pack/remnant', JSON.stringify({ sheet_boundary: result.sheet_boundary, sheet_voids: [] })],
    ['GET', '/process/s%201/pack?stick_index=2', '#pack-panel-container'],
  ]);
  assert.deepEqual(chips(), [false, false], 'the chips show for a remnant applied here');

  calls.length = 0;
  assert.equal(await R2.clearRemnant(), true);
  assert.deepEqual(calls, [
    ['POST', '/process/s%201/pack/remnant', '{"sheet_boundary":[],"sheet_voids":[]}'],
    ['GET', '/process/s%201/pack?stick_index=2', '#pack-panel-container'],
  ]);
  assert.deepEqual(chips(), [true, true]);
  assert.equal(R2.getState().result, null);
});

test('a refused apply says so and keeps the dialog; a refused clear changes nothing', async () => {
  const { win, calls, doc } = page({ reply: { ok: false, status: 404 } });
  const R2 = win.SpindrakeRemnantPhoto;
  R2.getState().result = { sheet_boundary: [] };
  assert.equal(await R2.applyRemnantToNest(), false);
  assert.equal(doc.getElementById('remnant-feedback').firstChild.textContent, 'HTTP 404 applying remnant to nest');
  assert.equal(doc.querySelector('#remnant-feedback .remnant-feedback-detail').textContent, 'no such session');
  R2.getState().applied = { sheet_boundary: [] };
  assert.equal(await R2.clearRemnant(), false);
  assert.ok(R2.getState().applied, 'the applied remnant is kept');
  assert.equal(calls.filter((c) => c[0] === 'GET').length, 0, 'no refresh after a refusal');
});

test('a remnant the pack stored before this page keeps its chips, so that it can be cleared', () => {
  const { win, chips } = page({ stored: true });
  win.syncRemnantStatusUI();
  assert.deepEqual(chips(), [false, false]);
  const fresh = page({ stored: false });
  fresh.win.syncRemnantStatusUI();
  assert.deepEqual(fresh.chips(), [true, true]);
});

test('spans typed in inches go out in millimetres, and an unreadable span falls back to 600 × 400 mm', async () => {
  const dom = new JSDOM(`<!doctype html><body><p id="remnant-feedback"></p>
    <input id="remnant-span-width" value="24"><input id="remnant-span-height" value="x">
    <input type="checkbox" id="remnant-otsu" checked><select id="remnant-polarity"><option value="dark" selected>d</option></select>
    <button id="remnant-extract-btn"></button></body>`, { url: 'http://127.0.0.1:3000/', runScripts: 'outside-only' });
  const win = dom.window;
  let sent = null;
  win.fetch = async (url, init) => { sent = JSON.parse(init.body); return { ok: false, status: 502, text: async () => '' }; };
  win.eval(coreSource);
  win.eval(fs.readFileSync(path.join(repoRoot, 'static/js/units.js'), 'utf8'));
  win.eval(source);
  win.SpindrakeUnits.setActiveUnits('in');
  Object.assign(win.SpindrakeRemnantPhoto.getState(), { image: {}, grey: new Uint8Array(4), width: 2, height: 2, corners: R.getDefaultCorners(2, 2) });
  assert.equal(await win.extractRemnantFromPhoto(), false);
  assert.equal(sent.span_width_mm, 609.6);
  assert.equal(sent.span_height_mm, 400);
  assert.equal(sent.steel_is_bright, false);
  assert.equal(win.document.getElementById('remnant-feedback').firstChild.textContent, 'HTTP 502 extracting remnant from photo');
});
