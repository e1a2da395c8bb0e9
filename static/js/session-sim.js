// The session page's cut simulation tab: picks the program out of the
// G-code pane (one simulator program per stick), makes sure the browser
// geometry module and the simulator module are loaded, drives the player's
// controls and readouts, shows keep-out collision banners with their
// suggestions, and follows the G-code pane and the pack panel when htmx
// swaps them.
//
// Written as page-core.js describes (state, actions). Loaded as a plain
// script it installs itself; under node the file exports its factory so the
// pure parts can be tested against a stub window.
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
  var capture = win.Spindrake.capture;
  var DEFAULT_WASM_URL = '/static/vendor/spin_drake.wasm';
  var SPEEDS = [1, 2, 5, 10, 25, 50, 100];
  var STEP_SECONDS = 1;
  var SCRUB_MAX = 1000;
  var START_POLL_MS = 200;
  var START_WAIT_MS = 15000;
  var DEFAULT_SHIELD_MM = 28.0;
  var DEFAULT_CLEARANCE_MM = 2.0;
  var MM_PER_IN = 25.4;

  var modulePromise = null;
  var simModule = null;
  var loadSeq = 0;
  var cutPctDone = false;
  var scrubbing = false;
  var startTimer = null;

  // ---- small helpers ------------------------------------------------------

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function setText(el, text) { if (el) { el.textContent = text === undefined || text === null ? '' : String(text); } }

  function units() {
    var U = win.SpindrakeUnits;
    if (U && typeof U.getActiveUnits === 'function') { return U.getActiveUnits(); }
    return win.activeUnits === 'in' ? 'in' : 'mm';
  }

  function sessionCfg() { return state.get('sessionCfg') || {}; }

  function numberOr(v, fallback) {
    if (v === undefined || v === null || v === '') { return fallback; }
    var n = Number(v);
    return isFinite(n) ? n : fallback;
  }

  function inputMm(id, fallback) {
    var el = byId(id);
    if (!el) { return fallback; }
    var v = numberOr(el.getAttribute && el.getAttribute('data-canonical-mm'), NaN);
    if (!isFinite(v)) { v = numberOr(el.value, NaN); }
    return isFinite(v) && v > 0 ? v : fallback;
  }

  function pick(o, keys) {
    if (!o) { return undefined; }
    for (var i = 0; i < keys.length; i++) {
      if (o[keys[i]] !== undefined && o[keys[i]] !== null && o[keys[i]] !== '') { return o[keys[i]]; }
    }
    return undefined;
  }

  // ---- what to simulate -----------------------------------------------------

  // The right pane's programs: one per stick block, else the raw program,
  // else the pane's text when it reads as G-code.
  function simPrograms() {
    var pane = byId('gcode-pane');
    if (!pane || typeof pane.querySelectorAll !== 'function') { return []; }
    var sticks = pane.querySelectorAll('.gcode-stick-pane');
    if (sticks.length) {
      return Array.prototype.map.call(sticks, function (p, i) {
        var name = p.querySelector('.gcode-file-name');
        var pre = p.querySelector('pre') || p;
        return { name: name ? name.textContent.trim() : 'Stick ' + (i + 1), text: pre.textContent || '', panel: p, listing: pre };
      }).filter(function (p) { return p.text.trim().length > 0; });
    }
    var raw = byId('raw-gcode-text');
    if (raw && String(raw.textContent || '').trim().length > 10) {
      var link = byId('gcode-download-link');
      var nm = link && link.getAttribute ? link.getAttribute('download') : '';
      return [{ name: nm || 'Program', text: raw.textContent, panel: raw, listing: raw }];
    }
    var text = String(pane.textContent || '');
    if (/G0|G1/.test(text)) { return [{ name: 'Program', text: text, panel: pane, listing: pane }]; }
    return [];
  }

  function solidById(id) {
    var solids = state.get('sessionSolids') || [];
    for (var i = 0; i < solids.length; i++) {
      if (solids[i] && String(solids[i].id) === String(id)) { return solids[i]; }
    }
    return null;
  }

  // The stock to show: the selected solid's (in pack mode the pack's
  // profile), else a round tube of 50 mm by 500 mm.
  function simStock() {
    var solid = null;
    if (state.get('lastCompiledContext') === 'pack') {
      var picker = byId('pack-profile-picker');
      if (picker && picker.value) { solid = solidById(picker.value); }
    }
    if (!solid) {
      var solids = state.get('sessionSolids') || [];
      solid = solids[state.get('currentSolidIndex')] || sessionCfg().activeSolid || null;
    }
    var st = solid && solid.stock ? solid.stock : null;
    var out = st ? {
      profile: st.profile,
      od: pick(st, ['od', 'OD', 'diameter']),
      odX: pick(st, ['od_x', 'odX', 'width']),
      odY: pick(st, ['od_y', 'odY', 'height']),
      length: pick(st, ['length', 'Length']),
      thickness: pick(st, ['thickness', 'wall', 'wall_thickness']),
      webThickness: pick(st, ['web_thickness', 'webThickness']),
      cornerRadius: pick(st, ['corner_radius', 'cornerRadius']),
      width: pick(st, ['u_axis_dimension', 'width'])
    } : { profile: 'Round', od: 50, length: 500 };
    out.chuckDeadZoneMm = numberOr(state.get('chuckJawDeadZoneMm'), 0);
    out.torchShieldDiameterMm = inputMm('sim-torch-shield-diameter', DEFAULT_SHIELD_MM);
    out.bodyClearanceMm = inputMm('sim-body-clearance', DEFAULT_CLEARANCE_MM);
    return out;
  }

  function rollerZones() {
    var zones = state.get('rollerKeepOutZonesMm');
    zones = Array.isArray(zones) ? zones : [];
    return zones.map(function (z) {
      return {
        startMm: numberOr(pick(z, ['startXMm', 'start_x_mm', 'start_mm', 'startMm']), NaN),
        endMm: numberOr(pick(z, ['endXMm', 'end_x_mm', 'end_mm', 'endMm']), NaN),
        label: String(pick(z, ['label', 'name']) || 'Roller')
      };
    }).filter(function (z) { return isFinite(z.startMm) && isFinite(z.endMm); });
  }

  function readJSONBlock(id) {
    var el = byId(id);
    if (!el) { return null; }
    try { return JSON.parse(el.textContent || 'null'); } catch (err) { capture(err, 'sim.readJSON'); return null; }
  }

  // Collisions of the program in the pane, else the session's.
  function rawCollisions() {
    var fromPane = readJSONBlock('gcode-keepout-collisions-data');
    if (Array.isArray(fromPane)) { return fromPane; }
    var session = state.get('keepOutCollisions');
    return Array.isArray(session) ? session : [];
  }

  // ---- module loading ---------------------------------------------------------

  function geometryBridge() { return win.SpindrakeNesterWasm || win.SpindrakeWasm || null; }

  function ensureGeometryModule() {
    var b = geometryBridge();
    if (!b) { return Promise.resolve(false); }
    if (typeof b.isReady === 'function' && b.isReady()) { return Promise.resolve(true); }
    var url = state.get('spindrakeSimWasmUrl') || state.get('spindrakeWasmUrl') || DEFAULT_WASM_URL;
    return Promise.resolve(b.loadFromUrl(url)).then(function (ok) { return !!ok; });
  }

  function simulatorUrl() {
    return sessionCfg().simulatorUrl || '/static/js/simulator.js';
  }

  function importModule(url) {
    var importer = state.get('importSimModule') || function (u) { return import(u); };
    return Promise.resolve().then(function () { return importer(url); });
  }

  function loadSimulatorModule() {
    if (!modulePromise) {
      modulePromise = importModule(simulatorUrl()).then(function (mod) {
        simModule = mod;
        return mod;
      }, function (err) {
        modulePromise = null;
        throw err;
      });
    }
    return modulePromise;
  }

  // The helpers alone (no three.js), for the banners of a page that may
  // never open the simulation: the same module the simulator imports.
  var helpersPromise = null;
  function loadHelpers() {
    if (simModule) { return Promise.resolve(simModule); }
    if (!helpersPromise) {
      var base = new win.URL(simulatorUrl(), win.location.href);
      helpersPromise = importModule(new win.URL('sim-ui-helpers.js', base).href).catch(function (err) {
        helpersPromise = null;
        throw err;
      });
    }
    return helpersPromise;
  }

  // ---- readouts -------------------------------------------------------------

  var helperModule = null;
  function helpers() { return simModule || helperModule || {}; }

  function fmtAxis(mm) {
    var h = helpers();
    if (h.formatAxis) { return h.formatAxis(mm, units()); }
    return (Number(mm) || 0).toFixed(2);
  }

  function setBadge(text) { setText(byId('sim-program-badge'), text); }

  function setTotals(summary) {
    var h = helpers();
    var u = units();
    if (!summary) {
      setText(byId('sim-total-time'), '—');
      setText(byId('sim-cut-distance'), '—');
      setText(byId('sim-pierce-count'), '—');
      return;
    }
    setText(byId('sim-total-time'), h.formatDuration ? h.formatDuration(summary.totalDuration) : summary.totalDuration.toFixed(1) + ' s');
    setText(byId('sim-cut-distance'), h.formatDistance ? h.formatDistance(summary.totalCutDistance, u) : Math.round(summary.totalCutDistance) + ' mm');
    setText(byId('sim-pierce-count'), String(summary.pierceCount));
  }

  function showTelemetry(t) {
    var h = helpers();
    var u = units();
    setText(byId('sim-readout-x'), fmtAxis(t.x));
    setText(byId('sim-readout-y'), fmtAxis(t.y));
    setText(byId('sim-readout-z'), fmtAxis(t.z));
    setText(byId('sim-readout-a'), (Number(t.a) || 0).toFixed(1) + '°');
    setText(byId('sim-readout-feed'), h.formatFeed ? h.formatFeed(t, u) : 'F: ' + Math.round(t.feed || 0));
    var torch = byId('sim-readout-torch');
    setText(torch, t.torchOn ? '⚡ ARC ON' : 'RAPID');
    if (torch && torch.classList) { torch.classList[t.torchOn ? 'add' : 'remove']('is-arc-on'); }
    var line = h.listingLineForTelemetry ? h.listingLineForTelemetry(t) : t.lineNum;
    setText(byId('sim-current-line'), line && h.currentLineText ? h.currentLineText(t) : '(Traverse move)');
    setText(byId('sim-time'), (h.formatDuration ? h.formatDuration(t.currentTime) : '') + ' / ' + (h.formatDuration ? h.formatDuration(t.totalDuration) : ''));
    var scrub = byId('sim-scrubber');
    if (scrub && !scrubbing) { scrub.value = String(Math.round((t.progress || 0) * SCRUB_MAX)); }
    followListing(t);
  }

  // Keeps the simulated line in view in the right pane's listing.
  function followListing(t) {
    var h = helpers();
    var line = h.listingLineForTelemetry ? h.listingLineForTelemetry(t) : 0;
    var sticks = state.get('simSticks') || [];
    var prog = sticks[state.get('currentSimStickIdx') || 0];
    if (!prog || !prog.panel) { return; }
    var panel = prog.panel;
    if (panel.getAttribute && panel.getAttribute('data-sim-line') === String(line)) { return; }
    if (panel.setAttribute) { panel.setAttribute('data-sim-line', String(line)); }
    if (!line || !win.getComputedStyle) { return; }
    var listing = prog.listing || panel;
    var lh = parseFloat(win.getComputedStyle(listing).lineHeight);
    if (!isFinite(lh) || lh <= 0) { lh = 16; }
    var top = (listing !== panel ? listing.offsetTop - panel.offsetTop : 0) + (line - 1) * lh;
    if (top < panel.scrollTop || top > panel.scrollTop + panel.clientHeight - lh) {
      panel.scrollTop = Math.max(0, top - panel.clientHeight / 3);
    }
  }

  function showState(state) {
    var btn = byId('sim-play-btn');
    if (btn) {
      btn.textContent = state === 'playing' ? 'Pause' : 'Play';
      btn.setAttribute('aria-pressed', state === 'playing' ? 'true' : 'false');
    }
    var view = byId('sim-view');
    if (view && view.setAttribute) { view.setAttribute('data-sim-state', state); }
  }

  function showStickNav() {
    var sticks = state.get('simSticks') || [];
    var nav = byId('sim-stick-nav');
    var i = state.get('currentSimStickIdx') || 0;
    if (nav) { nav.hidden = sticks.length < 2; }
    setText(byId('sim-stick-label'), 'Stick ' + (i + 1) + ' of ' + sticks.length);
    var prev = byId('sim-stick-prev');
    var next = byId('sim-stick-next');
    if (prev) { prev.disabled = i <= 0; }
    if (next) { next.disabled = i >= sticks.length - 1; }
    setText(byId('sim-program-name'), sticks[i] ? sticks[i].name : '');
  }

  function clearReadouts() {
    ['sim-readout-x', 'sim-readout-y', 'sim-readout-z'].forEach(function (id) { setText(byId(id), fmtAxis(0)); });
    setText(byId('sim-readout-a'), '0.0°');
    setText(byId('sim-readout-torch'), 'RAPID');
    setText(byId('sim-current-line'), '(Traverse move)');
    var scrub = byId('sim-scrubber');
    if (scrub) { scrub.value = '0'; }
  }

  function showNoProgram() {
    state.set('simSticks', []);
    state.set('currentSimStickIdx', 0);
    setBadge('No G-Code');
    setText(byId('sim-program-name'), '');
    var nav = byId('sim-stick-nav');
    if (nav) { nav.hidden = true; }
    setTotals(null);
    clearReadouts();
    var sim = state.get('cncSimulator');
    if (sim && typeof sim.pause === 'function') { sim.pause(); }
  }

  // ---- the simulator --------------------------------------------------------

  function controlSpeed() {
    var sel = byId('sim-speed');
    var v = sel ? Number(sel.value) : 1;
    return SPEEDS.indexOf(v) >= 0 ? v : 1;
  }

  function controlFastRapids() {
    var box = byId('sim-fast-rapids');
    return box ? !!box.checked : true;
  }

  function machineRapid() {
    var el = byId('machine-summary-rapid');
    var v = el && el.getAttribute ? numberOr(el.getAttribute('data-mm'), NaN) : NaN;
    return isFinite(v) && v > 0 ? v : 3000.0;
  }

  function ensureSimulator(mod) {
    var canvas = byId('sim-canvas');
    var wrap = byId('sim-canvas-wrap');
    if (!canvas || !wrap) { return null; }
    var sim = state.get('cncSimulator');
    if (sim && sim.canvas === canvas && !sim.disposed) { return sim; }
    if (sim) {
      try { sim.dispose(); } catch (err) { capture(err, 'sim.dispose'); }
    }
    var stock = simStock();
    sim = new mod.CncSimulator(wrap, canvas, {
      units: units(),
      speed: controlSpeed(),
      fastRapids: controlFastRapids(),
      rapidFeed: machineRapid(),
      torchShieldDiameterMm: stock.torchShieldDiameterMm,
      onTelemetry: showTelemetry,
      onStateChange: showState
    });
    sim.setStepSize(STEP_SECONDS);
    state.set('cncSimulator', sim);
    return sim;
  }

  function loadStick(sim) {
    var sticks = state.get('simSticks') || [];
    var prog = sticks[state.get('currentSimStickIdx') || 0];
    if (!prog) { return null; }
    var summary;
    if (sim.hasProgram(prog.text) && sim.lastSummary) {
      summary = sim.lastSummary;
    } else {
      // The machine may have changed since the simulator was made.
      sim.options.dialect = sessionCfg().ssrDialect || '';
      summary = sim.loadProgram(prog.text, simStock());
      sim.lastSummary = summary;
    }
    showKeepOutBanners();
    setTotals(summary);
    setBadge(summary.segments ? 'Ready' : 'No Motion');
    showStickNav();
    showState(sim.state);
    return summary;
  }

  // Seeks once per page to the "sim_cut_pct" of the address.
  function applyCutPercent(sim) {
    if (cutPctDone) { return; }
    cutPctDone = true;
    var pct = null;
    try { pct = new win.URL(win.location.href).searchParams.get('sim_cut_pct'); } catch (e) { pct = null; }
    if (pct === null || pct === '' || !isFinite(Number(pct))) { return; }
    sim.seekCutPercent(Number(pct));
  }

  function initOrUpdateSimulator() {
    var programs = simPrograms();
    if (!programs.length) {
      showNoProgram();
      return Promise.resolve(false);
    }
    var previous = state.get('simSticks') || [];
    var keep = previous.length === programs.length && (state.get('currentSimStickIdx') || 0) < programs.length;
    state.set('simSticks', programs);
    if (!keep) { state.set('currentSimStickIdx', 0); }
    showStickNav();
    var seq = ++loadSeq;
    setBadge('Loading…');
    return ensureGeometryModule().then(function (ok) {
      if (seq !== loadSeq) { return false; }
      if (!ok) {
        setBadge('WASM Error');
        return false;
      }
      return loadSimulatorModule().then(function (mod) {
        if (seq !== loadSeq) { return false; }
        var sim = ensureSimulator(mod);
        if (!sim) { return false; }
        sim.resize();
        loadStick(sim);
        applyCutPercent(sim);
        return true;
      });
    }).catch(function (err) {
      if (seq === loadSeq) { setBadge('Simulation Error'); }
      capture(err, 'sim.initOrUpdateSimulator');
      return false;
    });
  }

  function withSim(fn) {
    var sim = state.get('cncSimulator');
    if (!sim || sim.disposed || !sim.segments || !sim.segments.length) { return undefined; }
    return fn(sim);
  }

  function simTogglePlay() { return withSim(function (s) { return s.togglePlay(); }); }
  function simPlay() { return withSim(function (s) { s.play(); return s.state; }); }
  function simPause() { return withSim(function (s) { s.pause(); return s.state; }); }
  function simReset() { return withSim(function (s) { s.reset(); return s.state; }); }
  function simStep(direction) { return withSim(function (s) { s.step(Number(direction) < 0 ? -1 : 1, STEP_SECONDS); return s.currentTime; }); }

  function simSeek(value) {
    var v = Math.min(SCRUB_MAX, Math.max(0, Number(value) || 0));
    return withSim(function (s) { s.seekProgress(v / SCRUB_MAX); return s.currentTime; });
  }

  function simSetSpeed(value) {
    var v = Number(value);
    if (SPEEDS.indexOf(v) < 0) { v = 1; }
    withSim(function (s) { s.setSpeed(v); });
    return v;
  }

  function simSetFastRapids(on) {
    withSim(function (s) { s.setFastRapids(!!on); });
    return !!on;
  }

  function simSetCamera(preset) {
    var name = ['iso', 'side', 'front', 'torch'].indexOf(preset) >= 0 ? preset : 'iso';
    if (doc && doc.querySelectorAll) {
      Array.prototype.forEach.call(doc.querySelectorAll('[data-sim-camera]'), function (b) {
        if (b.classList) { b.classList[b.getAttribute('data-sim-camera') === name ? 'add' : 'remove']('is-active'); }
      });
    }
    withSim(function (s) { s.setCameraPreset(name); });
    return name;
  }

  function simSelectStick(index) {
    var sticks = state.get('simSticks') || [];
    var i = Math.round(Number(index));
    if (!(i >= 0 && i < sticks.length)) { return -1; }
    state.set('currentSimStickIdx', i);
    try { actions.call('showGCodeStick', i); } catch (err) { capture(err, 'sim.showGCodeStick'); }
    var sim = state.get('cncSimulator');
    if (sim && !sim.disposed) {
      try {
        sim.lastSummary = null;
        loadStick(sim);
      } catch (err) {
        setBadge('Simulation Error');
        capture(err, 'sim.selectStick');
      }
    } else {
      showStickNav();
    }
    return i;
  }

  // The torch inputs take positive millimetres; anything else puts back
  // the last good value.
  function simSetTorchInput(input) {
    if (!input) { return false; }
    var fallback = input.id === 'sim-body-clearance' ? DEFAULT_CLEARANCE_MM : DEFAULT_SHIELD_MM;
    var last = numberOr(input.getAttribute('data-canonical-mm'), fallback);
    var v = Number(input.value);
    var ok = input.value !== '' && isFinite(v) && (input.id === 'sim-body-clearance' ? v >= 0 : v > 0);
    if (!ok) {
      input.value = String(last);
      return false;
    }
    input.setAttribute('data-canonical-mm', String(v));
    if (input.id === 'sim-torch-shield-diameter') {
      withSim(function (s) { s.setTorchShield(v); });
    }
    return true;
  }

  function simPrevStick() { return simSelectStick((state.get('currentSimStickIdx') || 0) - 1); }
  function simNextStick() { return simSelectStick((state.get('currentSimStickIdx') || 0) + 1); }

  // Polls for a program with a cutting move, then plays it on the
  // simulation tab.
  function startSimAfterGenerate() {
    if (startTimer) { win.clearTimeout(startTimer); startTimer = null; }
    var deadline = Date.now() + START_WAIT_MS;
    return new Promise(function (resolve) {
      function poll() {
        startTimer = null;
        var programs = simPrograms();
        var ready = programs.some(function (p) { return /G0*1\b/.test(p.text); });
        if (ready) {
          if (state.get('activeCenterTab') !== 'sim') {
            actions.call('switchCenterTab', 'sim', { noCompile: true });
          }
          initOrUpdateSimulator().then(function (ok) {
            if (ok) { simPlay(); }
            resolve(!!ok);
          });
          return;
        }
        if (Date.now() >= deadline) { resolve(false); return; }
        startTimer = win.setTimeout(poll, START_POLL_MS);
      }
      poll();
    });
  }

  // ---- keep-out collisions --------------------------------------------------

  function normalizedCollisions() {
    var h = helpers();
    if (h.normalizeKeepOutCollisions) { return h.normalizeKeepOutCollisions(rawCollisions()); }
    return [];
  }

  function overrideKey(kind) { return kind === 'steady_rest' ? 'override_steady_rest_pause' : 'override_chuck_jaw_block'; }

  function applyKeepOutOverride(kind, confirmed) {
    if (!confirmed) { return false; }
    var o = state.ensure('keepOutOverrides', function () { return {}; });
    o[overrideKey(kind)] = true;
    actions.call('compileCurrentGCode');
    return true;
  }

  // The banner's override button: its card's confirmation box must be ticked.
  function overrideFromBanner(kind, button) {
    var card = button && button.closest ? button.closest('.sim-keepout-card') : null;
    var box = card ? card.querySelector('.sim-keepout-confirm input[type="checkbox"]') : null;
    return applyKeepOutOverride(kind, !!(box && box.checked));
  }

  function syncOverrideButton(box) {
    var card = box && box.closest ? box.closest('.sim-keepout-card') : null;
    var button = card ? card.querySelector('.sim-keepout-override') : null;
    if (button) { button.disabled = !box.checked; }
  }

  function el(tag, cls, text) {
    var e = doc.createElement(tag);
    if (cls) { e.className = cls; }
    if (text !== undefined) { e.textContent = text; }
    return e;
  }

  function buildBanner(c, index) {
    var h = helpers();
    var card = el('div', 'sim-keepout-card sim-keepout-' + c.severity);
    card.setAttribute('data-collision-kind', c.kind);
    var title = c.kind === 'steady_rest' ? 'Steady Rest Keep-Out' : 'Chuck Jaw Keep-Out';
    card.appendChild(el('strong', 'sim-keepout-title', (c.severity === 'error' ? '⛔ ' : '⚠️ ') + title + (c.blocked ? ' (blocked)' : c.m0PauseInjected ? ' (M0 pause added)' : '')));
    if (c.message) { card.appendChild(el('p', 'sim-keepout-message', c.message)); }
    var list = el('ul', 'sim-keepout-suggestions');
    var sugg = h.collisionSuggestions ? h.collisionSuggestions(c, units()) : [];
    sugg.forEach(function (s) {
      var li = el('li', '', s.text);
      if (s.action === 'split_stick') {
        var btn = el('button', 'sim-keepout-split', 'Split');
        btn.type = 'button';
        btn.setAttribute('data-action', 'requestChuckSplit');
        btn.setAttribute('data-margin-mm', String(s.marginMm || 0));
        li.appendChild(doc.createTextNode(' '));
        li.appendChild(btn);
      }
      list.appendChild(li);
    });
    card.appendChild(list);
    var id = 'sim-keepout-confirm-' + index;
    var label = el('label', 'sim-keepout-confirm');
    var box = el('input');
    box.type = 'checkbox';
    box.id = id;
    box.setAttribute('data-action-change', 'syncKeepOutOverrideButton');
    label.appendChild(box);
    label.appendChild(doc.createTextNode(' I have checked the workholding; cut anyway'));
    var override = el('button', 'sim-keepout-override', 'Override & Recompile');
    override.type = 'button';
    override.disabled = true;
    override.setAttribute('data-action', 'applyKeepOutOverride');
    card.appendChild(label);
    card.appendChild(override);
    return card;
  }

  // Resolves to the number of collisions shown.
  function syncKeepOutCollisionBanners() {
    return loadHelpers().then(function (mod) {
      helperModule = mod;
      return showKeepOutBanners();
    }).catch(function (err) {
      capture(err, 'sim.syncKeepOutCollisionBanners');
      return 0;
    });
  }

  function showKeepOutBanners() {
    var collisions = normalizedCollisions();
    var alert = byId('sim-keepout-alert');
    if (alert) {
      while (alert.firstChild) { alert.removeChild(alert.firstChild); }
      collisions.forEach(function (c, i) { alert.appendChild(buildBanner(c, i)); });
      alert.hidden = collisions.length === 0;
    }
    var paneBanner = byId('gcode-keepout-collision-banner');
    if (paneBanner) {
      paneBanner.setAttribute('data-keepout-blocked', collisions.some(function (c) { return c.blocked; }) ? 'true' : 'false');
    }
    var sim = state.get('cncSimulator');
    if (sim && !sim.disposed && typeof sim.setKeepOut === 'function') {
      sim.setKeepOut({ zones: rollerZones(), collisions: collisions, chuckDeadZoneMm: numberOr(state.get('chuckJawDeadZoneMm'), 0) });
    }
    return collisions.length;
  }

  // Shows the first collision in the simulation: its cut, seen from the torch.
  function focusKeepOutCollision() {
    if (state.get('activeCenterTab') !== 'sim') {
      actions.call('switchCenterTab', 'sim', { noCompile: true });
    }
    return initOrUpdateSimulator().then(function () {
      return withSim(function (s) {
        var first = normalizedCollisions()[0];
        var span = first && (first.overlap || first.zone);
        if (span) {
          var t = null;
          for (var i = 0; i < s.segments.length; i++) {
            var seg = s.segments[i];
            var x = (seg.startX + seg.endX) / 2;
            if (seg.isCut && x >= span.startMm && x <= span.endMm) {
              t = (s.timeline.starts[i] + s.timeline.starts[i + 1]) / 2;
              break;
            }
          }
          if (t !== null) { s.pause(); s.seekTime(t); }
        }
        simSetCamera('torch');
        return !!span;
      });
    });
  }

  // ---- wiring ---------------------------------------------------------------

  function onUnitsChanged() {
    var sim = state.get('cncSimulator');
    if (sim && !sim.disposed) {
      sim.setUnits(units());
      if (sim.lastSummary) { setTotals(sim.lastSummary); }
    }
  }

  function wireControls() {
    var scrub = byId('sim-scrubber');
    if (scrub && scrub.getAttribute('data-wired') !== 'true') {
      scrub.setAttribute('data-wired', 'true');
      scrub.addEventListener('input', function () {
        scrubbing = true;
        simSeek(scrub.value);
      });
      scrub.addEventListener('change', function () {
        scrubbing = false;
        simSeek(scrub.value);
      });
    }
    var wrap = byId('sim-canvas-wrap');
    if (wrap && win.ResizeObserver && wrap.getAttribute('data-wired') !== 'true') {
      wrap.setAttribute('data-wired', 'true');
      new win.ResizeObserver(function () {
        var sim = state.get('cncSimulator');
        if (sim && !sim.disposed && sim.canvas === byId('sim-canvas')) { sim.resize(); }
      }).observe(wrap);
    }
  }

  // htmx requests name their target; a script's htmx.swap only fires the
  // event on what it swapped in.
  function onAfterSwap(evt) {
    var target = (evt && evt.detail && evt.detail.target) || (evt && evt.target);
    if (!target || target.nodeType !== 1) { return; }
    if (target.id === 'gcode-pane' || (target.closest && target.closest('#gcode-pane'))) {
      syncKeepOutCollisionBanners();
      if (state.get('activeCenterTab') === 'sim') { initOrUpdateSimulator(); }
    } else if (target.id === 'pack-panel-container' || (target.closest && target.closest('#pack-panel-container'))) {
      syncKeepOutCollisionBanners();
    }
  }

  var api = {
    simPrograms: simPrograms,
    simStock: simStock,
    rollerZones: rollerZones,
    ensureGeometryModule: ensureGeometryModule,
    applyKeepOutOverride: applyKeepOutOverride,
    onAfterSwap: onAfterSwap,
    onUnitsChanged: onUnitsChanged,
    SPEEDS: SPEEDS
  };

  win.SpindrakeSessionSim = api;

  // What the simulation view's and the keep-out banners' controls name
  // (session_sim_view.html, the banners built above).
  actions.register('simTogglePlay', simTogglePlay, []);
  actions.register('simReset', simReset, []);
  actions.register('simStep', simStep, ['step']);
  actions.register('simSetSpeed', simSetSpeed, ['@value']);
  actions.register('simSetFastRapids', simSetFastRapids, ['@checked']);
  actions.register('simSetCamera', simSetCamera, ['simCamera']);
  actions.register('simSetTorchInput', simSetTorchInput, ['@el']);
  actions.register('simPrevStick', simPrevStick, []);
  actions.register('simNextStick', simNextStick, []);
  actions.register('focusKeepOutCollision', focusKeepOutCollision, []);
  actions.register('applyKeepOutOverride', overrideFromBanner, ['collisionKind', '@el']);
  actions.register('syncKeepOutOverrideButton', syncOverrideButton, ['@el']);
  // Called by other scripts with their own arguments.
  actions.register('initOrUpdateSimulator', initOrUpdateSimulator);
  actions.register('startSimAfterGenerate', startSimAfterGenerate);
  actions.register('syncKeepOutCollisionBanners', syncKeepOutCollisionBanners);
  actions.register('simPlay', simPlay);
  actions.register('simPause', simPause);
  actions.register('simSeek', simSeek);
  actions.register('simSelectStick', simSelectStick);
  actions.expose(['initOrUpdateSimulator', 'startSimAfterGenerate', 'syncKeepOutCollisionBanners', 'focusKeepOutCollision',
    'simTogglePlay', 'simPlay', 'simPause', 'simReset', 'simStep', 'simSeek', 'simSetSpeed', 'simSetFastRapids',
    'simSetCamera', 'simSelectStick', 'simSetTorchInput', 'simPrevStick', 'simNextStick']);

  if (doc && !state.get('sessionSimListeners')) {
    state.set('sessionSimListeners', true);
    // The page's scripts run again with every session page swapped in; the
    // listeners go to the newest.
    doc.addEventListener('htmx:afterSwap', function (e) {
      try { win.SpindrakeSessionSim.onAfterSwap(e); } catch (err) { capture(err, 'sim.afterSwap'); }
    });
    win.addEventListener('spindrake:units-changed', function () {
      try { win.SpindrakeSessionSim.onUnitsChanged(); } catch (err) { capture(err, 'sim.unitsChanged'); }
    });
  }
  try {
    // A simulator of a page that was swapped out stops with it.
    var old = state.get('cncSimulator');
    if (old && old.canvas !== byId('sim-canvas')) {
      state.set('cncSimulator', null);
      old.dispose();
    }
    wireControls();
    // A program or pack that came with the page shows its banners.
    if (byId('gcode-keepout-collisions-data') || byId('pack-keepout-summary-data')) { syncKeepOutCollisionBanners(); }
  } catch (err) { capture(err, 'sim.start'); }
  return api;
});
