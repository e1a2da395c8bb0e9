// Mandrel bender controls of the features pane and the bender die library
// dialog. A bent tube is either cut flat with relief cuts and bent by hand
// (cut-and-bend) or bent on a rotary-draw bender after it was cut straight;
// for the latter the engine computes a setup card, summarised here and
// printed by the LRA card page. Outside text is only ever set as text.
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
  var pageState = win.Spindrake.state;
  var MM_PER_INCH = 25.4;
  var MANDREL = 'mandrel_bender';
  var CUT = 'cut_and_bend';
  var NOMINAL = 'nominal';
  var ERROR_COLOUR = '#dc2626';
  var DIE_LENGTH_FIELDS = [
    ['die-form-tube-size', 'tube_size_mm', 44.45],
    ['die-form-nominal-clr', 'nominal_clr_mm', 139.7],
    ['die-form-achieved-clr', 'achieved_clr_mm', 139.7],
    ['die-form-min-clamp-grip', 'min_clamp_grip_mm', 114.3],
    ['die-form-mandrel-nose', 'mandrel_nose_projection_mm', null]
  ];

  var state = {
    dies: [],
    diesLoaded: false,
    diesLoading: null,
    editingDieId: null,
    saving: false,
    seq: 0,
    printIds: null
  };

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') {
      sink.capture(err, { module: 'mandrel-bender', action: action, kind: 'caught_error' });
    } else if (win.console && win.console.error) {
      win.console.error('[SpindrakeMandrelBender]', action, err);
    }
  }

  function byId(id) { return doc ? doc.getElementById(id) : null; }
  function setText(node, text) { if (node) { node.textContent = text == null ? '' : String(text); } }
  function show(node, on) { if (node) { node.hidden = !on; } }

  // ---- reading records in either spelling --------------------------------

  var ACRONYMS = { id: 'ID', clr: 'CLR', lra: 'LRA', pda: 'PDA' };
  function fieldName(snake) {
    return snake.split('_').map(function (p) {
      return ACRONYMS[p] || (p.charAt(0).toUpperCase() + p.slice(1));
    }).join('');
  }
  function pick(obj, snake) {
    if (obj == null || typeof obj !== 'object') { return undefined; }
    if (obj[snake] !== undefined && obj[snake] !== null) { return obj[snake]; }
    var f = fieldName(snake);
    if (obj[f] !== undefined && obj[f] !== null) { return obj[f]; }
    return undefined;
  }
  function num(v) {
    var n = Number(v);
    return v !== null && v !== '' && isFinite(n) ? n : 0;
  }
  function boolOr(v, dflt) { return typeof v === 'boolean' ? v : dflt; }

  function stockOf(solid) {
    if (!solid || typeof solid !== 'object') { return {}; }
    return pick(solid, 'stock') || {};
  }

  // The bend state of a solid (or of a bare stock record).
  function extractStockFields(solidOrStock) {
    var stock = solidOrStock && (pick(solidOrStock, 'stock') || solidOrStock) || {};
    var segments = pick(stock, 'bend_segments');
    segments = Array.isArray(segments) ? segments : [];
    var mode = pick(stock, 'bend_mode');
    var card = pick(stock, 'mandrel_lra_card');
    return {
      bent: pick(stock, 'is_bent_tube') === true || segments.length > 0,
      bendMode: mode === MANDREL ? MANDREL : CUT,
      selectedDieId: pick(stock, 'selected_die_id') ? String(pick(stock, 'selected_die_id')) : '',
      markStartTangent: boolOr(pick(stock, 'mark_start_tangent'), true),
      markCenterEnd: boolOr(pick(stock, 'mark_center_end'), true),
      markBendLabels: boolOr(pick(stock, 'mark_bend_labels'), true),
      reverseSequence: boolOr(pick(stock, 'reverse_sequence'), false),
      card: card && typeof card === 'object' ? card : null,
      bendSegments: segments
    };
  }

  // ---- page context ------------------------------------------------------

  function getProcessId() {
    if (pageState.processId()) { return String(pageState.processId()); }
    var cfg = pageState.get('sessionCfg');
    if (cfg && cfg.processId) { return String(cfg.processId); }
    var ws = byId('workspace');
    var attr = ws && ws.getAttribute('data-process-id');
    if (attr) { return attr; }
    var path = (win.location && win.location.pathname) || '';
    var parts = path.split('/');
    if (parts[1] === 'process' && parts[2]) {
      try { return decodeURIComponent(parts[2]); } catch (err) { return parts[2]; }
    }
    return '';
  }

  function currentIndex(solids) {
    var i = pageState.get('currentSolidIndex');
    return Number.isInteger(i) && i >= 0 && i < solids.length ? i : -1;
  }

  function getActiveSolid() {
    var solids = pageState.get('sessionSolids');
    if (Array.isArray(solids) && solids.length) {
      var i = currentIndex(solids);
      if (i >= 0) { return solids[i]; }
      for (var k = 0; k < solids.length; k++) {
        if (solids[k] && pageState.get('activeSolidId') && solids[k].id === pageState.get('activeSolidId')) { return solids[k]; }
      }
      return solids[0];
    }
    var cfg = pageState.get('sessionCfg');
    if (cfg && cfg.activeSolid) { return cfg.activeSolid; }
    var node = byId('active-solid-data');
    if (node) {
      try { return JSON.parse(node.textContent || 'null'); } catch (err) { capture(err, 'activeSolidData'); }
    }
    return null;
  }

  function getSolidId(solid) {
    var id = solid && pick(solid, 'id');
    if (id) { return String(id); }
    if (pageState.get('activeSolidId')) { return String(pageState.get('activeSolidId')); }
    var input = byId('cut-form-solid-id') || byId('solid-id-input');
    return input && input.value ? String(input.value) : '';
  }

  // ---- units -------------------------------------------------------------

  function activeUnits() {
    var u = win.SpindrakeUnits;
    if (u && typeof u.getActiveUnits === 'function') { return u.getActiveUnits() === 'in' ? 'in' : 'mm'; }
    return 'mm';
  }
  function toDisplay(mm, units) {
    var u = win.SpindrakeUnits;
    if (u && typeof u.lengthTo === 'function') { return u.lengthTo(mm, units); }
    return units === 'in' ? Number(mm) / MM_PER_INCH : Number(mm);
  }
  function fromDisplay(v, units) {
    var u = win.SpindrakeUnits;
    if (u && typeof u.lengthFrom === 'function') { return u.lengthFrom(v, units); }
    return units === 'in' ? Number(v) * MM_PER_INCH : Number(v);
  }
  // A length in the active unit: three decimals in inches, one in millimetres
  // unless the caller says otherwise.
  function formatLen(mm, units, inDec, mmDec) {
    units = units || activeUnits();
    var d = units === 'in' ? (inDec === undefined ? 3 : inDec) : (mmDec === undefined ? 1 : mmDec);
    return toDisplay(num(mm), units).toFixed(d) + ' ' + units;
  }

  // ---- payload -------------------------------------------------------------

  function checkboxValue(id, fallback) {
    var box = byId(id);
    return box && typeof box.checked === 'boolean' ? box.checked : fallback;
  }

  // The bend-mode request for the solid: the controls' values where they
  // exist, else the stock's state; `overrides` wins over both. The die
  // choice "nominal" goes as it is: the server takes it as no die at all.
  function buildBendModePayload(solid, overrides) {
    var st = extractStockFields(solid);
    var select = byId('mandrel-die-select');
    var payload = {
      solid_id: getSolidId(solid),
      bend_mode: st.bendMode,
      die_id: select ? String(select.value || '') : st.selectedDieId,
      mark_start_tangent: checkboxValue('mandrel-mark-start', st.markStartTangent),
      mark_center_end: checkboxValue('mandrel-mark-center-end', st.markCenterEnd),
      mark_bend_labels: checkboxValue('mandrel-mark-labels', st.markBendLabels),
      reverse_sequence: checkboxValue('mandrel-reverse-sequence', st.reverseSequence)
    };
    Object.keys(overrides || {}).forEach(function (k) { payload[k] = overrides[k]; });
    return payload;
  }

  function applyPayloadToStock(solid, payload) {
    if (!solid || typeof solid !== 'object') { return; }
    if (!solid.stock || typeof solid.stock !== 'object') { solid.stock = {}; }
    var s = solid.stock;
    s.bend_mode = payload.bend_mode;
    s.selected_die_id = payload.die_id;
    ['mark_start_tangent', 'mark_center_end', 'mark_bend_labels', 'reverse_sequence'].forEach(function (k) {
      if (typeof payload[k] === 'boolean') { s[k] = payload[k]; }
    });
  }

  // ---- the controls --------------------------------------------------------

  function setStatus(text, colour) {
    var node = byId('mandrel-mode-status');
    if (!node) { return; }
    node.textContent = text;
    node.style.color = colour || '';
  }

  function dieLabel(die, units) {
    var name = pick(die, 'name') || pick(die, 'id') || '';
    return name + ' (' + formatLen(pick(die, 'tube_size_mm'), units) + ', CLR ' + formatLen(pick(die, 'achieved_clr_mm'), units) + ')';
  }

  // The die choices: auto-match, CAD nominal, then the library; a selected
  // id the library does not hold keeps an option of its own.
  function dieOptions(dies, selectedId, units) {
    var opts = [{ value: '', label: 'Auto-Match Die' }, { value: NOMINAL, label: 'CAD Nominal (No Stretch)' }];
    (dies || []).forEach(function (d) {
      var id = pick(d, 'id');
      if (id) { opts.push({ value: String(id), label: dieLabel(d, units) }); }
    });
    if (selectedId && !opts.some(function (o) { return o.value === selectedId; })) {
      opts.push({ value: selectedId, label: selectedId });
    }
    return opts;
  }

  function rebuildDieSelect(selectedId) {
    var select = byId('mandrel-die-select');
    if (!select) { return; }
    while (select.firstChild) { select.removeChild(select.firstChild); }
    dieOptions(state.dies, selectedId, activeUnits()).forEach(function (o) {
      var opt = doc.createElement('option');
      opt.value = o.value;
      opt.textContent = o.label;
      select.appendChild(opt);
    });
    select.value = selectedId || '';
  }

  // Mandrel bending needs no relief cuts, so their rows hide; back in
  // cut-and-bend the group rows show again and drawers and relief cut rows
  // return to what their own toggles had made of them.
  function setBendRowVisibility(mandrel) {
    if (!doc || !doc.querySelectorAll) { return; }
    var rows = doc.querySelectorAll('tr.bend-group-row, tr.bend-drawer-row, tr.bend-child-row');
    Array.prototype.forEach.call(rows, function (row) {
      var group = row.classList.contains('bend-group-row');
      if (mandrel) {
        if (!group && !row.hasAttribute('data-mandrel-was-hidden')) {
          row.setAttribute('data-mandrel-was-hidden', row.hidden ? 'true' : 'false');
        }
        row.hidden = true;
      } else if (group) {
        row.hidden = false;
      } else if (row.hasAttribute('data-mandrel-was-hidden')) {
        row.hidden = row.getAttribute('data-mandrel-was-hidden') === 'true';
        row.removeAttribute('data-mandrel-was-hidden');
      }
    });
  }

  function syncMandrelBenderUI(solid) {
    solid = solid || getActiveSolid();
    var st = extractStockFields(solid);
    var mandrel = st.bent && st.bendMode === MANDREL;
    show(byId('bent-tube-mode-card'), st.bent);
    [['btn-bend-mode-cut', CUT], ['btn-bend-mode-mandrel', MANDREL]].forEach(function (pair) {
      var btn = byId(pair[0]);
      if (!btn) { return; }
      var on = st.bendMode === pair[1];
      btn.classList[on ? 'add' : 'remove']('active');
      btn.setAttribute('aria-pressed', on ? 'true' : 'false');
      btn.disabled = false;
    });
    show(byId('mandrel-mode-controls'), mandrel);
    rebuildDieSelect(st.selectedDieId);
    [['mandrel-mark-start', st.markStartTangent], ['mandrel-mark-center-end', st.markCenterEnd],
      ['mandrel-mark-labels', st.markBendLabels], ['mandrel-reverse-sequence', st.reverseSequence]].forEach(function (pair) {
      var box = byId(pair[0]);
      if (box) { box.checked = pair[1]; }
    });
    renderMandrelLRASummary(solid);
    setBendRowVisibility(mandrel);
    if (mandrel && !state.diesLoaded && !state.diesLoading) {
      loadBenderDies({ silent: true }).then(function () {
        rebuildDieSelect(extractStockFields(getActiveSolid()).selectedDieId);
      }, function () {});
    }
    return st;
  }

  // ---- the setup summary ---------------------------------------------------

  function cardNum(card, key) { return num(pick(card, key)); }

  function rollText(row, i) {
    var abs = cardNum(row, 'absolute_intrados_deg');
    if (i === 0) { return 'DATUM (Clock ' + abs.toFixed(0) + '°)'; }
    var rot = cardNum(row, 'rotation_deg');
    return (rot > 0.001 ? '+' : '') + rot.toFixed(1) + '° (Abs ' + abs.toFixed(0) + '°)';
  }

  // The rows of the summary table, as text cells.
  function summaryRows(st, units) {
    var rows = st.card && pick(st.card, 'rows');
    if (Array.isArray(rows) && rows.length) {
      return rows.map(function (r, i) {
        var index = pick(r, 'bend_index');
        var label = pick(r, 'label') || ('B' + (num(index) + 1));
        var target = cardNum(r, 'target_angle_deg');
        var over = pick(r, 'overbend_angle_deg') != null ? cardNum(r, 'overbend_angle_deg') : target;
        return [String(label), formatLen(pick(r, 'feed_distance_mm'), units), rollText(r, i),
          target.toFixed(1) + '° → ' + over.toFixed(1) + '°', formatLen(pick(r, 'start_x_mm'), units)];
      });
    }
    if (st.bendSegments.length) {
      return st.bendSegments.map(function (b, i) {
        return ['B' + (i + 1), '-', '-', cardNum(b, 'bend_angle_deg').toFixed(1) + '°', formatLen(pick(b, 'start_x'), units)];
      });
    }
    return null;
  }

  function renderMandrelLRASummary(solid) {
    var panel = byId('mandrel-lra-summary-panel');
    var st = extractStockFields(solid);
    var on = st.bent && st.bendMode === MANDREL;
    show(panel, on);
    if (!on) { return; }
    var units = activeUnits();
    var card = st.card || {};
    var stock = stockOf(solid);

    var dieName = pick(card, 'die_name');
    setText(byId('mandrel-lra-die-badge'), dieName || (st.selectedDieId === NOMINAL ? 'CAD Nominal (No Stretch)' : 'Auto-Match Die'));
    setText(byId('mandrel-lra-die-name'), dieName || (st.selectedDieId === NOMINAL ? 'CAD Nominal (No Stretch)' : 'Auto-Match Die'));
    var reversed = st.card && typeof pick(card, 'reverse_sequence') === 'boolean' ? pick(card, 'reverse_sequence') : st.reverseSequence;
    var seq = byId('mandrel-lra-seq-badge');
    setText(seq, reversed ? '⇄ Reversed (X=L → 0)' : 'Forward (X=0 → L)');
    if (seq) {
      seq.classList[reversed ? 'add' : 'remove']('badge-amber');
      seq.classList[reversed ? 'remove' : 'add']('badge-blue');
    }

    var wall = cardNum(card, 'wall_thickness_mm') || num(pick(stock, 'thickness')) || num(pick(stock, 'wall_thickness'));
    var parts = [];
    if (wall > 0) { parts.push(formatLen(wall, units, 3, 2)); }
    if (pick(card, 'material_grade')) { parts.push(String(pick(card, 'material_grade'))); }
    setText(byId('mandrel-lra-material-wall'), parts.length ? parts.join(' · ') : '-');
    setText(byId('mandrel-lra-clr'), formatLen(pick(card, 'achieved_clr_mm'), units));
    setText(byId('mandrel-lra-springback'), cardNum(card, 'springback_const_deg').toFixed(1) + '° + ' + cardNum(card, 'springback_deg_per_90').toFixed(1) + '° / 90°');
    var total = cardNum(card, 'total_developed_length_mm') || num(pick(stock, 'length'));
    setText(byId('mandrel-lra-total-len'), formatLen(total, units));
    setText(byId('mandrel-lra-stubs'), formatLen(pick(card, 'leading_straight_mm'), units, 2).replace(/ (in|mm)$/, '') + ' / ' + formatLen(pick(card, 'trailing_straight_mm'), units, 2));
    var rows = pick(card, 'rows');
    var clock = pick(card, 'initial_clocking_deg');
    if (clock == null && Array.isArray(rows) && rows.length) { clock = pick(rows[0], 'absolute_intrados_deg'); }
    setText(byId('mandrel-lra-initial-clocking'), 'Clock B1 → ' + num(clock).toFixed(0) + '°');

    show(byId('mandrel-lra-uncalibrated-warning'), pick(card, 'is_uncalibrated_elongation') === true);
    var warnings = pick(card, 'clamp_warnings');
    warnings = Array.isArray(warnings) ? warnings.filter(function (w) { return w != null && String(w) !== ''; }) : [];
    var box = byId('mandrel-clamp-warnings');
    if (box) {
      while (box.firstChild) { box.removeChild(box.firstChild); }
      if (warnings.length) {
        var title = doc.createElement('strong');
        title.textContent = '⚠️ Clamp Grip / Inter-Bend Warnings';
        var list = doc.createElement('ul');
        warnings.forEach(function (w) {
          var li = doc.createElement('li');
          li.textContent = String(w);
          list.appendChild(li);
        });
        box.appendChild(title);
        box.appendChild(list);
      }
      box.hidden = warnings.length === 0;
    }

    var body = byId('mandrel-lra-table-body');
    if (body) {
      while (body.firstChild) { body.removeChild(body.firstChild); }
      var cells = summaryRows(st, units);
      if (!cells) {
        var tr = doc.createElement('tr');
        var td = doc.createElement('td');
        td.colSpan = 5;
        td.className = 'muted';
        td.textContent = 'Select Mandrel Bender or a die to compute LRA setup values.';
        tr.appendChild(td);
        body.appendChild(tr);
      } else {
        cells.forEach(function (row) {
          var r = doc.createElement('tr');
          row.forEach(function (text) {
            var c = doc.createElement('td');
            c.textContent = text;
            r.appendChild(c);
          });
          body.appendChild(r);
        });
      }
    }
    state.printIds = { processId: getProcessId(), solidId: getSolidId(solid) };
    var btn = byId('btn-print-lra-card');
    if (btn) {
      btn.setAttribute('data-process-id', state.printIds.processId);
      btn.setAttribute('data-solid-id', state.printIds.solidId);
    }
  }

  // ---- mode changes ----------------------------------------------------------

  function setBentTubeMode(mode) {
    var bendMode = mode === MANDREL ? MANDREL : CUT;
    var solid = getActiveSolid();
    var payload = buildBendModePayload(solid, { bend_mode: bendMode });
    applyPayloadToStock(solid, payload);
    syncMandrelBenderUI(solid);
    return submitBendModeUpdate(payload);
  }

  function onMandrelSettingsChanged() {
    var solid = getActiveSolid();
    return submitBendModeUpdate(buildBendModePayload(solid, { bend_mode: MANDREL }));
  }

  // A request through the page's error hook: resolves to the reply's text;
  // a refusal rejects with the server's message (JSON "error" or
  // "message", or the plain text the die routes answer), and a lost
  // connection shows the page's banner.
  function send(url, init) {
    return win.Spindrake.errorHook.request(url, init).then(function (res) { return res.text(); });
  }

  function errorMessage(err) { return err && err.message ? err.message : String(err); }

  // The bend-mode reply names its failure in a JSON body only; any other
  // body is told by its status.
  function bendModeFailure(err) {
    if (!err || !err.refused) { return errorMessage(err); }
    try {
      var body = JSON.parse(err.body);
      if (body && typeof body === 'object' && (body.error || body.message)) { return String(body.error || body.message); }
    } catch (ignored) { /* not JSON */ }
    return 'HTTP ' + err.status;
  }

  // The solid the bend-mode reply carries for the sent solid id.
  function solidFromReply(reply, solidId) {
    if (!reply || typeof reply !== 'object') { return null; }
    var direct = pick(reply, 'solid') || pick(reply, 'active_solid');
    if (direct && typeof direct === 'object') { return direct; }
    var solids = pick(reply, 'solids');
    if (Array.isArray(solids) && solids.length) {
      for (var i = 0; i < solids.length; i++) {
        if (solids[i] && String(pick(solids[i], 'id')) === solidId) { return solids[i]; }
      }
      var known = pageState.get('sessionSolids');
      var local = Array.isArray(known) ? currentIndex(known) : -1;
      return solids[local >= 0 && local < solids.length ? local : 0];
    }
    if (pick(reply, 'stock')) {
      var merged = {};
      var current = getActiveSolid() || {};
      Object.keys(current).forEach(function (k) { merged[k] = current[k]; });
      Object.keys(reply).forEach(function (k) { merged[k] = reply[k]; });
      return merged;
    }
    return null;
  }

  function storeSolid(solid) {
    var solids = Array.isArray(pageState.get('sessionSolids')) ? pageState.get('sessionSolids') : null;
    var index = -1;
    if (solids) {
      var id = String(pick(solid, 'id') || '');
      for (var i = 0; i < solids.length; i++) {
        if (solids[i] && String(pick(solids[i], 'id')) === id) { index = i; break; }
      }
      if (index < 0) { index = currentIndex(solids) >= 0 ? currentIndex(solids) : 0; }
      solids[index] = solid;
      pageState.set('currentSolidIndex', index);
      if (pick(solid, 'id')) { pageState.set('activeSolidId', String(pick(solid, 'id'))); }
    }
    var cfg = pageState.get('sessionCfg');
    if (cfg) {
      cfg.activeSolid = solid;
      if (index >= 0) { cfg.selectedIndex = index; }
      if (Array.isArray(cfg.sessionSolids) && index >= 0 && cfg.sessionSolids !== solids) {
        cfg.sessionSolids[index] = solid;
      }
    }
    var node = byId('active-solid-data');
    if (node) {
      try { node.textContent = JSON.stringify(solid); } catch (err) { capture(err, 'storeSolid'); }
    }
    return index;
  }

  function submitBendModeUpdate(payload) {
    var pid = getProcessId();
    if (!pid || !payload || !payload.solid_id) {
      setStatus('Missing active process or solid ID for bend mode update.', ERROR_COLOUR);
      return Promise.resolve(false);
    }
    var seq = ++state.seq;
    state.saving = true;
    setStatus('Updating bend mode...');
    var done = function () { if (seq === state.seq) { state.saving = false; } };
    return send('/process/' + encodeURIComponent(pid) + '/bend-mode', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(payload)
    }).then(function (text) {
      // A later change went out meanwhile: its reply is the one to show.
      if (seq !== state.seq) { return false; }
      var reply = null;
      try { reply = text ? JSON.parse(text) : null; } catch (err) { capture(err, 'submitBendModeUpdate.parse'); }
      var solid = solidFromReply(reply, String(payload.solid_id));
      if (solid) {
        var index = storeSolid(solid);
        var page = win.Spindrake.actions;
        try { page.callPage('renderFeaturesTable', solid); } catch (err) { capture(err, 'renderFeaturesTable'); }
        syncMandrelBenderUI(solid);
        try {
          var p = page.callPage('renderDualSessionViewers', solid, index, '/process/' + encodeURIComponent(pid) + '/cad');
          if (p && typeof p.catch === 'function') { p.catch(function (err) { capture(err, 'renderDualSessionViewers'); }); }
        } catch (err) { capture(err, 'renderDualSessionViewers'); }
        try { page.callPage('scheduleCompileCurrentGCode'); } catch (err) { capture(err, 'scheduleCompileCurrentGCode'); }
      } else {
        var local = getActiveSolid();
        applyPayloadToStock(local, payload);
        syncMandrelBenderUI(local);
      }
      setStatus('Saved');
      return true;
    }).catch(function (err) {
      if (!err || !err.refused) { capture(err, 'submitBendModeUpdate'); }
      if (seq === state.seq) { setStatus('Failed: ' + bendModeFailure(err), ERROR_COLOUR); }
      return false;
    }).then(function (ok) { done(); return ok; });
  }

  function openPrintLRACard() {
    var ids = state.printIds || {};
    var pid = ids.processId || getProcessId();
    var sid = ids.solidId || getSolidId(getActiveSolid());
    if (!pid || !sid) {
      setStatus('Cannot open LRA Setup Card without active process and solid ID.', ERROR_COLOUR);
      return null;
    }
    var url = '/process/' + encodeURIComponent(pid) + '/lra-card?solid_id=' + encodeURIComponent(sid);
    return win.open(url, '_blank');
  }

  // ---- the die library dialog ---------------------------------------------

  function dieStatus(text, isError) {
    var node = byId('bender-dies-status-message');
    if (!node) { return; }
    node.textContent = text || '';
    node.style.color = isError ? ERROR_COLOUR : '';
  }

  function getLoadedDies() { return state.dies.slice(); }

  function loadBenderDies(opts) {
    var silent = !!(opts && opts.silent);
    var p = send('/api/bender-dies', { headers: { Accept: 'application/json' } }).then(function (text) {
      var body = JSON.parse(text || '{}');
      state.dies = Array.isArray(body && body.dies) ? body.dies : [];
      state.diesLoaded = true;
      renderBenderDiesTable();
      return state.dies;
    }).catch(function (err) {
      capture(err, 'loadBenderDies');
      if (!silent) { dieStatus('Failed to load dies: ' + errorMessage(err), true); }
      throw err;
    });
    state.diesLoading = p;
    var clear = function () { if (state.diesLoading === p) { state.diesLoading = null; } };
    p.then(clear, clear);
    return p;
  }

  function cell(text, cls) {
    var td = doc.createElement('td');
    if (cls) { td.className = cls; }
    td.textContent = text;
    return td;
  }

  function actionButton(cls, label, onClick) {
    var btn = doc.createElement('button');
    btn.type = 'button';
    btn.className = cls;
    btn.textContent = label;
    btn.addEventListener('click', onClick);
    return btn;
  }

  function findDie(id) {
    for (var i = 0; i < state.dies.length; i++) {
      if (String(pick(state.dies[i], 'id')) === String(id)) { return state.dies[i]; }
    }
    return null;
  }

  function renderBenderDiesTable() {
    var count = byId('bender-dies-count-badge');
    setText(count, state.dies.length + (state.dies.length === 1 ? ' die' : ' dies'));
    var body = byId('bender-dies-table-body');
    if (!body) { return; }
    while (body.firstChild) { body.removeChild(body.firstChild); }
    var units = activeUnits();
    if (!state.dies.length) {
      var tr = doc.createElement('tr');
      var td = cell('No dies in the library yet. Use "+ Add Die" to add your first bender die.', 'muted');
      td.colSpan = 10;
      tr.appendChild(td);
      body.appendChild(tr);
      return;
    }
    state.dies.forEach(function (d) {
      var id = String(pick(d, 'id') || '');
      var builtIn = pick(d, 'is_built_in') === true;
      var row = doc.createElement('tr');
      row.setAttribute('data-die-id', id);
      var name = cell(pick(d, 'name') || id);
      if (builtIn) {
        var badge = doc.createElement('span');
        badge.className = 'badge die-builtin-badge';
        badge.textContent = 'Built-in';
        name.appendChild(doc.createTextNode(' '));
        name.appendChild(badge);
      }
      row.appendChild(name);
      row.appendChild(cell(pick(d, 'profile_type') === 'rectangular' ? 'Square HSS' : 'Round'));
      row.appendChild(cell(formatLen(pick(d, 'tube_size_mm'), units)));
      row.appendChild(cell(formatLen(pick(d, 'nominal_clr_mm'), units)));
      row.appendChild(cell(formatLen(pick(d, 'achieved_clr_mm'), units)));
      row.appendChild(cell(num(pick(d, 'elongation_factor')).toFixed(3)));
      row.appendChild(cell(num(pick(d, 'springback_const_deg')).toFixed(1) + '°'));
      row.appendChild(cell(num(pick(d, 'springback_deg_per_90')).toFixed(1) + '° / 90°'));
      row.appendChild(cell(formatLen(pick(d, 'min_clamp_grip_mm'), units)));
      var actions = doc.createElement('td');
      actions.appendChild(actionButton('die-edit-btn', 'Edit', function () { editBenderDie(id); }));
      if (!builtIn) {
        actions.appendChild(actionButton('die-delete-btn', 'Delete', function () { deleteBenderDie(id); }));
      }
      row.appendChild(actions);
      body.appendChild(row);
    });
  }

  function setLengthField(id, mm) {
    var input = byId(id);
    if (!input) { return; }
    if (mm === null || mm === undefined || mm === '' || !isFinite(Number(mm))) {
      input.value = '';
      input.removeAttribute('data-canonical-mm');
      return;
    }
    input.setAttribute('data-canonical-mm', String(Number(mm)));
    var units = activeUnits();
    input.value = String(Number(toDisplay(Number(mm), units).toFixed(units === 'in' ? 3 : 2)));
  }

  // Typing in a length field keeps its millimetre value current.
  function onDieCanonicalInputChange(input) {
    if (!input) { return; }
    var raw = String(input.value == null ? '' : input.value).trim();
    var v = Number(raw);
    if (raw === '' || !isFinite(v)) {
      input.removeAttribute('data-canonical-mm');
      return;
    }
    input.setAttribute('data-canonical-mm', String(fromDisplay(v, activeUnits())));
  }

  function updateDieModalUnitLabels() {
    var units = activeUnits();
    if (doc && doc.querySelectorAll) {
      Array.prototype.forEach.call(doc.querySelectorAll('#bender-dies-modal [data-die-unit]'), function (n) { n.textContent = units; });
    }
    DIE_LENGTH_FIELDS.forEach(function (f) {
      var input = byId(f[0]);
      if (input && input.hasAttribute('data-canonical-mm')) { setLengthField(f[0], Number(input.getAttribute('data-canonical-mm'))); }
      // Steps of the shown precision: every value the form shows is one the browser accepts.
      if (input) { input.step = units === 'in' ? '0.001' : '0.01'; }
    });
  }

  function setField(id, value) {
    var input = byId(id);
    if (input) { input.value = value === undefined || value === null ? '' : String(value); }
  }

  function fillDieForm(die) {
    die = die || {};
    setField('die-form-name', pick(die, 'name') || '');
    setField('die-form-profile-type', pick(die, 'profile_type') === 'rectangular' ? 'rectangular' : 'round');
    DIE_LENGTH_FIELDS.forEach(function (f) {
      var v = pick(die, f[1]);
      setLengthField(f[0], v === undefined ? f[2] : v);
    });
    setField('die-form-elongation-factor', num(pick(die, 'elongation_factor') !== undefined ? pick(die, 'elongation_factor') : 1).toFixed(3));
    setField('die-form-springback-const', num(pick(die, 'springback_const_deg')).toFixed(1));
    setField('die-form-springback', pick(die, 'springback_deg_per_90') !== undefined ? num(pick(die, 'springback_deg_per_90')).toFixed(1) : '2.5');
    setField('die-form-mandrel-type', pick(die, 'mandrel_type') || '');
    var wiper = pick(die, 'wiper_die_required');
    setField('die-form-wiper-mode', wiper === true ? 'yes' : wiper === false ? 'no' : '');
    setField('die-form-wiper-rake', pick(die, 'wiper_rake_angle_deg') !== undefined ? pick(die, 'wiper_rake_angle_deg') : '');
    setField('die-form-pda-boost', pick(die, 'pda_boost_mode') || '');
  }

  function formPanelOpen(open, die) {
    var panel = byId('bender-die-form-panel');
    show(panel, open);
    var title = byId('bender-die-form-title');
    if (open) {
      state.editingDieId = die ? String(pick(die, 'id')) : null;
      setText(title, die ? 'Edit Die: ' + (pick(die, 'name') || pick(die, 'id')) : 'Add New Bender Die');
      fillDieForm(die);
    } else {
      state.editingDieId = null;
    }
  }

  // force: true or false (also as the text of a data attribute), else the
  // form toggles.
  function toggleAddBenderDieForm(force) {
    var panel = byId('bender-die-form-panel');
    var wanted = force === 'true' ? true : (force === 'false' ? false : force);
    var open = typeof wanted === 'boolean' ? wanted : !(panel && !panel.hidden && state.editingDieId === null);
    formPanelOpen(open, null);
  }

  function editBenderDie(id) {
    var die = findDie(id);
    if (!die) {
      dieStatus('Die not found: ' + id, true);
      return;
    }
    formPanelOpen(true, die);
  }

  function fieldValue(id) {
    var input = byId(id);
    return input && input.value != null ? String(input.value).trim() : '';
  }
  function lengthMm(id) {
    var input = byId(id);
    if (!input) { return NaN; }
    if (String(input.value).trim() === '') { return NaN; }
    var mm = input.hasAttribute('data-canonical-mm') ? Number(input.getAttribute('data-canonical-mm')) : fromDisplay(Number(input.value), activeUnits());
    return isFinite(mm) ? Math.round(mm * 10000) / 10000 : NaN;
  }

  // The create or update body from the form, or the reason it cannot go.
  function buildDiePayloadFromForm() {
    var name = fieldValue('die-form-name');
    if (!name) { return { error: 'Die name is required.' }; }
    var tube = lengthMm('die-form-tube-size');
    var achieved = lengthMm('die-form-achieved-clr');
    if (!(tube > 0) || !(achieved > 0)) { return { error: 'Tube Size and Achieved CLR must be greater than zero.' }; }
    var elong = Number(fieldValue('die-form-elongation-factor'));
    var sbConstText = fieldValue('die-form-springback-const');
    var sbConst = Number(sbConstText);
    var sb = Number(fieldValue('die-form-springback'));
    var payload = {
      name: name,
      profile_type: fieldValue('die-form-profile-type') === 'rectangular' ? 'rectangular' : 'round',
      tube_size_mm: tube,
      nominal_clr_mm: isFinite(lengthMm('die-form-nominal-clr')) ? lengthMm('die-form-nominal-clr') : 0,
      achieved_clr_mm: achieved,
      elongation_factor: elong > 0 && isFinite(elong) ? elong : 1.0,
      springback_const_deg: sbConstText === '' || !isFinite(sbConst) ? 0 : sbConst,
      springback_deg_per_90: fieldValue('die-form-springback') === '' || !isFinite(sb) ? 0 : sb,
      min_clamp_grip_mm: isFinite(lengthMm('die-form-min-clamp-grip')) ? lengthMm('die-form-min-clamp-grip') : 0
    };
    var mandrel = fieldValue('die-form-mandrel-type');
    if (mandrel) { payload.mandrel_type = mandrel; }
    var nose = lengthMm('die-form-mandrel-nose');
    if (isFinite(nose) && nose >= 0) { payload.mandrel_nose_projection_mm = nose; }
    var wiper = fieldValue('die-form-wiper-mode');
    if (wiper === 'yes') { payload.wiper_die_required = true; }
    if (wiper === 'no') { payload.wiper_die_required = false; }
    var rakeText = fieldValue('die-form-wiper-rake');
    if (rakeText !== '' && isFinite(Number(rakeText))) { payload.wiper_rake_angle_deg = Number(rakeText); }
    var pda = fieldValue('die-form-pda-boost');
    if (pda) { payload.pda_boost_mode = pda; }
    return { payload: payload };
  }

  function saveBenderDie() {
    var built = buildDiePayloadFromForm();
    if (built.error) {
      dieStatus(built.error, true);
      return Promise.resolve(false);
    }
    var editing = state.editingDieId;
    var url = editing ? '/api/bender-dies/' + encodeURIComponent(editing) : '/api/bender-dies';
    dieStatus(editing ? 'Updating die...' : 'Saving die...');
    return send(url, {
      method: editing ? 'PUT' : 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(built.payload)
    }).then(function () {
      formPanelOpen(false);
      return loadBenderDies().then(function () {
        rebuildDieSelect(extractStockFields(getActiveSolid()).selectedDieId);
        dieStatus(editing ? 'Die updated.' : 'Die saved.');
        return true;
      });
    }).catch(function (err) {
      if (!err || !err.refused) { capture(err, 'saveBenderDie'); }
      dieStatus('Save failed: ' + errorMessage(err), true);
      return false;
    });
  }

  function deleteBenderDie(id) {
    if (!id) { return Promise.resolve(false); }
    var die = findDie(id);
    var label = die ? (pick(die, 'name') || id) : id;
    if (typeof win.confirm === 'function' && !win.confirm('Delete the bender die "' + label + '"?')) {
      return Promise.resolve(false);
    }
    return send('/api/bender-dies/' + encodeURIComponent(id), {
      method: 'DELETE', headers: { Accept: 'application/json' }
    }).then(function () {
      if (state.editingDieId === String(id)) { formPanelOpen(false); }
      return loadBenderDies().then(function () {
        rebuildDieSelect(extractStockFields(getActiveSolid()).selectedDieId);
        dieStatus('Die deleted.');
        return true;
      });
    }).catch(function (err) {
      if (!err || !err.refused) { capture(err, 'deleteBenderDie'); }
      dieStatus('Delete failed: ' + errorMessage(err), true);
      return false;
    });
  }

  function openBenderDiesModal() {
    var modal = byId('bender-dies-modal');
    if (!modal) { return; }
    updateDieModalUnitLabels();
    if (typeof modal.showModal === 'function') {
      if (!modal.open) { modal.showModal(); }
    } else {
      modal.hidden = false;
      modal.setAttribute('open', '');
    }
    dieStatus('');
    return loadBenderDies().catch(function () { return []; });
  }

  function closeBenderDiesModal() {
    var modal = byId('bender-dies-modal');
    if (!modal) { return; }
    if (typeof modal.close === 'function' && modal.open) { modal.close(); } else { modal.removeAttribute('open'); }
    formPanelOpen(false);
  }

  // ---- start-up and hooks ----------------------------------------------------

  function wrapOnce(name, after) {
    var fn = win[name];
    if (typeof fn !== 'function' || fn.__mandrelWrapped) { return; }
    var wrapped = function () {
      var result = fn.apply(this, arguments);
      var run = function () { try { after(); } catch (err) { capture(err, name); } };
      // The features table comes from the server: its rows are there once
      // the call's promise settles.
      if (result && typeof result.then === 'function') { result.then(run, run); } else { run(); }
      return result;
    };
    // The mark of a window function that is the action itself stays
    // behind, so an action of this name runs through the hook.
    Object.keys(fn).forEach(function (k) { if (k !== 'spindrakeAction') { wrapped[k] = fn[k]; } });
    wrapped.__mandrelWrapped = true;
    win[name] = wrapped;
  }

  function init() {
    wrapOnce('selectActiveSolid', function () { syncMandrelBenderUI(); });
    wrapOnce('renderFeaturesTable', function () {
      var st = extractStockFields(getActiveSolid());
      setBendRowVisibility(st.bent && st.bendMode === MANDREL);
    });
    if (byId('bent-tube-mode-card') || byId('mandrel-lra-summary-panel')) { syncMandrelBenderUI(); }
  }

  var api = {
    setBentTubeMode: setBentTubeMode,
    onMandrelSettingsChanged: onMandrelSettingsChanged,
    openPrintLRACard: openPrintLRACard,
    syncMandrelBenderUI: syncMandrelBenderUI,
    openBenderDiesModal: openBenderDiesModal,
    closeBenderDiesModal: closeBenderDiesModal,
    loadBenderDies: loadBenderDies,
    toggleAddBenderDieForm: toggleAddBenderDieForm,
    editBenderDie: editBenderDie,
    saveBenderDie: saveBenderDie,
    deleteBenderDie: deleteBenderDie,
    onDieCanonicalInputChange: onDieCanonicalInputChange,
    getLoadedDies: getLoadedDies,
    isSavingBendMode: function () { return state.saving; },
    extractStockFields: extractStockFields,
    buildBendModePayload: buildBendModePayload,
    buildDiePayloadFromForm: buildDiePayloadFromForm,
    submitBendModeUpdate: submitBendModeUpdate,
    renderMandrelLRASummary: renderMandrelLRASummary,
    renderBenderDiesTable: renderBenderDiesTable,
    updateDieModalUnitLabels: updateDieModalUnitLabels,
    dieOptions: dieOptions,
    summaryRows: summaryRows
  };
  win.SpindrakeMandrelBender = api;
  var actions = win.Spindrake.actions;
  actions.register('setBentTubeMode', setBentTubeMode, ['bendMode']);
  actions.register('onMandrelSettingsChanged', onMandrelSettingsChanged, []);
  actions.register('openBenderDiesModal', openBenderDiesModal, []);
  actions.register('openPrintLRACard', openPrintLRACard, []);
  actions.register('closeBenderDiesModal', closeBenderDiesModal, []);
  actions.register('toggleAddBenderDieForm', toggleAddBenderDieForm, ['show']);
  actions.register('saveBenderDie', saveBenderDie, []);
  actions.register('onDieCanonicalInputChange', onDieCanonicalInputChange, ['@el']);
  actions.register('editBenderDie', editBenderDie);
  actions.register('deleteBenderDie', deleteBenderDie);
  actions.register('syncMandrelBenderUI', syncMandrelBenderUI);
  actions.register('loadBenderDies', loadBenderDies);
  actions.expose(['setBentTubeMode', 'onMandrelSettingsChanged', 'openPrintLRACard', 'syncMandrelBenderUI',
    'openBenderDiesModal', 'closeBenderDiesModal', 'loadBenderDies', 'toggleAddBenderDieForm', 'editBenderDie',
    'saveBenderDie', 'deleteBenderDie', 'onDieCanonicalInputChange']);

  if (doc && doc.addEventListener && !pageState.get('mandrelBenderListeners')) {
    pageState.set('mandrelBenderListeners', true);
    var safeInit = function () { try { init(); } catch (err) { capture(err, 'init'); } };
    if (doc.readyState === 'loading') { doc.addEventListener('DOMContentLoaded', safeInit); } else { safeInit(); }
    doc.addEventListener('htmx:afterSettle', safeInit);
    doc.addEventListener('keydown', function (e) {
      var modal = byId('bender-dies-modal');
      if (e.key === 'Escape' && modal && (modal.open || modal.hasAttribute('open'))) {
        e.preventDefault();
        closeBenderDiesModal();
      }
    });
    if (win.addEventListener) {
      win.addEventListener('spindrake:units-changed', function () {
        try {
          updateDieModalUnitLabels();
          renderBenderDiesTable();
          if (byId('bent-tube-mode-card') || byId('mandrel-lra-summary-panel')) { syncMandrelBenderUI(); }
        } catch (err) { capture(err, 'unitsChanged'); }
      });
    }
    var deepLink = function () {
      try {
        var q = (win.location && win.location.search) || '';
        if (/[?&]modal=bender-dies(&|$)/.test(q)) { openBenderDiesModal(); }
      } catch (err) { capture(err, 'deepLink'); }
    };
    if (doc.readyState === 'loading') { doc.addEventListener('DOMContentLoaded', deepLink); } else { deepLink(); }
  }
  return api;
});
