// The printable mandrel bend setup card (lra_card.html): the unit toggle,
// which rewrites every length from the millimetre value the server wrote
// beside it, and the schematic of the developed tube with its bend zones,
// witness marks and labels laid out on tiers so that they do not collide.
//
// Loaded as a plain script it installs itself on the window; under node the
// file exports its factory so the layout can be tested.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var doc = win.document;
  var MM_PER_INCH = 25.4;
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var BAR_X0 = 40;
  var BAR_X1 = 880;
  var BAR_W = BAR_X1 - BAR_X0;
  var BAR_Y = 52;
  var BAR_H = 40;
  var TOP_TIERS = [18, 34];
  var INTRADOS_TIERS = [112, 128];
  var START_LABEL_Y = 141;
  var GAP = 4;

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { module: 'lra-card', action: action, kind: 'caught_error' });
    } else if (win.console && win.console.error) {
      win.console.error('[LRACard]', action, err);
    }
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }
  function has(o, k) { return o != null && Object.prototype.hasOwnProperty.call(o, k) && o[k] !== null && o[k] !== undefined; }

  function normUnits(u) { return String(u || '').trim().toLowerCase() === 'in' ? 'in' : 'mm'; }

  // A length as the card shows it: "{value} in" or "{value} mm".
  function formatLength(mm, units, inDecimals, mmDecimals) {
    var imperial = normUnits(units) === 'in';
    var d = imperial ? (inDecimals === undefined ? 3 : inDecimals) : (mmDecimals === undefined ? 1 : mmDecimals);
    var v = imperial ? num(mm) / MM_PER_INCH : num(mm);
    return v.toFixed(d) + (imperial ? ' in' : ' mm');
  }

  function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }

  // Keeps a label of width w centred near x inside the bar.
  function keepInside(x, w) {
    var half = w / 2;
    if (half * 2 >= BAR_W) { return BAR_X0 + BAR_W / 2; }
    return clamp(x, BAR_X0 + half, BAR_X1 - half);
  }

  function overlaps(a, b) {
    return a.x0 < b.x1 + GAP && b.x0 < a.x1 + GAP;
  }
  function crowded(placed, span) {
    for (var i = 0; i < placed.length; i++) {
      if (overlaps(placed[i], span)) { return true; }
    }
    return false;
  }

  // The preferred tier, unless it already holds a label within GAP of this
  // one and the other tier does not.
  function chooseTier(tiers, preferred, span) {
    var other = 1 - preferred;
    if (crowded(tiers[preferred], span) && !crowded(tiers[other], span)) { return other; }
    return preferred;
  }

  // Everything the schematic draws, in SVG coordinates (viewBox 920 x 170).
  // Returns null when the card has no developed length to scale by.
  function layoutSchematic(card, units) {
    card = card || {};
    var total = num(card.total_developed_length_mm);
    if (!(total > 0)) { return null; }
    var xOf = function (len) { return BAR_X0 + clamp(num(len) / total, 0, 1) * BAR_W; };
    var minGrip = num(card.min_clamp_grip_mm);
    var out = {
      total: total,
      bar: { x: BAR_X0, y: BAR_Y, width: BAR_W, height: BAR_H, rx: 6 },
      stubs: [], bends: [], topLabels: [], intradosLabels: [], startLabels: [],
      datums: [BAR_X0, BAR_X1],
      axis: { y: 147, x0: BAR_X0, x1: BAR_X1 },
      axisLabels: [
        { x: BAR_X0, y: 156, anchor: 'start', text: '0 (Front Nose / Clamp)' },
        { x: BAR_X1, y: 156, anchor: 'end', text: 'L=' + formatLength(total, units) + ' (Rear / Collet)' }
      ],
      span: '0 to ' + formatLength(total, units)
    };

    var stub = function (kind, len) {
      if (!(len > 0)) { return; }
      var w = Math.max(2, xOf(len) - BAR_X0);
      var short = minGrip > 0 && len < minGrip;
      var s = {
        kind: kind, x: kind === 'lead' ? BAR_X0 : BAR_X1 - w, width: w,
        stroke: short ? 'red' : 'amber', short: short, label: null
      };
      if (w >= 72) {
        s.label = { x: s.x + w / 2, y: BAR_Y + BAR_H / 2 + 4, text: (kind === 'lead' ? 'Lead ' : 'Trail ') + formatLength(len, units) };
      }
      out.stubs.push(s);
    };
    stub('lead', num(card.leading_straight_mm));
    stub('trail', num(card.trailing_straight_mm));

    var rows = Array.isArray(card.rows) ? card.rows : [];
    var topTiers = [[], []];
    var inTiers = [[], []];
    var startSpans = [];
    var prevStart = null;
    var prevInTier = 0;
    rows.forEach(function (row, i) {
      row = row || {};
      var label = row.label ? String(row.label) : 'B' + (i + 1);
      var startMm = num(row.start_x_mm);
      var sx = xOf(startMm);
      var ex = has(row, 'end_x_mm') ? xOf(row.end_x_mm) : sx;
      var w = Math.max(4, ex - sx);
      var cx = sx + w / 2;
      out.bends.push({ index: i, label: label, x: sx, width: w, cx: cx, startLine: { x: sx, y1: BAR_Y - 5, y2: BAR_Y + BAR_H + 5 } });

      // Top label: the bend and its target angle.
      var topText = label + ' (' + num(row.target_angle_deg).toFixed(1) + '°)';
      var tw = topText.length * 6.4;
      var tx = keepInside(cx, tw);
      var tspan = { x0: tx - tw / 2, x1: tx + tw / 2 };
      var tier = chooseTier(topTiers, i % 2, tspan);
      topTiers[tier].push(tspan);
      out.topLabels.push({
        index: i, text: topText, x: tx, y: TOP_TIERS[tier], tier: tier, width: tw,
        leader: { straight: Math.abs(tx - cx) <= 1, from: { x: tx, y: TOP_TIERS[tier] + 3 }, to: { x: cx, y: BAR_Y } }
      });

      // Intrados label below the bar: its pull direction.
      var inText = num(row.absolute_intrados_deg).toFixed(0) + '°';
      var iw = 10 + inText.length * 6.0;
      var ix = keepInside(cx, iw);
      var ispan = { x0: ix - iw / 2, x1: ix + iw / 2 };
      var near = prevStart !== null && Math.abs(startMm - prevStart) < 0.12 * total;
      var inPreferred = near ? 1 - prevInTier : 0;
      var itier = chooseTier(inTiers, inPreferred, ispan);
      inTiers[itier].push(ispan);
      out.intradosLabels.push({ index: i, text: inText, x: ix, y: INTRADOS_TIERS[itier], tier: itier, width: iw, cx: cx });
      prevStart = startMm;
      prevInTier = itier;

      // Start mark label: centred on the mark, else beside it, else left out.
      var sText = 'X=' + formatLength(startMm, units, 2, 1);
      var sw = sText.length * 5.4;
      var anchors = [
        { anchor: 'middle', x: sx, x0: sx - sw / 2, x1: sx + sw / 2 },
        { anchor: 'end', x: sx - 3, x0: sx - 3 - sw, x1: sx - 3 },
        { anchor: 'start', x: sx + 3, x0: sx + 3, x1: sx + 3 + sw }
      ];
      var chosen = null;
      for (var k = 0; k < anchors.length && !chosen; k++) {
        var a = anchors[k];
        if (a.x0 >= BAR_X0 && a.x1 <= BAR_X1 && !crowded(startSpans, a)) { chosen = a; }
      }
      if (chosen) {
        startSpans.push(chosen);
        out.startLabels.push({ index: i, text: sText, x: chosen.x, y: START_LABEL_Y, anchor: chosen.anchor });
      }
    });
    return out;
  }

  // ---- drawing ---------------------------------------------------------

  function el(name, attrs, text) {
    var node = doc.createElementNS(SVG_NS, name);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, String(attrs[k])); });
    if (text !== undefined) { node.textContent = text; }
    return node;
  }

  var STUB_COLOURS = { red: '#dc2626', amber: '#d97706' };

  function drawSchematic(svg, layout) {
    while (svg.firstChild) { svg.removeChild(svg.firstChild); }
    var defs = el('defs');
    var hatch = el('pattern', { id: 'lra-stub-hatch', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' });
    hatch.appendChild(el('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: '#f59e0b', 'stroke-width': 2 }));
    defs.appendChild(hatch);
    svg.appendChild(defs);
    if (!layout) {
      svg.appendChild(el('text', { x: 460, y: 85, 'text-anchor': 'middle', class: 'lra-svg-note' }, 'No developed length to draw.'));
      return;
    }
    var b = layout.bar;
    svg.appendChild(el('rect', { x: b.x, y: b.y, width: b.width, height: b.height, rx: b.rx, class: 'lra-svg-bar' }));
    layout.stubs.forEach(function (s) {
      svg.appendChild(el('rect', {
        x: s.x, y: b.y, width: s.width, height: b.height, fill: 'url(#lra-stub-hatch)',
        stroke: STUB_COLOURS[s.stroke], 'stroke-width': 2, class: 'lra-svg-stub lra-svg-stub-' + s.kind + ' lra-svg-stub-' + s.stroke
      }));
      if (s.label) {
        svg.appendChild(el('text', { x: s.label.x, y: s.label.y, 'text-anchor': 'middle', class: 'lra-svg-stub-label' }, s.label.text));
      }
    });
    layout.bends.forEach(function (z) {
      svg.appendChild(el('rect', { x: z.x, y: b.y, width: z.width, height: b.height, class: 'lra-svg-bend' }));
      svg.appendChild(el('line', { x1: z.startLine.x, y1: z.startLine.y1, x2: z.startLine.x, y2: z.startLine.y2, class: 'lra-svg-start' }));
    });
    layout.topLabels.forEach(function (t) {
      var l = t.leader;
      if (l.straight) {
        svg.appendChild(el('line', { x1: l.to.x, y1: l.from.y, x2: l.to.x, y2: l.to.y, class: 'lra-svg-leader' }));
      } else {
        var midY = (l.from.y + l.to.y) / 2;
        svg.appendChild(el('polyline', { points: [l.from.x, l.from.y, l.from.x, midY, l.to.x, midY, l.to.x, l.to.y].join(' '), fill: 'none', class: 'lra-svg-leader' }));
      }
      svg.appendChild(el('text', { x: t.x, y: t.y, 'text-anchor': 'middle', class: 'lra-svg-top-label' }, t.text));
    });
    layout.intradosLabels.forEach(function (t) {
      var top = b.y + b.height;
      svg.appendChild(el('line', { x1: t.cx, y1: top, x2: t.cx, y2: t.y - 14, class: 'lra-svg-intrados' }));
      var ty = t.y - 14;
      svg.appendChild(el('polygon', { points: [t.cx - 3, ty, t.cx + 3, ty, t.cx, ty + 4].join(' '), class: 'lra-svg-pull' }));
      svg.appendChild(el('text', { x: t.x, y: t.y, 'text-anchor': 'middle', class: 'lra-svg-intrados-label' }, t.text));
    });
    layout.startLabels.forEach(function (t) {
      svg.appendChild(el('text', { x: t.x, y: t.y, 'text-anchor': t.anchor, class: 'lra-svg-start-label' }, t.text));
    });
    layout.datums.forEach(function (x) {
      svg.appendChild(el('line', { x1: x, y1: b.y - 8, x2: x, y2: layout.axis.y, class: 'lra-svg-datum' }));
    });
    svg.appendChild(el('line', { x1: layout.axis.x0, y1: layout.axis.y, x2: layout.axis.x1, y2: layout.axis.y, class: 'lra-svg-axis' }));
    layout.axisLabels.forEach(function (t) {
      svg.appendChild(el('text', { x: t.x, y: t.y, 'text-anchor': t.anchor, class: 'lra-svg-axis-label' }, t.text));
    });
  }

  // ---- the page ----------------------------------------------------------

  var state = { units: 'mm', card: null };

  function readCard() {
    var node = doc && doc.getElementById('lra-card-data');
    if (!node) { return null; }
    try {
      return JSON.parse(node.textContent || 'null');
    } catch (err) {
      capture(err, 'readCard');
      return null;
    }
  }

  function redraw() {
    var svg = doc.getElementById('lra-schematic');
    if (!svg) { return; }
    var layout = layoutSchematic(state.card, state.units);
    drawSchematic(svg, layout);
    var span = doc.getElementById('lra-schematic-span');
    if (span && layout) { span.textContent = layout.span; }
  }

  // Rewrites every length from its millimetre value and redraws.
  function setLRACardUnits(u) {
    state.units = normUnits(u);
    Array.prototype.forEach.call(doc.querySelectorAll('[data-lra-units]'), function (btn) {
      var on = btn.getAttribute('data-lra-units') === state.units;
      btn.classList[on ? 'add' : 'remove']('active');
      btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    Array.prototype.forEach.call(doc.querySelectorAll('[data-mm]'), function (node) {
      var inDec = parseInt(node.getAttribute('data-in-dec'), 10);
      var mmDec = parseInt(node.getAttribute('data-mm-dec'), 10);
      node.textContent = formatLength(node.getAttribute('data-mm'), state.units, isNaN(inDec) ? 3 : inDec, isNaN(mmDec) ? 1 : mmDec);
    });
    try { redraw(); } catch (err) { capture(err, 'redraw'); }
    return state.units;
  }

  function init() {
    state.card = readCard();
    var main = doc.getElementById('lra-card');
    setLRACardUnits(main ? main.getAttribute('data-units') : 'mm');
  }

  var api = {
    formatLength: formatLength,
    layoutSchematic: layoutSchematic,
    drawSchematic: drawSchematic,
    setLRACardUnits: setLRACardUnits,
    init: init
  };
  var actions = win.Spindrake.actions;
  actions.register('setLRACardUnits', setLRACardUnits, ['lraUnits']);
  actions.register('printCard', function () { win.print(); }, []);
  actions.expose(['setLRACardUnits']);
  win.SpindrakeLRACard = api;
  if (doc && doc.addEventListener) {
    if (doc.readyState === 'loading') { doc.addEventListener('DOMContentLoaded', init); } else { init(); }
    if (win.addEventListener) {
      win.addEventListener('beforeprint', function () { try { redraw(); } catch (err) { capture(err, 'beforeprint'); } });
    }
  }
  return api;
});
