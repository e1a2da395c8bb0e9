// The viewer: one three.js renderer on one canvas, the imported or
// synthesised model, toolpaths, feature markers and highlights.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import {
  buildFlatPlateGeometry, occtMeshGeometry, stockOf, stockDims, stockOrigin, isFlatStock,
  readPoints, featurePath, flatStockMetrics,
} from './cad-viewer-occt.js';
import { EDGE_THRESHOLD_DEG } from './cad-viewer-mesh.js';

export const COLORS = Object.freeze({
  hovered: 0x22ff55,
  active: 0xff9a3c,
  matching: 0x00c3ff,
  other: 0x6e7f98,
  leadIn: 0xff3b30,
  cut: 0x00f0ff,
  leadOut: 0x34c759,
  overviewBase: 0x8da0bc,
  overviewEdge: 0x18202c,
  partBase: 0x9cb0ca,
  partEdge: 0x141b24,
});
export const APPROACH_HEIGHT_MM = 16.0;
export const FOCUS_ANIMATION_MS = 380;

// Cut preview items: segments of points, lead-in and lead-out lists.
export function cutPreviewItems(cutPreview) {
  const list = Array.isArray(cutPreview) ? cutPreview
    : cutPreview && Array.isArray(cutPreview.items) ? cutPreview.items
      : cutPreview && Array.isArray(cutPreview.features) ? cutPreview.features : [];
  return list.filter((it) => it && typeof it === 'object').map((it) => {
    let segments = [];
    const segs = it.cut_segments || it.cutSegments || it.CutSegments;
    if (Array.isArray(segs) && segs.length) {
      segments = segs.map((s) => readPoints(Array.isArray(s) ? s : s && (s.points || s.Points || s.cut_points))).filter((s) => s.length);
    } else {
      const one = readPoints(it.cut_points || it.cutPoints || it.CutPoints);
      if (one.length) {
        segments = [one];
      }
    }
    return {
      featureId: it.feature_id ?? it.featureId ?? it.FeatureID ?? null,
      segments,
      leadIn: readPoints(it.lead_in_points || it.leadInPoints || it.LeadInPoints),
      leadOut: readPoints(it.lead_out_points || it.leadOutPoints || it.LeadOutPoints),
      tabGaps: Array.isArray(it.tab_gaps || it.tabGaps) ? (it.tab_gaps || it.tabGaps) : [],
    };
  });
}

// Surface coordinates (x, a) to a model point, `lift` mm off the surface.
export function surfacePointArray(x, a, stock, lift = 0) {
  const s = stock || {};
  const o = stockOrigin(s) || [0, 0, 0];
  if (isFlatStock(s)) {
    const m = flatStockMetrics(s);
    return [o[0] + x, o[1] + a, o[2] + m.thickness + lift];
  }
  const d = stockDims(s);
  const rad = (a * Math.PI) / 180;
  const c = Math.cos(rad);
  const n = Math.sin(rad);
  let r;
  if (d.od > 0 && !(d.odX > 0 && d.odY > 0 && d.odX !== d.odY) && !(d.width > 0 && d.height > 0)) {
    r = d.od / 2;
  } else {
    // Rectangle: the ray from the axis at angle a meets the wall.
    const hw = (d.odX || d.width || d.od || 50) / 2;
    const hh = (d.odY || d.height || d.od || 50) / 2;
    const tx = Math.abs(c) > 1e-9 ? hw / Math.abs(c) : Infinity;
    const ty = Math.abs(n) > 1e-9 ? hh / Math.abs(n) : Infinity;
    r = Math.min(tx, ty);
  }
  r += lift;
  return [o[0] + x, o[1] + r * c, o[2] + r * n];
}

function disposeObject(obj) {
  obj.traverse((o) => {
    if (o.geometry) {
      o.geometry.dispose();
    }
    if (o.material) {
      for (const m of Array.isArray(o.material) ? o.material : [o.material]) {
        m.dispose();
      }
    }
  });
}

export const WEBGL_UNAVAILABLE = '3D view unavailable: WebGL is not enabled in this browser';

// What the viewer's renderer asks of its context (three.js asks for alpha
// whatever its own alpha option says).
export const VIEWER_CONTEXT = Object.freeze({
  alpha: true, depth: true, stencil: false, antialias: true, premultipliedAlpha: true,
  preserveDrawingBuffer: true, powerPreference: 'default', failIfMajorPerformanceCaveat: false,
});

// Asks for a context first, so a browser without WebGL gets a plain message
// instead of the renderer's console errors. Given the viewer's own canvas,
// the renderer later takes over the context made here: making a context is
// slow in software GL, and a scratch canvas would make one more.
export function webglAvailable(doc = typeof document !== 'undefined' ? document : null, canvas = null) {
  if (canvas && typeof canvas.getContext === 'function') {
    sizeForContext(canvas);
    try {
      return !!canvas.getContext('webgl2', VIEWER_CONTEXT);
    } catch {
      return false;
    }
  }
  if (!doc || typeof doc.createElement !== 'function') {
    return false;
  }
  try {
    const c = doc.createElement('canvas');
    const gl = c.getContext('webgl2') || c.getContext('webgl');
    if (!gl) {
      return false;
    }
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) {
      lose.loseContext();
    }
    return true;
  } catch {
    return false;
  }
}

function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// Extensions three.js looks up during a frame rather than at its start.
const LAZY_EXTENSIONS = Object.freeze([
  'EXT_texture_filter_anisotropic', 'OES_texture_float_linear', 'EXT_color_buffer_float', 'EXT_color_buffer_half_float',
  'WEBGL_multisampled_render_to_texture', 'EXT_clip_control', 'WEBGL_multi_draw', 'KHR_parallel_shader_compile',
]);
// Programs whose first use is done (shared by the page's contexts).
const PRIMED = new WeakSet();
// The fence after each context's last frame: WebGL answers a fence's state
// without waiting (it is updated between tasks), so the page can tell when
// the GPU process has drawn what it was given.
const FENCES = new Map();

function markFrame(gl) {
  if (!gl || typeof gl.fenceSync !== 'function') {
    return;
  }
  const old = FENCES.get(gl);
  if (old) {
    gl.deleteSync(old);
  }
  FENCES.set(gl, gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0));
}

function fenceDone(gl, f) {
  try {
    return gl.isContextLost() || gl.getSyncParameter(f, gl.SYNC_STATUS) === gl.SIGNALED;
  } catch {
    return true;
  }
}

// Resolves once every context's last frame is drawn (at most `limitMs`).
export function gpuIdle(limitMs = 3000) {
  const t0 = typeof performance !== 'undefined' ? performance.now() : Date.now();
  return new Promise((resolve) => {
    const check = () => {
      for (const [gl, f] of FENCES) {
        if (fenceDone(gl, f)) {
          if (!gl.isContextLost()) {
            gl.deleteSync(f);
          }
          FENCES.delete(gl);
        }
      }
      const now = typeof performance !== 'undefined' ? performance.now() : Date.now();
      if (!FENCES.size || now - t0 > limitMs) {
        resolve();
      } else {
        setTimeout(check, 8);
      }
    };
    check();
  });
}

function pixelRatio() {
  return Math.min(2, (typeof window !== 'undefined' && window.devicePixelRatio) || 1);
}

// The drawing buffer is made at the size the viewer then sets: resizing it
// (from the canvas's 300 x 150) makes it again, a wait on the GPU process
// of tens of ms in software GL.
function sizeForContext(canvas) {
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (w > 0 && h > 0) {
    canvas.width = Math.floor(w * pixelRatio());
    canvas.height = Math.floor(h * pixelRatio());
  }
}

export class CadViewer {
  constructor(canvas, options = {}) {
    this.canvas = canvas;
    this.options = options;
    this.isOverview = !!options.isOverview;
    this.baseColor = options.baseColor ?? (this.isOverview ? COLORS.overviewBase : COLORS.partBase);
    this.edgeColor = options.edgeColor ?? (this.isOverview ? COLORS.overviewEdge : COLORS.partEdge);
    this.contextLost = false;
    this.destroyed = false;
    this.meshes = [];
    this.highlightIndex = -1;
    this.hoveredIndex = -1;
    this.multi = null;
    this.stock = null;
    this.loadedKey = null;

    sizeForContext(canvas);
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true, alpha: false });
    this.renderer.setPixelRatio(pixelRatio());
    this.renderer.setClearColor(0x0f141c, 1);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(38, 1, 0.1, 100000);
    this.camera.up.set(0, 0, 1);
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.scene.add(new THREE.AmbientLight(0xffffff, 0.55));
    const sun = new THREE.DirectionalLight(0xffffff, 1.1);
    sun.position.set(1, -1.5, 2);
    this.camera.add(sun);
    this.scene.add(this.camera);
    this.model = new THREE.Group();
    this.overlays = new THREE.Group();
    this.markers = new THREE.Group();
    this.scene.add(this.model, this.overlays, this.markers);

    this.onContextLost = (ev) => {
      ev.preventDefault();
      this.contextLost = true;
    };
    canvas.addEventListener('webglcontextlost', this.onContextLost);
    this.frame = 0;
    this.preparing = null;
    this.held = false;
    this.frameWanted = false;
    this.fence = null;
    this.controls.addEventListener('change', () => this.requestRender());
    this.handleResize();
  }

  isUsable(canvas) {
    return !this.destroyed && !this.contextLost && this.canvas === canvas && this.canvas.isConnected !== false;
  }

  // Frames wait until release(): the session page readies both viewers'
  // programs before either draws (see prepare).
  hold() {
    this.held = true;
  }

  release() {
    this.held = false;
    if (this.frameWanted) {
      this.frameWanted = false;
      this.requestRender();
    }
  }

  requestRender() {
    if (this.held || this.preparing) {
      this.frameWanted = true;
      return;
    }
    if (this.destroyed || this.frame) {
      return;
    }
    const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16);
    this.frame = raf(() => {
      this.frame = 0;
      this.renderNow();
    });
  }

  // Materials of the scene whose program this context has not made yet.
  unpreparedMaterials() {
    const out = new Set();
    this.scene.traverse((o) => {
      if (o.material && (o.isMesh || o.isLine || o.isPoints || o.isSprite)) {
        for (const m of Array.isArray(o.material) ? o.material : [o.material]) {
          if (!this.renderer.properties.get(m).currentProgram) {
            out.add(m);
          }
        }
      }
    });
    return out;
  }

  // A program's first use asks the GPU process for its link status and
  // uniforms and waits for the answer, behind whatever work is queued there.
  // Software GL has no parallel shader compile, so behind a model's first
  // draw that wait is the whole draw (hundreds of ms on the main thread).
  // Made and asked here, one program per task, while the GPU process is idle
  // (no frame of ours pending), a frame only queues work and never waits.
  prepare() {
    if (this.preparing) {
      return this.preparing;
    }
    const job = (async () => {
      await gpuIdle();
      if (!this.extensionsAsked && !this.contextLost) {
        // three.js asks for some extensions only when a frame needs them (a
        // texture's filtering, for one): each is a wait like a program's.
        this.extensionsAsked = true;
        for (const name of LAZY_EXTENSIONS) {
          await nextTask();
          if (this.contextLost) {
            break;
          }
          this.renderer.extensions.has(name);
        }
        await nextTask();
      }
      while (!this.destroyed && !this.contextLost && this.unpreparedMaterials().size) {
        const programs = new Set();
        for (const m of this.renderer.compile(this.scene, this.camera)) {
          const p = this.renderer.properties.get(m).currentProgram;
          if (p) {
            programs.add(p);
          }
        }
        for (const p of programs) {
          if (this.destroyed || this.contextLost) {
            break;
          }
          // A program freed meanwhile (its materials gone) is not asked.
          if (!PRIMED.has(p) && p.program) {
            PRIMED.add(p);
            p.getUniforms();
            p.getAttributes();
            await nextTask();
          }
        }
      }
    })().catch(() => {}).then(() => {
      this.preparing = null;
      if (this.frameWanted) {
        this.frameWanted = false;
        this.requestRender();
      }
    });
    this.preparing = job;
    return job;
  }

  renderNow() {
    if (this.destroyed || this.contextLost) {
      return;
    }
    if (this.unpreparedMaterials().size) {
      this.frameWanted = true;
      this.prepare();
      return;
    }
    this.renderer.render(this.scene, this.camera);
    markFrame(this.renderer.getContext());
  }

  clearGroup(group) {
    for (const child of [...group.children]) {
      group.remove(child);
      disposeObject(child);
    }
  }

  clearModel() {
    this.clearGroup(this.model);
    this.clearGroup(this.overlays);
    this.clearGroup(this.markers);
    this.meshes = [];
    this.highlightIndex = -1;
    this.hoveredIndex = -1;
    this.multi = null;
  }

  // `edges`: the feature edges as line segment pairs when the reader found
  // them already (off the main thread); else they are found here.
  addMesh(geometry, index, extra = {}, edges = null) {
    const mat = new THREE.MeshStandardMaterial({
      color: this.baseColor, metalness: 0.15, roughness: 0.6, side: THREE.DoubleSide,
      polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1,
    });
    const mesh = new THREE.Mesh(geometry, mat);
    mesh.userData = { meshIndex: index, ...extra };
    let edgeGeometry;
    if (edges instanceof Float32Array) {
      edgeGeometry = new THREE.BufferGeometry();
      edgeGeometry.setAttribute('position', new THREE.BufferAttribute(edges, 3));
      // The edges lie on the mesh: its bounds are theirs.
      if (geometry.boundingBox) {
        edgeGeometry.boundingBox = geometry.boundingBox.clone();
      }
      if (geometry.boundingSphere) {
        edgeGeometry.boundingSphere = geometry.boundingSphere.clone();
      }
    } else {
      edgeGeometry = new THREE.EdgesGeometry(geometry, EDGE_THRESHOLD_DEG);
    }
    const lines = new THREE.LineSegments(edgeGeometry, new THREE.LineBasicMaterial({ color: this.edgeColor }));
    lines.raycast = () => {};
    mesh.add(lines);
    this.model.add(mesh);
    this.meshes.push(mesh);
    return mesh;
  }

  // All meshes of an import result, or only `only` (indexes) of them.
  renderOcctResult(result, options = {}) {
    this.clearModel();
    const only = Array.isArray(options.only) ? new Set(options.only) : null;
    (result.meshes || []).forEach((m, i) => {
      if (!only || only.has(i)) {
        this.addMesh(occtMeshGeometry(m), i, { name: m.name || '' }, m.edges);
      }
    });
    this.loadedKey = options.key ?? null;
    this.applyColors();
    if (options.fit !== false) {
      this.resetCamera(options.camera || 'iso');
    }
    this.requestRender();
    return this.meshes.length;
  }

  // The part view: only the matched meshes, with the solid's cut paths.
  isolateSolid(meshIndex, stock, cutPreview, features) {
    const want = new Set(Array.isArray(meshIndex) ? meshIndex : [meshIndex]);
    for (const m of this.meshes) {
      m.visible = want.has(m.userData.meshIndex);
    }
    this.stock = stock || {};
    this.renderToolpaths(this.stock, cutPreview);
    this.renderFeatureMarkers(features, this.stock);
    this.resetCamera('iso');
  }

  renderSynthesizedFlatPart(solid, options = {}) {
    this.clearModel();
    const stock = stockOf(solid);
    this.stock = stock;
    this.addMesh(buildFlatPlateGeometry(stock), 0, { solidId: solid && solid.id });
    this.applyColors();
    this.renderToolpaths(stock, solid && (solid.cut_preview || solid.cutPreview));
    this.renderFeatureMarkers(solid && solid.features, stock);
    this.loadedKey = options.key ?? null;
    this.setTopDownView();
    return this.meshes.length;
  }

  renderSynthesizedFlatOverview(solids, options = {}) {
    this.clearModel();
    (solids || []).forEach((s, i) => {
      const stock = { ...stockOf(s) };
      if (!stockOrigin(stock)) {
        // Plates without a position are laid out side by side.
        const prev = this.meshes.length ? this.meshes[this.meshes.length - 1].geometry.boundingBox : null;
        stock.origin = [0, prev ? prev.max.y + 10 : 0, 0];
      }
      this.addMesh(buildFlatPlateGeometry(stock), i, { solidId: s && s.id });
    });
    this.highlightIndex = options.selectedIndex ?? -1;
    this.loadedKey = options.key ?? null;
    this.applyColors();
    this.setTopDownView();
    return this.meshes.length;
  }

  lineFrom(points, stock, color, lift = 0.05) {
    const arr = [];
    for (const p of points) {
      arr.push(...surfacePointArray(p.x, p.a, stock, lift));
    }
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.Float32BufferAttribute(arr, 3));
    return new THREE.Line(g, new THREE.LineBasicMaterial({ color, depthTest: true }));
  }

  renderToolpaths(stock, cutPreview) {
    this.clearGroup(this.overlays);
    const s = stock || this.stock || {};
    for (const item of cutPreviewItems(cutPreview)) {
      const group = new THREE.Group();
      group.userData = { featureId: item.featureId };
      if (item.leadIn.length) {
        const first = item.leadIn[0];
        group.add(this.lineFrom([first], s, COLORS.leadIn));
        const top = surfacePointArray(first.x, first.a, s, APPROACH_HEIGHT_MM);
        const bottom = surfacePointArray(first.x, first.a, s, 0.05);
        const g = new THREE.BufferGeometry();
        g.setAttribute('position', new THREE.Float32BufferAttribute([...top, ...bottom], 3));
        group.add(new THREE.Line(g, new THREE.LineDashedMaterial({ color: COLORS.leadIn, dashSize: 1.5, gapSize: 1 })));
        group.add(this.lineFrom(item.leadIn, s, COLORS.leadIn));
      }
      for (const seg of item.segments) {
        if (seg.length === 1) {
          group.add(this.crosshair(seg[0], s));
        } else {
          const line = this.lineFrom(seg, s, COLORS.cut);
          line.userData = { featureId: item.featureId, path: seg };
          group.add(line);
        }
      }
      if (item.leadOut.length) {
        group.add(this.lineFrom(item.leadOut, s, COLORS.leadOut));
      }
      this.overlays.add(group);
    }
    this.requestRender();
  }

  // A centre mark: 2.5 mm half-arms and a 1.75 mm ring of 12 steps.
  crosshair(p, stock) {
    const g = new THREE.Group();
    const d = isFlatStock(stock) ? null : stockDims(stock);
    const k = d ? 360 / (Math.PI * Math.max(1, d.od || d.odX || 50)) : 1;
    g.add(this.lineFrom([{ x: p.x - 2.5, a: p.a }, { x: p.x + 2.5, a: p.a }], stock, COLORS.cut));
    g.add(this.lineFrom([{ x: p.x, a: p.a - 2.5 * k }, { x: p.x, a: p.a + 2.5 * k }], stock, COLORS.cut));
    const ring = [];
    for (let i = 0; i <= 12; i++) {
      const t = (i / 12) * Math.PI * 2;
      ring.push({ x: p.x + 1.75 * Math.cos(t), a: p.a + 1.75 * k * Math.sin(t) });
    }
    g.add(this.lineFrom(ring, stock, COLORS.cut));
    return g;
  }

  renderFeatureMarkers(features, stock) {
    this.clearGroup(this.markers);
    const s = stock || this.stock || {};
    for (const f of Array.isArray(features) ? features : []) {
      const pts = featurePath(f);
      if (!pts.length) {
        continue;
      }
      let cx = 0;
      let ca = 0;
      for (const p of pts) {
        cx += p.x;
        ca += p.a;
      }
      const c = surfacePointArray(cx / pts.length, ca / pts.length, s, 0.6);
      const m = new THREE.Mesh(new THREE.SphereGeometry(0.8, 10, 8), new THREE.MeshBasicMaterial({ color: 0xffffff }));
      m.position.set(c[0], c[1], c[2]);
      m.userData = { featureId: f.id, marker: true };
      m.visible = f.enabled !== false;
      this.markers.add(m);
    }
    this.requestRender();
  }

  highlightFeature(id) {
    this.overlays.traverse((o) => {
      if (o.isLine && o.material && o.userData && o.userData.path) {
        o.material.color.setHex(String(o.userData.featureId) === String(id) ? COLORS.hovered : COLORS.cut);
      }
    });
    this.requestRender();
  }

  clearHighlight() {
    this.highlightFeature(null);
  }

  featureBox(id) {
    const box = new THREE.Box3();
    this.overlays.traverse((o) => {
      if (o.isLine && o.userData && String(o.userData.featureId) === String(id)) {
        box.expandByObject(o);
      }
    });
    return box;
  }

  focusFeature(id, animate = true) {
    const box = this.featureBox(id);
    if (box.isEmpty()) {
      return false;
    }
    const target = box.getCenter(new THREE.Vector3());
    const size = Math.max(10, box.getSize(new THREE.Vector3()).length());
    const dir = this.camera.position.clone().sub(this.controls.target).normalize();
    const endPos = target.clone().add(dir.multiplyScalar(size * 2.2));
    if (!animate) {
      this.controls.target.copy(target);
      this.camera.position.copy(endPos);
      this.controls.update();
      this.requestRender();
      return true;
    }
    const t0 = performance.now();
    const fromT = this.controls.target.clone();
    const fromP = this.camera.position.clone();
    const step = () => {
      const k = Math.min(1, (performance.now() - t0) / FOCUS_ANIMATION_MS);
      const e = k * k * (3 - 2 * k);
      this.controls.target.lerpVectors(fromT, target, e);
      this.camera.position.lerpVectors(fromP, endPos, e);
      this.controls.update();
      this.renderNow();
      if (k < 1 && !this.destroyed) {
        requestAnimationFrame(step);
      }
    };
    requestAnimationFrame(step);
    return true;
  }

  setHighlightIndex(i) {
    this.highlightIndex = i;
    this.multi = null;
    this.applyColors();
  }

  setHoveredIndex(i) {
    this.hoveredIndex = i;
    this.applyColors();
  }

  // Sets of mesh indexes: active, matching profile or in the pack, hovered.
  setMultiHighlights(active, matching, included, hovered) {
    const toSet = (v) => new Set((Array.isArray(v) ? v : v === undefined || v === null ? [] : [v]).filter((n) => Number.isInteger(n)));
    this.multi = { active: toSet(active), matching: new Set([...toSet(matching), ...toSet(included)]), hovered: toSet(hovered) };
    this.applyColors();
  }

  colorFor(i) {
    if (this.multi) {
      if (this.multi.hovered.has(i) || this.hoveredIndex === i) {
        return COLORS.hovered;
      }
      if (this.multi.active.has(i)) {
        return COLORS.active;
      }
      if (this.multi.matching.has(i)) {
        return COLORS.matching;
      }
      return COLORS.other;
    }
    if (this.hoveredIndex === i) {
      return COLORS.hovered;
    }
    if (this.highlightIndex === i) {
      return COLORS.active;
    }
    return this.isOverview && this.highlightIndex >= 0 ? COLORS.other : this.baseColor;
  }

  applyColors() {
    for (const m of this.meshes) {
      m.material.color.setHex(this.colorFor(m.userData.meshIndex));
    }
    this.requestRender();
  }

  visibleBox() {
    const box = new THREE.Box3();
    for (const m of this.meshes) {
      if (m.visible) {
        box.expandByObject(m);
      }
    }
    return box;
  }

  setTopDownView() {
    this.resetCamera('top');
  }

  resetCamera(preset = 'iso') {
    const box = this.visibleBox();
    const centre = box.isEmpty() ? new THREE.Vector3() : box.getCenter(new THREE.Vector3());
    const radius = box.isEmpty() ? 50 : Math.max(1, box.getSize(new THREE.Vector3()).length() / 2);
    const dist = (radius / Math.sin((this.camera.fov * Math.PI) / 360)) * 1.05;
    const dirs = {
      iso: new THREE.Vector3(-1, -1.2, 0.9),
      side: new THREE.Vector3(0, -1, 0.0001),
      front: new THREE.Vector3(-1, 0, 0.0001),
      top: new THREE.Vector3(0, -0.0001, 1),
    };
    const dir = (dirs[preset] || dirs.iso).normalize();
    this.camera.near = Math.max(0.01, dist / 1000);
    this.camera.far = dist * 100;
    this.camera.position.copy(centre).add(dir.multiplyScalar(dist));
    this.controls.target.copy(centre);
    this.camera.updateProjectionMatrix();
    this.controls.update();
    this.requestRender();
  }

  captureImage(type = 'image/png', quality = 0.95) {
    if (!this.destroyed && !this.contextLost) {
      this.renderer.render(this.scene, this.camera);
    }
    return this.canvas.toDataURL(type, quality);
  }

  surfacePoint(x, a, stock, lift = 0) {
    const p = surfacePointArray(x, a, stock || this.stock || {}, lift);
    return new THREE.Vector3(p[0], p[1], p[2]);
  }

  // Pointer position (client pixels) to normalised device coordinates.
  ndc(clientX, clientY) {
    const r = this.canvas.getBoundingClientRect();
    return new THREE.Vector2(((clientX - r.left) / r.width) * 2 - 1, -((clientY - r.top) / r.height) * 2 + 1);
  }

  // The visible mesh under the pointer: { meshIndex, point } or null.
  pickMesh(clientX, clientY) {
    const ray = new THREE.Raycaster();
    ray.setFromCamera(this.ndc(clientX, clientY), this.camera);
    const hits = ray.intersectObjects(this.meshes.filter((m) => m.visible), false);
    return hits.length ? { meshIndex: hits[0].object.userData.meshIndex, point: hits[0].point.clone(), object: hits[0].object } : null;
  }

  // The cut line under the pointer (6 mm threshold): { featureId, point }.
  pickContour(clientX, clientY, threshold = 6.0) {
    const ray = new THREE.Raycaster();
    ray.params.Line.threshold = threshold;
    ray.setFromCamera(this.ndc(clientX, clientY), this.camera);
    const lines = [];
    this.overlays.traverse((o) => {
      if (o.isLine && o.userData && o.userData.path) {
        lines.push(o);
      }
    });
    const hits = ray.intersectObjects(lines, false);
    return hits.length ? { featureId: hits[0].object.userData.featureId, point: hits[0].point.clone() } : null;
  }

  // Model point to client pixels.
  toScreen(v) {
    const p = v.clone().project(this.camera);
    const r = this.canvas.getBoundingClientRect();
    return { x: r.left + ((p.x + 1) / 2) * r.width, y: r.top + ((1 - p.y) / 2) * r.height };
  }

  handleResize() {
    if (this.destroyed) {
      return;
    }
    const w = Math.max(1, this.canvas.clientWidth || this.canvas.width || 300);
    const h = Math.max(1, this.canvas.clientHeight || this.canvas.height || 150);
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.requestRender();
  }

  // Frees every geometry, material and the drawing context.
  destroy() {
    if (this.destroyed) {
      return;
    }
    this.clearModel();
    this.destroyed = true;
    FENCES.delete(this.renderer.getContext());
    this.canvas.removeEventListener('webglcontextlost', this.onContextLost);
    this.controls.dispose();
    this.renderer.renderLists.dispose();
    this.renderer.dispose();
    this.renderer.forceContextLoss();
  }
}
