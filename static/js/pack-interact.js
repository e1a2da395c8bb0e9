// SpindrakePackInteract: arranging the nest by hand on the pack panel. Flat
// sheets: drag, rotate, mirror and type a part's position, with collisions
// and sheet bounds checked locally while dragging. Tube sticks: reorder,
// turn end for end, roll and set the gap after each piece; the orientation
// card and the weld-seam setting. Every change is one placement override
// sent to the pack update endpoint, and the returned panel replaces the old.
//
// Written as page-core.js describes (state, actions). Loaded as a plain
// script it installs itself; under node the file exports its factory so the
// pure parts can be tested against a stub window.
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
  var DRAG_THRESHOLD_PX = 4;
  var SNAP_STEP_DEG = 15;
  var FREE_STEP_DEG = 1;
  var GEOM_TOL = 1e-4;
  var SPACING_TOL = 1e-6;
  var GAP_STEP_MM = 1;
  var DEFAULT_SHEET_LENGTH = 2438.4;
  var DEFAULT_SHEET_WIDTH = 1219.2;
  var CLICK_SWALLOW_MS = 250;
  var RECOMPILE_DELAY_MS = 1100;
  var MM_PER_INCH = 25.4;
  var SVG_NS = 'http://www.w3.org/2000/svg';

  var page = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  // Kept for the page, across the panel swaps and the script's reloads.
  var state = page.ensure('packInteractState', function () {
    return { flatMode: 'inspect', snap: true, selectedFlat: {}, selectedTube: {}, seamSent: {} };
  });
  if (!state.seamSent) { state.seamSent = {}; }

  // ---- errors -------------------------------------------------------------

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'packInteract.' + action, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('[pack-interact]', action, err);
    }
  }

  function guard(action, fn) {
    return function () {
      try { return fn.apply(this, arguments); } catch (err) { capture(err, action); return undefined; }
    };
  }

  // ---- numbers and angles --------------------------------------------------

  function finite(v) { return typeof v === 'number' && isFinite(v); }

  function toNumber(v) {
    if (v === null || v === undefined || v === '') { return NaN; }
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  function round(v, decimals) {
    var f = Math.pow(10, decimals);
    var r = Math.round(v * f) / f;
    return r === 0 ? 0 : r;
  }

  function normalizeAngleDeg(angle) {
    var a = Number(angle);
    if (!isFinite(a)) { return 0; }
    a = a % 360;
    if (a < 0) { a += 360; }
    if (a >= 360 || a === 0) { a = 0; }
    return a;
  }

  function snapAngleDeg(angle, snapOn, step, free) {
    var a = Number(angle);
    if (!isFinite(a)) { return 0; }
    var s = finite(step) && step > 0 ? step : SNAP_STEP_DEG;
    var q = snapOn && !free ? s : FREE_STEP_DEG;
    return normalizeAngleDeg(Math.round(a / q) * q);
  }

  // ---- polygon geometry (mm, +X right, +Y up) ------------------------------

  function cleanPoints(points) {
    var out = [];
    (Array.isArray(points) ? points : []).forEach(function (p) {
      if (!p) { return; }
      var x = Number(p.x);
      var y = Number(p.y);
      if (isFinite(x) && isFinite(y)) { out.push({ x: x, y: y }); }
    });
    return out;
  }

  function computePolygonBBox(points) {
    var pts = cleanPoints(points);
    if (!pts.length) { return null; }
    var b = { minX: pts[0].x, minY: pts[0].y, maxX: pts[0].x, maxY: pts[0].y };
    pts.forEach(function (p) {
      if (p.x < b.minX) { b.minX = p.x; }
      if (p.y < b.minY) { b.minY = p.y; }
      if (p.x > b.maxX) { b.maxX = p.x; }
      if (p.y > b.maxY) { b.maxY = p.y; }
    });
    b.width = b.maxX - b.minX;
    b.height = b.maxY - b.minY;
    return b;
  }

  function buildRectPolygon(x, y, w, h) {
    return [{ x: x, y: y }, { x: x + w, y: y }, { x: x + w, y: y + h }, { x: x, y: y + h }];
  }

  // Mirror about the origin (default the box centre), turn counter-clockwise,
  // then move.
  function transformPolygon2D(points, options) {
    var o = options || {};
    var pts = cleanPoints(points);
    var box = computePolygonBBox(pts);
    if (!box) { return []; }
    var origin = o.origin && finite(Number(o.origin.x)) && finite(Number(o.origin.y))
      ? { x: Number(o.origin.x), y: Number(o.origin.y) }
      : { x: (box.minX + box.maxX) / 2, y: (box.minY + box.maxY) / 2 };
    var rad = (Number(o.rotation) || 0) * Math.PI / 180;
    var c = Math.cos(rad);
    var s = Math.sin(rad);
    var dx = Number(o.dx) || 0;
    var dy = Number(o.dy) || 0;
    return pts.map(function (p) {
      var x = p.x - origin.x;
      var y = p.y - origin.y;
      if (o.flipX) { x = -x; }
      if (o.flipY) { y = -y; }
      return { x: origin.x + x * c - y * s + dx, y: origin.y + x * s + y * c + dy };
    });
  }

  function cross(ax, ay, bx, by) { return ax * by - ay * bx; }

  function distToSegment(p, a, b) {
    var ex = b.x - a.x;
    var ey = b.y - a.y;
    var len2 = ex * ex + ey * ey;
    var t = len2 > 0 ? ((p.x - a.x) * ex + (p.y - a.y) * ey) / len2 : 0;
    t = Math.max(0, Math.min(1, t));
    return Math.hypot(p.x - (a.x + t * ex), p.y - (a.y + t * ey));
  }

  // Both ends of each segment lie beyond the other's line by more than the
  // tolerance: a true crossing, not a touch.
  function segmentsCrossStrictly(p1, p2, q1, q2) {
    var tp = GEOM_TOL * Math.max(1, Math.hypot(p2.x - p1.x, p2.y - p1.y));
    var tq = GEOM_TOL * Math.max(1, Math.hypot(q2.x - q1.x, q2.y - q1.y));
    var d1 = cross(p2.x - p1.x, p2.y - p1.y, q1.x - p1.x, q1.y - p1.y);
    var d2 = cross(p2.x - p1.x, p2.y - p1.y, q2.x - p1.x, q2.y - p1.y);
    var d3 = cross(q2.x - q1.x, q2.y - q1.y, p1.x - q1.x, p1.y - q1.y);
    var d4 = cross(q2.x - q1.x, q2.y - q1.y, p2.x - q1.x, p2.y - q1.y);
    var apart = function (a, b, t) { return (a > t && b < -t) || (a < -t && b > t); };
    return apart(d1, d2, tp) && apart(d3, d4, tq);
  }

  // Inside, and not within the tolerance of an edge.
  function pointStrictlyInside(p, poly) {
    var n = poly.length;
    for (var i = 0; i < n; i++) {
      if (distToSegment(p, poly[i], poly[(i + 1) % n]) <= GEOM_TOL) { return false; }
    }
    var inside = false;
    for (var j = 0, k = n - 1; j < n; k = j++) {
      var a = poly[j];
      var b = poly[k];
      if ((a.y > p.y) !== (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) { inside = !inside; }
    }
    return inside;
  }

  function centroid(poly) {
    var area = 0;
    var cx = 0;
    var cy = 0;
    for (var i = 0; i < poly.length; i++) {
      var a = poly[i];
      var b = poly[(i + 1) % poly.length];
      var f = cross(a.x, a.y, b.x, b.y);
      area += f;
      cx += (a.x + b.x) * f;
      cy += (a.y + b.y) * f;
    }
    if (Math.abs(area) < 1e-12) {
      var sx = 0;
      var sy = 0;
      poly.forEach(function (p) { sx += p.x; sy += p.y; });
      return { x: sx / poly.length, y: sy / poly.length };
    }
    return { x: cx / (3 * area), y: cy / (3 * area) };
  }

  // A point surely inside the polygon: its centroid, else one a little off
  // an edge midpoint.
  function interiorPoint(poly) {
    var c = centroid(poly);
    if (pointStrictlyInside(c, poly)) { return c; }
    var box = computePolygonBBox(poly);
    var d = Math.max(1e-3, 0.01 * Math.min(box.width, box.height));
    for (var i = 0; i < poly.length; i++) {
      var a = poly[i];
      var b = poly[(i + 1) % poly.length];
      var len = Math.hypot(b.x - a.x, b.y - a.y);
      if (len <= 0) { continue; }
      var nx = -(b.y - a.y) / len;
      var ny = (b.x - a.x) / len;
      for (var sign = 1; sign >= -1; sign -= 2) {
        var p = { x: (a.x + b.x) / 2 + sign * d * nx, y: (a.y + b.y) / 2 + sign * d * ny };
        if (pointStrictlyInside(p, poly)) { return p; }
      }
    }
    return null;
  }

  function probePoints(poly) {
    var out = poly.slice();
    for (var i = 0; i < poly.length; i++) {
      var b = poly[(i + 1) % poly.length];
      out.push({ x: (poly[i].x + b.x) / 2, y: (poly[i].y + b.y) / 2 });
    }
    return out;
  }

  function interiorsOverlap(a, b) {
    for (var i = 0; i < a.length; i++) {
      for (var j = 0; j < b.length; j++) {
        if (segmentsCrossStrictly(a[i], a[(i + 1) % a.length], b[j], b[(j + 1) % b.length])) { return true; }
      }
    }
    var inside = function (from, to) { return probePoints(from).some(function (p) { return pointStrictlyInside(p, to); }); };
    if (inside(a, b) || inside(b, a)) { return true; }
    var ia = interiorPoint(a);
    var ib = interiorPoint(b);
    return !!((ia && pointStrictlyInside(ia, b)) || (ib && pointStrictlyInside(ib, a)));
  }

  function leastVertexEdgeDistance(a, b) {
    var least = Infinity;
    a.forEach(function (p) {
      for (var j = 0; j < b.length; j++) { least = Math.min(least, distToSegment(p, b[j], b[(j + 1) % b.length])); }
    });
    return least;
  }

  function polygonsCollideOrWithinSpacing(polyA, polyB, spacing) {
    var a = cleanPoints(polyA);
    var b = cleanPoints(polyB);
    if (a.length < 3 || b.length < 3) { return false; }
    var s = Number(spacing);
    s = isFinite(s) && s > 0 ? s : 0;
    var ba = computePolygonBBox(a);
    var bb = computePolygonBBox(b);
    var gapX = Math.max(ba.minX - bb.maxX, bb.minX - ba.maxX);
    var gapY = Math.max(ba.minY - bb.maxY, bb.minY - ba.maxY);
    var clear = s > 0 ? s - SPACING_TOL : -GEOM_TOL;
    if (gapX >= clear || gapY >= clear) { return false; }
    if (interiorsOverlap(a, b)) { return true; }
    if (s > 0) {
      return Math.min(leastVertexEdgeDistance(a, b), leastVertexEdgeDistance(b, a)) < s - SPACING_TOL;
    }
    return false;
  }

  function isPartOutOfSheetBounds(polygon, sheetLength, sheetWidth) {
    var box = computePolygonBBox(polygon);
    var L = Number(sheetLength);
    var W = Number(sheetWidth);
    if (!box || !(L > 0) || !(W > 0)) { return false; }
    return box.minX < -GEOM_TOL || box.minY < -GEOM_TOL || box.maxX > L + GEOM_TOL || box.maxY > W + GEOM_TOL;
  }

  // entries: [{ index, basePolygon }]
  function evaluateSheetPartState(entryIndex, candidate, entries, sheetLength, sheetWidth, spacing) {
    var colliding = [];
    (entries || []).forEach(function (e) {
      if (!e || Number(e.index) === Number(entryIndex)) { return; }
      if (polygonsCollideOrWithinSpacing(candidate, e.basePolygon, spacing)) { colliding.push(Number(e.index)); }
    });
    return {
      collidingIndices: colliding,
      hasCollision: colliding.length > 0,
      isOutOfBounds: isPartOutOfSheetBounds(candidate, sheetLength, sheetWidth)
    };
  }

  // ---- requests ------------------------------------------------------------

  var NUMBER_FIELDS = [
    ['manual_x', 'manualX'], ['manual_y', 'manualY'], ['manual_rotation', 'manualRotation'],
    ['roll_offset_deg', 'rollOffsetDeg'], ['inter_part_gap_mm', 'interPartGapMm']
  ];
  var BOOL_FIELDS = [['is_flipped_x', 'isFlippedX'], ['is_flipped_y', 'isFlippedY']];

  function field(fields, names) {
    if (Object.prototype.hasOwnProperty.call(fields, names[0])) { return fields[names[0]]; }
    return fields[names[1]];
  }

  function buildEntryOverridePayload(stickIndex, fields) {
    var f = fields || {};
    var stick = Number(stickIndex);
    var entry = Number(field(f, ['entry_index', 'entryIndex']));
    var override = {
      stick_index: isFinite(stick) ? stick : 0,
      entry_index: isFinite(entry) ? entry : 0
    };
    var solid = field(f, ['solid_id', 'solidId']);
    if (solid !== undefined && solid !== null && String(solid) !== '') { override.solid_id = String(solid); }
    NUMBER_FIELDS.forEach(function (names) {
      var v = field(f, names);
      if (finite(v)) { override[names[0]] = v; }
    });
    var order = field(f, ['stick_order_index', 'stickOrderIndex']);
    if (finite(order)) { override.stick_order_index = Math.trunc(order); }
    BOOL_FIELDS.forEach(function (names) {
      var v = field(f, names);
      if (typeof v === 'boolean') { override[names[0]] = v; }
    });
    return { entry_overrides: [override] };
  }

  function buildResetLayoutPayload() { return { reset_layout: true }; }

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function setSpinner(on) {
    var async = win.SpindrakeAsync;
    var el = byId('pack-nesting-spinner');
    if (async && typeof async.showSpinner === 'function') {
      if (on) { async.showSpinner('pack-nesting-spinner'); } else { async.hideSpinner('pack-nesting-spinner'); }
      return;
    }
    if (el) {
      el.style.display = on ? 'inline-block' : 'none';
      if (el.classList) { el.classList[on ? 'add' : 'remove']('htmx-request'); }
    }
  }

  function showStatus(message, isError) {
    var box = byId('pack-interaction-status');
    if (!box) { return; }
    box.textContent = message;
    box.classList[isError ? 'add' : 'remove']('is-error');
    box.hidden = !message;
  }

  function replyText(text, status) {
    var A = win.SpindrakeAsync;
    if (A && typeof A.replyErrorText === 'function') { return A.replyErrorText(text, status); }
    return String(text || '').trim() || ('HTTP ' + status);
  }

  function persistPackUpdate(processId, stickIndex, payload) {
    if (!processId) {
      return Promise.resolve({ ok: false, status: 0, error: 'Missing processId' });
    }
    actions.call('cancelPendingGCode');
    setSpinner(true);
    var url = '/process/' + encodeURIComponent(processId) + '/pack?stick_index=' + (Number(stickIndex) || 0);
    var fail = function (message, status) {
      showStatus('Failed to update pack layout: ' + message, true);
      return { ok: false, status: status, error: message };
    };
    return Promise.resolve().then(function () {
      return win.fetch(url, {
        method: 'PUT',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'text/html' },
        body: JSON.stringify(payload || {})
      });
    }).then(function (res) {
      return res.text().then(function (text) {
        if (!res.ok) { return fail(replyText(text, res.status), res.status); }
        swapPackPanelHtml(text);
        return { ok: true, status: res.status, html: text };
      });
    }, function (err) {
      return fail(err && err.message ? err.message : String(err), 0);
    }).catch(function (err) {
      capture(err, 'persistPackUpdate');
      return { ok: false, status: 0, error: err && err.message ? err.message : String(err) };
    }).then(function (result) {
      setSpinner(false);
      return result;
    });
  }

  var RUNNABLE_SCRIPT_TYPES = ['', 'text/javascript', 'application/javascript', 'module'];

  // innerHTML leaves scripts inert; they run again as fresh elements.
  function rerunInlineScripts(root) {
    Array.prototype.forEach.call(root.querySelectorAll('script'), function (old) {
      var type = String(old.getAttribute('type') || '').trim().toLowerCase();
      if (RUNNABLE_SCRIPT_TYPES.indexOf(type) < 0) { return; }
      var fresh = doc.createElement('script');
      Array.prototype.forEach.call(old.attributes, function (a) { fresh.setAttribute(a.name, a.value); });
      fresh.text = old.text;
      old.parentNode.replaceChild(fresh, old);
    });
  }

  function swapPackPanelHtml(html, options) {
    var container = byId('pack-panel-container');
    if (!container) { return false; }
    container.innerHTML = html;
    if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(container); }
    rerunInlineScripts(container);
    page.set('packPanelStale', false);
    actions.call('initPackPanel');
    if (!(options && options.skipCompile)) { actions.call('scheduleCompileCurrentGCode', RECOMPILE_DELAY_MS); }
    return true;
  }

  // ---- shared page helpers -------------------------------------------------

  function units() {
    var U = win.SpindrakeUnits;
    return U && typeof U.getActiveUnits === 'function' ? U.getActiveUnits() : 'mm';
  }

  function toDisplay(mm, inchDecimals, mmDecimals) {
    return units() === 'in' ? round(mm / MM_PER_INCH, inchDecimals) : round(mm, mmDecimals);
  }

  function fromDisplay(value) {
    var n = toNumber(value);
    if (!isFinite(n)) { return NaN; }
    return units() === 'in' ? n * MM_PER_INCH : n;
  }

  // Sets an input to a length and keeps the panel's unit conversion in step.
  function setLengthInput(input, mm, inchDecimals, mmDecimals) {
    if (!input) { return; }
    input.setAttribute('data-canonical-mm', String(round(mm, 4)));
    input.value = String(toDisplay(mm, inchDecimals, mmDecimals));
  }

  function attr(el, name) { return el && el.getAttribute ? el.getAttribute(name) : null; }

  function isTrue(v) { return v === true || String(v) === 'true'; }

  function selectionKey(pid, stick) { return String(pid) + ':' + String(stick); }

  function inspect(solidId) { actions.call('inspectSolidFromPack', solidId); }

  function stickEntries(stickIndex) {
    var sticks = page.get('packSticks');
    if (!Array.isArray(sticks)) { sticks = []; }
    var stick = sticks[Number(stickIndex) || 0];
    return stick && Array.isArray(stick.entries) ? stick.entries : [];
  }

  function matchingEntry(list, entryIndex) {
    for (var i = 0; i < list.length; i++) {
      if (list[i] && Number(list[i].entry_index || 0) === Number(entryIndex)) { return list[i]; }
    }
    return null;
  }

  function sendOverride(pid, stick, fields, after) {
    return persistPackUpdate(pid, stick, buildEntryOverridePayload(stick, fields)).then(function (result) {
      if (after) { after(result); }
      return result;
    });
  }

  // ---- flat sheet ----------------------------------------------------------

  // The first ring of a drawn path, back in sheet coordinates.
  function ringFromPathD(d, sheetWidth) {
    var text = String(d || '');
    var end = text.search(/[Zz]/);
    var first = end >= 0 ? text.slice(0, end) : text;
    var nums = first.match(/-?\d+(?:\.\d+)?(?:e[-+]?\d+)?/gi) || [];
    var pts = [];
    for (var i = 0; i + 1 < nums.length; i += 2) { pts.push({ x: Number(nums[i]), y: sheetWidth - Number(nums[i + 1]) }); }
    return pts;
  }

  function parseOutlineAttr(text) {
    var nums = String(text || '').match(/-?\d+(?:\.\d+)?(?:e[-+]?\d+)?/gi) || [];
    var pts = [];
    for (var i = 0; i + 1 < nums.length; i += 2) { pts.push({ x: Number(nums[i]), y: Number(nums[i + 1]) }); }
    return pts;
  }

  function readFlatEntry(group, data, sheetWidth, position) {
    var index = Number(attr(group, 'data-entry-index')) || 0;
    var d = data || {};
    var num = function (json, attrName) {
      var v = toNumber(json);
      return isFinite(v) ? v : (toNumber(attr(group, attrName)) || 0);
    };
    var bboxW = toNumber(d.bbox_width);
    var bboxH = toNumber(d.bbox_height);
    var entry = {
      index: index,
      position: position,
      group: group,
      solidId: attr(group, 'data-solid-id') || d.solid_id || '',
      name: attr(group, 'data-part-name') || d.name || '',
      minX: num(bboxW > 0 ? d.bbox_min_x : d.pack_start_x, 'data-bbox-min-x'),
      minY: num(bboxH > 0 ? d.bbox_min_y : d.pack_start_y, 'data-bbox-min-y'),
      width: num(bboxW > 0 ? bboxW : d.length, 'data-bbox-width'),
      height: num(bboxH > 0 ? bboxH : d.width, 'data-bbox-height'),
      rotation: normalizeAngleDeg(num(d.pack_rotation, 'data-pack-rotation')),
      flipX: d.is_flipped_x !== undefined ? !!d.is_flipped_x : isTrue(attr(group, 'data-flipped-x')),
      flipY: d.is_flipped_y !== undefined ? !!d.is_flipped_y : isTrue(attr(group, 'data-flipped-y')),
      manual: isTrue(attr(group, 'data-manually-placed')),
      engineCollision: isTrue(attr(group, 'data-has-collision')),
      engineOutOfBounds: isTrue(attr(group, 'data-is-out-of-bounds'))
    };
    var outline = cleanPoints(d.outline_points);
    if (outline.length < 3) { outline = parseOutlineAttr(attr(group, 'data-outline-points')); }
    if (outline.length < 3) {
      var shape = group.querySelector ? group.querySelector('.sheet-part-shape') : null;
      outline = ringFromPathD(attr(shape, 'd'), sheetWidth);
    }
    if (outline.length < 3) { outline = buildRectPolygon(entry.minX, entry.minY, entry.width, entry.height); }
    entry.basePolygon = outline;
    return entry;
  }

  function flatSheet(wrap) {
    var L = toNumber(attr(wrap, 'data-sheet-length'));
    var W = toNumber(attr(wrap, 'data-sheet-width'));
    var sheet = {
      wrap: wrap,
      svg: wrap.querySelector('svg'),
      pid: attr(wrap, 'data-process-id') || '',
      stick: Number(attr(wrap, 'data-stick-index')) || 0,
      length: L > 0 ? L : DEFAULT_SHEET_LENGTH,
      width: W > 0 ? W : DEFAULT_SHEET_WIDTH,
      spacing: Math.max(0, toNumber(attr(wrap, 'data-part-spacing')) || 0)
    };
    var data = stickEntries(sheet.stick);
    var groups = wrap.querySelectorAll('.sheet-part-group');
    var entries = Array.prototype.map.call(groups, function (g) {
      var d = matchingEntry(data, attr(g, 'data-entry-index'));
      var pos = data.indexOf(d);
      return readFlatEntry(g, d, sheet.width, pos >= 0 ? pos + 1 : 0);
    });
    // The table order, where the sheet's drawing order is by size.
    entries.forEach(function (e, i) { if (!e.position) { e.position = i + 1; } });
    sheet.entries = entries;
    return sheet;
  }

  function findFlatEntry(sheet, index) {
    for (var i = 0; i < sheet.entries.length; i++) {
      if (sheet.entries[i].index === Number(index)) { return sheet.entries[i]; }
    }
    return null;
  }

  function transformFields(entry, changes) {
    var f = {
      entry_index: entry.index,
      solid_id: entry.solidId,
      manual_x: round(entry.minX, 2),
      manual_y: round(entry.minY, 2),
      manual_rotation: entry.rotation,
      is_flipped_x: entry.flipX,
      is_flipped_y: entry.flipY
    };
    Object.keys(changes || {}).forEach(function (k) { f[k] = changes[k]; });
    return f;
  }

  function toggleClass(el, name, on) { if (el && el.classList) { el.classList[on ? 'add' : 'remove'](name); } }

  // A halo of the live state, drawn under the part where the engine drew none.
  function setLiveHalo(entry, on) {
    var g = entry.group;
    var live = g.querySelector('.sheet-part-halo.is-live-halo');
    var engineHalo = g.querySelector('.sheet-part-halo:not(.is-live-halo)');
    if (on && !live && !engineHalo) {
      var shape = g.querySelector('.sheet-part-shape');
      if (!shape) { return; }
      live = doc.createElementNS(SVG_NS, 'path');
      live.setAttribute('class', 'sheet-part-halo is-live-halo');
      live.setAttribute('d', shape.getAttribute('d') || '');
      live.setAttribute('fill', 'none');
      live.setAttribute('stroke', '#dc2626');
      live.setAttribute('stroke-width', '8');
      live.setAttribute('stroke-opacity', '0.45');
      g.insertBefore(live, shape);
    } else if (!on && live) {
      live.parentNode.removeChild(live);
    }
  }

  function applyEntryIssue(entry, collision, outOfBounds) {
    toggleClass(entry.group, 'has-collision', collision);
    toggleClass(entry.group, 'is-out-of-bounds', outOfBounds);
    setLiveHalo(entry, collision || outOfBounds);
  }

  function updateCollisionBadge(sheet, live) {
    var badge = byId('pack-collision-badge');
    if (!badge) { return; }
    var any = sheet.entries.some(function (e) { return e.engineCollision || e.engineOutOfBounds; });
    badge.hidden = !(any || (live && (live.hasCollision || live.isOutOfBounds)));
  }

  function showTransformBar(sheet, entry, liveX, liveY) {
    var bar = byId('pack-transform-bar');
    if (!bar) { return; }
    if (!entry) { bar.hidden = true; return; }
    bar.hidden = false;
    var title = bar.querySelector('.pack-transform-title');
    if (title) { title.textContent = 'Selected Part: ' + entry.name + ' (#' + entry.position + ')'; }
    setLengthInput(byId('pack-transform-x'), liveX !== undefined ? liveX : entry.minX, 2, 1);
    setLengthInput(byId('pack-transform-y'), liveY !== undefined ? liveY : entry.minY, 2, 1);
    var rot = byId('pack-transform-rot');
    if (rot) { rot.value = String(Math.round(entry.rotation) % 360); }
    var snap = byId('pack-transform-snap');
    if (snap) { snap.checked = !!state.snap; }
  }

  function selectFlat(sheet, entry) {
    var key = selectionKey(sheet.pid, sheet.stick);
    if (entry) { state.selectedFlat[key] = entry.index; } else { delete state.selectedFlat[key]; }
    sheet.entries.forEach(function (e) { toggleClass(e.group, 'is-selected', !!entry && e.index === entry.index); });
    showTransformBar(sheet, entry);
  }

  function selectedFlat(sheet) {
    var index = state.selectedFlat[selectionKey(sheet.pid, sheet.stick)];
    return index === undefined ? null : findFlatEntry(sheet, index);
  }

  function setFlatMode(sheet, mode) {
    state.flatMode = mode === 'move' ? 'move' : 'inspect';
    sheet.wrap.setAttribute('data-sheet-mode', state.flatMode);
    var hud = byId('flat-sheet-hud');
    if (hud) {
      Array.prototype.forEach.call(hud.querySelectorAll('[data-pack-mode]'), function (b) {
        var on = b.getAttribute('data-pack-mode') === state.flatMode;
        toggleClass(b, 'is-active', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
      });
    }
  }

  function nester() {
    var n = win.SpindrakeNesterWasm;
    return n && typeof n.syncScene === 'function' && typeof n.evaluateDrag === 'function' ? n : null;
  }

  function liveState(sheet, entry, dx, dy, useModule) {
    var n = useModule ? nester() : null;
    if (n) {
      try {
        var r = n.evaluateDrag(entry.index, dx, dy);
        if (r && Array.isArray(r.collidingIndices)) {
          return { collidingIndices: r.collidingIndices.map(Number), hasCollision: !!r.hasCollision, isOutOfBounds: !!r.isOutOfBounds };
        }
      } catch (err) { capture(err, 'evaluateDrag'); }
    }
    var moved = transformPolygon2D(entry.basePolygon, { dx: dx, dy: dy });
    return evaluateSheetPartState(entry.index, moved, sheet.entries, sheet.length, sheet.width, sheet.spacing);
  }

  var drag = null;
  var swallowClicksUntil = 0;

  function svgScale(svg) {
    var vb = String(attr(svg, 'viewBox') || '').split(/[\s,]+/).map(Number);
    var r = svg.getBoundingClientRect();
    if (vb.length !== 4 || !(vb[2] > 0) || !(vb[3] > 0) || !(r.width > 0) || !(r.height > 0)) { return 1; }
    return Math.min(r.width / vb[2], r.height / vb[3]);
  }

  function startFlatDrag(d) {
    d.dragging = true;
    d.scale = svgScale(d.sheet.svg);
    var n = nester();
    if (n) {
      try {
        d.useModule = n.syncScene(d.sheet.length, d.sheet.width, d.sheet.spacing, d.sheet.entries.map(function (e) {
          return { index: e.index, basePolygon: e.basePolygon };
        })) === true;
      } catch (err) { capture(err, 'syncScene'); d.useModule = false; }
    }
    d.issues = {};
    d.sheet.entries.forEach(function (e) { d.issues[e.index] = e.engineCollision; });
    toggleClass(d.entry.group, 'is-dragging', true);
    toggleClass(d.sheet.wrap, 'is-part-dragging', true);
    selectFlat(d.sheet, d.entry);
  }

  function dragOffset(d, clientX, clientY) {
    return { dx: (clientX - d.x) / d.scale, dy: -(clientY - d.y) / d.scale };
  }

  function renderDrag(d) {
    d.frame = 0;
    var off = dragOffset(d, d.lastX, d.lastY);
    d.entry.group.setAttribute('transform', 'translate(' + round(off.dx, 3) + ' ' + round(-off.dy, 3) + ')');
    var live = liveState(d.sheet, d.entry, off.dx, off.dy, d.useModule);
    applyEntryIssue(d.entry, live.hasCollision || d.entry.engineCollision, live.isOutOfBounds);
    // Only siblings whose state changed are touched.
    d.sheet.entries.forEach(function (e) {
      if (e === d.entry) { return; }
      var now = live.collidingIndices.indexOf(e.index) >= 0 || e.engineCollision;
      if (now !== d.issues[e.index]) {
        d.issues[e.index] = now;
        applyEntryIssue(e, now, e.engineOutOfBounds);
      }
    });
    updateCollisionBadge(d.sheet, live);
    showTransformBar(d.sheet, d.entry, d.entry.minX + off.dx, d.entry.minY + off.dy);
  }

  function requestFrame(fn) {
    if (typeof win.requestAnimationFrame === 'function') { return win.requestAnimationFrame(fn); }
    return win.setTimeout(fn, 16);
  }

  function onFlatMouseMove(evt) {
    var d = drag;
    if (!d) { return; }
    d.lastX = evt.clientX;
    d.lastY = evt.clientY;
    if (!d.dragging) {
      if (Math.hypot(evt.clientX - d.x, evt.clientY - d.y) < DRAG_THRESHOLD_PX) { return; }
      startFlatDrag(d);
    }
    evt.preventDefault();
    if (!d.frame) { d.frame = requestFrame(guard('dragFrame', function () { if (drag === d) { renderDrag(d); } })); }
  }

  function endDragLook(d) {
    toggleClass(d.entry.group, 'is-dragging', false);
    toggleClass(d.sheet.wrap, 'is-part-dragging', false);
  }

  function onFlatMouseUp(evt) {
    var d = drag;
    if (!d) { return; }
    drag = null;
    if (!d.dragging) {
      if (state.flatMode === 'move' || d.shift || evt.shiftKey) {
        d.swallowClick = true;
        swallowClicksUntil = Date.now() + CLICK_SWALLOW_MS;
        selectFlat(d.sheet, d.entry);
      }
      return;
    }
    swallowClicksUntil = Date.now() + CLICK_SWALLOW_MS;
    endDragLook(d);
    var off = dragOffset(d, evt.clientX, evt.clientY);
    sendOverride(d.sheet.pid, d.sheet.stick, transformFields(d.entry, {
      manual_x: round(d.entry.minX + off.dx, 2),
      manual_y: round(d.entry.minY + off.dy, 2)
    }), function (result) {
      // A refused move puts the part back where the engine has it.
      if (!result.ok && d.entry.group.isConnected) {
        d.entry.group.removeAttribute('transform');
        d.sheet.entries.forEach(function (e) { applyEntryIssue(e, e.engineCollision, e.engineOutOfBounds); });
        updateCollisionBadge(d.sheet, null);
        showTransformBar(d.sheet, d.entry);
      }
    });
  }

  function bindFlatSheet(wrap) {
    if (wrap.__packInteractBound) { return; }
    wrap.__packInteractBound = true;
    var sheet = flatSheet(wrap);
    setFlatMode(sheet, state.flatMode);
    var current = function () { return flatSheet(wrap); };

    wrap.addEventListener('mousedown', guard('flatMouseDown', function (evt) {
      if (evt.button !== 0) { return; }
      var g = evt.target && evt.target.closest ? evt.target.closest('.sheet-part-group') : null;
      if (!g) { return; }
      var s = current();
      var entry = findFlatEntry(s, attr(g, 'data-entry-index'));
      if (!entry) { return; }
      evt.preventDefault();
      drag = { sheet: s, entry: entry, x: evt.clientX, y: evt.clientY, lastX: evt.clientX, lastY: evt.clientY, shift: !!evt.shiftKey, dragging: false, frame: 0 };
    }));
    // After a drag or a selecting click the part is not opened.
    wrap.addEventListener('click', function (evt) {
      if (Date.now() < swallowClicksUntil) {
        evt.stopPropagation();
        evt.preventDefault();
      }
    }, true);

    // The engine's own findings colour the parts as the live check does.
    sheet.entries.forEach(function (e) {
      toggleClass(e.group, 'has-collision', e.engineCollision);
      toggleClass(e.group, 'is-out-of-bounds', e.engineOutOfBounds);
    });
    var again = selectedFlat(sheet);
    if (again) { selectFlat(sheet, again); } else { showTransformBar(sheet, null); }
    updateCollisionBadge(sheet, null);
  }

  // ---- tube stick ----------------------------------------------------------

  function tubeStick(track) {
    var pills = doc.querySelectorAll('#stick-piece-strip .stick-piece-pill');
    var source = pills.length ? pills : track.querySelectorAll('.stick-seg-part');
    var spacing = toNumber(attr(track, 'data-part-spacing'));
    var stick = {
      track: track,
      pid: attr(track, 'data-process-id') || '',
      stick: Number(attr(track, 'data-stick-index')) || 0,
      spacing: isFinite(spacing) && spacing > 0 ? spacing : 0
    };
    stick.entries = Array.prototype.map.call(source, function (el, i) {
      var gap = toNumber(attr(el, 'data-inter-part-gap-mm'));
      return {
        position: i,
        index: Number(attr(el, 'data-entry-index')) || 0,
        solidId: attr(el, 'data-solid-id') || '',
        name: attr(el, 'data-part-name') || '',
        roll: normalizeAngleDeg(toNumber(attr(el, 'data-roll-offset-deg')) || 0),
        flipX: isTrue(attr(el, 'data-flipped-x')),
        gap: isFinite(gap) ? gap : stick.spacing,
        manual: isTrue(attr(el, 'data-manually-placed')),
        staged: isTrue(attr(el, 'data-needs-manual-placement'))
      };
    });
    return stick;
  }

  function findTubeEntry(stick, index) {
    for (var i = 0; i < stick.entries.length; i++) {
      if (stick.entries[i].index === Number(index)) { return stick.entries[i]; }
    }
    return null;
  }

  function selectedTube(stick) {
    var index = state.selectedTube[selectionKey(stick.pid, stick.stick)];
    return index === undefined ? null : findTubeEntry(stick, index);
  }

  function showTubeBar(stick, entry) {
    var bar = byId('stick-selected-bar');
    Array.prototype.forEach.call(doc.querySelectorAll('#stick-piece-strip .stick-piece-pill, #stick-track .stick-seg-part'), function (el) {
      toggleClass(el, 'is-selected', !!entry && Number(attr(el, 'data-entry-index')) === entry.index);
    });
    if (!bar) { return; }
    if (!entry) { bar.hidden = true; return; }
    bar.hidden = false;
    var count = stick.entries.length;
    var title = bar.querySelector('.stick-selected-title');
    if (title) { title.textContent = '#' + (entry.position + 1) + ' of ' + count + ' • ' + entry.name; }
    var place = bar.querySelector('[data-place-selected]');
    if (place) { place.hidden = !entry.staged; }
    var prev = bar.querySelector('[data-move="-1"]');
    var next = bar.querySelector('[data-move="1"]');
    if (prev) { prev.disabled = entry.position <= 0; }
    if (next) { next.disabled = entry.position >= count - 1; }
    var flip = bar.querySelector('[data-flip-end]');
    if (flip) {
      toggleClass(flip, 'is-active', entry.flipX);
      flip.setAttribute('aria-pressed', entry.flipX ? 'true' : 'false');
    }
    var roll = bar.querySelector('.stick-selected-roll');
    if (roll) { roll.textContent = Math.round(entry.roll) % 360 + '°'; }
    setLengthInput(bar.querySelector('.stick-selected-gap'), entry.gap, 3, 1);
  }

  function selectTube(stick, entry) {
    var key = selectionKey(stick.pid, stick.stick);
    if (entry) { state.selectedTube[key] = entry.index; } else { delete state.selectedTube[key]; }
    showTubeBar(stick, entry);
    renderOrientationCard(entry);
  }

  function tubeFields(entry, changes) {
    var f = { entry_index: entry.index, solid_id: entry.solidId };
    Object.keys(changes).forEach(function (k) { f[k] = changes[k]; });
    return f;
  }


  function bindTube(track) {
    if (track.__packInteractBound) { return; }
    track.__packInteractBound = true;
    // Shift-click on a track segment selects it instead of opening the part.
    track.addEventListener('click', guard('tubeTrackClick', function (evt) {
      var seg = evt.target && evt.target.closest ? evt.target.closest('.stick-seg-part') : null;
      if (!seg || !evt.shiftKey) { return; }
      evt.stopPropagation();
      evt.preventDefault();
      var stick = tubeStick(track);
      selectTube(stick, findTubeEntry(stick, attr(seg, 'data-entry-index')));
    }), true);
    var stick = tubeStick(track);
    var again = selectedTube(stick);
    showTubeBar(stick, again);
    renderOrientationCard(again);
  }

  // ---- orientation card ----------------------------------------------------

  var PROFILE_NAMES = { round: 'Round Tube', rect: 'Rect / Square HSS', angle: 'Angle Iron', channel: 'Channel', ibeam: 'I-Beam' };

  function normalizeProfileKind(profile) {
    var p = String(profile || '').toLowerCase();
    if (p.indexOf('round') >= 0) { return 'round'; }
    if (p.indexOf('rect') >= 0 || p.indexOf('hss') >= 0) { return 'rect'; }
    if (p.indexOf('angle') >= 0) { return 'angle'; }
    if (p.indexOf('channel') >= 0) { return 'channel'; }
    if (p.indexOf('ibeam') >= 0 || p.indexOf('i_beam') >= 0 || p.indexOf('i-beam') >= 0) { return 'ibeam'; }
    return 'round';
  }

  function parseProfileDimensions(text) {
    var nums = (String(text || '').match(/\d+(?:\.\d+)?/g) || []).map(Number);
    var a = nums.length > 0 && nums[0] > 0 ? nums[0] : 50;
    var b = nums.length > 1 ? (nums[1] > 0 ? nums[1] : 50) : a;
    return [a, b];
  }

  function describeUpFace(kind, rollDeg, position) {
    var r = normalizeAngleDeg(rollDeg);
    var up = normalizeAngleDeg(-r);
    var rolled = r > 0.5;
    var text;
    if (kind === 'round') {
      text = rolled ? 'Rolled +' + Math.round(r) + '° (' + Math.round(up) % 360 + '° UP)' : '0° Top (Torch Side)';
    } else {
      var names = ['Top (0°)', 'Right (90°)', 'Bottom (180°)', 'Left (270°)'];
      var quarter = Math.round(up / 90) % 4;
      var off = Math.abs(up - quarter * 90);
      var label = Math.min(off, 360 - off) <= 1 ? names[quarter] : Math.round(up) + '°';
      text = rolled ? 'Rolled +' + Math.round(r) + '° → ' + label + ' UP' : label + ' facing torch';
    }
    return (position !== undefined && position !== null ? '#' + position + ' ' : 'UP (A=0°): ') + text;
  }

  function n2(v) { return String(round(Number(v) || 0, 2)); }

  // SVG markup of the section card. Only numbers and fixed labels go in.
  function buildCrossSectionSvgMarkup(kind, dims, rollDeg, seam) {
    var CX = 56;
    var CY = 60;
    var R = 26;
    var WALL = 5.5;
    var d = Array.isArray(dims) ? dims : parseProfileDimensions(dims);
    var aspect = Math.min(2.2, Math.max(0.45, d[0] / d[1]));
    var w = aspect >= 1 ? 2 * R : 2 * R * aspect;
    var h = aspect >= 1 ? 2 * R / aspect : 2 * R;
    var x0 = CX - w / 2;
    var y0 = CY - h / 2;
    var shape;
    if (kind === 'round') {
      shape = '<circle cx="' + CX + '" cy="' + CY + '" r="' + R + '" fill="#94a3b8" stroke="#334155"/>' +
        '<circle cx="' + CX + '" cy="' + CY + '" r="' + n2(R - WALL) + '" fill="#f8fafc" stroke="#334155"/>';
    } else if (kind === 'rect') {
      shape = '<rect x="' + n2(x0) + '" y="' + n2(y0) + '" width="' + n2(w) + '" height="' + n2(h) + '" rx="3" fill="#94a3b8" stroke="#334155"/>' +
        '<rect x="' + n2(x0 + WALL) + '" y="' + n2(y0 + WALL) + '" width="' + n2(w - 2 * WALL) + '" height="' + n2(h - 2 * WALL) + '" fill="#f8fafc" stroke="#334155"/>';
    } else {
      var pts;
      if (kind === 'angle') {
        pts = [[x0, y0], [x0 + WALL, y0], [x0 + WALL, y0 + h - WALL], [x0 + w, y0 + h - WALL], [x0 + w, y0 + h], [x0, y0 + h]];
      } else if (kind === 'channel') {
        pts = [[x0, y0], [x0 + w, y0], [x0 + w, y0 + WALL], [x0 + WALL, y0 + WALL], [x0 + WALL, y0 + h - WALL], [x0 + w, y0 + h - WALL], [x0 + w, y0 + h], [x0, y0 + h]];
      } else {
        var cx0 = CX - WALL / 2;
        pts = [[x0, y0], [x0 + w, y0], [x0 + w, y0 + WALL], [cx0 + WALL, y0 + WALL], [cx0 + WALL, y0 + h - WALL], [x0 + w, y0 + h - WALL],
          [x0 + w, y0 + h], [x0, y0 + h], [x0, y0 + h - WALL], [cx0, y0 + h - WALL], [cx0, y0 + WALL], [x0, y0 + WALL]];
      }
      shape = '<polygon points="' + pts.map(function (p) { return n2(p[0]) + ',' + n2(p[1]); }).join(' ') + '" fill="#94a3b8" stroke="#334155"/>';
    }
    var seamMarks = '';
    if (seam && (kind === 'round' || kind === 'rect')) {
      var a = normalizeAngleDeg(seam.angleDeg);
      var rad = (a - 90) * Math.PI / 180;
      var sx = CX + R * Math.cos(rad);
      var sy = CY + R * Math.sin(rad);
      var color = seam.avoid ? '#16a34a' : '#f59e0b';
      if (seam.avoid) {
        var arcR = R + 4;
        var a0 = (a - 15 - 90) * Math.PI / 180;
        var a1 = (a + 15 - 90) * Math.PI / 180;
        seamMarks += '<path class="seam-avoid-arc" d="M' + n2(CX + arcR * Math.cos(a0)) + ',' + n2(CY + arcR * Math.sin(a0)) +
          ' A' + arcR + ',' + arcR + ' 0 0 1 ' + n2(CX + arcR * Math.cos(a1)) + ',' + n2(CY + arcR * Math.sin(a1)) +
          '" fill="none" stroke="' + color + '" stroke-width="2.5"/>';
      }
      seamMarks += '<circle class="seam-mark" cx="' + n2(sx) + '" cy="' + n2(sy) + '" r="3.5" fill="' + color + '" stroke="#111827" stroke-width="0.8"/>';
    }
    var roll = normalizeAngleDeg(rollDeg);
    return '<g class="orientation-torch"><path d="M52,4 L60,4 L56,16 Z" fill="#ef4444"/>' +
      '<text x="66" y="12" font-size="8" fill="#111827">0° UP</text></g>' +
      '<text x="106" y="63" font-size="7" text-anchor="end" fill="#475569">90°</text>' +
      '<text x="56" y="110" font-size="7" text-anchor="middle" fill="#475569">180°</text>' +
      '<text x="6" y="63" font-size="7" fill="#475569">270°</text>' +
      '<g class="orientation-body" transform="rotate(' + n2(roll) + ' ' + CX + ' ' + CY + ')">' + shape + seamMarks + '</g>';
  }

  function seamSettings(card) {
    var angleInput = byId('weld-seam-angle-deg-input');
    var avoidInput = byId('avoid-round-weld-seam-input');
    var angle = toNumber(angleInput ? angleInput.value : attr(card, 'data-weld-seam-angle-deg'));
    return {
      angleDeg: isFinite(angle) ? angle : 90,
      avoid: avoidInput ? !!avoidInput.checked : isTrue(attr(card, 'data-avoid-weld-seam'))
    };
  }

  function renderOrientationCard(entry) {
    var card = byId('stick-profile-orientation-card');
    if (!card) { return; }
    var kind = normalizeProfileKind(attr(card, 'data-profile'));
    var dims = parseProfileDimensions(attr(card, 'data-dimensions'));
    var seam = seamSettings(card);
    var svg = byId('stick-orientation-section');
    if (svg) {
      svg.setAttribute('viewBox', '0 0 112 112');
      svg.innerHTML = buildCrossSectionSvgMarkup(kind, dims, entry ? entry.roll : 0, seam);
    }
    var face = byId('stick-orientation-torch-face');
    if (face) { face.textContent = PROFILE_NAMES[kind] + ' · ' + describeUpFace(kind, entry ? entry.roll : 0, entry ? entry.position + 1 : null); }
    var row = card.querySelector('.orientation-seam-row');
    if (row) {
      var badge = row.querySelector('.orientation-seam-badge');
      if (!badge) {
        badge = doc.createElement('span');
        badge.className = 'orientation-seam-badge';
        row.insertBefore(badge, row.firstChild);
      }
      badge.textContent = (seam.avoid ? 'ERW Avoid ON' : 'ERW Avoid OFF') + ' • Seam @ ' + Math.round(seam.angleDeg) + '°';
      toggleClass(badge, 'is-on', seam.avoid);
      Array.prototype.forEach.call(row.querySelectorAll('[data-weld-seam-angle]'), function (b) {
        var on = Number(b.getAttribute('data-weld-seam-angle')) === Math.round(normalizeAngleDeg(seam.angleDeg));
        toggleClass(b, 'is-active', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
      });
      var box = row.querySelector('[data-avoid-weld-seam]');
      if (box) { box.checked = seam.avoid; }
    }
  }

  // Keeps the settings form's own fields in step, so that a later submit of
  // the form does not put the old seam back.
  function mirrorSettingsForm(name, value) {
    var el = doc.querySelector('form [name="' + name + '"]:not([type="hidden"])');
    if (!el) { return; }
    if (el.type === 'checkbox') { el.checked = !!value; } else { el.value = String(value); }
  }

  function syncWeldSeamSetting(change) {
    var card = byId('stick-profile-orientation-card');
    var c = change || {};
    if (card) {
      if (c.weld_seam_angle_deg !== undefined) { card.setAttribute('data-weld-seam-angle-deg', String(c.weld_seam_angle_deg)); }
      if (c.avoid_round_weld_seam !== undefined) { card.setAttribute('data-avoid-weld-seam', c.avoid_round_weld_seam ? 'true' : 'false'); }
    }
    var angleInput = byId('weld-seam-angle-deg-input');
    var avoidInput = byId('avoid-round-weld-seam-input');
    var form = (angleInput && angleInput.form) || (avoidInput && avoidInput.form);
    if (form) {
      if (angleInput && c.weld_seam_angle_deg !== undefined) { angleInput.value = String(c.weld_seam_angle_deg); }
      if (avoidInput && c.avoid_round_weld_seam !== undefined) { avoidInput.checked = !!c.avoid_round_weld_seam; }
      renderOrientationCard(currentTubeSelection());
      if (typeof form.requestSubmit === 'function') { form.requestSubmit(); } else { form.submit(); }
      return Promise.resolve(true);
    }
    var pid = seamProcessId(card);
    renderOrientationCard(currentTubeSelection());
    if (!pid) { return Promise.resolve(false); }
    var sent = state.seamSent[pid] || (state.seamSent[pid] = {});
    Object.keys(c).forEach(function (k) { sent[k] = c[k]; });
    return Promise.resolve().then(function () {
      return win.fetch('/process/' + encodeURIComponent(pid) + '/settings', {
        method: 'PUT',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify(c)
      });
    }).then(function (res) {
      return res.text().then(function (text) {
        if (!res.ok) {
          forgetSeam(pid, c);
          showStatus('Failed to update the weld seam: ' + replyText(text, res.status), true);
          return false;
        }
        Object.keys(c).forEach(function (k) { mirrorSettingsForm(k, c[k]); });
        actions.call('scheduleCompileCurrentGCode');
        return true;
      });
    }).catch(function (err) {
      forgetSeam(pid, c);
      capture(err, 'syncWeldSeamSetting');
      showStatus('Failed to update the weld seam: ' + (err && err.message ? err.message : String(err)), true);
      return false;
    });
  }

  function seamProcessId(card) {
    return attr(card, 'data-process-id') || attr(byId('stick-track'), 'data-process-id') || page.processId();
  }

  function forgetSeam(pid, change) {
    var sent = state.seamSent[pid];
    if (!sent) { return; }
    Object.keys(change).forEach(function (k) { if (sent[k] === change[k]) { delete sent[k]; } });
  }

  // A pack answer to a request sent before a seam change still carries the
  // old seam in its card; the change the user made is kept until a card
  // that agrees with it arrives.
  function keepSentSeam(card) {
    var sent = state.seamSent[seamProcessId(card)];
    if (!sent) { return; }
    var attrs = { weld_seam_angle_deg: 'data-weld-seam-angle-deg', avoid_round_weld_seam: 'data-avoid-weld-seam' };
    Object.keys(sent).forEach(function (k) {
      var want = k === 'avoid_round_weld_seam' ? (sent[k] ? 'true' : 'false') : String(sent[k]);
      var name = attrs[k];
      if (!name) { return; }
      var have = attr(card, name);
      var same = k === 'avoid_round_weld_seam' ? have === want : toNumber(have) === toNumber(want);
      if (same) { delete sent[k]; } else { card.setAttribute(name, want); }
    });
  }

  function currentTubeSelection() {
    var track = byId('stick-track');
    return track ? selectedTube(tubeStick(track)) : null;
  }

  // ---- binding -------------------------------------------------------------

  // ---- the panel's controls -------------------------------------------------

  function currentFlat() {
    var wrap = byId('flat-sheet-svg-wrap');
    return wrap ? flatSheet(wrap) : null;
  }

  function currentTube() {
    var track = byId('stick-track');
    return track ? tubeStick(track) : null;
  }

  // fn(sheet, entry, ...args) for the part selected on the flat sheet.
  function withFlatSelection(fn) {
    return function () {
      var s = currentFlat();
      var entry = s ? selectedFlat(s) : null;
      if (!entry) { return null; }
      return fn.apply(null, [s, entry].concat(Array.prototype.slice.call(arguments)));
    };
  }

  // fn(stick, entry, ...args) for the piece selected on the tube stick.
  function withTubeSelection(fn) {
    return function () {
      var stick = currentTube();
      var entry = stick ? selectedTube(stick) : null;
      if (!entry) { return null; }
      return fn.apply(null, [stick, entry].concat(Array.prototype.slice.call(arguments)));
    };
  }

  function setPackFlatMode(mode) {
    var s = currentFlat();
    if (s && mode) { setFlatMode(s, mode); }
  }

  function closePackTransform() {
    var s = currentFlat();
    if (s) { selectFlat(s, null); }
  }

  var rotatePackPart = withFlatSelection(function (s, entry, rotate, evt) {
    var delta = Number(rotate);
    var next = Math.abs(delta) === 90
      ? normalizeAngleDeg(entry.rotation + delta)
      : snapAngleDeg(entry.rotation + delta, state.snap, SNAP_STEP_DEG, !!(evt && evt.shiftKey));
    return sendOverride(s.pid, s.stick, transformFields(entry, { manual_rotation: next }));
  });

  var flipPackPart = withFlatSelection(function (s, entry, axis) {
    if (axis === 'x') { return sendOverride(s.pid, s.stick, transformFields(entry, { is_flipped_x: !entry.flipX })); }
    if (axis === 'y') { return sendOverride(s.pid, s.stick, transformFields(entry, { is_flipped_y: !entry.flipY })); }
    return null;
  });

  var inspectFlatSelection = withFlatSelection(function (s, entry) { inspect(entry.solidId); });

  // X, Y or the angle typed into the transform bar.
  var applyPackTransformInput = withFlatSelection(function (s, entry, input) {
    // A field that leaves the page with the old panel still reports its
    // change; the new panel has sent it already.
    if (input && input.isConnected === false) { return null; }
    var x = fromDisplay(byId('pack-transform-x') && byId('pack-transform-x').value);
    var y = fromDisplay(byId('pack-transform-y') && byId('pack-transform-y').value);
    if (!isFinite(x) || !isFinite(y)) {
      showStatus('Type a number for X and Y.', true);
      showTransformBar(s, entry);
      return null;
    }
    var typedRot = toNumber(byId('pack-transform-rot') && byId('pack-transform-rot').value);
    var rot = snapAngleDeg(isFinite(typedRot) ? typedRot : entry.rotation, state.snap, SNAP_STEP_DEG, false);
    return sendOverride(s.pid, s.stick, transformFields(entry, { manual_x: round(x, 2), manual_y: round(y, 2), manual_rotation: rot }));
  });

  function setPackTransformSnap(checked) { state.snap = !!checked; }

  function selectTubePiece(entryIndex) {
    var stick = currentTube();
    if (stick) { selectTube(stick, findTubeEntry(stick, entryIndex)); }
  }

  function placeTubeEntry(entryIndex) {
    var stick = currentTube();
    var entry = stick ? findTubeEntry(stick, entryIndex) : null;
    return entry ? sendOverride(stick.pid, stick.stick, tubeFields(entry, { inter_part_gap_mm: stick.spacing })) : null;
  }

  function closeTubeSelection() {
    var stick = currentTube();
    if (stick) { selectTube(stick, null); }
  }

  function sendTube(stick, entry, changes) { return sendOverride(stick.pid, stick.stick, tubeFields(entry, changes)); }

  var inspectTubeSelection = withTubeSelection(function (stick, entry) { inspect(entry.solidId); });
  // The selection stays with the piece, whether the move is taken or not.
  var moveTubePiece = withTubeSelection(function (stick, entry, by) {
    return sendTube(stick, entry, { stick_order_index: entry.position + Number(by) });
  });
  var flipTubePieceEnd = withTubeSelection(function (stick, entry) { return sendTube(stick, entry, { is_flipped_x: !entry.flipX }); });
  var rollTubePiece = withTubeSelection(function (stick, entry, by) {
    return sendTube(stick, entry, { roll_offset_deg: normalizeAngleDeg(entry.roll + Number(by)) });
  });
  var nudgeTubeGap = withTubeSelection(function (stick, entry, by) {
    return sendTube(stick, entry, { inter_part_gap_mm: round(Math.max(0, entry.gap + Number(by) * GAP_STEP_MM), 3) });
  });
  var placeTubeSelection = withTubeSelection(function (stick, entry) { return sendTube(stick, entry, { inter_part_gap_mm: stick.spacing }); });

  var applyTubeGapInput = withTubeSelection(function (stick, entry, input) {
    if (input && input.isConnected === false) { return null; }
    var mm = fromDisplay(input ? input.value : '');
    if (!isFinite(mm)) {
      showStatus('Type a number for the gap.', true);
      showTubeBar(stick, entry);
      return null;
    }
    return sendTube(stick, entry, { inter_part_gap_mm: round(Math.max(0, mm), 3) });
  });

  function setWeldSeamAngle(angle) { return syncWeldSeamSetting({ weld_seam_angle_deg: Number(angle) }); }
  function setAvoidWeldSeam(checked) { return syncWeldSeamSetting({ avoid_round_weld_seam: !!checked }); }

  function resetPackLayout() {
    var panel = byId('pack-panel');
    if (!panel) { return null; }
    return persistPackUpdate(attr(panel, 'data-process-id') || '', Number(attr(panel, 'data-active-stick')) || 0, buildResetLayoutPayload());
  }

  actions.register('setPackFlatMode', setPackFlatMode, ['packMode']);
  actions.register('closePackTransform', closePackTransform, []);
  actions.register('rotatePackPart', rotatePackPart, ['rotate', '@event']);
  actions.register('flipPackPart', flipPackPart, ['flip']);
  actions.register('inspectFlatSelection', inspectFlatSelection, []);
  actions.register('applyPackTransformInput', applyPackTransformInput, ['@el']);
  actions.register('setPackTransformSnap', setPackTransformSnap, ['@checked']);
  actions.register('selectTubePiece', selectTubePiece, ['entryIndex']);
  actions.register('placeTubeEntry', placeTubeEntry, ['placeEntry']);
  actions.register('closeTubeSelection', closeTubeSelection, []);
  actions.register('inspectTubeSelection', inspectTubeSelection, []);
  actions.register('moveTubePiece', moveTubePiece, ['move']);
  actions.register('flipTubePieceEnd', flipTubePieceEnd, []);
  actions.register('rollTubePiece', rollTubePiece, ['roll']);
  actions.register('nudgeTubeGap', nudgeTubeGap, ['gap']);
  actions.register('placeTubeSelection', placeTubeSelection, []);
  actions.register('applyTubeGapInput', applyTubeGapInput, ['@el']);
  actions.register('setWeldSeamAngle', setWeldSeamAngle, ['weldSeamAngle']);
  actions.register('setAvoidWeldSeam', setAvoidWeldSeam, ['@checked']);
  actions.register('resetPackLayout', resetPackLayout, []);

  function initPackInteractiveControls() {
    if (!byId('pack-panel')) { return; }
    var card = byId('stick-profile-orientation-card');
    if (card) { keepSentSeam(card); }
    var wrap = byId('flat-sheet-svg-wrap');
    if (wrap) { bindFlatSheet(wrap); }
    var track = byId('stick-track');
    if (track) { bindTube(track); }
    if (card && !track) { renderOrientationCard(null); }
  }

  var api = {
    persistPackUpdate: persistPackUpdate,
    buildEntryOverridePayload: buildEntryOverridePayload,
    buildResetLayoutPayload: buildResetLayoutPayload,
    swapPackPanelHtml: swapPackPanelHtml,
    initPackInteractiveControls: guard('initPackInteractiveControls', initPackInteractiveControls),
    syncWeldSeamSetting: syncWeldSeamSetting,
    normalizeAngleDeg: normalizeAngleDeg,
    snapAngleDeg: snapAngleDeg,
    computePolygonBBox: computePolygonBBox,
    buildRectPolygon: buildRectPolygon,
    transformPolygon2D: transformPolygon2D,
    polygonsCollideOrWithinSpacing: polygonsCollideOrWithinSpacing,
    isPartOutOfSheetBounds: isPartOutOfSheetBounds,
    evaluateSheetPartState: evaluateSheetPartState,
    normalizeProfileKind: normalizeProfileKind,
    parseProfileDimensions: parseProfileDimensions,
    describeUpFace: describeUpFace,
    buildCrossSectionSvgMarkup: buildCrossSectionSvgMarkup,
    getState: function () { return state; },
    // The page's mouse listeners reach the latest copy of this script.
    _onMouseMove: guard('flatMouseMove', onFlatMouseMove),
    _onMouseUp: guard('flatMouseUp', onFlatMouseUp),
    _refreshBars: refreshBars
  };
  win.SpindrakePackInteract = api;
  ['transformPolygon2D', 'polygonsCollideOrWithinSpacing', 'isPartOutOfSheetBounds', 'snapAngleDeg',
    'initPackInteractiveControls', 'swapPackPanelHtml'].forEach(function (name) { win[name] = api[name]; });

  // One set of page listeners however often the session page is swapped in.
  // The panel script wires each panel that is swapped in (initPackPanel).
  if (doc && typeof doc.addEventListener === 'function' && !page.get('packInteractListeners')) {
    page.set('packInteractListeners', true);
    win.addEventListener('mousemove', function (evt) { win.SpindrakePackInteract._onMouseMove(evt); });
    win.addEventListener('mouseup', function (evt) { win.SpindrakePackInteract._onMouseUp(evt); });
    win.addEventListener('spindrake:units-changed', function () { win.SpindrakePackInteract._refreshBars(); });
  }

  // Shows the bars again in the new unit.
  function refreshBars() {
    try {
      var wrap = byId('flat-sheet-svg-wrap');
      if (wrap) {
        var sheet = flatSheet(wrap);
        var entry = selectedFlat(sheet);
        if (entry) { showTransformBar(sheet, entry); }
      }
      var track = byId('stick-track');
      if (track) {
        var stick = tubeStick(track);
        var sel = selectedTube(stick);
        if (sel) { showTubeBar(stick, sel); }
      }
    } catch (err) { capture(err, 'refreshBars'); }
  }

  actions.register('initPackInteractiveControls', api.initPackInteractiveControls, []);
  return api;
});
