// SpindrakeDomKit: the small helpers the parametric wizard and the frame
// designer's scripts share: element lookup and building (text always
// through textContent), number reading and fixed decimals, and an error
// reporter per module.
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

  function byId(id) {
    var doc = win.document;
    return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null;
  }

  function setText(node, text) {
    if (node) { node.textContent = text === undefined || text === null ? '' : String(text); }
  }

  function clear(node) {
    while (node && node.firstChild) { node.removeChild(node.firstChild); }
  }

  // attrs: "text" sets textContent, "className" the class; false, null and
  // undefined values are left out, true gives an empty attribute.
  function el(tag, attrs, children) {
    var node = win.document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) { return; }
      if (k === 'text') {
        node.textContent = String(v);
      } else if (k === 'className') {
        node.className = v;
      } else {
        node.setAttribute(k, v === true ? '' : String(v));
      }
    });
    (children || []).forEach(function (c) { if (c) { node.appendChild(c); } });
    return node;
  }

  // A number from a number or a non-blank numeric string, else fallback.
  function num(v, fallback) {
    var n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return isFinite(n) ? n : fallback;
  }

  // Fixed decimals with halves rounded away from zero (6.35 shows 6.4,
  // although its binary value lies just below).
  function fixed(v, decimals) {
    var k = Math.pow(10, decimals);
    var n = Math.round(Math.abs(v) * k + 1e-7) / k;
    return (v < 0 && n !== 0 ? -n : n).toFixed(decimals);
  }

  // Reports caught errors to SpindrakeErrors under `module`, actions led by
  // `prefix`; without the reporter they go to the console, after
  // `consoleName` in brackets.
  function reporter(module, prefix, consoleName) {
    return function (err, action) {
      var errors = win.SpindrakeErrors;
      if (errors && typeof errors.capture === 'function') {
        try {
          errors.capture(err, { module: module, action: (prefix ? prefix + '.' : '') + action, kind: 'caught_error' });
        } catch (e) { /* the reporter must never break the page */ }
      } else if (win.console && typeof win.console.error === 'function') {
        win.console.error('[' + (consoleName || prefix || module) + ']', err);
      }
    };
  }

  var api = { byId: byId, setText: setText, clear: clear, el: el, num: num, fixed: fixed, reporter: reporter };
  win.SpindrakeDomKit = api;
  return api;
});
