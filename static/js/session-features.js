// The features pane of the session page: selecting, hovering and editing
// the feature rows (their markup is the server's: features_table_rows.html
// and feature_row.html, asked for again when the page shows another solid),
// the session cut options form, the two session-level inputs that live in
// feature drawers (corner loop radius, edge overhang), the round bevel
// modes, and the htmx hooks that cancel or schedule G-code recompiles
// around edits.
//
// Written as page-core.js describes: state from Spindrake.state, controls
// dispatched by name, refusals through Spindrake.errorHook. Loaded as a
// plain script it installs itself; under node the file exports its factory.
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
  var MM_PER_INCH = 25.4;
  var DEFAULT_CORNER_LOOP_MM = 3.0;
  var DEFAULT_EDGE_OVERHANG_MM = 4.0;
  var SEVER_TYPES = ['startCut', 'start_cut', 'endCut', 'end_cut', 'sever'];
  var BEVEL_MODES = ['square', 'zero_bevel', 'eccentric'];

  var capture = win.Spindrake.capture;

  // A page function of another script: by its action name, else on the
  // window while that script still puts it there. A missing one is reported,
  // never skipped in silence.
  function page(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (actions.has(name)) { return actions.call.apply(null, [name].concat(args)); }
    if (typeof win[name] === 'function') { return win[name].apply(win, args); }
    capture(new Error('page function ' + name + ' is missing'), 'features.page');
    return undefined;
  }

  // ---- reading records in any spelling -------------------------------

  function camel(snake) {
    return snake.replace(/_([a-z0-9])/g, function (_m, c) { return c.toUpperCase(); });
  }
  function pascal(snake) {
    var c = camel(snake);
    return c.charAt(0).toUpperCase() + c.slice(1);
  }
  function has(obj, k) { return obj != null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, k); }
  // The value under the snake, camel or field-name spelling, else undefined.
  function pick(obj, snake) {
    if (obj == null || typeof obj !== 'object') { return undefined; }
    var keys = [snake, camel(snake), pascal(snake)];
    for (var i = 0; i < keys.length; i++) {
      if (has(obj, keys[i]) && obj[keys[i]] !== null) { return obj[keys[i]]; }
    }
    return undefined;
  }
  function num(v) {
    var n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return Number.isFinite(n) ? n : 0;
  }
  function text(v) { return v == null ? '' : String(v); }
  function fixed(v, d) { return num(v).toFixed(d); }
  function isImperial(units) {
    var t = text(units).trim().toLowerCase();
    return t === 'in' || t === 'inch' || t === 'inches' || t === 'imperial' || t === 'g20';
  }
  function lenLabel(units) { return isImperial(units) ? 'in' : 'mm'; }
  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }
  function each(root, sel, fn) {
    if (root && root.querySelectorAll) { Array.prototype.slice.call(root.querySelectorAll(sel)).forEach(fn); }
  }
  function bendNumber(n) { return num(n) === 0 ? 1 : n; }

  // ---- page state ----------------------------------------------------

  function sessionCfg() { return state.get('sessionCfg') || {}; }
  function currentProcessId() {
    var pid = state.processId() || text(sessionCfg().processId);
    if (pid) { return pid; }
    var parts = text(win.location && win.location.pathname).split('/');
    return parts.length > 2 && parts[1] === 'process' ? decodeURIComponent(parts[2]) : '';
  }
  function batchSelection() {
    var cur = state.get('batchSelectedFeatureIds');
    if (!cur || typeof cur.has !== 'function' || typeof cur.add !== 'function') { cur = state.set('batchSelectedFeatureIds', new Set()); }
    return cur;
  }
  function activeSolid() { return sessionCfg().activeSolid || state.get('activeSolid') || null; }
  function activeSolidId() {
    var solid = activeSolid();
    return text(sessionCfg().activeSolidId || state.get('activeSolidId') || (solid && pick(solid, 'id')));
  }
  function sessionSettings() {
    var s = state.get('sessionSettings');
    if (!s || typeof s !== 'object') { s = state.set('sessionSettings', {}); }
    return s;
  }
  function openMap(name) {
    var m = state.get(name);
    if (!m || typeof m !== 'object') { m = state.set(name, {}); }
    return m;
  }
  function getSelectedFeatureIds() { return Array.from(batchSelection()); }
  function getCadViewer() {
    // The viewer module loads after the page's scripts.
    return state.get('cadViewer') || (actions.has('getGlobalCadViewer') ? actions.call('getGlobalCadViewer') : null);
  }
  function pageUnits() {
    if (win.SpindrakeUnits && typeof win.SpindrakeUnits.getActiveUnits === 'function') { return win.SpindrakeUnits.getActiveUnits(); }
    return sessionCfg().units || 'mm';
  }
  function solidLists() { return [state.get('sessionSolids'), sessionCfg().sessionSolids]; }
  function eachCopyOfSolid(solidId, fn) {
    var seen = [];
    solidLists().forEach(function (list) {
      if (!Array.isArray(list)) { return; }
      list.forEach(function (s) {
        if (s && text(pick(s, 'id')) === text(solidId) && seen.indexOf(s) < 0) { seen.push(s); fn(s); }
      });
    });
    var active = activeSolid();
    if (active && text(pick(active, 'id')) === text(solidId) && seen.indexOf(active) < 0) { fn(active); }
  }

  // ---- the table: the server's rows ------------------------------------

  var tableSeq = 0;
  // A long table comes in windows (features_table_rows.html): the page
  // starts with the first screenful and a margin, and asks for the next
  // rows when the last row ("features-more-row") comes into view.
  var FIRST_ROWS = 40;
  var MORE_ROWS = 100;
  // The rows' forms are htmx forms; a plain swap keeps the page's swap
  // listeners (they follow a server reply, not a re-render) out of it.
  function swapRows(body, html) {
    body.innerHTML = html;
    if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(body); }
  }
  function tableUrl(pid, sid, offset, limit, through) {
    return '/process/' + encodeURIComponent(pid) + '/features-table?solid_id=' + encodeURIComponent(sid) +
      '&units=' + encodeURIComponent(lenLabel(pageUnits())) + '&offset=' + offset + '&limit=' + limit +
      (through ? '&through=' + encodeURIComponent(through) : '');
  }
  function loadedRowCount(body) {
    return body && body.querySelectorAll ? body.querySelectorAll('tr.feature-row').length : 0;
  }
  function moreRow(body) {
    return body && body.querySelector ? body.querySelector('tr.features-more-row') : null;
  }

  // Re-renders the table of a solid (or of the active solid when given a
  // feature list) from the server's template. Resolves to the table body
  // once the rows stand, or null (no table, a newer render, a failure).
  function renderFeaturesTable(solidOrFeatures, pidOrBends) {
    var solid = Array.isArray(solidOrFeatures) || !solidOrFeatures ? activeSolid() : solidOrFeatures;
    var pid = pidOrBends != null && !Array.isArray(pidOrBends) && text(pidOrBends) ? text(pidOrBends) : currentProcessId();
    var sid = text(pick(solid, 'id')) || activeSolidId();
    var body = byId('features-table-body');
    if (!body || !pid) { return Promise.resolve(null); }
    tableSeq += 1;
    var seq = tableSeq;
    // As many rows as the table shows now: a re-render keeps its length.
    var url = tableUrl(pid, sid, 0, Math.max(FIRST_ROWS, loadedRowCount(body)));
    return errorHook.request(url, { headers: { Accept: 'text/html', 'HX-Request': 'true' } }, { at: body })
      .then(function (res) { return res.text(); })
      .then(function (html) {
        if (seq !== tableSeq) { return null; }
        swapRows(body, html);
        afterTableRender(body, solid);
        return body;
      })
      .catch(function (err) {
        if (!err || !err.refused) { capture(err, 'features.renderFeaturesTable'); }
        return null;
      });
  }

  // The next window of rows, on through the row of feature `through` when
  // one is named. Resolves once the rows stand (or none were left).
  var moreLoad = null;
  function loadMoreRows(through) {
    var body = byId('features-table-body');
    var marker = moreRow(body);
    if (!marker) { return Promise.resolve(false); }
    if (moreLoad) {
      // One window at a time; a row asked for meanwhile is looked for after it.
      return moreLoad.then(function () { return through && rowEl(through) ? true : loadMoreRows(through); });
    }
    var seq = tableSeq;
    var url = tableUrl(currentProcessId(), activeSolidId(), Number(marker.getAttribute('data-next-offset')) || 0, MORE_ROWS, through);
    moreLoad = errorHook.request(url, { headers: { Accept: 'text/html', 'HX-Request': 'true' } }, { at: marker })
      .then(function (res) { return res.text(); })
      .then(function (html) {
        // A table rendered meanwhile has rows of its own.
        if (seq !== tableSeq || !marker.parentNode) { return false; }
        var holder = doc.createElement('tbody');
        holder.innerHTML = html;
        var rows = Array.prototype.slice.call(holder.children);
        rows.forEach(function (r) { body.insertBefore(r, marker); });
        body.removeChild(marker);
        if (win.htmx && typeof win.htmx.process === 'function') { rows.forEach(function (r) { win.htmx.process(r); }); }
        reapplyOpenState();
        page('syncBatchSelectionUI');
        watchMoreRows(body);
        return true;
      })
      .catch(function (err) {
        if (!err || !err.refused) { capture(err, 'features.loadMoreRows'); }
        return false;
      })
      .finally(function () { moreLoad = null; });
    return moreLoad;
  }

  // The last row, once in view, asks for the next window.
  var moreObserver = null;
  function watchMoreRows(body) {
    var marker = moreRow(body || byId('features-table-body'));
    if (moreObserver) { moreObserver.disconnect(); moreObserver = null; }
    if (!marker) { return false; }
    if (typeof win.IntersectionObserver !== 'function') {
      // Without the observer the table cannot tell when it is scrolled: it takes the rest now.
      loadMoreRows();
      return true;
    }
    moreObserver = new win.IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) { loadMoreRows(); }
    }, { rootMargin: '400px 0px' });
    moreObserver.observe(marker);
    return true;
  }

  // What the page keeps across re-renders: the batch selection (ids the
  // solid no longer has leave it; rows not loaded yet keep theirs), open
  // drawers, folded cut lists, the selected row.
  function afterTableRender(body, solid) {
    var known = {};
    var features = pick(solid, 'features');
    if (Array.isArray(features)) {
      features.forEach(function (f) { known[text(pick(f, 'id'))] = true; });
    } else {
      each(body, 'tr.feature-row[data-feature-id]', function (r) { known[r.getAttribute('data-feature-id')] = true; });
    }
    var sel = batchSelection();
    Array.from(sel).forEach(function (id) { if (!known[id]) { sel.delete(id); } });
    reapplyOpenState();
    page('syncBatchSelectionUI');
    watchMoreRows(body);
  }

  function reapplyOpenState() {
    var drawers = openMap('featureDrawersOpen');
    Object.keys(drawers).forEach(function (id) { setFeatureDrawer(id, !!drawers[id]); });
    var bends = openMap('bendDrawersOpen');
    Object.keys(bends).forEach(function (n) { setBendDrawer(n, !!bends[n]); });
    var cuts = openMap('bendCutsOpen');
    Object.keys(cuts).forEach(function (n) { setBendCuts(n, cuts[n] !== false); });
    var active = state.get('activeFeatureId');
    if (active) { markSelected(active); }
  }

  // ---- selecting and hovering -------------------------------------------

  function rowEl(id) { return byId('row-' + id); }
  function drawerEl(id) { return byId('drawer-' + id); }

  function markSelected(id) {
    each(doc, 'tr.feature-row.active-row', function (r) {
      if (r.getAttribute('data-feature-id') !== id) { r.classList.remove('active-row'); }
    });
    var row = rowEl(id);
    if (row) { row.classList.add('active-row'); }
    each(doc, '#visualizer-body .feature-badge', function (g) {
      g.classList.toggle('is-selected', g.getAttribute('data-feature-id') === id);
    });
    return row;
  }

  // A feature picked in the table or on the unrolled map: its row is the
  // selected one and its drawer opens (the previous selection's closes), and
  // the 3D view shows it.
  function selectFeature(featureId) {
    var id = text(featureId);
    if (!id) { return false; }
    // A feature picked on the map whose row is not loaded yet: the table
    // takes the rows on through it first.
    if (!rowEl(id) && moreRow(byId('features-table-body'))) {
      loadMoreRows(id).then(function () { if (rowEl(id)) { selectFeature(id); } });
      return false;
    }
    var previous = state.get('activeFeatureId');
    state.set('activeFeatureId', id);
    state.set('selectedFeatureId', id);
    if (previous && previous !== id) { setFeatureDrawer(previous, false); }
    setFeatureDrawer(id, true);
    var row = markSelected(id);
    if (row && typeof row.scrollIntoView === 'function') { row.scrollIntoView({ block: 'nearest' }); }
    var viewer = getCadViewer();
    if (viewer && typeof viewer.highlightFeature === 'function') { viewer.highlightFeature(id); }
    return !!row;
  }

  function hoverFeature(featureId) {
    var id = text(featureId);
    each(doc, '#visualizer-body .feature-badge', function (g) {
      g.classList.toggle('is-hovered', g.getAttribute('data-feature-id') === id);
    });
    var viewer = getCadViewer();
    if (viewer && typeof viewer.highlightFeature === 'function') { viewer.highlightFeature(id); }
  }

  function unhoverFeature() {
    each(doc, '#visualizer-body .feature-badge.is-hovered', function (g) { g.classList.remove('is-hovered'); });
    var viewer = getCadViewer();
    if (viewer && typeof viewer.highlightFeature === 'function') { viewer.highlightFeature(state.get('activeFeatureId') || null); }
  }

  // A bend picked on the unrolled map, or the bend an edit saved: its row
  // is the selected one; the drawer and the cut list follow what is asked.
  function selectBend(bendIndex, drawerOpen, cutsOpen) {
    var n = text(bendIndex);
    each(doc, 'tr.bend-group-row', function (r) { r.classList.toggle('active-row', r.getAttribute('data-bend-index') === n); });
    if (drawerOpen !== undefined && drawerOpen !== null) { setBendDrawer(n, drawerOpen === true || drawerOpen === 'true'); }
    if (cutsOpen !== undefined && cutsOpen !== null) { setBendCuts(n, !(cutsOpen === false || cutsOpen === 'false')); }
    var row = byId('bend-row-' + n);
    if (row && typeof row.scrollIntoView === 'function') { row.scrollIntoView({ block: 'nearest' }); }
    return !!row;
  }

  // ---- row edits --------------------------------------------------------

  function submitRow(id) {
    var form = byId('form-' + id);
    if (form && typeof form.requestSubmit === 'function') { form.requestSubmit(); }
  }

  function onScribeTargetChange(id, target) {
    var t = target === 'center' ? 'center' : 'contour';
    var row = rowEl(id);
    var drawer = drawerEl(id);
    each(row, 'select[name=scribe_target]', function (s) { s.value = t; s.classList.toggle('mark-center', t === 'center'); });
    each(drawer, 'select[data-mirror=scribe_target]', function (s) { s.value = t; s.classList.toggle('mark-center', t === 'center'); });
    each(row, '.feature-batch-select-checkbox', function (c) { c.setAttribute('data-scribe-target', t); });
    var badge = row && row.querySelector ? row.querySelector('.feature-type-badge') : null;
    if (badge) {
      var modeSel = row.querySelector('select[name=scribe_mode]');
      var mode = modeSel ? modeSel.value : '';
      var cb = row.querySelector('.feature-batch-select-checkbox');
      var type = cb ? cb.getAttribute('data-feature-type') : '';
      var isMark = mode === 'mark' || mode === 'plasma_mark' || type === 'scribe';
      badge.textContent = type + (isMark && t === 'center' ? ' ◎ Center' : '');
    }
  }

  function writeFeatureValue(id, snake, value) {
    solidLists().forEach(function (list) {
      if (!Array.isArray(list)) { return; }
      list.forEach(function (s) {
        (pick(s, 'features') || []).forEach(function (f) {
          if (text(pick(f, 'id')) !== text(id)) { return; }
          f[snake] = value;
          if (has(f, camel(snake))) { f[camel(snake)] = value; }
          if (has(f, pascal(snake))) { f[pascal(snake)] = value; }
        });
      });
    });
  }
  function onOpenPathKerfChange(id, side) {
    var v = text(side).trim().toLowerCase();
    if (['center', 'left', 'right'].indexOf(v) < 0) { v = 'center'; }
    each(rowEl(id), 'select[name=open_path_kerf]', function (s) { s.value = v; });
    writeFeatureValue(id, 'open_path_kerf', v);
  }
  function onKerfSideChange(id, side) {
    var v = text(side).trim().toLowerCase();
    if (['outside', 'inside', 'on_line'].indexOf(v) < 0) { return; }
    each(rowEl(id), 'select[name=kerf_side]', function (s) { s.value = v; });
    writeFeatureValue(id, 'kerf_side', v);
  }
  function onTabsEnabledChange(id, enabled) {
    each(drawerEl(id), '.tab-params', function (g) {
      g.hidden = !enabled;
      each(g, 'input', function (i) { i.disabled = !enabled; });
    });
  }
  function updatePackFeature(id, patch) {
    patch = patch || {};
    var row = rowEl(id);
    if (patch.scribe_mode != null) { each(row, 'select[name=scribe_mode]', function (s) { s.value = patch.scribe_mode; }); }
    if (patch.scribe_target != null) { onScribeTargetChange(id, patch.scribe_target); }
    submitRow(id);
  }

  // A feature switched off or on shows so at once; the form's PUT follows.
  function onFeatureEnabledChange(id, enabled) {
    var on = enabled === true || enabled === 'true';
    var row = rowEl(id);
    if (row) { row.classList.toggle('feature-row-disabled', !on); }
    writeFeatureValue(id, 'enabled', on);
  }

  // The lead-in groups of one drawer: only the chosen one shows and posts.
  function showLeadInGroup(id, strategy) {
    each(rowEl(id), 'select[name=lead_in_strategy]', function (s) { s.value = strategy; });
    each(drawerEl(id), 'select[data-mirror=lead_in_strategy]', function (s) { s.value = strategy; });
    each(drawerEl(id), '.drawer-lead-in .lead-params', function (g) {
      var on = g.getAttribute('data-strategy') === strategy;
      g.hidden = !on;
      each(g, 'input', function (i) { i.disabled = !on; });
    });
  }
  function onLeadInStrategyChange(id, strategy) {
    var s = strategy === 'edge_start' ? 'edgeStart' : text(strategy);
    showLeadInGroup(id, s);
    return s;
  }

  // A drawer control copies its value to the row's control of the same name
  // (data-mirror), whose own actions then run as for a change made there.
  function mirrorToRow(id, el) {
    var name = el && el.getAttribute ? el.getAttribute('data-mirror') : '';
    var row = rowEl(id);
    var target = row && name ? row.querySelector('[name="' + name + '"]') : null;
    if (!target) { return false; }
    if (el.type === 'checkbox') { target.checked = el.checked; } else { target.value = el.value; }
    target.dispatchEvent(new win.Event('change', { bubbles: true }));
    return true;
  }

  // The row's zero-bevel switch of a round cut names the bevel mode too.
  function onZeroBevelEnabledChange(id, enabled) {
    var mode = byId('bevel-mode-' + id);
    if (mode) { mode.value = enabled ? 'zero_bevel' : 'square'; }
  }

  // Round wall bevel: one of square, zero bevel and eccentric. The hidden
  // fields say which, the buttons and the zero-bevel parameters show it,
  // and the form's PUT saves it (the reply re-renders the drawer).
  function onRoundBevelModeChange(id, mode) {
    var m = BEVEL_MODES.indexOf(mode) >= 0 ? mode : 'square';
    var drawer = drawerEl(id);
    var modeInput = byId('bevel-mode-' + id);
    if (modeInput) { modeInput.value = m; }
    var ecc = byId('eccentric-enabled-' + id);
    if (ecc) { ecc.value = m === 'eccentric' ? 'true' : 'false'; }
    each(rowEl(id), 'input[name=zero_bevel_enabled]', function (c) { c.checked = m === 'zero_bevel'; });
    each(drawer, '.round-bevel [data-mode]', function (b) { b.classList.toggle('active', b.getAttribute('data-mode') === m); });
    each(drawer, '.zero-bevel-params', function (g) {
      g.hidden = m !== 'zero_bevel';
      each(g, 'input', function (i) { i.disabled = m !== 'zero_bevel'; });
    });
    submitRow(id);
    return m;
  }

  function onCornerLoopChange(el) {
    var drawer = el && el.closest ? el.closest('.feature-drawer') : null;
    var label = drawer ? drawer.querySelector('.corner-loop-radius') : null;
    if (!label) { return; }
    label.hidden = !el.checked;
    each(label, 'input', function (i) { i.disabled = !el.checked; });
  }

  // The edit reply of a row carries the solid's new data (feature_row.html's
  // feature-edit-data block): the page's copies of the solid, the 3D view
  // and the selection follow it.
  function applyFeatureEditData(row) {
    var block = row && row.querySelector ? row.querySelector('script.feature-edit-data') : null;
    if (!block) { return null; }
    var data;
    try { data = JSON.parse(block.textContent || '{}'); } catch (err) { capture(err, 'features.editData'); return null; }
    if (block.parentNode) { block.parentNode.removeChild(block); }
    if (data.feature_selected) {
      state.set('activeFeatureId', text(data.feature_id));
      state.set('selectedFeatureId', text(data.feature_id));
    }
    eachCopyOfSolid(data.solid_id, function (s) {
      if (Array.isArray(data.features)) { s.features = data.features; }
      if (Array.isArray(data.cut_preview)) { s.cut_preview = data.cut_preview; }
      if (data.stock && typeof data.stock === 'object') { s.stock = Object.assign(s.stock || {}, data.stock); }
    });
    if (text(data.solid_id) === activeSolidId() || !activeSolidId()) {
      updatePartToolpaths(data.cut_preview, data.stock, data.features);
    }
    page('syncBatchSelectionUI');
    return data;
  }

  // The part viewer draws the solid's new toolpaths and feature markers.
  function updatePartToolpaths(cutPreview, stock, features) {
    var viewer = getCadViewer();
    if (!viewer) { return false; }
    if (typeof viewer.renderToolpaths === 'function') { viewer.renderToolpaths(stock, cutPreview || []); }
    if (typeof viewer.renderFeatureMarkers === 'function') { viewer.renderFeatureMarkers(features || [], stock); }
    var active = state.get('activeFeatureId');
    if (active && typeof viewer.highlightFeature === 'function') { viewer.highlightFeature(active); }
    return true;
  }

  // ---- the session's cut path and marking settings ------------------------

  // A PUT of the session's settings from a control: the spinner, the mark
  // that a compile follows, the refusal shown at the control. Resolves to
  // the reply, rejects as errorHook.request does.
  function putSettings(pid, body, contentType, at) {
    var spinner = byId('settings-spinner');
    if (spinner) { spinner.hidden = false; }
    state.set('settingsCompileStartedAt', Date.now());
    var done = function () { if (spinner) { spinner.hidden = true; } };
    return errorHook.request('/process/' + encodeURIComponent(pid) + '/settings', {
      method: 'PUT',
      headers: { 'Content-Type': contentType, Accept: 'application/json' },
      body: body
    }, { at: at, prefix: 'Not saved: ' }).then(function (res) { return res.text(); }).then(function (t) {
      done();
      return t.trim() !== '' ? JSON.parse(t) : {};
    }, function (err) {
      done();
      throw err;
    });
  }

  var optionsSeq = 0;
  function submitCutFeatureOptionsForm(form) {
    var f = form || byId('cut-feature-options-form');
    var pid = currentProcessId();
    if (!f || !pid) { return Promise.resolve(null); }
    var body = new win.URLSearchParams(new win.FormData(f));
    if (!body.get('solid_id')) { body.set('solid_id', activeSolidId()); }
    optionsSeq += 1;
    var seq = optionsSeq;
    return putSettings(pid, body.toString(), 'application/x-www-form-urlencoded', f).then(function (reply) {
      if (seq !== optionsSeq) { return null; }
      page('onSessionSettingsUpdated', reply);
      if (win.SpindrakeAsync && typeof win.SpindrakeAsync.showSavedToast === 'function') { win.SpindrakeAsync.showSavedToast('Cut path settings saved'); }
      return reply;
    }).catch(function (err) {
      if (!err || !err.refused) { capture(err, 'features.submitCutFeatureOptionsForm'); }
      return null;
    });
  }

  // The nesting panel's part id marking select and weld marks switch are
  // the session's settings: they change the cut options form and save it.
  // `value` is the value, or the pack panel's control itself.
  var PACK_SETTINGS = ['part_label_scribe_mode', 'enable_assembly_witness_marks'];
  function syncPackFeatureSettingFromPack(key, value) {
    var form = byId('cut-feature-options-form');
    var field = form && PACK_SETTINGS.indexOf(key) >= 0 && form.elements ? form.elements.namedItem(key) : null;
    if (!field) {
      capture(new Error('no session setting ' + key + ' to follow the nesting panel'), 'features.syncPackFeatureSettingFromPack');
      return Promise.resolve(null);
    }
    if (value && value.nodeType === 1) { value = value.type === 'checkbox' ? value.checked : value.value; }
    if (field.type === 'checkbox') {
      field.checked = value === true || value === 'true';
      onWitnessMarksChange(field);
    } else {
      field.value = text(value);
    }
    return submitCutFeatureOptionsForm(form);
  }

  // Switching the weld witness marks on also switches on the part id stencil.
  function onWitnessMarksChange(el) {
    if (!el || !el.checked || !el.form) { return; }
    var labels = el.form.querySelector('input[name=auto_scribe_part_labels]');
    if (labels) { labels.checked = true; }
  }
  function onTipUpModeChange(el) {
    var g = el && el.form ? el.form.querySelector('.tip-up-params') : null;
    if (g) { g.hidden = el.value === 'off'; }
  }

  // ---- session-level inputs in the drawers ---------------------------

  var LEVEL = {
    corner_loop_radius_mm: { cls: 'corner-loop-radius-input', fallback: DEFAULT_CORNER_LOOP_MM },
    edge_overhang_mm: { cls: 'edge-overhang-input', fallback: DEFAULT_EDGE_OVERHANG_MM },
  };
  function inputsOf(key) {
    return doc.querySelectorAll ? Array.prototype.slice.call(doc.querySelectorAll('input.' + LEVEL[key].cls)) : [];
  }
  function validMm(v) { return typeof v === 'number' && Number.isFinite(v) && v >= 0; }
  function storeSetting(key, mm) {
    var s = sessionSettings();
    s[key] = mm; s[camel(key)] = mm; s[pascal(key)] = mm;
  }
  function currentMm(key) {
    var v = pick(sessionSettings(), key);
    if (validMm(v)) { return v; }
    var inputs = inputsOf(key);
    for (var i = 0; i < inputs.length; i++) {
      var c = parseFloat(inputs[i].getAttribute('data-canonical'));
      if (validMm(c)) { storeSetting(key, c); return c; }
    }
    return LEVEL[key].fallback;
  }
  function trimZeros(s) { return s.indexOf('.') >= 0 ? s.replace(/0+$/, '').replace(/\.$/, '') : s; }
  function displayValue(mm, units) {
    if (isImperial(units)) { return trimZeros((mm / MM_PER_INCH).toFixed(3)); }
    var one = Math.round(mm * 10) / 10;
    if (Math.abs(one - mm) < 1e-9) { return one.toFixed(1); }
    return trimZeros(mm.toFixed(2));
  }
  function syncLevelInputs(key) {
    var mm = currentMm(key);
    var units = pageUnits();
    inputsOf(key).forEach(function (el) {
      el.value = displayValue(mm, units);
      el.setAttribute('data-canonical', String(mm));
      el.setAttribute('data-canonical-mm', String(mm));
      var label = el.parentNode && el.parentNode.querySelector ? el.parentNode.querySelector('[data-unit-len]') : null;
      if (label) { label.textContent = lenLabel(units); }
    });
  }

  function syncAllLevelInputs() { Object.keys(LEVEL).forEach(syncLevelInputs); }

  function updateSessionLevel(key, a, b) {
    var input = a && typeof a === 'object' ? a : b;
    var pidArg = a && typeof a === 'object' ? b : a;
    var units = pageUnits();
    var before = currentMm(key);
    var typed = input ? parseFloat(input.value) : NaN;
    if (!Number.isFinite(typed) || typed < 0) {
      if (input) { input.value = displayValue(before, units); }
      return Promise.resolve(null);
    }
    var mm = isImperial(units) ? typed * MM_PER_INCH : typed;
    mm = Math.round(mm * 1e6) / 1e6;
    storeSetting(key, mm);
    syncLevelInputs(key);
    var single = {};
    single[key] = mm;
    var pid = text(pidArg) || currentProcessId();
    if (!pid) {
      handOnSettings(single);
      return Promise.resolve(single);
    }
    var body = Object.assign({}, single);
    var sid = activeSolidId();
    if (sid) { body.solid_id = sid; }
    return putSettings(pid, JSON.stringify(body), 'application/json', input).then(function (reply) {
      handOnSettings(reply && Object.keys(reply).length ? reply : single);
      return reply;
    }).catch(function (err) {
      capture(err && err.refused ? new Error('settings update failed (' + err.status + '): ' + err.message) : err,
        'features.' + camel('update_' + key));
      return null;
    });
  }
  function handOnSettings(reply) { page('onSessionSettingsUpdated', reply); }
  function updateCornerLoopRadius(a, b) { return updateSessionLevel('corner_loop_radius_mm', a, b); }
  function updateEdgeOverhangMm(a, b) { return updateSessionLevel('edge_overhang_mm', a, b); }

  // ---- drawers and bend cut lists (open state kept across re-renders) --

  function setHiddenInput(form, name, value) {
    var input = form && form.querySelector ? form.querySelector('input[name=' + name + ']') : null;
    if (input) { input.value = value; }
  }
  // In the pane a closed drawer is a placeholder until it first opens; its
  // controls come from the drawer route (the server's feature_row.html).
  var drawerLoads = {};
  function drawerPending(id) {
    var d = drawerEl(id);
    return !!(d && d.getAttribute && d.getAttribute('data-drawer-lazy') === 'true');
  }
  function loadDrawer(id) {
    if (!drawerPending(id)) { return Promise.resolve(drawerEl(id)); }
    if (drawerLoads[id]) { return drawerLoads[id]; }
    var form = byId('form-' + id);
    var sidInput = form && form.querySelector ? form.querySelector('input[name=solid_id]') : null;
    var sid = (sidInput && sidInput.value) || activeSolidId();
    var url = '/process/' + encodeURIComponent(currentProcessId()) + '/feature/' + encodeURIComponent(id) +
      '/drawer?solid_id=' + encodeURIComponent(sid) + '&units=' + encodeURIComponent(lenLabel(pageUnits()));
    var job = errorHook.request(url, { headers: { Accept: 'text/html', 'HX-Request': 'true' } }, { at: rowEl(id) })
      .then(function (res) { return res.text(); })
      .then(function (html) {
        var old = drawerEl(id);
        // A table rendered meanwhile brings placeholders of its own.
        if (!old || !drawerPending(id)) { return old; }
        var holder = doc.createElement('tbody');
        holder.innerHTML = html;
        var drawer = holder.querySelector('tr.feature-drawer');
        if (!drawer) { throw new Error('the drawer of feature ' + id + ' came without its controls'); }
        drawer.hidden = !openMap('featureDrawersOpen')[id];
        old.parentNode.replaceChild(drawer, old);
        if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(drawer); }
        // The drawer follows what the row says now (an edit may be on its way).
        var row = rowEl(id);
        var lead = row && row.querySelector('select[name=lead_in_strategy]');
        if (lead) { showLeadInGroup(id, lead.value); }
        var zero = row && row.querySelector('.zero-bevel-toggle input[name=zero_bevel_enabled]');
        if (zero) { onZeroBevelEnabledChange(id, zero.checked); }
        syncAllLevelInputs();
        return drawer;
      })
      .finally(function () { delete drawerLoads[id]; });
    drawerLoads[id] = job;
    return job;
  }
  // A row's form posts its drawer's fields too (hx-include): a drawer not
  // yet fetched is fetched first, so an edit in the row never posts a form
  // without them (the feature edit reads a missing switch as off).
  function onConfirm(e) {
    var elt = e && e.detail && e.detail.elt;
    var form = elt && elt.closest ? elt.closest('form.feature-form') : null;
    var id = form && form.id && form.id.indexOf('form-') === 0 ? form.id.slice(5) : '';
    if (!id || !drawerPending(id) || typeof e.detail.issueRequest !== 'function') { return; }
    e.preventDefault();
    loadDrawer(id).then(function () { e.detail.issueRequest(true); }, function (err) {
      if (!err || !err.refused) { capture(err, 'features.loadDrawer'); }
    });
  }
  function setFeatureDrawer(id, open) {
    openMap('featureDrawersOpen')[id] = open;
    var drawer = drawerEl(id);
    if (drawer) { drawer.hidden = !open; }
    if (open && drawerPending(id)) {
      loadDrawer(id).catch(function (err) {
        if (!err || !err.refused) { capture(err, 'features.loadDrawer'); }
      });
    }
    setHiddenInput(byId('form-' + id), 'drawer_open', open ? 'true' : 'false');
    each(rowEl(id), '.feature-drawer-toggle', function (b) { b.setAttribute('aria-expanded', open ? 'true' : 'false'); });
    return open;
  }
  function toggleFeatureDrawer(id) { return setFeatureDrawer(id, !openMap('featureDrawersOpen')[id]); }
  function setBendDrawer(n, open) {
    openMap('bendDrawersOpen')[n] = open;
    var drawer = byId('bend-drawer-' + n);
    if (drawer) { drawer.hidden = !open; }
    setHiddenInput(byId('bend-form-' + n), 'bend_drawer_open', open ? 'true' : 'false');
    return open;
  }
  function toggleBendDrawer(n) { return setBendDrawer(n, !openMap('bendDrawersOpen')[n]); }
  // A bend's relief cuts are listed under it until the list is folded.
  function setBendCuts(n, open) {
    openMap('bendCutsOpen')[n] = open;
    each(doc, 'tr.bend-child-row[data-parent-bend="' + n + '"]', function (r) {
      r.hidden = !open;
      var d = drawerEl(r.getAttribute('data-feature-id'));
      if (d && !open) { d.hidden = true; }
    });
    setHiddenInput(byId('bend-form-' + n), 'bend_cuts_open', open ? 'true' : 'false');
    return open;
  }
  function toggleBendCuts(n) { return setBendCuts(n, openMap('bendCutsOpen')[n] === false); }
  // Row and drawer copies of a bend input keep the same value.
  function syncBendInputs(n, input) {
    if (!input || !input.name) { return; }
    ['bend-row-', 'bend-drawer-'].forEach(function (prefix) {
      each(byId(prefix + n), '[name="' + input.name + '"]', function (other) {
        if (other === input) { return; }
        if (input.type === 'checkbox') { other.checked = input.checked; } else { other.value = input.value; }
      });
    });
  }

  // ---- wrapping the page's handlers -----------------------------------

  function wrapPage(name, before) {
    var original = win[name];
    var wrapped = function () {
      var args = Array.prototype.slice.call(arguments);
      try { args = before(args, original) || args; } catch (err) { capture(err, 'features.' + name); }
      if (typeof original === 'function') { return original.apply(this, args); }
      return undefined;
    };
    wrapped.featuresWrapped = true;
    if (!(original && original.featuresWrapped)) { win[name] = wrapped; }
  }

  function replyHasLevel(reply, key) {
    var src = [reply && reply.settings, reply];
    for (var i = 0; i < src.length; i++) {
      var v = pick(src[i], key);
      if (validMm(v)) { return v; }
    }
    return undefined;
  }

  // ---- htmx hooks -------------------------------------------------------

  var packRequest = null;
  function reqInfo(e) {
    var d = (e && e.detail) || {};
    var cfg = d.requestConfig || {};
    var path = text(cfg.path || (d.pathInfo && d.pathInfo.requestPath) || '');
    var target = d.target || cfg.target || null;
    return { d: d, path: path, targetId: target && target.id ? target.id : '', elt: d.elt || null };
  }
  function onBeforeRequest(e) {
    var r = reqInfo(e);
    if (/\/machine$/.test(r.path)) { page('beginSessionMachineSwitchUI'); }
    if (r.targetId === 'gcode-pane' || r.path.indexOf('/gcode') >= 0) {
      state.set('gcodeRequest', r.d.xhr || true);
      var gs = byId('gcode-spinner');
      if (gs) { gs.hidden = false; }
    }
    if (r.targetId === 'pack-panel-container' || r.path.indexOf('/pack') >= 0) {
      page('cancelPendingGCode');
      page('cancelPendingPackUpdate');
      var timer = state.get('packDebounceTimer');
      if (timer) { win.clearTimeout(timer); state.set('packDebounceTimer', null); }
      if (packRequest && packRequest !== r.d.xhr && typeof packRequest.abort === 'function') { try { packRequest.abort(); } catch (_e) { /* gone */ } }
      packRequest = r.d.xhr || null;
      var ns = byId('nesting-spinner');
      if (ns) { ns.hidden = false; }
    }
    if (r.path.indexOf('/profile') >= 0 || r.path.indexOf('/feature/') >= 0 || r.path.indexOf('/settings') >= 0) {
      page('cancelPendingGCode');
    }
  }
  function onAfterSwap(e) {
    var r = reqInfo(e);
    // A row re-rendered by the feature edit does not know its bend: keep
    // the relief-cut marking the replaced row had.
    if (r.targetId.indexOf('row-') === 0 && r.d.target && r.d.target.getAttribute) {
      var parent = r.d.target.getAttribute('data-parent-bend');
      if (parent != null) {
        pendingChildMarks[r.targetId] = parent;
        markBendChild(r.targetId, parent);
      }
      applyFeatureEditData(byId(r.targetId));
    }
    reapplyOpenState();
    var active = state.get('activeFeatureId');
    var viewer = active ? getCadViewer() : null;
    if (viewer && typeof viewer.highlightFeature === 'function') { viewer.highlightFeature(active); }
    var featureSwap = r.targetId.indexOf('row-') === 0 || r.targetId === 'visualizer-body' || r.path.indexOf('/feature/') >= 0;
    var packSwap = r.targetId === 'pack-panel-container' || r.targetId === 'pack-container' || r.path.indexOf('/pack/') >= 0;
    if (featureSwap) {
      syncAllLevelInputs();
    }
    if (packSwap) {
      packRequest = null;
      var ns = byId('nesting-spinner');
      if (ns) { ns.hidden = true; }
    }
    if (featureSwap) {
      page('scheduleCompileCurrentGCode', 250);
    } else if (packSwap) {
      page('scheduleCompileCurrentGCode', 1100);
    } else if (r.targetId === 'settings-status') {
      var started = state.get('settingsCompileStartedAt') || 0;
      if (Date.now() - started >= 250) { page('scheduleCompileCurrentGCode', 250); }
    }
  }

  // htmx settles a swapped element back to its new attributes, so the mark
  // is set again once the swap has settled.
  var pendingChildMarks = {};
  function markBendChild(rowId, parent) {
    var fresh = byId(rowId);
    if (!fresh) { return; }
    fresh.classList.add('bend-child-row');
    fresh.setAttribute('data-parent-bend', parent);
  }
  function onAfterSettle() {
    Object.keys(pendingChildMarks).forEach(function (rowId) { markBendChild(rowId, pendingChildMarks[rowId]); });
    pendingChildMarks = {};
    declutterBadgeLabels();
  }

  // ---- small page helpers named by the pane ------------------------------

  function resolveSolidHumanName(solid, index) {
    var name = text(pick(solid, 'name')).trim();
    return name || 'Part ' + (num(index) + 1);
  }
  function syncPackDomActiveSolid(solidId) {
    each(doc, '[data-pack-solid-id]', function (el) {
      el.classList.toggle('active', el.getAttribute('data-pack-solid-id') === text(solidId));
    });
  }
  function syncActiveSolidHeaderBadges(solid, index, units) {
    var nameEl = byId('active-solid-name');
    if (nameEl) { nameEl.textContent = resolveSolidHumanName(solid, index); }
    var lenEl = byId('active-solid-length');
    var len = pick(pick(solid, 'stock') || {}, 'length');
    if (lenEl && len != null) { lenEl.textContent = displayValue(num(len), units || pageUnits()) + ' ' + lenLabel(units || pageUnits()); }
  }

  // The unwrapped view of a solid drawn in the browser: the same drawing
  // as the server's visualizer_body.html (plot area x 30..780, y 20..160 of
  // an 800×180 box), plus the bend zones of a bent tube.
  var VX = 30;
  var VW = 750;
  var VY = 20;
  var VH = 140;
  function clampNum(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
  function unwrappedX(x, len) { return VX + clampNum(Math.abs(num(x)) / len, 0.05, 0.95) * VW; }
  function unwrappedY(a) { return VY + clampNum(num(a) / 360, 0.05, 0.95) * VH; }
  function unwrappedPoints(points, len) {
    return (points || []).map(function (p) {
      var a = num(pick(p, 'a')) % 360;
      if (a < 0) { a += 360; }
      return (VX + clampNum(num(pick(p, 'x')) / len, 0, 1) * VW).toFixed(1) + ',' + (VY + a / 360 * VH).toFixed(1);
    }).join(' ');
  }

  function renderUnwrappedSvg(solid) {
    var host = doc.getElementById('visualizer-body');
    if (!host) { return null; }
    var stock = pick(solid, 'stock') || {};
    var L = num(pick(stock, 'length')) > 0 ? num(pick(stock, 'length')) : 500;
    var ns = 'http://www.w3.org/2000/svg';
    function el(parent, tag, attrs, txt) {
      var e = doc.createElementNS(ns, tag);
      Object.keys(attrs).forEach(function (k) { e.setAttribute(k, String(attrs[k])); });
      if (txt != null) { e.textContent = txt; }
      parent.appendChild(e);
      return e;
    }
    var svg = doc.createElementNS(ns, 'svg');
    [['class', 'visualizer'], ['viewBox', '0 0 800 180'], ['preserveAspectRatio', 'none'], ['role', 'img'], ['aria-label', 'Unrolled cut paths']]
      .forEach(function (kv) { svg.setAttribute(kv[0], kv[1]); });
    el(svg, 'rect', { x: 0, y: 0, width: 800, height: 180, fill: '#111827' });
    var grid = el(svg, 'g', { class: 'visualizer-grid', stroke: '#374151', 'stroke-width': 1, fill: '#9ca3af', 'font-size': 9 });
    var angle = text(pick(stock, 'profile')).toLowerCase().indexOf('angle') >= 0;
    var lines = angle ? [[20, '0° (Leg 1)'], [90, '90° (Corner)'], [160, '180° (Leg 2)']]
      : [[20, '0°'], [55, '90°'], [90, '180°'], [125, '270°'], [160, '360°']];
    lines.forEach(function (l) {
      el(grid, 'line', { x1: 30, y1: l[0], x2: 780, y2: l[0] });
      el(grid, 'text', { x: 4, y: l[0] + 3, stroke: 'none' }, l[1]);
    });
    el(grid, 'rect', { x: 30, y: 20, width: 750, height: 140, fill: 'none', stroke: '#6b7280' });
    (pick(stock, 'bend_segments') || []).forEach(function (b) {
      var x0 = unwrappedX(pick(b, 'start_x'), L);
      var w = Math.max(6, unwrappedX(pick(b, 'end_x'), L) - x0);
      var n = pick(b, 'bend_index');
      el(svg, 'rect', { x: x0.toFixed(1), y: VY, width: w.toFixed(1), height: VH, fill: 'rgba(128,0,160,0.18)', class: 'bend-zone', 'data-bend-index': text(n), 'data-action': 'selectBend' });
      var sy = VY + (((num(pick(b, 'extrados_hinge_angle_deg')) % 360) + 360) % 360) / 360 * VH;
      el(svg, 'line', { x1: x0.toFixed(1), y1: sy.toFixed(1), x2: (x0 + w).toFixed(1), y2: sy.toFixed(1), stroke: '#a855f7', 'stroke-dasharray': '4 3', class: 'bend-spine' });
      el(svg, 'text', { x: (x0 + 2).toFixed(1), y: 14, fill: '#c084fc', 'font-size': 9, class: 'bend-label' }, 'Bend #' + bendNumber(n) + ' (' + fixed(pick(b, 'bend_angle_deg'), 1) + '°)');
    });
    var paths = el(svg, 'g', { class: 'visualizer-toolpaths', fill: 'none', 'stroke-width': 1.5 });
    (pick(solid, 'cut_preview') || []).forEach(function (cp) {
      var g = el(paths, 'g', { class: 'toolpath', 'data-feature-id': text(pick(cp, 'feature_id')) });
      var segs = pick(cp, 'cut_segments') || [];
      if (segs.length) {
        segs.forEach(function (seg) { el(g, 'polyline', { class: 'cut-path', stroke: '#22d3ee', points: unwrappedPoints(seg, L) }); });
      } else if ((pick(cp, 'cut_points') || []).length) {
        el(g, 'polyline', { class: 'cut-path', stroke: '#22d3ee', points: unwrappedPoints(pick(cp, 'cut_points'), L) });
      }
      (pick(cp, 'tab_gaps') || []).forEach(function (t) {
        var a = pick(t, 'start_point') || {};
        var b = pick(t, 'end_point') || {};
        el(g, 'line', { class: 'tab-gap', stroke: '#f97316', 'stroke-dasharray': '3,2', x1: unwrappedX(pick(a, 'x'), L), y1: unwrappedY(pick(a, 'a')), x2: unwrappedX(pick(b, 'x'), L), y2: unwrappedY(pick(b, 'a')) });
      });
      if ((pick(cp, 'lead_in_points') || []).length) { el(g, 'polyline', { class: 'lead-in-path', stroke: '#ef4444', points: unwrappedPoints(pick(cp, 'lead_in_points'), L) }); }
      if ((pick(cp, 'lead_out_points') || []).length) { el(g, 'polyline', { class: 'lead-out-path', stroke: '#22c55e', points: unwrappedPoints(pick(cp, 'lead_out_points'), L) }); }
    });
    var badges = el(svg, 'g', { class: 'visualizer-badges', 'font-size': 9 });
    (pick(solid, 'features') || []).forEach(function (f) {
      var type = text(pick(f, 'type'));
      var mode = text(pick(f, 'scribe_mode'));
      var enabled = pick(f, 'enabled') !== false;
      var sever = SEVER_TYPES.indexOf(type) >= 0;
      var mark = !sever && (type === 'scribe' || mode === 'mark' || mode === 'plasma_mark');
      var colour = !enabled ? '#6b7280' : mark ? '#22d3ee' : sever ? '#ef4444' : type === 'cutout' ? '#3b82f6' : '#22c55e';
      var x = unwrappedX(pick(f, 'x_center'), L);
      var y = unwrappedY(pick(f, 'a_center_deg'));
      var right = x > 640;
      var tx = right ? x - 10 : x + 10;
      var id = text(pick(f, 'id'));
      var g = el(badges, 'g', { class: 'feature-badge' + (enabled ? '' : ' feature-badge-disabled'), 'data-feature-id': id, opacity: enabled ? 1 : 0.35, 'data-action': 'selectFeature', style: 'cursor:pointer' });
      el(g, 'circle', { cx: x, cy: y, r: 7, fill: colour });
      var suffix = (type !== 'scribe' && mode === 'mark') ? ' (scribe)' : mode === 'plasma_mark' ? ' (plasma mark)' : '';
      var anchor = right ? { 'text-anchor': 'end' } : {};
      el(g, 'text', Object.assign({ class: 'feature-badge-label', x: tx, y: y - 1, fill: '#e5e7eb' }, anchor), type + suffix + (enabled ? '' : ' (off)'));
      el(g, 'text', Object.assign({ class: 'feature-badge-label', x: tx, y: y + 9, fill: '#9ca3af' }, anchor),
        'X:' + fmtOne(pick(f, 'x_center'), 1) + ' A:' + fmtOne(pick(f, 'a_center_deg'), 0) + '°');
    });
    while (host.firstChild) { host.removeChild(host.firstChild); }
    host.appendChild(svg);
    declutterBadgeLabels(svg);
    return svg;
  }

  function fmtOne(v, d) { return num(v).toFixed(d); }

  // Badges close together would print their labels over each other: a
  // label that meets one already placed moves down below it. Every box is
  // read before any label moves (a move between two reads would lay the
  // page out again, once per badge), and a placed box is looked up by the
  // columns it spans, so a thousand badges take one layout and no
  // thousand-by-thousand search.
  var DECLUTTER_COLUMN = 64;
  function declutterBadgeLabels(svg) {
    var root = svg || (doc.querySelector ? doc.querySelector('#visualizer-body svg') : null);
    if (!root || !root.querySelectorAll) { return 0; }
    var items = [];
    Array.prototype.forEach.call(root.querySelectorAll('.visualizer-badges .feature-badge'), function (g) {
      var labels = Array.prototype.slice.call(g.querySelectorAll('text'));
      if (!labels.length || typeof labels[0].getBBox !== 'function') { return; }
      try {
        var box = labels.map(function (t) { return t.getBBox(); }).reduce(function (a, b) {
          var x0 = Math.min(a.x, b.x);
          var y0 = Math.min(a.y, b.y);
          return { x: x0, y: y0, width: Math.max(a.x + a.width, b.x + b.width) - x0, height: Math.max(a.y + a.height, b.y + b.height) - y0 };
        });
        items.push({ labels: labels, box: box });
      } catch (err) { /* a label the browser cannot measure stays where it is */ }
    });
    var placed = [];
    var columns = {};
    var columnsOf = function (b) {
      var out = [];
      for (var c = Math.floor(b.x / DECLUTTER_COLUMN); c <= Math.floor((b.x + b.width) / DECLUTTER_COLUMN); c++) { out.push(c); }
      return out;
    };
    // The first placed box (in placing order) that the box meets, moved by dy.
    var firstHit = function (box, dy) {
      var best = -1;
      columnsOf(box).forEach(function (c) {
        (columns[c] || []).forEach(function (i) {
          var p = placed[i];
          if ((best < 0 || i < best) && box.x < p.x + p.width && p.x < box.x + box.width &&
              box.y + dy < p.y + p.height && p.y < box.y + dy + box.height) { best = i; }
        });
      });
      return best < 0 ? null : placed[best];
    };
    var moves = [];
    items.forEach(function (item) {
      var box = item.box;
      var dy = 0;
      for (var guard = 0; guard < 8; guard++) {
        var hit = firstHit(box, dy);
        if (!hit) { break; }
        dy = hit.y + hit.height - box.y + 1;
      }
      if (dy !== 0) { moves.push({ labels: item.labels, dy: dy }); }
      var at = { x: box.x, y: box.y + dy, width: box.width, height: box.height };
      placed.push(at);
      columnsOf(at).forEach(function (c) { (columns[c] = columns[c] || []).push(placed.length - 1); });
    });
    moves.forEach(function (m) {
      m.labels.forEach(function (t) { t.setAttribute('y', String(Number(t.getAttribute('y')) + m.dy)); });
    });
    return moves.length;
  }

  // ---- install ---------------------------------------------------------

  var api = {
    renderFeaturesTable: renderFeaturesTable,
    renderUnwrappedSvg: renderUnwrappedSvg,
    declutterBadgeLabels: declutterBadgeLabels,
    updateCornerLoopRadius: updateCornerLoopRadius,
    updateEdgeOverhangMm: updateEdgeOverhangMm,
    onScribeTargetChange: onScribeTargetChange,
    updatePackFeature: updatePackFeature,
    onOpenPathKerfChange: onOpenPathKerfChange,
    onKerfSideChange: onKerfSideChange,
    onTabsEnabledChange: onTabsEnabledChange,
    onFeatureEnabledChange: onFeatureEnabledChange,
    onLeadInStrategyChange: onLeadInStrategyChange,
    onRoundBevelModeChange: onRoundBevelModeChange,
    selectFeature: selectFeature,
    hoverFeature: hoverFeature,
    unhoverFeature: unhoverFeature,
    selectBend: selectBend,
    submitCutFeatureOptionsForm: submitCutFeatureOptionsForm,
    syncPackFeatureSettingFromPack: syncPackFeatureSettingFromPack,
    updatePartToolpaths: updatePartToolpaths,
    resolveSolidHumanName: resolveSolidHumanName,
    syncPackDomActiveSolid: syncPackDomActiveSolid,
    syncActiveSolidHeaderBadges: syncActiveSolidHeaderBadges,
    getSelectedFeatureIds: getSelectedFeatureIds,
    getCadViewer: getCadViewer,
    toggleFeatureDrawer: toggleFeatureDrawer,
    toggleBendDrawer: toggleBendDrawer,
    toggleBendCuts: toggleBendCuts,
    syncBendInputs: syncBendInputs,
    displayValue: displayValue,
    onBeforeRequest: onBeforeRequest,
    onConfirm: onConfirm,
    loadDrawer: loadDrawer,
    loadMoreRows: loadMoreRows,
    drawFeatureMap: drawFeatureMap,
    onAfterSwap: onAfterSwap,
    onAfterSettle: onAfterSettle
  };
  win.SpindrakeFeatures = api;

  // What the pane's controls name (templates: session_features_pane.html,
  // features_table_rows.html, feature_row.html, visualizer_body.html).
  actions.register('selectFeature', selectFeature, ['featureId']);
  actions.register('hoverFeature', hoverFeature, ['featureId']);
  actions.register('unhoverFeature', unhoverFeature, ['featureId']);
  actions.register('selectBend', selectBend, ['bendIndex']);
  actions.register('onRoundBevelModeChange', onRoundBevelModeChange, ['featureId', 'mode']);
  actions.register('onFeatureEnabledChange', onFeatureEnabledChange, ['featureId', '@checked']);
  actions.register('onLeadInStrategyChange', onLeadInStrategyChange, ['featureId', '@value']);
  actions.register('onTabsEnabledChange', onTabsEnabledChange, ['featureId', '@checked']);
  actions.register('toggleFeatureDrawer', toggleFeatureDrawer, ['featureId']);
  actions.register('toggleBendDrawer', toggleBendDrawer, ['bendIndex']);
  actions.register('toggleBendCuts', toggleBendCuts, ['bendIndex']);
  actions.register('syncBendInputs', syncBendInputs, ['bendIndex', '@el']);
  actions.register('updateCornerLoopRadius', updateCornerLoopRadius, ['@el', 'processId']);
  actions.register('updateEdgeOverhangMm', updateEdgeOverhangMm, ['@el', 'processId']);
  actions.register('submitCutFeatureOptionsForm', submitCutFeatureOptionsForm, ['@form']);
  actions.register('mirrorToRow', mirrorToRow, ['featureId', '@el']);
  actions.register('onZeroBevelEnabledChange', onZeroBevelEnabledChange, ['featureId', '@checked']);
  actions.register('onCornerLoopChange', onCornerLoopChange, ['@el']);
  actions.register('onWitnessMarksChange', onWitnessMarksChange, ['@el']);
  actions.register('onTipUpModeChange', onTipUpModeChange, ['@el']);
  // Called by other scripts with their own arguments.
  actions.register('renderFeaturesTable', renderFeaturesTable);
  actions.register('renderUnwrappedSvg', renderUnwrappedSvg);
  actions.register('updatePartToolpaths', updatePartToolpaths);
  actions.register('onScribeTargetChange', onScribeTargetChange);
  actions.register('updatePackFeature', updatePackFeature);
  actions.register('onOpenPathKerfChange', onOpenPathKerfChange);
  actions.register('onKerfSideChange', onKerfSideChange);
  actions.register('resolveSolidHumanName', resolveSolidHumanName);
  actions.register('syncPackDomActiveSolid', syncPackDomActiveSolid);
  actions.register('syncActiveSolidHeaderBadges', syncActiveSolidHeaderBadges);
  actions.register('getSelectedFeatureIds', getSelectedFeatureIds);
  actions.register('getCadViewer', getCadViewer);
  actions.register('syncPackFeatureSettingFromPack', syncPackFeatureSettingFromPack, ['settingKey', '@el']);
  // Page functions that other scripts (and the
  // pop-out windows, the agent tools, the pack panel) call on window.
  actions.expose(['renderFeaturesTable', 'renderUnwrappedSvg', 'updatePartToolpaths', 'onScribeTargetChange',
    'updatePackFeature', 'onOpenPathKerfChange', 'onKerfSideChange', 'onTabsEnabledChange', 'updateCornerLoopRadius',
    'updateEdgeOverhangMm', 'resolveSolidHumanName', 'syncPackDomActiveSolid', 'syncActiveSolidHeaderBadges',
    'getSelectedFeatureIds', 'getCadViewer', 'selectFeature', 'hoverFeature', 'unhoverFeature', 'selectBend',
    'onRoundBevelModeChange', 'onFeatureEnabledChange',
    'toggleFeatureDrawer', 'toggleBendDrawer', 'toggleBendCuts', 'syncBendInputs', 'submitCutFeatureOptionsForm',
    'syncPackFeatureSettingFromPack']);

  wrapPage('onSessionSettingsUpdated', function (args) {
    var reply = args[0];
    Object.keys(LEVEL).forEach(function (key) {
      var v = replyHasLevel(reply, key);
      if (v !== undefined) { storeSetting(key, v); syncLevelInputs(key); }
    });
    return args;
  });
  wrapPage('syncSessionUnitUI', function (args) {
    syncAllLevelInputs();
    return args;
  });

  // One set of listeners however often the session page is swapped in; they
  // call the newest copy of this script.
  if (doc && doc.addEventListener && !state.get('featuresListeners')) {
    state.set('featuresListeners', true);
    var hook = function () {
      if (!doc.body || !doc.body.addEventListener) { return; }
      var on = function (type, name) {
        doc.body.addEventListener(type, function (e) {
          try { win.SpindrakeFeatures[name](e); } catch (err) { capture(err, 'features.' + name); }
        });
      };
      on('htmx:confirm', 'onConfirm');
      on('htmx:beforeRequest', 'onBeforeRequest');
      on('htmx:afterSwap', 'onAfterSwap');
      on('htmx:afterSettle', 'onAfterSettle');
    };
    if (doc.body) { hook(); } else { doc.addEventListener('DOMContentLoaded', hook); }
  }
  // The session page leaves its feature map to this script (the solid's
  // features and cut preview are in the page once, as data): the page's
  // start-up draws it once the viewers have started, which a thousand
  // badges would otherwise hold back. A map the server drew is only laid
  // out; the table's next rows are watched for.
  function drawFeatureMap() {
    var host = byId('visualizer-body');
    if (host && host.getAttribute('data-drawn-by') === 'page' && !host.firstElementChild && activeSolid()) {
      return renderUnwrappedSvg(activeSolid());
    }
    return null;
  }
  actions.register('drawFeatureMap', drawFeatureMap, []);
  if (doc && doc.addEventListener) {
    var firstDraw = function () {
      try { declutterBadgeLabels(); } catch (err) { capture(err, 'features.declutter'); }
      try { watchMoreRows(); } catch (err) { capture(err, 'features.watchMoreRows'); }
    };
    if (doc.readyState === 'loading') { doc.addEventListener('DOMContentLoaded', firstDraw); } else { firstDraw(); }
  }
  return api;
});
