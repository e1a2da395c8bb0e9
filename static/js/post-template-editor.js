// SpindrakePostTemplateEditor: the Lua post-processor editor, the fifth tab of
// the machine profiles dialog. Built-in posts open read-only and are cloned
// into editable drafts; a draft is checked by the CAM engine (errors and
// three preview programs), saved as a custom post, and put on the machine
// profile shown in the dialog. Post names, messages and previews come from
// outside and only ever go in as text.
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

  var actions = win.Spindrake.actions;
  var DRAFT = '__draft__';
  // The application takes scripts of up to 4 MiB.
  var SOURCE_LIMIT_BYTES = 4 * 1024 * 1024;
  var PRIMARY_HOOKS = ['on_preamble', 'on_pierce', 'on_torch_off', 'on_thc_lock', 'on_thc_unlock', 'on_footer'];
  var HOOK_SNIPPETS = {
    on_preamble: 'function on_preamble(ctx)\n  return {\n    "G90",\n    ctx.units_code or "G21",\n    "G0 Z" .. ctx.safe_z,\n  }\nend',
    on_pierce: 'function on_pierce(ctx)\n  return {\n    "G0 Z" .. ctx.pierce_height,\n    "M3",\n    "G4 P" .. ctx.pierce_delay,\n    "G1 Z" .. ctx.cut_height .. " F" .. ctx.plunge_feed,\n  }\nend',
    on_torch_off: 'function on_torch_off(ctx)\n  return { "M5", "G0 Z" .. ctx.safe_z }\nend',
    on_thc_lock: 'function on_thc_lock(ctx)\n  return { "M62 P1 ; THC lock" }\nend',
    on_thc_unlock: 'function on_thc_unlock(ctx)\n  return { "M63 P1 ; THC unlock" }\nend',
    on_footer: 'function on_footer(ctx)\n  return { "M5", "G0 Z" .. ctx.safe_z, "M30" }\nend'
  };
  // Shown when the library brings no context-field documentation.
  var FALLBACK_CTX_FIELDS = [
    ['units_code', 'program', 'G20 or G21 for the program\'s units', '"G21"'],
    ['safe_z', 'heights', 'Safe travel height above the stock', '25'],
    ['pierce_height', 'heights', 'Torch height while piercing', '3.8'],
    ['cut_height', 'heights', 'Torch height while cutting', '1.5'],
    ['pierce_delay', 'timing', 'Dwell after the arc transfers, in seconds', '0.4'],
    ['cut_feed', 'feeds', 'Cutting feed rate', '2500'],
    ['plunge_feed', 'feeds', 'Feed from pierce to cut height', '1000'],
    ['probe_search', 'probing', 'Longest distance a touch-off probes down', '75'],
    ['probe_feed', 'probing', 'Feed of a touch-off probe', '1000'],
    ['switch_offset', 'probing', 'Float switch offset added after touch-off', '0.5'],
    ['cut_voltage', 'thc', 'Arc voltage the height control holds', '128'],
    ['kerf_width', 'cut', 'Kerf of the current cut', '1.5'],
    ['rotary_axis', 'rotary', 'Letter of the rotary axis', '"A"'],
    ['is_rotary', 'mode', 'True for a tube program', 'true'],
    ['is_pack', 'mode', 'True for a nested pack program', 'false']
  ].map(function (r) { return { name: r[0], category: r[1], description: r[2], example: r[3] }; });

  var state = {
    records: [],
    hooks: [],
    ctxFields: [],
    loaded: false,
    loading: null,
    selectedId: '',
    draft: false,
    draftBadge: '',
    readOnly: false,
    ctxOpen: false,
    previewTab: 'flat',
    previews: { flat: '', rotary: '', pack: '' },
    machine: null,
    machineReadOnly: false
  };

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function clear(el) { if (el) { while (el.firstChild) { el.removeChild(el.firstChild); } } }
  function el(tag, cls, text) {
    var e = doc().createElement(tag);
    if (cls) { e.className = cls; }
    if (text !== undefined) { e.textContent = String(text); }
    return e;
  }

  function capture(err, step) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'postTemplateEditor.' + step, kind: 'caught_error' });
    }
  }

  // ---- text rules -----------------------------------------------------------

  // The browser's file and id slug: lower case, every run of characters
  // other than a-z, 0-9 and "_" one "_", no "_" at either end.
  function slugify(text, fallback) {
    var s = String(text === undefined || text === null ? '' : text).toLowerCase()
      .replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');
    return s || (fallback === undefined ? 'custom_post' : fallback);
  }

  // A header value by a simple `key = "value"` match, inside the `post`
  // table when there is one (so a comment above it does not count).
  function headerValue(source, key) {
    var text = String(source || '');
    var open = /(?:^|\n)\s*(?:local\s+)?post\s*=\s*\{/.exec(text);
    if (open) { text = text.slice(open.index); }
    var re = new RegExp('(?:^|[\\s,{])' + key + '\\s*=\\s*(["\'])((?:\\\\.|(?!\\1)[^\\\\\\n])*)\\1');
    var m = re.exec(text);
    return m ? m[2] : '';
  }

  function exportFileName(source, fallbackId) {
    return slugify(headerValue(source, 'id') || fallbackId) + '.lua';
  }

  function importIdFromFileName(name) {
    var base = String(name || '').replace(/\.lua$/i, '');
    if (!base.trim()) { return 'imported_post'; }
    return slugify(base);
  }

  function uniqueId(base, taken) {
    var has = function (id) { return taken.indexOf(id) >= 0; };
    if (!has(base)) { return base; }
    for (var i = 2; ; i++) {
      if (!has(base + '_' + i)) { return base + '_' + i; }
    }
  }

  function luaString(s) {
    return '"' + String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n') + '"';
  }

  // The script with its header's id and name replaced; where the header lacks
  // one it is added after `post = {`, and a script without a header gets one.
  function withHeaderIdentity(source, id, name) {
    var text = String(source || '');
    var open = /(^|\n)(\s*(?:local\s+)?post\s*=\s*\{)/.exec(text);
    if (!open) {
      return '-- Custom Spindrake Lua 5.4 Post-Processor\npost = {\n  id = ' + luaString(id) + ',\n  name = ' + luaString(name) +
        ',\n  api_version = 1,\n}\n\n' + text;
    }
    var start = open.index + open[1].length + open[2].length;
    var head = text.slice(0, start);
    var rest = text.slice(start);
    var add = '';
    [['id', id], ['name', name]].forEach(function (kv) {
      var re = new RegExp('(^|[\\s,{])(' + kv[0] + '\\s*=\\s*)(["\'])((?:\\\\.|(?!\\3)[^\\\\\\n])*)\\3');
      if (re.test(rest)) {
        rest = rest.replace(re, function (all, lead, eq) { return lead + eq + luaString(kv[1]); });
      } else {
        add += '\n  ' + kv[0] + ' = ' + luaString(kv[1]) + ',';
      }
    });
    return head + add + rest;
  }

  function starterScript(id, name) {
    return [
      '-- Custom Spindrake Lua 5.4 Post-Processor',
      'post = {',
      '  id = ' + luaString(id) + ',',
      '  name = ' + luaString(name) + ',',
      '  description = "Custom Lua 5.4 plasma post-processor",',
      '  api_version = 1,',
      '  base_dialect = "generic_g94",',
      '  file_extension = "nc",',
      '}',
      '',
      HOOK_SNIPPETS.on_preamble,
      '',
      HOOK_SNIPPETS.on_pierce,
      '',
      HOOK_SNIPPETS.on_torch_off,
      '',
      HOOK_SNIPPETS.on_footer,
      ''
    ].join('\n');
  }

  // ---- records ----------------------------------------------------------------

  function isBuiltIn(r) { return !!(r && (r.is_builtin === true || r.built_in === true)); }
  function recordById(id) {
    for (var i = 0; i < state.records.length; i++) { if (state.records[i].id === id) { return state.records[i]; } }
    return null;
  }
  function selected() { return state.draft ? null : recordById(state.selectedId); }
  function ids() { return state.records.map(function (r) { return r.id; }); }

  function editor() { return byId('pt-lua-editor'); }
  function source() { var e = editor(); return e ? String(e.value || '') : ''; }
  function setSource(text) { var e = editor(); if (e) { e.value = text; } }

  function request(method, url, body) {
    var H = win.SpindrakeMachinesHelpers;
    return H.requestJSON(method, url, body);
  }

  // Messages of a failed reply, in this order: validation errors, errors,
  // the error (with the machines that use the post), else the text.
  function failureMessages(r) {
    var b = isObject(r.body) ? r.body : null;
    if (b && Array.isArray(b.validation_errors) && b.validation_errors.length) { return b.validation_errors.map(String); }
    if (b && Array.isArray(b.errors) && b.errors.length) { return b.errors.map(String); }
    if (b && b.error) {
      var used = Array.isArray(b.referencing_machines) && b.referencing_machines.length
        ? ' (Used by: ' + b.referencing_machines.join(', ') + ')' : '';
      return [String(b.error) + used];
    }
    var t = String(r.text || '').trim();
    return [t || 'HTTP ' + r.status];
  }

  // ---- the validation box -----------------------------------------------------

  function showBox(kind, summary, errors, warnings, extra) {
    var box = byId('pt-validation-box');
    if (!box) { return; }
    box.hidden = false;
    ['pt-pass', 'pt-fail', 'pt-info'].forEach(function (c) { box.classList.remove(c); });
    box.classList.add(kind === 'FAIL' ? 'pt-fail' : (kind === 'PASS' ? 'pt-pass' : 'pt-info'));
    setText(byId('pt-validation-badge'), kind);
    setText(byId('pt-validation-summary'), summary);
    var dialect = byId('pt-validation-dialect');
    setText(dialect, extra && extra.dialect ? extra.dialect : '');
    if (dialect) { dialect.hidden = !(extra && extra.dialect); }
    var elist = byId('pt-validation-errors');
    var wlist = byId('pt-validation-warnings');
    clear(elist);
    clear(wlist);
    (errors || []).forEach(function (e) { elist.appendChild(el('li', '', e)); });
    (warnings || []).forEach(function (w) { wlist.appendChild(el('li', '', 'Warning: ' + w)); });
    var actions = byId('pt-validation-actions');
    if (actions) { actions.hidden = !(extra && extra.offerCloneMachine); }
  }

  function showValidationResult(res) {
    var r = isObject(res) ? res : {};
    var errors = Array.isArray(r.errors) ? r.errors.map(String) : [];
    var warnings = Array.isArray(r.warnings) ? r.warnings.map(String) : [];
    var pass = r.valid === true && errors.length === 0;
    var summary = pass
      ? 'GCodeGrammarLinter: 0 errors' + (warnings.length ? ' (' + warnings.length + (warnings.length === 1 ? ' warning)' : ' warnings)') : '')
      : 'GCodeGrammarLinter: ' + errors.length + (errors.length === 1 ? ' error found' : ' errors found');
    var meta = isObject(r.metadata) ? r.metadata : {};
    var dialect = meta.base_dialect ? 'Dialect: ' + meta.base_dialect + (meta.id ? ' (' + meta.id + ')' : '') : '';
    showBox(pass ? 'PASS' : 'FAIL', summary, errors, warnings, { dialect: dialect });
    if (r.preview_flat !== undefined || r.preview_rotary !== undefined || r.preview_pack !== undefined) {
      state.previews = { flat: String(r.preview_flat || ''), rotary: String(r.preview_rotary || ''), pack: String(r.preview_pack || '') };
      drawPreview();
    }
    return pass;
  }

  // ---- drawing ------------------------------------------------------------------

  function option(value, label) {
    var o = el('option', '', label);
    o.value = value;
    return o;
  }

  // A custom post's name marked as custom once: a cloned post's name ends
  // in "(Custom)" already.
  function customPostLabel(r) {
    var name = String(r.name || r.id);
    return /\(Custom\)\s*$/.test(name) ? name : name + ' (Custom)';
  }

  function renderSelect() {
    var select = byId('pt-post-select');
    if (!select) { return; }
    clear(select);
    if (state.draft) { select.appendChild(option(DRAFT, 'Unsaved Draft (.lua)')); }
    var custom = doc().createElement('optgroup');
    custom.label = 'Custom Posts';
    var builtin = doc().createElement('optgroup');
    builtin.label = 'Built-In Posts (Read-Only)';
    state.records.forEach(function (r) {
      if (isBuiltIn(r)) {
        builtin.appendChild(option(r.id, '\ud83d\udd12 ' + (r.name || r.id)));
      } else {
        custom.appendChild(option(r.id, customPostLabel(r)));
      }
    });
    if (custom.firstChild) { select.appendChild(custom); }
    if (builtin.firstChild) { select.appendChild(builtin); }
    select.value = state.draft ? DRAFT : state.selectedId;
  }

  function card(r) {
    var c = el('div', 'pt-card' + (!state.draft && r.id === state.selectedId ? ' is-selected' : ''));
    c.setAttribute('data-post-id', r.id);
    c.appendChild(el('div', 'pt-card-name', r.name || r.id));
    c.appendChild(el('span', 'pt-card-badge', isBuiltIn(r) ? 'Built-In' : 'Custom'));
    c.appendChild(el('div', 'pt-card-id', r.id + '.' + (r.file_extension || 'nc')));
    var b = el('button', 'pt-card-action', isBuiltIn(r) ? 'Clone to Custom' : 'Delete');
    b.type = 'button';
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      if (isBuiltIn(r)) { api.cloneCurrentPost(r.id); } else { api.deleteCustomPost(r.id); }
    });
    c.appendChild(b);
    c.addEventListener('click', function () { api.selectPost(r.id); });
    return c;
  }

  function renderLibrary() {
    var list = byId('pt-library-list');
    setText(byId('pt-library-count'), state.records.length);
    if (!list) { return; }
    clear(list);
    var custom = state.records.filter(function (r) { return !isBuiltIn(r); });
    var builtin = state.records.filter(isBuiltIn);
    [['Custom Posts', custom, 'No custom Lua posts yet.'], ['Built-In Posts', builtin, 'No built-in posts loaded.']].forEach(function (s) {
      list.appendChild(el('div', 'pt-library-section', s[0]));
      if (!s[1].length) { list.appendChild(el('div', 'pt-library-empty muted', s[2])); }
      s[1].forEach(function (r) { list.appendChild(card(r)); });
    });
  }

  function renderHookChips() {
    var box = byId('pt-hook-chips');
    if (!box) { return; }
    clear(box);
    var documented = {};
    state.hooks.forEach(function (h) { if (h && h.name) { documented[h.name] = h; } });
    var names = PRIMARY_HOOKS.slice();
    state.hooks.forEach(function (h) { if (h && h.name && names.indexOf(h.name) < 0) { names.push(h.name); } });
    names.forEach(function (name) {
      var doc_ = documented[name];
      var chip = el('button', 'pt-chip', name);
      chip.type = 'button';
      chip.title = doc_ && doc_.description ? doc_.description : 'Insert ' + name + '(ctx) hook';
      chip.disabled = state.readOnly;
      chip.addEventListener('click', function () { api.insertHookSnippet(name); });
      box.appendChild(chip);
    });
  }

  function renderCtxList() {
    var list = byId('pt-ctx-list');
    if (!list) { return; }
    clear(list);
    var filter = byId('pt-ctx-filter');
    var q = filter ? String(filter.value || '').trim().toLowerCase() : '';
    var fields = (state.ctxFields.length ? state.ctxFields : FALLBACK_CTX_FIELDS).filter(function (f) {
      if (!q) { return true; }
      return [f.name, f.category, f.description, f.example].some(function (v) { return String(v || '').toLowerCase().indexOf(q) >= 0; });
    });
    if (!fields.length) {
      list.appendChild(el('div', 'pt-ctx-empty muted', 'No matching ctx fields.'));
      return;
    }
    fields.forEach(function (f) {
      var row = el('button', 'pt-ctx-field');
      row.type = 'button';
      row.disabled = state.readOnly;
      row.appendChild(el('code', '', 'ctx.' + f.name));
      row.appendChild(el('span', 'pt-ctx-cat', f.category || ''));
      row.appendChild(el('span', 'pt-ctx-desc', f.description || ''));
      if (f.example) { row.appendChild(el('span', 'pt-ctx-example', 'e.g. ' + f.example)); }
      row.addEventListener('click', function () { api.insertCtxField(f.name); });
      list.appendChild(row);
    });
  }

  function drawPreview() {
    ['flat', 'rotary', 'pack'].forEach(function (t) {
      var tab = byId('pt-preview-tab-' + t);
      if (tab && tab.classList) { tab.classList[t === state.previewTab ? 'add' : 'remove']('is-active'); }
      if (tab) { tab.setAttribute('aria-selected', t === state.previewTab ? 'true' : 'false'); }
    });
    var text = state.previews[state.previewTab];
    setText(byId('pt-preview-text'), text || 'Validate the script to see its program.');
  }

  // The header line and the buttons follow the script and its mode.
  function refreshHeader() {
    var rec = selected();
    var text = source();
    var ext = headerValue(text, 'file_extension') || (rec && rec.file_extension) || 'nc';
    var dialect = headerValue(text, 'base_dialect') || (rec && rec.base_dialect) || 'generic_g94';
    var pill = byId('pt-status-pill');
    setText(pill, state.draft ? 'Unsaved Draft' : (state.readOnly ? '\ud83d\udd12 Built-In' : 'Custom'));
    if (pill) { pill.className = 'pt-pill ' + (state.draft ? 'pt-pill-draft' : (state.readOnly ? 'pt-pill-builtin' : 'pt-pill-custom')); }
    setText(byId('pt-summary'), '.' + ext + ' | base: ' + dialect);
    setText(byId('pt-file-hint'), exportFileName(text, (rec && rec.id) || state.selectedId));
    var e = editor();
    if (e) { e.readOnly = state.readOnly; }
    var save = byId('pt-save-btn');
    if (save) {
      save.disabled = state.readOnly;
      save.textContent = state.draft ? 'Save New Custom Post' : 'Save Custom Post';
    }
    var del = byId('pt-delete-btn');
    if (del) { del.disabled = state.readOnly || state.draft; }
    var banner = byId('pt-builtin-banner');
    if (banner) { banner.hidden = !state.readOnly; }
    var filter = byId('pt-ctx-filter');
    if (filter) { filter.disabled = state.readOnly; }
  }

  function redraw() {
    renderSelect();
    renderLibrary();
    renderHookChips();
    renderCtxList();
    refreshHeader();
    drawPreview();
  }

  // ---- operations ------------------------------------------------------------------

  function loadLibrary(force) {
    if (state.loaded && !force) { return Promise.resolve(state.records); }
    if (state.loading) { return state.loading; }
    state.loading = request('GET', '/api/post-processors').then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(failureMessages(r)[0]); }
      var list = Array.isArray(r.body.post_processors) ? r.body.post_processors : (Array.isArray(r.body.posts) ? r.body.posts : []);
      // A source fetched before is kept until the record's hash changes.
      var old = {};
      state.records.forEach(function (x) { old[x.id] = x; });
      state.records = list.filter(isObject).map(function (x) {
        var prev = old[x.id];
        if (!x.source && prev && prev.source && prev.sha256 === x.sha256) { x.source = prev.source; }
        return x;
      });
      state.hooks = Array.isArray(r.body.hooks) ? r.body.hooks.filter(isObject) : [];
      state.ctxFields = Array.isArray(r.body.ctx_fields) ? r.body.ctx_fields.filter(isObject) : [];
      state.loaded = true;
      redraw();
      actions.call('refreshCustomPostProcessorsDropdown', state.records);
      return state.records;
    }).catch(function (err) {
      capture(err, 'loadLibrary');
      showBox('FAIL', 'Failed to load Lua post-processor library: ' + err.message, [], []);
      return state.records;
    }).then(function (records) {
      state.loading = null;
      return records;
    });
    return state.loading;
  }

  function fetchSource(rec) {
    if (!rec || rec.source) { return Promise.resolve(rec); }
    return request('GET', '/api/post-processors/' + encodeURIComponent(rec.id)).then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(failureMessages(r)[0]); }
      rec.source = String(r.body.source || '');
      return rec;
    });
  }

  function selectPost(id) {
    if (id === DRAFT) { return Promise.resolve(true); }
    var rec = recordById(id);
    if (!rec) { return Promise.resolve(false); }
    return fetchSource(rec).then(function () {
      state.selectedId = rec.id;
      state.draft = false;
      state.readOnly = isBuiltIn(rec);
      setSource(rec.source || '');
      redraw();
      return true;
    }).catch(function (err) {
      capture(err, 'selectPost');
      showBox('FAIL', 'Could not open ' + (rec.name || rec.id) + ': ' + err.message, [], []);
      return false;
    });
  }

  function startDraft(text, badge) {
    state.draft = true;
    state.readOnly = false;
    state.previews = { flat: '', rotary: '', pack: '' };
    setSource(text);
    redraw();
    if (badge) { showBox(badge, badge === 'CLONED' ? 'Unsaved copy. Edit it, validate, then save.' : 'Unsaved draft.', [], []); }
  }

  function newBlankPost() {
    var id = uniqueId('my_custom_post_custom', ids());
    startDraft(starterScript(id, 'My Custom Plasma Post'), 'NEW');
    return id;
  }

  function cloneCurrentPost(id) {
    var rec = recordById(id) || selected() || state.records.filter(isBuiltIn)[0];
    if (!rec) { return Promise.resolve(''); }
    return fetchSource(rec).then(function () {
      var base = /_custom$/.test(rec.id) ? rec.id : rec.id + '_custom';
      var newId = uniqueId(base, ids());
      var name = String(rec.name || rec.id);
      var newName = /\(Custom\)$/.test(name) ? name : name + ' (Custom)';
      startDraft(withHeaderIdentity(rec.source || '', newId, newName), 'CLONED');
      return newId;
    }).catch(function (err) {
      capture(err, 'cloneCurrentPost');
      showBox('FAIL', 'Could not clone ' + (rec.name || rec.id) + ': ' + err.message, [], []);
      return '';
    });
  }

  function insertAtCursor(text) {
    var e = editor();
    if (!e || state.readOnly) { return false; }
    var v = String(e.value || '');
    var at = typeof e.selectionStart === 'number' ? e.selectionStart : v.length;
    var end = typeof e.selectionEnd === 'number' ? e.selectionEnd : at;
    e.value = v.slice(0, at) + text + v.slice(end);
    var pos = at + text.length;
    if (typeof e.setSelectionRange === 'function') { e.setSelectionRange(pos, pos); }
    if (typeof e.focus === 'function') { e.focus(); }
    refreshHeader();
    return true;
  }

  function insertHookSnippet(name) {
    var e = editor();
    if (!e || state.readOnly) { return false; }
    var documented = state.hooks.filter(function (h) { return h.name === name; })[0];
    var snippet = documented && documented.example ? String(documented.example)
      : (HOOK_SNIPPETS[name] || 'function ' + name + '(ctx)\n  return {}\nend');
    var v = String(e.value || '');
    var at = typeof e.selectionStart === 'number' ? e.selectionStart : v.length;
    var before = v.slice(0, at);
    var lead = !before.trim() ? '' : (/\n\n$/.test(before) ? '' : (/\n$/.test(before) ? '\n' : '\n\n'));
    return insertAtCursor(lead + snippet + '\n');
  }

  function insertCtxField(name) { return insertAtCursor('ctx.' + name); }

  function toggleCtxDrawer(force) {
    state.ctxOpen = typeof force === 'boolean' ? force : !state.ctxOpen;
    var drawer = byId('pt-ctx-drawer');
    if (drawer) { drawer.hidden = !state.ctxOpen; }
    setText(byId('pt-ctx-toggle'), 'ctx Reference ' + (state.ctxOpen ? '\u25b2' : '\u25bc'));
    if (state.ctxOpen) { renderCtxList(); }
    return state.ctxOpen;
  }

  function triggerImport() {
    var input = byId('pt-import-file');
    if (input && typeof input.click === 'function') { input.click(); }
  }

  function importFile(file) {
    var f = file && file.files ? file.files[0] : file;
    if (!f) { return Promise.resolve(false); }
    var read = typeof f.size === 'number' && f.size > SOURCE_LIMIT_BYTES
      ? Promise.reject(new Error(f.name + ' is larger than the 4 MiB a post-processor may be.'))
      : Promise.resolve(f.text());
    return read.then(function (text) {
      if (!String(text || '').trim()) { throw new Error('Imported .lua file is empty'); }
      var id = headerValue(text, 'id') || importIdFromFileName(f.name);
      var body = headerValue(text, 'id') ? text : withHeaderIdentity(text, id, headerValue(text, 'name') || id);
      startDraft(body, 'IMPORTED');
      return validateAndPreview();
    }).catch(function (err) {
      capture(err, 'importFile');
      showBox('FAIL', err.message, [], []);
      return false;
    }).then(function (ok) {
      if (file && file.files) { file.value = ''; }
      return ok;
    });
  }

  function download(href, name) {
    var a = el('a');
    a.href = href;
    a.download = name;
    a.style.display = 'none';
    doc().body.appendChild(a);
    a.click();
    doc().body.removeChild(a);
  }

  function exportFile() {
    var rec = selected();
    if (rec && isBuiltIn(rec)) {
      download('/api/post-processors/' + encodeURIComponent(rec.id) + '?download=1', exportFileName(rec.source, rec.id));
      return 'server';
    }
    var text = source();
    var name = exportFileName(text, (rec && rec.id) || state.selectedId);
    var URLs = win.URL;
    if (typeof win.Blob === 'function' && URLs && typeof URLs.createObjectURL === 'function') {
      var url = URLs.createObjectURL(new win.Blob([text], { type: 'text/plain;charset=utf-8' }));
      download(url, name);
      win.setTimeout(function () { URLs.revokeObjectURL(url); }, 1000);
      return 'browser';
    }
    if (rec) {
      download('/api/post-processors/' + encodeURIComponent(rec.id) + '?download=1', name);
      return 'server';
    }
    return '';
  }

  function units() {
    var u = byId('m-units');
    return u && u.value === 'in' ? 'in' : 'mm';
  }

  function validateAndPreview() {
    var text = source();
    showBox('\u2026', 'Validating\u2026', [], []);
    return request('POST', '/api/post-processors/validate', { source: text, units: units() }).then(function (r) {
      if (!r.ok || !isObject(r.body)) {
        showBox('FAIL', 'Validation request failed', failureMessages(r), []);
        return false;
      }
      return showValidationResult(r.body);
    }).catch(function (err) {
      capture(err, 'validateAndPreview');
      showBox('FAIL', 'Validation request failed', [err.message], []);
      return false;
    });
  }

  function saveCustomPost() {
    if (state.readOnly) {
      showBox('FAIL', 'Built-in post-processors are read-only. Click Clone to Custom first.', [], []);
      return Promise.resolve(false);
    }
    var text = source();
    if (!text.trim()) {
      showBox('FAIL', 'Lua script cannot be empty.', [], []);
      return Promise.resolve(false);
    }
    var rec = selected();
    var creating = state.draft || !rec;
    var req;
    if (creating) {
      var body = { source: text };
      var hid = headerValue(text, 'id');
      if (hid) { body.id = hid; }
      req = request('POST', '/api/post-processors', body);
    } else {
      req = request('PUT', '/api/post-processors/' + encodeURIComponent(rec.id), { source: text });
    }
    return req.then(function (r) {
      if (!r.ok || !isObject(r.body)) {
        var b = isObject(r.body) ? r.body : {};
        showBox('FAIL', 'Could not save the post-processor', failureMessages(r), Array.isArray(b.warnings) ? b.warnings : []);
        return false;
      }
      var saved = r.body;
      state.draft = false;
      state.selectedId = saved.id;
      return loadLibrary(true).then(function () {
        var now = recordById(saved.id);
        if (now && !now.source) { now.source = String(saved.source || text); }
        return selectPost(saved.id);
      }).then(function () {
        showBox('SAVED', 'Saved ' + (saved.name || saved.id) + ' (' + saved.id + '). It is now in the controller drop-down as "' +
          (saved.name || saved.id) + ' (Lua)".', [], []);
        return true;
      });
    }).catch(function (err) {
      capture(err, 'saveCustomPost');
      showBox('FAIL', 'Could not save the post-processor', [err.message], []);
      return false;
    });
  }

  function activeMachine() { return actions.call('getActiveMachine') || state.machine; }
  function machineIsBuiltIn(m) { return actions.call('isBuiltInMachine', m) === true; }

  function useOnActiveMachine() {
    var rec = selected();
    if (state.draft || !rec) {
      showBox('FAIL', 'Save the draft as a custom post before putting it on a machine.', [], []);
      return Promise.resolve(false);
    }
    if (isBuiltIn(rec)) {
      showBox('FAIL', 'Built-in posts follow the controller dialect. Clone it to Custom to put it on a machine.', [], []);
      return Promise.resolve(false);
    }
    var m = activeMachine();
    if (!m) {
      showBox('FAIL', 'No machine profile is selected.', [], []);
      return Promise.resolve(false);
    }
    if (machineIsBuiltIn(m)) {
      showBox('FAIL', '"' + (m.name || m.id) + '" is a built-in machine template. Clone it, then use the post on the copy.', [], [],
        { offerCloneMachine: true });
      return Promise.resolve(false);
    }
    return Promise.resolve(actions.call('assignCustomPostToActiveMachine', rec.id)).then(function (res) {
      var r = res || {};
      if (r.ok) {
        showBox('ASSIGNED', (rec.name || rec.id) + ' is now the post-processor of ' + (r.machineName || m.name || m.id) + '.', [], []);
        return true;
      }
      showBox('FAIL', 'Could not put the post on ' + (r.machineName || m.name || m.id) + ': ' + (r.error || 'unknown error'), [], [],
        { offerCloneMachine: r.builtIn === true });
      return false;
    });
  }

  function deleteCustomPost(id) {
    var rec = id ? recordById(id) : selected();
    if (!rec) { return Promise.resolve(false); }
    if (isBuiltIn(rec)) {
      showBox('FAIL', 'Built-in post-processors cannot be deleted.', [], []);
      return Promise.resolve(false);
    }
    var ok = typeof win.confirm === 'function' &&
      win.confirm('Delete the custom post "' + (rec.name || rec.id) + '" (' + rec.id + ')? This cannot be undone.');
    if (!ok) { return Promise.resolve(false); }
    return request('DELETE', '/api/post-processors/' + encodeURIComponent(rec.id)).then(function (r) {
      if (!r.ok) {
        showBox('FAIL', 'Could not delete ' + (rec.name || rec.id), failureMessages(r), []);
        return false;
      }
      if (state.selectedId === rec.id) { state.selectedId = ''; }
      return loadLibrary(true).then(function () {
        var first = state.records[0];
        var next = first ? selectPost(first.id) : Promise.resolve(newBlankPost());
        return next;
      }).then(function () {
        showBox('DELETED', 'Deleted ' + (rec.name || rec.id) + '.', [], []);
        return true;
      });
    }).catch(function (err) {
      capture(err, 'deleteCustomPost');
      showBox('FAIL', 'Could not delete ' + (rec.name || rec.id), [err.message], []);
      return false;
    });
  }

  function selectPreviewTab(tab) {
    state.previewTab = ['flat', 'rotary', 'pack'].indexOf(tab) >= 0 ? tab : 'flat';
    drawPreview();
    return state.previewTab;
  }

  function copyActivePreview() {
    var text = state.previews[state.previewTab] || '';
    var nav = win.navigator;
    var button = byId('pt-copy-preview-btn');
    if (!text || !nav || !nav.clipboard || typeof nav.clipboard.writeText !== 'function') { return Promise.resolve(false); }
    return nav.clipboard.writeText(text).then(function () {
      if (button) {
        button.textContent = 'Copied!';
        win.setTimeout(function () { button.textContent = 'Copy Preview'; }, 1500);
      }
      return true;
    }, function (err) {
      capture(err, 'copyActivePreview');
      return false;
    });
  }

  function cloneActiveMachine() { return actions.call('onDuplicateActiveMachine'); }

  function machineAdvanced(m) { return m && isObject(m.advanced) ? m.advanced : {}; }

  function onTabOpened() {
    return loadLibrary().then(function () {
      if (state.draft) { redraw(); return true; }
      var m = activeMachine();
      var adv = machineAdvanced(m);
      var postId = String(adv.post_processor_id || adv.postProcessorId || '');
      var dialect = String(adv.controllerDialect || adv.controller_dialect || '');
      var pick = [postId, state.selectedId, dialect].filter(function (id) { return id && recordById(id); })[0];
      if (!pick && state.records.length) { pick = state.records[0].id; }
      if (!pick) { newBlankPost(); return true; }
      return selectPost(pick);
    });
  }

  function tabVisible() {
    var tab = byId('tab-content-post-template');
    return !!tab && !tab.hidden;
  }

  function populate(machine, readOnly) {
    state.machine = machine || null;
    state.machineReadOnly = readOnly === true;
    if (tabVisible()) { return onTabOpened(); }
    return Promise.resolve(true);
  }

  function collect() { return {}; }

  // Tab indents with two spaces; Shift+Tab takes two off the line.
  function onEditorKeyDown(e) {
    if (e.key !== 'Tab' || state.readOnly) { return; }
    e.preventDefault();
    var ta = e.target;
    var v = ta.value;
    var at = ta.selectionStart;
    if (!e.shiftKey) {
      ta.value = v.slice(0, at) + '  ' + v.slice(ta.selectionEnd);
      ta.setSelectionRange(at + 2, at + 2);
    } else {
      var lineStart = v.lastIndexOf('\n', at - 1) + 1;
      var cut = v.slice(lineStart, lineStart + 2) === '  ' ? 2 : (v.charAt(lineStart) === ' ' ? 1 : 0);
      ta.value = v.slice(0, lineStart) + v.slice(lineStart + cut);
      var pos = Math.max(lineStart, at - cut);
      ta.setSelectionRange(pos, pos);
    }
    refreshHeader();
  }

  function bind() {
    var e = editor();
    if (e && !e.__ptBound) {
      e.__ptBound = true;
      e.addEventListener('keydown', onEditorKeyDown);
      e.addEventListener('input', refreshHeader);
    }
    var select = byId('pt-post-select');
    if (select && !select.__ptBound) {
      select.__ptBound = true;
      select.addEventListener('change', function () { api.selectPost(select.value); });
    }
    var filter = byId('pt-ctx-filter');
    if (filter && !filter.__ptBound) {
      filter.__ptBound = true;
      filter.addEventListener('input', renderCtxList);
    }
    var input = byId('pt-import-file');
    if (input && !input.__ptBound) {
      input.__ptBound = true;
      input.addEventListener('change', function () { api.importFile(input); });
    }
  }

  var ops = {
    populate: populate,
    collect: collect,
    loadLibrary: loadLibrary,
    selectPost: selectPost,
    newBlankPost: newBlankPost,
    cloneCurrentPost: cloneCurrentPost,
    insertHookSnippet: insertHookSnippet,
    insertCtxField: insertCtxField,
    toggleCtxDrawer: toggleCtxDrawer,
    triggerImport: triggerImport,
    importFile: importFile,
    exportFile: exportFile,
    validateAndPreview: validateAndPreview,
    saveCustomPost: saveCustomPost,
    useOnActiveMachine: useOnActiveMachine,
    deleteCustomPost: deleteCustomPost,
    selectPreviewTab: selectPreviewTab,
    copyActivePreview: copyActivePreview,
    cloneActiveMachine: cloneActiveMachine,
    onTabOpened: onTabOpened
  };
  var api = {
    showValidationResult: showValidationResult,
    slugify: slugify,
    headerValue: headerValue,
    exportFileName: exportFileName,
    importIdFromFileName: importIdFromFileName,
    uniqueId: uniqueId,
    withHeaderIdentity: withHeaderIdentity,
    starterScript: starterScript,
    state: state
  };
  var errors = win.SpindrakeErrors;
  Object.keys(ops).forEach(function (name) {
    api[name] = errors && typeof errors.wrap === 'function'
      ? errors.wrap('SpindrakePostTemplateEditor.' + name, ops[name])
      : ops[name];
  });
  win.SpindrakePostTemplateEditor = api;
  // The editor's buttons.
  actions.register('newBlankPost', newBlankPost, []);
  actions.register('cloneCurrentPost', cloneCurrentPost, []);
  actions.register('triggerImport', triggerImport, []);
  actions.register('exportFile', exportFile, []);
  actions.register('cloneActiveMachine', cloneActiveMachine, []);
  actions.register('toggleCtxDrawer', toggleCtxDrawer, []);
  actions.register('validateAndPreview', validateAndPreview, []);
  actions.register('saveCustomPost', saveCustomPost, []);
  actions.register('useOnActiveMachine', useOnActiveMachine, []);
  actions.register('deleteCustomPost', deleteCustomPost, []);
  actions.register('selectPreviewTab', selectPreviewTab, ['previewTab']);
  actions.register('copyActivePreview', copyActivePreview, []);

  var d = doc();
  if (d && typeof d.addEventListener === 'function') {
    if (d.readyState === 'loading') { d.addEventListener('DOMContentLoaded', bind); } else { bind(); }
    // The editor lives in the machines dialog, whose markup comes when it first opens.
    d.addEventListener('spindrake:dialog-loaded', function (ev) {
      if (ev && ev.detail && ev.detail.name === 'machines') { bind(); }
    });
  }
  return api;
});
