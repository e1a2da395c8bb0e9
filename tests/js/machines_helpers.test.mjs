// The machine dialog's pure parts: the new-profile payload and the dialect
// panels against the server's own dialect catalogue (data/dialect_specs.json)
// and the built-in profiles, the built-in rule and badges, post options,
// inputs that keep their stored value across a units switch, and the merge
// that keeps settings the dialog does not show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot, loadScript, stubWindow } from './helpers.mjs';

const catalogue = JSON.parse(fs.readFileSync(path.join(repoRoot, 'data/dialect_specs.json'), 'utf8'));
const builtins = JSON.parse(fs.readFileSync(path.join(repoRoot, 'data/builtin_machines.json'), 'utf8'));
const modal = fs.readFileSync(path.join(repoRoot, 'templates/machines_modal.html'), 'utf8');

function load() {
  const win = stubWindow();
  const helpers = loadScript('js/machines-helpers.js', win);
  const dialects = loadScript('js/machines-dialect-helpers.js', win);
  const machines = loadScript('js/machines.js', win);
  return { win, helpers, dialects, machines };
}

const catalogueFields = new Map();
for (const [dialect, spec] of Object.entries(catalogue.dialects)) {
  for (const field of spec.fields || []) catalogueFields.set(field.camel_key, { dialect, ...field });
}
for (const field of catalogue.shared_fields) catalogueFields.set(field.camel_key, { dialect: '', ...field });

function catalogueDefault(spec) {
  for (const k of ['default_bool', 'default_int', 'default_float', 'default_string']) {
    if (k in spec) return spec[k];
  }
  return undefined;
}

test('the new profile carries the catalogue\'s keys and defaults', () => {
  const { helpers } = load();
  const adv = helpers.createDefaultSimCNC('  Shop table ', 'simcnc').advanced;
  const newProfileDialects = ['mach4_ess', 'mach3', 'shopsabre_wincnc', 'masso_g3', 'uccnc', 'centroid_acorn',
    'linuxcnc_qtplasmac', 'grblhal', 'generic_g94', 'planetcnc', 'edingcnc'];
  let checked = 0;
  for (const [camel, spec] of catalogueFields) {
    if (!newProfileDialects.includes(spec.dialect)) continue;
    assert.ok(camel in adv, `${camel} is in the new profile`);
    const dflt = catalogueDefault(spec);
    if (dflt !== undefined) {
      assert.equal(adv[camel], dflt, `${camel} starts at the catalogue's default`);
      checked += 1;
    }
  }
  assert.ok(checked > 50, 'most dialect fields have a catalogue default');
  // Every key of the payload that the catalogue names is its canonical
  // spelling: no key that nothing reads.
  const byAnyKey = new Map();
  for (const spec of catalogueFields.values()) {
    for (const k of [spec.snake_key, ...(spec.aliases || [])]) byAnyKey.set(k, spec.camel_key);
  }
  for (const key of Object.keys(adv)) {
    if (key === 'plasma_torch_family') continue;
    assert.ok(!byAnyKey.has(key) || byAnyKey.get(key) === key, `${key} is a canonical key`);
  }
  assert.equal(adv.mach4TorchOutputPin, 3);
  assert.ok(!('mach4TorchPin' in adv) && !('mach4_torch_pin' in adv));
  const arcModes = new Set(builtins.map((m) => m.advanced.arcControlMode));
  assert.ok(arcModes.has(adv.arcControlMode), `arc control mode ${adv.arcControlMode} is one the built-in profiles use`);
});

test('new profiles per dialect: name, feed mode and the switches that follow it', () => {
  const { helpers } = load();
  const cases = [
    // dialect, name given, name, feed mode, inverse time, SimCNC, velocity profiling, THC output
    ['simcnc', ' ', 'SimCNC 3.5', 'simCNC', false, true, true, 'digitalOutput'],
    ['generic_g94', '', 'Generic RS-274 (G94)', 'modalG94', false, false, false, 'none'],
    ['langmuir_firecontrol', 'Crossfire', 'Crossfire', 'modalG94', false, false, false, 'digitalOutput'],
    ['mach3', 'Mill', 'Mill', 'inverseTimeG93', true, false, true, 'digitalOutput'],
    [undefined, 'X', 'X', 'simCNC', false, true, true, 'digitalOutput'],
  ];
  for (const [dialect, given, name, feed, inverse, sim, profiling, thc] of cases) {
    const p = helpers.createDefaultSimCNC(given, dialect);
    assert.equal(p.name, name, `${dialect} name`);
    assert.equal(p.description, 'Custom kinematics and controller configuration');
    assert.equal(p.advanced.controllerDialect, dialect || 'simcnc');
    assert.equal(p.advanced.feedrateMode, feed, `${dialect} feed mode`);
    assert.equal(p.advanced.enableG93InverseTime, inverse, `${dialect} inverse time`);
    assert.equal(p.advanced.useSimCNC, sim, `${dialect} SimCNC`);
    assert.equal(p.advanced.enableCAMVelocityProfiling, profiling, `${dialect} profiling`);
    assert.equal(p.advanced.thcOutputMode, thc, `${dialect} THC output`);
  }
});

test('dialect panel fields match the catalogue: keys, choices and bounds', () => {
  const { dialects } = load();
  for (const [dialect, fields] of Object.entries(dialects.FIELDS)) {
    for (const f of fields) {
      const spec = catalogueFields.get(f.camel);
      assert.ok(spec, `${f.camel} is a catalogue field`);
      assert.equal(spec.dialect, dialect, `${f.camel} belongs to ${dialect}`);
      assert.equal(f.snake, spec.snake_key, `${f.camel} snake key`);
      if (spec.allowed_values) assert.deepEqual(f.choices, spec.allowed_values, `${f.camel} choices`);
      if ('min_int' in spec || 'min_float' in spec) assert.equal(f.min, spec.min_int ?? spec.min_float, `${f.camel} min`);
      if ('max_int' in spec || 'max_float' in spec) assert.equal(f.max, spec.max_int ?? spec.max_float, `${f.camel} max`);
      assert.match(modal, new RegExp(`id="${dialects.inputId(f)}"`), `${f.camel} has its input in the dialog`);
    }
  }
  assert.deepEqual(dialects.dialectKeys().slice().sort(), Object.keys(catalogue.dialects).sort());
});

test('every input the dialog reads stands in its template', () => {
  const { machines } = load();
  for (const f of machines.FIELDS) assert.match(modal, new RegExp(`id="${f.id}"`), f.id);
});

test('which profiles are built in', () => {
  const { helpers } = load();
  const cases = [
    [{ id: 'mach_simcnc_default' }, true],
    [{ id: 'mach_simcnc_36_beta' }, true],
    [{ id: 'mach_generic_mach4' }, true],
    [{ id: 'builtin_torchmate_vmd', is_builtin: true }, true],
    [{ id: 'builtin_torchmate_vmd', isBuiltIn: true }, true],
    [{ id: 'mach_simcnc_default', user_id: 'local' }, false],
    [{ id: 'mach_1a2b3c4d', userId: 'local' }, false],
    [{ id: 'mach_1a2b3c4d' }, false],
    [{ id: 'mach__default' }, false],
    [null, false],
  ];
  for (const [m, want] of cases) assert.equal(helpers.isBuiltInMachine(m), want, JSON.stringify(m));
});

test('dialect and rotary badges', () => {
  const { helpers } = load();
  const m = (advanced, id = 'mach_x') => ({ id, advanced });
  const cases = [
    [m({ controllerDialect: 'mach4_ess', mach4THCMode: 'warp9_tmc3in1' }), 'Mach4 TMC3in1', '10:1 Rotary'],
    [m({ controller_dialect: 'mach4_ess', mach4THCMode: 'warp9TMC3in1' }), 'Mach4 TMC3in1', '10:1 Rotary'],
    [m({ controllerDialect: 'mach4_ess' }, 'mach_mach4_tmc3in1_default'), 'Mach4 TMC3in1', '10:1 Rotary'],
    [m({ controllerDialect: 'mach4_ess', maxVelA: 29999 }), 'Mach4 ESS', 'Direct Rotary'],
    [m({ controllerDialect: 'simcnc', enableG93InverseTime: true }), 'SimCNC 3.6 G93', '10:1 Rotary'],
    [m({ controllerDialect: 'simcnc' }), 'SimCNC 3.5 (G94+G93)', '10:1 Rotary'],
    [m({ useSimCNC: false, feedrateMode: 'inverseTimeG93' }), 'G93 Beta', '10:1 Rotary'],
    [m({ useSimCNC: false }), 'Native G94', '10:1 Rotary'],
    [m({ controllerDialect: 'langmuir_firecontrol', rotaryTubeAxis: 'y' }), 'FireControl', '3-Axis X-Wrap'],
    [m({ controllerDialect: 'langmuir_firecontrol' }), 'FireControl', '3-Axis Y-Wrap'],
    [m({ controllerDialect: 'starfire_fangling', maxVelA: '40000' }), 'Starfire / Fangling', '10:1 Rotary'],
  ];
  for (const [machine, dialectBadge, rotaryBadge] of cases) {
    assert.equal(helpers.getDialectBadgeLabel(machine), dialectBadge, JSON.stringify(machine));
    assert.equal(helpers.getRotaryBadgeLabel(machine), rotaryBadge, JSON.stringify(machine));
  }
  // Every built-in profile but the generic one has a badge of its own dialect.
  for (const b of builtins) {
    if (b.advanced.controllerDialect === 'generic_g94') continue;
    assert.ok(!['Native G94', 'G93 Beta'].includes(helpers.getDialectBadgeLabel(b)), b.id);
  }
});

test('post options: a map of plain values, and the declared options of the chosen post', () => {
  const { helpers } = load();
  assert.deepEqual(helpers.normalizePostOptionsMap({ ' a ': 1, '': 2, b: null, c: [1], d: 'x', e: true, f: Infinity }),
    { a: 1, d: 'x', e: true });
  assert.deepEqual(helpers.normalizePostOptionsMap('{"k": 2}'), { k: 2 });
  assert.deepEqual(helpers.normalizePostOptionsMap('not json'), {});
  const posts = [
    { id: 'mach3', name: 'Mach3', is_builtin: true, metadata: { options: [{ key: 'arc', type: 'bool' }, { type: 'int' }] } },
    { id: 'my_post', name: 'My Post', is_builtin: false, metadata: { options: [{ key: 'pierce', type: 'float' }] } },
  ];
  const builtin = helpers.resolveActivePostMetadata('mach3', posts);
  assert.equal(builtin.title, 'Mach3 Options');
  assert.deepEqual(builtin.options.map((o) => o.key), ['arc']);
  assert.equal(helpers.resolveActivePostMetadata('custom:my_post', posts).title, 'My Post Options');
  assert.equal(helpers.resolveActivePostMetadata('custom:mach3', posts).post, null, 'a custom choice never names a built-in');
  assert.equal(helpers.resolveActivePostMetadata('uccnc', posts).title, 'Post-Processor Options');
});

// Inputs are stubs with a value and attributes: enough for the field rules.
function input(value = '') {
  const attrs = new Map();
  return {
    value, checked: false,
    setAttribute: (k, v) => attrs.set(k, String(v)),
    getAttribute: (k) => (attrs.has(k) ? attrs.get(k) : null),
    removeAttribute: (k) => attrs.delete(k),
  };
}

test('a length keeps its stored value through inches and back, and a typed one converts', () => {
  const { helpers } = load();
  const len = { type: 'float', dflt: 25, unit: 'len', min: 0 };
  const feed = { type: 'float', dflt: 12000, unit: 'feed', min: 0 };
  const el = input();
  helpers.writeFieldInput(el, feed, 12000, 'mm');
  assert.equal(el.value, '12000');
  helpers.convertFieldInput(el, feed, 'in');
  assert.equal(el.value, '472.44');
  assert.equal(helpers.readFieldInput(el, feed, 'in'), 12000, 'shown rounded, saved exact');
  helpers.convertFieldInput(el, feed, 'mm');
  assert.equal(el.value, '12000');
  const h = input();
  helpers.writeFieldInput(h, len, 25, 'in');
  assert.equal(h.value, '0.9843');
  h.value = '1';
  helpers.noteFieldInput(h, len, 'in');
  assert.equal(helpers.readFieldInput(h, len, 'in'), 25.4);
  helpers.convertFieldInput(h, len, 'mm');
  assert.equal(h.value, '25.4');
  // Empty or unreadable: the value it had, else the stored one, else the default.
  h.value = '';
  assert.equal(helpers.readFieldInput(h, len, 'mm'), 25.4);
  assert.equal(helpers.readFieldInput(input(''), len, 'mm', 7), 7);
  assert.equal(helpers.readFieldInput(input(''), len, 'mm'), 25);
  assert.equal(helpers.readFieldInput(input('-3'), len, 'mm'), 0, 'clamped to the bound');
});

test('a committed number out of bounds shows the value that is stored', () => {
  const { helpers } = load();
  const bevel = { type: 'float', dflt: 45, min: 0, max: 45 };
  const pin = { type: 'int', dflt: 1, min: 1, max: 64 };
  const len = { type: 'float', dflt: 25, unit: 'len', min: 0, max: 100 };
  const cases = [
    [bevel, 'mm', '80', '45', true],
    [bevel, 'mm', '30', '30', false],
    [pin, 'mm', '99', '64', true],
    [pin, 'mm', '2.5', '2', true],
    [bevel, 'mm', '', '', false],
    [len, 'in', '5', '3.937', true],
    [len, 'in', '1', '1', false],
  ];
  for (const [field, u, typed, shown, changed] of cases) {
    const el = input(typed);
    assert.equal(helpers.settleFieldInput(el, field, u), changed, typed);
    assert.equal(el.value, shown, typed);
  }
});

test('a save keeps settings the dialog does not show and drops stale spellings', () => {
  const { machines } = load();
  const stored = {
    leadOutByHole: { strategy: 'circular' }, pierceTimeSeconds: 0.25,
    enableG93InverseTime: true, enable_g93_inverse_time: true,
    maxVelX: 100, max_vel_x: 100, unit: 'in', postProcessorId: 'old',
  };
  const form = { enableG93InverseTime: false, maxVelX: 200, units: 'mm', post_processor_id: '' };
  assert.deepEqual(machines.mergeAdvanced(stored, form), {
    leadOutByHole: { strategy: 'circular' }, pierceTimeSeconds: 0.25,
    enableG93InverseTime: false, maxVelX: 200, units: 'mm', post_processor_id: '',
  });
});
