// The nesting panel of the session page: lengths shown in the page's units
// (the server sends millimetres and converts the fields back to them before
// a request leaves), the flat sheet's pan and zoom, the sheet indexing and
// nest option fields remembered per session across panel swaps, the flat
// common-line / chain exclusion, the refused change put back, and the
// panel's parts published to the overview. Each time a panel is swapped in,
// initPackPanel wires it up.
//
// Written as page-core.js describes (state, actions, errorHook). Loaded as
// a plain script it installs itself; under node the file exports its
// factory so its logic can be tested against a stub window.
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
  var state = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var errorHook = win.Spindrake.errorHook;
  var capture = win.Spindrake.capture;
  var MM_PER_INCH = 25.4;
  var ZOOM_STEP = 1.35;
  var ZOOM_MIN = 0.5;
  var ZOOM_MAX = 40;
  var LENGTH_PARAMS = ['part_spacing', 'stock_tube_length', 'sheet_width', 'guillotine_margin_mm', 'chain_bridge_width_mm', 'chain_bridge_max_link_dist_mm'];
  var memory = state.ensure('packPanelMemory', function () { return { viewBox: {}, index: {}, nest: {} }; });
  // What every load of this script shares (a workspace swap runs it again):
  // the elements already wired, the sheet shown, a pan under way.
  var live = state.ensure('packPanelLive', function () {
    return { wired: new WeakSet(), sheetView: null, panDrag: null, swallowClicksUntil: 0 };
  });

  function firstTime(el) {
    if (!el || live.wired.has(el)) { return false; }
    live.wired.add(el);
    return true;
  }

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }
  function units(u) {
    var U = win.SpindrakeUnits;
    if (u) { return U && U.normalizeUnits ? U.normalizeUnits(u) : (String(u).toLowerCase().indexOf('in') === 0 ? 'in' : 'mm'); }
    return U && U.getActiveUnits ? U.getActiveUnits() : 'mm';
  }
  function trim(n, d) { return String(Number(Number(n).toFixed(d))); }
  function panel() { return byId('pack-panel'); }
  function pid() { var p = panel(); return p ? p.getAttribute('data-process-id') : ''; }
  function inPanel(el) { return !!(el && el.closest && el.closest('#pack-panel')); }
  function each(root, selector, fn) { Array.prototype.forEach.call(root.querySelectorAll(selector), fn); }

  function convertPackParamsToCanonical(params, u) {
    if (!params || units(u) !== 'in') { return params; }
    LENGTH_PARAMS.forEach(function (name) {
      var v = typeof params.get === 'function' ? params.get(name) : params[name];
      if (v === undefined || v === null || v === '' || !isFinite(Number(v))) { return; }
      var mm = trim(Number(v) * MM_PER_INCH, 4);
      if (typeof params.set === 'function') { params.set(name, mm); } else { params[name] = mm; }
    });
    return params;
  }

  function fmt(mm, u, el, fallbackMmDec) {
    var inch = u === 'in';
    var dec = inch ? Number(el.getAttribute('data-pack-dec-in') || 2) : Number(el.getAttribute('data-pack-dec-mm') || fallbackMmDec);
    return trim(inch ? mm / MM_PER_INCH : mm, dec);
  }

  function applyPackPanelUnits(u) {
    var root = panel();
    if (!root) { return; }
    u = units(u);
    var label = u === 'in' ? 'in' : 'mm';
    each(root, '[data-pack-mm]', function (el) {
      var compact = el.getAttribute('data-pack-compact') === 'true';
      var text = fmt(Number(el.getAttribute('data-pack-mm')), u, el, 1);
      if (!compact || el.tagName.toLowerCase() === 'tspan') { text += (compact ? '' : ' ') + label; }
      if (compact && el.classList.contains('sheet-grid-label')) { text = fmt(Number(el.getAttribute('data-pack-mm')), u, el, 0); }
      el.textContent = (el.getAttribute('data-pack-prefix') || '') + text + (el.getAttribute('data-pack-suffix') || '');
    });
    each(root, '[data-pack-pill-mm]', function (el) {
      var b = el.querySelector('b');
      if (b) { b.textContent = fmt(Number(el.getAttribute('data-pack-pill-mm')), u, el, 0); }
    });
    each(root, '[data-pack-mm-pair]', function (el) {
      var parts = String(el.getAttribute('data-pack-mm-pair')).split(',');
      var compact = el.getAttribute('data-pack-compact') === 'true';
      var sep = compact ? '×' : ' × ';
      el.textContent = (el.getAttribute('data-pack-prefix') || '') + fmt(Number(parts[0]), u, el, 0) + sep + fmt(Number(parts[1]), u, el, 0) + ' ' + label + (el.getAttribute('data-pack-suffix') || '');
    });
    each(root, '[data-unit="len"]', function (el) { el.textContent = label; });
    each(root, 'input[data-canonical-mm]', function (el) {
      var mm = Number(el.getAttribute('data-canonical-mm'));
      if (el.value === '' && !el.getAttribute('data-canonical-mm')) { return; }
      if (isFinite(mm)) { el.value = fmt(mm, u, el, 1); }
    });
  }

  // Common-line cutting and chain / bridge cutting exclude each other on a
  // flat sheet; the one not usable says why.
  function syncFlatPackMutualExclusion() {
    var root = panel();
    if (!root || root.getAttribute('data-is-flat') !== 'true') { return; }
    var common = byId('pack-common-line-input');
    var chain = byId('pack-chain-mode');
    var group = byId('pack-chain-group');
    if (!common || !chain) { return; }
    var commonReason = common.closest('label').querySelector('.pack-exclusion-reason');
    var chainReason = group ? group.querySelector('.pack-exclusion-reason') : null;
    var chainControls = group ? group.querySelectorAll('select, input') : [chain];
    var setChain = function (off, why) {
      Array.prototype.forEach.call(chainControls, function (el) { el.disabled = off; });
      if (chainReason) { chainReason.textContent = why; }
    };
    var commonOff = false;
    var commonWhy = '';
    if (common.checked) {
      setChain(true, 'Disable Common-line cutting to use');
    } else if (chain.value !== 'off') {
      setChain(false, '');
      commonOff = true;
      commonWhy = 'Disable Chain / Bridge cutting to use';
    } else {
      setChain(false, '');
    }
    common.disabled = commonOff;
    if (commonReason) { commonReason.textContent = commonWhy; }
  }

  function fieldsOf(selector) { return Array.prototype.slice.call(doc.querySelectorAll(selector)); }

  // Saves (save true) or restores the fields of a group for this session.
  function rememberFields(store, selector, save) {
    var fields = fieldsOf(selector);
    var key = pid();
    var differs = false;
    if (save) {
      var saved = {};
      fields.forEach(function (el) { saved[el.name] = el.value; });
      store[key] = saved;
    } else if (store[key]) {
      fields.forEach(function (el) {
        var v = store[key][el.name];
        if (v === undefined) { return; }
        el.value = v;
        if (String(v) !== el.getAttribute('data-default')) { differs = true; }
      });
    }
    return { fields: fields, differs: differs };
  }

  function named(fields, name) { return fields.filter(function (el) { return el.name === name; })[0]; }

  function syncSheetIndexState(save) {
    var fields = rememberFields(memory.index, '.sheet-index-field', save).fields;
    var reg = named(fields, 'sheet_index_reg_mode');
    var pin = doc.querySelector('.sheet-index-pin');
    if (pin && reg) { pin.hidden = reg.value !== 'pinHole'; }
    var banner = byId('pack-sheet-index-banner');
    var badge = byId('tab-pack-status-badge');
    if (!badge) { return; }
    var on = banner && banner.getAttribute('data-enabled') === 'true';
    var tiles = banner ? Number(banner.getAttribute('data-tile-count')) : 0;
    if (on && tiles > 0) {
      badge.textContent = '✂ ' + tiles + ' Tiles';
      badge.hidden = false;
    } else if (banner && banner.getAttribute('data-oversized') === 'true') {
      badge.textContent = '📐 Oversized';
      badge.hidden = false;
    } else {
      badge.textContent = '';
      badge.hidden = true;
    }
  }

  function syncPackNestV3State(save) {
    var kept = rememberFields(memory.nest, '.pack-nest-field', save);
    var details = byId('pack-advanced');
    if (kept.differs && details) { details.open = true; }
    var mode = named(kept.fields, 'nest_rotation_mode');
    var step = doc.querySelector('.pack-nest-step');
    if (step && mode) { step.hidden = mode.value !== 'stepDeg'; }
  }

  // ---- the flat sheet's pan and zoom ---------------------------------------

  // The sheet shown (live.sheetView): its view box and how to change it.
  function makeSheetView(wrap, svg) {
    var base = svg.getAttribute('viewBox').split(/\s+/).map(Number);
    var used = (svg.getAttribute('data-used-viewbox') || '').split(/\s+/).map(Number);
    var key = [wrap.getAttribute('data-process-id'), wrap.getAttribute('data-stick-index'), base.join(' ')].join('|');
    var view = memory.viewBox[key] ? memory.viewBox[key].slice() : base.slice();
    var badge = byId('flat-zoom-badge');
    function zoom() { return base[2] / view[2]; }
    function apply() {
      svg.setAttribute('viewBox', view.join(' '));
      memory.viewBox[key] = view.slice();
      var z = zoom();
      if (badge) { badge.textContent = Math.round(z * 100) + '%'; }
      each(svg, '.sheet-part-label', function (t) {
        var x = Number(t.getAttribute('x'));
        var y = Number(t.getAttribute('y'));
        t.setAttribute('transform', z > 1 ? 'translate(' + x + ' ' + y + ') scale(' + (1 / z) + ') translate(' + (-x) + ' ' + (-y) + ')' : '');
      });
    }
    function clampZoom(z) { return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)); }
    function zoomAbout(factor, cx, cy) {
      var z = clampZoom(zoom() * factor);
      var w = base[2] / z;
      var h = base[3] / z;
      var fx = (cx - view[0]) / view[2];
      var fy = (cy - view[1]) / view[3];
      view = [cx - fx * w, cy - fy * h, w, h];
      apply();
    }
    function centre() { return [view[0] + view[2] / 2, view[1] + view[3] / 2]; }
    var api = {
      svg: svg,
      zoomAbout: zoomAbout,
      zoomStep: function (inwards) { var c = centre(); zoomAbout(inwards ? ZOOM_STEP : 1 / ZOOM_STEP, c[0], c[1]); },
      reset: function () { view = base.slice(); apply(); },
      canFit: function () { return used.length === 4 && used[2] > 0 && used[3] > 0; },
      fit: function () {
        if (!api.canFit()) { return false; }
        var z = clampZoom(Math.min(base[2] / used[2], base[3] / used[3]));
        var w = base[2] / z;
        var h = base[3] / z;
        view = [used[0] + used[2] / 2 - w / 2, used[1] + used[3] / 2 - h / 2, w, h];
        apply();
        return true;
      },
      pan: function (start, dx, dy) {
        var r = svg.getBoundingClientRect();
        view = [start[0] - dx / r.width * view[2], start[1] - dy / r.height * view[3], view[2], view[3]];
        apply();
      },
      view: function () { return view.slice(); },
      toSvg: function (evt) {
        var r = svg.getBoundingClientRect();
        return [view[0] + (evt.clientX - r.left) / r.width * view[2], view[1] + (evt.clientY - r.top) / r.height * view[3]];
      },
      apply: apply
    };
    return api;
  }

  function initFlatSheetPanZoom() {
    var wrap = byId('flat-sheet-svg-wrap');
    var svg = byId('flat-sheet-svg');
    if (!wrap || !svg) { live.sheetView = null; return; }
    if (!firstTime(svg)) { return; }
    var v = makeSheetView(wrap, svg);
    live.sheetView = v;
    svg.addEventListener('wheel', function (evt) {
      evt.preventDefault();
      var p = v.toSvg(evt);
      v.zoomAbout(Math.exp(-0.0018 * evt.deltaY), p[0], p[1]);
    }, { passive: false });
    svg.addEventListener('dblclick', function () { v.reset(); });
    svg.addEventListener('pointerdown', function (evt) {
      if (evt.button !== 0 && evt.button !== 1) { return; }
      if (evt.button === 0 && evt.target.closest('.sheet-part-group')) { return; }
      live.panDrag = { view: v, x: evt.clientX, y: evt.clientY, start: v.view(), moved: false };
    });
    // A pan is not a click on what it ends over.
    svg.addEventListener('click', function (evt) {
      if (Date.now() < live.swallowClicksUntil) { evt.stopPropagation(); evt.preventDefault(); }
    }, true);
    v.apply();
    if (state.get('flatSheetFitWanted') && v.fit()) { state.set('flatSheetFitWanted', false); }
  }

  function onPointerMove(evt) {
    var d = live.panDrag;
    if (!d) { return; }
    var dx = evt.clientX - d.x;
    var dy = evt.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < 4) { return; }
    d.moved = true;
    d.view.pan(d.start, dx, dy);
  }

  function onPointerUp() {
    if (live.panDrag && live.panDrag.moved) { live.swallowClicksUntil = Date.now() + 250; }
    live.panDrag = null;
  }

  function zoomFlatSheet(what) {
    var v = live.sheetView;
    if (!v) { return false; }
    if (what === 'in' || what === 'out') { v.zoomStep(what === 'in'); return true; }
    if (what === 'reset') { v.reset(); return true; }
    if (what === 'fit') { return v.fit(); }
    return false;
  }

  // The page's ?flat_zoom=fit: fits now, or when the flat sheet is shown.
  function fitFlatSheetView() {
    var v = live.sheetView;
    if (v && v.svg.isConnected && v.fit()) { state.set('flatSheetFitWanted', false); return true; }
    state.set('flatSheetFitWanted', true);
    return false;
  }

  // ---- sheet indexing --------------------------------------------------------

  function sendIndexing(enabled) {
    var fields = {};
    fieldsOf('.sheet-index-field').forEach(function (el) { fields[el.name] = el.value; });
    fields.sheet_index_enabled = enabled ? 'true' : 'false';
    actions.call('cancelPendingGCode');
    return win.htmx.ajax('PUT', '/process/' + encodeURIComponent(pid()) + '/pack?stick_index=0', {
      target: '#pack-panel-container', swap: 'innerHTML', values: fields, indicator: '#pack-nesting-spinner'
    });
  }

  // The split / unsplit button.
  function setSheetIndexing(enabled) {
    syncSheetIndexState(true);
    return sendIndexing(enabled === true || enabled === 'true');
  }

  // A changed indexing field: kept, and sent again while the sheet is split.
  function onSheetIndexFieldChange() {
    syncSheetIndexState(true);
    if (byId('sheet-index-unsplit-btn')) { return sendIndexing(true); }
    return null;
  }

  function onPackNestFieldChange() { syncPackNestV3State(true); }

  // ---- requests from the panel -------------------------------------------------

  // The words of the label an input sits in, without its unit.
  function fieldLabel(el) {
    var label = el && el.closest ? el.closest('label') : null;
    var first = label ? label.firstChild : null;
    var words = first && first.nodeType === 3 ? first.textContent : (el && el.name) || '';
    var w = String(words).trim();
    while (w.slice(-1) === ':') { w = w.slice(0, -1).trim(); }
    return w;
  }

  function showPackFieldError(message) {
    var box = byId('pack-interaction-status');
    if (!box) { return; }
    box.textContent = message;
    box.classList.add('is-error');
    box.hidden = false;
  }

  function onConfigRequest(evt) {
    var elt = evt.detail && evt.detail.elt;
    if (!inPanel(elt)) { return; }
    var u = units();
    // A blank number is no value: keep the saved one and say so.
    if (elt.tagName === 'INPUT' && elt.type === 'number' && String(elt.value).trim() === '') {
      evt.preventDefault();
      var kept = elt.getAttribute('data-canonical-mm');
      if (kept !== null && kept !== '') { elt.value = fmt(Number(kept), u, elt, 1); }
      showPackFieldError(fieldLabel(elt) + ' needs a number; the saved value ' + elt.value + ' ' + (u === 'in' ? 'in' : 'mm') + ' is kept.');
      return;
    }
    each(doc, '#pack-panel input[data-canonical-mm]', function (el) {
      var typed = Number(el.value);
      if (el.value !== '' && isFinite(typed)) {
        // The value the server last took, in case it refuses this one.
        if (!el.hasAttribute('data-saved-mm')) { el.setAttribute('data-saved-mm', el.getAttribute('data-canonical-mm') || ''); }
        el.setAttribute('data-canonical-mm', trim(u === 'in' ? typed * MM_PER_INCH : typed, 4));
      }
    });
    var params = evt.detail.parameters;
    if (params) { convertPackParamsToCanonical(params, u); }
  }

  // A change sent from the panel: the program being made for the old nest
  // is not wanted. The Part IDs switch also sets the cut options' copy.
  function onBeforeRequest(evt) {
    var elt = evt.detail && evt.detail.elt;
    if (!inPanel(elt)) { return; }
    var verb = String((evt.detail.requestConfig && evt.detail.requestConfig.verb) || '').toLowerCase();
    if (verb === 'get') { return; }
    actions.call('cancelPendingGCode');
    if (elt.id === 'pack-scribe-labels-input') {
      var box = byId('auto-scribe-part-labels-input');
      if (box) { box.checked = elt.checked; }
    }
  }

  // A refused change: the server's message, and the fields back at what the
  // server last took.
  function onRefused(message, detail) {
    var u = units();
    each(doc, '#pack-panel input[data-saved-mm]', function (el) {
      var saved = el.getAttribute('data-saved-mm');
      el.removeAttribute('data-saved-mm');
      if (saved === '') { return; }
      el.setAttribute('data-canonical-mm', saved);
      el.value = fmt(Number(saved), u, el, 1);
    });
    var label = fieldLabel(detail && detail.elt);
    showPackFieldError((label ? label + ': ' : '') + message);
  }

  function onAfterRequest(evt) {
    var elt = evt.detail && evt.detail.elt;
    if (!inPanel(elt) || !evt.detail.successful) { return; }
    each(doc, '#pack-panel input[data-saved-mm]', function (el) { el.removeAttribute('data-saved-mm'); });
  }

  // ---- a panel swapped in ------------------------------------------------------

  function syncOverviewColors() {
    // The viewer module loads after the page's scripts; it syncs when ready.
    if (!actions.has('syncPackColorsWithOverview')) { return; }
    var smart = byId('pack-smart-cam-panel');
    actions.call('syncPackColorsWithOverview', smart ? smart.getAttribute('data-solid-id') : '', state.get('packParts') || []);
  }

  function initPackPanel() {
    var root = panel();
    if (!root || !firstTime(root)) { return false; }
    state.set('packParts', state.readJSON('pack-parts-json', []));
    state.set('packSticks', state.readJSON('pack-sticks-json', []));
    syncOverviewColors();
    applyPackPanelUnits();
    syncFlatPackMutualExclusion();
    syncPackNestV3State(false);
    syncSheetIndexState(false);
    initFlatSheetPanZoom();
    actions.call('initPackInteractiveControls');
    actions.call('syncRemnantStatusUI');
    actions.call('syncKeepOutCollisionBanners');
    actions.call('initSmartCamPack');
    return true;
  }

  function guarded(name, fn) {
    return function (evt) {
      try { fn(evt); } catch (err) { capture(err, 'packPanel.' + name); }
    };
  }

  if (!state.get('packPanelListeners') && doc && typeof doc.addEventListener === 'function') {
    state.set('packPanelListeners', true);
    doc.addEventListener('htmx:configRequest', guarded('configRequest', onConfigRequest));
    doc.addEventListener('htmx:beforeRequest', guarded('beforeRequest', onBeforeRequest));
    doc.addEventListener('htmx:afterRequest', guarded('afterRequest', onAfterRequest));
    // The latest load of the script does the work, as soon as a panel is in
    // the page (a swap into the container) and at the latest at the settle.
    var init = function () { actions.call('initPackPanel'); };
    doc.addEventListener('htmx:afterSwap', guarded('afterSwap', init));
    doc.addEventListener('htmx:afterSettle', guarded('afterSettle', init));
    doc.addEventListener('spindrake:cad-viewer-ready', guarded('viewerReady', syncOverviewColors));
    win.addEventListener('spindrake:units-changed', guarded('units', function (evt) {
      applyPackPanelUnits(evt && evt.detail ? evt.detail.units : undefined);
    }));
    win.addEventListener('pointermove', guarded('pan', onPointerMove));
    win.addEventListener('pointerup', guarded('panEnd', onPointerUp));
    errorHook.handle(function (detail) { return inPanel(detail.elt); }, onRefused);
    if (doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', guarded('ready', init));
    }
  }

  actions.register('initPackPanel', initPackPanel, []);
  actions.register('applyPackPanelUnits', applyPackPanelUnits, []);
  actions.register('syncFlatPackMutualExclusion', syncFlatPackMutualExclusion, []);
  actions.register('initFlatSheetPanZoom', initFlatSheetPanZoom, []);
  actions.register('zoomFlatSheet', zoomFlatSheet, ['zoom']);
  actions.register('fitFlatSheetView', fitFlatSheetView, []);
  actions.register('setSheetIndexing', setSheetIndexing, ['sheetIndexEnabled']);
  actions.register('onSheetIndexFieldChange', onSheetIndexFieldChange, []);
  actions.register('onPackNestFieldChange', onPackNestFieldChange, []);

  var api = {
    convertPackParamsToCanonical: convertPackParamsToCanonical,
    applyPackPanelUnits: applyPackPanelUnits,
    syncFlatPackMutualExclusion: syncFlatPackMutualExclusion,
    syncSheetIndexState: syncSheetIndexState,
    syncPackNestV3State: syncPackNestV3State,
    initFlatSheetPanZoom: initFlatSheetPanZoom,
    zoomFlatSheet: zoomFlatSheet,
    fitFlatSheetView: fitFlatSheetView,
    initPackPanel: initPackPanel,
    fieldLabel: fieldLabel
  };
  win.SpindrakePackPanel = api;
  if (doc && doc.readyState !== 'loading') { initPackPanel(); }
  return api;
});
