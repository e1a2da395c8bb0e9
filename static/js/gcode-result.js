// The G-code result panel (gcode_result.html): its stick tabs and its copy
// button. The panel may be shown in the session page, in the picture-in-
// picture window or in the G-code window, so both work on the panel that
// holds the control rather than on one document.
//
// Written as page-core.js describes; under node the file exports its factory.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var actions = win.Spindrake.actions;
  var capture = win.Spindrake.capture;
  var COPIED_MS = 1500;

  // The panel of a control, else the first panel of the page.
  function panelOf(el) {
    var wrap = el && el.closest ? el.closest('.gcode-ide-wrap') : null;
    if (wrap) { return wrap; }
    var doc = (el && el.ownerDocument) || win.document;
    return doc.querySelector('.gcode-ide-wrap') || doc.getElementById('gcode-pane');
  }

  function showGCodeStick(index, el) {
    var i = Number(index);
    var panel = panelOf(el);
    if (!panel) { return -1; }
    Array.prototype.forEach.call(panel.querySelectorAll('.gcode-stick-pane'), function (pane) {
      pane.hidden = pane.id !== 'raw-gcode-stick-' + i;
    });
    Array.prototype.forEach.call(panel.querySelectorAll('.gcode-stick-btn'), function (btn) {
      var on = btn.id === 'gcode-stick-btn-' + i;
      btn.classList.toggle('is-active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    return i;
  }

  // The program shown: the open stick's, else the single program.
  function visibleProgram(panel) {
    var open = panel.querySelector('.gcode-stick-pane:not([hidden]) pre');
    return open || panel.querySelector('#raw-gcode-text') || panel.querySelector('.gcode-editor');
  }

  function copyGCode(button) {
    var panel = panelOf(button);
    var program = panel ? visibleProgram(panel) : null;
    var text = program ? program.textContent : '';
    var view = (button && button.ownerDocument && button.ownerDocument.defaultView) || win;
    var clip = view.navigator && view.navigator.clipboard;
    // The button says for a moment how it went.
    var say = function (words) {
      if (!button) { return; }
      var old = button.getAttribute('data-label') || button.textContent;
      button.setAttribute('data-label', old);
      button.textContent = words;
      win.setTimeout(function () { button.textContent = old; }, COPIED_MS);
    };
    if (!clip || typeof clip.writeText !== 'function') {
      say('Copy not available here');
      capture(new Error('the clipboard is not available here'), 'gcodeResult.copyGCode');
      return Promise.resolve(false);
    }
    return clip.writeText(text).then(function () {
      say('Copied! ✓');
      return true;
    }, function (err) {
      say('Copy failed');
      capture(err, 'gcodeResult.copyGCode');
      return false;
    });
  }

  var api = { showGCodeStick: showGCodeStick, copyGCode: copyGCode };
  actions.register('showGCodeStick', showGCodeStick, ['stickIndex', '@el']);
  actions.register('copyGCode', copyGCode, ['@el']);
  actions.expose(['showGCodeStick', 'copyGCode']);
  return api;
});
