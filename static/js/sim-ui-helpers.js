// Pure helpers of the cut simulation: the program's segments from the
// browser geometry module, the stock a program describes in its comments,
// the playback timeline, keep-out collision records, and the texts of the
// simulation view. No DOM and no three.js here, so node tests can run them.

const MM_PER_IN = 25.4;
const NOT_READY = 'spindrake-nester-wasm is not initialized; G-code simulation parser unavailable';
const NO_RESULT = 'spindrake-nester-wasm parseGCode failed to produce simulation segments';

function globalObject() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function geometryModule(options) {
  if (options && options.wasm) { return options.wasm; }
  const g = globalObject();
  const m = g.SpindrakeNesterWasm || g.SpindrakeWasm;
  return m && typeof m.parseGCode === 'function' && (typeof m.isReady !== 'function' || m.isReady()) ? m : null;
}

function positiveOr(v, fallback) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

// The program's segments and totals. The module's option names differ from
// the simulator's; both are accepted.
export function parseGCodeToSegments(gcode, stockRadius = 25.0, rapidFeed = 3000.0, options = {}) {
  const wasm = geometryModule(options);
  if (!wasm) { throw new Error(NOT_READY); }
  const o = options || {};
  const tri = (v) => (v === true || v === false ? v : undefined);
  const opts = {
    roundTube: tri(o.isRound !== undefined ? o.isRound : o.roundTube),
    flatStock: tri(o.isFlat !== undefined ? o.isFlat : o.flatStock),
    profile: o.profile || '',
    stockOuterXMm: o.odX !== undefined ? o.odX : o.stockOuterXMm,
    stockOuterYMm: o.odY !== undefined ? o.odY : o.stockOuterYMm,
    wallThicknessMm: o.thickness !== undefined ? o.thickness : o.wallThicknessMm,
    webThicknessMm: o.webThickness !== undefined ? o.webThickness : o.webThicknessMm,
    cornerRadiusMm: o.cornerRadius !== undefined ? o.cornerRadius : o.cornerRadiusMm,
    dialect: o.dialect || '',
    yWrapRadiusMm: o.yWrapRadiusMm,
    torchOnMCode: o.torchOnMCode,
    torchOffMCode: o.torchOffMCode,
    mach4TorchOutputPin: o.mach4TorchOutputPin,
  };
  const r = wasm.parseGCode(String(gcode === undefined || gcode === null ? '' : gcode),
    positiveOr(stockRadius, 25.0), positiveOr(rapidFeed, 3000.0), opts);
  if (!r || !Array.isArray(r.segments)) { throw new Error(NO_RESULT); }
  let cutDistance = 0;
  let cutDuration = 0;
  for (const s of r.segments) {
    if (s.isCut) {
      cutDistance += Number(s.dist) || 0;
      cutDuration += Number(s.realDuration) || 0;
    }
  }
  return {
    segments: r.segments,
    totalDuration: Number(r.totalDuration) || 0,
    totalDistance: Number(r.totalDistance) || 0,
    totalCutDistance: cutDistance,
    totalCutDuration: cutDuration,
    pierceCount: Number(r.pierceCount) || 0,
    gcodeUnits: r.gcodeUnits === 'in' ? 'in' : 'mm',
    flangeClearanceZones: Array.isArray(r.flangeClearanceZones) ? r.flangeClearanceZones : [],
  };
}

// ---- stock from the program's comments ----------------------------------

const PROFILE_WORDS = [
  [/profile[_ -]?angle|\bangle[_ ]iron\b/i, 'angle'],
  [/profile[_ -]?channel/i, 'channel'],
  [/profile[_ -]?i[_ -]?beam/i, 'ibeam'],
  [/profile[_ -]?flat/i, 'flat'],
  [/profile[_ -]?(hss[_ -]?)?rect(angular)?/i, 'rect'],
  [/profile[_ -]?(hss[_ -]?)?round/i, 'round'],
];

const PROFILE_NAMES = {
  round: 'round', profile_hss_round: 'round', hss_round: 'round', pipe: 'round', tube: 'round',
  rect: 'rect', rectangular: 'rect', profile_hss_rect: 'rect', hss_rect: 'rect', square: 'rect',
  flat: 'flat', profile_flat: 'flat', sheet: 'flat', plate: 'flat',
  angle: 'angle', profile_angle: 'angle',
  channel: 'channel', profile_channel: 'channel',
  ibeam: 'ibeam', i_beam: 'ibeam', profile_ibeam: 'ibeam', 'i-beam': 'ibeam',
};

export function normalizeProfile(profile) {
  const key = String(profile || '').trim().toLowerCase().replace(/\s+/g, '_');
  return PROFILE_NAMES[key] || '';
}

function commentsOf(gcode) {
  const out = [];
  const text = String(gcode || '');
  const re = /\(([^)]*)\)|;(.*)$/gm;
  let m;
  while ((m = re.exec(text)) !== null) { out.push(m[1] !== undefined ? m[1] : m[2]); }
  return out;
}

function codeOf(gcode) {
  return String(gcode || '').replace(/\([^)]*\)/g, ' ').replace(/;.*$/gm, ' ');
}

export function isInchProgram(gcode) {
  const code = codeOf(gcode);
  return /\bG0*20(?!\d|\.)/i.test(code) && !/\bG0*21(?!\d|\.)/i.test(code);
}

// "12.5", "12.5 mm", "0.5in": a length in mm; a bare number takes the
// program's units.
function lengthOf(numText, unit, inch) {
  const v = Number(numText);
  if (!Number.isFinite(v)) { return NaN; }
  const u = String(unit || '').toLowerCase();
  if (u === 'mm') { return v; }
  if (u === 'in' || u === '"') { return v * MM_PER_IN; }
  return inch ? v * MM_PER_IN : v;
}

const NUM = '([-+]?\\d*\\.?\\d+)\\s*(mm|in|")?';
const DIMS = new RegExp(NUM + '(?:\\s*[x×X]\\s*' + NUM + ')?');

function dimsAfter(text, label, inch) {
  const at = text.toUpperCase().indexOf(label);
  if (at < 0) { return null; }
  const m = DIMS.exec(text.slice(at + label.length));
  if (!m) { return null; }
  // "48 x 24 in": a unit after the last number applies to both.
  const a = lengthOf(m[1], m[2] || m[4], inch);
  const b = m[3] !== undefined ? lengthOf(m[3], m[4] || m[2], inch) : NaN;
  return Number.isFinite(a) ? { a, b } : null;
}

function simTag(comments) {
  for (const c of comments) {
    const at = c.toUpperCase().indexOf('SPINDRAKE SIM:');
    if (at < 0) { continue; }
    const tag = {};
    const re = /([A-Z_]+)\s*[=:]\s*([^\s,;]+)/gi;
    let m;
    const body = c.slice(at + 'SPINDRAKE SIM:'.length);
    while ((m = re.exec(body)) !== null) { tag[m[1].toUpperCase()] = m[2]; }
    return tag;
  }
  return null;
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : NaN;
}

// Completes the simulated stock from what the program says about it. The
// given stock (mm) fills what the program leaves out.
export function stockFromProgram(gcode, stock = {}) {
  const s = stock || {};
  const inch = isInchProgram(gcode);
  const comments = commentsOf(gcode);
  const out = {
    profile: normalizeProfile(s.profile) || 'round',
    od: num(s.od),
    odX: num(s.odX !== undefined ? s.odX : s.od_x),
    odY: num(s.odY !== undefined ? s.odY : s.od_y),
    length: num(s.length),
    thickness: num(s.thickness !== undefined ? s.thickness : s.wall),
    webThickness: num(s.webThickness !== undefined ? s.webThickness : s.web_thickness),
    cornerRadius: num(s.cornerRadius !== undefined ? s.cornerRadius : s.corner_radius),
    chuckDeadZoneMm: num(s.chuckDeadZoneMm !== undefined ? s.chuckDeadZoneMm : s.chuckJawDeadZoneMm),
    radius: NaN,
    rotary: '',
    tubeAxis: '',
    travel: NaN,
    sheetX: NaN,
    sheetY: num(s.sheetY !== undefined ? s.sheetY : pick(s, ['width', 'u_axis_dimension'])),
    inch,
  };
  for (const [re, profile] of PROFILE_WORDS) {
    if (comments.some((c) => re.test(c))) { out.profile = profile; break; }
  }
  let flatFromSheet = false;
  for (const c of comments) {
    const up = c.toUpperCase();
    let d;
    if ((d = dimsAfter(c, 'SHEET DIMENSIONS:', inch))) {
      out.sheetX = d.a;
      if (Number.isFinite(d.b)) { out.sheetY = d.b; }
      flatFromSheet = true;
    } else if ((d = dimsAfter(c, 'OD:', inch)) || (up.indexOf('TOTAL STOCK') < 0 && (d = dimsAfter(c, 'STOCK:', inch)))) {
      if (Number.isFinite(d.b)) {
        out.odX = d.a;
        out.odY = d.b;
        if (out.profile === 'round') { out.profile = 'rect'; }
      } else {
        out.od = d.a;
      }
    }
    if ((d = dimsAfter(c, 'LENGTH:', inch))) { out.length = d.a; }
    if ((d = dimsAfter(c, 'WALL:', inch)) || (d = dimsAfter(c, 'THICKNESS:', inch))) { out.thickness = d.a; }
    if ((d = dimsAfter(c, 'CHUCK DEAD ZONE:', inch))) { out.chuckDeadZoneMm = d.a; }
  }
  const tag = simTag(comments);
  if (tag) {
    if (Number.isFinite(num(tag.RADIUS_MM))) { out.radius = num(tag.RADIUS_MM); }
    if (tag.ROTARY) { out.rotary = String(tag.ROTARY).toUpperCase(); }
    if (tag.TUBE_AXIS) { out.tubeAxis = String(tag.TUBE_AXIS).toUpperCase(); }
    if (Number.isFinite(num(tag.TRAVEL))) { out.travel = num(tag.TRAVEL); }
    if (Number.isFinite(num(tag.SHEET_X))) { out.sheetX = num(tag.SHEET_X); }
    if (Number.isFinite(num(tag.SHEET_Y))) { out.sheetY = num(tag.SHEET_Y); }
    if ((tag.SHEET_X !== undefined || tag.SHEET_Y !== undefined) && !tag.ROTARY) { flatFromSheet = true; }
  }
  if (flatFromSheet) {
    out.profile = 'flat';
    if (Number.isFinite(out.sheetX)) { out.length = out.sheetX; }
  }
  if (!Number.isFinite(out.od) && !Number.isFinite(out.odX)) { out.od = 50; }
  if (Number.isFinite(out.odX) && !Number.isFinite(out.odY)) { out.odY = out.odX; }
  if (!Number.isFinite(out.length) || out.length <= 0) { out.length = 500; }
  const boxy = ['rect', 'angle', 'channel', 'ibeam'].indexOf(out.profile) >= 0;
  if (!Number.isFinite(out.radius)) {
    if (boxy && Number.isFinite(out.odX)) {
      out.radius = Math.max(out.odX, out.odY) / 2;
    } else {
      out.radius = (Number.isFinite(out.od) ? out.od : Math.max(out.odX, out.odY)) / 2;
    }
  }
  out.isFlat = out.profile === 'flat';
  out.isRound = out.profile === 'round';
  return out;
}

// ---- timeline -----------------------------------------------------------

// Start times of the segments, and the total.
export function buildTimeline(segments) {
  const starts = new Float64Array(segments.length + 1);
  let t = 0;
  for (let i = 0; i < segments.length; i++) {
    starts[i] = t;
    const d = Number(segments[i].realDuration);
    t += Number.isFinite(d) && d > 0 ? d : 0;
  }
  starts[segments.length] = t;
  return { starts, total: t };
}

// The segment playing at time t: the last one starting at or before it, so
// the one with time left (segments of no duration are passed over).
export function segmentIndexAt(timeline, t) {
  const { starts } = timeline;
  const n = starts.length - 1;
  if (n <= 0) { return -1; }
  if (t < 0) { return 0; }
  if (t >= starts[n]) { return n - 1; }
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= t) { lo = mid; } else { hi = mid - 1; }
  }
  return lo;
}

// The time of the middle of the cutting segment nearest to pct per cent of
// the program, or null when nothing cuts.
export function cutSeekTime(segments, timeline, pct) {
  const p = Math.min(100, Math.max(0, Number(pct)));
  if (!Number.isFinite(p)) { return null; }
  const target = timeline.total * p / 100;
  let best = null;
  let bestGap = Infinity;
  for (let i = 0; i < segments.length; i++) {
    if (!segments[i].isCut) { continue; }
    const mid = (timeline.starts[i] + timeline.starts[i + 1]) / 2;
    const gap = Math.abs(mid - target);
    if (gap < bestGap) {
      bestGap = gap;
      best = mid;
    }
  }
  return best;
}

// How far `realSeconds` of playback carries the program from time t: rapids
// and other non-cutting moves run ten times faster when fastRapids is on.
export function advanceTime(segments, timeline, t, realSeconds, speed, fastRapids) {
  let remaining = Math.max(0, realSeconds) * Math.max(0.1, Number(speed) || 1);
  let now = t;
  const total = timeline.total;
  while (remaining > 1e-12 && now < total) {
    const i = segmentIndexAt(timeline, now);
    if (i < 0) { break; }
    const end = timeline.starts[i + 1];
    const rate = fastRapids && !segments[i].isCut ? 10 : 1;
    const need = (end - now) / rate;
    if (need <= remaining) {
      now = end;
      remaining -= need;
    } else {
      now += remaining * rate;
      remaining = 0;
    }
  }
  return Math.min(now, total);
}

// ---- telemetry and listing ----------------------------------------------

// The listing line to highlight: none while idle at the start.
export function listingLineForTelemetry(t) {
  if (!t) { return 0; }
  if (t.state === 'idle' && !(t.currentTime > 0)) { return 0; }
  return Number(t.lineNum) || 0;
}

export function normalizeGCodeForCompare(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((l) => l.replace(/[ \t]+$/, ''))
    .join('\n')
    .replace(/\n+$/, '');
}

// The first panel whose text is the simulated program.
export function pickPanelForProgram(program, panels) {
  const want = normalizeGCodeForCompare(program);
  for (const p of Array.from(panels || [])) {
    if (p && normalizeGCodeForCompare(p.textContent) === want) { return p; }
  }
  return null;
}

export function formatAxis(mm, units) {
  const v = Number(mm) || 0;
  return units === 'in' ? (v / MM_PER_IN).toFixed(4) : v.toFixed(2);
}

export function formatFeed(t, units) {
  const feed = Number(t && t.feed) || 0;
  let text = 'F: ' + (units === 'in' ? Math.round(feed / MM_PER_IN) + ' IPM' : Math.round(feed) + ' mm/min');
  if (t && t.feedMode === 'G93' && t.inverseTimeF !== null && t.inverseTimeF !== undefined) {
    text += ' (G93 F' + Number(t.inverseTimeF).toFixed(1) + ')';
  }
  return text;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 60) { return s.toFixed(1) + ' s'; }
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = Math.floor(s % 60);
  const pad = (n) => (n < 10 ? '0' : '') + n;
  return h > 0 ? h + 'h ' + pad(m) + 'm ' + pad(sec) + 's' : m + 'm ' + pad(sec) + 's';
}

export function formatDistance(mm, units) {
  const v = Number(mm) || 0;
  if (units === 'in') { return (v / MM_PER_IN).toFixed(1) + ' in'; }
  return v >= 10000 ? (v / 1000).toFixed(2) + ' m' : v.toFixed(0) + ' mm';
}

export function currentLineText(t) {
  if (!t || !t.lineNum) { return '(Traverse move)'; }
  return 'N' + t.lineNum + (t.lineText ? '  ' + String(t.lineText).trim() : '');
}

// ---- keep-out collisions ------------------------------------------------

function pick(o, keys) {
  for (const k of keys) {
    if (o[k] !== undefined && o[k] !== null && o[k] !== '') { return o[k]; }
  }
  return undefined;
}

function spanOf(o, startKeys, endKeys) {
  const a = Number(pick(o, startKeys));
  const b = Number(pick(o, endKeys));
  if (!Number.isFinite(a) && !Number.isFinite(b)) { return null; }
  const lo = Number.isFinite(a) ? a : b;
  const hi = Number.isFinite(b) ? b : a;
  return { startMm: Math.min(lo, hi), endMm: Math.max(lo, hi) };
}

function truthy(v) {
  return v === true || v === 'true' || v === 1 || v === '1';
}

export function collisionKind(kind) {
  const k = String(kind || '').toLowerCase().replace(/[\s-]+/g, '_');
  if (/steady|rest|roller/.test(k)) { return 'steady_rest'; }
  if (/chuck|jaw/.test(k)) { return 'chuck_jaw'; }
  return '';
}

export function normalizeKeepOutCollisions(list) {
  const out = [];
  for (const c of Array.isArray(list) ? list : []) {
    if (!c || typeof c !== 'object') { continue; }
    const kind = collisionKind(pick(c, ['kind', 'type', 'zone_kind', 'zoneKind']));
    if (!kind) { continue; }
    const blocked = truthy(pick(c, ['blocked', 'is_blocked', 'isBlocked']));
    const severity = String(pick(c, ['severity']) || (blocked ? 'error' : 'warning')).toLowerCase() === 'error' ? 'error' : 'warning';
    out.push({
      id: String(pick(c, ['id']) || ''),
      kind,
      severity,
      blocked,
      m0PauseInjected: truthy(pick(c, ['m0_pause_injected', 'm0PauseInjected'])),
      zoneLabel: String(pick(c, ['zone_label', 'zoneLabel', 'label']) || (kind === 'chuck_jaw' ? 'Chuck' : 'Steady rest')),
      featureLabel: String(pick(c, ['feature_label', 'featureLabel', 'feature_id', 'featureId']) || ''),
      message: String(pick(c, ['message']) || ''),
      zone: spanOf(c, ['zone_start_x_mm', 'zoneStartXMm', 'start_x_mm', 'startXMm'], ['zone_end_x_mm', 'zoneEndXMm', 'end_x_mm', 'endXMm']),
      overlap: spanOf(c, ['overlap_start_x_mm', 'overlapStartXMm'], ['overlap_end_x_mm', 'overlapEndXMm']),
    });
  }
  return out;
}

// What the banner suggests for one collision.
export function collisionSuggestions(c, units) {
  const span = c.overlap || c.zone;
  const overlap = span ? Math.max(0, span.endMm - span.startMm) : 0;
  const len = (mm) => formatDistance(mm, units).replace(/ m$/, ' m');
  if (c.kind === 'steady_rest') {
    return [{ action: 'shift_steady_rest', text: 'Shift the steady rest clear of ' + (c.featureLabel || 'the cut') + (span ? ' (' + len(span.startMm) + ' to ' + len(span.endMm) + ')' : '') }];
  }
  return [
    { action: 'load_longer_stock', text: 'Load longer stock by ' + len(Math.max(overlap, 1)) },
    { action: 'flip_part', text: 'Flip the part 180°' },
    { action: 'adjust_gap', text: 'Adjust the part gap' },
    { action: 'split_stick', text: 'Split to an extra stick', marginMm: overlap },
  ];
}
