// The machine profiles dialog: lists the shop's profiles, edits one at a
// time and saves it by itself shortly after each edit, creates, clones,
// deletes and makes a profile the default, switches its length units, and
// keeps the open session on the profile it uses.
//
// Saving never overlaps: an edit during a save is saved once after it.
// Settings of a profile that the dialog does not show are sent back as they
// were stored, so a save never drops them.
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

  var INPUT_DELAY_MS = 400;
  var CHANGE_DELAY_MS = 100;
  var BUILTIN_STATUS = 'Built-in template \u2014 click Clone to customize';
  var BUILTIN_ALERT = 'Built-in templates cannot be modified directly. Click Clone to customize.';

  // Dialects whose rotary axis mapping the user picks; FireControl wraps Y,
  // every other one drives A in degrees.
  var SELECTABLE_ROTARY = ['mach3', 'mach4_ess', 'generic_g94', 'grblhal', 'uccnc', 'flashcut', 'edingcnc', 'planetcnc',
    'shopsabre_wincnc', 'candcnc_commandcnc', 'torchmate_vmd', 'myplasm_cnc', 'hypertherm_eia', 'starfire_fangling'];
  var TOUCH_OFF_DIALECTS = ['langmuir_firecontrol', 'mach4_ess', 'mach3', 'masso_g3', 'generic_g94', 'grblhal', 'uccnc',
    'edingcnc', 'planetcnc'];
  var TOUCH_OFF_STRATEGIES = ['firecontrol_dual_probe', 'probe_g38_2', 'probe_g31', 'home_g28_1'];
  var MATERIAL_TABLE_DIALECTS = ['linuxcnc_qtplasmac', 'masso_g3', 'centroid_acorn', 'edingcnc'];
  var GENERIC_THC_DIALECTS = ['simcnc', 'generic_g94'];

  // The dialog's own inputs: id, key, type, default, unit, min, max, choices.
  // The default stands in for an input left empty when the profile had no
  // value either.
  function g(id, key, type, dflt, unit, min, max, choices) {
    return { id: id, key: key, type: type, dflt: dflt, unit: unit || null, min: min, max: max, choices: choices || null };
  }
  var N = null;
  var FIELDS = [
    g('m-max-vel-x', 'maxVelX', 'float', 12000, 'feed', 0),
    g('m-max-vel-y', 'maxVelY', 'float', 17000, 'feed', 0),
    g('m-max-vel-z', 'maxVelZ', 'float', 5000, 'feed', 0),
    g('m-max-vel-a', 'maxVelA', 'float', 36000, N, 0),
    g('m-max-accel-x', 'maxAccelX', 'float', 3000, 'accel', 0),
    g('m-max-accel-y', 'maxAccelY', 'float', 3000, 'accel', 0),
    g('m-max-accel-z', 'maxAccelZ', 'float', 3000, 'accel', 0),
    g('m-max-accel-a', 'maxAccelA', 'float', 5000, N, 0),
    g('m-max-jerk-x', 'maxJerkX', 'float', 60000, 'jerk', 0),
    g('m-max-jerk-y', 'maxJerkY', 'float', 100000, 'jerk', 0),
    g('m-max-jerk-z', 'maxJerkZ', 'float', 60000, 'jerk', 0),
    g('m-max-jerk-a', 'maxJerkA', 'float', 100000, N, 0),
    g('m-rapid-rate', 'rapidRate', 'float', 10000, 'feed', 0),
    g('m-rotation-feed', 'interFeatureRotationFeedRate', 'float', 1500, N, 0),
    g('m-safe-height', 'safeHeight', 'float', 25, 'len', 0),
    g('m-max-stock-mass', 'maxSafeStockMassKg', 'float', 50, 'mass', 0),
    g('m-chuck-dead-zone', 'chuckJawDeadZoneMm', 'float', 65, 'len', 0),
    g('m-min-chuck-grip', 'minChuckGripLengthMm', 'float', 80, 'len', 0),
    g('m-rotary-axis-mapping', 'rotaryAxisMapping', 'choice', 'a_degrees', N, N, N, ['a_degrees', 'y_wrapped']),
    g('m-gcode-file-extension', 'gcodeFileExtension', 'text', ''),
    g('m-feedrate-mode', 'feedrateMode', 'choice', 'simCNC', N, N, N, ['simCNC', 'modalG94', 'inverseTimeG93']),
    g('m-enable-cam-velocity-profiling', 'enableCAMVelocityProfiling', 'bool', true),
    g('m-emit-modal-feedrates-only', 'emitModalFeedratesOnly', 'bool', false),
    g('m-rotary-tube-axis', 'rotaryTubeAxis', 'choice', 'x', N, N, N, ['x', 'y']),
    g('m-x-axis-travel-mode', 'xAxisTravelMode', 'choice', 'workpieceMoves', N, N, N, ['workpieceMoves', 'torchMoves']),
    g('m-rotary-chuck-location', 'rotaryChuckLocation', 'choice', 'minX', N, N, N, ['minX', 'maxX']),
    g('m-flat-sheet-rotation', 'flatSheetRotation', 'choice', 'deg0', N, N, N, ['deg0', 'deg90', 'deg180', 'deg270']),
    g('m-flat-datum-origin', 'flatDatumOrigin', 'choice', 'bottomLeft', N, N, N,
      ['bottomLeft', 'topLeft', 'bottomRight', 'topRight', 'center']),
    g('m-chuck-travel-per-rev', 'chuckTravelPerRevMm', 'float', null, 'len', 0),
    g('m-invert-motor-x', 'invertMotorX', 'bool', false),
    g('m-invert-motor-y', 'invertMotorY', 'bool', false),
    g('m-rotary-invert-a', 'rotaryInvertA', 'bool', false),
    g('m-enable-thermal-hedging', 'enableThermalHedging', 'bool', false),
    g('m-touch-off-strategy', 'touchOffStrategy', 'choice', '', N, N, N, ['', 'none'].concat(TOUCH_OFF_STRATEGIES)),
    g('m-float-switch-offset', 'floatSwitchOffsetMm', 'float', 0, 'len'),
    g('m-ihs-springback', 'ihsSpringbackMm', 'float', 0, 'len', 0),
    g('m-probe-search-distance', 'probeSearchDistanceMm', 'float', 75, 'len', 0),
    g('m-probe-feed-rate', 'probeFeedRateMmMin', 'float', 1000, 'feed', 0),
    g('m-use-controller-material-table', 'useControllerMaterialTable', 'bool', false),
    g('m-controller-material-number', 'controllerMaterialNumber', 'int', 1, N, 0),
    g('m-scribe-hardware-mode', 'scribeHardwareMode', 'choice', 'coaxial_easyscribe', N, N, N,
      ['none', 'coaxial_easyscribe', 'pneumatic_offset']),
    g('m-scribe-offset-x', 'scribeOffsetXMm', 'float', 0, 'len'),
    g('m-scribe-offset-y', 'scribeOffsetYMm', 'float', 0, 'len'),
    g('m-scribe-mcode-on', 'scribeMCodeOn', 'mcode', 'M8'),
    g('m-scribe-mcode-off', 'scribeMCodeOff', 'mcode', 'M9'),
    g('m-a-axis-homing-macro', 'aAxisHomingMacro', 'text', 'M112'),
    g('m-round-preamble-macro', 'roundPreambleMacro', 'text', ''),
    g('m-rect-preamble-macro', 'rectangularPreambleMacro', 'text', ''),
    g('m-plasma-torch-family', 'plasmaTorchFamily', 'choice', 'hypertherm_sync', N, N, N,
      ['hypertherm_sync', 'hypertherm_duramax', 'generic_air_plasma']),
    g('m-max-amperage', 'maxAmperage', 'float', 105, N, 10, 400),
    g('m-enable-dynamic-parameters', 'enableDynamicParameters', 'bool', false),
    g('m-emit-amperage', 'emitAmperage', 'bool', false),
    g('m-emit-gas-pressure', 'emitGasPressure', 'bool', false),
    g('m-arc-control-mode', 'arcControlMode', 'choice', 'motion_sync_pin', N, N, N, ['motion_sync_pin', 'macro_m3_m5']),
    g('m-torch-digital-output-pin', 'torchDigitalOutputPin', 'int', 1, N, 0, 63),
    g('m-enable-dynamic-thc', 'enableDynamicTHC', 'bool', true),
    g('m-thc-output-mode', 'thcOutputMode', 'choice', 'digitalOutput', N, N, N, ['none', 'digitalOutput', 'customMCode']),
    g('m-thc-digital-output-pin', 'thcDigitalOutputPin', 'int', 0, N, 0, 63),
    g('m-enable-thc-unwind-dwell', 'enableTHCUnwindDwell', 'bool', false),
    g('m-thc-unwind-dwell-ms', 'thcUnwindDwellMs', 'int', 200, N, 0, 5000),
    g('m-thc-breakout-distance', 'thcBreakoutDistanceMm', 'float', 5, 'len', 0),
    g('m-m-code-tab-torch-on', 'mCodeTabTorchOn', 'int', 3, N, 0),
    g('m-m-code-tab-torch-off', 'mCodeTabTorchOff', 'int', 5, N, 0),
    g('m-auto-zero-bevel', 'autoZeroBevelParams', 'bool', true),
    g('m-zero-bevel-fade-angle', 'zeroBevelFadeAngle', 'float', 15, N, 0, 90),
    g('m-zero-bevel-intensity', 'zeroBevelIntensity', 'float', 0.5, N, 0, 1),
    g('m-zero-bevel-side-gap', 'zeroBevelSideGap', 'float', 0.5, 'len', 0),
    g('m-corner-loop-radius', 'cornerLoopRadiusMm', 'float', 3, 'len', 0),
    g('m-avoid-round-weld-seam', 'avoidRoundWeldSeam', 'bool', false),
    g('m-weld-seam-angle', 'weldSeamAngleDeg', 'float', 90, N, 0, 360),
    g('m-eccentric-cutting', 'eccentricCuttingEnabled', 'bool', false),
    g('m-max-bevel-angle', 'maxBevelAngle', 'float', 30, N, 5, 45),
    g('m-invert-bevel-direction', 'invertBevelDirection', 'bool', false)
  ];
  // The percentage input of the velocity lock; stored as a fraction.
  var VELOCITY_LOCK = g('m-thc-velocity-lock-pct', 'thcVelocityLockThreshold', 'float', 80, N, 0, 100);

  var state = {
    machines: [],
    defaultId: '',
    activeId: '',
    activeTab: 'kinematics',
    units: 'mm',
    dirty: false,
    saving: false,
    savePromise: null,
    pendingResave: false,
    filling: false,
    lastPostOptions: {},
    renderedPostKey: null,
    posts: [],
    loadSeq: 0,
    listenersBound: false
  };
  var debounced = null;
  var fallbackTimer = null;

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function H() { return win.SpindrakeMachinesHelpers; }
  function D() { return win.SpindrakeMachinesDialectHelpers; }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function enc(id) { return encodeURIComponent(String(id)); }

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: action, kind: 'caught_error', machine_id: state.activeId || null });
    }
  }

  function clone(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

  function normalizeUnits(u) {
    var U = win.SpindrakeUnits;
    if (U && typeof U.normalizeUnits === 'function') { return U.normalizeUnits(u); }
    return String(u || '').trim().toLowerCase() === 'in' ? 'in' : 'mm';
  }

  function findMachine(id) {
    for (var i = 0; i < state.machines.length; i++) {
      if (state.machines[i] && state.machines[i].id === id) { return state.machines[i]; }
    }
    return null;
  }

  function getActiveMachine() { return findMachine(state.activeId); }

  function isBuiltIn(m) { return H().isBuiltInMachine(m); }

  function status(text, isError) {
    var el = byId('machine-save-status');
    setText(el, text);
    if (el && el.classList) { el.classList[isError ? 'add' : 'remove']('is-error'); }
  }

  function publish() {
    win.machineProfiles = state.machines;
    win.activeMachineId = state.activeId || null;
    win.activeMachine = getActiveMachine();
  }

  // ---- advanced settings --------------------------------------------------

  // A key's spelling without case and underscores: maxVelX and max_vel_x
  // name one setting.
  function squash(k) { return String(k).replace(/_/g, '').toLowerCase(); }

  // The stored settings with the form's values over them. A stored key that
  // spells a form key another way goes, so that no stale copy outlives the
  // edit; the rest is kept as stored.
  function mergeAdvanced(stored, form) {
    var taken = {};
    Object.keys(form).forEach(function (k) { taken[squash(k)] = true; });
    if (Object.prototype.hasOwnProperty.call(form, 'units')) { taken.unit = true; }
    var out = {};
    Object.keys(isObject(stored) ? stored : {}).forEach(function (k) {
      if (!taken[squash(k)]) { out[k] = stored[k]; }
    });
    Object.keys(form).forEach(function (k) { out[k] = form[k]; });
    return out;
  }

  function storedValue(adv, key) {
    if (!isObject(adv)) { return undefined; }
    if (adv[key] !== undefined) { return adv[key]; }
    var want = squash(key);
    var found;
    Object.keys(adv).forEach(function (k) { if (found === undefined && squash(k) === want) { found = adv[k]; } });
    return found;
  }

  // A stored value in the form an input can show.
  function shownValue(field, v) {
    if (field.key === 'flatSheetRotation' && typeof v === 'number') { return 'deg' + v; }
    if (v === undefined || v === null) { return field.dflt; }
    return H().normalizeFieldValue(field, v);
  }

  function isCustomValue(v) { return String(v || '').indexOf('custom:') === 0; }

  function postById(id) {
    for (var i = 0; i < state.posts.length; i++) { if (state.posts[i] && state.posts[i].id === id) { return state.posts[i]; } }
    return null;
  }

  // The dialect the dialog shows for a select value: a custom post's base.
  function effectiveDialect(selectValue) {
    if (!isCustomValue(selectValue)) { return String(selectValue || ''); }
    return 'custom';
  }

  // ---- list ---------------------------------------------------------------

  function verificationLabel(m) {
    var s = win.Spindrake.actions.call('resolveMachineVerificationStatus', m);
    return s === 'verified' ? 'Hardware Verified' : 'Beta \u00b7 Help Verify';
  }

  function badge(text, cls) {
    var b = doc().createElement('span');
    b.className = 'badge' + (cls ? ' ' + cls : '');
    b.textContent = text;
    return b;
  }

  function renderMachineList() {
    var list = byId('modal-machines-list');
    setText(byId('machines-count-badge'), state.machines.length);
    if (!list) { return; }
    while (list.firstChild) { list.removeChild(list.firstChild); }
    state.machines.forEach(function (m) {
      var li = doc().createElement('li');
      var item = doc().createElement('button');
      item.type = 'button';
      item.className = 'machine-list-item' + (m.id === state.activeId ? ' is-active' : '');
      item.setAttribute('data-machine-id', m.id);
      item.setAttribute('aria-pressed', m.id === state.activeId ? 'true' : 'false');
      var name = doc().createElement('span');
      name.className = 'm-item-name';
      name.textContent = m.name || m.id;
      if (m.id === state.defaultId) {
        var def = doc().createElement('span');
        def.className = 'm-item-default';
        def.textContent = '\u2605 Default';
        name.appendChild(def);
      }
      var desc = doc().createElement('span');
      desc.className = 'm-item-desc';
      desc.textContent = m.description || 'Custom kinematics profile';
      var badges = doc().createElement('span');
      badges.className = 'm-item-badges';
      var adv = H().advancedOf(m);
      badges.appendChild(badge(H().getDialectBadgeLabel(m)));
      if (storedValue(adv, 'post_processor_id')) { badges.appendChild(badge('Custom Lua Post')); }
      badges.appendChild(badge(H().getRotaryBadgeLabel(m)));
      var amps = H().numberOf(storedValue(adv, 'maxAmperage'));
      badges.appendChild(badge('\u26a1 ' + (amps === null ? 105 : amps) + 'A Max'));
      var v = verificationLabel(m);
      badges.appendChild(badge(v, v === 'Hardware Verified' ? 'is-verified' : 'is-beta'));
      item.appendChild(name);
      item.appendChild(desc);
      item.appendChild(badges);
      item.addEventListener('click', function () { selectMachine(m.id); });
      li.appendChild(item);
      list.appendChild(li);
      // A profile just made or chosen elsewhere stands at the end of a long list.
      if (m.id === state.activeId && typeof item.scrollIntoView === 'function') { item.scrollIntoView({ block: 'nearest' }); }
    });
  }

  // The session page's machine select follows the library: names, the
  // default's star, added and removed profiles.
  function syncSessionMachineOptions() {
    var select = byId('session-machine-select');
    if (!select || !state.machines.length) { return; }
    var current = select.value;
    var have = {};
    Array.prototype.slice.call(select.options).forEach(function (o) {
      var m = findMachine(o.value);
      if (!m) {
        if (o.value !== current) { select.removeChild(o); }
        return;
      }
      have[o.value] = true;
      o.textContent = (m.name || m.id) + (m.id === state.defaultId ? ' \u2605' : '');
    });
    state.machines.forEach(function (m) {
      if (have[m.id]) { return; }
      var o = doc().createElement('option');
      o.value = m.id;
      o.textContent = (m.name || m.id) + (m.id === state.defaultId ? ' \u2605' : '');
      select.appendChild(o);
    });
    select.value = current;
  }

  function sessionMachineId() {
    var select = byId('session-machine-select');
    if (select && select.value) { return select.value; }
    var ws = byId('workspace');
    return ws && ws.getAttribute('data-current-machine-id') || '';
  }

  function processId(explicit) {
    if (explicit) { return String(explicit); }
    var pid = win.Spindrake.state.processId();
    if (pid) { return String(pid); }
    var ws = byId('workspace');
    var attr = ws && ws.getAttribute('data-process-id');
    if (attr) { return attr; }
    var parts = String((win.location && win.location.pathname) || '').split('/');
    if (parts[1] === 'process' && parts[2]) {
      try { return decodeURIComponent(parts[2]); } catch (e) { return parts[2]; }
    }
    return '';
  }

  function isSessionMachine(id) { return !!processId() && !!id && sessionMachineId() === id; }

  // ---- loading ------------------------------------------------------------

  function loadPostProcessors() {
    return H().requestJSON('GET', '/api/post-processors').then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(r.message || 'Post-processor list unavailable'); }
      var posts = Array.isArray(r.body.post_processors) ? r.body.post_processors : (Array.isArray(r.body.posts) ? r.body.posts : []);
      refreshCustomPostProcessorsDropdown(posts);
      return posts;
    }).catch(function (err) {
      capture(err, 'machines.loadPostProcessors');
      return state.posts;
    });
  }

  function loadMachines(preferredId) {
    state.loadSeq += 1;
    var seq = state.loadSeq;
    status('Loading machine profiles\u2026');
    return Promise.all([H().requestJSON('GET', '/machines'), loadPostProcessors()]).then(function (all) {
      if (seq !== state.loadSeq) { return false; }
      var r = all[0];
      if (!r.ok || !isObject(r.body)) { throw new Error(r.message || 'Machine list unavailable'); }
      state.machines = Array.isArray(r.body.machines) ? r.body.machines.filter(isObject) : [];
      var marked = state.machines.filter(function (m) { return m.isDefault; })[0];
      state.defaultId = r.body.default_machine_id || (marked ? marked.id : '');
      applyDefaultMarker();
      var pick = [preferredId, state.activeId, state.defaultId].filter(function (id) { return id && findMachine(id); })[0];
      if (!pick && state.machines.length) { pick = state.machines[0].id; }
      state.activeId = '';
      status('');
      renderMachineList();
      syncSessionMachineOptions();
      if (pick) { return selectMachine(pick, { noFlush: true }).then(function () { return true; }); }
      publish();
      return true;
    }).catch(function (err) {
      capture(err, 'machines.loadMachines');
      status('Error: ' + err.message, true);
      return false;
    });
  }

  function applyDefaultMarker() {
    state.machines.forEach(function (m) { m.isDefault = m.id === state.defaultId; });
  }

  // ---- the form -----------------------------------------------------------

  function fillDialectOptions() {
    var select = byId('m-controller-dialect');
    if (!select || select.getAttribute('data-filled') === 'true') { return; }
    var group = byId('m-custom-post-processors-group');
    D().DIALECTS.forEach(function (d) {
      var o = doc().createElement('option');
      o.value = d.key;
      o.textContent = d.label;
      select.insertBefore(o, group);
    });
    select.setAttribute('data-filled', 'true');
  }

  function updateUnitsToggle() {
    var mm = byId('m-units-btn-mm');
    var inch = byId('m-units-btn-in');
    if (mm && mm.classList) { mm.classList[state.units === 'mm' ? 'add' : 'remove']('is-active'); }
    if (inch && inch.classList) { inch.classList[state.units === 'in' ? 'add' : 'remove']('is-active'); }
    if (mm) { mm.setAttribute('aria-pressed', state.units === 'mm' ? 'true' : 'false'); }
    if (inch) { inch.setAttribute('aria-pressed', state.units === 'in' ? 'true' : 'false'); }
    var hidden = byId('m-units');
    if (hidden) { hidden.value = state.units; }
  }

  function updateMachineModalUnitLabels() {
    var U = win.SpindrakeUnits;
    var u = state.units;
    var labels = {
      'unit-label-len': U ? U.lenLabel(u) : (u === 'in' ? 'in' : 'mm'),
      'unit-label-feed': U ? U.feedLabel(u) : (u === 'in' ? 'IPM' : 'mm/min'),
      'unit-label-accel': U ? U.accelLabel(u) : (u === 'in' ? 'in/s\u00b2' : 'mm/s\u00b2'),
      'unit-label-jerk': U ? U.jerkLabel(u) : (u === 'in' ? 'in/s\u00b3' : 'mm/s\u00b3'),
      'unit-label-mass': U ? U.massLabel(u) : (u === 'in' ? 'lb' : 'kg')
    };
    var overlay = byId('machines-modal-overlay');
    if (!overlay || !overlay.querySelectorAll) { return; }
    Object.keys(labels).forEach(function (cls) {
      Array.prototype.forEach.call(overlay.querySelectorAll('.' + cls), function (el) { el.textContent = labels[cls]; });
    });
  }

  function setReadOnly(readOnly) {
    var save = byId('btn-save-machine');
    if (save) { save.disabled = readOnly; }
  }

  function updateSidebarButtons() {
    var m = getActiveMachine();
    var del = byId('btn-delete-machine');
    var def = byId('btn-make-default-machine');
    var isDefault = !!m && m.id === state.defaultId;
    if (del) { del.disabled = !m || isDefault || state.machines.length <= 1; }
    if (def) {
      def.textContent = isDefault ? 'Active' : 'Default';
      def.disabled = !m || isDefault;
    }
    var clone = byId('btn-clone-machine');
    if (clone) { clone.disabled = !m; }
  }

  function populateMachineForm(machine, opts) {
    var m = machine || getActiveMachine();
    if (!m) { return false; }
    var o = opts || {};
    fillDialectOptions();
    state.filling = true;
    try {
      var adv = H().advancedOf(m);
      state.units = H().machineUnits(m);
      updateUnitsToggle();
      var name = byId('machine-edit-name');
      var desc = byId('machine-edit-desc');
      if (name) { name.value = m.name || ''; }
      if (desc) { desc.value = m.description || ''; }
      FIELDS.forEach(function (fl) {
        H().writeFieldInput(byId(fl.id), fl, shownValue(fl, storedValue(adv, fl.key)), state.units);
      });
      var lock = H().numberOf(storedValue(adv, 'thcVelocityLockThreshold'));
      H().writeFieldInput(byId(VELOCITY_LOCK.id), VELOCITY_LOCK, lock === null ? 80 : Math.round(lock * 1000) / 10, state.units);
      var postId = String(storedValue(adv, 'post_processor_id') || '').trim();
      var select = byId('m-controller-dialect');
      if (select) {
        var dialect = H().resolveControllerDialect(m);
        if (postId && !postById(postId)) {
          // A post that the list does not hold (yet): keep the choice visible.
          addCustomPostOption({ id: postId, name: postId });
        }
        select.value = postId ? 'custom:' + postId : dialect;
        if (select.value !== (postId ? 'custom:' + postId : dialect)) { select.value = 'generic_g94'; }
      }
      D().populateDialectPanels(adv, state.units);
      state.lastPostOptions = H().normalizePostOptionsMap(storedValue(adv, 'post_options'));
      state.renderedPostKey = null;
      syncDialectUI();
      updateMachineModalUnitLabels();
      var readOnly = isBuiltIn(m);
      setReadOnly(readOnly);
      if (!o.keepStatus) { status(readOnly ? BUILTIN_STATUS : ''); }
      var editor = win.SpindrakePostTemplateEditor;
      if (editor && typeof editor.populate === 'function') {
        try { editor.populate(m, readOnly); } catch (err) { capture(err, 'machines.postEditorPopulate'); }
      }
    } finally {
      state.filling = false;
    }
    return true;
  }

  function readField(fl, stored) {
    return H().readFieldInput(byId(fl.id), fl, state.units, storedValue(stored, fl.key));
  }

  // The save payload: name, description and the profile's advanced settings
  // with the dialog's values over them.
  function collectMachineForm() {
    var m = getActiveMachine();
    var stored = H().advancedOf(m);
    var form = { units: state.units };
    FIELDS.forEach(function (fl) { form[fl.key] = readField(fl, stored); });
    var chuck = byId('m-chuck-travel-per-rev');
    if (chuck && String(chuck.value).trim() === '') { form.chuckTravelPerRevMm = null; }
    var lockPct = H().readFieldInput(byId(VELOCITY_LOCK.id), VELOCITY_LOCK, state.units,
      H().numberOf(storedValue(stored, 'thcVelocityLockThreshold')) === null ? undefined : storedValue(stored, 'thcVelocityLockThreshold') * 100);
    form.thcVelocityLockThreshold = Math.round(lockPct * 10) / 1000;
    form.plasma_torch_family = form.plasmaTorchFamily;

    var select = byId('m-controller-dialect');
    var chosen = select ? select.value : H().resolveControllerDialect(m);
    if (isCustomValue(chosen)) {
      var id = chosen.slice(7);
      var post = postById(id);
      form.post_processor_id = id;
      form.controllerDialect = (post && post.base_dialect) || storedValue(stored, 'controllerDialect') || 'generic_g94';
    } else {
      form.post_processor_id = '';
      form.controllerDialect = chosen || 'generic_g94';
    }
    var dialect = effectiveDialect(chosen);
    form.useSimCNC = form.controllerDialect === 'simcnc' && dialect !== 'custom';
    form.enableG93InverseTime = form.feedrateMode === 'inverseTimeG93';
    form.enableTHCBreakoutLock = true;
    form.enableTHCVelocityLock = true;
    if (dialect === 'langmuir_firecontrol') {
      form.rotaryAxisMapping = 'y_wrapped';
      form.scribeHardwareMode = 'coaxial_easyscribe';
    } else if (dialect !== 'custom' && SELECTABLE_ROTARY.indexOf(dialect) < 0) {
      form.rotaryAxisMapping = 'a_degrees';
    }
    var options = H().collectDynamicPostOptions(byId('m-post-options-panel'));
    if (Object.keys(options).length) { form.post_options = options; }
    var panels = D().collectDialectPanels(state.units, stored);
    Object.keys(panels).forEach(function (k) { form[k] = panels[k]; });

    var adv = mergeAdvanced(stored, form);
    if (!form.post_options) {
      // Options of a post no longer chosen go with it.
      delete adv.post_options;
      delete adv.postOptions;
    }
    var nameEl = byId('machine-edit-name');
    var descEl = byId('machine-edit-desc');
    var name = nameEl ? String(nameEl.value).trim() : '';
    return {
      name: name || 'SimCNC 3.5',
      description: descEl ? String(descEl.value).trim() : '',
      advanced: adv
    };
  }

  // ---- dialect panels -----------------------------------------------------

  function showEl(id, on) { var el = byId(id); if (el) { el.hidden = !on; } }

  function syncDialectUI() {
    var select = byId('m-controller-dialect');
    var value = select ? select.value : 'simcnc';
    var custom = isCustomValue(value);
    var dialect = effectiveDialect(value);
    showEl('m-custom-lua-post-banner', custom);
    if (custom) {
      var post = postById(value.slice(7));
      setText(byId('m-custom-lua-post-name'), post ? (post.name || post.id) : value.slice(7));
    }
    // The options panel is drawn again only when the post or its options change.
    var meta = H().resolveActivePostMetadata(value, state.posts);
    var key = meta.id + '|' + JSON.stringify(meta.options);
    if (state.renderedPostKey !== key) {
      var shown = state.renderedPostKey === null ? state.lastPostOptions : H().collectDynamicPostOptions(byId('m-post-options-panel'));
      H().renderDynamicPostOptions(byId('m-post-options-panel'), meta, shown);
      state.renderedPostKey = key;
    }
    showEl('m-simcnc-rows', dialect === 'simcnc');
    D().syncDialectPanels(dialect);
    var mapping = byId('m-rotary-axis-mapping');
    if (mapping) {
      if (dialect === 'langmuir_firecontrol') {
        mapping.value = 'y_wrapped';
        mapping.disabled = true;
      } else if (custom || SELECTABLE_ROTARY.indexOf(dialect) >= 0) {
        mapping.disabled = false;
      } else {
        mapping.value = 'a_degrees';
        mapping.disabled = true;
      }
    }
    var strategy = byId('m-touch-off-strategy');
    var touchOff = !custom && dialect !== 'simcnc' &&
      (TOUCH_OFF_DIALECTS.indexOf(dialect) >= 0 || (strategy && TOUCH_OFF_STRATEGIES.indexOf(strategy.value) >= 0));
    showEl('m-touch-off-panel', touchOff);
    var warp9 = byId('md-mach4-thc-mode');
    showEl('m-material-table-panel', MATERIAL_TABLE_DIALECTS.indexOf(dialect) >= 0 ||
      (dialect === 'mach4_ess' && !!warp9 && warp9.value === 'warp9_tmc3in1'));
    showEl('m-scribe-offsets', custom || SELECTABLE_ROTARY.indexOf(dialect) >= 0);
    var generic = GENERIC_THC_DIALECTS.indexOf(dialect) >= 0;
    showEl('m-arc-control-panel', generic);
    showEl('m-thc-signal-panel', generic);
    showEl('m-tab-macros-panel', generic);
    showEl('m-native-thc-banner', !generic);
    setText(byId('m-native-thc-summary'), custom
      ? 'The custom Lua post-processor decides how the torch and its height control are driven.'
      : H().getNativeTHCProtocolSummary(dialect));
    return dialect;
  }

  function addCustomPostOption(post) {
    var group = byId('m-custom-post-processors-group');
    if (!group) { return; }
    var o = doc().createElement('option');
    o.value = 'custom:' + post.id;
    o.textContent = (post.name || post.id) + ' (Lua)';
    group.appendChild(o);
    group.hidden = false;
  }

  function refreshCustomPostProcessorsDropdown(posts) {
    state.posts = Array.isArray(posts) ? posts.filter(isObject) : [];
    win.SpindrakePostProcessors = state.posts;
    fillDialectOptions();
    var group = byId('m-custom-post-processors-group');
    var select = byId('m-controller-dialect');
    var current = select ? select.value : '';
    if (group) {
      while (group.firstChild) { group.removeChild(group.firstChild); }
      state.posts.filter(function (p) { return !H().isBuiltInPost(p); }).forEach(addCustomPostOption);
      group.hidden = !group.firstChild;
    }
    if (select && current) {
      var wasFilling = state.filling;
      state.filling = true;
      select.value = current;
      if (select.value !== current && isCustomValue(current)) {
        addCustomPostOption({ id: current.slice(7), name: current.slice(7) });
        select.value = current;
      }
      state.filling = wasFilling;
      syncDialectUI();
    }
    return state.posts.length;
  }

  // ---- saving -------------------------------------------------------------

  function scheduleSave(delay) {
    if (!debounced && win.SpindrakeAsync && typeof win.SpindrakeAsync.createDebouncedAction === 'function') {
      debounced = win.SpindrakeAsync.createDebouncedAction({
        actionName: 'machines.autoSave',
        delayMs: INPUT_DELAY_MS,
        onExecute: function () { return saveCurrentMachine(false); }
      });
    }
    if (debounced) {
      debounced.triggerWithDelay(delay);
      return;
    }
    if (fallbackTimer !== null) { win.clearTimeout(fallbackTimer); }
    fallbackTimer = win.setTimeout(function () {
      fallbackTimer = null;
      saveCurrentMachine(false);
    }, delay);
  }

  function cancelScheduledSave() {
    if (debounced) { debounced.cancel(); }
    if (fallbackTimer !== null) {
      win.clearTimeout(fallbackTimer);
      fallbackTimer = null;
    }
  }

  function saveScheduled() {
    return (debounced && debounced.isPending()) || fallbackTimer !== null;
  }

  function markDirty(delay) {
    var m = getActiveMachine();
    if (!m) { return; }
    state.dirty = true;
    if (isBuiltIn(m)) {
      status(BUILTIN_STATUS);
      return;
    }
    status('Unsaved changes\u2026');
    scheduleSave(delay);
  }

  function isIgnoredTarget(t) {
    if (!t || !t.id) { return !t ? false : !!(t.closest && t.closest('#modal-machines-list')); }
    var id = String(t.id);
    if (id.indexOf('pt-') === 0 || id.indexOf('mv-') === 0) { return true; }
    if (/^m-(flashcut|mach3|simcnc)-xml-file$/.test(id) || id === 'm-flashcut-head-select') { return true; }
    return !!(t.closest && t.closest('#modal-machines-list'));
  }

  function noteUnitInput(t) {
    if (!t || !t.id) { return; }
    FIELDS.forEach(function (fl) { if (fl.id === t.id) { H().noteFieldInput(t, fl, state.units); } });
    D().onDialectInputEdited(t, state.units);
  }

  function settleNumberInput(t) {
    if (!t || !t.id) { return; }
    FIELDS.forEach(function (fl) { if (fl.id === t.id) { H().settleFieldInput(t, fl, state.units); } });
    D().settleDialectInput(t, state.units);
  }

  function onMachineFieldInput(e) {
    var t = e && e.target;
    if (state.filling || isIgnoredTarget(t)) { return; }
    noteUnitInput(t);
    markDirty(INPUT_DELAY_MS);
  }

  function onMachineFieldChange(e) {
    var t = e && e.target;
    if (state.filling || isIgnoredTarget(t)) { return; }
    settleNumberInput(t);
    noteUnitInput(t);
    syncDialectUI();
    markDirty(CHANGE_DELAY_MS);
  }

  function attachModalAutoSaveListeners() {
    var overlay = byId('machines-modal-overlay');
    if (!overlay || state.listenersBound) { return false; }
    state.listenersBound = true;
    var formish = function (t) { return t && /^(INPUT|SELECT|TEXTAREA)$/.test(String(t.tagName || '')); };
    overlay.addEventListener('input', function (e) { if (formish(e.target)) { onMachineFieldInput(e); } });
    overlay.addEventListener('change', function (e) { if (formish(e.target)) { onMachineFieldChange(e); } });
    overlay.addEventListener('cancel', function (e) {
      e.preventDefault();
      closeMachinesModal();
    });
    return true;
  }

  function failureMessage(r) {
    var body = r && r.body;
    if (isObject(body) && Array.isArray(body.validation_errors) && body.validation_errors.length) {
      var editor = win.SpindrakePostTemplateEditor;
      if (editor && typeof editor.showValidationResult === 'function') {
        try { editor.showValidationResult({ valid: false, errors: body.validation_errors, warnings: body.warnings || [] }); } catch (err) { capture(err, 'machines.showValidationResult'); }
      }
      return (body.error || 'Invalid post-processor') + ': ' + body.validation_errors.join('; ');
    }
    return r.message || ('HTTP ' + r.status);
  }

  function replaceCached(saved) {
    for (var i = 0; i < state.machines.length; i++) {
      if (state.machines[i].id === saved.id) { state.machines[i] = saved; }
    }
    applyDefaultMarker();
    publish();
  }

  function runSave(explicit) {
    var m = getActiveMachine();
    var payload = collectMachineForm();
    var id = m.id;
    state.saving = true;
    state.dirty = false;
    var A = win.SpindrakeAsync;
    if (A && typeof A.showSpinner === 'function') { A.showSpinner('save-machine-spinner'); }
    status('Saving\u2026');
    var p = H().requestJSON('PUT', '/machines/' + enc(id), payload).then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(failureMessage(r)); }
      replaceCached(r.body);
      renderMachineList();
      syncSessionMachineOptions();
      if (!state.dirty) { status('Saved'); }
      win.SpindrakeAsync.showSavedToast('Machine profile saved');
      if (isSessionMachine(id)) { syncActiveSessionMachine(null, id); }
      return true;
    }).catch(function (err) {
      capture(err, 'machines.saveCurrentMachine');
      state.dirty = true;
      status('Error: ' + err.message, true);
      if (explicit && typeof win.alert === 'function') { win.alert('Could not save machine profile: ' + err.message); }
      return false;
    }).then(function (ok) {
      state.saving = false;
      if (A && typeof A.hideSpinner === 'function') { A.hideSpinner('save-machine-spinner'); }
      if (state.pendingResave) {
        state.pendingResave = false;
        if (getActiveMachine() && getActiveMachine().id === id) {
          return runSave(false).then(function (again) { return ok && again; });
        }
      }
      return ok;
    });
    state.savePromise = p;
    p.then(function () { if (state.savePromise === p) { state.savePromise = null; } });
    return p;
  }

  // explicit: the Save button (true, or "true" from its data attribute),
  // not the save shortly after an edit.
  function saveCurrentMachine(explicit) {
    explicit = explicit === true || explicit === 'true';
    var m = getActiveMachine();
    if (!m) { return Promise.resolve(false); }
    if (explicit === true) { cancelScheduledSave(); }
    if (isBuiltIn(m)) {
      if (explicit === true && typeof win.alert === 'function') { win.alert(BUILTIN_ALERT); }
      state.dirty = false;
      return Promise.resolve(false);
    }
    if (state.saving) {
      state.pendingResave = true;
      return state.savePromise;
    }
    return runSave(explicit === true);
  }

  function waitForSaves() {
    if (!state.savePromise) { return Promise.resolve(true); }
    return state.savePromise.then(waitForSaves);
  }

  // Runs a scheduled save now and waits for every save in flight.
  function flushPendingAutoSave() {
    var m = getActiveMachine();
    var first;
    if (saveScheduled()) {
      cancelScheduledSave();
      first = saveCurrentMachine(false);
    } else if (state.dirty && m && !isBuiltIn(m) && !state.saving) {
      first = saveCurrentMachine(false);
    } else {
      first = Promise.resolve(true);
    }
    return Promise.resolve(first).then(waitForSaves);
  }

  // ---- selection and sidebar ------------------------------------------------

  function selectMachine(id, opts) {
    var o = opts || {};
    var before = o.noFlush ? Promise.resolve(true) : flushPendingAutoSave();
    return before.then(function () {
      var m = findMachine(id);
      if (!m) { return false; }
      state.activeId = id;
      state.dirty = false;
      publish();
      renderMachineList();
      updateSidebarButtons();
      populateMachineForm(m);
      try { win.Spindrake.actions.call('syncMachineVerificationPanel', m); } catch (err) { capture(err, 'machines.syncMachineVerificationPanel'); }
      return true;
    });
  }

  function switchMachineTab(name) {
    var tab = String(name || 'kinematics');
    state.activeTab = tab;
    var overlay = byId('machines-modal-overlay');
    if (overlay && overlay.querySelectorAll) {
      Array.prototype.forEach.call(overlay.querySelectorAll('.machine-tab'), function (b) {
        var on = b.getAttribute('data-tab') === tab;
        if (b.classList) { b.classList[on ? 'add' : 'remove']('is-active'); }
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      Array.prototype.forEach.call(overlay.querySelectorAll('.machine-tab-content'), function (c) {
        c.hidden = c.id !== 'tab-content-' + tab;
      });
    }
    var editor = win.SpindrakePostTemplateEditor;
    if (tab === 'post-template' && editor && typeof editor.onTabOpened === 'function') {
      return editor.onTabOpened();
    }
    return undefined;
  }

  // The dialog's markup comes from the server the first time it opens.
  function openMachinesModal(preferredId) {
    return win.Spindrake.dialogs.open('machines', 'machines-modal-overlay', function () {
      return showMachinesModal(preferredId);
    }, 'machines.openMachinesModal');
  }

  function showMachinesModal(preferredId) {
    attachModalAutoSaveListeners();
    var overlay = byId('machines-modal-overlay');
    if (!overlay) { return Promise.resolve(false); }
    if (overlay.classList) {
      overlay.classList.add('open');
      overlay.classList.add('active');
    }
    if (typeof overlay.showModal === 'function' && !overlay.open) { overlay.showModal(); }
    var pick = preferredId || sessionMachineId() || '';
    return loadMachines(pick);
  }

  function closeMachinesModal() {
    var overlay = byId('machines-modal-overlay');
    if (overlay) {
      if (overlay.classList) {
        overlay.classList.remove('open');
        overlay.classList.remove('active');
      }
      if (typeof overlay.close === 'function' && overlay.open) { overlay.close(); }
    }
    return flushPendingAutoSave();
  }

  function signInOffer(r) {
    if ((r.status === 401 || r.status === 403) && typeof win.confirm === 'function' &&
        win.confirm('Creating machine profiles needs a signed-in account. Sign in now?')) {
      win.location.href = '/login';
      return true;
    }
    return false;
  }

  function addAndSelect(m) {
    state.machines.push(m);
    applyDefaultMarker();
    syncSessionMachineOptions();
    return selectMachine(m.id, { noFlush: true });
  }

  function onAddNewMachine() {
    return flushPendingAutoSave().then(function () {
      var name = typeof win.prompt === 'function' ? win.prompt('Enter a name for the new machine profile:', 'New Rotary Machine') : null;
      if (name === null || name === undefined || String(name).trim() === '') { return false; }
      return H().requestJSON('POST', '/machines', H().createDefaultSimCNC(name, 'simcnc')).then(function (r) {
        if (!r.ok || !isObject(r.body)) {
          if (signInOffer(r)) { return false; }
          throw new Error(r.message);
        }
        return addAndSelect(r.body);
      });
    }).catch(function (err) {
      capture(err, 'machines.onAddNewMachine');
      if (typeof win.alert === 'function') { win.alert('Failed to create machine profile: ' + err.message); }
      return false;
    });
  }

  function formBody(fields) {
    return Object.keys(fields).map(function (k) { return encodeURIComponent(k) + '=' + encodeURIComponent(fields[k]); }).join('&');
  }

  function onDuplicateActiveMachine() {
    return flushPendingAutoSave().then(function () {
      var m = getActiveMachine();
      if (!m) { return false; }
      var name = typeof win.prompt === 'function' ? win.prompt('Enter a name for the cloned profile:', (m.name || m.id) + ' (Copy)') : null;
      if (name === null || name === undefined) { return false; }
      return H().requestJSON('POST', '/machines/' + enc(m.id) + '/duplicate', formBody({ name: String(name).trim() }),
        { 'Content-Type': 'application/x-www-form-urlencoded' }).then(function (r) {
        if (!r.ok || !isObject(r.body)) { throw new Error(r.message); }
        return addAndSelect(r.body);
      });
    }).catch(function (err) {
      capture(err, 'machines.onDuplicateActiveMachine');
      if (typeof win.alert === 'function') { win.alert('Failed to clone machine: ' + err.message); }
      return false;
    });
  }

  function onMakeActiveDefault() {
    return flushPendingAutoSave().then(function () {
      var m = getActiveMachine();
      if (!m) { return false; }
      return H().requestJSON('POST', '/machines/' + enc(m.id) + '/default').then(function (r) {
        if (!r.ok) { throw new Error(r.message); }
        state.defaultId = m.id;
        applyDefaultMarker();
        renderMachineList();
        updateSidebarButtons();
        syncSessionMachineOptions();
        status('"' + (m.name || m.id) + '" is now the default profile');
        return true;
      });
    }).catch(function (err) {
      capture(err, 'machines.onMakeActiveDefault');
      status('Error: ' + err.message, true);
      return false;
    });
  }

  function onDeleteActiveMachine() {
    return flushPendingAutoSave().then(function () {
      var m = getActiveMachine();
      if (!m) { return false; }
      if (m.id === state.defaultId) {
        if (typeof win.alert === 'function') { win.alert('The server default machine profile cannot be deleted.'); }
        return false;
      }
      var ok = typeof win.confirm === 'function' &&
        win.confirm('Are you sure you want to permanently delete profile "' + (m.name || m.id) + '"? This cannot be undone.');
      if (!ok) { return false; }
      return H().requestJSON('DELETE', '/machines/' + enc(m.id)).then(function (r) {
        if (!r.ok) { throw new Error(r.message); }
        state.machines = state.machines.filter(function (x) { return x.id !== m.id; });
        state.activeId = '';
        syncSessionMachineOptions();
        renderMachineList();
        return state.machines.length ? selectMachine(state.machines[0].id, { noFlush: true }) : false;
      });
    }).catch(function (err) {
      capture(err, 'machines.onDeleteActiveMachine');
      if (typeof win.alert === 'function') { win.alert('Failed to delete machine profile: ' + err.message); }
      return false;
    });
  }

  // ---- units ----------------------------------------------------------------

  function convertShownUnits(to) {
    state.units = to;
    FIELDS.forEach(function (fl) { H().convertFieldInput(byId(fl.id), fl, to); });
    D().convertDialectPanelUnits(to);
    updateUnitsToggle();
    updateMachineModalUnitLabels();
  }

  function putUnits(id, units) {
    var body = { units: units };
    return H().requestJSON('PUT', '/api/machines/' + enc(id) + '/units', body).then(function (r) {
      return r.status === 404 ? H().requestJSON('PUT', '/machines/' + enc(id) + '/units', body) : r;
    });
  }

  // Switches a profile's length unit: the dialog shows its values in the new
  // unit at once, the profile stores it, and the open session follows when it
  // uses the profile.
  function toggleMachineUnits(machineId, units, procId) {
    var id = machineId || state.activeId;
    if (!id) { return Promise.resolve(false); }
    var to = normalizeUnits(units);
    if (id === state.activeId && getActiveMachine() && state.units !== to) { convertShownUnits(to); }
    var pageFollows = !processId(procId) || sessionMachineId() === id;
    if (pageFollows) {
      var U = win.SpindrakeUnits;
      if (U && typeof U.setActiveUnits === 'function') { U.setActiveUnits(to); }
      var d = doc();
      if (d && d.querySelectorAll) {
        Array.prototype.forEach.call(d.querySelectorAll('[data-units-choice]'), function (b) {
          if (b.classList) { b.classList[b.getAttribute('data-units-choice') === to ? 'add' : 'remove']('is-active'); }
        });
      }
    }
    return putUnits(id, to).then(function (r) {
      if (!r.ok || !isObject(r.body)) { throw new Error(r.message); }
      if (findMachine(id)) { replaceCached(r.body); }
      renderMachineList();
      if (id === state.activeId && !state.dirty) { status('Units set to ' + (to === 'in' ? 'in / G20' : 'mm / G21')); }
      if (processId(procId) && sessionMachineId() === id) { return syncActiveSessionMachine(procId, id); }
      return true;
    }).catch(function (err) {
      capture(err, 'machines.toggleMachineUnits');
      if (id === state.activeId) { status('Error: ' + err.message, true); }
      return false;
    });
  }

  function onMachineUnitsToggleClick(units) {
    var m = getActiveMachine();
    if (!m) { return Promise.resolve(false); }
    var to = normalizeUnits(units);
    if (to === state.units) { return Promise.resolve(false); }
    return toggleMachineUnits(m.id, to);
  }

  // ---- the open session -------------------------------------------------------

  function reloadPackPanel(pid) {
    var key = 'activeCenterTab_' + pid;
    var tab = null;
    try { tab = win.sessionStorage ? win.sessionStorage.getItem(key) : null; } catch (e) { tab = null; }
    if (tab !== 'pack' || !byId('pack-panel-container')) { return; }
    if (win.htmx && typeof win.htmx.ajax === 'function') {
      win.htmx.ajax('GET', '/process/' + enc(pid) + '/pack/stick/0', { target: '#pack-panel-container', swap: 'innerHTML' });
    }
  }

  function syncActiveSessionMachine(procId, machineId) {
    var pid = processId(procId);
    var id = machineId || sessionMachineId();
    if (!pid || !id) { return Promise.resolve(false); }
    return H().requestJSON('PUT', '/process/' + enc(pid) + '/machine', { machine_id: id }).then(function (r) {
      if (!r.ok) { throw new Error(r.message); }
      var page = win.Spindrake.actions;
      if (isObject(r.body)) { page.callPage('onSessionMachineUpdated', r.body); } else { page.callPage('scheduleCompileCurrentGCode'); }
      reloadPackPanel(pid);
      return true;
    }).catch(function (err) {
      capture(err, 'machines.syncActiveSessionMachine');
      setText(byId('machine-profile-status'), 'Machine update failed: ' + err.message);
      return false;
    });
  }

  // Puts the open session on a profile, as its machine select does.
  function switchSessionMachine(machineId, procId) {
    var select = byId('session-machine-select');
    if (select && machineId) { select.value = machineId; }
    var ws = byId('workspace');
    if (ws && machineId) { ws.setAttribute('data-current-machine-id', machineId); }
    return syncActiveSessionMachine(procId, machineId);
  }

  // ---- the post-processor editor's hooks --------------------------------------

  function editActiveMachineLuaPost() { return switchMachineTab('post-template'); }

  function assignCustomPostToActiveMachine(postId) {
    var m = getActiveMachine();
    if (!m) { return Promise.resolve({ ok: false, error: 'No machine profile is selected.', machineName: '', builtIn: false }); }
    if (isBuiltIn(m)) {
      return Promise.resolve({ ok: false, error: BUILTIN_ALERT, machineName: m.name || m.id, builtIn: true });
    }
    var select = byId('m-controller-dialect');
    if (select) {
      if (!postById(postId)) { addCustomPostOption({ id: postId, name: postId }); }
      select.value = 'custom:' + postId;
      syncDialectUI();
    }
    state.dirty = true;
    cancelScheduledSave();
    var wait = state.saving ? waitForSaves() : Promise.resolve(true);
    return wait.then(function () { return saveCurrentMachine(false); }).then(function (ok) {
      var text = byId('machine-save-status') ? byId('machine-save-status').textContent : '';
      return { ok: ok === true, error: ok ? '' : text.replace(/^Error: /, ''), machineName: m.name || m.id, builtIn: false };
    });
  }

  // Controls of the dialog name these; the rest serve the other scripts of
  // the dialog and the session page. Every one stays on window, where the
  // dialog's own scripts and the page have always reached them.
  var actions = win.Spindrake.actions;
  actions.register('openMachinesModal', openMachinesModal, []);
  actions.register('closeMachinesModal', closeMachinesModal, []);
  actions.register('switchMachineTab', switchMachineTab, ['tab']);
  actions.register('saveCurrentMachine', saveCurrentMachine, ['explicit']);
  actions.register('onAddNewMachine', onAddNewMachine, []);
  actions.register('onDuplicateActiveMachine', onDuplicateActiveMachine, []);
  actions.register('onMakeActiveDefault', onMakeActiveDefault, []);
  actions.register('onDeleteActiveMachine', onDeleteActiveMachine, []);
  actions.register('onMachineUnitsToggleClick', onMachineUnitsToggleClick, ['units']);
  actions.register('editActiveMachineLuaPost', editActiveMachineLuaPost, []);
  actions.register('loadMachines', loadMachines);
  actions.register('selectMachine', selectMachine);
  actions.register('populateMachineForm', populateMachineForm);
  actions.register('collectMachineForm', collectMachineForm);
  actions.register('saveMachineProfile', saveCurrentMachine);
  actions.register('flushPendingAutoSave', flushPendingAutoSave);
  actions.register('toggleMachineUnits', toggleMachineUnits);
  actions.register('switchSessionMachine', switchSessionMachine);
  actions.register('syncActiveSessionMachine', syncActiveSessionMachine);
  actions.register('getActiveMachine', getActiveMachine);
  actions.register('syncDialectUI', syncDialectUI);
  actions.register('updateDialectVisibility', syncDialectUI);
  actions.register('refreshCustomPostProcessorsDropdown', refreshCustomPostProcessorsDropdown);
  actions.register('assignCustomPostToActiveMachine', assignCustomPostToActiveMachine);
  actions.register('updateMachineModalUnitLabels', updateMachineModalUnitLabels);
  actions.register('onMachineFieldInput', onMachineFieldInput);
  actions.register('onMachineFieldChange', onMachineFieldChange);
  actions.register('attachModalAutoSaveListeners', attachModalAutoSaveListeners);
  actions.expose(['openMachinesModal', 'closeMachinesModal', 'switchMachineTab', 'loadMachines', 'selectMachine',
    'populateMachineForm', 'collectMachineForm', 'saveCurrentMachine', 'saveMachineProfile', 'flushPendingAutoSave',
    'onAddNewMachine', 'onDuplicateActiveMachine', 'onMakeActiveDefault', 'onDeleteActiveMachine',
    'onMachineUnitsToggleClick', 'toggleMachineUnits', 'switchSessionMachine', 'syncActiveSessionMachine',
    'getActiveMachine', 'syncDialectUI', 'updateDialectVisibility', 'refreshCustomPostProcessorsDropdown',
    'editActiveMachineLuaPost', 'assignCustomPostToActiveMachine', 'updateMachineModalUnitLabels',
    'onMachineFieldInput', 'onMachineFieldChange', 'attachModalAutoSaveListeners']);
  var api = {
    mergeAdvanced: mergeAdvanced,
    FIELDS: FIELDS,
    state: state
  };
  win.SpindrakeMachines = api;
  return api;
});
