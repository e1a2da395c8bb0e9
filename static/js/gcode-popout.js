// G-code pane pop-out: a floating, movable and resizable panel inside the
// page, a separate window (multi-monitor) synchronised over a broadcast
// channel and window messages, or a Document Picture-in-Picture window, and
// docking back into the page.
//
// Loaded as a plain script (after popout-frame.js) it installs itself on the
// window; under node the file exports its factory so the rectangle
// arithmetic can be tested.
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
  var pageState = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var STORAGE_KEY = 'spindrake.gcodePopoutRect';
  var C = {
    DEFAULT_WIDTH: 460,
    DEFAULT_HEIGHT: 560,
    WINDOW_WIDTH: 520,
    WINDOW_HEIGHT: 680,
    MIN_WIDTH: 320,
    MIN_HEIGHT: 240,
    MARGIN_RIGHT: 20,
    DEFAULT_TOP: 56,
    Z_INDEX: 1210,
    FALLBACK_VIEWPORT_WIDTH: 1280,
    FALLBACK_VIEWPORT_HEIGHT: 800
  };
  var PAGE_FUNCTIONS = ['switchCenterTab', 'compileCurrentGCode', 'focusKeepOutCollision', 'syncKeepOutCollisionBanners'];

  function report(err, step) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'gcodePopout.' + step, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('gcodePopout.' + step, err);
    }
  }

  var clamp = frame.clamp;

  // ---- rectangles -----------------------------------------------------------

  var rects = frame.panelRects({
    storageKey: STORAGE_KEY,
    minWidth: C.MIN_WIDTH,
    minHeight: C.MIN_HEIGHT,
    defaultRect: function (v) {
      var W = v.width;
      var H = v.height;
      var width = clamp(C.DEFAULT_WIDTH, Math.min(C.MIN_WIDTH, W), W);
      var height = clamp(Math.min(C.DEFAULT_HEIGHT, Math.max(Math.min(C.MIN_HEIGHT, H), H - 84)), Math.min(C.MIN_HEIGHT, H), H);
      var left = clamp(Math.max(C.MARGIN_RIGHT, W - width - C.MARGIN_RIGHT), 0, W - width);
      var top = clamp(C.DEFAULT_TOP, 0, H - height);
      return { left: Math.round(left), top: Math.round(top), width: Math.round(width), height: Math.round(height) };
    },
    onError: function (err) { report(err, 'saveRect'); }
  });
  var getDefaultPopoutRect = rects.getDefault;
  var clampPopoutRect = rects.clamp;
  var loadPopoutRect = rects.load;
  var savePopoutRect = rects.save;

  // ---- page bits ------------------------------------------------------------

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function currentProcessId() {
    var ws = byId('workspace');
    var pid = ws && ws.getAttribute ? ws.getAttribute('data-process-id') : '';
    if (pid) { return pid; }
    if (pageState.processId()) { return pageState.processId(); }
    var m = /^\/process\/([^/?#]+)/.exec((win.location && win.location.pathname) || '');
    return m ? decodeURIComponent(m[1]) : 'default';
  }

  var state = {
    panel: null,
    dockParent: null,
    dockNext: null,
    externalWindow: null,
    pipWindow: null,
    observer: null
  };

  function markPopped(on) {
    var pane = byId('gcode-pane');
    var ws = byId('workspace');
    if (pane && pane.classList) { pane.classList.toggle('is-popped-out', !!on); }
    if (ws && ws.classList) { ws.classList.toggle('gcode-is-popped-out', !!on); }
    var pill = byId('btn-gcode-dock-pill');
    if (pill) { pill.hidden = !on; }
    updateButtons();
    if (typeof win.requestAnimationFrame === 'function') {
      win.requestAnimationFrame(function () { win.dispatchEvent(new win.Event('resize')); });
    }
  }

  function isGCodePopoutOpen() { return !!(state.panel && state.panel.parentNode); }

  function isGCodeExternalWindowOpen() {
    return !!((state.externalWindow && !state.externalWindow.closed) || state.pipWindow);
  }

  function updateButtons() {
    var pop = byId('btn-gcode-popout');
    if (pop) {
      pop.setAttribute('aria-pressed', isGCodePopoutOpen() ? 'true' : 'false');
      pop.title = isGCodePopoutOpen() ? 'Dock G-Code back to right sidebar' : 'Pop out movable & resizable G-Code panel';
    }
    var winBtn = byId('btn-gcode-window');
    if (winBtn) {
      var open = isGCodeExternalWindowOpen();
      winBtn.setAttribute('aria-pressed', open ? 'true' : 'false');
      winBtn.title = open ? 'G-Code open in separate window (click to focus)' : 'Pop out G-Code to separate window (multi-monitor)';
    }
  }

  function ensureHeaderPopoutButtons() {
    var actions = doc && doc.querySelector ? doc.querySelector('#gcode-pane .gcode-actions') : null;
    if (actions && !actions.querySelector('#btn-gcode-window')) {
      var b = doc.createElement('button');
      b.type = 'button';
      b.id = 'btn-gcode-window';
      b.className = 'btn-gcode-window';
      b.textContent = '⧉';
      b.setAttribute('aria-pressed', 'false');
      b.addEventListener('click', function () { openGCodeExternalWindow(); });
      actions.appendChild(b);
    }
    updateButtons();
  }

  // ---- floating panel -------------------------------------------------------

  function applyRect(rect) {
    var p = state.panel;
    if (!p) { return; }
    p.style.left = rect.left + 'px';
    p.style.top = rect.top + 'px';
    p.style.width = rect.width + 'px';
    p.style.height = rect.height + 'px';
  }

  function panelRect() {
    var p = state.panel;
    return {
      left: parseFloat(p.style.left) || 0,
      top: parseFloat(p.style.top) || 0,
      width: parseFloat(p.style.width) || C.DEFAULT_WIDTH,
      height: parseFloat(p.style.height) || C.DEFAULT_HEIGHT
    };
  }

  function headerButton(text, title, onClick) {
    var b = doc.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.title = title;
    b.addEventListener('click', onClick);
    return b;
  }

  var drag = frame.dragController({
    getRect: panelRect,
    applyRect: applyRect,
    clamp: function (r, resizing) { return clampPopoutRect(r, null, resizing ? { resizing: true } : undefined); },
    onEnd: function (r) { if (state.panel) { savePopoutRect(r); } }
  });

  function endDrag() { drag.end(); }

  function buildPanel() {
    if (state.panel) { return state.panel; }
    var p = doc.createElement('div');
    p.id = 'gcode-popout-window';
    p.className = 'gcode-popout-window';
    p.setAttribute('role', 'dialog');
    p.setAttribute('aria-label', 'G-Code Output');
    p.style.position = 'fixed';
    p.style.zIndex = String(C.Z_INDEX);
    var header = doc.createElement('div');
    header.className = 'gcode-popout-header';
    var title = doc.createElement('span');
    title.className = 'gcode-popout-title';
    title.textContent = 'G-Code Output';
    header.appendChild(title);
    header.appendChild(headerButton('⧉', 'Pop out G-Code to separate window (multi-monitor)', function () { openGCodeExternalWindow(); }));
    header.appendChild(headerButton('↙ Dock', 'Dock G-Code back to right sidebar', function () { closeGCodePopout(); }));
    header.appendChild(headerButton('✕', 'Dock G-Code back to right sidebar', function () { closeGCodePopout(); }));
    var body = doc.createElement('div');
    body.id = 'gcode-popout-body';
    body.className = 'gcode-popout-body';
    var handle = doc.createElement('div');
    handle.className = 'gcode-popout-resize';
    handle.setAttribute('aria-hidden', 'true');
    p.appendChild(header);
    p.appendChild(body);
    p.appendChild(handle);
    drag.bind(header, handle);
    state.panel = p;
    return p;
  }

  function openGCodePopout() {
    try {
      if (isGCodeExternalWindowOpen()) { closeGCodeExternalWindow(); }
      var pane = byId('gcode-pane');
      if (!pane) { return false; }
      var p = buildPanel();
      var rect = loadPopoutRect();
      applyRect(rect);
      savePopoutRect(rect);
      doc.body.appendChild(p);
      if (pane.parentNode !== byId('gcode-popout-body')) {
        state.dockParent = pane.parentNode;
        state.dockNext = pane.nextSibling;
        byId('gcode-popout-body').appendChild(pane);
      }
      markPopped(true);
      return true;
    } catch (err) {
      report(err, 'open');
      return false;
    }
  }

  function closeGCodePopout() {
    try {
      if (!isGCodePopoutOpen()) {
        if (isGCodeExternalWindowOpen()) { closeGCodeExternalWindow(); }
        return false;
      }
      var pane = byId('gcode-pane');
      if (pane) {
        var parent = state.dockParent;
        if (parent && parent.isConnected !== false && doc.body.contains(parent)) {
          var next = state.dockNext && state.dockNext.parentNode === parent ? state.dockNext : null;
          parent.insertBefore(pane, next);
        } else {
          var ws = byId('workspace');
          if (ws) { ws.appendChild(pane); }
        }
      }
      if (state.panel && state.panel.parentNode) { state.panel.parentNode.removeChild(state.panel); }
      state.dockParent = null;
      state.dockNext = null;
      endDrag();
      markPopped(false);
      return true;
    } catch (err) {
      report(err, 'close');
      return false;
    }
  }

  function toggleGCodePopout() { return isGCodePopoutOpen() ? closeGCodePopout() : openGCodePopout(); }

  // ---- separate window ------------------------------------------------------

  var messages = frame.messenger({
    channelName: function () { return 'spindrake:gcode:' + currentProcessId(); },
    processId: currentProcessId,
    peer: function () { return state.externalWindow; },
    onMessage: handleMessage,
    onError: report
  });

  function channel() { return messages.ensureChannel(); }

  function post(message) { messages.post(message); }

  function syncExternal() {
    if (!state.externalWindow || state.externalWindow.closed) { return; }
    var pane = byId('gcode-pane');
    post({ type: 'gcode:sync', html: pane ? pane.innerHTML : '' });
  }

  function handleMessage(data) {
    switch (data.type) {
      case 'gcode:ready':
        syncExternal();
        break;
      case 'gcode:closed':
        state.externalWindow = null;
        unwatchPane();
        markPopped(false);
        break;
      case 'gcode:action':
        // The window's buttons act here; a function the page lacks is reported.
        if (data.action === 'compile') {
          actions.callPage('compileCurrentGCode');
        } else if (data.action === 'switchCenterTab') {
          actions.callPage.apply(null, ['switchCenterTab'].concat(Array.isArray(data.args) ? data.args : [data.args]));
        } else if (data.action === 'focusKeepOutCollision') {
          actions.callPage('focusKeepOutCollision');
        }
        break;
      default:
        break;
    }
  }

  function onWindowMessage(e) { messages.receiveWindowMessage(e); }

  function openPictureInPicture() {
    var dpip = win.documentPictureInPicture;
    if (!dpip || typeof dpip.requestWindow !== 'function' || state.pipWindow) { return Promise.resolve(false); }
    return dpip.requestWindow({ width: C.WINDOW_WIDTH, height: C.WINDOW_HEIGHT }).then(function (pip) {
      var wrap = doc.querySelector('#gcode-pane .gcode-ide-wrap');
      Array.prototype.forEach.call(doc.querySelectorAll('link[rel="stylesheet"], style'), function (s) {
        pip.document.head.appendChild(s.cloneNode(true));
      });
      pip.document.title = 'G-Code Output — spinDrake';
      var shell = pip.document.createElement('div');
      shell.className = 'gcode-popout-window is-external-pip';
      shell.id = 'gcode-popout-window';
      var head = pip.document.createElement('div');
      head.className = 'gcode-popout-header';
      var t = pip.document.createElement('span');
      t.textContent = 'G-Code Output';
      var dock = pip.document.createElement('button');
      dock.type = 'button';
      dock.textContent = '↙ Dock';
      dock.addEventListener('click', function () { closeGCodeExternalWindow(); });
      head.appendChild(t);
      head.appendChild(dock);
      shell.appendChild(head);
      pip.document.body.appendChild(shell);
      if (wrap) { shell.appendChild(wrap); }
      // The panel's controls name page actions; this window's clicks reach them too.
      win.Spindrake.actions.install(pip.document);
      PAGE_FUNCTIONS.concat(['openGCodePopout', 'closeGCodePopout', 'toggleGCodePopout', 'openGCodeExternalWindow', 'closeGCodeExternalWindow']).forEach(function (name) {
        pip[name] = function () { return actions.callPage.apply(null, [name].concat(Array.prototype.slice.call(arguments))); };
      });
      pip.showGCodeStick = function (i) {
        Array.prototype.forEach.call(pip.document.querySelectorAll('.gcode-stick-pane'), function (p, n) { p.hidden = n !== i; });
        Array.prototype.forEach.call(pip.document.querySelectorAll('.gcode-stick-btn'), function (b, n) { b.classList.toggle('is-active', n === i); });
      };
      pip.copyGCode = function () {
        var pre = pip.document.querySelector('.gcode-stick-pane:not([hidden]) pre') || pip.document.querySelector('.gcode-editor');
        var text = pre ? pre.textContent : '';
        if (pip.navigator.clipboard) { return pip.navigator.clipboard.writeText(text); }
        return undefined;
      };
      pip.addEventListener('pagehide', function () {
        var pane = byId('gcode-pane');
        var moved = pip.document.querySelector('.gcode-ide-wrap');
        if (pane && moved) { pane.appendChild(moved); }
        state.pipWindow = null;
        markPopped(false);
      });
      state.pipWindow = pip;
      markPopped(true);
      return true;
    }).catch(function (err) {
      report(err, 'pictureInPicture');
      return false;
    });
  }

  function openGCodeExternalWindow() {
    if (isGCodePopoutOpen()) { closeGCodePopout(); }
    if (state.externalWindow && !state.externalWindow.closed) {
      try { state.externalWindow.focus(); } catch (e) { /* focus refused */ }
      return Promise.resolve(true);
    }
    if (state.pipWindow) {
      try { state.pipWindow.focus(); } catch (e) { /* focus refused */ }
      return Promise.resolve(true);
    }
    var pid = currentProcessId();
    var opened = null;
    try {
      if (typeof win.open === 'function') {
        opened = win.open('/gcode-window?process_id=' + encodeURIComponent(pid), 'spindrake-gcode-' + pid,
          'width=' + C.WINDOW_WIDTH + ',height=' + C.WINDOW_HEIGHT + ',resizable=yes');
      }
    } catch (err) { opened = null; }
    if (opened) {
      state.externalWindow = opened;
      channel();
      syncExternal();
      watchPane();
      markPopped(true);
      return Promise.resolve(true);
    }
    report(new Error('Popup window was blocked or window.open is unavailable'), 'openExternalWindow');
    return openPictureInPicture().then(function (ok) {
      if (ok) { return true; }
      return openGCodePopout();
    });
  }

  // The separate window follows every change of the pane's content.
  function watchPane() {
    var pane = byId('gcode-pane');
    if (state.observer || !pane || typeof win.MutationObserver !== 'function') { return; }
    state.observer = new win.MutationObserver(function () { syncExternal(); });
    state.observer.observe(pane, { childList: true, subtree: true });
  }

  function unwatchPane() {
    if (state.observer) { state.observer.disconnect(); state.observer = null; }
  }

  function closeGCodeExternalWindow() {
    unwatchPane();
    if (state.pipWindow) {
      var pip = state.pipWindow;
      var pane = byId('gcode-pane');
      var moved = pip.document.querySelector('.gcode-ide-wrap');
      if (pane && moved) { pane.appendChild(moved); }
      state.pipWindow = null;
      try { pip.close(); } catch (e) { /* closed */ }
    }
    if (state.externalWindow) {
      try { state.externalWindow.close(); } catch (e) { /* closed */ }
      state.externalWindow = null;
    }
    markPopped(false);
  }

  // ---- wiring ---------------------------------------------------------------

  function containsWorkspace(target) {
    var ws = byId('workspace');
    return !!(target && ws && (target === ws || target === doc.body || (target.contains && target.contains(ws))));
  }

  function onBeforeSwap(e) {
    var target = e.detail && e.detail.target;
    if (!target || target.id === 'gcode-pane') { return; }
    if (containsWorkspace(target)) {
      if (isGCodePopoutOpen()) { closeGCodePopout(); }
      if (isGCodeExternalWindowOpen()) { closeGCodeExternalWindow(); }
    }
  }

  function onAfterSwap(e) {
    var target = e.detail && e.detail.target;
    if (target && target.id === 'gcode-pane') {
      ensureHeaderPopoutButtons();
      syncExternal();
    }
  }

  function onResize() {
    if (!isGCodePopoutOpen()) { return; }
    var r = clampPopoutRect(panelRect());
    applyRect(r);
    savePopoutRect(r);
  }

  function install() {
    var previous = pageState.get('gcodePopoutCleanup');
    if (typeof previous === 'function') {
      try { previous(); } catch (err) { report(err, 'cleanup'); }
    }
    if (!doc || typeof win.addEventListener !== 'function') { return; }
    var listeners = [
      [doc, 'htmx:beforeSwap', onBeforeSwap],
      [doc, 'htmx:afterSwap', onAfterSwap],
      [win, 'resize', onResize],
      [win, 'message', onWindowMessage],
      [win, 'pagehide', closeGCodeExternalWindow]
    ].concat(drag.listeners(doc));
    listeners.forEach(function (l) { l[0].addEventListener(l[1], l[2]); });
    pageState.set('gcodePopoutCleanup', function () {
      listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2]); });
      messages.close();
    });
    ensureHeaderPopoutButtons();
  }

  var api = {
    constants: C,
    STORAGE_KEY: STORAGE_KEY,
    getDefaultPopoutRect: getDefaultPopoutRect,
    clampPopoutRect: clampPopoutRect,
    loadPopoutRect: loadPopoutRect,
    savePopoutRect: savePopoutRect,
    isGCodePopoutOpen: isGCodePopoutOpen,
    isGCodeExternalWindowOpen: isGCodeExternalWindowOpen,
    ensureHeaderPopoutButtons: ensureHeaderPopoutButtons,
    openGCodePopout: openGCodePopout,
    closeGCodePopout: closeGCodePopout,
    toggleGCodePopout: toggleGCodePopout,
    openGCodeExternalWindow: openGCodeExternalWindow,
    closeGCodeExternalWindow: closeGCodeExternalWindow,
    handleMessageForTest: messages.receive
  };
  ['openGCodePopout', 'closeGCodePopout', 'toggleGCodePopout', 'openGCodeExternalWindow', 'closeGCodeExternalWindow'].forEach(function (name) {
    win[name] = api[name];
  });
  win.SpindrakeGCodePopout = api;
  win.Spindrake.actions.register('openGCodeExternalWindow', openGCodeExternalWindow, []);
  install();
  return api;
});
