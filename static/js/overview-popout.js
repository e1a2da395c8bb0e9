// Entire-model overview pop-outs of the session page: a floating, movable
// and resizable panel inside the page, a Document Picture-in-Picture window
// that takes the preview box itself, or a separate window with a viewer of
// its own fed with the page's overview state over a broadcast channel and
// window messages.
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
  var pageState = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var STORAGE_KEY = 'spindrake.overviewPopoutRect';
  var C = {
    DEFAULT_WIDTH: 420,
    DEFAULT_HEIGHT: 320,
    MIN_WIDTH: 260,
    MIN_HEIGHT: 200,
    MAX_LEFT: 340,
    MARGIN: 12,
    DEFAULT_TOP: 56,
    Z_INDEX: 1200,
    WINDOW_WIDTH: 520,
    WINDOW_HEIGHT: 400,
    RESIZE_DELAYS_MS: [80, 200]
  };
  var TITLE = 'Entire Model Overview';

  function report(err, step) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'overviewPopout.' + step, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('overviewPopout.' + step, err);
    }
  }

  // ---- rectangles -----------------------------------------------------------

  var rects = frame.panelRects({
    storageKey: STORAGE_KEY,
    minWidth: C.MIN_WIDTH,
    minHeight: C.MIN_HEIGHT,
    defaultRect: function (v) {
      var base = {
        left: Math.max(C.MARGIN, Math.min(C.MAX_LEFT, v.width - C.DEFAULT_WIDTH - C.MARGIN)),
        top: C.DEFAULT_TOP,
        width: C.DEFAULT_WIDTH,
        height: C.DEFAULT_HEIGHT
      };
      return frame.clampRect(base, v, { fallback: base, minWidth: C.MIN_WIDTH, minHeight: C.MIN_HEIGHT });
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
    return m ? decodeURIComponent(m[1]) : '';
  }

  var state = {
    panel: null,
    box: null,
    placeholder: null,
    pipWindow: null,
    externalWindow: null,
    // A window we did not open that speaks on our channel (the page was
    // reloaded while it stayed open).
    adopted: false,
    snapshot: {},
    sentKey: null
  };

  function overviewViewer() { return actions.callPage('getGlobalOverviewViewer') || null; }

  function resizeViewer() {
    try {
      var v = overviewViewer();
      if (v && typeof v.handleResize === 'function') { v.handleResize(); }
    } catch (err) {
      report(err, 'resize');
    }
  }

  // At once, on the next frame and twice more while the layout settles.
  function resizeSoon() {
    resizeViewer();
    if (typeof win.requestAnimationFrame === 'function') { win.requestAnimationFrame(resizeViewer); }
    C.RESIZE_DELAYS_MS.forEach(function (ms) { win.setTimeout(resizeViewer, ms); });
  }

  function resetCamera(preset) {
    var v = overviewViewer();
    if (v && typeof v.resetCamera === 'function') { v.resetCamera(preset); }
  }

  // ---- moving the preview box -----------------------------------------------

  function isBoxAway() { return !!(state.placeholder && state.placeholder.parentNode); }

  function moveBoxInto(target) {
    var box = isBoxAway() ? state.box : byId('overview-preview-box');
    if (!box || !target) { return false; }
    if (!isBoxAway()) {
      var ph = doc.createElement('div');
      ph.id = 'overview-popout-placeholder';
      ph.className = 'overview-popout-placeholder';
      box.parentNode.insertBefore(ph, box);
      state.placeholder = ph;
    }
    state.box = box;
    target.appendChild(box);
    if (box.classList) { box.classList.add('is-popped-out'); }
    resizeSoon();
    return true;
  }

  function dockBox() {
    var box = state.box;
    var ph = state.placeholder;
    state.placeholder = null;
    state.box = null;
    if (!box) { return; }
    if (ph && ph.parentNode) {
      ph.parentNode.insertBefore(box, ph);
      ph.parentNode.removeChild(ph);
    } else if (box.parentNode) {
      // The sidebar was replaced meanwhile; the new page has a box of its own.
      box.parentNode.removeChild(box);
    }
    if (box.classList) { box.classList.remove('is-popped-out'); }
    resizeSoon();
  }

  // ---- buttons --------------------------------------------------------------

  function isOverviewPopoutOpen() { return !!(state.panel && state.panel.parentNode); }

  function isOverviewExternalWindowOpen() {
    return !!((state.externalWindow && !state.externalWindow.closed) || state.pipWindow);
  }

  function updateButtons() {
    var pop = byId('btn-overview-popout');
    if (pop) { pop.setAttribute('aria-pressed', isOverviewPopoutOpen() ? 'true' : 'false'); }
    var w = byId('btn-overview-window');
    if (w) { w.setAttribute('aria-pressed', isOverviewExternalWindowOpen() ? 'true' : 'false'); }
  }

  function headerButton(d, text, title, onClick) {
    var b = d.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.title = title;
    b.addEventListener('click', onClick);
    return b;
  }

  // Header, title and the iso, side and dock buttons, built in document d.
  function buildShell(d, onDock) {
    var shell = d.createElement('div');
    shell.id = 'overview-popout-window';
    shell.className = 'overview-popout-window';
    shell.setAttribute('role', 'dialog');
    shell.setAttribute('aria-label', TITLE);
    var header = d.createElement('div');
    header.className = 'overview-popout-header';
    var title = d.createElement('span');
    title.className = 'overview-popout-title';
    title.textContent = TITLE;
    header.appendChild(title);
    header.appendChild(headerButton(d, 'Iso', 'Isometric view', function () { resetCamera('iso'); }));
    header.appendChild(headerButton(d, 'Side', 'Side view', function () { resetCamera('side'); }));
    header.appendChild(headerButton(d, '↙ Dock', 'Dock the overview back into the sidebar', onDock));
    var body = d.createElement('div');
    body.id = 'overview-popout-body';
    body.className = 'overview-popout-body';
    shell.appendChild(header);
    shell.appendChild(body);
    return { shell: shell, header: header, body: body };
  }

  // ---- floating panel -------------------------------------------------------

  function applyRect(rect) {
    var p = state.panel;
    if (!p) { return; }
    p.style.left = rect.left + 'px';
    p.style.top = rect.top + 'px';
    p.style.width = rect.width + 'px';
    p.style.height = rect.height + 'px';
    resizeViewer();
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

  var drag = frame.dragController({
    getRect: panelRect,
    applyRect: applyRect,
    clamp: function (r, resizing) { return clampPopoutRect(r, null, resizing ? { resizing: true } : undefined); },
    onEnd: function (r) { if (state.panel) { savePopoutRect(r); } }
  });

  function buildPanel() {
    if (state.panel) { return state.panel; }
    var parts = buildShell(doc, function () { closeOverviewPopout(); });
    var p = parts.shell;
    p.style.position = 'fixed';
    p.style.zIndex = String(C.Z_INDEX);
    var handle = doc.createElement('div');
    handle.className = 'overview-popout-resize';
    handle.setAttribute('aria-hidden', 'true');
    p.appendChild(handle);
    drag.bind(parts.header, handle);
    state.panel = p;
    return p;
  }

  function openOverviewPopout() {
    try {
      if (isOverviewPopoutOpen()) { return true; }
      if (isOverviewExternalWindowOpen()) { closeOverviewExternalWindow(); }
      if (!byId('overview-preview-box')) { return false; }
      var p = buildPanel();
      var rect = loadPopoutRect();
      doc.body.appendChild(p);
      applyRect(rect);
      savePopoutRect(rect);
      moveBoxInto(p.querySelector('.overview-popout-body'));
      updateButtons();
      return true;
    } catch (err) {
      report(err, 'open');
      return false;
    }
  }

  function closeOverviewPopout() {
    try {
      if (!isOverviewPopoutOpen()) { return false; }
      drag.end();
      dockBox();
      state.panel.parentNode.removeChild(state.panel);
      updateButtons();
      return true;
    } catch (err) {
      report(err, 'close');
      return false;
    }
  }

  function toggleOverviewPopout() { return isOverviewPopoutOpen() ? closeOverviewPopout() : openOverviewPopout(); }

  // ---- overview state for a separate window ---------------------------------

  var messages = frame.messenger({
    channelName: function () { return 'spindrake-overview-' + currentProcessId(); },
    processId: currentProcessId,
    peer: function () { return state.externalWindow && !state.externalWindow.closed ? state.externalWindow : null; },
    onMessage: handleMessage,
    onError: report
  });

  function present(v) { return v !== undefined && v !== null && v !== ''; }

  // The latest state the viewers published; what they left out comes from
  // the page's current session.
  function snapshot() {
    var s = state.snapshot;
    var cfg = pageState.get('sessionCfg') || {};
    var pid = currentProcessId();
    var pageIndex = pageState.get('currentSolidIndex');
    var pageActive = pageState.get('activeSolidId');
    var pageSolids = pageState.get('sessionSolids');
    var pageParts = pageState.get('packParts');
    var index = Number.isInteger(s.selectedIndex) ? s.selectedIndex
      : Number.isInteger(pageIndex) ? pageIndex
        : Number.isInteger(cfg.selectedIndex) ? cfg.selectedIndex : 0;
    return {
      processId: pid,
      cadUrl: present(s.cadUrl) ? s.cadUrl : present(cfg.cadUrl) ? cfg.cadUrl : '/process/' + encodeURIComponent(pid) + '/cad',
      selectedIndex: index,
      activeSolidId: present(s.activeSolidId) ? s.activeSolidId : present(pageActive) ? pageActive : null,
      solids: Array.isArray(s.solids) ? s.solids : Array.isArray(pageSolids) ? pageSolids : [],
      packParts: Array.isArray(s.packParts) ? s.packParts : Array.isArray(pageParts) ? pageParts : []
    };
  }

  function feeding() {
    return !!((state.externalWindow && !state.externalWindow.closed) || state.adopted);
  }

  function modelKey(snap) { return snap.cadUrl + '\n' + snap.solids.length + '\n' + JSON.stringify(snap.solids.map(function (s) { return s && s.id; })); }

  function sendSync() {
    var snap = snapshot();
    state.sentKey = modelKey(snap);
    messages.post({
      type: 'overview:sync',
      cadUrl: snap.cadUrl,
      solids: snap.solids,
      selectedIndex: snap.selectedIndex,
      activeSolidId: snap.activeSolidId,
      packParts: snap.packParts
    });
  }

  function sendHighlight() {
    var snap = snapshot();
    messages.post({ type: 'overview:highlight', selectedIndex: snap.selectedIndex, activeSolidId: snap.activeSolidId, packParts: snap.packParts });
  }

  // Called by the page's viewers with what they show; a separate window gets
  // the whole model when it changed, else only the highlight.
  function publish(next) {
    var s = state.snapshot;
    ['processId', 'cadUrl', 'selectedIndex', 'activeSolidId', 'solids', 'packParts'].forEach(function (k) {
      if (next && present(next[k])) { s[k] = next[k]; }
    });
    if (!feeding()) { return; }
    if (modelKey(snapshot()) !== state.sentKey) {
      sendSync();
    } else {
      sendHighlight();
    }
  }

  function publishHover(solidIdOrIndex) {
    if (!feeding()) { return; }
    messages.post({ type: 'overview:hover', solidIdOrIndex: present(solidIdOrIndex) ? solidIdOrIndex : null });
  }

  function handleMessage(data) {
    switch (data.type) {
      case 'overview:ready':
        if (!(state.externalWindow && !state.externalWindow.closed) && !state.pipWindow) { state.adopted = true; }
        sendSync();
        updateButtons();
        break;
      case 'overview:select-solid': {
        var target = present(data.solidId) ? data.solidId : data.solidIndex;
        if (present(target)) { actions.callPage('inspectSolidFromPack', target); }
        break;
      }
      case 'overview:closed':
        state.externalWindow = null;
        state.adopted = false;
        state.sentKey = null;
        updateButtons();
        break;
      default:
        break;
    }
  }

  function onWindowMessage(e) { messages.receiveWindowMessage(e); }

  // ---- separate window ------------------------------------------------------

  function openPictureInPicture() {
    var dpip = win.documentPictureInPicture;
    if (!dpip || typeof dpip.requestWindow !== 'function') { return Promise.resolve(false); }
    return Promise.resolve(dpip.requestWindow({ width: C.WINDOW_WIDTH, height: C.WINDOW_HEIGHT })).then(function (pip) {
      var d = pip.document;
      Array.prototype.forEach.call(doc.querySelectorAll('link[rel="stylesheet"], style'), function (s) {
        d.head.appendChild(s.cloneNode(true));
      });
      d.title = TITLE + ' — spinDrake';
      var parts = buildShell(d, function () { closeOverviewExternalWindow(); });
      parts.shell.className += ' is-external-pip';
      d.body.appendChild(parts.shell);
      state.pipWindow = pip;
      pageState.set('overviewPopoutWindow', pip);
      moveBoxInto(parts.body);
      pip.addEventListener('pagehide', function () {
        if (state.pipWindow !== pip) { return; }
        dockBox();
        state.pipWindow = null;
        pageState.set('overviewPopoutWindow', null);
        updateButtons();
      });
      updateButtons();
      return true;
    }).catch(function (err) {
      report(err, 'pictureInPicture');
      return false;
    });
  }

  function openWindow() {
    var pid = currentProcessId();
    var opened = null;
    try {
      if (typeof win.open === 'function') {
        opened = win.open('/overview-window?process_id=' + encodeURIComponent(pid), 'spindrake-overview-' + (pid || 'default'),
          'width=' + C.WINDOW_WIDTH + ',height=' + C.WINDOW_HEIGHT + ',resizable=yes');
      }
    } catch (err) { opened = null; }
    if (!opened) { return false; }
    state.externalWindow = opened;
    state.adopted = false;
    state.sentKey = null;
    // The window asks for the state with "overview:ready" once it is loaded.
    messages.ensureChannel();
    updateButtons();
    return true;
  }

  function openOverviewExternalWindow() {
    if (isOverviewPopoutOpen()) { closeOverviewPopout(); }
    if (state.externalWindow && !state.externalWindow.closed) {
      try { state.externalWindow.focus(); } catch (e) { /* focus refused */ }
      sendSync();
      return Promise.resolve(true);
    }
    if (state.pipWindow) {
      try { state.pipWindow.focus(); } catch (e) { /* focus refused */ }
      return Promise.resolve(true);
    }
    return openPictureInPicture().then(function (ok) {
      if (ok || openWindow()) { return true; }
      report(new Error('Popup window was blocked or window.open is unavailable'), 'openExternalWindow');
      return openOverviewPopout();
    });
  }

  function closeOverviewExternalWindow() {
    if (state.pipWindow) {
      var pip = state.pipWindow;
      state.pipWindow = null;
      pageState.set('overviewPopoutWindow', null);
      dockBox();
      try { pip.close(); } catch (e) { /* closed */ }
    }
    if (state.externalWindow) {
      try { state.externalWindow.close(); } catch (e) { /* closed */ }
      state.externalWindow = null;
    }
    state.adopted = false;
    state.sentKey = null;
    updateButtons();
  }

  // ---- wiring ---------------------------------------------------------------

  function replacesWorkspace(target) {
    var ws = byId('workspace');
    return !!(target && (target === doc.body || (ws && (target === ws || (target.contains && target.contains(ws))))));
  }

  function onBeforeSwap(e) {
    if (!replacesWorkspace(e.detail && e.detail.target)) { return; }
    if (isOverviewPopoutOpen()) { closeOverviewPopout(); }
    if (isOverviewExternalWindowOpen() || state.adopted) { closeOverviewExternalWindow(); }
  }

  function onResize() {
    if (!isOverviewPopoutOpen()) { return; }
    var r = clampPopoutRect(panelRect());
    applyRect(r);
    savePopoutRect(r);
  }

  function install() {
    var previous = pageState.get('overviewPopoutCleanup');
    if (typeof previous === 'function') {
      try { previous(); } catch (err) { report(err, 'cleanup'); }
    }
    if (!doc || typeof win.addEventListener !== 'function') { return; }
    var listeners = [
      [doc, 'htmx:beforeSwap', onBeforeSwap],
      [win, 'resize', onResize],
      [win, 'message', onWindowMessage]
    ].concat(drag.listeners(doc));
    listeners.forEach(function (l) { l[0].addEventListener(l[1], l[2]); });
    // Listening from the start lets a window left open over a reload ask
    // for the state again.
    messages.ensureChannel();
    pageState.set('overviewPopoutCleanup', function () {
      listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2]); });
      messages.close();
    });
    updateButtons();
  }

  var sync = {
    publish: publish,
    hover: publishHover,
    sync: sendSync,
    highlight: sendHighlight,
    snapshot: snapshot,
    handleMessage: messages.receive
  };

  var api = {
    constants: C,
    STORAGE_KEY: STORAGE_KEY,
    getDefaultPopoutRect: getDefaultPopoutRect,
    clampPopoutRect: clampPopoutRect,
    loadPopoutRect: loadPopoutRect,
    savePopoutRect: savePopoutRect,
    isOverviewPopoutOpen: isOverviewPopoutOpen,
    isOverviewExternalWindowOpen: isOverviewExternalWindowOpen,
    openOverviewPopout: openOverviewPopout,
    closeOverviewPopout: closeOverviewPopout,
    toggleOverviewPopout: toggleOverviewPopout,
    openOverviewExternalWindow: openOverviewExternalWindow,
    closeOverviewExternalWindow: closeOverviewExternalWindow
  };
  actions.register('openOverviewPopout', openOverviewPopout, []);
  actions.register('closeOverviewPopout', closeOverviewPopout, []);
  actions.register('toggleOverviewPopout', toggleOverviewPopout, []);
  actions.register('openOverviewExternalWindow', openOverviewExternalWindow, []);
  actions.register('closeOverviewExternalWindow', closeOverviewExternalWindow, []);
  actions.expose(['openOverviewPopout', 'closeOverviewPopout', 'toggleOverviewPopout', 'openOverviewExternalWindow', 'closeOverviewExternalWindow']);
  win.SpindrakeOverviewPopout = api;
  win.SpindrakeOverviewSync = sync;
  install();
  return api;
});
