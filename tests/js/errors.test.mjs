import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, StubElement, abortError } from './helpers.mjs';

function load(overrides = {}, setup = { install: false, flushTimer: false }) {
  const win = stubWindow(overrides);
  const errors = loadScript('js/errors.js', win, setup);
  return { win, errors };
}

describe('capture: repeats and floods', () => {
  beforeEach(() => mock.timers.enable({ apis: ['Date', 'setTimeout', 'setInterval'], now: 1_000_000 }));
  afterEach(() => mock.timers.reset());

  test('the same failure five times within a second is one record, and counts again after 2 s', () => {
    const { errors } = load();
    const accepted = [];
    for (let i = 0; i < 5; i++) {
      accepted.push(errors.capture(new Error('boom'), { action: 'save' }));
      mock.timers.tick(200);
    }
    assert.equal(accepted.filter(Boolean).length, 1);
    assert.equal(errors.getBuffer().length, 1);
    mock.timers.tick(2000);
    assert.ok(errors.capture(new Error('boom'), { action: 'save' }), 'remembered past its window');
    // Same message, other action or status: a different failure.
    assert.ok(errors.capture(new Error('boom'), { action: 'load' }));
    assert.ok(errors.capture(new Error('boom'), { action: 'load', status: 500 }));
  });

  test('the thirty-first distinct failure within a minute is dropped; the window rolls', () => {
    const { errors } = load();
    for (let i = 0; i < 30; i++) {
      assert.ok(errors.capture('failure ' + i), 'record ' + i);
      mock.timers.tick(100);
    }
    assert.equal(errors.capture('failure 30'), null);
    assert.equal(errors.getBuffer().length, 30);
    // The first records leave the 60 s window one by one.
    mock.timers.tick(60_000 - 3000);
    assert.ok(errors.capture('failure 31'));
    assert.equal(errors.getHistory().length, 31);
  });

  test('buffer and history keep the newest 100 records', () => {
    const { errors } = load();
    for (let i = 0; i < 130; i++) {
      errors.capture('failure ' + i);
      mock.timers.tick(2100);
    }
    const history = errors.getHistory();
    assert.equal(history.length, 100);
    assert.equal(history[0].message, 'failure 30');
    assert.equal(history[99].message, 'failure 129');
    assert.equal(errors.getBuffer().length, 100);
    assert.deepEqual(errors.getHistory(2).map((r) => r.message), ['failure 128', 'failure 129']);
  });
});

describe('capture: message and record fields', () => {
  const noMessage = new Error('');
  noMessage.name = 'QuotaError';
  const cases = [
    ['error object', new Error('disk full'), 'error', 'disk full'],
    ['error without message', noMessage, 'error', 'QuotaError'],
    ['text', 'plain words', 'message', 'plain words'],
    ['rejection with error', { type: 'unhandledrejection', reason: new Error('lost') }, 'unhandledrejection', 'lost'],
    ['rejection with text', { type: 'unhandledrejection', reason: 'nope' }, 'unhandledrejection', 'nope'],
    ['rejection with object', { type: 'unhandledrejection', reason: { code: 7 } }, 'unhandledrejection', '{"code":7}'],
    ['rejection with nothing', { type: 'unhandledrejection', reason: undefined }, 'unhandledrejection', 'Unhandled Rejection'],
    ['window error without error', { type: 'error', error: null, message: '', filename: 'a.js', lineno: 3, colno: 4 }, 'error', 'Window Error'],
    ['htmx failure with response', { type: 'htmx:responseError', detail: { xhr: { status: 502, statusText: 'Bad Gateway', responseText: 'x'.repeat(600) } } }, 'htmx:responseError', 'HTMX error (502): Bad Gateway'],
    ['htmx event without response', { type: 'htmx:swapError', detail: {} }, 'htmx:swapError', 'HTMX event: htmx:swapError'],
    ['other event', { type: 'custom', detail: null }, 'error', 'CustomEvent'],
    ['other object', { reason: 'odd' }, 'error', '{"reason":"odd"}'],
  ];
  for (const [name, input, kind, message] of cases) {
    test(name, () => {
      const { errors } = load();
      const r = errors.capture(input);
      assert.equal(r.kind, kind);
      assert.equal(r.message, message);
      assert.equal(r.source, 'ui');
    });
  }

  test('htmx and script-error details go to extra; a plain capture has none', () => {
    const { errors } = load();
    const target = new StubElement('div', 'center-pane');
    const h = errors.capture({ type: 'htmx:responseError', detail: { target, xhr: { status: 500, statusText: 'E', responseText: 'y'.repeat(600) }, pathInfo: { requestPath: '/upload' } } });
    assert.equal(h.extra.responseText.length, 500);
    assert.equal(h.extra.targetId, 'center-pane');
    assert.equal(h.status, 500);
    assert.equal(h.endpoint, '/upload');
    const w = errors.capture({ type: 'error', error: new Error('bad'), filename: 'x.js', lineno: 1, colno: 2 });
    assert.deepEqual(w.extra, { filename: 'x.js', lineno: 1, colno: 2 });
    assert.equal(errors.capture('alone').extra, null);
  });

  test('context keys that are not record keys land in extra; record keys override', () => {
    const { errors } = load();
    const r = errors.capture(new Error('x'), { action: 'a', kind: 'caught_error', status: 409, endpoint: '/e', partId: 'p1' });
    assert.equal(r.kind, 'caught_error');
    assert.equal(r.action, 'a');
    assert.equal(r.status, 409);
    assert.equal(r.endpoint, '/e');
    assert.deepEqual(r.extra, { partId: 'p1' });
    assert.match(r.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  test('process and machine ids: caller first, then window, then page and storage', () => {
    const pageEl = new StubElement('body');
    pageEl.setAttribute('data-process-id', 'from-page');
    const storage = { getItem: (k) => (k === 'selectedMachineId' ? 'from-storage' : null) };
    const cases = [
      [{}, {}, 'from-page', 'from-storage'],
      [{ currentProcessId: 'cur', activeMachineId: 'win-m' }, {}, 'cur', 'win-m'],
      [{ activeProcessId: 'act' }, {}, 'act', 'from-storage'],
      [{ currentProcessId: 'cur' }, { process_id: 'ctx', machine_id: 'ctx-m' }, 'ctx', 'ctx-m'],
    ];
    for (const [globals, ctx, pid, mid] of cases) {
      const { win, errors } = load({ localStorage: storage, ...globals });
      win.document.querySelector = (sel) => (sel === '[data-process-id]' ? pageEl : null);
      const r = errors.capture('x', ctx);
      assert.equal(r.process_id, pid);
      assert.equal(r.machine_id, mid);
    }
    const { errors } = load({ localStorage: { getItem() { throw new Error('denied'); } } });
    const r = errors.capture('no ids');
    assert.equal(r.process_id, null);
    assert.equal(r.machine_id, null);
  });
});

describe('installed sources', () => {
  test('a failing fetch is captured with its body snippet; the reporter endpoint and aborts are not', async () => {
    const calls = [];
    const fetch = async (url, init) => {
      calls.push(url);
      if (String(url).includes('abort')) { throw abortError(); }
      if (String(url).includes('down')) { throw new TypeError('Failed to fetch'); }
      return new Response('z'.repeat(700), { status: 500, statusText: 'Internal Server Error' });
    };
    const { win, errors } = load({ fetch }, { flushTimer: false });
    await win.fetch('/api/things', { method: 'post' });
    await win.fetch('/diagnostics/ui-errors', { method: 'POST', body: '{}' });
    await win.fetch('http://127.0.0.1:3000/api/diagnostics/ui-errors', { method: 'POST' });
    await assert.rejects(win.fetch('/api/abort'), { name: 'AbortError' });
    await assert.rejects(win.fetch('/api/down'), TypeError);
    await new Promise((r) => setImmediate(r));
    // The body is read after the answer arrives, so the order may vary.
    const records = errors.getBuffer().sort((a, b) => (a.status === 500 ? -1 : 1));
    assert.deepEqual(records.map((r) => r.message), ['HTTP 500 Internal Server Error on POST /api/things', 'Failed to fetch']);
    assert.equal(records[0].kind, 'fetch');
    assert.equal(records[0].status, 500);
    assert.equal(records[0].endpoint, '/api/things');
    assert.equal(records[0].extra.snippet.length, 500);
    assert.equal(records[1].endpoint, '/api/down');
    assert.equal(calls.length, 5, 'every request still went out');
    errors.uninstall();
    assert.equal(win.fetch, fetch);
  });

  test('console errors are captured and still printed; window events arrive', () => {
    const printed = [];
    const { win, errors } = load({ console: { error: (...a) => printed.push(a) } }, { flushTimer: false });
    win.console.error('saving failed', { id: 3 }, 7);
    assert.equal(printed.length, 1);
    const ev = new Event('unhandledrejection');
    ev.reason = new Error('async boom');
    win.dispatchEvent(ev);
    const htmx = new CustomEvent('htmx:sendError', { detail: {} });
    win.document.dispatchEvent(htmx);
    win.Spindrake.state.set('htmxAbortRequested', true);
    win.document.dispatchEvent(new CustomEvent('htmx:targetError', { detail: {} }));
    const got = errors.getBuffer().map((r) => [r.kind, r.message]);
    assert.deepEqual(got, [
      ['console', 'saving failed {"id":3} 7'],
      ['unhandledrejection', 'async boom'],
      ['htmx:sendError', 'HTMX event: htmx:sendError'],
    ]);
    errors.uninstall();
  });
});

describe('flush', () => {
  test('sends the whole buffer once through the unwrapped fetch; a failed send is not retried', async () => {
    const sent = [];
    let fail = false;
    const fetch = async (url, init) => {
      sent.push({ url, init });
      if (fail) { throw new TypeError('offline'); }
      return new Response(null, { status: 204 });
    };
    const { win, errors } = load({ fetch }, { flushTimer: false });
    assert.deepEqual(await errors.flush(), { ok: true, sent: 0, transport: 'none' });
    assert.equal(sent.length, 0);
    errors.capture('one');
    errors.capture('two');
    const report = await errors.flush();
    assert.equal(report.sent, 2);
    assert.equal(sent[0].url, '/diagnostics/ui-errors');
    assert.equal(sent[0].init.method, 'POST');
    assert.equal(sent[0].init.keepalive, true);
    assert.equal(sent[0].init.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(sent[0].init.body).errors.map((r) => r.message), ['one', 'two']);
    assert.equal(errors.getBuffer().length, 0);
    assert.equal(errors.getHistory().length, 2, 'history keeps sent records');

    fail = true;
    errors.capture('three');
    const failed = await errors.flush();
    assert.equal(failed.ok, false);
    assert.equal(errors.getBuffer().length, 0);
    assert.equal(errors.getHistory().some((r) => r.message === 'offline'), false, 'own send failure not captured');
    errors.uninstall();
    void win;
  });

  test('beacon when asked; a refused beacon falls back to fetch', async () => {
    for (const accept of [true, false]) {
      const beacons = [];
      const fetched = [];
      const { errors } = load({
        navigator: { userAgent: 't', sendBeacon: (url, body) => { beacons.push(url); return accept; } },
        fetch: async (url) => { fetched.push(url); return new Response(null, { status: 204 }); },
      });
      errors.capture('x');
      const report = await errors.flush(true);
      assert.equal(report.transport, accept ? 'beacon' : 'fetch');
      assert.equal(beacons.length, 1);
      assert.equal(fetched.length, accept ? 0 : 1);
    }
  });

  test('a batch too large for a keep-alive request goes as an ordinary one', async () => {
    mock.timers.enable({ apis: ['Date'], now: 0 });
    try {
      const sent = [];
      const { errors } = load({ fetch: async (u, init) => { sent.push(init); return new Response(null, { status: 204 }); } });
      for (let i = 0; i < 30; i++) { errors.capture(new Error(i + ' ' + 'long text '.repeat(300))); }
      await errors.flush();
      assert.ok(sent[0].body.length > 64 * 1024);
      assert.equal(sent[0].keepalive, false);
    } finally {
      mock.timers.reset();
    }
  });
});

describe('run and wrap', () => {
  test('failures are captured with the action, then swallowed or thrown again', async () => {
    const { errors } = load();
    const seen = [];
    const opts = { context: { step: 2 }, onError: (e) => seen.push(e.message) };
    assert.equal(errors.run('sync.ok', () => 5), 5);
    assert.throws(() => errors.run('sync.throw', () => { throw new Error('s1'); }, opts), /s1/);
    assert.equal(errors.run('sync.swallow', () => { throw new Error('s2'); }, { ...opts, swallow: true, fallback: 'fb' }), 'fb');
    await assert.rejects(errors.run('async.throw', async () => { throw new Error('a1'); }, opts), /a1/);
    assert.equal(await errors.run('async.swallow', () => Promise.reject(new Error('a2')), { swallow: true, fallback: 0 }), 0);
    const wrapped = errors.wrap('wrapped', function (a, b) { if (a > b) { throw new Error('w1'); } return this.base + a + b; }, { swallow: true, fallback: -1 });
    assert.equal(wrapped.call({ base: 10 }, 1, 2), 13);
    assert.equal(wrapped.call({ base: 10 }, 3, 2), -1);
    assert.deepEqual(errors.getBuffer().map((r) => [r.action, r.message]), [
      ['sync.throw', 's1'], ['sync.swallow', 's2'], ['async.throw', 'a1'], ['async.swallow', 'a2'], ['wrapped', 'w1'],
    ]);
    assert.deepEqual(errors.getBuffer()[0].extra, { step: 2 });
    assert.deepEqual(seen, ['s1', 's2', 'a1']);
  });

  test('wrapGlobals wraps each named window function once', () => {
    const { win, errors } = load();
    win.doThing = () => { throw new Error('global failed'); };
    win.notAFunction = 3;
    errors.wrapGlobals(['doThing', 'notAFunction', 'missing'], { swallow: true });
    const first = win.doThing;
    errors.wrapGlobals(['doThing'], { swallow: true });
    assert.equal(win.doThing, first);
    assert.equal(win.doThing(), undefined);
    assert.equal(win.notAFunction, 3);
    assert.deepEqual(errors.getBuffer().map((r) => r.action), ['doThing']);
  });
});
