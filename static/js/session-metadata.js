// The metadata section of the session page: three fixed fields (customer
// id and name, invoice id) and free key/value rows, saved as one map to the
// session's metadata endpoint. Listeners sit on the document, so the
// section may be swapped in and out by htmx.
//
// Loaded as a plain script it installs itself on the window; under node the
// file exports its factory.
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
  var page = win.Spindrake.state;
  var SECTION = 'session-metadata-section';

  function report(err, step) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'sessionMetadata.' + step, kind: 'caught_error' });
    }
  }

  function section() { return doc.getElementById(SECTION); }
  function trimmed(v) { return v === null || v === undefined ? '' : String(v).trim(); }

  function processId() {
    var ws = doc.getElementById('workspace');
    var candidates = [page.processId(), ws && ws.getAttribute('data-process-id'), (page.get('sessionCfg') || {}).processId];
    for (var i = 0; i < candidates.length; i++) {
      var c = trimmed(candidates[i]);
      if (c) { return c; }
    }
    var m = /^\/process\/([^/]+)/.exec((win.location && win.location.pathname) || '');
    if (m) {
      try { return decodeURIComponent(m[1]); } catch (e) { return m[1]; }
    }
    return '';
  }

  function collect(root) {
    var sec = root || section();
    var out = {};
    if (!sec) { return out; }
    Array.prototype.forEach.call(sec.querySelectorAll('input[data-meta-key]'), function (input) {
      var key = trimmed(input.getAttribute('data-meta-key'));
      var value = trimmed(input.value);
      if (key && value) { out[key] = value; }
    });
    Array.prototype.forEach.call(sec.querySelectorAll('.custom-metadata-row'), function (row) {
      var k = row.querySelector('.metadata-custom-key');
      var v = row.querySelector('.metadata-custom-val');
      var key = trimmed(k && k.value);
      if (key) { out[key] = trimmed(v && v.value); }
    });
    return out;
  }

  function setStatus(text) {
    var el = doc.getElementById('metadata-status');
    if (el) { el.textContent = text; }
  }

  function toast(text) {
    var fn = (win.SpindrakeAsync && win.SpindrakeAsync.showSavedToast) || win.showSavedToast;
    if (typeof fn === 'function') {
      try { fn(text); } catch (err) { report(err, 'toast'); }
    }
  }

  function errorText(status, body) {
    var text = trimmed(body);
    if (text) {
      try {
        var j = JSON.parse(text);
        if (j && typeof j === 'object' && trimmed(j.error)) { return trimmed(j.error); }
      } catch (e) { /* plain text */ }
      return text;
    }
    return 'Save failed (HTTP ' + status + ')';
  }

  // One save at a time; edits made during a save are sent right after it.
  var saving = null;
  var again = false;

  function save() {
    var id = processId();
    if (!id) {
      setStatus('Missing process ID');
      return Promise.resolve(false);
    }
    if (saving) {
      again = true;
      return saving;
    }
    setStatus('Saving...');
    var body = JSON.stringify({ metadata: collect() });
    saving = Promise.resolve().then(function () {
      return win.fetch('/process/' + encodeURIComponent(id) + '/metadata', {
        method: 'PUT',
        headers: { 'Accept': 'application/json', 'Content-Type': 'application/json' },
        body: body
      });
    }).then(function (res) {
      return res.text().then(function (text) {
        if (!res.ok) {
          setStatus(errorText(res.status, text));
          return false;
        }
        setStatus('Saved');
        toast('Metadata saved');
        return true;
      });
    }, function (err) {
      report(err, 'save');
      setStatus(trimmed(err && err.message) || 'Save failed');
      return false;
    }).then(function (ok) {
      saving = null;
      if (again) {
        again = false;
        return save();
      }
      return ok;
    });
    return saving;
  }

  function addRow() {
    var box = doc.getElementById('custom-metadata-rows');
    if (!box) { return null; }
    var row = doc.createElement('div');
    row.className = 'custom-metadata-row';
    var key = doc.createElement('input');
    key.type = 'text';
    key.className = 'metadata-custom-key';
    key.setAttribute('aria-label', 'Key');
    key.setAttribute('autocomplete', 'off');
    var val = doc.createElement('input');
    val.type = 'text';
    val.className = 'metadata-custom-val';
    val.setAttribute('aria-label', 'Value');
    val.setAttribute('autocomplete', 'off');
    var remove = doc.createElement('button');
    remove.type = 'button';
    remove.className = 'metadata-remove-btn';
    remove.title = 'Remove';
    remove.textContent = '×';
    row.appendChild(key);
    row.appendChild(val);
    row.appendChild(remove);
    box.appendChild(row);
    try { key.focus(); } catch (e) { /* not focusable */ }
    return row;
  }

  function inSection(el) {
    var sec = section();
    return !!(sec && el && sec.contains(el));
  }

  // Enter saves at once; the change event that follows it must not save
  // a second time.
  var skipChange = null;

  function onClick(e) {
    var t = e.target;
    if (!inSection(t) || !t.closest) { return; }
    if (t.closest('#btn-add-metadata-field')) {
      addRow();
    } else if (t.closest('#btn-save-metadata')) {
      save();
    } else if (t.closest('.metadata-remove-btn')) {
      var row = t.closest('.custom-metadata-row');
      if (row) { row.remove(); }
      save();
    }
  }

  function onChange(e) {
    var t = e.target;
    if (!inSection(t) || t.tagName !== 'INPUT') { return; }
    if (skipChange === t) {
      skipChange = null;
      return;
    }
    var row = t.closest && t.closest('.custom-metadata-row');
    if (row) {
      var k = row.querySelector('.metadata-custom-key');
      if (!trimmed(k && k.value)) { return; }
    }
    save();
  }

  function onKeyDown(e) {
    var t = e.target;
    if (e.key !== 'Enter' || !inSection(t) || t.tagName !== 'INPUT') { return; }
    e.preventDefault();
    skipChange = t;
    win.setTimeout(function () { if (skipChange === t) { skipChange = null; } }, 0);
    save();
  }

  function install() {
    var cleanup = page.get('sessionMetadataCleanup');
    if (typeof cleanup === 'function') {
      try { cleanup(); } catch (err) { report(err, 'cleanup'); }
    }
    if (!doc || typeof doc.addEventListener !== 'function') { return; }
    doc.addEventListener('click', onClick);
    doc.addEventListener('change', onChange);
    doc.addEventListener('keydown', onKeyDown);
    page.set('sessionMetadataCleanup', function () {
      doc.removeEventListener('click', onClick);
      doc.removeEventListener('change', onChange);
      doc.removeEventListener('keydown', onKeyDown);
    });
  }

  var api = { collect: collect, save: save, addRow: addRow, processId: processId };
  win.SpindrakeSessionMetadata = api;
  install();
  return api;
});
