// SpindrakeWebMCP: page tools for AI agents in the browser. Registered once
// per window with the browser's model context when there is one; each tool
// answers one text content holding JSON, or "Error: ..." marked as an error.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window, { autoRegister: true });
  }
})(function (win, setup) {
  'use strict';
  setup = setup || {};
  var state = win.Spindrake.state;

  var NO_SESSION_MESSAGE = 'No session loaded. Open a STEP file first, then ask again.';
  var VIEW_PRESETS = ['iso', 'top', 'front', 'side', 'along_axis'];
  var VIEW_ALIASES = { along_axis: 'front' };
  var MAX_WARNINGS = 10;

  function report(err, action) {
    var errors = win.SpindrakeErrors;
    if (errors && typeof errors.capture === 'function') { errors.capture(err, { action: action }); }
  }

  function pick(obj) {
    if (!obj || typeof obj !== 'object') { return undefined; }
    for (var i = 1; i < arguments.length; i++) {
      var v = obj[arguments[i]];
      if (v !== undefined && v !== null) { return v; }
    }
    return undefined;
  }

  function round3(v) {
    var n = Number(v);
    if (v === undefined || v === null || v === '' || !isFinite(n)) { return v === undefined ? null : v; }
    return Math.round(n * 1000) / 1000;
  }

  function roundDeep(v) {
    if (typeof v === 'number') { return round3(v); }
    if (Array.isArray(v)) { return v.map(roundDeep); }
    if (v && typeof v === 'object') {
      var out = {};
      Object.keys(v).forEach(function (k) { out[k] = roundDeep(v[k]); });
      return out;
    }
    return v;
  }

  function processId() {
    return state.processId();
  }

  function solids() {
    var s = state.get('sessionSolids');
    return Array.isArray(s) ? s : [];
  }

  function activeIndex() {
    var n = Number(state.get('currentSolidIndex'));
    var list = solids();
    return isFinite(n) && n >= 0 && n < list.length ? Math.floor(n) : 0;
  }

  function activeSolid() {
    return solids()[activeIndex()] || null;
  }

  function sessionLoaded() {
    return !!processId() && solids().length > 0;
  }

  function featureList(solid) {
    var f = pick(solid, 'features', 'Features');
    return Array.isArray(f) ? f : [];
  }

  function featureId(f) {
    var id = pick(f, 'id', 'feature_id', 'featureId');
    return id === undefined ? '' : String(id);
  }

  function featureFlags(f) {
    var flags = [];
    var enabled = pick(f, 'enabled', 'Enabled');
    if (enabled === false) { flags.push('disabled'); }
    if (pick(f, 'zero_bevel', 'zeroBevel')) { flags.push('zero_bevel'); }
    if (pick(f, 'eccentric_bevel', 'eccentricBevel')) { flags.push('eccentric_bevel'); }
    var tabs = pick(f, 'tabs', 'tabs_enabled', 'tabsEnabled');
    if (Array.isArray(tabs) ? tabs.length > 0 : !!tabs) { flags.push('tabs'); }
    var scribe = pick(f, 'scribe_mode', 'scribeMode');
    if (scribe && scribe !== 'off' && scribe !== 'none') { flags.push('scribe:' + scribe); }
    if (pick(f, 'corner_loop', 'cornerLoop')) { flags.push('corner_loop'); }
    if (pick(f, 'manual_pierce', 'manualPierce', 'manual_pierce_point', 'manualPiercePoint')) { flags.push('manual_pierce'); }
    if (pick(f, 'feed_override', 'feedOverride')) { flags.push('feed_override'); }
    return flags;
  }

  function featureState(f) {
    var out = {
      id: featureId(f),
      type: pick(f, 'type', 'feature_type', 'featureType') || null,
      shape: pick(f, 'shape', 'Shape') || null,
      enabled: pick(f, 'enabled', 'Enabled') !== false,
      x_center_mm: round3(pick(f, 'x_center_mm', 'xCenterMm', 'x_center')),
      a_center_deg: round3(pick(f, 'a_center_deg', 'aCenterDeg', 'a_center')),
      dimensions: roundDeep(pick(f, 'dimensions', 'Dimensions') || {}),
      flags: featureFlags(f)
    };
    [['confidence', 'confidence'], ['lead_in', 'leadIn'], ['lead_out', 'leadOut'], ['mating_part', 'matingPart']]
      .forEach(function (k) {
        var v = pick(f, k[0], k[1]);
        if (v !== undefined) { out[k[0]] = roundDeep(v); }
      });
    return out;
  }

  function stockState(solid) {
    var s = pick(solid, 'stock', 'Stock') || {};
    var out = {
      profile: pick(s, 'profile', 'Profile') || null,
      profile_source: pick(s, 'profile_source', 'profileSource') || null,
      od_mm: round3(pick(s, 'od_mm', 'odMm')),
      od_x_mm: round3(pick(s, 'od_x_mm', 'odXMm')),
      od_y_mm: round3(pick(s, 'od_y_mm', 'odYMm')),
      thickness_mm: round3(pick(s, 'thickness_mm', 'thicknessMm')),
      corner_radius_mm: round3(pick(s, 'corner_radius_mm', 'cornerRadiusMm')),
      length_mm: round3(pick(s, 'length_mm', 'lengthMm'))
    };
    if (pick(s, 'is_bent_tube', 'isBentTube') || pick(solid, 'is_bent_tube', 'isBentTube')) {
      out.is_bent_tube = true;
      var bends = pick(s, 'bends') || pick(solid, 'bends');
      out.bend_count = Number(pick(s, 'bend_count', 'bendCount') || pick(solid, 'bend_count', 'bendCount') ||
        (Array.isArray(bends) ? bends.length : 0));
    }
    return out;
  }

  function smartCamState(plan) {
    var decisions = Array.isArray(pick(plan, 'decisions')) ? plan.decisions : [];
    var severity = function (d) { return String(pick(d, 'severity') || '').toLowerCase(); };
    var warnings = decisions.filter(function (d) { return severity(d) === 'warning' || severity(d) === 'blocked'; });
    var out = {
      execution_mode: pick(plan, 'execution_mode', 'executionMode') || null,
      plan_revision: pick(plan, 'plan_revision', 'planRevision', 'revision') || null,
      decision_count: decisions.length,
      warning_count: decisions.filter(function (d) { return severity(d) === 'warning'; }).length,
      blocked_count: decisions.filter(function (d) { return severity(d) === 'blocked'; }).length,
      requires_flip_and_rechuck: !!pick(plan, 'requires_flip_and_rechuck', 'requiresFlipAndRechuck'),
      warnings: warnings.slice(0, MAX_WARNINGS).map(function (d) {
        return {
          feature_id: pick(d, 'feature_id', 'featureId') || null,
          kind: pick(d, 'kind') || null,
          severity: pick(d, 'severity') || null,
          reason_code: pick(d, 'reason_code', 'reasonCode') || null,
          shop_message: pick(d, 'shop_message', 'shopMessage') || null
        };
      })
    };
    var t = pick(plan, 'telemetry');
    if (t && typeof t === 'object') {
      out.telemetry = {
        estimated_cut_time_sec: round3(pick(t, 'estimated_cut_time_sec', 'estimatedCutTimeSec')),
        estimated_rapid_time_sec: round3(pick(t, 'estimated_rapid_time_sec', 'estimatedRapidTimeSec')),
        total_pierces: pick(t, 'total_pierces', 'totalPierces') === undefined ? null : pick(t, 'total_pierces', 'totalPierces'),
        skipped_ihs_count: pick(t, 'skipped_ihs_count', 'skippedIhsCount') === undefined ? null : pick(t, 'skipped_ihs_count', 'skippedIhsCount')
      };
    }
    return out;
  }

  function selectedFeatureId() {
    var id = state.get('selectedFeatureId');
    return id ? String(id) : null;
  }

  function getSessionState() {
    if (!sessionLoaded()) { return { session_loaded: false, message: NO_SESSION_MESSAGE }; }
    var solid = activeSolid();
    var feats = featureList(solid);
    var machine = win.activeMachine;
    var out = {
      session_loaded: true,
      process_id: processId(),
      machine: machine && (machine.name || machine.Name) ? String(machine.name || machine.Name) : null,
      part: { id: pick(solid, 'id', 'solid_id', 'solidId') || null, name: pick(solid, 'name', 'Name') || null },
      part_count: solids().length,
      parts: solids().map(function (s, i) {
        return { index: i, id: pick(s, 'id', 'solid_id', 'solidId') || null, name: pick(s, 'name', 'Name') || null };
      }),
      active_part_index: activeIndex(),
      stock: stockState(solid),
      feature_count: feats.length,
      features: feats.map(featureState),
      selected_feature_id: selectedFeatureId()
    };
    var plan = state.get('smartCAMPlan');
    if (plan && typeof plan === 'object') {
      out.smart_cam = smartCamState(plan);
    }
    return out;
  }

  function requireFeature(input) {
    var id = input && input.featureId !== undefined && input.featureId !== null ? String(input.featureId).trim() : '';
    if (!id) { throw new Error('featureId is required'); }
    var found = featureList(activeSolid()).some(function (f) { return featureId(f) === id; });
    if (!found) { throw new Error('Unknown featureId ' + JSON.stringify(id) + ' on the active part'); }
    return id;
  }

  function selectFeature(id) {
    var doc = win.document;
    var row = null;
    if (doc && typeof doc.querySelectorAll === 'function') {
      Array.prototype.some.call(doc.querySelectorAll('[data-feature-id]'), function (el) {
        if (el.getAttribute('data-feature-id') === id) { row = el; return true; }
        return false;
      });
    }
    if (row && typeof row.click === 'function') { row.click(); }
    state.set('selectedFeatureId', id);
  }

  function viewer() {
    return state.get('cadViewer') || win.cadViewer || null;
  }

  function viewportCanvas() {
    var v = viewer();
    if (v && v.renderer && v.renderer.domElement) { return v.renderer.domElement; }
    var doc = win.document;
    return doc && doc.querySelector ? doc.querySelector('#viewport canvas, canvas.cad-viewport') : null;
  }

  var tools = [
    {
      name: 'spindrake_get_session_state',
      description: 'The open session: parts, stock, features, selection and the Smart CAM plan summary.',
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
      run: function () { return getSessionState(); }
    },
    {
      name: 'spindrake_select_feature',
      description: 'Select a feature of the active part, as a click on its row does.',
      inputSchema: { type: 'object', properties: { featureId: { type: 'string' } }, required: ['featureId'] },
      run: function (input) {
        if (!sessionLoaded()) { return { ok: false, message: NO_SESSION_MESSAGE }; }
        var id = requireFeature(input);
        selectFeature(id);
        return { ok: true, selected: id };
      }
    },
    {
      name: 'spindrake_focus_feature',
      description: 'Select a feature and frame it in the 3D view.',
      inputSchema: { type: 'object', properties: { featureId: { type: 'string' } }, required: ['featureId'] },
      run: function (input) {
        if (!sessionLoaded()) { return { ok: false, message: NO_SESSION_MESSAGE }; }
        var id = requireFeature(input);
        selectFeature(id);
        var v = viewer();
        if (!v || typeof v.focusFeature !== 'function') {
          return { ok: true, framed: false, selected: id, message: '3D viewer is not ready; feature selected only.' };
        }
        v.focusFeature(id);
        return { ok: true, framed: true, selected: id };
      }
    },
    {
      name: 'spindrake_set_view',
      description: 'Turn the 3D view to a preset: iso, top, front, side or along_axis (end-on).',
      inputSchema: { type: 'object', properties: { view: { type: 'string', enum: VIEW_PRESETS } }, required: ['view'] },
      run: function (input) {
        var view = input && input.view !== undefined ? String(input.view).trim().toLowerCase() : '';
        if (VIEW_PRESETS.indexOf(view) < 0) { throw new Error('view must be one of ' + VIEW_PRESETS.join(', ')); }
        if (!sessionLoaded()) { return { ok: false, message: NO_SESSION_MESSAGE }; }
        var v = viewer();
        if (!v || typeof v.setView !== 'function') { throw new Error('3D viewer is not ready'); }
        v.setView(VIEW_ALIASES[view] || view);
        return { ok: true, view: view };
      }
    },
    {
      name: 'spindrake_capture_viewport',
      description: 'A PNG image of the 3D view as it looks now.',
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
      run: function () {
        if (!sessionLoaded()) { return { ok: false, message: NO_SESSION_MESSAGE }; }
        var canvas = viewportCanvas();
        if (!canvas || typeof canvas.toDataURL !== 'function') { throw new Error('3D viewer is not ready'); }
        var v = viewer();
        if (v && typeof v.render === 'function') { v.render(); }
        var url = canvas.toDataURL('image/png');
        var comma = url.indexOf(',');
        return { __content: [{ type: 'image', mimeType: 'image/png', data: comma >= 0 ? url.slice(comma + 1) : url }] };
      }
    },
    {
      name: 'spindrake_get_recent_errors',
      description: 'The newest browser-side errors recorded on this page.',
      inputSchema: { type: 'object', properties: { limit: { type: 'integer', minimum: 1, maximum: 100, default: 20 } } },
      annotations: { readOnlyHint: true },
      run: function (input) {
        var n = input && input.limit !== undefined ? Math.floor(Number(input.limit)) : 20;
        if (!isFinite(n)) { n = 20; }
        n = Math.min(100, Math.max(1, n));
        var errors = win.SpindrakeErrors;
        var list = errors && typeof errors.getHistory === 'function' ? errors.getHistory(n) : [];
        var out = list.slice(-n).map(function (r) {
          return {
            timestamp: r.timestamp, kind: r.kind, action: r.action, message: r.message,
            status: r.status, endpoint: r.endpoint, process_id: r.process_id
          };
        });
        return { count: out.length, errors: out };
      }
    }
  ];

  function invoke(tool, input) {
    return Promise.resolve().then(function () { return tool.run(input || {}); }).then(function (result) {
      if (result && result.__content) { return { content: result.__content }; }
      return { content: [{ type: 'text', text: JSON.stringify(result) }] };
    }, function (err) {
      report(err, 'webmcp:' + tool.name);
      var message = err && err.message ? err.message : String(err);
      return { content: [{ type: 'text', text: 'Error: ' + message }], isError: true };
    });
  }

  function descriptor(tool) {
    var d = {
      name: tool.name,
      description: tool.description,
      inputSchema: tool.inputSchema,
      execute: function (input) { return invoke(tool, input); }
    };
    if (tool.annotations) { d.annotations = tool.annotations; }
    return d;
  }

  function register(modelContext) {
    var ctx = modelContext;
    if (!ctx) {
      var nav = win.navigator;
      ctx = (nav && nav.modelContext) || (win.document && win.document.modelContext) || null;
    }
    if (!ctx) { return false; }
    if (state.get('spindrakeWebMCPRegistered')) { return true; }
    try {
      if (typeof ctx.registerTool === 'function') {
        tools.forEach(function (t) { ctx.registerTool(descriptor(t)); });
      } else if (typeof ctx.provideContext === 'function') {
        ctx.provideContext({ tools: tools.map(descriptor) });
      } else {
        report(new Error('WebMCP modelContext has no registerTool or provideContext method'), 'webmcp:register');
        return false;
      }
    } catch (err) {
      report(err, 'webmcp:register');
      return false;
    }
    state.set('spindrakeWebMCPRegistered', true);
    return true;
  }

  var api = {
    tools: tools.map(function (t) { return { name: t.name, description: t.description, inputSchema: t.inputSchema, annotations: t.annotations }; }),
    register: register,
    call: function (name, input) {
      var tool = tools.filter(function (t) { return t.name === name; })[0];
      if (!tool) { return Promise.resolve({ content: [{ type: 'text', text: 'Error: unknown tool ' + name }], isError: true }); }
      return invoke(tool, input);
    },
    VIEW_PRESETS: VIEW_PRESETS.slice(),
    NO_SESSION_MESSAGE: NO_SESSION_MESSAGE
  };
  win.SpindrakeWebMCP = api;
  if (setup.autoRegister) { register(); }
  return api;
});
