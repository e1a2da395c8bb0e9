// The bend setup card's script: lengths in either unit, the schematic's
// label tiers and collision rules, the clamp stub colours, and the unit
// toggle rewriting the page and redrawing the schematic (jsdom).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { coreSource, repoRoot, loadScript, stubWindow } from './helpers.mjs';

const source = fs.readFileSync(path.join(repoRoot, 'static/js/lra-card.js'), 'utf8');
const card = loadScript('js/lra-card.js', stubWindow());

const row = (start, end, extra = {}) => ({ start_x_mm: start, end_x_mm: end, target_angle_deg: 90, absolute_intrados_deg: 0, ...extra });

test('lengths: three decimals in inches, one in millimetres', () => {
  for (const [mm, units, inDec, mmDec, want] of [
    [1234.5, 'in', undefined, undefined, '48.602 in'],
    [1234.5, 'mm', undefined, undefined, '1234.5 mm'],
    [2.4, 'mm', 3, 2, '2.40 mm'],
    [600, 'in', 2, 1, '23.62 in'],
    ['junk', 'mm', 3, 1, '0.0 mm'],
  ]) {
    assert.equal(card.formatLength(mm, units, inDec, mmDec), want, `${mm} ${units}`);
  }
});

test('no developed length, no schematic', () => {
  assert.equal(card.layoutSchematic({ total_developed_length_mm: 0, rows: [row(1, 2)] }, 'mm'), null);
  assert.equal(card.layoutSchematic(null, 'mm'), null);
});

test('intrados labels of bends closer than 12 % of the length take different tiers', () => {
  const close = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(100, 150), row(200, 250), row(700, 750)] }, 'mm');
  // 100 mm apart (10 %): the second flips; the third is far and goes back to tier 0.
  assert.deepEqual(close.intradosLabels.map((l) => [l.tier, l.y]), [[0, 112], [1, 128], [0, 112]]);
  const far = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(100, 150), row(300, 350)] }, 'mm');
  assert.deepEqual(far.intradosLabels.map((l) => l.tier), [0, 0]);
  // A bend clamped to the bar's end keeps its label inside the bar.
  const edge = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(999, 1000)] }, 'mm');
  const l = edge.intradosLabels[0];
  assert.ok(l.x + l.width / 2 <= 880 && l.x - l.width / 2 >= 40);
});

test('top labels alternate tiers and move only to a free tier', () => {
  // B1 and B3 sit together and both prefer tier 0; B2 is far away on tier 1,
  // so B3 moves up to tier 1 where nothing is near it.
  const moved = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(100, 110), row(800, 810), row(105, 115)] }, 'mm');
  assert.deepEqual(moved.topLabels.map((t) => [t.tier, t.y]), [[0, 18], [1, 34], [1, 34]]);
  // Four bends in one place: both tiers are crowded, so each keeps its own.
  const packed = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(100, 110), row(101, 111), row(102, 112), row(103, 113)] }, 'mm');
  assert.deepEqual(packed.topLabels.map((t) => t.tier), [0, 1, 0, 1]);
  // The label is "{label} ({target, one decimal}°)"; without a label, B{n}.
  const named = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(500, 520, { label: 'K1', target_angle_deg: 45.25 }), row(900, 920, { label: '' })] }, 'mm');
  assert.deepEqual(named.topLabels.map((t) => t.text), ['K1 (45.3°)', 'B2 (90.0°)']);
  // A label pushed in from the bar's end gets a bent leader; a centred one a straight one.
  const end = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(500, 510), row(995, 1000)] }, 'mm');
  assert.equal(end.topLabels[0].leader.straight, true);
  assert.equal(end.topLabels[1].leader.straight, false);
});

test('start mark labels: centred, else beside the mark, else left out', () => {
  const lay = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(500, 510), row(500.5, 520), row(501, 530), row(0, 10)] }, 'mm');
  const byIndex = Object.fromEntries(lay.startLabels.map((l) => [l.index, l]));
  assert.equal(byIndex[0].anchor, 'middle');
  assert.equal(byIndex[0].text, 'X=500.0 mm');
  // The second and third fit neither centred nor to either side: none drawn.
  assert.equal(byIndex[1], undefined);
  assert.equal(byIndex[2], undefined);
  // At the bar's start a centred label would stick out left, an end-anchored
  // one too; it starts just right of its mark.
  assert.equal(byIndex[3].anchor, 'start');
  assert.equal(byIndex[3].x, 43);
  // Inches: two decimals.
  const inch = card.layoutSchematic({ total_developed_length_mm: 1000, rows: [row(500, 510)] }, 'in');
  assert.equal(inch.startLabels[0].text, 'X=19.69 in');
});

test('clamp stubs: red below a positive minimum grip, else amber; labelled when wide', () => {
  for (const [grip, lead, want] of [[150, 100, 'red'], [0, 100, 'amber'], [80, 100, 'amber']]) {
    const lay = card.layoutSchematic({ total_developed_length_mm: 1000, min_clamp_grip_mm: grip, leading_straight_mm: lead, trailing_straight_mm: 40, rows: [] }, 'mm');
    const stub = lay.stubs.find((s) => s.kind === 'lead');
    assert.equal(stub.stroke, want, `grip ${grip}`);
    assert.equal(stub.x, 40);
    assert.equal(stub.width, 84);
    assert.equal(stub.label.text, 'Lead 100.0 mm');
    const trail = lay.stubs.find((s) => s.kind === 'trail');
    assert.ok(Math.abs(trail.x + trail.width - 880) < 1e-9);
    assert.equal(trail.label, null, 'a 33.6 px stub has no room for its label');
  }
  const none = card.layoutSchematic({ total_developed_length_mm: 1000, leading_straight_mm: 0, rows: [] }, 'mm');
  assert.equal(none.stubs.length, 0);
});

test('the unit toggle rewrites every length and redraws the schematic', async () => {
  const data = { total_developed_length_mm: 1234.5, leading_straight_mm: 600, trailing_straight_mm: 477.42, min_clamp_grip_mm: 700,
    rows: [{ label: 'B1', start_x_mm: 600, end_x_mm: 757.08, target_angle_deg: 90, absolute_intrados_deg: 180 }] };
  const dom = new JSDOM(`<!doctype html><body>
    <button data-lra-units="mm"></button><button data-lra-units="in"></button>
    <main id="lra-card" data-units="mm">
      <span id="total" data-mm="1234.5000" data-in-dec="3" data-mm-dec="1">1234.5 mm</span>
      <span id="wall" data-mm="2.4000" data-in-dec="3" data-mm-dec="2">2.40 mm</span>
      <span id="lra-schematic-span"></span>
      <svg id="lra-schematic" viewBox="0 0 920 170"><text>server drawn</text></svg>
      <script type="application/json" id="lra-card-data">${JSON.stringify(data)}</script>
    </main></body>`, { runScripts: 'outside-only' });
  const win = dom.window;
  const doc = win.document;
  win.eval(coreSource);
  win.eval(source);
  if (doc.readyState === 'loading') { await new Promise((r) => doc.addEventListener('DOMContentLoaded', r)); }
  const svg = doc.getElementById('lra-schematic');
  assert.equal(svg.querySelector('text.lra-svg-axis-label:last-of-type').textContent, 'L=1234.5 mm (Rear / Collet)');
  assert.ok(svg.querySelector('rect.lra-svg-stub-lead.lra-svg-stub-red'), 'lead 600 mm under a 700 mm grip is red');

  assert.equal(win.setLRACardUnits('in'), 'in');
  assert.equal(doc.getElementById('total').textContent, '48.602 in');
  assert.equal(doc.getElementById('wall').textContent, '0.094 in');
  assert.equal(doc.getElementById('lra-schematic-span').textContent, '0 to 48.602 in');
  assert.equal(doc.querySelector('[data-lra-units="in"]').classList.contains('active'), true);
  assert.equal(doc.querySelector('[data-lra-units="mm"]').getAttribute('aria-pressed'), 'false');
  const texts = [...svg.querySelectorAll('text')].map((t) => t.textContent);
  assert.ok(!texts.includes('server drawn'), 'the server version is replaced');
  assert.ok(texts.includes('L=48.602 in (Rear / Collet)'), texts.join(' | '));
  assert.ok(texts.includes('X=23.62 in'));
  assert.ok(texts.includes('B1 (90.0°)'));
  assert.ok(texts.includes('180°'));

  win.setLRACardUnits('mm');
  assert.equal(doc.getElementById('wall').textContent, '2.40 mm');
});
