import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, StubElement, recordingErrors } from './helpers.mjs';

const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

function element(id, props = {}) {
  return Object.assign(new StubElement('input', id), props);
}

// The page's controls against a stub window whose fetch records every request.
function load(elements = {}) {
  const requests = [];
  const errors = recordingErrors();
  const win = stubWindow({
    SpindrakeErrors: errors,
    elements,
    state: { processId: 'p-1', sessionSolids: [] },
    fetch: async (url, init = {}) => {
      requests.push({ url, method: init.method, headers: init.headers, body: init.body });
      return new Response('<div id="pack-panel">ok</div>', { status: 200 });
    },
  });
  const controls = loadScript('js/session-controls.js', win);
  return { win, controls, requests, errors };
}

describe('nesting quantity', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('quantities are clamped to 1..99', () => {
    const { controls } = load();
    const cases = [[0, 1], [-5, 1], [1, 1], [50, 50], [99, 99], [100, 99], [1e9, 99], ['7', 7], ['x', 1], [NaN, 1], [2.6, 3]];
    for (const [given, want] of cases) {
      assert.equal(controls.clampPackQuantity(given), want, `clamp(${given})`);
    }
  });

  test('raising 99 keeps 99, disables plus and sends one debounced request', async () => {
    const input = element('pack-qty-s1', { value: '99' });
    const plus = element('pack-qty-plus-s1', { disabled: false });
    const minus = element('pack-qty-minus-s1', { disabled: false });
    const { win, requests } = load({ 'pack-qty-s1': input, 'pack-qty-plus-s1': plus, 'pack-qty-minus-s1': minus });
    assert.equal(win.adjustPackQuantity('p-1', 's1', 1, 0, 500), 99);
    assert.equal(win.adjustPackQuantity('p-1', 's1', 1, 0, 500), 99);
    assert.equal(input.value, '99');
    assert.equal(plus.disabled, true);
    assert.equal(minus.disabled, false);
    mock.timers.tick(249);
    assert.equal(requests.length, 0);
    mock.timers.tick(1);
    await settle();
    assert.equal(requests.length, 1);
    assert.equal(requests[0].method, 'PUT');
    assert.equal(requests[0].url, '/process/p-1/pack?solid_id=s1&quantity=99&stick_index=0');
  });

  test('lowering 1 keeps 1 and disables minus', () => {
    const input = element('pack-qty-s1', { value: '1' });
    const minus = element('pack-qty-minus-s1', { disabled: false });
    const { win } = load({ 'pack-qty-s1': input, 'pack-qty-minus-s1': minus });
    assert.equal(win.adjustPackQuantity('p-1', 's1', -1, 0, 500), 1);
    assert.equal(minus.disabled, true);
  });
});

describe('nesting part flush', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('three changes within 450 ms send one request with three parts', async () => {
    const { win, requests } = load();
    win.togglePackPart('p-1', 's1', false, 2);
    mock.timers.tick(150);
    win.togglePackPart('p-1', 's2', true, 2);
    mock.timers.tick(150);
    win.togglePackPart('p-1', 's3', false, 2);
    mock.timers.tick(449);
    assert.equal(requests.length, 0);
    mock.timers.tick(1);
    await settle();
    assert.equal(requests.length, 1);
    const r = requests[0];
    assert.equal(r.method, 'PUT');
    assert.equal(r.url, '/process/p-1/pack?stick_index=2');
    assert.equal(r.headers['HX-Request'], 'true');
    assert.deepEqual(JSON.parse(r.body), {
      parts: [
        { solid_id: 's1', enabled: false },
        { solid_id: 's2', enabled: true },
        { solid_id: 's3', enabled: false },
      ],
    });
    assert.deepEqual(win.Spindrake.state.get('pendingPackPartEdits'), {});
  });

  test('a change made while a flush is in flight goes in a second request 350 ms after the reply', async () => {
    let release;
    const requests = [];
    const win = stubWindow({
      SpindrakeErrors: recordingErrors(),
      state: { processId: 'p-1' },
      fetch: (url, init) => {
        requests.push({ url, body: init.body });
        if (requests.length === 1) {
          return new Promise((res) => { release = () => res(new Response('<p>one</p>')); });
        }
        return Promise.resolve(new Response('<p>two</p>'));
      },
    });
    loadScript('js/session-controls.js', win);
    win.togglePackPart('p-1', 's1', false, 0);
    mock.timers.tick(450);
    await settle();
    assert.equal(requests.length, 1);
    win.togglePackPart('p-1', 's2', false, 0);
    mock.timers.tick(450);
    await settle();
    assert.equal(requests.length, 1, 'no second request while the first is in flight');
    release();
    await settle();
    mock.timers.tick(349);
    await settle();
    assert.equal(requests.length, 1);
    mock.timers.tick(1);
    await settle();
    assert.equal(requests.length, 2);
    assert.deepEqual(JSON.parse(requests[1].body), { parts: [{ solid_id: 's2', enabled: false }] });
  });
});

describe('batch selection filters', () => {
  const features = [
    { id: 'a', type: 'startCut' },
    { id: 'b', type: 'end_cut' },
    { id: 'c', type: 'hole' },
    { id: 'd', type: 'notch' },
    { id: 'e', type: 'bend' },
    { id: 'f', type: 'scribe' },
    { id: 'g', type: 'sever' },
    { id: 'h', type: 'marking' },
  ];
  const cases = [
    ['all', ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']],
    ['scribable', ['c', 'd', 'f', 'h']],
    ['holes', ['c', 'd']],
    ['severs', ['a', 'b', 'g']],
    ['scribes', ['f', 'h']],
    ['markings', ['f', 'h']],
    ['nonsense', []],
  ];
  for (const [mode, want] of cases) {
    test(`"${mode}" selects ${want.join(',') || 'nothing'}`, () => {
      const { controls } = load();
      assert.deepEqual(controls.batchFilterFeatures(features, mode).map((f) => f.id), want);
    });
  }

  test('batch changes carry only the chosen keys', () => {
    const { controls } = load();
    assert.deepEqual(controls.buildBatchChanges({ scribe_mode: 'mark' }), { scribe_mode: 'mark' });
    assert.deepEqual(controls.buildBatchChanges({ eccentric: true, max_bevel_angle: '60' }), {
      eccentric_cutting: { enabled: true, max_bevel_angle: 30, invert_direction: false },
      zero_bevel: { enabled: false },
    });
    assert.deepEqual(controls.buildBatchChanges({ early_torch_out: true, early_torch_out_mm: '-2' }), {
      lead_out: { early_torch_out_mm: 1.5 },
    });
    assert.deepEqual(controls.buildBatchChanges({ early_torch_out: false }), { lead_out: { early_torch_out_mm: 0 } });
  });
});

describe('solids and tabs', () => {
  test('a solid is named by index, id, "solid_" plus id or a numeric text', () => {
    const { controls } = load();
    const solids = [{ id: 'x1' }, { id: '7' }, { id: 'x3' }];
    const cases = [[0, 0], [2, 2], [3, -1], [-1, -1], ['x3', 2], ['solid_x1', 0], ['7', 1], ['1', 1], ['9', -1], ['', -1], [null, -1]];
    for (const [target, want] of cases) {
      assert.equal(controls.resolveSolidIndex(target, solids), want, String(target));
    }
  });

  test('the centre tab on load: query first, then a remembered tab that still applies', () => {
    const { controls } = load();
    const cases = [
      ['sim', '', false, false, 'sim'],
      ['', 'pack', true, false, 'pack'],
      ['', 'pack', false, false, 'part'],
      ['', 'sim', true, false, 'part'],
      ['', 'sim', false, true, 'sim'],
      ['', '', true, true, 'part'],
    ];
    for (const [q, remembered, hasPack, compiled, want] of cases) {
      assert.equal(controls.initialCenterTab(q, remembered, hasPack, compiled), want, JSON.stringify([q, remembered, hasPack, compiled]));
    }
    assert.equal(controls.tabFromQuery('?solid_id=1&tab=pack'), 'pack');
    assert.equal(controls.tabFromQuery('?tab=other'), '');
  });
});

// An element with children, enough for the G-code pane's messages.
class Box extends StubElement {
  appendChild(c) { this.children.push(c); c.parentNode = this; return c; }
  removeChild(c) { this.children = this.children.filter((x) => x !== c); return c; }
  get firstChild() { return this.children[0] || null; }
  addEventListener() {}
  text() { return [this.textContent, ...this.children.map((c) => (c.text ? c.text() : c.textContent))].join(' '); }
}

describe('compiling G-code', () => {
  function page(fetchImpl) {
    const pane = new Box('div', 'gcode-pane');
    const swaps = [];
    const requests = [];
    const win = stubWindow({
      SpindrakeErrors: recordingErrors(),
      elements: { 'gcode-pane': pane },
      state: { processId: 'p-1' },
      htmx: { swap: (target, html) => swaps.push([target.id, html]) },
      fetch: (url, init) => { requests.push({ url, method: init.method }); return fetchImpl(requests.length); },
    });
    win.document.createElement = (tag) => new Box(tag);
    loadScript('js/session-controls.js', win);
    return { win, pane, swaps, requests };
  }

  test('on the part tab before the nesting tab was opened, the pane asks for nesting and nothing is sent', async () => {
    const { win, pane, requests } = page(() => Promise.resolve(new Response('x')));
    win.Spindrake.state.set('activeCenterTab', 'part');
    assert.equal(await win.compileCurrentGCode(), false);
    assert.equal(requests.length, 0);
    assert.match(pane.text(), /Select Parts in Stock Nesting/);
  });

  test('a reply older than the newest compile is dropped', async () => {
    const replies = [];
    const { win, swaps, requests } = page(() => new Promise((res) => replies.push(res)));
    win.Spindrake.state.set('activeCenterTab', 'pack');
    win.Spindrake.state.set('hasActivatedPackGCode', true);
    win.Spindrake.state.set('keepOutOverrides', { override_chuck_jaw_block: true, override_steady_rest_pause: false });
    const first = win.compileCurrentGCode();
    await settle();
    const second = win.compileCurrentGCode();
    await settle();
    assert.equal(requests.length, 2);
    assert.equal(requests[0].url, '/process/p-1/gcode?pack_mode=true&override_chuck_jaw_block=true');
    assert.equal(requests[0].method, 'POST');
    replies[1](new Response('<div class="gcode-ide-wrap">new</div>'));
    replies[0](new Response('<div class="gcode-ide-wrap">old</div>'));
    assert.equal(await second, true);
    assert.equal(await first, false);
    assert.deepEqual(swaps, [['gcode-pane', '<div class="gcode-ide-wrap">new</div>']]);
    assert.equal(win.Spindrake.state.get('gcodeCompiled'), true);
    assert.equal(win.Spindrake.state.get('lastCompiledContext'), 'pack');
  });

  test('the newest compile answered as superseded asks once more, and only once', async () => {
    const superseded = () => new Response('', { status: 200, headers: { 'X-Program-Superseded': 'true' } });
    for (const [replies, wantRequests, wantSwap] of [
      [[superseded(), new Response('<div class="gcode-ide-wrap">run</div>')], 2, '<div class="gcode-ide-wrap">run</div>'],
      [[superseded(), superseded(), new Response('never asked')], 2, ''],
    ]) {
      const { win, swaps, requests } = page((n) => Promise.resolve(replies[n - 1]));
      win.Spindrake.state.set('activeCenterTab', 'pack');
      win.Spindrake.state.set('hasActivatedPackGCode', true);
      await win.compileCurrentGCode();
      assert.equal(requests.length, wantRequests);
      assert.deepEqual(requests.map((r) => r.method), ['POST', 'POST']);
      assert.deepEqual(swaps, [['gcode-pane', wantSwap]]);
    }
  });

  test('a failed compile clears the pane with the error', async () => {
    const { win, pane } = page(() => Promise.resolve(new Response('Confirm material thickness on the left before generating G-code.', { status: 409 })));
    win.Spindrake.state.set('activeCenterTab', 'pack');
    win.Spindrake.state.set('hasActivatedPackGCode', true);
    assert.equal(await win.compileCurrentGCode(), false);
    assert.match(pane.text(), /Cleared/);
    assert.match(pane.text(), /Confirm material thickness/);
    assert.equal(win.Spindrake.state.get('gcodeCompiled'), false);
  });
});

describe('one-shot sessions on load', () => {
  function open({ initialGCode, thicknessPrompt, search }) {
    const requests = [];
    const ws = new StubElement('div', 'workspace');
    ws.setAttribute('data-process-id', 'p-1');
    ws.setAttribute('data-has-pack', 'true');
    const win = stubWindow({
      SpindrakeErrors: recordingErrors(),
      elements: { workspace: ws },
      location: { href: `http://127.0.0.1:3000/process/p-1${search}`, search },
      URL,
      state: { sessionCfg: { isOneShot: true }, gcodeCompiled: initialGCode, needsThicknessPrompt: thicknessPrompt },
      fetch: (url, init) => { requests.push({ url, method: init.method }); return new Promise(() => {}); },
    });
    win.document.createElement = (tag) => new StubElement(tag);
    loadScript('js/session-controls.js', win);
    return { win, requests };
  }
  const cases = [
    ['without a program it compiles', { initialGCode: false, thicknessPrompt: false, search: '?tab=pack' }, 1],
    ['an embedded program is not compiled again', { initialGCode: true, thicknessPrompt: false, search: '?tab=pack' }, 0],
    ['an open thickness prompt holds the compile', { initialGCode: false, thicknessPrompt: true, search: '?tab=pack' }, 0],
    ['on the part tab it asks for nesting instead', { initialGCode: false, thicknessPrompt: false, search: '?tab=part' }, 0],
  ];
  for (const [name, opts, want] of cases) {
    test(name, async () => {
      const { requests } = open(opts);
      await settle();
      assert.equal(requests.filter((r) => /\/gcode\?/.test(r.url)).length, want);
    });
  }
});
