// The shop-suite dialogs' pure parts: money, weight and time as the quote
// shows them, prices between kg and lb, the quote request built from the
// dialog's inputs, the quote PDF's file name, and the CSV BOM rows' checks,
// summary and apply body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow } from './helpers.mjs';

function load() {
  const win = stubWindow();
  loadScript('js/shop-suite-common.js', win);
  const helpers = loadScript('js/commercial-suite.js', win);
  return { win, helpers };
}

test('the helpers are the page object and the factory\'s result', () => {
  const { win, helpers } = load();
  assert.equal(win.SpindrakeCommercialSuiteHelpers, helpers);
  for (const name of ['formatCurrency', 'formatWeight', 'formatDuration', 'pricePerKgToUnit', 'priceFromUnitToPerKg',
    'buildJobQuoteRequest', 'extractQuoteFilename', 'sanitizeFilenameToken', 'formatBomCsvThickness',
    'summarizeBomCsvRows', 'validateBomCsvRows', 'buildBomCsvApplyPayload']) {
    assert.equal(typeof helpers[name], 'function', name);
  }
  for (const name of ['openQuoteModal', 'closeQuoteModal', 'switchQuoteModalTab', 'recalculateJobQuote',
    'downloadJobQuotePDF', 'saveShopRatesAndLetterhead', 'uploadShopLogo', 'deleteShopLogo', 'openBomCsvModal',
    'closeBomCsvModal', 'previewBomCsv', 'applyBomCsv']) {
    assert.equal(typeof win[name], 'function', name);
  }
});

test('money, weight and cycle time as the quote shows them', () => {
  const { helpers: h } = load();
  const money = [
    [1234.5, '$', '$1,234.50'],
    [-3.6, '', '-$3.60'],
    [0, undefined, '$0.00'],
    [1000000, '€', '€1,000,000.00'],
    [-0.001, '$', '$0.00'],
    ['abc', '$', '$0.00'],
  ];
  for (const [amount, sym, want] of money) assert.equal(h.formatCurrency(amount, sym), want, `${amount} ${sym}`);

  assert.equal(h.formatWeight(10, 'kg'), '10.00 kg');
  assert.equal(h.formatWeight(10, 'lb'), '22.05 lb');
  assert.equal(h.formatWeight(10, 'LBS'), '22.05 lb');

  const times = [
    [undefined, '-'], [null, '-'], [-1, '-'], [0, '0s'], [59.4, '59s'], [59.6, '1m 00s'],
    [125, '2m 05s'], [3599.6, '1h 00m'], [3725, '1h 02m'], [36000, '10h 00m'],
  ];
  for (const [sec, want] of times) assert.equal(h.formatDuration(sec), want, String(sec));
});

test('prices are kept per kg and shown per lb with at most 4 decimals', () => {
  const { helpers: h } = load();
  assert.equal(h.pricePerKgToUnit(2.20, 'lb'), 0.9979);
  assert.equal(h.priceFromUnitToPerKg(1, 'lb'), 2.204623);
  assert.equal(h.pricePerKgToUnit(2.123456, 'kg'), 2.1235);
  assert.equal(h.priceFromUnitToPerKg('2.5', 'kg'), 2.5);
  assert.equal(h.pricePerKgToUnit('', 'lb'), 0);
  assert.equal(h.priceFromUnitToPerKg('x', 'lb'), 0);
  // A price shown in lb and saved again comes back as it was, to the cent.
  const back = h.priceFromUnitToPerKg(h.pricePerKgToUnit(3.75, 'lb'), 'lb');
  assert.ok(Math.abs(back - 3.75) < 0.001, String(back));
});

test('the quote request carries only what the dialog holds', () => {
  const { helpers: h } = load();
  const empty = h.buildJobQuoteRequest({ rateCardId: '', customerName: '  ', setupMinutes: '', markupPercent: 'abc',
    taxPercent: '   ', creditRemnants: true, includeInternal: false });
  assert.deepEqual(empty, { include_internal_breakdown: false, credit_reusable_remnants: true });

  const full = h.buildJobQuoteRequest({ rateCardId: 'rate_rush', customerName: ' Dana ', customerReference: 'PO 7',
    quoteNumber: ' Q-1 ', setupMinutes: '0', markupPercent: ' 12.5 ', taxPercent: '-5', creditRemnants: false,
    includeInternal: true });
  assert.deepEqual(full, {
    include_internal_breakdown: true, rate_card_id: 'rate_rush', customer_name: 'Dana', customer_reference: 'PO 7',
    quote_number: 'Q-1', setup_minutes_override: 0, markup_percent_override: 12.5, tax_percent_override: -5,
    credit_reusable_remnants: false,
  });
  // The PDF buttons decide the breakdown whatever the box says.
  assert.equal(h.buildJobQuoteRequest({ includeInternal: true }, false).include_internal_breakdown, false);
  assert.equal(h.buildJobQuoteRequest({ includeInternal: false }, true).include_internal_breakdown, true);
});

test('the quote PDF is named by its reply, else by the quote number or the session', () => {
  const { helpers: h } = load();
  const cases = [
    ['attachment; filename="Quote_Q-7A3.pdf"', '', '', 'p1', 'Quote_Q-7A3.pdf'],
    ['attachment; filename="x.pdf"; filename*=UTF-8\'\'Quote%20%C3%A9.pdf', '', '', 'p1', 'Quote é.pdf'],
    [null, 'Q-7/A #3', 'Q-9', 'p1', 'Quote_Q-7_A_3.pdf'],
    [null, '', ' Q-9 ', 'p1', 'Quote_Q-9.pdf'],
    [null, '///', '', 'sess 1', 'Quote_sess_1.pdf'],
    [null, '', '', '', 'Quote_Draft.pdf'],
  ];
  for (const [header, asked, last, pid, want] of cases) {
    assert.equal(h.extractQuoteFilename(header, asked, last, pid), want, `${header} ${asked} ${last} ${pid}`);
  }
  assert.equal(h.sanitizeFilenameToken('__a b..c__'), 'a_b..c');
  assert.equal(h.sanitizeFilenameToken('<script>'), 'script');
});

test('CSV rows: thickness, summary, checks and the apply body', () => {
  const { helpers: h } = load();
  assert.equal(h.formatBomCsvThickness({ raw_thickness: '11ga', thickness_mm: 3.038 }), '11ga \u2192 3.04 mm');
  assert.equal(h.formatBomCsvThickness({ thickness_mm: 6 }), '6.00 mm');
  assert.equal(h.formatBomCsvThickness({ raw_thickness: 'thick' }), 'thick');
  assert.equal(h.formatBomCsvThickness({}), '-');

  const rows = [{ action: 'map' }, { action: 'map' }, { action: 'non_cad' }, { action: 'skip' }, {}];
  assert.deepEqual(h.summarizeBomCsvRows(rows),
    { mapped: 2, nonCad: 1, skipped: 2, text: '2 mapped \u00b7 1 non-CAD \u00b7 2 skipped' });

  const ok = { action: 'map', part_name: 'Tube', solid_id: 's1', quantity: 2 };
  const checks = [
    [[], 'No CSV rows to apply. Preview a CSV first.'],
    [[ok, { action: 'map', part_name: '', solid_id: '', quantity: 1 }],
      'Row 2 (unnamed): select a target CAD solid or switch action to Non-CAD / Skip.'],
    [[{ action: 'map', part_name: 'Tube', solid_id: 's1', quantity: 0 }], 'Row 1 (Tube): quantity must be greater than 0.'],
    [[{ action: 'non_cad', part_name: 'Bolt', quantity: -2 }], 'Row 1 (Bolt): quantity must be greater than 0.'],
    [[ok, { action: 'non_cad', part_name: ' ', quantity: 3 }], 'Row 2: non-CAD item must have a part name.'],
    // A skipped row is never checked.
    [[ok, { action: 'skip', quantity: 0 }], ''],
  ];
  for (const [given, want] of checks) assert.equal(h.validateBomCsvRows(given), want, JSON.stringify(given));

  const payload = h.buildBomCsvApplyPayload([
    { action: 'map', part_name: ' Tube ', solid_id: 's1', quantity: 2.6, material: ' A36 ', thickness_mm: 3.175,
      unit_cost: 'x', notes: ' n ', profile_label: ' HSS ' },
    { action: 'non_cad', part_name: '', raw_part_name: 'Bolt', solid_id: 's2', quantity: -1, unit_cost: 0.85 },
    { solid_id: 's3', quantity: 4 },
  ]);
  assert.deepEqual(payload, {
    rows: [
      { action: 'map', solid_id: 's1', part_name: 'Tube', quantity: 3, material: 'A36', notes: 'n', profile_label: 'HSS',
        unit_price: 0, unit_cost: 0, thickness_mm: 3.175 },
      { action: 'non_cad', solid_id: '', part_name: 'Bolt', quantity: 0, material: '', notes: '', profile_label: '',
        unit_price: 0.85, unit_cost: 0.85 },
      { action: 'skip', solid_id: '', part_name: '', quantity: 4, material: '', notes: '', profile_label: '',
        unit_price: 0, unit_cost: 0 },
    ],
  });
});
