// SpindrakeWasm (also SpindrakeNesterWasm): loads the browser geometry module
// and calls its exports. Every call answers null, false or an error result
// instead of throwing; a trap inside the module drops the instance and makes
// a fresh one from the compiled module, so one bad input never leaves the
// page without geometry.
//
// Loaded as a plain script it installs itself on the window and starts
// loading the module named by its data-wasm-url attribute. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    var script = document.currentScript;
    factory(window, { url: script ? script.getAttribute('data-wasm-url') : null, autoLoad: true });
  }
})(function (win, setup) {
  'use strict';
  setup = setup || {};

  var DEFAULT_URL = '/static/vendor/spin_drake.wasm';
  var SCRATCH_U32 = 256;
  var DEFAULT_THICKNESS_MM = 6.35;
  var CUT_TYPES = ['feature', 'startCut', 'endCut', 'scribe'];
  var WA = win.WebAssembly || (typeof WebAssembly !== 'undefined' ? WebAssembly : null);

  var compiled = null;
  var instance = null;
  var exportsObj = null;
  var scratchPtr = 0;
  var ready = false;
  var generation = 0;
  var waiting = [];
  var loading = null;
  var api;

  function record(err, op) {
    var errors = win.SpindrakeErrors;
    if (errors && typeof errors.capture === 'function') {
      errors.capture(err, { action: 'spin-drake-wasm.' + op });
    }
  }

  function isTrap(err) {
    return !!(WA && WA.RuntimeError && err instanceof WA.RuntimeError);
  }

  function errorResult(code, message) {
    return { ok: false, error: { code: code, message: String(message) } };
  }

  function view() {
    return new DataView(exportsObj.memory.buffer);
  }

  function bytes() {
    return new Uint8Array(exportsObj.memory.buffer);
  }

  function dropInstance() {
    ready = false;
    instance = null;
    exportsObj = null;
    scratchPtr = 0;
  }

  // Takes an instance into use when it has what every call needs.
  function adopt(inst) {
    var ex = inst && inst.exports;
    if (!ex || !ex.memory || typeof ex.wasm_alloc !== 'function' || typeof ex.wasm_dealloc !== 'function') {
      return false;
    }
    var scratch;
    try {
      scratch = ex.wasm_alloc(SCRATCH_U32 * 4) >>> 0;
    } catch (err) {
      record(err, 'instantiate');
      return false;
    }
    if (!scratch) { return false; }
    instance = inst;
    exportsObj = ex;
    scratchPtr = scratch;
    ready = true;
    generation += 1;
    var callbacks = waiting.splice(0, waiting.length);
    callbacks.forEach(function (cb) {
      try { cb(api); } catch (err) { record(err, 'onReady'); }
    });
    return true;
  }

  function instantiateAsync(mod) {
    return Promise.resolve(WA.instantiate(mod, {})).then(function (inst) {
      var i = inst && inst.instance ? inst.instance : inst;
      if (!adopt(i)) { throw new Error('WASM module lacks memory, wasm_alloc or wasm_dealloc'); }
      return true;
    });
  }

  function loadWith(getModule, op) {
    if (ready) { return Promise.resolve(true); }
    if (loading) { return loading; }
    var p = Promise.resolve().then(getModule).then(function (mod) {
      compiled = mod;
      return instantiateAsync(mod);
    }).catch(function (err) {
      dropInstance();
      record(err, op);
      return false;
    }).then(function (ok) {
      if (loading === p) { loading = null; }
      return ok;
    });
    loading = p;
    return p;
  }

  function loadFromUrl(url) {
    var target = url || DEFAULT_URL;
    return loadWith(function () {
      return Promise.resolve(win.fetch(target)).then(function (resp) {
        if (!resp.ok) { throw new Error('HTTP ' + resp.status + ' loading ' + target); }
        return resp.arrayBuffer();
      }).then(function (buf) { return WA.compile(buf); });
    }, 'load');
  }

  function loadFromBytes(data) {
    return loadWith(function () { return WA.compile(data); }, 'load');
  }

  function reinstantiate() {
    if (!compiled) { return Promise.resolve(false); }
    dropInstance();
    var mod = compiled;
    try {
      if (adopt(new WA.Instance(mod, {}))) { return Promise.resolve(true); }
    } catch (err) {
      // Large modules may not be instantiated synchronously; go async below.
    }
    return instantiateAsync(mod).catch(function (err) {
      record(err, 'reinstantiate');
      return false;
    });
  }

  function onTrap(op, err) {
    record(err, op + '.trap');
    reinstantiate();
  }

  // Runs body with the module's exports; a trap re-instantiates and answers
  // onFail('wasm_trap', ...), any other failure onFail('wasm_call_error', ...).
  // Cleanups registered through the context run on every way out but a trap.
  function withModule(op, onFail, body) {
    if (!ready || !exportsObj) { return onFail('wasm_not_ready', 'WASM module is not ready'); }
    var cleanups = [];
    var trapped = false;
    var ctx = {
      ex: exportsObj,
      alloc: function (size) {
        var p = exportsObj.wasm_alloc(size) >>> 0;
        if (p) { cleanups.push(function () { exportsObj.wasm_dealloc(p, size); }); }
        return p;
      },
      defer: function (fn) { cleanups.push(fn); }
    };
    try {
      return body(ctx);
    } catch (err) {
      if (isTrap(err)) {
        trapped = true;
        onTrap(op, err);
        return onFail('wasm_trap', 'WASM trap in ' + op + ': ' + (err && err.message));
      }
      if (err && err.bridgeCode) {
        record(err, op);
        return onFail(err.bridgeCode, err.message);
      }
      record(err, op);
      return onFail('wasm_call_error', err && err.message ? err.message : String(err));
    } finally {
      if (!trapped && exportsObj) {
        cleanups.reverse().forEach(function (c) {
          try { c(); } catch (e) { record(e, op + '.dealloc'); }
        });
      }
    }
  }

  function nullOnFail() { return null; }

  function bridgeError(code, message) {
    var e = new Error(message);
    e.bridgeCode = code;
    return e;
  }

  function pointXY(p) {
    if (Array.isArray(p)) { return [Number(p[0]), Number(p[1])]; }
    return [Number(p && p.x), Number(p && p.y)];
  }

  function writePoints(ctx, points) {
    var n = points.length;
    var ptr = ctx.alloc(n * 16);
    if (!ptr) { throw bridgeError('wasm_oom', 'wasm_alloc returned 0 for ' + n + ' points'); }
    var dv = view();
    for (var i = 0; i < n; i++) {
      var xy = pointXY(points[i]);
      dv.setFloat64(ptr + i * 16, xy[0], true);
      dv.setFloat64(ptr + i * 16 + 8, xy[1], true);
    }
    return ptr;
  }

  function readPoints(ptr, count) {
    var dv = view();
    var out = [];
    for (var i = 0; i < count; i++) {
      out.push({ x: dv.getFloat64(ptr + i * 16, true), y: dv.getFloat64(ptr + i * 16 + 8, true) });
    }
    return out;
  }

  function syncScene(sheetLength, sheetWidth, partSpacing, entries) {
    return withModule('syncScene', function () { return false; }, function (ctx) {
      var spacing = Number(partSpacing);
      if (!(spacing > 0)) { spacing = 0; }
      ctx.ex.wasm_scene_reset(Number(sheetLength) || 0, Number(sheetWidth) || 0, spacing);
      (entries || []).forEach(function (entry, i) {
        if (!entry) { return; }
        var pts = entry.basePolygon || entry.base_polygon || entry.polygon || [];
        if (!Array.isArray(pts) || pts.length < 3) { return; }
        var ptr = writePoints(ctx, pts);
        var index = entry.index !== undefined ? entry.index : i;
        ctx.ex.wasm_scene_add_part(index >>> 0, ptr, pts.length);
      });
      return true;
    });
  }

  function evaluateDrag(entryIndex, dx, dy) {
    return withModule('evaluateDrag', nullOnFail, function (ctx) {
      var packed = ctx.ex.wasm_scene_eval_drag(entryIndex >>> 0, Number(dx) || 0, Number(dy) || 0,
        scratchPtr, SCRATCH_U32) >>> 0;
      var count = Math.min(packed & 0x7fffffff, SCRATCH_U32);
      var dv = view();
      var indices = [];
      for (var i = 0; i < count; i++) { indices.push(dv.getUint32(scratchPtr + i * 4, true)); }
      return { collidingIndices: indices, hasCollision: count > 0, isOutOfBounds: (packed & 0x80000000) !== 0 };
    });
  }

  function offsetPolygon(points, delta, joinMode) {
    return withModule('offsetPolygon', nullOnFail, function (ctx) {
      var pts = Array.isArray(points) ? points : [];
      if (pts.length < 3) { return []; }
      var cap = Math.max(8 * pts.length, 512);
      var inPtr = writePoints(ctx, pts);
      var outPtr = ctx.alloc(cap * 16);
      if (!outPtr) { throw bridgeError('wasm_oom', 'wasm_alloc returned 0 for the offset output'); }
      var n = ctx.ex.wasm_offset_polygon(inPtr, pts.length, Number(delta) || 0, (joinMode || 0) >>> 0, outPtr, cap) >>> 0;
      return readPoints(outPtr, Math.min(n, cap));
    });
  }

  function detectFiducials(grey, width, height) {
    return withModule('detectFiducials', nullOnFail, function (ctx) {
      var w = width >>> 0;
      var h = height >>> 0;
      if (!grey || grey.length < w * h || !w || !h) { return []; }
      var inPtr = ctx.alloc(w * h);
      var outPtr = ctx.alloc(4 * 16);
      if (!inPtr || !outPtr) { throw bridgeError('wasm_oom', 'wasm_alloc returned 0 for the image'); }
      bytes().set(grey.subarray ? grey.subarray(0, w * h) : Array.prototype.slice.call(grey, 0, w * h), inPtr);
      var n = ctx.ex.wasm_detect_fiducials(inPtr, w, h, outPtr) >>> 0;
      return readPoints(outPtr, Math.min(n, 4));
    });
  }

  function encode(text) {
    return new win.TextEncoder().encode(text);
  }

  function decode(u8) {
    return new win.TextDecoder('utf-8', { fatal: true }).decode(u8);
  }

  function copyIn(ctx, data) {
    if (!data.length) { return 0; }
    var ptr = ctx.alloc(data.length);
    if (!ptr) { throw bridgeError('wasm_oom', 'wasm_alloc returned 0 for ' + data.length + ' bytes'); }
    bytes().set(data, ptr);
    return ptr;
  }

  function tri(v) {
    if (v === true) { return 1; }
    if (v === false) { return 0; }
    return -1;
  }

  function positive(v, fallback) {
    var n = Number(v);
    return n > 0 && isFinite(n) ? n : fallback;
  }

  function intOr(v, fallback) {
    var n = parseInt(v, 10);
    return isFinite(n) ? n : fallback;
  }

  function mcode(v, fallback) {
    if (v === undefined || v === null || v === '') { return fallback; }
    return intOr(String(v).trim().replace(/^m/i, ''), fallback);
  }

  function parseGCode(text, stockRadius, rapidFeed, options) {
    var o = options || {};
    var program = text === undefined || text === null ? '' : String(text);
    return withModule('parseGCode', nullOnFail, function (ctx) {
      var ex = ctx.ex;
      var src = encode(program);
      var textPtr = copyIn(ctx, src);
      var dialect = encode(o.dialect ? String(o.dialect) : '');
      var dialectPtr = copyIn(ctx, dialect);
      var profile = encode(o.profile ? String(o.profile) : '');
      var profilePtr = copyIn(ctx, profile);
      var count = ex.wasm_gcode_parse(
        textPtr, src.length,
        positive(stockRadius, 25.0),
        positive(rapidFeed, 3000.0),
        tri(o.roundTube),
        tri(o.flatStock),
        dialectPtr, dialect.length,
        positive(o.yWrapRadiusMm, 0),
        intOr(o.mach4TorchOutputPin, 3),
        intOr(o.mach4ThcInhibitPin, -1),
        tri(o.thcInhibitActiveLow),
        positive(o.safeZ, 25.0),
        mcode(o.torchOnMCode, 50),
        mcode(o.torchOffMCode, 51),
        profilePtr, profile.length,
        positive(o.stockOuterXMm, 0),
        positive(o.stockOuterYMm, 0),
        positive(o.wallThicknessMm, 0),
        positive(o.webThicknessMm, 0),
        positive(o.cornerRadiusMm, 0)) >>> 0;
      ctx.defer(function () { ex.wasm_gcode_clear(); });
      var summary = {};
      var sPtr = ex.wasm_gcode_summary_ptr() >>> 0;
      var sLen = ex.wasm_gcode_summary_len() >>> 0;
      if (sPtr && sLen) {
        summary = JSON.parse(decode(bytes().slice(sPtr, sPtr + sLen)));
      }
      var fPtr = ex.wasm_gcode_f64_ptr() >>> 0;
      var uPtr = ex.wasm_gcode_u32_ptr() >>> 0;
      var lines = program.split('\n');
      var dv = view();
      var segments = [];
      for (var i = 0; i < count && fPtr && uPtr; i++) {
        var fb = fPtr + i * 19 * 8;
        var f = function (k) { return dv.getFloat64(fb + k * 8, true); };
        var flags = dv.getUint32(uPtr + i * 8, true);
        var lineNum = dv.getUint32(uPtr + i * 8 + 4, true);
        var cut = (flags >>> 12) & 7;
        var raw = lineNum >= 1 && lineNum <= lines.length ? lines[lineNum - 1].replace(/\r$/, '') : '';
        var seg = {
          startX: f(0), startY: f(1), startZ: f(2), startA: f(3),
          endX: f(4), endY: f(5), endZ: f(6), endA: f(7),
          isArc: (flags & 1) !== 0,
          arcCx: f(8), arcCy: f(9), arcR0: f(10), arcR1: f(11), arcTheta0: f(12), arcSweep: f(13),
          torchOn: (flags & (1 << 1)) !== 0,
          thcLocked: (flags & (1 << 2)) !== 0,
          isCoaxialScribe: (flags & (1 << 3)) !== 0,
          isDryRunCut: (flags & (1 << 4)) !== 0,
          isCut: (flags & (1 << 5)) !== 0,
          isPlunge: (flags & (1 << 6)) !== 0,
          refOffsetZ: f(18),
          feed: f(14),
          feedMode: (flags & (1 << 9)) !== 0 ? 'G93' : 'G94',
          inverseTimeF: (flags & (1 << 10)) !== 0 ? f(15) : null,
          missingInverseF: (flags & (1 << 11)) !== 0,
          dist: f(16),
          realDuration: f(17),
          cutType: CUT_TYPES[cut] || 'feature',
          lineNum: lineNum,
          rawLine: raw
        };
        if (flags & (1 << 7)) { seg.isDwell = true; }
        if (flags & (1 << 8)) { seg.isPointMark = true; }
        segments.push(seg);
      }
      return {
        segments: segments,
        totalDuration: summary.totalDuration,
        totalCutDuration: summary.totalCutDuration,
        totalRapidDuration: summary.totalRapidDuration,
        totalDistance: summary.totalDistance,
        pierceCount: summary.pierceCount,
        lineCount: summary.lineCount,
        flangeClearanceZones: summary.flangeClearanceZones,
        detectedDialect: summary.detectedDialect,
        rotaryMode: summary.rotaryMode,
        rotaryFeedUnit: summary.rotaryFeedUnit,
        isDryRun: summary.isDryRun,
        yWrapRadiusMm: summary.yWrapRadiusMm,
        gcodeUnits: summary.gcodeUnits,
        simMeta: summary.simMeta
      };
    });
  }

  function splitPacked(packed) {
    if (typeof packed === 'bigint') {
      return { ptr: Number((packed >> BigInt(32)) & BigInt(0xffffffff)), len: Number(packed & BigInt(0xffffffff)) };
    }
    var n = Number(packed) || 0;
    return { ptr: Math.floor(n / 4294967296) >>> 0, len: n >>> 0 };
  }

  // One JSON call: request in, packed answer out, both freed on the way out.
  function jsonCall(op, exportName, request, hasRequest) {
    var fail = function (code, message) { return errorResult(code, message); };
    if (!ready || !exportsObj || typeof exportsObj[exportName] !== 'function') {
      var msg = 'WASM export ' + exportName + ' is not ready';
      record(msg, op);
      return errorResult('wasm_not_ready', msg);
    }
    var payload = null;
    if (hasRequest) {
      try {
        payload = typeof request === 'string' ? request : JSON.stringify(request);
      } catch (err) {
        record(err, op);
        return errorResult('json_serialize_error', err && err.message ? err.message : String(err));
      }
      if (typeof payload !== 'string') {
        record('request cannot be serialised', op);
        return errorResult('json_serialize_error', 'request cannot be serialised to JSON');
      }
    }
    return withModule(op, fail, function (ctx) {
      var packed;
      if (hasRequest) {
        var data = encode(payload);
        var ptr = ctx.alloc(data.length || 1);
        if (!ptr) { throw bridgeError('wasm_oom', 'wasm_alloc returned 0 for ' + data.length + ' bytes'); }
        bytes().set(data, ptr);
        packed = ctx.ex[exportName](ptr, data.length);
      } else {
        packed = ctx.ex[exportName]();
      }
      var parts = splitPacked(packed);
      if (!parts.ptr) { throw bridgeError('wasm_oom', exportName + ' returned null/empty packed buffer'); }
      if (!parts.len) {
        ctx.ex.wasm_dealloc(parts.ptr, 0);
        throw bridgeError('wasm_oom', exportName + ' returned zero-length packed buffer');
      }
      var out;
      try {
        // Read from the memory as it is after the call: it may have grown.
        out = bytes().slice(parts.ptr, parts.ptr + parts.len);
      } finally {
        ctx.ex.wasm_dealloc(parts.ptr, parts.len);
      }
      var textOut;
      try {
        textOut = decode(out);
      } catch (err) {
        throw bridgeError('wasm_decode_error', exportName + ' returned invalid UTF-8: ' + err.message);
      }
      try {
        return JSON.parse(textOut);
      } catch (err) {
        throw bridgeError('json_parse_error', exportName + ' returned invalid JSON: ' + err.message);
      }
    });
  }

  function thickness(v) {
    var n = Number(v);
    return n > 0 && isFinite(n) ? n : DEFAULT_THICKNESS_MM;
  }

  function parametric(op, request) {
    return jsonCall(op, 'wasm_parametric_2d_generate_json', request, true);
  }

  api = {
    isReady: function () { return ready; },
    getInstanceGeneration: function () { return generation; },
    onReady: function (cb) {
      if (typeof cb !== 'function') { return; }
      if (ready) {
        try { cb(api); } catch (err) { record(err, 'onReady'); }
      } else {
        waiting.push(cb);
      }
    },
    loadFromUrl: loadFromUrl,
    loadFromBytes: loadFromBytes,
    reinstantiate: reinstantiate,
    syncScene: syncScene,
    evaluateDrag: evaluateDrag,
    offsetPolygon: offsetPolygon,
    detectFiducials: detectFiducials,
    parseGCode: parseGCode,
    getParametric2DCatalog: function () {
      return jsonCall('getParametric2DCatalog', 'wasm_parametric_2d_catalog_json', null, false);
    },
    getParametric2DTemplateInfo: function (kind) {
      return parametric('getParametric2DTemplateInfo', { op: 'template_info', kind: kind });
    },
    generateParametric2DSvg: function (kind, params, defaultThicknessMm) {
      return parametric('generateParametric2DSvg', {
        op: 'generate_svg', kind: kind, params: params, defaultThicknessMm: thickness(defaultThicknessMm)
      });
    },
    generateParametric2DDxf: function (kind, params, defaultThicknessMm) {
      return parametric('generateParametric2DDxf', {
        op: 'generate_dxf', kind: kind, params: params, defaultThicknessMm: thickness(defaultThicknessMm)
      });
    },
    generateParametric2DContours: function (kind, params, options) {
      var o = options || {};
      return parametric('generateParametric2DContours', {
        op: 'generate_contours', kind: kind, name: o.name, params: params,
        defaultThicknessMm: thickness(o.defaultThicknessMm),
        includeSvg: o.includeSvg !== false,
        includeStock: o.includeStock !== false
      });
    },
    resolveFrame: function (request) {
      return jsonCall('resolveFrame', 'wasm_frame_resolve_json', request, true);
    },
    stickFont: function (request) {
      return jsonCall('stickFont', 'wasm_stick_font_json', request, true);
    },
    renderStickText: function (text, heightMm, mode, centred) {
      return jsonCall('renderStickText', 'wasm_stick_font_json', {
        op: 'render_text', text: text, heightMm: heightMm, mode: mode || 'plasma_mark', centered: !!centred
      }, true);
    },
    getStickGlyphStrokes: function (character) {
      return jsonCall('getStickGlyphStrokes', 'wasm_stick_font_json', {
        op: 'glyph_strokes', character: character || ' '
      }, true);
    },
    getStickFontHeights: function (mode, requestedHeightMm) {
      return jsonCall('getStickFontHeights', 'wasm_stick_font_json', {
        op: 'heights', mode: mode || 'plasma_mark', requestedHeightMm: requestedHeightMm
      }, true);
    }
  };

  win.SpindrakeWasm = api;
  win.SpindrakeNesterWasm = api;

  if (setup.autoLoad && WA) {
    var url = setup.url || win.Spindrake.state.get('spindrakeWasmUrl') || DEFAULT_URL;
    var start = function () { loadFromUrl(url); };
    if (win.document && win.document.readyState === 'loading') {
      win.document.addEventListener('DOMContentLoaded', start);
    } else {
      start();
    }
  }
  return api;
});
