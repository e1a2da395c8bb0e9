// FrameSvgRender (drawing part): the frame designer's 2D sketch canvas. The
// view transform between the active sketch's plane (millimetres, y up) and
// the screen, snapping, and the canvas drawing as a tree for
// SpindrakeSvgTree. Pure: it reads the frame and a view description and
// changes neither.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var MM_PER_INCH = 25.4;
  var MIN_W = 240;
  var MIN_H = 200;
  var DEFAULT_CAMERA = { cx: 600, cy: 400, scale: 0.35 };
  var FIT_PAD_PX = 90;
  var FIT_MIN_SPAN = 200;
  var FIT_SCALE = [0.03, 4.0];
  var ZOOM_SCALE = [0.03, 5.0];
  var ZOOM_STEP = 1.14;
  var SNAP = { endpoint: 14, midpoint: 11, segment: 10, orthoDeg: 8, orthoMinMm: 5, segmentT: [0.04, 0.96] };
  var PALETTE = ['#58a6ff', '#39c5cf', '#f59e0b', '#a78bfa', '#34d399', '#fb7185'];
  var ARC_RADIUS = 26;
  var ARC_LABEL = 44;
  var BASE_ID = 'sk1';

  function model() { return win.FrameSvgRender || {}; }
  function tree() { return win.SpindrakeSvgTree; }

  var num = win.SpindrakeDomKit.num;
  var fixed = win.SpindrakeDomKit.fixed;

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  function lengthLabel(mm, units) {
    return units === 'in' ? fixed(mm / MM_PER_INCH, 2) + '"' : fixed(mm, 1) + ' mm';
  }

  function indexById(list) {
    var map = Object.create(null);
    (list || []).forEach(function (x) { if (x && x.id !== undefined && !(x.id in map)) { map[x.id] = x; } });
    return map;
  }

  function ownerOf(x) { return x && x.sketchId ? x.sketchId : BASE_ID; }

  // ---- view transform ----

  function viewSize(w, h) {
    return { w: Math.max(MIN_W, num(w, MIN_W)), h: Math.max(MIN_H, num(h, MIN_H)) };
  }

  function worldToScreen(camera, size, p) {
    var s = viewSize(size && size.w, size && size.h);
    return { x: s.w / 2 + (p.x - camera.cx) * camera.scale, y: s.h / 2 - (p.y - camera.cy) * camera.scale };
  }

  function screenToWorld(camera, size, q) {
    var s = viewSize(size && size.w, size && size.h);
    return { x: camera.cx + (q.x - s.w / 2) / camera.scale, y: camera.cy - (q.y - s.h / 2) / camera.scale };
  }

  // Zooms about the pointer: the plane point under it stays under it.
  function zoomCamera(camera, size, pointer, steps) {
    var before = screenToWorld(camera, size, pointer);
    var scale = clamp(camera.scale * Math.pow(ZOOM_STEP, steps), ZOOM_SCALE[0], ZOOM_SCALE[1]);
    var s = viewSize(size && size.w, size && size.h);
    return { cx: before.x - (pointer.x - s.w / 2) / scale, cy: before.y + (pointer.y - s.h / 2) / scale, scale: scale };
  }

  function activeSketch(frame) {
    var M = model();
    var s = typeof M.getSketchById === 'function' ? M.getSketchById(frame, frame.activeSketchId) : null;
    return s || { id: BASE_ID };
  }

  function planePoint(sketch, node) {
    var M = model();
    if (typeof M.projectWorldToSketch2D === 'function') {
      var p = M.projectWorldToSketch2D(sketch, node);
      return { x: p.u, y: p.v, w: p.w };
    }
    return { x: num(node.x, 0), y: num(node.y, 0), w: num(node.z, 0) };
  }

  // The nodes and members the active sketch shows and snaps to: its own
  // and, for a child sketch, the anchor axis it rotates about.
  function visibleSet(frame) {
    var M = model();
    var sketch = activeSketch(frame);
    var anchorNodes = sketch.id !== BASE_ID && typeof M.getSketchAnchorNodes === 'function' ? M.getSketchAnchorNodes(frame, sketch.id) : [];
    var anchorSegs = sketch.id !== BASE_ID && typeof M.getSketchAnchorSegments === 'function' ? M.getSketchAnchorSegments(frame, sketch.id) : [];
    var anchorNodeIds = Object.create(null);
    anchorNodes.forEach(function (n) { anchorNodeIds[n.id] = true; });
    var anchorMemberIds = Object.create(null);
    anchorSegs.forEach(function (m) { anchorMemberIds[m.id] = true; });
    var nodes = (frame.nodes || []).filter(function (n) { return ownerOf(n) === sketch.id || anchorNodeIds[n.id]; });
    var members = (frame.members || []).filter(function (m) { return ownerOf(m) === sketch.id || anchorMemberIds[m.id]; });
    return { sketch: sketch, nodes: nodes, members: members, anchorNodeIds: anchorNodeIds, anchorMemberIds: anchorMemberIds };
  }

  function fitCamera(frame, size) {
    var vis = visibleSet(frame || {});
    var s = viewSize(size && size.w, size && size.h);
    if (!vis.nodes.length) { return { cx: DEFAULT_CAMERA.cx, cy: DEFAULT_CAMERA.cy, scale: DEFAULT_CAMERA.scale }; }
    var minX = Infinity;
    var maxX = -Infinity;
    var minY = Infinity;
    var maxY = -Infinity;
    vis.nodes.forEach(function (n) {
      var p = planePoint(vis.sketch, n);
      minX = Math.min(minX, p.x);
      maxX = Math.max(maxX, p.x);
      minY = Math.min(minY, p.y);
      maxY = Math.max(maxY, p.y);
    });
    if (vis.sketch.id !== BASE_ID && maxY - minY < 400) {
      minY = Math.min(minY, -250);
      maxY = Math.max(maxY, 650);
    }
    var grow = function (lo, hi) {
      var span = hi - lo;
      if (span >= FIT_MIN_SPAN) { return [lo, hi]; }
      var mid = (lo + hi) / 2;
      return [mid - FIT_MIN_SPAN / 2, mid + FIT_MIN_SPAN / 2];
    };
    var xs = grow(minX, maxX);
    var ys = grow(minY, maxY);
    var scale = Math.min((s.w - 2 * FIT_PAD_PX) / (xs[1] - xs[0]), (s.h - 2 * FIT_PAD_PX) / (ys[1] - ys[0]));
    return { cx: (xs[0] + xs[1]) / 2, cy: (ys[0] + ys[1]) / 2, scale: clamp(isFinite(scale) && scale > 0 ? scale : FIT_SCALE[0], FIT_SCALE[0], FIT_SCALE[1]) };
  }

  // ---- snapping ----

  function memberEnds(vis, nodeById, m) {
    var a = nodeById[m.start_node];
    var b = nodeById[m.end_node];
    if (!a || !b) { return null; }
    return { a: planePoint(vis.sketch, a), b: planePoint(vis.sketch, b) };
  }

  // opts: { screen {x, y}, camera, size {w, h}, units, snapGrid, snapOrtho,
  //         drawStart {x, y} (plane point of a line being drawn), excludeNodeIds }
  function computeSnapPoint(frame, opts) {
    var o = opts || {};
    var f = frame || {};
    var camera = o.camera || DEFAULT_CAMERA;
    var size = o.size || { w: MIN_W, h: MIN_H };
    var vis = visibleSet(f);
    var nodeById = indexById(f.nodes);
    var excluded = Object.create(null);
    (o.excludeNodeIds || []).forEach(function (id) { excluded[id] = true; });
    var q = o.screen || { x: 0, y: 0 };
    var toScreen = function (p) { return worldToScreen(camera, size, p); };
    var dist = function (a, b) { return Math.hypot(a.x - b.x, a.y - b.y); };
    var snap = function (type, p, extra) {
      var out = { type: type, x: p.x, y: p.y, screen: toScreen(p), nodeId: null, memberId: null, t: null };
      Object.keys(extra || {}).forEach(function (k) { out[k] = extra[k]; });
      return out;
    };

    var best = null;
    vis.nodes.forEach(function (n) {
      if (excluded[n.id]) { return; }
      var p = planePoint(vis.sketch, n);
      var d = dist(toScreen(p), q);
      if (d <= SNAP.endpoint && (!best || d < best.d)) { best = { d: d, p: p, id: n.id }; }
    });
    if (best) { return snap('endpoint', { x: best.p.x, y: best.p.y }, { nodeId: best.id }); }

    var lines = [];
    vis.members.forEach(function (m) {
      var e = memberEnds(vis, nodeById, m);
      if (e) { lines.push({ m: m, a: e.a, b: e.b }); }
    });
    lines.forEach(function (l) {
      var mid = { x: (l.a.x + l.b.x) / 2, y: (l.a.y + l.b.y) / 2 };
      var d = dist(toScreen(mid), q);
      if (d <= SNAP.midpoint && (!best || d < best.d)) { best = { d: d, p: mid, id: l.m.id, t: 0.5 }; }
    });
    if (best) { return snap('midpoint', best.p, { memberId: best.id, t: 0.5 }); }

    var pw = screenToWorld(camera, size, q);
    lines.forEach(function (l) {
      var dx = l.b.x - l.a.x;
      var dy = l.b.y - l.a.y;
      var len2 = dx * dx + dy * dy;
      if (len2 < 1e-9) { return; }
      var t = ((pw.x - l.a.x) * dx + (pw.y - l.a.y) * dy) / len2;
      if (t <= SNAP.segmentT[0] || t >= SNAP.segmentT[1]) { return; }
      var p = { x: l.a.x + dx * t, y: l.a.y + dy * t };
      var d = dist(toScreen(p), q);
      if (d <= SNAP.segment && (!best || d < best.d)) { best = { d: d, p: p, id: l.m.id, t: t }; }
    });
    if (best) { return snap('segment', best.p, { memberId: best.id, t: best.t }); }

    if (o.snapOrtho && o.drawStart) {
      var sx = pw.x - o.drawStart.x;
      var sy = pw.y - o.drawStart.y;
      var len = Math.hypot(sx, sy);
      if (len > SNAP.orthoMinMm) {
        var ang = Math.atan2(sy, sx) * 180 / Math.PI;
        var nearest = Math.round(ang / 45) * 45;
        if (Math.abs(ang - nearest) <= SNAP.orthoDeg) {
          var r = nearest * Math.PI / 180;
          var along = sx * Math.cos(r) + sy * Math.sin(r);
          var op = { x: o.drawStart.x + along * Math.cos(r), y: o.drawStart.y + along * Math.sin(r) };
          return snap('free', op, { ortho: true, angleDeg: nearest });
        }
      }
    }
    if (o.snapGrid) {
      var step = o.units === 'in' ? MM_PER_INCH : 50;
      return snap('grid', { x: Math.round(pw.x / step) * step, y: Math.round(pw.y / step) * step });
    }
    return snap('free', pw);
  }

  // ---- drawing helpers ----

  function sizeColours(members) {
    var order = [];
    (members || []).forEach(function (m) {
      var key = m.size_label || '';
      if (order.indexOf(key) < 0) { order.push(key); }
    });
    return function (label) {
      var i = order.indexOf(label || '');
      return PALETTE[(i < 0 ? 0 : i) % PALETTE.length];
    };
  }

  function unit(dx, dy) {
    var n = Math.hypot(dx, dy);
    return n > 1e-9 ? { x: dx / n, y: dy / n } : { x: 1, y: 0 };
  }

  // An angle mark at a screen vertex between two screen directions (unit
  // vectors): the arc path the short way round and where its label goes.
  function computeAngleArcScreen(vertex, dirA, dirB, radius, labelRadius) {
    var r = num(radius, ARC_RADIUS);
    var lr = num(labelRadius, ARC_LABEL);
    var a = unit(dirA.x, dirA.y);
    var b = unit(dirB.x, dirB.y);
    var start = { x: vertex.x + a.x * r, y: vertex.y + a.y * r };
    var end = { x: vertex.x + b.x * r, y: vertex.y + b.y * r };
    var crossZ = a.x * b.y - a.y * b.x;
    var mid = unit(a.x + b.x, a.y + b.y);
    if (Math.hypot(a.x + b.x, a.y + b.y) < 1e-6) { mid = { x: -a.y, y: a.x }; }
    var sweep = crossZ > 0 ? 1 : 0;
    return {
      d: 'M' + start.x.toFixed(2) + ' ' + start.y.toFixed(2) + 'A' + r + ' ' + r + ' 0 0 ' + sweep + ' ' + end.x.toFixed(2) + ' ' + end.y.toFixed(2),
      start: start,
      end: end,
      label: { x: vertex.x + mid.x * lr, y: vertex.y + mid.y * lr }
    };
  }

  function lineIntersection(a0, a1, b0, b1) {
    var d1x = a1.x - a0.x;
    var d1y = a1.y - a0.y;
    var d2x = b1.x - b0.x;
    var d2y = b1.y - b0.y;
    var den = d1x * d2y - d1y * d2x;
    if (Math.abs(den) < 1e-9) { return null; }
    var t = ((b0.x - a0.x) * d2y - (b0.y - a0.y) * d2x) / den;
    return { x: a0.x + d1x * t, y: a0.y + d1y * t };
  }

  // ---- the canvas ----

  // view: { camera, size {w, h}, units, selectedMemberId, selectedNodeId,
  //         joints (records of computeJointBadges), drawStart, hover (snap),
  //         pickMemberId, tool }
  function render2DCanvasMarkup(frame, view) {
    var T = tree();
    if (!T) { return []; }
    var h = T.h;
    var tx = T.t;
    var f = frame || {};
    var v = view || {};
    var camera = v.camera || DEFAULT_CAMERA;
    var size = viewSize(v.size && v.size.w, v.size && v.size.h);
    var units = v.units === 'in' ? 'in' : 'mm';
    var vis = visibleSet(f);
    var sketch = vis.sketch;
    var nodeById = indexById(f.nodes);
    var memberById = indexById(f.members);
    var toS = function (p) { return worldToScreen(camera, size, p); };
    var nodeS = function (n) { return toS(planePoint(sketch, n)); };
    var out = [];

    // 1. Grid.
    var step = units === 'in' ? 6 * MM_PER_INCH : 100;
    while (step * camera.scale < 6) { step *= 2; }
    var tl = screenToWorld(camera, size, { x: 0, y: 0 });
    var br = screenToWorld(camera, size, { x: size.w, y: size.h });
    var d = '';
    for (var gx = Math.ceil(tl.x / step) * step; gx <= br.x; gx += step) {
      var sx = toS({ x: gx, y: 0 }).x.toFixed(1);
      d += 'M' + sx + ' 0V' + size.h;
    }
    for (var gy = Math.ceil(br.y / step) * step; gy <= tl.y; gy += step) {
      var sy = toS({ x: 0, y: gy }).y.toFixed(1);
      d += 'M0 ' + sy + 'H' + size.w;
    }
    var origin = toS({ x: 0, y: 0 });
    out.push(h('rect', { x: 0, y: 0, width: size.w, height: size.h, fill: '#0d1117', 'class': 'fd-bg' }));
    out.push(h('path', { d: d, stroke: '#1b2230', 'stroke-width': 1, fill: 'none', 'class': 'fd-grid' }));
    out.push(h('path', { d: 'M' + origin.x.toFixed(1) + ' 0V' + size.h + 'M0 ' + origin.y.toFixed(1) + 'H' + size.w,
      stroke: '#2d3a4f', 'stroke-width': 1.5, fill: 'none', 'class': 'fd-axes' }));

    // 2. Other sketches' members, projected, faint.
    (f.members || []).forEach(function (m) {
      if (ownerOf(m) === sketch.id || vis.anchorMemberIds[m.id]) { return; }
      var a = nodeById[m.start_node];
      var b = nodeById[m.end_node];
      if (!a || !b) { return; }
      var p = nodeS(a);
      var q = nodeS(b);
      out.push(h('line', { x1: p.x.toFixed(1), y1: p.y.toFixed(1), x2: q.x.toFixed(1), y2: q.y.toFixed(1), stroke: '#6e7681',
        'stroke-width': 1.5, 'stroke-dasharray': '6 5', opacity: 0.45, 'class': 'fd-other-member' }));
    });

    // 3. The rotation axis of a child sketch.
    if (sketch.id !== BASE_ID) {
      var left = toS({ x: tl.x, y: 0 });
      var right = toS({ x: br.x, y: 0 });
      out.push(h('line', { x1: left.x, y1: left.y.toFixed(1), x2: right.x, y2: right.y.toFixed(1), stroke: '#22d3ee', 'stroke-width': 2,
        'stroke-dasharray': '10 6', 'class': 'fd-rotation-axis' }));
      out.push(tx('text', { x: 12, y: (left.y - 8).toFixed(1), fill: '#22d3ee', 'font-size': 12, 'class': 'fd-rotation-label' },
        '\u27f3 Rotation Axis \u00b7 ' + Math.round(num(sketch.angleDeg, 0)) + '\u00b0 (v = 0)'));
    }

    // 4. Members of the active sketch (and its anchor line).
    var colour = sizeColours(f.members);
    var constraints = (f.constraints || []).filter(function (c) { return ownerOf(c) === sketch.id; });
    var lengthLocked = Object.create(null);
    var parallelMembers = Object.create(null);
    constraints.forEach(function (c) {
      if (c.type === 'length') { lengthLocked[c.memberId] = c; }
      if (c.type === 'parallel') { parallelMembers[c.memberA] = true; parallelMembers[c.memberB] = true; }
    });
    var memberShapes = [];
    var pills = [];
    vis.members.forEach(function (m) {
      var a = nodeById[m.start_node];
      var b = nodeById[m.end_node];
      if (!a || !b) { return; }
      var p = nodeS(a);
      var q = nodeS(b);
      var anchor = !!vis.anchorMemberIds[m.id];
      var thick = Math.max(4, num(m.od_mm, 0) || num(m.width_mm, 0) || 40) * camera.scale;
      thick = Math.max(4, thick);
      var selected = m.id === v.selectedMemberId || m.id === v.pickMemberId;
      var col = anchor ? '#22d3ee' : colour(m.size_label);
      memberShapes.push(h('g', { 'class': 'fd-member' + (selected ? ' is-selected' : '') + (anchor ? ' is-anchor' : ''), 'data-member-id': m.id }, [
        selected ? h('line', { x1: p.x.toFixed(1), y1: p.y.toFixed(1), x2: q.x.toFixed(1), y2: q.y.toFixed(1), stroke: '#ffffff',
          'stroke-width': (thick + 5).toFixed(1), 'stroke-linecap': 'round', opacity: 0.55 }) : null,
        h('line', { x1: p.x.toFixed(1), y1: p.y.toFixed(1), x2: q.x.toFixed(1), y2: q.y.toFixed(1), stroke: col,
          'stroke-width': thick.toFixed(1), 'stroke-linecap': 'round', opacity: anchor ? 0.7 : 0.9 }),
        h('line', { x1: p.x.toFixed(1), y1: p.y.toFixed(1), x2: q.x.toFixed(1), y2: q.y.toFixed(1), stroke: '#0d1117',
          'stroke-width': 1, 'stroke-dasharray': '8 4 2 4', opacity: 0.8 })
      ]));
      var pa = planePoint(sketch, a);
      var pb = planePoint(sketch, b);
      var length = Math.hypot(pb.x - pa.x, pb.y - pa.y);
      // Pills sit beside the line (above it, or right of an upright one)
      // so they never cover the nodes along it.
      var n = unit(-(q.y - p.y), q.x - p.x);
      if (n.y > 1e-9 || (Math.abs(n.y) <= 1e-9 && n.x < 0)) { n = { x: -n.x, y: -n.y }; }
      var locked = lengthLocked[m.id];
      var text = lengthLabel(length, units);
      var w = 10 + text.length * 6.4 + (locked ? 12 : 0);
      var off = thick / 2 + 6 + Math.abs(n.x) * w / 2 + Math.abs(n.y) * 9;
      var mx = (p.x + q.x) / 2 + n.x * off;
      var my = (p.y + q.y) / 2 + n.y * off;
      pills.push(h('g', { 'class': 'fd-pill' + (locked ? ' is-locked' : ''), 'data-pill-member': m.id,
        'data-constraint-id': locked ? locked.id : null }, [
        h('rect', { x: (mx - w / 2).toFixed(1), y: (my - 9).toFixed(1), width: w.toFixed(1), height: 18, rx: 9,
          fill: locked ? '#3b2f12' : '#161b22', stroke: locked ? '#f59e0b' : '#30363d' }),
        locked ? lockIcon(h, mx - w / 2 + 9, my, '#f59e0b') : null,
        tx('text', { x: (mx + (locked ? 6 : 0)).toFixed(1), y: (my + 4).toFixed(1), fill: '#e6edf3', 'font-size': 11, 'text-anchor': 'middle' }, text)
      ]));
      if (parallelMembers[m.id]) {
        var bx = (p.x + q.x) / 2 - n.x * off;
        var by = (p.y + q.y) / 2 - n.y * off;
        pills.push(tx('text', { x: bx.toFixed(1), y: (by + 5).toFixed(1), fill: '#a78bfa', 'font-size': 14,
          'text-anchor': 'middle', 'class': 'fd-parallel-badge' }, '\u2225'));
      }
    });
    out = out.concat(memberShapes, pills);

    // 5. Distance callouts.
    constraints.forEach(function (c) {
      if (c.type !== 'distance') { return; }
      var p;
      var q;
      if (c.memberA && c.memberB) {
        var A = memberById[c.memberA];
        var B = memberById[c.memberB];
        if (!A || !B || !nodeById[A.start_node] || !nodeById[A.end_node] || !nodeById[B.start_node] || !nodeById[B.end_node]) { return; }
        var ma = midpointS(nodeS(nodeById[A.start_node]), nodeS(nodeById[A.end_node]));
        var mb = midpointS(nodeS(nodeById[B.start_node]), nodeS(nodeById[B.end_node]));
        p = ma;
        q = mb;
      } else {
        var na = nodeById[c.nodeA];
        var nb = nodeById[c.nodeB];
        if (!na || !nb) { return; }
        p = nodeS(na);
        q = nodeS(nb);
      }
      var value = num(c.value_mm, 0);
      var label = c.label ? c.label + ': ' + lengthLabel(value, units) : '\u2195 ' + lengthLabel(value, units);
      var mx = (p.x + q.x) / 2;
      var my = (p.y + q.y) / 2;
      out.push(h('g', { 'class': 'fd-distance', 'data-constraint-id': c.id }, [
        h('line', { x1: p.x.toFixed(1), y1: p.y.toFixed(1), x2: q.x.toFixed(1), y2: q.y.toFixed(1), stroke: '#f59e0b', 'stroke-width': 1.2,
          'stroke-dasharray': '5 4' }),
        h('rect', { x: (mx - 4 - label.length * 3.3).toFixed(1), y: (my - 20).toFixed(1), width: (8 + label.length * 6.6).toFixed(1),
          height: 17, rx: 4, fill: '#1f1a0e', stroke: '#f59e0b' }),
        tx('text', { x: mx.toFixed(1), y: (my - 8).toFixed(1), fill: '#fbbf24', 'font-size': 11, 'text-anchor': 'middle' }, label)
      ]));
    });

    // 6. Angle arcs.
    constraints.forEach(function (c) {
      if (c.type !== 'angle') { return; }
      var A = memberById[c.memberA];
      var B = memberById[c.memberB];
      if (!A || !B) { return; }
      var ends = [A.start_node, A.end_node, B.start_node, B.end_node].map(function (id) { return nodeById[id]; });
      if (ends.some(function (n) { return !n; })) { return; }
      var s = ends.map(nodeS);
      var shared = c.nodeId && [A.start_node, A.end_node].indexOf(c.nodeId) >= 0 && [B.start_node, B.end_node].indexOf(c.nodeId) >= 0
        ? c.nodeId : [A.start_node, A.end_node].filter(function (id) { return id === B.start_node || id === B.end_node; })[0];
      var vertex;
      var guides = [];
      var farA;
      var farB;
      if (shared) {
        vertex = nodeS(nodeById[shared]);
        farA = nodeS(nodeById[A.start_node === shared ? A.end_node : A.start_node]);
        farB = nodeS(nodeById[B.start_node === shared ? B.end_node : B.start_node]);
      } else {
        vertex = lineIntersection(s[0], s[1], s[2], s[3]);
        if (!vertex) { return; }
        farA = midpointS(s[0], s[1]);
        farB = midpointS(s[2], s[3]);
        [[s[0], s[1]], [s[2], s[3]]].forEach(function (pair) {
          var near = Math.hypot(pair[0].x - vertex.x, pair[0].y - vertex.y) < Math.hypot(pair[1].x - vertex.x, pair[1].y - vertex.y) ? pair[0] : pair[1];
          guides.push(h('line', { x1: vertex.x.toFixed(1), y1: vertex.y.toFixed(1), x2: near.x.toFixed(1), y2: near.y.toFixed(1),
            stroke: '#a78bfa', 'stroke-width': 1, 'stroke-dasharray': '3 4', opacity: 0.7 }));
        });
      }
      var arc = computeAngleArcScreen(vertex, { x: farA.x - vertex.x, y: farA.y - vertex.y }, { x: farB.x - vertex.x, y: farB.y - vertex.y });
      out.push(h('g', { 'class': 'fd-angle', 'data-constraint-id': c.id }, guides.concat([
        h('path', { d: arc.d, stroke: '#a78bfa', 'stroke-width': 1.6, fill: 'none' }),
        tx('text', { x: arc.label.x.toFixed(1), y: (arc.label.y + 4).toFixed(1), fill: '#c4b5fd', 'font-size': 12, 'text-anchor': 'middle',
          'class': 'fd-angle-label' }, '\u2220 ' + fixed(num(c.value_deg, 90), 1) + '\u00b0')
      ])));
    });

    // 7. Node handles and joint badges.
    var joints = Object.create(null);
    (v.joints || []).forEach(function (j) { joints[j.node_id] = j; });
    vis.nodes.forEach(function (n) {
      var p = nodeS(n);
      var anchor = !!vis.anchorNodeIds[n.id] && ownerOf(n) !== sketch.id;
      var selected = n.id === v.selectedNodeId;
      var fill = anchor ? '#22d3ee' : n.pinned ? '#f59e0b' : '#e6edf3';
      out.push(h('g', { 'class': 'fd-node' + (selected ? ' is-selected' : '') + (anchor ? ' is-anchor' : ''), 'data-node-id': n.id }, [
        h('circle', { cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: selected ? 7 : 5, fill: fill, stroke: '#0d1117', 'stroke-width': 1.5 }),
        anchor ? lockIcon(h, p.x + 11, p.y + 11, '#22d3ee') : null
      ]));
      var j = joints[n.id];
      if (j && j.badge) {
        var bx = p.x + 12;
        var by = p.y - 12;
        var badgeColour = j.badge === 'M' ? '#58a6ff' : j.badge === 'C' ? '#f59e0b' : '#34d399';
        out.push(h('g', { 'class': 'fd-badge', 'data-badge-node': n.id, 'data-badge': j.badge }, [
          h('circle', { cx: bx.toFixed(1), cy: by.toFixed(1), r: 8, fill: '#0d1117', stroke: badgeColour, 'stroke-width': 1.5 }),
          tx('text', { x: bx.toFixed(1), y: (by + 4).toFixed(1), fill: badgeColour, 'font-size': 11, 'font-weight': 'bold', 'text-anchor': 'middle' }, j.badge)
        ]));
      }
    });

    // 8. The line being drawn and the snap marker.
    if (v.drawStart && v.hover) {
      var s0 = toS(v.drawStart);
      var s1 = toS(v.hover);
      var len = Math.hypot(v.hover.x - v.drawStart.x, v.hover.y - v.drawStart.y);
      out.push(h('line', { x1: s0.x.toFixed(1), y1: s0.y.toFixed(1), x2: s1.x.toFixed(1), y2: s1.y.toFixed(1), stroke: '#f0883e',
        'stroke-width': 2, 'stroke-dasharray': '6 4', 'class': 'fd-rubber' }));
      out.push(tx('text', { x: ((s0.x + s1.x) / 2 + 8).toFixed(1), y: ((s0.y + s1.y) / 2 - 8).toFixed(1), fill: '#f0883e', 'font-size': 12,
        'class': 'fd-rubber-length' }, lengthLabel(len, units)));
    }
    if (v.hover && (v.tool === 'draw' || v.drawStart)) {
      var hs = toS(v.hover);
      var markColour = v.hover.type === 'endpoint' ? '#f59e0b' : v.hover.type === 'segment' ? '#3fb950' : '#22d3ee';
      out.push(h('circle', { cx: hs.x.toFixed(1), cy: hs.y.toFixed(1), r: 7, fill: 'none', stroke: markColour, 'stroke-width': 2,
        'class': 'fd-snap', 'data-snap': v.hover.type }));
      if (v.hover.type === 'segment' || v.hover.type === 'midpoint') {
        out.push(tx('text', { x: (hs.x + 10).toFixed(1), y: (hs.y - 10).toFixed(1), fill: markColour, 'font-size': 11, 'class': 'fd-snap-label' }, 'T-Cope'));
      }
    }
    return out;
  }

  function midpointS(a, b) { return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }; }

  // A small padlock centred at (x, y), drawn rather than typed: not every
  // system has a font with the lock sign.
  function lockIcon(h, x, y, colour) {
    return h('g', { 'class': 'fd-lock' }, [
      h('rect', { x: (x - 4).toFixed(1), y: (y - 1).toFixed(1), width: 8, height: 6, rx: 1, fill: colour }),
      h('path', { d: 'M' + (x - 2.5).toFixed(1) + ' ' + (y - 1).toFixed(1) + 'v-2a2.5 2.5 0 0 1 5 0v2', fill: 'none', stroke: colour, 'stroke-width': 1.3 })
    ]);
  }

  var api = win.FrameSvgRender || {};
  Object.assign(api, {
    PALETTE: PALETTE,
    render2DCanvasMarkup: render2DCanvasMarkup,
    computeSnapPoint: computeSnapPoint,
    computeAngleArcScreen: computeAngleArcScreen,
    worldToScreen: worldToScreen,
    screenToWorld: screenToWorld,
    zoomCamera: zoomCamera,
    fitCamera: fitCamera,
    canvasPlanePoint: planePoint,
    canvasVisibleSet: visibleSet,
    sizeColours: sizeColours,
    lengthLabel: lengthLabel
  });
  win.FrameSvgRender = api;
  return api;
});
