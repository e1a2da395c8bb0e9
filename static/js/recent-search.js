// SpindrakeRecentSearch: search in the recent-models card, its help popover,
// and the check that offers the previous session when the same file is
// chosen for upload again.
//
// File names and metadata come from users: every text goes into the page
// through textContent and attribute setters, never as markup.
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

  var ENDPOINT = '/api/recent-sessions';
  var SEARCH_DELAY_MS = 200;
  var PINNED_KEYS = ['customer-id', 'customer-name', 'invoice-id'];
  var DUPLICATE_CHECK_EXTENSIONS = ['.step', '.stp', '.svg', '.dxf', '.zip'];

  var doc = win.document;
  var actions = win.Spindrake.actions;
  var searchSeq = 0;
  var searchController = null;
  var duplicateSeq = 0;
  var duplicateController = null;

  function report(err, action, ctx) {
    var errors = win.SpindrakeErrors;
    if (!errors || typeof errors.capture !== 'function') { return; }
    var c = { action: action };
    if (ctx) { Object.keys(ctx).forEach(function (k) { c[k] = ctx[k]; }); }
    errors.capture(err, c);
  }

  function isAbortError(err) {
    return err !== null && typeof err === 'object' && err.name === 'AbortError';
  }

  function newController() {
    return typeof win.AbortController === 'function' ? new win.AbortController() : null;
  }

  function buildSearchUrl(query) {
    var q = query === undefined || query === null ? '' : String(query).trim();
    return q ? ENDPOINT + '?q=' + encodeURIComponent(q) : ENDPOINT;
  }

  function extractSessions(payload) {
    if (Array.isArray(payload)) { return payload; }
    if (payload && typeof payload === 'object' && Array.isArray(payload.sessions)) { return payload.sessions; }
    return [];
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function getOrderedMetadataEntries(meta) {
    if (!meta || typeof meta !== 'object') { return []; }
    var out = [];
    PINNED_KEYS.forEach(function (key) {
      if (Object.prototype.hasOwnProperty.call(meta, key)) {
        var v = text(meta[key]).trim();
        if (v) { out.push({ key: key, value: v }); }
      }
    });
    var rest = [];
    Object.keys(meta).forEach(function (rawKey) {
      var key = rawKey.trim();
      var value = text(meta[rawKey]).trim();
      if (!key || !value || PINNED_KEYS.indexOf(key) >= 0) { return; }
      rest.push({ key: key, value: value });
    });
    rest.sort(function (a, b) { return a.key.localeCompare(b.key); });
    return out.concat(rest);
  }

  function field(row, snake, camel) {
    if (!row || typeof row !== 'object') { return undefined; }
    if (row[snake] !== undefined && row[snake] !== null) { return row[snake]; }
    for (var i = 2; i < arguments.length; i++) {
      if (row[arguments[i]] !== undefined && row[arguments[i]] !== null) { return row[arguments[i]]; }
    }
    return undefined;
  }

  function el(tag, className, content) {
    var node = doc.createElement(tag);
    if (className) { node.className = className; }
    if (content !== undefined) { node.textContent = content; }
    return node;
  }

  function query(selector) {
    return doc && typeof doc.querySelector === 'function' ? doc.querySelector(selector) : null;
  }

  function sessionRow(s) {
    var id = text(field(s, 'process_id', 'processId', 'id'));
    var is2D = !!field(s, 'is_2d_vector', 'is2DVector', 'is2dVector');
    var name = text(field(s, 'original_filename', 'originalFilename')) || id || 'Untitled';
    var profile = text(field(s, 'primary_profile', 'primaryProfile'));
    var count = Number(field(s, 'solid_count', 'solidCount')) || 0;
    var opened = text(field(s, 'last_accessed_label', 'lastAccessedLabel'));

    var li = el('li', 'recent-models-row');
    li.setAttribute('data-process-id', id);
    var a = el('a', 'recent-models-link');
    a.setAttribute('href', '/process/' + encodeURIComponent(id));
    a.appendChild(el('span', 'recent-models-icon', is2D ? '\u270f\ufe0f' : '\ud83d\udcd0'));
    a.appendChild(el('span', 'recent-models-name', name));
    if (profile) { a.appendChild(el('span', 'recent-models-profile badge', profile)); }
    a.appendChild(el('span', 'recent-models-parts', count === 1 ? '1 part' : count + ' parts'));
    if (opened) { a.appendChild(el('span', 'recent-models-opened', opened)); }
    a.appendChild(el('span', 'recent-models-open', 'Open \u2192'));
    var badges = getOrderedMetadataEntries(field(s, 'metadata', 'meta'));
    if (badges.length) {
      var wrap = el('span', 'recent-models-badges');
      badges.forEach(function (b) { wrap.appendChild(el('span', 'badge meta-badge', b.key + ': ' + b.value)); });
      a.appendChild(wrap);
    }
    li.appendChild(a);
    return li;
  }

  function renderRecentSessions(sessions, list, countEl) {
    var target = list || query('.recent-models-list');
    var counter = countEl || query('.recent-models-count');
    var rows = Array.isArray(sessions) ? sessions : [];
    if (counter) { counter.textContent = String(rows.length); }
    if (!target) { return; }
    while (target.firstChild) { target.removeChild(target.firstChild); }
    if (!rows.length) {
      target.appendChild(el('li', 'recent-models-empty muted', 'No models match your search.'));
      return;
    }
    rows.forEach(function (s) { target.appendChild(sessionRow(s)); });
  }

  function clearSearchError(list) {
    var target = list || query('.recent-models-list');
    if (!target || typeof target.querySelectorAll !== 'function') { return; }
    Array.prototype.forEach.call(target.querySelectorAll('.recent-models-error'), function (n) {
      if (n.parentNode) { n.parentNode.removeChild(n); }
    });
  }

  function renderSearchError(status, list) {
    var target = list || query('.recent-models-list');
    var message = 'Recent sessions search failed (HTTP ' + text(status) + ')';
    if (!target) { return message; }
    clearSearchError(target);
    var node = el('li', 'recent-models-error', message);
    node.setAttribute('role', 'alert');
    target.insertBefore(node, target.firstChild);
    return message;
  }

  function executeSearch(queryText) {
    if (searchController) { searchController.abort(); }
    var controller = newController();
    searchController = controller;
    searchSeq += 1;
    var token = searchSeq;
    var url = buildSearchUrl(queryText);
    var current = function () { return token === searchSeq; };
    return Promise.resolve().then(function () {
      return win.fetch(url, {
        headers: { Accept: 'application/json' },
        signal: controller ? controller.signal : undefined
      });
    }).then(function (resp) {
      if (!current()) { return null; }
      if (!resp.ok) {
        var message = renderSearchError(resp.status);
        report(message, 'recent-search.execute', { endpoint: ENDPOINT, status: resp.status });
        return null;
      }
      return resp.json().then(function (data) {
        if (!current()) { return null; }
        var sessions = extractSessions(data);
        renderRecentSessions(sessions);
        return sessions;
      });
    }).catch(function (err) {
      if (isAbortError(err) || !current()) { return null; }
      renderSearchError(0);
      report(err, 'recent-search.execute', { endpoint: ENDPOINT });
      return null;
    }).then(function (result) {
      if (current() && searchController === controller) { searchController = null; }
      return result;
    });
  }

  function setHelpPopoverOpen(button, popover, open) {
    if (!popover) { return; }
    popover.hidden = !open;
    if (popover.classList) {
      if (open) { popover.classList.add('open'); } else { popover.classList.remove('open'); }
    }
    if (button && button.setAttribute) { button.setAttribute('aria-expanded', open ? 'true' : 'false'); }
  }

  function popoverFor(button) {
    var id = button.getAttribute('aria-controls');
    return (id && doc.getElementById(id)) || query('.recent-models-help-popover');
  }

  function closeAllPopovers(except) {
    if (typeof doc.querySelectorAll !== 'function') { return; }
    Array.prototype.forEach.call(doc.querySelectorAll('.recent-models-help-button'), function (b) {
      var p = popoverFor(b);
      if (p && p !== except && !p.hidden) { setHelpPopoverOpen(b, p, false); }
    });
  }

  function guard(action, fn) {
    return function (ev) {
      try { return fn.call(this, ev); } catch (err) { report(err, 'recent-search.' + action); return undefined; }
    };
  }

  var searchAction = null;
  function scheduleSearch(value) {
    var async = win.SpindrakeAsync;
    if (!searchAction && async && typeof async.createDebouncedAction === 'function') {
      searchAction = async.createDebouncedAction({
        delayMs: SEARCH_DELAY_MS,
        actionName: 'recent-search.search',
        onExecute: function (q) { return executeSearch(q); }
      });
    }
    if (searchAction) {
      searchAction.trigger(value);
      return;
    }
    if (scheduleSearch.timer) { win.clearTimeout(scheduleSearch.timer); }
    scheduleSearch.timer = win.setTimeout(function () {
      scheduleSearch.timer = null;
      executeSearch(value);
    }, SEARCH_DELAY_MS);
  }

  function isSupportedDuplicateCheckFilename(name) {
    var n = text(name).toLowerCase();
    return DUPLICATE_CHECK_EXTENSIONS.some(function (ext) { return n.slice(-ext.length) === ext; });
  }

  function toHex(buf) {
    var bytes = new Uint8Array(buf);
    var out = '';
    for (var i = 0; i < bytes.length; i++) { out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16); }
    return out;
  }

  function readBytes(file) {
    if (file && typeof file.arrayBuffer === 'function') { return file.arrayBuffer(); }
    return new Promise(function (resolve, reject) {
      var reader = new win.FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsArrayBuffer(file);
    });
  }

  // Resolves to 64 lower-case hex digits, or null where the browser offers no
  // digest (pages not served from a secure origin).
  function computeFileSHA256Hex(file) {
    var subtle = win.crypto && win.crypto.subtle;
    if (!subtle || typeof subtle.digest !== 'function') { return Promise.resolve(null); }
    return readBytes(file).then(function (buf) { return subtle.digest('SHA-256', buf); }).then(toHex);
  }

  function findPreviousSessionForFile(file, signal) {
    return computeFileSHA256Hex(file).then(function (hex) {
      if (!hex || (signal && signal.aborted)) { return null; }
      return win.fetch(buildSearchUrl(hex), { headers: { Accept: 'application/json' }, signal: signal })
        .then(function (resp) {
          if (!resp.ok) { return null; }
          return resp.json().then(function (data) { return extractSessions(data)[0] || null; });
        });
    });
  }

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function dismissDuplicateFilePrompt() {
    duplicateSeq += 1;
    if (duplicateController) {
      duplicateController.abort();
      duplicateController = null;
    }
    var prompt = byId('duplicate-file-prompt');
    if (prompt) { prompt.hidden = true; }
  }

  function showDuplicatePrompt(file, match) {
    var prompt = byId('duplicate-file-prompt');
    var detail = byId('duplicate-file-prompt-detail');
    var link = byId('duplicate-file-open-link');
    var label = text(field(match, 'last_accessed_label', 'lastAccessedLabel'));
    var message = text(file && file.name) + (label ? ' (last opened ' + label + ')' : '') +
      ' - open the previous session instead?';
    if (detail) { detail.textContent = message; }
    if (link) { link.setAttribute('href', '/process/' + encodeURIComponent(text(field(match, 'process_id', 'processId', 'id')))); }
    if (prompt) { prompt.hidden = false; }
    return message;
  }

  function checkDuplicateUploadFile(file) {
    if (!file || !isSupportedDuplicateCheckFilename(file.name)) { return Promise.resolve(null); }
    if (duplicateController) { duplicateController.abort(); }
    var controller = newController();
    duplicateController = controller;
    duplicateSeq += 1;
    var token = duplicateSeq;
    return findPreviousSessionForFile(file, controller ? controller.signal : undefined).then(function (match) {
      if (token !== duplicateSeq) { return null; }
      duplicateController = null;
      if (match) { showDuplicatePrompt(file, match); }
      return match;
    }).catch(function (err) {
      if (token === duplicateSeq && !isAbortError(err)) { report(err, 'recent-search.duplicate_check'); }
      return null;
    });
  }

  // The card's controls name these actions (index_recent_models.html and
  // the upload form of index.html).
  function onSearchInput(input) { scheduleSearch(input.value); }
  function toggleRecentHelp(button, ev) {
    if (ev && ev.stopPropagation) { ev.stopPropagation(); }
    var p = popoverFor(button);
    var open = !!p && p.hidden;
    closeAllPopovers(p);
    setHelpPopoverOpen(button, p, open);
  }
  function onUploadFileChosen(input) {
    var f = input.files && input.files[0];
    if (f) { checkDuplicateUploadFile(f); } else { dismissDuplicateFilePrompt(); }
  }

  // Controls are dispatched by name, so nothing is bound per element; kept
  // for the callers that renew bindings after a swap.
  function initRecentModelsSearch() {}

  actions.register('onSearchInput', onSearchInput, ['@el']);
  actions.register('toggleRecentHelp', toggleRecentHelp, ['@el', '@event']);
  actions.register('onUploadFileChosen', onUploadFileChosen, ['@el']);
  actions.register('dismissDuplicateFilePrompt', dismissDuplicateFilePrompt, []);

  if (doc && typeof doc.addEventListener === 'function') {
    doc.addEventListener('click', guard('outside_click', function (ev) {
      var t = ev && ev.target;
      if (typeof doc.querySelectorAll !== 'function') { return; }
      Array.prototype.forEach.call(doc.querySelectorAll('.recent-models-help-button'), function (b) {
        var p = popoverFor(b);
        if (p && !p.hidden && !(t && (b.contains(t) || p.contains(t)))) { setHelpPopoverOpen(b, p, false); }
      });
    }));
    doc.addEventListener('keydown', guard('escape', function (ev) {
      if (ev && ev.key === 'Escape') { closeAllPopovers(null); }
    }));
  }

  var api = {
    ENDPOINT: ENDPOINT,
    SEARCH_DELAY_MS: SEARCH_DELAY_MS,
    buildSearchUrl: buildSearchUrl,
    extractSessions: extractSessions,
    getOrderedMetadataEntries: getOrderedMetadataEntries,
    renderRecentSessions: renderRecentSessions,
    renderSearchError: renderSearchError,
    clearSearchError: clearSearchError,
    executeSearch: executeSearch,
    setHelpPopoverOpen: setHelpPopoverOpen,
    initRecentModelsSearch: initRecentModelsSearch,
    isSupportedDuplicateCheckFilename: isSupportedDuplicateCheckFilename,
    computeFileSHA256Hex: computeFileSHA256Hex,
    findPreviousSessionForFile: findPreviousSessionForFile,
    checkDuplicateUploadFile: checkDuplicateUploadFile,
    dismissDuplicateFilePrompt: dismissDuplicateFilePrompt
  };
  win.SpindrakeRecentSearch = api;
  return api;
});
