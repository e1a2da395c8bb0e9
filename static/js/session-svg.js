// Cut settings of the session page: amperage tiers per torch family, the
// cut-chart re-match on material, amperage or consumable changes, the
// override mark, canonical units before the cut parameters are sent, the
// settings reply, sheet thickness, scaling and unit re-labelling.
//
// Written as page-core.js describes (state, actions, error hook). Loaded as
// a plain script it installs itself; under node the file exports its factory
// so the pure parts can be tested.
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
  var state = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var errorHook = win.Spindrake.errorHook;
  var capture = win.Spindrake.capture;
  var DEFAULT_MAX_AMPERAGE = 105;
  var TIERS = {
    generic_air_plasma: [30, 45, 60, 80],
    hypertherm_duramax: [30, 45, 65, 85, 105],
    hypertherm_sync: [45, 65, 85, 105]
  };
  var GAUGE_TOLERANCE_MM = 0.08;

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function units() { return win.SpindrakeUnits ? win.SpindrakeUnits.getActiveUnits() : 'mm'; }
  function processId() { return state.processId(); }
  function sessionCfg() { return state.get('sessionCfg') || {}; }
  function activeSolidId() { return state.get('activeSolidId') || ''; }
  function toast(msg) {
    if (win.SpindrakeAsync && typeof win.SpindrakeAsync.showSavedToast === 'function') { win.SpindrakeAsync.showSavedToast(msg); }
  }

  // ---- pure ---------------------------------------------------------------

  function amperageTiersForTorchFamily(family) {
    var f = String(family || '').trim().toLowerCase();
    return (TIERS[f] || TIERS.hypertherm_sync).slice();
  }

  function torchFamilyForDialect(dialect) {
    var d = String(dialect || '').trim().toLowerCase();
    if (d === '' || d === 'simcnc') { return 'hypertherm_sync'; }
    if (d === 'langmuir_firecontrol' || d === 'grblhal') { return 'generic_air_plasma'; }
    return 'hypertherm_duramax';
  }

  // The settings' family, else the family of the controller dialect.
  function resolveTorchFamily(family, dialect) {
    var f = String(family || '').trim().toLowerCase();
    return f ? f : torchFamilyForDialect(dialect);
  }

  function nearestTier(tiers, value) {
    var v = Number(value);
    if (!tiers.length) { return null; }
    if (!isFinite(v)) { return tiers[0]; }
    var best = tiers[0];
    tiers.forEach(function (t) { if (Math.abs(t - v) < Math.abs(best - v)) { best = t; } });
    return best;
  }

  // The options of the amperage select: every tier, those above the
  // machine's maximum disabled and labelled; the current value kept when
  // allowed, else the nearest allowed tier.
  function amperageOptions(family, maxAmp, current) {
    var max = Number(maxAmp);
    if (!isFinite(max) || max <= 0) { max = DEFAULT_MAX_AMPERAGE; }
    var tiers = amperageTiersForTorchFamily(family);
    var allowed = tiers.filter(function (t) { return t <= max; });
    if (!allowed.length) { allowed = [tiers[0]]; }
    var cur = Number(current);
    var selected = allowed.indexOf(cur) >= 0 ? cur : nearestTier(allowed, cur);
    return tiers.map(function (t) {
      var disabled = allowed.indexOf(t) < 0;
      return {
        value: t,
        label: disabled ? t + 'A (Exceeds ' + Math.round(max) + 'A Max)' : t + ' A',
        disabled: disabled,
        selected: t === selected
      };
    });
  }

  function round(v, places) {
    var p = Math.pow(10, places);
    return Math.round(Number(v) * p) / p;
  }

  // Display-unit form values to the wire's millimetres, mm/min and PSI.
  function canonicalCutParameters(values, unitSystem) {
    var U = win.SpindrakeUnits;
    var imperial = U ? U.isImperial(unitSystem) : unitSystem === 'in';
    var toMm = function (v) { return imperial ? Number(v) * 25.4 : Number(v); };
    var out = {};
    Object.keys(values || {}).forEach(function (k) { out[k] = values[k]; });
    ['feed_rate', 'rapid_rate'].forEach(function (k) {
      if (out[k] !== undefined && out[k] !== '') { out[k] = String(round(toMm(out[k]), 2)); }
    });
    ['kerf_width', 'cut_height', 'pierce_height'].forEach(function (k) {
      if (out[k] !== undefined && out[k] !== '') { out[k] = String(round(toMm(out[k]), 4)); }
    });
    if (out.gas_pressure !== undefined && out.gas_pressure !== '') {
      var psi = U && typeof U.displayToPsi === 'function' ? U.displayToPsi(Number(out.gas_pressure), unitSystem) : Number(out.gas_pressure);
      out.gas_pressure = String(round(psi, 2));
    }
    return out;
  }

  function gaugeIsActive(gaugeMm, currentMm) {
    return Math.abs(Number(gaugeMm) - Number(currentMm)) <= GAUGE_TOLERANCE_MM;
  }

  function scaleFactor(targetMm, measuredMm) {
    var t = Number(targetMm);
    var m = Number(measuredMm);
    if (!isFinite(t) || t <= 0 || !isFinite(m) || m <= 1e-6) { return null; }
    var f = t / m;
    return isFinite(f) && f > 0 ? f : null;
  }

  // The value under the snake, field-name or camel spelling of a key.
  function pick(obj, snake) {
    if (!obj || typeof obj !== 'object') { return undefined; }
    var camel = snake.replace(/_([a-z])/g, function (_m, c) { return c.toUpperCase(); });
    var names = [snake, camel.charAt(0).toUpperCase() + camel.slice(1), camel];
    for (var i = 0; i < names.length; i++) {
      if (obj[names[i]] !== undefined && obj[names[i]] !== null) { return obj[names[i]]; }
    }
    return undefined;
  }

  // ---- amperage select ----------------------------------------------------

  function applyMaxAmperageToDropdown(max, family) {
    var select = byId('cut-amperage');
    var fam = resolveTorchFamily(family || state.get('activeTorchFamily'), sessionCfg().ssrDialect);
    state.set('activeTorchFamily', fam);
    var opts = amperageOptions(fam, max, select ? select.value : sessionCfg().ssrAmp);
    if (!select) { return opts; }
    while (select.firstChild) { select.removeChild(select.firstChild); }
    opts.forEach(function (o) {
      var el = doc.createElement('option');
      el.value = String(o.value);
      el.textContent = o.label;
      el.disabled = o.disabled;
      if (o.selected) { el.selected = true; }
      select.appendChild(el);
    });
    var hidden = formField('amperage');
    if (hidden) { hidden.value = select.value; }
    return opts;
  }

  function machineMaxAmperage() {
    var el = byId('machine-summary-max-amp');
    var n = el ? parseFloat(el.textContent) : NaN;
    return isFinite(n) && n > 0 ? n : DEFAULT_MAX_AMPERAGE;
  }

  // ---- cut chart ----------------------------------------------------------

  var matchSeq = 0;

  function formField(name) {
    var form = byId('cut-parameters-form');
    return form && form.querySelector ? form.querySelector('[name="' + name + '"]') : null;
  }

  // A request to the session's own path: the reply's text, or an error
  // carrying the server's message, which is shown at `at` (the control the
  // user acted on) when given.
  function sendToSession(method, suffix, body, contentType, at) {
    return errorHook.request('/process/' + encodeURIComponent(processId()) + suffix, {
      method: method,
      credentials: 'same-origin',
      headers: { 'Content-Type': contentType, Accept: 'application/json', 'HX-Request': 'true' },
      body: body
    }, { at: at }).then(function (res) { return res.text(); });
  }

  function putSettings(body, contentType, at) {
    return sendToSession('PUT', '/settings', body, contentType, at).then(function (text) { return text ? JSON.parse(text) : {}; });
  }

  function selectValue(id, fallback) {
    var el = byId(id);
    return el && el.value ? el.value : fallback;
  }

  function setOverridden(on) {
    state.set('isCutSettingsOverridden', !!on);
    var badge = byId('cut-override-badge');
    var reset = byId('cut-override-reset');
    if (badge) { badge.hidden = !on; }
    if (reset) { reset.hidden = !on; }
    var field = formField('cut_settings_overridden');
    if (field) { field.value = on ? 'true' : 'false'; }
  }

  function rematch(withAmperage, message, opts) {
    var form = new win.URLSearchParams();
    form.set('material', selectValue('cut-material', 'Mild Steel'));
    if (withAmperage) { form.set('amperage', selectValue('cut-amperage', '45')); }
    form.set('consumable_type', selectValue('cut-consumable', 'Standard'));
    form.set('cut_settings_overridden', 'false');
    form.set('solid_id', activeSolidId());
    matchSeq += 1;
    var seq = matchSeq;
    // A refusal shows on the cut card.
    return putSettings(form.toString(), 'application/x-www-form-urlencoded', byId('cut-material')).then(function (reply) {
      if (seq !== matchSeq) { return null; }
      setOverridden(false);
      if (!(opts && opts.silent)) { toast(message); }
      actions.call('onSessionSettingsUpdated', reply);
      return reply;
    }).catch(function (err) {
      if (!err || !err.refused) { capture(err, 'session.cutChartRematch'); }
      return null;
    });
  }

  function onCutChartCriteriaChanged(opts) { return rematch(true, 'Matched cut chart', opts); }

  function resetCutOverride() { return rematch(false, 'Suggested defaults restored'); }

  function switchRecommendedAmperage() {
    var amp = state.get('recommendedAmperage');
    if (amp === null || amp === undefined) { return null; }
    var select = byId('cut-amperage');
    if (select) { select.value = String(amp); }
    return onCutChartCriteriaChanged();
  }

  // The cut charts, filtered by what the cut card shows.
  function openSessionCutCharts() {
    return actions.call('openCutChartsModal', {
      material: selectValue('cut-material', ''),
      amperage: selectValue('cut-amperage', ''),
      consumable: selectValue('cut-consumable', '')
    });
  }

  function showCutChartWarning(text, recommended) {
    var box = byId('cut-chart-warning');
    setText(byId('cut-chart-warning-text'), text || '');
    if (box) { box.hidden = !text; }
    var amp = state.set('recommendedAmperage', recommended === undefined || recommended === null || recommended === '' ? null : Number(recommended));
    var sw = byId('cut-chart-switch-amp');
    setText(byId('cut-chart-recommended-amp'), amp === null ? '' : amp);
    if (sw) { sw.hidden = amp === null; }
  }

  var FORM_KEYS = [
    ['feed_rate', 'feed'],
    ['rapid_rate', 'feed'],
    ['kerf_width', 'len'],
    ['cut_height', 'len'],
    ['pierce_height', 'len'],
    ['pierce_time_seconds', 'plain'],
    ['cut_voltage', 'plain'],
    ['gas_pressure', 'psi']
  ];

  function displayValue(v, kind) {
    var U = win.SpindrakeUnits;
    var n = Number(v);
    if (!isFinite(n)) { return ''; }
    if (kind === 'feed' && U) { return String(round(U.feedToDisplay(n), 2)); }
    if (kind === 'len' && U) { return String(round(U.mmToDisplay(n), 4)); }
    if (kind === 'psi' && U) { return String(round(U.psiToDisplay(n), 2)); }
    return String(n);
  }

  function onSessionSettingsUpdated(reply) {
    var s = (reply && (reply.settings || reply.Settings)) || reply || {};
    FORM_KEYS.forEach(function (row) {
      var v = pick(s, row[0]);
      var input = formField(row[0]);
      if (v !== undefined && input) {
        input.value = displayValue(v, row[1]);
        input.setAttribute('data-loaded', String(v));
      }
    });
    ['material', 'consumable_type'].forEach(function (k) {
      var v = pick(s, k);
      if (v !== undefined) {
        var f = formField(k);
        if (f) { f.value = v; }
        var sel = byId(k === 'material' ? 'cut-material' : 'cut-consumable');
        if (sel) { sel.value = v; }
      }
    });
    var preset = pick(s, 'cut_preset_name');
    if (preset !== undefined) { setText(byId('cut-preset-name'), preset || 'Hypertherm Chart'); }
    var family = pick(s, 'plasma_torch_family');
    var dialect = pick(s, 'controller_dialect');
    var cfg = sessionCfg();
    if (dialect !== undefined) { cfg.ssrDialect = dialect; }
    var fam = resolveTorchFamily(family, dialect !== undefined ? dialect : cfg.ssrDialect);
    var maxAmp = pick(s, 'max_amperage');
    var amp = pick(s, 'amperage');
    var select = byId('cut-amperage');
    if (select && amp !== undefined) { select.value = String(Math.round(Number(amp))); }
    applyMaxAmperageToDropdown(maxAmp !== undefined ? maxAmp : machineMaxAmperage(), fam);
    var feedMode = pick(s, 'feedrate_mode');
    if (feedMode !== undefined) {
      setText(byId('machine-summary-dialect'), feedMode === 'inverseTimeG93' ? 'Inverse Time (G93)' : 'Units per Minute (G94)');
    }
    var warning = pick(s, 'cut_chart_warning');
    if (warning !== undefined) { showCutChartWarning(warning, pick(s, 'recommended_amperage')); }
    var overridden = pick(s, 'cut_settings_overridden');
    if (overridden !== undefined) { setOverridden(overridden === true || overridden === 'true'); }
    actions.call('scheduleCompileCurrentGCode');
  }

  // ---- sheet thickness ----------------------------------------------------

  function renderSheetGaugePicks(unitSystem) {
    var box = byId('sheet-gauge-picks');
    var U = win.SpindrakeUnits;
    if (!box || !U || typeof U.getSheetGaugePicks !== 'function') { return []; }
    var picks = U.getSheetGaugePicks(unitSystem || units());
    var input = byId('sheet-thickness-input');
    var current = input ? Number(input.getAttribute('data-mm')) : NaN;
    while (box.firstChild) { box.removeChild(box.firstChild); }
    picks.forEach(function (p) {
      var b = doc.createElement('button');
      b.type = 'button';
      b.className = 'gauge-pick' + (gaugeIsActive(p.thicknessMm, current) ? ' is-active' : '');
      b.textContent = p.label;
      b.setAttribute('data-action', 'applySheetThicknessMm');
      b.setAttribute('data-thickness-mm', String(p.thicknessMm));
      box.appendChild(b);
    });
    return picks;
  }

  function applySheetThicknessMm(mm) {
    var value = Number(mm);
    var form = byId('sheet-thickness-form');
    if (!isFinite(value) || value < 0.1) {
      if (form) { errorHook.show(form, 'Enter a sheet thickness of at least ' + minThicknessText() + '.'); }
      return Promise.resolve(null);
    }
    return putSettings(JSON.stringify({ wall_thickness: value, cut_settings_overridden: false, solid_id: activeSolidId() }), 'application/json', form)
      .then(function (reply) {
        state.set('needsThicknessPrompt', false);
        var ws = byId('workspace');
        if (ws) { ws.setAttribute('data-needs-thickness-prompt', 'false'); }
        ['thickness-confirm-badge', 'gcode-thickness-banner'].forEach(function (id) { var el = byId(id); if (el) { el.hidden = true; } });
        setText(byId('gcode-terminal-status'), 'Ready');
        // Every copy of the solids has the new wall; the stock card and the
        // cut card show it.
        var cfg = sessionCfg();
        [].concat(state.get('sessionSolids') || [], cfg.sessionSolids || [], [cfg.activeSolid, state.get('activeSolid')])
          .forEach(function (s) { if (s && s.stock) { s.stock.thickness = value; } });
        if (cfg.activeSolid) { actions.call('updateStockCard', cfg.activeSolid); }
        var input = byId('sheet-thickness-input');
        if (input) {
          input.setAttribute('data-mm', String(value));
          var U = win.SpindrakeUnits;
          input.value = String(U ? round(U.mmToDisplay(value), 4) : value);
        }
        renderSheetGaugePicks();
        // The viewers' module may still be loading; it draws the new sheet itself then.
        if (actions.has('refreshSynthesizedFlatViewer') && cfg.activeSolid) {
          actions.call('refreshSynthesizedFlatViewer', cfg.activeSolid, state.get('sessionSolids'));
        }
        actions.call('onSessionSettingsUpdated', reply);
        return reply;
      })
      .catch(function (err) {
        if (!err || !err.refused) { capture(err, 'session.applySheetThicknessMm'); }
        return null;
      });
  }

  var MIN_SHEET_MM = 0.1;

  function minThicknessText() {
    var U = win.SpindrakeUnits;
    return U ? U.formatLen(MIN_SHEET_MM) + ' ' + U.lenLabel() : MIN_SHEET_MM + ' mm';
  }

  // The value in display units, or the thickness form (or its input), as
  // the Confirm button and Enter send it.
  function confirmSheetThickness(value) {
    var U = win.SpindrakeUnits;
    if (value && value.nodeType === 1) {
      var input = value.tagName === 'FORM' ? value.querySelector('#sheet-thickness-input') : value;
      value = input ? input.value : '';
    }
    var n = String(value === undefined || value === null ? '' : value).trim() === '' ? NaN : Number(value);
    var mm = U ? U.displayToMm(n) : n;
    if (!isFinite(mm) || mm < MIN_SHEET_MM) {
      var form = byId('sheet-thickness-form');
      if (form) { errorHook.show(form, 'Enter a sheet thickness of at least ' + minThicknessText() + '.'); }
      return Promise.resolve(null);
    }
    return applySheetThicknessMm(mm);
  }

  // ---- scaling ------------------------------------------------------------

  var measuredMm = null;

  function setMeasuredScaleDistance(mm) {
    measuredMm = Number(mm);
    setText(byId('scale-measured-distance'), isFinite(measuredMm) ? (win.SpindrakeUnits ? win.SpindrakeUnits.formatLen(measuredMm) + ' ' + win.SpindrakeUnits.lenLabel() : measuredMm + ' mm') : '—');
  }

  function toggleScalePopover() {
    var p = byId('scale-popover');
    if (p) { p.hidden = !p.hidden; }
  }

  function applyScaleFromPick() {
    var input = byId('scale-target-distance');
    var U = win.SpindrakeUnits;
    var target = input ? Number(input.value) : NaN;
    var targetMm = U ? U.displayToMm(target) : target;
    var factor = scaleFactor(targetMm, measuredMm);
    if (factor === null) {
      setText(byId('scale-status'), 'Pick two points and enter the target distance.');
      return Promise.resolve(null);
    }
    var all = byId('scale-apply-all');
    var solidId = activeSolidId();
    var body = JSON.stringify({ solid_id: solidId, scale_factor: factor, apply_to_all: !!(all && all.checked) });
    return sendToSession('POST', '/scale', body, 'application/json').then(function () {
      if (win.htmx && typeof win.htmx.ajax === 'function') {
        return win.htmx.ajax('GET', '/process/' + encodeURIComponent(processId()) + '?solid_id=' + encodeURIComponent(solidId), { target: '#workspace', swap: 'outerHTML' });
      }
      return null;
    }).catch(function (err) {
      setText(byId('scale-status'), 'Scale failed: ' + ((err && err.message) || String(err)));
      capture(err, 'session.applyScaleFromPick');
      return null;
    });
  }

  // ---- units --------------------------------------------------------------

  function syncSessionUnitUI(unitSystem) {
    var U = win.SpindrakeUnits;
    if (!U || !doc.querySelectorAll) { return; }
    var u = U.normalizeUnits(unitSystem);
    Array.prototype.forEach.call(doc.querySelectorAll('#workspace [data-unit-len]'), function (el) { el.textContent = U.lenLabel(u); });
    Array.prototype.forEach.call(doc.querySelectorAll('#workspace [data-unit-feed]'), function (el) { el.textContent = U.feedLabel(u); });
    Array.prototype.forEach.call(doc.querySelectorAll('#workspace [data-unit-pressure]'), function (el) { el.textContent = U.pressureLabel(u); });
    var ws = byId('workspace');
    if (ws) { ws.setAttribute('data-units', u); }
    renderSheetGaugePicks(u);
  }

  // ---- wiring -------------------------------------------------------------

  function wireForm() {
    var form = byId('cut-parameters-form');
    if (!form || form.getAttribute('data-svg-ready') === 'true') { return; }
    form.setAttribute('data-svg-ready', 'true');
    form.addEventListener('input', function (e) {
      var t = e.target;
      if (!t || !t.getAttribute || t.getAttribute('data-loaded') === null) { return; }
      var loaded = Number(t.getAttribute('data-loaded'));
      var kind = t.getAttribute('data-kind');
      var shown = Number(displayValue(loaded, kind));
      if (Number(t.value) !== shown) { setOverridden(true); }
    });
    // htmx reads the form's values after this event: send canonical units.
    form.addEventListener('htmx:configRequest', function (e) {
      var params = e.detail && e.detail.parameters;
      if (!params) { return; }
      // A blank field that had a value is no change to send: keep the
      // saved value and say so, rather than reverting without a word.
      var blank = FORM_KEYS.filter(function (row) {
        var input = formField(row[0]);
        return input && String(input.value).trim() === '' && input.getAttribute('data-loaded');
      });
      if (blank.length) {
        e.preventDefault();
        var words = blank.map(function (row) {
          var input = formField(row[0]);
          input.value = displayValue(input.getAttribute('data-loaded'), row[1]);
          return fieldLabel(input) + ' ' + input.value + (row[1] === 'feed' ? ' ' + feedUnit() : row[1] === 'len' ? ' ' + lenUnit() : '');
        });
        showSettingsError('A value is needed; the saved value is kept: ' + words.join(', ') + '.');
        return;
      }
      clearSettingsError();
      var plain = {};
      var keys = typeof params.keys === 'function' ? Array.from(params.keys()) : Object.keys(params);
      keys.forEach(function (k) { plain[k] = typeof params.get === 'function' ? params.get(k) : params[k]; });
      plain.solid_id = activeSolidId() || plain.solid_id || '';
      var canon = canonicalCutParameters(plain, units());
      // A field still showing its loaded value sends that value, so a save
      // never moves a number the user left alone by a rounding.
      FORM_KEYS.forEach(function (row) {
        var input = formField(row[0]);
        var loaded = input && input.getAttribute('data-loaded');
        if (canon[row[0]] !== undefined && loaded !== null && loaded !== '' && isFinite(Number(loaded)) &&
            Number(input.value) === Number(displayValue(loaded, row[1]))) {
          canon[row[0]] = String(Number(loaded));
        }
      });
      Object.keys(canon).forEach(function (k) {
        if (typeof params.set === 'function') { params.set(k, canon[k]); } else { params[k] = canon[k]; }
      });
    });
  }

  function fieldLabel(input) {
    var label = input && input.closest ? input.closest('label') : null;
    var first = label ? label.firstChild : null;
    return first && first.nodeType === 3 ? first.textContent.trim() : (input && input.name) || '';
  }
  function feedUnit() { return win.SpindrakeUnits ? win.SpindrakeUnits.feedLabel() : 'mm/min'; }
  function lenUnit() { return win.SpindrakeUnits ? win.SpindrakeUnits.lenLabel() : 'mm'; }
  function showSettingsError(message) {
    var box = byId('settings-status');
    if (!box) { return; }
    box.textContent = message;
    box.classList.add('is-error');
  }
  function clearSettingsError() {
    var box = byId('settings-status');
    if (box && box.classList.contains('is-error')) {
      box.classList.remove('is-error');
      box.textContent = '';
    }
  }
  // A refused save: the server's message, and the fields back at the
  // values last saved.
  function onSettingsRefused(message) {
    FORM_KEYS.forEach(function (row) {
      var input = formField(row[0]);
      if (input && input.getAttribute('data-loaded')) { input.value = displayValue(input.getAttribute('data-loaded'), row[1]); }
    });
    showSettingsError('Not saved: ' + message);
  }

  function fromCutParametersForm(detail) {
    var elt = detail && detail.elt;
    return !!(elt && elt.closest && elt.closest('#cut-parameters-form'));
  }

  function initCutSettings() {
    wireForm();
    var cfg = sessionCfg();
    if (byId('cut-amperage')) { applyMaxAmperageToDropdown(machineMaxAmperage(), resolveTorchFamily(cfg.ssrFamily, cfg.ssrDialect)); }
    renderSheetGaugePicks();
  }

  var api = {
    amperageTiersForTorchFamily: amperageTiersForTorchFamily,
    torchFamilyForDialect: torchFamilyForDialect,
    resolveTorchFamily: resolveTorchFamily,
    amperageOptions: amperageOptions,
    canonicalCutParameters: canonicalCutParameters,
    gaugeIsActive: gaugeIsActive,
    scaleFactor: scaleFactor,
    initCutSettings: initCutSettings
  };
  win.SpindrakeSessionSettings = api;

  // What the left pane's controls name (session_left_pane.html, session.html).
  actions.register('onCutChartCriteriaChanged', onCutChartCriteriaChanged, []);
  actions.register('resetCutOverride', resetCutOverride, []);
  actions.register('switchRecommendedAmperage', switchRecommendedAmperage, []);
  actions.register('openSessionCutCharts', openSessionCutCharts, []);
  actions.register('confirmSheetThickness', confirmSheetThickness, ['@el']);
  actions.register('applySheetThicknessMm', applySheetThicknessMm, ['thicknessMm']);
  actions.register('toggleScalePopover', toggleScalePopover, []);
  actions.register('applyScaleFromPick', applyScaleFromPick, []);
  // Called by other scripts with their own arguments.
  actions.register('amperageTiersForTorchFamily', amperageTiersForTorchFamily);
  actions.register('applyMaxAmperageToDropdown', applyMaxAmperageToDropdown);
  actions.register('onSessionSettingsUpdated', onSessionSettingsUpdated);
  actions.register('renderSheetGaugePicks', renderSheetGaugePicks);
  actions.register('syncSessionUnitUI', syncSessionUnitUI);
  actions.register('setMeasuredScaleDistance', setMeasuredScaleDistance);
  actions.expose(['amperageTiersForTorchFamily', 'applyMaxAmperageToDropdown', 'onCutChartCriteriaChanged', 'resetCutOverride',
    'switchRecommendedAmperage', 'onSessionSettingsUpdated', 'confirmSheetThickness', 'applySheetThicknessMm',
    'renderSheetGaugePicks', 'syncSessionUnitUI', 'setMeasuredScaleDistance', 'toggleScalePopover', 'applyScaleFromPick']);

  if (!state.get('sessionSvgListeners') && typeof win.addEventListener === 'function') {
    state.set('sessionSvgListeners', true);
    win.addEventListener('spindrake:units-changed', function (e) {
      try { actions.call('syncSessionUnitUI', e.detail && e.detail.units); } catch (err) { capture(err, 'session.unitsChanged'); }
    });
    // The cut parameters form shows its own refusals, with the fields back
    // at what was last saved.
    errorHook.handle(fromCutParametersForm, function (message) { onSettingsRefused(message); });
    if (doc) {
      doc.addEventListener('htmx:afterSettle', function () {
        try { win.SpindrakeSessionSettings.initCutSettings(); } catch (err) { capture(err, 'session.initCutSettings'); }
      });
    }
  }
  if (doc && doc.readyState !== 'loading') {
    try { initCutSettings(); } catch (err) { capture(err, 'session.initCutSettings'); }
  } else if (doc) {
    doc.addEventListener('DOMContentLoaded', function () { win.SpindrakeSessionSettings.initCutSettings(); });
  }
  return api;
});
