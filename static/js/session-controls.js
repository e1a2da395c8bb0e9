// Session page controls: centre tabs, solid switching, G-code compiles with
// stale-reply dropping, nesting quantity and part edits with debounced
// flushes, batch feature edits, upload feedback and the error hooks of the
// page's fragment requests.
//
// Written as page-core.js describes: the session's values in
// Spindrake.state, controls dispatched by name, requests through the error
// hook. Loaded as a plain script it installs itself; under node the file
// exports its factory so the pure parts can be tested against a stub window.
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
  var TABS = ['part', 'pack', 'sim'];
  var QTY_MIN = 1;
  var QTY_MAX = 99;
  var PACK_FLUSH_DELAY_MS = 450;
  var PACK_REFLUSH_DELAY_MS = 350;
  var PACK_COMPILE_DELAY_MS = 1100;
  var QTY_DEBOUNCE_MS = 250;
  var COMPILE_DEBOUNCE_MS = 400;
  // Set on the empty answer of a generation a later one took over.
  var SUPERSEDED_HEADER = 'X-Program-Superseded';
  var SEVER_TYPES = ['startCut', 'start_cut', 'endCut', 'end_cut', 'sever'];
  var BEND_TYPES = ['bend', 'bendLine', 'bend_line', 'bendMark', 'bend_mark'];
  var SCRIBE_TYPES = ['scribe', 'marking', 'mark', 'partLabel', 'part_label', 'text'];

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function setText(el, text) { if (el) { el.textContent = text === undefined || text === null ? '' : String(text); } }

  function setHidden(el, hidden) { if (el) { el.hidden = !!hidden; } }

  function processId() { return state.processId(); }

  function processPath(suffix) { return '/process/' + encodeURIComponent(processId()) + (suffix || ''); }

  // ---- pure helpers -----------------------------------------------------

  function clampPackQuantity(value) {
    var n = Math.round(Number(value));
    if (!isFinite(n)) { n = QTY_MIN; }
    return Math.min(QTY_MAX, Math.max(QTY_MIN, n));
  }

  function featureType(f) { return String((f && (f.type || f.feature_type || f.Type)) || ''); }

  function isBendFeature(f) {
    var t = featureType(f);
    return BEND_TYPES.indexOf(t) >= 0 || /bend/i.test(t);
  }

  function isSeverFeature(f) { return SEVER_TYPES.indexOf(featureType(f)) >= 0; }

  function isScribeFeature(f) {
    var t = featureType(f);
    return SCRIBE_TYPES.indexOf(t) >= 0 || (f && f.scribe_mode === 'mark' && /scribe|mark/i.test(t));
  }

  // Features a batch filter selects: "all", "scribable" (no bends, no
  // severing cuts), "holes" (scribable and not a scribe), "severs",
  // "scribes"/"markings".
  function batchFilterFeatures(features, mode) {
    var list = Array.isArray(features) ? features : [];
    return list.filter(function (f) {
      switch (mode) {
        case 'all': return true;
        case 'scribable': return !isBendFeature(f) && !isSeverFeature(f);
        case 'holes': return !isBendFeature(f) && !isSeverFeature(f) && !isScribeFeature(f);
        case 'severs': return isSeverFeature(f);
        case 'scribes':
        case 'markings': return isScribeFeature(f);
        default: return false;
      }
    });
  }

  // A solid named by index, id, "solid_" plus id, or a numeric text.
  function resolveSolidIndex(target, solids) {
    var list = Array.isArray(solids) ? solids : [];
    if (!list.length) { return -1; }
    if (typeof target === 'number') {
      return target >= 0 && target < list.length && Math.floor(target) === target ? target : -1;
    }
    var t = String(target === undefined || target === null ? '' : target).trim();
    if (!t) { return -1; }
    for (var i = 0; i < list.length; i++) {
      var id = list[i] && list[i].id !== undefined ? String(list[i].id) : '';
      if (id && (id === t || 'solid_' + id === t)) { return i; }
    }
    if (/^\d+$/.test(t)) {
      var n = Number(t);
      return n < list.length ? n : -1;
    }
    return -1;
  }

  function tabFromQuery(search) {
    var m = /[?&]tab=([^&#]*)/.exec(search || '');
    var t = m ? decodeURIComponent(m[1]) : '';
    return TABS.indexOf(t) >= 0 ? t : '';
  }

  // The centre tab on load: the query, else the remembered tab when it still
  // makes sense, else "part".
  function initialCenterTab(query, remembered, hasPack, compiled) {
    if (TABS.indexOf(query) >= 0) { return query; }
    if (remembered === 'pack' && hasPack) { return 'pack'; }
    if (remembered === 'sim' && compiled) { return 'sim'; }
    return 'part';
  }

  function packPartsPayload(edits) {
    var parts = [];
    Object.keys(edits || {}).forEach(function (solidId) {
      var e = edits[solidId] || {};
      var part = { solid_id: solidId };
      if (e.enabled !== undefined) { part.enabled = !!e.enabled; }
      if (e.quantity !== undefined) { part.quantity = clampPackQuantity(e.quantity); }
      parts.push(part);
    });
    return { parts: parts };
  }

  // ---- fragment swaps ---------------------------------------------------

  // Server-rendered fragments go through htmx so their hx- attributes work.
  function swapHTML(target, html) {
    if (!target) { return; }
    if (win.htmx && typeof win.htmx.swap === 'function') {
      win.htmx.swap(target, html, { swapStyle: 'innerHTML' });
    } else {
      target.innerHTML = html;
    }
  }

  function request(method, url, opts) {
    var o = opts || {};
    var headers = Object.assign({ 'HX-Request': 'true' }, o.headers || {});
    var init = { method: method, headers: headers, credentials: 'same-origin' };
    if (o.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.json);
    } else if (o.body !== undefined) {
      init.body = o.body;
    }
    if (o.signal) { init.signal = o.signal; }
    // A refusal rejects with the server's message (shown at `o.at` when
    // given); a lost connection shows the banner.
    return errorHook.request(url, init, { at: o.at, prefix: o.prefix }).then(function (res) {
      return o.response ? res : res.text();
    });
  }

  // Tells the page's other parts (Smart CAM, the pop-outs) what changed.
  function announce(type, detail) {
    if (!doc || typeof doc.dispatchEvent !== 'function' || typeof win.CustomEvent !== 'function') { return; }
    try { doc.dispatchEvent(new win.CustomEvent(type, { detail: detail })); } catch (err) { capture(err, 'session.' + type); }
  }

  function addressHas(name) {
    try { return new win.URL(win.location.href).searchParams.has(name); } catch (e) { return false; }
  }

  function abortQuietly(controller) {
    if (!controller) { return; }
    try { controller.abort(); } catch (e) { /* already done */ }
  }

  function isAbort(err) { return err && (err.name === 'AbortError'); }

  // ---- G-code pane ------------------------------------------------------

  var compileTimer = null;
  var compileAbort = null;
  var pendingSimStart = false;

  function clearGCodePane(label, message, showSpinner) {
    var pane = byId('gcode-pane');
    if (!pane) { return; }
    while (pane.firstChild) { pane.removeChild(pane.firstChild); }
    var wrap = doc.createElement('div');
    wrap.className = 'gcode-terminal';
    var header = doc.createElement('header');
    header.className = 'gcode-terminal-header';
    var title = doc.createElement('span');
    title.className = 'gcode-terminal-title';
    title.textContent = 'G-Code';
    var status = doc.createElement('span');
    status.className = 'gcode-terminal-status';
    status.id = 'gcode-terminal-status';
    status.textContent = label || 'Ready';
    header.appendChild(title);
    header.appendChild(status);
    if (showSpinner) {
      var sp = doc.createElement('span');
      sp.className = 'spinner';
      sp.setAttribute('aria-hidden', 'true');
      header.appendChild(sp);
    }
    var compile = doc.createElement('button');
    compile.type = 'button';
    compile.className = 'btn-compile';
    compile.textContent = 'Generate G-Code';
    compile.setAttribute('data-action', 'compileCurrentGCode');
    header.appendChild(compile);
    wrap.appendChild(header);
    var msg = doc.createElement('p');
    msg.className = 'gcode-empty-message';
    msg.id = 'gcode-empty-message';
    msg.textContent = message || '';
    wrap.appendChild(msg);
    pane.appendChild(wrap);
  }

  function cancelPendingGCode() {
    if (compileTimer) { win.clearTimeout(compileTimer); compileTimer = null; }
    abortQuietly(compileAbort);
    compileAbort = null;
  }

  function activeTab() { return state.get('activeCenterTab') || 'part'; }

  function showMultiPartNestingPrompt() {
    clearGCodePane('Ready', 'Select Parts in Stock Nesting: open "2. Stock Nesting" to choose the parts and quantities, then generate G-code.', false);
  }

  function packHasOversizedWithoutIndexing() {
    var container = byId('pack-panel-container');
    if (!container || typeof container.querySelector !== 'function') { return false; }
    var panel = container.querySelector('[data-oversized="true"]');
    if (!panel) { return false; }
    return panel.getAttribute('data-sheet-index-enabled') !== 'true';
  }

  function compileCurrentGCode(andStartSim) {
    cancelPendingGCode();
    if (andStartSim) { pendingSimStart = true; }
    if (activeTab() === 'part' && !state.get('hasActivatedPackGCode')) {
      showMultiPartNestingPrompt();
      return Promise.resolve(false);
    }
    if (state.get('needsThicknessPrompt')) {
      clearGCodePane('Awaiting Thickness', 'Confirm the sheet thickness on the left before generating G-code.', false);
      return Promise.resolve(false);
    }
    if (packHasOversizedWithoutIndexing()) {
      clearGCodePane('Oversized Part', 'A part is larger than the sheet. Turn on sheet indexing in Stock Nesting or change the sheet size.', false);
      return Promise.resolve(false);
    }
    clearGCodePane('Compiling...', 'Generating G-code…', true);
    var seq = (state.get('gcodeRequestSeq') || 0) + 1;
    state.set('gcodeRequestSeq', seq);
    var abort = typeof win.AbortController === 'function' ? new win.AbortController() : null;
    compileAbort = abort;
    var query = '?pack_mode=true';
    var overrides = state.get('keepOutOverrides') || {};
    if (overrides.override_chuck_jaw_block) { query += '&override_chuck_jaw_block=true'; }
    if (overrides.override_steady_rest_pause) { query += '&override_steady_rest_pause=true'; }
    // A run the server started later takes this one's place (an abandoned
    // request that reached it after this one, say) and this one answers
    // nothing: the newest compile asks once more rather than leave the pane
    // empty.
    var askedAgain = false;
    function ask() {
      return request('POST', processPath('/gcode') + query, { signal: abort ? abort.signal : undefined, response: true })
        .then(function (res) {
          if (res.headers.get(SUPERSEDED_HEADER) === 'true' && !askedAgain && seq === state.get('gcodeRequestSeq')) {
            askedAgain = true;
            return ask();
          }
          return res.text();
        });
    }
    return flushPendingPackPartEditsNow().then(function () {
      if (seq !== state.get('gcodeRequestSeq')) { return false; }
      return ask();
    }).then(function (html) {
      if (html === false || seq !== state.get('gcodeRequestSeq')) { return false; }
      if (compileAbort === abort) { compileAbort = null; }
      var pane = byId('gcode-pane');
      swapHTML(pane, html);
      var empty = !html || !String(html).trim() || !!byId('gcode-empty-message');
      state.set('gcodeCompiled', !empty);
      state.set('lastCompiledContext', 'pack');
      if (pendingSimStart && !empty) {
        pendingSimStart = false;
        // Asked to compile and then play: the simulation starts as well,
        // unless the address asks it to stand at a cut ("sim_cut_pct").
        if (!addressHas('sim_cut_pct')) {
          actions.call('startSimAfterGenerate');
        } else {
          switchCenterTab('sim', { noCompile: true });
        }
      } else if (activeTab() === 'sim') {
        actions.call('initOrUpdateSimulator');
      }
      return !empty;
    }).catch(function (err) {
      if (isAbort(err) || seq !== state.get('gcodeRequestSeq')) { return false; }
      if (compileAbort === abort) { compileAbort = null; }
      state.set('gcodeCompiled', false);
      clearGCodePane('Cleared', (err && err.message) || String(err), false);
      capture(err, 'session.compileCurrentGCode');
      return false;
    });
  }

  function scheduleCompileCurrentGCode(delayMs) {
    if (compileTimer) { win.clearTimeout(compileTimer); compileTimer = null; }
    if (activeTab() === 'part' && !state.get('hasActivatedPackGCode')) {
      showMultiPartNestingPrompt();
      return;
    }
    var delay = typeof delayMs === 'number' && delayMs >= 0 ? delayMs : COMPILE_DEBOUNCE_MS;
    compileTimer = win.setTimeout(function () {
      compileTimer = null;
      compileCurrentGCode();
    }, delay);
  }

  // ---- centre tabs ------------------------------------------------------

  function storageKey() { return 'activeCenterTab_' + processId(); }

  function storage() {
    try { return win.sessionStorage || null; } catch (e) { return null; }
  }

  // Sets one query parameter of the page's address without a new history entry.
  function replaceQueryParam(name, value, action) {
    if (!win.history || typeof win.history.replaceState !== 'function' || !win.URL) { return; }
    try {
      var url = new win.URL(win.location.href);
      url.searchParams.set(name, value);
      win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
    } catch (err) { capture(err, action); }
  }

  function syncCenterTabUrl(tab) { replaceQueryParam('tab', tab, 'session.syncCenterTabUrl'); }

  function switchCenterTab(tab, opts) {
    var o = opts || {};
    if (TABS.indexOf(tab) < 0) { tab = 'part'; }
    var previous = state.get('activeCenterTab');
    state.set('activeCenterTab', tab);
    TABS.forEach(function (t) {
      var view = byId('center-view-' + t);
      var button = byId('center-tab-' + t);
      setHidden(view, t !== tab);
      if (button) {
        if (button.classList) { button.classList[t === tab ? 'add' : 'remove']('is-active'); }
        button.setAttribute('aria-selected', t === tab ? 'true' : 'false');
      }
    });
    var st = storage();
    if (st) { try { st.setItem(storageKey(), tab); } catch (e) { /* storage full or blocked */ } }
    if (!o.noUrl) { syncCenterTabUrl(tab); }
    var sim = state.get('cncSimulator');
    if (previous === 'sim' && tab !== 'sim' && sim && typeof sim.pause === 'function') {
      try { sim.pause(); } catch (err) { capture(err, 'session.pauseSimulator'); }
    }
    if (tab === 'pack') {
      state.set('hasActivatedPackGCode', true);
      if (state.get('packPanelStale')) { refreshPackPanelFromServer(); }
      if (!o.noCompile && !state.get('needsThicknessPrompt') && state.get('lastCompiledContext') !== 'pack') {
        compileCurrentGCode();
      }
    } else if (tab === 'sim') {
      actions.call('initOrUpdateSimulator');
    } else {
      win.dispatchEvent(new win.CustomEvent('resize'));
      if (!state.get('hasActivatedPackGCode') && !state.get('gcodeCompiled')) { showMultiPartNestingPrompt(); }
    }
    announce('spindrake:center-tab', { tab: tab, previous: previous || '' });
    return tab;
  }

  function initCenterTab() {
    var st = storage();
    var remembered = '';
    if (st) {
      try {
        st.removeItem('activeCenterTab');
        remembered = st.getItem(storageKey()) || '';
      } catch (e) { remembered = ''; }
    }
    var ws = byId('workspace');
    var hasPack = !!(ws && ws.getAttribute('data-has-pack') === 'true');
    var search = (win.location && win.location.search) || '';
    var tab = initialCenterTab(tabFromQuery(search), remembered, hasPack, !!state.get('gcodeCompiled'));
    // One-shot pages and "compile=1" links compile once from the deep links.
    var deferCompile = !!sessionCfg().isOneShot || /[?&]compile=1(&|$)/.test(search);
    switchCenterTab(tab, { noCompile: deferCompile || !!state.get('gcodeCompiled'), noUrl: tab === 'part' && !tabFromQuery(search) });
  }

  function showCenterLoading(title, sub) {
    var box = byId('center-loading');
    setText(byId('center-loading-title'), title || 'Loading');
    setText(byId('center-loading-sub'), sub || '');
    setHidden(box, false);
  }

  function hideCenterLoading() { setHidden(byId('center-loading'), true); }

  // ---- solids -------------------------------------------------------------

  var PROFILE_LABELS = {
    Profile_HSS_Round: 'Round Tube', Round: 'Round Tube',
    Profile_HSS_Rect: 'Rect Tube', Rectangular: 'Rect Tube',
    Profile_Flat: 'Flat Bar', Flat: 'Flat Bar',
    Profile_Angle: 'Angle Iron', Angle: 'Angle Iron',
    Profile_Channel: 'Channel', Channel: 'Channel',
    Profile_IBeam: 'I-Beam', I_Beam: 'I-Beam'
  };

  function sessionCfg() { return state.get('sessionCfg') || {}; }

  function profileLabel(profile) { return PROFILE_LABELS[profile] || String(profile || ''); }

  function isFlatProfile(profile) { return profile === 'Flat' || profile === 'Profile_Flat'; }

  // The server's form of a length on the stock card: "50.0 mm" or "1.969 in".
  function formatLen(mm) {
    var U = win.SpindrakeUnits;
    var imperial = !!(U && typeof U.isImperial === 'function' && U.isImperial());
    var n = Number(mm) || 0;
    return imperial ? (n / 25.4).toFixed(3) + ' in' : n.toFixed(1) + ' mm';
  }

  function updateStockCard(solid) {
    var stock = (solid && solid.stock) || {};
    setText(byId('stock-profile-label'), profileLabel(stock.profile));
    var dims = '';
    if (stock.od) { dims = formatLen(stock.od); } else if (stock.od_x) { dims = formatLen(stock.od_x) + ' × ' + formatLen(stock.od_y); }
    setText(byId('stock-dimensions'), dims);
    setText(byId('stock-wall'), stock.thickness ? formatLen(stock.thickness) : '—');
    setText(byId('cut-wall-thickness'), stock.thickness ? formatLen(stock.thickness) : '—');
    setText(byId('stock-length'), formatLen(stock.length || 0));
    var flat = isFlatProfile(stock.profile);
    var min = byId('stock-min-load');
    setText(min, formatLen(Number(stock.length || 0) + Number(state.get('chuckJawDeadZoneMm') || 0)));
    if (doc.querySelectorAll) {
      Array.prototype.forEach.call(doc.querySelectorAll('.stock-min-load'), function (el) { el.hidden = flat; });
    }
  }

  function selectActiveSolid(target) {
    var solids = state.get('sessionSolids') || [];
    var index = resolveSolidIndex(target, solids);
    if (index < 0) { return -1; }
    var solid = solids[index];
    state.set('currentSolidIndex', index);
    state.set('activeSolidId', solid && solid.id ? solid.id : '');
    state.set('activeSolid', solid);
    var cfg = sessionCfg();
    cfg.activeSolid = solid;
    cfg.selectedIndex = index;
    updateStockCard(solid);
    setText(byId('active-feature-count'), (solid.features || []).length);
    setText(byId('active-part-number'), index + 1);
    setText(byId('active-solid-name'), solid.name || solid.id || '');
    var prev = byId('solid-prev-btn');
    var next = byId('solid-next-btn');
    if (prev) { prev.disabled = index <= 0; }
    if (next) { next.disabled = index >= solids.length - 1; }
    if (doc.querySelectorAll) {
      Array.prototype.forEach.call(doc.querySelectorAll('[data-solid-id]'), function (el) {
        if (!el.classList || !el.getAttribute) { return; }
        var on = el.getAttribute('data-solid-id') === String(state.get('activeSolidId'));
        if (el.classList.contains('solid-item') || el.classList.contains('session-solid')) {
          el.classList[on ? 'add' : 'remove'](el.classList.contains('solid-item') ? 'is-selected' : 'is-active');
          if (el.classList.contains('solid-item')) { el.setAttribute('aria-selected', on ? 'true' : 'false'); }
        }
        if (el.classList.contains('pack-part-row') || el.hasAttribute && el.hasAttribute('data-pack-entry')) {
          el.classList[on ? 'add' : 'remove']('is-highlighted');
        }
      });
      // The profile override and its reset follow the active solid.
      Array.prototype.forEach.call(doc.querySelectorAll('[data-profile-path]'), function (el) {
        var reset = el.getAttribute('data-profile-path') === 'reset';
        el.setAttribute('hx-put', processPath('/profile') + '?solid_id=' + encodeURIComponent(state.get('activeSolidId')) + (reset ? '&profile=reset' : ''));
        if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(el); }
      });
    }
    // The viewers' module may still be loading; it draws the active solid
    // itself when it is ready.
    if (actions.has('renderDualSessionViewers')) {
      try { actions.call('renderDualSessionViewers', solid, index, cfg.cadUrl); } catch (err) { capture(err, 'session.renderDualSessionViewers'); }
    }
    try { actions.call('renderUnwrappedSvg', solid); } catch (err) { capture(err, 'session.renderUnwrappedSvg'); }
    try { actions.call('renderFeaturesTable', solid); } catch (err) { capture(err, 'session.renderFeaturesTable'); }
    replaceQueryParam('solid_id', state.get('activeSolidId'), 'session.selectActiveSolid.url');
    if (!state.get('isCutSettingsOverridden')) {
      actions.call('onCutChartCriteriaChanged', { silent: true });
    }
    announce('spindrake:solid-selected', { index: index, solidId: state.get('activeSolidId') });
    return index;
  }

  function inspectSolidFromPack(target) {
    var index = selectActiveSolid(target);
    if (index >= 0) { switchCenterTab('part'); }
    return index;
  }

  function initSessionHistoryUrl(pid, query) {
    if (!win.history || typeof win.history.replaceState !== 'function') { return; }
    var q = query ? String(query) : '';
    if (q && q.charAt(0) !== '?') { q = '?' + q; }
    try { win.history.replaceState(win.history.state, '', '/process/' + encodeURIComponent(pid || processId()) + q); } catch (err) { capture(err, 'session.initSessionHistoryUrl'); }
  }

  // ---- nesting ------------------------------------------------------------

  var qtyTimers = {};
  var packAbort = null;
  var packSeq = 0;
  var flushTimer = null;
  var flushInFlight = null;

  function cancelPendingPackUpdate() {
    Object.keys(qtyTimers).forEach(function (k) { win.clearTimeout(qtyTimers[k]); delete qtyTimers[k]; });
    if (flushTimer) { win.clearTimeout(flushTimer); flushTimer = null; }
    abortQuietly(packAbort);
    packAbort = null;
  }

  function applyPackPanel(seq, html) {
    if (seq !== packSeq) { return false; }
    swapHTML(byId('pack-panel-container'), html);
    state.set('packPanelStale', false);
    try { actions.call('syncKeepOutCollisionBanners'); } catch (err) { capture(err, 'session.syncKeepOutCollisionBanners'); }
    return true;
  }

  function packRequest(method, url, opts) {
    packSeq += 1;
    var seq = packSeq;
    abortQuietly(packAbort);
    var abort = typeof win.AbortController === 'function' ? new win.AbortController() : null;
    packAbort = abort;
    var o = Object.assign({}, opts || {}, { signal: abort ? abort.signal : undefined });
    return request(method, url, o).then(function (html) {
      if (packAbort === abort) { packAbort = null; }
      return applyPackPanel(seq, html);
    }, function (err) {
      if (packAbort === abort) { packAbort = null; }
      if (isAbort(err)) { return false; }
      throw err;
    });
  }

  function adjustPackQuantity(pid, solidId, delta, stickIndex, unitLength) {
    var input = byId('pack-qty-' + solidId);
    var current = input ? Number(input.value) : 1;
    var next = clampPackQuantity((isFinite(current) ? current : 1) + Number(delta || 0));
    if (input) { input.value = String(next); }
    var minus = byId('pack-qty-minus-' + solidId);
    var plus = byId('pack-qty-plus-' + solidId);
    if (minus) { minus.disabled = next <= QTY_MIN; }
    if (plus) { plus.disabled = next >= QTY_MAX; }
    var len = Number(unitLength);
    if (isFinite(len) && len > 0) { setText(byId('pack-total-len-' + solidId), formatLen(len * next)); }
    var width = input && input.getAttribute ? Number(input.getAttribute('data-unit-width')) : NaN;
    if (isFinite(width) && width > 0) { setText(byId('pack-total-width-' + solidId), formatLen(width * next)); }
    cancelPendingGCode();
    if (qtyTimers[solidId]) { win.clearTimeout(qtyTimers[solidId]); }
    qtyTimers[solidId] = win.setTimeout(function () {
      delete qtyTimers[solidId];
      var url = '/process/' + encodeURIComponent(pid || processId()) + '/pack?solid_id=' + encodeURIComponent(solidId) +
        '&quantity=' + next + '&stick_index=' + (Number(stickIndex) || 0);
      packRequest('PUT', url).then(function (applied) {
        if (applied) { scheduleCompileCurrentGCode(PACK_COMPILE_DELAY_MS); }
      }).catch(function (err) { capture(err, 'session.adjustPackQuantity'); });
    }, QTY_DEBOUNCE_MS);
    return next;
  }

  var flushStick = 0;
  var flushPid = '';

  function togglePackPart(pid, solidId, checked, stickIndex) {
    var edits = state.ensure('pendingPackPartEdits', function () { return {}; });
    edits[solidId] = Object.assign({}, edits[solidId] || {}, { enabled: !!checked });
    flushStick = Number(stickIndex) || 0;
    flushPid = pid || processId();
    cancelPendingGCode();
    schedulePackPartFlush(PACK_FLUSH_DELAY_MS);
  }

  function schedulePackPartFlush(delayMs) {
    if (flushTimer) { win.clearTimeout(flushTimer); }
    flushTimer = win.setTimeout(function () {
      flushTimer = null;
      flushPendingPackPartEditsNow().catch(function (err) { capture(err, 'session.flushPendingPackPartEdits'); });
    }, typeof delayMs === 'number' ? delayMs : PACK_FLUSH_DELAY_MS);
  }

  // Re-checks the boxes of edits queued while a flush was in flight, since
  // the returned panel shows the state before them.
  function reapplyQueuedEdits(edits) {
    Object.keys(edits).forEach(function (solidId) {
      var box = byId('pack-part-enabled-' + solidId);
      if (box && edits[solidId].enabled !== undefined) { box.checked = !!edits[solidId].enabled; }
    });
  }

  function flushPendingPackPartEditsNow() {
    if (flushTimer) { win.clearTimeout(flushTimer); flushTimer = null; }
    if (flushInFlight) { return flushInFlight; }
    var edits = state.get('pendingPackPartEdits') || {};
    if (!Object.keys(edits).length) { return Promise.resolve(false); }
    state.set('pendingPackPartEdits', {});
    var url = '/process/' + encodeURIComponent(flushPid || processId()) + '/pack?stick_index=' + flushStick;
    flushInFlight = packRequest('PUT', url, { json: packPartsPayload(edits) }).then(function (applied) {
      flushInFlight = null;
      var queued = state.get('pendingPackPartEdits') || {};
      if (Object.keys(queued).length) {
        reapplyQueuedEdits(queued);
        schedulePackPartFlush(PACK_REFLUSH_DELAY_MS);
      } else if (applied) {
        scheduleCompileCurrentGCode(PACK_COMPILE_DELAY_MS);
      }
      return applied;
    }, function (err) {
      flushInFlight = null;
      capture(err, 'session.flushPendingPackPartEditsNow');
      return false;
    });
    return flushInFlight;
  }

  function refreshPackPanelFromServer() {
    return packRequest('GET', processPath('/pack') + '?stick_index=0').catch(function (err) {
      capture(err, 'session.refreshPackPanelFromServer');
      return false;
    });
  }

  function requestChuckSplit(marginDeltaMm) {
    var delta = Math.max(0, Number(marginDeltaMm) || 0);
    return packRequest('PUT', processPath('/pack'), { json: { split_chuck_collision: true, chuck_split_margin_delta_mm: delta } })
      .then(function (applied) { if (applied) { return compileCurrentGCode(); } return false; })
      .catch(function (err) { capture(err, 'session.requestChuckSplit'); return false; });
  }

  // ---- machine ------------------------------------------------------------

  function beginSessionMachineSwitchUI() {
    setText(byId('machine-profile-status'), 'Switching machine…');
    cancelPendingGCode();
    clearGCodePane('Ready', 'Machine changed: generate G-code again.', false);
  }

  function onSessionMachineUpdated(detail) {
    var d = detail || {};
    if (d.machine_id || d.machineId) {
      var ws = byId('workspace');
      if (ws) { ws.setAttribute('data-current-machine-id', d.machine_id || d.machineId); }
    }
    if (d.settings || d.Settings) {
      actions.call('onSessionSettingsUpdated', d);
    } else {
      scheduleCompileCurrentGCode();
    }
  }

  function sessionSetMachineUnits(units) {
    var select = byId('session-machine-select');
    var machineId = select ? select.value : '';
    // The machine dialog's script stores the choice on the machine and
    // switches the page's units.
    return win.toggleMachineUnits(machineId, units, processId());
  }

  function openSessionDialog(id) {
    var d = byId(id);
    if (d && typeof d.showModal === 'function' && !d.open) { d.showModal(); }
  }

  // ---- batch feature edits ------------------------------------------------

  function currentSolid() {
    var solids = state.get('sessionSolids') || [];
    return solids[state.get('currentSolidIndex') || 0] || null;
  }

  function batchCheckboxes() {
    return doc.querySelectorAll ? Array.prototype.slice.call(doc.querySelectorAll('input.feature-batch-select-checkbox[data-feature-id]')) : [];
  }

  // The selection outlives table re-renders (the features script keeps the
  // same set), so the boxes are drawn from it and never read alone.
  function batchSelection() {
    var cur = state.get('batchSelectedFeatureIds');
    if (!cur || typeof cur.has !== 'function' || typeof cur.add !== 'function') { state.set('batchSelectedFeatureIds', new Set()); }
    return state.get('batchSelectedFeatureIds');
  }

  function selectedBatchFeatureIds() {
    var sel = batchSelection();
    batchCheckboxes().forEach(function (b) { if (b.checked) { sel.add(b.getAttribute('data-feature-id')); } });
    return Array.from(sel);
  }

  function syncBatchSelectionUI() {
    var sel = batchSelection();
    var boxes = batchCheckboxes();
    var shown = 0;
    boxes.forEach(function (b) {
      b.checked = sel.has(b.getAttribute('data-feature-id'));
      if (b.checked) { shown += 1; }
    });
    setText(byId('batch-selected-count') || byId('batch-selection-count'), sel.size);
    setText(byId('batch-apply-count'), sel.size);
    // Select all is all the solid's features, loaded as rows or not.
    var all = byId('batch-select-all-checkbox');
    if (all) {
      var solid = currentSolid();
      var features = solid && Array.isArray(solid.features) ? solid.features : null;
      var total = features ? features.length : boxes.length;
      var picked = features ? features.filter(function (f) { return sel.has(String(f.id)); }).length : shown;
      all.checked = total > 0 && picked === total;
      all.indeterminate = picked > 0 && picked < total;
    }
    // A selection answers the prompt to make one; an outcome of Apply stays
    // (the table re-render that Apply starts syncs the selection too).
    if (sel.size > 0 && batchStatusText() === SELECT_FIRST) { batchStatus(''); }
    return sel.size;
  }

  function onBatchFeatureSelectChange(box) {
    var id = box && box.getAttribute ? box.getAttribute('data-feature-id') : '';
    if (!id) { return syncBatchSelectionUI(); }
    if (box.checked) { batchSelection().add(id); } else { batchSelection().delete(id); }
    return syncBatchSelectionUI();
  }

  function batchSelectFeatures(mode) {
    var solid = currentSolid();
    var ids = batchFilterFeatures(solid ? solid.features : [], mode).map(function (f) { return String(f.id); });
    var sel = batchSelection();
    sel.clear();
    ids.forEach(function (id) { sel.add(id); });
    syncBatchSelectionUI();
    return ids;
  }

  function resetBatchOverrideControls() {
    var box = byId('batch-feature-toolbar');
    if (box && box.querySelectorAll) {
      Array.prototype.forEach.call(box.querySelectorAll('.batch-overrides select'), function (el) { el.value = ''; });
    }
    batchStatus('');
  }

  function numberOr(value, fallback) {
    var n = Number(value);
    return value === '' || value === null || value === undefined || !isFinite(n) ? fallback : n;
  }

  // Only the chosen changes go into the request.
  function buildBatchChanges(choices) {
    var c = choices || {};
    var out = {};
    if (c.scribe_mode) { out.scribe_mode = c.scribe_mode; }
    if (c.scribe_target) { out.scribe_target = c.scribe_target; }
    if (c.enabled === true || c.enabled === false) { out.enabled = c.enabled; }
    if (c.lead_in_strategy || c.enable_3d_ramp === true || c.enable_3d_ramp === false) {
      out.lead_in = {};
      if (c.lead_in_strategy) { out.lead_in.strategy = c.lead_in_strategy; }
      if (c.enable_3d_ramp === true || c.enable_3d_ramp === false) { out.lead_in.enable_3d_ramp = c.enable_3d_ramp; }
    }
    if (c.lead_out_strategy || c.early_torch_out === true || c.early_torch_out === false) {
      out.lead_out = {};
      if (c.lead_out_strategy) { out.lead_out.strategy = c.lead_out_strategy; }
      if (c.early_torch_out === true) {
        var d = numberOr(c.early_torch_out_mm, 1.5);
        out.lead_out.early_torch_out_mm = d > 0 ? d : 1.5;
      } else if (c.early_torch_out === false) {
        out.lead_out.early_torch_out_mm = 0;
      }
    }
    if (c.zero_bevel === true || c.zero_bevel === false) { out.zero_bevel = { enabled: c.zero_bevel }; }
    if (c.eccentric === true || c.eccentric === false) {
      var angle = numberOr(c.max_bevel_angle, 30);
      out.eccentric_cutting = {
        enabled: c.eccentric,
        max_bevel_angle: angle >= 5 && angle <= 45 ? angle : 30,
        invert_direction: !!c.invert_direction
      };
      if (c.eccentric && out.zero_bevel === undefined) { out.zero_bevel = { enabled: false }; }
    }
    if (c.corner_loop !== undefined && c.corner_loop !== '' && c.corner_loop !== null) { out.corner_loop = c.corner_loop; }
    return out;
  }

  // The toolbar's ids, with the earlier spellings as fallbacks.
  function readBatchChoices() {
    function el() {
      for (var i = 0; i < arguments.length; i++) { var e = byId(arguments[i]); if (e) { return e; } }
      return null;
    }
    function val() { var e = el.apply(null, arguments); return e ? e.value : ''; }
    function tri() {
      var v = val.apply(null, arguments);
      if (v === 'on' || v === 'true' || v === 'enable') { return true; }
      if (v === 'off' || v === 'false' || v === 'disable') { return false; }
      return undefined;
    }
    var invert = el('batch-eccentric-invert', 'batch-invert-direction');
    return {
      scribe_mode: val('batch-scribe-mode'),
      scribe_target: val('batch-scribe-target'),
      enabled: tri('batch-feature-enabled', 'batch-enabled'),
      lead_in_strategy: val('batch-lead-in-strategy'),
      enable_3d_ramp: tri('batch-3d-ramp'),
      lead_out_strategy: val('batch-lead-out-strategy'),
      early_torch_out: tri('batch-early-torch-out-mode', 'batch-early-torch-out'),
      early_torch_out_mm: val('batch-early-torch-out-mm'),
      zero_bevel: tri('batch-zero-bevel'),
      eccentric: tri('batch-eccentric-bevel', 'batch-eccentric'),
      max_bevel_angle: val('batch-eccentric-angle', 'batch-max-bevel-angle'),
      invert_direction: invert ? (invert.type === 'checkbox' ? !!invert.checked : tri('batch-eccentric-invert', 'batch-invert-direction') === true) : false,
      corner_loop: val('batch-corner-loop')
    };
  }

  // The stock, features and cut preview an edit's reply brings for a solid.
  function mergeSolidReply(solid, reply) {
    if (reply.stock) { solid.stock = Object.assign(solid.stock || {}, reply.stock); }
    if (reply.features) { solid.features = reply.features; }
    if (reply.cut_preview) { solid.cut_preview = reply.cut_preview; }
  }

  var SELECT_FIRST = 'Select features first.';
  function batchStatusEl() { return byId('batch-status-msg') || byId('batch-status'); }
  function batchStatus(text) { setText(batchStatusEl(), text); }
  function batchStatusText() { var el = batchStatusEl(); return el ? el.textContent : ''; }

  function submitBatchFeatureOverrides(payload) {
    var body = Object.assign({}, payload || {});
    if (!body.solid_id) { body.solid_id = state.get('activeSolidId') || ''; }
    cancelPendingGCode();
    return request('PUT', processPath('/features/batch'), { json: body, headers: { Accept: 'application/json' } }).then(function (text) {
      return JSON.parse(text);
    }).then(function (reply) {
      var solids = state.get('sessionSolids') || [];
      var index = resolveSolidIndex(reply.solid_id || body.solid_id, solids);
      if (index >= 0) {
        var solid = solids[index];
        mergeSolidReply(solid, reply);
        if (index === state.get('currentSolidIndex')) {
          actions.call('renderFeaturesTable', solid);
          var visualizer = byId('visualizer-body') || byId('visualizer-box');
          if (typeof reply.visualizer_html === 'string' && visualizer) {
            swapHTML(visualizer, reply.visualizer_html);
          } else {
            actions.call('renderUnwrappedSvg', solid);
          }
        }
      }
      var n = Array.isArray(reply.updated_feature_ids) ? reply.updated_feature_ids.length : (body.feature_ids || []).length;
      batchStatus('✓ Updated ' + n + ' ' + (n === 1 ? 'feature' : 'features'));
      scheduleCompileCurrentGCode();
      return reply;
    }).catch(function (err) {
      batchStatus('Update failed: ' + ((err && err.message) || String(err)));
      capture(err, 'session.submitBatchFeatureOverrides');
      return null;
    });
  }

  function applyBatchFeatureOverrides() {
    var ids = selectedBatchFeatureIds();
    if (!ids.length) { batchStatus(SELECT_FIRST); return Promise.resolve(null); }
    var payload = buildBatchChanges(readBatchChoices());
    payload.feature_ids = ids;
    return submitBatchFeatureOverrides(payload);
  }

  function applyBatchPresetRampAndZeroOverburn() {
    var ids = selectedBatchFeatureIds();
    if (!ids.length) {
      var solid = currentSolid();
      ids = batchFilterFeatures(solid ? solid.features : [], 'all').map(function (f) { return String(f.id); });
    }
    var el = byId('batch-early-torch-out-mm');
    var d = numberOr(el ? el.value : '', 1.5);
    return submitBatchFeatureOverrides({
      feature_ids: ids,
      lead_in: { enable_3d_ramp: true },
      lead_out: { early_torch_out_mm: d > 0 ? d : 1.5 }
    });
  }

  function applyBatchPresetScribeAll() {
    var selected = selectedBatchFeatureIds();
    var solid = currentSolid();
    var scribable = batchFilterFeatures(solid ? solid.features : [], 'scribable').map(function (f) { return String(f.id); });
    var ids = selected.length ? selected.filter(function (id) { return scribable.indexOf(id) >= 0; }) : scribable;
    return submitBatchFeatureOverrides({ feature_ids: ids, scribe_mode: 'mark' });
  }

  // ---- bends --------------------------------------------------------------

  function onBendUpdated(reply, bendIndex, drawerOpen, cutsOpen) {
    var r = reply || {};
    var solids = state.get('sessionSolids') || [];
    var index = r.solid_id ? resolveSolidIndex(r.solid_id, solids) : (state.get('currentSolidIndex') || 0);
    var solid = solids[index];
    if (solid) {
      mergeSolidReply(solid, r);
      if (index === state.get('currentSolidIndex')) { selectActiveSolid(index); }
    }
    actions.call('selectBend', bendIndex, drawerOpen, cutsOpen);
    win.SpindrakeAsync.showSavedToast('Bend saved');
    compileCurrentGCode();
  }

  // ---- uploads from this page ---------------------------------------------

  function pickPrimaryUploadFile(files) {
    var list = Array.prototype.slice.call(files || []);
    for (var i = 0; i < list.length; i++) {
      if (/\.(step|stp|zip)$/i.test(String(list[i] && list[i].name))) { return list[i]; }
    }
    return list[0] || null;
  }

  function updateUploadProgress(loaded, total, name, complete) {
    if (complete) {
      showCenterLoading('Validating CAD Solid', name || '');
      return 100;
    }
    var pct = total > 0 ? Math.min(99, Math.floor(loaded / total * 100)) : 0;
    showCenterLoading('Uploading ' + pct + '%', name || '');
    return pct;
  }

  function handleUploadError(message) {
    hideCenterLoading();
    clearGCodePane('Cleared', message, false);
    capture(new Error(message), 'session.upload');
  }

  function handleUploadSubmit(form) {
    var input = form && form.querySelector ? form.querySelector('input[type="file"]') : null;
    var files = input ? input.files : [];
    if (!files || !files.length) { return false; }
    var primary = pickPrimaryUploadFile(files);
    var data = new win.FormData(form);
    data.delete('file');
    Array.prototype.forEach.call(files, function (f) { data.append('file', f); });
    var xhr = new win.XMLHttpRequest();
    xhr.open('POST', form.getAttribute('action') || '/upload');
    xhr.setRequestHeader('HX-Request', 'true');
    xhr.upload.onprogress = function (e) { updateUploadProgress(e.loaded, e.total, primary && primary.name, false); };
    xhr.upload.onload = function () { updateUploadProgress(1, 1, primary && primary.name, true); };
    xhr.onload = function () {
      if (xhr.status < 200 || xhr.status >= 300) {
        handleUploadError('Upload rejected by server (' + xhr.status + ')');
        return;
      }
      hideCenterLoading();
      var target = byId('center-pane') || byId('workspace');
      if (target && win.htmx) { win.htmx.swap(target, xhr.responseText, { swapStyle: target.id === 'workspace' ? 'outerHTML' : 'innerHTML' }); }
    };
    xhr.onerror = function () { handleUploadError('Network error during file upload'); };
    xhr.onabort = function () { handleUploadError('File upload aborted'); };
    xhr.send(data);
    return true;
  }

  // ---- htmx hooks ---------------------------------------------------------

  var scrollMemo = null;

  function isInside(el, id) {
    var node = el;
    while (node) {
      if (node.id === id) { return true; }
      node = node.parentNode;
    }
    return false;
  }

  // The page's error hook shows refusals where the user acted; the machine
  // switch and the compile have status lines of their own.
  function claimRefusals(hook) {
    hook.handle(function (d, path) { return /\/machine$/.test(path); }, function (text) {
      setText(byId('machine-profile-status'), 'Machine Switch Failed: ' + text);
    });
    hook.handle(function (d, path) { return /\/gcode(\?|$)/.test(path); }, function (text) {
      clearGCodePane('Compilation Unavailable', text, false);
    });
  }

  function onSendError() {
    setText(byId('machine-profile-status'), 'Connection Error');
    var status = byId('gcode-terminal-status');
    if (status) { setText(status, 'Connection Error'); }
  }

  function onBeforeSwap(evt) {
    var target = evt.detail && evt.detail.target;
    if (!target) { return; }
    if (isInside(target, 'session-center') && !isInside(target, 'pack-panel-container')) {
      var center = byId('session-center');
      var table = doc.querySelector ? doc.querySelector('.features-table-scroll') : null;
      scrollMemo = { center: center ? center.scrollTop : 0, table: table ? table.scrollTop : 0 };
    }
  }

  function onAfterSettle() {
    if (!scrollMemo) { return; }
    var center = byId('session-center');
    var table = doc.querySelector ? doc.querySelector('.features-table-scroll') : null;
    if (center) { center.scrollTop = scrollMemo.center; }
    if (table) { table.scrollTop = scrollMemo.table; }
    scrollMemo = null;
  }

  function onAfterRequest(evt) {
    var d = evt.detail || {};
    var target = d.target;
    if (target && target.id === 'gcode-pane' && d.successful) {
      state.set('gcodeCompiled', !byId('gcode-empty-message'));
    }
  }

  // ---- start-up -----------------------------------------------------------

  function moveHeaderControls() {
    var slot = byId('header-machine-slot');
    var tpl = byId('session-header-controls');
    if (!slot || !tpl || !tpl.content) { return; }
    while (slot.firstChild) { slot.removeChild(slot.firstChild); }
    slot.appendChild(tpl.content.cloneNode(true));
    if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(slot); }
  }

  function wirePicker() {
    var search = byId('solid-picker-search');
    var list = byId('solid-picker-list');
    if (!list || !list.querySelectorAll) { return; }
    var items = function () { return Array.prototype.slice.call(list.querySelectorAll('.solid-item')); };
    list.addEventListener('click', function (e) {
      var item = e.target && e.target.closest ? e.target.closest('.solid-item') : null;
      if (item) { selectActiveSolid(Number(item.getAttribute('data-index'))); }
    });
    if (!search) { return; }
    search.addEventListener('input', function () {
      var q = search.value.trim().toLowerCase();
      items().forEach(function (it) {
        var hay = String(it.getAttribute('data-search') || '').toLowerCase();
        it.hidden = !!q && hay.indexOf(q) < 0;
      });
      Array.prototype.forEach.call(list.querySelectorAll('.solid-group'), function (g) {
        g.hidden = !g.querySelector('.solid-item:not([hidden])');
      });
    });
    search.addEventListener('keydown', function (e) {
      var visible = items().filter(function (it) { return !it.hidden; });
      if (e.key === 'Escape') {
        search.value = '';
        items().forEach(function (it) { it.hidden = false; });
        Array.prototype.forEach.call(list.querySelectorAll('.solid-group'), function (g) { g.hidden = false; });
        return;
      }
      if (!visible.length) { return; }
      var at = visible.indexOf(doc.activeElement);
      if (e.key === 'ArrowDown') { e.preventDefault(); visible[Math.min(visible.length - 1, at + 1)].focus(); }
      if (e.key === 'ArrowUp') { e.preventDefault(); visible[Math.max(0, at - 1)].focus(); }
      if (e.key === 'Enter') { e.preventDefault(); selectActiveSolid(Number(visible[Math.max(0, at)].getAttribute('data-index'))); }
    });
  }

  function applyDeepLinks() {
    var params;
    try { params = new win.URL(win.location.href).searchParams; } catch (e) { return; }
    var solid = params.get('solid') || params.get('solid_id');
    if (solid) { selectActiveSolid(solid); }
    if (params.get('flat_zoom') === 'fit') {
      // The nesting panel's script fits the sheet when it shows one.
      state.set('flatSheetFitWanted', true);
      if (actions.has('fitFlatSheetView')) { actions.call('fitFlatSheetView'); }
    }
    if (params.get('compile') === '1') {
      state.set('hasActivatedPackGCode', true);
      compileCurrentGCode(true);
      return;
    }
    if (sessionCfg().isOneShot && !state.get('gcodeCompiled')) {
      if (state.get('needsThicknessPrompt')) { return; }
      if (activeTab() === 'part' && !state.get('hasActivatedPackGCode')) { showMultiPartNestingPrompt(); return; }
      compileCurrentGCode();
    }
  }

  // The viewers come from a module script that may load after this one (on a
  // slow machine, many seconds later); it announces itself when ready.
  function startViewers(ws) {
    var run = function () {
      // A page swapped in meanwhile starts its own viewers.
      if (byId('workspace') !== ws || !byId('session-part-viewer')) { return; }
      var cfg = sessionCfg();
      try {
        actions.call('renderDualSessionViewers', cfg.activeSolid, cfg.selectedIndex, cfg.cadUrl);
      } catch (err) { capture(err, 'session.renderDualSessionViewers'); }
    };
    if (actions.has('renderDualSessionViewers')) {
      run();
    } else if (doc.addEventListener) {
      doc.addEventListener('spindrake:cad-viewer-ready', run, { once: true });
    }
  }

  function stepActiveSolid(step) {
    return selectActiveSolid(Number(state.get('currentSolidIndex') || 0) + Number(step || 0));
  }

  function initSessionPage() {
    var ws = byId('workspace');
    if (!ws || ws.getAttribute('data-controls-ready') === 'true') { return false; }
    ws.setAttribute('data-controls-ready', 'true');
    startViewers(ws);
    // The feature map after the viewers: they begin with a wait on their worker.
    try { actions.call('drawFeatureMap'); } catch (err) { capture(err, 'session.drawFeatureMap'); }
    moveHeaderControls();
    wirePicker();
    initCenterTab();
    applyDeepLinks();
    return true;
  }

  var api = {
    clampPackQuantity: clampPackQuantity,
    batchFilterFeatures: batchFilterFeatures,
    resolveSolidIndex: resolveSolidIndex,
    initialCenterTab: initialCenterTab,
    tabFromQuery: tabFromQuery,
    packPartsPayload: packPartsPayload,
    buildBatchChanges: buildBatchChanges,
    profileLabel: profileLabel,
    initSessionPage: initSessionPage
  };

  win.SpindrakeSessionControls = api;

  // What the page's controls name (session.html, pack_panel.html,
  // gcode_result.html, session_features_pane.html), with the arguments
  // their data attributes give; scripts call them with their own.
  actions.register('switchCenterTab', switchCenterTab, ['tab']);
  actions.register('stepActiveSolid', stepActiveSolid, ['step']);
  actions.register('compileCurrentGCode', compileCurrentGCode, []);
  actions.register('sessionSetMachineUnits', sessionSetMachineUnits, ['unitsChoice']);
  actions.register('batchSelectFeatures', batchSelectFeatures, ['batchSelect']);
  actions.register('selectAllBatchFeatures', function (on) { return batchSelectFeatures(on ? 'all' : 'none'); }, ['@checked']);
  actions.register('onBatchFeatureSelectChange', onBatchFeatureSelectChange, ['@el']);
  actions.register('applyBatchPresetRampAndZeroOverburn', applyBatchPresetRampAndZeroOverburn, []);
  actions.register('applyBatchPresetScribeAll', applyBatchPresetScribeAll, []);
  actions.register('applyBatchFeatureOverrides', applyBatchFeatureOverrides, []);
  actions.register('resetBatchOverrideControls', resetBatchOverrideControls, []);
  actions.register('beginSessionMachineSwitchUI', beginSessionMachineSwitchUI, []);
  actions.register('adjustPackQuantity', adjustPackQuantity, ['processId', 'solidId', 'delta', 'activeStick', 'unitLength']);
  actions.register('togglePackPart', togglePackPart, ['processId', 'solidId', '@checked', 'activeStick']);
  actions.register('inspectSolidFromPack', inspectSolidFromPack, ['solidId']);
  actions.register('cancelPendingGCode', cancelPendingGCode, []);
  actions.register('updateStockCard', updateStockCard);
  actions.register('scheduleCompileCurrentGCode', scheduleCompileCurrentGCode);
  actions.register('cancelPendingPackUpdate', cancelPendingPackUpdate);
  actions.register('clearGCodePane', clearGCodePane);
  actions.register('onSessionMachineUpdated', onSessionMachineUpdated);
  actions.register('openSessionDialog', openSessionDialog);
  actions.register('flushPendingPackPartEditsNow', flushPendingPackPartEditsNow);
  actions.register('schedulePackPartFlush', schedulePackPartFlush);
  actions.register('refreshPackPanelFromServer', refreshPackPanelFromServer);
  actions.register('requestChuckSplit', requestChuckSplit, ['marginMm']);
  actions.register('selectActiveSolid', selectActiveSolid);
  actions.register('initSessionHistoryUrl', initSessionHistoryUrl);
  actions.register('syncCenterTabUrl', syncCenterTabUrl);
  actions.register('showMultiPartNestingPrompt', showMultiPartNestingPrompt);
  actions.register('showCenterLoading', showCenterLoading);
  actions.register('updateUploadProgress', updateUploadProgress);
  actions.register('pickPrimaryUploadFile', pickPrimaryUploadFile);
  actions.register('handleUploadSubmit', handleUploadSubmit);
  actions.register('handleUploadError', handleUploadError);
  actions.register('onBendUpdated', onBendUpdated);
  actions.register('syncBatchSelectionUI', syncBatchSelectionUI);
  actions.register('submitBatchFeatureOverrides', submitBatchFeatureOverrides);
  // The page functions the pop-out windows, the agent tools and the scripts
  // not written this way call on window.
  actions.expose(['compileCurrentGCode', 'scheduleCompileCurrentGCode', 'cancelPendingGCode', 'cancelPendingPackUpdate',
    'clearGCodePane', 'beginSessionMachineSwitchUI', 'onSessionMachineUpdated', 'sessionSetMachineUnits', 'openSessionDialog',
    'adjustPackQuantity', 'togglePackPart', 'flushPendingPackPartEditsNow', 'schedulePackPartFlush',
    'refreshPackPanelFromServer', 'requestChuckSplit', 'switchCenterTab', 'selectActiveSolid', 'inspectSolidFromPack',
    'initSessionHistoryUrl', 'syncCenterTabUrl', 'showMultiPartNestingPrompt', 'showCenterLoading', 'updateUploadProgress',
    'pickPrimaryUploadFile', 'handleUploadSubmit', 'handleUploadError', 'onBendUpdated', 'batchSelectFeatures',
    'onBatchFeatureSelectChange', 'syncBatchSelectionUI', 'resetBatchOverrideControls', 'applyBatchFeatureOverrides',
    'applyBatchPresetRampAndZeroOverburn', 'applyBatchPresetScribeAll', 'submitBatchFeatureOverrides']);

  // One set of page listeners however often the page is swapped in.
  if (doc && !state.get('sessionControlsListeners')) {
    state.set('sessionControlsListeners', true);
    claimRefusals(errorHook);
    doc.addEventListener('htmx:sendError', function () { onSendError(); });
    doc.addEventListener('htmx:beforeSwap', function (e) { try { onBeforeSwap(e); } catch (err) { capture(err, 'session.beforeSwap'); } });
    doc.addEventListener('htmx:afterSettle', function (e) {
      try {
        onAfterSettle(e);
        win.SpindrakeSessionControls.initSessionPage();
      } catch (err) { capture(err, 'session.afterSettle'); }
    });
    doc.addEventListener('htmx:afterRequest', function (e) { try { onAfterRequest(e); } catch (err) { capture(err, 'session.afterRequest'); } });
  }
  if (doc && doc.readyState === 'loading') {
    doc.addEventListener('DOMContentLoaded', function () { win.SpindrakeSessionControls.initSessionPage(); });
  } else if (doc) {
    try { initSessionPage(); } catch (err) { capture(err, 'session.initSessionPage'); }
  }
  return api;
});
