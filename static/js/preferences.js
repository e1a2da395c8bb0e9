// The preferences dialog and the default menu. The dialog shows, for every
// CAM and pack preference, the user default, else the active machine's,
// else the built-in value; it saves the fields changed since it was filled
// as one patch, and clears one field or all of them. The default menu, from
// the small buttons beside controls of the session page, saves a control's
// current value as the user default, puts the saved default back into the
// control, or clears it.
//
// Lengths are stored in millimetres and shown in the machine's units.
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

  var MM_PER_INCH = 25.4;
  var TOAST_MS = 2800;
  var TABS = ['labeling', 'process', 'pack', 'features'];
  var FEATURE_TYPES = ['hole', 'cutout', 'notch', 'sever'];
  var FEATURE_LABELS = { hole: 'Holes', cutout: 'Cutouts', notch: 'Notches', sever: 'Sever Cuts' };
  var LEAD_PATH = /^features\.lead_(in|out)_by_type\.([^.]+)$/;

  // The one number the dialog edits per lead strategy: key, fallback key,
  // unit and default.
  var LEAD_PARAMS = {
    'in': {
      tangentArc: { key: 'arc_radius', fallback: 'radius', unit: 'len', dflt: 3.0 },
      linear: { key: 'linear_length', fallback: 'length', unit: 'len', dflt: 5.0 },
      rotationalArc: { key: 'rotational_sweep_mm', fallback: 'sweepAngle', unit: 'len', dflt: 5.0 },
      hook: { key: 'hook_length', fallback: 'length', unit: 'len', dflt: 3.0 },
      centerPierce: { key: 'center_pierce_steps', fallback: null, unit: 'steps', dflt: 4 },
      spiral: { key: 'spiral_turns', fallback: null, unit: 'turns', dflt: 1.0 },
      none: null
    },
    out: {
      linear: { key: 'extension_mm', fallback: 'length', unit: 'len', dflt: 2.0 },
      circular: { key: 'circular_extension_mm', fallback: 'overcutLength', unit: 'len', dflt: 2.0 },
      rotationalArc: { key: 'rotational_sweep_mm', fallback: 'sweepAngle', unit: 'len', dflt: 4.0 },
      none: null
    }
  };
  var LEAD_DEFAULT_STRATEGY = { 'in': 'tangentArc', out: 'linear' };

  var state = {
    dirty: {},
    filling: false,
    tab: 'labeling',
    listenersBound: false,
    toastTimer: null,
    menu: null,
    loadSeq: 0
  };

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function each(list, fn) { Array.prototype.forEach.call(list || [], fn); }

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: 'preferences.' + action, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('[preferences]', action, err);
    }
  }

  // ---- the document -----------------------------------------------------------

  function prefsDoc() {
    var d = win.Spindrake.state.get('userPreferences');
    return isObject(d) ? d : {};
  }

  function section(d, key) { return isObject(d[key]) ? d[key] : {}; }

  function camel(seg) { return String(seg).replace(/_([a-z0-9])/g, function (m, c) { return c.toUpperCase(); }); }

  // A dotted path read segment by segment, as written or in camelCase; a
  // null counts as missing.
  function getPath(obj, path) {
    var cur = obj;
    var segs = String(path).split('.');
    for (var i = 0; i < segs.length; i++) {
      if (!isObject(cur)) { return undefined; }
      var next = cur[segs[i]];
      if (next === undefined || next === null) { next = cur[camel(segs[i])]; }
      if (next === undefined || next === null) { return undefined; }
      cur = next;
    }
    return cur;
  }

  function setPath(obj, path, value) {
    var segs = String(path).split('.');
    var cur = obj;
    for (var i = 0; i < segs.length - 1; i++) {
      if (!isObject(cur[segs[i]])) { cur[segs[i]] = {}; }
      cur = cur[segs[i]];
    }
    cur[segs[segs.length - 1]] = value;
    return obj;
  }

  function userValue(d, path) { return getPath(section(d, 'preferences'), path); }

  function hasUserDefault(d, path) {
    var v = userValue(d, path);
    if (v === undefined) { return false; }
    return !isObject(v) || Object.keys(v).length > 0;
  }

  function effectiveValue(d, path) {
    var v = userValue(d, path);
    if (v === undefined) { v = getPath(section(d, 'active_machine_defaults'), path); }
    if (v === undefined) { v = getPath(section(d, 'factory_defaults'), path); }
    return v;
  }

  // ---- units and numbers ------------------------------------------------------

  function U() { return win.SpindrakeUnits; }

  function normalizeUnits(u) {
    var m = U();
    if (m && typeof m.normalizeUnits === 'function') { return m.normalizeUnits(u); }
    return String(u || '').trim().toLowerCase() === 'in' ? 'in' : 'mm';
  }

  function docUnits(d) { return normalizeUnits((d || prefsDoc()).active_machine_units); }

  // The units the page's own controls are shown in.
  function pageUnits() {
    var m = U();
    if (m && typeof m.getActiveUnits === 'function') { return m.getActiveUnits(); }
    return docUnits();
  }

  function numberOf(v) {
    if (typeof v === 'number') { return isFinite(v) ? v : null; }
    if (typeof v === 'string' && v.trim() !== '') {
      var n = Number(v.trim());
      return isFinite(n) ? n : null;
    }
    return null;
  }

  function roundTo(v, n) {
    var f = Math.pow(10, n);
    return Math.round(v * f) / f;
  }

  function toDisplayLen(mm, units) { return units === 'in' ? mm / MM_PER_INCH : mm; }
  function fromDisplayLen(v, units) { return units === 'in' ? v * MM_PER_INCH : v; }

  // 4 decimals in inches; 2 in millimetres, 4 below one; no trailing zeros.
  function formatLength(mm, units) {
    var n = numberOf(mm);
    if (n === null) { return ''; }
    var v = toDisplayLen(n, units);
    var d = units === 'in' ? 4 : (v > 0 && v < 1 ? 4 : 2);
    return String(Number(v.toFixed(d)));
  }

  function lenLabel(units) {
    var m = U();
    if (m && typeof m.lenLabel === 'function') { return m.lenLabel(units); }
    return units === 'in' ? 'in' : 'mm';
  }

  function gcodeModal(units) {
    var m = U();
    if (m && typeof m.gcodeModal === 'function') { return m.gcodeModal(units); }
    return units === 'in' ? 'G20' : 'G21';
  }

  // ---- leads ------------------------------------------------------------------

  function leadOf(path) {
    var m = LEAD_PATH.exec(String(path));
    return m ? { dir: m[1], type: m[2] } : null;
  }

  function leadParamSpec(dir, strategy) {
    var table = LEAD_PARAMS[dir] || {};
    return Object.prototype.hasOwnProperty.call(table, strategy) ? table[strategy] : undefined;
  }

  // The primary parameter of a lead entry for a strategy, in millimetres
  // (or steps or turns): the key, its camelCase alias, the fallback key,
  // else the default.
  function leadParamValue(entry, dir, strategy) {
    var spec = leadParamSpec(dir, strategy);
    if (!spec) { return null; }
    var e = isObject(entry) ? entry : {};
    var keys = [spec.key, camel(spec.key)];
    if (spec.fallback) { keys.push(spec.fallback); }
    for (var i = 0; i < keys.length; i++) {
      var n = numberOf(e[keys[i]]);
      if (n !== null) { return n; }
    }
    return spec.dflt;
  }

  function leadParamText(value, spec, units) {
    if (!spec || value === null || value === undefined) { return ''; }
    return spec.unit === 'len' ? formatLength(value, units) : String(value);
  }

  function leadParamUnit(spec, units) {
    if (!spec) { return '-'; }
    return spec.unit === 'len' ? lenLabel(units) : spec.unit;
  }

  // A lead entry from a strategy and its parameter as typed in display units.
  function leadEntry(dir, strategy, paramText, units) {
    var out = { strategy: strategy };
    var spec = leadParamSpec(dir, strategy);
    var n = numberOf(paramText);
    if (!spec || n === null) { return out; }
    if (spec.unit === 'len') { out[spec.key] = roundTo(fromDisplayLen(n, units), 4); } else if (spec.unit === 'steps') { out[spec.key] = Math.round(n); } else { out[spec.key] = n; }
    return out;
  }

  // ---- the patch ----------------------------------------------------------------

  // The patch of the changed fields. Each field: { path, control
  // ('checkbox', 'select' or 'input'), type, unit, scale, emptyClears,
  // value, checked } or, for a lead, { path, lead: { dir, strategy, param } }.
  // Values are as the dialog shows them, in `units`. Returns the request
  // body and the number of paths it carries.
  function buildPreferencesPatch(fields, units) {
    var patch = {};
    var clear = [];
    var saved = 0;
    (fields || []).forEach(function (f) {
      if (f.lead) {
        setPath(patch, f.path, leadEntry(f.lead.dir, f.lead.strategy, f.lead.param, units));
        saved++;
        return;
      }
      var raw = f.value === undefined || f.value === null ? '' : String(f.value);
      if (f.emptyClears && raw.trim() === '') {
        clear.push(f.path);
        saved++;
        return;
      }
      var v;
      if (f.control === 'checkbox') {
        v = !!f.checked;
      } else if (f.type === 'bool') {
        v = raw === 'true';
      } else if (f.type === 'int') {
        var i = numberOf(raw);
        if (i === null) { return; }
        v = Math.round(i);
      } else if (f.type === 'number') {
        var n = numberOf(raw);
        if (n === null) { return; }
        if (f.unit === 'len') { n = roundTo(fromDisplayLen(n, units), 4); }
        if (f.scale === 'percent') { n = roundTo(n / 100, 4); }
        v = n;
      } else {
        v = raw;
      }
      setPath(patch, f.path, v);
      saved++;
    });
    if (clear.length > 0) { patch.clear_keys = clear; }
    return { body: patch, saved: saved };
  }

  // ---- the dialog's controls ----------------------------------------------------

  function overlay() { return byId('preferences-modal-overlay'); }

  function isOpen() {
    var o = overlay();
    return !!(o && o.classList && o.classList.contains('open'));
  }

  function scalarControls() {
    var o = overlay();
    return o && typeof o.querySelectorAll === 'function' ? o.querySelectorAll('[data-pref-key]') : [];
  }

  function leadPaths() {
    var out = [];
    ['in', 'out'].forEach(function (dir) {
      FEATURE_TYPES.forEach(function (t) { out.push('features.lead_' + dir + '_by_type.' + t); });
    });
    return out;
  }

  function leadControls(path) {
    var lead = leadOf(path);
    var base = 'pref-lead_' + lead.dir + '_' + lead.type;
    return { lead: lead, strategy: byId(base + '-strategy'), param: byId(base + '-param'), unit: byId(base + '-unit') };
  }

  function statusId(path) { return 'pref-status-' + String(path).replace(/\./g, '_'); }

  function controlKind(el) {
    if (String(el.type || '').toLowerCase() === 'checkbox') { return 'checkbox'; }
    return String(el.tagName || '').toLowerCase() === 'select' ? 'select' : 'input';
  }

  function fieldOf(el) {
    return {
      path: el.getAttribute('data-pref-key'),
      control: controlKind(el),
      type: el.getAttribute('data-pref-type') || 'string',
      unit: el.getAttribute('data-pref-unit') || '',
      scale: el.getAttribute('data-pref-scale') || '',
      emptyClears: el.getAttribute('data-pref-empty-clears') === 'true',
      value: el.value,
      checked: !!el.checked
    };
  }

  // A select shows a stored value it does not offer, rather than none.
  function selectValue(el, value) {
    if (el.options && !Array.prototype.some.call(el.options, function (o) { return o.value === value; })) {
      var o = doc().createElement('option');
      o.value = value;
      o.textContent = value;
      el.appendChild(o);
    }
    el.value = value;
  }

  // What a control shows of the document: a checkbox's truth, else its text.
  function scalarDisplay(f, d, units) {
    var v = f.emptyClears ? userValue(d, f.path) : effectiveValue(d, f.path);
    if (f.control === 'checkbox') { return v === true; }
    if (f.type === 'bool') { return v === false ? 'false' : 'true'; }
    if (v === undefined || isObject(v)) { return ''; }
    if (f.unit === 'len') { return formatLength(v, units); }
    if (f.scale === 'percent') {
      var n = numberOf(v);
      return n === null ? '' : String(Math.round(n <= 1 ? n * 100 : n));
    }
    return String(v);
  }

  function showScalar(el, d, units) {
    var f = fieldOf(el);
    var shown = scalarDisplay(f, d, units);
    if (f.control === 'checkbox') {
      el.checked = shown;
    } else if (f.control === 'select') {
      selectValue(el, shown);
    } else {
      el.value = shown;
    }
  }

  function showStatus(path, d) {
    var cell = byId(statusId(path));
    if (!cell) { return; }
    while (cell.firstChild) { cell.removeChild(cell.firstChild); }
    var user = hasUserDefault(d, path);
    if (cell.classList) { cell.classList[user ? 'add' : 'remove']('is-user'); }
    if (!user) {
      cell.appendChild(doc().createTextNode('Inherited (Machine / Built-In)'));
      return;
    }
    cell.appendChild(doc().createTextNode('User Default'));
    var b = doc().createElement('button');
    b.type = 'button';
    b.className = 'pref-reset-btn';
    b.textContent = '\u21ba Reset';
    b.addEventListener('click', function () { resetUserPreferenceKey(path); });
    cell.appendChild(b);
  }

  function showLeadParam(c, entry, strategy, units) {
    var spec = leadParamSpec(c.lead.dir, strategy);
    if (c.param) {
      c.param.disabled = !spec;
      c.param.value = spec ? leadParamText(leadParamValue(entry, c.lead.dir, strategy), spec, units) : '';
      if (c.param.classList) { c.param.classList[spec ? 'remove' : 'add']('is-faded'); }
      c.param.step = spec && spec.unit === 'steps' ? '1' : 'any';
    }
    setText(c.unit, leadParamUnit(spec, units));
  }

  function showLead(path, d, units) {
    var c = leadControls(path);
    var entry = effectiveValue(d, path);
    var strategy = isObject(entry) && entry.strategy ? String(entry.strategy) : LEAD_DEFAULT_STRATEGY[c.lead.dir];
    if (c.strategy) { selectValue(c.strategy, strategy); }
    showLeadParam(c, entry, strategy, units);
  }

  function refreshDynamicAmpWarning(d) {
    var box = byId('pref-dynamic-amp-warning');
    if (!box) { return; }
    var doc0 = d || prefsDoc();
    var mode = byId('pref-part_label_scribe_mode');
    var plasma = !mode || mode.value === 'plasma_mark';
    var show = doc0.active_machine_supports_dynamic_amperage !== true && plasma;
    box.hidden = !show;
    setText(box, show ? (doc0.active_machine_name || 'Active machine') +
      ' does not support dynamic amperage: plasma marks run at the cutting amperage.' : '');
  }

  function overrideCount(d) {
    var n = 0;
    var seen = {};
    each(scalarControls(), function (el) {
      var p = el.getAttribute('data-pref-key');
      if (!seen[p]) {
        seen[p] = true;
        if (hasUserDefault(d, p)) { n++; }
      }
    });
    leadPaths().forEach(function (p) { if (hasUserDefault(d, p)) { n++; } });
    return n;
  }

  // Fills the dialog from the document; fields in `keep` keep what the user
  // typed.
  function fillPreferencesDialog(keep) {
    var d = prefsDoc();
    var units = docUnits(d);
    var skip = keep || {};
    state.filling = true;
    try {
      setText(byId('pref-active-machine-badge'), d.active_machine_name || 'Active Machine');
      setText(byId('pref-units-badge'), lenLabel(units) + ' / ' + gcodeModal(units));
      var count = overrideCount(d);
      var counter = byId('pref-header-override-count');
      setText(counter, count === 1 ? '1 override' : count + ' overrides');
      if (counter && counter.classList) { counter.classList[count > 0 ? 'add' : 'remove']('has-overrides'); }
      each(scalarControls(), function (el) {
        var p = el.getAttribute('data-pref-key');
        if (!skip[p]) { showScalar(el, d, units); }
        showStatus(p, d);
      });
      each(doc().querySelectorAll('[data-pref-unit-label="len"]'), function (el) { setText(el, lenLabel(units)); });
      leadPaths().forEach(function (p) {
        if (!skip[p]) { showLead(p, d, units); }
        showStatus(p, d);
      });
      refreshDynamicAmpWarning(d);
    } finally {
      state.filling = false;
    }
  }

  function onDialogChange(ev) {
    if (state.filling) { return; }
    var t = ev && ev.target;
    if (!t || typeof t.getAttribute !== 'function') { return; }
    var key = t.getAttribute('data-pref-key');
    if (key || t.getAttribute('data-pref-lead-key')) { saveStatus('', false); }
    if (key) {
      state.dirty[key] = true;
      if (key === 'part_label_scribe_mode') { refreshDynamicAmpWarning(); }
      return;
    }
    var lead = t.getAttribute('data-pref-lead-key');
    if (!lead) { return; }
    state.dirty[lead] = true;
    if (t.getAttribute('data-pref-lead-part') === 'strategy' && ev.type === 'change') {
      var c = leadControls(lead);
      var d = prefsDoc();
      state.filling = true;
      try { showLeadParam(c, effectiveValue(d, lead), String(t.value), docUnits(d)); } finally { state.filling = false; }
    }
  }

  function dirtyFields() {
    var fields = [];
    var seen = {};
    each(scalarControls(), function (el) {
      var p = el.getAttribute('data-pref-key');
      if (state.dirty[p] && !seen[p]) {
        seen[p] = true;
        fields.push(fieldOf(el));
      }
    });
    leadPaths().forEach(function (p) {
      if (!state.dirty[p]) { return; }
      var c = leadControls(p);
      var strategy = c.strategy ? String(c.strategy.value) : LEAD_DEFAULT_STRATEGY[c.lead.dir];
      fields.push({ path: p, lead: { dir: c.lead.dir, strategy: strategy, param: c.param && !c.param.disabled ? c.param.value : '' } });
    });
    return fields;
  }

  // ---- requests -----------------------------------------------------------------

  function request(method, body) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    // A refusal rejects with the server's message; a lost connection shows
    // the page's banner too.
    return win.Spindrake.errorHook.request('/api/preferences', init).then(function (res) {
      return res.text().then(function (text) {
        var parsed = JSON.parse(text);
        if (!isObject(parsed)) { throw new Error('The preferences reply was not a JSON object.'); }
        return parsed;
      });
    });
  }

  function store(reply) {
    win.Spindrake.state.set('userPreferences', reply);
    return reply;
  }

  // ---- status and notices --------------------------------------------------------

  function saveStatus(text, isError) {
    var el = byId('pref-save-status');
    setText(el, text);
    if (el && el.classList) { el.classList[isError ? 'add' : 'remove']('is-error'); }
  }

  function showPrefToast(message, isError) {
    var d = doc();
    if (!d || !d.body) { return null; }
    var t = byId('pref-portal-toast');
    if (!t) {
      t = d.createElement('div');
      t.id = 'pref-portal-toast';
      t.className = 'pref-toast';
      t.setAttribute('role', 'status');
    }
    // A modal dialog covers the page; the notice goes where it shows.
    var host = isOpen() ? overlay() : d.body;
    if (t.parentNode !== host) { host.appendChild(t); }
    t.textContent = message === undefined || message === null ? '' : String(message);
    t.classList.add('visible');
    t.classList[isError ? 'add' : 'remove']('is-error');
    if (state.toastTimer) { win.clearTimeout(state.toastTimer); }
    state.toastTimer = win.setTimeout(function () {
      state.toastTimer = null;
      t.classList.remove('visible');
    }, TOAST_MS);
    return t;
  }

  // ---- opening, tabs, saving -------------------------------------------------------

  function bindDialog() {
    if (state.listenersBound) { return; }
    var o = overlay();
    if (!o || typeof o.addEventListener !== 'function') { return; }
    state.listenersBound = true;
    o.addEventListener('change', onDialogChange);
    o.addEventListener('input', onDialogChange);
    o.addEventListener('cancel', function (ev) {
      // Escape closes an open explanation before the dialog.
      if (closeAllPrefInfoPopovers() > 0 && ev && typeof ev.preventDefault === 'function') { ev.preventDefault(); }
    });
    o.addEventListener('close', function () {
      if (o.classList) { o.classList.remove('open'); }
      closeAllPrefInfoPopovers();
    });
  }

  function switchPreferencesTab(tab) {
    var name = TABS.indexOf(tab) >= 0 ? tab : 'labeling';
    state.tab = name;
    TABS.forEach(function (t) {
      var panel = byId('pref-tab-' + t);
      if (panel) { panel.hidden = t !== name; }
    });
    var o = overlay();
    if (o && typeof o.querySelectorAll === 'function') {
      each(o.querySelectorAll('[data-pref-tab]'), function (b) {
        var on = b.getAttribute('data-pref-tab') === name;
        if (b.classList) { b.classList[on ? 'add' : 'remove']('is-active'); }
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
    }
    return name;
  }

  // The dialog's markup comes from the server the first time it opens.
  function openPreferencesModal(tab) {
    return win.Spindrake.dialogs.open('preferences', 'preferences-modal-overlay', function () {
      return showPreferencesModal(tab);
    }, 'openPreferencesModal');
  }

  function showPreferencesModal(tab) {
    bindDialog();
    var o = overlay();
    if (!o) { return Promise.resolve(false); }
    if (o.classList) { o.classList.add('open'); }
    if (typeof o.showModal === 'function' && !o.open) { o.showModal(); }
    saveStatus('', false);
    state.dirty = {};
    switchPreferencesTab(typeof tab === 'string' && tab ? tab : state.tab);
    fillPreferencesDialog();
    var seq = ++state.loadSeq;
    return request('GET').then(function (reply) {
      if (seq !== state.loadSeq) { return false; }
      store(reply);
      state.dirty = {};
      fillPreferencesDialog();
      refreshPrefDots();
      return true;
    }).catch(function (err) {
      if (seq !== state.loadSeq) { return false; }
      capture(err, 'openPreferencesModal');
      saveStatus('Loaded cached defaults (live sync failed)', true);
      return false;
    });
  }

  function closePreferencesModal() {
    var o = overlay();
    closeAllPrefInfoPopovers();
    if (!o) { return; }
    if (o.classList) { o.classList.remove('open'); }
    if (typeof o.close === 'function' && o.open) { o.close(); }
  }

  function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }

  function saveUserPreferences() {
    var fields = dirtyFields();
    if (fields.length === 0) {
      saveStatus('No pending changes', false);
      showPrefToast('Preferences up to date', false);
      return Promise.resolve(false);
    }
    var patch = buildPreferencesPatch(fields, docUnits());
    ++state.loadSeq;
    return request('PUT', patch.body).then(function (reply) {
      store(reply);
      state.dirty = {};
      fillPreferencesDialog();
      refreshPrefDots();
      saveStatus('Preferences saved', false);
      showPrefToast('Saved ' + plural(patch.saved, 'user default'), false);
      return true;
    }).catch(function (err) {
      capture(err, 'saveUserPreferences');
      saveStatus('Save failed: ' + err.message, true);
      showPrefToast('Failed to save preferences: ' + err.message, true);
      return false;
    });
  }

  function resetUserPreferenceKey(path) {
    ++state.loadSeq;
    return request('PUT', { clear_keys: [String(path)] }).then(function (reply) {
      store(reply);
      delete state.dirty[path];
      if (isOpen()) { fillPreferencesDialog(state.dirty); }
      refreshPrefDots();
      saveStatus('Reset ' + path + ' to inherited default', false);
      showPrefToast('Cleared default for ' + path, false);
      return true;
    }).catch(function (err) {
      capture(err, 'resetUserPreferenceKey');
      saveStatus('Reset failed: ' + err.message, true);
      showPrefToast('Failed to reset preference', true);
      return false;
    });
  }

  function resetAllUserPreferences() {
    // Every user default goes at once; ask first.
    if (typeof win.confirm === 'function' &&
        !win.confirm('Reset all preferences to factory/machine defaults? Every saved user default is removed.')) {
      return Promise.resolve(false);
    }
    ++state.loadSeq;
    return request('DELETE').then(function (reply) {
      store(reply);
      state.dirty = {};
      fillPreferencesDialog();
      refreshPrefDots();
      saveStatus('All preferences reset to factory/machine defaults', false);
      showPrefToast('Reset all preferences to defaults', false);
      return true;
    }).catch(function (err) {
      capture(err, 'resetAllUserPreferences');
      saveStatus('Reset all failed: ' + err.message, true);
      showPrefToast('Failed to reset all preferences', true);
      return false;
    });
  }

  // ---- explanations ----------------------------------------------------------------

  function infoPanels() {
    var d = doc();
    return d && typeof d.querySelectorAll === 'function' ? d.querySelectorAll('.pref-info-popover') : [];
  }

  function closeAllPrefInfoPopovers() {
    var closed = 0;
    each(infoPanels(), function (p) {
      if (!p.hidden) { closed++; }
      p.hidden = true;
    });
    var d = doc();
    if (closed > 0 && d && typeof d.querySelectorAll === 'function') {
      each(d.querySelectorAll('[data-pref-info-toggle]'), function (b) { b.setAttribute('aria-expanded', 'false'); });
    }
    return closed;
  }

  function togglePrefInfoPopover(key, button) {
    var panel = byId('pref-info-popover-' + key);
    if (!panel) { return false; }
    var show = panel.hidden;
    closeAllPrefInfoPopovers();
    panel.hidden = !show;
    if (button && typeof button.setAttribute === 'function') { button.setAttribute('aria-expanded', show ? 'true' : 'false'); }
    if (show && typeof panel.scrollIntoView === 'function') { panel.scrollIntoView({ block: 'nearest' }); }
    return show;
  }

  // ---- the default menu -------------------------------------------------------------

  function isElement(v) { return v !== null && typeof v === 'object' && typeof v.getAttribute === 'function'; }

  // A button's targets: its dataset entry prefTargets, else data-pref-target,
  // each a selector or an element id. A whole list that is one element's id
  // is that element: a feature id may hold commas or spaces.
  function targetsOf(button) {
    var list = (button.dataset && button.dataset.prefTargets) || button.getAttribute('data-pref-target') || '';
    var d = doc();
    var out = [];
    var whole = list ? d.getElementById(String(list)) : null;
    if (whole) { return [whole]; }
    String(list).split(',').forEach(function (s) {
      var t = s.trim();
      if (!t) { return; }
      var el = null;
      if (/^[#.[]/.test(t) || /\s/.test(t)) {
        try { el = d.querySelector(t); } catch (e) { el = null; }
      } else {
        el = d.getElementById(t);
        if (!el) { try { el = d.querySelector(t); } catch (e) { el = null; } }
      }
      if (el) { out.push(el); }
    });
    return out;
  }

  function menuSpec(button, key) {
    return {
      button: button,
      path: key || button.getAttribute('data-pref-key') || '',
      type: button.getAttribute('data-pref-type') || 'string',
      unit: button.getAttribute('data-pref-unit') || '',
      scale: button.getAttribute('data-pref-scale') || '',
      label: button.getAttribute('data-pref-label') || '',
      featureId: button.getAttribute('data-pref-feature-id') || '',
      prefValue: button.dataset ? button.dataset.prefValue : undefined,
      targets: targetsOf(button)
    };
  }

  function typedValue(raw, spec, checked, isCheckbox) {
    var units = pageUnits();
    if (spec.path === 'features.round_bevel_mode') {
      if (isCheckbox) { return checked ? 'zero_bevel' : 'none'; }
      return raw === 'square' ? 'none' : raw;
    }
    if (spec.type === 'bool') { return isCheckbox ? !!checked : String(raw) === 'true'; }
    if (spec.type === 'number' || spec.type === 'int') {
      var n = numberOf(raw);
      if (n === null) { return undefined; }
      if (spec.unit === 'len') { n = roundTo(fromDisplayLen(n, units), 4); }
      if (spec.scale === 'percent') { n = roundTo(n / 100, 4); }
      return spec.type === 'int' ? Math.round(n) : n;
    }
    return raw === undefined || raw === null ? undefined : String(raw);
  }

  // A lead parameter input taken as it is: angles, steps and turns, and
  // lengths the drawer shows in millimetres whatever the machine's units
  // (a field in display units carries data-canonical-mm).
  function leadInputPlain(name, input) {
    if (name.indexOf('_deg') >= 0 || name.indexOf('steps') >= 0 || name.indexOf('turns') >= 0) { return true; }
    return !(typeof input.hasAttribute === 'function' && input.hasAttribute('data-canonical-mm'));
  }

  function leadLiveValue(spec, lead) {
    var units = pageUnits();
    var prefix = lead.dir === 'in' ? 'lead-in-' : 'lead-out-';
    var first = spec.targets[0];
    var strategy = first && first.value ? first.value : (spec.button.value || '');
    if (!strategy && spec.featureId) {
      var sel = byId(prefix + 'select-' + spec.featureId);
      strategy = sel ? sel.value : '';
    }
    if (!strategy) { return undefined; }
    var out = { strategy: String(strategy) };
    if (spec.featureId) {
      var box = byId(prefix + 'params-' + strategy + '-' + spec.featureId);
      if (box && typeof box.querySelectorAll === 'function') {
        each(box.querySelectorAll('input[name]'), function (input) {
          var name = String(input.name).replace(/^lead_(in|out)_/, '');
          var n = numberOf(input.value);
          if (n === null) { return; }
          out[name] = leadInputPlain(name, input) ? n : roundTo(fromDisplayLen(n, units), 4);
        });
      }
      return out;
    }
    var second = spec.targets[1];
    return second ? leadEntry(lead.dir, out.strategy, second.value, units) : out;
  }

  function liveValue(spec) {
    var lead = leadOf(spec.path);
    if (lead) { return leadLiveValue(spec, lead); }
    if (spec.prefValue !== undefined) { return typedValue(spec.prefValue, spec, false, false); }
    var t = spec.targets[0];
    if (!t) { return undefined; }
    var isCheckbox = String(t.type || '').toLowerCase() === 'checkbox';
    return typedValue(t.value, spec, t.checked, isCheckbox);
  }

  function valuesEqual(a, b) {
    if (a === undefined || b === undefined) { return a === b; }
    if (isObject(a) && isObject(b)) { return String(a.strategy || '') === String(b.strategy || ''); }
    var na = typeof a === 'number' ? a : null;
    var nb = typeof b === 'number' ? b : null;
    if (na !== null && nb !== null) { return Math.abs(na - nb) <= 0.0001; }
    var sa = String(a);
    var sb = String(b);
    if ((sa === 'square' && sb === 'none') || (sa === 'none' && sb === 'square')) { return true; }
    return sa === sb;
  }

  function menuLabel(spec) { return spec.label || spec.path; }

  function closePrefMenu() {
    var m = state.menu;
    state.menu = null;
    if (m && m.el && m.el.parentNode) { m.el.parentNode.removeChild(m.el); }
    var stray = byId('pref-portal-popover');
    if (stray && stray.parentNode) { stray.parentNode.removeChild(stray); }
  }

  function placeMenu(menu, button) {
    var r = typeof button.getBoundingClientRect === 'function' ? button.getBoundingClientRect() : { top: 0, bottom: 0, right: 0 };
    var w = menu.offsetWidth || 240;
    var h = menu.offsetHeight || 110;
    var vw = win.innerWidth || 1024;
    var vh = win.innerHeight || 768;
    var left = Math.min(Math.max(8, r.right - w), Math.max(8, vw - w - 8));
    var top = r.bottom + 4;
    if (top + h > vh - 8) { top = Math.max(8, r.top - h - 4); }
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
  }

  function menuItem(text, enabled, action) {
    var b = doc().createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.disabled = !enabled;
    b.setAttribute('data-pref-menu-action', action);
    return b;
  }

  // openPrefMenu(button, event); the feature rows and the pack panel also
  // call it as (key, button) and (button, key).
  function openPrefMenu(a, b) {
    var button = isElement(a) ? a : (isElement(b) ? b : null);
    var key = typeof a === 'string' ? a : (typeof b === 'string' ? b : '');
    if (!button) { return false; }
    if (state.menu && state.menu.button === button) {
      closePrefMenu();
      return false;
    }
    closePrefMenu();
    var spec = menuSpec(button, key);
    if (!spec.path) { return false; }
    var d = prefsDoc();
    var saved = userValue(d, spec.path);
    var user = hasUserDefault(d, spec.path);
    var live = liveValue(spec);
    var lead = leadOf(spec.path);
    var menu = doc().createElement('div');
    menu.id = 'pref-portal-popover';
    menu.className = 'pref-popover';
    menu.setAttribute('role', 'menu');
    menu.appendChild(menuItem(lead ? '\u2605 Make Default for ' + (FEATURE_LABELS[lead.type] || lead.type) : '\u2605 Make Current Value Default',
      live !== undefined, 'make'));
    // Without a control to read, nothing can be written back either.
    menu.appendChild(menuItem('\u21ba Reset to Saved User Default', user && live !== undefined && !valuesEqual(live, saved), 'restore'));
    menu.appendChild(menuItem('\u27f2 Clear Default (Use Built-In)', user, 'clear'));
    menu.addEventListener('click', function (ev) {
      var t = ev.target && typeof ev.target.closest === 'function' ? ev.target.closest('[data-pref-menu-action]') : null;
      if (!t || t.disabled) { return; }
      var action = t.getAttribute('data-pref-menu-action');
      closePrefMenu();
      if (action === 'make') { makeDefault(spec); }
      if (action === 'restore') { restoreDefault(spec); }
      if (action === 'clear') { clearDefault(spec); }
    });
    // Inside a modal dialog the rest of the page is inert.
    var host = typeof button.closest === 'function' ? button.closest('dialog[open]') : null;
    (host || doc().body).appendChild(menu);
    placeMenu(menu, button);
    state.menu = { el: menu, button: button };
    return true;
  }

  function makeDefault(spec) {
    var value = liveValue(spec);
    if (value === undefined) {
      showPrefToast('Failed to save default', true);
      return Promise.resolve(false);
    }
    return request('PUT', setPath({}, spec.path, value)).then(function (reply) {
      store(reply);
      refreshPrefDots();
      if (isOpen()) { fillPreferencesDialog(state.dirty); }
      showPrefToast('Saved default: ' + menuLabel(spec), false);
      return true;
    }).catch(function (err) {
      capture(err, 'openPrefMenu.makeDefault');
      showPrefToast('Failed to save default', true);
      return false;
    });
  }

  function clearDefault(spec) {
    return request('PUT', { clear_keys: [spec.path] }).then(function (reply) {
      store(reply);
      refreshPrefDots();
      if (isOpen()) { fillPreferencesDialog(state.dirty); }
      showPrefToast('Cleared default: ' + menuLabel(spec), false);
      return true;
    }).catch(function (err) {
      capture(err, 'openPrefMenu.clearDefault');
      showPrefToast('Failed to clear default', true);
      return false;
    });
  }

  function fire(el) {
    if (!el || typeof el.dispatchEvent !== 'function') { return; }
    var E = win.Event;
    el.dispatchEvent(typeof E === 'function' ? new E('change', { bubbles: true }) : { type: 'change', bubbles: true });
  }

  function restoreDefault(spec) {
    var saved = userValue(prefsDoc(), spec.path);
    if (saved === undefined) { return false; }
    var units = pageUnits();
    var lead = leadOf(spec.path);
    var first = spec.targets[0];
    if (lead) {
      var strategy = isObject(saved) && saved.strategy ? String(saved.strategy) : '';
      var prefix = lead.dir === 'in' ? 'lead-in-' : 'lead-out-';
      var sel = first || (spec.featureId ? byId(prefix + 'select-' + spec.featureId) : null);
      if (sel && strategy) { sel.value = strategy; }
      var second = spec.targets[1];
      var pspec = leadParamSpec(lead.dir, strategy);
      if (second && pspec) { second.value = leadParamText(leadParamValue(saved, lead.dir, strategy), pspec, units); }
      // A feature's drawer gets the saved parameters too, before its form is sent.
      var box = spec.featureId && strategy ? byId(prefix + 'params-' + strategy + '-' + spec.featureId) : null;
      if (box && typeof box.querySelectorAll === 'function') {
        each(box.querySelectorAll('input[name]'), function (input) {
          var name = String(input.name).replace(/^lead_(in|out)_/, '');
          var n = numberOf(isObject(saved) ? saved[name] : undefined);
          if (n === null) { return; }
          input.value = leadInputPlain(name, input) ? String(n) : formatLength(n, units);
        });
      }
      fire(sel);
    } else if (spec.path === 'features.round_bevel_mode' && spec.featureId) {
      win.Spindrake.actions.call('onRoundBevelModeChange', spec.featureId, saved === 'none' ? 'square' : saved);
    } else if (first) {
      if (String(first.type || '').toLowerCase() === 'checkbox') {
        first.checked = spec.path === 'features.round_bevel_mode' ? saved !== 'none' : saved === true;
      } else {
        var n = numberOf(saved);
        var text = String(saved);
        if (n !== null && spec.unit === 'len') { text = formatLength(n, units); } else if (n !== null && spec.scale === 'percent') { text = String(roundTo(n * 100, 4)); }
        first.value = text;
      }
      fire(first);
    }
    showPrefToast('Restored saved default', false);
    return true;
  }

  // Marks every default-menu button whose path has a user default.
  function refreshPrefDots(root) {
    var d = doc();
    var scope = root && typeof root.querySelectorAll === 'function' ? root : d;
    if (!scope || typeof scope.querySelectorAll !== 'function') { return 0; }
    var prefs = prefsDoc();
    var n = 0;
    var mark = function (b) {
      var path = b.getAttribute('data-pref-key');
      if (!path || !b.classList) { return; }
      var on = hasUserDefault(prefs, path);
      b.classList[on ? 'add' : 'remove']('has-user-default');
      if (on) { n++; }
    };
    if (scope !== d && scope.classList && scope.classList.contains('pref-dots-btn')) { mark(scope); }
    each(scope.querySelectorAll('.pref-dots-btn[data-pref-key]'), mark);
    return n;
  }

  // ---- page events -------------------------------------------------------------------

  var d0 = doc();
  if (d0 && typeof d0.addEventListener === 'function') {
    d0.addEventListener('click', function (ev) {
      try {
        var t = ev && ev.target;
        var inside = function (el) { return !!(el && t && typeof el.contains === 'function' && el.contains(t)); };
        if (state.menu && !inside(state.menu.el) && !inside(state.menu.button)) { closePrefMenu(); }
        var inInfo = t && typeof t.closest === 'function' && t.closest('.pref-info-popover, [data-pref-info-toggle]');
        if (!inInfo) { closeAllPrefInfoPopovers(); }
      } catch (err) { capture(err, 'documentClick'); }
    });
    d0.addEventListener('keydown', function (ev) {
      if (!ev || ev.key !== 'Escape') { return; }
      try {
        if (state.menu) {
          closePrefMenu();
          if (typeof ev.preventDefault === 'function') { ev.preventDefault(); }
        } else if (closeAllPrefInfoPopovers() > 0) {
          if (typeof ev.preventDefault === 'function') { ev.preventDefault(); }
        } else if (isOpen()) {
          closePreferencesModal();
        }
      } catch (err) { capture(err, 'documentKeydown'); }
    });
    d0.addEventListener('htmx:afterSwap', function (ev) {
      try { refreshPrefDots(ev && ev.detail && ev.detail.elt ? ev.detail.elt : (ev && ev.target)); } catch (err) { capture(err, 'refreshPrefDots'); }
    });
    var onLoad = function () {
      try {
        refreshPrefDots();
        var q = win.location && typeof win.location.search === 'string' ? win.location.search : '';
        if (/[?&]modal=preferences(&|$)/.test(q)) {
          var m = /[?&]pref_tab=([^&]*)/.exec(q);
          var tab = '';
          if (m) { try { tab = decodeURIComponent(m[1]); } catch (e) { tab = ''; } }
          openPreferencesModal(tab);
        }
      } catch (err) { capture(err, 'pageLoad'); }
    };
    if (d0.readyState === 'loading') { d0.addEventListener('DOMContentLoaded', onLoad); } else { win.setTimeout(onLoad, 0); }
  }
  if (typeof win.addEventListener === 'function') {
    win.addEventListener('spindrake:units-changed', function (ev) {
      try {
        var units = ev && ev.detail ? ev.detail.units : undefined;
        if (units === undefined) { return; }
        var d = prefsDoc();
        d.active_machine_units = normalizeUnits(units);
        win.Spindrake.state.set('userPreferences', d);
        if (isOpen()) { fillPreferencesDialog(state.dirty); }
      } catch (err) { capture(err, 'unitsChanged'); }
    });
  }

  var actions = win.Spindrake.actions;
  actions.register('openPreferencesModal', openPreferencesModal, []);
  actions.register('closePreferencesModal', closePreferencesModal, []);
  // A tab button names its tab in data-pref-tab.
  actions.register('switchPreferencesTab', switchPreferencesTab, ['prefTab']);
  actions.register('saveUserPreferences', saveUserPreferences, []);
  actions.register('resetAllUserPreferences', resetAllUserPreferences, []);
  // An "i" button names its note in data-pref-info-toggle.
  actions.register('togglePrefInfoPopover', togglePrefInfoPopover, ['prefInfoToggle', '@el']);
  // A "⋮" button names its setting in data-pref-key.
  actions.register('openPrefMenu', openPrefMenu, ['prefKey', '@el']);
  actions.register('resetUserPreferenceKey', resetUserPreferenceKey);
  actions.register('closePrefMenu', closePrefMenu);
  actions.register('refreshPrefDots', refreshPrefDots);
  actions.register('closeAllPrefInfoPopovers', closeAllPrefInfoPopovers);
  actions.register('showPrefToast', showPrefToast);
  actions.expose(['openPreferencesModal', 'closePreferencesModal', 'switchPreferencesTab', 'saveUserPreferences',
    'resetUserPreferenceKey', 'resetAllUserPreferences', 'openPrefMenu', 'closePrefMenu', 'refreshPrefDots',
    'togglePrefInfoPopover', 'closeAllPrefInfoPopovers', 'showPrefToast']);

  return {
    buildPreferencesPatch: buildPreferencesPatch,
    scalarDisplay: scalarDisplay,
    effectiveValue: effectiveValue,
    hasUserDefault: hasUserDefault,
    leadParamValue: leadParamValue,
    leadEntry: leadEntry,
    formatLength: formatLength,
    valuesEqual: valuesEqual,
    state: state
  };
});
