// The cut chart dialog's pure parts: the CSV writer and reader across unit
// systems, text cells guarded against spreadsheet formulas, the reader's
// tolerance of hand-made files, the filters, and the add and edit bodies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow } from './helpers.mjs';

function load(units = 'mm') {
  const win = stubWindow();
  loadScript('js/units.js', win);
  win.activeUnits = units;
  return loadScript('js/cut-charts.js', win);
}

const preset = {
  id: 'P1', name: 'Mild Steel 1/8 in', source: 'HT SYNC Imperial', material: 'Mild Steel', amperage: 45,
  consumable_type: 'Standard', thickness_mm: 3.175, feed_rate: 2540, kerf_width: 1.524, cut_height: 1.524,
  pierce_height: 3.81, pierce_time_seconds: 0.4, cut_voltage: 128, gas_pressure: 75,
  center_mark_amperage: 25, center_mark_dwell_seconds: 0.06, center_mark_standoff_mm: 3, scribe_peck_dwell_seconds: 0.2,
};

test('an imperial export writes inches and IPM, and reads back as the same preset with metric active', () => {
  const cc = load('mm');
  const csv = cc.serializeCutPresetsToCSV([preset], 'in');
  assert.equal(csv, [
    'name,source,material,amperage,consumable_type,thickness_in,feed_ipm,kerf_in,cut_height_in,pierce_height_in,' +
      'pierce_time_s,cut_voltage,gas_pressure_psi,center_mark_amperage,center_mark_dwell_s,center_mark_standoff_in,scribe_peck_dwell_s',
    'Mild Steel 1/8 in,HT SYNC Imperial,Mild Steel,45,Standard,0.125,100,0.06,0.06,0.15,0.4,128,75,25,0.06,0.1181,0.2',
  ].join('\n'));
  const [back] = cc.parseCutPresetsFromCSV(csv, 'mm');
  assert.equal(back.thickness_mm, 3.175);
  assert.equal(back.feed_rate, 2540);
  assert.equal(back.kerf_width, 1.524);
  assert.equal(back.gas_pressure, 75);
  // Four decimals of an inch keep a millimetre value to within 0.0003 mm.
  assert.ok(Math.abs(back.center_mark_standoff_mm - 3) < 0.0005, `the standoff is read in inches: ${back.center_mark_standoff_mm}`);
  assert.equal(back.name, preset.name);
  assert.equal(back.source, preset.source);
  // Both spellings go to the server.
  assert.equal(back.thicknessMm, 3.175);
  assert.equal(back.consumableType, 'Standard');
});

test('a metric export writes bar and reads back in PSI with imperial active', () => {
  const cc = load('in');
  const csv = cc.serializeCutPresetsToCSV([preset], 'mm');
  const [header, row] = csv.split('\n');
  assert.match(header, /,thickness_mm,feed_mm_min,.*,gas_pressure_bar,/);
  assert.equal(row.split(',')[12], '5.17', 'PSI times 0.0689475729, two decimals');
  const [back] = cc.parseCutPresetsFromCSV(csv, 'in');
  assert.equal(back.thickness_mm, 3.175, 'the _mm column is millimetres whatever the fallback');
  assert.equal(back.gas_pressure, 75);
  assert.equal(back.feed_rate, 2540);
});

test('text cells: quoting, and the apostrophe before a formula character that the reader takes off again', () => {
  const cc = load();
  const cases = [
    // [name, as written in the file]
    ['Plate, thick', '"Plate, thick"'],
    ['Say "hi"', '"Say ""hi"""'],
    ['=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'],
    ['+1 spare', "'+1 spare"],
    ['-5 offset', "'-5 offset"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\tTabbed', "'\tTabbed"],
    ['\rReturn', '"\'\rReturn"'],
    ["'=kept", "''=kept"],
    ["O'Brien", "O'Brien"],
  ];
  for (const [name, written] of cases) {
    const csv = cc.serializeCutPresetsToCSV([{ ...preset, name, source: name, material: 'Mild Steel' }], 'mm');
    const row = csv.split('\n').slice(1).join('\n');
    assert.ok(row.startsWith(`${written},${written},`), `${JSON.stringify(name)} is written as ${JSON.stringify(written)}: ${row}`);
    const [back] = cc.parseCutPresetsFromCSV(csv, 'mm');
    assert.equal(back.name, name, `${JSON.stringify(name)} reads back`);
    assert.equal(back.source, name);
  }
  // Material and consumable type are guarded too; numbers never are.
  const csv = cc.serializeCutPresetsToCSV([{ ...preset, material: '=1+1', consumable_type: '@x', cut_voltage: -3 }], 'mm');
  const cells = csv.split('\n')[1].split(',');
  assert.equal(cells[2], "'=1+1");
  assert.equal(cells[4], "'@x");
  assert.equal(cells[11], '-3');
});

test('the reader takes hand-made files: aliases, fallback units, comments and rows it cannot use', () => {
  const cc = load();
  const text = '\ufeffName, Thickness ,Feed Rate,KERF-WIDTH,Amps,consumable,pressure,cm_amperage\r\n' +
    '# written by hand\r\n' +
    ',,,,,,,\r\n' +
    'Thin,0.0625,200,-1,65a,FineCut,70,-2\r\n' +
    ',0.25,100,0.07,,,,\r\n' +
    'No feed,0.25,,0.07,45,,,\r\n' +
    'Zero thick,0,100,0.07,45,,,';
  const rows = cc.parseCutPresetsFromCSV(text, 'in');
  assert.equal(rows.length, 2, 'rows without a positive thickness or feed are skipped');
  const [thin, unnamed] = rows;
  assert.equal(thin.thickness_mm, 1.5875, 'a unit-less column is read in the fallback units');
  assert.equal(thin.feed_rate, 5080);
  const sent = JSON.parse(JSON.stringify(thin));
  for (const key of ['kerf_width', 'cut_height', 'pierce_height', 'pierce_time_seconds', 'cut_voltage']) {
    assert.equal(key in sent, false, `${key}: a negative or missing value is not sent, so the server's default applies`);
  }
  assert.equal(thin.amperage, 65);
  assert.equal(thin.consumable_type, 'FineCut');
  assert.equal(thin.gas_pressure, 70, 'a unit-less pressure is PSI under imperial fallback');
  assert.equal('center_mark_amperage' in thin, false, 'a negative optional value is left out');
  assert.equal(thin.source, 'Custom');
  assert.equal(unnamed.name, 'Mild Steel 6.35mm 45A');
  assert.equal(unnamed.amperage, 45);
  assert.equal(unnamed.material, 'Mild Steel');

  // Metric fallback reads a unit-less pressure as bar.
  const [metric] = cc.parseCutPresetsFromCSV('thickness,feed,pressure\n3,2500,5.5\n', 'mm');
  assert.equal(metric.thickness_mm, 3);
  assert.equal(metric.gas_pressure, 79.8);

  for (const nothing of ['', 'name,thickness,feed', '# only a comment\n\n', 'a,b\n# c']) {
    assert.deepEqual(cc.parseCutPresetsFromCSV(nothing, 'mm'), [], JSON.stringify(nothing));
  }
});

test('quoted cells may hold line ends and commas, and a quote only opens a cell at its start', () => {
  const cc = load();
  assert.deepEqual(cc.parseCSVRows('a,"b\r\nc",d\nx"y",""\n'), [['a', 'b\r\nc', 'd'], ['x"y"', '']]);
  assert.deepEqual(cc.parseCSVRows('"a""b"c,\r'), [['a"bc', '']]);
});

test('filters: families leave custom presets out; high-production and low-speed choices find their charts', () => {
  const cc = load('in');
  const rows = [
    { id: 1, name: 'A', source: 'HT SYNC Metric', material: 'Mild Steel', amperage: 45, consumable_type: 'Standard', thickness_mm: 3.175 },
    { id: 2, name: 'B (Highest Production)', source: 'HT SYNC Metric Highest Production', material: 'Mild Steel', amperage: 65, consumable_type: 'Standard', thickness_mm: 6 },
    { id: 3, name: 'C FineCut Low Speed', source: 'HT SYNC Imperial FineCut Low Speed', material: 'Stainless Steel', amperage: 45, consumable_type: 'FineCut', thickness_mm: 1 },
    { id: 4, name: 'D', source: 'HT Powermax Imperial', material: 'Aluminum', amperage: 45, consumable_type: 'FineCut', thickness_mm: 2 },
    { id: 5, name: 'E', source: '', material: 'Mild Steel', amperage: '45A', thickness_mm: 12.7 },
    { id: 6, name: 'F', source: 'Generic Air Metric', material: 'Mild Steel', amperage: 30, consumable_type: 'Standard', thickness_mm: 1 },
  ];
  const ids = (f) => cc.filterPresets(rows, { material: 'All', amperage: 'All', consumable: 'All', source: 'All', search: '', ...f }).map((p) => p.id);
  assert.deepEqual(ids({ source: 'family:hypertherm_sync' }), [1, 2, 3, 4]);
  assert.deepEqual(ids({ source: 'family:generic_air_plasma' }), [6]);
  assert.deepEqual(ids({ source: 'Custom' }), [5], 'a missing source counts as Custom');
  assert.deepEqual(ids({ consumable: 'Standard' }), [1, 2, 5, 6], 'no consumable type counts as Standard');
  assert.deepEqual(ids({ consumable: 'Standard (High Prod)' }), [2]);
  assert.deepEqual(ids({ consumable: 'FineCut Low Speed' }), [3]);
  assert.deepEqual(ids({ consumable: 'FineCut' }), [3, 4]);
  assert.deepEqual(ids({ amperage: '45' }), [1, 3, 4, 5]);
  assert.deepEqual(ids({ material: 'Mild Steel', amperage: '45' }), [1, 5]);
  assert.deepEqual(ids({ search: '0.500' }), [5], 'the thickness in display units with three decimals');
  assert.deepEqual(ids({ search: 'powermax' }), [4]);
});

test('the add form converts from display units with its fallbacks; the edit row sends no source', () => {
  const cc = load();
  const form = (values) => (field) => (field in values ? values[field] : null);
  const body = cc.newPresetBody(form({ thickness: 0.25, feed: 100, pressure: 80, cmStandoff: 0.1, cmAmps: -1 }),
    { name: ' Shop plate ', source: ' ', material: '', consumable: '' }, true);
  assert.equal(body.name, 'Shop plate');
  assert.equal(body.source, 'Custom');
  assert.equal(body.material, 'Mild Steel');
  assert.equal(body.thickness_mm, 6.35);
  assert.equal(body.feed_rate, 2540);
  assert.equal(body.kerf_width, 1.1938, 'an empty kerf takes the imperial fallback 0.047 in');
  assert.equal(body.gas_pressure, 80);
  assert.equal(body.cut_voltage, 128);
  assert.equal(body.pierce_time_seconds, 0.25);
  assert.equal(body.amperage, 45);
  assert.equal(body.center_mark_standoff_mm, 2.54);
  assert.equal(body.centerMarkStandoffMm, 2.54);
  assert.equal('center_mark_amperage' in body, false, 'a negative optional value is not sent');
  assert.equal(cc.newPresetBody(form({}), { name: '  ' }, false), null, 'no name, no preset');

  const edited = cc.editedPresetBody(form({ pressure: -1, thickness: 4 }), { name: '' }, false);
  assert.equal('source' in edited, false);
  assert.equal(edited.name, 'Custom Preset');
  assert.equal(edited.gas_pressure, 0);
  assert.equal(edited.cut_voltage, 0);
  assert.equal(edited.thickness_mm, 4);
  assert.equal(edited.feed_rate, 2500);
});
