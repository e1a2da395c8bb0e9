// SpindrakeSmartCAMViewer: the Smart CAM plan drawn into the part viewer's
// three.js scene. Per planned cut the nominal loop from the CAD model
// (dashed) and the loop Smart CAM cuts (solid), joint markers where the part
// meets its mates, and ligament measurements; a toolbar button shows or
// hides it, and a callout names what changed on the highlighted cut. Every
// point comes from the engine in world millimetres; nothing is computed
// here but the drawing.
//
// Loaded as a plain script it installs itself on the window; the viewer set-up
// attaches it with the three.js library. Under node the file exports its
// factory, so the drawing can be checked against three.js without WebGL.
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
  var page = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var COLORS = {
    nominal: 0xffffff,
    preview: 0xff2efb,
    active: 0x00ff66,
    reverted: 0xe2e8f0,
    joint: 0x00f0ff,
    interference: 0xff1e42,
    interferenceCross: 0xffe600,
    ligamentOk: 0xffe600,
    ligamentBad: 0xff1e42
  };
  var NOMINAL_OPACITY = 0.92;
  var DIMMED_OPACITY = 0.25;
  var DASH = 3.5;
  var GAP = 2.0;
  var SPHERE_SEGMENTS = 12;
  var PICK_TOLERANCE = 5;
  var CLOSE_EPSILON = 0.0001;
  var DELTA_EPSILON = 0.0001;
  var STYLE_ID = 'smart-cam-3d-overlay-styles';
  var BUTTON_ID = 'btn-toggle-smart-cam-diff';
  var CALLOUT_ID = 'smart-cam-3d-delta-callout';

  var S = {
    viewer: null, scene: null, camera: null, renderer: null, container: null, canvas: null, THREE: null,
    group: null, plan: null, mode: 'off', hasContent: false, visible: false, userChoice: null,
    highlighted: null, hovered: null, features: {}, unbind: null, hook: null
  };

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'SpindrakeSmartCAMViewer.' + action, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('[smart-cam-3d]', action, err);
    }
  }

  function guard(action, fn) {
    return function () {
      try { return fn.apply(this, arguments); } catch (err) { capture(err, action); return undefined; }
    };
  }

  function str(v) { return v === null || v === undefined ? '' : String(v); }
  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function list(v) { return Array.isArray(v) ? v.filter(function (x) { return x && typeof x === 'object'; }) : []; }
  function fixed1(v) { return (Math.round(Number(v) * 10) / 10).toFixed(1); }

  // ---- reading the plan (pure) ------------------------------------------------

  function finitePoint(p) {
    return Array.isArray(p) && p.length >= 3 && isNum(p[0]) && isNum(p[1]) && isNum(p[2]) ? [p[0], p[1], p[2]] : null;
  }

  // The finite points of a loop, closed when it says so and its ends differ.
  function cleanLoop(loop) {
    var pts = [];
    (loop && Array.isArray(loop.points) ? loop.points : []).forEach(function (p) {
      var q = finitePoint(p);
      if (q) { pts.push(q); }
    });
    if (loop && loop.isClosed && pts.length >= 2) {
      var a = pts[0];
      var b = pts[pts.length - 1];
      if (Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) > CLOSE_EPSILON) { pts.push(a.slice()); }
    }
    return pts;
  }

  function planMode(plan) {
    if (!plan || typeof plan !== 'object') { return 'off'; }
    return str(plan.executionMode) || str(plan.settings && plan.settings.executionMode) || 'off';
  }

  function shows(mode) { return mode === 'advisoryOnly' || mode === 'active'; }

  function compensatedColor(mode, reverted) {
    if (reverted) { return COLORS.reverted; }
    return mode === 'active' ? COLORS.active : COLORS.preview;
  }

  function ligamentColor(distanceMm) { return distanceMm < 0 ? COLORS.ligamentBad : COLORS.ligamentOk; }

  function featureDecisions(decisions, feature, index) {
    var fid = str(feature.featureID);
    return list(decisions).filter(function (d) {
      var did = str(d.featureID);
      return did ? did === fid : isNum(d.featureIndex) && d.featureIndex === index;
    });
  }

  // [{ id, index, feature, decisions }] of a plan: its features, or for a
  // pack plan those of the sticks and parts its scope names (all when the
  // scope matches nothing), with each stick's common-line decisions.
  function gatherPlanFeatures(plan) {
    if (!plan || typeof plan !== 'object') { return []; }
    var features = list(plan.features);
    var decisions = list(plan.decisions);
    if (!features.length && Array.isArray(plan.sticks) && plan.sticks.length) {
      var sc = plan.scope || {};
      var sticks = list(plan.sticks);
      var parts = [];
      function take(filter) {
        var out = [];
        sticks.forEach(function (s, si) {
          var stickIndex = isNum(s.stickIndex) ? s.stickIndex : si;
          if (isNum(sc.stickIndex) && filter && stickIndex !== sc.stickIndex) { return; }
          list(s.parts).forEach(function (p, pi) {
            var partIndex = isNum(p.partIndex) ? p.partIndex : pi;
            if (filter && isNum(sc.partIndex) && partIndex !== sc.partIndex) { return; }
            if (filter && str(sc.solidID) && str(p.solidID) !== str(sc.solidID)) { return; }
            out.push({ stick: s, part: p });
          });
        });
        return out;
      }
      parts = take(true);
      if (!parts.length) { parts = take(false); }
      var seenSticks = [];
      features = [];
      decisions = decisions.slice();
      parts.forEach(function (e) {
        features = features.concat(list(e.part.features));
        decisions = decisions.concat(list(e.part.decisions));
        if (seenSticks.indexOf(e.stick) < 0) {
          seenSticks.push(e.stick);
          decisions = decisions.concat(list(e.stick.commonLineDecisions));
        }
      });
    }
    return features.map(function (f, i) {
      var index = isNum(f.featureIndex) ? f.featureIndex : i;
      return { id: str(f.featureID) || 'feature-' + i, index: index, feature: f, decisions: featureDecisions(decisions, f, index) };
    });
  }

  function cleanMessage(text) {
    return str(text).replace(/\s*[\u2013\u2014]\s*/g, ' - ').replace(/\s+/g, ' ').trim();
  }

  function interferenceOf(feature) {
    return list(feature.jointContexts).filter(function (j) { return j.gapClassification === 'interference'; })[0] || null;
  }

  // The callout of a cut: { title, delta, message, interference } or null
  // when there is nothing to say.
  function calloutFor(entry, mode) {
    if (!entry) { return null; }
    var f = entry.feature;
    var reverted = f.revertedToRawCAD === true;
    var withDelta = entry.decisions.filter(function (d) { return isNum(d.deltaMm) && Math.abs(d.deltaMm) > DELTA_EPSILON; });
    var jam = interferenceOf(f);
    if (!reverted && !withDelta.length && !jam) { return null; }
    var primary = withDelta[0] || entry.decisions[0] || null;
    var deltaText = '';
    var message = '';
    if (reverted) {
      deltaText = 'Raw CAD';
      message = 'Dimensional shift reverted to original CAD contour.';
    } else if (primary && isNum(primary.deltaMm) && Math.abs(primary.deltaMm) > DELTA_EPSILON) {
      var d = primary.deltaMm;
      deltaText = (primary.advisoryOnly || mode === 'advisoryOnly' ? 'Preview' : 'Applied') + ' ' + (d > 0 ? '+' : '') + fixed1(d) + ' mm';
      message = cleanMessage(primary.shopMessage);
    } else if (primary && str(primary.shopMessage).trim()) {
      deltaText = primary.advisoryOnly || mode === 'advisoryOnly' ? 'Preview' : 'Active';
      message = cleanMessage(primary.shopMessage);
    }
    if (jam) {
      var mate = str(jam.matingCadProductName).trim() || str(jam.matingPartName).trim() || 'Mating Part';
      var part = 'Part interference with ' + mate + (isNum(jam.angleDeg) ? ' (' + fixed1(jam.angleDeg) + ' deg)' : '') + '.';
      message = message ? message + ' ' + part : part;
      if (!deltaText) { deltaText = 'Interference'; }
    }
    return { title: 'Cut #' + (entry.index + 1), delta: deltaText, message: message, interference: !!jam };
  }

  // ---- the page elements ------------------------------------------------------

  function ensureStyles() {
    if (!doc || doc.getElementById(STYLE_ID)) { return; }
    var style = doc.createElement('style');
    style.id = STYLE_ID;
    style.textContent = [
      '.smart-cam-diff-toggle-btn.is-active { background: #6d28d9; color: #fff; }',
      '.smart-cam-3d-callout { position: absolute; right: 8px; bottom: 8px; max-width: 280px; padding: 6px 8px;',
      '  border-radius: 6px; background: rgba(13, 17, 23, 0.92); color: #e6edf3; font-size: 12px; border: 1px solid #ff2efb; pointer-events: none; }',
      '.smart-cam-3d-callout.is-active-mode { border-color: #00ff66; }',
      '.smart-cam-3d-callout.is-interference { border-color: #ff1e42; }',
      '.smart-cam-3d-callout .smart-cam-3d-callout-delta { font-weight: 600; margin-left: 6px; }'
    ].join('\n');
    (doc.head || doc.body).appendChild(style);
  }

  function toolbar() {
    var t = doc.getElementById('contour-interact-toolbar');
    if (t) { return t; }
    if (S.container && S.container.querySelector) {
      t = S.container.querySelector('.contour-interact-toolbar');
      if (t) { return t; }
    }
    return doc.querySelector('.part-preview-toolbar .preview-actions') || doc.getElementById('viewer-toolbar');
  }

  function ensureButton() {
    var b = doc.getElementById(BUTTON_ID);
    if (!b) {
      var bar = toolbar();
      if (!bar) { return null; }
      b = doc.createElement('button');
      b.type = 'button';
      b.id = BUTTON_ID;
      b.className = 'contour-mode-btn smart-cam-diff-toggle-btn';
      b.textContent = 'Show Smart CAM Diff';
      b.title = 'Show or hide nominal vs. adjusted 3D cut paths';
      b.setAttribute('aria-pressed', 'false');
      b.hidden = true;
      b.setAttribute('data-action', 'toggleSmartCamDiff');
      bar.appendChild(b);
    }
    return b;
  }

  function calloutHost() {
    return S.container || doc.getElementById('cad-preview-box');
  }

  function ensureCallout() {
    var c = doc.getElementById(CALLOUT_ID);
    var hostEl = calloutHost();
    if (!hostEl) { return c; }
    if (!c) {
      c = doc.createElement('div');
      c.id = CALLOUT_ID;
      c.className = 'smart-cam-3d-callout';
      c.setAttribute('role', 'status');
      c.setAttribute('aria-live', 'polite');
      c.hidden = true;
    }
    if (c.parentNode !== hostEl) { hostEl.appendChild(c); }
    return c;
  }

  function syncButton() {
    var b = doc ? doc.getElementById(BUTTON_ID) : null;
    if (!b) { return; }
    b.hidden = !(shows(S.mode) && S.hasContent);
    b.setAttribute('aria-pressed', S.visible ? 'true' : 'false');
    if (b.classList) { b.classList[S.visible ? 'add' : 'remove']('is-active'); }
  }

  function hideCallout() {
    var c = doc ? doc.getElementById(CALLOUT_ID) : null;
    if (c) { c.hidden = true; }
  }

  function showCallout(id) {
    var c = ensureCallout();
    var info = S.visible ? calloutFor(S.features[id], S.mode) : null;
    if (!c || !info) {
      hideCallout();
      return;
    }
    while (c.firstChild) { c.removeChild(c.firstChild); }
    var head = doc.createElement('div');
    var title = doc.createElement('strong');
    title.textContent = info.title;
    var delta = doc.createElement('span');
    delta.className = 'smart-cam-3d-callout-delta';
    delta.textContent = info.delta;
    head.appendChild(title);
    head.appendChild(delta);
    c.appendChild(head);
    if (info.message) {
      var msg = doc.createElement('div');
      msg.textContent = info.message;
      c.appendChild(msg);
    }
    c.classList[S.mode === 'active' ? 'add' : 'remove']('is-active-mode');
    c.classList[info.interference ? 'add' : 'remove']('is-interference');
    c.hidden = false;
  }

  // ---- drawing -------------------------------------------------------------------

  function requestRender() {
    var v = S.viewer;
    if (v && typeof v.requestRender === 'function') {
      v.requestRender();
    } else if (S.renderer && S.scene && S.camera && typeof S.renderer.render === 'function') {
      S.renderer.render(S.scene, S.camera);
    }
  }

  function disposeGroup(group) {
    if (!group) { return; }
    if (group.parent) { group.parent.remove(group); }
    group.traverse(function (o) {
      if (o.geometry) { o.geometry.dispose(); }
      if (o.material) { (Array.isArray(o.material) ? o.material : [o.material]).forEach(function (m) { m.dispose(); }); }
    });
  }

  function tag(obj, id, baseOpacity, kind) {
    obj.userData = { smartCamFeatureId: id, baseOpacity: baseOpacity, kind: kind };
    return obj;
  }

  function lineOf(T, pts, material) {
    var arr = [];
    pts.forEach(function (p) { arr.push(p[0], p[1], p[2]); });
    var g = new T.BufferGeometry();
    g.setAttribute('position', new T.Float32BufferAttribute(arr, 3));
    return new T.Line(g, material);
  }

  function onTop(material) {
    material.depthTest = false;
    material.depthWrite = false;
    material.transparent = true;
    return material;
  }

  function sphere(T, at, radius, color, id, kind) {
    var m = new T.Mesh(new T.SphereGeometry(radius, SPHERE_SEGMENTS, SPHERE_SEGMENTS), onTop(new T.MeshBasicMaterial({ color: color, opacity: 1 })));
    m.position.set(at[0], at[1], at[2]);
    m.renderOrder = 3;
    m.userData = { smartCamFeatureId: id, baseOpacity: 1, kind: kind, radius: radius };
    return m;
  }

  function crosshair(T, at, half, color, id) {
    var g = new T.Group();
    [[half, 0, 0], [0, half, 0], [0, 0, half]].forEach(function (d) {
      var line = lineOf(T, [[at[0] - d[0], at[1] - d[1], at[2] - d[2]], [at[0] + d[0], at[1] + d[1], at[2] + d[2]]],
        onTop(new T.LineBasicMaterial({ color: color, opacity: 1 })));
      line.renderOrder = 3;
      g.add(tag(line, id, 1, 'joint'));
    });
    return tag(g, id, 1, 'joint');
  }

  function drawFeature(T, group, entry) {
    var f = entry.feature;
    var id = entry.id;
    var preview = f.preview3D || {};
    list(preview.nominalLoops).forEach(function (loop) {
      var pts = cleanLoop(loop);
      if (pts.length < 2) { return; }
      var line = lineOf(T, pts, new T.LineDashedMaterial({ color: COLORS.nominal, dashSize: DASH, gapSize: GAP, transparent: true, opacity: NOMINAL_OPACITY }));
      line.computeLineDistances();
      line.renderOrder = 1;
      group.add(tag(line, id, NOMINAL_OPACITY, 'nominal'));
    });
    var color = compensatedColor(S.mode, f.revertedToRawCAD === true);
    list(preview.compensatedLoops).forEach(function (loop) {
      var pts = cleanLoop(loop);
      if (pts.length < 2) { return; }
      var line = lineOf(T, pts, new T.LineBasicMaterial({ color: color, transparent: true, opacity: 1 }));
      line.renderOrder = 2;
      group.add(tag(line, id, 1, 'compensated'));
    });
    list(f.jointContexts).forEach(function (j) {
      var at = finitePoint(j.contactCentroidWorld);
      if (!at) { return; }
      var bad = str(j.gapClassification || 'flush') === 'interference';
      group.add(sphere(T, at, bad ? 3.0 : 2.2, bad ? COLORS.interference : COLORS.joint, id, 'joint'));
      group.add(crosshair(T, at, bad ? 7 : 5, bad ? COLORS.interferenceCross : COLORS.joint, id));
    });
    var lig = f.ligamentMeasurement3D || preview.ligamentMeasurement3D;
    if (lig && typeof lig === 'object') {
      var a = finitePoint(lig.start);
      var b = finitePoint(lig.end);
      if (a && b && isNum(lig.distanceMm)) {
        var c = ligamentColor(lig.distanceMm);
        var line = lineOf(T, [a, b], onTop(new T.LineBasicMaterial({ color: c, opacity: 1 })));
        line.renderOrder = 3;
        group.add(tag(line, id, 1, 'ligament'));
        group.add(sphere(T, a, 1.6, c, id, 'ligament-end'));
        group.add(sphere(T, b, 1.6, c, id, 'ligament-end'));
      }
    }
  }

  function forEachTagged(fn) {
    if (!S.group) { return; }
    S.group.traverse(function (o) {
      if (o.userData && o.userData.smartCamFeatureId !== undefined && o.material) { fn(o); }
    });
  }

  function applyHighlight(id) {
    forEachTagged(function (o) {
      var base = o.userData.baseOpacity;
      var mine = id !== null && id !== undefined && o.userData.smartCamFeatureId === id;
      o.material.opacity = id === null || id === undefined ? base : mine ? 1 : DIMMED_OPACITY;
      o.material.transparent = true;
      o.renderOrder = mine ? 10 : (o.userData.kind === 'nominal' ? 1 : o.userData.kind === 'compensated' ? 2 : 3);
      if (o.userData.kind === 'ligament-end') {
        var k = mine ? 1.5 : 1;
        o.scale.set(k, k, k);
      }
    });
    requestRender();
  }

  function syncOverlayTransform() {
    if (!S.group) { return; }
    var v = S.viewer;
    if (v && v.model && v.model.position) {
      S.group.position.copy(v.model.position);
    } else if (v && v.modelOffset && S.THREE) {
      var o = v.modelOffset;
      S.group.position.set(-(o.x || 0), -(o.y || 0), -(o.z || 0));
    }
  }

  function removeOverlay() {
    if (S.group) { disposeGroup(S.group); }
    S.group = null;
  }

  function updateOverlay(plan) {
    try {
      S.plan = plan || null;
      removeOverlay();
      S.features = {};
      if (!plan) {
        S.mode = 'off';
        S.hasContent = false;
        S.visible = false;
        syncButton();
        hideCallout();
        return undefined;
      }
      S.mode = planMode(plan);
      var entries = gatherPlanFeatures(plan);
      entries.forEach(function (e) { S.features[e.id] = e; });
      var T = S.THREE;
      if (!S.scene || !T) {
        S.hasContent = false;
        S.visible = false;
        syncButton();
        hideCallout();
        return undefined;
      }
      var group = new T.Group();
      group.name = 'smart-cam-diff-overlay';
      entries.forEach(function (e) { drawFeature(T, group, e); });
      S.group = group;
      S.hasContent = group.children.length > 0;
      S.visible = shows(S.mode) && S.hasContent && (S.userChoice === null ? true : S.userChoice);
      group.visible = S.visible;
      syncOverlayTransform();
      S.scene.add(group);
      syncButton();
      if (S.highlighted !== null && S.features[S.highlighted]) {
        applyHighlight(S.highlighted);
        showCallout(S.highlighted);
      } else {
        hideCallout();
        requestRender();
      }
      return group;
    } catch (err) {
      capture(err, 'updateOverlay');
      return undefined;
    }
  }

  function setVisible(on) {
    S.visible = !!on && S.hasContent && shows(S.mode);
    if (S.group) { S.group.visible = S.visible; }
    syncButton();
    if (S.visible && S.highlighted !== null) { showCallout(S.highlighted); } else { hideCallout(); }
    requestRender();
    return S.visible;
  }

  function highlightFeature(id) {
    var key = id === null || id === undefined || id === '' ? null : str(id);
    S.highlighted = key !== null && S.features[key] ? key : null;
    applyHighlight(S.hovered !== null ? S.hovered : S.highlighted);
    if (S.highlighted !== null) { showCallout(S.highlighted); } else { hideCallout(); }
    return S.highlighted;
  }

  // ---- pointer ---------------------------------------------------------------------

  function pick(ev) {
    var T = S.THREE;
    if (!T || !S.group || !S.visible || !S.hasContent || !S.camera || !S.canvas) { return null; }
    var r = S.canvas.getBoundingClientRect();
    if (!r.width || !r.height) { return null; }
    var ndc = new T.Vector2(((ev.clientX - r.left) / r.width) * 2 - 1, -((ev.clientY - r.top) / r.height) * 2 + 1);
    var ray = new T.Raycaster();
    ray.params.Line = ray.params.Line || {};
    ray.params.Line.threshold = PICK_TOLERANCE;
    ray.setFromCamera(ndc, S.camera);
    var hits = ray.intersectObject(S.group, true);
    for (var i = 0; i < hits.length; i++) {
      var o = hits[i].object;
      while (o && (!o.userData || o.userData.smartCamFeatureId === undefined)) { o = o.parent; }
      if (o && S.features[o.userData.smartCamFeatureId]) { return o.userData.smartCamFeatureId; }
    }
    return null;
  }

  function bindPointer() {
    var c = S.canvas;
    if (!c || typeof c.addEventListener !== 'function') { return null; }
    var down = null;
    var onMove = guard('pointermove', function (ev) {
      if (!S.visible || !S.hasContent) { return; }
      var id = pick(ev);
      if (id !== S.hovered) {
        S.hovered = id;
        applyHighlight(id !== null ? id : S.highlighted);
        if (id !== null) { showCallout(id); } else if (S.highlighted !== null) { showCallout(S.highlighted); } else { hideCallout(); }
      }
    });
    var onLeave = guard('pointerleave', function () {
      if (S.hovered === null) { return; }
      S.hovered = null;
      applyHighlight(S.highlighted);
      if (S.highlighted !== null) { showCallout(S.highlighted); } else { hideCallout(); }
    });
    var onDown = function (ev) { down = { x: ev.clientX, y: ev.clientY }; };
    var onUp = guard('pointerup', function (ev) {
      var start = down;
      down = null;
      if (!start || Math.hypot(ev.clientX - start.x, ev.clientY - start.y) >= 4 || !S.visible || !S.hasContent) { return; }
      var id = pick(ev);
      if (id !== null) { highlightFeature(id); }
    });
    c.addEventListener('pointermove', onMove);
    c.addEventListener('pointerleave', onLeave);
    c.addEventListener('pointerdown', onDown);
    c.addEventListener('pointerup', onUp);
    return function () {
      c.removeEventListener('pointermove', onMove);
      c.removeEventListener('pointerleave', onLeave);
      c.removeEventListener('pointerdown', onDown);
      c.removeEventListener('pointerup', onUp);
    };
  }

  // The viewer's own highlight (a row click, a list of ids) highlights here too.
  function hookViewer(viewer) {
    if (!viewer || typeof viewer.highlightFeature !== 'function') { return null; }
    var orig = viewer.highlightFeature;
    if (orig.__smartCAMHook) { orig = orig.__smartCAMHook; }
    var hooked = function (id) {
      var r = orig.apply(this, arguments);
      try { highlightFeature(Array.isArray(id) ? id[0] : id); } catch (err) { capture(err, 'highlightFeature'); }
      return r;
    };
    hooked.__smartCAMHook = orig;
    viewer.highlightFeature = hooked;
    return function () { if (viewer.highlightFeature === hooked) { viewer.highlightFeature = orig; } };
  }

  function latestKnownPlan() {
    var sc = win.SpindrakeSmartCAM;
    var fromController = null;
    if (sc) {
      var packTab = sc._internal && typeof sc._internal.isPackTabActive === 'function' && sc._internal.isPackTabActive();
      fromController = packTab && page.get('smartCAMPackPlan') ? page.get('smartCAMPackPlan')
        : (typeof sc.getLatestPlan === 'function' && sc.getLatestPlan()) || null;
    }
    return S.plan || fromController || page.get('smartCAMPlan') || page.get('smartCAMPackPlan') || null;
  }

  function detach() {
    if (S.unbind) { S.unbind(); }
    if (S.hook) { S.hook(); }
    removeOverlay();
    var c = doc ? doc.getElementById(CALLOUT_ID) : null;
    if (c && c.parentNode) { c.parentNode.removeChild(c); }
    var b = doc ? doc.getElementById(BUTTON_ID) : null;
    if (b) { b.hidden = true; }
    S.viewer = S.scene = S.camera = S.renderer = S.container = S.canvas = null;
    S.unbind = S.hook = null;
    S.plan = null;
    S.features = {};
    S.hasContent = false;
    S.visible = false;
    S.hovered = null;
    return true;
  }

  function attach(target, three) {
    try {
      if (!target) { return false; }
      var viewer = target.viewer || target;
      var scene = target.scene || viewer.scene;
      if (!scene) { return false; }
      var plan = latestKnownPlan();
      if (S.viewer && (S.viewer !== viewer || S.scene !== scene)) { detach(); }
      if (S.unbind) { S.unbind(); }
      if (S.hook) { S.hook(); }
      S.viewer = viewer;
      S.scene = scene;
      S.camera = target.camera || viewer.camera || null;
      S.renderer = target.renderer || viewer.renderer || null;
      S.canvas = target.canvas || viewer.canvas || (S.renderer && S.renderer.domElement) || null;
      S.container = target.container || viewer.container || (S.canvas && S.canvas.parentElement) || null;
      S.THREE = target.THREE || three || viewer.THREE || win.THREE || S.THREE;
      if (doc) {
        ensureStyles();
        ensureButton();
        ensureCallout();
      }
      S.unbind = bindPointer();
      S.hook = hookViewer(viewer);
      updateOverlay(plan);
      return true;
    } catch (err) {
      capture(err, 'attach');
      return false;
    }
  }

  function dispose() {
    detach();
    S.userChoice = null;
    S.highlighted = null;
    S.mode = 'off';
    S.THREE = null;
  }

  var api = {
    attach: attach,
    detach: guard('detach', detach),
    updateOverlay: updateOverlay,
    setVisible: guard('setVisible', function (on) { return setVisible(on); }),
    isVisible: function () { return S.visible; },
    highlightFeature: guard('highlightFeature', highlightFeature),
    syncOverlayTransform: guard('syncOverlayTransform', syncOverlayTransform),
    dispose: guard('dispose', dispose),
    getOverlayGroup: function () { return S.group; },
    // Pure parts, for tests.
    cleanLoop: cleanLoop,
    gatherPlanFeatures: gatherPlanFeatures,
    calloutFor: calloutFor,
    compensatedColor: compensatedColor,
    ligamentColor: ligamentColor,
    COLORS: COLORS
  };
  win.SpindrakeSmartCAMViewer = api;
  // The viewer toolbar's diff button.
  actions.register('toggleSmartCamDiff', function () {
    S.userChoice = !S.visible;
    return setVisible(S.userChoice);
  }, []);
  return api;
});
