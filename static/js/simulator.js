// The 3D cut simulation: a four-axis rotary plasma machine (A turns the
// stock in its chuck, X runs along the stock, Y is the torch's cross-slide,
// Z its height) playing a program's segments in real machine time. The cut
// trail is drawn on the stock, so it turns with it; flat sheets do not turn.
//
// World frame: x along the stock, y up, z across. Program Z 0 is the stock's
// surface under the torch.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import {
  parseGCodeToSegments, stockFromProgram, buildTimeline, segmentIndexAt, advanceTime, cutSeekTime,
  normalizeGCodeForCompare,
} from './sim-ui-helpers.js';

export * from './sim-ui-helpers.js';

const DEG = Math.PI / 180;
const MAX_FRAME_MS = 100;
const SAMPLE_DEG = 5;
const PULSE_HZ = 2.0;
const CUT_COLORS = { startCut: 0xffa23a, endCut: 0xff4d5e, feature: 0x35d0ba, scribe: 0xc38cff, rapid: 0x5d6b80 };
const TRAIL_KINDS = ['startCut', 'endCut', 'feature', 'scribe', 'rapid'];
const CHUCK_CLEARANCE_MM = 1.5;
const ROLLER_CLEARANCE_MM = 2.5;
const OVERLAP_CLEARANCE_MM = 3.2;
const COLLIDING_TRAIL_LIFT_MM = 0.85;
const TRAIL_WIDTH_MM = 1.6;   // about a kerf
const TRAIL_LIFT_MM = 0.15;   // clear of the surface it lies on

// Height of the stock's top under a torch at cross position c, with the
// stock turned by a (radians). Boxy profiles use their outer rectangle.
export function surfaceHeight(stock, c, a) {
  if (stock.isFlat) { return 0; }
  if (stock.isRound) {
    const r = stock.radius;
    return Math.abs(c) < r ? Math.sqrt(r * r - c * c) : 0;
  }
  const hw = (Number.isFinite(stock.odX) ? stock.odX : stock.radius * 2) / 2;
  const hh = (Number.isFinite(stock.odY) ? stock.odY : stock.radius * 2) / 2;
  // The vertical line through c, in the profile's own frame, must stay
  // inside |u| <= hw and |v| <= hh; the top is the largest height that does.
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  let lo = -Infinity;
  let hi = Infinity;
  for (const [alpha, beta, k] of [[c * cos, sin, hw], [-c * sin, cos, hh]]) {
    if (Math.abs(beta) < 1e-12) {
      if (Math.abs(alpha) > k) { return stock.radius; }
      continue;
    }
    const t1 = (-k - alpha) / beta;
    const t2 = (k - alpha) / beta;
    lo = Math.max(lo, Math.min(t1, t2));
    hi = Math.min(hi, Math.max(t1, t2));
  }
  return hi >= lo ? hi : stock.radius;
}

function inSpans(x, spans) {
  for (const s of spans) {
    if (x >= s.startMm && x <= s.endMm) { return true; }
  }
  return false;
}

// Position of segment `s` at fraction u (0..1): X, Y, Z in mm, A in degrees.
export function positionAt(s, u) {
  const k = Math.min(1, Math.max(0, u));
  const lerp = (a, b) => a + (b - a) * k;
  if (s.isArc && Number.isFinite(s.arcSweep) && s.arcSweep !== 0) {
    const th = s.arcTheta0 + s.arcSweep * k;
    const r = lerp(s.arcR0, s.arcR1);
    return { x: s.arcCx + r * Math.cos(th), y: s.arcCy + r * Math.sin(th), z: lerp(s.startZ, s.endZ), a: lerp(s.startA, s.endA) };
  }
  return { x: lerp(s.startX, s.endX), y: lerp(s.startY, s.endY), z: lerp(s.startZ, s.endZ), a: lerp(s.startA, s.endA) };
}

function sampleCount(s) {
  const turn = Math.abs((s.endA || 0) - (s.startA || 0));
  const sweep = s.isArc ? Math.abs(s.arcSweep || 0) / DEG : 0;
  return Math.max(1, Math.min(180, Math.ceil(Math.max(turn, sweep) / SAMPLE_DEG)));
}

function trailKind(s) {
  if (!s.isCut) { return 'rapid'; }
  if (s.cutType === 'scribe' || s.isCoaxialScribe || s.isPointMark) { return 'scribe'; }
  return s.cutType === 'startCut' || s.cutType === 'endCut' ? s.cutType : 'feature';
}

export class CncSimulator {
  constructor(container, canvas, options = {}) {
    this.container = container;
    this.canvas = canvas;
    this.options = options;
    this.state = 'idle';
    this.speed = Number(options.speed) > 0 ? Math.max(0.1, Number(options.speed)) : 1.0;
    this.fastRapids = options.fastRapids !== false;
    this.rapidFeed = Number(options.rapidFeed) > 0 ? Number(options.rapidFeed) : 3000.0;
    this.displayUnits = options.units === 'in' ? 'in' : 'mm';
    this.stepSize = 0.5;
    this.currentTime = 0;
    this.segments = [];
    this.timeline = buildTimeline([]);
    this.program = '';
    this.stock = stockFromProgram('', {});
    this.keepOutZones = [];
    this.collisions = [];
    this.chuckDeadZoneMm = 0;
    this.cameraPreset = 'iso';
    this.frameHandle = null;
    this.lastFrame = 0;
    this.disposed = false;

    const win = typeof window !== 'undefined' ? window : globalThis;
    this.requestFrame = options.requestFrame || (win.requestAnimationFrame ? win.requestAnimationFrame.bind(win) : (cb) => setTimeout(() => cb(Date.now()), 16));
    this.cancelFrame = options.cancelFrame || (win.cancelAnimationFrame ? win.cancelAnimationFrame.bind(win) : clearTimeout);
    this.now = options.now || (() => (win.performance ? win.performance.now() : Date.now()));

    this.renderer = options.renderer || new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: !!options.preserveDrawingBuffer });
    this.renderer.setPixelRatio(Math.min(2, win.devicePixelRatio || 1));
    if (this.renderer.setClearColor) { this.renderer.setClearColor(options.background !== undefined ? options.background : 0x0f141c, 1); }

    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(options.background !== undefined ? options.background : 0x0f141c);
    this.camera = new THREE.PerspectiveCamera(38, 1, 0.5, 50000);
    this.camera.position.set(-160, 160, 200);
    this.scene.add(new THREE.AmbientLight(0xffffff, 0.8));
    const sun = new THREE.DirectionalLight(0xffffff, 1.1);
    sun.position.set(-300, 600, 400);
    this.scene.add(sun);

    this.stockGroup = new THREE.Group();      // turns with A
    this.scene.add(this.stockGroup);
    this.trailGroup = new THREE.Group();
    this.stockGroup.add(this.trailGroup);
    this.keepOutGroup = new THREE.Group();    // fixed in the machine
    this.scene.add(this.keepOutGroup);
    this.torch = this.buildTorch(options.torchShieldDiameterMm);
    this.scene.add(this.torch);

    if (options.interactive !== false && canvas && typeof canvas.addEventListener === 'function') {
      this.controls = new OrbitControls(this.camera, canvas);
      this.controls.enableDamping = false;
      this.controls.addEventListener('change', () => this.render());
    }
    this.resize();
  }

  // ---- scene parts ----------------------------------------------------

  buildTorch(shieldDiameterMm) {
    const group = new THREE.Group();
    const d = Number(shieldDiameterMm) > 0 ? Number(shieldDiameterMm) : 28.0;
    const metal = new THREE.MeshStandardMaterial({ color: 0xb8c2cc, metalness: 0.6, roughness: 0.35 });
    const body = new THREE.Mesh(new THREE.CylinderGeometry(d / 2, d / 2, 90, 24), metal);
    body.position.y = 16 + 45;
    const nozzle = new THREE.Mesh(new THREE.CylinderGeometry(d / 2, d / 6, 16, 24), metal);
    nozzle.position.y = 8;
    group.add(body, nozzle);
    this.arcGlow = new THREE.Mesh(new THREE.SphereGeometry(4.5, 16, 12),
      new THREE.MeshBasicMaterial({ color: 0x8fd8ff, transparent: true, opacity: 0.95 }));
    this.arcGlow.visible = false;
    group.add(this.arcGlow);
    return group;
  }

  // A new shield diameter redraws the torch where it stands.
  setTorchShield(diameterMm) {
    const d = Number(diameterMm);
    if (!(d > 0) || !Number.isFinite(d)) { return false; }
    const at = this.torch.position.clone();
    this.scene.remove(this.torch);
    this.clearGroup(this.torch);
    this.torch = this.buildTorch(d);
    this.torch.position.copy(at);
    this.scene.add(this.torch);
    this.update(true);
    return true;
  }

  clearGroup(group) {
    while (group.children.length) {
      const c = group.children.pop();
      c.traverse((o) => {
        if (o.geometry) { o.geometry.dispose(); }
        if (o.material) { o.material.dispose(); }
      });
    }
  }

  profileShape(stock) {
    const shape = new THREE.Shape();
    const t = Number.isFinite(stock.thickness) && stock.thickness > 0 ? stock.thickness : 0;
    if (stock.isRound) {
      const r = stock.radius;
      shape.absarc(0, 0, r, 0, Math.PI * 2, false);
      if (t > 0 && t < r) {
        const hole = new THREE.Path();
        hole.absarc(0, 0, r - t, 0, Math.PI * 2, true);
        shape.holes.push(hole);
      }
      return shape;
    }
    const w = Number.isFinite(stock.odX) ? stock.odX : stock.radius * 2;
    const h = Number.isFinite(stock.odY) ? stock.odY : stock.radius * 2;
    const wall = t > 0 ? Math.min(t, w / 3, h / 3) : Math.min(w, h) / 10;
    const web = Number.isFinite(stock.webThickness) && stock.webThickness > 0 ? stock.webThickness : wall;
    const x0 = -w / 2;
    const y0 = -h / 2;
    const poly = (pts) => {
      shape.moveTo(pts[0][0], pts[0][1]);
      for (let i = 1; i < pts.length; i++) { shape.lineTo(pts[i][0], pts[i][1]); }
      shape.closePath();
    };
    switch (stock.profile) {
      case 'angle':
        poly([[x0, y0], [x0 + w, y0], [x0 + w, y0 + wall], [x0 + wall, y0 + wall], [x0 + wall, y0 + h], [x0, y0 + h]]);
        break;
      case 'channel':
        poly([[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0 + w - wall, y0 + h], [x0 + w - wall, y0 + web],
          [x0 + wall, y0 + web], [x0 + wall, y0 + h], [x0, y0 + h]]);
        break;
      case 'ibeam':
        poly([[x0, y0], [x0 + w, y0], [x0 + w, y0 + wall], [web / 2, y0 + wall], [web / 2, y0 + h - wall], [x0 + w, y0 + h - wall],
          [x0 + w, y0 + h], [x0, y0 + h], [x0, y0 + h - wall], [-web / 2, y0 + h - wall], [-web / 2, y0 + wall], [x0, y0 + wall]]);
        break;
      default: {
        poly([[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0, y0 + h]]);
        if (t > 0) {
          const hole = new THREE.Path();
          hole.moveTo(x0 + wall, y0 + wall);
          hole.lineTo(x0 + wall, y0 + h - wall);
          hole.lineTo(x0 + w - wall, y0 + h - wall);
          hole.lineTo(x0 + w - wall, y0 + wall);
          hole.closePath();
          shape.holes.push(hole);
        }
      }
    }
    return shape;
  }

  buildStock() {
    this.stockGroup.children.filter((c) => c !== this.trailGroup).forEach((c) => {
      this.stockGroup.remove(c);
      if (c.geometry) { c.geometry.dispose(); }
      if (c.material) { c.material.dispose(); }
    });
    const s = this.stock;
    const steel = new THREE.MeshStandardMaterial({ color: 0xa3adb8, metalness: 0.35, roughness: 0.55 });
    let mesh;
    if (s.isFlat) {
      const len = Number.isFinite(s.sheetX) ? s.sheetX : s.length;
      const wid = Number.isFinite(s.sheetY) ? s.sheetY : (Number.isFinite(s.odX) ? s.odX : s.length / 2);
      const t = Number.isFinite(s.thickness) && s.thickness > 0 ? s.thickness : 3;
      mesh = new THREE.Mesh(new THREE.BoxGeometry(len, t, wid), steel);
      mesh.position.set(len / 2, -t / 2, wid / 2);
    } else {
      const geo = new THREE.ExtrudeGeometry(this.profileShape(s), { depth: s.length, bevelEnabled: false, curveSegments: 48 });
      geo.rotateY(Math.PI / 2);  // extrusion along +x
      mesh = new THREE.Mesh(geo, steel);
    }
    mesh.name = 'stock';
    this.stockGroup.add(mesh);
  }

  buildKeepOuts() {
    this.clearGroup(this.keepOutGroup);
    this.keepOutMeshes = [];
    if (this.stock.isFlat) { return; }
    const r = this.stock.radius;
    const band = (startMm, endMm, radius, color, kind, idle, pulse, extra) => {
      const len = Math.max(1, endMm - startMm);
      const geo = new THREE.CylinderGeometry(radius, radius, len, 40, 1, true);
      geo.rotateZ(Math.PI / 2);
      const mat = new THREE.MeshBasicMaterial({ color, transparent: true, opacity: idle, side: THREE.DoubleSide, depthWrite: false });
      const mesh = new THREE.Mesh(geo, mat);
      mesh.position.x = startMm + len / 2;
      mesh.userData = Object.assign({ kind, idle, pulse, startMm, endMm }, extra || {});
      this.keepOutGroup.add(mesh);
      this.keepOutMeshes.push(mesh);
    };
    if (this.chuckDeadZoneMm > 0) {
      const L = this.stock.length;
      band(L - this.chuckDeadZoneMm, L, r + CHUCK_CLEARANCE_MM, 0xff7a45, 'chuck', 0.28, [0.50, 0.24]);
    }
    for (const z of this.keepOutZones) {
      band(z.startMm, z.endMm, r + ROLLER_CLEARANCE_MM, 0xffd166, 'roller', 0.22, [0.46, 0.22]);
    }
    for (const c of this.collisions) {
      const span = c.overlap || c.zone;
      if (span) { band(span.startMm, span.endMm, r + OVERLAP_CLEARANCE_MM, 0xff3b5c, 'overlap', 0.62, [0.62, 0.26], { kindOf: c.kind }); }
    }
  }

  overlapSpans() {
    return this.collisions.map((c) => c.overlap || c.zone).filter(Boolean);
  }

  // Where the torch meets the stock (cuts) or where its tip is (rapids), in
  // the stock's own turning frame.
  trailPoint(p, cutting, lift) {
    const a = this.stock.isFlat ? 0 : p.a * DEG;
    const top = surfaceHeight(this.stock, p.y, a);
    const h = cutting ? top + lift : top + Math.max(0, p.z);
    const v = new THREE.Vector3(p.x, h, p.y);
    if (a) { v.applyAxisAngle(new THREE.Vector3(1, 0, 0), -a); }
    return v;
  }

  // Surface normal of the stock at a trail point (stock frame).
  surfaceNormal(v) {
    if (this.stock.isFlat) { return new THREE.Vector3(0, 1, 0); }
    const n = new THREE.Vector3(0, v.y, v.z);
    return n.lengthSq() > 1e-12 ? n.normalize() : new THREE.Vector3(0, 1, 0);
  }

  // Adds one piece of trail from a to b: a kerf-wide ribbon on the surface
  // for cuts, a line for rapids. Returns the vertices written.
  pushTrail(out, a, b, ribbon) {
    if (!ribbon) {
      out.push(a.x, a.y, a.z, b.x, b.y, b.z);
      return 2;
    }
    const t = new THREE.Vector3().subVectors(b, a);
    if (t.lengthSq() < 1e-12) { return 0; }
    const side = new THREE.Vector3().crossVectors(t, this.surfaceNormal(a)).normalize().multiplyScalar(TRAIL_WIDTH_MM / 2);
    const a0 = a.clone().sub(side);
    const a1 = a.clone().add(side);
    const b0 = b.clone().sub(side);
    const b1 = b.clone().add(side);
    out.push(a0.x, a0.y, a0.z, b0.x, b0.y, b0.z, b1.x, b1.y, b1.z, a0.x, a0.y, a0.z, b1.x, b1.y, b1.z, a1.x, a1.y, a1.z);
    return 6;
  }

  // The trail of segment s up to fraction u, into out; vertices written.
  segmentTrail(s, u, out, spans) {
    if (s.isDwell) { return 0; }
    const samples = sampleCount(s);
    const upto = Math.min(samples, Math.ceil(u * samples));
    let prev = null;
    let n = 0;
    for (let k = 0; k <= upto; k++) {
      const p = positionAt(s, Math.min(u, k / samples));
      const lift = s.isCut ? TRAIL_LIFT_MM + (spans.length && inSpans(p.x, spans) ? COLLIDING_TRAIL_LIFT_MM : 0) : 0;
      const v = this.trailPoint(p, s.isCut, lift);
      if (prev) { n += this.pushTrail(out, prev, v, s.isCut); }
      prev = v;
    }
    return n;
  }

  buildTrails() {
    this.clearGroup(this.trailGroup);
    const n = this.segments.length;
    const spans = this.overlapSpans();
    const buffers = TRAIL_KINDS.map(() => []);
    // Vertex counts of each kind before each segment, so any time shows
    // by draw ranges alone.
    this.trailBefore = TRAIL_KINDS.map(() => new Int32Array(n + 1));
    this.segKind = new Int8Array(n);
    for (let i = 0; i < n; i++) {
      const s = this.segments[i];
      const ki = TRAIL_KINDS.indexOf(trailKind(s));
      this.segKind[i] = ki;
      const written = this.segmentTrail(s, 1, buffers[ki], spans);
      TRAIL_KINDS.forEach((_, j) => { this.trailBefore[j][i + 1] = this.trailBefore[j][i] + (j === ki ? written : 0); });
    }
    const material = (kind) => (kind === 'rapid'
      ? new THREE.LineBasicMaterial({ color: CUT_COLORS.rapid, transparent: true, opacity: 0.6 })
      : new THREE.MeshBasicMaterial({ color: CUT_COLORS[kind], side: THREE.DoubleSide }));
    const object = (kind, geo) => {
      const o = kind === 'rapid' ? new THREE.LineSegments(geo, material(kind)) : new THREE.Mesh(geo, material(kind));
      o.frustumCulled = false;
      return o;
    };
    this.trails = TRAIL_KINDS.map((kind, k) => {
      const geo = new THREE.BufferGeometry();
      geo.setAttribute('position', new THREE.Float32BufferAttribute(buffers[k], 3));
      geo.setDrawRange(0, 0);
      const o = object(kind, geo);
      o.name = 'trail-' + kind;
      this.trailGroup.add(o);
      return o;
    });
    // The segment being played, drawn anew each frame.
    this.live = TRAIL_KINDS.map((kind) => {
      const geo = new THREE.BufferGeometry();
      geo.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(3 * 6 * 181), 3));
      geo.setDrawRange(0, 0);
      const o = object(kind, geo);
      this.trailGroup.add(o);
      return o;
    });
  }

  // ---- program --------------------------------------------------------

  // Loads a program: completes the stock from its comments, parses it and
  // rewinds. Throws when the geometry module cannot parse it.
  loadProgram(gcode, stock) {
    const program = String(gcode || '');
    const st = stockFromProgram(program, stock || {});
    const parsed = parseGCodeToSegments(program, st.radius, this.rapidFeed, {
      isRound: st.isRound, isFlat: st.isFlat, profile: st.profile, odX: st.odX, odY: st.odY,
      thickness: st.thickness, webThickness: st.webThickness, cornerRadius: st.cornerRadius,
      dialect: this.options.dialect || '',
    });
    this.pause();
    this.program = program;
    this.segments = parsed.segments;
    this.summary = parsed;
    this.timeline = buildTimeline(this.segments);
    // The stock is long enough for every move along it.
    let maxX = 0;
    for (const s of this.segments) { maxX = Math.max(maxX, s.startX, s.endX); }
    if (!st.isFlat && maxX + 10 > st.length) { st.length = maxX + 10; }
    this.stock = st;
    if (Number.isFinite(st.chuckDeadZoneMm) && st.chuckDeadZoneMm > 0) { this.chuckDeadZoneMm = st.chuckDeadZoneMm; }
    this.lines = program.split('\n');
    this.buildStock();
    this.buildTrails();
    this.buildKeepOuts();
    this.currentTime = 0;
    this.state = 'idle';
    this.setCameraPreset(this.cameraPreset);
    this.update(true);
    return {
      segments: this.segments.length,
      totalDuration: this.timeline.total,
      totalDistance: parsed.totalDistance,
      totalCutDistance: parsed.totalCutDistance,
      pierceCount: parsed.pierceCount,
      gcodeUnits: parsed.gcodeUnits,
      stock: st,
    };
  }

  hasProgram(gcode) {
    return this.segments.length > 0 && normalizeGCodeForCompare(gcode) === normalizeGCodeForCompare(this.program);
  }

  setKeepOut({ zones, collisions, chuckDeadZoneMm } = {}) {
    if (Array.isArray(zones)) { this.keepOutZones = zones.filter((z) => z && Number.isFinite(z.startMm) && Number.isFinite(z.endMm)); }
    if (Array.isArray(collisions)) { this.collisions = collisions; }
    if (Number.isFinite(Number(chuckDeadZoneMm))) { this.chuckDeadZoneMm = Math.max(0, Number(chuckDeadZoneMm)); }
    if (this.segments.length) { this.buildTrails(); }
    this.buildKeepOuts();
    this.update(true);
  }

  // ---- playback -------------------------------------------------------

  play() {
    if (!this.segments.length || this.disposed) { return; }
    if (this.state === 'completed' || this.currentTime >= this.timeline.total) { this.currentTime = 0; }
    this.state = 'playing';
    this.lastFrame = this.now();
    this.schedule();
    this.notifyState();
  }

  pause() {
    if (this.state === 'playing') {
      this.state = 'idle';
      this.notifyState();
    }
    if (this.frameHandle !== null) {
      this.cancelFrame(this.frameHandle);
      this.frameHandle = null;
    }
  }

  togglePlay() {
    if (this.state === 'playing') { this.pause(); } else { this.play(); }
    return this.state;
  }

  reset() {
    this.pause();
    this.currentTime = 0;
    this.state = 'idle';
    this.update(true);
    this.notifyState();
  }

  setSpeed(multiplier) {
    const m = Number(multiplier);
    this.speed = Number.isFinite(m) ? Math.max(0.1, m) : 1;
  }

  setFastRapids(on) { this.fastRapids = !!on; }

  setStepSize(seconds) {
    const s = Number(seconds);
    if (s > 0) { this.stepSize = s; }
  }

  step(direction = 1, seconds) {
    const size = Number(seconds) > 0 ? Number(seconds) : this.stepSize;
    this.pause();
    this.seekTime(this.currentTime + (direction < 0 ? -size : size));
  }

  seekTime(t) {
    const total = this.timeline.total;
    this.currentTime = Math.min(total, Math.max(0, Number(t) || 0));
    if (this.state !== 'playing') {
      this.state = this.currentTime >= total && total > 0 ? 'completed' : 'idle';
    }
    this.update(true);
    this.notifyState();
  }

  seekProgress(p) {
    this.seekTime(Math.min(1, Math.max(0, Number(p) || 0)) * this.timeline.total);
  }

  // Seeks, paused, to the cutting segment nearest to pct per cent of the
  // program. False when nothing cuts.
  seekCutPercent(pct) {
    const t = cutSeekTime(this.segments, this.timeline, pct);
    if (t === null) { return false; }
    this.pause();
    this.seekTime(t);
    return true;
  }

  schedule() {
    if (this.frameHandle !== null || this.disposed) { return; }
    this.frameHandle = this.requestFrame((ts) => {
      this.frameHandle = null;
      this.frame(typeof ts === 'number' ? ts : this.now());
    });
  }

  frame(now) {
    if (this.state !== 'playing') { return; }
    const dtMs = Math.min(MAX_FRAME_MS, Math.max(0, now - this.lastFrame));
    this.lastFrame = now;
    this.advance(dtMs / 1000);
    if (this.state === 'playing') { this.schedule(); }
  }

  // Advances playback by realSeconds of wall time (at most 100 ms a frame).
  advance(realSeconds) {
    this.currentTime = advanceTime(this.segments, this.timeline, this.currentTime,
      Math.min(MAX_FRAME_MS / 1000, realSeconds), this.speed, this.fastRapids);
    if (this.currentTime >= this.timeline.total) {
      this.currentTime = this.timeline.total;
      this.state = 'completed';
      this.notifyState();
    }
    this.update(false);
  }

  // ---- the frame's picture and telemetry ------------------------------

  telemetryAt(t) {
    const i = segmentIndexAt(this.timeline, t);
    const total = this.timeline.total;
    const base = {
      state: this.state, progress: total > 0 ? t / total : 0, currentTime: t, totalDuration: total,
      units: this.displayUnits, segmentIndex: i,
    };
    if (i < 0) {
      return Object.assign(base, { x: 0, y: 0, z: 0, a: 0, feed: 0, feedMode: 'G94', inverseTimeF: null, torchOn: false, isCut: false, lineNum: 0, lineText: '' });
    }
    const s = this.segments[i];
    const start = this.timeline.starts[i];
    const dur = this.timeline.starts[i + 1] - start;
    const u = dur > 0 ? (t - start) / dur : 1;
    const p = positionAt(s, u);
    return Object.assign(base, {
      x: p.x, y: p.y, z: p.z, a: p.a, u,
      feed: s.feed, feedMode: s.feedMode || 'G94', inverseTimeF: s.inverseTimeF === undefined ? null : s.inverseTimeF,
      torchOn: !!s.torchOn, isCut: !!s.isCut, cutType: s.cutType,
      lineNum: s.lineNum || 0, lineText: s.rawLine !== undefined ? s.rawLine : (this.lines && this.lines[s.lineNum - 1]) || '',
    });
  }

  update(force) {
    const t = this.telemetryAt(this.currentTime);
    this.lastTelemetry = t;
    if (this.segments.length && this.trails) {
      const i = Math.max(0, t.segmentIndex);
      TRAIL_KINDS.forEach((_, k) => { this.trails[k].geometry.setDrawRange(0, this.trailBefore[k][i]); });
      this.drawLive(i, t.u || 0);
    }
    const a = this.stock.isFlat ? 0 : t.a * DEG;
    this.stockGroup.rotation.x = a;
    const top = surfaceHeight(this.stock, t.y, a);
    this.torch.position.set(t.x, top + Math.max(0, t.z), t.y);
    this.arcGlow.visible = !!t.torchOn;
    this.pulseKeepOuts(t);
    if (this.cameraPreset === 'torch') { this.aimTorchCamera(); }
    if (this.options.onTelemetry) {
      try { this.options.onTelemetry(t); } catch (err) { this.report(err, 'simulator.onTelemetry'); }
    }
    if (force || this.state === 'playing' || this.state === 'completed') { this.render(); }
  }

  drawLive(i, u) {
    const s = this.segments[i];
    this.live.forEach((o) => o.geometry.setDrawRange(0, 0));
    if (!s || u <= 0) { return; }
    const out = [];
    const n = this.segmentTrail(s, u, out, this.overlapSpans());
    const o = this.live[this.segKind[i]];
    const attr = o.geometry.attributes.position;
    attr.array.set(out.slice(0, attr.array.length));
    attr.needsUpdate = true;
    o.geometry.setDrawRange(0, Math.min(n, attr.count));
  }

  pulseKeepOuts(t) {
    if (!this.keepOutMeshes || !this.keepOutMeshes.length) { return; }
    const colliding = t.torchOn && inSpans(t.x, this.overlapSpans());
    const wave = Math.sin(2 * Math.PI * PULSE_HZ * t.currentTime);
    for (const m of this.keepOutMeshes) {
      const d = m.userData;
      const near = t.x >= d.startMm && t.x <= d.endMm;
      m.material.opacity = colliding && (d.kind === 'overlap' || near) ? d.pulse[0] + d.pulse[1] * wave : d.idle;
    }
  }

  // ---- camera ---------------------------------------------------------

  // Corners of what the views frame: the stock (or sheet) and the room the
  // torch takes above it.
  frameCorners() {
    const s = this.stock;
    let x0 = 0;
    let x1;
    let y0;
    let y1;
    let z0;
    let z1;
    if (s.isFlat) {
      x1 = Number.isFinite(s.sheetX) ? s.sheetX : s.length;
      const wid = Number.isFinite(s.sheetY) ? s.sheetY : x1 / 2;
      [y0, y1, z0, z1] = [-10, 40, 0, wid];
    } else {
      const r = s.radius || 25;
      x1 = s.length || 500;
      [y0, y1, z0, z1] = [-r, r + 40, -r, r];
    }
    for (const g of this.segments) {
      x0 = Math.min(x0, g.startX, g.endX);
      x1 = Math.max(x1, g.startX, g.endX);
    }
    const out = [];
    for (const x of [x0, x1]) {
      for (const y of [y0, y1]) {
        for (const z of [z0, z1]) { out.push(new THREE.Vector3(x, y, z)); }
      }
    }
    return out;
  }

  setCameraPreset(name) {
    const presets = ['iso', 'side', 'front', 'torch'];
    this.cameraPreset = presets.indexOf(name) >= 0 ? name : 'iso';
    if (this.cameraPreset === 'torch') {
      this.aimTorchCamera();
      if (this.controls) { this.controls.update(); }
      this.render();
      return;
    }
    const cam = this.camera;
    const corners = this.frameCorners();
    const c = new THREE.Box3().setFromPoints(corners).getCenter(new THREE.Vector3());
    const dirs = { iso: [-0.45, 0.55, 0.7], side: [0, 0.12, 1], front: [-1, 0.25, 0] };
    const dir = new THREE.Vector3(...dirs[this.cameraPreset]).normalize();
    // The nearest distance along dir from which every corner is in view.
    const forward = dir.clone().negate();
    const right = new THREE.Vector3().crossVectors(forward, new THREE.Vector3(0, 1, 0)).normalize();
    const up = new THREE.Vector3().crossVectors(right, forward);
    const tanV = Math.tan(cam.fov * DEG / 2);
    const tanH = tanV * (cam.aspect || 1);
    let dist = 1;
    for (const p of corners) {
      const q = p.clone().sub(c);
      const depth = q.dot(forward);
      dist = Math.max(dist, Math.abs(q.dot(right)) / tanH - depth, Math.abs(q.dot(up)) / tanV - depth);
    }
    cam.position.copy(c).addScaledVector(dir, dist * 1.06);
    cam.lookAt(c);
    if (this.controls) {
      this.controls.target.copy(c);
      this.controls.update();
    }
    this.render();
  }

  aimTorchCamera() {
    const p = this.torch.position;
    const r = Math.max(30, (this.stock.radius || 25) * 1.5);
    const target = new THREE.Vector3(p.x, p.y, p.z);
    this.camera.position.set(p.x - r * 3, p.y + r * 1.8, p.z + r * 3.2);
    this.camera.lookAt(target);
    if (this.controls) { this.controls.target.copy(target); }
  }

  // ---- housekeeping ---------------------------------------------------

  // Follows the container's size; a new size frames the view again.
  resize() {
    const el = this.container;
    const w = Math.max(1, Math.floor((el && el.clientWidth) || 640));
    const h = Math.max(1, Math.floor((el && el.clientHeight) || 360));
    if (this.size && this.size[0] === w && this.size[1] === h) { return; }
    this.size = [w, h];
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.setCameraPreset(this.cameraPreset);
  }

  setUnits(units) {
    this.displayUnits = units === 'in' ? 'in' : 'mm';
    this.update(true);
  }

  render() {
    if (this.disposed) { return; }
    try {
      this.renderer.render(this.scene, this.camera);
    } catch (err) {
      this.report(err, 'simulator.render');
    }
  }

  notifyState() {
    if (this.options.onStateChange) {
      try { this.options.onStateChange(this.state); } catch (err) { this.report(err, 'simulator.onStateChange'); }
    }
  }

  report(err, action) {
    const win = typeof window !== 'undefined' ? window : globalThis;
    if (win.SpindrakeErrors && typeof win.SpindrakeErrors.capture === 'function') {
      win.SpindrakeErrors.capture(err, { action, kind: 'caught_error' });
    }
  }

  dispose() {
    this.pause();
    this.disposed = true;
    if (this.controls) { this.controls.dispose(); }
    this.clearGroup(this.trailGroup);
    this.clearGroup(this.keepOutGroup);
    this.scene.traverse((o) => {
      if (o.geometry) { o.geometry.dispose(); }
      if (o.material) { o.material.dispose(); }
    });
    if (this.renderer.dispose) { this.renderer.dispose(); }
  }
}
