import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, recordingErrors, StubElement, deferred } from './helpers.mjs';

// The card's controls as the session page has them (ids only: the page's
// own markup is driven in Chromium, tests/browser/tube_overlay.test.mjs).
function cardElements() {
  const el = (tag, id, props = {}) => Object.assign(new StubElement(tag, id), props);
  const offset = el('input', 'tube-overlay-offset-x', { value: '0', disabled: true });
  offset.setAttribute('data-canonical-mm', '0');
  return {
    'tube-wrap-overlay-card': el('div', 'tube-wrap-overlay-card', { hidden: true }),
    'btn-toggle-tube-overlay': el('button', 'btn-toggle-tube-overlay'),
    'tube-overlay-file': el('input', 'tube-overlay-file'),
    'tube-overlay-filename': el('span', 'tube-overlay-filename'),
    'tube-overlay-scale-mode': el('select', 'tube-overlay-scale-mode', { value: 'literal_1_to_1' }),
    'tube-overlay-process-mode': el('select', 'tube-overlay-process-mode', { value: 'auto' }),
    'tube-overlay-offset-x': offset,
    'tube-overlay-center-x': el('input', 'tube-overlay-center-x', { checked: true }),
    'tube-overlay-angle-a': el('input', 'tube-overlay-angle-a', { value: '0' }),
    'tube-overlay-swap-xy': el('input', 'tube-overlay-swap-xy', { checked: false }),
    'tube-overlay-status': el('p', 'tube-overlay-status'),
    'btn-apply-tube-overlay': el('button', 'btn-apply-tube-overlay'),
    'btn-clear-tube-overlay': el('button', 'btn-clear-tube-overlay'),
  };
}

function load({ units = 'mm', fetch, htmx, elements = cardElements(), win: given } = {}) {
  const win = given || stubWindow({
    SpindrakeErrors: recordingErrors(),
    activeUnits: units,
    btoa: (s) => Buffer.from(s, 'latin1').toString('base64'),
    state: { processId: 'p1', activeSolidId: 's1' },
    elements,
  });
  if (fetch) { win.fetch = fetch; }
  if (htmx) { win.htmx = htmx; }
  loadScript('js/units.js', win);
  const overlay = loadScript('js/tube-overlay.js', win);
  return { win, overlay, elements };
}

// A browser File as far as the script reads it.
function file(name, bytes) {
  return { name, size: bytes.length, arrayBuffer: async () => Uint8Array.from(bytes).buffer };
}

function textResponse(text, status = 200) {
  return new Response(text, { status });
}

describe('which session and solid', () => {
  test('process and solid ids fall back in the page order', () => {
    const cases = [
      [{ state: { processId: 'a', activeSolidId: 'x' } }, 'a', 'x'],
      [{ state: { sessionCfg: { processId: 'b', activeSolid: { id: 'y' } } } }, 'b', 'y'],
      [{ state: { sessionSolids: [{ id: 'one' }, { id: 'two' }], currentSolidIndex: 1 }, location: { pathname: '/process/c%20d' } }, 'c d', 'two'],
      [{ state: { sessionSolids: [{ id: 'one' }], currentSolidIndex: 7 } }, '', 'one'],
      [{}, '', 'solid_1'],
    ];
    for (const [props, pid, sid] of cases) {
      const win = stubWindow(Object.assign({ SpindrakeErrors: recordingErrors() }, props));
      const overlay = loadScript('js/tube-overlay.js', win);
      assert.equal(overlay.processId(), pid, JSON.stringify(props));
      assert.equal(overlay.solidId(), sid, JSON.stringify(props));
    }
    const ws = new StubElement('div', 'workspace');
    ws.setAttribute('data-process-id', 'from-page');
    const win = stubWindow({ elements: { workspace: ws, 'cut-form-solid-id': Object.assign(new StubElement('input'), { value: 'form-solid' }) } });
    const overlay = loadScript('js/tube-overlay.js', win);
    assert.equal(overlay.processId(), 'from-page');
    assert.equal(overlay.solidId(), 'form-solid');
  });

  test('the cache is one per page', () => {
    const { win, overlay } = load();
    const again = loadScript('js/tube-overlay.js', win);
    assert.equal(win.Spindrake.state.get('tubeOverlayFileCache'), overlay.cache);
    assert.equal(again.cache, overlay.cache);
    assert.equal(overlay.cacheKey('p1', 's1'), 'p1:s1');
  });
});

describe('pure parts', () => {
  test('Base64 built in chunks matches the whole', () => {
    const { overlay } = load();
    for (const n of [0, 1, 32767, 32768, 32769, 100003]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);
      assert.equal(overlay.bytesToBase64(bytes), Buffer.from(bytes).toString('base64'), `${n} bytes`);
    }
  });

  test('offsets show 3 decimals in inches, 2 in mm, and go out in mm', () => {
    const { overlay } = load();
    assert.equal(overlay.formatOffset(50.8, 'in'), '2.000');
    assert.equal(overlay.formatOffset(12.345, 'mm'), '12.35');
    assert.equal(overlay.formatOffset(NaN, 'mm'), '0.00');
    assert.equal(overlay.displayToMm(2, 'in'), 50.8);
    assert.equal(overlay.displayToMm(2, 'mm'), 2);
    // Without the units helper the page's units decide.
    const bare = stubWindow({ activeUnits: 'in' });
    const plain = loadScript('js/tube-overlay.js', bare);
    assert.equal(plain.displayToMm(2, 'in'), 50.8);
  });

  test('a failure reads as the reply text, else its status', () => {
    const { overlay } = load();
    assert.equal(overlay.failureText(400, 'Invalid process ID\n'), 'Invalid process ID');
    assert.equal(overlay.failureText(502, '  '), 'HTTP 502');
  });
});

describe('the card', () => {
  test('apply needs a file, then sends the drawing and the controls in mm', async () => {
    const calls = [];
    const reply = deferred();
    const fetch = (url, init) => { calls.push({ url, init }); return reply.promise; };
    const swaps = [];
    const htmx = { ajax: (method, url, opts) => { swaps.push({ method, url, opts }); return Promise.resolve(); } };
    const { win, elements } = load({ units: 'in', fetch, htmx });
    const status = elements['tube-overlay-status'];

    await win.applyTubeOverlay();
    assert.equal(status.textContent, 'Choose a .dxf or .svg file first');
    assert.ok(status.classes.has('is-error'));
    assert.equal(calls.length, 0);

    await win.onTubeOverlayFileSelected({ files: [file('logo.svg', [0x3c, 0x73, 0x76, 0x67, 0x3e])] });
    assert.equal(elements['tube-overlay-filename'].textContent, 'logo.svg');
    assert.ok(elements['btn-apply-tube-overlay'].classes.has('is-primary'));
    assert.equal(status.textContent, '');

    // Centring off: the offset is typed in inches and kept in mm.
    elements['tube-overlay-center-x'].checked = false;
    win.onTubeOverlayCenterToggle(elements['tube-overlay-center-x']);
    assert.equal(elements['tube-overlay-offset-x'].disabled, false);
    elements['tube-overlay-offset-x'].value = '2';
    win.onTubeOverlayOffsetInput(elements['tube-overlay-offset-x']);
    elements['tube-overlay-angle-a'].value = '45';
    elements['tube-overlay-process-mode'].value = 'force_plasma_mark';

    const done = win.applyTubeOverlay();
    assert.equal(status.textContent, 'Applying DXF / SVG overlay...');
    assert.equal(elements['btn-apply-tube-overlay'].disabled, true);
    assert.equal(elements['btn-clear-tube-overlay'].disabled, true);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, '/process/p1/wrap-overlay');
    assert.equal(calls[0].init.method, 'POST');
    assert.deepEqual(calls[0].init.headers, { Accept: 'application/json', 'Content-Type': 'application/json' });
    assert.deepEqual(JSON.parse(calls[0].init.body), {
      solid_id: 's1', filename: 'logo.svg', file_data_base64: 'PHN2Zz4=', scale_mode: 'literal_1_to_1',
      process_mode: 'force_plasma_mark', offset_x_mm: 50.8, center_axial: false, angle_a_deg: 45, swap_xy: false,
    });

    reply.resolve(textResponse(JSON.stringify({ solids: [{ id: 's1', features: [{ tube_wrap_overlay_id: 'overlay-1' }] }] })));
    await done;
    assert.equal(status.textContent, 'Wrapped!');
    assert.ok(status.classes.has('is-ok'));
    assert.equal(elements['btn-apply-tube-overlay'].disabled, false);
    assert.deepEqual(win.Spindrake.state.get('sessionSolids'), [{ id: 's1', features: [{ tube_wrap_overlay_id: 'overlay-1' }] }]);
    assert.deepEqual(swaps, [{ method: 'GET', url: '/process/p1?solid_id=s1', opts: { target: '#workspace', swap: 'outerHTML' } }]);
  });

  test('clear names the solid; a refusal shows its text or status', async () => {
    const answers = [textResponse('', 500), textResponse('Invalid process ID\n', 400), textResponse('{"solids": []}')];
    const calls = [];
    const fetch = async (url, init) => { calls.push({ url, init }); return answers.shift(); };
    const { win, elements } = load({ fetch });
    win.Spindrake.state.set('activeSolidId', 'a b');
    const status = elements['tube-overlay-status'];

    await win.clearTubeOverlay();
    assert.equal(calls[0].url, '/process/p1/wrap-overlay?solid_id=a%20b');
    assert.equal(calls[0].init.method, 'DELETE');
    assert.deepEqual(calls[0].init.headers, { Accept: 'application/json' });
    assert.equal(status.textContent, 'HTTP 500');
    assert.ok(status.classes.has('is-error'));
    await win.clearTubeOverlay();
    assert.equal(status.textContent, 'Invalid process ID');
    // A refusal is the server's answer, not a script fault.
    assert.equal(win.SpindrakeErrors.records.length, 0);

    // Without HTMX the page's own refreshers run.
    let compiled = 0;
    win.Spindrake.actions.register('compileCurrentGCode', () => { compiled += 1; });
    win.Spindrake.actions.register('renderFeaturesTable', () => {});
    await win.clearTubeOverlay();
    assert.equal(status.textContent, 'Overlay cleared');
    assert.ok(status.classes.has('is-ok'));
    assert.equal(compiled, 1);
  });

  test('a lost connection is reported as well as shown', async () => {
    const { win, elements } = load({ fetch: async () => { throw new TypeError('Failed to fetch'); } });
    await win.clearTubeOverlay();
    assert.equal(elements['tube-overlay-status'].textContent, 'Failed to fetch');
    assert.equal(win.SpindrakeErrors.records.length, 1);
    assert.equal(win.SpindrakeErrors.records[0].ctx.action, 'tubeOverlay.clear');
    assert.equal(win.SpindrakeErrors.records[0].ctx.kind, 'caught_error');
  });

  test('a swapped-in card gets the file, the controls and the panel back', async () => {
    const { win, elements } = load({ units: 'in' });
    win.toggleTubeOverlayPanel();
    assert.equal(elements['tube-wrap-overlay-card'].hidden, false);
    assert.equal(elements['btn-toggle-tube-overlay'].getAttribute('aria-expanded'), 'true');
    assert.ok(elements['btn-toggle-tube-overlay'].classes.has('is-active'));
    await win.onTubeOverlayFileSelected({ files: [file('ring.dxf', [1, 2, 3])] });
    elements['tube-overlay-center-x'].checked = false;
    win.onTubeOverlayCenterToggle(elements['tube-overlay-center-x']);
    elements['tube-overlay-offset-x'].value = '1.5';
    win.onTubeOverlayOffsetInput(elements['tube-overlay-offset-x']);
    elements['tube-overlay-swap-xy'].checked = true;
    elements['tube-overlay-scale-mode'].value = 'stretch_to_circumference';
    // The change listener saves what any tube-overlay- control holds.
    const change = new Event('change');
    Object.defineProperty(change, 'target', { value: elements['tube-overlay-scale-mode'] });
    win.document.dispatchEvent(change);

    // The workspace is swapped: fresh controls at their defaults.
    const fresh = cardElements();
    Object.keys(fresh).forEach((id) => { elements[id] = fresh[id]; });
    win.document.dispatchEvent(new Event('htmx:afterSwap'));
    assert.equal(fresh['tube-overlay-filename'].textContent, 'ring.dxf');
    assert.equal(fresh['tube-wrap-overlay-card'].hidden, false);
    assert.equal(fresh['tube-overlay-center-x'].checked, false);
    assert.equal(fresh['tube-overlay-offset-x'].disabled, false);
    assert.equal(fresh['tube-overlay-offset-x'].value, '1.500');
    assert.equal(fresh['tube-overlay-offset-x'].getAttribute('data-canonical-mm'), String(1.5 * 25.4));
    assert.equal(fresh['tube-overlay-swap-xy'].checked, true);
    assert.equal(fresh['tube-overlay-scale-mode'].value, 'stretch_to_circumference');
    assert.ok(fresh['btn-apply-tube-overlay'].classes.has('is-primary'));

    // Another solid has its own entry: nothing chosen there yet.
    win.Spindrake.state.set('activeSolidId', 's2');
    win.restoreTubeOverlayState();
    assert.equal(fresh['tube-overlay-filename'].textContent, 'No file selected');
    assert.equal(fresh['tube-wrap-overlay-card'].hidden, true);
    assert.equal(fresh['tube-overlay-center-x'].checked, true);

    // The units switch shows the kept millimetres in the new units.
    win.Spindrake.state.set('activeSolidId', 's1');
    win.restoreTubeOverlayState();
    win.SpindrakeUnits.setActiveUnits('mm');
    win.dispatchEvent(new Event('spindrake:units-changed'));
    assert.equal(fresh['tube-overlay-offset-x'].value, '38.10');
  });

  test('apply checks the clock angle and, when not centred, the axial offset', async () => {
    const bad = { badInput: true };
    const ANGLE = 'Clock angle A must be a number of degrees';
    const OFFSET = 'Axial offset must be a number';
    // angle: [value, validity]; offset: [typed value, validity], typed
    // through the card's input handler; want: the status, or the angle and
    // offset sent.
    const cases = [
      ['a number angle and the centred default', { angle: ['-90'] }, { angle_a_deg: -90, offset_x_mm: 0 }],
      ['a blank angle is 0', { angle: [' '] }, { angle_a_deg: 0, offset_x_mm: 0 }],
      ['text the browser could not read as a number', { angle: ['', bad] }, ANGLE],
      ['an angle too large to be finite', { angle: ['1e400'] }, ANGLE],
      ['an unreadable offset while centred is not used', { offset: ['', bad] }, { angle_a_deg: 0, offset_x_mm: 0 }],
      ['an unreadable offset, not centred', { centre: false, offset: ['', bad] }, OFFSET],
      ['an unreadable offset keeps no earlier value', { centre: false, offset: ['12'], then: ['', bad] }, OFFSET],
      ['a blank offset, not centred, is 0', { centre: false, offset: ['12'], then: [''] }, { angle_a_deg: 0, offset_x_mm: 0 }],
      ['a typed offset, not centred', { centre: false, offset: ['12.5'] }, { angle_a_deg: 0, offset_x_mm: 12.5 }],
    ];
    for (const [name, c, want] of cases) {
      const calls = [];
      const fetch = async (url, init) => { calls.push(JSON.parse(init.body)); return textResponse('{}'); };
      const { win, elements } = load({ fetch, htmx: { ajax: async () => {} } });
      await win.onTubeOverlayFileSelected({ files: [file('ring.dxf', [1, 2, 3])] });
      const centre = elements['tube-overlay-center-x'];
      const offset = elements['tube-overlay-offset-x'];
      const angle = elements['tube-overlay-angle-a'];
      if (c.centre === false) {
        centre.checked = false;
        win.onTubeOverlayCenterToggle(centre);
      }
      for (const typed of [c.offset, c.then].filter(Boolean)) {
        offset.value = typed[0];
        offset.validity = typed[1] || { badInput: false };
        win.onTubeOverlayOffsetInput(offset);
      }
      if (c.angle) {
        angle.value = c.angle[0];
        angle.validity = c.angle[1] || { badInput: false };
      }
      await win.applyTubeOverlay();
      const status = elements['tube-overlay-status'];
      if (typeof want === 'string') {
        assert.equal(status.textContent, want, name);
        assert.ok(status.classes.has('is-error'), name);
        assert.equal(calls.length, 0, `${name}: nothing is sent`);
        assert.equal(elements['btn-apply-tube-overlay'].disabled, false, `${name}: the buttons stay usable`);
      } else {
        assert.equal(calls.length, 1, `${name}: ${status.textContent}`);
        assert.deepEqual({ angle_a_deg: calls[0].angle_a_deg, offset_x_mm: calls[0].offset_x_mm }, want, name);
      }
    }
  });

  test('a drawing too large for the request is refused before it is read', async () => {
    const { win, elements } = load();
    let read = false;
    await win.onTubeOverlayFileSelected({ files: [{ name: 'huge.dxf', size: 13 * 1024 * 1024, arrayBuffer: async () => { read = true; return new ArrayBuffer(0); } }] });
    assert.equal(read, false);
    assert.match(elements['tube-overlay-status'].textContent, /larger than 12 MB/);
    assert.equal(win.Spindrake.state.get('tubeOverlayFileCache')['p1:s1'], undefined);
  });
});
