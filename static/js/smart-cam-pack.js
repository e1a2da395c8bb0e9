// Smart CAM for the whole nesting pack: the pack panel's Smart CAM card
// (mode switch, telemetry of the shown stick) and its overrides dialog
// (the stick's common-line decisions and each nested part's cuts with their
// confirm and revert actions). Extends SpindrakeSmartCAM and uses its
// requests, feature card and action tables, so smart-cam.js loads first.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var SC = win.SpindrakeSmartCAM;
  if (!SC || !SC._internal) {
    var message = 'smart-cam-pack.js requires smart-cam.js to be loaded first.';
    if (win.SpindrakeErrors && typeof win.SpindrakeErrors.capture === 'function') {
      win.SpindrakeErrors.capture(new Error(message), { action: 'smartCAM.packBootstrap', kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error(message);
    }
    return null;
  }

  var I = SC._internal;
  var doc = win.document;
  var page = win.Spindrake.state;
  var actions = win.Spindrake.actions;
  var el = I.el;
  var str = I.str;
  var byId = I.byId;
  var attr = I.attr;
  var isNum = I.isNum;
  var list = I.list;

  var HOST_ID = 'pack-smart-cam-panel';
  var MODE_BUTTONS = [
    ['pack-smart-cam-mode-off', 'off'],
    ['pack-smart-cam-mode-preview', 'advisoryOnly'],
    ['pack-smart-cam-mode-auto', 'active']
  ];
  var ZERO_TELEMETRY = { totalPierces: 0, skippedIHSCount: 0, estimatedCutTimeSec: 0, estimatedRapidTimeSec: 0 };

  function freshState(sessionId) {
    return {
      sessionId: sessionId || '',
      stickIndex: 0,
      partIndex: null,
      solidId: '',
      lastRevision: -1,
      lastPlan: null,
      catalogue: [],
      initialised: false
    };
  }

  var state = freshState('');

  var scope = {
    key: 'pack',
    statusId: 'pack-smart-cam-status-text',
    bannerId: 'pack-smart-cam-error-banner',
    bannerTextId: 'pack-smart-cam-error-text',
    abort: null,
    render: function (plan) { return renderPackPlan(plan); }
  };

  function abortRequest() {
    if (scope.abort && typeof scope.abort.abort === 'function') {
      try { scope.abort.abort(); } catch (e) { /* finished */ }
    }
    scope.abort = null;
  }

  function fail(action, fallback, err) {
    I.showBanner(scope, (err && err.message) || fallback);
    I.capture(err, action);
  }

  // ---- the catalogue of sticks and parts ------------------------------------------

  function partKey(p) { return str(p.partIndex) + '::' + str(p.solidID); }

  function byIndex(field) {
    return function (a, b) { return (isNum(a[field]) ? a[field] : 0) - (isNum(b[field]) ? b[field] : 0); };
  }

  function copyStick(s) {
    return { stickIndex: isNum(s.stickIndex) ? s.stickIndex : 0, commonLineDecisions: list(s.commonLineDecisions), parts: list(s.parts).slice() };
  }

  // A plan about one part merges into what is known; any other plan
  // replaces the parts of the sticks it carries. No sticks: nothing known.
  function mergeCatalogue(catalogue, plan) {
    var sticks = list(plan && plan.sticks);
    if (!sticks.length) { return []; }
    var sc = (plan && plan.scope) || {};
    var partScoped = isNum(sc.partIndex) || !!str(sc.solidID);
    var out = (catalogue || []).map(copyStick);
    sticks.forEach(function (s) {
      var incoming = copyStick(s);
      var existing = out.filter(function (o) { return o.stickIndex === incoming.stickIndex; })[0];
      if (!existing) {
        out.push(incoming);
        return;
      }
      existing.commonLineDecisions = incoming.commonLineDecisions;
      if (!partScoped) {
        existing.parts = incoming.parts;
        return;
      }
      incoming.parts.forEach(function (p) {
        var k = partKey(p);
        var at = -1;
        existing.parts.forEach(function (q, i) { if (partKey(q) === k) { at = i; } });
        if (at >= 0) {
          existing.parts[at] = Object.assign({}, existing.parts[at], p);
        } else {
          existing.parts.push(p);
        }
      });
    });
    out.sort(byIndex('stickIndex'));
    out.forEach(function (s) { s.parts.sort(byIndex('partIndex')); });
    return out;
  }

  function pickActive(catalogue, plan, current) {
    var sc = (plan && plan.scope) || {};
    var want = isNum(sc.stickIndex) ? sc.stickIndex : current.stickIndex;
    var stick = catalogue.filter(function (s) { return s.stickIndex === want; })[0] || catalogue[0] || null;
    var part = null;
    var parts = stick ? stick.parts : [];
    var sid = str(sc.solidID);
    if (isNum(sc.partIndex)) {
      part = parts.filter(function (p) { return p.partIndex === sc.partIndex && (!sid || str(p.solidID) === sid); })[0] || null;
    }
    if (!part && sid) { part = parts.filter(function (p) { return str(p.solidID) === sid; })[0] || null; }
    if (!part) { part = parts[0] || null; }
    return { stick: stick, part: part };
  }

  // ---- counting -------------------------------------------------------------------

  function disabledInPackTable(solidID) {
    var parts = page.get('packParts');
    if (!Array.isArray(parts)) { return false; }
    return parts.some(function (p) {
      return p && str(p.solid_id !== undefined ? p.solid_id : p.solidId) === solidID && p.enabled === false;
    });
  }

  function included(part) {
    return !part.excluded && part.enabled !== false && part.selected !== false && !disabledInPackTable(str(part.solidID));
  }

  function stickTelemetry(stick, plan, mode) {
    if (mode === 'off') { return ZERO_TELEMETRY; }
    var parts = stick ? stick.parts : [];
    var carried = parts.filter(function (p) { return p.telemetry && typeof p.telemetry === 'object'; });
    if (!carried.length) { return (plan && plan.telemetry) || ZERO_TELEMETRY; }
    var sum = { totalPierces: 0, skippedIHSCount: 0, estimatedCutTimeSec: 0, estimatedRapidTimeSec: 0 };
    carried.filter(included).forEach(function (p) {
      Object.keys(sum).forEach(function (k) {
        var v = Number(p.telemetry[k]);
        if (isFinite(v)) { sum[k] += v; }
      });
    });
    return sum;
  }

  function partDecisionsFor(part, feature) {
    var fid = str(feature.featureID);
    return list(part.decisions).filter(function (d) {
      if (I.isChuckDecision(d)) { return false; }
      var did = str(d.featureID);
      return did ? did === fid : isNum(d.featureIndex) && d.featureIndex === feature.featureIndex;
    });
  }

  function hasCompensation(part, f) {
    var recipe = str(f.holeRecipe);
    return f.revertedToRawCAD === true || f.autoZeroBevelEnabled === true || Number(f.axialRootGapMm) > 0 ||
      Number(f.fitupRecessMm) > 0 || Number(f.receiverSlotExpansionMm) > 0 ||
      (recipe !== '' && recipe !== 'standardArc') || partDecisionsFor(part, f).length > 0;
  }

  function overridesCount(stick, mode) {
    if (mode === 'off' || !stick) { return 0; }
    var n = stick.commonLineDecisions.filter(function (d) { return !I.isChuckDecision(d); }).length;
    stick.parts.forEach(function (p) {
      list(p.features).forEach(function (f) { if (hasCompensation(p, f)) { n += 1; } });
    });
    return n;
  }

  function needsFlip(plan, stick) {
    function flip(d) { return d.kind === 'flipAndRechuckRequired' || str(d.reasonCode).toLowerCase() === 'requires_flip_and_rechuck'; }
    var all = list(plan && plan.decisions).concat(stick ? stick.commonLineDecisions : []);
    (stick ? stick.parts : []).forEach(function (p) { all = all.concat(list(p.decisions)); });
    return all.some(flip);
  }

  // ---- the panel --------------------------------------------------------------------

  function host() { return byId(HOST_ID); }

  function modeButton(id, mode, label) {
    return el('button', { type: 'button', id: id, className: 'smart-cam-mode-btn', 'aria-pressed': 'false',
      'data-action': 'setSmartCamPackMode', 'data-mode': mode, text: label });
  }

  function stat(id, label) {
    return el('div', {}, [el('dt', { text: label }), el('dd', { id: id, text: '—' })]);
  }

  function section(title, body) {
    return el('section', { className: 'pack-smart-cam-section' }, [el('h4', { text: title }), body]);
  }

  function buildBody(h) {
    I.clear(h);
    h.appendChild(el('header', { className: 'card-header' }, [
      el('h3', { text: 'Pack Smart CAM' }),
      el('span', { id: 'pack-smart-cam-status-text', className: 'smart-cam-status-text muted', role: 'status', 'aria-live': 'polite' }),
      el('div', { className: 'smart-cam-mode-switch', role: 'group', 'aria-label': 'Pack Smart CAM mode' }, [
        modeButton('pack-smart-cam-mode-off', 'off', 'Off'),
        modeButton('pack-smart-cam-mode-preview', 'advisoryOnly', 'Preview'),
        modeButton('pack-smart-cam-mode-auto', 'active', 'Auto')
      ])
    ]));
    h.appendChild(el('dl', { className: 'smart-cam-telemetry' }, [
      stat('pack-smart-cam-stat-pierces', 'Pierces'),
      stat('pack-smart-cam-stat-ihs-skip', 'IHS Skips'),
      stat('pack-smart-cam-stat-cut-time', 'Cut Time'),
      stat('pack-smart-cam-stat-rapid-time', 'Rapid Time')
    ]));
    h.appendChild(el('div', { id: 'pack-smart-cam-error-banner', className: 'smart-cam-error-banner', role: 'alert', hidden: true }, [
      el('span', { id: 'pack-smart-cam-error-text', text: 'Pack Smart CAM request failed.' })
    ]));
    h.appendChild(el('div', { id: 'pack-smart-cam-flip-banner', className: 'smart-cam-flip-banner', role: 'alert', hidden: true, text: 'Flip & Rechuck Required' }));
    h.appendChild(el('button', { type: 'button', id: 'pack-smart-cam-overrides-btn', className: 'pack-smart-cam-overrides-btn', hidden: true,
      'data-action': 'openSmartCamPackOverrides' }, [
      el('span', { id: 'pack-smart-cam-overrides-count', text: '0' }), ' Part & Feature Overrides active ',
      el('span', { className: 'pack-smart-cam-view', text: 'View →' })
    ]));
    h.appendChild(el('div', { id: 'pack-smart-cam-overrides-modal', className: 'smart-cam-modal-backdrop', hidden: true }, [
      el('div', { className: 'smart-cam-modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pack-smart-cam-overrides-title' }, [
        el('header', { className: 'smart-cam-modal-header' }, [
          el('h3', { id: 'pack-smart-cam-overrides-title' }, ['Pack Smart CAM Overrides ',
            el('span', { id: 'pack-smart-cam-overrides-badge', className: 'badge', text: '0' })]),
          el('button', { type: 'button', className: 'smart-cam-close-btn', 'aria-label': 'Close', 'data-action': 'closeSmartCamPackOverrides', text: '✕' })
        ]),
        el('div', { className: 'smart-cam-modal-body' }, [
          section('Stick / Sheet Scope', el('select', { id: 'pack-smart-cam-stick-select', 'aria-label': 'Stick / Sheet Scope', 'data-action-change': 'selectSmartCamPackStick' })),
          section('Nested Part Instance', el('select', { id: 'pack-smart-cam-part-select', 'aria-label': 'Nested Part Instance', 'data-action-change': 'selectSmartCamPackPart' })),
          section('Common-Line Cut Decisions', el('div', { id: 'pack-smart-cam-common-line' })),
          section('Part Features & Overrides', el('div', { id: 'pack-smart-cam-features' }))
        ])
      ])
    ]));
    h.setAttribute('data-smart-cam-built', 'true');
  }

  function stickLabel(s) {
    var n = s.parts.length;
    return 'Stick ' + (s.stickIndex + 1) + ' (' + n + (n === 1 ? ' part' : ' parts') + ')';
  }

  function partLabel(p) {
    var tags = [];
    if (p.isFlippedX === true) { tags.push('180° Flipped'); }
    var roll = Number(p.rollOffsetDeg);
    if (isFinite(roll) && Math.round(roll) !== 0) { tags.push('Roll ' + Math.round(roll) + '°'); }
    var name = I.firstText(p.partName, p.solidID);
    return '#' + ((isNum(p.partIndex) ? p.partIndex : 0) + 1) + ' ' + name + (tags.length ? ' [' + tags.join(', ') + ']' : '');
  }

  function fillSelect(select, options, value, empty) {
    if (!select) { return; }
    I.clear(select);
    if (!options.length) {
      select.appendChild(el('option', { value: '', text: empty }));
      select.disabled = true;
      return;
    }
    select.disabled = false;
    options.forEach(function (o) { select.appendChild(el('option', { value: o.value, text: o.label })); });
    select.value = value;
  }

  function commonLineBadge(d) {
    var sev = str(d.severity).toLowerCase();
    var status = d.blockedBy ? 'Blocked' : d.advisoryOnly ? 'Preview' : d.applied ? 'Shared' : 'Info';
    var delta = Number(d.deltaMm);
    var change = isFinite(delta) && Math.abs(delta) > 1e-4 ? ' ' + I.signed1(delta) + ' mm' : '';
    return el('div', { className: 'smart-cam-decision' + (sev === 'blocked' ? ' is-blocked' : sev === 'warning' ? ' is-warning' : '') }, [
      el('strong', { text: status + change + ':' }), ' ' + I.cleanMessage(I.decisionText(d))
    ]);
  }

  function renderDialog(active, mode) {
    var stick = active.stick;
    var part = active.part;
    fillSelect(byId('pack-smart-cam-stick-select'), state.catalogue.map(function (s) {
      return { value: String(s.stickIndex), label: stickLabel(s) };
    }), stick ? String(stick.stickIndex) : '', 'Stick 1');
    fillSelect(byId('pack-smart-cam-part-select'), (stick ? stick.parts : []).map(function (p) {
      return { value: partKey(p), label: partLabel(p) };
    }), part ? partKey(part) : '', 'No parts on stick');
    var common = byId('pack-smart-cam-common-line');
    I.clear(common);
    var decisions = stick ? stick.commonLineDecisions : [];
    if (!decisions.length) {
      common.appendChild(el('p', { className: 'muted', text: 'No shared common-line sever decisions on this stick.' }));
    }
    decisions.forEach(function (d) { common.appendChild(commonLineBadge(d)); });
    var box = byId('pack-smart-cam-features');
    I.clear(box);
    var features = part ? list(part.features).filter(function (f) { return str(f.featureID); }) : [];
    if (!features.length) {
      box.appendChild(el('p', { className: 'muted', text: 'Select a nested part to inspect feature compensations.' }));
      return;
    }
    features.forEach(function (f, i) {
      var n = (isNum(f.featureIndex) ? f.featureIndex : i) + 1;
      box.appendChild(el('article', { className: 'pack-smart-cam-feature', 'data-feature-id': str(f.featureID) }, [
        el('h5', {}, ['Feature #' + n + ' ', el('span', { className: 'muted', text: I.featureTitle(f) })]),
        I.buildFeatureCard(f, partDecisionsFor(part, f), mode, {
          scope: 'pack', stickIndex: stick.stickIndex, partIndex: part.partIndex, solidID: str(part.solidID)
        })
      ]));
    });
  }

  // A pack plan; one older than the one shown is dropped.
  function renderPackPlan(plan) {
    if (!plan || typeof plan !== 'object') { return false; }
    var rev = plan.planRevision;
    if (isNum(rev) && rev < state.lastRevision) { return false; }
    if (isNum(rev)) { state.lastRevision = rev; }
    state.lastPlan = plan;
    page.set('smartCAMPackPlan', plan);
    var mode = I.planMode(plan);
    I.showBanner(scope, '');
    I.setModeButtons(MODE_BUTTONS, mode);
    state.catalogue = mergeCatalogue(state.catalogue, plan);
    var active = pickActive(state.catalogue, plan, state);
    state.stickIndex = active.stick ? active.stick.stickIndex : 0;
    state.partIndex = active.part && isNum(active.part.partIndex) ? active.part.partIndex : null;
    state.solidId = active.part ? str(active.part.solidID) : '';
    I.renderTelemetry('pack-smart-cam-stat', stickTelemetry(active.stick, plan, mode));
    var flip = byId('pack-smart-cam-flip-banner');
    if (flip) { flip.hidden = !needsFlip(plan, active.stick); }
    if (byId('pack-smart-cam-overrides-modal')) { renderDialog(active, mode); }
    var count = overridesCount(active.stick, mode);
    I.setText(byId('pack-smart-cam-overrides-count'), count);
    I.setText(byId('pack-smart-cam-overrides-badge'), count);
    var btn = byId('pack-smart-cam-overrides-btn');
    if (btn) { btn.hidden = mode === 'off'; }
    if (mode === 'off') { closePackOverridesModal(); }
    SC.syncSafetyStrip();
    if (I.isPackTabActive()) { I.handToOverlay(plan); }
    return true;
  }

  // ---- requests ---------------------------------------------------------------------------

  function resolveContext() {
    var h = host();
    var sid = I.firstText(attr(h, 'data-process-id'), page.processId());
    if (sid !== state.sessionId) {
      abortRequest();
      state = freshState(sid);
    }
    if (!state.initialised && h) {
      var stick = Number(attr(h, 'data-stick-index'));
      state.stickIndex = attr(h, 'data-stick-index') !== '' && isFinite(stick) && stick >= 0 ? stick : 0;
      state.solidId = attr(h, 'data-solid-id');
      state.initialised = true;
    }
    return state.sessionId;
  }

  function request(action, fallback, build) {
    try {
      var sid = resolveContext();
      if (!sid) { return Promise.resolve({ applied: false }); }
      var ask = build(sid);
      ask.action = action;
      return I.scopedRequest(scope, ask);
    } catch (err) {
      fail(action, fallback, err);
      return Promise.resolve({ applied: false });
    }
  }

  function loadPackPlan(scopeArg) {
    return request('loadPackPlan', 'Failed to initialize Pack Smart CAM.', function (sid) {
      var s = scopeArg || {};
      var stick = isNum(s.stickIndex) ? s.stickIndex : state.stickIndex;
      var part = isNum(s.partIndex) ? s.partIndex : state.partIndex;
      var solid = s.solidID !== undefined ? str(s.solidID) : state.solidId;
      var q = ['mode=pack'];
      if (isNum(stick)) { q.push('stickIndex=' + stick); }
      if (isNum(part)) { q.push('partIndex=' + part); }
      if (solid) { q.push('solidID=' + encodeURIComponent(solid)); }
      return { method: 'GET', url: I.sessionPath(sid) + '?' + q.join('&') };
    });
  }

  function setPackMode(mode) {
    return request('setPackMode', 'Failed to update Pack Smart CAM mode.', function (sid) {
      return { method: 'POST', url: I.sessionPath(sid, '/settings'), refreshGCode: true, body: { executionMode: str(mode), mode: 'pack' } };
    });
  }

  function selectPackStick(index) {
    try {
      var n = Number(index);
      state.stickIndex = isFinite(n) && n >= 0 ? n : 0;
      state.partIndex = null;
      state.solidId = '';
      state.lastRevision = -1;
      return loadPackPlan({ stickIndex: state.stickIndex, solidID: '' });
    } catch (err) {
      fail('selectPackStick', 'Failed to switch pack stick.', err);
      return Promise.resolve({ applied: false });
    }
  }

  function selectPackPart(partIndex, solidID) {
    try {
      var n = Number(partIndex);
      state.partIndex = str(partIndex) !== '' && isFinite(n) ? n : null;
      state.solidId = str(solidID);
      return loadPackPlan({ stickIndex: state.stickIndex, partIndex: state.partIndex, solidID: state.solidId });
    } catch (err) {
      fail('selectPackPart', 'Failed to switch pack part.', err);
      return Promise.resolve({ applied: false });
    }
  }

  function selectPackPartOption(value) {
    var v = str(value);
    var at = v.indexOf('::');
    if (at < 0) { return selectPackPart(v, ''); }
    return selectPackPart(v.slice(0, at), v.slice(at + 2));
  }

  function overrideBody(stickIndex, partIndex, solidID, featureID) {
    var body = {};
    var stick = Number(stickIndex);
    var part = Number(partIndex);
    if (str(stickIndex) !== '' && isFinite(stick)) { body.stickIndex = stick; }
    if (str(partIndex) !== '' && isFinite(part)) { body.partIndex = part; }
    body.solidID = str(solidID);
    body.featureID = str(featureID);
    return body;
  }

  function confirmPackSuggestion(stickIndex, partIndex, solidID, featureID, semanticClass) {
    return request('confirmPackSuggestion', 'Failed to apply pack feature override.', function (sid) {
      var body = overrideBody(stickIndex, partIndex, solidID, featureID);
      body.confirmSemanticClass = str(semanticClass);
      return { method: 'POST', url: I.sessionPath(sid, '/override'), refreshGCode: true, body: body };
    });
  }

  function togglePackRevertToRawCAD(stickIndex, partIndex, solidID, featureID, revert) {
    return request('togglePackRevertToRawCAD', 'Failed to apply pack feature override.', function (sid) {
      var body = overrideBody(stickIndex, partIndex, solidID, featureID);
      body.revertToRawCAD = !!revert;
      return { method: 'POST', url: I.sessionPath(sid, '/override'), refreshGCode: true, body: body };
    });
  }

  function openPackOverridesModal() {
    var m = byId('pack-smart-cam-overrides-modal');
    if (!m) { return false; }
    m.hidden = false;
    var close = m.querySelector('.smart-cam-close-btn');
    if (close && typeof close.focus === 'function') { close.focus(); }
    return true;
  }

  function closePackOverridesModal() {
    var m = byId('pack-smart-cam-overrides-modal');
    if (!m || m.hidden) { return false; }
    m.hidden = true;
    return true;
  }

  function isPackOverridesModalOpen() {
    var m = byId('pack-smart-cam-overrides-modal');
    return !!m && !m.hidden;
  }

  function initPack() {
    try {
      var h = host();
      if (!h) { return false; }
      resolveContext();
      if (h.getAttribute('data-smart-cam-built') !== 'true') { buildBody(h); }
      I.bindGlobalListeners();
      loadPackPlan();
      return true;
    } catch (err) {
      fail('initPack', 'Failed to initialize Pack Smart CAM.', err);
      return false;
    }
  }

  // ---- wiring ---------------------------------------------------------------------------------

  function dataOf(t) {
    return [attr(t, 'data-stick-index'), attr(t, 'data-part-index'), attr(t, 'data-solid-id'), attr(t, 'data-feature-id')];
  }

  actions.register('initSmartCamPack', initPack, []);
  actions.register('setSmartCamPackMode', setPackMode, ['mode']);
  actions.register('openSmartCamPackOverrides', openPackOverridesModal, []);
  actions.register('closeSmartCamPackOverrides', closePackOverridesModal, []);
  actions.register('confirmSmartCamPackSuggestion', function (t) {
    var d = dataOf(t);
    return confirmPackSuggestion(d[0], d[1], d[2], d[3], attr(t, 'data-suggested-class'));
  }, ['@el']);
  actions.register('toggleSmartCamPackRevert', function (t) {
    var d = dataOf(t);
    return togglePackRevertToRawCAD(d[0], d[1], d[2], d[3], attr(t, 'data-revert') === 'true');
  }, ['@el']);
  actions.register('selectSmartCamPackStick', selectPackStick, ['@value']);
  actions.register('selectSmartCamPackPart', selectPackPartOption, ['@value']);
  I.registerOutsideClick(function (ev) {
    var m = byId('pack-smart-cam-overrides-modal');
    if (m && !m.hidden && ev.target === m) { closePackOverridesModal(); }
  });
  I.registerResetHooks({
    full: function () {
      abortRequest();
      state = freshState('');
      closePackOverridesModal();
    },
    workspace: function () {
      state.lastRevision = -1;
      state.catalogue = [];
      if (host()) { initPack(); }
    },
    panelSwap: function () {
      state.lastRevision = -1;
      state.catalogue = [];
    },
    refresh: function () { if (state.initialised) { loadPackPlan(); } }
  });

  var ext = {
    initPack: initPack,
    loadPackPlan: loadPackPlan,
    setPackMode: setPackMode,
    selectPackStick: selectPackStick,
    selectPackPart: selectPackPart,
    selectPackPartOption: selectPackPartOption,
    confirmPackSuggestion: confirmPackSuggestion,
    togglePackRevertToRawCAD: togglePackRevertToRawCAD,
    renderPackPlan: renderPackPlan,
    openPackOverridesModal: openPackOverridesModal,
    closePackOverridesModal: closePackOverridesModal,
    isPackOverridesModalOpen: isPackOverridesModalOpen,
    getPackState: function () {
      return {
        sessionId: state.sessionId, stickIndex: state.stickIndex, partIndex: state.partIndex, solidId: state.solidId,
        lastRevision: state.lastRevision, catalogue: state.catalogue, inFlight: !!scope.abort, initialised: state.initialised
      };
    },
    mergePackCatalogue: mergeCatalogue,
    packStickTelemetry: stickTelemetry,
    packOverridesCount: overridesCount
  };
  Object.keys(ext).forEach(function (k) { SC[k] = ext[k]; });
  initPack();
  return ext;
});
