// The analysis status of a session being processed (status.html): follows
// the session's progress stream, shows its stage and percentage, shows a
// failure the stream reports, and swaps the session page in when the
// analysis completes. A silent or broken stream falls back to one status
// poll, whose answer starts again. The address bar names the session.
//
// Loaded as a plain script on the start page, it starts each status
// workspace it finds, when the page loads and when htmx swaps one in. Under
// node the file exports its factory so it can be tested against a stub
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
  var capture = win.Spindrake.capture;
  var WATCHDOG_MS = 15000;
  var NO_EVENTSOURCE_DELAY_MS = 800;
  var started = new WeakSet();

  function fieldOf(root, name) { return root.querySelector('[data-status-field="' + name + '"]'); }

  function setText(root, name, text) {
    var el = fieldOf(root, name);
    if (el) { el.textContent = text; }
  }

  // The stream's progress: percentage, stage and description.
  function update(root, data) {
    if (!data) { return; }
    var pct = Math.round(Number(data.progress) * 100);
    if (!isFinite(pct)) { pct = 0; }
    pct = Math.max(0, Math.min(100, pct));
    var bar = fieldOf(root, 'progress-bar');
    if (bar) { bar.style.width = pct + '%'; }
    setText(root, 'progress-pct', pct + '%');
    // The stage is named once, beside its percentage; a description that
    // only repeats the stage is no description.
    if (typeof data.stage === 'string' && data.stage !== '') { setText(root, 'progress-stage', data.stage); }
    if (typeof data.description === 'string' && data.description !== '' && data.description !== data.stage) {
      setText(root, 'sub-line', data.description);
      setText(root, 'detail', data.description);
    }
  }

  function showFailure(root, data) {
    var text = 'CAD analysis failed';
    if (data.error) {
      text = 'Error: ' + data.error;
    } else if (data.description) {
      text = data.description;
    }
    var sub = fieldOf(root, 'sub-line');
    if (sub) {
      sub.textContent = text;
      sub.classList.add('status-error');
    }
    setText(root, 'title', 'Analysis Failed');
    ['spinner', 'left-spinner'].forEach(function (name) {
      var el = fieldOf(root, name);
      if (el) { el.hidden = true; }
    });
    ['badge', 'sub-badge'].forEach(function (name) {
      var el = fieldOf(root, name);
      if (el) {
        el.textContent = 'Failed';
        el.classList.add('status-failed');
      }
    });
    setText(root, 'terminal-line', 'Analysis Failed');
  }

  function parse(ev) {
    try {
      var data = JSON.parse(ev.data);
      return data && typeof data === 'object' ? data : null;
    } catch (ignored) {
      return null;
    }
  }

  // Replaces the status workspace with the answer of `url`. The request is
  // the workspace's own: from the page's body, htmx would queue every other
  // request made from the body behind it.
  function swapWorkspace(root, url, processId) {
    if (win.htmx && typeof win.htmx.ajax === 'function') {
      return win.htmx.ajax('GET', url, { source: root, target: root, swap: 'outerHTML' });
    }
    return win.fetch(url, { credentials: 'same-origin' })
      .then(function (resp) { return resp.text(); })
      .then(function (html) {
        if (root.isConnected) { root.replaceWith(doc.createRange().createContextualFragment(html)); }
      })
      .catch(function (err) { capture(err, 'status.swapWorkspace:' + processId); });
  }

  function follow(root) {
    var processId = root.getAttribute('data-process-id') || '';
    var status = root.getAttribute('data-status') || '';
    var processPath = '/process/' + encodeURIComponent(processId);
    // A completed analysis asks for its session page itself (hx-get).
    if (status === 'completed') { return null; }
    try {
      if (win.location.pathname !== processPath && win.history && win.history.replaceState) {
        win.history.replaceState(win.history.state, '', processPath);
      }
    } catch (err) {
      capture(err, 'status.updateHistoryUrl');
    }
    if (status === 'failed') { return null; }

    var query = root.getAttribute('data-one-shot') === 'true' ? '?one_shot=true' : '';
    var gcodeId = root.getAttribute('data-gcode-id') || '';
    if (gcodeId) { query += (query ? '&' : '?') + 'gcode_id=' + encodeURIComponent(gcodeId); }
    var statusURL = processPath + '/status' + query;
    var sessionURL = processPath + query;

    if (typeof win.EventSource !== 'function') {
      win.setTimeout(function () { swapWorkspace(root, statusURL, processId); }, NO_EVENTSOURCE_DELAY_MS);
      return null;
    }

    var source = new win.EventSource(processPath + '/events');
    var watchdog = null;
    var finished = false;

    function stopWatchdog() {
      if (watchdog !== null) {
        win.clearTimeout(watchdog);
        watchdog = null;
      }
    }
    function stopAll() {
      finished = true;
      stopWatchdog();
      source.close();
    }
    // Once only: one status poll in place of a silent or broken stream.
    function fallBack() {
      if (finished) { return; }
      stopAll();
      if (fieldOf(root, 'overlay') && root.isConnected) { swapWorkspace(root, statusURL, processId); }
    }
    function armWatchdog() {
      stopWatchdog();
      watchdog = win.setTimeout(fallBack, WATCHDOG_MS);
    }
    // A fragment that was swapped away stops listening.
    function done() {
      if (finished) { return true; }
      if (!root.isConnected) {
        stopAll();
        return true;
      }
      return false;
    }

    armWatchdog();
    source.addEventListener('connected', function () {
      if (!done()) { armWatchdog(); }
    });
    source.addEventListener('progress', function (ev) {
      if (done()) { return; }
      armWatchdog();
      update(root, parse(ev));
    });
    source.addEventListener('complete', function (ev) {
      if (done()) { return; }
      update(root, parse(ev));
      stopAll();
      var overlay = fieldOf(root, 'overlay');
      if (overlay) { overlay.hidden = true; }
      swapWorkspace(root, sessionURL, processId);
    });
    source.addEventListener('error', function (ev) {
      if (done()) { return; }
      var data = ev && typeof ev.data === 'string' ? parse(ev) : null;
      // Our error event carries a payload; a broken connection none.
      if (data) {
        stopAll();
        showFailure(root, data);
        return;
      }
      if (source.readyState === win.EventSource.CLOSED) { fallBack(); }
    });
    return source;
  }

  // Starts every status workspace of the page not yet followed.
  function startAll() {
    Array.prototype.forEach.call(doc.querySelectorAll('.status-workspace'), function (root) {
      if (started.has(root)) { return; }
      started.add(root);
      try { follow(root); } catch (err) { capture(err, 'status.follow'); }
    });
  }

  if (doc && typeof doc.addEventListener === 'function') {
    // An outerHTML swap fires its events on the new content (htmx:load)
    // or, when the old element left the page, only at the settle.
    doc.addEventListener('htmx:load', startAll);
    doc.addEventListener('htmx:afterSettle', startAll);
    if (doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', startAll);
    } else {
      startAll();
    }
  }

  var api = { follow: follow, startAll: startAll, update: update, showFailure: showFailure };
  win.SpindrakeStatusProgress = api;
  return api;
});
