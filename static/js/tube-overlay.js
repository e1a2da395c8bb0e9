// The tube-wrap overlay card of the session page: a DXF or SVG drawing read
// in the browser, wrapped by the engine onto the surface of the active tube
// solid, and cleared again. The chosen file and the controls are kept per
// session and solid for the life of the page, so a workspace swap (another
// solid, a settings save, the reload after an overlay) does not lose them.
// Offsets travel in millimetres; the card shows them in the page's units.
//
// Loaded as a plain script it installs itself on the window; under node the
// file exports its factory so its logic can be tested.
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
  var CHUNK_BYTES = 32768;
  // The overlay request is refused above 16 MiB; Base64 makes a file a
  // third larger, and the other fields need a little room.
  var MAX_FILE_BYTES = 12 * 1024 * 1024 - 4096;
  var MM_PER_INCH = 25.4;
  var DEFAULT_CONTROLS = {
    scale_mode: 'literal_1_to_1',
    process_mode: 'auto',
    offset_x_mm: 0,
    center_axial: true,
    angle_a_deg: 0,
    swap_xy: false
  };

  var state = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var errorHook = win.Spindrake.errorHook;
  var capture = win.Spindrake.capture;

  // One cache for the page, whichever load of this script made it.
  var cache = state.ensure('tubeOverlayFileCache', function () { return {}; });

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  // ---- what the page is showing ------------------------------------------

  function nonEmpty(v) { return v !== undefined && v !== null && String(v) !== '' ? String(v) : ''; }

  function processId() {
    var m = win.location && /^\/process\/([^/]+)/.exec(win.location.pathname || '');
    return nonEmpty(state.processId()) || nonEmpty((state.get('sessionCfg') || {}).processId) ||
      (m ? decodeURIComponent(m[1]) : '');
  }

  function solidId() {
    if (nonEmpty(state.get('activeSolidId'))) { return String(state.get('activeSolidId')); }
    var solids = state.get('sessionSolids');
    if (Array.isArray(solids) && solids.length) {
      var i = Number(state.get('currentSolidIndex'));
      var s = Number.isInteger(i) && i >= 0 && i < solids.length ? solids[i] : solids[0];
      if (s && nonEmpty(s.id)) { return String(s.id); }
    }
    var active = (state.get('sessionCfg') || {}).activeSolid;
    if (active && nonEmpty(active.id)) { return String(active.id); }
    var input = byId('cut-form-solid-id') || byId('solid-id-input');
    return (input && nonEmpty(input.value)) || 'solid_1';
  }

  function cacheKey(pid, sid) { return pid + ':' + sid; }
  function currentKey() { return cacheKey(processId(), solidId()); }

  function entryFor(key) {
    if (!cache[key]) { cache[key] = { filename: '', base64: '', controls: null, panelOpen: false }; }
    return cache[key];
  }

  // ---- units --------------------------------------------------------------

  function displayUnits() {
    var U = win.SpindrakeUnits;
    if (U && typeof U.getActiveUnits === 'function') { return U.getActiveUnits() === 'in' ? 'in' : 'mm'; }
    return win.activeUnits === 'in' ? 'in' : 'mm';
  }

  function displayToMm(value, units) {
    var U = win.SpindrakeUnits;
    if (U && typeof U.displayToMm === 'function') { return Number(U.displayToMm(value, units)); }
    return units === 'in' ? Number(value) * MM_PER_INCH : Number(value);
  }

  // The offset as the card shows it: 3 decimals in inches, 2 in millimetres.
  function formatOffset(mm, units) {
    var v = Number(mm);
    if (!isFinite(v)) { v = 0; }
    return units === 'in' ? (v / MM_PER_INCH).toFixed(3) : v.toFixed(2);
  }

  // ---- the file -------------------------------------------------------------

  // Standard Base64 of the bytes, built a chunk at a time so that a large
  // drawing never becomes one huge argument list.
  function bytesToBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += CHUNK_BYTES) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK_BYTES)));
    }
    return win.btoa(parts.join(''));
  }

  function readFileBytes(file) {
    if (typeof file.arrayBuffer === 'function') {
      return file.arrayBuffer().then(function (buf) { return new Uint8Array(buf); });
    }
    return new Promise(function (resolve, reject) {
      var reader = new win.FileReader();
      reader.onload = function () { resolve(new Uint8Array(reader.result)); };
      reader.onerror = function () { reject(reader.error || new Error('the file could not be read')); };
      reader.readAsArrayBuffer(file);
    });
  }

  // ---- the controls ---------------------------------------------------------

  function checked(id, fallback) {
    var el = byId(id);
    return el ? !!el.checked : fallback;
  }

  function selected(id, fallback) {
    var el = byId(id);
    return el && el.value ? String(el.value) : fallback;
  }

  // A number field: its value, the default when blank, or NaN when the
  // browser holds text in it that is no number.
  function numberField(el, fallback) {
    if (!el) { return fallback; }
    if (el.validity && el.validity.badInput) { return NaN; }
    var t = String(el.value === undefined || el.value === null ? '' : el.value).trim();
    return t === '' ? fallback : Number(t);
  }

  function readControls() {
    var offset = byId('tube-overlay-offset-x');
    var mm = offset ? Number(offset.getAttribute('data-canonical-mm')) : 0;
    return {
      scale_mode: selected('tube-overlay-scale-mode', DEFAULT_CONTROLS.scale_mode),
      process_mode: selected('tube-overlay-process-mode', DEFAULT_CONTROLS.process_mode),
      offset_x_mm: isFinite(mm) ? mm : 0,
      center_axial: checked('tube-overlay-center-x', DEFAULT_CONTROLS.center_axial),
      angle_a_deg: numberField(byId('tube-overlay-angle-a'), 0),
      swap_xy: checked('tube-overlay-swap-xy', DEFAULT_CONTROLS.swap_xy)
    };
  }

  function saveControls() {
    if (!byId('tube-wrap-overlay-card')) { return null; }
    var controls = readControls();
    entryFor(currentKey()).controls = controls;
    return controls;
  }

  // The overlay request's body (lengths in mm).
  function buildApplyBody(sid, entry, controls) {
    var c = Object.assign({}, DEFAULT_CONTROLS, controls || {});
    return {
      solid_id: sid,
      filename: entry.filename,
      file_data_base64: entry.base64,
      scale_mode: c.scale_mode,
      process_mode: c.process_mode,
      offset_x_mm: c.offset_x_mm,
      center_axial: !!c.center_axial,
      angle_a_deg: c.angle_a_deg,
      swap_xy: !!c.swap_xy
    };
  }

  // ---- the card -------------------------------------------------------------

  // The last status line is kept on the page, so that it shows again once
  // the workspace it was written in has been swapped for a fresh one.
  function setStatus(text, kind) {
    var s = { key: currentKey(), text: text, kind: kind || '' };
    state.set('tubeOverlayLastStatus', s);
    showStatus(s);
  }

  function showStatus(s) {
    var el = byId('tube-overlay-status');
    if (!el) { return; }
    el.textContent = s ? s.text : '';
    el.classList.add('tube-wrap-status');
    el.classList.remove('is-ok');
    el.classList.remove('is-error');
    if (s && s.kind) { el.classList.add(s.kind === 'ok' ? 'is-ok' : 'is-error'); }
  }

  function setBusy(busy) {
    ['btn-apply-tube-overlay', 'btn-clear-tube-overlay'].forEach(function (id) {
      var b = byId(id);
      if (b) { b.disabled = !!busy; }
    });
  }

  // The apply button looks primary once there is a file to apply.
  function markApplyReady(ready) {
    var b = byId('btn-apply-tube-overlay');
    if (!b) { return; }
    if (ready) { b.classList.add('is-primary'); } else { b.classList.remove('is-primary'); }
  }

  function showPanel(open) {
    var card = byId('tube-wrap-overlay-card');
    var btn = byId('btn-toggle-tube-overlay');
    if (card) { card.hidden = !open; }
    if (btn) {
      if (open) { btn.classList.add('is-active'); } else { btn.classList.remove('is-active'); }
      btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
  }

  function showOffset(mm) {
    var offset = byId('tube-overlay-offset-x');
    if (!offset) { return; }
    offset.setAttribute('data-canonical-mm', String(mm));
    offset.value = formatOffset(mm, displayUnits());
  }

  // ---- page functions -------------------------------------------------------

  function onTubeOverlayFileSelected(input) {
    var file = input && input.files && input.files[0];
    if (!file) { return Promise.resolve(null); }
    var key = currentKey();
    if (file.size > MAX_FILE_BYTES) {
      setStatus('The drawing is larger than 12 MB; choose a smaller file', 'error');
      return Promise.resolve(null);
    }
    setStatus('', '');
    return readFileBytes(file).then(function (bytes) {
      var entry = entryFor(key);
      entry.filename = String(file.name || '');
      entry.base64 = bytesToBase64(bytes);
      if (key === currentKey()) {
        var label = byId('tube-overlay-filename');
        if (label) { label.textContent = entry.filename; }
        markApplyReady(true);
      }
      return entry;
    }).catch(function (err) {
      setStatus('The file could not be read: ' + ((err && err.message) || String(err)), 'error');
      capture(err, 'tubeOverlay.readFile');
      return null;
    });
  }

  function onTubeOverlayCenterToggle(checkbox) {
    var offset = byId('tube-overlay-offset-x');
    if (offset) { offset.disabled = !!(checkbox && checkbox.checked); }
    saveControls();
  }

  function onTubeOverlayOffsetInput(input) {
    if (!input) { return; }
    var v = numberField(input, 0);
    if (isFinite(v)) {
      input.setAttribute('data-canonical-mm', String(displayToMm(v, displayUnits())));
    }
    saveControls();
  }

  function toggleTubeOverlayPanel(open) {
    var card = byId('tube-wrap-overlay-card');
    if (!card) { return false; }
    var show = open === undefined || open === null ? !!card.hidden : !!open;
    showPanel(show);
    entryFor(currentKey()).panelOpen = show;
    return show;
  }

  function restoreTubeOverlayState() {
    if (!byId('tube-wrap-overlay-card')) { return; }
    var key = currentKey();
    var entry = cache[key] || null;
    var c = Object.assign({}, DEFAULT_CONTROLS, (entry && entry.controls) || {});
    var label = byId('tube-overlay-filename');
    if (label) { label.textContent = entry && entry.filename ? entry.filename : 'No file selected'; }
    var scale = byId('tube-overlay-scale-mode');
    if (scale) { scale.value = c.scale_mode; }
    var mode = byId('tube-overlay-process-mode');
    if (mode) { mode.value = c.process_mode; }
    var center = byId('tube-overlay-center-x');
    if (center) { center.checked = !!c.center_axial; }
    var swap = byId('tube-overlay-swap-xy');
    if (swap) { swap.checked = !!c.swap_xy; }
    var angle = byId('tube-overlay-angle-a');
    if (angle) { angle.value = isFinite(c.angle_a_deg) ? String(c.angle_a_deg) : '0'; }
    showOffset(c.offset_x_mm);
    var offset = byId('tube-overlay-offset-x');
    if (offset) { offset.disabled = !!c.center_axial; }
    showPanel(!!(entry && entry.panelOpen));
    markApplyReady(!!(entry && entry.base64));
    setBusy(false);
    var last = state.get('tubeOverlayLastStatus');
    showStatus(last && last.key === key ? last : null);
  }

  // The reply's text, else its status, as the failure a user reads.
  function failureText(status, text) { return errorHook.messageOf(text, status); }

  // Sends one overlay request; on success reloads the workspace with the
  // engine's new detail. Refusals show as the status line; failures that are
  // not the server's answer are also reported.
  function send(method, url, init, texts, pid, sid, action) {
    setBusy(true);
    setStatus(texts.busy, '');
    var opts = Object.assign({ method: method, credentials: 'same-origin' }, init);
    return errorHook.request(url, opts).then(function (res) {
      return res.text().then(function (text) { return text.trim() ? JSON.parse(text) : {}; });
    }).then(function (detail) {
      setStatus(texts.done, 'ok');
      return afterSuccess(detail, pid, sid);
    }).catch(function (err) {
      setStatus((err && err.message) || String(err), 'error');
      if (!(err && err.refused)) { capture(err, action); }
      return null;
    }).then(function (out) {
      setBusy(false);
      return out;
    });
  }

  function afterSuccess(detail, pid, sid) {
    var solids = detail && (detail.solids || detail.Solids);
    if (Array.isArray(solids)) { state.set('sessionSolids', solids); }
    if (win.htmx && typeof win.htmx.ajax === 'function') {
      var url = '/process/' + encodeURIComponent(pid) + '?solid_id=' + encodeURIComponent(sid);
      return Promise.resolve(win.htmx.ajax('GET', url, { target: '#workspace', swap: 'outerHTML' })).then(function () {
        restoreTubeOverlayState();
        return detail;
      });
    }
    var list = Array.isArray(solids) ? solids : [];
    var solid = list.filter(function (s) { return s && String(s.id) === sid; })[0] || list[0] || null;
    if (solid && actions.has('refreshSynthesizedFlatViewer')) { actions.call('refreshSynthesizedFlatViewer', solid, list); }
    if (solid) { actions.call('renderFeaturesTable', solid, pid); }
    actions.call('compileCurrentGCode');
    return detail;
  }

  function applyTubeOverlay() {
    var pid = processId();
    var sid = solidId();
    var entry = cache[cacheKey(pid, sid)];
    if (!entry || !entry.base64) {
      setStatus('Choose a .dxf or .svg file first', 'error');
      return Promise.resolve(null);
    }
    var controls = saveControls() || entry.controls;
    if (controls && !isFinite(controls.angle_a_deg)) {
      setStatus('Clock angle A must be a number of degrees', 'error');
      return Promise.resolve(null);
    }
    if (!(controls && controls.center_axial) && !isFinite(numberField(byId('tube-overlay-offset-x'), 0))) {
      setStatus('Axial offset must be a number', 'error');
      return Promise.resolve(null);
    }
    return send('POST', '/process/' + encodeURIComponent(pid) + '/wrap-overlay', {
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify(buildApplyBody(sid, entry, controls))
    }, { busy: 'Applying DXF / SVG overlay...', done: 'Wrapped!' }, pid, sid, 'tubeOverlay.apply');
  }

  function clearTubeOverlay() {
    var pid = processId();
    var sid = solidId();
    return send('DELETE', '/process/' + encodeURIComponent(pid) + '/wrap-overlay?solid_id=' + encodeURIComponent(sid), {
      headers: { Accept: 'application/json' }
    }, { busy: 'Clearing overlay...', done: 'Overlay cleared' }, pid, sid, 'tubeOverlay.clear');
  }

  var api = {
    cacheKey: cacheKey,
    processId: processId,
    solidId: solidId,
    formatOffset: formatOffset,
    displayToMm: displayToMm,
    bytesToBase64: bytesToBase64,
    buildApplyBody: buildApplyBody,
    failureText: failureText,
    cache: cache
  };
  win.SpindrakeTubeOverlay = api;

  // What the card's controls name (tube_overlay_card.html).
  actions.register('onTubeOverlayFileSelected', onTubeOverlayFileSelected, ['@el']);
  actions.register('onTubeOverlayCenterToggle', onTubeOverlayCenterToggle, ['@el']);
  actions.register('onTubeOverlayOffsetInput', onTubeOverlayOffsetInput, ['@el']);
  actions.register('toggleTubeOverlayPanel', toggleTubeOverlayPanel, []);
  actions.register('applyTubeOverlay', applyTubeOverlay, []);
  actions.register('clearTubeOverlay', clearTubeOverlay, []);
  actions.register('restoreTubeOverlayState', restoreTubeOverlayState);
  actions.expose(['onTubeOverlayFileSelected', 'onTubeOverlayCenterToggle', 'onTubeOverlayOffsetInput', 'toggleTubeOverlayPanel',
    'restoreTubeOverlayState', 'applyTubeOverlay', 'clearTubeOverlay']);

  // Listeners once per page, though the session page loads this script
  // again with every workspace it swaps in; they call the newest functions.
  if (!state.get('tubeOverlayListeners') && doc && typeof doc.addEventListener === 'function') {
    state.set('tubeOverlayListeners', true);
    var guarded = function (action, fn) {
      return function (e) {
        try { fn(e); } catch (err) { capture(err, action); }
      };
    };
    doc.addEventListener('change', guarded('tubeOverlay.change', function (e) {
      var id = e && e.target && e.target.id ? String(e.target.id) : '';
      if (id.indexOf('tube-overlay-') === 0 && id !== 'tube-overlay-file') { saveControls(); }
    }));
    // Again once the swap has settled: htmx puts back the attributes the
    // new markup came with, classes of the status line among them.
    doc.addEventListener('htmx:afterSwap', guarded('tubeOverlay.afterSwap', function () { actions.call('restoreTubeOverlayState'); }));
    doc.addEventListener('htmx:afterSettle', guarded('tubeOverlay.afterSettle', function () { actions.call('restoreTubeOverlayState'); }));
    doc.addEventListener('DOMContentLoaded', guarded('tubeOverlay.ready', function () { actions.call('restoreTubeOverlayState'); }));
    if (typeof win.addEventListener === 'function') {
      win.addEventListener('spindrake:units-changed', guarded('tubeOverlay.unitsChanged', function () {
        var offset = byId('tube-overlay-offset-x');
        if (offset) { showOffset(Number(offset.getAttribute('data-canonical-mm')) || 0); }
      }));
    }
  }
  try { restoreTubeOverlayState(); } catch (err) { capture(err, 'tubeOverlay.restore'); }
  return api;
});
