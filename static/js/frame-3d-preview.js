// Frame3DPreview: the frame designer's live 3D view. three.js and its orbit
// controls are loaded on first use; every sync rebuilds the tubes from the
// geometry module's resolution (placements in world millimetres) and frees
// what the last one built. It renders only while the designer says so.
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

  var LOAD_FAILED = '3D WebGL preview unavailable in this browser context. 2D Sketch & STEP generation remain fully active.';
  var RENDERER_FAILED = 'WebGL context unavailable. Use 2D Sketch view to design & export your frame.';
  var CROSSBAR_COLOUR = 0x34d399;
  var SELECTED_COLOUR = 0xffffff;
  var BASE_ID = 'sk1';

  var report = win.SpindrakeDomKit.reporter('frame-3d-preview', 'frame3d', 'Frame3DPreview');
  var num = win.SpindrakeDomKit.num;

  function importer() {
    // A test may hand in its own module loader through the page state.
    return win.Spindrake.state.get('importFrame3DModule') || function (url) { return import(url); };
  }

  function colourNumber(css) {
    var m = /^#([0-9a-f]{6})$/i.exec(String(css || ''));
    return m ? parseInt(m[1], 16) : 0x58a6ff;
  }

  function createController() {
    var THREE = null;
    var Orbit = null;
    var loading = null;
    var failed = '';
    var host = null;
    var renderer = null;
    var scene = null;
    var camera = null;
    var controls = null;
    var group = null;
    var planeGroup = null;
    var grid = null;
    var isActive = function () { return false; };
    var frameRequested = false;
    var everFitted = false;

    function note(text) {
      var box = host && host.parentNode ? host.parentNode.querySelector('.fd-3d-note') : null;
      if (box) {
        box.textContent = text;
        box.hidden = !text;
      }
    }

    function disposeGroup(g) {
      if (!g) { return; }
      g.traverse(function (o) {
        if (o.geometry) { o.geometry.dispose(); }
        if (o.material) { (Array.isArray(o.material) ? o.material : [o.material]).forEach(function (m) { m.dispose(); }); }
      });
      if (g.parent) { g.parent.remove(g); }
    }

    function size() {
      var r = host.getBoundingClientRect();
      return { w: Math.max(120, Math.floor(r.width)), h: Math.max(120, Math.floor(r.height)) };
    }

    function build() {
      try {
        renderer = new THREE.WebGLRenderer({ antialias: true });
      } catch (err) {
        report(err, 'renderer');
        failed = RENDERER_FAILED;
        note(failed);
        return false;
      }
      renderer.setPixelRatio(Math.min(2, win.devicePixelRatio || 1));
      var s = size();
      renderer.setSize(s.w, s.h, false);
      renderer.domElement.style.width = '100%';
      renderer.domElement.style.height = '100%';
      host.appendChild(renderer.domElement);
      scene = new THREE.Scene();
      scene.background = new THREE.Color(0x0d1117);
      camera = new THREE.PerspectiveCamera(42, s.w / s.h, 1, 50000);
      camera.position.set(1800, 1400, 2600);
      controls = new Orbit(camera, renderer.domElement);
      controls.enableDamping = true;
      controls.dampingFactor = 0.08;
      scene.add(new THREE.HemisphereLight(0xdbe7ff, 0x202428, 0.9));
      var key = new THREE.DirectionalLight(0xffffff, 1.1);
      key.position.set(2000, 3000, 1500);
      scene.add(key);
      var fill = new THREE.DirectionalLight(0x9fb4ff, 0.45);
      fill.position.set(-1800, 800, -1200);
      scene.add(fill);
      grid = new THREE.GridHelper(4000, 20, 0x30363d, 0x1f242c);
      scene.add(grid);
      return true;
    }

    function loop() {
      frameRequested = false;
      if (!renderer || !isActive()) { return; }
      controls.update();
      renderer.render(scene, camera);
      frameRequested = true;
      win.requestAnimationFrame(loop);
    }

    function kick() {
      if (!frameRequested && renderer && isActive() && typeof win.requestAnimationFrame === 'function') {
        frameRequested = true;
        win.requestAnimationFrame(loop);
      }
    }

    // hostId: element to draw into; active(): whether to render; ready():
    // called once the library is loaded and the scene built.
    function ensureLoaded(hostId, active, ready) {
      if (typeof active === 'function') { isActive = active; }
      host = win.document.getElementById(hostId);
      if (!host) { return Promise.resolve(false); }
      if (renderer) {
        kick();
        return Promise.resolve(true);
      }
      if (failed) {
        note(failed);
        return Promise.resolve(false);
      }
      if (!loading) {
        var imp = importer();
        loading = Promise.all([imp('three'), imp('/static/vendor/OrbitControls.js')]).then(function (mods) {
          THREE = mods[0];
          Orbit = mods[1].OrbitControls;
          if (!THREE || typeof Orbit !== 'function') { throw new Error('three.js or its orbit controls did not load'); }
          if (!build()) { return false; }
          note('');
          if (typeof ready === 'function') {
            try { ready(); } catch (err) { report(err, 'ready'); }
          }
          kick();
          return true;
        }).catch(function (err) {
          report(err, 'load');
          failed = LOAD_FAILED;
          note(failed);
          return false;
        });
      }
      return loading;
    }

    function resize() {
      if (!renderer || !host) { return; }
      var s = size();
      renderer.setSize(s.w, s.h, false);
      camera.aspect = s.w / s.h;
      camera.updateProjectionMatrix();
      kick();
    }

    function vec(p) { return new THREE.Vector3(num(p && p.x, 0), num(p && p.y, 0), num(p && p.z, 0)); }

    function tubeMesh(t, colour) {
      var pl = t.placement || {};
      var x = vec(pl.x_dir);
      if (x.lengthSq() < 1e-12) { x.set(1, 0, 0); }
      x.normalize();
      var y = vec(pl.y_dir);
      y.sub(x.clone().multiplyScalar(y.dot(x)));
      if (y.lengthSq() < 1e-12) { y = (Math.abs(x.z) < 0.9 ? new THREE.Vector3(0, 0, 1) : new THREE.Vector3(1, 0, 0)).cross(x); }
      y.normalize();
      var z = new THREE.Vector3().crossVectors(x, y).normalize();
      var length = Math.max(1, num(t.length_mm, 0));
      var geom;
      if (t.profile === 'round') {
        var r = Math.max(2, num(t.od_mm, 0) / 2);
        geom = new THREE.CylinderGeometry(r, r, length, 18);
        geom.rotateZ(-Math.PI / 2);
      } else {
        geom = new THREE.BoxGeometry(length, Math.max(4, num(t.width_mm, 0)), Math.max(4, num(t.height_mm, 0)));
      }
      geom.translate(length / 2, 0, 0);
      var basis = new THREE.Matrix4().makeBasis(x, y, z);
      basis.setPosition(vec(pl.origin));
      geom.applyMatrix4(basis);
      var mesh = new THREE.Mesh(geom, new THREE.MeshStandardMaterial({ color: colour, metalness: 0.45, roughness: 0.38 }));
      var edges = new THREE.LineSegments(new THREE.EdgesGeometry(geom, 30), new THREE.LineBasicMaterial({ color: 0x0b0f14 }));
      var g = new THREE.Group();
      g.add(mesh);
      g.add(edges);
      return g;
    }

    function activePlane(frame) {
      var sketches = (frame && frame.sketches) || [];
      var M = win.FrameSvgRender;
      var sk = M && typeof M.getSketchById === 'function' ? M.getSketchById(frame, frame.activeSketchId) : null;
      if (!sk || (sketches.length < 2 && sk.id === BASE_ID) || !sk.axisU) { return null; }
      var origin = vec(sk.origin);
      var U = vec(sk.axisU).normalize();
      var V = vec(sk.axisV).normalize();
      var uMin = 0;
      var uMax = 800;
      var vMin = -200;
      var vMax = 800;
      if (sk.id !== BASE_ID && M.getSketchAnchorNodes) {
        var anchors = M.getSketchAnchorNodes(frame, sk.id);
        if (anchors.length >= 2) {
          var far = 0;
          anchors.forEach(function (n) { far = Math.max(far, vec(n).sub(origin).dot(U)); });
          uMax = Math.max(uMax, far);
        }
      }
      (frame.nodes || []).forEach(function (n) {
        if ((n.sketchId || BASE_ID) !== sk.id) { return; }
        var d = vec(n).sub(origin);
        uMin = Math.min(uMin, d.dot(U));
        uMax = Math.max(uMax, d.dot(U));
        vMin = Math.min(vMin, d.dot(V));
        vMax = Math.max(vMax, d.dot(V));
      });
      uMin -= 160;
      uMax += 160;
      vMin -= 160;
      vMax += 160;
      if (uMax - uMin < 400) { uMax = uMin + 400; }
      if (vMax - vMin < 400) { vMax = vMin + 400; }
      var at = function (u, v) { return origin.clone().add(U.clone().multiplyScalar(u)).add(V.clone().multiplyScalar(v)); };
      var g = new THREE.Group();
      var corners = [at(uMin, vMin), at(uMax, vMin), at(uMax, vMax), at(uMin, vMax)];
      var fillGeom = new THREE.BufferGeometry().setFromPoints([corners[0], corners[1], corners[2], corners[0], corners[2], corners[3]]);
      fillGeom.computeVertexNormals();
      g.add(new THREE.Mesh(fillGeom, new THREE.MeshBasicMaterial({ color: 0x22d3ee, transparent: true, opacity: 0.08, side: THREE.DoubleSide, depthWrite: false })));
      g.add(new THREE.LineLoop(new THREE.BufferGeometry().setFromPoints(corners), new THREE.LineBasicMaterial({ color: 0x22d3ee, transparent: true, opacity: 0.6 })));
      var lines = [];
      for (var u = Math.ceil(uMin / 200) * 200; u <= uMax; u += 200) { lines.push(at(u, vMin), at(u, vMax)); }
      for (var v = Math.ceil(vMin / 200) * 200; v <= vMax; v += 200) { lines.push(at(uMin, v), at(uMax, v)); }
      g.add(new THREE.LineSegments(new THREE.BufferGeometry().setFromPoints(lines), new THREE.LineBasicMaterial({ color: 0x22d3ee, transparent: true, opacity: 0.18 })));
      g.add(new THREE.Line(new THREE.BufferGeometry().setFromPoints([at(uMin, 0), at(uMax, 0)]), new THREE.LineBasicMaterial({ color: 0x22d3ee })));
      return g;
    }

    function refitTo(box) {
      if (box.isEmpty()) { return; }
      var centre = box.getCenter(new THREE.Vector3());
      var extent = box.getSize(new THREE.Vector3());
      var big = Math.max(300, extent.x, extent.y, extent.z);
      controls.target.copy(centre);
      camera.position.set(centre.x + 0.85 * big, centre.y + 0.6 * big, centre.z + 1.25 * big);
      camera.near = 1;
      camera.far = 50000;
      camera.updateProjectionMatrix();
      controls.update();
    }

    // analysis: of analyzeFrameJoints; tubes: resolved tubes (else the
    // expanded members are drawn); colourOf(sizeLabel) gives a css colour.
    function sync(analysis, tubes, frame, selectedMemberId, colourOf, refit) {
      if (!renderer) { return false; }
      var list = Array.isArray(tubes) && tubes.length ? tubes : null;
      var expanded = (analysis && analysis.expanded3DMembers) || [];
      if (!list && frame && (frame.members || []).length && !(analysis && analysis.tubes && analysis.tubes.length)) {
        // The analysis has no resolution: ask the geometry module directly.
        var M = win.FrameSvgRender;
        var wasm = win.SpindrakeWasm;
        try {
          if (M && wasm && typeof wasm.isReady === 'function' && wasm.isReady()) {
            var answer = wasm.resolveFrame(M.buildFramePayload(frame).frame);
            if (answer && answer.ok === true && Array.isArray(answer.tubes)) { list = answer.tubes; }
          }
        } catch (err) {
          report(err, 'resolveFrame');
        }
      }
      disposeGroup(group);
      disposeGroup(planeGroup);
      group = new THREE.Group();
      var source = list || expanded;
      var bySource = Object.create(null);
      expanded.forEach(function (e, i) { bySource[i] = e; });
      source.forEach(function (t, i) {
        if (!t || typeof t !== 'object') { return; }
        var exp = bySource[i] || {};
        var crossbar = exp.isCrossbar || /^crossbar(_|$)/i.test(String(t.name || ''));
        var selected = selectedMemberId && exp.sourceMemberId === selectedMemberId;
        var colour = crossbar ? CROSSBAR_COLOUR : selected ? SELECTED_COLOUR : colourNumber(colourOf ? colourOf(exp.size_label || t.size_label) : null);
        var placement = t.placement || { origin: exp.start, x_dir: exp.end && exp.start ? { x: exp.end.x - exp.start.x, y: exp.end.y - exp.start.y, z: exp.end.z - exp.start.z } : null };
        try {
          group.add(tubeMesh(Object.assign({}, t, { placement: placement }), colour));
        } catch (err) {
          report(err, 'tube');
        }
      });
      scene.add(group);
      planeGroup = frame ? activePlane(frame) : null;
      if (planeGroup) { scene.add(planeGroup); }
      var box = new THREE.Box3().setFromObject(group);
      if (!box.isEmpty()) { grid.position.y = box.min.y; }
      if (refit || !everFitted) {
        if (!box.isEmpty()) { everFitted = true; }
        refitTo(box);
      }
      kick();
      return true;
    }

    function stats() {
      return { loaded: !!renderer, failed: failed, tubes: group ? group.children.length : 0, plane: !!planeGroup };
    }

    return { ensureLoaded: ensureLoaded, resize: resize, sync: sync, stats: stats };
  }

  var api = { createController: createController, LOAD_FAILED: LOAD_FAILED, RENDERER_FAILED: RENDERER_FAILED };
  win.Frame3DPreview = api;
  return api;
});
