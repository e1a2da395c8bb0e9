// The features pane of the session page: the client-side features table
// (rows equal to the server's feature_row.html), the two session-level
// inputs that live in feature drawers (corner loop radius, edge overhang),
// select mirrors, and the htmx hooks that cancel or schedule G-code
// recompiles around edits.
//
// Loaded as a plain script it installs itself on the window; under node the
// file exports its factory so it can be tested.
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
  var MM_PER_INCH = 25.4;
  var DEFAULT_CORNER_LOOP_MM = 3.0;
  var DEFAULT_EDGE_OVERHANG_MM = 4.0;
  var SEVER_TYPES = ['startCut', 'start_cut', 'endCut', 'end_cut', 'sever'];
  var ROUND_PROFILES = ['Round', 'round', 'Profile_HSS_Round', 'HSS_Round', 'Profile_Round'];
  var SUBMIT = 'this.form && this.form.requestSubmit()';

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { action: action, kind: 'caught_error' });
    } else if (win.console && win.console.error) {
      win.console.error(action, err);
    }
  }

  // ---- reading records in any spelling -------------------------------

  function camel(snake) {
    return snake.replace(/_([a-z0-9])/g, function (_m, c) { return c.toUpperCase(); });
  }
  function pascal(snake) {
    var c = camel(snake);
    return c.charAt(0).toUpperCase() + c.slice(1);
  }
  function has(obj, k) { return obj != null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, k); }
  // The value under the snake, camel or field-name spelling, else undefined.
  function pick(obj, snake) {
    if (obj == null || typeof obj !== 'object') { return undefined; }
    var keys = [snake, camel(snake), pascal(snake)];
    for (var i = 0; i < keys.length; i++) {
      if (has(obj, keys[i]) && obj[keys[i]] !== null) { return obj[keys[i]]; }
    }
    return undefined;
  }
  // Truth as the server's templates read it.
  function truth(v) {
    if (v == null || v === false || v === 0 || v === '') { return false; }
    if (Array.isArray(v)) { return v.length > 0; }
    if (typeof v === 'object') { return Object.keys(v).length > 0; }
    return true;
  }
  function num(v) {
    var n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return Number.isFinite(n) ? n : 0;
  }
  function text(v) { return v == null ? '' : String(v); }
  function fixed(v, d) { return num(v).toFixed(d); }
  // A text as the server writes it into a script inside an attribute.
  function jsVal(v) {
    return JSON.stringify(text(v)).replace(/[<>&'+\u2028\u2029]/g, function (c) {
      return '\\u' + ('0000' + c.charCodeAt(0).toString(16)).slice(-4);
    });
  }
  function isImperial(units) {
    var t = text(units).trim().toLowerCase();
    return t === 'in' || t === 'inch' || t === 'inches' || t === 'imperial' || t === 'g20';
  }
  function lenLabel(units) { return isImperial(units) ? 'in' : 'mm'; }
  function convLen(mm, units) { return isImperial(units) ? num(mm) / MM_PER_INCH : num(mm); }

  // ---- a small element builder: outside text only through textContent --

  function h(tag, attrs, children) {
    var el = doc.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === false || v == null) { return; }
        el.setAttribute(k, v === true ? '' : String(v));
      });
    }
    append(el, children);
    return el;
  }
  function append(el, children) {
    if (children == null) { return el; }
    if (!Array.isArray(children)) { children = [children]; }
    children.forEach(function (c) {
      if (c == null || c === false) { return; }
      if (Array.isArray(c)) { append(el, c); return; }
      el.appendChild(typeof c === 'object' ? c : doc.createTextNode(String(c)));
    });
    return el;
  }
  function options(values, selected) {
    return values.map(function (o) {
      return h('option', { value: o[0], selected: o[0] === selected }, o[1]);
    });
  }
  // The control each setting's default menu reads (its id is
  // feature-{name}-{feature id}), its type, unit or scale, and its label.
  var PREF_CONTROLS = {
    'features.enable_3d_ramp': ['enable_3d_ramp', 'bool', '', '3D ramp lead-in'],
    'features.enable_early_torch_out': ['enable_early_torch_out', 'bool', '', 'Early torch-out'],
    'features.early_torch_out_mm': ['early_torch_out_mm', 'number', '', 'Early torch-out distance'],
    'features.corner_loop_enabled': ['corner_loop', 'bool', '', 'Corner loop'],
    'features.corner_loop_radius_mm': ['corner_loop_radius', 'number', 'len', 'Corner loop radius'],
    'features.round_bevel_mode': [null, 'string', '', 'Round wall bevel'],
    'features.eccentric_max_bevel_angle': ['eccentric_max_bevel_angle', 'number', '', 'Max bevel angle'],
    'features.eccentric_invert_direction': ['eccentric_invert_direction', 'bool', '', 'Invert bevel direction'],
    'features.zero_bevel_intensity': ['zero_bevel_intensity', 'number', 'percent', 'Zero-bevel intensity'],
    'features.zero_bevel_fade_angle': ['zero_bevel_fade_angle', 'number', '', 'Zero-bevel fade angle'],
    'features.zero_bevel_side_gap': ['zero_bevel_side_gap', 'number', '', 'Zero-bevel side gap'],
    'features.zero_bevel_cope_or_fishmouth': ['zero_bevel_cope_or_fishmouth', 'bool', '', 'Cope or fishmouth'],
    'features.tabs_enabled': ['tabs_enabled', 'bool', '', 'Tabs'],
    'features.tabs_count': ['tabs_count', 'int', '', 'Number of tabs'],
    'features.tabs_width_mm': ['tabs_width_mm', 'number', '', 'Tab width']
  };
  function controlId(name, fid) { return 'feature-' + name + '-' + fid; }
  // The preference menu button of a feature's setting, after a space; none
  // on marks. A lead button names the feature kind (title and label).
  function prefBtn(mark, key, fid, kind, dir) {
    if (mark) { return null; }
    var a = { type: 'button', class: 'pref-menu-btn pref-dots-btn', 'data-pref-feature-id': fid, 'data-pref-key': key };
    var c = PREF_CONTROLS[key];
    if (dir) {
      a['data-pref-label'] = dir + ' for ' + kind;
      a.title = 'Default for ' + kind;
    } else if (c) {
      a['data-pref-target'] = c[0] ? controlId(c[0], fid) : 'bevel-mode-' + fid;
      a['data-pref-type'] = c[1];
      if (c[2] === 'len') { a['data-pref-unit'] = 'len'; }
      if (c[2] === 'percent') { a['data-pref-scale'] = 'percent'; }
      a['data-pref-label'] = c[3];
    }
    a.onclick = 'if (window.openPrefMenu) { openPrefMenu(' + (dir ? jsVal(key) : "'" + key + "'") + ', this); }';
    return [' ', h('button', a, '⋮')];
  }

  var LEAD_INS = [['tangentArc', 'Tangent Arc'], ['linear', 'Linear'], ['rotationalArc', 'Rotational Arc'], ['hook', 'Hook'],
    ['centerPierce', 'Center Pierce'], ['spiral', 'Spiral'], ['edgeStart', 'Edge Start'], ['none', 'None']];
  var LEAD_OUTS = [['linear', 'Linear'], ['circular', 'Circular'], ['rotationalArc', 'Rotational Arc'], ['none', 'None']];
  var MODES = [['cut', 'Cut'], ['plasma_mark', 'Plasma Mark'], ['mark', 'Scribe']];
  var TARGETS = [['contour', 'Contour'], ['center', 'Center']];

  // The row and drawer of one feature, as feature_row.html renders them.
  // ctx: processId, solidId, stock, settings, units, drawerOpen,
  // featureSelected, parentBend (bend index of a relief cut), inPane.
  function renderFeatureRowPair(feature, ctx) {
    ctx = ctx || {};
    var f = feature || {};
    var id = text(pick(f, 'id'));
    var type = text(pick(f, 'type'));
    var pid = text(ctx.processId != null ? ctx.processId : currentProcessId());
    var form = 'form-' + id;
    var sever = SEVER_TYPES.indexOf(type) >= 0;
    var kind = sever ? 'sever' : type;
    var mode = text(pick(f, 'scribe_mode'));
    if (!mode) { mode = type === 'scribe' ? 'mark' : 'cut'; }
    if (sever) { mode = 'cut'; }
    var mark = !sever && (type === 'scribe' || mode === 'mark' || mode === 'plasma_mark');
    var target = mark && text(pick(f, 'scribe_target')) === 'center' ? 'center' : 'contour';
    var enabled = truth(pick(f, 'enabled')) || sever;
    var opkRaw = text(pick(f, 'open_path_kerf'));
    var opk = opkRaw === 'left' || opkRaw === 'right' ? opkRaw : 'center';
    var kcm = text(pick(f, 'kerf_control_mode'));
    var openKerf = !mark && (kcm === 'open' || (!kcm && truth(pick(f, 'is_centerline_slit'))));
    var side = text(pick(f, 'kerf_side'));
    if (kcm === 'closed_full' && !side) { side = sever ? 'outside' : 'inside'; }
    if (kcm === 'closed_inside_only' && side !== 'on_line') { side = 'inside'; }
    var stock = ctx.stock || {};
    var profile = text(pick(stock, 'profile'));
    var round = !mark && ROUND_PROFILES.indexOf(profile) >= 0;
    var li = pick(f, 'lead_in') || {};
    var lo = pick(f, 'lead_out') || {};
    var zb = pick(f, 'zero_bevel') || {};
    var ec = pick(f, 'eccentric_cutting') || {};
    var tabs = pick(f, 'tabs') || {};
    var lis = text(pick(li, 'strategy'));
    if (lis === 'edge_start') { lis = 'edgeStart'; }
    if (!lis) { lis = 'tangentArc'; }
    var los = text(pick(lo, 'strategy')) || 'linear';
    var eccOn = truth(pick(ec, 'enabled'));
    var eAngle = num(pick(ec, 'max_bevel_angle')) > 0 ? pick(ec, 'max_bevel_angle') : 30;
    var zbOn = truth(pick(zb, 'enabled'));
    var bevelMode = eccOn ? 'eccentric' : (zbOn ? 'zero_bevel' : 'square');
    var eto = num(pick(lo, 'early_torch_out_mm')) > 0 ? pick(lo, 'early_torch_out_mm') : 0;
    var settings = ctx.settings || {};
    var units = ctx.units;
    var selected = truth(ctx.featureSelected) || truth(ctx.drawerOpen);
    var child = ctx.parentBend != null && text(ctx.parentBend) !== '';
    var rowSel = '#row-' + id;

    function mirrorSelect(name, values, sel, extraSubmit) {
      var body = "var t = document.querySelector('#row-' + CSS.escape(" + jsVal(id) + ") + ' select[name=" + name + "]'); if (t) { t.value = this.value; " +
        (extraSubmit ? "t.dispatchEvent(new Event('change')); }" : 't.form && t.form.requestSubmit(); }');
      return h('select', { class: 'drawer-mirror', 'data-mirror': name, onchange: body }, options(values, sel));
    }
    function numberInput(name, min, max, step, value, disabled) {
      return h('input', { type: 'number', name: name, form: form, min: min, max: max, step: step, value: text(value),
        disabled: !!disabled, onchange: SUBMIT });
    }
    function orDefault(v, d) { return v == null ? d : v; }

    // -- the row
    var typeCell = [
      h('span', { class: 'feature-type-badge feature-type-' + kind }, type + (target === 'center' ? ' ◎ Center' : '')),
    ];
    var origin = text(pick(f, 'scribe_origin'));
    var labelText = pick(f, 'label_text');
    var mating = pick(f, 'mating_part_name');
    if (origin === 'auto_part_label') {
      typeCell.push(h('span', { class: 'scribe-origin-badge', title: 'Part id stencil' }, 'Part ID' + (truth(labelText) ? ': ' + text(labelText) : '')));
    } else if (origin === 'assembly_witness') {
      typeCell.push(h('span', { class: 'scribe-origin-badge', title: 'Weld witness mark' }, 'Weld witness mark'));
    } else if (sever && (truth(mating) || truth(labelText))) {
      typeCell.push(h('span', { class: 'mating-joint-badge' }, truth(mating) ? 'Connects to ' + text(mating) : text(labelText)));
    }
    typeCell.push(h('select', { name: 'scribe_mode', form: form, class: 'feature-scribe-mode', 'aria-label': 'Process mode',
      onclick: 'event.stopPropagation()', onchange: SUBMIT }, options(MODES, mode)));
    typeCell.push(h('select', { name: 'scribe_target', form: form, class: 'feature-scribe-target', 'aria-label': 'Mark target',
      hidden: !mark, disabled: !mark, onclick: 'event.stopPropagation()', onchange: SUBMIT }, options(TARGETS, target)));
    if (!mark) {
      var kerfAttrs = { form: form, class: 'feature-kerf-select', 'aria-label': 'Kerf side', onclick: 'event.stopPropagation()', onchange: SUBMIT };
      if (openKerf) {
        typeCell.push(h('select', Object.assign({ name: 'open_path_kerf' }, kerfAttrs), options([['center', 'Center'], ['left', 'Left'], ['right', 'Right']], opk)));
      } else if (kcm === 'closed_full') {
        typeCell.push(h('select', Object.assign({ name: 'kerf_side' }, kerfAttrs), options([['outside', 'Outside'], ['inside', 'Inside'], ['on_line', 'On line']], side)));
      } else if (kcm === 'closed_inside_only') {
        typeCell.push(h('select', Object.assign({ name: 'kerf_side' }, kerfAttrs), options([['inside', 'Inside'], ['on_line', 'On line']], side)));
      }
    }
    typeCell.push(h('span', { id: 'smart-cam-slot-' + id, class: 'smart-cam-slot' }));

    var enabledCell = sever ? [
      h('input', { type: 'checkbox', checked: true, disabled: true, title: 'End cuts are always cut', 'aria-label': 'Cut enabled' }),
      h('input', { type: 'hidden', name: 'feature_enabled', value: 'true', form: form }),
    ] : [
      h('input', { type: 'hidden', name: 'feature_enabled_present', value: 'true', form: form }),
      h('input', { type: 'checkbox', name: 'feature_enabled', value: 'true', form: form, 'aria-label': 'Cut enabled', checked: truth(pick(f, 'enabled')),
        onchange: 'if (window.onFeatureEnabledChange) { onFeatureEnabledChange(' + jsVal(id) + ', this.checked); } this.form && this.form.requestSubmit();' }),
    ];

    var bevelCell;
    if (round && eccOn) {
      bevelCell = [h('span', { class: 'bevel-badge' }, 'BEVEL ' + text(eAngle) + '°'),
        h('input', { type: 'checkbox', name: 'zero_bevel_enabled', value: 'true', form: form, hidden: true, checked: zbOn })];
    } else {
      bevelCell = h('label', { class: 'zero-bevel-toggle' }, [
        h('input', { type: 'checkbox', name: 'zero_bevel_enabled', value: 'true', form: form, 'aria-label': 'Zero-bevel compensation', checked: zbOn,
          onchange: "var m = document.getElementById('bevel-mode-' + " + jsVal(id) + "); if (m) { m.value = this.checked ? 'zero_bevel' : 'square'; } this.form && this.form.requestSubmit();" }),
        ' ' + fixed(num(pick(zb, 'intensity')) * 100, 0) + '%']);
    }
    var tabsOn = truth(pick(tabs, 'enabled'));
    var formEl = h('form', { id: form, class: 'feature-form', 'hx-put': '/process/' + pid + '/feature/' + id, 'hx-target': rowSel,
      'hx-swap': ctx.inPane ? 'outerHTML' : 'outerHTML focus-scroll:false', 'hx-include': rowSel + ', #drawer-' + id }, [
      h('input', { type: 'hidden', name: 'solid_id', value: text(ctx.solidId) }),
      h('input', { type: 'hidden', name: 'drawer_open', value: truth(ctx.drawerOpen) ? 'true' : 'false' }),
      h('input', { type: 'hidden', name: 'feature_selected', value: 'true' }),
    ]);
    var row = h('tr', {
      id: 'row-' + id,
      class: 'feature-row' + (selected ? ' active-row' : '') + (enabled ? '' : ' feature-row-disabled') + (child ? ' bend-child-row' : ''),
      'data-feature-id': id,
      'data-parent-bend': child ? text(ctx.parentBend) : false,
      'data-feature-kind': kind,
      onclick: 'if (window.selectFeature) { selectFeature(' + jsVal(id) + '); }',
      onmouseenter: 'if (window.hoverFeature) { hoverFeature(' + jsVal(id) + '); }',
      onmouseleave: 'if (window.unhoverFeature) { unhoverFeature(' + jsVal(id) + '); }',
    }, [
      h('td', { class: 'feature-batch-cell', onclick: 'event.stopPropagation()' },
        h('input', { type: 'checkbox', class: 'feature-batch-select-checkbox', 'data-feature-id': id, 'data-feature-type': type, 'data-scribe-mode': mode,
          'data-scribe-target': target, 'aria-label': 'Select for batch edit', onchange: 'if (window.onBatchFeatureSelectChange) { onBatchFeatureSelectChange(this); }' })),
      h('td', { class: 'feature-enabled-cell', onclick: 'event.stopPropagation()' }, enabledCell),
      h('td', { class: 'feature-type-cell' }, typeCell),
      h('td', { class: 'feature-position-cell' }, [fixed(pick(f, 'x_center'), 1) + ' mm', h('br'),
        h('span', { class: 'muted' }, fixed(pick(f, 'a_center_deg'), 1) + '°')]),
      h('td', { class: 'feature-lead-in-cell' }, h('select', { name: 'lead_in_strategy', id: 'lead-in-select-' + id, form: form, class: 'feature-lead-in-select', 'aria-label': 'Lead-in',
        onclick: 'event.stopPropagation()', onchange: 'if (window.onLeadInStrategyChange) { onLeadInStrategyChange(' + jsVal(id) + ', this.value); } this.form && this.form.requestSubmit();' },
      options(LEAD_INS, lis))),
      h('td', { class: 'feature-lead-out-cell' }, h('select', { name: 'lead_out_strategy', id: 'lead-out-select-' + id, form: form, class: 'feature-lead-out-select', 'aria-label': 'Lead-out',
        onclick: 'event.stopPropagation()', onchange: SUBMIT }, options(LEAD_OUTS, los))),
      h('td', { class: 'feature-bevel-cell', onclick: 'event.stopPropagation()' }, bevelCell),
      h('td', { class: 'feature-tabs-cell' }, tabsOn ? text(pick(tabs, 'count')) + ' tabs (' + fixed(pick(tabs, 'width_mm'), 1) + 'mm)' : 'None'),
      h('td', { class: 'feature-actions-cell', onclick: 'event.stopPropagation()' }, [
        h('button', { type: 'button', class: 'feature-drawer-toggle', 'aria-expanded': truth(ctx.drawerOpen) ? 'true' : 'false', 'aria-controls': 'drawer-' + id,
          onclick: 'if (window.toggleFeatureDrawer) { toggleFeatureDrawer(' + jsVal(id) + '); }' }, '⚙'),
        formEl,
      ]),
    ]);

    // -- the drawer
    function params(dir, strategy, current, children) {
      return h('div', { class: 'lead-params', id: 'lead-' + dir + '-params-' + strategy + '-' + id, 'data-strategy': strategy, hidden: current !== strategy }, children);
    }
    function numLabel(label, name, min, max, step, value, group, current) {
      return h('label', null, [label + ' ', numberInput(name, min, max, step, value, current !== group)]);
    }
    var over = levelSetting(settings, 'edge_overhang_mm');
    var leadIn = h('section', { class: 'drawer-section drawer-lead-in' }, [
      h('h4', null, ['Lead-In Configuration', prefBtn(mark, 'features.lead_in_by_type.' + kind, id, kind, 'Lead-in')]),
      h('label', null, ['Process mode', mirrorSelect('scribe_mode', [['cut', 'Cut (#1114=1)'], ['plasma_mark', 'Plasma Mark (#1114=2)'], ['mark', 'Scribe (#1114=3)']], mode)]),
      mark ? h('label', null, ['Mark target', mirrorSelect('scribe_target', TARGETS, target)]) : null,
      h('label', null, ['Strategy', mirrorSelect('lead_in_strategy', LEAD_INS, lis, true)]),
      params('in', 'rotationalArc', lis, [
        numLabel('Rotational sweep (mm)', 'lead_in_rotational_sweep_mm', 0, 20, 0.1, orDefault(pick(li, 'rotational_sweep_mm'), 5), 'rotationalArc', lis),
        numLabel('Scrap clearance X (mm)', 'lead_in_scrap_clearance_x_mm', 0, 20, 0.1, orDefault(pick(li, 'scrap_clearance_x_mm'), 2), 'rotationalArc', lis)]),
      params('in', 'tangentArc', lis, [
        numLabel('Arc radius (mm)', 'lead_in_arc_radius', 0, 15, 0.1, orDefault(pick(li, 'arc_radius'), 3), 'tangentArc', lis),
        numLabel('Arc angle (°)', 'lead_in_arc_angle_deg', 0, 180, 1, orDefault(pick(li, 'arc_angle_deg'), 90), 'tangentArc', lis),
        numLabel('Approach length (mm)', 'lead_in_approach_length', 0, 10, 0.1, orDefault(pick(li, 'approach_length'), 2), 'tangentArc', lis)]),
      params('in', 'hook', lis, [
        numLabel('Hook length (mm)', 'lead_in_hook_length', 0, 15, 0.1, orDefault(pick(li, 'hook_length'), 3), 'hook', lis),
        numLabel('Hook radius (mm)', 'lead_in_hook_radius', 0, 15, 0.1, orDefault(pick(li, 'hook_radius'), 2), 'hook', lis)]),
      params('in', 'linear', lis, [
        numLabel('Length (mm)', 'lead_in_linear_length', 0, 20, 0.1, orDefault(pick(li, 'linear_length'), 5), 'linear', lis),
        numLabel('Angle (°)', 'lead_in_linear_angle_deg', 0, 80, 1, orDefault(pick(li, 'linear_angle_deg'), 45), 'linear', lis)]),
      params('in', 'centerPierce', lis, [
        h('label', null, ['Pierce steps ', numberInput('lead_in_center_pierce_steps', 1, 10, 1, orDefault(pick(li, 'center_pierce_steps'), 4), lis !== 'centerPierce')])]),
      params('in', 'spiral', lis, [
        h('label', null, ['Spiral turns ', numberInput('lead_in_spiral_turns', 0, 2, 0.05, orDefault(pick(li, 'spiral_turns'), 1), lis !== 'spiral')]),
        h('label', null, ['Spiral steps ', numberInput('lead_in_spiral_steps', 1, 48, 1, orDefault(pick(li, 'spiral_steps'), 24), lis !== 'spiral')])]),
      params('in', 'none', lis, [h('p', { class: 'muted' }, 'No lead-in: the torch pierces on the contour.')]),
      params('in', 'edgeStart', lis, [
        h('p', { class: 'muted' }, 'Pierce just off the plate edge with overhang and walk smoothly onto thick plate without blowback.'),
        h('label', null, ['Edge overhang (', h('span', { 'data-unit-len': true }, lenLabel(units)), ') ',
          h('input', { type: 'number', class: 'edge-overhang-input', min: '0', max: text(convLen(50, units)), step: 'any', value: fixed(convLen(over, units), 2),
            'data-canonical': text(over), 'data-canonical-mm': text(over), disabled: lis !== 'edgeStart',
            onchange: 'if (window.updateEdgeOverhangMm) { updateEdgeOverhangMm(this, ' + jsVal(pid) + '); }' })])]),
      h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('enable_3d_ramp', id), name: 'enable_3d_ramp', value: 'true', form: form, checked: truth(pick(li, 'enable_3d_ramp')), onchange: SUBMIT }), ' 3D ramp lead-in']),
      prefBtn(mark, 'features.enable_3d_ramp', id),
      h('div', { class: 'manual-pierce-tools' }, [
        h('button', { type: 'button', onclick: 'if (window.openContourInteractForFeature) { openContourInteractForFeature(' + jsVal(id) + ", 'pierce'); }" }, 'Relocate Pierce on Canvas'),
        h('button', { type: 'button', onclick: 'if (window.resetManualPierce) { resetManualPierce(' + jsVal(id) + '); }' }, 'Reset Auto Pierce'),
        pick(f, 'manual_pierce_ratio') != null
          ? h('span', { class: 'badge manual-pierce-badge' }, 'Manual Pierce (' + fixed(num(pick(f, 'manual_pierce_ratio')) * 100, 0) + '%)')
          : h('span', { class: 'badge auto-pierce-badge' }, 'Auto Pierce')]),
    ]);
    var leadOut = h('section', { class: 'drawer-section drawer-lead-out' }, [
      h('h4', null, ['Lead-Out Configuration', prefBtn(mark, 'features.lead_out_by_type.' + kind, id, kind, 'Lead-out')]),
      h('label', null, ['Strategy', mirrorSelect('lead_out_strategy', LEAD_OUTS, los)]),
      params('out', 'linear', los, [
        numLabel('Extension (mm)', 'lead_out_extension_mm', 0, 15, 0.1, orDefault(pick(lo, 'extension_mm'), 2), 'linear', los),
        numLabel('Extension angle (°)', 'lead_out_extension_angle_deg', -360, 360, 1, orDefault(pick(lo, 'extension_angle_deg'), 0), 'linear', los)]),
      params('out', 'circular', los, [
        numLabel('Circular extension (mm)', 'lead_out_circular_extension_mm', 0, 15, 0.1, orDefault(pick(lo, 'circular_extension_mm'), 2), 'circular', los)]),
      params('out', 'rotationalArc', los, [
        numLabel('Rotational sweep (mm)', 'lead_out_rotational_sweep_mm', 0, 15, 0.1, orDefault(pick(lo, 'rotational_sweep_mm'), 4), 'rotationalArc', los),
        numLabel('Scrap clearance X (mm)', 'lead_out_scrap_clearance_x_mm', 0, 20, 0.1, orDefault(pick(lo, 'scrap_clearance_x_mm'), 2), 'rotationalArc', los)]),
      h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('enable_early_torch_out', id), name: 'enable_early_torch_out', value: 'true', form: form, checked: num(eto) > 0, onchange: SUBMIT }), ' Early torch-out']),
      prefBtn(mark, 'features.enable_early_torch_out', id),
      h('label', { class: 'early-torch-out-distance', hidden: !(num(eto) > 0) }, ['Distance (mm) ',
        h('input', { type: 'number', id: controlId('early_torch_out_mm', id), name: 'early_torch_out_mm', form: form, min: '0', max: '10', step: '0.1', value: fixed(eto, 1), disabled: !(num(eto) > 0), onchange: SUBMIT }),
        prefBtn(mark, 'features.early_torch_out_mm', id)]),
    ]);
    var loop = truth(pick(f, 'corner_loop'));
    var radius = levelSetting(settings, 'corner_loop_radius_mm');
    var bevelParts = [
      h('h4', null, 'Corner Loop and Bevel'),
      h('input', { type: 'hidden', name: 'corner_loop_present', value: 'true', form: form }),
      h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('corner_loop', id), name: 'corner_loop', value: 'true', form: form, checked: loop, onchange: SUBMIT }), ' Corner loop']),
      prefBtn(mark, 'features.corner_loop_enabled', id),
      h('label', { class: 'corner-loop-radius', hidden: !loop }, ['Loop radius (', h('span', { 'data-unit-len': true }, lenLabel(units)), ') ',
        h('input', { type: 'number', id: controlId('corner_loop_radius', id), class: 'corner-loop-radius-input', min: '0', step: 'any', value: fixed(convLen(radius, units), 2), 'data-canonical': text(radius),
          'data-canonical-mm': text(radius), disabled: !loop, onchange: 'if (window.updateCornerLoopRadius) { updateCornerLoopRadius(this, ' + jsVal(pid) + '); }' }),
        prefBtn(mark, 'features.corner_loop_radius_mm', id)]),
    ];
    if (round) {
      var segBtn = function (m, label) {
        return h('button', { type: 'button', 'data-mode': m, class: bevelMode === m ? 'active' : '',
          onclick: 'if (window.onRoundBevelModeChange) { onRoundBevelModeChange(' + jsVal(id) + ", '" + m + "'); }" }, label);
      };
      var rb = [
        h('p', null, ['Round Wall Bevel', prefBtn(mark, 'features.round_bevel_mode', id)]),
        h('input', { type: 'hidden', name: 'eccentric_enabled_present', value: 'true', form: form }),
        h('input', { type: 'hidden', name: 'eccentric_enabled', value: eccOn ? 'true' : 'false', form: form, id: 'eccentric-enabled-' + id }),
        h('input', { type: 'hidden', name: 'bevel_mode', value: bevelMode, form: form, id: 'bevel-mode-' + id }),
        h('div', { class: 'segmented', role: 'group', 'aria-label': 'Bevel mode' }, [segBtn('square', 'Square'), segBtn('zero_bevel', 'Zero Bevel'), segBtn('eccentric', 'Eccentric')]),
      ];
      if (eccOn) {
        rb.push(h('label', null, ['Max bevel angle (°) ', h('input', { type: 'number', id: controlId('eccentric_max_bevel_angle', id), name: 'eccentric_max_bevel_angle', form: form, min: '5', max: '45', step: '1', value: text(eAngle), onchange: SUBMIT }),
          prefBtn(mark, 'features.eccentric_max_bevel_angle', id)]));
        rb.push(h('input', { type: 'hidden', name: 'eccentric_invert_direction_present', value: 'true', form: form }));
        rb.push(h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('eccentric_invert_direction', id), name: 'eccentric_invert_direction', value: 'true', form: form, checked: truth(pick(ec, 'invert_direction')), onchange: SUBMIT }), ' Invert direction']));
        rb.push(prefBtn(mark, 'features.eccentric_invert_direction', id));
      }
      bevelParts.push(h('div', { class: 'round-bevel', 'data-feature-id': id }, rb));
    } else {
      bevelParts.push(h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', class: 'drawer-mirror', 'data-mirror': 'zero_bevel_enabled', checked: zbOn,
        onchange: "var t = document.querySelector('#row-' + CSS.escape(" + jsVal(id) + ") + ' input[name=zero_bevel_enabled]'); if (t) { t.checked = this.checked; t.form && t.form.requestSubmit(); }" }), ' Apply zero-bevel compensation']));
    }
    var zbShown = !round || bevelMode === 'zero_bevel';
    bevelParts.push(h('div', { class: 'zero-bevel-params', hidden: !zbShown }, [
      h('label', null, ['Intensity (%) ', h('input', { type: 'number', id: controlId('zero_bevel_intensity', id), name: 'zero_bevel_intensity', form: form, min: '0', max: '100', step: '0.1', value: fixed(num(pick(zb, 'intensity')) * 100, 1), disabled: !zbShown, onchange: SUBMIT }),
        prefBtn(mark, 'features.zero_bevel_intensity', id)]),
      h('label', null, ['Fade angle (°) ', h('input', { type: 'number', id: controlId('zero_bevel_fade_angle', id), name: 'zero_bevel_fade_angle', form: form, min: '0', max: '180', step: '1', value: text(orDefault(pick(zb, 'fade_angle'), 90)), disabled: !zbShown, onchange: SUBMIT }),
        prefBtn(mark, 'features.zero_bevel_fade_angle', id)]),
      h('label', null, ['Side gap (mm) ', h('input', { type: 'number', id: controlId('zero_bevel_side_gap', id), name: 'zero_bevel_side_gap', form: form, min: '-5', max: '15', step: '0.1', value: fixed(pick(zb, 'side_gap'), 1), disabled: !zbShown, onchange: SUBMIT }),
        prefBtn(mark, 'features.zero_bevel_side_gap', id)]),
      h('input', { type: 'hidden', name: 'zero_bevel_cope_or_fishmouth_present', value: 'true', form: form, disabled: !zbShown }),
      h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('zero_bevel_cope_or_fishmouth', id), name: 'zero_bevel_cope_or_fishmouth', value: 'true', form: form, checked: truth(pick(zb, 'is_cope_or_fishmouth')), disabled: !zbShown, onchange: SUBMIT }), ' Cope or fishmouth']),
      prefBtn(mark, 'features.zero_bevel_cope_or_fishmouth', id),
    ]));
    var count = num(pick(tabs, 'count')) > 0 ? pick(tabs, 'count') : 4;
    var width = num(pick(tabs, 'width_mm')) > 0 ? pick(tabs, 'width_mm') : 4.0;
    var manual = pick(tabs, 'manual_positions');
    var tabsSection = h('section', { class: 'drawer-section drawer-tabs' }, [
      h('h4', null, 'Tabs Configuration'),
      h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', id: controlId('tabs_enabled', id), name: 'tabs_enabled', value: 'true', form: form, checked: tabsOn,
        onchange: 'if (window.onTabsEnabledChange) { onTabsEnabledChange(' + jsVal(id) + ', this.checked); } this.form && this.form.requestSubmit();' }), ' Tabs']),
      prefBtn(mark, 'features.tabs_enabled', id),
      h('div', { class: 'tab-params', hidden: !tabsOn }, [
        h('label', null, ['Number of Tabs (2–8) ', h('input', { type: 'number', id: controlId('tabs_count', id), name: 'tabs_count', form: form, min: '2', max: '8', step: '1', value: text(count), disabled: !tabsOn, onchange: SUBMIT }),
          prefBtn(mark, 'features.tabs_count', id)]),
        h('label', null, ['Tab width (mm) ', h('input', { type: 'number', id: controlId('tabs_width_mm', id), name: 'tabs_width_mm', form: form, min: '0', step: '0.1', value: fixed(width, 1), disabled: !tabsOn, onchange: SUBMIT }),
          prefBtn(mark, 'features.tabs_width_mm', id)]),
      ]),
      truth(manual) ? h('input', { type: 'hidden', name: 'tabs_manual_positions', form: form, value: manual.map(text).join(',') }) : null,
      h('button', { type: 'button', onclick: 'if (window.openContourInteractForFeature) { openContourInteractForFeature(' + jsVal(id) + ", 'tabs'); }" }, 'Edit Tabs on Canvas'),
      truth(manual) ? h('span', { class: 'badge manual-tabs-badge' }, manual.length + ' manual') : null,
    ]);
    var drawer = h('tr', { id: 'drawer-' + id, class: 'feature-drawer', 'data-feature-id': id, 'hx-swap-oob': ctx.inPane ? null : 'outerHTML', hidden: !truth(ctx.drawerOpen) },
      h('td', { colspan: '9' }, h('div', { class: 'feature-drawer-body' }, [
        leadIn, leadOut, h('section', { class: 'drawer-section drawer-corner-bevel' }, bevelParts), tabsSection,
        h('footer', { class: 'drawer-footer' }, [h('span', { class: 'muted' }, 'Settings auto-save on change'), h('button', { type: 'submit', form: form }, 'Save Settings')]),
      ])));
    return { row: row, drawer: drawer };
  }

  // ---- bend group rows ----------------------------------------------

  function bendNumber(n) { return num(n) === 0 ? 1 : n; }
  function plural(n, one, many) { return n + ' ' + (num(n) === 1 ? one : many); }

  function renderBendRows(bend, ctx) {
    ctx = ctx || {};
    var n = text(pick(bend, 'bend_index') != null ? pick(bend, 'bend_index') : 0);
    var pid = text(ctx.processId != null ? ctx.processId : currentProcessId());
    var slots = num(pick(bend, 'slot_count')) > 0 ? pick(bend, 'slot_count') : 2;
    var ids = pick(bend, 'feature_ids');
    var cuts = Array.isArray(ids) && ids.length > 0 ? ids.length : slots;
    var bridge = pick(bend, 'bridge_width_mm') != null ? pick(bend, 'bridge_width_mm') : 8.0;
    var inner = pick(bend, 'inner_clearance_mm') != null ? pick(bend, 'inner_clearance_mm') : 0.0;
    var incl = pick(bend, 'include_inner_clearance') !== false;
    var angle = num(pick(bend, 'bend_angle_deg'));
    var formId = 'bend-form-' + n;
    var sync = 'if (window.syncBendInputs) { syncBendInputs(' + n + ', this); } this.form && this.form.requestSubmit();';
    var st = win.__bendDrawersOpen || {};
    var cutsOpen = win.__bendCutsOpen || {};
    var row = h('tr', { id: 'bend-row-' + n, class: 'bend-group-row', 'data-bend-index': n }, [
      h('td'),
      h('td', { colspan: '2' }, [h('strong', null, 'Bend #' + bendNumber(n)), ' ', h('span', { class: 'muted' }, plural(cuts, 'cut', 'cuts')), h('br'),
        h('span', { class: 'muted' }, 'bend ' + fixed(angle, 1) + '° · R=' + fixed(pick(bend, 'bend_radius'), 1) + 'mm')]),
      h('td', null, [fixed(pick(bend, 'center_x'), 1) + ' mm', h('br'), h('span', { class: 'muted' }, fixed(pick(bend, 'intrados_angle_deg'), 1) + '°'), h('br'),
        h('span', { class: 'muted' }, fixed(pick(bend, 'start_x'), 1) + '–' + fixed(pick(bend, 'end_x'), 1) + ' • Spine ' + fixed(pick(bend, 'extrados_hinge_angle_deg'), 1) + '°')]),
      h('td', { colspan: '3', class: 'bend-inline-inputs' }, [
        h('label', null, ['Cuts ', h('input', { type: 'number', name: 'slot_count', form: formId, min: '1', max: '12', step: '1', value: text(slots), onchange: sync })]),
        h('label', null, ['Edge (mm) ', h('input', { type: 'number', name: 'bridge_width_mm', form: formId, min: '0', max: '60', step: '0.1', value: fixed(bridge, 1), onchange: sync })]),
        h('label', { class: 'checkbox-row' }, [h('input', { type: 'checkbox', name: 'include_inner_clearance', value: 'true', form: formId, checked: incl, onchange: sync }), ' Inner']),
        h('label', null, ['Clearance (mm) ', h('input', { type: 'number', name: 'inner_clearance_mm', form: formId, min: '0', max: '15', step: '0.1', value: fixed(inner, 1), onchange: sync })]),
      ]),
      h('td', { class: 'bend-actions' }, [
        h('button', { type: 'button', class: 'bend-cuts-toggle', onclick: 'if (window.toggleBendCuts) { toggleBendCuts(' + n + '); }' }, plural(cuts, 'cut', 'cuts')),
        h('button', { type: 'button', class: 'bend-drawer-toggle', 'aria-controls': 'bend-drawer-' + n, onclick: 'if (window.toggleBendDrawer) { toggleBendDrawer(' + n + '); }' }, '⚙'),
        h('form', { id: formId, class: 'bend-form', 'hx-put': '/process/' + pid + '/bend/' + n, 'hx-target': '#bend-status-' + n, 'hx-swap': 'innerHTML',
          'hx-include': '#bend-row-' + n + ', #bend-drawer-' + n }, [
          h('input', { type: 'hidden', name: 'solid_id', value: text(ctx.solidId) }),
          h('input', { type: 'hidden', name: 'bend_drawer_open', value: st[n] ? 'true' : 'false' }),
          h('input', { type: 'hidden', name: 'bend_cuts_open', value: cutsOpen[n] === false ? 'false' : 'true' }),
          h('input', { type: 'hidden', name: 'include_inner_clearance_present', value: 'true' }),
        ]),
      ]),
      h('td', { id: 'bend-status-' + n, class: 'bend-status' }),
    ]);
    var drawer = h('tr', { id: 'bend-drawer-' + n, class: 'bend-drawer-row', 'data-bend-index': n, hidden: !st[n] },
      h('td', { colspan: '9' }, [
        h('section', { class: 'drawer-section' }, [h('h4', null, 'Cut-and-Bend Relief Pattern'),
          h('p', null, slots + ' relief cuts · ' + fixed(angle, 1) + '° total, ' + fixed(num(slots) === 0 ? 0 : angle / num(slots), 1) + '° per cut · centre-line radius ' +
            fixed(pick(bend, 'bend_radius'), 1) + ' mm · arc span ' + fixed(pick(bend, 'arc_length'), 1) + ' mm')]),
        h('section', { class: 'drawer-section' }, [h('h4', null, 'Uncut Spine Edge'), h('p', null, fixed(bridge, 1) + ' mm left uncut at the extrados.')]),
        h('section', { class: 'drawer-section' }, [h('h4', null, 'Inner Wall Clearance'),
          h('p', null, 'Wall-thickness bevel relief 2·t·tan(Δθ/2) ' + (incl ? 'on' : 'off') + ', extra over-cut ' + fixed(inner, 1) + ' mm.')]),
      ]));
    return { row: row, drawer: drawer };
  }

  // ---- page state ----------------------------------------------------

  function currentProcessId() {
    var cfg = win.__sessionCfg;
    if (cfg && cfg.processId) { return cfg.processId; }
    if (win.__currentProcessId) { return win.__currentProcessId; }
    var parts = text(win.location && win.location.pathname).split('/');
    return parts.length > 2 && parts[1] === 'process' ? decodeURIComponent(parts[2]) : '';
  }
  function batchSelection() {
    var cur = win.__batchSelectedFeatureIds;
    if (!cur || typeof cur.has !== 'function' || typeof cur.add !== 'function') { win.__batchSelectedFeatureIds = new Set(); }
    return win.__batchSelectedFeatureIds;
  }
  function activeSolid() {
    var cfg = win.__sessionCfg || {};
    return cfg.activeSolid || win.__activeSolid || null;
  }
  function sessionSettings() {
    if (!win.__sessionSettings || typeof win.__sessionSettings !== 'object') { win.__sessionSettings = {}; }
    return win.__sessionSettings;
  }
  function getSelectedFeatureIds() { return Array.from(batchSelection()); }
  function getCadViewer() { return win.__cadViewer || (win.SpindrakeCadViewer && win.SpindrakeCadViewer.viewer) || null; }

  // ---- the table ------------------------------------------------------

  function renderFeaturesTable(solidOrFeatures, pidOrBends) {
    var solid;
    var pid;
    if (Array.isArray(solidOrFeatures)) {
      var cur = activeSolid() || {};
      solid = { id: pick(cur, 'id'), features: solidOrFeatures, stock: Object.assign({}, pick(cur, 'stock') || {}, { bend_segments: Array.isArray(pidOrBends) ? pidOrBends : [] }) };
      pid = currentProcessId();
    } else {
      solid = solidOrFeatures || {};
      pid = pidOrBends != null && !Array.isArray(pidOrBends) ? text(pidOrBends) : currentProcessId();
    }
    var body = doc.getElementById('features-table-body');
    var features = pick(solid, 'features') || [];
    var stock = pick(solid, 'stock') || {};
    var bends = pick(stock, 'bend_segments') || [];
    var sel = batchSelection();
    if (!body) { return null; }
    while (body.firstChild) { body.removeChild(body.firstChild); }
    if (features.length === 0 && bends.length === 0) {
      body.appendChild(h('tr', { class: 'features-empty-row' }, h('td', { colspan: '9', class: 'muted' }, 'No cut features detected on this solid.')));
      sel.clear();
      refreshBatchControls();
      return body;
    }
    var known = new Set(features.map(function (f) { return text(pick(f, 'id')); }));
    Array.from(sel).forEach(function (id) { if (!known.has(id)) { sel.delete(id); } });
    var ctx = { processId: pid, solidId: text(pick(solid, 'id')), stock: stock, settings: sessionSettings(), units: pageUnits(), inPane: true };
    var drawersOpen = win.__featureDrawersOpen || {};
    var placed = new Set();
    function addFeature(f, parent) {
      var id = text(pick(f, 'id'));
      var pair = renderFeatureRowPair(f, Object.assign({}, ctx, { parentBend: parent, drawerOpen: !!drawersOpen[id] }));
      if (parent != null && (win.__bendCutsOpen || {})[parent] === false) { pair.row.hidden = true; pair.drawer.hidden = true; }
      body.appendChild(pair.row);
      body.appendChild(pair.drawer);
      placed.add(id);
    }
    bends.forEach(function (b) {
      var pair = renderBendRows(b, ctx);
      body.appendChild(pair.row);
      body.appendChild(pair.drawer);
      var n = text(pick(b, 'bend_index') != null ? pick(b, 'bend_index') : 0);
      (pick(b, 'feature_ids') || []).forEach(function (fid) {
        var f = features.find(function (x) { return text(pick(x, 'id')) === text(fid); });
        if (f) { addFeature(f, n); }
      });
    });
    features.forEach(function (f) { if (!placed.has(text(pick(f, 'id')))) { addFeature(f); } });
    if (win.htmx && typeof win.htmx.process === 'function') {
      try { win.htmx.process(body); } catch (err) { capture(err, 'features.htmxProcess'); }
    }
    refreshBatchControls();
    return body;
  }

  function refreshBatchControls() {
    ['syncBatchSelectionUI', 'refreshPrefMenuButtons', 'refreshSmartCamBadges'].forEach(function (name) {
      if (typeof win[name] === 'function') {
        try { win[name](); } catch (err) { capture(err, 'features.' + name); }
      }
    });
  }

  function pageUnits() {
    if (win.SpindrakeUnits && typeof win.SpindrakeUnits.getActiveUnits === 'function') { return win.SpindrakeUnits.getActiveUnits(); }
    return (win.__sessionCfg && win.__sessionCfg.units) || 'mm';
  }

  // ---- session-level inputs in the drawers ---------------------------

  var LEVEL = {
    corner_loop_radius_mm: { cls: 'corner-loop-radius-input', fallback: DEFAULT_CORNER_LOOP_MM },
    edge_overhang_mm: { cls: 'edge-overhang-input', fallback: DEFAULT_EDGE_OVERHANG_MM },
  };
  function inputsOf(key) {
    return doc.querySelectorAll ? Array.prototype.slice.call(doc.querySelectorAll('input.' + LEVEL[key].cls)) : [];
  }
  // A session-level length as the settings give it, else its default.
  function levelSetting(settings, key) {
    var v = has(settings, key) ? settings[key] : null;
    return v != null && num(v) >= 0 ? v : LEVEL[key].fallback;
  }
  function validMm(v) { return typeof v === 'number' && Number.isFinite(v) && v >= 0; }
  function storeSetting(key, mm) {
    var s = sessionSettings();
    s[key] = mm; s[camel(key)] = mm; s[pascal(key)] = mm;
  }
  function currentMm(key) {
    var v = pick(sessionSettings(), key);
    if (validMm(v)) { return v; }
    var inputs = inputsOf(key);
    for (var i = 0; i < inputs.length; i++) {
      var c = parseFloat(inputs[i].getAttribute('data-canonical'));
      if (validMm(c)) { storeSetting(key, c); return c; }
    }
    return LEVEL[key].fallback;
  }
  function trimZeros(s) { return s.indexOf('.') >= 0 ? s.replace(/0+$/, '').replace(/\.$/, '') : s; }
  function displayValue(mm, units) {
    if (isImperial(units)) { return trimZeros((mm / MM_PER_INCH).toFixed(3)); }
    var one = Math.round(mm * 10) / 10;
    if (Math.abs(one - mm) < 1e-9) { return one.toFixed(1); }
    return trimZeros(mm.toFixed(2));
  }
  function syncLevelInputs(key) {
    var mm = currentMm(key);
    var units = pageUnits();
    inputsOf(key).forEach(function (el) {
      el.value = displayValue(mm, units);
      el.setAttribute('data-canonical', String(mm));
      el.setAttribute('data-canonical-mm', String(mm));
      var label = el.parentNode && el.parentNode.querySelector ? el.parentNode.querySelector('[data-unit-len]') : null;
      if (label) { label.textContent = lenLabel(units); }
    });
  }

  function syncAllLevelInputs() { Object.keys(LEVEL).forEach(syncLevelInputs); }

  function updateSessionLevel(key, a, b) {
    var input = a && typeof a === 'object' ? a : b;
    var pidArg = a && typeof a === 'object' ? b : a;
    var units = pageUnits();
    var before = currentMm(key);
    var typed = input ? parseFloat(input.value) : NaN;
    if (!Number.isFinite(typed) || typed < 0) {
      if (input) { input.value = displayValue(before, units); }
      return Promise.resolve(null);
    }
    var mm = isImperial(units) ? typed * MM_PER_INCH : typed;
    mm = Math.round(mm * 1e6) / 1e6;
    storeSetting(key, mm);
    syncLevelInputs(key);
    var single = {};
    single[key] = mm;
    var pid = text(pidArg) || currentProcessId();
    if (!pid) {
      handOnSettings(single);
      return Promise.resolve(single);
    }
    var body = Object.assign({}, single);
    var solid = activeSolid();
    var sid = (win.__sessionCfg && win.__sessionCfg.activeSolidId) || (solid && pick(solid, 'id'));
    if (sid) { body.solid_id = sid; }
    var spinner = doc.getElementById ? doc.getElementById('settings-spinner') : null;
    if (spinner) { spinner.hidden = false; }
    win.__settingsCompileStartedAt = Date.now();
    return win.fetch('/process/' + encodeURIComponent(pid) + '/settings', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body),
    }).then(function (res) {
      return res.text().then(function (t) {
        if (!res.ok) { throw new Error('settings update failed (' + res.status + '): ' + t); }
        var reply = {};
        if (t.trim() !== '') { reply = JSON.parse(t); }
        handOnSettings(reply && Object.keys(reply).length ? reply : single);
        return reply;
      });
    }).catch(function (err) {
      capture(err, 'features.' + camel('update_' + key));
      return null;
    }).finally(function () {
      if (spinner) { spinner.hidden = true; }
    });
  }
  function handOnSettings(reply) {
    if (typeof win.onSessionSettingsUpdated === 'function') {
      win.onSessionSettingsUpdated(reply);
      return;
    }
    var cur = reply && (reply.current_solid || reply.currentSolid);
    if (cur && typeof win.updatePartToolpaths === 'function') {
      win.updatePartToolpaths(pick(cur, 'cut_preview'), pick(cur, 'stock'), pick(cur, 'features'));
    }
    if (typeof win.compileCurrentGCode === 'function') { win.compileCurrentGCode(); }
  }
  function updateCornerLoopRadius(a, b) { return updateSessionLevel('corner_loop_radius_mm', a, b); }
  function updateEdgeOverhangMm(a, b) { return updateSessionLevel('edge_overhang_mm', a, b); }

  // ---- small row functions ---------------------------------------------

  function rowEl(id) { return doc.getElementById('row-' + id); }
  function drawerEl(id) { return doc.getElementById('drawer-' + id); }
  function each(root, sel, fn) {
    if (root && root.querySelectorAll) { Array.prototype.slice.call(root.querySelectorAll(sel)).forEach(fn); }
  }

  function onScribeTargetChange(id, target) {
    var t = target === 'center' ? 'center' : 'contour';
    var row = rowEl(id);
    var drawer = drawerEl(id);
    each(row, 'select[name=scribe_target]', function (s) { s.value = t; s.classList.toggle('mark-center', t === 'center'); });
    each(drawer, 'select[data-mirror=scribe_target]', function (s) { s.value = t; s.classList.toggle('mark-center', t === 'center'); });
    each(row, '.feature-batch-select-checkbox', function (c) { c.setAttribute('data-scribe-target', t); });
    var badge = row && row.querySelector ? row.querySelector('.feature-type-badge') : null;
    if (badge) {
      var modeSel = row.querySelector('select[name=scribe_mode]');
      var mode = modeSel ? modeSel.value : '';
      var cb = row.querySelector('.feature-batch-select-checkbox');
      var type = cb ? cb.getAttribute('data-feature-type') : '';
      var isMark = mode === 'mark' || mode === 'plasma_mark' || type === 'scribe';
      badge.textContent = type + (isMark && t === 'center' ? ' ◎ Center' : '');
    }
  }

  function writeFeatureValue(id, snake, value) {
    var lists = [win.__sessionSolids, win.__sessionCfg && win.__sessionCfg.sessionSolids];
    lists.forEach(function (list) {
      if (!Array.isArray(list)) { return; }
      list.forEach(function (s) {
        (pick(s, 'features') || []).forEach(function (f) {
          if (text(pick(f, 'id')) !== text(id)) { return; }
          f[snake] = value;
          if (has(f, camel(snake))) { f[camel(snake)] = value; }
          if (has(f, pascal(snake))) { f[pascal(snake)] = value; }
        });
      });
    });
  }
  function onOpenPathKerfChange(id, side) {
    var v = text(side).trim().toLowerCase();
    if (['center', 'left', 'right'].indexOf(v) < 0) { v = 'center'; }
    each(rowEl(id), 'select[name=open_path_kerf]', function (s) { s.value = v; });
    writeFeatureValue(id, 'open_path_kerf', v);
  }
  function onKerfSideChange(id, side) {
    var v = text(side).trim().toLowerCase();
    if (['outside', 'inside', 'on_line'].indexOf(v) < 0) { return; }
    each(rowEl(id), 'select[name=kerf_side]', function (s) { s.value = v; });
    writeFeatureValue(id, 'kerf_side', v);
  }
  function onTabsEnabledChange(id, enabled) {
    each(drawerEl(id), '.tab-params', function (g) {
      g.hidden = !enabled;
      each(g, 'input', function (i) { i.disabled = !enabled; });
    });
  }
  function submitRow(id) {
    var form = doc.getElementById('form-' + id);
    if (form && typeof form.requestSubmit === 'function') { form.requestSubmit(); }
  }
  function updatePackFeature(id, patch) {
    patch = patch || {};
    var row = rowEl(id);
    if (patch.scribe_mode != null) { each(row, 'select[name=scribe_mode]', function (s) { s.value = patch.scribe_mode; }); }
    if (patch.scribe_target != null) { onScribeTargetChange(id, patch.scribe_target); }
    submitRow(id);
  }

  // The lead-in groups of one drawer: only the chosen one shows and posts.
  function showLeadInGroup(id, strategy) {
    each(rowEl(id), 'select[name=lead_in_strategy]', function (s) { s.value = strategy; });
    each(drawerEl(id), 'select[data-mirror=lead_in_strategy]', function (s) { s.value = strategy; });
    each(drawerEl(id), '.drawer-lead-in .lead-params', function (g) {
      var on = g.getAttribute('data-strategy') === strategy;
      g.hidden = !on;
      each(g, 'input', function (i) { i.disabled = !on; });
    });
  }

  // ---- drawers and bend cut lists (open state kept across re-renders) --

  function openMap(name) {
    if (!win[name] || typeof win[name] !== 'object') { win[name] = {}; }
    return win[name];
  }
  function setHidden(form, name, value) {
    var input = form && form.querySelector ? form.querySelector('input[name=' + name + ']') : null;
    if (input) { input.value = value; }
  }
  function toggleFeatureDrawer(id) {
    var open = openMap('__featureDrawersOpen');
    open[id] = !open[id];
    var drawer = drawerEl(id);
    if (drawer) { drawer.hidden = !open[id]; }
    setHidden(doc.getElementById('form-' + id), 'drawer_open', open[id] ? 'true' : 'false');
    each(rowEl(id), '.feature-drawer-toggle', function (b) { b.setAttribute('aria-expanded', open[id] ? 'true' : 'false'); });
    return open[id];
  }
  function toggleBendDrawer(n) {
    var open = openMap('__bendDrawersOpen');
    open[n] = !open[n];
    var drawer = doc.getElementById('bend-drawer-' + n);
    if (drawer) { drawer.hidden = !open[n]; }
    setHidden(doc.getElementById('bend-form-' + n), 'bend_drawer_open', open[n] ? 'true' : 'false');
    return open[n];
  }
  // A bend's relief cuts are listed under it until the list is folded.
  function toggleBendCuts(n) {
    var open = openMap('__bendCutsOpen');
    open[n] = open[n] === false;
    each(doc, 'tr.bend-child-row[data-parent-bend="' + n + '"]', function (r) {
      r.hidden = !open[n];
      var d = drawerEl(r.getAttribute('data-feature-id'));
      if (d && !open[n]) { d.hidden = true; }
    });
    setHidden(doc.getElementById('bend-form-' + n), 'bend_cuts_open', open[n] ? 'true' : 'false');
    return open[n];
  }
  // Row and drawer copies of a bend input keep the same value.
  function syncBendInputs(n, input) {
    if (!input || !input.name) { return; }
    ['bend-row-', 'bend-drawer-'].forEach(function (prefix) {
      each(doc.getElementById(prefix + n), '[name="' + input.name + '"]', function (other) {
        if (other === input) { return; }
        if (input.type === 'checkbox') { other.checked = input.checked; } else { other.value = input.value; }
      });
    });
  }

  // ---- wrapping the page's handlers -----------------------------------

  function wrapPage(name, before) {
    var original = win[name];
    var wrapped = function () {
      var args = Array.prototype.slice.call(arguments);
      try { args = before(args, original) || args; } catch (err) { capture(err, 'features.' + name); }
      if (typeof original === 'function') { return original.apply(this, args); }
      return undefined;
    };
    wrapped.__featuresWrapped = true;
    if (!(original && original.__featuresWrapped)) { win[name] = wrapped; }
  }

  function replyHasLevel(reply, key) {
    var src = [reply && reply.settings, reply];
    for (var i = 0; i < src.length; i++) {
      var v = pick(src[i], key);
      if (validMm(v)) { return v; }
    }
    return undefined;
  }

  // ---- htmx hooks -------------------------------------------------------

  var packRequest = null;
  var compileTimer = null;
  function scheduleCompile(ms) {
    if (typeof win.scheduleCompileCurrentGCode === 'function') { win.scheduleCompileCurrentGCode(ms); return; }
    if (typeof win.compileCurrentGCode !== 'function') { return; }
    if (compileTimer) { win.clearTimeout(compileTimer); }
    compileTimer = win.setTimeout(function () { compileTimer = null; win.compileCurrentGCode(); }, ms);
  }
  function cancelCompile() {
    if (typeof win.cancelPendingGCodeCompile === 'function') { win.cancelPendingGCodeCompile(); }
    if (compileTimer) { win.clearTimeout(compileTimer); compileTimer = null; }
  }
  function reqInfo(e) {
    var d = (e && e.detail) || {};
    var cfg = d.requestConfig || {};
    var path = text(cfg.path || (d.pathInfo && d.pathInfo.requestPath) || '');
    var target = d.target || cfg.target || null;
    return { d: d, path: path, targetId: target && target.id ? target.id : '', elt: d.elt || null };
  }
  function onBeforeRequest(e) {
    var r = reqInfo(e);
    if ((r.elt && r.elt.id === 'session-machine-select') || r.path.indexOf('/machine') >= 0) {
      if (typeof win.showMachineSwitchLoading === 'function') { win.showMachineSwitchLoading(); }
    }
    if (r.targetId === 'gcode-pane' || r.path.indexOf('/gcode') >= 0) {
      win.__gcodeRequest = r.d.xhr || true;
      var gs = doc.getElementById('gcode-spinner');
      if (gs) { gs.hidden = false; }
    }
    if (r.targetId === 'pack-panel-container' || r.path.indexOf('/pack') >= 0) {
      cancelCompile();
      if (typeof win.cancelPendingPackUpdate === 'function') { win.cancelPendingPackUpdate(); }
      if (win.__packDebounceTimer) { win.clearTimeout(win.__packDebounceTimer); win.__packDebounceTimer = null; }
      if (packRequest && packRequest !== r.d.xhr && typeof packRequest.abort === 'function') { try { packRequest.abort(); } catch (_e) { /* gone */ } }
      packRequest = r.d.xhr || null;
      var ns = doc.getElementById('nesting-spinner');
      if (ns) { ns.hidden = false; }
    }
    if (r.path.indexOf('/profile') >= 0 || r.path.indexOf('/feature/') >= 0 || r.path.indexOf('/settings') >= 0) {
      cancelCompile();
    }
  }
  function onAfterSwap(e) {
    var r = reqInfo(e);
    var active = win.__activeFeatureId;
    if (active) {
      var row = rowEl(active);
      if (row) { row.classList.add('active-row'); }
      if (typeof win.highlightFeature === 'function') { win.highlightFeature(active); }
    }
    Object.keys(win.__featureDrawersOpen || {}).forEach(function (id) {
      var d = drawerEl(id);
      if (d && win.__featureDrawersOpen[id]) { d.hidden = false; }
    });
    Object.keys(win.__bendDrawersOpen || {}).forEach(function (n) {
      var d = doc.getElementById('bend-drawer-' + n);
      if (d && win.__bendDrawersOpen[n]) { d.hidden = false; }
    });
    // A row re-rendered by the feature edit does not know its bend: keep
    // the relief-cut marking the replaced row had.
    if (r.targetId.indexOf('row-') === 0 && r.d.target && r.d.target.getAttribute) {
      var parent = r.d.target.getAttribute('data-parent-bend');
      if (parent != null) {
        pendingChildMarks[r.targetId] = parent;
        markBendChild(r.targetId, parent);
      }
    }
    var featureSwap = r.targetId.indexOf('row-') === 0 || r.targetId === 'visualizer-body' || r.path.indexOf('/feature/') >= 0;
    var packSwap = r.targetId === 'pack-panel-container' || r.targetId === 'pack-container' || r.path.indexOf('/pack/') >= 0;
    if (featureSwap) {
      syncAllLevelInputs();
    }
    if (packSwap) {
      packRequest = null;
      var ns = doc.getElementById('nesting-spinner');
      if (ns) { ns.hidden = true; }
      if (typeof win.preservePackCheckboxes === 'function' && win.preservePackCheckboxes() === false) { return; }
      if (typeof win.syncPackControls === 'function') { win.syncPackControls(); }
    }
    if (featureSwap) {
      scheduleCompile(250);
    } else if (packSwap) {
      scheduleCompile(1100);
    } else if (r.targetId === 'settings-status') {
      var started = win.__settingsCompileStartedAt || 0;
      if (Date.now() - started >= 250) { scheduleCompile(250); }
    }
  }

  // htmx settles a swapped element back to its new attributes, so the mark
  // is set again once the swap has settled.
  var pendingChildMarks = {};
  function markBendChild(rowId, parent) {
    var fresh = doc.getElementById(rowId);
    if (!fresh) { return; }
    fresh.classList.add('bend-child-row');
    fresh.setAttribute('data-parent-bend', parent);
  }
  function onAfterSettle() {
    Object.keys(pendingChildMarks).forEach(function (rowId) { markBendChild(rowId, pendingChildMarks[rowId]); });
    pendingChildMarks = {};
    declutterBadgeLabels();
  }

  function onDocumentChange(e) {
    var el = e && e.target;
    if (!el || el.name !== 'corner_loop' || el.type !== 'checkbox') { return; }
    var drawer = el.closest ? el.closest('.feature-drawer') : null;
    var label = drawer ? drawer.querySelector('.corner-loop-radius') : null;
    if (!label) { return; }
    label.hidden = !el.checked;
    each(label, 'input', function (i) { i.disabled = !el.checked; });
  }

  // ---- small page helpers named by the pane ------------------------------

  function resolveSolidHumanName(solid, index) {
    var name = text(pick(solid, 'name')).trim();
    return name || 'Part ' + (num(index) + 1);
  }
  function syncPackDomActiveSolid(solidId) {
    each(doc, '[data-pack-solid-id]', function (el) {
      el.classList.toggle('active', el.getAttribute('data-pack-solid-id') === text(solidId));
    });
  }
  function syncActiveSolidHeaderBadges(solid, index, units) {
    var nameEl = doc.getElementById('active-solid-name');
    if (nameEl) { nameEl.textContent = resolveSolidHumanName(solid, index); }
    var lenEl = doc.getElementById('active-solid-length');
    var len = pick(pick(solid, 'stock') || {}, 'length');
    if (lenEl && len != null) { lenEl.textContent = displayValue(num(len), units || pageUnits()) + ' ' + lenLabel(units || pageUnits()); }
  }

  // The unwrapped view of a solid drawn in the browser: the same drawing
  // as the server's visualizer_body.html (plot area x 30..780, y 20..160 of
  // an 800×180 box), plus the bend zones of a bent tube.
  var VX = 30;
  var VW = 750;
  var VY = 20;
  var VH = 140;
  function clampNum(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
  function unwrappedX(x, len) { return VX + clampNum(Math.abs(num(x)) / len, 0.05, 0.95) * VW; }
  function unwrappedY(a) { return VY + clampNum(num(a) / 360, 0.05, 0.95) * VH; }
  function unwrappedPoints(points, len) {
    return (points || []).map(function (p) {
      var a = num(pick(p, 'a')) % 360;
      if (a < 0) { a += 360; }
      return (VX + clampNum(num(pick(p, 'x')) / len, 0, 1) * VW).toFixed(1) + ',' + (VY + a / 360 * VH).toFixed(1);
    }).join(' ');
  }
  var SEVER_TYPES = ['startCut', 'start_cut', 'endCut', 'end_cut', 'sever'];

  function renderUnwrappedSvg(solid) {
    var host = doc.getElementById('visualizer-body');
    if (!host) { return null; }
    var stock = pick(solid, 'stock') || {};
    var L = num(pick(stock, 'length')) > 0 ? num(pick(stock, 'length')) : 500;
    var ns = 'http://www.w3.org/2000/svg';
    function el(parent, tag, attrs, txt) {
      var e = doc.createElementNS(ns, tag);
      Object.keys(attrs).forEach(function (k) { e.setAttribute(k, String(attrs[k])); });
      if (txt != null) { e.textContent = txt; }
      parent.appendChild(e);
      return e;
    }
    var svg = doc.createElementNS(ns, 'svg');
    [['class', 'visualizer'], ['viewBox', '0 0 800 180'], ['preserveAspectRatio', 'none'], ['role', 'img'], ['aria-label', 'Unrolled cut paths']]
      .forEach(function (kv) { svg.setAttribute(kv[0], kv[1]); });
    el(svg, 'rect', { x: 0, y: 0, width: 800, height: 180, fill: '#111827' });
    var grid = el(svg, 'g', { class: 'visualizer-grid', stroke: '#374151', 'stroke-width': 1, fill: '#9ca3af', 'font-size': 9 });
    var angle = text(pick(stock, 'profile')).toLowerCase().indexOf('angle') >= 0;
    var lines = angle ? [[20, '0° (Leg 1)'], [90, '90° (Corner)'], [160, '180° (Leg 2)']]
      : [[20, '0°'], [55, '90°'], [90, '180°'], [125, '270°'], [160, '360°']];
    lines.forEach(function (l) {
      el(grid, 'line', { x1: 30, y1: l[0], x2: 780, y2: l[0] });
      el(grid, 'text', { x: 4, y: l[0] + 3, stroke: 'none' }, l[1]);
    });
    el(grid, 'rect', { x: 30, y: 20, width: 750, height: 140, fill: 'none', stroke: '#6b7280' });
    (pick(stock, 'bend_segments') || []).forEach(function (b) {
      var x0 = unwrappedX(pick(b, 'start_x'), L);
      var w = Math.max(6, unwrappedX(pick(b, 'end_x'), L) - x0);
      var n = pick(b, 'bend_index');
      var zone = el(svg, 'rect', { x: x0.toFixed(1), y: VY, width: w.toFixed(1), height: VH, fill: 'rgba(128,0,160,0.18)', class: 'bend-zone', 'data-bend-index': text(n) });
      zone.addEventListener('click', function () { if (typeof win.selectBend === 'function') { win.selectBend(n); } });
      var sy = VY + (((num(pick(b, 'extrados_hinge_angle_deg')) % 360) + 360) % 360) / 360 * VH;
      el(svg, 'line', { x1: x0.toFixed(1), y1: sy.toFixed(1), x2: (x0 + w).toFixed(1), y2: sy.toFixed(1), stroke: '#a855f7', 'stroke-dasharray': '4 3', class: 'bend-spine' });
      el(svg, 'text', { x: (x0 + 2).toFixed(1), y: 14, fill: '#c084fc', 'font-size': 9, class: 'bend-label' }, 'Bend #' + bendNumber(n) + ' (' + fixed(pick(b, 'bend_angle_deg'), 1) + '°)');
    });
    var paths = el(svg, 'g', { class: 'visualizer-toolpaths', fill: 'none', 'stroke-width': 1.5 });
    (pick(solid, 'cut_preview') || []).forEach(function (cp) {
      var g = el(paths, 'g', { class: 'toolpath', 'data-feature-id': text(pick(cp, 'feature_id')) });
      var segs = pick(cp, 'cut_segments') || [];
      if (segs.length) {
        segs.forEach(function (seg) { el(g, 'polyline', { class: 'cut-path', stroke: '#22d3ee', points: unwrappedPoints(seg, L) }); });
      } else if ((pick(cp, 'cut_points') || []).length) {
        el(g, 'polyline', { class: 'cut-path', stroke: '#22d3ee', points: unwrappedPoints(pick(cp, 'cut_points'), L) });
      }
      (pick(cp, 'tab_gaps') || []).forEach(function (t) {
        var a = pick(t, 'start_point') || {};
        var b = pick(t, 'end_point') || {};
        el(g, 'line', { class: 'tab-gap', stroke: '#f97316', 'stroke-dasharray': '3,2', x1: unwrappedX(pick(a, 'x'), L), y1: unwrappedY(pick(a, 'a')), x2: unwrappedX(pick(b, 'x'), L), y2: unwrappedY(pick(b, 'a')) });
      });
      if ((pick(cp, 'lead_in_points') || []).length) { el(g, 'polyline', { class: 'lead-in-path', stroke: '#ef4444', points: unwrappedPoints(pick(cp, 'lead_in_points'), L) }); }
      if ((pick(cp, 'lead_out_points') || []).length) { el(g, 'polyline', { class: 'lead-out-path', stroke: '#22c55e', points: unwrappedPoints(pick(cp, 'lead_out_points'), L) }); }
    });
    var badges = el(svg, 'g', { class: 'visualizer-badges', 'font-size': 9 });
    (pick(solid, 'features') || []).forEach(function (f) {
      var type = text(pick(f, 'type'));
      var mode = text(pick(f, 'scribe_mode'));
      var enabled = pick(f, 'enabled') !== false;
      var sever = SEVER_TYPES.indexOf(type) >= 0;
      var mark = !sever && (type === 'scribe' || mode === 'mark' || mode === 'plasma_mark');
      var colour = !enabled ? '#6b7280' : mark ? '#22d3ee' : sever ? '#ef4444' : type === 'cutout' ? '#3b82f6' : '#22c55e';
      var x = unwrappedX(pick(f, 'x_center'), L);
      var y = unwrappedY(pick(f, 'a_center_deg'));
      var right = x > 640;
      var tx = right ? x - 10 : x + 10;
      var id = text(pick(f, 'id'));
      var g = el(badges, 'g', { class: 'feature-badge' + (enabled ? '' : ' feature-badge-disabled'), 'data-feature-id': id, opacity: enabled ? 1 : 0.35, style: 'cursor:pointer' });
      g.addEventListener('click', function () { if (typeof win.selectFeature === 'function') { win.selectFeature(id); } });
      el(g, 'circle', { cx: x, cy: y, r: 7, fill: colour });
      var suffix = (type !== 'scribe' && mode === 'mark') ? ' (scribe)' : mode === 'plasma_mark' ? ' (plasma mark)' : '';
      var anchor = right ? { 'text-anchor': 'end' } : {};
      el(g, 'text', Object.assign({ class: 'feature-badge-label', x: tx, y: y - 1, fill: '#e5e7eb' }, anchor), type + suffix + (enabled ? '' : ' (off)'));
      el(g, 'text', Object.assign({ class: 'feature-badge-label', x: tx, y: y + 9, fill: '#9ca3af' }, anchor),
        'X:' + fmtOne(pick(f, 'x_center'), 1) + ' A:' + fmtOne(pick(f, 'a_center_deg'), 0) + '°');
    });
    while (host.firstChild) { host.removeChild(host.firstChild); }
    host.appendChild(svg);
    declutterBadgeLabels(svg);
    return svg;
  }

  function fmtOne(v, d) { return num(v).toFixed(d); }

  // Badges close together would print their labels over each other: a
  // label that meets one already placed moves down below it.
  function declutterBadgeLabels(svg) {
    var root = svg || (doc.querySelector ? doc.querySelector('#visualizer-body svg') : null);
    if (!root || !root.querySelectorAll) { return 0; }
    var placed = [];
    var moved = 0;
    Array.prototype.forEach.call(root.querySelectorAll('.visualizer-badges .feature-badge'), function (g) {
      var labels = Array.prototype.slice.call(g.querySelectorAll('text'));
      if (!labels.length || typeof labels[0].getBBox !== 'function') { return; }
      var box;
      try {
        box = labels.map(function (t) { return t.getBBox(); }).reduce(function (a, b) {
          var x0 = Math.min(a.x, b.x);
          var y0 = Math.min(a.y, b.y);
          return { x: x0, y: y0, width: Math.max(a.x + a.width, b.x + b.width) - x0, height: Math.max(a.y + a.height, b.y + b.height) - y0 };
        });
      } catch (err) { return; }
      var dy = 0;
      for (var guard = 0; guard < 8; guard++) {
        var hit = placed.find(function (p) {
          return box.x < p.x + p.width && p.x < box.x + box.width && box.y + dy < p.y + p.height && p.y < box.y + dy + box.height;
        });
        if (!hit) { break; }
        dy = hit.y + hit.height - box.y + 1;
      }
      if (dy !== 0) {
        labels.forEach(function (t) { t.setAttribute('y', String(Number(t.getAttribute('y')) + dy)); });
        moved += 1;
      }
      placed.push({ x: box.x, y: box.y + dy, width: box.width, height: box.height });
    });
    return moved;
  }

  // ---- install ---------------------------------------------------------

  var api = {
    renderFeatureRowPair: renderFeatureRowPair,
    renderBendRows: renderBendRows,
    renderFeaturesTable: renderFeaturesTable,
    renderUnwrappedSvg: renderUnwrappedSvg,
    declutterBadgeLabels: declutterBadgeLabels,
    updateCornerLoopRadius: updateCornerLoopRadius,
    updateEdgeOverhangMm: updateEdgeOverhangMm,
    onScribeTargetChange: onScribeTargetChange,
    updatePackFeature: updatePackFeature,
    onOpenPathKerfChange: onOpenPathKerfChange,
    onKerfSideChange: onKerfSideChange,
    onTabsEnabledChange: onTabsEnabledChange,
    resolveSolidHumanName: resolveSolidHumanName,
    syncPackDomActiveSolid: syncPackDomActiveSolid,
    syncActiveSolidHeaderBadges: syncActiveSolidHeaderBadges,
    getSelectedFeatureIds: getSelectedFeatureIds,
    getCadViewer: getCadViewer,
    toggleFeatureDrawer: toggleFeatureDrawer,
    toggleBendDrawer: toggleBendDrawer,
    toggleBendCuts: toggleBendCuts,
    syncBendInputs: syncBendInputs,
    displayValue: displayValue,
    onBeforeRequest: onBeforeRequest,
    onAfterSwap: onAfterSwap,
  };
  var errors = win.SpindrakeErrors;
  Object.keys(api).forEach(function (name) {
    if (name === 'displayValue' || name === 'onBeforeRequest' || name === 'onAfterSwap' || name === 'renderBendRows') { return; }
    var fn = api[name];
    if (['toggleFeatureDrawer', 'toggleBendDrawer', 'toggleBendCuts', 'syncBendInputs'].indexOf(name) >= 0 && typeof win[name] === 'function') { return; }
    if ((name === 'updateCornerLoopRadius' || name === 'updateEdgeOverhangMm') && errors && typeof errors.wrap === 'function') {
      fn = errors.wrap('features.' + name, fn);
    }
    win[name] = fn;
  });
  win.SpindrakeFeatures = api;

  wrapPage('onLeadInStrategyChange', function (args, original) {
    if (args[1] === 'edge_start') { args[1] = 'edgeStart'; }
    if (typeof original !== 'function') {
      showLeadInGroup(args[0], args[1]);
    }
    return args;
  });
  wrapPage('onSessionSettingsUpdated', function (args) {
    var reply = args[0];
    Object.keys(LEVEL).forEach(function (key) {
      var v = replyHasLevel(reply, key);
      if (v !== undefined) { storeSetting(key, v); syncLevelInputs(key); }
    });
    return args;
  });
  wrapPage('syncSessionUnitUI', function (args) {
    syncAllLevelInputs();
    return args;
  });

  if (doc && doc.addEventListener) {
    doc.addEventListener('change', function (e) { try { onDocumentChange(e); } catch (err) { capture(err, 'features.cornerLoop'); } });
    var hook = function () {
      if (!doc.body || !doc.body.addEventListener) { return; }
      doc.body.addEventListener('htmx:beforeRequest', function (e) { try { onBeforeRequest(e); } catch (err) { capture(err, 'features.beforeRequest'); } });
      doc.body.addEventListener('htmx:afterSwap', function (e) { try { onAfterSwap(e); } catch (err) { capture(err, 'features.afterSwap'); } });
      doc.body.addEventListener('htmx:afterSettle', function () { try { onAfterSettle(); } catch (err) { capture(err, 'features.afterSettle'); } });
    };
    if (doc.body) { hook(); } else { doc.addEventListener('DOMContentLoaded', hook); }
    var firstDeclutter = function () { try { declutterBadgeLabels(); } catch (err) { capture(err, 'features.declutter'); } };
    if (doc.readyState === 'loading') { doc.addEventListener('DOMContentLoaded', firstDeclutter); } else { firstDeclutter(); }
  }
  return api;
});
