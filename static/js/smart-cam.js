// SpindrakeSmartCAM: the Smart CAM card of the session page. It reads the
// engine's plan for the active part, switches the planning mode, sends the
// measured material and shop inputs, and shows what the plan changes: cut
// telemetry, a chip per row of the features table, the safety strip of the
// G-code pane, and the plan handed to the 3D diff overlay. One request is
// in flight per scope (the part card, the pack card): a newer one aborts
// the older, and a reply whose plan revision is older than the one shown
// is dropped.
//
// Written as page-core.js describes: the session's values from
// Spindrake.state, controls dispatched by name (every Smart CAM action's name
// has "SmartCam" in it), requests through the error hook. Loaded as a plain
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
  var page = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var errorHook = win.Spindrake.errorHook;
  var GCODE_REFRESH_DELAY_MS = 150;
  var HEEL_WARNING_MM = 0.1;
  var DELTA_EPSILON_MM = 0.0001;
  var DEFAULT_BEVEL_CAP = '70.0';

  var CLASS_LABELS = {
    unknown: 'Cut Feature',
    squareButt: 'Square Butt',
    obliqueMiter: 'Oblique Miter',
    compoundMiter: 'Compound Miter',
    multiPlaneCope: 'Multi-Plane Cope',
    tubeSaddleCope: 'Tube Saddle Cope',
    boxCopeWrap: 'Box Cope Wrap',
    openSectionCoping: 'Open-Section Coping',
    foldMiterNotch: 'Fold Miter Notch',
    bendReliefSlot: 'Bend Relief Slot',
    gussetSlot: 'Gusset Slot',
    boltHole: 'Bolt Hole',
    clearanceSlot: 'Clearance Slot',
    passingTubeBore: 'Passing Tube Bore',
    structuralCutout: 'Structural Cutout',
    plugWeldSlot: 'Plug Weld Slot',
    receiverSlot: 'Receiver Slot',
    matingTab: 'Mating Tab',
    flatOuterProfile: 'Flat Outer Profile'
  };

  var ROLE_LABELS = {
    symmetricPair: 'Symmetric Pair',
    maleBranch: 'Male Branch',
    femaleReceiver: 'Female Receiver',
    slipFitConcentric: 'Slip-Fit Concentric',
    freeNonMating: ''
  };

  var MODE_BUTTONS = [
    ['smart-cam-mode-off', 'off'],
    ['smart-cam-mode-preview', 'advisoryOnly'],
    ['smart-cam-mode-auto', 'active']
  ];

  var THIN_LIGAMENT_REASONS = ['user_override_thin_ligament', 'consumable_too_wide_for_slot'];

  // ---- errors and small helpers --------------------------------------------

  function capture(err, action, extra) {
    var sink = win.SpindrakeErrors;
    if (!extra || !sink) {
      win.Spindrake.capture(err, 'smartCAM.' + action);
      return;
    }
    var ctx = { action: 'smartCAM.' + action, kind: 'caught_error' };
    Object.keys(extra).forEach(function (k) { ctx[k] = extra[k]; });
    sink.capture(err, ctx);
  }

  function byId(id) { return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null; }

  function attr(el, name) {
    var v = el && typeof el.getAttribute === 'function' ? el.getAttribute(name) : null;
    return v === null || v === undefined ? '' : String(v);
  }

  function str(v) { return v === null || v === undefined ? '' : String(v); }

  function isNum(v) { return typeof v === 'number' && isFinite(v); }

  function firstText() {
    for (var i = 0; i < arguments.length; i++) {
      var s = str(arguments[i]).trim();
      if (s) { return s; }
    }
    return '';
  }

  function setText(el, text) { if (el) { el.textContent = str(text); } }

  function toggleClass(el, name, on) {
    if (el && el.classList) { el.classList[on ? 'add' : 'remove'](name); }
  }

  // Builds an element; children are elements or text (never markup).
  function el(tag, props, children) {
    var node = doc.createElement(tag);
    var p = props || {};
    Object.keys(p).forEach(function (k) {
      var v = p[k];
      if (v === undefined || v === null || v === false) { return; }
      if (k === 'className') { node.className = v; } else if (k === 'text') { node.textContent = str(v); } else { node.setAttribute(k, v === true ? '' : String(v)); }
    });
    (children || []).forEach(function (c) {
      if (c === null || c === undefined || c === false) { return; }
      node.appendChild(typeof c === 'object' ? c : doc.createTextNode(String(c)));
    });
    return node;
  }

  function clear(node) {
    while (node && node.firstChild) { node.removeChild(node.firstChild); }
  }

  function fixed1(v) { return (Math.round(Number(v) * 10) / 10).toFixed(1); }

  function signed1(v) { return (v > 0 ? '+' : '') + fixed1(v); }

  // ---- words ----------------------------------------------------------------

  // "boltHoleRecipe" -> "Bolt Hole Recipe", "center_spot" -> "Center Spot".
  function humanizeKey(value) {
    var s = str(value).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').trim();
    if (!s) { return ''; }
    return s.split(/\s+/).map(function (w) { return w.charAt(0).toUpperCase() + w.slice(1); }).join(' ');
  }

  function semanticClassLabel(value) {
    var v = str(value).trim();
    if (!v) { return CLASS_LABELS.unknown; }
    return Object.prototype.hasOwnProperty.call(CLASS_LABELS, v) ? CLASS_LABELS[v] : humanizeKey(v);
  }

  function matingRoleLabel(value) {
    var v = str(value).trim();
    if (!v) { return ''; }
    return Object.prototype.hasOwnProperty.call(ROLE_LABELS, v) ? ROLE_LABELS[v] : humanizeKey(v);
  }

  function featureTitle(feature) {
    var role = matingRoleLabel(feature && feature.matingRole);
    return semanticClassLabel(feature && feature.semanticClass) + (role ? ' / ' + role : '');
  }

  function decisionText(d) {
    return firstText(d && d.shopMessage, humanizeKey(d && d.kind), d && d.reasonCode);
  }

  function planMode(plan) {
    if (!plan || typeof plan !== 'object') { return 'off'; }
    return firstText(plan.executionMode, plan.settings && plan.settings.executionMode) || 'off';
  }

  // ---- plan reading -----------------------------------------------------------

  function isChuckDecision(d) {
    if (!d || typeof d !== 'object') { return false; }
    var kind = str(d.kind);
    var reason = str(d.reasonCode).toLowerCase();
    return kind === 'chuckKeepOut' || kind === 'flipAndRechuckRequired' ||
      reason === 'requires_flip_and_rechuck' || reason === 'rechuck_split_no_feature_clear_gap' ||
      reason.indexOf('chuck_') === 0 || reason.indexOf('rechuck_') === 0;
  }

  function list(v) { return Array.isArray(v) ? v.filter(function (x) { return x && typeof x === 'object'; }) : []; }

  // A feature's decisions: by its id, or by its index when a decision has no
  // id; chuck decisions are not the feature's own.
  function featureDecisions(decisions, feature) {
    var fid = str(feature && feature.featureID);
    return list(decisions).filter(function (d) {
      if (isChuckDecision(d)) { return false; }
      var did = str(d.featureID);
      if (did) { return did === fid; }
      return isNum(d.featureIndex) && d.featureIndex === feature.featureIndex;
    });
  }

  function severityOf(d) { return str(d && d.severity).toLowerCase(); }

  function hasInterference(feature) {
    return list(feature && feature.jointContexts).some(function (j) { return j.gapClassification === 'interference'; });
  }

  function heelOf(feature) {
    var h = Number(feature && feature.cappedResidualHeelMm);
    return isFinite(h) && h > HEEL_WARNING_MM ? h : 0;
  }

  function mateName(j, fallback) {
    return firstText(j && j.matingCadProductName, j && j.matingPartName) || fallback;
  }

  function isPackPlan(plan) {
    return !!plan && ((Array.isArray(plan.sticks) && plan.sticks.length > 0) || (plan.scope && plan.scope.mode === 'pack'));
  }

  // ---- page context -------------------------------------------------------------

  var state = {
    processId: '',
    solidId: '',
    lastRevision: -1,
    lastPlan: null,
    lastWarnings: [],
    abort: null,
    initialised: false
  };

  function sessionSolids() {
    var cfg = page.get('sessionCfg') || {};
    var solids = page.get('sessionSolids') || cfg.sessionSolids;
    return Array.isArray(solids) ? solids : [];
  }

  function resolveContext() {
    var panel = byId('smart-cam-panel');
    var cfg = page.get('sessionCfg') || {};
    var pid = firstText(attr(panel, 'data-process-id'), page.processId(), state.processId);
    var cfgSolid = cfg.activeSolid && cfg.activeSolid.id;
    var sid = pid !== state.processId
      ? firstText(attr(panel, 'data-solid-id'), page.get('activeSolidId'), cfgSolid)
      : firstText(page.get('activeSolidId'), attr(panel, 'data-solid-id'), cfgSolid, state.solidId);
    if (pid !== state.processId || sid !== state.solidId) {
      state.lastRevision = -1;
      state.lastPlan = null;
      state.lastWarnings = [];
    }
    state.processId = pid;
    state.solidId = sid;
    return { processId: pid, solidId: sid };
  }

  // Who the top-level warnings of a part plan belong to.
  function activePart(plan) {
    var scope = (plan && plan.scope) || {};
    var sid = firstText(scope.solidID, plan && plan.solidID, state.solidId);
    var name = firstText(scope.partName, plan && plan.partName);
    if (!name && sid) {
      var solids = sessionSolids();
      for (var i = 0; i < solids.length; i++) {
        var s = solids[i];
        if (s && str(s.id) === sid) {
          name = str(s.name).trim();
          if (!name) {
            try { name = str(actions.call('resolveSolidHumanName', s, i)).trim(); } catch (err) { capture(err, 'resolveSolidHumanName'); }
          }
          break;
        }
      }
    }
    if (!name && doc && typeof doc.querySelector === 'function') {
      var picked = doc.querySelector('.solid-item.is-selected .part-name');
      name = picked ? str(picked.textContent).trim() : '';
      if (!name) {
        var search = byId('solid-search-input');
        name = search ? str(search.value || search.textContent).replace(/^\s*Part\s*\d+\s*:\s*/i, '').trim() : '';
      }
    }
    return { solidID: sid, partName: name || sid || 'Active Part' };
  }

  // ---- safety warnings ------------------------------------------------------------

  function warningsOfContext(out, ctx, decisions, features) {
    var feats = list(features);
    var covered = {};
    function featureOf(d) {
      var did = str(d.featureID);
      for (var i = 0; i < feats.length; i++) {
        if (did ? str(feats[i].featureID) === did : (isNum(d.featureIndex) && feats[i].featureIndex === d.featureIndex)) { return feats[i]; }
      }
      return null;
    }
    function key(fid, index) { return fid ? 'id:' + fid : 'index:' + index; }
    function push(fid, index, severity, base, message) {
      out.push({
        featureID: fid, featureIndex: isNum(index) ? index : null, severity: severity,
        label: (ctx.prefix ? ctx.prefix + ' ' : '') + base, message: str(message).trim(),
        solidID: ctx.solidID, partName: ctx.partName, stickIndex: ctx.stickIndex, partIndex: ctx.partIndex
      });
    }
    list(decisions).forEach(function (d) {
      if (isChuckDecision(d)) { return; }
      var f = featureOf(d);
      var sev = severityOf(d);
      var reason = str(d.reasonCode);
      var centreSpot = d.kind === 'boltHoleRecipe' && ((f && f.holeRecipe === 'centerSpotDowngrade') || reason === 'center_spot_downgrade');
      if (centreSpot) { covered[key(str(d.featureID) || (f && str(f.featureID)), isNum(d.featureIndex) ? d.featureIndex : f && f.featureIndex)] = true; }
      if (sev !== 'warning' && sev !== 'blocked' && !centreSpot && THIN_LIGAMENT_REASONS.indexOf(reason) < 0) { return; }
      push(str(d.featureID), d.featureIndex, sev === 'blocked' ? 'blocked' : 'warning', sev === 'blocked' ? 'Blocked' : 'Check', decisionText(d));
    });
    feats.forEach(function (f) {
      var fid = str(f.featureID);
      list(f.jointContexts).forEach(function (j) {
        if (j.gapClassification !== 'interference') { return; }
        var angle = isNum(j.angleDeg) ? ' (' + fixed1(j.angleDeg) + ' deg)' : '';
        push(fid, f.featureIndex, 'blocked', 'Interference',
          'Assembly interference with ' + mateName(j, 'Mating part') + angle + '. Review fitup before cutting.');
      });
      if (f.holeRecipe === 'centerSpotDowngrade' && !covered[key(fid, f.featureIndex)]) {
        push(fid, f.featureIndex, 'warning', 'Check', 'Hole downgraded to center-spot mark due to minimum cut diameter.');
      }
      var heel = heelOf(f);
      if (heel) {
        push(fid, f.featureIndex, 'warning', 'Flap-Disc', 'Flap-disc heel: ' + fixed1(heel) + ' mm remains after bevel cap.');
      }
    });
  }

  // The plan's safety and fit-up warnings, in plan order; `options` may name
  // the active part ({ solidID, partName }) instead of the page.
  function buildSafetyWarnings(plan, options) {
    if (!plan || typeof plan !== 'object') { return []; }
    var out = [];
    var pack = isPackPlan(plan);
    var who = pack ? { solidID: '', partName: 'Pack Overview' } : ((options && options.part) || activePart(plan));
    warningsOfContext(out, { prefix: '', solidID: who.solidID, partName: who.partName, stickIndex: null, partIndex: null }, plan.decisions, plan.features);
    list(plan.sticks).forEach(function (stick, si) {
      var stickIndex = isNum(stick.stickIndex) ? stick.stickIndex : si;
      var stickPrefix = 'Stick ' + (stickIndex + 1);
      warningsOfContext(out, { prefix: stickPrefix, solidID: '', partName: '', stickIndex: stickIndex, partIndex: null }, stick.commonLineDecisions, []);
      list(stick.parts).forEach(function (part, pi) {
        var partIndex = isNum(part.partIndex) ? part.partIndex : pi;
        var name = firstText(part.partName, part.solidID) || 'Part ' + (partIndex + 1);
        warningsOfContext(out, {
          prefix: stickPrefix + ' ' + name, solidID: str(part.solidID), partName: str(part.partName),
          stickIndex: stickIndex, partIndex: partIndex
        }, part.decisions, part.features);
      });
    });
    var seen = {};
    return out.filter(function (w) {
      if (!w.message) { return false; }
      var k = [w.stickIndex, w.partIndex, w.solidID, w.featureID, w.message].join('\u0001');
      if (seen[k]) { return false; }
      seen[k] = true;
      return true;
    });
  }

  // ---- shop inputs ------------------------------------------------------------------

  function numberOf(v) {
    var s = str(v).trim();
    if (!s) { return NaN; }
    var n = Number(s);
    return isFinite(n) ? n : NaN;
  }

  // The body of a shop-input change from the controls: each entry of
  // `controls` is an element-like {value, checked}, a list of them for the
  // face checkboxes, or missing (its key is then left out).
  function buildShopInputsBody(controls) {
    var c = controls || {};
    var body = {};
    function has(k) { return c[k] !== undefined && c[k] !== null; }
    if (has('weldIntent')) { body.weldIntent = str(c.weldIntent.value) || null; }
    if (has('gasMix')) { body.gasMix = str(c.gasMix.value) || null; }
    if (has('wall')) {
      var wall = numberOf(c.wall.value);
      body.measuredWallThicknessOverrideMm = wall > 0 ? wall : null;
    }
    if (has('cornerRadius')) {
      var r = numberOf(c.cornerRadius.value);
      body.measuredCornerRadiusMm = r >= 0 && r <= 100 ? r : null;
    }
    if (has('erwSeam')) {
      var seam = numberOf(c.erwSeam.value);
      body.erwSeamAngleDeg = isNaN(seam) ? null : seam;
    }
    if (has('bevelCap')) {
      var cap = numberOf(c.bevelCap.value);
      if (cap > 0 && cap < 89) { body.bevelCapDeg = cap; }
    }
    if (has('rootGap')) {
      var gap = numberOf(c.rootGap.value);
      body.sessionRootGapOverrideMm = gap >= 0 ? gap : null;
    }
    if (has('faces')) {
      var faces = [];
      (Array.isArray(c.faces) ? c.faces : []).forEach(function (box) {
        var n = numberOf(box && box.value);
        if (box && box.checked && n >= 0 && Math.floor(n) === n && faces.indexOf(n) < 0) { faces.push(n); }
      });
      body.cosmeticShowFaces = faces.sort(function (a, b) { return a - b; });
    }
    [['autoZeroBevel', 'enableAutoZeroBevel'], ['centerSpot', 'enableCenterSpotDowngrade'],
      ['smartIHS', 'enableSmartIHSSkip'], ['thermalSkip', 'enableThermalSkipSequence']].forEach(function (pair) {
      if (has(pair[0])) { body[pair[1]] = !!c[pair[0]].checked; }
    });
    return body;
  }

  function shopInputControls() {
    var faces = byId('smart-cam-cosmetic-faces');
    return {
      weldIntent: byId('smart-cam-weld-intent'),
      gasMix: byId('smart-cam-gas-mix'),
      wall: byId('smart-cam-wall-override'),
      cornerRadius: byId('smart-cam-corner-radius'),
      erwSeam: byId('smart-cam-erw-seam-angle'),
      bevelCap: byId('smart-cam-bevel-cap'),
      rootGap: byId('smart-cam-root-gap'),
      faces: faces && faces.querySelectorAll ? Array.prototype.slice.call(faces.querySelectorAll('input[type="checkbox"]')) : null,
      autoZeroBevel: byId('smart-cam-toggle-auto-zero-bevel'),
      centerSpot: byId('smart-cam-toggle-center-spot'),
      smartIHS: byId('smart-cam-toggle-smart-ihs'),
      thermalSkip: byId('smart-cam-toggle-thermal-skip')
    };
  }

  function fillShopInputs(settings) {
    var s = settings || {};
    var c = shopInputControls();
    var focused = doc ? doc.activeElement : null;
    function put(ctrl, value) { if (ctrl && ctrl !== focused) { ctrl.value = value; } }
    function numText(v, ok) { return isNum(v) && ok(v) ? String(v) : ''; }
    put(c.weldIntent, str(s.weldIntent));
    put(c.gasMix, str(s.gasMix));
    put(c.wall, numText(s.measuredWallThicknessOverrideMm, function (v) { return v > 0; }));
    put(c.cornerRadius, numText(s.measuredCornerRadiusMm, function (v) { return v >= 0 && v <= 100; }));
    put(c.erwSeam, numText(s.erwSeamAngleDeg, function () { return true; }));
    put(c.bevelCap, isNum(s.bevelCapDeg) ? String(s.bevelCapDeg) : DEFAULT_BEVEL_CAP);
    put(c.rootGap, numText(s.sessionRootGapOverrideMm, function (v) { return v >= 0; }));
    var faces = Array.isArray(s.cosmeticShowFaces) ? s.cosmeticShowFaces.map(Number) : [];
    (c.faces || []).forEach(function (box) {
      if (box !== focused) { box.checked = faces.indexOf(Number(box.value)) >= 0; }
    });
    [['autoZeroBevel', 'enableAutoZeroBevel'], ['centerSpot', 'enableCenterSpotDowngrade'],
      ['smartIHS', 'enableSmartIHSSkip'], ['thermalSkip', 'enableThermalSkipSequence']].forEach(function (pair) {
      var box = c[pair[0]];
      if (box && box !== focused) { box.checked = s[pair[1]] !== false; }
    });
  }

  // ---- requests -----------------------------------------------------------------------

  // The part card's scope; the pack card registers its own.
  var partScope = {
    key: 'part',
    statusId: 'smart-cam-status-text',
    bannerId: 'smart-cam-error-banner',
    bannerTextId: 'smart-cam-error-text',
    abort: null,
    render: function (plan) { return renderPlan(plan); }
  };

  function showBanner(scope, message) {
    var banner = byId(scope.bannerId);
    setText(byId(scope.bannerTextId), message);
    if (banner) { banner.hidden = !message; }
  }

  function setStatus(scope, text) { setText(byId(scope.statusId), text); }

  function isAbortError(err, controller) {
    return (err && (err.name === 'AbortError' || err.code === 20)) || !!(controller && controller.signal && controller.signal.aborted);
  }

  // The engine's message of a JSON refusal; its status otherwise.
  function replyMessage(text, status) {
    var body = null;
    try { body = JSON.parse(text); } catch (e) { body = null; }
    var m = body && typeof body === 'object' ? firstText(body.message, body.error) : '';
    return m || 'HTTP ' + status;
  }

  function refreshGCode(scope) {
    try {
      actions.call('scheduleCompileCurrentGCode', GCODE_REFRESH_DELAY_MS);
    } catch (err) {
      showBanner(scope, 'Could not refresh G-code preview: ' + ((err && err.message) || String(err)));
      capture(err, 'refreshGCode');
    }
  }

  // One request of a scope: aborts the scope's unfinished one (the same
  // read still under way is answered by that one), shows "Updating...",
  // renders a successful reply. Resolves to what happened:
  // { applied, aborted, error }.
  function scopedRequest(scope, ask) {
    var pending = scope.pending;
    if (scope.abort && pending && pending.token === scope.abort && ask.method === 'GET' && pending.method === 'GET' && pending.url === ask.url) {
      return pending.promise;
    }
    if (scope.abort) {
      try { scope.abort.abort(); } catch (e) { /* already finished */ }
    }
    var controller = typeof win.AbortController === 'function' ? new win.AbortController() : null;
    var token = controller || {};
    scope.abort = token;
    setStatus(scope, 'Updating...');
    var headers = { Accept: 'application/json' };
    var init = { method: ask.method, headers: headers, credentials: 'same-origin' };
    if (ask.method !== 'GET') {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(ask.body || {});
    }
    if (controller) { init.signal = controller.signal; }
    function current() { return scope.abort === token; }
    var endpoint = ask.url.split('?')[0];
    var sent;
    try { sent = Promise.resolve(win.fetch(ask.url, init)); } catch (err) { sent = Promise.reject(err); }
    var done = sent.then(function (res) {
      errorHook.showConnectionLost(false);
      return res.text().then(function (text) { return { res: res, text: text }; });
    }, function (err) {
      // No answer at all: the application has stopped.
      if (!isAbortError(err, controller)) { errorHook.showConnectionLost(true); }
      throw err;
    }).then(function (r) {
      if (!current()) { return { applied: false, aborted: true }; }
      scope.abort = null;
      if (!r.res.ok) {
        var message = replyMessage(r.text, r.res.status);
        showBanner(scope, 'Smart CAM error: ' + message);
        setStatus(scope, '');
        capture(message, ask.action, { kind: 'http_error', status: r.res.status, endpoint: endpoint, process_id: state.processId });
        return { applied: false, error: message };
      }
      var plan = JSON.parse(r.text);
      setStatus(scope, '');
      var applied = !!scope.render(plan);
      if (applied && ask.refreshGCode) { refreshGCode(scope); }
      return { applied: applied };
    }).catch(function (err) {
      if (isAbortError(err, controller) || !current()) { return { applied: false, aborted: true }; }
      scope.abort = null;
      setStatus(scope, '');
      showBanner(scope, (err && err.message) || scope.networkMessage || 'Network error loading Smart CAM.');
      capture(err, ask.action);
      return { applied: false, error: (err && err.message) || String(err) };
    });
    scope.pending = { token: token, method: ask.method, url: ask.url, promise: done };
    return done;
  }

  function sessionPath(pid, suffix) { return '/api/sessions/' + encodeURIComponent(pid) + '/smart-cam' + (suffix || ''); }

  // A request built by `build` ({method, url, body, refreshGCode}); a throw
  // while building shows `failMessage`.
  function run(action, failMessage, build) {
    try {
      var ctx = resolveContext();
      if (!ctx.processId) { return Promise.resolve({ applied: false }); }
      var ask = build(ctx);
      ask.action = action;
      return scopedRequest(partScope, ask);
    } catch (err) {
      showBanner(partScope, (err && err.message) || failMessage);
      capture(err, action);
      return Promise.resolve({ applied: false, error: (err && err.message) || failMessage });
    }
  }

  function withSolid(body, ctx) {
    if (ctx.solidId) { body.solidID = ctx.solidId; }
    return body;
  }

  function loadPlan(solid) {
    return run('loadPlan', 'Failed to initialize Smart CAM.', function (ctx) {
      var sid = firstText(solid, ctx.solidId);
      return { method: 'GET', url: sessionPath(ctx.processId) + (sid ? '?solidID=' + encodeURIComponent(sid) : '') };
    });
  }

  function setMode(mode) {
    return run('setMode', 'Failed to update Smart CAM mode.', function (ctx) {
      return { method: 'POST', url: sessionPath(ctx.processId, '/settings'), refreshGCode: true,
        body: withSolid({ executionMode: mode, mode: 'single' }, ctx) };
    });
  }

  // What the browser finds wrong with the typed numbers ("Max Bevel Angle
  // (°): Value must be less than or equal to 85."); such a value is not sent.
  function invalidInputsNote() {
    var c = shopInputControls();
    var notes = [];
    ['wall', 'cornerRadius', 'erwSeam', 'bevelCap', 'rootGap'].forEach(function (k) {
      var input = c[k];
      if (!input || !input.validity || input.validity.valid) { return; }
      var label = input.closest ? input.closest('label') : null;
      var first = label ? label.firstChild : null;
      var name = first && first.nodeType === 3 ? str(first.textContent).trim() : input.id;
      notes.push(name + ': ' + (input.validationMessage || 'value out of range.'));
    });
    return notes.length ? notes.join(' ') + ' The plan keeps its value.' : '';
  }

  function onShopInputChange() {
    var note = '';
    try { note = invalidInputsNote(); } catch (err) { capture(err, 'invalidInputsNote'); }
    return run('onShopInputChange', 'Failed to apply Smart CAM shop inputs.', function (ctx) {
      return { method: 'POST', url: sessionPath(ctx.processId, '/settings'), refreshGCode: true,
        body: withSolid(buildShopInputsBody(shopInputControls()), ctx) };
    }).then(function (r) {
      if (note && r && r.applied) { showBanner(partScope, note); }
      return r;
    });
  }

  function confirmSuggestion(featureID, semanticClass) {
    return run('confirmSuggestion', 'Failed to apply feature override.', function (ctx) {
      return { method: 'POST', url: sessionPath(ctx.processId, '/override'), refreshGCode: true,
        body: withSolid({ featureID: str(featureID), confirmSemanticClass: str(semanticClass) }, ctx) };
    });
  }

  function toggleRevertToRawCAD(featureID, revert) {
    return run('toggleRevertToRawCAD', 'Failed to apply feature override.', function (ctx) {
      return { method: 'POST', url: sessionPath(ctx.processId, '/override'), refreshGCode: true,
        body: withSolid({ featureID: str(featureID), revertToRawCAD: !!revert }, ctx) };
    });
  }

  // ---- rendering ------------------------------------------------------------------------

  function setModeButtons(ids, mode) {
    ids.forEach(function (pair) {
      var b = byId(pair[0]);
      if (!b) { return; }
      var on = pair[1] === mode;
      toggleClass(b, 'is-active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
  }

  function renderTelemetry(prefix, t) {
    var tel = t || {};
    function count(v) { return isNum(v) ? String(Math.round(v)) : '—'; }
    function secs(v) { return isNum(v) ? fixed1(v) + 's' : '—'; }
    setText(byId(prefix + '-pierces'), count(tel.totalPierces));
    setText(byId(prefix + '-ihs-skip'), count(tel.skippedIHSCount));
    setText(byId(prefix + '-cut-time'), secs(tel.estimatedCutTimeSec));
    setText(byId(prefix + '-rapid-time'), secs(tel.estimatedRapidTimeSec));
  }

  function isPackTabActive() {
    var btn = byId('tab-btn-pack');
    if (btn && btn.classList) { return btn.classList.contains('active'); }
    var own = byId('center-tab-pack');
    if (own && own.classList) { return own.classList.contains('is-active'); }
    var box = byId('pack-panel-container');
    if (box && typeof box.getClientRects === 'function' && box.isConnected !== false) {
      return box.getClientRects().length > 0;
    }
    try {
      return !!win.sessionStorage && win.sessionStorage.getItem('activeCenterTab_' + state.processId) === 'pack';
    } catch (e) {
      return false;
    }
  }

  function isSimTabActive() {
    var own = byId('center-tab-sim');
    return !!(own && own.classList && own.classList.contains('is-active'));
  }

  function overlay() { return win.SpindrakeSmartCAMViewer; }

  function handToOverlay(plan) {
    var v = overlay();
    if (!v || typeof v.updateOverlay !== 'function') { return; }
    try { v.updateOverlay(plan); } catch (err) { capture(err, 'updateOverlay'); }
  }

  // The plan of the active part; a plan older than the one shown is dropped.
  function renderPlan(plan) {
    if (!plan || typeof plan !== 'object') { return false; }
    var rev = plan.planRevision;
    if (isNum(rev) && rev < state.lastRevision) { return false; }
    if (isNum(rev)) { state.lastRevision = rev; }
    state.lastPlan = plan;
    page.set('smartCAMPlan', plan);
    showBanner(partScope, '');
    var mode = planMode(plan);
    setModeButtons(MODE_BUTTONS, mode);
    renderTelemetry('smart-cam-stat', plan.telemetry);
    if (plan.settings && typeof plan.settings === 'object') { fillShopInputs(plan.settings); }
    state.lastWarnings = buildSafetyWarnings(plan);
    syncSafetyStrip();
    renderFeatureBadges(plan);
    if (!isPackTabActive()) { handToOverlay(plan); }
    notify('plan');
    return true;
  }

  function warningsFor(plan) {
    return plan === state.lastPlan ? state.lastWarnings : buildSafetyWarnings(plan);
  }

  function getActiveWarnings() {
    var packPlan = page.get('smartCAMPackPlan');
    if (isPackTabActive() && packPlan) { return buildSafetyWarnings(packPlan); }
    return state.lastWarnings.slice();
  }

  function renderSafetyStrip(warnings) {
    var pane = byId('gcode-pane');
    var wrap = pane && pane.querySelector ? pane.querySelector('.gcode-ide-wrap') : null;
    var strip = byId('gcode-smart-cam-safety-strip');
    if (!wrap) {
      if (strip && strip.parentNode) { strip.parentNode.removeChild(strip); }
      return null;
    }
    var ws = Array.isArray(warnings) ? warnings : [];
    if (!strip || strip.parentNode !== wrap) {
      if (strip && strip.parentNode) { strip.parentNode.removeChild(strip); }
      strip = el('div', { id: 'gcode-smart-cam-safety-strip', className: 'smart-cam-safety-strip smart-cam-safety-strip-compact', role: 'alert' }, [
        el('span', { className: 'smart-cam-safety-heading', text: 'Safety & Fitup Warnings' }),
        el('span', { id: 'gcode-smart-cam-safety-count', className: 'badge badge-amber', text: '0' }),
        el('button', { type: 'button', className: 'smart-cam-info-btn', title: 'Show the warnings', 'aria-label': 'Show the safety and fitup warnings', 'data-action': 'openSmartCamWarnings', text: 'ⓘ' })
      ]);
      var header = wrap.querySelector('.gcode-ide-header');
      wrap.insertBefore(strip, header || wrap.firstChild);
    }
    var blocked = ws.some(function (w) { return w.severity === 'blocked'; });
    var badge = byId('gcode-smart-cam-safety-count');
    setText(badge, ws.length);
    if (badge) { badge.className = blocked ? 'badge badge-red' : 'badge badge-amber'; }
    toggleClass(strip, 'has-blocked', blocked);
    strip.hidden = ws.length === 0;
    return strip;
  }

  function syncSafetyStrip() { return renderSafetyStrip(getActiveWarnings()); }

  function planFeatures(plan) { return list(plan && plan.features); }

  function featureHasWarning(feature, decisions) {
    return hasInterference(feature) || heelOf(feature) > 0 || decisions.some(function (d) {
      var s = severityOf(d);
      return s === 'warning' || s === 'blocked';
    });
  }

  function markFeatureRows() {
    var body = byId('features-table-body');
    if (!body || !body.querySelectorAll) { return []; }
    var rows = Array.prototype.slice.call(body.querySelectorAll('tr[id^="row-"]'));
    return rows.map(function (row) {
      var fid = row.id.slice(4);
      row.setAttribute('data-feature-id', fid);
      var slot = byId('smart-cam-slot-' + fid);
      if (!slot) {
        var cell = row.cells && row.cells[2];
        if (!cell) { return null; }
        slot = el('span', { id: 'smart-cam-slot-' + fid });
        cell.appendChild(slot);
      }
      toggleClass(slot, 'smart-cam-feature-slot', true);
      return { id: fid, slot: slot };
    }).filter(Boolean);
  }

  function planIsForActiveSolid(plan) {
    var sid = str(plan && plan.scope && plan.scope.solidID);
    return !sid || !state.solidId || sid === state.solidId;
  }

  function renderFeatureBadges(plan) {
    var slots = markFeatureRows();
    var mode = planMode(plan);
    var off = !plan || mode === 'off' || !planIsForActiveSolid(plan);
    if (off) {
      closePopover();
    }
    var byFeature = {};
    planFeatures(plan).forEach(function (f) { byFeature[str(f.featureID)] = f; });
    slots.forEach(function (s) {
      clear(s.slot);
      toggleClass(s.slot, 'has-warning', false);
      toggleClass(s.slot, 'is-reverted', false);
      var f = byFeature[s.id];
      if (off || !f) {
        s.slot.hidden = true;
        return;
      }
      var decisions = featureDecisions(plan.decisions, f);
      s.slot.hidden = false;
      toggleClass(s.slot, 'has-warning', featureHasWarning(f, decisions));
      toggleClass(s.slot, 'is-reverted', f.revertedToRawCAD === true);
      s.slot.appendChild(el('span', { className: 'smart-cam-chip', text: featureTitle(f) }));
      s.slot.appendChild(el('button', {
        type: 'button', className: 'smart-cam-info-btn', title: 'Smart CAM details', 'aria-label': 'Smart CAM details for this cut',
        'data-action': 'toggleSmartCamFeaturePopover', 'data-feature-id': s.id, text: 'ⓘ'
      }));
    });
  }

  // ---- the feature card (popover and pack dialog) ---------------------------------------------

  function hasAdjustments(feature, decisions, mode) {
    return feature.revertedToRawCAD === true || mode !== 'off' || feature.autoZeroBevelEnabled === true ||
      Number(feature.axialRootGapMm) > 0 || Number(feature.fitupRecessMm) > 0 ||
      Number(feature.receiverSlotExpansionMm) > 0 || decisions.length > 0;
  }

  // The details of one planned cut. `opts.scope` "pack" gives the pack
  // card's actions with its stick, part and solid.
  function buildFeatureCard(feature, decisions, mode, opts) {
    var o = opts || {};
    var f = feature || {};
    var ds = decisions || [];
    var card = el('div', { className: 'smart-cam-feature-card' });
    var chips = el('div', { className: 'smart-cam-chip-row' });
    chips.appendChild(el('span', { className: 'smart-cam-chip', text: semanticClassLabel(f.semanticClass) }));
    var role = matingRoleLabel(f.matingRole);
    if (role) { chips.appendChild(el('span', { className: 'smart-cam-chip', text: role })); }
    list(f.jointContexts).forEach(function (j) {
      var interference = j.gapClassification === 'interference';
      var text = mateName(j, 'Mating part') + (isNum(j.angleDeg) ? ' ' + fixed1(j.angleDeg) + '°' : '');
      chips.appendChild(el('span', { className: 'smart-cam-chip' + (interference ? ' is-warning' : ''), text: (interference ? 'Interference: ' : '') + text }));
    });
    var heel = heelOf(f);
    if (heel) { chips.appendChild(el('span', { className: 'smart-cam-chip is-warning', text: 'Flap-disc heel: ' + fixed1(heel) + ' mm' })); }
    card.appendChild(chips);
    ds.forEach(function (d) {
      var sev = severityOf(d);
      var delta = Number(d.deltaMm);
      var head = (d.advisoryOnly ? 'Preview' : 'Active') + (isFinite(delta) && Math.abs(delta) > DELTA_EPSILON_MM ? ' (' + signed1(delta) + ' mm)' : '');
      card.appendChild(el('div', { className: 'smart-cam-decision' + (sev === 'blocked' ? ' is-blocked' : sev === 'warning' ? ' is-warning' : '') }, [
        el('strong', { text: head + ':' }), ' ' + cleanMessage(decisionText(d))
      ]));
    });
    var actions = el('div', { className: 'smart-cam-actions' });
    var pack = o.scope === 'pack';
    function scoped(props) {
      if (pack) {
        props['data-stick-index'] = str(o.stickIndex);
        props['data-part-index'] = str(o.partIndex);
        props['data-solid-id'] = str(o.solidID);
      }
      return props;
    }
    var first = list(f.suggestions)[0];
    if (first && str(first.suggestedClass)) {
      actions.appendChild(el('button', scoped({
        type: 'button', className: 'smart-cam-action-btn', 'data-action': pack ? 'confirmSmartCamPackSuggestion' : 'confirmSmartCamSuggestion',
        'data-feature-id': str(f.featureID), 'data-suggested-class': str(first.suggestedClass),
        text: 'Confirm: ' + semanticClassLabel(first.suggestedClass)
      })));
    }
    var reverted = f.revertedToRawCAD === true;
    if (hasAdjustments(f, ds, mode)) {
      actions.appendChild(el('button', scoped({
        type: 'button', className: 'smart-cam-action-btn', 'data-action': pack ? 'toggleSmartCamPackRevert' : 'toggleSmartCamRevert',
        'data-feature-id': str(f.featureID), 'data-revert': reverted ? 'false' : 'true',
        text: reverted ? 'Restore Smart CAM' : 'Revert to Raw CAD'
      })));
    } else if (!actions.firstChild) {
      card.appendChild(el('p', { className: 'muted', text: 'No additional Smart CAM adjustments for this cut.' }));
    }
    if (actions.firstChild) { card.appendChild(actions); }
    return card;
  }

  // Long dashes as " - " and runs of blanks as one.
  function cleanMessage(text) {
    return str(text).replace(/\s*[\u2013\u2014]\s*/g, ' - ').replace(/\s+/g, ' ').trim();
  }

  // ---- the feature popover hooks (built by smart-cam-warnings.js) --------------------------------

  function closePopover() {
    var api = win.SpindrakeSmartCAM;
    if (api && typeof api.closeFeaturePopover === 'function') {
      try { api.closeFeaturePopover(); } catch (err) { capture(err, 'closeFeaturePopover'); }
    }
  }

  var listeners = [];
  function notify(what) {
    listeners.forEach(function (fn) {
      try { fn(what); } catch (err) { capture(err, 'notify'); }
    });
  }

  // ---- scrolling to a cut -------------------------------------------------------------------------

  function scrollToFeature(featureID) {
    var row = byId('row-' + str(featureID));
    if (!row) { return false; }
    if (typeof row.scrollIntoView === 'function') { row.scrollIntoView({ block: 'center', behavior: 'smooth' }); }
    toggleClass(row, 'smart-cam-row-flash', true);
    win.setTimeout(function () { toggleClass(row, 'smart-cam-row-flash', false); }, 2200);
    try { actions.call('selectFeature', str(featureID)); } catch (err) { capture(err, 'selectFeature'); }
    return true;
  }

  // ---- document listeners -------------------------------------------------------------------------------

  var outsideClicks = [];
  var resetHooks = [];

  // Called for every click that is no Smart CAM action (dialog backdrops,
  // clicks outside the popover).
  function registerOutsideClick(fn) { outsideClicks.push(fn); }
  function registerResetHooks(hooks) { if (hooks) { resetHooks.push(hooks); } }
  function runResetHooks(kind) {
    resetHooks.forEach(function (h) {
      if (typeof h[kind] === 'function') {
        try { h[kind](); } catch (err) { capture(err, 'reset.' + kind); }
      }
    });
  }

  function isSmartCamAction(target) {
    for (var node = target; node && node.nodeType === 1; node = node.parentNode) {
      if (/SmartCam/.test(attr(node, 'data-action'))) { return true; }
    }
    return false;
  }

  function onDocumentClick(ev) {
    if (isSmartCamAction(ev.target)) { return; }
    outsideClicks.forEach(function (fn) { fn(ev); });
  }

  function guarded(name, fn) {
    return function (ev) {
      try { fn(ev); } catch (err) { capture(err, name); }
    };
  }

  var lastSwap = null;
  function onAfterSwap(ev) {
    // A swap of several elements reports each of them with the same detail;
    // a swap made through htmx.swap names no target, only the new element.
    if (!ev || !ev.detail || ev.detail === lastSwap) { return; }
    lastSwap = ev.detail;
    var target = ev.detail.target || ev.target;
    var id = target ? str(target.id) : '';
    if (id === 'workspace') {
      resetAll();
      init();
      runResetHooks('workspace');
      return;
    }
    if (id === 'pack-panel-container' || (target && target.closest && target.closest('#pack-panel-container'))) {
      runResetHooks('panelSwap');
    }
    if (id === 'gcode-pane' || (target && target.closest && target.closest('#gcode-pane'))) {
      syncSafetyStrip();
    }
    if (id === 'features-table-body' || id.indexOf('row-') === 0 || (target && target.closest && target.closest('#features-table-body'))) {
      if (state.lastPlan && planIsForActiveSolid(state.lastPlan)) { renderFeatureBadges(state.lastPlan); }
      loadPlan();
    }
  }

  // One set of listeners per page, the newest controller's.
  function bindGlobalListeners() {
    if (!doc || typeof doc.addEventListener !== 'function') { return; }
    var old = page.get('smartCAMDocHandlers');
    if (old && old.owner === api) { return; }
    if (old) {
      doc.removeEventListener('click', old.click);
      doc.removeEventListener('htmx:afterSwap', old.afterSwap);
      doc.removeEventListener('spindrake:solid-selected', old.solidSelected);
      doc.removeEventListener('spindrake:center-tab', old.centerTab);
    }
    var handlers = {
      owner: api,
      click: guarded('documentClick', onDocumentClick),
      afterSwap: guarded('afterSwap', onAfterSwap),
      solidSelected: guarded('solidSelected', onSolidSelected),
      centerTab: guarded('centerTab', onCenterTab)
    };
    doc.addEventListener('click', handlers.click);
    doc.addEventListener('htmx:afterSwap', handlers.afterSwap);
    doc.addEventListener('spindrake:solid-selected', handlers.solidSelected);
    doc.addEventListener('spindrake:center-tab', handlers.centerTab);
    page.set('smartCAMDocHandlers', handlers);
  }

  // Every solid switch starts the plan afresh.
  function onSolidSelected() {
    if (!state.initialised || !byId('smart-cam-panel')) { return; }
    resolveContext();
    state.lastRevision = -1;
    loadPlan();
  }

  // A tab switch shows the strip and the 3D diff of the plan that tab is
  // about, and that tab's card reads the plan again: the other card may have
  // changed the session's settings meanwhile.
  function onCenterTab(ev) {
    var d = (ev && ev.detail) || {};
    var wasPack = d.previous === 'pack';
    var pack = isPackTabActive();
    var packPlan = page.get('smartCAMPackPlan');
    syncSafetyStrip();
    if (pack && packPlan) { handToOverlay(packPlan); } else if (!pack && state.lastPlan) { handToOverlay(state.lastPlan); }
    if (pack && !wasPack) { runResetHooks('refresh'); } else if (!pack && wasPack) { loadPlan(); }
  }

  function resetAll() {
    if (partScope.abort && typeof partScope.abort.abort === 'function') {
      try { partScope.abort.abort(); } catch (e) { /* finished */ }
    }
    partScope.abort = null;
    state.lastRevision = -1;
    state.lastPlan = null;
    state.lastWarnings = [];
    state.processId = '';
    state.solidId = '';
    page.set('smartCAMPlan', null);
    page.set('smartCAMPackPlan', null);
    handToOverlay(null);
    runResetHooks('full');
  }

  function init() {
    try {
      bindGlobalListeners();
      if (!byId('smart-cam-panel')) { return false; }
      resolveContext();
      markFeatureRows();
      state.initialised = true;
      loadPlan();
      return true;
    } catch (err) {
      showBanner(partScope, (err && err.message) || 'Failed to initialize Smart CAM.');
      capture(err, 'init');
      return false;
    }
  }

  function getState() {
    return {
      processId: state.processId,
      solidId: state.solidId,
      lastRevision: state.lastRevision,
      hasPlan: !!state.lastPlan,
      inFlight: !!partScope.abort,
      warnings: state.lastWarnings.length
    };
  }

  var api = {
    init: init,
    loadPlan: loadPlan,
    setMode: setMode,
    onShopInputChange: onShopInputChange,
    confirmSuggestion: confirmSuggestion,
    toggleRevertToRawCAD: toggleRevertToRawCAD,
    scrollToFeature: scrollToFeature,
    buildSafetyWarnings: buildSafetyWarnings,
    buildShopInputsBody: buildShopInputsBody,
    getActiveWarnings: getActiveWarnings,
    renderPlan: renderPlan,
    renderSafetyStrip: renderSafetyStrip,
    syncSafetyStrip: syncSafetyStrip,
    renderFeatureBadges: renderFeatureBadges,
    getLatestPlan: function () { return state.lastPlan; },
    getState: getState,
    semanticClassLabel: semanticClassLabel,
    matingRoleLabel: matingRoleLabel,
    humanizeKey: humanizeKey,
    // For the warnings and pack scripts, which extend this object.
    _internal: {
      state: state,
      partScope: partScope,
      scopedRequest: scopedRequest,
      showBanner: showBanner,
      setStatus: setStatus,
      setModeButtons: setModeButtons,
      renderTelemetry: renderTelemetry,
      buildFeatureCard: buildFeatureCard,
      featureDecisions: featureDecisions,
      featureTitle: featureTitle,
      cleanMessage: cleanMessage,
      decisionText: decisionText,
      isChuckDecision: isChuckDecision,
      planMode: planMode,
      planFeatures: planFeatures,
      warningsFor: warningsFor,
      isPackTabActive: isPackTabActive,
      isSimTabActive: isSimTabActive,
      handToOverlay: handToOverlay,
      registerOutsideClick: registerOutsideClick,
      registerResetHooks: registerResetHooks,
      bindGlobalListeners: bindGlobalListeners,
      onPlan: function (fn) { listeners.push(fn); },
      resolveContext: resolveContext,
      sessionPath: sessionPath,
      capture: capture,
      byId: byId,
      attr: attr,
      el: el,
      clear: clear,
      setText: setText,
      str: str,
      isNum: isNum,
      fixed1: fixed1,
      signed1: signed1,
      firstText: firstText,
      list: list,
      toggleClass: toggleClass
    }
  };

  win.SpindrakeSmartCAM = api;

  // What the card's controls and the chips and cards built here name
  // (smart_cam_panel.html).
  actions.register('setSmartCamMode', setMode, ['mode']);
  actions.register('onSmartCamShopInputChange', onShopInputChange, []);
  actions.register('confirmSmartCamSuggestion', confirmSuggestion, ['featureId', 'suggestedClass']);
  actions.register('toggleSmartCamRevert', function (featureId, revert) { return toggleRevertToRawCAD(featureId, revert === 'true'); },
    ['featureId', 'revert']);

  if (doc && doc.readyState === 'loading' && typeof doc.addEventListener === 'function') {
    doc.addEventListener('DOMContentLoaded', function () { init(); });
  } else if (doc) {
    init();
  }
  return api;
});
