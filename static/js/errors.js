// SpindrakeErrors: captures every browser-side failure (script errors,
// rejected promises, htmx failures, console errors, failed fetches), drops
// repeats and floods, and sends the rest to the server in batches.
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
})(function (win, setup) {
  'use strict';
  setup = setup || {};

  var ENDPOINT = '/diagnostics/ui-errors';
  var RATE_LIMIT = 30;
  var RATE_WINDOW_MS = 60000;
  var DEDUPE_WINDOW_MS = 2000;
  var BUFFER_SIZE = 100;
  var HISTORY_SIZE = 100;
  var SNIPPET_CHARS = 500;
  var FLUSH_INTERVAL_MS = 30000;
  // Browsers refuse keep-alive requests whose bodies exceed 64 KiB; larger
  // batches go as ordinary requests so they are not lost.
  var KEEPALIVE_MAX_BYTES = 60000;

  var RECORD_KEYS = ['timestamp', 'source', 'kind', 'action', 'message', 'stack', 'url',
    'status', 'endpoint', 'process_id', 'machine_id', 'user_agent', 'extra'];
  var HTMX_EVENTS = ['htmx:responseError', 'htmx:sendError', 'htmx:swapError', 'htmx:targetError'];

  var buffer = [];
  var history = [];
  var recentSignatures = new Map();
  var acceptedTimes = [];
  var capturing = false;
  var installed = null;

  function now() { return Date.now(); }

  function isObject(v) { return v !== null && typeof v === 'object'; }

  function safeJSON(v) {
    try {
      var s = JSON.stringify(v);
      return s === undefined ? String(v) : s;
    } catch (e) {
      return String(v);
    }
  }

  function isErrorLike(v) {
    return isObject(v) && (v instanceof Error ||
      (typeof v.message === 'string' && typeof v.name === 'string' && 'stack' in v));
  }

  function errorMessage(err, fallback) {
    if (!isObject(err)) { return fallback; }
    if (err.message) { return String(err.message); }
    if (err.name) { return String(err.name); }
    return fallback;
  }

  function eventType(v) {
    return isObject(v) && typeof v.type === 'string' ? v.type : '';
  }

  function isHtmxEvent(v) {
    return eventType(v).indexOf('htmx:') === 0;
  }

  function isRejectionEvent(v) {
    return eventType(v) === 'unhandledrejection' && 'reason' in v;
  }

  function isWindowErrorEvent(v) {
    return eventType(v) === 'error' && !isErrorLike(v) &&
      ('error' in v || 'filename' in v || 'lineno' in v);
  }

  // Turns anything thrown, rejected or dispatched into the parts of a record.
  function normalizeError(input) {
    var out = { kind: 'error', message: '', stack: null, status: null, endpoint: null, extra: {} };
    if (typeof input === 'string') {
      out.kind = 'message';
      out.message = input;
    } else if (isErrorLike(input)) {
      out.message = errorMessage(input, 'Error');
      out.stack = input.stack ? String(input.stack) : null;
    } else if (isRejectionEvent(input)) {
      var reason = input.reason;
      out.kind = 'unhandledrejection';
      if (isErrorLike(reason) || (isObject(reason) && reason.message)) {
        out.message = reason.message ? String(reason.message) : 'Unhandled Rejection';
        out.stack = reason.stack ? String(reason.stack) : null;
      } else if (typeof reason === 'string') {
        out.message = reason;
      } else if (reason === undefined || reason === null) {
        out.message = 'Unhandled Rejection';
      } else {
        out.message = safeJSON(reason);
      }
    } else if (isWindowErrorEvent(input)) {
      out.kind = 'error';
      out.message = (input.error && input.error.message) ? String(input.error.message)
        : (input.message ? String(input.message) : 'Window Error');
      out.stack = input.error && input.error.stack ? String(input.error.stack) : null;
      if (input.filename) { out.extra.filename = input.filename; }
      if (input.lineno !== undefined) { out.extra.lineno = input.lineno; }
      if (input.colno !== undefined) { out.extra.colno = input.colno; }
    } else if (isHtmxEvent(input)) {
      var d = input.detail || {};
      var xhr = d.xhr || null;
      out.kind = input.type;
      if (d.error && (d.error.message || typeof d.error === 'string')) {
        out.message = String(d.error.message || d.error);
      } else if (xhr && xhr.status !== undefined) {
        out.message = 'HTMX error (' + xhr.status + '): ' + (xhr.statusText || '');
      } else {
        out.message = 'HTMX event: ' + input.type;
      }
      if (xhr) {
        out.status = typeof xhr.status === 'number' ? xhr.status : null;
        if (typeof xhr.responseText === 'string' && xhr.responseText) {
          out.extra.responseText = xhr.responseText.slice(0, SNIPPET_CHARS);
        }
      }
      var path = (d.pathInfo && (d.pathInfo.requestPath || d.pathInfo.finalRequestPath)) ||
        (d.requestConfig && d.requestConfig.path) || null;
      if (path) { out.endpoint = String(path); }
      var target = d.target || d.elt || input.target;
      if (target && target.id) { out.extra.targetId = target.id; }
    } else if (isObject(input) && typeof input.type === 'string' && 'detail' in input) {
      out.message = 'CustomEvent';
    } else if (isObject(input)) {
      out.message = input.message ? String(input.message) : safeJSON(input);
      out.stack = input.stack ? String(input.stack) : null;
    } else {
      out.kind = 'message';
      out.message = String(input);
    }
    return out;
  }

  function firstPresent() {
    for (var i = 0; i < arguments.length; i++) {
      var v = arguments[i];
      if (v !== undefined && v !== null && v !== '') { return v; }
    }
    return null;
  }

  function pageProcessId() {
    try {
      var doc = win.document;
      var el = doc && doc.querySelector ? doc.querySelector('[data-process-id]') : null;
      return el ? el.getAttribute('data-process-id') : null;
    } catch (e) {
      return null;
    }
  }

  // The page core loads after this script: its state is read when a record
  // is made, not when the script loads.
  function pageState(name) {
    var core = win.Spindrake;
    return core && core.state ? core.state.get(name) : undefined;
  }

  function storedMachineId() {
    try {
      return win.localStorage ? win.localStorage.getItem('selectedMachineId') : null;
    } catch (e) {
      return null;
    }
  }

  function pageUrl() {
    try { return win.location ? String(win.location.href) : null; } catch (e) { return null; }
  }

  function buildRecord(input, context) {
    var ctx = isObject(context) ? context : {};
    var n = normalizeError(input);
    var extra = {};
    Object.keys(n.extra).forEach(function (k) { extra[k] = n.extra[k]; });
    Object.keys(ctx).forEach(function (k) {
      if (RECORD_KEYS.indexOf(k) < 0) { extra[k] = ctx[k]; }
    });
    if (isObject(ctx.extra)) {
      Object.keys(ctx.extra).forEach(function (k) { extra[k] = ctx.extra[k]; });
    }
    return {
      timestamp: new Date(now()).toISOString(),
      source: 'ui',
      kind: ctx.kind ? String(ctx.kind) : n.kind,
      action: ctx.action !== undefined && ctx.action !== null ? String(ctx.action) : null,
      message: ctx.message !== undefined && ctx.message !== null ? String(ctx.message) : n.message,
      stack: ctx.stack ? String(ctx.stack) : n.stack,
      url: firstPresent(ctx.url, pageUrl()),
      status: firstPresent(ctx.status, n.status),
      endpoint: firstPresent(ctx.endpoint, n.endpoint),
      process_id: firstPresent(ctx.process_id, win.currentProcessId, pageState('processId'),
        win.activeProcessId, pageProcessId()),
      machine_id: firstPresent(ctx.machine_id, win.activeMachineId, storedMachineId()),
      user_agent: win.navigator && win.navigator.userAgent ? String(win.navigator.userAgent) : '',
      extra: Object.keys(extra).length ? extra : null
    };
  }

  function pushBounded(list, item, max) {
    list.push(item);
    while (list.length > max) { list.shift(); }
  }

  function admit(record) {
    var t = now();
    var sig = [record.kind, record.action, record.endpoint, record.status, record.message].join('|');
    recentSignatures.forEach(function (seen, key) {
      if (t - seen >= DEDUPE_WINDOW_MS) { recentSignatures.delete(key); }
    });
    if (recentSignatures.has(sig)) { return false; }
    recentSignatures.set(sig, t);
    while (acceptedTimes.length && t - acceptedTimes[0] >= RATE_WINDOW_MS) { acceptedTimes.shift(); }
    if (acceptedTimes.length >= RATE_LIMIT) { return false; }
    acceptedTimes.push(t);
    return true;
  }

  function capture(input, context) {
    if (capturing) { return null; }
    capturing = true;
    try {
      var record = buildRecord(input, context);
      if (!admit(record)) { return null; }
      pushBounded(buffer, record, BUFFER_SIZE);
      pushBounded(history, record, HISTORY_SIZE);
      return record;
    } catch (e) {
      return null;
    } finally {
      capturing = false;
    }
  }

  function isAbortError(err) {
    return isObject(err) && (err.name === 'AbortError' || err.code === 20);
  }

  function requestPath(url) {
    try {
      var base = win.location && win.location.href ? win.location.href : 'http://localhost/';
      return new URL(String(url), base).pathname;
    } catch (e) {
      return String(url);
    }
  }

  function isReporterUrl(url) {
    var p = requestPath(url);
    return p === ENDPOINT || p === '/api' + ENDPOINT;
  }

  // The fetch the reporter itself uses: never the wrapped one.
  function rawFetch() {
    return installed && installed.fetch ? installed.fetch : win.fetch;
  }

  function flush(useBeacon) {
    if (!buffer.length) {
      return Promise.resolve({ ok: true, sent: 0, transport: 'none' });
    }
    var batch = buffer.splice(0, buffer.length);
    var body = JSON.stringify({ errors: batch });
    var nav = win.navigator;
    if (useBeacon && nav && typeof nav.sendBeacon === 'function') {
      try {
        var payload = typeof win.Blob === 'function' ? new win.Blob([body], { type: 'application/json' }) : body;
        if (nav.sendBeacon(ENDPOINT, payload)) {
          return Promise.resolve({ ok: true, sent: batch.length, transport: 'beacon' });
        }
      } catch (e) {
        // fall through to fetch
      }
    }
    var f = rawFetch();
    if (typeof f !== 'function') {
      return Promise.resolve({ ok: false, sent: 0, transport: 'none', error: 'fetch unavailable' });
    }
    try {
      return Promise.resolve(f.call(win, ENDPOINT, {
        method: 'POST',
        keepalive: body.length <= KEEPALIVE_MAX_BYTES,
        headers: { 'Content-Type': 'application/json' },
        body: body
      })).then(function (resp) {
        return { ok: !!resp.ok, sent: batch.length, transport: 'fetch', status: resp.status };
      }, function (err) {
        return { ok: false, sent: 0, transport: 'fetch', error: errorMessage(err, String(err)) };
      });
    } catch (err) {
      return Promise.resolve({ ok: false, sent: 0, transport: 'fetch', error: errorMessage(err, String(err)) });
    }
  }

  function run(action, fn, options) {
    var opts = options || {};
    var self = this;
    var handle = function (err) {
      var ctx = {};
      if (isObject(opts.context)) {
        Object.keys(opts.context).forEach(function (k) { ctx[k] = opts.context[k]; });
      }
      ctx.action = action;
      if (opts.kind) { ctx.kind = opts.kind; }
      capture(err, ctx);
      if (typeof opts.onError === 'function') {
        try { opts.onError(err); } catch (e) { capture(e, { action: action + '.onError' }); }
      }
    };
    var result;
    try {
      result = fn.apply(self, opts.args || []);
    } catch (err) {
      handle(err);
      if (opts.swallow) { return opts.fallback; }
      throw err;
    }
    if (result && typeof result.then === 'function') {
      return result.then(null, function (err) {
        handle(err);
        if (opts.swallow) { return opts.fallback; }
        throw err;
      });
    }
    return result;
  }

  function wrap(action, fn, options) {
    if (typeof fn !== 'function') { return fn; }
    var wrapped = function () {
      var self = this;
      var args = arguments;
      return run.call(self, action, function () { return fn.apply(self, args); }, options);
    };
    wrapped.__spindrakeWrapped = true;
    return wrapped;
  }

  function wrapGlobals(names, options) {
    (names || []).forEach(function (name) {
      var fn = win[name];
      if (typeof fn === 'function' && !fn.__spindrakeWrapped) {
        win[name] = wrap(name, fn, options);
      }
    });
  }

  function consoleText(args) {
    return Array.prototype.map.call(args, function (a) {
      if (isErrorLike(a)) { return a.stack ? String(a.stack) : errorMessage(a, 'Error'); }
      if (isObject(a)) { return safeJSON(a); }
      return String(a);
    }).join(' ');
  }

  function install(target) {
    var w = target || win;
    if (installed) { return api; }
    var saved = { fetch: w.fetch, consoleError: w.console ? w.console.error : null, listeners: [], timer: null };
    installed = saved;

    var listen = function (obj, name, fn) {
      if (obj && typeof obj.addEventListener === 'function') {
        obj.addEventListener(name, fn);
        saved.listeners.push([obj, name, fn]);
      }
    };

    listen(w, 'error', function (ev) {
      // Resource load failures carry no error object and are not script errors.
      if (ev && ev.target && ev.target !== w && !ev.error && !ev.message) { return; }
      capture(ev, { kind: 'error' });
    });
    listen(w, 'unhandledrejection', function (ev) { capture(ev, { kind: 'unhandledrejection' }); });
    HTMX_EVENTS.forEach(function (name) {
      listen(w.document, name, function (ev) {
        if (pageState('htmxAbortRequested')) { return; }
        capture(ev);
      });
    });
    listen(w.document, 'visibilitychange', function () {
      if (w.document.visibilityState === 'hidden') { flush(true); }
    });
    listen(w, 'pagehide', function () { flush(true); });

    if (saved.consoleError) {
      var original = saved.consoleError;
      w.console.error = function () {
        var args = arguments;
        original.apply(w.console, args);
        capture(consoleText(args), { kind: 'console' });
      };
    }

    if (typeof saved.fetch === 'function') {
      var origFetch = saved.fetch;
      w.fetch = function (input, init) {
        var url = typeof input === 'string' ? input : (input && input.url) || String(input);
        if (isReporterUrl(url)) { return origFetch.apply(w, arguments); }
        var method = String((init && init.method) || (isObject(input) && input.method) || 'GET').toUpperCase();
        var signal = (init && init.signal) || (isObject(input) && input.signal) || null;
        return origFetch.apply(w, arguments).then(function (resp) {
          if (resp && !resp.ok) {
            var report = function (snippet) {
              var ctx = {
                kind: 'fetch', url: resp.url || url, status: resp.status, endpoint: requestPath(url),
                message: 'HTTP ' + resp.status + (resp.statusText ? ' ' + resp.statusText : '') +
                  ' on ' + method + ' ' + url
              };
              if (snippet) { ctx.extra = { snippet: snippet.slice(0, SNIPPET_CHARS) }; }
              capture(ctx.message, ctx);
            };
            try {
              resp.clone().text().then(report, function () { report(''); });
            } catch (e) {
              report('');
            }
          }
          return resp;
        }, function (err) {
          if (!isAbortError(err) && !(signal && signal.aborted)) {
            capture(err, { kind: 'fetch', url: url, endpoint: requestPath(url) });
          }
          throw err;
        });
      };
    }

    if (setup.flushTimer !== false && typeof w.setInterval === 'function') {
      saved.timer = w.setInterval(function () { flush(false); }, FLUSH_INTERVAL_MS);
    }
    return api;
  }

  function uninstall() {
    var saved = installed;
    if (!saved) { return; }
    saved.listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2]); });
    if (saved.consoleError) { win.console.error = saved.consoleError; }
    if (typeof saved.fetch === 'function') { win.fetch = saved.fetch; }
    if (saved.timer !== null && typeof win.clearInterval === 'function') { win.clearInterval(saved.timer); }
    installed = null;
  }

  var api = {
    capture: capture,
    run: run,
    wrap: wrap,
    wrapGlobals: wrapGlobals,
    flush: flush,
    install: install,
    uninstall: uninstall,
    getBuffer: function () { return buffer.slice(); },
    getHistory: function (limit) {
      var n = Number(limit);
      if (!isFinite(n) || n <= 0) { return history.slice(); }
      return history.slice(Math.max(0, history.length - Math.floor(n)));
    },
    clearHistory: function () { history.length = 0; },
    clearBuffer: function () { buffer.length = 0; },
    normalizeError: normalizeError,
    ENDPOINT: ENDPOINT,
    RATE_LIMIT: RATE_LIMIT,
    RATE_WINDOW_MS: RATE_WINDOW_MS,
    DEDUPE_WINDOW_MS: DEDUPE_WINDOW_MS,
    BUFFER_SIZE: BUFFER_SIZE,
    HISTORY_SIZE: HISTORY_SIZE,
    SNIPPET_CHARS: SNIPPET_CHARS,
    FLUSH_INTERVAL_MS: FLUSH_INTERVAL_MS
  };

  win.SpindrakeErrors = api;
  if (setup.install !== false) { install(win); }
  return api;
});
