// FrameInspector: the frame designer's sidebar and sketch bar. It renders
// from the designer's state and the latest analysis and calls back through
// the `hooks` the designer hands it; it keeps no state of its own but the
// add-sketch popover's typed name.
//
// Every name and value reaches the page through textContent or value.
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
  var BASE_ID = 'sk1';
  var FAMILIES = [
    { value: 'round', label: 'HSS-O Round' },
    { value: 'square', label: 'HSS Square' },
    { value: 'rectangular', label: 'HSS Rect' }
  ];
  var JOINT_STYLES = [
    { value: 'auto', label: 'Auto (Recommended)' },
    { value: 'miter', label: 'Bisector Miter' },
    { value: 'cope', label: 'Cope / Through' }
  ];
  var QUICK_ANGLES = [90, -90, 45, -45, 60, 120];

  var doc = win.document;
  var popover = { memberId: null, nameTyped: false };

  var K = win.SpindrakeDomKit;
  var byId = K.byId;
  var setText = K.setText;
  var clear = K.clear;
  var el = K.el;
  var num = K.num;
  var fixed = K.fixed;

  function lengthText(mm, units) { return model().lengthLabel(mm, units); }

  function toDisplay(mm, units) { return units === 'in' ? mm / MM_PER_INCH : mm; }

  function inputValue(mm, units) { return fixed(toDisplay(num(mm, 0), units), units === 'in' ? 3 : 1); }

  function catalog() { return win.FrameCatalog; }

  function model() { return win.FrameSvgRender; }

  function sketchOf(frame, id) {
    var M = model();
    return M && typeof M.getSketchById === 'function' ? M.getSketchById(frame, id) : null;
  }

  function memberById(frame, id) {
    var list = (frame && frame.members) || [];
    for (var i = 0; i < list.length; i++) { if (list[i].id === id) { return list[i]; } }
    return null;
  }

  function memberName(frame, id) {
    var m = memberById(frame, id);
    return m ? m.name || m.id : String(id || '');
  }

  function options(select, list, value) {
    clear(select);
    list.forEach(function (o) { select.appendChild(el('option', { value: o.value, text: o.label })); });
    select.value = value;
  }

  // ---- toolbar ----

  function syncToolbarUI(state) {
    Array.prototype.forEach.call(doc.querySelectorAll('[data-fd-tool]'), function (b) {
      var on = b.getAttribute('data-fd-tool') === state.tool;
      b.classList[on ? 'add' : 'remove']('is-active');
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    Array.prototype.forEach.call(doc.querySelectorAll('[data-fd-view]'), function (b) {
      var on = b.getAttribute('data-fd-view') === state.viewMode;
      b.classList[on ? 'add' : 'remove']('is-active');
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    [['fd-toggle-grid', state.snapGrid], ['fd-toggle-ortho', state.snapOrtho]].forEach(function (p) {
      var b = byId(p[0]);
      if (b) {
        b.classList[p[1] ? 'add' : 'remove']('is-active');
        b.setAttribute('aria-pressed', p[1] ? 'true' : 'false');
      }
    });
    var views = byId('fd-views');
    if (views) { views.setAttribute('data-view', state.viewMode); }
  }

  // ---- sketch bar ----

  function renderSketchBar(state, hooks) {
    var bar = byId('fd-sketch-tabs');
    if (!bar) { return; }
    clear(bar);
    var frame = state.frame || {};
    (frame.sketches || []).forEach(function (s) {
      var active = s.id === frame.activeSketchId;
      var label = s.name || s.id;
      var tab = el('span', { className: 'fd-sketch-tab' + (active ? ' is-active' : ''), 'data-sketch-id': s.id });
      var pick = el('button', { type: 'button', className: 'fd-sketch-pick', 'aria-pressed': active ? 'true' : 'false' }, [el('span', { text: label })]);
      if (s.id !== BASE_ID) {
        pick.appendChild(el('span', { className: 'fd-sketch-meta', text: Math.round(num(s.angleDeg, 0)) + '\u00b0 \u00b7 ' + memberName(frame, s.anchorMemberId) }));
      }
      pick.addEventListener('click', function () { hooks.setActiveSketch(s.id); });
      tab.appendChild(pick);
      if (s.id !== BASE_ID) {
        var del = el('button', { type: 'button', className: 'fd-sketch-delete', 'aria-label': 'Delete ' + label, text: '\u00d7' });
        del.addEventListener('click', function (e) {
          e.stopPropagation();
          hooks.deleteSketch(s.id);
        });
        tab.appendChild(del);
      }
      bar.appendChild(tab);
    });
    var add = byId('fd-add-sketch');
    if (add) {
      var active = sketchOf(frame, frame.activeSketchId);
      var has = (frame.members || []).some(function (m) { return (m.sketchId || BASE_ID) === (active ? active.id : BASE_ID); });
      add.disabled = !has || state.submitting;
    }
    var angleRow = byId('fd-sketch-angle-row');
    var angle = byId('fd-sketch-angle');
    var child = sketchOf(frame, frame.activeSketchId);
    var isChild = !!child && child.id !== BASE_ID;
    if (angleRow) { angleRow.hidden = !isChild; }
    if (angle && isChild && doc.activeElement !== angle) { angle.value = String(Math.round(num(child.angleDeg, 0) * 10) / 10); }
  }

  // ---- add-sketch popover ----

  function nextSketchNumber(frame) {
    var ids = Object.create(null);
    (frame.sketches || []).forEach(function (s) { ids[s.id] = true; });
    var n = (frame.sketches || []).length + 1;
    while (ids['sk' + n]) { n++; }
    return n;
  }

  function defaultSketchName(frame, memberId, angle) {
    return 'Sketch ' + nextSketchNumber(frame) + ' (' + angle + '\u00b0 on ' + memberName(frame, memberId) + ')';
  }

  function popoverAngle() {
    var input = byId('fd-addsketch-angle');
    var v = input ? num(input.value, 90) : 90;
    return Math.max(-180, Math.min(180, v));
  }

  function updateDefaultSketchNameInput(state) {
    var name = byId('fd-addsketch-name');
    if (!name || popover.nameTyped) { return; }
    name.value = defaultSketchName(state.frame || {}, popover.memberId, popoverAngle());
  }

  function openAddSketchPopover(state, memberId) {
    var box = byId('fd-addsketch-popover');
    if (!box) { return false; }
    popover.memberId = memberId;
    popover.nameTyped = false;
    setText(byId('fd-addsketch-axis'), '\u27f3 Rotation Axis: ' + memberName(state.frame, memberId));
    var angle = byId('fd-addsketch-angle');
    if (angle) { angle.value = '90'; }
    updateDefaultSketchNameInput(state);
    box.hidden = false;
    return true;
  }

  function closeAddSketchPopover() {
    var box = byId('fd-addsketch-popover');
    var wasOpen = !!box && !box.hidden;
    if (box) { box.hidden = true; }
    popover.memberId = null;
    return wasOpen;
  }

  function isPopoverOpen() {
    var box = byId('fd-addsketch-popover');
    return !!box && !box.hidden;
  }

  function createSketchFromPopover(state, hooks) {
    var name = byId('fd-addsketch-name');
    var typed = name ? String(name.value || '').trim() : '';
    return hooks.createSketch(popover.memberId, popoverAngle(), typed);
  }

  function bindPopover(getState, hooks) {
    var angle = byId('fd-addsketch-angle');
    if (angle) { angle.addEventListener('input', function () { updateDefaultSketchNameInput(getState()); }); }
    var name = byId('fd-addsketch-name');
    if (name) { name.addEventListener('input', function () { popover.nameTyped = String(name.value).trim() !== ''; }); }
    var quick = byId('fd-addsketch-quick');
    if (quick) {
      clear(quick);
      QUICK_ANGLES.forEach(function (a) {
        var b = el('button', { type: 'button', text: a + '\u00b0', 'data-angle': a });
        b.addEventListener('click', function () {
          if (angle) { angle.value = String(a); }
          updateDefaultSketchNameInput(getState());
        });
        quick.appendChild(b);
      });
    }
    var create = byId('fd-addsketch-create');
    if (create) { create.addEventListener('click', function () { createSketchFromPopover(getState(), hooks); }); }
    var cancel = byId('fd-addsketch-cancel');
    if (cancel) { cancel.addEventListener('click', closeAddSketchPopover); }
  }

  // ---- profile card ----

  function familyOf(profile) {
    return profile === 'square' || profile === 'rectangular' ? profile : 'round';
  }

  function renderProfileSelects(state) {
    var C = catalog();
    var frame = state.frame || {};
    var member = state.selectedMemberId ? memberById(frame, state.selectedMemberId) : null;
    var spec = member || state.activeSpec || {};
    setText(byId('fd-profile-target'), member ? 'Selected: ' + (member.name || member.id) : 'Default for New Tubes');
    var family = familyOf(spec.profile);
    var fam = byId('fd-family');
    if (fam) { options(fam, FAMILIES, family); }
    var size = byId('fd-size');
    var list = C && C.HSS_CATALOG ? C.HSS_CATALOG[family] || [] : [];
    if (size) {
      var opts = list.map(function (e) { return { value: e.label, label: e.label }; });
      var label = spec.size_label || spec.label || '';
      var known = list.some(function (e) { return e.label === label; });
      if (!known) { opts.unshift({ value: '', label: label || 'Custom' }); }
      options(size, opts, known ? label : '');
    }
    var units = state.units;
    var round = family === 'round';
    var show = function (id, on, mm) {
      var row = byId(id + '-row');
      if (row) { row.hidden = !on; }
      var input = byId(id);
      if (input && on && doc.activeElement !== input) { input.value = inputValue(mm, units); }
    };
    show('fd-custom-od', round, spec.od_mm);
    show('fd-custom-width', !round, spec.width_mm);
    show('fd-custom-height', !round, spec.height_mm);
    show('fd-custom-wall', true, spec.wall_mm);
    Array.prototype.forEach.call(doc.querySelectorAll('[data-fd-unit]'), function (u) { u.textContent = units === 'in' ? 'in' : 'mm'; });
    renderBayCard(state);
  }

  function renderBayCard(state) {
    var C = catalog();
    var bay = (state.frame && state.frame.bay_extrude) || {};
    var enabled = byId('fd-bay-enabled');
    if (enabled) { enabled.checked = !!bay.enabled; }
    var count = byId('fd-bay-count');
    if (count && doc.activeElement !== count) { count.value = String(Math.max(1, Math.min(12, Math.round(num(bay.bay_count, 1))))); }
    var depth = byId('fd-bay-depth');
    if (depth && doc.activeElement !== depth) { depth.value = inputValue(Math.max(10, num(bay.bay_depth_mm, 609.6)), state.units); }
    var family = familyOf(bay.crossbar_profile || 'square');
    var fam = byId('fd-crossbar-family');
    if (fam) { options(fam, FAMILIES, family); }
    var size = byId('fd-crossbar-size');
    if (size && C && C.HSS_CATALOG) {
      var list = C.HSS_CATALOG[family] || [];
      options(size, list.map(function (e) { return { value: e.label, label: e.label }; }), bay.crossbar_size_label);
    }
    ['fd-bay-count', 'fd-bay-depth', 'fd-crossbar-family', 'fd-crossbar-size'].forEach(function (id) {
      var node = byId(id);
      if (node) { node.disabled = !bay.enabled; }
    });
  }

  // ---- joint card, constraints, cut list ----

  function incidentMembers(frame, nodeId) {
    return (frame.members || []).filter(function (m) { return m.start_node === nodeId || m.end_node === nodeId; });
  }

  function renderJointCard(state, analysis) {
    var card = byId('fd-joint-card');
    if (!card) { return; }
    var frame = state.frame || {};
    var joint = null;
    ((analysis && analysis.joints) || []).forEach(function (j) { if (j.node_id === state.selectedNodeId) { joint = j; } });
    if (!joint || joint.degree < 2) {
      card.hidden = true;
      return;
    }
    card.hidden = false;
    setText(byId('fd-joint-title'), 'Joint Override (' + joint.node_id + ' \u00b7 ' + String(joint.resolvedStyle || 'auto').toUpperCase() + ')');
    var ov = joint.override || {};
    var style = byId('fd-joint-style');
    if (style) { options(style, JOINT_STYLES, ov.style || 'auto'); }
    var through = byId('fd-joint-through');
    if (through) {
      var list = [{ value: '', label: 'Auto' }].concat(incidentMembers(frame, joint.node_id).map(function (m) {
        return { value: m.id, label: m.name || m.id };
      }));
      options(through, list, ov.through_member_id || '');
    }
  }

  function constraintText(frame, c, units) {
    if (c.type === 'length') { return memberName(frame, c.memberId) + ' = ' + lengthText(num(c.value_mm, 0), units); }
    if (c.type === 'distance') { return (c.label || 'Spacing') + ' = ' + lengthText(num(c.value_mm, 0), units); }
    if (c.type === 'angle') {
      return '\u2220 ' + fixed(num(c.value_deg, 90), 1) + '\u00b0 \u00b7 ' + memberName(frame, c.memberA) + ' \u2194 ' + memberName(frame, c.memberB);
    }
    if (c.type === 'parallel') { return '\u2225 Parallel \u00b7 ' + memberName(frame, c.memberA) + ' \u2225 ' + memberName(frame, c.memberB); }
    if (c.type === 'horizontal' || c.type === 'vertical') {
      return (c.type === 'horizontal' ? 'Horizontal (' : 'Vertical (') + c.nodeA + '-' + c.nodeB + ')';
    }
    return String(c.type);
  }

  function renderConstraints(state, hooks) {
    var list = byId('fd-constraints');
    if (!list) { return; }
    clear(list);
    var frame = state.frame || {};
    var active = frame.activeSketchId || BASE_ID;
    var rows = (frame.constraints || []).filter(function (c) { return (c.sketchId || BASE_ID) === active; });
    if (!rows.length) {
      list.appendChild(el('li', { className: 'fd-constraints-empty',
        text: 'No locked dimensions on this sketch yet. Click a length pill on the canvas, or use the D (Dimension) and P (Parallel) tools.' }));
      return;
    }
    rows.forEach(function (c) {
      var editable = c.type === 'length' || c.type === 'distance' || c.type === 'angle';
      var text = el(editable ? 'button' : 'span', { className: 'fd-constraint-text', type: editable ? 'button' : null,
        text: constraintText(frame, c, state.units) });
      if (editable) { text.addEventListener('click', function () { hooks.editConstraint(c.id); }); }
      var remove = el('button', { type: 'button', className: 'fd-constraint-remove', 'aria-label': 'Remove constraint', text: '\u00d7' });
      remove.addEventListener('click', function () { hooks.removeConstraint(c.id); });
      list.appendChild(el('li', { className: 'fd-constraint', 'data-constraint-id': c.id }, [text, remove]));
    });
  }

  function renderCutList(state, analysis) {
    var box = byId('fd-cutlist');
    if (!box) { return; }
    clear(box);
    var frame = state.frame || {};
    var cut = analysis && analysis.cutList;
    if (!(frame.members || []).length) {
      box.appendChild(el('p', { className: 'muted', text: 'Draw tubes to see live cut list.' }));
      return;
    }
    if (analysis && analysis.error) {
      box.appendChild(el('p', { className: 'fd-error-text', text: analysis.error }));
      return;
    }
    if (!cut || !cut.totalMembers) {
      box.appendChild(el('p', { className: 'muted', text: analysis && analysis.pending ? 'Loading CAD engine...' : 'Draw tubes to see live cut list.' }));
      return;
    }
    var units = state.units;
    box.appendChild(el('dl', { className: 'fd-cut-totals' }, [
      el('dt', { text: 'Tubes' }), el('dd', { text: String(cut.totalMembers) }),
      el('dt', { text: 'Unique Cuts' }), el('dd', { text: String(cut.uniqueCuts.length) }),
      el('dt', { text: 'Total Stock' }), el('dd', { text: lengthText(cut.totalLengthMm, units) })
    ]));
    var table = el('ul', { className: 'fd-cut-rows' });
    cut.byProfile.forEach(function (p) {
      table.appendChild(el('li', {}, [
        el('span', { className: 'fd-cut-size', text: p.size_label }),
        el('span', { className: 'fd-cut-count', text: p.count + ' pcs' }),
        el('span', { className: 'fd-cut-length', text: lengthText(p.totalLengthMm, units) })
      ]));
    });
    box.appendChild(table);
  }

  function renderInspectorPanels(state, analysis, hooks) {
    renderProfileSelects(state);
    renderJointCard(state, analysis);
    renderConstraints(state, hooks);
    renderCutList(state, analysis);
    var name = byId('fd-assembly-name');
    if (name && doc.activeElement !== name) { name.value = (state.frame && state.frame.name) || ''; }
    var preset = byId('fd-preset');
    var C = catalog();
    if (preset && C && !preset.options.length) {
      (C.PRESET_ORDER || []).forEach(function (k) {
        var p = C.FRAME_PRESETS[k];
        preset.appendChild(el('option', { value: k, text: p ? p.title : k }));
      });
    }
    if (preset) { preset.value = state.presetKey; }
    ['fd-open', 'fd-download'].forEach(function (id) {
      var b = byId(id);
      if (b) { b.disabled = !!state.submitting; }
    });
  }

  var api = {
    FAMILIES: FAMILIES,
    JOINT_STYLES: JOINT_STYLES,
    renderSketchBar: renderSketchBar,
    renderProfileSelects: renderProfileSelects,
    renderInspectorPanels: renderInspectorPanels,
    syncToolbarUI: syncToolbarUI,
    openAddSketchPopover: openAddSketchPopover,
    updateDefaultSketchNameInput: updateDefaultSketchNameInput,
    closeAddSketchPopover: closeAddSketchPopover,
    createSketchFromPopover: createSketchFromPopover,
    bindPopover: bindPopover,
    isPopoverOpen: isPopoverOpen,
    constraintText: constraintText,
    defaultSketchName: defaultSketchName
  };
  win.FrameInspector = api;
  return api;
});
