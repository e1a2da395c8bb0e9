// SpindrakeParametricWizard: the "Create Part (No-CAD)" dialog. Flat plates
// come from the browser geometry module's catalogue, round and rectangular
// tubes are built in here; a part is opened as a new session, exported as a
// file, or queued with others and loaded as one nesting pack. The third tab
// hosts the frame designer.
//
// All lengths are held in millimetres; the unit switch changes only what
// the inputs and labels show. Names and other typed text reach the page
// through textContent and attribute setters only.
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
  var MODAL_ID = 'parametric-wizard-modal';
  var MODES = ['2d', '3d', 'frame'];
  var DEFAULT_THICKNESS_MM = 6.35;
  var MIN_THICKNESS_MM = 0.5;
  var PRESET_MATCH_MM = 0.02;
  var PREVIEW_W = 640;
  var PREVIEW_H = 420;
  var MITER_CLAMP_DEG = 72;

  // ---- catalogue ----------------------------------------------------------

  var CATEGORIES = [];
  var TEMPLATES = {};
  var TEMPLATE_ORDER_2D = [];
  var TEMPLATE_ORDER_3D = ['round_tube', 'rect_tube'];
  var THICKNESS_PRESETS = [{ label: '1/4" (6.35 mm)', mm: 6.35 }];
  var END_TYPES = [
    { value: 'straight', label: 'Straight (90 deg)' },
    { value: 'miter', label: 'Miter Cut' },
    { value: 'compound_miter', label: 'Compound Miter' },
    { value: 'saddle_cope', label: 'Saddle / Fishmouth Cope' },
    { value: 'slotted_end', label: 'Slotted Tab End' }
  ];
  // The inputs each end type shows, in order.
  var END_INPUTS = {
    straight: [],
    miter: ['angle_deg', 'clock_deg'],
    compound_miter: ['angle_deg', 'tilt_deg', 'clock_deg'],
    saddle_cope: ['header_od_mm', 'angle_deg', 'clock_deg', 'lateral_offset_mm'],
    slotted_end: ['slot_width_mm', 'slot_depth_mm', 'clock_deg']
  };
  var END_INPUT_LABELS = {
    angle_deg: 'Angle', tilt_deg: 'Tilt', clock_deg: 'Clock', header_od_mm: 'Header OD',
    lateral_offset_mm: 'Offset', slot_width_mm: 'Slot width', slot_depth_mm: 'Slot depth'
  };
  // A new end type whose angle is 0 starts from these.
  var END_TYPE_DEFAULTS = {
    miter: { angle_deg: 45 },
    compound_miter: { angle_deg: 45, tilt_deg: 15 },
    saddle_cope: { angle_deg: 90 }
  };
  var CATEGORY_ICONS = ['plates', 'flanges', 'tabs', 'gussets', 'hardware', 'grids', 'mechanical'];
  var SHOW_WHEN = {
    baseplate: {
      grid_cols: function (p) { return p.hole_pattern === 'grid'; },
      grid_rows: function (p) { return p.hole_pattern === 'grid'; }
    },
    chassis_tab: { hole_spacing_mm: function (p) { return Number(p.hole_count) > 1; } },
    slotted_bracket: { slot_inset_mm: function (p) { return Number(p.slot_count) > 1; } }
  };

  function endCut(type, overrides) {
    var e = {
      type: type, angle_deg: 0, tilt_deg: 0, clock_deg: 0, header_od_mm: 44.45, lateral_offset_mm: 0,
      slot_width_mm: 6.35, slot_depth_mm: 38.1
    };
    Object.keys(overrides || {}).forEach(function (k) { e[k] = overrides[k]; });
    return e;
  }

  function tubeTemplates() {
    return {
      round_tube: {
        kind: 'round_tube', mode: '3d', title: 'Round Pipe / Tube', subtitle: 'Round tube or pipe with end cuts and holes',
        defaultName: 'RoundTube_1', icon: 'round_tube',
        defaults: {
          profile: 'round', length_mm: 304.8, od_mm: 44.45, wall_mm: 3.048, left_end: endCut('straight'),
          right_end: endCut('saddle_cope', { angle_deg: 90, header_od_mm: 44.45 }), holes: []
        },
        fields: [
          { key: 'length_mm', label: 'Length', type: 'len', minMm: 25 },
          { key: 'od_mm', label: 'Outside diameter', type: 'len', minMm: 10 },
          { key: 'wall_mm', label: 'Wall', type: 'len', minMm: 0.8 }
        ]
      },
      rect_tube: {
        kind: 'rect_tube', mode: '3d', title: 'Square / Rect HSS', subtitle: 'Square or rectangular tube with end cuts and holes',
        defaultName: 'RectTube_1', icon: 'rect_tube',
        defaults: {
          profile: 'rectangular', length_mm: 304.8, width_mm: 50.8, height_mm: 50.8, wall_mm: 3.175,
          corner_radius_mm: 6.35, left_end: endCut('miter', { angle_deg: 45, clock_deg: 0 }), right_end: endCut('straight'),
          holes: []
        },
        fields: [
          { key: 'length_mm', label: 'Length', type: 'len', minMm: 25 },
          { key: 'width_mm', label: 'Width', type: 'len', minMm: 12 },
          { key: 'height_mm', label: 'Height', type: 'len', minMm: 12 },
          { key: 'wall_mm', label: 'Wall', type: 'len', minMm: 0.8 },
          { key: 'corner_radius_mm', label: 'Corner radius', type: 'len', minMm: 0 }
        ]
      }
    };
  }

  (function seed() {
    var tubes = tubeTemplates();
    Object.keys(tubes).forEach(function (k) { TEMPLATES[k] = tubes[k]; });
  })();

  // ---- small helpers ------------------------------------------------------

  var K = win.SpindrakeDomKit;
  var report = K.reporter('parametric-wizard', '', 'SpindrakeParametricWizard');
  var numOr = K.num;
  var fixed = K.fixed;

  function copy(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

  function num(v) { return K.num(v, NaN); }

  function round2(v) { return Math.round(v * 100) / 100; }

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

  // ---- state --------------------------------------------------------------

  function freshParams() {
    var out = {};
    Object.keys(TEMPLATES).forEach(function (k) { out[k] = copy(TEMPLATES[k].defaults || {}); });
    return out;
  }

  function createInitialState() {
    return {
      open: false,
      mode: '2d',
      selected2DKind: 'baseplate',
      selected3DKind: 'round_tube',
      category: 'all',
      searchQuery: '',
      thicknessMm: DEFAULT_THICKNESS_MM,
      thicknessCustom: false,
      partName: 'Baseplate_1',
      partNameTouched: false,
      quantity: 1,
      params: freshParams(),
      batch: [],
      batchError: '',
      status: '',
      statusError: false,
      submitting: false,
      catalogLoaded: false,
      catalogError: ''
    };
  }

  var state = createInitialState();
  var localUnits = 'mm';

  function getState() { return state; }

  function resetState() {
    state = createInitialState();
    return state;
  }

  function currentKind(s) {
    var st = s || state;
    return st.mode === '3d' ? st.selected3DKind : st.selected2DKind;
  }

  function currentTemplate(s) { return TEMPLATES[currentKind(s)] || null; }

  function paramsFor(kind, s) {
    var st = s || state;
    if (!st.params[kind]) { st.params[kind] = copy((TEMPLATES[kind] && TEMPLATES[kind].defaults) || {}); }
    return st.params[kind];
  }

  // ---- units --------------------------------------------------------------

  function unitsModule() {
    var U = win.SpindrakeUnits;
    return U && typeof U.getActiveUnits === 'function' ? U : null;
  }

  function units() {
    var U = unitsModule();
    if (U) {
      try { return U.getActiveUnits() === 'in' ? 'in' : 'mm'; } catch (err) { report(err, 'units'); }
    }
    return localUnits;
  }

  function toDisplay(mm) {
    var U = unitsModule();
    var u = units();
    if (U && typeof U.mmToDisplay === 'function') { return Number(U.mmToDisplay(mm, u)); }
    return u === 'in' ? Number(mm) / MM_PER_INCH : Number(mm);
  }

  function toMm(value) {
    var U = unitsModule();
    var u = units();
    if (U && typeof U.displayToMm === 'function') { return Number(U.displayToMm(value, u)); }
    return u === 'in' ? Number(value) * MM_PER_INCH : Number(value);
  }

  function inputText(mm) {
    var d = toDisplay(numOr(mm, 0));
    return isFinite(d) ? fixed(d, units() === 'in' ? 4 : 2) : '';
  }

  function dimLabel(mm) {
    var v = numOr(mm, 0);
    return units() === 'in' ? fixed(v / MM_PER_INCH, 3) + '"' : fixed(v, 1) + ' mm';
  }

  function setUnits(u) {
    var target = u === 'in' ? 'in' : 'mm';
    var U = win.SpindrakeUnits;
    if (U && typeof U.setActiveUnits === 'function') {
      U.setActiveUnits(target);  // announces "spindrake:units-changed", which redraws
    } else {
      localUnits = target;
      onUnitsChanged();
    }
  }

  // ---- catalogue from the geometry module -------------------------------

  function normaliseField(f) {
    if (!isObject(f) || typeof f.key !== 'string' || !f.key) { return null; }
    var type = ['len', 'deg', 'int', 'select', 'bool'].indexOf(f.type) >= 0 ? f.type : 'len';
    var out = { key: f.key, label: typeof f.label === 'string' && f.label ? f.label : f.key, type: type };
    if (type === 'len') {
      var minMm = numOr(f.minMm, numOr(f.min, NaN));
      if (isFinite(minMm)) { out.minMm = minMm; }
    } else if (isFinite(num(f.min))) {
      out.min = num(f.min);
    }
    if (isFinite(num(f.max))) { out.max = num(f.max); }
    if (f.allowNegative === true) { out.allowNegative = true; }
    if (type === 'select') {
      out.options = (Array.isArray(f.options) ? f.options : []).filter(isObject).map(function (o) {
        return { value: String(o.value), label: o.label === undefined ? String(o.value) : String(o.label) };
      });
    }
    return out;
  }

  function normaliseTemplate(t) {
    if (!isObject(t) || typeof t.kind !== 'string' || !t.kind || TEMPLATE_ORDER_3D.indexOf(t.kind) >= 0) { return null; }
    return {
      kind: t.kind,
      mode: '2d',
      category: typeof t.category === 'string' ? t.category : '',
      title: typeof t.title === 'string' && t.title ? t.title : t.kind,
      subtitle: typeof t.subtitle === 'string' ? t.subtitle : '',
      defaultName: typeof t.defaultName === 'string' && t.defaultName ? t.defaultName : 'Part_1',
      hasScribeLines: t.hasScribeLines === true,
      icon: typeof t.category === 'string' ? t.category : 'plates',
      defaults: isObject(t.defaults) ? copy(t.defaults) : {},
      fields: (Array.isArray(t.fields) ? t.fields : []).map(normaliseField).filter(Boolean)
    };
  }

  function initCatalogFromWasm(mod) {
    var wasm = mod || win.SpindrakeWasm;
    if (!wasm || typeof wasm.getParametric2DCatalog !== 'function') { return false; }
    var cat;
    try {
      cat = wasm.getParametric2DCatalog();
    } catch (err) {
      cat = { ok: false, error: { message: err && err.message ? err.message : '' } };
    }
    if (!cat || cat.ok !== true || !Array.isArray(cat.templates)) {
      var message = cat && cat.error && cat.error.message ? String(cat.error.message)
        : 'Failed to load 2D parametric catalog from WASM';
      state.catalogError = message;
      report(new Error(message), 'initCatalogFromWasm');
      return false;
    }
    CATEGORIES.length = 0;
    (Array.isArray(cat.categories) ? cat.categories : []).forEach(function (c) {
      if (isObject(c) && c.id !== undefined) {
        CATEGORIES.push({ id: String(c.id), label: c.label === undefined ? String(c.id) : String(c.label) });
      }
    });
    var presets = (Array.isArray(cat.thicknessPresets) ? cat.thicknessPresets : []).filter(function (p) {
      return isObject(p) && num(p.mm) > 0;
    });
    if (presets.length) {
      THICKNESS_PRESETS.length = 0;
      presets.forEach(function (p) {
        THICKNESS_PRESETS.push({ label: p.label === undefined ? String(p.mm) : String(p.label), mm: num(p.mm) });
      });
    }
    Object.keys(TEMPLATES).forEach(function (k) { if (TEMPLATES[k].mode === '2d') { delete TEMPLATES[k]; } });
    cat.templates.map(normaliseTemplate).filter(Boolean).forEach(function (t) { TEMPLATES[t.kind] = t; });
    TEMPLATE_ORDER_2D.length = 0;
    (Array.isArray(cat.order) ? cat.order : []).forEach(function (k) {
      if (TEMPLATES[k] && TEMPLATES[k].mode === '2d' && TEMPLATE_ORDER_2D.indexOf(k) < 0) { TEMPLATE_ORDER_2D.push(k); }
    });
    Object.keys(TEMPLATES).forEach(function (k) {
      if (TEMPLATES[k].mode === '2d' && TEMPLATE_ORDER_2D.indexOf(k) < 0) { TEMPLATE_ORDER_2D.push(k); }
    });
    Object.keys(TEMPLATES).forEach(function (k) {
      if (!state.params[k]) { state.params[k] = copy(TEMPLATES[k].defaults || {}); }
    });
    if (!TEMPLATES[state.selected2DKind] && TEMPLATE_ORDER_2D.length) { state.selected2DKind = TEMPLATE_ORDER_2D[0]; }
    state.catalogLoaded = true;
    state.catalogError = '';
    syncBracketThickness('sheet');
    if (state.mode === '2d') { refreshPartName(); }
    return true;
  }

  function categoryLabel(id) {
    for (var i = 0; i < CATEGORIES.length; i++) {
      if (CATEGORIES[i].id === id) { return CATEGORIES[i].label; }
    }
    return id || '';
  }

  function getFiltered2DTemplates(s) {
    var st = s || state;
    var q = String(st.searchQuery || '').trim().toLowerCase();
    return TEMPLATE_ORDER_2D.map(function (k) { return TEMPLATES[k]; }).filter(function (t) {
      if (!t || t.mode !== '2d') { return false; }
      if (st.category && st.category !== 'all' && t.category !== st.category) { return false; }
      if (!q) { return true; }
      return [t.kind, t.title, t.subtitle, categoryLabel(t.category)].some(function (v) {
        return String(v || '').toLowerCase().indexOf(q) >= 0;
      });
    });
  }

  function setCategory(id) {
    state.category = id || 'all';
    render();
  }

  function setSearchQuery(q) {
    state.searchQuery = q === undefined || q === null ? '' : String(q);
    renderTemplates();
  }

  // ---- part names ---------------------------------------------------------

  function nextPartName(template, batch) {
    var base = String((template && template.defaultName) || 'Part_1').replace(/_\d+$/, '');
    var used = {};
    (batch || []).forEach(function (item) { used[item.name] = true; });
    var n = 1;
    while (used[base + '_' + n]) { n++; }
    return base + '_' + n;
  }

  function refreshPartName() {
    if (!state.partNameTouched) { state.partName = nextPartName(currentTemplate(), state.batch); }
  }

  // ---- mode and template --------------------------------------------------

  function selectMode(mode) {
    if (MODES.indexOf(mode) < 0 || mode === state.mode) { return state.mode; }
    var wasFrame = state.mode === 'frame';
    state.mode = mode;
    if (mode === 'frame') {
      syncTabs();
      activateFrame();
      return mode;
    }
    if (wasFrame) { deactivateFrame(); }
    refreshPartName();
    ensureCatalog();
    render();
    return mode;
  }

  function selectTemplate(kind) {
    var t = TEMPLATES[kind];
    if (!t) { return false; }
    var wasFrame = state.mode === 'frame';
    if (t.mode === '3d') { state.selected3DKind = kind; } else { state.selected2DKind = kind; }
    state.mode = t.mode;
    if (wasFrame) { deactivateFrame(); }
    paramsFor(kind);
    syncBracketThickness('sheet');
    refreshPartName();
    render();
    return true;
  }

  // ---- the request document -----------------------------------------------

  function boolOf(v) {
    if (typeof v === 'string') { return v === 'true' || v === 'on' || v === '1'; }
    return !!v;
  }

  function canonicalEnd(e) {
    var src = isObject(e) ? e : {};
    var out = { type: typeof src.type === 'string' && src.type ? src.type : 'straight' };
    ['angle_deg', 'tilt_deg', 'clock_deg', 'header_od_mm', 'lateral_offset_mm', 'slot_width_mm', 'slot_depth_mm'].forEach(function (k) {
      out[k] = numOr(src[k], 0);
    });
    return out;
  }

  function buildCanonicalParams(kind, params) {
    var t = TEMPLATES[kind];
    var p = isObject(params) ? params : {};
    if (!t) { return {}; }
    var d = t.defaults || {};
    if (t.mode === '3d') {
      var positive = function (key) {
        var n = num(p[key]);
        return isFinite(n) && n !== 0 ? n : numOr(d[key], 0);
      };
      var out = { profile: d.profile, length_mm: positive('length_mm') };
      if (d.profile === 'round') {
        out.od_mm = positive('od_mm');
        out.wall_mm = positive('wall_mm');
      } else {
        out.width_mm = positive('width_mm');
        out.height_mm = positive('height_mm');
        out.wall_mm = positive('wall_mm');
        out.corner_radius_mm = numOr(p.corner_radius_mm, 0);
      }
      out.left_end = canonicalEnd(p.left_end);
      out.right_end = canonicalEnd(p.right_end);
      out.holes = (Array.isArray(p.holes) ? p.holes : []).filter(isObject).map(function (h) {
        return {
          x_mm: numOr(h.x_mm, 0), diameter_mm: numOr(h.diameter_mm, 0), clock_deg: numOr(h.clock_deg, 0),
          through_both_walls: h.through_both_walls !== false
        };
      });
      return out;
    }
    var flat = {};
    t.fields.forEach(function (f) {
      var v = p[f.key] !== undefined ? p[f.key] : d[f.key];
      if (f.type === 'select') {
        flat[f.key] = v === undefined || v === null ? '' : String(v);
      } else if (f.type === 'bool') {
        flat[f.key] = boolOf(v);
      } else if (f.type === 'int') {
        flat[f.key] = Math.max(0, Math.round(numOr(v, 0)));
      } else {
        flat[f.key] = numOr(v, 0);
      }
    });
    return flat;
  }

  function itemName(s, t) {
    var typed = String(s.partName === undefined || s.partName === null ? '' : s.partName).trim();
    return typed || (t && t.defaultName) || 'Part_1';
  }

  function buildSingleItem(s) {
    var st = s || state;
    var kind = currentKind(st);
    var t = TEMPLATES[kind];
    return {
      name: itemName(st, t),
      kind: kind,
      quantity: Math.max(1, Math.round(numOr(st.quantity, 1))),
      params: buildCanonicalParams(kind, paramsFor(kind, st))
    };
  }

  function templateMode(kind) { return TEMPLATES[kind] ? TEMPLATES[kind].mode : '2d'; }

  // options: { useBatch, openInPack, exportOnly }
  function buildGenerateRequest(s, options) {
    var st = s || state;
    var o = options || {};
    var items;
    var mode;
    if (o.useBatch) {
      items = st.batch.map(function (it) { return { name: it.name, kind: it.kind, quantity: it.quantity, params: copy(it.params) }; });
      mode = items.length ? templateMode(items[0].kind) : (st.mode === '3d' ? '3d' : '2d');
    } else {
      items = [buildSingleItem(st)];
      mode = st.mode === '3d' ? '3d' : '2d';
    }
    var thickness = num(st.thicknessMm);
    return {
      mode: mode,
      thickness_mm: thickness > 0 ? thickness : DEFAULT_THICKNESS_MM,
      open_in_pack: !!o.openInPack,
      export_only: !!o.exportOnly,
      items: items
    };
  }

  // ---- batch --------------------------------------------------------------

  function batchMode(s) {
    var st = s || state;
    return st.batch.length ? templateMode(st.batch[0].kind) : null;
  }

  function addToBatch() {
    var mode = templateMode(currentKind());
    var held = batchMode();
    if (held && held !== mode) {
      var label = held.toUpperCase();
      state.batchError = 'Batch Queue holds ' + label + ' parts. Clear the queue or switch back to ' + label + ' mode.';
      renderBatch();
      return false;
    }
    var item = buildSingleItem();
    item.title = currentTemplate() ? currentTemplate().title : item.kind;
    state.batch.push(item);
    state.batchError = '';
    refreshPartName();
    render();
    return true;
  }

  function removeFromBatch(index) {
    if (index < 0 || index >= state.batch.length) { return false; }
    state.batch.splice(index, 1);
    state.batchError = '';
    render();
    return true;
  }

  function clearBatch() {
    state.batch = [];
    state.batchError = '';
    refreshPartName();
    render();
  }

  // ---- parameter input ----------------------------------------------------

  function lengthInput(value, field) {
    var mm = toMm(value);
    if (!isFinite(mm)) { return null; }
    return field && field.allowNegative ? mm : Math.max(0, mm);
  }

  function applyFieldValue(kind, field, raw) {
    var p = paramsFor(kind);
    if (field.type === 'bool') {
      p[field.key] = !!raw;
    } else if (field.type === 'select') {
      p[field.key] = String(raw);
    } else if (field.type === 'int') {
      p[field.key] = Math.max(0, Math.round(numOr(raw, 0)));
    } else if (field.type === 'deg') {
      p[field.key] = numOr(raw, 0);
    } else {
      var mm = lengthInput(raw, field);
      if (mm === null) { return false; }
      p[field.key] = mm;
    }
    if (kind === 'l_bracket_flat' && field.key === 'thickness_mm') { syncBracketThickness('bracket'); }
    return true;
  }

  // The flat L-bracket carries its own thickness; it follows the sheet and
  // the sheet follows it.
  function syncBracketThickness(from) {
    if (!TEMPLATES.l_bracket_flat) { return; }
    var p = paramsFor('l_bracket_flat');
    if (from === 'bracket') {
      var t = num(p.thickness_mm);
      if (t > 0) {
        state.thicknessMm = Math.max(MIN_THICKNESS_MM, t);
        state.thicknessCustom = presetIndex(state.thicknessMm) < 0;
      }
    } else {
      p.thickness_mm = state.thicknessMm;
    }
  }

  function setEndType(side, type) {
    var kind = currentKind();
    var end = paramsFor(kind)[side];
    if (!isObject(end)) {
      end = endCut('straight');
      paramsFor(kind)[side] = end;
    }
    end.type = END_INPUTS[type] ? type : 'straight';
    if (numOr(end.angle_deg, 0) === 0 && END_TYPE_DEFAULTS[end.type]) {
      Object.keys(END_TYPE_DEFAULTS[end.type]).forEach(function (k) { end[k] = END_TYPE_DEFAULTS[end.type][k]; });
    }
    return end;
  }

  function addHole() {
    var p = paramsFor(currentKind());
    if (!Array.isArray(p.holes)) { p.holes = []; }
    var length = numOr(p.length_mm, numOr(currentTemplate().defaults.length_mm, 0));
    p.holes.push({ x_mm: round2(length / 2), diameter_mm: 12.7, clock_deg: 0, through_both_walls: true });
    render();
  }

  function removeHole(i) {
    var p = paramsFor(currentKind());
    if (Array.isArray(p.holes) && i >= 0 && i < p.holes.length) { p.holes.splice(i, 1); }
    render();
  }

  function presetIndex(mm) {
    for (var i = 0; i < THICKNESS_PRESETS.length; i++) {
      if (Math.abs(THICKNESS_PRESETS[i].mm - mm) <= PRESET_MATCH_MM) { return i; }
    }
    return -1;
  }

  function setThicknessMm(mm, custom) {
    if (!(mm > 0)) { return false; }
    state.thicknessMm = Math.max(MIN_THICKNESS_MM, mm);
    state.thicknessCustom = !!custom;
    syncBracketThickness('sheet');
    return true;
  }

  // ---- DOM ------------------------------------------------------------------

  var doc = win.document;
  var bound = false;

  var byId = K.byId;
  var setText = K.setText;
  var clear = K.clear;
  var el = K.el;

  function svgTree() { return win.SpindrakeSvgTree; }

  function svgIcon(kind) {
    var T = svgTree();
    if (!T) { return null; }
    var h = T.h;
    var stroke = { fill: 'none', stroke: 'currentColor', 'stroke-width': 1.6 };
    var shapes = {
      plates: [h('rect', Object.assign({ x: 3, y: 5, width: 18, height: 14, rx: 1 }, stroke)), h('circle', Object.assign({ cx: 7, cy: 9, r: 1.4 }, stroke)), h('circle', Object.assign({ cx: 17, cy: 15, r: 1.4 }, stroke))],
      flanges: [h('circle', Object.assign({ cx: 12, cy: 12, r: 9 }, stroke)), h('circle', Object.assign({ cx: 12, cy: 12, r: 3.5 }, stroke))],
      tabs: [h('path', Object.assign({ d: 'M5 20V9a7 7 0 0 1 14 0v11z' }, stroke)), h('circle', Object.assign({ cx: 12, cy: 9, r: 2.5 }, stroke))],
      gussets: [h('path', Object.assign({ d: 'M4 20V4l16 16z' }, stroke))],
      hardware: [h('path', Object.assign({ d: 'M12 3l8 4.5v9L12 21l-8-4.5v-9z' }, stroke)), h('circle', Object.assign({ cx: 12, cy: 12, r: 3 }, stroke))],
      grids: [h('rect', Object.assign({ x: 3, y: 3, width: 18, height: 18 }, stroke)), h('path', Object.assign({ d: 'M9 3v18M15 3v18M3 9h18M3 15h18' }, stroke))],
      mechanical: [h('circle', Object.assign({ cx: 12, cy: 12, r: 4 }, stroke)), h('path', Object.assign({ d: 'M12 2v4M12 18v4M2 12h4M18 12h4M5 5l3 3M16 16l3 3M19 5l-3 3M8 16l-3 3' }, stroke))],
      round_tube: [h('ellipse', Object.assign({ cx: 6, cy: 12, rx: 3, ry: 6 }, stroke)), h('path', Object.assign({ d: 'M6 6h12a3 6 0 0 1 0 12H6' }, stroke))],
      rect_tube: [h('rect', Object.assign({ x: 3, y: 7, width: 18, height: 10 }, stroke)), h('path', Object.assign({ d: 'M3 7l3-3h18l-3 3M21 17l3-3V4' }, stroke))]
    };
    var list = shapes[kind] || shapes[CATEGORY_ICONS.indexOf(kind) >= 0 ? kind : 'plates'];
    var icon = T.build(h('svg', { viewBox: '0 0 24 24', width: 20, height: 20, 'aria-hidden': 'true', 'class': 'pw-icon' }, list), doc);
    return icon;
  }

  function dialog() { return byId(MODAL_ID); }

  function showDialog() {
    var d = dialog();
    if (!d) { return; }
    if (typeof d.showModal === 'function') {
      if (!d.open) { d.showModal(); }
    } else {
      d.setAttribute('open', '');
    }
  }

  function syncTabs() {
    MODES.forEach(function (m) {
      var tab = byId('pw-tab-' + m);
      if (tab) {
        tab.setAttribute('aria-selected', m === state.mode ? 'true' : 'false');
        tab.classList[m === state.mode ? 'add' : 'remove']('is-active');
      }
    });
    var partBody = byId('pw-part-body');
    var frameBody = byId('pw-frame-body');
    if (partBody) { partBody.hidden = state.mode === 'frame'; }
    if (frameBody) { frameBody.hidden = state.mode !== 'frame'; }
    var u = units();
    Array.prototype.forEach.call(doc.querySelectorAll('#' + MODAL_ID + ' [data-pw-units]'), function (b) {
      var on = b.getAttribute('data-pw-units') === u;
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
      b.classList[on ? 'add' : 'remove']('is-active');
    });
  }

  function setStatus(text, isError) {
    state.status = text || '';
    state.statusError = !!isError;
    renderStatus();
  }

  function renderStatus() {
    var box = byId('pw-status');
    if (!box) { return; }
    setText(box, state.status);
    box.hidden = !state.status;
    box.classList[state.statusError ? 'add' : 'remove']('is-error');
    box.classList[state.status && !state.statusError ? 'add' : 'remove']('is-ok');
  }

  function renderCategories() {
    var list = byId('pw-categories');
    if (!list) { return; }
    clear(list);
    var count2D = TEMPLATE_ORDER_2D.length;
    var entries = [{ id: 'all', label: 'All Categories (' + count2D + ')' }];
    CATEGORIES.forEach(function (c) {
      var n = TEMPLATE_ORDER_2D.filter(function (k) { return TEMPLATES[k] && TEMPLATES[k].category === c.id; }).length;
      entries.push({ id: c.id, label: c.label + ' (' + n + ')' });
    });
    entries.forEach(function (c) {
      var b = el('button', { type: 'button', className: 'pw-category' + (state.category === c.id ? ' is-active' : ''), 'data-category': c.id,
        'aria-pressed': state.category === c.id ? 'true' : 'false' }, [c.id === 'all' ? null : svgIcon(c.id), el('span', { text: c.label })]);
      b.addEventListener('click', function () { setCategory(c.id); });
      list.appendChild(b);
    });
    list.hidden = state.mode !== '2d';
    var search = byId('pw-search');
    if (search) {
      search.hidden = state.mode !== '2d';
      if (search.value !== state.searchQuery) { search.value = state.searchQuery; }
    }
  }

  function renderTemplates() {
    var grid = byId('pw-templates');
    if (!grid) { return; }
    clear(grid);
    var list = state.mode === '3d' ? TEMPLATE_ORDER_3D.map(function (k) { return TEMPLATES[k]; }) : getFiltered2DTemplates();
    var selected = currentKind();
    list.forEach(function (t) {
      var card = el('button', { type: 'button', className: 'pw-template' + (t.kind === selected ? ' is-selected' : ''), 'data-kind': t.kind,
        'aria-pressed': t.kind === selected ? 'true' : 'false' }, [
        svgIcon(t.mode === '3d' ? t.kind : t.icon),
        el('span', { className: 'pw-template-title', text: t.title }),
        el('span', { className: 'pw-template-sub', text: t.subtitle })
      ]);
      card.addEventListener('click', function () { selectTemplate(t.kind); });
      grid.appendChild(card);
    });
    if (state.mode === '2d' && !list.length && state.catalogLoaded) {
      grid.appendChild(el('div', { className: 'pw-empty' }, [
        el('strong', { text: 'No shapes match "' + String(state.searchQuery || '').trim() + '"' }),
        el('span', { text: 'Try clearing the search or picking All.' })
      ]));
    }
  }

  function fieldShown(kind, field, params) {
    var rules = SHOW_WHEN[kind];
    var rule = rules && rules[field.key];
    return rule ? !!rule(params) : true;
  }

  function unitLabel() { return units() === 'in' ? 'in' : 'mm'; }

  function numberInput(id, value, attrs, onInput, onChange) {
    var input = el('input', Object.assign({ type: 'number', id: id, step: 'any', value: value }, attrs || {}));
    if (onInput) { input.addEventListener('input', function () { onInput(input.value, input); }); }
    if (onChange) { input.addEventListener('change', function () { onChange(input.value, input); }); }
    return input;
  }

  function row(labelText, control, suffix) {
    return el('label', { className: 'pw-row' }, [el('span', { text: labelText }), el('span', { className: 'pw-control' }, [control, suffix ? el('span', { className: 'pw-suffix', text: suffix }) : null])]);
  }

  function fieldRow(kind, field, params) {
    var id = 'pw-field-' + field.key;
    var value = params[field.key] !== undefined ? params[field.key] : (TEMPLATES[kind].defaults || {})[field.key];
    if (field.type === 'bool') {
      var box = el('input', { type: 'checkbox', id: id, 'data-key': field.key });
      box.checked = boolOf(value);
      box.addEventListener('change', function () { applyFieldValue(kind, field, box.checked); renderPreview(); });
      return row(field.label, box);
    }
    if (field.type === 'select') {
      var sel = el('select', { id: id, 'data-key': field.key });
      (field.options || []).forEach(function (o) { sel.appendChild(el('option', { value: o.value, text: o.label })); });
      sel.value = value === undefined || value === null ? '' : String(value);
      sel.addEventListener('change', function () { applyFieldValue(kind, field, sel.value); renderForm(); renderPreview(); });
      return row(field.label, sel);
    }
    if (field.type === 'int') {
      return row(field.label, numberInput(id, Math.max(0, Math.round(numOr(value, 0))), {
        step: 1, min: isFinite(num(field.min)) ? field.min : 0, max: isFinite(num(field.max)) ? field.max : 100, 'data-key': field.key
      }, function (v) {
        if (isFinite(num(v))) { applyFieldValue(kind, field, v); renderPreview(); }
      }, function (v, input) {
        applyFieldValue(kind, field, v);
        input.value = String(paramsFor(kind)[field.key]);
        renderForm();
        renderPreview();
      }));
    }
    if (field.type === 'deg') {
      return row(field.label, numberInput(id, numOr(value, 0), { 'data-key': field.key }, function (v) {
        applyFieldValue(kind, field, v);
        renderPreview();
      }), 'deg');
    }
    var minAttr = isFinite(num(field.minMm)) ? round4(toDisplay(field.minMm)) : (field.allowNegative ? null : 0);
    return row(field.label, numberInput(id, inputText(value), { min: minAttr, 'data-key': field.key }, function (v) {
      if (applyFieldValue(kind, field, v)) { renderPreview(); }
    }, function (v, input) {
      input.value = inputText(paramsFor(kind)[field.key]);
      renderThickness();
    }), unitLabel());
  }

  function round4(v) { return Math.round(v * 10000) / 10000; }

  function endSection(kind, side, title) {
    var p = paramsFor(kind);
    if (!isObject(p[side])) { p[side] = endCut('straight'); }
    var end = p[side];
    var box = el('fieldset', { className: 'pw-end', 'data-end': side }, [el('legend', { text: title })]);
    var sel = el('select', { id: 'pw-' + side + '-type', 'data-end-type': side });
    END_TYPES.forEach(function (t) { sel.appendChild(el('option', { value: t.value, text: t.label })); });
    sel.value = end.type || 'straight';
    sel.addEventListener('change', function () { setEndType(side, sel.value); renderForm(); renderPreview(); });
    box.appendChild(row('Cut', sel));
    (END_INPUTS[end.type] || []).forEach(function (key) {
      var isLen = /_mm$/.test(key);
      var input = numberInput('pw-' + side + '-' + key, isLen ? inputText(end[key]) : numOr(end[key], 0), { 'data-end-key': key },
        function (v) {
          if (isLen) {
            var mm = lengthInput(v, key === 'lateral_offset_mm' ? { allowNegative: true } : null);
            if (mm === null) { return; }
            end[key] = mm;
          } else {
            end[key] = numOr(v, 0);
          }
          renderPreview();
        });
      box.appendChild(row(END_INPUT_LABELS[key], input, isLen ? unitLabel() : 'deg'));
    });
    return box;
  }

  function holesSection(kind) {
    var p = paramsFor(kind);
    if (!Array.isArray(p.holes)) { p.holes = []; }
    var box = el('fieldset', { className: 'pw-holes' }, [el('legend', { text: 'Mid-Tube Holes' })]);
    p.holes.forEach(function (hole, i) {
      var line = el('div', { className: 'pw-hole', 'data-hole': i });
      var len = function (key) {
        return numberInput('pw-hole-' + i + '-' + key, inputText(hole[key]), { min: 0, 'aria-label': 'Hole ' + (i + 1) + ' ' + key }, function (v) {
          var mm = lengthInput(v, null);
          if (mm !== null) { hole[key] = mm; renderPreview(); }
        });
      };
      line.appendChild(row('Hole ' + (i + 1) + ' at', len('x_mm'), unitLabel()));
      line.appendChild(row('Diameter', len('diameter_mm'), unitLabel()));
      line.appendChild(row('Clock', numberInput('pw-hole-' + i + '-clock', numOr(hole.clock_deg, 0), {}, function (v) {
        hole.clock_deg = numOr(v, 0);
        renderPreview();
      }), 'deg'));
      var through = el('input', { type: 'checkbox', id: 'pw-hole-' + i + '-through' });
      through.checked = hole.through_both_walls !== false;
      through.addEventListener('change', function () { hole.through_both_walls = through.checked; renderPreview(); });
      line.appendChild(row('Through both walls', through));
      var remove = el('button', { type: 'button', className: 'pw-remove', text: 'Remove hole', 'data-remove-hole': i });
      remove.addEventListener('click', function () { removeHole(i); });
      line.appendChild(remove);
      box.appendChild(line);
    });
    var addBtn = el('button', { type: 'button', id: 'pw-add-hole', text: '+ Add Hole' });
    addBtn.addEventListener('click', addHole);
    box.appendChild(addBtn);
    return box;
  }

  function renderForm() {
    var form = byId('pw-params');
    if (!form) { return; }
    clear(form);
    var kind = currentKind();
    var t = TEMPLATES[kind];
    var title = byId('pw-template-title');
    setText(title, t ? t.title : '');
    if (!t) {
      form.appendChild(el('p', { className: 'muted', text: state.catalogError || 'Loading CAD engine...' }));
      return;
    }
    var params = paramsFor(kind);
    t.fields.forEach(function (f) {
      if (fieldShown(kind, f, params)) { form.appendChild(fieldRow(kind, f, params)); }
    });
    if (t.mode === '3d') {
      form.appendChild(endSection(kind, 'left_end', 'Left End'));
      form.appendChild(endSection(kind, 'right_end', 'Right End'));
      form.appendChild(holesSection(kind));
    }
  }

  function renderThickness() {
    var wrap = byId('pw-thickness-row');
    var sel = byId('pw-thickness-select');
    var input = byId('pw-thickness-input');
    if (wrap) { wrap.hidden = state.mode !== '2d'; }
    if (sel) {
      clear(sel);
      THICKNESS_PRESETS.forEach(function (p, i) { sel.appendChild(el('option', { value: String(i), text: p.label })); });
      sel.appendChild(el('option', { value: 'custom', text: 'Custom...' }));
      var idx = state.thicknessCustom ? -1 : presetIndex(state.thicknessMm);
      sel.value = idx >= 0 ? String(idx) : 'custom';
    }
    if (input && doc.activeElement !== input) { input.value = inputText(state.thicknessMm); }
    setText(byId('pw-thickness-unit'), unitLabel());
  }

  function renderNameAndQuantity() {
    var name = byId('pw-part-name');
    if (name && doc.activeElement !== name) { name.value = state.partName; }
    var qty = byId('pw-quantity');
    if (qty && doc.activeElement !== qty) { qty.value = String(state.quantity); }
  }

  function renderBatch() {
    var list = byId('pw-batch-list');
    if (list) {
      clear(list);
      if (!state.batch.length) {
        list.appendChild(el('li', { className: 'pw-batch-empty', text: 'No parts queued yet. "+ Add to Batch Queue" builds a multi-part nest.' }));
      }
      state.batch.forEach(function (item, i) {
        var remove = el('button', { type: 'button', className: 'pw-remove', 'aria-label': 'Remove ' + item.name, text: '\u00d7', 'data-remove-item': i });
        remove.addEventListener('click', function () { removeFromBatch(i); });
        list.appendChild(el('li', { className: 'pw-batch-item' }, [
          el('span', { className: 'pw-batch-name', text: item.name }),
          el('span', { className: 'pw-batch-kind', text: item.title || (TEMPLATES[item.kind] ? TEMPLATES[item.kind].title : item.kind) }),
          el('span', { className: 'pw-batch-qty', text: 'x' + item.quantity }),
          remove
        ]));
      });
    }
    var err = byId('pw-batch-error');
    if (err) {
      setText(err, state.batchError);
      err.hidden = !state.batchError;
    }
    setText(byId('pw-batch-count'), state.batch.length ? '(' + state.batch.length + ')' : '');
    renderActions();
  }

  function renderActions() {
    var busy = state.submitting;
    var disable = function (id, off) { var b = byId(id); if (b) { b.disabled = !!off; } };
    disable('pw-open', busy);
    disable('pw-download', busy);
    disable('pw-add-batch', busy);
    disable('pw-clear-batch', busy || !state.batch.length);
    disable('pw-load-batch', busy || !state.batch.length);
    setText(byId('pw-download-label'), state.mode === '3d' ? 'Download .step' : 'Download .dxf');
  }

  function renderPreview() {
    var host = byId('pw-preview');
    var T = svgTree();
    if (!host || !T) { return; }
    try {
      T.mount(host, renderPreviewSvg(state), doc);
    } catch (err) {
      report(err, 'renderPreview');
    }
  }

  function render() {
    if (!doc || state.mode === 'frame') { syncTabs(); return; }
    syncTabs();
    renderCategories();
    renderTemplates();
    renderNameAndQuantity();
    renderThickness();
    renderForm();
    renderBatch();
    renderPreview();
    renderStatus();
  }

  // ---- the preview ----------------------------------------------------------

  function grid(h) {
    var lines = [];
    for (var x = 0; x <= PREVIEW_W; x += 20) { lines.push('M' + x + ' 0V' + PREVIEW_H); }
    for (var y = 0; y <= PREVIEW_H; y += 20) { lines.push('M0 ' + y + 'H' + PREVIEW_W); }
    return h('path', { d: lines.join(''), stroke: '#161b22', 'stroke-width': 1, fill: 'none' });
  }

  function previewTitle(s, t) {
    var name = itemName(s, t);
    if (t && t.mode === '3d') {
      return name + '  [3D TUBE | ' + (t.defaults.profile === 'round' ? 'ROUND' : 'RECT HSS') + ']';
    }
    return name + '  [2D PLATE | THK ' + dimLabel(s.thicknessMm) + ']';
  }

  // The module's background: a rect marked as such, or a filled first rect
  // that covers the whole drawing.
  function isBackground(node, index, viewBox) {
    if (node.tag !== 'rect') { return false; }
    if (/(^|\s)(bg|background)(\s|$)/.test(node.attrs['class'] || '')) { return true; }
    var fill = String(node.attrs.fill || 'none').toLowerCase();
    return index === 0 && fill !== 'none' && Number(node.attrs.width) >= viewBox[2] && Number(node.attrs.height) >= viewBox[3];
  }

  function plateBody(s, t) {
    var T = svgTree();
    var h = T.h;
    var wasm = win.SpindrakeWasm;
    var ready = false;
    try { ready = !!(wasm && typeof wasm.isReady === 'function' && wasm.isReady()); } catch (err) { report(err, 'preview.isReady'); }
    if (!ready || typeof wasm.generateParametric2DSvg !== 'function') {
      return [T.t('text', { x: PREVIEW_W / 2, y: PREVIEW_H / 2, fill: '#8b949e', 'font-size': 16, 'text-anchor': 'middle', 'class': 'pw-preview-note' },
        s.catalogError || 'Loading CAD engine...')];
    }
    var answer;
    try {
      answer = wasm.generateParametric2DSvg(t.kind, buildCanonicalParams(t.kind, paramsFor(t.kind, s)), s.thicknessMm);
    } catch (err) {
      answer = { ok: false, error: { message: err && err.message ? err.message : '' } };
    }
    var tree = answer && answer.ok === true ? T.fromMarkup(answer.svg) : null;
    if (!tree) {
      var msg = answer && answer.error && answer.error.message ? String(answer.error.message) : 'Preview unavailable';
      return [T.t('text', { x: PREVIEW_W / 2, y: PREVIEW_H / 2, fill: '#f85149', 'font-size': 15, 'text-anchor': 'middle', 'class': 'pw-preview-error' }, msg)];
    }
    var vb = String(tree.attrs.viewBox || tree.attrs.viewbox || '').trim().split(/[\s,]+/).map(Number);
    var bounds = answer.boundsMm || {};
    if (vb.length !== 4 || !vb.every(isFinite) || !(vb[2] > 0) || !(vb[3] > 0)) {
      vb = [0, 0, numOr(bounds.widthMm, 100) || 100, numOr(bounds.heightMm, 100) || 100];
    }
    var body = tree.children.filter(function (c, i) { return !isBackground(c, i, vb); });
    if (units() === 'in') {
      T.walk(body, function (n) {
        var dim = n.attrs && n.attrs['data-dim'];
        if (n.text !== undefined && (dim === 'width' || dim === 'height')) {
          n.text = dimLabel(dim === 'width' ? bounds.widthMm : bounds.heightMm);
        }
      });
    }
    var boxX = 24;
    var boxY = 48;
    var boxW = PREVIEW_W - 48;
    var boxH = PREVIEW_H - 72;
    var k = Math.min(boxW / vb[2], boxH / vb[3]);
    var tx = boxX + (boxW - vb[2] * k) / 2 - vb[0] * k;
    var ty = boxY + (boxH - vb[3] * k) / 2 - vb[1] * k;
    return [h('g', { 'class': 'pw-plate', transform: 'translate(' + tx.toFixed(2) + ' ' + ty.toFixed(2) + ') scale(' + k.toFixed(5) + ')' }, body)];
  }

  function endLabel(type) {
    for (var i = 0; i < END_TYPES.length; i++) {
      if (END_TYPES[i].value === type) { return END_TYPES[i].label; }
    }
    return END_TYPES[0].label;
  }

  // One end of the side view as points from top to bottom; seg[i] joins
  // pts[i] to pts[i + 1], null for a line or a control point for a curve.
  // `out` is +1 for the right end and -1 for the left.
  function endShape(end, x, top, bottom, out, maxOffset) {
    var hgt = bottom - top;
    var mid = (top + bottom) / 2;
    var type = end.type;
    if (type === 'miter' || type === 'compound_miter') {
      var a = Math.max(-MITER_CLAMP_DEG, Math.min(MITER_CLAMP_DEG, numOr(end.angle_deg, 0)));
      var off = Math.max(-maxOffset, Math.min(maxOffset, hgt * Math.tan(a * Math.PI / 180))) / 2;
      return { pts: [[x + out * off, top], [x - out * off, bottom]], seg: [null] };
    }
    if (type === 'saddle_cope') {
      return { pts: [[x, top], [x, bottom]], seg: [[x - out * Math.min(maxOffset, hgt * 0.45), mid]] };
    }
    if (type === 'slotted_end') {
      var sw = Math.max(4, hgt * 0.25);
      var sd = Math.min(maxOffset, Math.max(6, hgt * 0.5));
      var inner = x - out * sd;
      return {
        pts: [[x, top], [x, mid - sw / 2], [inner, mid - sw / 2], [inner, mid + sw / 2], [x, mid + sw / 2], [x, bottom]],
        seg: [null, null, null, null, null]
      };
    }
    return { pts: [[x, top], [x, bottom]], seg: [null] };
  }

  function xy(p) { return p[0].toFixed(2) + ' ' + p[1].toFixed(2); }

  function shapePath(shape, reverse) {
    var pts = reverse ? shape.pts.slice().reverse() : shape.pts;
    var seg = reverse ? shape.seg.slice().reverse() : shape.seg;
    var d = '';
    for (var i = 0; i + 1 < pts.length; i++) {
      d += seg[i] ? 'Q' + xy(seg[i]) + ' ' + xy(pts[i + 1]) : 'L' + xy(pts[i + 1]);
    }
    return d;
  }

  function tubeBody(s, t) {
    var T = svgTree();
    var h = T.h;
    var p = buildCanonicalParams(t.kind, paramsFor(t.kind, s));
    var round = p.profile === 'round';
    var length = p.length_mm;
    var sectionH = round ? p.od_mm : p.height_mm;
    var sectionW = round ? p.od_mm : p.width_mm;
    var k = Math.min(340 / Math.max(length, 1), 140 / Math.max(sectionH, 1));
    var L = Math.max(90, length * k);
    var H = Math.max(34, sectionH * k);
    var x0 = 100 + (340 - L) / 2;
    var x1 = x0 + L;
    var yc = 222;
    var top = yc - H / 2;
    var bottom = yc + H / 2;
    var maxOff = L / 3;
    var right = endShape(p.right_end, x1, top, bottom, 1, maxOff);
    var left = endShape(p.left_end, x0, top, bottom, -1, maxOff);
    var outline = 'M' + xy(left.pts[0]) + 'L' + xy(right.pts[0]) + shapePath(right, false) +
      'L' + xy(left.pts[left.pts.length - 1]) + shapePath(left, true) + 'Z';
    var wallPx = Math.max(2, Math.min(H / 3, p.wall_mm * (H / Math.max(sectionH, 1))));
    var out = [];
    out.push(h('path', { 'class': 'pw-tube', d: outline, fill: 'rgba(88,166,255,0.12)', stroke: '#58a6ff', 'stroke-width': 2 }));
    // The inner wall lines stop short of the nearer point of each end.
    var innerL = Math.max.apply(null, left.pts.map(function (pt) { return pt[0]; })) + 6;
    var innerR = Math.min.apply(null, right.pts.map(function (pt) { return pt[0]; })) - 6;
    out.push(h('path', { 'class': 'pw-tube-wall', d: 'M' + innerL.toFixed(2) + ' ' + (top + wallPx).toFixed(2) + 'H' + innerR.toFixed(2) +
      'M' + innerL.toFixed(2) + ' ' + (bottom - wallPx).toFixed(2) + 'H' + innerR.toFixed(2),
      stroke: '#3b82f6', 'stroke-width': 1, 'stroke-dasharray': '5 4', fill: 'none' }));
    out.push(h('path', { 'class': 'pw-tube-centre', d: 'M' + (x0 - 14) + ' ' + yc + 'H' + (x1 + 14), stroke: '#8b949e', 'stroke-width': 1,
      'stroke-dasharray': '12 4 2 4', fill: 'none' }));
    p.holes.forEach(function (hole) {
      var hx = x0 + Math.max(0, Math.min(1, hole.x_mm / Math.max(length, 1))) * L;
      var hy = yc - Math.cos(hole.clock_deg * Math.PI / 180) * (H / 2 - 4);
      out.push(h('circle', { 'class': 'pw-tube-hole', cx: hx.toFixed(2), cy: hy.toFixed(2), r: Math.max(3, hole.diameter_mm * k / 2).toFixed(2),
        fill: '#0d1117', stroke: '#f59e0b', 'stroke-width': 1.5, 'stroke-dasharray': hole.through_both_walls ? null : '3 2' }));
    });
    var txt = function (x, y, text, attrs) {
      return T.t('text', Object.assign({ x: x, y: y, fill: '#c9d1d9', 'font-size': 12 }, attrs || {}), text);
    };
    out.push(h('path', { d: 'M' + x0 + ' ' + (bottom + 24) + 'H' + x1 + 'M' + x0 + ' ' + (bottom + 18) + 'v12M' + x1 + ' ' + (bottom + 18) + 'v12',
      stroke: '#8b949e', fill: 'none' }));
    out.push(txt((x0 + x1) / 2, bottom + 40, 'L = ' + dimLabel(length), { 'text-anchor': 'middle', 'class': 'pw-dim-length' }));
    out.push(h('path', { d: 'M' + (x0 - 22) + ' ' + top + 'V' + bottom, stroke: '#8b949e', fill: 'none' }));
    out.push(txt(x0 - 26, yc + 4, (round ? 'OD ' : 'H ') + dimLabel(sectionH), { 'text-anchor': 'end', 'class': 'pw-dim-height' }));
    out.push(txt(x0, top - 46, 'Left: ' + endLabel(p.left_end.type), { 'class': 'pw-callout-left' }));
    out.push(txt(x1, top - 28, 'Right: ' + endLabel(p.right_end.type), { 'text-anchor': 'end', 'class': 'pw-callout-right' }));
    if (p.holes.length) {
      out.push(txt((x0 + x1) / 2, top - 10, p.holes.length + ' Mid-Tube Hole' + (p.holes.length > 1 ? 's' : ''),
        { 'text-anchor': 'middle', fill: '#f59e0b', 'class': 'pw-callout-holes' }));
    }
    // End cross-section.
    var cx = 545;
    var cy = yc;
    var fit = 100 / Math.max(sectionW, sectionH, 1);
    if (round) {
      var R = Math.max(20, p.od_mm * fit / 2);
      var r = Math.max(4, R * (1 - 2 * p.wall_mm / Math.max(p.od_mm, 1)));
      out.push(h('circle', { 'class': 'pw-section', cx: cx, cy: cy, r: R.toFixed(2), fill: 'rgba(88,166,255,0.12)', stroke: '#58a6ff', 'stroke-width': 2 }));
      out.push(h('circle', { cx: cx, cy: cy, r: r.toFixed(2), fill: '#0d1117', stroke: '#3b82f6' }));
    } else {
      var w = Math.max(24, p.width_mm * fit);
      var hh = Math.max(24, p.height_mm * fit);
      var wall = Math.max(2, p.wall_mm * fit);
      var cr = Math.max(0, Math.min(Math.min(w, hh) / 2, p.corner_radius_mm * fit));
      out.push(h('rect', { 'class': 'pw-section', x: (cx - w / 2).toFixed(2), y: (cy - hh / 2).toFixed(2), width: w.toFixed(2), height: hh.toFixed(2),
        rx: cr.toFixed(2), fill: 'rgba(88,166,255,0.12)', stroke: '#58a6ff', 'stroke-width': 2 }));
      out.push(h('rect', { x: (cx - w / 2 + wall).toFixed(2), y: (cy - hh / 2 + wall).toFixed(2), width: Math.max(1, w - 2 * wall).toFixed(2),
        height: Math.max(1, hh - 2 * wall).toFixed(2), rx: Math.max(0, cr - wall).toFixed(2), fill: '#0d1117', stroke: '#3b82f6' }));
    }
    var edge = round ? Math.max(20, p.od_mm * fit / 2) : Math.max(12, Math.max(p.width_mm, p.height_mm) * fit / 2);
    p.holes.forEach(function (hole) {
      var a = hole.clock_deg * Math.PI / 180;
      out.push(h('circle', { 'class': 'pw-section-hole', cx: (cx + Math.sin(a) * edge).toFixed(2), cy: (cy - Math.cos(a) * edge).toFixed(2), r: 4, fill: '#f59e0b' }));
    });
    out.push(txt(cx, cy + 88, round ? '\u2300 ' + dimLabel(p.od_mm) : dimLabel(p.width_mm) + ' \u00d7 ' + dimLabel(p.height_mm),
      { 'text-anchor': 'middle', 'class': 'pw-section-size' }));
    out.push(txt(cx, cy + 104, 'Wall ' + dimLabel(p.wall_mm), { 'text-anchor': 'middle', 'class': 'pw-section-wall' }));
    return out;
  }

  function renderPreviewSvg(s) {
    var st = s || state;
    var T = svgTree();
    if (!T) { return null; }
    var h = T.h;
    var t = currentTemplate(st);
    var children = [
      h('rect', { x: 0, y: 0, width: PREVIEW_W, height: PREVIEW_H, fill: '#0d1117' }),
      grid(h),
      T.t('text', { x: 16, y: 26, fill: '#e6edf3', 'font-size': 14, 'font-weight': 'bold', 'class': 'pw-preview-title' }, previewTitle(st, t)),
      T.t('text', { x: PREVIEW_W - 16, y: 26, fill: '#8b949e', 'font-size': 12, 'text-anchor': 'end', 'class': 'pw-preview-units' },
        'UNITS: ' + (units() === 'in' ? 'INCHES' : 'MM'))
    ];
    var body;
    if (!t) {
      body = [T.t('text', { x: PREVIEW_W / 2, y: PREVIEW_H / 2, fill: '#8b949e', 'font-size': 16, 'text-anchor': 'middle', 'class': 'pw-preview-note' },
        st.catalogError || 'Loading CAD engine...')];
    } else {
      body = t.mode === '3d' ? tubeBody(st, t) : plateBody(st, t);
    }
    return h('svg', { xmlns: T.SVG_NS, viewBox: '0 0 ' + PREVIEW_W + ' ' + PREVIEW_H, width: '100%', 'class': 'pw-preview-svg',
      role: 'img', 'aria-label': 'Part preview' }, children.concat(body));
  }

  // ---- submitting -----------------------------------------------------------

  function request() { return win.SpindrakeParametricRequest; }

  // action: "open", "export" or "batch".
  function submitGenerate(action) {
    if (state.submitting) { return Promise.resolve(false); }
    var exportOnly = action === 'export';
    var useBatch = action === 'batch';
    var req = buildGenerateRequest(state, { useBatch: useBatch, openInPack: useBatch, exportOnly: exportOnly });
    if (!req.items.length) {
      setStatus('Add at least one part before generating.', true);
      return Promise.resolve(false);
    }
    var R = request();
    state.submitting = true;
    setStatus(exportOnly ? 'Generating CAD export...' : 'Generating geometry & opening Spindrake...', false);
    renderActions();
    return Promise.resolve().then(function () {
      if (!R) { throw new Error('Parametric request helper is not loaded'); }
      return R.post(req);
    }).then(function (res) {
      if (exportOnly) {
        return res.blob().then(function (blob) {
          var name = R.filenameFromDisposition(res.headers.get('Content-Disposition')) ||
            req.items[0].name + (req.mode === '3d' ? '.step' : '.dxf');
          R.saveBlob(blob, name);
          setStatus('Downloaded ' + name, false);
          return true;
        });
      }
      return res.json().then(function (body) {
        var id = body && body.process_id;
        if (id === undefined || id === null || id === '') { throw new Error('Backend response missing process_id'); }
        var pack = (body && body.open_pack === true) || req.open_in_pack === true;
        setStatus('', false);
        closeParametricWizard();
        R.openSession(String(id), pack ? 'pack' : 'part');
        return true;
      });
    }).catch(function (err) {
      report(err, 'submitGenerate.' + (action || 'open'));
      setStatus(err && err.message ? err.message : 'Parametric generation failed', true);
      return false;
    }).then(function (ok) {
      state.submitting = false;
      renderActions();
      return ok;
    });
  }

  // ---- frame tab ------------------------------------------------------------

  function frameDesigner() {
    var F = win.FrameDesigner;
    return F && typeof F.activate === 'function' ? F : null;
  }

  function activateFrame() {
    var F = frameDesigner();
    if (!F) { return; }
    try { F.activate({ units: units() }); } catch (err) { report(err, 'frame.activate'); }
  }

  function deactivateFrame() {
    var F = frameDesigner();
    if (!F || typeof F.deactivate !== 'function') { return; }
    try { F.deactivate(); } catch (err) { report(err, 'frame.deactivate'); }
  }

  function onUnitsChanged() {
    syncTabs();
    if (state.mode === 'frame') {
      var F = frameDesigner();
      if (F && typeof F.setUnits === 'function') {
        try { F.setUnits(units()); } catch (err) { report(err, 'frame.setUnits'); }
      }
      return;
    }
    if (state.open) { render(); }
  }

  // ---- opening and closing -------------------------------------------------

  var wasmHooked = false;

  function hookWasm() {
    var wasm = win.SpindrakeWasm;
    if (wasmHooked || !wasm || typeof wasm.onReady !== 'function') { return; }
    wasmHooked = true;
    wasm.onReady(function () {
      if (!state.catalogLoaded) { initCatalogFromWasm(wasm); }
      if (state.open) { render(); }
    });
  }

  function ensureCatalog() {
    if (state.catalogLoaded) { return; }
    var wasm = win.SpindrakeWasm;
    if (!wasm) { return; }
    hookWasm();
    var ready = false;
    try { ready = typeof wasm.isReady === 'function' && wasm.isReady(); } catch (err) { report(err, 'ensureCatalog.isReady'); }
    if (ready) {
      initCatalogFromWasm(wasm);
      return;
    }
    if (typeof wasm.loadFromUrl === 'function') {
      Promise.resolve(wasm.loadFromUrl()).then(function (ok) {
        if (ok && !state.catalogLoaded) { initCatalogFromWasm(wasm); }
        if (state.open) { render(); }
      }).catch(function (err) { report(err, 'ensureCatalog.loadFromUrl'); });
    }
  }

  function bindControls() {
    if (bound || !doc) { return; }
    var d = dialog();
    if (!d) { return; }
    bound = true;
    MODES.forEach(function (m) {
      var tab = byId('pw-tab-' + m);
      if (tab) { tab.addEventListener('click', function () { selectMode(m); }); }
    });
    Array.prototype.forEach.call(d.querySelectorAll('[data-pw-units]'), function (b) {
      b.addEventListener('click', function () { setUnits(b.getAttribute('data-pw-units')); });
    });
    var on = function (id, ev, fn) { var node = byId(id); if (node) { node.addEventListener(ev, fn); } };
    on('pw-close', 'click', closeParametricWizard);
    on('pw-search', 'input', function (e) { setSearchQuery(e.target.value); });
    on('pw-part-name', 'input', function (e) {
      state.partName = e.target.value;
      state.partNameTouched = String(e.target.value).trim() !== '';
      renderPreview();
    });
    on('pw-quantity', 'input', function (e) {
      if (isFinite(num(e.target.value))) { state.quantity = Math.max(1, Math.round(num(e.target.value))); }
    });
    on('pw-quantity', 'change', function (e) { e.target.value = String(state.quantity); });
    on('pw-thickness-select', 'change', function (e) {
      var v = e.target.value;
      if (v === 'custom') {
        state.thicknessCustom = true;
        var input = byId('pw-thickness-input');
        if (input && typeof input.focus === 'function') { input.focus(); }
      } else if (THICKNESS_PRESETS[Number(v)]) {
        setThicknessMm(THICKNESS_PRESETS[Number(v)].mm, false);
      }
      renderThickness();
      renderForm();
      renderPreview();
    });
    on('pw-thickness-input', 'input', function (e) {
      var mm = toMm(e.target.value);
      if (isFinite(mm) && mm > 0) {
        setThicknessMm(mm, true);
        var sel = byId('pw-thickness-select');
        if (sel) { sel.value = 'custom'; }
        renderPreview();
      }
    });
    on('pw-thickness-input', 'change', function (e) {
      e.target.value = inputText(state.thicknessMm);
      renderForm();
    });
    on('pw-add-batch', 'click', addToBatch);
    on('pw-clear-batch', 'click', clearBatch);
    on('pw-open', 'click', function () { submitGenerate('open'); });
    on('pw-download', 'click', function () { submitGenerate('export'); });
    on('pw-load-batch', 'click', function () { submitGenerate('batch'); });
    // A click on the dark backdrop lands on the dialog itself; a drag that
    // ends outside the content does not count.
    var downOnBackdrop = false;
    d.addEventListener('mousedown', function (e) { downOnBackdrop = e.target === d; });
    d.addEventListener('click', function (e) {
      if (e.target === d && downOnBackdrop) { closeParametricWizard(); }
      downOnBackdrop = false;
    });
    d.addEventListener('close', function () {
      if (state.open) {
        state.open = false;
        deactivateFrame();
      }
    });
  }

  function openParametricWizard(initialMode) {
    if (MODES.indexOf(initialMode) >= 0) {
      if (state.mode === 'frame' && initialMode !== 'frame') { deactivateFrame(); }
      state.mode = initialMode;
    }
    state.open = true;
    state.status = '';
    state.statusError = false;
    bindControls();
    showDialog();
    syncTabs();
    renderStatus();
    if (state.mode === 'frame') {
      activateFrame();
      return;
    }
    ensureCatalog();
    refreshPartName();
    render();
  }

  function closeParametricWizard() {
    var wasOpen = state.open;
    state.open = false;
    var d = dialog();
    if (d) {
      if (typeof d.close === 'function') {
        if (d.open) { d.close(); }
      } else {
        d.removeAttribute('open');
      }
    }
    if (wasOpen) { deactivateFrame(); }
  }

  if (typeof win.addEventListener === 'function') {
    win.addEventListener('spindrake:units-changed', onUnitsChanged);
  }
  hookWasm();

  var api = {
    CATEGORIES: CATEGORIES,
    TEMPLATES: TEMPLATES,
    TEMPLATE_ORDER_2D: TEMPLATE_ORDER_2D,
    TEMPLATE_ORDER_3D: TEMPLATE_ORDER_3D,
    THICKNESS_PRESETS: THICKNESS_PRESETS,
    END_TYPES: END_TYPES,
    createInitialState: createInitialState,
    getState: getState,
    initCatalogFromWasm: initCatalogFromWasm,
    resetState: resetState,
    getFiltered2DTemplates: getFiltered2DTemplates,
    setCategory: setCategory,
    setSearchQuery: setSearchQuery,
    selectMode: selectMode,
    selectTemplate: selectTemplate,
    buildCanonicalParams: buildCanonicalParams,
    buildSingleItem: buildSingleItem,
    buildGenerateRequest: buildGenerateRequest,
    addToBatch: addToBatch,
    removeFromBatch: removeFromBatch,
    clearBatch: clearBatch,
    renderPreviewSvg: renderPreviewSvg,
    submitGenerate: submitGenerate,
    openParametricWizard: openParametricWizard,
    closeParametricWizard: closeParametricWizard,
    setEndType: setEndType,
    setUnits: setUnits
  };
  win.SpindrakeParametricWizard = api;
  win.Spindrake.actions.register('openParametricWizard', openParametricWizard, []);
  win.Spindrake.actions.register('closeParametricWizard', closeParametricWizard, []);
  win.Spindrake.actions.expose(['openParametricWizard', 'closeParametricWizard']);
  return api;
});
