// FrameDesigner: the controller of the frame designer in the parametric
// wizard's third tab. It owns the designer's state, turns pointer and key
// input on the sketch canvas into edits of the frame model (FrameSvgRender,
// FrameCatalog), redraws the canvas, the inspector (FrameInspector) and the
// 3D view (Frame3DPreview) after every change, and sends the frame to the
// parametric endpoint.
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
  var BASE_ID = 'sk1';
  var MIN_MEMBER_MM = 5;
  var HIT_NODE_PX = 10;
  var MIN_CUSTOM_MM = 0.5;
  var DEFAULT_SPEC = ['round', '1.90" Sch 40 (1-1/2" Pipe)'];
  var TOOLS = ['draw', 'select', 'dim', 'parallel', 'delete'];
  var VIEWS = ['split', '2d', '3d'];

  var TEXT = {
    anchorNodePinned: 'Anchor axis nodes are pinned \u2014 switch to parent sketch to move them.',
    anchorLineSelect: 'Anchor axis line belongs to the parent sketch \u2014 use D (Dimension) or P (Parallel) to constrain against it.',
    anchorLineDelete: 'Anchor axis line belongs to the parent sketch \u2014 switch to the parent sketch to delete it.',
    dimFirst: 'Click a 2nd tube for angle or parallel spacing, or click the same tube again to lock its length.',
    dimFirstAnchor: 'Click a line on this sketch for angle or parallel spacing against the anchor axis.',
    dimAnchorLength: 'Anchor axis length is owned by the parent sketch \u2014 click a child line for angle or spacing.',
    parallelFirst: 'Click first line to constrain parallel (Esc to cancel)',
    parallelSecond: 'Click second line to make parallel (Esc to cancel)',
    parallelDifferent: 'Click a different second line to make parallel (Esc to cancel)',
    parallelAdded: 'Added parallel (\u2225) constraint.',
    pickAnchor: 'Click a line on the canvas to set the rotation axis \u2014 Esc to cancel.',
    pickAnchorMiss: 'Click any tube line on the canvas to set the rotation axis \u2014 Esc to cancel.',
    pickAnchorOther: 'Click a line on the active sketch to set the rotation axis \u2014 Esc to cancel.',
    noLineForSketch: 'Draw at least one line on this sketch first to anchor a rotated sketch.',
    sketchFailed: 'Could not create sketch.',
    noMembers: 'Draw at least one tube member before generating.',
    buildingExport: 'Building multi-tube STEP assembly...',
    buildingOpen: 'Generating coped & mitered 3D tubes for Pack Mode...',
    frameFailed: 'Frame generation failed'
  };

  var doc = win.document;

  function M() { return win.FrameSvgRender || {}; }
  function C() { return win.FrameCatalog || null; }
  function I() { return win.FrameInspector || null; }
  function T() { return win.SpindrakeSvgTree || null; }

  var K = win.SpindrakeDomKit;
  var report = K.reporter('frame-designer', 'frameDesigner', 'FrameDesigner');
  var num = K.num;
  var fixed = K.fixed;

  // Runs fn, reporting what it throws, so one failing handler leaves the
  // designer usable.
  function guarded(action, fn) {
    return function () {
      try {
        return fn.apply(null, arguments);
      } catch (err) {
        report(err, action);
        setStatus(err && err.message ? String(err.message) : 'Frame designer error', true);
        return undefined;
      }
    };
  }

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  function r3(v) { return Math.round(v * 1000) / 1000; }

  function ownerOf(x) { return x && x.sketchId ? x.sketchId : BASE_ID; }

  // ---- state ----

  function emptyFrame() {
    return { key: 'empty', name: 'Custom_Frame_1', nodes: [], members: [], joints: [], constraints: [], sketches: [], activeSketchId: BASE_ID };
  }

  function specEntry(family, label) {
    var cat = C();
    return cat ? cat.findCatalogEntry(family, label) : null;
  }

  function createState() {
    var cat = C();
    var frame = cat ? cat.clonePreset('walkway_guardrail') : emptyFrame();
    if (typeof M().ensureSketches === 'function') { M().ensureSketches(frame); }
    return {
      initialized: false,
      active: false,
      units: 'mm',
      tool: 'select',
      viewMode: 'split',
      snapGrid: true,
      snapOrtho: true,
      presetKey: 'walkway_guardrail',
      frame: frame,
      activeSpec: specEntry(DEFAULT_SPEC[0], DEFAULT_SPEC[1]),
      selectedMemberId: null,
      selectedNodeId: null,
      pendingAnchorMemberId: null,
      pick: null,
      drawStart: null,
      hover: null,
      drag: null,
      pan: null,
      camera: { cx: 1200, cy: 550, scale: 0.22 },
      status: '',
      statusError: false,
      submitting: false,
      idCounter: 100,
      editor: null
    };
  }

  var state = createState();
  var preview3d = null;
  var analysis = null;
  var spaceDown = false;
  var framePending = false;

  function frame() { return state.frame; }

  function nextId(prefix) {
    var f = frame();
    var taken = function (id) {
      return (f.nodes || []).some(function (n) { return n.id === id; }) || (f.members || []).some(function (m) { return m.id === id; }) ||
        (f.constraints || []).some(function (c) { return c.id === id; });
    };
    var id;
    do {
      state.idCounter += 1;
      id = prefix + state.idCounter;
    } while (taken(id));
    return id;
  }

  function memberById(id) {
    var list = frame().members || [];
    for (var i = 0; i < list.length; i++) { if (list[i].id === id) { return list[i]; } }
    return null;
  }

  function nodeById(id) {
    var list = frame().nodes || [];
    for (var i = 0; i < list.length; i++) { if (list[i].id === id) { return list[i]; } }
    return null;
  }

  function activeSketch() {
    return M().getSketchById(frame(), frame().activeSketchId) || M().getSketchById(frame(), BASE_ID);
  }

  function visible() { return M().canvasVisibleSet(frame()); }

  // ---- DOM ----

  var byId = K.byId;

  function canvas() { return byId('fd-canvas'); }

  function canvasSize() {
    var svg = canvas();
    if (!svg || typeof svg.getBoundingClientRect !== 'function') { return { w: 800, h: 500 }; }
    var r = svg.getBoundingClientRect();
    return { w: Math.max(240, Math.floor(r.width)), h: Math.max(200, Math.floor(r.height)) };
  }

  function setStatus(text, isError) {
    state.status = text || '';
    state.statusError = !!isError;
    renderStatus();
  }

  function renderStatus() {
    var box = byId('fd-status');
    if (!box) { return; }
    box.textContent = state.status;
    box.hidden = !state.status;
    box.classList[state.statusError ? 'add' : 'remove']('is-error');
  }

  function units() { return state.units === 'in' ? 'in' : 'mm'; }

  function toDisplay(mm) { return units() === 'in' ? mm / MM_PER_INCH : mm; }

  function toMm(v) { return units() === 'in' ? v * MM_PER_INCH : v; }

  // ---- drawing ----

  function hooks() {
    return {
      setActiveSketch: guarded('setActiveSketch', setActiveSketch),
      deleteSketch: guarded('deleteSketch', deleteSketchById),
      createSketch: guarded('createSketch', createSketch),
      editConstraint: guarded('editConstraint', editConstraint),
      removeConstraint: guarded('removeConstraint', removeConstraint)
    };
  }

  function colourOf() { return M().sizeColours(frame().members); }

  function renderCanvas() {
    var svg = canvas();
    var tree = T();
    if (!svg || !tree || typeof M().render2DCanvasMarkup !== 'function') { return; }
    var size = canvasSize();
    svg.setAttribute('viewBox', '0 0 ' + size.w + ' ' + size.h);
    var joints = analysis ? analysis.joints : M().computeJointBadges(frame()).joints;
    tree.mount(svg, M().render2DCanvasMarkup(frame(), {
      camera: state.camera, size: size, units: units(), selectedMemberId: state.selectedMemberId,
      selectedNodeId: state.selectedNodeId, joints: joints, drawStart: state.drawStart, hover: state.hover,
      pickMemberId: state.pick ? state.pick.memberId : null, tool: state.tool
    }), doc);
  }

  function renderEditor() {
    var box = byId('fd-inline-editor');
    if (!box) { return; }
    var ed = state.editor;
    box.hidden = !ed;
    if (!ed) { return; }
    byId('fd-editor-title').textContent = ed.title;
    byId('fd-editor-unit').textContent = ed.kind === 'angle' ? 'deg' : units();
    var angleButton = byId('fd-editor-angle');
    if (angleButton) { angleButton.hidden = ed.kind !== 'spacing'; }
  }

  function sync3D(refit) {
    if (!preview3d || state.viewMode === '2d' || !state.active) { return; }
    try {
      preview3d.sync(analysis, analysis ? analysis.tubes : null, frame(), state.selectedMemberId, colourOf(), !!refit);
    } catch (err) {
      report(err, 'sync3D');
    }
  }

  function ensure3D() {
    var F = win.Frame3DPreview;
    if (!F || state.viewMode === '2d') { return; }
    if (!preview3d) { preview3d = F.createController(); }
    preview3d.ensureLoaded('fd-3d-host', function () { return state.active && state.viewMode !== '2d'; }, function () { sync3D(true); });
  }

  // Every change: solve, analyse, then draw everything.
  function redraw(opts) {
    var o = opts || {};
    if (!state.initialized) { return; }
    try {
      M().solveFrameConstraints(frame(), { mutate: true, pinnedNodeId: state.drag ? state.drag.nodeId : null });
    } catch (err) {
      report(err, 'solve');
    }
    try {
      analysis = M().analyzeFrameJoints(frame());
    } catch (err) {
      report(err, 'analyze');
      analysis = null;
    }
    var ins = I();
    if (ins) {
      ins.syncToolbarUI(state);
      ins.renderSketchBar(state, hooks());
      ins.renderInspectorPanels(state, analysis, hooks());
    }
    renderCanvas();
    renderStatus();
    renderEditor();
    sync3D(o.refit);
  }

  function scheduleRedraw() {
    if (framePending) { return; }
    framePending = true;
    var run = function () {
      framePending = false;
      redraw();
    };
    if (typeof win.requestAnimationFrame === 'function') { win.requestAnimationFrame(run); } else { run(); }
  }

  function fitView() {
    state.camera = M().fitCamera(frame(), canvasSize());
  }

  // ---- tools ----

  function setTool(tool) {
    if (TOOLS.indexOf(tool) < 0) { return; }
    state.tool = tool;
    state.pick = null;
    state.drawStart = null;
    state.hover = null;
    state.pendingAnchorMemberId = null;
    if (tool === 'parallel') { setStatus(TEXT.parallelFirst, false); } else if (!state.statusError) { setStatus('', false); }
    redraw();
  }

  function setViewMode(mode) {
    if (VIEWS.indexOf(mode) < 0) { return; }
    state.viewMode = mode;
    if (I()) { I().syncToolbarUI(state); }
    renderCanvas();
    if (mode !== '2d') {
      ensure3D();
      if (preview3d) { preview3d.resize(); }
      sync3D(false);
    }
  }

  function setUnits(u) {
    state.units = u === 'in' ? 'in' : 'mm';
    if (state.initialized) { redraw(); }
  }

  // ---- snapping and hit tests ----

  function pointerOf(e) {
    var svg = canvas();
    var r = svg.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  function snapAt(q) {
    return M().computeSnapPoint(frame(), {
      screen: q, camera: state.camera, size: canvasSize(), units: units(), snapGrid: state.snapGrid,
      snapOrtho: state.snapOrtho, drawStart: state.drawStart
    });
  }

  function screenOf(p) { return M().worldToScreen(state.camera, canvasSize(), p); }

  function hitNode(q) {
    var vis = visible();
    var best = null;
    vis.nodes.forEach(function (n) {
      var s = screenOf(M().canvasPlanePoint(vis.sketch, n));
      var d = Math.hypot(s.x - q.x, s.y - q.y);
      if (d <= HIT_NODE_PX && (!best || d < best.d)) { best = { d: d, node: n }; }
    });
    return best ? best.node : null;
  }

  function segmentDistance(q, a, b) {
    var dx = b.x - a.x;
    var dy = b.y - a.y;
    var len2 = dx * dx + dy * dy;
    var t = len2 > 0 ? clamp(((q.x - a.x) * dx + (q.y - a.y) * dy) / len2, 0, 1) : 0;
    return Math.hypot(q.x - (a.x + dx * t), q.y - (a.y + dy * t));
  }

  // The member under the pointer: { member, anchor (the child sketch's
  // anchor line), foreign (another sketch's) }, or null.
  function hitMember(q) {
    var vis = visible();
    var own = Object.create(null);
    vis.members.forEach(function (m) { own[m.id] = true; });
    var best = null;
    (frame().members || []).forEach(function (m) {
      var a = nodeById(m.start_node);
      var b = nodeById(m.end_node);
      if (!a || !b) { return; }
      var sa = screenOf(M().canvasPlanePoint(vis.sketch, a));
      var sb = screenOf(M().canvasPlanePoint(vis.sketch, b));
      var reach = own[m.id] ? Math.max(6, (Math.max(4, (num(m.od_mm, 0) || num(m.width_mm, 0) || 40) * state.camera.scale)) / 2 + 3) : 5;
      var d = segmentDistance(q, sa, sb);
      if (d <= reach && (!best || d < best.d || (own[m.id] && !best.own))) {
        if (best && best.own && !own[m.id]) { return; }
        best = { d: d, member: m, own: !!own[m.id] };
      }
    });
    if (!best) { return null; }
    return { member: best.member, anchor: !!vis.anchorMemberIds[best.member.id], foreign: !best.own };
  }

  // ---- drawing members ----

  function materializeSnapNode(snap) {
    if (!snap) { return null; }
    if (snap.nodeId) { return nodeById(snap.nodeId); }
    var f = frame();
    var sketch = activeSketch();
    var host = snap.memberId ? memberById(snap.memberId) : null;
    var owner = host ? M().getSketchById(f, ownerOf(host)) || sketch : sketch;
    var world = M().projectSketch2DToWorld(sketch, snap.x, snap.y);
    var node = { id: nextId('n'), x: world.x, y: world.y, z: world.z, pinned: false, sketchId: owner.id };
    if (host) {
      var a = nodeById(host.start_node);
      var b = nodeById(host.end_node);
      var t = clamp(num(snap.t, 0.5), 0.01, 0.99);
      if (a && b) {
        // Exactly on the host line; the host is not split.
        node.x = r3(a.x + (b.x - a.x) * t);
        node.y = r3(a.y + (b.y - a.y) * t);
        node.z = r3(num(a.z, 0) + (num(b.z, 0) - num(a.z, 0)) * t);
      }
      node.hostMemberId = host.id;
      node.hostT = t;
    }
    var plane = M().projectWorldToSketch2D(owner, node);
    node.u = r3(plane.u);
    node.v = r3(plane.v);
    if (owner.id === BASE_ID) { node.z = 0; }
    f.nodes.push(node);
    return node;
  }

  function addMemberBetween(start, end) {
    var len = Math.hypot(end.x - start.x, end.y - start.y);
    if (len < MIN_MEMBER_MM) { return null; }
    if (start.nodeId && start.nodeId === end.nodeId) { return null; }
    var a = materializeSnapNode(start);
    var b = materializeSnapNode(end);
    if (!a || !b || a.id === b.id) { return null; }
    var f = frame();
    var spec = state.activeSpec || specEntry(DEFAULT_SPEC[0], DEFAULT_SPEC[1]);
    var member = {
      id: nextId('m'), name: 'Tube_' + f.members.length, sketchId: activeSketch().id, start_node: a.id, end_node: b.id,
      profile: spec.profile, size_label: spec.label || spec.size_label || '', od_mm: spec.od_mm, width_mm: spec.width_mm,
      height_mm: spec.height_mm, wall_mm: spec.wall_mm, corner_radius_mm: spec.profile === 'round' ? 0 : spec.corner_radius_mm
    };
    f.members.push(member);
    state.selectedMemberId = member.id;
    state.selectedNodeId = null;
    return member;
  }

  function drawClick(q) {
    var snap = snapAt(q);
    if (!state.drawStart) {
      state.drawStart = snap;
      state.hover = snap;
      renderCanvas();
      return;
    }
    var member = addMemberBetween(state.drawStart, snap);
    if (!member) { return; }
    state.drawStart = null;
    state.hover = null;
    redraw();
  }

  // ---- selecting and dragging ----

  function selectClick(q) {
    var vis = visible();
    var node = hitNode(q);
    if (node) {
      if (vis.anchorNodeIds[node.id] && ownerOf(node) !== vis.sketch.id) {
        setStatus(TEXT.anchorNodePinned, true);
        return;
      }
      state.selectedNodeId = node.id;
      state.selectedMemberId = null;
      state.drag = { nodeId: node.id, moved: false };
      redraw();
      return;
    }
    var hit = hitMember(q);
    if (hit && hit.anchor) {
      setStatus(TEXT.anchorLineSelect, true);
      return;
    }
    state.selectedNodeId = null;
    state.selectedMemberId = hit && !hit.foreign ? hit.member.id : null;
    if (state.statusError) { setStatus('', false); }
    redraw();
  }

  function dragTo(q) {
    var node = nodeById(state.drag.nodeId);
    if (!node) {
      state.drag = null;
      return;
    }
    var sketch = activeSketch();
    var p = M().screenToWorld(state.camera, canvasSize(), q);
    if (state.snapGrid) {
      var step = units() === 'in' ? MM_PER_INCH / 2 : 10;
      p = { x: Math.round(p.x / step) * step, y: Math.round(p.y / step) * step };
    }
    if (sketch.id === BASE_ID) {
      node.x = r3(p.x);
      node.y = r3(p.y);
      node.z = 0;
      node.u = node.x;
      node.v = node.y;
    } else {
      node.u = r3(p.x);
      node.v = r3(p.y);
      var w = M().projectSketch2DToWorld(sketch, node.u, node.v);
      node.x = w.x;
      node.y = w.y;
      node.z = w.z;
    }
    state.drag.moved = true;
    scheduleRedraw();
  }

  // ---- deleting ----

  function namesMember(c, id) { return c.memberId === id || c.memberA === id || c.memberB === id; }

  function deleteMember(id) {
    var f = frame();
    var m = memberById(id);
    if (!m) { return false; }
    if (ownerOf(m) !== f.activeSketchId && visible().anchorMemberIds[id]) {
      setStatus(TEXT.anchorLineDelete, true);
      return false;
    }
    f.members = f.members.filter(function (x) { return x.id !== id; });
    f.constraints = f.constraints.filter(function (c) { return !namesMember(c, id); });
    f.sketches.filter(function (s) { return s.anchorMemberId === id; }).forEach(function (s) {
      if (M().getSketchById(f, s.id) && !M().getSketchAnchorSegments(f, s.id).length) { M().deleteSketch(f, s.id); }
    });
    var used = Object.create(null);
    f.members.forEach(function (x) { used[x.start_node] = true; used[x.end_node] = true; });
    f.sketches.forEach(function (s) {
      if (s.anchorNodeA) { used[s.anchorNodeA] = true; }
      if (s.anchorNodeB) { used[s.anchorNodeB] = true; }
    });
    var gone = Object.create(null);
    f.nodes = f.nodes.filter(function (n) {
      if (used[n.id]) { return true; }
      gone[n.id] = true;
      return false;
    });
    f.constraints = f.constraints.filter(function (c) {
      return !gone[c.nodeA] && !gone[c.nodeB] && !gone[c.nodeId];
    });
    f.nodes.forEach(function (n) {
      if (n.hostMemberId === id) {
        delete n.hostMemberId;
        delete n.hostT;
      }
    });
    f.joints = (f.joints || []).filter(function (j) { return !gone[j.node_id]; });
    f.joints.forEach(function (j) { if (j.through_member_id === id) { j.through_member_id = null; } });
    if (!M().getSketchById(f, f.activeSketchId)) { f.activeSketchId = BASE_ID; }
    state.selectedMemberId = null;
    state.selectedNodeId = gone[state.selectedNodeId] ? null : state.selectedNodeId;
    state.pick = null;
    if (state.statusError) { setStatus('', false); }
    redraw();
    return true;
  }

  // ---- joint overrides ----

  function incident(nodeId) {
    return (frame().members || []).filter(function (m) { return m.start_node === nodeId || m.end_node === nodeId; });
  }

  function setJointOverride(nodeId, style, throughId) {
    var f = frame();
    f.joints = (f.joints || []).filter(function (j) { return j.node_id !== nodeId; });
    if (style && style !== 'auto') {
      f.joints.push({ node_id: nodeId, style: style, through_member_id: style === 'cope' ? throughId || null : null });
    }
  }

  function cycleJointOverride(nodeId) {
    var inc = incident(nodeId);
    if (inc.length < 2) { return false; }
    var current = null;
    (frame().joints || []).forEach(function (j) { if (j.node_id === nodeId) { current = j; } });
    var steps = [{ style: 'auto' }, { style: 'miter' }].concat(inc.map(function (m) { return { style: 'cope', through: m.id }; }));
    var at = 0;
    if (current && current.style === 'miter') {
      at = 1;
    } else if (current && current.style === 'cope') {
      at = 1;
      inc.forEach(function (m, i) { if (m.id === current.through_member_id) { at = 2 + i; } });
    }
    var next = steps[(at + 1) % steps.length];
    setJointOverride(nodeId, next.style, next.through);
    redraw();
    return true;
  }

  // ---- dimensions ----

  function lengthOf(m) {
    var sketch = activeSketch();
    var a = nodeById(m.start_node);
    var b = nodeById(m.end_node);
    if (!a || !b) { return 0; }
    var pa = M().canvasPlanePoint(sketch, a);
    var pb = M().canvasPlanePoint(sketch, b);
    return Math.hypot(pb.x - pa.x, pb.y - pa.y);
  }

  function openEditor(ed) {
    state.editor = ed;
    renderEditor();
    var input = byId('fd-editor-value');
    if (input) {
      input.value = ed.kind === 'angle' ? fixed(ed.valueDeg, 1) : fixed(toDisplay(ed.valueMm), units() === 'in' ? 3 : 1);
      if (typeof input.focus === 'function') { input.focus(); }
      if (typeof input.select === 'function') { input.select(); }
    }
  }

  function closeEditor() {
    var had = !!state.editor;
    state.editor = null;
    renderEditor();
    return had;
  }

  function openLengthEditor(memberId, constraintId) {
    var m = memberById(memberId);
    if (!m) { return; }
    openEditor({ kind: 'length', memberId: m.id, constraintId: constraintId || null, title: (m.name || m.id) + ' Length', valueMm: lengthOf(m) });
  }

  function openPairEditor(aId, bId, forceAngle) {
    var pair = M().analyzeMemberPair2D(frame(), aId, bId);
    if (!pair.ok) {
      setStatus(pair.error, true);
      return;
    }
    var a = memberById(aId);
    var b = memberById(bId);
    if (pair.parallel && !forceAngle) {
      openEditor({ kind: 'spacing', memberA: aId, memberB: bId, title: 'Parallel Spacing', valueMm: pair.spacingMm });
      return;
    }
    openEditor({
      kind: 'angle', memberA: aId, memberB: bId, nodeId: pair.sharedNodeId, valueDeg: pair.angleDeg,
      title: 'Angle (' + (a.name || a.id) + ' \u2194 ' + (b.name || b.id) + ')'
    });
  }

  function dimClick(hit) {
    if (!hit) { return; }
    if (hit.foreign) {
      setStatus(M().INTER_SKETCH_ERR, true);
      return;
    }
    var id = hit.member.id;
    if (!state.pick) {
      state.pick = { memberId: id, anchor: hit.anchor };
      setStatus(hit.anchor ? TEXT.dimFirstAnchor : TEXT.dimFirst, false);
      renderCanvas();
      return;
    }
    var first = state.pick;
    state.pick = null;
    if (first.memberId === id) {
      if (hit.anchor) {
        setStatus(TEXT.dimAnchorLength, true);
        renderCanvas();
        return;
      }
      setStatus('', false);
      openLengthEditor(id);
      renderCanvas();
      return;
    }
    var check = M().validateConstraintSketch(frame(), { type: 'angle', memberA: first.memberId, memberB: id, sketchId: frame().activeSketchId });
    if (!check.ok) {
      setStatus(check.error, true);
      renderCanvas();
      return;
    }
    setStatus('', false);
    openPairEditor(first.memberId, id, false);
    renderCanvas();
  }

  function samePair(c, a, b) {
    return (c.memberA === a && c.memberB === b) || (c.memberA === b && c.memberB === a);
  }

  function applyOrAddAngleConstraint(memberA, memberB, valueDeg, nodeId) {
    var v = Math.round(clamp(num(valueDeg, 90), 1, 179) * 10) / 10;
    var existing = (frame().constraints || []).filter(function (c) { return c.type === 'angle' && samePair(c, memberA, memberB); })[0];
    var r;
    if (existing) {
      existing.value_deg = v;
      r = { ok: true, constraint: existing };
    } else {
      var pair = M().analyzeMemberPair2D(frame(), memberA, memberB);
      r = M().addFrameConstraint(frame(), {
        type: 'angle', memberA: memberA, memberB: memberB, value_deg: v,
        nodeId: nodeId || (pair.ok ? pair.sharedNodeId : null) || undefined, sketchId: frame().activeSketchId
      });
    }
    if (!r.ok) { setStatus(r.error, true); }
    redraw();
    return r;
  }

  function applyOrAddParallelConstraint(memberA, memberB) {
    var r = M().addFrameConstraint(frame(), { type: 'parallel', memberA: memberA, memberB: memberB, sketchId: frame().activeSketchId });
    if (r.ok) { setStatus(TEXT.parallelAdded, false); } else { setStatus(r.error, true); }
    redraw();
    return r;
  }

  function applyEditor() {
    var ed = state.editor;
    var input = byId('fd-editor-value');
    if (!ed || !input) { return false; }
    var v = num(input.value, NaN);
    if (ed.kind === 'angle') {
      if (!(v > 0 && v < 180)) { return false; }
    } else if (!(v > 0)) {
      return false;
    }
    var f = frame();
    var constraint = ed.constraintId ? (f.constraints || []).filter(function (c) { return c.id === ed.constraintId; })[0] : null;
    state.editor = null;
    if (ed.kind === 'angle') {
      if (constraint) {
        constraint.value_deg = Math.round(clamp(v, 1, 179) * 10) / 10;
        redraw();
      } else {
        applyOrAddAngleConstraint(ed.memberA, ed.memberB, v, ed.nodeId);
      }
      return true;
    }
    var mm = r3(toMm(v));
    var r = { ok: true };
    if (constraint) {
      constraint.value_mm = mm;
    } else if (ed.kind === 'length') {
      var lengthC = (f.constraints || []).filter(function (c) { return c.type === 'length' && c.memberId === ed.memberId; })[0];
      if (lengthC) {
        lengthC.value_mm = mm;
      } else {
        r = M().addFrameConstraint(f, { type: 'length', memberId: ed.memberId, value_mm: mm, sketchId: f.activeSketchId });
      }
    } else {
      var spacing = (f.constraints || []).filter(function (c) {
        return c.type === 'distance' && c.memberA === ed.memberA && c.memberB === ed.memberB;
      })[0];
      if (spacing) {
        spacing.value_mm = mm;
      } else {
        r = M().addFrameConstraint(f, { type: 'distance', memberA: ed.memberA, memberB: ed.memberB, value_mm: mm, label: 'Spacing',
          sketchId: f.activeSketchId });
      }
    }
    if (!r.ok) { setStatus(r.error, true); }
    redraw();
    return true;
  }

  function editConstraint(id) {
    var c = (frame().constraints || []).filter(function (x) { return x.id === id; })[0];
    if (!c) { return; }
    if (c.type === 'length') {
      openLengthEditor(c.memberId, c.id);
    } else if (c.type === 'distance') {
      openEditor({ kind: 'spacing', constraintId: c.id, memberA: c.memberA, memberB: c.memberB, title: c.label || 'Spacing', valueMm: num(c.value_mm, 0) });
    } else if (c.type === 'angle') {
      var a = memberById(c.memberA);
      var b = memberById(c.memberB);
      openEditor({
        kind: 'angle', constraintId: c.id, valueDeg: num(c.value_deg, 90),
        title: 'Angle (' + (a ? a.name || a.id : c.memberA) + ' \u2194 ' + (b ? b.name || b.id : c.memberB) + ')'
      });
    }
  }

  function removeConstraint(id) {
    frame().constraints = (frame().constraints || []).filter(function (c) { return c.id !== id; });
    redraw();
  }

  function parallelClick(hit) {
    if (!hit) { return; }
    if (hit.foreign) {
      setStatus(M().INTER_SKETCH_ERR, true);
      return;
    }
    if (!state.pick) {
      state.pick = { memberId: hit.member.id };
      setStatus(TEXT.parallelSecond, false);
      renderCanvas();
      return;
    }
    if (state.pick.memberId === hit.member.id) {
      setStatus(TEXT.parallelDifferent, false);
      return;
    }
    var first = state.pick.memberId;
    state.pick = null;
    applyOrAddParallelConstraint(first, hit.member.id);
  }

  // ---- sketches ----

  function setActiveSketch(id) {
    if (!M().getSketchById(frame(), id)) { return; }
    frame().activeSketchId = id;
    setStatus('', false);
    state.pick = null;
    state.drawStart = null;
    state.selectedMemberId = null;
    state.selectedNodeId = null;
    state.editor = null;
    fitView();
    redraw({ refit: false });
  }

  function activeHasMembers() {
    var id = activeSketch().id;
    return (frame().members || []).some(function (m) { return ownerOf(m) === id; });
  }

  function openAddSketchPopover() {
    if (!activeHasMembers()) {
      setStatus(TEXT.noLineForSketch, true);
      return false;
    }
    var sel = state.selectedMemberId ? memberById(state.selectedMemberId) : null;
    if (sel && ownerOf(sel) === activeSketch().id) {
      state.pendingAnchorMemberId = sel.id;
      return I() ? I().openAddSketchPopover(state, sel.id) : false;
    }
    enterPickAnchorMode();
    return false;
  }

  function enterPickAnchorMode() {
    state.tool = 'pick-anchor';
    state.pick = null;
    state.drawStart = null;
    setStatus(TEXT.pickAnchor, false);
    if (I()) { I().syncToolbarUI(state); }
    renderCanvas();
  }

  function pickAnchorClick(hit) {
    if (!hit) {
      setStatus(TEXT.pickAnchorMiss, false);
      return;
    }
    if (hit.foreign || hit.anchor) {
      setStatus(TEXT.pickAnchorOther, false);
      return;
    }
    state.tool = 'select';
    state.selectedMemberId = hit.member.id;
    state.pendingAnchorMemberId = hit.member.id;
    setStatus('', false);
    if (I()) { I().openAddSketchPopover(state, hit.member.id); }
    redraw();
  }

  function createSketch(memberId, angle, name) {
    var r = M().addSketch(frame(), memberId, angle, name);
    if (!r || !r.ok) {
      setStatus((r && r.error) || TEXT.sketchFailed, true);
      return false;
    }
    if (I()) { I().closeAddSketchPopover(); }
    state.pendingAnchorMemberId = null;
    state.selectedMemberId = null;
    state.selectedNodeId = null;
    state.tool = 'draw';
    state.pick = null;
    state.drawStart = null;
    setStatus('Created ' + r.sketch.name + ' \u2014 snap to the cyan anchor axis to draw 3D branches.', false);
    fitView();
    redraw();
    return true;
  }

  function deleteSketchById(id) {
    var r = M().deleteSketch(frame(), id);
    if (!r.ok) {
      setStatus(r.error, true);
      return false;
    }
    state.selectedMemberId = null;
    state.selectedNodeId = null;
    fitView();
    redraw();
    return true;
  }

  // ---- presets and profiles ----

  function loadPreset(key) {
    var cat = C();
    if (!cat) { return false; }
    var k = Object.prototype.hasOwnProperty.call(cat.FRAME_PRESETS, key) ? key : cat.PRESET_ORDER[0];
    state.presetKey = k;
    setStatus('', false);
    state.frame = cat.clonePreset(k);
    M().ensureSketches(state.frame);
    var first = state.frame.members[0];
    state.activeSpec = first ? specEntry(first.profile, first.size_label) : specEntry(DEFAULT_SPEC[0], DEFAULT_SPEC[1]);
    state.selectedMemberId = null;
    state.selectedNodeId = null;
    state.pick = null;
    state.drawStart = null;
    state.editor = null;
    fitView();
    redraw({ refit: true });
    return true;
  }

  function applySpecTo(target, entry) {
    target.profile = entry.profile;
    target.size_label = entry.label;
    target.od_mm = entry.od_mm;
    target.width_mm = entry.width_mm;
    target.height_mm = entry.height_mm;
    target.wall_mm = entry.wall_mm;
    target.corner_radius_mm = entry.profile === 'round' ? 0 : entry.corner_radius_mm;
  }

  function profileTarget() {
    return state.selectedMemberId ? memberById(state.selectedMemberId) : null;
  }

  function chooseSpec(family, label) {
    var entry = specEntry(family, label);
    if (!entry) { return; }
    var m = profileTarget();
    if (m) { applySpecTo(m, entry); } else { state.activeSpec = entry; }
    redraw();
  }

  function customLabel(s) {
    if (s.profile === 'round') { return 'Custom ' + fixed(s.od_mm, 1) + 'x' + fixed(s.wall_mm, 1); }
    return 'Custom ' + fixed(s.width_mm, 1) + 'x' + fixed(s.height_mm, 1) + 'x' + fixed(s.wall_mm, 1);
  }

  function setCustomSize(key, value, input) {
    var mm = toMm(num(value, NaN));
    if (!(mm >= MIN_CUSTOM_MM)) {
      var shown = profileTarget() || state.activeSpec || {};
      if (input) { input.value = fixed(toDisplay(num(shown[key + '_mm'], 0)), units() === 'in' ? 3 : 1); }
      setStatus('Tube sizes must be at least ' + (units() === 'in' ? '0.020"' : '0.5 mm') + '.', true);
      return false;
    }
    if (state.statusError) { setStatus('', false); }
    var m = profileTarget();
    var spec = m || Object.assign({}, state.activeSpec);
    if (key === 'od') {
      spec.od_mm = spec.width_mm = spec.height_mm = r3(mm);
    } else if (key === 'width' || key === 'height') {
      spec[key + '_mm'] = r3(mm);
      spec.od_mm = Math.max(num(spec.width_mm, 0), num(spec.height_mm, 0));
    } else if (key === 'wall') {
      spec.wall_mm = r3(mm);
      if (spec.profile !== 'round') { spec.corner_radius_mm = r3(2 * mm); }
    }
    spec.size_label = customLabel(spec);
    spec.label = spec.size_label;
    if (!m) { state.activeSpec = spec; }
    redraw();
    return true;
  }

  function bay() {
    var f = frame();
    if (!f.bay_extrude) { f.bay_extrude = C() ? C().createDefaultBayExtrude() : { enabled: false }; }
    return f.bay_extrude;
  }

  // ---- submitting ----

  function submitFrame(exportOnly) {
    if (state.submitting) { return Promise.resolve(false); }
    if (!(frame().members || []).length) {
      setStatus(TEXT.noMembers, true);
      return Promise.resolve(false);
    }
    var R = win.SpindrakeParametricRequest;
    var body = M().buildFramePayload(frame(), { openInPack: false, exportOnly: !!exportOnly });
    state.submitting = true;
    setStatus(exportOnly ? TEXT.buildingExport : TEXT.buildingOpen, false);
    if (I()) { I().renderInspectorPanels(state, analysis, hooks()); }
    return Promise.resolve().then(function () {
      if (!R) { throw new Error('Parametric request helper is not loaded'); }
      return R.post(body);
    }).then(function (res) {
      if (exportOnly) {
        return res.blob().then(function (blob) {
          // The assembly's own name, whatever the engine calls its file.
          var name = body.name + '.step';
          R.saveBlob(blob, name);
          setStatus('Downloaded ' + name, false);
          return true;
        });
      }
      return res.json().then(function (reply) {
        var id = reply && reply.process_id;
        if (id === undefined || id === null || id === '') { throw new Error('Backend response missing process_id'); }
        setStatus('', false);
        win.Spindrake.actions.call('closeParametricWizard');
        R.openSession(String(id), null);
        return true;
      });
    }).catch(function (err) {
      report(err, 'submitFrame');
      setStatus(err && err.message ? String(err.message) : TEXT.frameFailed, true);
      return false;
    }).then(function (ok) {
      state.submitting = false;
      if (I()) { I().renderInspectorPanels(state, analysis, hooks()); }
      return ok;
    });
  }

  // ---- input ----

  function isFormField(t) {
    var tag = t && t.tagName ? String(t.tagName).toLowerCase() : '';
    return tag === 'input' || tag === 'select' || tag === 'textarea' || !!(t && t.isContentEditable);
  }

  function cancel() {
    if (closeEditor()) { return true; }
    if (I() && I().closeAddSketchPopover()) { return true; }
    var did = false;
    if (state.pick) {
      state.pick = null;
      did = true;
    }
    if (state.drawStart) {
      state.drawStart = null;
      state.hover = null;
      did = true;
    }
    if (state.tool === 'parallel' || state.tool === 'pick-anchor') {
      state.tool = 'select';
      did = true;
    }
    if (did) {
      setStatus('', false);
      redraw();
    }
    return did;
  }

  function onKeyDown(e) {
    if (!state.active) { return; }
    if (e.key === 'Escape') {
      if (state.editor && e.target && e.target.id === 'fd-editor-value') { return; }
      if (cancel()) {
        e.preventDefault();
        e.stopPropagation();
      }
      return;
    }
    if (isFormField(e.target) || e.ctrlKey || e.metaKey || e.altKey) { return; }
    var key = String(e.key || '').toLowerCase();
    var tools = { l: 'draw', v: 'select', d: 'dim', p: 'parallel' };
    if (tools[key]) {
      setTool(tools[key]);
      e.preventDefault();
    } else if (e.key === 'Delete' || e.key === 'Backspace') {
      if (state.selectedMemberId) {
        deleteMember(state.selectedMemberId);
        e.preventDefault();
      }
    } else if (e.key === ' ') {
      spaceDown = true;
      e.preventDefault();
    }
  }

  function onKeyUp(e) {
    if (e.key === ' ') { spaceDown = false; }
  }

  function onPointerDown(e) {
    if (!state.active) { return; }
    var q = pointerOf(e);
    var svg = canvas();
    if (e.button === 1 || e.button === 2 || (e.button === 0 && spaceDown)) {
      state.pan = { x: q.x, y: q.y, cx: state.camera.cx, cy: state.camera.cy };
      if (svg.setPointerCapture) { svg.setPointerCapture(e.pointerId); }
      e.preventDefault();
      return;
    }
    if (e.button !== 0) { return; }
    var target = e.target && typeof e.target.closest === 'function' ? e.target : null;
    if (state.tool !== 'draw' && state.tool !== 'delete' && state.tool !== 'pick-anchor' && target) {
      var badge = target.closest('[data-badge-node]');
      if (badge) {
        cycleJointOverride(badge.getAttribute('data-badge-node'));
        return;
      }
      var labelled = target.closest('.fd-distance, .fd-angle, .fd-pill.is-locked');
      if (labelled && labelled.getAttribute('data-constraint-id') && state.tool === 'select') {
        editConstraint(labelled.getAttribute('data-constraint-id'));
        return;
      }
      var pill = target.closest('[data-pill-member]');
      if (pill && state.tool === 'select') {
        var vis = visible();
        var pm = pill.getAttribute('data-pill-member');
        if (vis.anchorMemberIds[pm] && ownerOf(memberById(pm)) !== vis.sketch.id) {
          setStatus(TEXT.dimAnchorLength, true);
        } else {
          openLengthEditor(pm);
        }
        return;
      }
    }
    if (state.tool === 'draw') {
      drawClick(q);
    } else if (state.tool === 'select') {
      selectClick(q);
      if (state.drag && svg.setPointerCapture) { svg.setPointerCapture(e.pointerId); }
    } else if (state.tool === 'dim') {
      dimClick(hitMember(q));
    } else if (state.tool === 'parallel') {
      parallelClick(hitMember(q));
    } else if (state.tool === 'delete') {
      var hit = hitMember(q);
      if (hit && !hit.foreign) { deleteMember(hit.member.id); } else if (hit && hit.anchor) { setStatus(TEXT.anchorLineDelete, true); }
    } else if (state.tool === 'pick-anchor') {
      pickAnchorClick(hitMember(q));
    }
  }

  function onPointerMove(e) {
    if (!state.active) { return; }
    var q = pointerOf(e);
    if (state.pan) {
      state.camera = { cx: state.pan.cx - (q.x - state.pan.x) / state.camera.scale, cy: state.pan.cy + (q.y - state.pan.y) / state.camera.scale, scale: state.camera.scale };
      renderCanvas();
      return;
    }
    if (state.drag) {
      dragTo(q);
      return;
    }
    if (state.tool === 'draw') {
      state.hover = snapAt(q);
      renderCanvas();
    }
  }

  function onPointerUp() {
    if (state.pan) {
      state.pan = null;
      return;
    }
    if (state.drag) {
      state.drag = null;
      redraw();
    }
  }

  function onWheel(e) {
    if (!state.active) { return; }
    e.preventDefault();
    var steps = e.deltaY < 0 ? 1 : e.deltaY > 0 ? -1 : 0;
    if (!steps) { return; }
    state.camera = M().zoomCamera(state.camera, canvasSize(), pointerOf(e), steps);
    renderCanvas();
  }

  function on(id, ev, fn) {
    var node = byId(id);
    if (node) { node.addEventListener(ev, guarded(id + '.' + ev, fn)); }
  }

  function bind() {
    var svg = canvas();
    if (svg) {
      svg.addEventListener('pointerdown', guarded('pointerdown', onPointerDown));
      svg.addEventListener('pointermove', guarded('pointermove', onPointerMove));
      svg.addEventListener('pointerup', guarded('pointerup', onPointerUp));
      svg.addEventListener('pointercancel', guarded('pointercancel', onPointerUp));
      svg.addEventListener('pointerleave', function () {
        if (state.tool === 'draw' && !state.drag && !state.pan) {
          state.hover = null;
          renderCanvas();
        }
      });
      svg.addEventListener('wheel', guarded('wheel', onWheel), { passive: false });
      svg.addEventListener('contextmenu', function (e) { e.preventDefault(); });
    }
    doc.addEventListener('keydown', guarded('keydown', onKeyDown), true);
    doc.addEventListener('keyup', onKeyUp, true);
    Array.prototype.forEach.call(doc.querySelectorAll('[data-fd-tool]'), function (b) {
      b.addEventListener('click', guarded('tool', function () { setTool(b.getAttribute('data-fd-tool')); }));
    });
    Array.prototype.forEach.call(doc.querySelectorAll('[data-fd-view]'), function (b) {
      b.addEventListener('click', guarded('view', function () { setViewMode(b.getAttribute('data-fd-view')); }));
    });
    on('fd-toggle-grid', 'click', function () { state.snapGrid = !state.snapGrid; redraw(); });
    on('fd-toggle-ortho', 'click', function () { state.snapOrtho = !state.snapOrtho; redraw(); });
    on('fd-fit', 'click', function () { fitView(); redraw({ refit: true }); });
    on('fd-add-sketch', 'click', openAddSketchPopover);
    on('fd-sketch-angle', 'input', function (e) {
      var r = M().updateSketchAngle(frame(), frame().activeSketchId, e.target.value);
      if (!r.ok) {
        setStatus(r.error, true);
        return;
      }
      redraw();
    });
    on('fd-preset', 'change', function (e) { loadPreset(e.target.value); });
    on('fd-assembly-name', 'input', function (e) { frame().name = String(e.target.value).slice(0, 120); });
    on('fd-family', 'change', function (e) {
      var cat = C();
      var list = cat && cat.HSS_CATALOG[e.target.value];
      if (list && list.length) { chooseSpec(e.target.value, list[0].label); }
    });
    on('fd-size', 'change', function (e) {
      var fam = byId('fd-family');
      if (e.target.value) { chooseSpec(fam ? fam.value : 'round', e.target.value); }
    });
    ['od', 'width', 'height', 'wall'].forEach(function (k) {
      on('fd-custom-' + k, 'change', function (e) { setCustomSize(k, e.target.value, e.target); });
    });
    on('fd-joint-style', 'change', function (e) {
      var through = byId('fd-joint-through');
      setJointOverride(state.selectedNodeId, e.target.value, through ? through.value : null);
      redraw();
    });
    on('fd-joint-through', 'change', function (e) {
      var current = (frame().joints || []).filter(function (j) { return j.node_id === state.selectedNodeId; })[0];
      var style = e.target.value ? 'cope' : current ? current.style : 'auto';
      setJointOverride(state.selectedNodeId, style, e.target.value || null);
      redraw();
    });
    on('fd-bay-enabled', 'change', function (e) { bay().enabled = !!e.target.checked; redraw({ refit: true }); });
    on('fd-bay-count', 'change', function (e) {
      bay().bay_count = clamp(Math.round(num(e.target.value, 1)), 1, 12);
      redraw({ refit: true });
    });
    on('fd-bay-depth', 'change', function (e) {
      var mm = toMm(num(e.target.value, NaN));
      if (mm > 0) { bay().bay_depth_mm = r3(Math.max(10, mm)); }
      redraw({ refit: true });
    });
    on('fd-crossbar-family', 'change', function (e) {
      var cat = C();
      var list = cat && cat.HSS_CATALOG[e.target.value];
      if (list && list.length) { setCrossbar(e.target.value, list[0].label); }
    });
    on('fd-crossbar-size', 'change', function (e) {
      var fam = byId('fd-crossbar-family');
      setCrossbar(fam ? fam.value : 'square', e.target.value);
    });
    on('fd-open', 'click', function () { submitFrame(false); });
    on('fd-download', 'click', function () { submitFrame(true); });
    on('fd-editor-apply', 'click', applyEditor);
    on('fd-editor-cancel', 'click', closeEditor);
    on('fd-editor-angle', 'click', function () {
      var ed = state.editor;
      if (ed && ed.memberA && ed.memberB) { openPairEditor(ed.memberA, ed.memberB, true); }
    });
    on('fd-editor-value', 'keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        applyEditor();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeEditor();
      }
    });
    if (I()) { I().bindPopover(function () { return state; }, hooks()); }
    if (typeof win.addEventListener === 'function') {
      win.addEventListener('resize', function () {
        if (!state.active) { return; }
        renderCanvas();
        if (preview3d) { preview3d.resize(); }
      });
    }
    var wasm = win.SpindrakeWasm;
    if (wasm && typeof wasm.onReady === 'function') {
      wasm.onReady(function () { if (state.active) { redraw(); } });
    }
  }

  function setCrossbar(family, label) {
    var entry = specEntry(family, label);
    if (!entry) { return; }
    var b = bay();
    b.crossbar_profile = entry.profile;
    b.crossbar_size_label = entry.label;
    b.crossbar_od_mm = entry.od_mm;
    b.crossbar_width_mm = entry.width_mm;
    b.crossbar_height_mm = entry.height_mm;
    b.crossbar_wall_mm = entry.wall_mm;
    b.crossbar_corner_radius_mm = entry.profile === 'round' ? 0 : entry.corner_radius_mm;
    redraw();
  }

  // ---- lifetime ----

  function init() {
    if (state.initialized) { return true; }
    if (!doc || !canvas()) { return false; }
    state.initialized = true;
    bind();
    return true;
  }

  function activeUnits() {
    var U = win.SpindrakeUnits;
    try { return U && typeof U.getActiveUnits === 'function' && U.getActiveUnits() === 'in' ? 'in' : 'mm'; } catch (e) { return 'mm'; }
  }

  function activate(opts) {
    var o = opts || {};
    if (!init()) { return false; }
    state.active = true;
    state.units = o.units === 'in' || o.units === 'mm' ? o.units : activeUnits();
    fitView();
    redraw({ refit: true });
    if (state.viewMode !== '2d') { ensure3D(); }
    return true;
  }

  function deactivate() {
    state.active = false;
    state.drag = null;
    state.pan = null;
    spaceDown = false;
    closeEditor();
    if (I()) { I().closeAddSketchPopover(); }
  }

  function getState() { return state; }

  var api = {
    init: init,
    activate: guarded('activate', activate),
    deactivate: guarded('deactivate', deactivate),
    setUnits: guarded('setUnits', setUnits),
    loadPreset: guarded('loadPreset', loadPreset),
    setViewMode: guarded('setViewMode', setViewMode),
    setActiveSketch: guarded('setActiveSketch', setActiveSketch),
    openAddSketchPopover: guarded('openAddSketchPopover', openAddSketchPopover),
    enterPickAnchorMode: guarded('enterPickAnchorMode', enterPickAnchorMode),
    getState: getState,
    submitFrame: submitFrame,
    cycleJointOverride: guarded('cycleJointOverride', cycleJointOverride),
    materializeSnapNode: guarded('materializeSnapNode', materializeSnapNode),
    applyOrAddAngleConstraint: guarded('applyOrAddAngleConstraint', applyOrAddAngleConstraint),
    applyOrAddParallelConstraint: guarded('applyOrAddParallelConstraint', applyOrAddParallelConstraint),
    setTool: guarded('setTool', setTool),
    deleteMember: guarded('deleteMember', deleteMember)
  };
  win.FrameDesigner = api;
  return api;
});
