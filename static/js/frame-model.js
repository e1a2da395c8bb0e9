// FrameSvgRender (model part): the frame designer's model behind its canvas.
// Sketch planes, dimension constraints and their iterative solver, the joint
// rules (miter, cope, through), the cut list from the geometry module's tube
// resolution, and the request document sent to the parametric endpoint.
// It knows no page: the canvas drawing adds its own members to the same
// page object.
//
// Lengths are millimetres, angles degrees. Editing operations never throw;
// they answer { ok, error, ... }.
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

  var BASE_ID = 'sk1';
  var BASE_NAME = 'Sketch 1 (Base XY)';
  var DEG = Math.PI / 180;
  var PARALLEL_SIN_THRESHOLD = Math.sin(5 * DEG);
  var COLLINEAR_COS = -Math.cos(15 * DEG);
  var INTER_SKETCH_ERR = 'Dimensions are per-sketch only \u2014 switch sketches to constrain lines on another plane';
  var DISTINCT_ERR = 'Select two distinct lines on the same sketch.';
  var ANCHOR_TOL_MM = 0.5;
  var HOST_T_MIN = 0.01;
  var HOST_T_MAX = 0.99;
  var INTERIOR_TOL_MM = 1.0;
  var STOP_ANGLE_DEG = 0.01;
  var CONVERGED_ANGLE_DEG = 0.05;
  var GAIN_AXIS = 0.9;
  var GAIN_LENGTH = 0.85;
  var GAIN_ANGLE = 0.65;

  // ---- small helpers ----

  function report(err, action) {
    var errors = win.SpindrakeErrors;
    if (errors && typeof errors.capture === 'function') {
      try {
        errors.capture(err, { action: 'frameModel.' + action, kind: 'caught_error', module: 'frame-svg-render' });
      } catch (e) { /* the reporter must never break the model */ }
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error(err);
    }
  }

  function round(v, step) {
    var n = Number(v);
    if (!isFinite(n)) { return 0; }
    var k = 1 / step;
    return (n < 0 ? -1 : 1) * Math.round(Math.abs(n) * k) / k + 0;
  }

  function r3(v) { return round(v, 0.001); }

  function num(v) {
    if (typeof v === 'number') { return v; }
    if (typeof v === 'string' && v.trim() !== '') { return Number(v); }
    return NaN;
  }

  function finiteOr(v, fallback) {
    var n = num(v);
    return isFinite(n) ? n : fallback;
  }

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  function copy(value) { return JSON.parse(JSON.stringify(value)); }

  function fail(error) { return { ok: false, error: error }; }

  function v3(x, y, z) { return { x: x, y: y, z: z }; }
  function add(a, b) { return v3(a.x + b.x, a.y + b.y, a.z + b.z); }
  function sub(a, b) { return v3(a.x - b.x, a.y - b.y, a.z - b.z); }
  function scale(a, k) { return v3(a.x * k, a.y * k, a.z * k); }
  function dot(a, b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  function cross(a, b) { return v3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x); }
  function norm(a) { return Math.sqrt(dot(a, a)); }
  function unitOr(a, fallback) {
    var n = norm(a);
    return n > 1e-9 ? scale(a, 1 / n) : fallback;
  }
  function worldOf(node) {
    return v3(finiteOr(node.x, 0), finiteOr(node.y, 0), finiteOr(node.z, 0));
  }

  var X = v3(1, 0, 0);
  var Y = v3(0, 1, 0);
  var Z = v3(0, 0, 1);

  function indexById(list) {
    var map = Object.create(null);
    (list || []).forEach(function (item) {
      if (item && item.id !== undefined && !(item.id in map)) { map[item.id] = item; }
    });
    return map;
  }

  function ownerOf(item) { return item && item.sketchId ? item.sketchId : BASE_ID; }

  // ---- sketches ----

  function baseSketch() {
    return {
      id: BASE_ID, name: BASE_NAME, parentSketchId: null, anchorMemberId: null, anchorNodeA: null,
      anchorNodeB: null, angleDeg: 0, origin: v3(0, 0, 0), axisU: v3(1, 0, 0), axisV: v3(0, 1, 0), normal: v3(0, 0, 1)
    };
  }

  function getSketchById(frame, id) {
    var list = (frame && frame.sketches) || [];
    for (var i = 0; i < list.length; i++) {
      if (list[i] && list[i].id === id) { return list[i]; }
    }
    return null;
  }

  function isBase(sketch) { return !sketch || sketch.id === BASE_ID; }

  // Parents before children; sketches caught in a parent cycle come last.
  function sketchOrder(frame) {
    var list = frame.sketches || [];
    var byId = indexById(list);
    var done = Object.create(null);
    var order = [];
    var progress = true;
    while (progress && order.length < list.length) {
      progress = false;
      list.forEach(function (s) {
        if (done[s.id]) { return; }
        var parent = s.parentSketchId;
        if (isBase(s) || !parent || !byId[parent] || done[parent]) {
          done[s.id] = true;
          order.push(s);
          progress = true;
        }
      });
    }
    list.forEach(function (s) { if (!done[s.id]) { done[s.id] = true; order.push(s); } });
    return order;
  }

  function ensureSketches(frame) {
    if (!frame || typeof frame !== 'object') { return frame; }
    var isRecord = function (x) { return !!x && typeof x === 'object'; };
    ['nodes', 'members', 'joints', 'constraints'].forEach(function (k) {
      if (!Array.isArray(frame[k])) { frame[k] = []; }
      if (!frame[k].every(isRecord)) { frame[k] = frame[k].filter(isRecord); }
    });
    if (!Array.isArray(frame.sketches)) { frame.sketches = []; }
    frame.sketches = frame.sketches.filter(function (s) { return isRecord(s) && s.id; });
    if (!getSketchById(frame, BASE_ID)) { frame.sketches.unshift(baseSketch()); }
    var known = indexById(frame.sketches);
    frame.sketches.forEach(function (s) {
      if (s.id === BASE_ID) {
        s.parentSketchId = null;
        if (!s.name) { s.name = BASE_NAME; }
      } else if (!s.parentSketchId || !known[s.parentSketchId] || s.parentSketchId === s.id) {
        s.parentSketchId = BASE_ID;
      }
    });
    if (!known[frame.activeSketchId]) { frame.activeSketchId = BASE_ID; }
    var members = indexById(frame.members);
    var nodes = indexById(frame.nodes);
    frame.nodes.forEach(function (n) {
      if (!n.sketchId || !known[n.sketchId]) { n.sketchId = BASE_ID; }
      if (!isFinite(num(n.u)) || !isFinite(num(n.v))) {
        var baseNode = n.sketchId === BASE_ID;
        n.u = baseNode ? finiteOr(n.x, 0) : 0;
        n.v = baseNode ? finiteOr(n.y, 0) : 0;
      }
    });
    frame.members.forEach(function (m) {
      if (!m.sketchId || !known[m.sketchId]) { m.sketchId = BASE_ID; }
    });
    frame.constraints.forEach(function (c) {
      if (c.sketchId && known[c.sketchId]) { return; }
      var owner = members[c.memberId] || members[c.memberA] || nodes[c.nodeA] || nodes[c.nodeId];
      c.sketchId = owner ? ownerOf(owner) : BASE_ID;
    });
    recomputeSketchTransforms(frame);
    return frame;
  }

  // The anchor line of a child sketch: its member's ends when the member is
  // still there, else the stored anchor nodes.
  function anchorEnds(sketch, nodeById, memberById) {
    var m = memberById[sketch.anchorMemberId];
    var a = nodeById[m ? m.start_node : sketch.anchorNodeA];
    var b = nodeById[m ? m.end_node : sketch.anchorNodeB];
    return a && b ? { a: a, b: b } : null;
  }

  function computePlane(frame, sketch, nodeById, memberById) {
    var copyOf = function (p) { return p ? v3(p.x, p.y, p.z) : p; };
    if (isBase(sketch)) {
      sketch.origin = v3(0, 0, 0);
      sketch.axisU = copyOf(X);
      sketch.axisV = copyOf(Y);
      sketch.normal = copyOf(Z);
      return;
    }
    var parent = getSketchById(frame, sketch.parentSketchId) || getSketchById(frame, BASE_ID);
    var np = unitOr(parent && parent.normal ? v3(parent.normal.x, parent.normal.y, parent.normal.z) : Z, Z);
    var ends = anchorEnds(sketch, nodeById, memberById);
    if (!ends) {
      // Anchor gone: keep the last plane, or the parent's when there is none.
      if (!sketch.axisU && parent) {
        sketch.origin = copyOf(parent.origin);
        sketch.axisU = copyOf(parent.axisU);
        sketch.axisV = copyOf(parent.axisV);
        sketch.normal = copyOf(parent.normal);
      }
      return;
    }
    sketch.anchorNodeA = ends.a.id;
    sketch.anchorNodeB = ends.b.id;
    var A = worldOf(ends.a);
    var U = unitOr(sub(worldOf(ends.b), A), X);
    var v0 = cross(np, U);
    if (norm(v0) < 1e-9) { v0 = Math.abs(U.z) >= 0.9 ? cross(X, U) : cross(Z, U); }
    v0 = unitOr(v0, Y);
    sketch.angleDeg = clamp(finiteOr(sketch.angleDeg, 0), -180, 180);
    var th = sketch.angleDeg * DEG;
    sketch.origin = A;
    sketch.axisU = U;
    sketch.axisV = unitOr(add(scale(v0, Math.cos(th)), scale(np, Math.sin(th))), Y);
    sketch.normal = unitOr(add(scale(v0, -Math.sin(th)), scale(np, Math.cos(th))), Z);
  }

  function projectSketch2DToWorld(sketch, u, v) {
    var uu = finiteOr(u, 0);
    var vv = finiteOr(v, 0);
    if (isBase(sketch) || !sketch.axisU) { return v3(r3(uu), r3(vv), 0); }
    var p = add(sketch.origin, add(scale(sketch.axisU, uu), scale(sketch.axisV, vv)));
    return v3(r3(p.x), r3(p.y), r3(p.z));
  }

  // Plane coordinates of a world point; w is its height above the plane.
  function projectWorldToSketch2D(sketch, point) {
    var p = v3(finiteOr(point && point.x, 0), finiteOr(point && point.y, 0), finiteOr(point && point.z, 0));
    if (isBase(sketch) || !sketch.axisU) { return { u: p.x, v: p.y, w: p.z }; }
    var d = sub(p, sketch.origin);
    return { u: dot(d, sketch.axisU), v: dot(d, sketch.axisV), w: dot(d, sketch.normal) };
  }

  function placeNodesOf(frame, sketch) {
    frame.nodes.forEach(function (n) {
      if (ownerOf(n) !== sketch.id) { return; }
      if (isBase(sketch)) {
        n.x = finiteOr(n.x, 0);
        n.y = finiteOr(n.y, 0);
        n.u = n.x;
        n.v = n.y;
        n.z = 0;
      } else {
        var w = projectSketch2DToWorld(sketch, n.u, n.v);
        n.x = w.x;
        n.y = w.y;
        n.z = w.z;
      }
    });
  }

  function recomputeSketchTransforms(frame) {
    if (!frame || !Array.isArray(frame.sketches)) { return frame; }
    var nodeById = indexById(frame.nodes);
    var memberById = indexById(frame.members);
    sketchOrder(frame).forEach(function (s) {
      computePlane(frame, s, nodeById, memberById);
      placeNodesOf(frame, s);
    });
    return frame;
  }

  function anchorInfo(frame, sketch, nodeById, memberById) {
    var info = { nodes: [], segments: [], ends: null };
    if (!sketch || isBase(sketch)) { return info; }
    var ends = anchorEnds(sketch, nodeById, memberById);
    if (!ends) { return info; }
    info.ends = ends;
    var length = norm(sub(worldOf(ends.b), worldOf(ends.a)));
    var seen = Object.create(null);
    var parentId = sketch.parentSketchId || BASE_ID;
    [ends.a, ends.b].concat(frame.nodes).forEach(function (n) {
      if (seen[n.id]) { return; }
      if (n !== ends.a && n !== ends.b) {
        if (ownerOf(n) !== parentId) { return; }
        var p = projectWorldToSketch2D(sketch, n);
        if (Math.abs(p.v) > ANCHOR_TOL_MM || Math.abs(p.w) > ANCHOR_TOL_MM) { return; }
        if (p.u < -ANCHOR_TOL_MM || p.u > length + ANCHOR_TOL_MM) { return; }
      }
      seen[n.id] = true;
      info.nodes.push(n);
    });
    info.segments = frame.members.filter(function (m) {
      return ownerOf(m) === parentId && seen[m.start_node] && seen[m.end_node];
    });
    return info;
  }

  function getSketchAnchorNodes(frame, sketchId) {
    var s = getSketchById(frame, sketchId);
    return anchorInfo(frame, s, indexById(frame.nodes), indexById(frame.members)).nodes;
  }

  function getSketchAnchorSegments(frame, sketchId) {
    var s = getSketchById(frame, sketchId);
    return anchorInfo(frame, s, indexById(frame.nodes), indexById(frame.members)).segments;
  }

  function addSketch(frame, anchorMemberId, angleDeg, name) {
    ensureSketches(frame);
    var member = indexById(frame.members)[anchorMemberId];
    if (!member) { return fail('Select an existing line to anchor the new sketch.'); }
    var angle = clamp(finiteOr(angleDeg, 90), -180, 180);
    var known = indexById(frame.sketches);
    var number = frame.sketches.length + 1;
    while (known['sk' + number]) { number++; }
    var label = typeof name === 'string' ? name.trim() : '';
    var sketch = {
      id: 'sk' + number,
      name: label || 'Sketch ' + number + ' (' + Math.round(angle) + ' deg on ' + (member.name || member.id) + ')',
      parentSketchId: ownerOf(member),
      anchorMemberId: member.id,
      anchorNodeA: member.start_node,
      anchorNodeB: member.end_node,
      angleDeg: angle
    };
    frame.sketches.push(sketch);
    frame.activeSketchId = sketch.id;
    recomputeSketchTransforms(frame);
    return { ok: true, sketch: sketch, sketchId: sketch.id };
  }

  function updateSketchAngle(frame, sketchId, angleDeg) {
    var sketch = getSketchById(frame, sketchId);
    if (!sketch) { return fail('Unknown sketch.'); }
    if (isBase(sketch)) { return fail('Base sketch angle cannot be changed.'); }
    var angle = num(angleDeg);
    if (!isFinite(angle)) { return fail('Invalid rotation angle.'); }
    sketch.angleDeg = clamp(angle, -180, 180);
    recomputeSketchTransforms(frame);
    return { ok: true, sketch: sketch };
  }

  function namedMembers(c) {
    return ['memberId', 'memberA', 'memberB'].map(function (k) { return c[k]; }).filter(function (v) {
      return v !== undefined && v !== null && v !== '';
    });
  }

  function namedNodes(c) {
    return ['nodeA', 'nodeB', 'nodeId'].map(function (k) { return c[k]; }).filter(function (v) {
      return v !== undefined && v !== null && v !== '';
    });
  }

  function deleteSketch(frame, sketchId) {
    var sketch = getSketchById(frame, sketchId);
    if (!sketch) { return fail('Unknown sketch.'); }
    if (isBase(sketch)) { return fail('Base sketch cannot be deleted.'); }
    var gone = Object.create(null);
    gone[sketch.id] = true;
    var grew = true;
    while (grew) {
      grew = false;
      frame.sketches.forEach(function (s) {
        if (!gone[s.id] && gone[s.parentSketchId]) { gone[s.id] = true; grew = true; }
      });
    }
    var goneMembers = Object.create(null);
    frame.members = frame.members.filter(function (m) {
      if (gone[ownerOf(m)]) { goneMembers[m.id] = true; return false; }
      return true;
    });
    var used = Object.create(null);
    frame.members.forEach(function (m) { used[m.start_node] = true; used[m.end_node] = true; });
    var goneNodes = Object.create(null);
    frame.nodes = frame.nodes.filter(function (n) {
      if (gone[ownerOf(n)] || (!used[n.id] && !n.pinned)) { goneNodes[n.id] = true; return false; }
      return true;
    });
    // A constraint left naming a removed node or member could never hold.
    frame.constraints = frame.constraints.filter(function (c) {
      if (gone[c.sketchId]) { return false; }
      return !namedMembers(c).some(function (id) { return goneMembers[id]; }) &&
        !namedNodes(c).some(function (id) { return goneNodes[id]; });
    });
    frame.nodes.forEach(function (n) {
      if (n.hostMemberId !== undefined && goneMembers[n.hostMemberId]) {
        delete n.hostMemberId;
        delete n.hostT;
      }
    });
    frame.joints = (frame.joints || []).filter(function (j) { return !goneNodes[j.node_id]; });
    frame.sketches = frame.sketches.filter(function (s) { return !gone[s.id]; });
    if (gone[frame.activeSketchId]) { frame.activeSketchId = BASE_ID; }
    return { ok: true, removedSketchIds: Object.keys(gone) };
  }

  // ---- constraint admission ----

  function anchorNodeSet(frame, sketch, nodeById, memberById) {
    var set = Object.create(null);
    anchorInfo(frame, sketch, nodeById, memberById).nodes.forEach(function (n) { set[n.id] = true; });
    return set;
  }

  // Every named entity on the sketch or its anchor, and at least one its own.
  function admission(c, sketch, anchorNode, nodeById, memberById) {
    var own = 0;
    var okMembers = namedMembers(c).every(function (id) {
      var m = memberById[id];
      if (!m) { return false; }
      if (ownerOf(m) === sketch.id) { own++; return true; }
      return id === sketch.anchorMemberId;
    });
    var okNodes = namedNodes(c).every(function (id) {
      var n = nodeById[id];
      if (!n) { return false; }
      if (ownerOf(n) === sketch.id) { own++; return true; }
      return !!anchorNode[id];
    });
    return okMembers && okNodes && own > 0;
  }

  function validateConstraintSketch(frame, constraint) {
    if (!constraint || typeof constraint !== 'object') { return fail('Missing constraint.'); }
    if (constraint.type === 'parallel' || constraint.type === 'angle') {
      if (!constraint.memberA || !constraint.memberB || constraint.memberA === constraint.memberB) {
        return fail(DISTINCT_ERR);
      }
    }
    var targetId = constraint.sketchId || frame.activeSketchId || BASE_ID;
    var sketch = getSketchById(frame, targetId) || (targetId === BASE_ID ? baseSketch() : null);
    var nodeById = indexById(frame.nodes);
    var memberById = indexById(frame.members);
    if (!sketch || !admission(constraint, sketch, anchorNodeSet(frame, sketch, nodeById, memberById), nodeById, memberById)) {
      return fail(INTER_SKETCH_ERR);
    }
    return { ok: true, sketchId: sketch.id };
  }

  function nextConstraintId(frame) {
    var taken = indexById(frame.constraints);
    var n = frame.constraints.length + 1;
    while (taken['c' + n]) { n++; }
    return 'c' + n;
  }

  function addFrameConstraint(frame, constraint) {
    ensureSketches(frame);
    var check = validateConstraintSketch(frame, constraint);
    if (!check.ok) { return check; }
    var c = Object.assign({}, constraint, { sketchId: check.sketchId });
    if (c.type === 'parallel') {
      var existing = frame.constraints.filter(function (o) {
        return o.type === 'parallel' && o.sketchId === c.sketchId &&
          ((o.memberA === c.memberA && o.memberB === c.memberB) || (o.memberA === c.memberB && o.memberB === c.memberA));
      })[0];
      if (existing) { return { ok: true, constraint: existing, duplicate: true }; }
    }
    if (c.type === 'angle') { c.value_deg = angleTarget(c.value_deg); }
    if (c.id === undefined || c.id === null || c.id === '') { c.id = nextConstraintId(frame); }
    frame.constraints.push(c);
    return { ok: true, constraint: c };
  }

  // ---- 2D geometry shared by the solver and the pair analysis ----

  function angleTarget(v) {
    return clamp(finiteOr(v, 90), 1, 179);
  }

  // Signed angle in degrees from direction a to direction b (2D).
  function signedAngle(ax, ay, bx, by) {
    return Math.atan2(ax * by - ay * bx, ax * bx + ay * by) / DEG;
  }

  function otherEnd(m, nodeId) { return m.start_node === nodeId ? m.end_node : m.start_node; }

  function endsAt(m, nodeId) { return m.start_node === nodeId || m.end_node === nodeId; }

  function sharedNode(a, b, preferred) {
    if (preferred && endsAt(a, preferred) && endsAt(b, preferred)) { return preferred; }
    if (endsAt(b, a.start_node)) { return a.start_node; }
    if (endsAt(b, a.end_node)) { return a.end_node; }
    return null;
  }

  // The end of one member that is hosted on the other: { branch, host, joint }.
  function tJoint(a, b, nodeById) {
    var pairs = [[a, b], [b, a]];
    for (var i = 0; i < pairs.length; i++) {
      var br = pairs[i][0];
      var host = pairs[i][1];
      var ends = [br.start_node, br.end_node];
      for (var j = 0; j < 2; j++) {
        var n = nodeById[ends[j]];
        if (n && n.hostMemberId === host.id) { return { branch: br, host: host, joint: ends[j] }; }
      }
    }
    return null;
  }

  // How an angle between two members is measured: at a shared node between
  // the arms, at a T node from the host's direction to the branch, else
  // between the lines. Points are { x, y } in plane coordinates.
  function angleGeometry(a, b, pt, nodeById, preferredNode) {
    var s = sharedNode(a, b, preferredNode);
    if (s !== null) {
      var S = pt(s);
      var PA = pt(otherEnd(a, s));
      var PB = pt(otherEnd(b, s));
      if (S && PA && PB) {
        return { kind: 'shared', node: s, far: [otherEnd(a, s), otherEnd(b, s)],
          phi: signedAngle(PA.x - S.x, PA.y - S.y, PB.x - S.x, PB.y - S.y),
          arm: Math.max(Math.hypot(PA.x - S.x, PA.y - S.y), Math.hypot(PB.x - S.x, PB.y - S.y)) };
      }
    }
    var t = tJoint(a, b, nodeById);
    if (t) {
      var J = pt(t.joint);
      var tip = otherEnd(t.branch, t.joint);
      var T = pt(tip);
      var H0 = pt(t.host.start_node);
      var H1 = pt(t.host.end_node);
      if (J && T && H0 && H1) {
        return { kind: 't', node: t.joint, branch: t.branch, host: t.host, tip: tip,
          phi: signedAngle(H1.x - H0.x, H1.y - H0.y, T.x - J.x, T.y - J.y),
          arm: Math.hypot(T.x - J.x, T.y - J.y) };
      }
    }
    var A0 = pt(a.start_node);
    var A1 = pt(a.end_node);
    var B0 = pt(b.start_node);
    var B1 = pt(b.end_node);
    if (!A0 || !A1 || !B0 || !B1) { return null; }
    var lenA = Math.hypot(A1.x - A0.x, A1.y - A0.y);
    var lenB = Math.hypot(B1.x - B0.x, B1.y - B0.y);
    return { kind: 'lines', phi: signedAngle(A1.x - A0.x, A1.y - A0.y, B1.x - B0.x, B1.y - B0.y),
      arm: Math.max(lenA, lenB) / 2 };
  }

  // Of the two senses of line B, the angle nearer the target.
  function nearerSense(phi, target) {
    var flipped = phi > 0 ? phi - 180 : phi + 180;
    return Math.abs(Math.abs(phi) - target) <= Math.abs(Math.abs(flipped) - target) ? phi : flipped;
  }

  // ---- solver ----

  function pinWeights(a, b) {
    if (a.pinned && b.pinned) { return [0, 0]; }
    if (a.pinned) { return [0, 1]; }
    if (b.pinned) { return [1, 0]; }
    return [0.5, 0.5];
  }

  function rotateAbout(p, c, deg) {
    var r = deg * DEG;
    var cs = Math.cos(r);
    var sn = Math.sin(r);
    var dx = p.x - c.x;
    var dy = p.y - c.y;
    p.x = c.x + dx * cs - dy * sn;
    p.y = c.y + dx * sn + dy * cs;
  }

  // Turns a member about its pinned end, else its midpoint.
  function turnMember(sys, m, deg) {
    var a = sys.points[m.start_node];
    var b = sys.points[m.end_node];
    if (!a || !b || (a.pinned && b.pinned) || deg === 0) { return; }
    if (a.pinned) { rotateAbout(b, a, deg); return; }
    if (b.pinned) { rotateAbout(a, b, deg); return; }
    var mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    rotateAbout(a, mid, deg);
    rotateAbout(b, mid, deg);
  }

  function orientationFixed(sys, m) {
    var a = sys.points[m.start_node];
    var b = sys.points[m.end_node];
    if (a && b && a.pinned && b.pinned) { return true; }
    return sys.constraints.some(function (c) {
      if (c.type !== 'horizontal' && c.type !== 'vertical') { return false; }
      if (c.memberId === m.id) { return true; }
      return (c.nodeA === m.start_node && c.nodeB === m.end_node) || (c.nodeA === m.end_node && c.nodeB === m.start_node);
    });
  }

  function turnWeights(sys, a, b) {
    var fa = orientationFixed(sys, a);
    var fb = orientationFixed(sys, b);
    return [fa ? 0 : (fb ? 1 : 0.5), fb ? 0 : (fa ? 1 : 0.5)];
  }

  function memberPoints(sys, id) {
    var m = sys.members[id];
    if (!m) { return null; }
    var a = sys.points[m.start_node];
    var b = sys.points[m.end_node];
    return a && b ? { m: m, a: a, b: b } : null;
  }

  function lineDir(a, b) {
    var dx = b.x - a.x;
    var dy = b.y - a.y;
    var d = Math.hypot(dx, dy);
    if (d < 1e-9) { return { x: 1, y: 0, d: 1 }; }
    return { x: dx / d, y: dy / d, d: d };
  }

  // Moves two points apart (positive excess pulls them together) along dir.
  function pull(a, b, dir, excess, gain) {
    var w = pinWeights(a, b);
    var k = excess * gain;
    a.x += dir.x * k * w[0];
    a.y += dir.y * k * w[0];
    b.x -= dir.x * k * w[1];
    b.y -= dir.y * k * w[1];
  }

  function memberDistanceState(sys, c) {
    var A = memberPoints(sys, c.memberA);
    var B = memberPoints(sys, c.memberB);
    if (!A || !B) { return null; }
    var bFull = B.a.pinned && B.b.pinned;
    var aFull = A.a.pinned && A.b.pinned;
    if (bFull && !aFull) { var t = A; A = B; B = t; }
    var d = lineDir(A.a, A.b);
    var nx = -d.y;
    var ny = d.x;
    var s1 = (B.a.x - A.a.x) * nx + (B.a.y - A.a.y) * ny;
    var s2 = (B.b.x - A.a.x) * nx + (B.b.y - A.a.y) * ny;
    var want = (s1 + s2 >= 0 ? 1 : -1) * Math.max(0, finiteOr(c.value_mm, 0));
    return { A: A, B: B, nx: nx, ny: ny, e1: want - s1, e2: want - s2 };
  }

  // Levels two nodes: shares out their difference along one axis.
  function align(sys, c, key) {
    var a = sys.points[c.nodeA];
    var b = sys.points[c.nodeB];
    if (!a || !b) { return; }
    var w = pinWeights(a, b);
    var k = (b[key] - a[key]) * GAIN_AXIS;
    a[key] += k * w[0];
    b[key] -= k * w[1];
  }

  var APPLY = {
    horizontal: function (sys, c) { align(sys, c, 'y'); },
    vertical: function (sys, c) { align(sys, c, 'x'); },
    length: function (sys, c) {
      var M = memberPoints(sys, c.memberId);
      if (!M) { return; }
      var d = lineDir(M.a, M.b);
      pull(M.a, M.b, d, d.d - lengthTarget(c), GAIN_LENGTH);
    },
    distance: function (sys, c) {
      if (c.memberA !== undefined && c.memberB !== undefined && !c.nodeA) {
        var st = memberDistanceState(sys, c);
        if (!st) { return; }
        var pinA = st.A.a.pinned || st.A.b.pinned;
        var pinB = st.B.a.pinned || st.B.b.pinned;
        var wB = pinB ? 0 : (pinA ? 1 : 0.75);
        var wA = pinA ? 0 : (pinB ? 1 : 0.25);
        [[st.B.a, st.e1], [st.B.b, st.e2]].forEach(function (pe) {
          if (pe[0].pinned) { return; }
          pe[0].x += st.nx * pe[1] * GAIN_LENGTH * wB;
          pe[0].y += st.ny * pe[1] * GAIN_LENGTH * wB;
        });
        var mean = (st.e1 + st.e2) / 2;
        [st.A.a, st.A.b].forEach(function (p) {
          if (p.pinned) { return; }
          p.x -= st.nx * mean * GAIN_LENGTH * wA;
          p.y -= st.ny * mean * GAIN_LENGTH * wA;
        });
        return;
      }
      var a = sys.points[c.nodeA];
      var b = sys.points[c.nodeB];
      if (!a || !b) { return; }
      var target = Math.max(0, finiteOr(c.value_mm, 0));
      if (c.axis === 'x' || c.axis === 'y') {
        var diff = b[c.axis] - a[c.axis];
        var sign = diff >= 0 ? 1 : -1;
        var dir = c.axis === 'x' ? { x: sign, y: 0 } : { x: 0, y: sign };
        pull(a, b, dir, Math.abs(diff) - target, GAIN_LENGTH);
        return;
      }
      var d = lineDir(a, b);
      pull(a, b, d, d.d - target, GAIN_LENGTH);
    },
    angle: function (sys, c) {
      var A = sys.members[c.memberA];
      var B = sys.members[c.memberB];
      if (!A || !B) { return; }
      var g = angleGeometry(A, B, sys.pt, sys.nodeById, c.nodeId);
      if (!g) { return; }
      var target = angleTarget(c.value_deg);
      if (g.kind === 'shared') {
        var S = sys.points[g.node];
        var PA = sys.points[g.far[0]];
        var PB = sys.points[g.far[1]];
        var sgn = g.phi >= 0 ? 1 : -1;
        var delta = (Math.abs(g.phi) - target) * GAIN_ANGLE;
        var w = pinWeights(PA, PB);
        if (!PA.pinned) { rotateAbout(PA, S, sgn * delta * w[0]); }
        if (!PB.pinned) { rotateAbout(PB, S, -sgn * delta * w[1]); }
        return;
      }
      if (g.kind === 't') {
        var sg = g.phi >= 0 ? 1 : -1;
        var dt = (Math.abs(g.phi) - target) * GAIN_ANGLE;
        var tip = sys.points[g.tip];
        if (!tip.pinned) {
          rotateAbout(tip, sys.points[g.node], -sg * dt);
        } else if (!orientationFixed(sys, g.host)) {
          turnMember(sys, g.host, sg * dt);
        }
        return;
      }
      var phi = nearerSense(g.phi, target);
      var s2 = phi >= 0 ? 1 : -1;
      turnApart(sys, A, B, s2 * (Math.abs(phi) - target) * GAIN_ANGLE);
    },
    parallel: function (sys, c) {
      var A = sys.members[c.memberA];
      var B = sys.members[c.memberB];
      if (!A || !B) { return; }
      var phi = parallelAngle(sys, A, B);
      if (phi === null) { return; }
      turnApart(sys, A, B, phi * GAIN_ANGLE);
    }
  };

  // Turns A toward B and B toward A, sharing delta by their fixed orientations.
  function turnApart(sys, A, B, delta) {
    var w = turnWeights(sys, A, B);
    turnMember(sys, A, delta * w[0]);
    turnMember(sys, B, -delta * w[1]);
  }

  function parallelAngle(sys, A, B) {
    var a0 = sys.points[A.start_node];
    var a1 = sys.points[A.end_node];
    var b0 = sys.points[B.start_node];
    var b1 = sys.points[B.end_node];
    if (!a0 || !a1 || !b0 || !b1) { return null; }
    var phi = signedAngle(a1.x - a0.x, a1.y - a0.y, b1.x - b0.x, b1.y - b0.y);
    if (phi > 90) { phi -= 180; } else if (phi < -90) { phi += 180; }
    return phi;
  }

  function lengthTarget(c) { return Math.max(1, finiteOr(c.value_mm, 1)); }

  function memberLength(sys, id) {
    var M = memberPoints(sys, id);
    return M ? Math.hypot(M.b.x - M.a.x, M.b.y - M.a.y) : 0;
  }

  // { mm, deg } error of one constraint.
  function constraintError(sys, c) {
    var a = sys.points[c.nodeA];
    var b = sys.points[c.nodeB];
    switch (c.type) {
      case 'horizontal':
        return { mm: a && b ? Math.abs(b.y - a.y) : 0, deg: 0 };
      case 'vertical':
        return { mm: a && b ? Math.abs(b.x - a.x) : 0, deg: 0 };
      case 'length': {
        var M = memberPoints(sys, c.memberId);
        return { mm: M ? Math.abs(Math.hypot(M.b.x - M.a.x, M.b.y - M.a.y) - lengthTarget(c)) : 0, deg: 0 };
      }
      case 'distance': {
        if (c.memberA !== undefined && c.memberB !== undefined && !c.nodeA) {
          var st = memberDistanceState(sys, c);
          return { mm: st ? Math.max(Math.abs(st.e1), Math.abs(st.e2)) : 0, deg: 0 };
        }
        if (!a || !b) { return { mm: 0, deg: 0 }; }
        var target = Math.max(0, finiteOr(c.value_mm, 0));
        if (c.axis === 'x' || c.axis === 'y') { return { mm: Math.abs(Math.abs(b[c.axis] - a[c.axis]) - target), deg: 0 }; }
        return { mm: Math.abs(Math.hypot(b.x - a.x, b.y - a.y) - target), deg: 0 };
      }
      case 'angle': {
        var A = sys.members[c.memberA];
        var B = sys.members[c.memberB];
        var g = A && B ? angleGeometry(A, B, sys.pt, sys.nodeById, c.nodeId) : null;
        if (!g) { return { mm: 0, deg: 0 }; }
        var tgt = angleTarget(c.value_deg);
        var phi = g.kind === 'lines' ? nearerSense(g.phi, tgt) : g.phi;
        var err = Math.abs(Math.abs(phi) - tgt);
        return { mm: err * DEG * g.arm, deg: err };
      }
      case 'parallel': {
        var PA = sys.members[c.memberA];
        var PB = sys.members[c.memberB];
        var p = PA && PB ? parallelAngle(sys, PA, PB) : null;
        if (p === null) { return { mm: 0, deg: 0 }; }
        var half = Math.max(memberLength(sys, PA.id), memberLength(sys, PB.id)) / 2;
        return { mm: Math.abs(p) * DEG * half, deg: Math.abs(p) };
      }
      default:
        return { mm: 0, deg: 0 };
    }
  }

  // Where a hosted node belongs on its host line, with the fraction used.
  function hostPlace(sys, hb) {
    var a = sys.points[hb.host.start_node];
    var b = sys.points[hb.host.end_node];
    var p = sys.points[hb.node.id];
    var dx = b.x - a.x;
    var dy = b.y - a.y;
    var len2 = dx * dx + dy * dy;
    if (len2 < 1e-12) { return null; }
    var t;
    var stored = num(hb.node.hostT);
    if (hb.dragged || hb.constrained || !isFinite(stored)) {
      t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
    } else {
      t = stored;
    }
    t = clamp(t, HOST_T_MIN, HOST_T_MAX);
    return { t: t, x: a.x + dx * t, y: a.y + dy * t };
  }

  function applyBindings(sys) {
    sys.bindings.forEach(function (hb) {
      var place = hostPlace(sys, hb);
      if (!place) { return; }
      var p = sys.points[hb.node.id];
      p.x = place.x;
      p.y = place.y;
      hb.node.hostT = place.t;
    });
  }

  function systemErrors(sys) {
    var mm = 0;
    var deg = 0;
    sys.constraints.forEach(function (c) {
      var e = constraintError(sys, c);
      if (e.mm > mm) { mm = e.mm; }
      if (e.deg > deg) { deg = e.deg; }
    });
    sys.bindings.forEach(function (hb) {
      var place = hostPlace(sys, hb);
      if (!place) { return; }
      var p = sys.points[hb.node.id];
      var e = Math.hypot(p.x - place.x, p.y - place.y);
      if (e > mm) { mm = e; }
    });
    return { mm: mm, deg: deg };
  }

  // Builds the 2D system of one sketch: points in plane coordinates, the
  // members and admitted constraints, and the host bindings.
  function buildSystem(frame, sketch, dragged, nodeById, memberById) {
    var base = isBase(sketch);
    var points = Object.create(null);
    var order = [];
    var own = frame.nodes.filter(function (n) { return ownerOf(n) === sketch.id; });
    own.forEach(function (n) {
      points[n.id] = {
        x: base ? finiteOr(n.x, 0) : finiteOr(n.u, 0),
        y: base ? finiteOr(n.y, 0) : finiteOr(n.v, 0),
        pinned: !!n.pinned || !!dragged[n.id]
      };
      order.push(n.id);
    });
    var anchors = anchorInfo(frame, sketch, nodeById, memberById);
    anchors.nodes.forEach(function (n) {
      if (points[n.id]) { return; }
      points[n.id] = { x: projectWorldToSketch2D(sketch, n).u, y: 0, pinned: true };
    });
    var members = Object.create(null);
    frame.members.forEach(function (m) {
      if (ownerOf(m) === sketch.id || m.id === sketch.anchorMemberId) { members[m.id] = m; }
    });
    // Ends of this sketch's members outside it are held where they are.
    Object.keys(members).forEach(function (id) {
      [members[id].start_node, members[id].end_node].forEach(function (nid) {
        var n = nodeById[nid];
        if (points[nid] || !n) { return; }
        var p = projectWorldToSketch2D(sketch, n);
        points[nid] = { x: p.u, y: p.v, pinned: true };
      });
    });
    var anchorNode = Object.create(null);
    anchors.nodes.forEach(function (n) { anchorNode[n.id] = true; });
    var constraints = frame.constraints.filter(function (c) {
      return c && c.sketchId === sketch.id && APPLY[c.type] && admission(c, sketch, anchorNode, nodeById, memberById);
    });
    var named = Object.create(null);
    constraints.forEach(function (c) {
      namedNodes(c).forEach(function (id) { named[id] = true; });
      namedMembers(c).forEach(function (id) {
        var m = memberById[id];
        if (m) { named[m.start_node] = true; named[m.end_node] = true; }
      });
    });
    var bindings = [];
    own.forEach(function (n) {
      var host = n.hostMemberId !== undefined ? memberById[n.hostMemberId] : null;
      if (!host || !points[host.start_node] || !points[host.end_node] || endsAt(host, n.id)) { return; }
      bindings.push({ node: n, host: host, constrained: !!named[n.id], dragged: !!dragged[n.id] });
    });
    var sys = {
      sketch: sketch, points: points, order: order, members: members, constraints: constraints,
      bindings: bindings, nodeById: nodeById
    };
    sys.pt = function (id) { return points[id] || null; };
    return sys;
  }

  function writeBack(frame, sys) {
    var base = isBase(sys.sketch);
    sys.order.forEach(function (id) {
      var n = sys.nodeById[id];
      var p = sys.points[id];
      if (base) {
        n.x = p.x;
        n.y = p.y;
        n.u = p.x;
        n.v = p.y;
        n.z = 0;
      } else {
        n.u = p.x;
        n.v = p.y;
        var w = projectSketch2DToWorld(sys.sketch, p.x, p.y);
        n.x = w.x;
        n.y = w.y;
        n.z = w.z;
      }
    });
  }

  function solveSketch(frame, sketch, dragged, opts, nodeById, memberById) {
    computePlane(frame, sketch, nodeById, memberById);
    var sys = buildSystem(frame, sketch, dragged, nodeById, memberById);
    var result = { iterations: 0, mm: 0, deg: 0 };
    if (!sys.constraints.length && !sys.bindings.length) {
      placeNodesOf(frame, sketch);
      return result;
    }
    var anyPinned = Object.keys(sys.points).some(function (id) { return sys.points[id].pinned; });
    if (!anyPinned && sys.order.length) { sys.points[sys.order[0]].pinned = true; }
    applyBindings(sys);
    if (sys.constraints.length) {
      var err = systemErrors(sys);
      while (result.iterations < opts.maxIterations && !(err.mm <= opts.toleranceMm && err.deg <= STOP_ANGLE_DEG)) {
        sys.constraints.forEach(function (c) { APPLY[c.type](sys, c); });
        applyBindings(sys);
        result.iterations++;
        err = systemErrors(sys);
      }
    }
    var fin = systemErrors(sys);
    result.mm = fin.mm;
    result.deg = fin.deg;
    writeBack(frame, sys);
    return result;
  }

  function solveFrameConstraints(frame, options) {
    var o = options || {};
    var opts = {
      maxIterations: Math.max(0, Math.floor(finiteOr(o.maxIterations, 120))),
      toleranceMm: Math.max(0, finiteOr(o.toleranceMm, 0.001))
    };
    var work = o.mutate ? frame : copy(frame || {});
    ensureSketches(work);
    var dragged = Object.create(null);
    if (o.pinnedNodeId !== undefined && o.pinnedNodeId !== null) { dragged[o.pinnedNodeId] = true; }
    (Array.isArray(o.pinnedNodeIds) ? o.pinnedNodeIds : []).forEach(function (id) { dragged[id] = true; });
    var memberById = indexById(work.members);
    var nodeById = indexById(work.nodes);
    work.nodes.forEach(function (n) {
      if (n.hostMemberId !== undefined && !memberById[n.hostMemberId]) {
        delete n.hostMemberId;
        delete n.hostT;
      }
    });
    var out = { converged: true, iterations: 0, maxErrorMm: 0, maxAngleErrorDeg: 0, nodes: work.nodes };
    sketchOrder(work).forEach(function (s) {
      var r = solveSketch(work, s, dragged, opts, nodeById, memberById);
      out.iterations = Math.max(out.iterations, r.iterations);
      out.maxErrorMm = Math.max(out.maxErrorMm, r.mm);
      out.maxAngleErrorDeg = Math.max(out.maxAngleErrorDeg, r.deg);
      if (!(r.mm <= opts.toleranceMm && r.deg <= CONVERGED_ANGLE_DEG)) { out.converged = false; }
    });
    return out;
  }

  // ---- joints ----

  function memberSize(m) { return finiteOr(m.od_mm, 0) || finiteOr(m.width_mm, 0); }

  function largestSection(m) {
    return Math.max(finiteOr(m.od_mm, 0), finiteOr(m.width_mm, 0), finiteOr(m.height_mm, 0));
  }

  function copeLabel(through) { return through && through.profile === 'round' ? 'Saddle Cope' : 'HSS Cope'; }

  function cosBetween(a, b) {
    var na = norm(a);
    var nb = norm(b);
    return na > 1e-9 && nb > 1e-9 ? dot(a, b) / (na * nb) : 0;
  }

  // Members not ending at the node whose line passes inside 1 mm of it.
  function interiorHosts(frame, node, nodeById) {
    var p = worldOf(node);
    return frame.members.filter(function (m) {
      if (endsAt(m, node.id)) { return false; }
      var a = nodeById[m.start_node];
      var b = nodeById[m.end_node];
      if (!a || !b) { return false; }
      var A = worldOf(a);
      var d = sub(worldOf(b), A);
      var len2 = dot(d, d);
      if (len2 < 1e-12) { return false; }
      var t = dot(sub(p, A), d) / len2;
      if (!(t > 0.001 && t < 0.999)) { return false; }
      return norm(sub(p, add(A, scale(d, t)))) <= INTERIOR_TOL_MM;
    });
  }

  function computeJointBadges(frame) {
    var f = frame || {};
    var nodes = Array.isArray(f.nodes) ? f.nodes : [];
    var members = Array.isArray(f.members) ? f.members : [];
    var nodeById = indexById(nodes);
    var memberById = indexById(members);
    var overrides = Object.create(null);
    (Array.isArray(f.joints) ? f.joints : []).forEach(function (j) {
      if (j && !(j.node_id in overrides)) { overrides[j.node_id] = j; }
    });
    var memberEnds = Object.create(null);
    var incident = Object.create(null);
    members.forEach(function (m) {
      memberEnds[m.id] = { start: 'Straight', end: 'Straight' };
      var a = nodeById[m.start_node];
      var b = nodeById[m.end_node];
      if (!a || !b || m.start_node === m.end_node) { return; }
      var d = sub(worldOf(b), worldOf(a));
      (incident[a.id] = incident[a.id] || []).push({ member: m, end: 'start', dir: d });
      (incident[b.id] = incident[b.id] || []).push({ member: m, end: 'end', dir: scale(d, -1) });
    });
    var cut = function (inc, label) { memberEnds[inc.member.id][inc.end] = label; };
    var joints = nodes.map(function (n) {
      var inc = incident[n.id] || [];
      var ov = overrides[n.id] || { node_id: n.id, style: 'auto', through_member_id: null };
      var rec = {
        node_id: n.id, degree: inc.length, resolvedStyle: 'isolated', badge: null,
        throughMemberIds: [], copedMemberIds: [], miterAngleDeg: null, override: ov
      };
      if (!inc.length) { return rec; }
      var hosts = interiorHosts(f, n, nodeById);
      var own = n.hostMemberId !== undefined ? memberById[n.hostMemberId] : null;
      if (own && !endsAt(own, n.id) && hosts.indexOf(own) < 0 && nodeById[own.start_node] && nodeById[own.end_node]) {
        hosts.unshift(own);
      }
      if (hosts.length) {
        var primary = own && hosts.indexOf(own) >= 0 ? own : hosts[0];
        rec.degree = inc.length + 2 * hosts.length;
        rec.resolvedStyle = 'cope';
        rec.badge = 'C';
        rec.isInteriorTJoint = true;
        rec.throughMemberIds = hosts.map(function (m) { return m.id; });
        inc.forEach(function (i) {
          rec.copedMemberIds.push(i.member.id);
          cut(i, copeLabel(primary));
        });
        return rec;
      }
      if (inc.length === 1) {
        rec.resolvedStyle = 'straight';
        return rec;
      }
      if (inc.length === 2) {
        var cos = cosBetween(inc[0].dir, inc[1].dir);
        if (cos <= COLLINEAR_COS) {
          rec.resolvedStyle = 'through';
          rec.badge = 'T';
          rec.throughMemberIds = [inc[0].member.id, inc[1].member.id];
          cut(inc[0], 'Through');
          cut(inc[1], 'Through');
          return rec;
        }
        if (ov.style === 'cope') {
          var thr;
          if (inc[0].member.id === ov.through_member_id) {
            thr = 0;
          } else if (inc[1].member.id === ov.through_member_id) {
            thr = 1;
          } else if (!ov.through_member_id) {
            thr = memberSize(inc[1].member) > memberSize(inc[0].member) ? 1 : 0;
          } else {
            thr = 0;
          }
          var coped = inc[1 - thr];
          rec.resolvedStyle = 'cope';
          rec.badge = 'C';
          rec.throughMemberIds = [inc[thr].member.id];
          rec.copedMemberIds = [coped.member.id];
          cut(inc[thr], 'Through');
          cut(coped, copeLabel(inc[thr].member));
          return rec;
        }
        var between = Math.acos(clamp(cos, -1, 1)) / DEG;
        var miter = r3((180 - between) / 2);
        var label = 'Miter ' + Math.round(miter) + ' deg';
        rec.resolvedStyle = 'miter';
        rec.badge = 'M';
        rec.miterAngleDeg = miter;
        cut(inc[0], label);
        cut(inc[1], label);
        return rec;
      }
      var through = throughAtBranch(inc, ov);
      rec.resolvedStyle = 'cope';
      rec.badge = 'C';
      inc.forEach(function (i) {
        if (through.indexOf(i) >= 0) {
          rec.throughMemberIds.push(i.member.id);
          cut(i, 'Through');
        } else {
          rec.copedMemberIds.push(i.member.id);
          cut(i, copeLabel(through[0].member));
        }
      });
      return rec;
    });
    return { joints: joints, memberEnds: memberEnds };
  }

  // The through members where three or more members meet.
  function throughAtBranch(inc, ov) {
    var chosen = inc.filter(function (i) { return ov.through_member_id && i.member.id === ov.through_member_id; })[0];
    if (chosen) {
      var mate = inc.filter(function (i) { return i !== chosen && cosBetween(chosen.dir, i.dir) <= COLLINEAR_COS; })[0];
      return mate ? [chosen, mate] : [chosen];
    }
    var best = null;
    var bestCos = Infinity;
    for (var i = 0; i < inc.length; i++) {
      for (var j = i + 1; j < inc.length; j++) {
        var c = cosBetween(inc[i].dir, inc[j].dir);
        if (c <= COLLINEAR_COS && c < bestCos) {
          bestCos = c;
          best = [inc[i], inc[j]];
        }
      }
    }
    if (best) { return best; }
    var big = inc[0];
    inc.forEach(function (x) { if (largestSection(x.member) > largestSection(big.member)) { big = x; } });
    return [big];
  }

  // ---- request document ----

  function buildFramePayload(frame, options) {
    var o = options || {};
    var f = copy(frame || {});
    ensureSketches(f);
    var bool = function (camel, snake, fallback) {
      if (typeof o[camel] === 'boolean') { return o[camel]; }
      if (typeof o[snake] === 'boolean') { return o[snake]; }
      return fallback;
    };
    var name = typeof f.name === 'string' ? f.name.trim() : '';
    return {
      mode: 'frame',
      name: name || 'Tube_Frame_1',
      open_in_pack: bool('openInPack', 'open_in_pack', true),
      export_only: bool('exportOnly', 'export_only', false),
      frame: {
        nodes: f.nodes.map(function (n) { return { id: n.id, x: r3(n.x), y: r3(n.y), z: r3(n.z) }; }),
        members: f.members.map(function (m) {
          var profile = m.profile || 'round';
          return {
            id: m.id, name: m.name || m.id, start_node: m.start_node, end_node: m.end_node, profile: profile,
            size_label: m.size_label === undefined || m.size_label === null ? '' : String(m.size_label),
            od_mm: r3(m.od_mm), width_mm: r3(m.width_mm), height_mm: r3(m.height_mm), wall_mm: r3(m.wall_mm),
            corner_radius_mm: profile === 'round' ? 0 : r3(m.corner_radius_mm)
          };
        }),
        joints: f.joints.map(function (j) {
          return { node_id: j.node_id, style: j.style || 'auto', through_member_id: j.through_member_id || null };
        }),
        bay_extrude: bayPayload(f.bay_extrude)
      }
    };
  }

  function defaultBay() {
    var cat = win.FrameCatalog;
    if (cat && typeof cat.createDefaultBayExtrude === 'function') { return cat.createDefaultBayExtrude(); }
    return {
      enabled: false, bay_count: 1, bay_depth_mm: 609.6, connect_all_nodes: true, connect_node_ids: [],
      crossbar_profile: 'square', crossbar_size_label: '2"x2"x.120"', crossbar_od_mm: 50.8, crossbar_width_mm: 50.8,
      crossbar_height_mm: 50.8, crossbar_wall_mm: 3.048, crossbar_corner_radius_mm: 6.096
    };
  }

  function bayPayload(bay) {
    var b = Object.assign(defaultBay(), bay && typeof bay === 'object' ? bay : {});
    var profile = b.crossbar_profile || 'square';
    return {
      enabled: !!b.enabled,
      bay_count: Math.max(1, Math.round(finiteOr(b.bay_count, 1))),
      bay_depth_mm: r3(Math.max(10, finiteOr(b.bay_depth_mm, 609.6))),
      connect_all_nodes: b.connect_all_nodes !== false,
      connect_node_ids: Array.isArray(b.connect_node_ids) ? b.connect_node_ids.slice() : [],
      crossbar_profile: profile,
      crossbar_size_label: b.crossbar_size_label === undefined || b.crossbar_size_label === null ? '' : String(b.crossbar_size_label),
      crossbar_od_mm: r3(b.crossbar_od_mm),
      crossbar_width_mm: r3(b.crossbar_width_mm),
      crossbar_height_mm: r3(b.crossbar_height_mm),
      crossbar_wall_mm: r3(b.crossbar_wall_mm),
      crossbar_corner_radius_mm: profile === 'round' ? 0 : r3(b.crossbar_corner_radius_mm)
    };
  }

  // ---- cut list ----

  function isCrossbar(name) {
    var n = String(name || '').toLowerCase();
    return n === 'crossbar' || n.indexOf('crossbar_') === 0;
  }

  function endLabel(cond) {
    var type = cond && cond.type;
    if (!type || type === 'straight') { return 'Straight'; }
    if (type === 'miter') { return 'Miter ' + Math.round(finiteOr(cond.angle_deg, 45)) + ' deg'; }
    if (type === 'saddle_cope') { return 'Saddle Cope'; }
    if (type === 'box_cope') { return 'HSS Cope'; }
    return String(type);
  }

  function madeUpLabel(t) {
    if (t.profile === 'round') { return r3(t.od_mm) + 'mm'; }
    return r3(t.width_mm) + 'x' + r3(t.height_mm) + 'mm';
  }

  function point(p) { return v3(finiteOr(p && p.x, 0), finiteOr(p && p.y, 0), finiteOr(p && p.z, 0)); }

  function emptyCutList() {
    return { totalMembers: 0, uniqueCuts: [], byProfile: [], totalLengthMm: 0 };
  }

  function expandTubes(frame, tubes) {
    var byName = Object.create(null);
    (frame.members || []).forEach(function (m) {
      var key = m.name || m.id;
      if (!(key in byName)) { byName[key] = m; }
    });
    var bay = Object.assign(defaultBay(), frame.bay_extrude || {});
    return tubes.map(function (t, i) {
      var crossbar = isCrossbar(t.name);
      var source = crossbar ? null : byName[t.name] || null;
      var label = source && source.size_label ? source.size_label
        : crossbar && bay.crossbar_size_label ? bay.crossbar_size_label : madeUpLabel(t);
      var pl = t.placement || {};
      var origin = point(pl.origin);
      var length = Math.max(0, finiteOr(t.length_mm, 0));
      return {
        id: 'tube_' + i, name: t.name, sourceMemberId: source ? source.id : null, isCrossbar: crossbar,
        profile: t.profile, size_label: label, od_mm: finiteOr(t.od_mm, 0), width_mm: finiteOr(t.width_mm, 0),
        height_mm: finiteOr(t.height_mm, 0), wall_mm: finiteOr(t.wall_mm, 0),
        corner_radius_mm: finiteOr(t.corner_radius_mm, 0), length_mm: length,
        quantity: Math.max(1, Math.round(finiteOr(t.quantity, 1))),
        start: origin, end: add(origin, scale(point(pl.x_dir), length)), placement: pl,
        start_cut: endLabel(t.left_end), end_cut: endLabel(t.right_end)
      };
    });
  }

  function buildCutList(expanded) {
    var unique = [];
    var uniqueByKey = Object.create(null);
    var profiles = [];
    var profileByKey = Object.create(null);
    var total = 0;
    expanded.forEach(function (t) {
      var len = round(t.length_mm, 0.1);
      var key = [t.profile, t.size_label, len, t.start_cut, t.end_cut].join('\u0000');
      if (!uniqueByKey[key]) {
        uniqueByKey[key] = { profile: t.profile, size_label: t.size_label, length_mm: len, start_cut: t.start_cut,
          end_cut: t.end_cut, qty: 0 };
        unique.push(uniqueByKey[key]);
      }
      uniqueByKey[key].qty += t.quantity;
      var pkey = [t.profile, t.size_label].join('\u0000');
      if (!profileByKey[pkey]) {
        profileByKey[pkey] = { profile: t.profile, size_label: t.size_label, count: 0, totalLengthMm: 0 };
        profiles.push(profileByKey[pkey]);
      }
      profileByKey[pkey].count += t.quantity;
      profileByKey[pkey].totalLengthMm += t.length_mm;
      total += t.length_mm;
    });
    profiles.forEach(function (p) { p.totalLengthMm = r3(p.totalLengthMm); });
    return { totalMembers: expanded.length, uniqueCuts: unique, byProfile: profiles, totalLengthMm: r3(total) };
  }

  function analyzeFrameJoints(frame, options) {
    var o = options || {};
    var f = frame || {};
    var badges = computeJointBadges(f);
    var result = {
      joints: badges.joints, memberEnds: badges.memberEnds, expanded3DMembers: [], tubes: [],
      builderPayload: null, cutList: emptyCutList(), pending: false, error: null
    };
    if (!Array.isArray(f.members) || !f.members.length) { return result; }
    var wasm = o.wasm || win.SpindrakeWasm;
    var ready = false;
    try {
      ready = !!(wasm && typeof wasm.resolveFrame === 'function' && typeof wasm.isReady === 'function' && wasm.isReady());
    } catch (err) {
      report(err, 'analyzeFrameJoints.isReady');
    }
    if (!ready) {
      result.pending = true;
      return result;
    }
    var answer;
    try {
      answer = wasm.resolveFrame(buildFramePayload(f).frame);
    } catch (err) {
      report(err, 'analyzeFrameJoints.resolveFrame');
      answer = { ok: false, error: { message: err && err.message ? String(err.message) : '' } };
    }
    if (!answer || answer.ok !== true) {
      var msg = answer && answer.error && answer.error.message;
      result.error = msg ? String(msg) : 'WASM frame resolution failed';
      return result;
    }
    var tubes = Array.isArray(answer.tubes) ? answer.tubes.filter(function (t) { return t && typeof t === 'object'; }) : [];
    result.tubes = tubes;
    result.builderPayload = answer.builder_payload === undefined ? null : answer.builder_payload;
    result.expanded3DMembers = expandTubes(f, tubes);
    result.cutList = buildCutList(result.expanded3DMembers);
    return result;
  }

  // ---- member pair analysis (dimensioning two lines) ----

  function analyzeMemberPair2D(frame, memberAId, memberBId) {
    var f = frame || {};
    var memberById = indexById(f.members);
    var nodeById = indexById(f.nodes);
    var A = memberById[memberAId];
    var B = memberById[memberBId];
    if (!A || !B || A === B) { return fail(DISTINCT_ERR); }
    var sketch = getSketchById(f, f.activeSketchId) || baseSketch();
    var pt = function (id) {
      var n = nodeById[id];
      if (!n) { return null; }
      var p = projectWorldToSketch2D(sketch, n);
      return { x: p.u, y: p.v };
    };
    var a0 = pt(A.start_node);
    var a1 = pt(A.end_node);
    var b0 = pt(B.start_node);
    var b1 = pt(B.end_node);
    if (!a0 || !a1 || !b0 || !b1) { return fail(DISTINCT_ERR); }
    var da = lineDir(a0, a1);
    var db = lineDir(b0, b1);
    var sin = Math.abs(da.x * db.y - da.y * db.x);
    var g = angleGeometry(A, B, pt, nodeById, null);
    var angle = Math.abs(g.phi);
    if (g.kind === 'lines' && angle > 90) { angle = 180 - angle; }
    var mx = (b0.x + b1.x) / 2;
    var my = (b0.y + b1.y) / 2;
    var spacing = Math.abs((mx - a0.x) * -da.y + (my - a0.y) * da.x);
    return {
      ok: true,
      parallel: sin < PARALLEL_SIN_THRESHOLD,
      angleDeg: clamp(round(angle, 0.1), 1, 179),
      spacingMm: Math.max(1, round(spacing, 0.1)),
      sharedNodeId: g.kind === 'shared' ? g.node : null,
      tNodeId: g.kind === 't' ? g.node : null,
      tHostMemberId: g.kind === 't' ? g.host.id : null
    };
  }

  var api = win.FrameSvgRender || {};
  Object.assign(api, {
    PARALLEL_SIN_THRESHOLD: PARALLEL_SIN_THRESHOLD,
    INTER_SKETCH_ERR: INTER_SKETCH_ERR,
    ensureSketches: ensureSketches,
    getSketchById: getSketchById,
    recomputeSketchTransforms: recomputeSketchTransforms,
    projectSketch2DToWorld: projectSketch2DToWorld,
    projectWorldToSketch2D: projectWorldToSketch2D,
    getSketchAnchorNodes: getSketchAnchorNodes,
    getSketchAnchorSegments: getSketchAnchorSegments,
    addSketch: addSketch,
    updateSketchAngle: updateSketchAngle,
    deleteSketch: deleteSketch,
    validateConstraintSketch: validateConstraintSketch,
    addFrameConstraint: addFrameConstraint,
    solveFrameConstraints: solveFrameConstraints,
    computeJointBadges: computeJointBadges,
    buildFramePayload: buildFramePayload,
    analyzeFrameJoints: analyzeFrameJoints,
    analyzeMemberPair2D: analyzeMemberPair2D
  });
  win.FrameSvgRender = api;
  return api;
});
