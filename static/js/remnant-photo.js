// SpindrakeRemnantPhoto: the remnant photo tool. The user photographs an
// offcut lying on the table with four reference markers; the photo is
// downscaled and turned grey here, the four corners found or placed by hand,
// and the engine traces the usable outline and the holes already cut in it.
// Applying sends that outline to the flat nest as its sheet boundary and
// voids.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so the pure parts can be tested against a stub
// window.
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
  var page = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var WORK_LIMIT_PX = 1024;
  var MM_PER_INCH = 25.4;
  var MM2_PER_IN2 = 645.16;
  var DEFAULT_SPAN_W_MM = 600;
  var DEFAULT_SPAN_H_MM = 400;
  var DEFAULT_MARGIN_MM = 6.0;
  var DEFAULT_MIN_VOID_AREA_MM2 = 100.0;
  var DEFAULT_SIMPLIFY_MM = 1.0;
  var PREVIEW_WIDTH_PX = 800;
  var PREVIEW_MIN_HEIGHT_PX = 300;
  var PREVIEW_MARGIN_PX = 24;
  var LABELS = ['TL', 'TR', 'BR', 'BL'];

  var state = {
    image: null,
    grey: null,
    width: 0,
    height: 0,
    corners: [],
    autoFiducials: false,
    dragging: -1,
    result: null,
    tab: 'photo',
    applied: null
  };

  // ---- errors -------------------------------------------------------------

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'remnantPhoto.' + action, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('[SpindrakeRemnantPhoto]', action, err);
    }
  }

  // ---- pure helpers --------------------------------------------------------

  function toBtoa() { return win.btoa || (typeof btoa === 'function' ? btoa : null); }
  function toAtob() { return win.atob || (typeof atob === 'function' ? atob : null); }

  function uint8ToBase64(bytes) {
    var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || []);
    var CHUNK = 0x8000;
    var parts = [];
    for (var i = 0; i < u8.length; i += CHUNK) {
      parts.push(String.fromCharCode.apply(null, u8.subarray(i, i + CHUNK)));
    }
    return toBtoa()(parts.join(''));
  }

  function base64ToUint8(text) {
    var bin = toAtob()(String(text || ''));
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) { out[i] = bin.charCodeAt(i); }
    return out;
  }

  // RGBA pixels to one grey byte each.
  function computeGrayscale(rgba, width, height) {
    var n = Math.max(0, Math.floor(width) * Math.floor(height));
    var out = new Uint8Array(n);
    for (var i = 0; i < n; i++) {
      var o = i * 4;
      out[i] = Math.round(0.299 * rgba[o] + 0.587 * rgba[o + 1] + 0.114 * rgba[o + 2]);
    }
    return out;
  }

  function calculateDownscale(width, height, limit) {
    var max = limit > 0 ? limit : WORK_LIMIT_PX;
    var w = Number(width) || 0;
    var h = Number(height) || 0;
    if (w <= max && h <= max) {
      return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) };
    }
    if (w >= h) {
      return { width: max, height: Math.max(1, Math.round(h * max / w)) };
    }
    return { width: Math.max(1, Math.round(w * max / h)), height: max };
  }

  // TL, TR, BR, BL.
  function orderCorners(points) {
    var pts = (points || []).map(function (p) { return { x: Number(p.x), y: Number(p.y) }; });
    if (pts.length !== 4) { return pts; }
    var bySum = pts.slice().sort(function (a, b) { return (a.x + a.y) - (b.x + b.y); });
    var tl = bySum[0];
    var br = bySum[3];
    var rest = [bySum[1], bySum[2]].sort(function (a, b) { return (b.x - b.y) - (a.x - a.y); });
    return [tl, rest[0], br, rest[1]];
  }

  function getDefaultCorners(width, height) {
    var w = Number(width) || 0;
    var h = Number(height) || 0;
    return [
      { x: w * 0.1, y: h * 0.1 }, { x: w * 0.9, y: h * 0.1 },
      { x: w * 0.9, y: h * 0.9 }, { x: w * 0.1, y: h * 0.9 }
    ];
  }

  function detectOrFallbackFiducials(grey, width, height) {
    var module = win.SpindrakeNesterWasm;
    if (module && typeof module.detectFiducials === 'function') {
      try {
        var found = module.detectFiducials(grey, width, height);
        if (Array.isArray(found) && found.length === 4) {
          return { corners: orderCorners(found), auto: true };
        }
      } catch (err) { capture(err, 'detectFiducials'); }
    }
    return { corners: getDefaultCorners(width, height), auto: false };
  }

  function num(v) {
    if (v === null || v === undefined || String(v).trim() === '') { return NaN; }
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  function positiveOr(v, fallback) { var n = num(v); return n > 0 ? n : fallback; }
  function notNegativeOr(v, fallback) { var n = num(v); return n >= 0 ? n : fallback; }

  // o: grey, width, height, corners, autoFiducials, spanWidthMm,
  // spanHeightMm, otsu, manualLevel, steelIsBright, edgeMarginMm,
  // voidMarginMm, minVoidAreaMm2, simplifyEpsilonMm.
  function buildPhotoRemnantPayload(o) {
    var corners = [];
    (o.corners || []).forEach(function (c) { corners.push(Number(c.x), Number(c.y)); });
    var level = Math.round(num(o.manualLevel));
    return {
      gray_base64: uint8ToBase64(o.grey),
      width: Math.round(o.width),
      height: Math.round(o.height),
      auto_fiducials: !!o.autoFiducials,
      manual_corners_px: corners,
      span_width_mm: positiveOr(o.spanWidthMm, DEFAULT_SPAN_W_MM),
      span_height_mm: positiveOr(o.spanHeightMm, DEFAULT_SPAN_H_MM),
      manual_threshold: o.otsu ? -1 : (isFinite(level) ? Math.min(255, Math.max(0, level)) : 128),
      steel_is_bright: !!o.steelIsBright,
      edge_margin_mm: notNegativeOr(o.edgeMarginMm, DEFAULT_MARGIN_MM),
      void_margin_mm: notNegativeOr(o.voidMarginMm, DEFAULT_MARGIN_MM),
      min_void_area_mm2: notNegativeOr(o.minVoidAreaMm2, DEFAULT_MIN_VOID_AREA_MM2),
      simplify_epsilon_mm: positiveOr(o.simplifyEpsilonMm, DEFAULT_SIMPLIFY_MM),
      px_per_mm: 1.0
    };
  }

  function buildApplyRemnantPayload(result) {
    var r = result || {};
    return {
      sheet_boundary: Array.isArray(r.sheet_boundary) ? r.sheet_boundary : [],
      sheet_voids: Array.isArray(r.sheet_voids) ? r.sheet_voids : []
    };
  }

  function buildClearRemnantPayload() { return { sheet_boundary: [], sheet_voids: [] }; }

  function isImperial(u) { return String(u || '').toLowerCase() === 'in'; }

  function formatArea(mm2, u) {
    var a = Number(mm2) || 0;
    return isImperial(u) ? (a / MM2_PER_IN2).toFixed(1) + ' in²' : (a / 100).toFixed(1) + ' cm²';
  }

  function formatDimensions(widthMm, heightMm, u) {
    var w = Number(widthMm) || 0;
    var h = Number(heightMm) || 0;
    if (isImperial(u)) { return (w / MM_PER_INCH).toFixed(1) + ' × ' + (h / MM_PER_INCH).toFixed(1) + ' in'; }
    return w.toFixed(1) + ' × ' + h.toFixed(1) + ' mm';
  }

  function getState() { return state; }

  // ---- page plumbing -------------------------------------------------------

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function units() {
    var U = win.SpindrakeUnits;
    return U && typeof U.getActiveUnits === 'function' ? U.getActiveUnits() : 'mm';
  }

  function setText(id, text) { var el = byId(id); if (el) { el.textContent = text; } }

  function feedback(message, kind, detail) {
    var el = byId('remnant-feedback');
    if (!el) { return; }
    el.textContent = message || '';
    el.classList.toggle('is-error', kind === 'error');
    el.classList.toggle('is-ok', kind === 'ok');
    if (detail) {
      var d = doc.createElement('span');
      d.className = 'remnant-feedback-detail';
      d.textContent = detail;
      el.appendChild(d);
    }
  }

  function setStatus(text, kind) {
    var el = byId('remnant-photo-status');
    if (!el) { return; }
    el.textContent = text;
    el.classList.toggle('is-auto', kind === 'auto');
    el.classList.toggle('is-manual', kind === 'manual');
  }

  function modal() { return byId('remnant-photo-modal'); }

  function processId() {
    var ws = byId('workspace');
    var wrap = byId('flat-sheet-svg-wrap');
    return (ws && ws.getAttribute('data-process-id')) || (wrap && wrap.getAttribute('data-process-id')) ||
      page.processId();
  }

  function stickIndex() {
    var wrap = byId('flat-sheet-svg-wrap');
    var n = wrap ? Number(wrap.getAttribute('data-stick-index')) : 0;
    return isFinite(n) ? n : 0;
  }

  function postJSON(url, body) {
    return win.fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body)
    });
  }

  // The reason a refused request gives, for the line under the feedback.
  function reasonOf(res) {
    return res.text().then(function (text) {
      var A = win.SpindrakeAsync;
      var why = A && typeof A.replyErrorText === 'function' ? A.replyErrorText(text, res.status) : String(text || '').trim();
      return why.slice(0, 300);
    }, function () { return ''; });
  }

  function refreshPackPanel() {
    var pid = processId();
    var url = '/process/' + encodeURIComponent(pid) + '/pack?stick_index=' + stickIndex();
    if (win.htmx && typeof win.htmx.ajax === 'function') {
      return win.htmx.ajax('GET', url, { target: '#pack-panel-container', swap: 'innerHTML' });
    }
    return Promise.resolve();
  }

  // ---- dialog --------------------------------------------------------------

  function unitLabel() { return isImperial(units()) ? 'in' : 'mm'; }

  function openRemnantPhotoModal() {
    var m = modal();
    if (!m) { return; }
    var imperial = isImperial(units());
    var sw = byId('remnant-span-width');
    var sh = byId('remnant-span-height');
    if (sw && sh && num(sw.value) === DEFAULT_SPAN_W_MM && num(sh.value) === DEFAULT_SPAN_H_MM) {
      var len = doc.querySelector('#pack-panel input[name="stock_tube_length"]');
      var wid = doc.querySelector('#pack-panel input[name="sheet_width"]');
      var l = len ? num(len.value) : NaN;
      var w = wid ? num(wid.value) : NaN;
      if (l > 0 && w > 0) {
        sw.value = String(l);
        sh.value = String(w);
      } else {
        sw.value = imperial ? '24' : '600';
        sh.value = imperial ? '16' : '400';
      }
    }
    Array.prototype.forEach.call(m.querySelectorAll('[data-remnant-unit]'), function (el) { el.textContent = unitLabel(); });
    m.classList.add('active', 'open');
    if (typeof m.showModal === 'function') {
      if (!m.open) { m.showModal(); }
    } else {
      m.setAttribute('open', '');
    }
  }

  function closeRemnantPhotoModal() {
    var m = modal();
    if (!m) { return; }
    m.classList.remove('active', 'open');
    if (typeof m.close === 'function' && m.open) { m.close(); } else { m.removeAttribute('open'); }
  }

  function switchRemnantTab(tab) {
    var preview = tab === 'preview' && !!state.result;
    state.tab = preview ? 'preview' : 'photo';
    var photoCanvas = byId('remnant-photo-canvas');
    var previewCanvas = byId('remnant-preview-canvas');
    var placeholder = byId('remnant-photo-placeholder');
    if (photoCanvas) { photoCanvas.hidden = preview || !state.image; }
    if (previewCanvas) { previewCanvas.hidden = !preview; }
    if (placeholder) { placeholder.hidden = preview || !!state.image; }
    var tp = byId('remnant-tab-photo');
    var tv = byId('remnant-tab-preview');
    if (tp) { tp.setAttribute('aria-selected', preview ? 'false' : 'true'); }
    if (tv) {
      tv.setAttribute('aria-selected', preview ? 'true' : 'false');
      tv.disabled = !state.result;
    }
    if (preview) { drawPreview(); } else { drawPhoto(); }
  }

  function toggleRemnantOtsu(checked) {
    var row = byId('remnant-manual-level-row');
    if (row) { row.hidden = !!checked; }
  }

  // ---- photo ---------------------------------------------------------------

  function dropResult() {
    state.result = null;
    var results = byId('remnant-results');
    if (results) { results.hidden = true; }
    var apply = byId('remnant-apply-btn');
    if (apply) { apply.disabled = true; }
    var tv = byId('remnant-tab-preview');
    if (tv) { tv.disabled = true; }
  }

  function loadImage(img) {
    var size = calculateDownscale(img.naturalWidth || img.width, img.naturalHeight || img.height, WORK_LIMIT_PX);
    var canvas = byId('remnant-photo-canvas');
    if (!canvas) { return; }
    canvas.width = size.width;
    canvas.height = size.height;
    var ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0, size.width, size.height);
    var pixels = ctx.getImageData(0, 0, size.width, size.height).data;
    state.image = img;
    state.width = size.width;
    state.height = size.height;
    state.grey = computeGrayscale(pixels, size.width, size.height);
    var found = detectOrFallbackFiducials(state.grey, size.width, size.height);
    state.corners = found.corners;
    state.autoFiducials = found.auto;
    state.dragging = -1;
    setStatus(found.auto ? '4 Fiducials Detected (WASM)' : 'Manual Quad (Drag 4 Pins)', found.auto ? 'auto' : 'manual');
    setText('remnant-photo-size', size.width + ' × ' + size.height + ' px');
    dropResult();
    var extract = byId('remnant-extract-btn');
    if (extract) { extract.disabled = false; }
    feedback('');
    switchRemnantTab('photo');
  }

  function handleRemnantFilePicked(input) {
    var file = input && input.files && input.files[0];
    if (!file) { return; }
    var reader = new win.FileReader();
    reader.onerror = function () {
      capture(reader.error || new Error('read failed'), 'readFile');
      feedback('Failed to read selected file.', 'error');
    };
    reader.onload = function () {
      var img = new win.Image();
      img.onload = function () {
        try { loadImage(img); } catch (err) {
          capture(err, 'loadImage');
          feedback('Failed to load image file.', 'error');
        }
      };
      img.onerror = function () { feedback('Failed to load image file.', 'error'); };
      img.src = String(reader.result || '');
    };
    try { reader.readAsDataURL(file); } catch (err) {
      capture(err, 'readFile');
      feedback('Failed to read selected file.', 'error');
    }
  }

  // Shows a canvas whole inside its stage, in proportion; the pins are
  // found through the same on-screen box.
  function fitCanvas(canvas) {
    var stage = canvas && canvas.parentElement;
    if (!stage || !(stage.clientWidth > 0) || !(canvas.width > 0) || !(canvas.height > 0)) { return; }
    var maxH = Math.max(240, 0.62 * (win.innerHeight || 800));
    var s = Math.min(stage.clientWidth / canvas.width, maxH / canvas.height);
    canvas.style.width = Math.floor(canvas.width * s) + 'px';
    canvas.style.height = Math.floor(canvas.height * s) + 'px';
  }

  function drawPhoto() {
    var canvas = byId('remnant-photo-canvas');
    if (!canvas || !state.image || state.tab !== 'photo') { return; }
    fitCanvas(canvas);
    var ctx = canvas.getContext('2d');
    var w = state.width;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(state.image, 0, 0, canvas.width, canvas.height);
    var c = state.corners;
    if (c.length !== 4) { return; }
    ctx.beginPath();
    ctx.moveTo(c[0].x, c[0].y);
    for (var i = 1; i < 4; i++) { ctx.lineTo(c[i].x, c[i].y); }
    ctx.closePath();
    ctx.fillStyle = 'rgba(59, 130, 246, 0.18)';
    ctx.fill();
    ctx.lineWidth = Math.max(2, Math.round(w / 350));
    ctx.strokeStyle = state.autoFiducials ? '#16a34a' : '#2563eb';
    ctx.stroke();
    var r = Math.max(12, Math.round(w / 55));
    ctx.font = 'bold ' + Math.round(r * 0.8) + 'px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    c.forEach(function (p, k) {
      ctx.beginPath();
      ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
      ctx.fillStyle = k === state.dragging ? '#f59e0b' : (state.autoFiducials ? '#16a34a' : '#2563eb');
      ctx.fill();
      ctx.lineWidth = 2;
      ctx.strokeStyle = '#ffffff';
      ctx.stroke();
      ctx.fillStyle = '#ffffff';
      ctx.fillText(LABELS[k], p.x, p.y);
    });
  }

  function canvasPoint(canvas, evt) {
    var rect = canvas.getBoundingClientRect();
    var sx = rect.width > 0 ? canvas.width / rect.width : 1;
    var sy = rect.height > 0 ? canvas.height / rect.height : 1;
    return { x: (evt.clientX - rect.left) * sx, y: (evt.clientY - rect.top) * sy };
  }

  function bindPhotoCanvas() {
    var canvas = byId('remnant-photo-canvas');
    if (!canvas || canvas.__remnantBound) { return; }
    canvas.__remnantBound = true;
    canvas.addEventListener('pointerdown', function (evt) {
      try {
        if (!state.image || state.corners.length !== 4) { return; }
        var p = canvasPoint(canvas, evt);
        var reach = Math.max(26, canvas.width * 0.04);
        var best = -1;
        var bestD = Infinity;
        state.corners.forEach(function (c, k) {
          var d = Math.hypot(c.x - p.x, c.y - p.y);
          if (d < bestD) { bestD = d; best = k; }
        });
        if (best < 0 || bestD > reach) { return; }
        evt.preventDefault();
        state.dragging = best;
        state.autoFiducials = false;
        setStatus('Manual Quad (Pin ' + LABELS[best] + ' adjusted)', 'manual');
        if (canvas.setPointerCapture) { try { canvas.setPointerCapture(evt.pointerId); } catch (ignored) { /* synthetic */ } }
        drawPhoto();
      } catch (err) { capture(err, 'pinDown'); }
    });
    canvas.addEventListener('pointermove', function (evt) {
      if (state.dragging < 0) { return; }
      try {
        var p = canvasPoint(canvas, evt);
        state.corners[state.dragging] = {
          x: Math.min(canvas.width, Math.max(0, p.x)),
          y: Math.min(canvas.height, Math.max(0, p.y))
        };
        drawPhoto();
      } catch (err) { capture(err, 'pinMove'); }
    });
    var end = function () {
      if (state.dragging < 0) { return; }
      state.dragging = -1;
      drawPhoto();
    };
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
  }

  // ---- extraction ----------------------------------------------------------

  function readSettings() {
    var imperial = isImperial(units());
    var span = function (id, fallback) {
      var el = byId(id);
      var v = el ? num(el.value) : NaN;
      var display = v > 0 ? v : (imperial ? fallback / MM_PER_INCH : fallback);
      // Four decimals, so that 24 in goes out as 609.6 mm.
      return imperial ? Math.round(display * MM_PER_INCH * 1e4) / 1e4 : display;
    };
    var value = function (id) { var el = byId(id); return el ? el.value : ''; };
    var otsu = byId('remnant-otsu');
    var polarity = byId('remnant-polarity');
    return {
      spanWidthMm: span('remnant-span-width', DEFAULT_SPAN_W_MM),
      spanHeightMm: span('remnant-span-height', DEFAULT_SPAN_H_MM),
      otsu: otsu ? !!otsu.checked : true,
      manualLevel: value('remnant-manual-level'),
      steelIsBright: polarity ? polarity.value !== 'dark' : true,
      edgeMarginMm: value('remnant-edge-margin'),
      voidMarginMm: value('remnant-void-margin'),
      minVoidAreaMm2: value('remnant-min-void-area'),
      simplifyEpsilonMm: value('remnant-simplify-eps')
    };
  }

  function setExtracting(on) {
    var b = byId('remnant-extract-btn');
    var s = byId('remnant-extract-spinner');
    if (b) { b.disabled = on || !state.image; }
    if (s) { s.hidden = !on; }
  }

  function showResult(result) {
    var u = units();
    var voids = Array.isArray(result.sheet_voids) ? result.sheet_voids.length : 0;
    setText('remnant-result-area', formatArea(result.usable_area_mm2, u));
    setText('remnant-result-dims', formatDimensions(result.width_mm, result.height_mm, u));
    setText('remnant-result-voids', String(voids));
    var results = byId('remnant-results');
    if (results) { results.hidden = false; }
    var apply = byId('remnant-apply-btn');
    if (apply) { apply.disabled = false; }
  }

  function extractRemnantFromPhoto() {
    if (!state.image || !state.grey || state.corners.length !== 4) {
      feedback('Please select a remnant photo first.', 'error');
      return Promise.resolve(false);
    }
    var settings = readSettings();
    settings.grey = state.grey;
    settings.width = state.width;
    settings.height = state.height;
    settings.corners = state.corners;
    settings.autoFiducials = state.autoFiducials;
    var payload;
    try { payload = buildPhotoRemnantPayload(settings); } catch (err) {
      capture(err, 'buildPhotoRemnantPayload');
      feedback('Please select a remnant photo first.', 'error');
      return Promise.resolve(false);
    }
    setExtracting(true);
    feedback('');
    return Promise.resolve().then(function () {
      return postJSON('/api/remnants/from-photo', payload);
    }).then(function (res) {
      if (!res.ok) {
        return reasonOf(res).then(function (why) {
          feedback('HTTP ' + res.status + ' extracting remnant from photo', 'error', why);
          return false;
        });
      }
      return res.json().then(function (result) {
        state.result = result && typeof result === 'object' ? result : {};
        var dc = state.result.detected_corners_px;
        if (Array.isArray(dc) && dc.length === 8 && dc.every(function (v) { return isFinite(Number(v)); })) {
          state.corners = [0, 2, 4, 6].map(function (i) { return { x: Number(dc[i]), y: Number(dc[i + 1]) }; });
        }
        showResult(state.result);
        switchRemnantTab('preview');
        feedback('Remnant geometry extracted successfully.', 'ok');
        return true;
      });
    }).catch(function (err) {
      capture(err, 'extractRemnantFromPhoto');
      feedback('HTTP 0 extracting remnant from photo', 'error', err && err.message ? err.message : String(err));
      return false;
    }).then(function (ok) {
      setExtracting(false);
      return ok;
    });
  }

  function points(list) {
    return (Array.isArray(list) ? list : []).map(function (p) { return { x: Number(p && p.x), y: Number(p && p.y) }; })
      .filter(function (p) { return isFinite(p.x) && isFinite(p.y); });
  }

  function drawPreview() {
    var canvas = byId('remnant-preview-canvas');
    var r = state.result;
    if (!canvas || !r) { return; }
    var boundary = points(r.sheet_boundary);
    var voids = (Array.isArray(r.sheet_voids) ? r.sheet_voids : []).map(points);
    var wmm = Number(r.width_mm) > 0 ? Number(r.width_mm) : DEFAULT_SPAN_W_MM;
    var hmm = Number(r.height_mm) > 0 ? Number(r.height_mm) : DEFAULT_SPAN_H_MM;
    // The outline's own corner is the drawing's origin.
    var minX = boundary.length >= 3 ? Math.min.apply(null, boundary.map(function (p) { return p.x; })) : 0;
    var minY = boundary.length >= 3 ? Math.min.apply(null, boundary.map(function (p) { return p.y; })) : 0;
    canvas.width = PREVIEW_WIDTH_PX;
    canvas.height = Math.max(PREVIEW_MIN_HEIGHT_PX, Math.round(PREVIEW_WIDTH_PX * hmm / wmm));
    fitCanvas(canvas);
    var M = PREVIEW_MARGIN_PX;
    var scale = Math.min((canvas.width - 2 * M) / wmm, (canvas.height - 2 * M) / hmm);
    var ox = (canvas.width - wmm * scale) / 2;
    var oy = (canvas.height + hmm * scale) / 2;
    var X = function (x) { return ox + (x - minX) * scale; };
    var Y = function (y) { return oy - (y - minY) * scale; };
    var ctx = canvas.getContext('2d');
    ctx.fillStyle = '#0f172a';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    var ring = function (pts, fill, stroke) {
      ctx.beginPath();
      pts.forEach(function (p, i) { if (i === 0) { ctx.moveTo(X(p.x), Y(p.y)); } else { ctx.lineTo(X(p.x), Y(p.y)); } });
      ctx.closePath();
      ctx.fillStyle = fill;
      ctx.fill();
      ctx.lineWidth = 2;
      ctx.strokeStyle = stroke;
      ctx.stroke();
    };
    if (boundary.length >= 3) { ring(boundary, 'rgba(22, 163, 74, 0.25)', '#22c55e'); }
    voids.forEach(function (v) { if (v.length >= 3) { ring(v, 'rgba(220, 38, 38, 0.35)', '#ef4444'); } });
    ctx.fillStyle = '#e2e8f0';
    ctx.font = '14px sans-serif';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.fillText(formatDimensions(wmm, hmm, units()), 8, 6);
  }

  // ---- applying ------------------------------------------------------------

  // Sends an outline to the pack: {ok} or {ok: false, status, why}.
  function sendOutline(pid, payload) {
    actions.call('cancelPendingGCode');
    return Promise.resolve().then(function () {
      return postJSON('/process/' + encodeURIComponent(pid) + '/pack/remnant', payload);
    }).then(function (res) {
      if (res.ok) { return { ok: true }; }
      return reasonOf(res).then(function (why) { return { ok: false, status: res.status, why: why }; });
    }, function (err) {
      return { ok: false, status: 0, why: err && err.message ? err.message : String(err) };
    });
  }

  function applyRemnantToNest() {
    if (!state.result) {
      feedback('No extracted remnant to apply.', 'error');
      return Promise.resolve(false);
    }
    var pid = processId();
    if (!pid) {
      feedback('No active process session found.', 'error');
      return Promise.resolve(false);
    }
    var result = state.result;
    return sendOutline(pid, buildApplyRemnantPayload(result)).then(function (sent) {
      if (!sent.ok) {
        feedback('HTTP ' + sent.status + ' applying remnant to nest', 'error', sent.why);
        return false;
      }
      state.applied = result;
      closeRemnantPhotoModal();
      syncRemnantStatusUI();
      return Promise.resolve(refreshPackPanel()).then(function () { return true; });
    }).catch(function (err) {
      capture(err, 'applyRemnantToNest');
      return false;
    });
  }

  function clearRemnant() {
    var pid = processId();
    if (!pid) { return Promise.resolve(false); }
    return sendOutline(pid, buildClearRemnantPayload()).then(function (sent) {
      if (!sent.ok) {
        // The nesting panel's status line shows why the remnant stays.
        packStatus('Could not clear the remnant: ' + (sent.why || 'HTTP ' + sent.status));
        return false;
      }
      state.applied = null;
      state.result = null;
      dropResult();
      syncRemnantStatusUI();
      return Promise.resolve(refreshPackPanel()).then(function () { return true; });
    }).catch(function (err) {
      capture(err, 'clearRemnant');
      return false;
    });
  }

  function packStatus(message) {
    var box = byId('pack-interaction-status');
    if (!box) { return; }
    box.textContent = message;
    box.classList.add('is-error');
    box.hidden = false;
  }

  // The photo picker: the same photo picked again is read again.
  function chooseRemnantPhoto() {
    var f = byId('remnant-photo-file');
    if (!f) { return; }
    f.value = '';
    f.click();
  }

  // The chips show for a remnant applied from this page, and for one the
  // pack holds from before (the panel marks those), so that a stored
  // remnant can always be cleared.
  function syncRemnantStatusUI() {
    ['hud-remnant-status-chip', 'flat-remnant-status-chip'].forEach(function (id) {
      var chip = byId(id);
      if (!chip) { return; }
      chip.hidden = !(state.applied || chip.getAttribute('data-remnant-stored') === 'true');
    });
  }

  var api = {
    openRemnantPhotoModal: openRemnantPhotoModal,
    closeRemnantPhotoModal: closeRemnantPhotoModal,
    handleRemnantFilePicked: handleRemnantFilePicked,
    switchRemnantTab: switchRemnantTab,
    toggleRemnantOtsu: toggleRemnantOtsu,
    extractRemnantFromPhoto: extractRemnantFromPhoto,
    applyRemnantToNest: applyRemnantToNest,
    clearRemnant: clearRemnant,
    syncRemnantStatusUI: syncRemnantStatusUI,
    uint8ToBase64: uint8ToBase64,
    base64ToUint8: base64ToUint8,
    computeGrayscale: computeGrayscale,
    calculateDownscale: calculateDownscale,
    orderCorners: orderCorners,
    getDefaultCorners: getDefaultCorners,
    detectOrFallbackFiducials: detectOrFallbackFiducials,
    buildPhotoRemnantPayload: buildPhotoRemnantPayload,
    buildApplyRemnantPayload: buildApplyRemnantPayload,
    buildClearRemnantPayload: buildClearRemnantPayload,
    formatArea: formatArea,
    formatDimensions: formatDimensions,
    getState: getState
  };
  actions.register('openRemnantPhotoModal', openRemnantPhotoModal, []);
  actions.register('closeRemnantPhotoModal', closeRemnantPhotoModal, []);
  actions.register('chooseRemnantPhoto', chooseRemnantPhoto, []);
  actions.register('handleRemnantFilePicked', handleRemnantFilePicked, ['@el']);
  actions.register('switchRemnantTab', switchRemnantTab, ['tab']);
  actions.register('toggleRemnantOtsu', toggleRemnantOtsu, ['@checked']);
  actions.register('extractRemnantFromPhoto', extractRemnantFromPhoto, []);
  actions.register('applyRemnantToNest', applyRemnantToNest, []);
  actions.register('clearRemnant', clearRemnant, []);
  actions.register('syncRemnantStatusUI', syncRemnantStatusUI, []);
  // The dialog is opened only as a page function (its buttons are hidden).
  actions.expose(['openRemnantPhotoModal', 'closeRemnantPhotoModal', 'handleRemnantFilePicked', 'switchRemnantTab',
    'toggleRemnantOtsu', 'extractRemnantFromPhoto', 'applyRemnantToNest', 'clearRemnant', 'syncRemnantStatusUI']);
  win.SpindrakeRemnantPhoto = api;

  function bindDialog() {
    var m = modal();
    if (!m || m.__remnantBound) { return; }
    m.__remnantBound = true;
    // A click on the backdrop lands on the dialog itself, outside its box.
    m.addEventListener('click', function (evt) {
      if (evt.target !== m) { return; }
      var r = m.getBoundingClientRect();
      if (evt.clientX < r.left || evt.clientX > r.right || evt.clientY < r.top || evt.clientY > r.bottom) { closeRemnantPhotoModal(); }
    });
    if (typeof win.addEventListener === 'function') {
      win.addEventListener('resize', function () {
        if (!m.open) { return; }
        try { if (state.tab === 'preview') { drawPreview(); } else { drawPhoto(); } } catch (err) { capture(err, 'resize'); }
      });
    }
    m.addEventListener('cancel', function (evt) { evt.preventDefault(); closeRemnantPhotoModal(); });
    var level = byId('remnant-manual-level');
    var out = byId('remnant-manual-level-value');
    if (level && out) { level.addEventListener('input', function () { out.textContent = level.value; }); }
    bindPhotoCanvas();
  }

  if (doc && typeof doc.addEventListener === 'function') {
    if (doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', function () { try { bindDialog(); } catch (err) { capture(err, 'bindDialog'); } });
    } else {
      try { bindDialog(); } catch (err) { capture(err, 'bindDialog'); }
    }
  }
  return api;
});
