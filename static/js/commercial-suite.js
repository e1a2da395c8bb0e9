// The shop suite's dialogs of the session page: the job quote with the
// shop's rate cards, letterhead and logo, and the CSV bill-of-materials
// import with its reconciliation against the session's solids. Everything
// is kept in memory; outside text is put on the page as text only.
//
// Needs shop-suite-common.js loaded before it. Loaded as a plain script it
// installs itself on the window. Under node the file exports its factory so
// tests can run it against a stub window; the factory returns
// SpindrakeCommercialSuiteHelpers.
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
  var common = win.SpindrakeShopSuiteCommon;
  var LB_PER_KG = 2.20462262185;
  var MAX_LOGO_BYTES = 2 * 1024 * 1024;
  var RECALC_DELAY_MS = 250;
  var CALCULATING = 'Calculating...';
  var DEFAULT_DENSITY = 7850;
  var NO_SESSION = 'No active CAD session loaded. Open or upload a part first.';

  // ---- pure helpers --------------------------------------------------------

  function num(v) {
    if (v === null || v === undefined) { return NaN; }
    if (typeof v === 'string' && v.trim() === '') { return NaN; }
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  function roundTo(value, decimals) {
    var f = Math.pow(10, decimals);
    var r = Math.round(Math.abs(value) * f) / f;
    return value < 0 ? -r : r;
  }

  function isPounds(unit) {
    var u = String(unit || '').trim().toLowerCase();
    return u === 'lb' || u === 'lbs';
  }

  function formatCurrency(amount, symbol) {
    var n = num(amount);
    if (isNaN(n)) { n = 0; }
    var sym = symbol === undefined || symbol === null || String(symbol) === '' ? '$' : String(symbol);
    var text = Math.abs(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    return (n < 0 && text !== '0.00' ? '-' : '') + sym + text;
  }

  function formatWeight(kg, unit) {
    var n = num(kg);
    if (isNaN(n)) { n = 0; }
    var lb = isPounds(unit);
    return (lb ? n * LB_PER_KG : n).toFixed(2) + (lb ? ' lb' : ' kg');
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  function formatDuration(seconds) {
    var n = num(seconds);
    if (isNaN(n) || n < 0) { return '-'; }
    var s = Math.round(n);
    if (s >= 3600) { return Math.floor(s / 3600) + 'h ' + pad2(Math.floor((s % 3600) / 60)) + 'm'; }
    if (s >= 60) { return Math.floor(s / 60) + 'm ' + pad2(s % 60) + 's'; }
    return s + 's';
  }

  // Prices are kept per kg; a pound is 1 / 2.20462262185 kg.
  function pricePerKgToUnit(pricePerKg, unit) {
    var n = num(pricePerKg);
    if (isNaN(n)) { return 0; }
    return roundTo(isPounds(unit) ? n / LB_PER_KG : n, 4);
  }

  function priceFromUnitToPerKg(price, unit) {
    var n = num(price);
    if (isNaN(n)) { return 0; }
    return roundTo(isPounds(unit) ? n * LB_PER_KG : n, 6);
  }

  function trimmed(v) { return v === undefined || v === null ? '' : String(v).trim(); }

  // The quote request from the dialog's inputs; `forceInternal` (true or
  // false) replaces the internal-breakdown box, as the PDF buttons ask.
  function buildJobQuoteRequest(inputs, forceInternal) {
    var i = inputs || {};
    var req = {
      include_internal_breakdown: typeof forceInternal === 'boolean' ? forceInternal : !!i.includeInternal
    };
    var texts = [['rate_card_id', i.rateCardId], ['customer_name', i.customerName],
      ['customer_reference', i.customerReference], ['quote_number', i.quoteNumber]];
    texts.forEach(function (t) {
      var v = trimmed(t[1]);
      if (v) { req[t[0]] = v; }
    });
    var overrides = [['setup_minutes_override', i.setupMinutes], ['markup_percent_override', i.markupPercent],
      ['tax_percent_override', i.taxPercent]];
    overrides.forEach(function (o) {
      var v = num(o[1]);
      if (!isNaN(v)) { req[o[0]] = v; }
    });
    req.credit_reusable_remnants = !!i.creditRemnants;
    return req;
  }

  function sanitizeFilenameToken(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '');
  }

  function extractQuoteFilename(contentDisposition, quoteNumber, lastQuoteNumber, processId) {
    var named = common.dispositionFilename(contentDisposition);
    if (named) { return named; }
    var candidates = [trimmed(quoteNumber) || trimmed(lastQuoteNumber), processId];
    for (var k = 0; k < candidates.length; k++) {
      var token = sanitizeFilenameToken(candidates[k]);
      if (token) { return 'Quote_' + token + '.pdf'; }
    }
    return 'Quote_Draft.pdf';
  }

  function formatBomCsvThickness(row) {
    var r = row || {};
    var raw = trimmed(r.raw_thickness);
    var mm = num(r.thickness_mm);
    var mmText = isNaN(mm) ? '' : mm.toFixed(2) + ' mm';
    if (raw && mmText) { return raw + ' \u2192 ' + mmText; }
    return raw || mmText || '-';
  }

  function summarizeBomCsvRows(rows) {
    var out = { mapped: 0, nonCad: 0, skipped: 0 };
    (rows || []).forEach(function (r) {
      var a = r && r.action;
      if (a === 'map') { out.mapped += 1; } else if (a === 'non_cad') { out.nonCad += 1; } else { out.skipped += 1; }
    });
    out.text = out.mapped + ' mapped \u00b7 ' + out.nonCad + ' non-CAD \u00b7 ' + out.skipped + ' skipped';
    return out;
  }

  function rowQuantity(r) {
    var q = Math.round(num(r && r.quantity));
    return isNaN(q) || q < 0 ? 0 : q;
  }

  // The first problem of the rows as the user is told it, or ''.
  function validateBomCsvRows(rows) {
    if (!rows || rows.length === 0) { return 'No CSV rows to apply. Preview a CSV first.'; }
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i] || {};
      var label = 'Row ' + (i + 1) + ' (' + (trimmed(r.part_name) || 'unnamed') + ')';
      if (r.action === 'map' && !trimmed(r.solid_id)) {
        return label + ': select a target CAD solid or switch action to Non-CAD / Skip.';
      }
      if ((r.action === 'map' || r.action === 'non_cad') && rowQuantity(r) <= 0) {
        return label + ': quantity must be greater than 0.';
      }
      if (r.action === 'non_cad' && !trimmed(r.part_name) && !trimmed(r.raw_part_name)) {
        return 'Row ' + (i + 1) + ': non-CAD item must have a part name.';
      }
    }
    return '';
  }

  function buildBomCsvApplyPayload(rows) {
    return {
      rows: (rows || []).map(function (r) {
        var action = r.action || 'skip';
        var cost = num(r.unit_cost);
        if (isNaN(cost)) { cost = 0; }
        var out = {
          action: action,
          solid_id: action === 'map' ? trimmed(r.solid_id) : '',
          part_name: trimmed(r.part_name) || trimmed(r.raw_part_name),
          quantity: rowQuantity(r),
          material: trimmed(r.material),
          notes: trimmed(r.notes),
          profile_label: trimmed(r.profile_label),
          unit_price: cost,
          unit_cost: cost
        };
        var t = num(r.thickness_mm);
        if (!isNaN(t)) { out.thickness_mm = t; }
        return out;
      })
    };
  }

  var helpers = {
    formatCurrency: formatCurrency,
    formatWeight: formatWeight,
    formatDuration: formatDuration,
    pricePerKgToUnit: pricePerKgToUnit,
    priceFromUnitToPerKg: priceFromUnitToPerKg,
    buildJobQuoteRequest: buildJobQuoteRequest,
    extractQuoteFilename: extractQuoteFilename,
    sanitizeFilenameToken: sanitizeFilenameToken,
    formatBomCsvThickness: formatBomCsvThickness,
    summarizeBomCsvRows: summarizeBomCsvRows,
    validateBomCsvRows: validateBomCsvRows,
    buildBomCsvApplyPayload: buildBomCsvApplyPayload
  };
  win.SpindrakeCommercialSuiteHelpers = helpers;
  if (!doc || typeof doc.getElementById !== 'function') { return helpers; }

  // ---- page plumbing -------------------------------------------------------

  function byId(id) { return doc.getElementById(id); }
  function enc(s) { return encodeURIComponent(String(s)); }
  var setText = common.setText;
  var el = common.el;
  var clear = common.clear;
  var errorText = common.errorText;
  var resolveProcessId = common.resolveProcessId;
  var offerDownload = common.offerDownload;

  function report(err, action, extra) {
    var reporter = win.SpindrakeErrors;
    if (reporter && typeof reporter.capture === 'function') {
      var ctx = { action: action, module: 'commercial-suite', kind: 'caught_error' };
      Object.keys(extra || {}).forEach(function (k) { ctx[k] = extra[k]; });
      reporter.capture(err, ctx);
    } else if (win.console && typeof win.console.error === 'function') {
      win.console.error('[CommercialSuite]', action, err);
    }
  }

  // A request through the page's error hook (a lost connection shows its
  // banner); a refusal rejects with the server's words and its status, and
  // is reported under `action`.
  function send(url, init, action) {
    return win.Spindrake.errorHook.request(url, init).catch(function (err) {
      if (err && err.refused) {
        err.fromServer = true;
        report(err, action, { status: err.status });
      }
      throw err;
    });
  }

  // What the user is told of a failed request: the server's own words, or
  // `prefix` and what went wrong on the way (reported here; the server's
  // refusals were reported as they came).
  function failureText(err, action, prefix) {
    if (err && err.fromServer) { return err.message; }
    report(err, action);
    return prefix + errorText(err);
  }

  function jsonRequest(method, url, body, action) {
    var opts = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return send(url, opts, action);
  }

  var showDialog = common.showDialog;
  var hideDialog = common.hideDialog;
  var isOpen = common.isDialogOpen;
  var bindDialog = common.bindDialog;

  // ---- the quote dialog ----------------------------------------------------

  var state = {
    processId: '',
    rates: null,          // {rate_cards, letterhead} as last read or saved
    lastQuote: null,
    recalcTimer: null,
    recalcSeq: 0,
    // The body of the quote last asked for (cleared when it failed): the
    // change event that follows typing asks nothing again for the same values.
    lastQuoteBody: null,
    ratesUnit: 'kg',      // the unit the rates form shows prices in
    csv: { processId: '', rows: [], solids: [], issues: [], submitting: false }
  };

  function quoteDialog() { return byId('quote-modal'); }
  function field(id) { var e = byId(id); return e ? e.value : ''; }
  function box(id) { var e = byId(id); return !!(e && e.checked); }

  function showQuoteError(message) {
    var b = byId('quote-error-banner');
    setText(b, message);
    if (b) { b.hidden = !message; }
  }
  function setQuoteStatus(message) { setText(byId('quote-status'), message); }
  // A background recalculation clears only its own word, never a message
  // that a download or a save put there meanwhile.
  function clearQuoteStatus(own) {
    var el = byId('quote-status');
    if (el && el.textContent === own) { setText(el, ''); }
  }

  function quoteInputs() {
    return {
      rateCardId: field('quote-rate-card-select'),
      customerName: field('quote-customer-name'),
      customerReference: field('quote-customer-ref'),
      quoteNumber: field('quote-number-input'),
      setupMinutes: field('quote-setup-minutes'),
      markupPercent: field('quote-markup-pct'),
      taxPercent: field('quote-tax-pct'),
      creditRemnants: box('quote-credit-remnants'),
      includeInternal: box('quote-show-internal')
    };
  }

  function scheduleRecalculation() {
    if (state.recalcTimer !== null) { win.clearTimeout(state.recalcTimer); }
    state.recalcTimer = win.setTimeout(function () {
      state.recalcTimer = null;
      if (JSON.stringify(buildJobQuoteRequest(quoteInputs())) === state.lastQuoteBody) { return; }
      recalculateJobQuote();
    }, RECALC_DELAY_MS);
  }

  function syncInternalBreakdownVisibility() {
    var t = byId('quote-internal-breakdown');
    if (t) { t.hidden = !box('quote-show-internal'); }
  }

  function bindQuoteInputs(dialog) {
    if (!dialog || dialog.__spindrakeInputsBound) { return; }
    dialog.__spindrakeInputsBound = true;
    ['quote-rate-card-select', 'quote-customer-name', 'quote-customer-ref', 'quote-number-input',
      'quote-setup-minutes', 'quote-markup-pct', 'quote-tax-pct', 'quote-credit-remnants',
      'quote-show-internal'].forEach(function (id) {
      var input = byId(id);
      if (!input) { return; }
      input.addEventListener('input', scheduleRecalculation);
      input.addEventListener('change', scheduleRecalculation);
    });
    var internal = byId('quote-show-internal');
    if (internal) { internal.addEventListener('change', syncInternalBreakdownVisibility); }
    var cardSelect = byId('rates-card-select');
    if (cardSelect) { cardSelect.addEventListener('change', function () { fillRatesForm(cardSelect.value); }); }
    var unit = byId('rate-weight-unit');
    if (unit) { unit.addEventListener('change', function () { switchRatesUnit(unit.value); }); }
    var logo = byId('lh-logo-file');
    if (logo) {
      logo.addEventListener('change', function () {
        var file = logo.files && logo.files[0];
        if (file) { uploadShopLogo(file); }
        logo.value = '';
      });
    }
  }

  function openQuoteModal(processId) {
    var dialog = quoteDialog();
    if (!dialog) { return Promise.resolve(false); }
    closeStockActionsMenu();
    bindDialog(dialog, closeQuoteModal);
    bindQuoteInputs(dialog);
    state.processId = resolveProcessId(processId);
    showQuoteError('');
    setQuoteStatus('');
    switchQuoteModalTab('calc');
    syncInternalBreakdownVisibility();
    showDialog(dialog);
    if (!state.processId) { showQuoteError(NO_SESSION); }
    return loadShopRates().then(function () {
      return state.processId ? recalculateJobQuote() : false;
    }).catch(function (err) {
      report(err, 'openQuoteModal');
      showQuoteError('Failed to open quote calculator: ' + errorText(err));
      return false;
    });
  }

  function closeQuoteModal() {
    if (state.recalcTimer !== null) {
      win.clearTimeout(state.recalcTimer);
      state.recalcTimer = null;
    }
    hideDialog(quoteDialog());
  }

  function switchQuoteModalTab(tab) {
    var name = tab === 'rates' ? 'rates' : 'calc';
    var dialog = quoteDialog();
    if (!dialog || !dialog.querySelectorAll) { return; }
    Array.prototype.forEach.call(dialog.querySelectorAll('[data-quote-tab]'), function (b) {
      var on = b.getAttribute('data-quote-tab') === name;
      if (b.classList) { b.classList[on ? 'add' : 'remove']('is-active'); }
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    Array.prototype.forEach.call(dialog.querySelectorAll('[data-quote-panel]'), function (p) {
      p.hidden = p.getAttribute('data-quote-panel') !== name;
    });
  }

  function loadShopRates() {
    return jsonRequest('GET', '/api/shop-rates', undefined, 'loadShopRates')
      .then(function (r) { return r.json(); })
      .then(function (payload) {
        applyRatesState(payload);
        return payload;
      });
  }

  function cards() { return (state.rates && state.rates.rate_cards) || []; }
  function defaultCard() {
    var list = cards();
    for (var i = 0; i < list.length; i++) { if (list[i].is_default) { return list[i]; } }
    return list[0] || null;
  }
  function cardById(id) {
    var list = cards();
    for (var i = 0; i < list.length; i++) { if (list[i].id === id) { return list[i]; } }
    return null;
  }

  function fillCardSelect(select, chosen) {
    if (!select) { return; }
    clear(select);
    cards().forEach(function (c) {
      var o = el('option', (c.name || c.id) + (c.is_default ? ' (Default)' : ''));
      o.value = c.id;
      if (c.id === chosen) { o.selected = true; }
      select.appendChild(o);
    });
    if (chosen && cardById(chosen)) { select.value = chosen; }
  }

  function applyRatesState(payload) {
    state.rates = {
      rate_cards: (payload && Array.isArray(payload.rate_cards)) ? payload.rate_cards : [],
      letterhead: (payload && payload.letterhead) || {}
    };
    var quoteSelect = byId('quote-rate-card-select');
    var ratesSelect = byId('rates-card-select');
    var fallback = defaultCard();
    var quotePick = quoteSelect && cardById(quoteSelect.value) ? quoteSelect.value : (fallback ? fallback.id : '');
    var ratesPick = ratesSelect && cardById(ratesSelect.value) ? ratesSelect.value : (fallback ? fallback.id : '');
    fillCardSelect(quoteSelect, quotePick);
    fillCardSelect(ratesSelect, ratesPick);
    fillRatesForm(ratesPick);
    fillLetterheadForm(state.rates.letterhead);
  }

  // ---- showing a quote

  function tile(id, text) { setText(byId(id), text); }

  function breakdownRow(tbody, label, amount, symbol, strong) {
    var tr = el('tr', null, strong ? 'is-total' : '');
    tr.appendChild(el('th', label));
    tr.appendChild(el('td', formatCurrency(amount, symbol), 'num'));
    tbody.appendChild(tr);
  }

  function renderQuote(q) {
    state.lastQuote = q;
    var sym = q.currency_symbol;
    var unit = q.weight_unit;
    setText(byId('quote-number-badge'), q.quote_number || 'Draft');
    tile('quote-tile-gross', formatWeight(q.gross_weight_kg, unit));
    tile('quote-tile-net', formatWeight(q.net_weight_kg, unit));
    tile('quote-tile-pierces', String(Math.round(num(q.total_pierces) || 0)));
    tile('quote-tile-cycle', formatDuration(q.total_runtime_sec));
    tile('quote-tile-total', formatCurrency(q.grand_total, sym));

    var body = byId('quote-internal-body');
    if (body) {
      clear(body);
      breakdownRow(body, 'Material', q.material_cost, sym);
      breakdownRow(body, 'Remnant Credit', -Math.abs(num(q.remnant_credit) || 0), sym);
      breakdownRow(body, 'Pierce Wear', q.pierce_cost, sym);
      breakdownRow(body, 'Machine Time', q.machine_time_cost, sym);
      breakdownRow(body, 'Setup', q.setup_cost, sym);
      breakdownRow(body, 'Assist Gas', q.gas_cost, sym);
      if (num(q.manual_items_cost) > 0) { breakdownRow(body, 'Manual / Non-CAD Items', q.manual_items_cost, sym); }
      breakdownRow(body, 'Overhead', q.overhead_amount, sym);
      breakdownRow(body, 'Markup', q.markup_amount, sym);
      breakdownRow(body, 'Subtotal (Before Tax)', q.subtotal_before_tax, sym, true);
      breakdownRow(body, 'Tax', q.tax_amount, sym);
      breakdownRow(body, 'Grand Total', q.grand_total, sym, true);
    }

    var items = byId('quote-line-items');
    if (items) {
      clear(items);
      var lines = Array.isArray(q.line_items) ? q.line_items : [];
      if (lines.length === 0) {
        common.emptyRow(items, 'No line items found for this job.', 5);
      }
      lines.forEach(function (li) {
        var row = el('tr');
        row.appendChild(el('td', li.part_name || 'Part'));
        row.appendChild(el('td', li.material_profile_label || '-'));
        row.appendChild(el('td', String(li.quantity === undefined ? '' : li.quantity), 'num'));
        row.appendChild(el('td', formatCurrency(li.unit_price, sym), 'num'));
        row.appendChild(el('td', formatCurrency(li.line_total, sym), 'num'));
        items.appendChild(row);
      });
    }
    syncInternalBreakdownVisibility();
  }

  function recalculateJobQuote() {
    if (!state.processId) {
      showQuoteError(NO_SESSION);
      return Promise.resolve(false);
    }
    var seq = ++state.recalcSeq;
    var pid = state.processId;
    var body = buildJobQuoteRequest(quoteInputs());
    state.lastQuoteBody = JSON.stringify(body);
    setQuoteStatus(CALCULATING);
    return jsonRequest('POST', '/api/process/' + enc(pid) + '/quote', body, 'recalculateJobQuote')
      .then(function (r) { return r.json(); })
      .then(function (q) {
        // A newer recalculation or another session owns the dialog now.
        if (seq !== state.recalcSeq || pid !== state.processId) { return false; }
        showQuoteError('');
        clearQuoteStatus(CALCULATING);
        renderQuote(q || {});
        return true;
      })
      .catch(function (err) {
        if (seq !== state.recalcSeq) { return false; }
        state.lastQuoteBody = null;  // the same values may be asked again
        clearQuoteStatus(CALCULATING);
        showQuoteError(failureText(err, 'recalculateJobQuote', 'Quote calculation failed: '));
        return false;
      });
  }

  // includeInternal: true (or "true", as the button's data attribute says
  // it) for the internal cost PDF.
  function downloadJobQuotePDF(includeInternal) {
    includeInternal = includeInternal === true || includeInternal === 'true';
    if (!state.processId) {
      showQuoteError(NO_SESSION);
      return Promise.resolve(false);
    }
    var inputs = quoteInputs();
    var pid = state.processId;
    setQuoteStatus('Generating PDF...');
    return jsonRequest('POST', '/process/' + enc(pid) + '/quote.pdf', buildJobQuoteRequest(inputs, !!includeInternal), 'downloadJobQuotePDF')
      .then(function (r) {
        var name = extractQuoteFilename(r.headers.get('Content-Disposition'), inputs.quoteNumber,
          state.lastQuote && state.lastQuote.quote_number, pid);
        return r.blob().then(function (blob) {
          offerDownload(blob, name);
          showQuoteError('');
          setQuoteStatus('Downloaded ' + name);
          return true;
        });
      })
      .catch(function (err) {
        setQuoteStatus('PDF download failed');
        showQuoteError(failureText(err, 'downloadJobQuotePDF', 'PDF download failed: '));
        return false;
      });
  }

  // ---- the rates tab

  function setField(id, value) {
    var e = byId(id);
    if (e) { e.value = value === undefined || value === null ? '' : String(value); }
  }

  var RATE_FIELDS = [
    ['rate-cost-per-pierce', 'cost_per_pierce'],
    ['rate-machine-per-hour', 'machine_rate_per_hour'],
    ['rate-setup-per-hour', 'setup_rate_per_hour'],
    ['rate-default-setup-minutes', 'default_setup_minutes'],
    ['rate-gas-per-arc-hour', 'gas_rate_per_arc_hour'],
    ['rate-overhead-pct', 'overhead_percent'],
    ['rate-markup-pct', 'markup_percent'],
    ['rate-tax-pct', 'tax_percent']
  ];

  function priceLabels(symbol, unit) {
    var suffix = (symbol || '$') + '/' + (isPounds(unit) ? 'lb' : 'kg');
    setText(byId('rate-default-material-label'), 'Default Material (' + suffix + ')');
    setText(byId('rate-material-price-label'), 'Price (' + suffix + ')');
  }

  function fillMaterialRows(card, unit) {
    var tbody = byId('rate-material-rows');
    if (!tbody) { return; }
    clear(tbody);
    var rates = Array.isArray(card && card.material_rates) ? card.material_rates : [];
    if (rates.length === 0) {
      common.emptyRow(tbody, 'No per-material overrides configured.', 3);
      return;
    }
    rates.forEach(function (m, i) {
      var tr = el('tr');
      tr.appendChild(el('td', m.material || ''));
      var cell = el('td');
      var input = doc.createElement('input');
      input.type = 'number';
      input.min = '0';
      input.step = 'any';
      input.className = 'rate-material-price';
      input.setAttribute('data-material-index', String(i));
      input.setAttribute('aria-label', 'Price of ' + (m.material || 'material'));
      input.value = String(pricePerKgToUnit(m.price_per_kg, unit));
      cell.appendChild(input);
      tr.appendChild(cell);
      tr.appendChild(el('td', String(Math.round(num(m.density_kg_per_m3) || DEFAULT_DENSITY)), 'num'));
      tbody.appendChild(tr);
    });
  }

  function fillRatesForm(cardId) {
    var card = cardById(cardId) || defaultCard();
    if (!card) { return; }
    var unit = isPounds(card.weight_unit) ? 'lb' : 'kg';
    state.ratesUnit = unit;
    setField('rate-name', card.name);
    setField('rate-currency', card.currency_symbol);
    setField('rate-weight-unit', unit);
    setField('rate-default-material-price', pricePerKgToUnit(card.default_material_price_per_kg, unit));
    RATE_FIELDS.forEach(function (f) { setField(f[0], card[f[1]]); });
    priceLabels(card.currency_symbol, unit);
    fillMaterialRows(card, unit);
  }

  // A price as shown, per kg: the stored price itself while the field still
  // shows it, so that a price nobody edited is not rounded by the trip
  // through the unit shown.
  function shownPerKg(text, storedPerKg, unit) {
    var stored = num(storedPerKg);
    if (!isNaN(stored) && num(text) === pricePerKgToUnit(stored, unit)) { return stored; }
    return priceFromUnitToPerKg(text, unit);
  }

  // The prices shown, per kg, read in the unit they are shown in.
  function shownPricesPerKg(unit, card) {
    var c = card || {};
    var rates = Array.isArray(c.material_rates) ? c.material_rates : [];
    var prices = {
      base: shownPerKg(field('rate-default-material-price'), c.default_material_price_per_kg, unit),
      materials: {}
    };
    var dialog = quoteDialog();
    if (dialog && dialog.querySelectorAll) {
      Array.prototype.forEach.call(dialog.querySelectorAll('input.rate-material-price'), function (input) {
        var i = input.getAttribute('data-material-index');
        prices.materials[i] = shownPerKg(input.value, rates[Number(i)] && rates[Number(i)].price_per_kg, unit);
      });
    }
    return prices;
  }

  function editingCard() { return cardById(field('rates-card-select')) || defaultCard(); }

  function switchRatesUnit(unit) {
    var next = isPounds(unit) ? 'lb' : 'kg';
    var prices = shownPricesPerKg(state.ratesUnit, editingCard());
    state.ratesUnit = next;
    setField('rate-default-material-price', pricePerKgToUnit(prices.base, next));
    var dialog = quoteDialog();
    if (dialog && dialog.querySelectorAll) {
      Array.prototype.forEach.call(dialog.querySelectorAll('input.rate-material-price'), function (input) {
        input.value = String(pricePerKgToUnit(prices.materials[input.getAttribute('data-material-index')], next));
      });
    }
    priceLabels(field('rate-currency'), next);
  }

  function fillLetterheadForm(lh) {
    var l = lh || {};
    setField('lh-company', l.company_name);
    setField('lh-address', (Array.isArray(l.address_lines) ? l.address_lines : []).join('\n'));
    setField('lh-phone', l.phone);
    setField('lh-email', l.email);
    setField('lh-website', l.website);
    setField('lh-validity', l.validity_days > 0 ? l.validity_days : 30);
    setField('lh-terms', l.default_terms);
    showLogoPreview(l);
  }

  function showLogoPreview(lh) {
    var img = byId('lh-logo-preview');
    var remove = byId('lh-logo-remove');
    var has = !!(lh && lh.has_logo);
    if (img) {
      if (has) { img.src = '/api/shop-rates/logo?t=' + Date.now(); } else { img.removeAttribute('src'); }
      img.hidden = !has;
    }
    if (remove) { remove.hidden = !has; }
  }

  function rateNumber(id) {
    var n = num(field(id));
    return isNaN(n) ? 0 : n;
  }

  function editedCard(base) {
    var unit = isPounds(field('rate-weight-unit')) ? 'lb' : 'kg';
    var prices = shownPricesPerKg(state.ratesUnit, base);
    var card = JSON.parse(JSON.stringify(base));
    card.name = trimmed(field('rate-name')) || 'Standard';
    card.currency_symbol = trimmed(field('rate-currency')).slice(0, 4) || '$';
    card.weight_unit = unit;
    card.default_material_price_per_kg = prices.base;
    RATE_FIELDS.forEach(function (f) { card[f[1]] = rateNumber(f[0]); });
    if (Array.isArray(card.material_rates)) {
      card.material_rates = card.material_rates.map(function (m, i) {
        var out = JSON.parse(JSON.stringify(m));
        if (Object.prototype.hasOwnProperty.call(prices.materials, String(i))) {
          out.price_per_kg = prices.materials[String(i)];
        }
        var d = num(out.density_kg_per_m3);
        out.density_kg_per_m3 = isNaN(d) || d <= 0 ? DEFAULT_DENSITY : d;
        return out;
      });
    }
    return card;
  }

  function editedLetterhead(base) {
    var lh = JSON.parse(JSON.stringify(base || {}));
    lh.company_name = trimmed(field('lh-company'));
    lh.address_lines = String(field('lh-address')).split('\n').map(function (s) { return s.trim(); })
      .filter(function (s) { return s !== ''; });
    lh.phone = trimmed(field('lh-phone'));
    lh.email = trimmed(field('lh-email'));
    lh.website = trimmed(field('lh-website'));
    var days = Math.round(num(field('lh-validity')));
    lh.validity_days = isNaN(days) || days < 1 ? 1 : days;
    lh.default_terms = trimmed(field('lh-terms'));
    return lh;
  }

  function saveShopRatesAndLetterhead() {
    var list = cards();
    var editing = editingCard();
    if (!editing || list.length === 0) {
      showQuoteError('No rate card available to save.');
      return Promise.resolve(false);
    }
    var edited = editedCard(editing);
    var payload = {
      rate_cards: list.map(function (c) { return c.id === editing.id ? edited : c; }),
      letterhead: editedLetterhead(state.rates.letterhead)
    };
    setQuoteStatus('Saving...');
    return jsonRequest('PUT', '/api/shop-rates', payload, 'saveShopRatesAndLetterhead')
      .then(function (r) { return r.json(); })
      .then(function (stored) {
        applyRatesState(stored);
        showQuoteError('');
        setQuoteStatus('Saved shop rates & letterhead');
        if (state.processId) { recalculateJobQuote().then(function () { setQuoteStatus('Saved shop rates & letterhead'); }); }
        return true;
      })
      .catch(function (err) {
        setQuoteStatus('');
        showQuoteError(failureText(err, 'saveShopRatesAndLetterhead', 'Failed to save shop rates: '));
        return false;
      });
  }

  function letterheadReply(r) { return r.json(); }

  function takeLetterhead(lh, message) {
    if (!state.rates) { state.rates = { rate_cards: [], letterhead: {} }; }
    state.rates.letterhead = lh || {};
    showLogoPreview(state.rates.letterhead);
    showQuoteError('');
    setQuoteStatus(message);
    return true;
  }

  function uploadShopLogo(file) {
    if (!file) { return Promise.resolve(false); }
    if (file.type !== 'image/png' && file.type !== 'image/jpeg') {
      showQuoteError('Logo must be a PNG or JPEG image.');
      return Promise.resolve(false);
    }
    if (file.size > MAX_LOGO_BYTES) {
      showQuoteError('Logo file exceeds the 2 MB maximum size.');
      return Promise.resolve(false);
    }
    var form = new win.FormData();
    form.append('logo', file, file.name || 'logo');
    setQuoteStatus('Uploading logo...');
    return send('/api/shop-rates/logo', { method: 'POST', body: form }, 'uploadShopLogo')
      .then(letterheadReply)
      .then(function (lh) { return takeLetterhead(lh, 'Uploaded shop logo'); })
      .catch(function (err) {
        setQuoteStatus('');
        showQuoteError(failureText(err, 'uploadShopLogo', 'Logo upload failed: '));
        return false;
      });
  }

  function deleteShopLogo() {
    return send('/api/shop-rates/logo', { method: 'DELETE' }, 'deleteShopLogo')
      .then(letterheadReply)
      .then(function (lh) { return takeLetterhead(lh, 'Removed shop logo'); })
      .catch(function (err) {
        showQuoteError(failureText(err, 'deleteShopLogo', 'Failed to remove logo: '));
        return false;
      });
  }

  // ---- the CSV BOM dialog --------------------------------------------------

  function csvDialog() { return byId('bom-csv-modal'); }

  function showCsvError(message) {
    var b = byId('bom-csv-error');
    setText(b, message);
    if (b) { b.hidden = !message; }
  }

  function showCsvIssues(issues) {
    var b = byId('bom-csv-issues');
    var text = (issues || []).map(function (i) {
      var idx = Number(i && i.row_index) || 0;
      return (idx !== 0 ? 'Row ' + idx + ': ' : '') + ((i && i.message) || '');
    }).join(' | ');
    setText(b, text);
    if (b) { b.hidden = !text; }
  }

  function chosenCsvFile() {
    var input = byId('bom-csv-file');
    return input && input.files && input.files[0] ? input.files[0] : null;
  }

  function syncCsvFileName() {
    var f = chosenCsvFile();
    setText(byId('bom-csv-file-name'), f ? f.name : 'No file selected');
  }

  function resetCsvState(pid) {
    state.csv = { processId: pid, rows: [], solids: [], issues: [], submitting: false };
    var input = byId('bom-csv-file');
    if (input) { input.value = ''; }
    setField('bom-csv-paste', '');
    syncCsvFileName();
    showCsvIssues([]);
  }

  function openBomCsvModal(processId) {
    var dialog = csvDialog();
    if (!dialog) { return false; }
    closeStockActionsMenu();
    bindDialog(dialog, closeBomCsvModal);
    if (!dialog.__spindrakeFileBound) {
      dialog.__spindrakeFileBound = true;
      var input = byId('bom-csv-file');
      if (input) { input.addEventListener('change', syncCsvFileName); }
    }
    var pid = resolveProcessId(processId);
    if (pid !== state.csv.processId) { resetCsvState(pid); }
    showCsvError(pid ? '' : 'No active process session found.');
    renderCsvRows();
    showDialog(dialog);
    return true;
  }

  function closeBomCsvModal() { hideDialog(csvDialog()); }

  function matchBadge(row) {
    var tier = row.match_tier;
    if (tier === 'exact') { return 'Exact'; }
    if (tier === 'normalized') { return 'Normalized'; }
    if (tier === 'fuzzy') { return 'Fuzzy ' + Math.round((num(row.confidence) || 0) * 100) + '%'; }
    return 'Unmatched';
  }

  function csvRowFromPreview(r) {
    var action = r.suggested_action || (r.matched_solid_id ? 'map' : 'non_cad');
    return {
      part_name: r.raw_part_name || '',
      raw_part_name: r.raw_part_name || '',
      quantity: r.quantity || 0,
      material: r.material || '',
      raw_thickness: r.raw_thickness || '',
      thickness_mm: r.thickness_mm,
      unit_cost: r.unit_cost || 0,
      notes: r.notes || '',
      profile_label: r.profile_label || '',
      match_tier: r.match_tier,
      confidence: r.confidence,
      action: action,
      solid_id: r.matched_solid_id || ''
    };
  }

  function option(value, label, selected) {
    var o = el('option', label);
    o.value = value;
    if (selected) { o.selected = true; }
    return o;
  }

  function csvRowElement(row, index) {
    var tr = el('tr');
    tr.setAttribute('data-row-index', String(index));
    tr.appendChild(el('td', row.part_name || '-'));

    var qtyCell = el('td');
    var qty = doc.createElement('input');
    qty.type = 'number';
    qty.min = '0';
    qty.step = '1';
    qty.className = 'bom-csv-qty';
    qty.setAttribute('aria-label', 'Quantity of row ' + (index + 1));
    qty.value = String(rowQuantity(row));
    qty.addEventListener('change', function () {
      row.quantity = rowQuantity({ quantity: qty.value });
      qty.value = String(row.quantity);
    });
    qtyCell.appendChild(qty);
    tr.appendChild(qtyCell);

    tr.appendChild(el('td', row.material || '-'));
    tr.appendChild(el('td', formatBomCsvThickness(row)));

    var costCell = el('td');
    if (row.action === 'non_cad') {
      var cost = doc.createElement('input');
      cost.type = 'number';
      cost.min = '0';
      cost.step = 'any';
      cost.className = 'bom-csv-cost';
      cost.setAttribute('aria-label', 'Unit cost of row ' + (index + 1));
      cost.value = String(num(row.unit_cost) || 0);
      cost.addEventListener('change', function () {
        var c = num(cost.value);
        row.unit_cost = isNaN(c) || c < 0 ? 0 : c;
      });
      costCell.appendChild(cost);
    } else {
      costCell.textContent = formatCurrency(row.unit_cost);
    }
    tr.appendChild(costCell);

    tr.appendChild(el('td', matchBadge(row), 'bom-csv-badge bom-csv-badge-' + (row.match_tier || 'unmatched')));

    var actionCell = el('td');
    var action = doc.createElement('select');
    action.className = 'bom-csv-action';
    action.setAttribute('aria-label', 'Action of row ' + (index + 1));
    action.appendChild(option('map', 'Map to Solid', row.action === 'map'));
    action.appendChild(option('non_cad', 'Keep as Non-CAD', row.action === 'non_cad'));
    action.appendChild(option('skip', 'Skip', row.action !== 'map' && row.action !== 'non_cad'));
    action.addEventListener('change', function () {
      row.action = action.value;
      renderCsvRows();
    });
    actionCell.appendChild(action);
    tr.appendChild(actionCell);

    var solidCell = el('td');
    var solid = doc.createElement('select');
    solid.className = 'bom-csv-solid';
    solid.setAttribute('aria-label', 'Target solid of row ' + (index + 1));
    solid.appendChild(option('', '-- Select Solid --', !row.solid_id));
    state.csv.solids.forEach(function (s) {
      solid.appendChild(option(s.id, s.name || s.id, s.id === row.solid_id));
    });
    solid.disabled = row.action !== 'map';
    solid.addEventListener('change', function () { row.solid_id = solid.value; });
    solidCell.appendChild(solid);
    tr.appendChild(solidCell);
    return tr;
  }

  function renderCsvRows() {
    var tbody = byId('bom-csv-rows');
    if (tbody) {
      clear(tbody);
      if (state.csv.rows.length === 0) {
        common.emptyRow(tbody, 'Preview a CSV to review its rows here.', 8);
      }
      state.csv.rows.forEach(function (row, i) { tbody.appendChild(csvRowElement(row, i)); });
    }
    setText(byId('bom-csv-summary'), summarizeBomCsvRows(state.csv.rows).text);
    var apply = byId('bom-csv-apply');
    if (apply) { apply.disabled = state.csv.rows.length === 0 || state.csv.submitting; }
  }

  function previewBomCsv() {
    var pid = state.csv.processId || resolveProcessId();
    if (!pid) {
      showCsvError('No active process session found.');
      return Promise.resolve(false);
    }
    var file = chosenCsvFile();
    var pasted = field('bom-csv-paste');
    var request;
    var url = '/api/process/' + enc(pid) + '/bom/csv/preview';
    if (file) {
      var form = new win.FormData();
      form.append('file', file, file.name || 'bom.csv');
      request = send(url, { method: 'POST', body: form }, 'previewBomCsv');
    } else if (trimmed(pasted)) {
      request = jsonRequest('POST', url, { csv: pasted }, 'previewBomCsv');
    } else {
      showCsvError('Please select a CSV file or paste CSV rows first.');
      return Promise.resolve(false);
    }
    showCsvError('');
    return request
      .then(function (r) { return r.json(); })
      .then(function (reply) {
        state.csv.processId = pid;
        state.csv.solids = Array.isArray(reply.solids) ? reply.solids : [];
        state.csv.issues = Array.isArray(reply.issues) ? reply.issues : [];
        state.csv.rows = (Array.isArray(reply.rows) ? reply.rows : []).map(csvRowFromPreview);
        showCsvIssues(state.csv.issues);
        renderCsvRows();
        return true;
      })
      .catch(function (err) {
        showCsvError(failureText(err, 'previewBomCsv', 'Failed to preview CSV: '));
        return false;
      });
  }

  function refreshAfterApply(pid) {
    try { win.Spindrake.actions.callPage('refreshPackPanelFromServer'); } catch (err) { report(err, 'applyBomCsv.refreshPackPanel'); }
    if (byId('pack-panel-container') && win.htmx && typeof win.htmx.ajax === 'function') {
      win.htmx.ajax('GET', '/process/' + enc(pid) + '/pack', { target: '#pack-panel-container', swap: 'innerHTML' });
    }
    var target = byId('workspace') || doc.body;
    if (target && typeof target.dispatchEvent === 'function' && typeof win.CustomEvent === 'function') {
      target.dispatchEvent(new win.CustomEvent('pack:updated', { bubbles: true, detail: { processId: pid } }));
    }
    if (isOpen(quoteDialog())) { recalculateJobQuote(); }
  }

  function applyBomCsv() {
    var pid = state.csv.processId || resolveProcessId();
    if (!pid) {
      showCsvError('No active process session found.');
      return Promise.resolve(false);
    }
    var problem = validateBomCsvRows(state.csv.rows);
    if (problem) {
      showCsvError(problem);
      return Promise.resolve(false);
    }
    state.csv.submitting = true;
    renderCsvRows();
    showCsvError('');
    return jsonRequest('POST', '/api/process/' + enc(pid) + '/bom/csv/apply', buildBomCsvApplyPayload(state.csv.rows), 'applyBomCsv')
      .then(function (r) { return r.json(); })
      .then(function () {
        state.csv.submitting = false;
        refreshAfterApply(pid);
        common.toast('BOM applied successfully');
        closeBomCsvModal();
        renderCsvRows();
        return true;
      })
      .catch(function (err) {
        state.csv.submitting = false;
        renderCsvRows();
        showCsvError(failureText(err, 'applyBomCsv', 'Failed to apply BOM: '));
        return false;
      });
  }

  // ---- the session page's stock-actions menu -------------------------------

  function stockMenu() { return { list: byId('stock-actions-dropdown'), button: byId('btn-stock-actions-menu') }; }

  function closeStockActionsMenu() {
    var m = stockMenu();
    if (m.list) { m.list.hidden = true; }
    if (m.button) { m.button.setAttribute('aria-expanded', 'false'); }
  }

  function toggleStockActionsMenu() {
    var m = stockMenu();
    if (!m.list) { return; }
    var open = m.list.hidden;
    m.list.hidden = !open;
    if (m.button) { m.button.setAttribute('aria-expanded', open ? 'true' : 'false'); }
  }

  doc.addEventListener('click', function (ev) {
    var m = stockMenu();
    if (!m.list || m.list.hidden) { return; }
    var container = m.button && m.button.parentNode;
    if (container && typeof container.contains === 'function' && container.contains(ev.target)) { return; }
    closeStockActionsMenu();
  });
  doc.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') { return; }
    closeStockActionsMenu();
    if (isOpen(quoteDialog())) { closeQuoteModal(); }
    if (isOpen(csvDialog())) { closeBomCsvModal(); }
  });

  var actions = win.Spindrake.actions;
  // The stock-actions menu's items open the dialogs for the workspace's
  // session (data-process-id).
  actions.register('toggleStockActionsMenu', toggleStockActionsMenu, []);
  actions.register('openQuoteModal', openQuoteModal, ['processId']);
  actions.register('openBomCsvModal', openBomCsvModal, ['processId']);
  actions.register('closeQuoteModal', closeQuoteModal, []);
  // A tab button names its tab in data-quote-tab.
  actions.register('switchQuoteModalTab', switchQuoteModalTab, ['quoteTab']);
  actions.register('downloadJobQuotePDF', downloadJobQuotePDF, ['includeInternal']);
  actions.register('saveShopRatesAndLetterhead', saveShopRatesAndLetterhead, []);
  actions.register('deleteShopLogo', deleteShopLogo, []);
  actions.register('closeBomCsvModal', closeBomCsvModal, []);
  actions.register('previewBomCsv', previewBomCsv, []);
  actions.register('applyBomCsv', applyBomCsv, []);
  actions.register('recalculateJobQuote', recalculateJobQuote);
  actions.register('uploadShopLogo', uploadShopLogo);
  actions.expose(['openQuoteModal', 'closeQuoteModal', 'switchQuoteModalTab', 'recalculateJobQuote',
    'downloadJobQuotePDF', 'saveShopRatesAndLetterhead', 'uploadShopLogo', 'deleteShopLogo', 'openBomCsvModal',
    'closeBomCsvModal', 'previewBomCsv', 'applyBomCsv', 'toggleStockActionsMenu']);
  return helpers;
});
