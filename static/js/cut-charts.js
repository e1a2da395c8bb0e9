// The cut charts dialog: lists the shop's cut presets with filters, adds,
// edits and deletes presets, restores the built-in charts, puts a preset on
// the open session, and exchanges charts with spreadsheets as CSV files.
//
// Presets are held in mm, mm/min and PSI; the dialog shows and reads them in
// the page's units. The CSV writer and reader are pure, so that a file
// exported in one unit system reads back as the same presets in the other.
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
  var BAR_PER_PSI = 0.0689475729;
  var STATUS_CLEAR_MS = 3500;
  var BLOB_RELEASE_MS = 1000;
  // What the application accepts of an import; a larger file is refused
  // before it is read.
  var IMPORT_LIMIT_BYTES = 16 * 1024 * 1024;
  var COLUMNS = 17;
  var MATERIALS = ['Mild Steel', 'Stainless Steel', 'Aluminum'];
  var CONSUMABLES = ['Standard', 'Standard (High Prod)', 'FineCut', 'FineCut Low Speed'];

  var HEADER_METRIC = 'name,source,material,amperage,consumable_type,thickness_mm,feed_mm_min,kerf_mm,cut_height_mm,' +
    'pierce_height_mm,pierce_time_s,cut_voltage,gas_pressure_bar,center_mark_amperage,center_mark_dwell_s,' +
    'center_mark_standoff_mm,scribe_peck_dwell_s';
  var HEADER_IMPERIAL = 'name,source,material,amperage,consumable_type,thickness_in,feed_ipm,kerf_in,cut_height_in,' +
    'pierce_height_in,pierce_time_s,cut_voltage,gas_pressure_psi,center_mark_amperage,center_mark_dwell_s,' +
    'center_mark_standoff_in,scribe_peck_dwell_s';

  var state = {
    presets: [],
    editingId: null,
    filters: { material: 'All', amperage: 'All', consumable: 'All', source: 'All', search: '' },
    loadSeq: 0,
    statusSeq: 0,
    listenersBound: false
  };

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function has(o, k) { return o[k] !== undefined && o[k] !== null; }

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: action, kind: 'caught_error' });
    }
  }

  // ---- units and numbers ------------------------------------------------------

  function U() { return win.SpindrakeUnits; }

  function activeUnits() {
    var u = U();
    return u && typeof u.getActiveUnits === 'function' ? u.getActiveUnits() : 'mm';
  }

  function isImperial(units) {
    var u = U();
    if (u && typeof u.normalizeUnits === 'function') { return u.normalizeUnits(units) === 'in'; }
    return String(units || '').trim().toLowerCase() === 'in';
  }

  // n decimals, halves upward.
  function roundTo(v, n) {
    var f = Math.pow(10, n);
    return Math.round(Number(v) * f) / f;
  }

  function numberOf(v) {
    if (typeof v === 'number') { return isFinite(v) ? v : null; }
    if (typeof v === 'string' && v.trim() !== '') {
      var n = Number(v.trim());
      return isFinite(n) ? n : null;
    }
    return null;
  }

  function lenToDisplay(mm, imperial) { return imperial ? mm / MM_PER_INCH : mm; }
  function lenFromDisplay(v, imperial) { return imperial ? v * MM_PER_INCH : v; }
  function psiToDisplay(psi, imperial) { return imperial ? psi : psi * BAR_PER_PSI; }
  function psiFromDisplay(v, imperial) { return imperial ? v : v / BAR_PER_PSI; }

  // ---- preset fields --------------------------------------------------------

  function pick(p, snake, camel) {
    if (has(p, snake)) { return p[snake]; }
    if (camel && has(p, camel)) { return p[camel]; }
    return undefined;
  }

  function presetThickness(p) {
    var t = numberOf(pick(p, 'thickness_mm', 'thicknessMm'));
    if (t === null) { t = numberOf(p.thickness); }
    return t === null ? 0 : t;
  }

  function presetConsumable(p) {
    var c = pick(p, 'consumable_type', 'consumableType');
    return c === undefined || c === '' ? 'Standard' : String(c);
  }

  function presetSource(p) {
    var s = p.source === undefined || p.source === null ? '' : String(p.source);
    return s === '' ? 'Custom' : s;
  }

  function presetNumber(p, snake, camel) {
    var n = numberOf(pick(p, snake, camel));
    return n === null ? 0 : n;
  }

  function presetOptional(p, snake, camel) { return numberOf(pick(p, snake, camel)); }

  function amperageText(v) {
    return String(v === undefined || v === null ? '' : v).replace('A', '').trim();
  }

  // The request body of a preset: every value under its snake-case key and
  // its camel-case alias. `v` holds the values in mm, mm/min and PSI;
  // optional values are sent only when given.
  function presetBody(v) {
    var body = {
      name: v.name,
      material: v.material,
      amperage: v.amperage,
      consumable_type: v.consumable, consumableType: v.consumable,
      thickness: v.thickness, thickness_mm: v.thickness, thicknessMm: v.thickness,
      feed_rate: v.feed, feedRate: v.feed,
      kerf_width: v.kerf, kerfWidth: v.kerf,
      cut_height: v.cutHeight, cutHeight: v.cutHeight,
      pierce_height: v.pierceHeight, pierceHeight: v.pierceHeight,
      pierce_time_seconds: v.pierceTime, pierceTimeSeconds: v.pierceTime,
      cut_voltage: v.voltage, cutVoltage: v.voltage,
      gas_pressure: v.pressure, gasPressure: v.pressure
    };
    if (v.source !== undefined) { body.source = v.source; }
    OPTIONALS.forEach(function (o) {
      if (v[o.value] !== undefined && v[o.value] !== null) {
        body[o.snake] = v[o.value];
        body[o.camel] = v[o.value];
      }
    });
    return body;
  }

  var OPTIONALS = [
    { value: 'cmAmps', snake: 'center_mark_amperage', camel: 'centerMarkAmperage' },
    { value: 'cmDwell', snake: 'center_mark_dwell_seconds', camel: 'centerMarkDwellSeconds' },
    { value: 'cmStandoff', snake: 'center_mark_standoff_mm', camel: 'centerMarkStandoffMm' },
    { value: 'peckDwell', snake: 'scribe_peck_dwell_seconds', camel: 'scribePeckDwellSeconds' }
  ];

  // ---- CSV ------------------------------------------------------------------

  // A text cell that a spreadsheet would run as a formula gets a leading
  // apostrophe. Cells that already begin with apostrophes before such a
  // character get one more, so that reading strips exactly one and the
  // round trip is lossless.
  var FORMULA_LEAD = /^'*[=+\-@\t\r]/;

  function csvQuote(s) {
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function csvText(v) {
    var s = v === undefined || v === null ? '' : String(v);
    if (FORMULA_LEAD.test(s)) { s = "'" + s; }
    return csvQuote(s);
  }

  function csvNumber(v, decimals) {
    var n = numberOf(v);
    return n === null ? '' : String(roundTo(n, decimals));
  }

  function serializeCutPresetsToCSV(presets, units) {
    var imperial = isImperial(units === undefined || units === null || units === '' ? activeUnits() : units);
    var len = function (mm) { var n = numberOf(mm); return n === null ? null : lenToDisplay(n, imperial); };
    var lines = [imperial ? HEADER_IMPERIAL : HEADER_METRIC];
    (Array.isArray(presets) ? presets : []).forEach(function (p) {
      if (!isObject(p)) { return; }
      var amps = pick(p, 'amperage');
      var psi = numberOf(pick(p, 'gas_pressure', 'gasPressure'));
      var standoff = presetOptional(p, 'center_mark_standoff_mm', 'centerMarkStandoffMm');
      lines.push([
        csvText(p.name === undefined || p.name === null ? '' : p.name),
        csvText(presetSource(p)),
        csvText(p.material ? p.material : 'Mild Steel'),
        amps === undefined ? '45' : (numberOf(amps) !== null ? String(numberOf(amps)) : csvText(amps)),
        csvText(presetConsumable(p)),
        csvNumber(len(presetThickness(p)), 4),
        csvNumber(len(pick(p, 'feed_rate', 'feedRate')), 2),
        csvNumber(len(pick(p, 'kerf_width', 'kerfWidth')), 4),
        csvNumber(len(pick(p, 'cut_height', 'cutHeight')), 4),
        csvNumber(len(pick(p, 'pierce_height', 'pierceHeight')), 4),
        csvNumber(pick(p, 'pierce_time_seconds', 'pierceTimeSeconds'), 4),
        csvNumber(pick(p, 'cut_voltage', 'cutVoltage'), 2),
        psi === null ? '' : (imperial ? csvNumber(psi, 1) : csvNumber(psi * BAR_PER_PSI, 2)),
        csvNumber(presetOptional(p, 'center_mark_amperage', 'centerMarkAmperage'), 2),
        csvNumber(presetOptional(p, 'center_mark_dwell_seconds', 'centerMarkDwellSeconds'), 4),
        standoff === null ? '' : csvNumber(lenToDisplay(standoff, imperial), 4),
        csvNumber(presetOptional(p, 'scribe_peck_dwell_seconds', 'scribePeckDwellSeconds'), 4)
      ].join(','));
    });
    return lines.join('\n');
  }

  // Rows and cells of RFC 4180 text: a quote opens a quoted cell only at the
  // start of a cell, two quotes inside stand for one, CR, LF or CRLF end a
  // row, and text after the last line end forms a last row.
  function parseCSVRows(text) {
    var rows = [];
    var row = [];
    var cell = '';
    var started = false;
    var quoted = false;
    var s = String(text);
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      if (quoted) {
        if (c === '"') {
          if (s.charAt(i + 1) === '"') { cell += '"'; i++; } else { quoted = false; }
        } else {
          cell += c;
        }
        continue;
      }
      if (c === '"' && !started) {
        quoted = true;
        started = true;
      } else if (c === ',') {
        row.push(cell);
        cell = '';
        started = false;
      } else if (c === '\r' || c === '\n') {
        row.push(cell);
        rows.push(row);
        row = [];
        cell = '';
        started = false;
        if (c === '\r' && s.charAt(i + 1) === '\n') { i++; }
      } else {
        cell += c;
        started = true;
      }
    }
    if (started || row.length > 0) {
      row.push(cell);
      rows.push(row);
    }
    return rows;
  }

  function isIgnoredRow(row) {
    if (row.length === 0) { return true; }
    if (String(row[0]).trim().charAt(0) === '#') { return true; }
    return row.every(function (c) { return String(c).trim() === ''; });
  }

  function headerName(h) { return String(h).trim().toLowerCase().replace(/[\s-]+/g, '_'); }

  // A text cell as the user wrote it: without the apostrophe the writer put
  // before a formula character.
  function unguard(s) {
    return s.charAt(0) === "'" && FORMULA_LEAD.test(s.slice(1)) ? s.slice(1) : s;
  }

  // Where each value is read from, first column holding a number wins:
  // "in" columns are inches, "mm" millimetres, "len" the fallback units;
  // "bar" and "psi" pressures, "pressure" PSI in imperial fallback, else bar.
  var IMPORT_NUMBERS = {
    thickness: [['thickness_in', 'in'], ['thickness_mm', 'mm'], ['thickness', 'len']],
    feed: [['feed_ipm', 'in'], ['feed_in_min', 'in'], ['feed_rate_ipm', 'in'], ['feed_mm_min', 'mm'],
      ['feed_rate_mm_min', 'mm'], ['feed', 'len'], ['feed_rate', 'len']],
    kerf: [['kerf_in', 'in'], ['kerf_width_in', 'in'], ['kerf_mm', 'mm'], ['kerf_width_mm', 'mm'], ['kerf', 'len'],
      ['kerf_width', 'len']],
    cutHeight: [['cut_height_in', 'in'], ['cut_height_mm', 'mm'], ['cut_height', 'len']],
    pierceHeight: [['pierce_height_in', 'in'], ['pierce_height_mm', 'mm'], ['pierce_height', 'len']],
    pierceTime: [['pierce_time_s', ''], ['pierce_time_seconds', ''], ['pierce_time', '']],
    voltage: [['cut_voltage', ''], ['voltage', ''], ['volts', '']],
    pressure: [['gas_pressure_bar', 'bar'], ['pressure_bar', 'bar'], ['gas_pressure_psi', 'psi'], ['pressure_psi', 'psi'],
      ['gas_pressure', 'pressure'], ['pressure', 'pressure']],
    cmAmps: [['center_mark_amperage', ''], ['cm_amperage', '']],
    cmDwell: [['center_mark_dwell_s', ''], ['center_mark_dwell_seconds', ''], ['center_mark_dwell', '']],
    cmStandoff: [['center_mark_standoff_in', 'in'], ['center_mark_standoff_mm', 'mm'], ['center_mark_standoff', 'len']],
    peckDwell: [['scribe_peck_dwell_s', ''], ['scribe_peck_dwell_seconds', ''], ['scribe_peck_dwell', '']]
  };

  function convertIn(n, kind, imperialFallback) {
    switch (kind) {
      case 'in': return n * MM_PER_INCH;
      case 'len': return imperialFallback ? n * MM_PER_INCH : n;
      case 'bar': return n / BAR_PER_PSI;
      case 'pressure': return imperialFallback ? n : n / BAR_PER_PSI;
      default: return n;
    }
  }

  function parseCutPresetsFromCSV(csvText, fallbackUnits) {
    var text = String(csvText === undefined || csvText === null ? '' : csvText);
    if (text.charCodeAt(0) === 0xfeff) { text = text.slice(1); }
    var rows = parseCSVRows(text).filter(function (r) { return !isIgnoredRow(r); });
    if (rows.length < 2) { return []; }
    var imperial = isImperial(fallbackUnits === undefined || fallbackUnits === null || fallbackUnits === ''
      ? activeUnits() : fallbackUnits);
    var index = {};
    rows[0].forEach(function (h, i) {
      var name = headerName(h);
      if (!(name in index)) { index[name] = i; }
    });
    var out = [];
    for (var r = 1; r < rows.length; r++) {
      var row = rows[r];
      var textOf = function (names) {
        for (var k = 0; k < names.length; k++) {
          var i = index[names[k]];
          if (i === undefined || i >= row.length) { continue; }
          var t = unguard(String(row[i]).trim());
          if (t !== '') { return t; }
        }
        return '';
      };
      var numberAt = function (key) {
        var cols = IMPORT_NUMBERS[key];
        for (var k = 0; k < cols.length; k++) {
          var i = index[cols[k][0]];
          if (i === undefined || i >= row.length) { continue; }
          var n = numberOf(row[i]);
          if (n !== null) { return convertIn(n, cols[k][1], imperial); }
        }
        return null;
      };
      var thickness = numberAt('thickness');
      var feed = numberAt('feed');
      if (thickness === null || thickness <= 0 || feed === null || feed <= 0) { continue; }
      var material = textOf(['material']) || 'Mild Steel';
      var amps = numberOf(textOf(['amperage', 'amps']).replace(/a$/i, ''));
      var amperage = amps !== null && amps > 0 ? amps : 45;
      thickness = roundTo(thickness, 4);
      // A missing or negative cell stays out of the body, so the server's
      // defaults fill it in.
      var optional = function (key, decimals) {
        var n = numberAt(key);
        return n === null || n < 0 ? undefined : roundTo(n, decimals);
      };
      out.push(presetBody({
        name: textOf(['name', 'preset_name']) || (material + ' ' + thickness + 'mm ' + amperage + 'A'),
        source: textOf(['source']) || 'Custom',
        material: material,
        amperage: amperage,
        consumable: textOf(['consumable_type', 'consumable']) || 'Standard',
        thickness: thickness,
        feed: roundTo(feed, 2),
        kerf: optional('kerf', 4),
        cutHeight: optional('cutHeight', 4),
        pierceHeight: optional('pierceHeight', 4),
        pierceTime: optional('pierceTime', 4),
        voltage: optional('voltage', 2),
        pressure: optional('pressure', 1),
        cmAmps: optional('cmAmps', 2),
        cmDwell: optional('cmDwell', 4),
        cmStandoff: optional('cmStandoff', 4),
        peckDwell: optional('peckDwell', 4)
      }));
    }
    return out;
  }

  // ---- filters --------------------------------------------------------------

  var FAMILY_PREFIXES = {
    'family:hypertherm_sync': ['ht sync', 'ht powermax'],
    'family:hypertherm_duramax': ['ht duramax'],
    'family:generic_air_plasma': ['generic air']
  };

  function presetMatchesSourceFilter(preset, sourceFilter) {
    var f = sourceFilter === undefined || sourceFilter === null || sourceFilter === '' ? 'All' : String(sourceFilter);
    if (f === 'All') { return true; }
    var source = presetSource(isObject(preset) ? preset : {});
    var prefixes = FAMILY_PREFIXES[f];
    if (prefixes) {
      var lower = source.toLowerCase();
      return prefixes.some(function (p) { return lower.indexOf(p) === 0; });
    }
    return source === f;
  }

  // The charts keep their highest-production and low-speed rows under the
  // consumable types "Standard" and "FineCut" and name them in the source,
  // as the server's matching reads them; those two choices find them so.
  var CONSUMABLE_CHARTS = {
    'Standard (High Prod)': { type: 'Standard', phrase: 'highest production' },
    'FineCut Low Speed': { type: 'FineCut', phrase: 'low speed' }
  };

  function presetMatchesConsumableFilter(preset, filter) {
    var type = presetConsumable(preset);
    if (type === filter) { return true; }
    var chart = CONSUMABLE_CHARTS[filter];
    if (!chart || type !== chart.type) { return false; }
    var text = (presetSource(preset) + ' ' + String(preset.name || '')).toLowerCase();
    return text.indexOf(chart.phrase) >= 0;
  }

  function filterPresets(presets, filters, units) {
    var f = filters || {};
    var imperial = isImperial(units === undefined ? activeUnits() : units);
    var q = String(f.search || '').trim().toLowerCase();
    return (Array.isArray(presets) ? presets : []).filter(function (p) {
      if (!isObject(p)) { return false; }
      if (f.material && f.material !== 'All' && p.material !== f.material) { return false; }
      if (f.amperage && f.amperage !== 'All' && amperageText(p.amperage) !== String(f.amperage)) { return false; }
      if (f.consumable && f.consumable !== 'All' && !presetMatchesConsumableFilter(p, f.consumable)) { return false; }
      if (!presetMatchesSourceFilter(p, f.source)) { return false; }
      if (q === '') { return true; }
      var texts = [p.name, p.material, p.source].map(function (t) { return String(t || '').toLowerCase(); });
      if (texts.some(function (t) { return t.indexOf(q) >= 0; })) { return true; }
      var t = presetThickness(p);
      return String(t).indexOf(q) >= 0 || lenToDisplay(t, imperial).toFixed(3).indexOf(q) >= 0;
    });
  }

  function getFilteredCutPresets() { return filterPresets(state.presets, state.filters); }

  // ---- requests -------------------------------------------------------------

  function request(method, url, body, contentType) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = contentType || 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    // Through the page's error hook: a lost connection shows its banner; a
    // refusal is told in the dialog's status line with the server's message.
    return win.Spindrake.errorHook.request(url, init).then(function (res) {
      return res.text().then(function (text) {
        try { return text ? JSON.parse(text) : {}; } catch (e) { return {}; }
      });
    }, function (err) {
      if (!err || !err.refused) { throw err; }
      var said = String(err.body || '').trim() ? err.message : '';
      throw new Error('HTTP ' + err.status + (said ? ': ' + said : ''));
    });
  }

  function processId() {
    var ids = [win.Spindrake.state.processId(), win.currentProcessId, win.activeProcessId];
    for (var i = 0; i < ids.length; i++) {
      if (ids[i] !== undefined && ids[i] !== null && String(ids[i]).trim() !== '') { return String(ids[i]).trim(); }
    }
    var d = doc();
    var meta = d && typeof d.querySelector === 'function' ? d.querySelector('meta[name="process-id"]') : null;
    var content = meta && meta.getAttribute ? String(meta.getAttribute('content') || '').trim() : '';
    if (content) { return content; }
    var path = win.location && win.location.pathname ? String(win.location.pathname) : '';
    if (path.indexOf('/process/') === 0) {
      var seg = path.split('/')[2] || '';
      try { seg = decodeURIComponent(seg); } catch (e) { /* keep it as it stands */ }
      return seg;
    }
    return '';
  }

  function activeSolidId() {
    var sid = win.Spindrake.state.get('activeSolidId');
    if (sid) { return String(sid); }
    var ids = ['cut-form-solid-id', 'solid-id-input'];
    for (var i = 0; i < ids.length; i++) {
      var el = byId(ids[i]);
      if (el && el.value) { return String(el.value); }
    }
    return '';
  }

  // ---- status ---------------------------------------------------------------

  function status(text, isError) {
    var el = byId('cut-charts-status-message');
    var seq = ++state.statusSeq;
    setText(el, text);
    if (el && el.classList) {
      el.classList[isError ? 'add' : 'remove']('is-error');
      el.classList[isError ? 'remove' : 'add']('is-success');
    }
    win.setTimeout(function () {
      if (seq === state.statusSeq && el) {
        setText(el, '');
        if (el.classList) { el.classList.remove('is-error'); el.classList.remove('is-success'); }
      }
    }, STATUS_CLEAR_MS);
  }

  function quoted(name) { return '"' + (name === undefined || name === null ? '' : String(name)) + '"'; }

  // ---- unit labels and the add form -----------------------------------------

  var ADD_DEFAULTS = [
    { id: 'new-preset-thickness', metric: '3.175', imperial: '0.125', known: ['3.175', '3.0', '0.125'] },
    { id: 'new-preset-feed', metric: '2500', imperial: '98', known: ['2500', '98'] },
    { id: 'new-preset-kerf', metric: '1.2', imperial: '0.047', known: ['1.2', '0.047'] },
    { id: 'new-preset-cut-height', metric: '1.5', imperial: '0.06', known: ['1.5', '0.06'] },
    { id: 'new-preset-pierce-height', metric: '3.0', imperial: '0.12', known: ['3.0', '0.12'] },
    { id: 'new-preset-pressure', metric: '5.5', imperial: '80', known: ['5.5', '80'] }
  ];

  function updateCutChartUnitHeaders() {
    var imperial = isImperial(activeUnits());
    var overlay = byId('cut-charts-modal-overlay');
    var labels = { len: imperial ? 'in' : 'mm', feed: imperial ? 'IPM' : 'mm/min', pressure: imperial ? 'PSI' : 'bar' };
    if (overlay && typeof overlay.querySelectorAll === 'function') {
      Array.prototype.forEach.call(overlay.querySelectorAll('[data-unit]'), function (el) {
        var kind = el.getAttribute('data-unit');
        if (labels[kind]) { setText(el, labels[kind]); }
      });
    }
    ADD_DEFAULTS.forEach(function (d) {
      var input = byId(d.id);
      if (!input) { return; }
      var v = String(input.value === undefined || input.value === null ? '' : input.value).trim();
      if (v === '' || d.known.indexOf(v) >= 0) { input.value = imperial ? d.imperial : d.metric; }
    });
  }

  // ---- the table ------------------------------------------------------------

  function el(tag, attrs, children) {
    var node = doc().createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') { node.textContent = attrs[k]; } else if (k === 'className') { node.className = attrs[k]; } else { node.setAttribute(k, attrs[k]); }
    });
    (children || []).forEach(function (c) { if (c) { node.appendChild(c); } });
    return node;
  }

  function dash(n, fmt) { return n === null || n === 0 ? '-' : fmt(n); }

  function cellsOf(p, imperial, hasSession) {
    var d = imperial ? 3 : 2;
    var len = function (mm) { return lenToDisplay(mm, imperial).toFixed(d); };
    var material = String(p.material || '');
    var badge = material === 'Aluminum' ? 'is-aluminum' : (material === 'Stainless Steel' ? 'is-stainless' : 'is-mild');
    var psi = presetNumber(p, 'gas_pressure', 'gasPressure');
    var volts = presetNumber(p, 'cut_voltage', 'cutVoltage');
    var use = el('button', { type: 'button', className: 'cc-use', 'data-action': 'applyCutPresetToSession', text: 'Use' });
    if (!hasSession) {
      use.disabled = true;
      use.setAttribute('title', 'Open a CAD session to apply this preset');
    }
    return [
      el('td', { className: 'cc-name' }, [
        el('strong', { text: String(p.name || '') }),
        el('div', { className: 'cc-source muted', text: presetSource(p) })
      ]),
      el('td', {}, [el('span', { className: 'badge cc-material ' + badge, text: material })]),
      el('td', { text: amperageText(p.amperage) + 'A' }),
      el('td', { text: presetConsumable(p) }),
      el('td', { text: len(presetThickness(p)) }),
      el('td', { text: String(Math.round(lenToDisplay(presetNumber(p, 'feed_rate', 'feedRate'), imperial))) }),
      el('td', { text: len(presetNumber(p, 'kerf_width', 'kerfWidth')) }),
      el('td', { text: len(presetNumber(p, 'cut_height', 'cutHeight')) }),
      el('td', { text: len(presetNumber(p, 'pierce_height', 'pierceHeight')) }),
      el('td', { text: presetNumber(p, 'pierce_time_seconds', 'pierceTimeSeconds').toFixed(2) + 's' }),
      el('td', { text: volts === 0 ? '-' : Math.round(volts) + 'V' }),
      el('td', { text: psi === 0 ? '-' : (imperial ? String(Math.round(psi)) : (psi * BAR_PER_PSI).toFixed(1)) }),
      el('td', { text: dash(presetOptional(p, 'center_mark_amperage', 'centerMarkAmperage'), function (n) { return Math.round(n) + 'A'; }) }),
      el('td', { text: dash(presetOptional(p, 'center_mark_dwell_seconds', 'centerMarkDwellSeconds'), function (n) { return n.toFixed(2) + 's'; }) }),
      el('td', { text: dash(presetOptional(p, 'center_mark_standoff_mm', 'centerMarkStandoffMm'), len) }),
      el('td', { text: dash(presetOptional(p, 'scribe_peck_dwell_seconds', 'scribePeckDwellSeconds'), function (n) { return n.toFixed(2) + 's'; }) }),
      el('td', { className: 'cc-actions' }, [
        use,
        el('button', { type: 'button', 'data-action': 'editPresetInline', text: 'Edit' }),
        el('button', { type: 'button', className: 'danger', 'data-action': 'deleteCutPreset', 'aria-label': 'Delete preset', title: 'Delete preset', text: '\u2715' })
      ])
    ];
  }

  function selectOf(field, values, current) {
    var s = el('select', { 'data-edit-field': field });
    var list = values.slice();
    if (current && list.indexOf(current) < 0) { list.push(current); }
    list.forEach(function (v) {
      var o = el('option', { value: v, text: v });
      if (v === current) { o.selected = true; }
      s.appendChild(o);
    });
    return s;
  }

  function numberInput(field, value) {
    var input = el('input', { type: 'number', step: 'any', 'data-edit-field': field });
    input.value = value === null || value === undefined ? '' : String(roundTo(value, 4));
    return input;
  }

  function editCellsOf(p, imperial) {
    var len = function (mm) { return mm === null ? null : lenToDisplay(mm, imperial); };
    var name = el('input', { type: 'text', maxlength: '200', 'data-edit-field': 'name' });
    name.value = String(p.name || '');
    var td = function (child) { return el('td', {}, [child]); };
    return [
      el('td', { className: 'cc-name' }, [name, el('div', { className: 'cc-source muted', text: presetSource(p) })]),
      td(selectOf('material', MATERIALS, String(p.material || ''))),
      td(numberInput('amperage', numberOf(p.amperage))),
      td(selectOf('consumable', CONSUMABLES, presetConsumable(p))),
      td(numberInput('thickness', len(presetThickness(p)))),
      td(numberInput('feed', len(presetNumber(p, 'feed_rate', 'feedRate')))),
      td(numberInput('kerf', len(presetNumber(p, 'kerf_width', 'kerfWidth')))),
      td(numberInput('cutHeight', len(presetNumber(p, 'cut_height', 'cutHeight')))),
      td(numberInput('pierceHeight', len(presetNumber(p, 'pierce_height', 'pierceHeight')))),
      td(numberInput('pierceTime', presetNumber(p, 'pierce_time_seconds', 'pierceTimeSeconds'))),
      td(numberInput('voltage', presetNumber(p, 'cut_voltage', 'cutVoltage'))),
      td(numberInput('pressure', psiToDisplay(presetNumber(p, 'gas_pressure', 'gasPressure'), imperial))),
      td(numberInput('cmAmps', presetOptional(p, 'center_mark_amperage', 'centerMarkAmperage'))),
      td(numberInput('cmDwell', presetOptional(p, 'center_mark_dwell_seconds', 'centerMarkDwellSeconds'))),
      td(numberInput('cmStandoff', len(presetOptional(p, 'center_mark_standoff_mm', 'centerMarkStandoffMm')))),
      td(numberInput('peckDwell', presetOptional(p, 'scribe_peck_dwell_seconds', 'scribePeckDwellSeconds'))),
      el('td', { className: 'cc-actions' }, [
        el('button', { type: 'button', className: 'primary', 'data-action': 'savePresetInline', text: 'Save' }),
        el('button', { type: 'button', 'data-action': 'cancelPresetInline', text: 'Cancel' })
      ])
    ];
  }

  function renderCutChartsTable() {
    updateCutChartUnitHeaders();
    var body = byId('cut-charts-table-body');
    var shown = getFilteredCutPresets();
    setText(byId('cut-charts-count-badge'), shown.length + ' of ' + state.presets.length + ' presets');
    if (!body) { return shown.length; }
    while (body.firstChild) { body.removeChild(body.firstChild); }
    if (shown.length === 0) {
      body.appendChild(el('tr', {}, [el('td', { colspan: String(COLUMNS), className: 'muted cc-empty',
        text: 'No cut chart presets match the selected filters.' })]));
      return 0;
    }
    var imperial = isImperial(activeUnits());
    var hasSession = processId() !== '';
    var rows = doc().createDocumentFragment ? doc().createDocumentFragment() : body;
    shown.forEach(function (p) {
      var editing = state.editingId !== null && p.id === state.editingId;
      var tr = el('tr', { className: editing ? 'is-editing' : '' }, editing ? editCellsOf(p, imperial) : cellsOf(p, imperial, hasSession));
      tr.setAttribute('data-preset-id', String(p.id || ''));
      rows.appendChild(tr);
    });
    if (rows !== body) { body.appendChild(rows); }
    return shown.length;
  }

  // ---- loading and filtering --------------------------------------------------

  function addSourceOptions(presets) {
    var select = byId('cut-charts-filter-source');
    if (!select || !select.options) { return; }
    var known = {};
    Array.prototype.forEach.call(select.options, function (o) { known[o.value] = true; });
    (presets || []).forEach(function (p) {
      var s = isObject(p) && p.source !== undefined && p.source !== null ? String(p.source).trim() : '';
      if (s && !known[s]) {
        known[s] = true;
        select.appendChild(el('option', { value: s, text: s }));
      }
    });
  }

  function loadCutCharts() {
    var seq = ++state.loadSeq;
    return request('GET', '/cut-charts').then(function (reply) {
      if (seq !== state.loadSeq) { return false; }
      state.presets = Array.isArray(reply.presets) ? reply.presets : [];
      addSourceOptions(state.presets);
      renderCutChartsTable();
      return true;
    }).catch(function (err) {
      if (seq !== state.loadSeq) { return false; }
      capture(err, 'loadCutCharts');
      status('Failed to load cut charts library: ' + err.message, true);
      // The table no longer says it is loading.
      var body = byId('cut-charts-table-body');
      if (body && state.presets.length === 0) {
        while (body.firstChild) { body.removeChild(body.firstChild); }
        body.appendChild(el('tr', {}, [el('td', { colspan: String(COLUMNS), className: 'muted cc-empty', text: 'The cut charts could not be loaded.' })]));
      }
      return false;
    });
  }

  function readFilters() {
    var value = function (id, dflt) { var e = byId(id); return e && e.value !== undefined && e.value !== '' ? String(e.value) : dflt; };
    state.filters.material = value('cut-charts-filter-material', 'All');
    state.filters.amperage = value('cut-charts-filter-amperage', 'All');
    state.filters.consumable = value('cut-charts-filter-consumable', 'All');
    state.filters.source = value('cut-charts-filter-source', 'All');
    state.filters.search = value('cut-charts-search-input', '');
  }

  function onCutChartFilterChanged() {
    readFilters();
    return renderCutChartsTable();
  }

  // Puts a filter value into its select, offering it when the select does
  // not, so that the dialog shows the filter it applies.
  function setFilterSelect(id, value) {
    var select = byId(id);
    if (!select) { return; }
    if (select.options && !Array.prototype.some.call(select.options, function (o) { return o.value === value; })) {
      select.appendChild(el('option', { value: value, text: value }));
    }
    select.value = value;
  }

  // ---- opening and closing ----------------------------------------------------

  function bindListeners() {
    if (state.listenersBound) { return; }
    state.listenersBound = true;
    var overlay = byId('cut-charts-modal-overlay');
    if (overlay && typeof overlay.addEventListener === 'function') {
      // The browser closes a modal dialog on Escape by itself.
      overlay.addEventListener('close', function () {
        if (overlay.classList) { overlay.classList.remove('open'); }
        state.editingId = null;
      });
    }
  }

  function isOpen() {
    var overlay = byId('cut-charts-modal-overlay');
    return !!(overlay && overlay.classList && overlay.classList.contains('open'));
  }

  function openCutChartsModal(filterOptions) {
    bindListeners();
    var overlay = byId('cut-charts-modal-overlay');
    if (!overlay) { return Promise.resolve(false); }
    if (overlay.classList) { overlay.classList.add('open'); }
    if (typeof overlay.showModal === 'function' && !overlay.open) { overlay.showModal(); }
    updateCutChartUnitHeaders();
    if (isObject(filterOptions)) {
      if (has(filterOptions, 'material') && String(filterOptions.material) !== '') {
        state.filters.material = String(filterOptions.material);
        setFilterSelect('cut-charts-filter-material', state.filters.material);
      }
      if (has(filterOptions, 'amperage') && amperageText(filterOptions.amperage) !== '') {
        state.filters.amperage = amperageText(filterOptions.amperage);
        setFilterSelect('cut-charts-filter-amperage', state.filters.amperage);
      }
      if (has(filterOptions, 'consumable') && String(filterOptions.consumable) !== '') {
        state.filters.consumable = String(filterOptions.consumable);
        setFilterSelect('cut-charts-filter-consumable', state.filters.consumable);
      }
    }
    var pid = processId();
    setText(byId('cut-charts-session-notice'), pid ? 'Active Session: ' + pid : 'No active session loaded');
    return loadCutCharts();
  }

  function closeCutChartsModal() {
    var overlay = byId('cut-charts-modal-overlay');
    state.editingId = null;
    if (!overlay) { return; }
    if (overlay.classList) { overlay.classList.remove('open'); }
    if (typeof overlay.close === 'function' && overlay.open) { overlay.close(); }
  }

  // ---- add, edit, delete, reset -------------------------------------------------

  function inputNumber(id) {
    var e = byId(id);
    return e ? numberOf(e.value) : null;
  }

  function inputText(id) {
    var e = byId(id);
    return e && e.value !== undefined && e.value !== null ? String(e.value).trim() : '';
  }

  function toggleAddCutPresetForm(forceShow) {
    var form = byId('cut-charts-add-form');
    if (!form) { return false; }
    // forceShow may be the text of a data attribute.
    var wanted = forceShow === 'true' ? true : (forceShow === 'false' ? false : forceShow);
    var show = typeof wanted === 'boolean' ? wanted : form.hidden;
    form.hidden = !show;
    if (show) {
      updateCutChartUnitHeaders();
      var name = byId('new-preset-name');
      if (name && typeof name.focus === 'function') { name.focus(); }
    }
    return show;
  }

  // The values of an add or edit form, read in display units through
  // `read(field)` and converted to mm, mm/min and PSI.
  function formValues(read, imperial, fallbacks) {
    var num = function (field, fb) { var n = read(field); return n === null ? fb : n; };
    var v = {
      thickness: roundTo(lenFromDisplay(num('thickness', fallbacks.thickness), imperial), 4),
      feed: roundTo(lenFromDisplay(num('feed', fallbacks.feed), imperial), 0),
      kerf: roundTo(lenFromDisplay(num('kerf', fallbacks.kerf), imperial), 4),
      cutHeight: roundTo(lenFromDisplay(num('cutHeight', fallbacks.cutHeight), imperial), 4),
      pierceHeight: roundTo(lenFromDisplay(num('pierceHeight', fallbacks.pierceHeight), imperial), 4)
    };
    var pierce = read('pierceTime');
    v.pierceTime = pierce === null || pierce === 0 ? 0.25 : roundTo(pierce, 2);
    var amps = read('amperage');
    v.amperage = amps === null || amps === 0 ? 45 : amps;
    var cm = read('cmAmps');
    if (cm !== null && cm >= 0) { v.cmAmps = cm; }
    var dwell = read('cmDwell');
    if (dwell !== null && dwell >= 0) { v.cmDwell = roundTo(dwell, 2); }
    var standoff = read('cmStandoff');
    if (standoff !== null && standoff >= 0) { v.cmStandoff = roundTo(lenFromDisplay(standoff, imperial), 4); }
    var peck = read('peckDwell');
    if (peck !== null && peck >= 0) { v.peckDwell = roundTo(peck, 2); }
    return v;
  }

  var ADD_FIELDS = {
    thickness: 'new-preset-thickness', feed: 'new-preset-feed', kerf: 'new-preset-kerf', cutHeight: 'new-preset-cut-height',
    pierceHeight: 'new-preset-pierce-height', pierceTime: 'new-preset-pierce-time', voltage: 'new-preset-voltage',
    pressure: 'new-preset-pressure', amperage: 'new-preset-amperage', cmAmps: 'new-preset-center-mark-amperage',
    cmDwell: 'new-preset-center-mark-dwell', cmStandoff: 'new-preset-center-mark-standoff',
    peckDwell: 'new-preset-scribe-peck-dwell'
  };

  // The add form's request body, or null when it has no name.
  function newPresetBody(read, texts, imperial) {
    var name = String(texts.name || '').trim();
    if (name === '') { return null; }
    var v = formValues(read, imperial, imperial
      ? { thickness: 0.125, feed: 98, kerf: 0.047, cutHeight: 0.06, pierceHeight: 0.12 }
      : { thickness: 3.0, feed: 2500, kerf: 1.2, cutHeight: 1.5, pierceHeight: 3.0 });
    var pressure = read('pressure');
    v.pressure = roundTo(psiFromDisplay(pressure === null ? (imperial ? 80 : 5.5) : pressure, imperial), 1);
    var volts = read('voltage');
    v.voltage = volts === null || volts === 0 ? 128 : roundTo(volts, 0);
    v.name = name;
    v.source = String(texts.source || '').trim() || 'Custom';
    v.material = texts.material || 'Mild Steel';
    v.consumable = texts.consumable || 'Standard';
    return presetBody(v);
  }

  function submitNewCutPreset() {
    var imperial = isImperial(activeUnits());
    var body = newPresetBody(function (f) { return inputNumber(ADD_FIELDS[f]); }, {
      name: inputText('new-preset-name'),
      source: inputText('new-preset-source'),
      material: inputText('new-preset-material'),
      consumable: inputText('new-preset-consumable')
    }, imperial);
    if (body === null) {
      if (typeof win.alert === 'function') { win.alert('Please enter a preset name.'); }
      return Promise.resolve(false);
    }
    return request('POST', '/cut-charts', body).then(function (created) {
      var preset = isObject(created) ? created : body;
      state.presets.push(preset);
      addSourceOptions([preset]);
      toggleAddCutPresetForm(false);
      status('Created preset ' + quoted(preset.name) + ' successfully! \u2713', false);
      renderCutChartsTable();
      return true;
    }).catch(function (err) {
      capture(err, 'submitNewCutPreset');
      status('Failed to create preset: ' + err.message, true);
      return false;
    });
  }

  function findPreset(id) {
    for (var i = 0; i < state.presets.length; i++) {
      if (state.presets[i] && String(state.presets[i].id) === String(id)) { return i; }
    }
    return -1;
  }

  function editPresetInline(id) {
    state.editingId = id;
    renderCutChartsTable();
    return true;
  }

  function cancelPresetInline() {
    state.editingId = null;
    renderCutChartsTable();
  }

  function editRow(id) {
    var body = byId('cut-charts-table-body');
    if (!body || typeof body.querySelectorAll !== 'function') { return null; }
    var rows = body.querySelectorAll('tr[data-preset-id]');
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].getAttribute('data-preset-id') === String(id)) { return rows[i]; }
    }
    return null;
  }

  // The edit row's request body; the source is never sent.
  function editedPresetBody(read, texts, imperial) {
    var v = formValues(read, imperial, { thickness: 3.0, feed: 2500, kerf: 1.2, cutHeight: 1.5, pierceHeight: 3.0 });
    var pressure = read('pressure');
    v.pressure = pressure === null || pressure <= 0 ? 0 : roundTo(psiFromDisplay(pressure, imperial), 1);
    var volts = read('voltage');
    v.voltage = volts === null ? 0 : roundTo(volts, 0);
    v.name = String(texts.name || '').trim() || 'Custom Preset';
    v.material = texts.material || 'Mild Steel';
    v.consumable = texts.consumable || 'Standard';
    return presetBody(v);
  }

  function savePresetInline(id) {
    var row = editRow(id);
    var field = function (name) { return row ? row.querySelector('[data-edit-field="' + name + '"]') : null; };
    var read = function (name) { var e = field(name); return e ? numberOf(e.value) : null; };
    var text = function (name) { var e = field(name); return e ? String(e.value || '').trim() : ''; };
    var body = editedPresetBody(read, { name: text('name'), material: text('material'), consumable: text('consumable') },
      isImperial(activeUnits()));
    return request('PUT', '/cut-charts/' + encodeURIComponent(String(id)), body).then(function (updated) {
      var i = findPreset(id);
      var preset = isObject(updated) && updated.id !== undefined ? updated : body;
      if (i >= 0) { state.presets[i] = preset; }
      state.editingId = null;
      status('Saved preset ' + quoted(preset.name) + ' \u2713', false);
      renderCutChartsTable();
      return true;
    }).catch(function (err) {
      capture(err, 'savePresetInline');
      status('Failed to update preset: ' + err.message, true);
      return false;
    });
  }

  function deleteCutPreset(id) {
    var i = findPreset(id);
    var name = i >= 0 ? state.presets[i].name : id;
    if (typeof win.confirm === 'function' && !win.confirm('Are you sure you want to delete preset ' + quoted(name) + '?')) {
      return Promise.resolve(false);
    }
    return request('DELETE', '/cut-charts/' + encodeURIComponent(String(id))).then(function () {
      var at = findPreset(id);
      if (at >= 0) { state.presets.splice(at, 1); }
      if (state.editingId === id) { state.editingId = null; }
      status('Deleted preset ' + quoted(name) + ' \u2713', false);
      renderCutChartsTable();
      return true;
    }).catch(function (err) {
      capture(err, 'deleteCutPreset');
      status('Failed to delete preset: ' + err.message, true);
      return false;
    });
  }

  function resetCutCharts() {
    if (typeof win.confirm === 'function' &&
        !win.confirm('Reset all cut charts to factory Hypertherm defaults? This will restore standard tables.')) {
      return Promise.resolve(false);
    }
    return request('POST', '/cut-charts/reset').then(function () {
      state.editingId = null;
      status('Reset cut charts to Hypertherm defaults! \u2713', false);
      return loadCutCharts();
    }).catch(function (err) {
      capture(err, 'resetCutCharts');
      status('Failed to reset defaults: ' + err.message, true);
      return false;
    });
  }

  // ---- the open session -------------------------------------------------------

  function applyCutPresetToSession(presetId) {
    var pid = processId();
    if (!pid) {
      if (typeof win.alert === 'function') { win.alert('No active CAD session loaded to apply this cut chart preset.'); }
      return Promise.resolve(false);
    }
    var i = findPreset(presetId);
    var name = i >= 0 ? state.presets[i].name : presetId;
    var form = 'preset_id=' + encodeURIComponent(String(presetId)) + '&cut_settings_overridden=false';
    var solid = activeSolidId();
    if (solid) { form += '&solid_id=' + encodeURIComponent(solid); }
    return request('PUT', '/process/' + encodeURIComponent(pid) + '/settings', form,
      'application/x-www-form-urlencoded').then(function (reply) {
      win.Spindrake.actions.callPage('onSessionSettingsUpdated', reply);
      status('Applied ' + quoted(name) + ' to active session! \u2713', false);
      setText(byId('cut-charts-session-notice'), 'Active Preset: ' + name + ' \u2713');
      return true;
    }).catch(function (err) {
      capture(err, 'applyCutPresetToSession');
      status('Failed to apply preset: ' + err.message, true);
      return false;
    });
  }

  // ---- CSV export and import ------------------------------------------------

  function download(text, fileName) {
    var URLs = win.URL;
    var d = doc();
    if (typeof win.Blob !== 'function' || !URLs || typeof URLs.createObjectURL !== 'function' || !d || !d.body) { return false; }
    var url = URLs.createObjectURL(new win.Blob([text], { type: 'text/csv;charset=utf-8;' }));
    var a = d.createElement('a');
    a.href = url;
    a.download = fileName;
    a.style.display = 'none';
    d.body.appendChild(a);
    a.click();
    d.body.removeChild(a);
    win.setTimeout(function () { URLs.revokeObjectURL(url); }, BLOB_RELEASE_MS);
    return true;
  }

  function exportCutChartsCSV() {
    var units = activeUnits();
    var shown = getFilteredCutPresets();
    var fileName = 'spindrake-cut-charts-' + (isImperial(units) ? 'imperial' : 'metric') + '.csv';
    if (!download(serializeCutPresetsToCSV(shown, units), fileName)) {
      status('This browser cannot save files.', true);
      return false;
    }
    status('Exported ' + shown.length + ' presets to ' + fileName + ' \u2713', false);
    return true;
  }

  function importCutChartsCSVText(csvText) {
    var presets = parseCutPresetsFromCSV(csvText, activeUnits());
    if (presets.length === 0) {
      status('No valid cut chart presets found in CSV.', true);
      return Promise.resolve(false);
    }
    return request('POST', '/cut-charts/import', { presets: presets }).then(function (reply) {
      if (Array.isArray(reply.presets)) { state.presets = reply.presets; }
      state.editingId = null;
      addSourceOptions(state.presets);
      renderCutChartsTable();
      status('Imported ' + (reply.imported || 0) + ' presets (' + (reply.created || 0) + ' added, ' +
        (reply.updated || 0) + ' updated) \u2713', false);
      return true;
    }).catch(function (err) {
      capture(err, 'importCutChartsCSVText');
      status('Failed to import CSV: ' + err.message, true);
      return false;
    });
  }

  function readFileText(file) {
    if (typeof file.text === 'function') { return file.text(); }
    return new Promise(function (resolve, reject) {
      var reader = new win.FileReader();
      reader.onload = function () { resolve(String(reader.result || '')); };
      reader.onerror = function () { reject(reader.error || new Error('The file could not be read.')); };
      reader.readAsText(file);
    });
  }

  function handleCutChartsCSVFile(inputEl) {
    var file = inputEl && inputEl.files && inputEl.files[0];
    var clear = function (v) { if (inputEl) { inputEl.value = ''; } return v; };
    if (!file) { return Promise.resolve(clear(false)); }
    if (file.size > IMPORT_LIMIT_BYTES) {
      status('Failed to import CSV: the file is larger than 16 MiB.', true);
      return Promise.resolve(clear(false));
    }
    return readFileText(file).then(function (text) {
      return importCutChartsCSVText(String(text).replace(/^\ufeff/, ''));
    }).catch(function (err) {
      capture(err, 'handleCutChartsCSVFile');
      status('Failed to import CSV: ' + err.message, true);
      return false;
    }).then(clear);
  }

  // ---- page events ------------------------------------------------------------

  if (typeof win.addEventListener === 'function') {
    win.addEventListener('spindrake:units-changed', function () {
      try {
        updateCutChartUnitHeaders();
        if (isOpen()) { renderCutChartsTable(); }
      } catch (err) { capture(err, 'updateCutChartUnitHeaders'); }
    });
  }
  var d0 = doc();
  if (d0 && typeof d0.addEventListener === 'function') {
    d0.addEventListener('keydown', function (ev) {
      if (ev && ev.key === 'Escape' && isOpen()) { closeCutChartsModal(); }
    });
  }

  var actions = win.Spindrake.actions;
  actions.register('openCutChartsModal', openCutChartsModal, []);
  actions.register('closeCutChartsModal', closeCutChartsModal, []);
  actions.register('onCutChartFilterChanged', onCutChartFilterChanged, []);
  actions.register('exportCutChartsCSV', exportCutChartsCSV, []);
  actions.register('handleCutChartsCSVFile', handleCutChartsCSVFile, ['@el']);
  actions.register('toggleAddCutPresetForm', toggleAddCutPresetForm, ['show']);
  actions.register('resetCutCharts', resetCutCharts, []);
  actions.register('submitNewCutPreset', submitNewCutPreset, []);
  // The row buttons of the table; the row carries the preset id.
  actions.register('applyCutPresetToSession', applyCutPresetToSession, ['presetId']);
  actions.register('editPresetInline', editPresetInline, ['presetId']);
  actions.register('deleteCutPreset', deleteCutPreset, ['presetId']);
  actions.register('savePresetInline', savePresetInline, ['presetId']);
  actions.register('cancelPresetInline', cancelPresetInline, []);
  actions.register('loadCutCharts', loadCutCharts);
  actions.register('renderCutChartsTable', renderCutChartsTable);
  actions.register('getFilteredCutPresets', getFilteredCutPresets);
  actions.register('presetMatchesSourceFilter', presetMatchesSourceFilter);
  actions.register('serializeCutPresetsToCSV', serializeCutPresetsToCSV);
  actions.register('parseCutPresetsFromCSV', parseCutPresetsFromCSV);
  actions.register('importCutChartsCSVText', importCutChartsCSVText);
  actions.register('updateCutChartUnitHeaders', updateCutChartUnitHeaders);
  actions.register('updateCutChartUnitLabels', updateCutChartUnitHeaders);
  // Every one stays on window, where the page and its other scripts reach them.
  actions.expose(['openCutChartsModal', 'closeCutChartsModal', 'loadCutCharts', 'onCutChartFilterChanged',
    'renderCutChartsTable', 'getFilteredCutPresets', 'presetMatchesSourceFilter', 'toggleAddCutPresetForm',
    'submitNewCutPreset', 'editPresetInline', 'cancelPresetInline', 'savePresetInline', 'deleteCutPreset',
    'resetCutCharts', 'applyCutPresetToSession', 'serializeCutPresetsToCSV', 'exportCutChartsCSV',
    'parseCutPresetsFromCSV', 'importCutChartsCSVText', 'handleCutChartsCSVFile', 'updateCutChartUnitHeaders',
    'updateCutChartUnitLabels']);

  return {
    serializeCutPresetsToCSV: serializeCutPresetsToCSV,
    parseCutPresetsFromCSV: parseCutPresetsFromCSV,
    parseCSVRows: parseCSVRows,
    filterPresets: filterPresets,
    presetMatchesSourceFilter: presetMatchesSourceFilter,
    newPresetBody: newPresetBody,
    editedPresetBody: editedPresetBody,
    state: state
  };
});
