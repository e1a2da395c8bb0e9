// SpindrakeMachinesHelpers: the stateless parts of the machine dialog: which
// profiles are built in, their dialect and badges, the new-profile payload,
// form inputs that keep their millimetre value across a units switch, the
// controller-file import, the post-processor options panel, and the start
// page's quick machine picker and status bar.
//
// Outside text (names, messages, warnings) only ever goes in as text.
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

  var IMPORT_CONTROLLERS = ['flashcut', 'mach3', 'simcnc'];
  var IMPORT_LABELS = { flashcut: 'FlashCut', mach3: 'Mach3', simcnc: 'SimCNC' };
  // What the application reads of an import; a larger file is refused before
  // the browser reads it.
  var IMPORT_LIMIT_BYTES = 16 * 1024 * 1024;
  // The maker's documentation, linked from import warnings; the dialog may
  // name another in its data-docs-url attribute.
  var DEFAULT_DOCS_URL = 'https://spindrake.example/docs/controller-import';

  var state = win.Spindrake.state;
  var actions = win.Spindrake.actions;

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: action, kind: 'caught_error' });
    }
  }

  // ---- values ---------------------------------------------------------------

  function numberOf(v) {
    if (typeof v === 'number') { return isFinite(v) ? v : null; }
    if (typeof v === 'string' && v.trim() !== '') {
      var n = Number(v.trim());
      return isFinite(n) ? n : null;
    }
    return null;
  }

  // true/false, on/off and 1/0, as the server reads a machine setting.
  function boolOf(v) {
    if (typeof v === 'boolean') { return v; }
    if (typeof v === 'number') { return v !== 0; }
    if (typeof v === 'string') {
      var t = v.trim().toLowerCase();
      if (t === 'true' || t === 'on' || t === '1') { return true; }
      if (t === 'false' || t === 'off' || t === '0') { return false; }
    }
    return null;
  }

  function clamp(n, min, max) {
    if (min !== null && min !== undefined && n < min) { return min; }
    if (max !== null && max !== undefined && n > max) { return max; }
    return n;
  }

  function mcodeOf(v, fallback) {
    if (typeof v === 'number') { return isFinite(v) && v >= 0 && Math.floor(v) === v ? 'M' + v : fallback; }
    if (typeof v !== 'string') { return fallback; }
    var t = v.trim().toUpperCase();
    if (/^\d+$/.test(t)) { return 'M' + t; }
    if (/^M\d+$/.test(t)) { return t; }
    return fallback;
  }

  // A form field: { type, dflt, min, max, unit, choices }. Types: bool, int,
  // float, choice (a fixed list; anything else is the default), mcode, text.
  function normalizeFieldValue(field, v) {
    switch (field.type) {
      case 'bool': {
        var b = boolOf(v);
        return b === null ? field.dflt : b;
      }
      case 'int': {
        var n = numberOf(v);
        return n === null ? field.dflt : clamp(Math.trunc(n), field.min, field.max);
      }
      case 'float': {
        var x = numberOf(v);
        return x === null ? field.dflt : clamp(x, field.min, field.max);
      }
      case 'choice': {
        var t = v === undefined || v === null ? '' : String(v).trim().toLowerCase();
        var list = field.choices || [];
        for (var i = 0; i < list.length; i++) {
          if (String(list[i]).toLowerCase() === t) { return list[i]; }
        }
        return field.dflt;
      }
      case 'mcode':
        return mcodeOf(v, field.dflt);
      default:
        return typeof v === 'string' ? v.trim() : (v === undefined || v === null ? field.dflt : String(v));
    }
  }

  // ---- inputs in display units ---------------------------------------------
  // A length, feed, acceleration, jerk or mass input shows the profile's unit
  // and keeps the stored value in data-mm, so a switch to inches and back
  // gives the very number that was stored.

  function isInch(u) { return String(u || '').toLowerCase() === 'in'; }
  function round(n, d) { var p = Math.pow(10, d); return Math.round(n * p) / p; }
  var DECIMALS = { len: 4, feed: 2, accel: 2, jerk: 1, mass: 2 };

  function toDisplay(v, unit, u) {
    if (!unit || !isInch(u)) { return v; }
    var U = win.SpindrakeUnits;
    var out;
    if (unit === 'mass') {
      out = U && typeof U.kgToDisplay === 'function' ? U.kgToDisplay(v, 'in') : v * 2.2046226218;
    } else {
      out = U && typeof U.mmToDisplay === 'function' ? U.mmToDisplay(v, 'in') : v / 25.4;
    }
    return round(out, DECIMALS[unit] || 4);
  }

  function fromDisplay(v, unit, u) {
    if (!unit || !isInch(u)) { return v; }
    var U = win.SpindrakeUnits;
    if (unit === 'mass') {
      return U && typeof U.displayToKg === 'function' ? U.displayToKg(v, 'in') : v / 2.2046226218;
    }
    return U && typeof U.displayToMm === 'function' ? U.displayToMm(v, 'in') : v * 25.4;
  }

  function writeFieldInput(el, field, value, u) {
    if (!el) { return; }
    if (field.type === 'bool') {
      el.checked = value === true;
      return;
    }
    if (field.unit) {
      if (typeof value === 'number' && isFinite(value)) {
        el.setAttribute('data-mm', String(value));
        el.value = String(toDisplay(value, field.unit, u));
      } else {
        el.removeAttribute('data-mm');
        el.value = '';
      }
      return;
    }
    el.value = value === null || value === undefined ? '' : String(value);
  }

  // The field's value from its input. An empty or unreadable number keeps
  // what the input held before (`kept`), else the field's default.
  function readFieldInput(el, field, u, kept) {
    if (!el) { return kept !== undefined ? kept : field.dflt; }
    if (field.type === 'bool') { return el.checked === true; }
    if (field.type === 'int' || field.type === 'float') {
      var n = numberOf(el.value);
      if (n === null) {
        if (field.unit) {
          var mm = numberOf(el.getAttribute('data-mm'));
          if (mm !== null) { return normalizeFieldValue(field, mm); }
        }
        var k = numberOf(kept);
        return k !== null ? normalizeFieldValue(field, k) : field.dflt;
      }
      if (field.unit) {
        // Unchanged since it was shown: the stored value, not a rounded one.
        var stored = numberOf(el.getAttribute('data-mm'));
        if (stored !== null && String(toDisplay(stored, field.unit, u)) === String(n)) {
          return normalizeFieldValue(field, stored);
        }
        return normalizeFieldValue(field, fromDisplay(n, field.unit, u));
      }
      return normalizeFieldValue(field, n);
    }
    return normalizeFieldValue(field, el.value);
  }

  // After the user typed: the stored value follows the input.
  function noteFieldInput(el, field, u) {
    if (!el || !field || !field.unit) { return; }
    var n = numberOf(el.value);
    if (n === null) { return; }
    el.setAttribute('data-mm', String(fromDisplay(n, field.unit, u)));
  }

  // A committed number shows what will be stored: clamped to the field's
  // bounds (or made whole), not the out-of-range text that was typed.
  function settleFieldInput(el, field, u) {
    if (!el || !field || (field.type !== 'int' && field.type !== 'float')) { return false; }
    var n = numberOf(el.value);
    if (n === null) { return false; }
    var raw = field.unit ? fromDisplay(n, field.unit, u) : n;
    var v = normalizeFieldValue(field, raw);
    if (v === raw) { return false; }
    writeFieldInput(el, field, v, u);
    return true;
  }

  function convertFieldInput(el, field, u) {
    if (!el || !field || !field.unit) { return; }
    var mm = numberOf(el.getAttribute('data-mm'));
    if (mm !== null) { el.value = String(toDisplay(mm, field.unit, u)); }
  }

  // ---- profiles -------------------------------------------------------------

  function advancedOf(m) {
    var adv = m && (m.advanced || m.Advanced);
    return isObject(adv) ? adv : {};
  }

  function pickAdv(adv, keys) {
    for (var i = 0; i < keys.length; i++) {
      if (adv[keys[i]] !== undefined && adv[keys[i]] !== null) { return adv[keys[i]]; }
    }
    return undefined;
  }

  function isBuiltInMachine(m) {
    if (!isObject(m)) { return false; }
    if (m.userId || m.user_id) { return false; }
    if (m.isBuiltIn === true || m.is_builtin === true) { return true; }
    var id = String(m.id || '');
    if (id === 'mach_generic_mach4') { return true; }
    return /^mach_.+_default$/.test(id) || /^mach_.+_beta$/.test(id);
  }

  function resolveControllerDialect(m) {
    var adv = advancedOf(m);
    var d = pickAdv(adv, ['controllerDialect', 'controller_dialect']);
    if (typeof d === 'string' && d.trim()) { return d.trim(); }
    return adv.useSimCNC === false ? 'generic_g94' : 'simcnc';
  }

  function resolveFeedMode(adv) {
    var a = isObject(adv) ? adv : {};
    if (a.enableG93InverseTime === true) { return 'inverseTimeG93'; }
    if (typeof a.feedrateMode === 'string' && a.feedrateMode) { return a.feedrateMode; }
    return a.useSimCNC === false ? 'modalG94' : 'simCNC';
  }

  var DIALECT_BADGES = {
    linuxcnc_qtplasmac: 'QTPlasmaC', langmuir_firecontrol: 'FireControl', masso_g3: 'MASSO G3', mach3: 'Mach3',
    centroid_acorn: 'Acorn', grblhal: 'grblHAL', uccnc: 'UCCNC', flashcut: 'FlashCut', edingcnc: 'EdingCNC',
    planetcnc: 'PlanetCNC', shopsabre_wincnc: 'WinCNC', candcnc_commandcnc: 'CommandCNC',
    torchmate_vmd: 'Torchmate VMD', myplasm_cnc: 'MyPlasm PRO', hypertherm_eia: 'Hypertherm EIA',
    starfire_fangling: 'Starfire / Fangling'
  };

  function isWarp9(m) {
    var mode = String(pickAdv(advancedOf(m), ['mach4THCMode', 'mach4_thc_mode']) || '');
    return mode === 'warp9_tmc3in1' || mode === 'warp9TMC3in1' || (m && m.id === 'mach_mach4_tmc3in1_default');
  }

  function getDialectBadgeLabel(m) {
    var dialect = resolveControllerDialect(m);
    var inverse = resolveFeedMode(advancedOf(m)) === 'inverseTimeG93';
    if (dialect === 'mach4_ess') { return isWarp9(m) ? 'Mach4 TMC3in1' : 'Mach4 ESS'; }
    if (DIALECT_BADGES[dialect]) { return DIALECT_BADGES[dialect]; }
    if (dialect === 'simcnc') { return inverse ? 'SimCNC 3.6 G93' : 'SimCNC 3.5 (G94+G93)'; }
    return inverse ? 'G93 Beta' : 'Native G94';
  }

  function getRotaryBadgeLabel(m) {
    var adv = advancedOf(m);
    if (resolveControllerDialect(m) === 'langmuir_firecontrol') {
      return String(pickAdv(adv, ['rotaryTubeAxis', 'rotary_tube_axis']) || '').toLowerCase() === 'y'
        ? '3-Axis X-Wrap' : '3-Axis Y-Wrap';
    }
    var a = numberOf(pickAdv(adv, ['maxVelA', 'max_vel_a']));
    return (a === null ? 36000 : a) >= 30000 ? '10:1 Rotary' : 'Direct Rotary';
  }

  // What the controller's own height control does, for the banner shown in
  // place of the generic arc and THC settings.
  var NATIVE_THC = {
    linuxcnc_qtplasmac: 'QTPlasmaC runs arc-OK, pierce and torch height on the controller; the program carries cut feeds and material numbers.',
    langmuir_firecontrol: 'FireControl handles torch height through its own THC and ohmic touch-off; timings are tuned on the Controller tab.',
    mach4_ess: 'Mach4 with the ESS drives torch on/off through its outputs and keeps height from the voltage inputs set on the Controller tab.',
    mach3: 'Mach3 switches height control with M-codes of the chosen THC mode (Controller tab).',
    masso_g3: 'MASSO G3 keeps torch height with its DTHC; the mode and Z feed are set on the Controller tab.',
    centroid_acorn: 'Acorn CNC12 runs its own plasma macros for touch-off and height; the program calls them.',
    grblhal: 'grblHAL signals the torch through its plasma plugin and virtual ports.',
    uccnc: 'UCCNC runs initial height sensing and THC from its controller hardware (Controller tab).',
    flashcut: 'FlashCut reads arc transfer and torch M-codes from the imported plasma head.',
    edingcnc: 'EdingCNC waits for arc OK and sets the voltage target with its own M-codes (Controller tab).',
    planetcnc: 'PlanetCNC TNG keeps torch height on the controller; speed ratio and probing are set on the Controller tab.',
    shopsabre_wincnc: 'WinCNC controls torch height with its L-code parameters (Controller tab).',
    candcnc_commandcnc: 'CommandCNC runs height control on the CandCNC hardware.',
    torchmate_vmd: 'Torchmate VMD runs height control on the Torchmate hardware.',
    myplasm_cnc: 'MyPlasm runs height control on the Proma controller.',
    hypertherm_eia: 'EDGE Connect reads the EIA program and runs height control on the Hypertherm controller.',
    starfire_fangling: 'The Starfire / Fangling controller runs height control from the EIA program.'
  };

  function getNativeTHCProtocolSummary(dialect) {
    return NATIVE_THC[dialect] || 'The controller handles torch height with its own protocol.';
  }

  // A new profile's request body: name, description and the advanced
  // settings a fresh machine of the dialect starts with.
  function createDefaultSimCNC(name, dialect) {
    var d = typeof dialect === 'string' && dialect.trim() ? dialect.trim() : 'simcnc';
    var given = name === undefined || name === null ? '' : String(name).trim();
    var label = given || (d === 'generic_g94' ? 'Generic RS-274 (G94)' : 'SimCNC 3.5');
    var feed = d === 'simcnc' ? 'simCNC' : (d === 'generic_g94' || d === 'langmuir_firecontrol' ? 'modalG94' : 'inverseTimeG93');
    var inverse = feed === 'inverseTimeG93';
    var adv = {
      units: 'mm',
      maxVelX: 12000, maxVelY: 17000, maxVelZ: 5000, maxVelA: 36000,
      maxAccelX: 3000, maxAccelY: 3000, maxAccelZ: 3000, maxAccelA: 5000,
      maxJerkX: 60000, maxJerkY: 100000, maxJerkZ: 60000, maxJerkA: 100000,
      rapidRate: 10000, interFeatureRotationFeedRate: 1500, safeHeight: 25, maxSafeStockMassKg: 50,
      chuckJawDeadZoneMm: 65, minChuckGripLengthMm: 80, controllerDialect: d
    };
    var dialects = win.SpindrakeMachinesDialectHelpers;
    if (dialects && typeof dialects.newProfileDefaults === 'function') {
      var defaults = dialects.newProfileDefaults();
      Object.keys(defaults).forEach(function (k) { adv[k] = defaults[k]; });
    }
    var rest = {
      touchOffStrategy: '', floatSwitchOffsetMm: 0, ihsSpringbackMm: 0,
      chuckTravelPerRevMm: null, probeSearchDistanceMm: 75, probeFeedRateMmMin: 1000,
      useControllerMaterialTable: false, controllerMaterialNumber: 1,
      scribeHardwareMode: 'coaxial_easyscribe', scribeOffsetXMm: 0, scribeOffsetYMm: 0,
      scribeMCodeOn: 'M8', scribeMCodeOff: 'M9', rotaryAxisMapping: 'a_degrees', gcodeFileExtension: '',
      feedrateMode: feed, rotaryTubeAxis: 'x', xAxisTravelMode: 'workpieceMoves', rotaryChuckLocation: 'minX',
      flatSheetRotation: 'deg0', flatDatumOrigin: 'bottomLeft',
      invertMotorX: false, invertMotorY: false, rotaryInvertA: false, enableThermalHedging: false,
      useSimCNC: d === 'simcnc', enableG93InverseTime: inverse, enableCAMVelocityProfiling: d === 'simcnc' || inverse,
      plasmaTorchFamily: 'hypertherm_sync', plasma_torch_family: 'hypertherm_sync', maxAmperage: 105,
      // The spelling the post-processors and the server's catalogue use.
      arcControlMode: 'motion_sync_pin', torchDigitalOutputPin: 1, enableDynamicTHC: true,
      thcOutputMode: d === 'generic_g94' ? 'none' : 'digitalOutput', thcDigitalOutputPin: 0,
      enableTHCUnwindDwell: false, thcUnwindDwellMs: 200, aAxisHomingMacro: 'M112',
      roundPreambleMacro: '', rectangularPreambleMacro: '',
      enableDynamicParameters: false, emitAmperage: false, emitGasPressure: false,
      avoidRoundWeldSeam: false, weldSeamAngleDeg: 90, eccentricCuttingEnabled: false,
      maxBevelAngle: 30, invertBevelDirection: false, cornerLoopRadiusMm: 3
    };
    Object.keys(rest).forEach(function (k) { adv[k] = rest[k]; });
    return { name: label, description: 'Custom kinematics and controller configuration', advanced: adv };
  }

  // ---- requests -------------------------------------------------------------

  // A failed reply's message: its "error", else its text, else the status.
  function replyMessage(status, text) {
    var body = null;
    try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
    if (isObject(body) && typeof body.error === 'string' && body.error) { return body.error; }
    var t = String(text || '').trim();
    return t || 'HTTP ' + status;
  }

  function parseJSON(text) {
    try { return text ? JSON.parse(text) : null; } catch (e) { return null; }
  }

  // A JSON request through the page's error hook (a lost connection shows
  // its banner): resolves { ok, status, body, text, message }, never rejects
  // on a refusal (the network's own failure still rejects).
  function requestJSON(method, url, body, headers) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    Object.keys(headers || {}).forEach(function (k) { init.headers[k] = headers[k]; });
    if (body !== undefined) {
      if (typeof body === 'string') {
        init.body = body;
      } else {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
    }
    return win.Spindrake.errorHook.request(url, init).then(function (res) {
      return res.text().then(function (text) {
        return { ok: true, status: res.status, body: parseJSON(text), text: text, message: '' };
      });
    }, function (err) {
      if (!err || !err.refused) { throw err; }
      return { ok: false, status: err.status, body: parseJSON(err.body), text: err.body, message: replyMessage(err.status, err.body) };
    });
  }

  // ---- controller file import ----------------------------------------------

  function importControllerXmlText(controller, text) {
    var c = String(controller || '').toLowerCase();
    if (IMPORT_CONTROLLERS.indexOf(c) < 0) { return Promise.reject(new Error('Unknown controller: ' + controller)); }
    return requestJSON('POST', '/api/machines/import?controller=' + encodeURIComponent(c), String(text || ''),
      { 'Content-Type': 'application/xml' }).then(function (r) {
      if (!r.ok) { throw new Error(r.message); }
      if (!isObject(r.body)) { throw new Error('The import reply was not a JSON object.'); }
      return r.body;
    });
  }

  // The reply's settings; some engines nest the setup's keys in "advanced".
  function importedField(reply, key) {
    if (reply[key] !== undefined && reply[key] !== null) { return reply[key]; }
    var adv = isObject(reply.advanced) ? reply.advanced : {};
    return adv[key];
  }

  function importedAdvanced(controller, reply) {
    var out = {};
    var adv = isObject(reply.advanced) ? reply.advanced : {};
    Object.keys(adv).forEach(function (k) { out[k] = adv[k]; });
    ['system_units', 'rotary_tube_axis', 'feedrate_mode', 'machine_name', 'heads', 'selected_head', 'warnings',
      'warning_items'].forEach(function (k) { delete out[k]; });
    var units = importedField(reply, 'system_units');
    if (typeof units === 'string' && units) {
      var U = win.SpindrakeUnits;
      out.units = U && typeof U.normalizeUnits === 'function' ? U.normalizeUnits(units) : (isInch(units) ? 'in' : 'mm');
    }
    var axis = importedField(reply, 'rotary_tube_axis');
    if (typeof axis === 'string' && axis) { out.rotaryTubeAxis = axis; }
    var feed = importedField(reply, 'feedrate_mode');
    if (typeof feed === 'string' && feed) {
      out.feedrateMode = feed;
      out.enableG93InverseTime = feed === 'inverseTimeG93';
    }
    out.controllerDialect = controller;
    return out;
  }

  function docsURL() {
    var overlay = byId('machines-modal-overlay');
    var url = overlay && overlay.getAttribute('data-docs-url');
    return url || DEFAULT_DOCS_URL;
  }

  function warningsOf(reply) {
    var items = Array.isArray(importedField(reply, 'warning_items')) ? importedField(reply, 'warning_items') : [];
    if (items.length) {
      return items.map(function (w) { return isObject(w) ? w : { message: String(w) }; });
    }
    var plain = Array.isArray(importedField(reply, 'warnings')) ? importedField(reply, 'warnings') : [];
    return plain.map(function (w) { return { message: String(w) }; });
  }

  // The controller's status line: what was imported, or the warnings each
  // with a help link, or the error.
  function renderControllerImportStatus(controller, reply, error) {
    var el = byId('m-' + controller + '-import-status');
    if (!el) { return ''; }
    while (el.firstChild) { el.removeChild(el.firstChild); }
    el.classList.remove('is-error');
    if (error) {
      el.classList.add('is-error');
      setText(el, 'Import failed: ' + (error.message || String(error)));
      return el.textContent;
    }
    var r = isObject(reply) ? reply : {};
    var name = importedField(r, 'machine_name');
    var label = typeof name === 'string' && name ? name : (IMPORT_LABELS[controller] || controller) + ' setup';
    var units = importedField(r, 'system_units');
    var axis = importedField(r, 'rotary_tube_axis');
    var warnings = warningsOf(r);
    var head = doc().createElement('div');
    if (warnings.length) {
      head.textContent = 'Imported ' + label + ' with ' + warnings.length + (warnings.length === 1 ? ' warning:' : ' warnings:');
    } else {
      head.textContent = 'Imported ' + label + ' (' + (units || 'mm') + ', rotary ' + String(axis || 'x').toUpperCase() + ' axis)';
    }
    el.appendChild(head);
    if (warnings.length) {
      var list = doc().createElement('ul');
      warnings.forEach(function (w) {
        var li = doc().createElement('li');
        li.appendChild(doc().createTextNode(String(w.message || w.code || 'Warning')));
        if (w.action) { li.appendChild(doc().createTextNode(' ' + String(w.action))); }
        var a = doc().createElement('a');
        var faq = typeof w.faq_url === 'string' && /^https?:\/\//i.test(w.faq_url) ? w.faq_url : docsURL();
        a.href = faq;
        a.target = '_blank';
        a.rel = 'noopener';
        a.textContent = ' Help';
        li.appendChild(a);
        list.appendChild(li);
      });
      el.appendChild(list);
    }
    return el.textContent;
  }

  // Puts the imported settings into the dialog's form over what it shows and
  // saves shortly after, as an edit would.
  function applyControllerImportResponse(controller, reply) {
    if (!isObject(reply)) { return false; }
    var imported = importedAdvanced(controller, reply);
    var active = actions.call('getActiveMachine');
    if (!active) { return false; }
    var current = actions.call('collectMachineForm');
    var adv = {};
    Object.keys(current.advanced || {}).forEach(function (k) { adv[k] = current.advanced[k]; });
    Object.keys(imported).forEach(function (k) { adv[k] = imported[k]; });
    var shown = {};
    Object.keys(active).forEach(function (k) { shown[k] = active[k]; });
    shown.name = current.name;
    shown.description = current.description;
    shown.advanced = adv;
    actions.call('populateMachineForm', shown, { keepUnits: false });
    renderControllerImportStatus(controller, reply, null);
    actions.call('onMachineFieldChange', { target: null });
    return true;
  }

  function importFlashCutXmlText(text) { return importControllerXmlText('flashcut', text); }

  function headsOf(reply) {
    var heads = importedField(reply, 'heads');
    return Array.isArray(heads) ? heads.filter(isObject) : [];
  }

  function headValue(head, keys) {
    for (var i = 0; i < keys.length; i++) {
      if (head[keys[i]] !== undefined && head[keys[i]] !== null) { return head[keys[i]]; }
    }
    return undefined;
  }

  // A FlashCut plasma head into the head fields.
  function applyFlashCutHead(head) {
    if (!isObject(head)) { return; }
    var set = function (id, v) { var el = byId(id); if (el) { el.value = v === undefined || v === null ? '' : String(v); } };
    set('md-flash-cut-plasma-head-id', headValue(head, ['id', 'head_id']));
    set('md-flash-cut-arc-transfer-input', headValue(head, ['arc_transfer_input', 'arcTransferInput']));
    var on = numberOf(headValue(head, ['torch_on_mcode', 'torchOnMCode']));
    var off = numberOf(headValue(head, ['torch_off_mcode', 'torchOffMCode']));
    set('md-flash-cut-torch-on-mcode', on === null ? 50 : on);
    set('md-flash-cut-torch-off-mcode', off === null ? 51 : off);
    var lift = byId('md-flash-cut-zero-lift-after-touch-off');
    if (lift) { lift.checked = boolOf(headValue(head, ['zero_lift_after_touch_off', 'zeroLiftAfterTouchOff'])) === true; }
  }

  function applyFlashCutImportResponse(reply) {
    if (!isObject(reply)) { return false; }
    var heads = headsOf(reply);
    var select = byId('m-flashcut-head-select');
    var selected = importedField(reply, 'selected_head');
    if (select) {
      while (select.firstChild) { select.removeChild(select.firstChild); }
      heads.forEach(function (h, i) {
        var o = doc().createElement('option');
        var id = headValue(h, ['id', 'head_id']);
        o.value = String(i);
        o.textContent = String(h.name || ('Head ' + (id === undefined ? i + 1 : id)));
        select.appendChild(o);
      });
      select.hidden = heads.length === 0;
      select.__heads = heads;
    }
    var ok = applyControllerImportResponse('flashcut', reply);
    var at = 0;
    heads.forEach(function (h, i) {
      if (selected !== undefined && selected !== null && String(headValue(h, ['id', 'head_id'])) === String(selected)) { at = i; }
    });
    if (heads.length) {
      if (select) { select.value = String(at); }
      applyFlashCutHead(heads[at]);
    }
    return ok;
  }

  function onFlashCutHeadChange(select) {
    var heads = select && select.__heads ? select.__heads : [];
    applyFlashCutHead(heads[Number(select.value) || 0]);
    actions.call('onMachineFieldChange', { target: null });
  }

  // The file input of a controller: read, import, apply; its status says
  // what came of it.
  function onControllerFileChosen(controller, input) {
    var file = input && input.files && input.files[0];
    if (!file) { return Promise.resolve(false); }
    if (file.size > IMPORT_LIMIT_BYTES) {
      renderControllerImportStatus(controller, null, new Error(file.name + ' is larger than the 16 MiB an import may be.'));
      input.value = '';
      return Promise.resolve(false);
    }
    var status = byId('m-' + controller + '-import-status');
    setText(status, 'Importing ' + file.name + '…');
    return file.text().then(function (text) {
      return importControllerXmlText(controller, text);
    }).then(function (reply) {
      return controller === 'flashcut' ? applyFlashCutImportResponse(reply) : applyControllerImportResponse(controller, reply);
    }).catch(function (err) {
      capture(err, 'machines.controllerImport');
      renderControllerImportStatus(controller, null, err);
      return false;
    }).then(function (ok) {
      input.value = '';
      return ok;
    });
  }

  // ---- post-processor options ----------------------------------------------

  function normalizePostOptionsMap(v) {
    var src = v;
    if (typeof src === 'string') {
      try { src = JSON.parse(src); } catch (e) { return {}; }
    }
    var out = {};
    if (!isObject(src)) { return out; }
    Object.keys(src).forEach(function (k) {
      var key = k.trim();
      var val = src[k];
      if (!key) { return; }
      if (typeof val === 'boolean' || typeof val === 'string' || (typeof val === 'number' && isFinite(val))) { out[key] = val; }
    });
    return out;
  }

  function isBuiltInPost(p) { return !!(p && (p.is_builtin === true || p.built_in === true)); }

  // The post-processor of a dialect select value ("custom:" + id, or a
  // built-in dialect whose post has the same id) and its declared options.
  function resolveActivePostMetadata(selectValue, posts) {
    var list = Array.isArray(posts) ? posts : [];
    var v = String(selectValue || '');
    var id = v.indexOf('custom:') === 0 ? v.slice(7) : v;
    var post = null;
    list.forEach(function (p) {
      if (!post && p && p.id === id && (v.indexOf('custom:') === 0 ? !isBuiltInPost(p) : true)) { post = p; }
    });
    var meta = post && isObject(post.metadata) ? post.metadata : {};
    var options = Array.isArray(meta.options) ? meta.options.filter(function (o) { return isObject(o) && o.key; }) : [];
    return {
      id: post ? post.id : id,
      post: post,
      options: options,
      title: post && post.name ? post.name + ' Options' : 'Post-Processor Options'
    };
  }

  function optionInputId(key) { return 'm-post-opt-' + String(key).replace(/[^A-Za-z0-9_-]/g, '_'); }

  function renderDynamicPostOptions(panel, meta, saved) {
    var box = panel || byId('m-post-options-panel');
    if (!box) { return 0; }
    var m = meta || { options: [], title: 'Post-Processor Options' };
    var values = normalizePostOptionsMap(saved);
    var title = box.querySelector ? box.querySelector('.m-post-options-title') : null;
    var list = box.querySelector ? box.querySelector('.m-post-options-list') : null;
    setText(title, m.title);
    if (!list) { list = box; }
    while (list.firstChild) { list.removeChild(list.firstChild); }
    box.hidden = m.options.length === 0;
    box.__postOptions = m.options;
    m.options.forEach(function (opt) {
      var key = String(opt.key);
      var type = String(opt.type || 'text');
      var value = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : opt['default'];
      var row = doc().createElement('label');
      row.className = 'm-post-opt-row';
      var caption = doc().createElement('span');
      caption.textContent = String(opt.label || key) + (opt.unit ? ' (' + opt.unit + ')' : '');
      var input;
      if (type === 'enum') {
        input = doc().createElement('select');
        (Array.isArray(opt.choices) ? opt.choices : []).forEach(function (c) {
          var o = doc().createElement('option');
          var cv = isObject(c) ? c.value : c;
          o.value = String(cv);
          o.textContent = String(isObject(c) && c.label ? c.label : cv);
          input.appendChild(o);
        });
        input.value = value === undefined || value === null ? '' : String(value);
      } else {
        input = doc().createElement('input');
        if (type === 'bool') {
          input.type = 'checkbox';
          input.checked = boolOf(value) === true;
        } else if (type === 'int' || type === 'float') {
          input.type = 'number';
          if (opt.min !== undefined) { input.min = String(opt.min); }
          if (opt.max !== undefined) { input.max = String(opt.max); }
          input.step = opt.step !== undefined ? String(opt.step) : (type === 'int' ? '1' : 'any');
          input.value = value === undefined || value === null ? '' : String(value);
        } else {
          input.type = 'text';
          input.value = value === undefined || value === null ? '' : String(value);
        }
      }
      input.id = optionInputId(key);
      input.name = 'post_option_' + key;
      if (opt.description) { row.title = String(opt.description); }
      if (type === 'bool') {
        row.appendChild(input);
        row.appendChild(caption);
      } else {
        row.appendChild(caption);
        row.appendChild(input);
      }
      list.appendChild(row);
    });
    return m.options.length;
  }

  function collectDynamicPostOptions(panel) {
    var box = panel || byId('m-post-options-panel');
    var out = {};
    var opts = box && box.__postOptions ? box.__postOptions : [];
    opts.forEach(function (opt) {
      var el = byId(optionInputId(opt.key));
      if (!el) { return; }
      var type = String(opt.type || 'text');
      if (type === 'bool') {
        out[opt.key] = el.checked === true;
      } else if (type === 'int' || type === 'float') {
        var n = numberOf(el.value);
        var v = n === null ? numberOf(opt['default']) : (type === 'int' ? Math.trunc(n) : n);
        if (v !== null) { out[opt.key] = v; }
      } else {
        out[opt.key] = String(el.value);
      }
    });
    return out;
  }

  // ---- start page picker and status bar --------------------------------------

  function unitsLabel(u) { return isInch(u) ? 'in / G20' : 'mm / G21'; }

  function machineUnits(m) {
    var u = pickAdv(advancedOf(m), ['units', 'unit', 'unitMode', 'unit_mode']);
    return isInch(u) || String(u || '').toLowerCase() === 'g20' ? 'in' : 'mm';
  }

  function thcLabel(m) {
    var adv = advancedOf(m);
    if (String(pickAdv(adv, ['thcOutputMode', 'thc_output_mode']) || '') === 'none') { return 'THC: Off'; }
    return boolOf(pickAdv(adv, ['enableDynamicTHC', 'enable_dynamic_thc'])) === false ? 'THC: Standard' : 'THC: Dynamic';
  }

  var homeMachines = [];

  function chosenMachine() {
    var select = byId('session-machine-select') || byId('home-machine-select');
    var id = select ? select.value : '';
    var list = Array.isArray(win.machineProfiles) && win.machineProfiles.length ? win.machineProfiles : homeMachines;
    for (var i = 0; i < list.length; i++) { if (list[i] && list[i].id === id) { return list[i]; } }
    return null;
  }

  function syncHomeAndStatusBarUI(machine) {
    var m = machine || chosenMachine();
    if (!m) { return null; }
    setText(byId('statusbar-machine-name'), m.name || m.id);
    setText(byId('statusbar-thc-label'), thcLabel(m));
    var U = win.SpindrakeUnits;
    var u = U && typeof U.getActiveUnits === 'function' ? U.getActiveUnits() : machineUnits(m);
    setText(byId('statusbar-units-label'), unitsLabel(u));
    return m;
  }

  function fillSelect(select, list, selectedId) {
    while (select.firstChild) { select.removeChild(select.firstChild); }
    list.forEach(function (m) {
      var o = doc().createElement('option');
      o.value = m.id;
      o.textContent = String(m.name || m.id) + (m.isDefault ? ' \u2605' : '');
      if (m.id === selectedId) { o.selected = true; }
      select.appendChild(o);
    });
  }

  function initHomeControllerQuickPicker() {
    var select = byId('home-machine-select');
    if (!select || byId('session-machine-select')) { return Promise.resolve(false); }
    return requestJSON('GET', '/machines').then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(r.message || 'Machine list unavailable'); }
      homeMachines = Array.isArray(r.body.machines) ? r.body.machines : [];
      var def = r.body.default_machine_id || '';
      fillSelect(select, homeMachines, def);
      syncHomeAndStatusBarUI(chosenMachine());
      return true;
    }).catch(function (err) {
      capture(err, 'machines.initHomeControllerQuickPicker');
      return false;
    });
  }

  function onHomeMachineQuickChange(select) {
    var sel = select || byId('home-machine-select');
    var id = sel ? sel.value : '';
    if (!id) { return Promise.resolve(false); }
    return requestJSON('POST', '/machines/' + encodeURIComponent(id) + '/default').then(function (r) {
      if (!r.ok) { throw new Error(r.message); }
      homeMachines.forEach(function (m) { m.isDefault = m.id === id; });
      fillSelect(sel, homeMachines, id);
      var m = chosenMachine();
      setText(byId('home-setup-status'), 'Active table: ' + (m ? m.name : id) + ' (' + unitsLabel(machineUnits(m)) + ')');
      syncHomeAndStatusBarUI(m);
      return true;
    }).catch(function (err) {
      capture(err, 'machines.onHomeMachineQuickChange');
      setText(byId('home-setup-status'), 'Could not set the machine: ' + err.message);
      return false;
    });
  }

  function onHomeUnitsQuickSelect(units) {
    var u = isInch(units) ? 'in' : 'mm';
    var m = chosenMachine();
    var done = m ? actions.call('toggleMachineUnits', m.id, u) : Promise.resolve(null);
    setText(byId('home-setup-status'), 'Units set to ' + (u === 'in' ? 'Imperial (in / G20)' : 'Metric (mm / G21)'));
    return Promise.resolve(done);
  }

  var api = {
    IMPORT_CONTROLLERS: IMPORT_CONTROLLERS.slice(),
    numberOf: numberOf,
    boolOf: boolOf,
    normalizeFieldValue: normalizeFieldValue,
    writeFieldInput: writeFieldInput,
    readFieldInput: readFieldInput,
    noteFieldInput: noteFieldInput,
    settleFieldInput: settleFieldInput,
    convertFieldInput: convertFieldInput,
    toDisplay: toDisplay,
    advancedOf: advancedOf,
    resolveFeedMode: resolveFeedMode,
    getRotaryBadgeLabel: getRotaryBadgeLabel,
    isBuiltInPost: isBuiltInPost,
    machineUnits: machineUnits,
    thcLabel: thcLabel,
    requestJSON: requestJSON,
    replyMessage: replyMessage
  };
  actions.register('onControllerFileChosen', onControllerFileChosen, ['controller', '@el']);
  actions.register('onFlashCutHeadChange', onFlashCutHeadChange, ['@el']);
  actions.register('isBuiltInMachine', isBuiltInMachine);
  actions.register('resolveControllerDialect', resolveControllerDialect);
  actions.register('getDialectBadgeLabel', getDialectBadgeLabel);
  actions.register('getNativeTHCProtocolSummary', getNativeTHCProtocolSummary);
  actions.register('createDefaultSimCNC', createDefaultSimCNC);
  actions.register('importControllerXmlText', importControllerXmlText);
  actions.register('applyControllerImportResponse', applyControllerImportResponse);
  actions.register('importFlashCutXmlText', importFlashCutXmlText);
  actions.register('applyFlashCutImportResponse', applyFlashCutImportResponse);
  actions.register('renderControllerImportStatus', renderControllerImportStatus);
  actions.register('normalizePostOptionsMap', normalizePostOptionsMap);
  actions.register('resolveActivePostMetadata', resolveActivePostMetadata);
  actions.register('renderDynamicPostOptions', renderDynamicPostOptions);
  actions.register('collectDynamicPostOptions', collectDynamicPostOptions);
  actions.register('syncHomeAndStatusBarUI', syncHomeAndStatusBarUI);
  actions.register('initHomeControllerQuickPicker', initHomeControllerQuickPicker);
  actions.register('onHomeMachineQuickChange', onHomeMachineQuickChange, ['@el']);
  actions.register('onHomeUnitsQuickSelect', onHomeUnitsQuickSelect, ['units']);
  var named = ['isBuiltInMachine', 'resolveControllerDialect', 'getDialectBadgeLabel', 'getNativeTHCProtocolSummary',
    'createDefaultSimCNC', 'importControllerXmlText', 'applyControllerImportResponse', 'importFlashCutXmlText',
    'applyFlashCutImportResponse', 'renderControllerImportStatus', 'normalizePostOptionsMap',
    'resolveActivePostMetadata', 'renderDynamicPostOptions', 'collectDynamicPostOptions', 'syncHomeAndStatusBarUI',
    'initHomeControllerQuickPicker', 'onHomeMachineQuickChange', 'onHomeUnitsQuickSelect', 'onControllerFileChosen',
    'onFlashCutHeadChange'];
  actions.expose(named);
  // The API object's functions are the window's, so a failure inside one
  // is reported as the page's functions' are.
  named.forEach(function (name) { api[name] = win[name]; });
  win.SpindrakeMachinesHelpers = api;

  // The status bar follows the chosen machine wherever it changes.
  var d = doc();
  if (d && typeof d.addEventListener === 'function' && !state.get('machinesHelpersListeners')) {
    state.set('machinesHelpersListeners', true);
    var sync = function () {
      try { syncHomeAndStatusBarUI(); } catch (err) { capture(err, 'machines.syncStatusBar'); }
    };
    d.addEventListener('htmx:afterSettle', sync);
    d.addEventListener('change', function (e) {
      if (e.target && e.target.id === 'session-machine-select') { sync(); }
    });
    if (typeof win.addEventListener === 'function') { win.addEventListener('spindrake:units-changed', sync); }
    var start = function () { initHomeControllerQuickPicker(); };
    if (d.readyState === 'loading') { d.addEventListener('DOMContentLoaded', start); } else { start(); }
  }
  return api;
});
