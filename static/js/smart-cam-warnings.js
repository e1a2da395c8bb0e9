// The Smart CAM warnings dialog and feature popover. The dialog lists the
// plan's safety and fit-up warnings grouped by part, and a warning jumps to
// its cut (switching the view and the part first when needed). The popover
// shows one cut's class, joints, decisions and its confirm and revert
// actions. Extends SpindrakeSmartCAM, so smart-cam.js loads first.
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
    var message = 'smart-cam-warnings.js requires smart-cam.js to be loaded first.';
    if (win.SpindrakeErrors && typeof win.SpindrakeErrors.capture === 'function') {
      win.SpindrakeErrors.capture(new Error(message), { action: 'smartCAM.warningsBootstrap', kind: 'caught_error' });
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

  var POPOVER_GAP_PX = 6;
  var POPOVER_MARGIN_PX = 12;
  var POPOVER_EST_HEIGHT_PX = 260;
  var FIRST_RETRY_MS = 40;
  var LAST_RETRY_MS = 180;

  var shown = [];          // the warnings the open dialog lists
  var popoverFeature = ''; // the cut the open popover is about

  // ---- grouping ---------------------------------------------------------------

  // Groups of warnings by part, in first-seen order:
  // [{ key, title, subtitle, warnings, blocked }].
  function groupWarnings(warnings) {
    var groups = [];
    var byKey = {};
    (Array.isArray(warnings) ? warnings : []).forEach(function (w) {
      var stick = isNum(w.stickIndex) ? w.stickIndex : null;
      var part = isNum(w.partIndex) ? w.partIndex : null;
      var sid = str(w.solidID);
      var name = str(w.partName);
      var key;
      var title;
      var subtitle;
      if (stick !== null && part !== null) {
        key = 'part:' + stick + ':' + part + ':' + sid;
        title = name || sid || 'Part #' + (part + 1);
        subtitle = 'Stick ' + (stick + 1) + ' • #' + (part + 1) + (title !== sid && sid ? ' • ' + sid : '');
      } else if (stick !== null) {
        key = 'stick:' + stick;
        title = name || 'Stick ' + (stick + 1);
        subtitle = 'Stick Warning';
      } else {
        key = 'solid:' + sid + ':' + name;
        title = name || sid || 'Active Part';
        subtitle = sid && name && sid !== name && name.indexOf(sid) < 0 ? sid : '';
      }
      var g = byKey[key];
      if (!g) {
        g = { key: key, title: title, subtitle: subtitle, warnings: [], blocked: false };
        byKey[key] = g;
        groups.push(g);
      }
      g.warnings.push(w);
      if (w.severity === 'blocked') { g.blocked = true; }
    });
    return groups;
  }

  // ---- the dialog -----------------------------------------------------------------

  function modal() { return byId('smart-cam-warnings-modal'); }

  function ensureModal() {
    var m = modal();
    if (m) { return m; }
    m = el('div', { id: 'smart-cam-warnings-modal', className: 'smart-cam-modal-backdrop', hidden: true }, [
      el('div', { className: 'smart-cam-modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'smart-cam-warnings-title' }, [
        el('header', { className: 'smart-cam-modal-header' }, [
          el('h3', { id: 'smart-cam-warnings-title' }, ['Safety & Fitup Warnings ',
            el('span', { id: 'smart-cam-warnings-count', className: 'badge badge-amber', text: '0' })]),
          el('button', { type: 'button', className: 'smart-cam-close-btn', 'aria-label': 'Close', 'data-action': 'closeSmartCamWarnings', text: '✕' })
        ]),
        el('div', { id: 'smart-cam-warnings-body', className: 'smart-cam-modal-body' })
      ])
    ]);
    doc.body.appendChild(m);
    return m;
  }

  function isModalOpen() {
    var m = modal();
    return !!m && !m.hidden;
  }

  function renderModal() {
    var m = ensureModal();
    var body = byId('smart-cam-warnings-body');
    I.clear(body);
    shown = SC.getActiveWarnings();
    var count = byId('smart-cam-warnings-count');
    I.setText(count, shown.length);
    var anyBlocked = shown.some(function (w) { return w.severity === 'blocked'; });
    count.className = anyBlocked ? 'badge badge-red' : 'badge badge-amber';
    if (!shown.length) {
      body.appendChild(el('p', { className: 'muted', text: 'No active safety or fitup warnings.' }));
      return m;
    }
    groupWarnings(shown).forEach(function (g) {
      var n = g.warnings.length;
      var section = el('section', { className: 'smart-cam-warning-group' }, [
        el('header', { className: 'smart-cam-warning-group-header' }, [
          el('strong', { text: g.title }),
          g.subtitle ? el('span', { className: 'muted', text: g.subtitle }) : null,
          el('span', { className: 'badge ' + (g.blocked ? 'badge-red' : 'badge-amber'), text: n + (n === 1 ? ' warning' : ' warnings') })
        ])
      ]);
      g.warnings.forEach(function (w) {
        var blocked = w.severity === 'blocked';
        var cue = w.featureID ? 'Jump to cut →' : w.solidID ? 'Inspect part →' : '';
        section.appendChild(el('button', {
          type: 'button', className: 'smart-cam-warning-item' + (blocked ? ' is-blocked' : ' is-warning'),
          'data-action': 'jumpToSmartCamWarning', 'data-warning-index': String(shown.indexOf(w))
        }, [
          el('span', { className: 'smart-cam-warning-icon', 'aria-hidden': 'true', text: blocked ? '🚫' : '⚠️' }),
          el('span', { className: 'badge ' + (blocked ? 'badge-red' : 'badge-amber'), text: blocked ? 'Blocked' : 'Warning' }),
          el('span', { className: 'smart-cam-warning-text' }, [el('strong', { text: w.label }), ': ' + I.cleanMessage(w.message)]),
          cue ? el('span', { className: 'smart-cam-warning-cue', text: cue }) : null
        ]));
      });
      body.appendChild(section);
    });
    return m;
  }

  function openWarningsModal() {
    closeFeaturePopover();
    var m = renderModal();
    m.hidden = false;
    var close = m.querySelector('.smart-cam-close-btn');
    if (close && typeof close.focus === 'function') { close.focus(); }
    return true;
  }

  function closeWarningsModal() {
    var m = modal();
    if (!m || m.hidden) { return false; }
    m.hidden = true;
    return true;
  }

  // ---- jump to a warning ---------------------------------------------------------------

  function activeSolidId() { return str(page.get('activeSolidId') || I.state.solidId); }

  function showPartView() {
    actions.call('switchCenterTab', 'part', { skipCompile: true, noCompile: true });
  }

  function selectSolid(solidID) {
    var took = actions.call('selectActiveSolid', solidID);
    if (took === undefined || took === null || took >= 0 || activeSolidId() === solidID) { return; }
    var solids = page.get('sessionSolids') || [];
    for (var i = 0; i < solids.length; i++) {
      if (solids[i] && str(solids[i].id) === solidID) {
        actions.call('selectActiveSolid', i);
        return;
      }
    }
  }

  // Scrolls once the row exists: at once when nothing changed, else after
  // 40 ms, after each page swap meanwhile and a last time after 180 ms.
  function scrollWhenReady(featureID, switched) {
    if (!featureID) { return; }
    if (!switched && byId('row-' + featureID)) {
      SC.scrollToFeature(featureID);
      return;
    }
    var done = false;
    function attempt() { if (!done && SC.scrollToFeature(featureID)) { done = true; } }
    function onSwap() { attempt(); }
    doc.addEventListener('htmx:afterSwap', onSwap);
    win.setTimeout(attempt, FIRST_RETRY_MS);
    win.setTimeout(function () {
      doc.removeEventListener('htmx:afterSwap', onSwap);
      if (!done) { SC.scrollToFeature(featureID); }
    }, LAST_RETRY_MS);
  }

  function jumpToWarning(warning) {
    var w = typeof warning === 'number' ? shown[warning] : warning;
    if (!w) { return false; }
    closeWarningsModal();
    var switched = false;
    if (I.isPackTabActive() || I.isSimTabActive()) {
      showPartView();
      switched = true;
    }
    var sid = str(w.solidID);
    if (sid && sid !== activeSolidId()) {
      selectSolid(sid);
      switched = true;
    }
    scrollWhenReady(str(w.featureID), switched);
    return true;
  }

  // ---- the feature popover ---------------------------------------------------------------

  function popover() { return byId('smart-cam-feature-popover'); }

  function placePopover(pop, anchor) {
    var vw = win.innerWidth || (doc.documentElement && doc.documentElement.clientWidth) || 1024;
    var vh = win.innerHeight || (doc.documentElement && doc.documentElement.clientHeight) || 768;
    var width = Math.min(340, Math.max(240, vw - 24));
    var r = anchor && anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: 0, top: 0, bottom: 0 };
    var left = Math.max(POPOVER_MARGIN_PX, Math.min(r.left, vw - width - POPOVER_MARGIN_PX));
    var top = r.bottom + POPOVER_GAP_PX;
    if (top + POPOVER_EST_HEIGHT_PX > vh - POPOVER_MARGIN_PX) {
      top = Math.max(POPOVER_MARGIN_PX, r.top - POPOVER_GAP_PX - POPOVER_EST_HEIGHT_PX);
    }
    pop.style.position = 'fixed';
    pop.style.width = width + 'px';
    pop.style.left = left + 'px';
    pop.style.top = top + 'px';
    return { left: left, top: top, width: width };
  }

  function openFeaturePopover(featureID, anchor) {
    var plan = SC.getLatestPlan();
    var fid = str(featureID);
    var feature = I.planFeatures(plan).filter(function (f) { return str(f.featureID) === fid; })[0];
    if (!feature) { return false; }
    closeFeaturePopover();
    var mode = I.planMode(plan);
    var pop = el('div', { id: 'smart-cam-feature-popover', className: 'smart-cam-feature-popover', role: 'dialog', 'aria-label': 'Smart CAM details' }, [
      el('header', { className: 'smart-cam-popover-header' }, [
        el('strong', { text: I.featureTitle(feature) }),
        el('button', { type: 'button', className: 'smart-cam-close-btn', 'aria-label': 'Close', 'data-action': 'closeSmartCamFeaturePopover', text: '✕' })
      ]),
      I.buildFeatureCard(feature, I.featureDecisions(plan.decisions, feature), mode, { scope: 'part' })
    ]);
    doc.body.appendChild(pop);
    placePopover(pop, anchor);
    popoverFeature = fid;
    return true;
  }

  function closeFeaturePopover() {
    var pop = popover();
    popoverFeature = '';
    if (!pop) { return false; }
    if (pop.parentNode) { pop.parentNode.removeChild(pop); }
    return true;
  }

  function toggleFeaturePopover(featureID, anchor) {
    if (popover() && popoverFeature === str(featureID)) {
      closeFeaturePopover();
      return false;
    }
    return openFeaturePopover(featureID, anchor);
  }

  // ---- wiring ---------------------------------------------------------------------------------

  actions.register('openSmartCamWarnings', openWarningsModal, []);
  actions.register('closeSmartCamWarnings', closeWarningsModal, []);
  actions.register('jumpToSmartCamWarning', function (i) { return jumpToWarning(Number(i)); }, ['warningIndex']);
  actions.register('toggleSmartCamFeaturePopover', toggleFeaturePopover, ['featureId', '@el']);
  actions.register('closeSmartCamFeaturePopover', closeFeaturePopover, []);
  I.registerOutsideClick(function (ev) {
    var m = modal();
    if (m && !m.hidden && ev.target === m) {
      closeWarningsModal();
      return;
    }
    var pop = popover();
    if (pop && !(ev.target && pop.contains(ev.target))) { closeFeaturePopover(); }
  });
  // The open dialog and popover follow a new plan.
  I.onPlan(function () {
    if (isModalOpen()) { renderModal(); }
    if (popoverFeature) {
      var fid = popoverFeature;
      var slot = byId('smart-cam-slot-' + fid);
      var anchor = slot && slot.querySelector ? slot.querySelector('[data-action="toggleSmartCamFeaturePopover"]') : null;
      if (anchor && !slot.hidden) { openFeaturePopover(fid, anchor); } else { closeFeaturePopover(); }
    }
  });

  function onKeyDown(ev) {
    if (ev.key !== 'Escape') { return; }
    if (closeFeaturePopover()) { return; }
    if (typeof SC.isPackOverridesModalOpen === 'function' && SC.isPackOverridesModalOpen()) {
      SC.closePackOverridesModal();
      return;
    }
    closeWarningsModal();
  }
  if (doc && typeof doc.addEventListener === 'function') {
    var old = page.get('smartCAMWarningsKeyHandler');
    if (old) { doc.removeEventListener('keydown', old); }
    var handler = page.set('smartCAMWarningsKeyHandler', function (ev) {
      try { onKeyDown(ev); } catch (err) { I.capture(err, 'warningsKeyDown'); }
    });
    doc.addEventListener('keydown', handler);
  }

  var ext = {
    openWarningsModal: openWarningsModal,
    closeWarningsModal: closeWarningsModal,
    jumpToWarning: jumpToWarning,
    openFeaturePopover: openFeaturePopover,
    closeFeaturePopover: closeFeaturePopover,
    toggleFeaturePopover: toggleFeaturePopover,
    groupWarnings: groupWarnings,
    placePopover: placePopover
  };
  Object.keys(ext).forEach(function (k) { SC[k] = ext[k]; });
  return ext;
});
