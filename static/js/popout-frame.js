// What the session page's pop-outs share: the rectangle of a floating panel
// (clamped into the viewport, kept in local storage), dragging and resizing
// it, and the messenger between the page and a separate window (a broadcast
// channel plus window messages, both checked for our own origin and the
// session's process id).
//
// Loaded as a plain script it installs window.SpindrakePopoutFrame; under
// node the file exports its factory.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    window.SpindrakePopoutFrame = factory(window);
  }
})(function (win) {
  'use strict';

  var FALLBACK_VIEWPORT = { width: 1280, height: 800 };

  function clamp(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }

  // The size given, else the window's, else 1280 x 800.
  function viewport(vp) {
    var w = vp && Number(vp.width);
    var h = vp && Number(vp.height);
    if (!isFinite(w) || w <= 0) { w = Number(win.innerWidth) || FALLBACK_VIEWPORT.width; }
    if (!isFinite(h) || h <= 0) { h = Number(win.innerHeight) || FALLBACK_VIEWPORT.height; }
    if (!isFinite(w) || w <= 0) { w = FALLBACK_VIEWPORT.width; }
    if (!isFinite(h) || h <= 0) { h = FALLBACK_VIEWPORT.height; }
    return { width: w, height: h };
  }

  function member(rect, key, fallback) {
    var v = rect ? rect[key] : undefined;
    return typeof v === 'number' && isFinite(v) ? v : fallback;
  }

  function rounded(left, top, width, height) {
    return { left: Math.round(left), top: Math.round(top), width: Math.round(width), height: Math.round(height) };
  }

  // Clamps a rectangle into the viewport. limits: minWidth, minHeight (the
  // viewport when it is smaller) and fallback (the rectangle whose members
  // stand in for missing ones). A resize keeps the top-left corner.
  function clampRect(rect, vp, limits, opts) {
    var v = viewport(vp);
    var W = v.width;
    var H = v.height;
    var d = limits.fallback || {};
    var minW = Math.min(limits.minWidth, W);
    var minH = Math.min(limits.minHeight, H);
    var left = member(rect, 'left', d.left || 0);
    var top = member(rect, 'top', d.top || 0);
    var width = member(rect, 'width', d.width || minW);
    var height = member(rect, 'height', d.height || minH);
    if (opts && opts.resizing) {
      left = clamp(left, 0, Math.max(0, W - minW));
      top = clamp(top, 0, Math.max(0, H - minH));
      width = clamp(width, minW, Math.max(minW, W - left));
      height = clamp(height, minH, Math.max(minH, H - top));
    } else {
      width = clamp(width, minW, W);
      height = clamp(height, minH, H);
      left = clamp(left, 0, W - width);
      top = clamp(top, 0, H - height);
    }
    return rounded(left, top, width, height);
  }

  function storage() {
    try { return win.localStorage || null; } catch (e) { return null; }
  }

  // A rectangle kept in local storage under key. load(vp) gives the stored
  // one clamped into the viewport, else defaultRect(vp).
  function rectStore(key, defaultRect, clampStored, onError) {
    return {
      load: function (vp) {
        var st = storage();
        var raw = null;
        if (st) { try { raw = st.getItem(key); } catch (e) { raw = null; } }
        var parsed = null;
        if (raw) { try { parsed = JSON.parse(raw); } catch (e) { parsed = null; } }
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) { return defaultRect(vp); }
        return clampStored(parsed, vp);
      },
      save: function (rect) {
        var st = storage();
        if (!st) { return; }
        try { st.setItem(key, JSON.stringify(rect)); } catch (err) { if (onError) { onError(err); } }
      }
    };
  }

  // The rectangle rules of one floating panel: its default (defaultRect(v)
  // of a known viewport), clamping with its minimum size, and its stored
  // rectangle under storageKey.
  function panelRects(opts) {
    var limits = { minWidth: opts.minWidth, minHeight: opts.minHeight };
    function getDefault(vp) { return opts.defaultRect(viewport(vp)); }
    function clampPanel(rect, vp, o) {
      var v = viewport(vp);
      return clampRect(rect, v, Object.assign({ fallback: getDefault(v) }, limits), o);
    }
    var store = rectStore(opts.storageKey, getDefault, function (r, vp) { return clampPanel(r, vp); }, opts.onError);
    return { getDefault: getDefault, clamp: clampPanel, load: store.load, save: store.save };
  }

  // Dragging (mode "move", from the header) and resizing (mode "resize",
  // from the handle) of a fixed panel. opts: getRect, applyRect, clamp(rect,
  // resizing), onEnd(rect). listeners() lists the document and window
  // listeners the caller installs and removes with its own.
  function dragController(opts) {
    var drag = null;
    function end() {
      if (!drag) { return; }
      drag = null;
      if (opts.onEnd) { opts.onEnd(opts.getRect()); }
    }
    function start(e, mode) {
      if (drag || e.button !== 0) { return; }
      if (mode === 'move' && e.target && e.target.closest && e.target.closest('button')) { return; }
      e.preventDefault();
      drag = { mode: mode, x: e.clientX, y: e.clientY, rect: opts.getRect() };
    }
    function move(e) {
      var d = drag;
      if (!d) { return; }
      var dx = e.clientX - d.x;
      var dy = e.clientY - d.y;
      var r = d.mode === 'move'
        ? opts.clamp({ left: d.rect.left + dx, top: d.rect.top + dy, width: d.rect.width, height: d.rect.height }, false)
        : opts.clamp({ left: d.rect.left, top: d.rect.top, width: d.rect.width + dx, height: d.rect.height + dy }, true);
      opts.applyRect(r);
    }
    return {
      start: start,
      move: move,
      end: end,
      active: function () { return !!drag; },
      bind: function (header, handle) {
        if (header) { header.addEventListener('pointerdown', function (e) { start(e, 'move'); }); }
        if (handle) { handle.addEventListener('pointerdown', function (e) { start(e, 'resize'); }); }
      },
      listeners: function (doc) {
        return [
          [doc, 'pointermove', move],
          [doc, 'pointerup', end],
          [doc, 'pointercancel', end],
          [win, 'blur', end]
        ];
      }
    };
  }

  // The page and a separate window talk over the broadcast channel
  // channelName() and window messages to peer() (the opened window, or the
  // opener). Every message carries processId() and an id, so one that
  // arrives on both paths is taken once; window messages are taken only from
  // our own origin and, when the peer is known, only from it.
  function messenger(opts) {
    var channel = null;
    var channelName = '';
    var sender = Math.random().toString(36).slice(2) + Date.now().toString(36);
    var counter = 0;
    var seen = [];

    function report(err, step) { if (opts.onError) { opts.onError(err, step); } }

    function ensureChannel() {
      var name = opts.channelName();
      if (channel && channelName === name) { return channel; }
      close();
      channelName = name;
      if (typeof win.BroadcastChannel === 'function') {
        try {
          channel = new win.BroadcastChannel(name);
          channel.onmessage = function (e) { receive(e && e.data); };
        } catch (err) {
          channel = null;
          report(err, 'channel');
        }
      }
      return channel;
    }

    function close() {
      if (channel) { try { channel.close(); } catch (e) { /* closed */ } }
      channel = null;
      channelName = '';
    }

    function post(message) {
      counter += 1;
      var msg = Object.assign({ processId: opts.processId() }, message, { messageId: sender + ':' + counter });
      var ch = ensureChannel();
      if (ch) { try { ch.postMessage(msg); } catch (err) { report(err, 'channelPost'); } }
      var peer = opts.peer ? opts.peer() : null;
      if (peer && !peer.closed && typeof peer.postMessage === 'function') {
        try { peer.postMessage(msg, win.location.origin); } catch (err) { report(err, 'windowPost'); }
      }
      return msg;
    }

    function receive(data) {
      if (!data || typeof data !== 'object' || data.processId !== opts.processId()) { return false; }
      if (typeof data.messageId === 'string' && data.messageId) {
        if (data.messageId.indexOf(sender + ':') === 0 || seen.indexOf(data.messageId) >= 0) { return false; }
        seen.push(data.messageId);
        if (seen.length > 64) { seen.shift(); }
      }
      opts.onMessage(data);
      return true;
    }

    function receiveWindowMessage(e) {
      if (!e || !win.location || e.origin !== win.location.origin) { return false; }
      var peer = opts.peer ? opts.peer() : null;
      if (peer && e.source !== peer) { return false; }
      return receive(e.data);
    }

    return {
      ensureChannel: ensureChannel,
      close: close,
      post: post,
      receive: receive,
      receiveWindowMessage: receiveWindowMessage
    };
  }

  // The close button of a pop-out window's own page.
  win.Spindrake.actions.register('closeWindow', function () { win.close(); }, []);

  return {
    FALLBACK_VIEWPORT: FALLBACK_VIEWPORT,
    clamp: clamp,
    viewport: viewport,
    clampRect: clampRect,
    rectStore: rectStore,
    panelRects: panelRects,
    dragController: dragController,
    messenger: messenger
  };
});
