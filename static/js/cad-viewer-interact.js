// Pierce and tab interaction on the part viewer: contour picking, the
// projection of a picked point onto the feature path, the feature edits
// they send, and a small 2D contour panel.
import { featurePath, stockOf, stockDims, isFlatStock, spineSegments, readNum } from './cad-viewer-occt.js';

export const MODES = Object.freeze(['inspect', 'pierce', 'tabs']);
export const LINE_PICK_THRESHOLD_MM = 6.0;
export const TAB_REMOVE_RATIO = 0.015;
export const DEFAULT_TAB_COUNT = 4;
export const DEFAULT_TAB_WIDTH_MM = 4.0;
export const COMPILE_DELAY_MS = 250;
export const MARKERS = Object.freeze({
  pierceRadius: 1.6, pierceLift: 1.15,
  hoverInner: 1.5, hoverOuter: 2.4,
  tab: [2.8, 1.8, 2.8], tabLift: 0.9,
});

function win() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function capture(err, action) {
  const errors = win().SpindrakeErrors;
  if (errors && typeof errors.capture === 'function') {
    errors.capture(err, { action });
  }
}

// Millimetres per unit of the second surface coordinate: 1 on flat stock,
// the arc length of one degree on round stock, the mean perimeter share of
// one degree on other profiles.
export function angleScale(stock) {
  if (isFlatStock(stock)) {
    return 1;
  }
  const d = stockDims(stock);
  const dia = d.od || Math.max(d.odX, d.odY, d.width, d.height) || 0;
  return dia > 0 ? (Math.PI * dia) / 360 : 1;
}

export function isClosedPath(points, feature) {
  if (feature && (feature.closed === true || feature.is_closed === true || feature.isClosed === true)) {
    return true;
  }
  if (feature && (feature.closed === false || feature.is_closed === false)) {
    return false;
  }
  if (!points || points.length < 3) {
    return false;
  }
  const a = points[0];
  const b = points[points.length - 1];
  return Math.hypot(a.x - b.x, a.a - b.a) < 1e-3;
}

function segmentsOf(points, closed) {
  const segs = [];
  for (let i = 0; i + 1 < points.length; i++) {
    segs.push([points[i], points[i + 1]]);
  }
  if (closed && points.length > 2) {
    const a = points[points.length - 1];
    const b = points[0];
    if (Math.hypot(a.x - b.x, a.a - b.a) > 1e-9) {
      segs.push([a, b]);
    }
  }
  return segs;
}

// Ratio 0..1 along the path (by arc length) of the path point nearest to p.
// On closed paths the end is the start, so 1 wraps to 0.
export function projectRatio(points, p, opts = {}) {
  const closed = opts.closed ?? isClosedPath(points);
  const k = opts.aScale || 1;
  if (!points || points.length < 2) {
    return 0;
  }
  const segs = segmentsOf(points, closed);
  const lens = segs.map(([a, b]) => Math.hypot(b.x - a.x, (b.a - a.a) * k));
  const total = lens.reduce((s, v) => s + v, 0);
  if (total <= 0) {
    return 0;
  }
  let best = Infinity;
  let at = 0;
  let run = 0;
  segs.forEach(([a, b], i) => {
    const dx = b.x - a.x;
    const da = (b.a - a.a) * k;
    const px = p.x - a.x;
    const pa = (p.a - a.a) * k;
    const l2 = dx * dx + da * da;
    const t = l2 > 0 ? Math.min(1, Math.max(0, (px * dx + pa * da) / l2)) : 0;
    const d = Math.hypot(px - t * dx, pa - t * da);
    if (d < best) {
      best = d;
      at = run + t * lens[i];
    }
    run += lens[i];
  });
  let r = at / total;
  if (closed) {
    r -= Math.floor(r);
    if (r >= 1 - 1e-12) {
      r = 0;
    }
  }
  return Math.min(1, Math.max(0, r));
}

// The surface point at ratio r along the path (inverse of projectRatio).
export function pointAtRatio(points, r, opts = {}) {
  const closed = opts.closed ?? isClosedPath(points);
  const k = opts.aScale || 1;
  if (!points || points.length === 0) {
    return null;
  }
  const segs = segmentsOf(points, closed);
  if (!segs.length) {
    return { ...points[0] };
  }
  const lens = segs.map(([a, b]) => Math.hypot(b.x - a.x, (b.a - a.a) * k));
  const total = lens.reduce((s, v) => s + v, 0);
  let want = Math.min(1, Math.max(0, r)) * total;
  for (let i = 0; i < segs.length; i++) {
    if (want <= lens[i] || i === segs.length - 1) {
      const t = lens[i] > 0 ? Math.min(1, want / lens[i]) : 0;
      const [a, b] = segs[i];
      return { x: a.x + (b.x - a.x) * t, a: a.a + (b.a - a.a) * t };
    }
    want -= lens[i];
  }
  return { ...points[0] };
}

export function ratioDistance(r1, r2, closed) {
  const d = Math.abs(r1 - r2);
  return closed ? Math.min(d, 1 - d) : d;
}

// A click adds a tab at r; a shift-click on a tab (removeIndex) or a click
// within 0.015 of an existing tab removes that tab. Returns sorted ratios.
export function toggleTabRatio(ratios, r, opts = {}) {
  const list = (ratios || []).filter((v) => Number.isFinite(v));
  if (Number.isInteger(opts.removeIndex) && opts.removeIndex >= 0 && opts.removeIndex < list.length) {
    list.splice(opts.removeIndex, 1);
    return list.sort((a, b) => a - b);
  }
  let near = -1;
  let nearD = Infinity;
  list.forEach((v, i) => {
    const d = ratioDistance(v, r, !!opts.closed);
    if (d < nearD) {
      nearD = d;
      near = i;
    }
  });
  if (near >= 0 && nearD <= TAB_REMOVE_RATIO) {
    list.splice(near, 1);
  } else if (!opts.removeOnly) {
    list.push(Math.min(1, Math.max(0, r)));
  }
  return list.sort((a, b) => a - b);
}

function featureTabs(feature) {
  const t = feature && (feature.tabs || feature.Tabs);
  return t && typeof t === 'object' ? t : {};
}

export function featureTabRatios(feature) {
  const t = featureTabs(feature);
  const list = t.manual_positions || t.manualPositions || t.ManualPositions;
  return Array.isArray(list) ? list.map(Number).filter((v) => Number.isFinite(v)) : [];
}

// Request bodies of the feature edit; solid_id only when it is known.
function withSolid(body, solidId) {
  if (solidId !== undefined && solidId !== null && String(solidId) !== '') {
    body.solid_id = String(solidId);
  }
  return body;
}

export function buildPierceBody(ratio, point, solidId) {
  const body = { manual_pierce_ratio: Math.min(1, Math.max(0, Number(ratio) || 0)) };
  if (point && Number.isFinite(point.x) && Number.isFinite(point.y ?? point.a)) {
    body.manual_pierce_point = { x: point.x, y: point.y ?? point.a };
  }
  return withSolid(body, solidId);
}

export function buildPierceResetBody(solidId) {
  return withSolid({ reset_manual_pierce: true }, solidId);
}

export function buildTabsBody(feature, positions, opts = {}) {
  const t = featureTabs(feature);
  const list = (positions || []).filter((v) => Number.isFinite(v));
  const count = list.length || readNum(t, ['count', 'Count']) || DEFAULT_TAB_COUNT;
  const width = readNum(t, ['width_mm', 'widthMm', 'WidthMm']);
  return withSolid({
    tabs: {
      enabled: opts.enabled ?? list.length > 0,
      count,
      width_mm: width !== undefined && width > 0 ? width : DEFAULT_TAB_WIDTH_MM,
      manual_positions: list,
    },
  }, opts.solidId);
}

export function featureUrl(processId, featureId) {
  return '/process/' + encodeURIComponent(String(processId)) + '/feature/' + encodeURIComponent(String(featureId));
}

// PUT of a feature edit as JSON. Resolves { ok, status, data, text }.
export async function sendFeatureUpdate(processId, featureId, body, opts = {}) {
  const f = opts.fetch || win().fetch;
  const res = await f(featureUrl(processId, featureId), {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  return { ok: res.ok, status: res.status, data, text };
}

export function failureText(reply) {
  const t = (reply && reply.text ? String(reply.text) : '').trim();
  if (reply && reply.data && typeof reply.data.error === 'string') {
    return reply.data.error;
  }
  return t || 'Request failed (' + (reply ? reply.status : '?') + ')';
}

// Merges an edit's reply into the solid: stock, features or one feature,
// cut preview.
export function mergeFeatureReply(solid, reply) {
  if (!solid || !reply || typeof reply !== 'object') {
    return solid;
  }
  const src = reply.solid && typeof reply.solid === 'object' ? reply.solid : reply;
  if (src.stock && typeof src.stock === 'object') {
    solid.stock = { ...(solid.stock || {}), ...src.stock };
  }
  if (Array.isArray(src.features)) {
    solid.features = src.features;
  } else if (src.feature && typeof src.feature === 'object') {
    const list = Array.isArray(solid.features) ? solid.features : (solid.features = []);
    const i = list.findIndex((f) => f && String(f.id) === String(src.feature.id));
    if (i >= 0) {
      list[i] = { ...list[i], ...src.feature };
    } else {
      list.push(src.feature);
    }
  }
  const cp = src.cut_preview || src.cutPreview;
  if (cp !== undefined) {
    solid.cut_preview = cp;
  }
  return solid;
}

// ---- surface coordinates of a picked 3D point ----------------------------

function sub(a, b) { return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]; }
function dot(a, b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
function lerp(a, b, t) { return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t]; }
function dist(a, b) { return Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// Axial position along a bent tube's spine nearest to p: 48 coarse samples,
// then 16 refinements that halve the step each time.
export function nearestSpineAxial(segments, p) {
  const lens = segments.map((s) => dist(s.start, s.end));
  const total = lens.reduce((a, b) => a + b, 0);
  if (total <= 0) {
    return 0;
  }
  const at = (s) => {
    let rest = Math.min(total, Math.max(0, s));
    for (let i = 0; i < segments.length; i++) {
      if (rest <= lens[i] || i === segments.length - 1) {
        return lerp(segments[i].start, segments[i].end, lens[i] > 0 ? rest / lens[i] : 0);
      }
      rest -= lens[i];
    }
    return segments[0].start;
  };
  let bestS = 0;
  let bestD = Infinity;
  const samples = 48;
  for (let i = 0; i <= samples; i++) {
    const s = (total * i) / samples;
    const d = dist(at(s), p);
    if (d < bestD) {
      bestD = d;
      bestS = s;
    }
  }
  let step = total / samples;
  for (let k = 0; k < 16; k++) {
    step /= 2;
    for (const s of [bestS - step, bestS + step]) {
      const d = dist(at(s), p);
      if (d < bestD) {
        bestD = d;
        bestS = Math.min(total, Math.max(0, s));
      }
    }
  }
  return bestS;
}

// Model point (relative to the stock origin) to surface coordinates (x, a):
// straight stock runs along +x; a is the angle about the axis in degrees,
// or the transverse position on flat stock.
export function surfaceFromPoint(p, stock) {
  if (isFlatStock(stock)) {
    return { x: p[0], a: p[1] };
  }
  const spine = spineSegments(stock);
  let x = p[0];
  if (spine.length) {
    x = nearestSpineAxial(spine, p);
  }
  let deg = (Math.atan2(p[2], p[1]) * 180) / Math.PI;
  if (deg < 0) {
    deg += 360;
  }
  return { x, a: deg };
}

// ---- the interaction controller -----------------------------------------

const state = { mode: 'inspect', instance: null };

export function getContourInteractMode() {
  return state.mode;
}

export function syncContourModeToolbar(mode = state.mode) {
  const doc = win().document;
  if (!doc || typeof doc.querySelectorAll !== 'function') {
    return;
  }
  for (const b of doc.querySelectorAll('[data-contour-mode]')) {
    const on = b.getAttribute('data-contour-mode') === mode;
    if (b.classList) {
      b.classList.toggle ? b.classList.toggle('is-active', on) : on ? b.classList.add('is-active') : b.classList.remove('is-active');
    }
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

export function setContourInteractMode(mode) {
  state.mode = MODES.includes(mode) ? mode : 'inspect';
  syncContourModeToolbar(state.mode);
  if (state.instance) {
    state.instance.onModeChanged();
  }
  return state.mode;
}

export class ContourInteract {
  constructor(opts = {}) {
    this.opts = opts;
    this.featureId = null;
    this.panel = opts.panel || null;
    state.instance = this;
  }

  get solid() {
    return typeof this.opts.getSolid === 'function' ? this.opts.getSolid() : null;
  }

  get processId() {
    if (this.opts.processId) {
      return this.opts.processId;
    }
    const page = win().Spindrake;
    return page ? page.state.processId() : '';
  }

  feature(id = this.featureId) {
    const list = (this.solid && this.solid.features) || [];
    return list.find((f) => f && String(f.id) === String(id)) || null;
  }

  onModeChanged() {
    this.redraw();
  }

  open(featureId) {
    this.featureId = featureId;
    this.redraw();
  }

  // A click on the model: surface coordinates of the picked point.
  async handlePick(featureId, surfacePt, opts = {}) {
    const mode = state.mode;
    if (mode === 'inspect' || !featureId) {
      return null;
    }
    this.featureId = featureId;
    const f = this.feature(featureId);
    const pts = featurePath(f);
    const stock = stockOf(this.solid);
    const closed = isClosedPath(pts, f);
    const r = projectRatio(pts, surfacePt, { closed, aScale: angleScale(stock) });
    const solidId = this.solid && this.solid.id;
    let body;
    if (mode === 'pierce') {
      body = buildPierceBody(r, { x: surfacePt.x, y: surfacePt.a }, solidId);
    } else {
      const next = toggleTabRatio(featureTabRatios(f), r, { closed, removeIndex: opts.shift ? opts.tabIndex : undefined });
      body = buildTabsBody(f, next, { solidId });
    }
    return this.send(featureId, body);
  }

  async send(featureId, body) {
    try {
      const reply = await sendFeatureUpdate(this.processId, featureId, body, { fetch: this.opts.fetch });
      if (!reply.ok) {
        this.showMessage(failureText(reply));
        return reply;
      }
      if (this.solid && reply.data) {
        mergeFeatureReply(this.solid, reply.data);
      }
      if (typeof this.opts.onApplied === 'function') {
        this.opts.onApplied(reply.data);
      }
      // The page core is absent only where the module is imported without a page.
      const page = win().Spindrake;
      if (page) {
        page.actions.call('scheduleCompileCurrentGCode', COMPILE_DELAY_MS);
      }
      this.redraw();
      return reply;
    } catch (err) {
      capture(err, 'cad_viewer_feature_edit');
      this.showMessage(String((err && err.message) || err));
      return null;
    }
  }

  resetPierce(featureId = this.featureId) {
    if (!featureId) {
      return Promise.resolve(null);
    }
    return this.send(featureId, buildPierceResetBody(this.solid && this.solid.id));
  }

  showMessage(text) {
    if (this.panel) {
      this.panel.hidden = false;
      const el = this.panel.ownerDocument ? this.panel.ownerDocument.createElement('p') : null;
      if (el) {
        el.className = 'contour-panel-error';
        el.textContent = text;
        this.panel.appendChild(el);
      } else {
        this.panel.textContent = text;
      }
    }
  }

  // The 2D contour panel: the path in 360 x 170 units with an 18 % margin
  // (at least 4 mm), the pierce pin and the tab handles.
  redraw() {
    if (typeof this.opts.onRedraw === 'function') {
      this.opts.onRedraw(this);
    }
    const panel = this.panel;
    if (!panel || !panel.ownerDocument) {
      return;
    }
    const f = this.feature();
    if (!f || state.mode === 'inspect') {
      panel.hidden = true;
      panel.textContent = '';
      return;
    }
    const pts = featurePath(f);
    const view = contourPanelView(pts);
    if (!view) {
      panel.hidden = true;
      return;
    }
    const doc = panel.ownerDocument;
    const ns = 'http://www.w3.org/2000/svg';
    const svg = doc.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 360 170');
    svg.setAttribute('class', 'contour-panel-svg');
    const path = doc.createElementNS(ns, 'polyline');
    path.setAttribute('points', pts.map((p) => view.map(p).join(',')).join(' '));
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', '#00f0ff');
    svg.appendChild(path);
    const closed = isClosedPath(pts, f);
    const aScale = angleScale(stockOf(this.solid));
    const pr = readNum(f, ['manual_pierce_ratio', 'manualPierceRatio']);
    if (pr !== undefined) {
      const p = pointAtRatio(pts, pr, { closed, aScale });
      const c = doc.createElementNS(ns, 'circle');
      const [cx, cy] = view.map(p);
      c.setAttribute('cx', cx);
      c.setAttribute('cy', cy);
      c.setAttribute('r', '5');
      c.setAttribute('fill', '#34c759');
      c.setAttribute('class', 'contour-pierce-pin');
      svg.appendChild(c);
    }
    featureTabRatios(f).forEach((r, i) => {
      const p = pointAtRatio(pts, r, { closed, aScale });
      const [cx, cy] = view.map(p);
      const h = doc.createElementNS(ns, 'rect');
      h.setAttribute('x', cx - 4);
      h.setAttribute('y', cy - 4);
      h.setAttribute('width', '8');
      h.setAttribute('height', '8');
      h.setAttribute('fill', '#ffb020');
      h.setAttribute('class', 'contour-tab-handle');
      h.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        const next = featureTabRatios(f).filter((_, k) => k !== i);
        this.send(f.id, buildTabsBody(f, next, { solidId: this.solid && this.solid.id }));
      });
      svg.appendChild(h);
    });
    svg.addEventListener('click', (ev) => {
      const rect = svg.getBoundingClientRect();
      if (!rect.width || !rect.height) {
        return;
      }
      const ux = ((ev.clientX - rect.left) / rect.width) * 360;
      const uy = ((ev.clientY - rect.top) / rect.height) * 170;
      const sp = view.unmap(ux, uy);
      this.handlePick(f.id, sp, { shift: ev.shiftKey });
    });
    panel.textContent = '';
    panel.appendChild(svg);
    panel.hidden = false;
  }
}

// Maps surface points into the 360 x 170 panel, keeping the aspect.
export function contourPanelView(points) {
  if (!points || !points.length) {
    return null;
  }
  let minX = Infinity; let maxX = -Infinity; let minA = Infinity; let maxA = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x); maxX = Math.max(maxX, p.x);
    minA = Math.min(minA, p.a); maxA = Math.max(maxA, p.a);
  }
  const size = Math.max(maxX - minX, maxA - minA);
  const margin = Math.max(size * 0.18, 4.0);
  const w = maxX - minX + 2 * margin;
  const h = maxA - minA + 2 * margin;
  const s = Math.min(360 / w, 170 / h);
  const ox = (360 - w * s) / 2;
  const oy = (170 - h * s) / 2;
  return {
    scale: s,
    map: (p) => [ox + (p.x - minX + margin) * s, 170 - (oy + (p.a - minA + margin) * s)],
    unmap: (ux, uy) => ({ x: (ux - ox) / s + minX - margin, a: (170 - uy - oy) / s + minA - margin }),
  };
}

export function openContourInteractForFeature(featureId, mode) {
  if (mode) {
    setContourInteractMode(mode);
  }
  if (state.instance) {
    state.instance.open(featureId);
  }
  return state.instance;
}

export function resetManualPierce(featureId) {
  if (!state.instance) {
    return Promise.resolve(null);
  }
  return state.instance.resetPierce(featureId);
}
