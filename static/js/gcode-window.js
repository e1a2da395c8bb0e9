// The G-code output window: shows the main window's G-code pane, sent over
// a broadcast channel and window messages, and hands the pane's actions
// back to the main window. Only messages of this origin and this session
// are taken.
//
// Loaded as a plain script (after popout-frame.js) it installs itself on the
// window; under node the file exports its factory.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    var frameFactory = require('./popout-frame.js');
    module.exports = function (win) { return factory(win, win.SpindrakePopoutFrame || frameFactory(win)); };
  } else {
    factory(window, window.SpindrakePopoutFrame);
  }
})(function (win, frame) {
  'use strict';

  var doc = win.document;
  var FORWARDED = { compileCurrentGCode: 'compile', switchCenterTab: 'switchCenterTab', focusKeepOutCollision: 'focusKeepOutCollision' };

  function report(err, step) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'gcodeWindow.' + step, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('gcodeWindow.' + step, err);
    }
  }

  function processId() {
    var q = '';
    try { q = new win.URLSearchParams(win.location.search).get('process_id') || ''; } catch (e) { q = ''; }
    q = q.trim();
    if (q) { return q; }
    var b = doc.body && doc.body.getAttribute('data-process-id');
    b = b ? b.trim() : '';
    return b || 'default';
  }

  var pid = processId();

  function opener() {
    try { return win.opener && !win.opener.closed ? win.opener : null; } catch (e) { return null; }
  }

  function applySync(html) {
    var pane = doc.getElementById('gcode-pane');
    if (!pane) { return; }
    pane.innerHTML = typeof html === 'string' ? html : '';
    Array.prototype.forEach.call(pane.querySelectorAll('#btn-gcode-popout, #btn-gcode-window, .btn-gcode-popout, .btn-gcode-window'), function (b) {
      b.remove();
    });
  }

  var messages = frame.messenger({
    channelName: function () { return 'spindrake:gcode:' + pid; },
    processId: function () { return pid; },
    peer: opener,
    onMessage: function (data) {
      if (data.type === 'gcode:sync') { applySync(data.html); }
    },
    onError: report
  });
  messages.ensureChannel();
  win.addEventListener('message', messages.receiveWindowMessage);
  var post = messages.post;

  // The synced pane's buttons call these page functions.
  Object.keys(FORWARDED).forEach(function (name) {
    win[name] = function () {
      var msg = { type: 'gcode:action', action: FORWARDED[name] };
      if (name === 'switchCenterTab') { msg.args = arguments.length ? arguments[0] : undefined; }
      post(msg);
    };
  });

  win.showGCodeStick = function (i) {
    var n = Number(i);
    Array.prototype.forEach.call(doc.querySelectorAll('[id^="raw-gcode-stick-"]'), function (p) {
      p.hidden = p.id !== 'raw-gcode-stick-' + n;
    });
    Array.prototype.forEach.call(doc.querySelectorAll('[id^="gcode-stick-btn-"]'), function (b) {
      var on = b.id === 'gcode-stick-btn-' + n;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
  };

  win.copyGCode = function () {
    var pre = doc.querySelector('[id^="raw-gcode-stick-"]:not([hidden]) pre') || doc.querySelector('#gcode-pane pre') ||
      doc.querySelector('#gcode-pane .gcode-editor');
    var text = pre ? pre.textContent : '';
    var clip = win.navigator && win.navigator.clipboard;
    if (!clip || typeof clip.writeText !== 'function') { return Promise.resolve(false); }
    return clip.writeText(text).then(function () { return true; }, function (err) { report(err, 'copy'); return false; });
  };

  // The synced panel's controls name these actions.
  var actions = win.Spindrake.actions;
  Object.keys(FORWARDED).forEach(function (name) { actions.register(name, win[name], name === 'switchCenterTab' ? ['tab'] : []); });
  actions.register('showGCodeStick', win.showGCodeStick, ['stickIndex']);
  actions.register('copyGCode', win.copyGCode, []);

  var closedSent = false;
  win.addEventListener('pagehide', function () {
    if (closedSent) { return; }
    closedSent = true;
    post({ type: 'gcode:closed' });
    messages.close();
  });

  post({ type: 'gcode:ready' });

  var api = { processId: pid };
  win.SpindrakeGCodeWindow = api;
  return api;
});
