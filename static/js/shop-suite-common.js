// What the shop suite's two dialog scripts (commercial-suite.js and
// batch-export.js) share: the session a dialog works on, its opening and
// closing, and downloads of fetched files. Outside text is put on the page
// as text only.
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

  var doc = win.document;
  var OBJECT_URL_LIFETIME_MS = 5000;

  function setText(node, text) { if (node) { node.textContent = text === undefined || text === null ? '' : String(text); } }

  function el(tag, text, className) {
    var e = doc.createElement(tag);
    if (text !== undefined && text !== null) { e.textContent = String(text); }
    if (className) { e.className = className; }
    return e;
  }

  function clear(node) { while (node && node.firstChild) { node.removeChild(node.firstChild); } }

  // The one row of an empty table: a muted note across its columns.
  function emptyRow(tbody, text, columns) {
    var tr = el('tr');
    var td = el('td', text, 'muted');
    td.colSpan = columns;
    tr.appendChild(td);
    tbody.appendChild(tr);
  }

  function errorText(err) { return err && err.message ? err.message : String(err); }

  // The session: the id given, else the page's session, else the path
  // segment after /process/ (decoded).
  function resolveProcessId(given) {
    if (given !== undefined && given !== null && String(given).trim() !== '') { return String(given).trim(); }
    var pid = win.Spindrake.state.processId();
    if (pid) { return pid; }
    var m = /\/process\/([^/?#]+)/.exec(String((win.location && win.location.pathname) || ''));
    if (m) {
      try { return decodeURIComponent(m[1]); } catch (ignored) { return m[1]; }
    }
    return '';
  }

  // The file name of a Content-Disposition value (filename* first), or ''.
  function dispositionFilename(header) {
    var h = String(header || '');
    var star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(h);
    if (star) {
      try { return decodeURIComponent(star[1].trim()); } catch (ignored) { /* the plain name below */ }
    }
    var quoted = /filename\s*=\s*"([^"]*)"/i.exec(h);
    if (quoted && quoted[1]) { return quoted[1]; }
    var bare = /filename\s*=\s*([^;\s]+)/i.exec(h);
    return bare ? bare[1] : '';
  }

  // Offers fetched bytes as a download under `name`; the object URL is
  // released 5 s later.
  function offerDownload(blob, name) {
    var url = win.URL.createObjectURL(blob);
    var a = doc.createElement('a');
    a.href = url;
    a.download = name;
    a.style.display = 'none';
    doc.body.appendChild(a);
    a.click();
    doc.body.removeChild(a);
    win.setTimeout(function () { win.URL.revokeObjectURL(url); }, OBJECT_URL_LIFETIME_MS);
  }

  // A dialog shows with the class "open" on it (and as a modal dialog).
  function showDialog(dialog) {
    if (!dialog) { return; }
    if (dialog.classList) { dialog.classList.add('open'); }
    if (typeof dialog.showModal === 'function' && !dialog.open) { dialog.showModal(); }
  }

  function hideDialog(dialog) {
    if (!dialog) { return; }
    if (dialog.classList) { dialog.classList.remove('open'); }
    if (typeof dialog.close === 'function' && dialog.open) { dialog.close(); }
  }

  function isDialogOpen(dialog) { return !!(dialog && dialog.classList && dialog.classList.contains('open')); }

  // A click on the backdrop (the dialog element itself, outside its box) or
  // the browser's own Escape close the dialog through `close`, bound once
  // per dialog element (a session page swap brings new ones).
  function bindDialog(dialog, close) {
    if (!dialog || dialog.__spindrakeBound) { return; }
    dialog.__spindrakeBound = true;
    dialog.addEventListener('click', function (ev) { if (ev.target === dialog) { close(); } });
    dialog.addEventListener('cancel', function (ev) { ev.preventDefault(); close(); });
  }

  function toast(message) { win.SpindrakeAsync.showSavedToast(message); }

  var api = {
    setText: setText,
    el: el,
    clear: clear,
    emptyRow: emptyRow,
    errorText: errorText,
    resolveProcessId: resolveProcessId,
    dispositionFilename: dispositionFilename,
    offerDownload: offerDownload,
    showDialog: showDialog,
    hideDialog: hideDialog,
    isDialogOpen: isDialogOpen,
    bindDialog: bindDialog,
    toast: toast
  };
  win.SpindrakeShopSuiteCommon = api;
  return api;
});
