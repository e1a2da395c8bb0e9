// The nesting panel's script in a jsdom page: lengths leave in millimetres,
// a blank number keeps the saved value, a refused change puts the fields
// back with the server's message, and the flat common-line and chain
// options exclude each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, coreSource } from './helpers.mjs';

const source = fs.readFileSync(path.join(repoRoot, 'static/js/pack-panel.js'), 'utf8');
const unitsSource = fs.readFileSync(path.join(repoRoot, 'static/js/units.js'), 'utf8');

async function page({ units = 'mm', flat = false } = {}) {
  const dom = new JSDOM(`<!doctype html><body><div id="workspace" data-process-id="p1">
    <div id="pack-panel-container"><section id="pack-panel" data-process-id="p1" data-active-stick="0" data-is-flat="${flat}">
      <div class="pack-status-banner" id="pack-interaction-status" hidden></div>
      <label>Gap: <input type="number" name="part_spacing" id="gap" value="3" data-canonical-mm="3" data-pack-dec-in="3" data-pack-dec-mm="2"> <span data-unit="len">mm</span></label>
      <label class="pack-check"><input type="checkbox" id="pack-common-line-input"> Common-line cutting <span class="pack-exclusion-reason"></span></label>
      <span id="pack-chain-group"><select id="pack-chain-mode"><option value="off">Off</option><option value="chain">Chain</option></select>
        <input type="number" name="chain_bridge_width_mm" id="bridge" value="3" data-canonical-mm="3"><span class="pack-exclusion-reason"></span></span>
    </section></div></div>
    <script type="application/json" id="pack-parts-json">[]</script><script type="application/json" id="pack-sticks-json">[]</script></body>`,
  { url: 'http://127.0.0.1:3000/process/p1', runScripts: 'outside-only' });
  const win = dom.window;
  win.eval(coreSource);
  ['initPackInteractiveControls', 'syncRemnantStatusUI', 'syncKeepOutCollisionBanners', 'initSmartCamPack', 'cancelPendingGCode']
    .forEach((name) => win.Spindrake.actions.register(name, () => {}));
  win.eval(unitsSource);
  win.SpindrakeUnits.setActiveUnits(units);
  win.eval(source);
  const doc = win.document;
  if (doc.readyState === 'loading') { await new Promise((r) => doc.addEventListener('DOMContentLoaded', r)); }
  // An htmx event from an element of the panel.
  const fire = (type, elt, detail = {}) => {
    const ev = new win.CustomEvent(type, { bubbles: true, cancelable: true, detail: { elt, ...detail } });
    elt.dispatchEvent(ev);
    return ev;
  };
  return { win, doc, fire, status: doc.getElementById('pack-interaction-status') };
}

test('typed inches leave as millimetres, and the fields remember what they sent', async () => {
  const { win, doc, fire } = await page({ units: 'in' });
  const gap = doc.getElementById('gap');
  assert.equal(gap.value, '0.118', 'shown in inches');
  gap.value = '2';
  const params = new win.FormData();
  params.set('part_spacing', '2');
  params.set('sheet_index_axis', 'x');
  fire('htmx:configRequest', gap, { parameters: params });
  assert.equal(params.get('part_spacing'), '50.8');
  assert.equal(params.get('sheet_index_axis'), 'x', 'not a length');
  assert.equal(gap.getAttribute('data-canonical-mm'), '50.8');
  assert.equal(gap.getAttribute('data-saved-mm'), '3');
});

test('a blank number is not sent; a refused change puts the fields back with the server\'s message', async () => {
  const { doc, fire, status } = await page();
  const gap = doc.getElementById('gap');
  gap.value = '';
  assert.equal(fire('htmx:configRequest', gap, { parameters: {} }).defaultPrevented, true);
  assert.equal(gap.value, '3');
  assert.equal(status.textContent, 'Gap needs a number; the saved value 3 mm is kept.');
  assert.equal(status.hidden, false);

  gap.value = '400';
  fire('htmx:configRequest', gap, { parameters: { part_spacing: '400' } });
  fire('htmx:responseError', gap, { xhr: { status: 400, responseText: '{"error":"part_spacing must be at most 100"}', getResponseHeader: () => 'application/json' } });
  assert.equal(gap.value, '3');
  assert.equal(gap.getAttribute('data-canonical-mm'), '3');
  assert.equal(gap.hasAttribute('data-saved-mm'), false);
  assert.equal(status.textContent, 'Gap: part_spacing must be at most 100');
});

test('on a flat sheet, common-line cutting and chain cutting exclude each other', async () => {
  const { win, doc } = await page({ flat: true });
  const common = doc.getElementById('pack-common-line-input');
  const chain = doc.getElementById('pack-chain-mode');
  const reasons = () => [...doc.querySelectorAll('.pack-exclusion-reason')].map((e) => e.textContent);
  common.checked = true;
  win.SpindrakePackPanel.syncFlatPackMutualExclusion();
  assert.deepEqual([chain.disabled, doc.getElementById('bridge').disabled, common.disabled], [true, true, false]);
  assert.deepEqual(reasons(), ['', 'Disable Common-line cutting to use']);
  common.checked = false;
  chain.value = 'chain';
  win.SpindrakePackPanel.syncFlatPackMutualExclusion();
  assert.deepEqual([chain.disabled, common.disabled], [false, true]);
  assert.deepEqual(reasons(), ['Disable Chain / Bridge cutting to use', '']);
});
