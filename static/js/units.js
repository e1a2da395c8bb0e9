// SpindrakeUnits: the unit system of the user interface. Values are held in
// millimetres (lengths, feeds, speeds, accelerations, jerks), kilograms and
// PSI; these helpers convert, label and format them for display.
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
  var LB_PER_KG = 2.2046226218;
  var BAR_PER_PSI = 0.0689475729;
  var IMPERIAL = ['in', 'inch', 'inches', 'imperial', 'g20', 'imperial_in'];

  function normalizeUnits(value) {
    if (value === undefined || value === null) { return 'mm'; }
    var v = String(value).trim().toLowerCase();
    return IMPERIAL.indexOf(v) >= 0 ? 'in' : 'mm';
  }

  function machineUnits() {
    var m = win.activeMachine;
    var adv = m && (m.advanced || m.Advanced);
    if (!adv || typeof adv !== 'object') { return null; }
    var keys = ['unitMode', 'unit_mode', 'units', 'unit'];
    for (var i = 0; i < keys.length; i++) {
      if (adv[keys[i]] !== undefined && adv[keys[i]] !== null) { return adv[keys[i]]; }
    }
    return null;
  }

  function getActiveUnits() {
    if (win.activeUnits) { return normalizeUnits(win.activeUnits); }
    var body = win.document && win.document.body;
    var attr = body && body.getAttribute ? body.getAttribute('data-units') : null;
    if (attr) { return normalizeUnits(attr); }
    var mu = machineUnits();
    if (mu) { return normalizeUnits(mu); }
    return 'mm';
  }

  function setActiveUnits(units) {
    var token = normalizeUnits(units);
    win.activeUnits = token;
    var body = win.document && win.document.body;
    if (body && body.setAttribute) { body.setAttribute('data-units', token); }
    if (typeof win.dispatchEvent === 'function' && typeof win.CustomEvent === 'function') {
      win.dispatchEvent(new win.CustomEvent('spindrake:units-changed', { detail: { units: token } }));
    }
    return token;
  }

  function resolve(units) {
    return units === undefined || units === null ? getActiveUnits() : normalizeUnits(units);
  }

  function isImperial(units) { return resolve(units) === 'in'; }

  function lengthTo(v, units) { return isImperial(units) ? Number(v) / MM_PER_INCH : Number(v); }
  function lengthFrom(v, units) { return isImperial(units) ? Number(v) * MM_PER_INCH : Number(v); }

  function kgToDisplay(kg, units) { return isImperial(units) ? Number(kg) * LB_PER_KG : Number(kg); }
  function displayToKg(v, units) { return isImperial(units) ? Number(v) / LB_PER_KG : Number(v); }
  function psiToDisplay(psi, units) { return isImperial(units) ? Number(psi) : Number(psi) * BAR_PER_PSI; }
  function displayToPsi(v, units) { return isImperial(units) ? Number(v) : Number(v) / BAR_PER_PSI; }

  function label(imperial, metric) {
    return function (units) { return isImperial(units) ? imperial : metric; };
  }

  function numeric(v) {
    if (v === undefined || v === null || typeof v === 'boolean') { return null; }
    if (typeof v === 'string' && v.trim() === '') { return null; }
    var n = Number(v);
    return isFinite(n) ? n : null;
  }

  function trimmed(value, decimals) {
    var s = Number(value.toFixed(decimals));
    return String(s === 0 ? 0 : s);
  }

  function formatLen(mm, units, inchDecimals, mmDecimals) {
    var n = numeric(mm);
    if (n === null) { return '-'; }
    var imperial = isImperial(units);
    var d = imperial ? (inchDecimals === undefined ? 3 : inchDecimals) : (mmDecimals === undefined ? 2 : mmDecimals);
    return trimmed(lengthTo(n, units), d);
  }

  function formatFeed(mmPerMin, units) {
    var n = numeric(mmPerMin);
    if (n === null) { return '-'; }
    return trimmed(lengthTo(n, units), 0);
  }

  function formatPressure(psi, units) {
    var n = numeric(psi);
    if (n === null) { return '-'; }
    if (isImperial(units)) { return trimmed(n, 0) + ' PSI'; }
    return (n * BAR_PER_PSI).toFixed(1) + ' bar';
  }

  var IMPERIAL_GAUGES = [
    ['16ga', 1.5189, '0.060"'],
    ['14ga', 1.8974, '0.075"'],
    ['11ga (1/8")', 3.175, '0.125"'],
    ['3/16"', 4.7625, '0.188"'],
    ['1/4"', 6.35, '0.250"'],
    ['3/8"', 9.525, '0.375"'],
    ['1/2"', 12.7, '0.500"']
  ];
  var METRIC_GAUGES = [1.5, 2, 3, 4, 5, 6, 8, 10, 12];

  function getSheetGaugePicks(units) {
    if (isImperial(units)) {
      return IMPERIAL_GAUGES.map(function (g) { return { label: g[0], thicknessMm: g[1], display: g[2] }; });
    }
    return METRIC_GAUGES.map(function (mm) {
      var text = mm + ' mm';
      return { label: text, thicknessMm: mm, display: text };
    });
  }

  var fns = {
    normalizeUnits: normalizeUnits,
    isImperial: isImperial,
    getActiveUnits: getActiveUnits,
    setActiveUnits: setActiveUnits,
    mmToDisplay: lengthTo,
    displayToMm: lengthFrom,
    feedToDisplay: lengthTo,
    displayToFeed: lengthFrom,
    velSecToDisplay: lengthTo,
    displayToVelSec: lengthFrom,
    accelToDisplay: lengthTo,
    displayToAccel: lengthFrom,
    jerkToDisplay: lengthTo,
    displayToJerk: lengthFrom,
    kgToDisplay: kgToDisplay,
    displayToKg: displayToKg,
    psiToDisplay: psiToDisplay,
    displayToPsi: displayToPsi,
    lenLabel: label('in', 'mm'),
    feedLabel: label('IPM', 'mm/min'),
    velSecLabel: label('in/s', 'mm/s'),
    accelLabel: label('in/s\u00b2', 'mm/s\u00b2'),
    jerkLabel: label('in/s\u00b3', 'mm/s\u00b3'),
    massLabel: label('lb', 'kg'),
    pressureLabel: label('PSI', 'bar'),
    gcodeModal: label('G20', 'G21'),
    formatLen: formatLen,
    formatFeed: formatFeed,
    formatPressure: formatPressure,
    getSheetGaugePicks: getSheetGaugePicks
  };

  var api = {
    MM_PER_INCH: MM_PER_INCH,
    LB_PER_KG: LB_PER_KG,
    BAR_PER_PSI: BAR_PER_PSI
  };
  var errors = win.SpindrakeErrors;
  Object.keys(fns).forEach(function (name) {
    api[name] = errors && typeof errors.wrap === 'function'
      ? errors.wrap('SpindrakeUnits.' + name, fns[name])
      : fns[name];
  });
  win.SpindrakeUnits = api;
  return api;
});
