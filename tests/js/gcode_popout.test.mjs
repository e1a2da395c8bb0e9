import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, recordingErrors } from './helpers.mjs';

function load(stored) {
  const store = new Map();
  if (stored !== undefined) store.set('spindrake.gcodePopoutRect', stored);
  const calls = [];
  const win = stubWindow({
    SpindrakeErrors: recordingErrors(),
    innerWidth: 1280,
    innerHeight: 800,
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
    },
    location: { href: 'http://127.0.0.1:3000/process/p-1', pathname: '/process/p-1', origin: 'http://127.0.0.1:3000' },
    compileCurrentGCode: () => calls.push('compile'),
  });
  loadScript('js/page-core.js', win);
  win.Spindrake.state.set('processId', 'p-1');
  const popout = loadScript('js/gcode-popout.js', win);
  return { win, popout, store, calls };
}

describe('pop-out rectangles', () => {
  test('default rectangle for a few viewports', () => {
    const { popout } = load();
    const cases = [
      [{ width: 300, height: 200 }, { left: 0, top: 0, width: 300, height: 200 }],
      [{ width: 1280, height: 800 }, { left: 800, top: 56, width: 460, height: 560 }],
      [{ width: 1000, height: 500 }, { left: 520, top: 56, width: 460, height: 416 }],
      [{ width: 0, height: 0 }, { left: 800, top: 56, width: 460, height: 560 }],
    ];
    for (const [vp, want] of cases) {
      assert.deepEqual(popout.getDefaultPopoutRect(vp), want, JSON.stringify(vp));
    }
  });

  test('clamping keeps the panel inside the viewport', () => {
    const { popout } = load();
    const vp = { width: 1280, height: 800 };
    assert.deepEqual(popout.clampPopoutRect({ left: -50, top: 900, width: 5000, height: 5000 }, vp), { left: 0, top: 0, width: 1280, height: 800 });
    assert.deepEqual(popout.clampPopoutRect({ left: 100, top: 100, width: 10, height: 10 }, vp), { left: 100, top: 100, width: 320, height: 240 });
    assert.deepEqual(popout.clampPopoutRect({ left: 'x', top: 10, width: 400 }, vp), { left: 800, top: 10, width: 400, height: 560 });
    assert.deepEqual(popout.clampPopoutRect({ left: 10, top: 20, width: 600, height: 500 }, { width: 300, height: 200 }), { left: 0, top: 0, width: 300, height: 200 });
    // Resizing is anchored at the top-left corner.
    assert.deepEqual(popout.clampPopoutRect({ left: 1200, top: 700, width: 900, height: 900 }, vp, { resizing: true }), { left: 960, top: 560, width: 320, height: 240 });
    assert.deepEqual(popout.clampPopoutRect({ left: 100, top: 100, width: 2000, height: 2000 }, vp, { resizing: true }), { left: 100, top: 100, width: 1180, height: 700 });
  });

  test('a stored rectangle is clamped on loading; a broken one gives the default', () => {
    assert.deepEqual(load(JSON.stringify({ left: 10, top: 10, width: 4000, height: 4000 })).popout.loadPopoutRect(), { left: 0, top: 0, width: 1280, height: 800 });
    const d = { left: 800, top: 56, width: 460, height: 560 };
    for (const raw of ['not json', '[1,2]', '"text"', 'null', undefined]) {
      assert.deepEqual(load(raw).popout.loadPopoutRect(), d, String(raw));
    }
  });
});

describe('window messages', () => {
  test('messages of another session or another origin are ignored', () => {
    const { win, popout, calls } = load();
    popout.handleMessageForTest({ processId: 'p-2', type: 'gcode:action', action: 'compile' });
    win.dispatchEvent(Object.assign(new Event('message'), { origin: 'http://evil.example', data: { processId: 'p-1', type: 'gcode:action', action: 'compile' } }));
    assert.deepEqual(calls, []);
    win.dispatchEvent(Object.assign(new Event('message'), { origin: 'http://127.0.0.1:3000', data: { processId: 'p-1', type: 'gcode:action', action: 'compile' } }));
    assert.deepEqual(calls, ['compile']);
  });
});
