// SpindrakeAsync: debounced actions whose late answers never overwrite newer
// ones, the global loading bar and the "saved" toast.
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

  var TOAST_MS = 2000;

  function report(err, action) {
    var errors = win.SpindrakeErrors;
    if (errors && typeof errors.capture === 'function') {
      errors.capture(err, { action: action });
    }
  }

  function isAbortError(err) {
    return err !== null && typeof err === 'object' && err.name === 'AbortError';
  }

  function createDebouncedAction(options) {
    var opts = options || {};
    var name = opts.actionName ? String(opts.actionName) : 'debounced_action';
    var seq = 0;
    var timer = null;
    var pendingArgs;
    var hasPending = false;
    var running = null;

    function call(cbName) {
      var fn = opts[cbName];
      if (typeof fn !== 'function') { return undefined; }
      try {
        return fn.apply(null, Array.prototype.slice.call(arguments, 1));
      } catch (err) {
        report(err, name + '.' + cbName);
        return undefined;
      }
    }

    function clearTimer() {
      if (timer !== null) {
        win.clearTimeout(timer);
        timer = null;
      }
    }

    function resolveDelay(explicit, args) {
      if (explicit !== undefined && explicit !== null) {
        var e = Number(explicit);
        if (isFinite(e)) { return Math.max(0, e); }
      }
      var d = opts.delayMs;
      if (typeof d === 'function') {
        try {
          d = d(args);
        } catch (err) {
          report(err, name + '.delayMs');
          d = 0;
        }
      }
      d = Number(d);
      return isFinite(d) ? Math.max(0, d) : 0;
    }

    function execute(token, args) {
      var result;
      try {
        result = typeof opts.onExecute === 'function' ? opts.onExecute(args, token) : undefined;
      } catch (err) {
        result = Promise.reject(err);
      }
      var p = Promise.resolve(result).then(function (value) {
        if (token === seq) { call('onSuccess', value, token, args); }
        return value;
      }, function (err) {
        if (token === seq) {
          if (typeof opts.onError === 'function') {
            call('onError', err, token, args);
          } else if (!isAbortError(err)) {
            report(err, name + '.onExecute');
          }
        } else if (!isAbortError(err)) {
          report(err, name + '.onExecute');
        }
        return undefined;
      }).then(function (value) {
        if (token === seq) { call('onFinally', token, args); }
        if (running === p) { running = null; }
        return value;
      });
      running = p;
      return p;
    }

    function schedule(explicitDelay, args) {
      seq += 1;
      var token = seq;
      clearTimer();
      pendingArgs = args;
      hasPending = true;
      call('onStart', token, args);
      var delay = resolveDelay(explicitDelay, args);
      timer = win.setTimeout(function () {
        timer = null;
        if (token !== seq || !hasPending) { return; }
        var a = pendingArgs;
        hasPending = false;
        pendingArgs = undefined;
        execute(token, a);
      }, delay);
      return token;
    }

    return {
      trigger: function (args) { return schedule(undefined, args); },
      triggerWithDelay: function (delay, args) { return schedule(delay, args); },
      cancel: function () {
        seq += 1;
        clearTimer();
        hasPending = false;
        pendingArgs = undefined;
        call('onCancel', seq);
      },
      flush: function (args) {
        if (arguments.length > 0) {
          seq += 1;
          var token = seq;
          clearTimer();
          hasPending = false;
          pendingArgs = undefined;
          call('onStart', token, args);
          return execute(token, args);
        }
        if (timer !== null && hasPending) {
          clearTimer();
          var a = pendingArgs;
          hasPending = false;
          pendingArgs = undefined;
          return execute(seq, a);
        }
        if (running) { return running; }
        return Promise.resolve(undefined);
      },
      isPending: function () { return timer !== null; },
      getToken: function () { return seq; }
    };
  }

  // Loading bar: visible while anything is loading.
  var shownSpinners = new Set();
  var htmxRequests = new Set();
  var namedLoads = new Set();
  var anonymousLoads = 0;

  function getLoadingCount() {
    return shownSpinners.size + htmxRequests.size + namedLoads.size + anonymousLoads;
  }

  function byId(id) {
    var doc = win.document;
    return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null;
  }

  function updateLoadingBar() {
    var bar = byId('global-loading-bar');
    if (!bar) { return; }
    var busy = getLoadingCount() > 0;
    if (bar.classList) {
      if (busy) { bar.classList.add('active'); } else { bar.classList.remove('active'); }
    }
    bar.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  function element(elOrId) {
    if (typeof elOrId === 'string') { return byId(elOrId); }
    return elOrId || null;
  }

  function showSpinner(elOrId, display) {
    var el = element(elOrId);
    if (!el) { return; }
    el.style.display = display || 'inline-block';
    if (el.classList) { el.classList.add('htmx-request'); }
    shownSpinners.add(el);
    updateLoadingBar();
  }

  function hideSpinner(elOrId) {
    var el = element(elOrId);
    if (!el) { return; }
    el.style.display = 'none';
    if (el.classList) { el.classList.remove('htmx-request'); }
    shownSpinners.delete(el);
    updateLoadingBar();
  }

  function beginLoading(key) {
    if (key === undefined || key === null || key === '') {
      anonymousLoads += 1;
    } else {
      namedLoads.add(String(key));
    }
    updateLoadingBar();
  }

  function endLoading(key) {
    if (key === undefined || key === null || key === '') {
      anonymousLoads = Math.max(0, anonymousLoads - 1);
    } else {
      namedLoads.delete(String(key));
    }
    updateLoadingBar();
  }

  var toastTimer = null;

  function showSavedToast(message) {
    var text = message === undefined || message === null ? '' : String(message).trim();
    if (!text) { text = 'Saved'; }
    if (text.charAt(0) !== '\u2713') { text = '\u2713 ' + text; }
    var el = byId('global-saved-toast');
    if (!el) { return; }
    el.textContent = text;
    // The toast is a popover: shown again it goes on top of the top layer,
    // above a dialog opened since (a saved machine profile is told over the
    // machine dialog, not under its backdrop).
    if (typeof el.showPopover === 'function') {
      try {
        if (typeof el.hidePopover === 'function' && el.matches && el.matches(':popover-open')) { el.hidePopover(); }
        el.showPopover();
      } catch (err) { /* not a popover: drawn in the page as before */ }
    }
    if (el.classList) { el.classList.add('visible'); }
    if (toastTimer !== null) { win.clearTimeout(toastTimer); }
    toastTimer = win.setTimeout(function () {
      toastTimer = null;
      if (el.classList) { el.classList.remove('visible'); }
      if (typeof el.hidePopover === 'function') {
        try { el.hidePopover(); } catch (err) { /* already hidden */ }
      }
    }, TOAST_MS);
  }

  // The reading of a refused reply and the connection banner belong to the
  // page's one error hook (page-core.js); they stay reachable here.
  function hook() { return win.Spindrake && win.Spindrake.errorHook; }
  function replyErrorText(text, status) { return hook().messageOf(text, status); }
  function showConnectionLost(on) { return hook().showConnectionLost(on); }

  function requestKey(ev) {
    var d = ev && ev.detail ? ev.detail : {};
    return d.xhr || d.elt || (ev && ev.target) || ev;
  }

  var doc = win.document;
  if (doc && typeof doc.addEventListener === 'function') {
    var guard = function (action, fn) {
      return function (ev) {
        try { fn(ev); } catch (err) { report(err, 'SpindrakeAsync.' + action); }
      };
    };
    doc.addEventListener('htmx:beforeRequest', guard('beforeRequest', function (ev) {
      htmxRequests.add(requestKey(ev));
      updateLoadingBar();
    }));
    ['htmx:afterRequest', 'htmx:sendError', 'htmx:sendAbort'].forEach(function (name) {
      doc.addEventListener(name, guard(name.slice(5), function (ev) {
        htmxRequests.delete(requestKey(ev));
        updateLoadingBar();
      }));
    });
    doc.addEventListener('spindrake:saved', guard('saved', function (ev) {
      var d = ev ? ev.detail : undefined;
      showSavedToast(d !== null && typeof d === 'object' ? d.message : d);
    }));
  }

  var api = {
    createDebouncedAction: createDebouncedAction,
    showSpinner: showSpinner,
    hideSpinner: hideSpinner,
    beginLoading: beginLoading,
    endLoading: endLoading,
    getLoadingCount: getLoadingCount,
    showSavedToast: showSavedToast,
    showConnectionLost: showConnectionLost,
    replyErrorText: replyErrorText
  };
  win.SpindrakeAsync = api;
  win.showSavedToast = showSavedToast;
  return api;
});
