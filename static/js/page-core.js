// Spindrake page core: what every page's scripts share. Loaded right after
// errors.js on every page (start page, session page, pop-out windows, the
// bend card); it installs one object, `window.Spindrake`: state, actions,
// errorHook, and capture(err, action), which hands an error a script caught
// to the error reports.
//
// How a page script is written
//   Every script in static/js is one factory, `function (win, setup)`,
//   wrapped so that a browser calls it with `window` and node's tests call it
//   with a stub window (tests/js/helpers.mjs `loadScript`, which loads this
//   core into the stub first). Its first lines take what it needs:
//       var state = win.Spindrake.state;
//       var actions = win.Spindrake.actions;
//       var errorHook = win.Spindrake.errorHook;
//   and it returns its own API object for tests. A script installs at most
//   its own named global (`SpindrakeFeatures`, ...), never `window.__*`.
//
// state: what the page knows of its session, in one place.
//   state.get(name) / state.set(name, value) / state.ensure(name, make)
//   state.processId()       the open session's id ('' on the start page)
//   state.readJSON(id, fallback)   a JSON data block of the page
//   Session values (processId, sessionCfg, sessionSolids, currentSolidIndex,
//   activeSolidId, settings, keep-out data, G-code flags, ...) are read from
//   the current #workspace element's data attributes and JSON blocks the
//   first time they are asked for, and read afresh when another workspace
//   has been swapped in. Other values (open drawers, the batch selection,
//   viewers) live as long as the page. No script keeps a `window.__name`:
//   the session id has one name, `processId`, read through state.processId().
//
// dialogs.load(name, id, at): a dialog whose markup comes from
//   GET /dialogs/{name} the first time its control opens it; dialogs.open(
//   name, id, show, action) does so from the focused control, then show().
//
// actions: controls name the function they call.
//   <button data-action="selectFeature" data-feature-id="f1">
//   data-action="a b"        runs a, then b, on click
//   data-action-change / -input / -submit / -keydown / -search /
//   -mouseenter / -mouseleave   the same for those events
//   Like inline handlers, the actions of every element from the event's
//   target up to the document run, innermost first; the built-in action
//   `stopPropagation` ends that walk, `preventDefault` cancels the event,
//   `submitForm` submits the control's form, `openDialog` shows the dialog
//   named by data-open-dialog, `closeDialog` closes the enclosing dialog,
//   `selfOnly` lets the element's further actions run only for an event on
//   the element itself (a dialog's backdrop), `chooseFile` opens the file
//   picker of the input named by data-file-input.
//   A script registers a function with the arguments it takes:
//       actions.register('selectFeature', selectFeature, ['featureId']);
//   A name reads data-<kebab-name> of the element or its nearest ancestor
//   that has it ('featureId' reads data-feature-id); '@el' is the element
//   carrying the action, '@target' the event target, '@event', '@value',
//   '@checked' and '@form' what they say. Without a list the function gets
//   (element, event). actions.call(name, ...) calls one from a script;
//   actions.callPage(name, ...) calls a page function that is an action or
//   only on window (the viewer module's, a test's stand-in), reported when
//   it is neither;
//   actions.expose(name) also puts it on window, for the names another
//   window or a server reply's script calls.
//   While a script wraps a page function on window (to hook it: the bender
//   and Smart CAM scripts), an action of that name runs through the window's
//   function.
//   tests/js/actions_check.test.mjs fails when a template or script names an
//   action no script registers.
//
// errorHook: a refused or failed request is told where the user acted.
//   htmx requests are watched on the document: a refusal (4xx, 5xx) shows the
//   server's message where the user acted: in the `.action-error` element of
//   the closest form, dialog or [data-error-scope] around the control that
//   has one (never past a dialog or [data-error-scope]; one is made in the
//   closest when none has); a workspace that cannot be loaded (a session that
//   cannot be opened) shows its message with a way back to the start page;
//   a request that never reached the application shows the connection
//   banner. errorHook.handle(test, fn) lets an area show its own refusals
//   (test(detail) true: fn(message, detail) instead of the generic place).
//   Scripts send their own requests through errorHook.request(url, init,
//   { at: element }), which does the same for fetch and rejects with an
//   Error carrying the server's message, status and reply text (body).
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win, setup) {
  'use strict';
  setup = setup || {};

  if (win.Spindrake && win.Spindrake.state && !setup.fresh) { return win.Spindrake; }
  var doc = win.document;

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: action, kind: 'caught_error' });
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error(action, err);
    }
  }

  function byId(id, root) {
    if (root && typeof root.querySelector === 'function') {
      var inRoot = root.querySelector('#' + id);
      if (inRoot) { return inRoot; }
    }
    return doc && typeof doc.getElementById === 'function' ? doc.getElementById(id) : null;
  }

  function attr(el, name) {
    return el && typeof el.getAttribute === 'function' ? el.getAttribute(name) : null;
  }

  // ---- state ------------------------------------------------------------

  function readJSON(id, fallback, root) {
    var el = byId(id, root);
    if (!el) { return fallback; }
    try {
      var v = JSON.parse(el.textContent || 'null');
      return v === null || v === undefined ? fallback : v;
    } catch (err) {
      capture(err, 'state.readJSON.' + id);
      return fallback;
    }
  }

  function num(v, fallback) {
    var n = Number(v);
    return v === null || v === undefined || v === '' || !isFinite(n) ? fallback : n;
  }

  function list(v) { return Array.isArray(v) ? v : []; }

  // The session's values, as the workspace element carries them.
  function readSession(ws) {
    var page = readJSON('session-page-data', {}, ws);
    var settings = readJSON('session-settings-data', {}, ws);
    var solids = list(readJSON('all-solids-data', [], ws));
    var activeSolid = readJSON('active-solid-data', null, ws);
    var keepout = readJSON('session-keepout-data', {}, ws);
    var processId = attr(ws, 'data-process-id') || '';
    var selected = num(page.selected_solid_index, 0);
    if (selected < 0 || selected >= solids.length) { selected = 0; }
    var deadZone = num(page.chuck_jaw_dead_zone_mm, 0);
    var amp = num(settings.amperage !== undefined ? settings.amperage : settings.Amperage, null);
    solids.forEach(function (s) {
      if (s && typeof s === 'object') {
        s.stock = s.stock && typeof s.stock === 'object' ? s.stock : {};
        s.stock.chuckJawDeadZoneMm = deadZone;
        s.stock.chuck_jaw_dead_zone_mm = deadZone;
      }
    });
    if (!activeSolid && solids.length) { activeSolid = solids[selected]; }
    if (activeSolid && solids[selected] && solids[selected].id === activeSolid.id) {
      // The list leaves the active solid's features and cut preview to its own block.
      Object.keys(activeSolid).forEach(function (k) {
        if (!(k in solids[selected])) { solids[selected][k] = activeSolid[k]; }
      });
      activeSolid = solids[selected];
    }
    var oneShot = attr(ws, 'data-one-shot') === 'true';
    var compiled = attr(ws, 'data-initial-gcode') === 'true';
    var activeSolidId = activeSolid && activeSolid.id ? activeSolid.id : '';
    var cfg = {
      selectedSolidIndex: selected,
      ssrFamily: settings.plasma_torch_family || settings.PlasmaTorchFamily || '',
      ssrDialect: settings.controller_dialect || settings.ControllerDialect || '',
      ssrAmp: amp === null ? '' : String(Math.round(amp)),
      simulatorUrl: page.simulator_url || '',
      isOneShot: oneShot,
      cadUrl: '/process/' + encodeURIComponent(processId) + '/cad',
      sessionSolids: solids,
      activeSolid: activeSolid,
      selectedIndex: selected
    };
    // The session id is kept once: the configuration reads it from the state.
    Object.defineProperty(cfg, 'processId', {
      enumerable: true, configurable: true,
      get: function () { return get('processId'); },
      set: function (v) { set('processId', v); }
    });
    var prefs = readJSON('session-user-preferences-data', null, ws);
    return {
      processId: processId,
      sessionCfg: cfg,
      sessionSettings: settings && typeof settings === 'object' ? settings : {},
      sessionSolids: solids,
      currentSolidIndex: selected,
      activeSolidId: activeSolidId,
      needsThicknessPrompt: attr(ws, 'data-needs-thickness-prompt') === 'true',
      chuckJawDeadZoneMm: deadZone,
      minChuckGripLengthMm: num(page.min_chuck_grip_length_mm, 80.0),
      rollerKeepOutZonesMm: list(keepout.roller_keep_out_zones_mm),
      keepOutCollisions: list(keepout.keep_out_collisions),
      collisionWarnings: list(keepout.collision_warnings),
      gcodeCompiled: compiled,
      lastCompiledContext: compiled && activeSolidId ? 'part_' + activeSolidId : '',
      gcodeRequestSeq: 0,
      hasActivatedPackGCode: false,
      pendingPackPartEdits: {},
      packPanelStale: false,
      keepOutOverrides: { override_chuck_jaw_block: false, override_steady_rest_pause: false },
      isCutSettingsOverridden: settings.cut_settings_overridden === true || settings.CutSettingsOverridden === true,
      recommendedAmperage: null,
      activeTorchFamily: cfg.ssrFamily,
      userPreferences: prefs !== null ? prefs : readJSON('user-preferences-data', {})
    };
  }

  var SESSION_KEYS = Object.keys(readSession(null));
  var pageValues = {};
  var session = null;

  function currentWorkspace() { return byId('workspace'); }

  // Units are part of what the page knows of its session: the unit script
  // and the body attribute follow the workspace that is shown.
  function applySessionUnits(ws) {
    var units = attr(ws, 'data-units');
    if (!units) { return; }
    var U = win.SpindrakeUnits;
    win.activeUnits = U && typeof U.normalizeUnits === 'function' ? U.normalizeUnits(units) : (units === 'in' ? 'in' : 'mm');
    if (doc && doc.body && typeof doc.body.setAttribute === 'function') { doc.body.setAttribute('data-units', win.activeUnits); }
  }

  function sessionValues() {
    var ws = currentWorkspace();
    if (!session || session.el !== ws) {
      session = { el: ws, values: readSession(ws) };
      if (ws) { applySessionUnits(ws); }
    }
    return session.values;
  }

  function isSessionKey(name) { return SESSION_KEYS.indexOf(name) >= 0; }

  function get(name) {
    if (isSessionKey(name)) { return sessionValues()[name]; }
    return pageValues[name];
  }

  function set(name, value) {
    if (isSessionKey(name)) { sessionValues()[name] = value; } else { pageValues[name] = value; }
    return value;
  }

  function ensure(name, make) {
    var v = get(name);
    if (v === undefined || v === null) { v = set(name, make()); }
    return v;
  }

  var state = {
    get: get,
    set: set,
    ensure: ensure,
    processId: function () { return String(get('processId') || ''); },
    readJSON: function (id, fallback) { return readJSON(id, fallback, currentWorkspace()); }
  };

  // ---- actions ----------------------------------------------------------

  var EVENT_ATTRS = {
    click: 'data-action',
    change: 'data-action-change',
    input: 'data-action-input',
    submit: 'data-action-submit',
    keydown: 'data-action-keydown',
    search: 'data-action-search',
    mouseenter: 'data-action-mouseenter',
    mouseleave: 'data-action-mouseleave'
  };
  var registry = {};

  function kebab(name) { return name.replace(/[A-Z]/g, function (c) { return '-' + c.toLowerCase(); }); }

  function closestWith(el, attrName) {
    for (var node = el; node && node.nodeType === 1; node = node.parentNode) {
      if (node.hasAttribute && node.hasAttribute(attrName)) { return node; }
    }
    return null;
  }

  function formOf(el) {
    if (!el) { return null; }
    if (el.tagName === 'FORM') { return el; }
    if (el.form) { return el.form; }
    return el.closest ? el.closest('form') : null;
  }

  function argValue(want, el, event) {
    switch (want) {
      case '@el': return el;
      case '@target': return event ? event.target : null;
      case '@event': return event;
      case '@value': return el ? el.value : undefined;
      case '@checked': return !!(el && el.checked);
      case '@form': return formOf(el);
      default: {
        var name = 'data-' + kebab(want);
        var holder = closestWith(el, name);
        return holder ? holder.getAttribute(name) : undefined;
      }
    }
  }

  function register(name, fn, args) {
    if (typeof name !== 'string' || !/^[A-Za-z_$][\w$]*$/.test(name)) { throw new Error('action names are identifiers: ' + name); }
    if (typeof fn !== 'function') { throw new Error('action ' + name + ' is not a function'); }
    registry[name] = { fn: fn, args: Array.isArray(args) ? args.slice() : null };
    if (exposed[name]) { win[name] = exposedCaller(name); }
    return fn;
  }

  function isNative(fn) {
    try { return /\[native code\]/.test(Function.prototype.toString.call(fn)); } catch (e) { return true; }
  }

  // A script not yet converted may wrap a page function on window to hook
  // it; an action of that name runs through the window's function then, so
  // the hook is kept. The window function the core put there itself (an
  // exposed action) is the action.
  function targetOf(name, entry) {
    var w = win[name];
    if (typeof w !== 'function' || w === entry.fn || w.spindrakeAction === name || isNative(w)) { return entry.fn; }
    return w;
  }

  function runEntry(name, fn, argv) {
    var errors = win.SpindrakeErrors;
    if (errors && typeof errors.run === 'function') {
      return errors.run('action.' + name, function () { return fn.apply(win, argv); });
    }
    return fn.apply(win, argv);
  }

  function missing(name, where) {
    capture(new Error('no page action named ' + name), where);
    return undefined;
  }

  function call(name) {
    var entry = registry[name];
    if (!entry) { return missing(name, 'actions.call'); }
    return runEntry(name, targetOf(name, entry), Array.prototype.slice.call(arguments, 1));
  }

  // A function of another script of the page: its action, else the window
  // function of that name while the script that provides it still puts it
  // there only. A missing one is reported, never skipped in silence.
  function callPage(name) {
    var argv = Array.prototype.slice.call(arguments, 1);
    var entry = registry[name];
    if (entry) { return runEntry(name, targetOf(name, entry), argv); }
    var w = win[name];
    if (typeof w === 'function' && !isNative(w)) { return w.apply(win, argv); }
    return missing(name, 'actions.callPage');
  }

  var exposed = {};
  function exposedCaller(name) {
    var caller = function () {
      var entry = registry[name];
      if (!entry) { return missing(name, 'window.' + name); }
      return runEntry(name, entry.fn, Array.prototype.slice.call(arguments));
    };
    caller.spindrakeAction = name;
    return caller;
  }
  function expose(names) {
    (Array.isArray(names) ? names : [names]).forEach(function (name) {
      exposed[name] = true;
      win[name] = exposedCaller(name);
    });
  }

  // Built-in actions that an inline handler's plumbing turns into.
  var BUILTIN = {
    stopPropagation: function (el, event, walk) { walk.stopped = true; if (event && event.stopPropagation) { event.stopPropagation(); } },
    preventDefault: function (el, event) { if (event && event.preventDefault) { event.preventDefault(); } },
    submitForm: function (el) {
      var form = formOf(el);
      if (form && typeof form.requestSubmit === 'function') { form.requestSubmit(); }
    },
    openDialog: function (el) {
      var d = byId(argValue('openDialog', el));
      if (d && typeof d.showModal === 'function') { d.showModal(); }
    },
    closeDialog: function (el) {
      var d = el && el.closest ? el.closest('dialog') : null;
      if (d && typeof d.close === 'function') { d.close(); }
    },
    // The rest of this element's actions run only for an event on the
    // element itself: a click on a dialog's backdrop, not inside its box.
    selfOnly: function (el, event, walk) { if (!event || event.target !== el) { walk.skipElement = true; } },
    // Opens the file picker of the input named by data-file-input.
    chooseFile: function (el) {
      var input = byId(argValue('fileInput', el));
      if (input && typeof input.click === 'function') { input.click(); }
    }
  };

  function runAction(name, el, event, walk) {
    if (BUILTIN[name]) { BUILTIN[name](el, event, walk); return; }
    var entry = registry[name];
    if (!entry) {
      capture(new Error('no page action named ' + name), 'actions.dispatch');
      return;
    }
    var argv = entry.args ? entry.args.map(function (want) { return argValue(want, el, event); }) : [el, event];
    try {
      var result = runEntry(name, targetOf(name, entry), argv);
      if (result && typeof result.then === 'function') { result.then(null, function () { /* captured by run */ }); }
    } catch (err) {
      // Captured by SpindrakeErrors.run; the walk goes on as inline handlers would.
    }
  }

  function runOn(el, attrName, event, walk) {
    var names = String(el.getAttribute(attrName) || '').trim();
    if (!names) { return; }
    names.split(/\s+/).forEach(function (name) {
      if (!walk.stopped && !walk.skipElement) { runAction(name, el, event, walk); }
    });
    walk.skipElement = false;
  }

  function startNode(event) {
    var node = event.target;
    return node && node.nodeType !== 1 ? node.parentNode : node;
  }

  function dispatch(event, attrName) {
    var walk = { stopped: false };
    for (var el = startNode(event); el && el.nodeType === 1 && !walk.stopped; el = el.parentNode) {
      if (el.hasAttribute(attrName)) { runOn(el, attrName, event, walk); }
    }
  }

  function contains(el, node) { return !!(node && el && typeof el.contains === 'function' && el.contains(node)); }

  // mouseenter and mouseleave do not bubble: they are told from mouseover
  // and mouseout, for the elements the pointer crossed into or out of.
  function dispatchCrossing(event, attrName) {
    var walk = { stopped: false };
    var other = event.relatedTarget;
    for (var el = startNode(event); el && el.nodeType === 1 && !walk.stopped; el = el.parentNode) {
      if (el.hasAttribute(attrName) && !contains(el, other)) { runOn(el, attrName, event, walk); }
    }
  }

  var installedOn = [];
  function installDispatcher(d) {
    var target = d || doc;
    if (!target || typeof target.addEventListener !== 'function' || installedOn.indexOf(target) >= 0) { return; }
    installedOn.push(target);
    ['click', 'change', 'input', 'submit', 'keydown', 'search'].forEach(function (type) {
      target.addEventListener(type, function (e) { dispatch(e, EVENT_ATTRS[type]); });
    });
    target.addEventListener('mouseover', function (e) { dispatchCrossing(e, EVENT_ATTRS.mouseenter); });
    target.addEventListener('mouseout', function (e) { dispatchCrossing(e, EVENT_ATTRS.mouseleave); });
  }

  var actions = {
    register: register,
    call: call,
    callPage: callPage,
    has: function (name) { return !!registry[name] || !!BUILTIN[name]; },
    expose: expose,
    names: function () { return Object.keys(registry).concat(Object.keys(BUILTIN)); },
    install: installDispatcher,
    EVENT_ATTRS: EVENT_ATTRS
  };

  // ---- error hook ---------------------------------------------------------

  var MAX_MESSAGE = 500;
  var CONNECTION_LOST_TEXT = 'Spindrake cannot be reached: the application has stopped or is restarting. ' +
    'Start it again, then reload this page. Your last change was not saved.';

  // The message of a refused reply: a JSON object's "message" or "error",
  // else the text itself; "HTTP <status>" when there is none.
  function messageOf(text, status, contentType) {
    var body = String(text === undefined || text === null ? '' : text).trim();
    if (/html/i.test(String(contentType || '')) || /^<!doctype|^<html/i.test(body)) { body = ''; }
    try {
      var j = JSON.parse(body);
      if (j && typeof j === 'object' && !Array.isArray(j) && (j.message || j.error)) { body = String(j.message || j.error); }
    } catch (ignored) { /* plain text */ }
    if (!body) { body = 'HTTP ' + (status || 0); }
    return body.length > MAX_MESSAGE ? body.slice(0, MAX_MESSAGE) + '…' : body;
  }

  // The banner is a popover where the browser has them: shown again it goes
  // on top of the top layer, over a dialog the user is in.
  function raise(el, on) {
    if (typeof el.showPopover !== 'function') { return; }
    try {
      if (el.matches(':popover-open')) { el.hidePopover(); }
      if (on) { el.showPopover(); }
    } catch (e) { /* not a popover: drawn in the page */ }
  }

  function showConnectionLost(on) {
    var el = byId('connection-lost-banner');
    if (!on) {
      if (el) { el.hidden = true; raise(el, false); }
      return;
    }
    if (!el) {
      if (!doc || !doc.body || typeof doc.createElement !== 'function') { return; }
      el = doc.createElement('div');
      el.id = 'connection-lost-banner';
      el.className = 'connection-lost-banner';
      el.setAttribute('role', 'alert');
      el.setAttribute('popover', 'manual');
      var text = doc.createElement('span');
      text.className = 'connection-lost-text';
      text.textContent = CONNECTION_LOST_TEXT;
      var reload = doc.createElement('button');
      reload.type = 'button';
      reload.textContent = 'Reload';
      reload.addEventListener('click', function () { if (win.location) { win.location.reload(); } });
      el.appendChild(text);
      el.appendChild(reload);
      doc.body.appendChild(el);
    }
    el.hidden = false;
    raise(el, true);
  }

  var SCOPES = 'form, dialog, [data-error-scope]';
  function isBoundary(el) { return el.tagName === 'DIALOG' || el.hasAttribute('data-error-scope'); }

  // The closest form, dialog or [data-error-scope] around `at`.
  function scopeOf(at) {
    if (!at || typeof at.closest !== 'function') { return null; }
    return at.closest(SCOPES) || at.parentNode;
  }

  // The element that shows a refusal of a request made from `at`: the
  // `.action-error` of the closest scope that has one, not beyond a dialog
  // or [data-error-scope]; else one made in the closest scope.
  function slotFor(at) {
    var first = scopeOf(at);
    if (!first || typeof first.querySelector !== 'function') { return null; }
    for (var el = first; el && el.nodeType === 1; el = el.parentNode) {
      if (!el.matches(SCOPES)) { continue; }
      var found = el.querySelector('.action-error');
      if (found) { return found; }
      if (isBoundary(el)) { break; }
    }
    var slot = doc.createElement('p');
    slot.className = 'action-error';
    slot.setAttribute('role', 'alert');
    if (first === at || at.parentNode !== first) {
      first.appendChild(slot);
    } else {
      first.insertBefore(slot, at.nextSibling);
    }
    return slot;
  }

  function show(at, message) {
    var slot = slotFor(at);
    if (!slot) {
      capture(new Error(message), 'errorHook.show');
      return null;
    }
    slot.textContent = String(message);
    slot.hidden = false;
    return slot;
  }

  function clear(at) {
    var first = scopeOf(at);
    for (var el = first; el && el.nodeType === 1; el = el.parentNode) {
      if (!el.matches(SCOPES)) { continue; }
      var slot = el.querySelector('.action-error');
      if (slot) { slot.textContent = ''; slot.hidden = true; return; }
      if (isBoundary(el)) { return; }
    }
  }

  // A workspace that could not be loaded: the session is not there to be
  // shown, and the start page is one click away.
  function sessionUnavailable(message) {
    var host = byId('center-pane') || byId('workspace') || (doc && doc.body);
    if (!host) { return null; }
    var panel = byId('session-unavailable');
    if (!panel) {
      panel = doc.createElement('section');
      panel.id = 'session-unavailable';
      panel.className = 'card session-unavailable';
      panel.setAttribute('role', 'alert');
      var h = doc.createElement('h2');
      h.textContent = 'This session cannot be opened';
      var p = doc.createElement('p');
      p.className = 'session-unavailable-message';
      var back = doc.createElement('a');
      back.href = '/';
      back.className = 'session-unavailable-back';
      back.textContent = 'Back to the start page';
      panel.appendChild(h);
      panel.appendChild(p);
      panel.appendChild(back);
      while (host.firstChild) { host.removeChild(host.firstChild); }
      host.appendChild(panel);
    }
    panel.querySelector('.session-unavailable-message').textContent = String(message);
    return panel;
  }

  var claims = [];
  function handle(test, fn) { claims.push({ test: test, fn: fn }); }

  function htmxMessage(detail) {
    var xhr = detail.xhr || {};
    var type = typeof xhr.getResponseHeader === 'function' ? xhr.getResponseHeader('Content-Type') : '';
    return messageOf(xhr.responseText, xhr.status, type);
  }

  function requestPath(detail) {
    return String((detail.pathInfo && (detail.pathInfo.requestPath || detail.pathInfo.finalRequestPath)) ||
      (detail.requestConfig && detail.requestConfig.path) || '');
  }

  function isWorkspaceLoad(detail) {
    var target = detail.target;
    var verb = String((detail.requestConfig && detail.requestConfig.verb) || '').toLowerCase();
    return !!target && target.id === 'workspace' && (verb === 'get' || verb === '');
  }

  function onResponseError(event) {
    var detail = (event && event.detail) || {};
    var message = htmxMessage(detail);
    for (var i = 0; i < claims.length; i++) {
      if (claims[i].test(detail, requestPath(detail))) {
        claims[i].fn(message, detail);
        return;
      }
    }
    if (isWorkspaceLoad(detail)) {
      sessionUnavailable(message);
      return;
    }
    show(detail.elt || detail.target, message);
  }

  function onAfterRequest(event) {
    var detail = (event && event.detail) || {};
    var xhr = detail.xhr;
    if (xhr && xhr.status > 0) { showConnectionLost(false); }
    if (detail.successful && detail.elt) { clear(detail.elt); }
  }

  // The reply's text goes with it, for callers that read details from it.
  function refusal(message, status, text) {
    var err = new Error(message);
    err.status = status;
    err.refused = true;
    err.body = text === undefined ? '' : String(text);
    return err;
  }

  // fetch, with the refusal or the lost connection told on the page. Resolves
  // to the answer when it is OK; rejects with the server's message otherwise
  // (an abort rejects as it came, without telling anyone).
  function request(url, init, opts) {
    opts = opts || {};
    var f = win.fetch;
    // fetch is called now, so requests leave in the order they are made; a
    // synchronous throw becomes the rejection.
    var sent;
    try { sent = Promise.resolve(f.call(win, url, init)); } catch (e) { sent = Promise.reject(e); }
    return sent.then(function (res) {
      showConnectionLost(false);
      if (res.ok) {
        if (opts.at) { clear(opts.at); }
        return res;
      }
      var type = res.headers && typeof res.headers.get === 'function' ? res.headers.get('Content-Type') : '';
      return res.text().then(function (t) { return t; }, function () { return ''; }).then(function (t) {
        var message = messageOf(t, res.status, type);
        if (opts.at) { show(opts.at, (opts.prefix || '') + message); }
        throw refusal(message, res.status, t);
      });
    }, function (err) {
      if (err && (err.name === 'AbortError' || (init && init.signal && init.signal.aborted))) { throw err; }
      // The banner failing to show must not hide why the request failed.
      try { showConnectionLost(true); } catch (shown) { capture(shown, 'errorHook.connectionLost'); }
      throw err;
    });
  }

  var hookInstalled = false;
  function installHook() {
    if (hookInstalled || !doc || typeof doc.addEventListener !== 'function') { return; }
    hookInstalled = true;
    var guard = function (name, fn) {
      return function (e) { try { fn(e); } catch (err) { capture(err, 'errorHook.' + name); } };
    };
    doc.addEventListener('htmx:responseError', guard('responseError', onResponseError));
    // A request that never reached the application (it has stopped while
    // the tab stayed open) is told on the page, not only in the console.
    doc.addEventListener('htmx:sendError', guard('sendError', function () { showConnectionLost(true); }));
    doc.addEventListener('htmx:afterRequest', guard('afterRequest', onAfterRequest));
    // A session swapped in carries its units; they apply before its scripts run.
    doc.addEventListener('htmx:afterSwap', guard('afterSwap', function () { sessionValues(); }));
  }

  var errorHook = {
    messageOf: messageOf,
    show: show,
    clear: clear,
    handle: handle,
    request: request,
    sessionUnavailable: sessionUnavailable,
    showConnectionLost: showConnectionLost,
    install: installHook,
    CONNECTION_LOST_TEXT: CONNECTION_LOST_TEXT
  };

  // dialogs.load(name, id, at): a dialog whose markup the page fetches when
  // its control first opens it (GET /dialogs/{name}); resolves to the
  // element #id, kept for the page's life. A refusal is told at `at`. Once
  // it is in, htmx wires it and "spindrake:dialog-loaded" (detail: name,
  // element) lets the scripts that bind its parts do so.
  var dialogLoads = {};
  // Where a refused fetch of each dialog was told, until the dialog comes.
  var dialogRefusals = {};
  function loadDialog(name, id, at) {
    var have = byId(id);
    if (have) { return Promise.resolve(have); }
    if (dialogLoads[name]) { return dialogLoads[name]; }
    var job = request('/dialogs/' + encodeURIComponent(name), { headers: { Accept: 'text/html' } })
      .then(function (res) { return res.text(); })
      .then(function (html) {
        var told = dialogRefusals[name];
        if (told) {
          told.textContent = '';
          told.hidden = true;
          delete dialogRefusals[name];
        }
        var again = byId(id);
        if (again) { return again; }
        var holder = doc.createElement('div');
        holder.innerHTML = html;
        var el = holder.querySelector('#' + id);
        if (!el) { throw new Error('the ' + name + ' dialog came without its markup'); }
        doc.body.appendChild(el);
        if (win.htmx && typeof win.htmx.process === 'function') { win.htmx.process(el); }
        if (typeof win.CustomEvent === 'function' && typeof doc.dispatchEvent === 'function') {
          doc.dispatchEvent(new win.CustomEvent('spindrake:dialog-loaded', { detail: { name: name, element: el } }));
        }
        return el;
      });
    dialogLoads[name] = job;
    // A failed fetch may be tried again the next time the control opens it.
    job.catch(function (err) {
      delete dialogLoads[name];
      if (err && err.refused && at) { dialogRefusals[name] = show(at, err.message) || dialogRefusals[name]; }
    });
    return job;
  }
  // Opens such a dialog from its control: `show()` once the markup is in;
  // false when it could not come (the refusal is told at the control).
  function openDialog(name, id, show, action) {
    return loadDialog(name, id, doc.activeElement).then(function () { return show(); }, function (err) {
      if (!err || !err.refused) { capture(err, action); }
      return false;
    });
  }
  var dialogs = { load: loadDialog, open: openDialog };

  // capture(err, action): an error a script caught, to the error reports.
  var api = { state: state, actions: actions, errorHook: errorHook, dialogs: dialogs, capture: capture };
  win.Spindrake = api;
  if (setup.install !== false) {
    installDispatcher(doc);
    installHook();
  }
  return api;
});
