// SpindrakeParametricRequest: what the parametric wizard and the frame
// designer share once a request document is built: posting it to the
// parametric endpoint, reading the download name, saving a file, and
// opening the new session in the workspace.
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

  var ENDPOINT = '/api/parametric/generate';
  var REPLY_TEXT_LIMIT = 200;
  var OBJECT_URL_LIFETIME_MS = 5000;

  function httpErrorMessage(status, text) {
    var body = text === undefined || text === null ? '' : String(text).trim();
    return 'Server returned HTTP ' + status + (body ? ': ' + body.slice(0, REPLY_TEXT_LIMIT) : '');
  }

  // Posts the document; resolves to the response when it succeeded, else
  // rejects with the status and the server's message. A request that never
  // reached the application also shows the connection banner.
  function post(documentBody) {
    return win.Spindrake.errorHook.request(ENDPOINT, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(documentBody)
    }).catch(function (err) {
      if (!err || !err.refused) { throw err; }
      throw new Error(httpErrorMessage(err.status, err.body ? err.message : ''));
    });
  }

  // The value of "filename=" in a Content-Disposition header, without
  // quotes and up to a semicolon; '' when there is none.
  function filenameFromDisposition(header) {
    var h = header === undefined || header === null ? '' : String(header);
    var at = h.toLowerCase().indexOf('filename=');
    if (at < 0) { return ''; }
    var value = h.slice(at + 'filename='.length);
    var semi = value.indexOf(';');
    if (semi >= 0) { value = value.slice(0, semi); }
    return value.trim().replace(/^"|"$/g, '').replace(/"/g, '').trim();
  }

  function saveBlob(blob, name) {
    var URLs = win.URL;
    var doc = win.document;
    if (!URLs || typeof URLs.createObjectURL !== 'function' || !doc || !doc.body) {
      throw new Error('This browser cannot save downloads');
    }
    var url = URLs.createObjectURL(blob);
    var a = doc.createElement('a');
    a.href = url;
    a.download = name;
    a.rel = 'noopener';
    a.style.display = 'none';
    doc.body.appendChild(a);
    a.click();
    doc.body.removeChild(a);
    win.setTimeout(function () { URLs.revokeObjectURL(url); }, OBJECT_URL_LIFETIME_MS);
  }

  // Opens the new session: `tab` is remembered as its centre tab ("pack"
  // also goes into the address); null forgets any remembered tab.
  function openSession(processId, tab) {
    var id = String(processId);
    var key = 'activeCenterTab_' + id;
    try {
      var st = win.sessionStorage;
      if (st) {
        if (tab) { st.setItem(key, tab); } else { st.removeItem(key); }
      }
    } catch (e) { /* storage blocked: the page falls back to its default tab */ }
    var url = '/process/' + encodeURIComponent(id) + (tab === 'pack' ? '?tab=pack' : '');
    var doc = win.document;
    var workspace = doc && typeof doc.getElementById === 'function' ? doc.getElementById('workspace') : null;
    if (win.htmx && typeof win.htmx.ajax === 'function' && workspace) {
      if (win.history && typeof win.history.pushState === 'function') { win.history.pushState({}, '', url); }
      win.htmx.ajax('GET', url, { target: '#workspace', swap: 'outerHTML' });
    } else {
      win.location.assign(url);
    }
    return url;
  }

  var api = {
    ENDPOINT: ENDPOINT,
    httpErrorMessage: httpErrorMessage,
    post: post,
    filenameFromDisposition: filenameFromDisposition,
    saveBlob: saveBlob,
    openSession: openSession
  };
  win.SpindrakeParametricRequest = api;
  return api;
});
