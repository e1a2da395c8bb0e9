import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, StubElement, recordingErrors, deferred, abortError } from './helpers.mjs';

const settle = () => new Promise((r) => setImmediate(r));

function load(extra = {}) {
  const errors = recordingErrors();
  const win = stubWindow({ SpindrakeErrors: errors, ...extra });
  const async = loadScript('js/async-debounce.js', win);
  return { win, async, errors };
}

// Records every callback with its token, in order.
function recorder(onExecute, extra = {}) {
  const log = [];
  const options = {
    delayMs: 100,
    actionName: 'save',
    onStart: (token, args) => log.push(['start', token, args]),
    onExecute: (args, token) => { log.push(['execute', token, args]); return onExecute(args, token); },
    onSuccess: (result, token, args) => log.push(['success', token, result]),
    onError: (err, token) => log.push(['error', token, err.message]),
    onCancel: (token) => log.push(['cancel', token]),
    onFinally: (token) => log.push(['finally', token]),
    ...extra,
  };
  return { log, options };
}

describe('debounced action', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('rapid triggers show loading at once and run once, with the latest arguments', async () => {
    const { async } = load();
    const { log, options } = recorder((args) => 'ok:' + args);
    const action = async.createDebouncedAction(options);
    action.trigger('a');
    mock.timers.tick(50);
    action.trigger('b');
    mock.timers.tick(50);
    action.trigger('c');
    assert.deepEqual(log, [['start', 1, 'a'], ['start', 2, 'b'], ['start', 3, 'c']]);
    mock.timers.tick(99);
    assert.equal(log.length, 3);
    mock.timers.tick(1);
    await settle();
    assert.deepEqual(log.slice(3), [['execute', 3, 'c'], ['success', 3, 'ok:c'], ['finally', 3]]);
  });

  test('an answer that arrives after a newer call began is ignored; its failure is only recorded', async () => {
    const { async, errors } = load();
    const runs = [];
    const { log, options } = recorder(() => { const d = deferred(); runs.push(d); return d.promise; });
    const action = async.createDebouncedAction(options);
    action.trigger(1);
    mock.timers.tick(100);
    action.trigger(2);
    mock.timers.tick(100);
    runs[0].reject(new Error('late failure'));
    runs[1].resolve('fresh');
    await settle();
    const outcomes = log.filter((e) => e[0] !== 'start' && e[0] !== 'execute');
    assert.deepEqual(outcomes, [['success', 2, 'fresh'], ['finally', 2]]);
    assert.deepEqual(errors.records.map((r) => [r.ctx.action, r.err.message]), [['save.onExecute', 'late failure']]);

    // A superseded abort is not even recorded.
    action.trigger(3);
    mock.timers.tick(100);
    action.trigger(4);
    mock.timers.tick(100);
    runs[2].reject(abortError());
    runs[3].reject(new Error('current failure'));
    await settle();
    assert.equal(errors.records.length, 1);
    assert.deepEqual(log.slice(-2), [['error', 4, 'current failure'], ['finally', 4]]);
  });

  test('cancel drops the pending call and says so', async () => {
    const { async } = load();
    const { log, options } = recorder(() => 'never');
    const action = async.createDebouncedAction(options);
    action.trigger('x');
    action.cancel();
    mock.timers.tick(500);
    await settle();
    assert.deepEqual(log, [['start', 1, 'x'], ['cancel', 2]]);
    assert.equal(action.isPending(), false);
  });

  test('flush runs now: with arguments as a new call, without them the pending call or the running one', async () => {
    const { async } = load();
    const gate = deferred();
    let calls = 0;
    const { log, options } = recorder((args) => { calls++; return args === 'slow' ? gate.promise : args; });
    const action = async.createDebouncedAction(options);

    assert.equal(await action.flush(), undefined, 'nothing pending');
    action.trigger('pending');
    assert.equal(await action.flush(), 'pending');
    mock.timers.tick(500);
    await settle();
    assert.equal(calls, 1, 'the timer does not run it a second time');

    const running = action.flush('slow');
    const joined = action.flush();
    gate.resolve('done');
    assert.equal(await running, 'done');
    assert.equal(await joined, 'done');
    assert.equal(calls, 2);
    assert.deepEqual(log.filter((e) => e[0] === 'start').map((e) => e[2]), ['pending', 'slow']);
  });

  test('delays: explicit, computed from the arguments, and non-finite as zero', async () => {
    const cases = [
      ['computed', { delayMs: (args) => args.wait }, (a) => a.trigger({ wait: 300 }), 300],
      ['not finite', { delayMs: () => NaN }, (a) => a.trigger({}), 0],
      ['explicit', { delayMs: 100 }, (a) => a.triggerWithDelay(250, {}), 250],
      ['explicit negative', { delayMs: 100 }, (a) => a.triggerWithDelay(-5, {}), 0],
      ['explicit not finite', { delayMs: 100 }, (a) => a.triggerWithDelay(Infinity, {}), 100],
    ];
    for (const [name, opts, fire, delay] of cases) {
      const { async } = load();
      let ran = false;
      const action = async.createDebouncedAction({ ...opts, onExecute: () => { ran = true; } });
      fire(action);
      if (delay > 0) {
        mock.timers.tick(delay - 1);
        assert.equal(ran, false, name + ': too early');
      }
      mock.timers.tick(1);
      assert.equal(ran, true, name);
    }
  });

  test('a failing callback is captured under the action and callback name and does not stop the call', async () => {
    const { async, errors } = load();
    const action = async.createDebouncedAction({
      actionName: 'autosave',
      delayMs: 0,
      onStart: () => { throw new Error('start broke'); },
      onExecute: () => 1,
      onSuccess: () => { throw new Error('success broke'); },
    });
    action.trigger();
    mock.timers.tick(0);
    await settle();
    assert.deepEqual(errors.records.map((r) => r.ctx.action), ['autosave.onStart', 'autosave.onSuccess']);
  });
});

describe('loading bar and toast', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('the bar is active while spinners, htmx requests or manual loads are outstanding', () => {
    const bar = new StubElement('div', 'global-loading-bar');
    const spinner = new StubElement('span', 'spin');
    const { win, async } = load({ elements: { 'global-loading-bar': bar, spin: spinner } });
    const active = () => [bar.classList.contains('active'), bar.getAttribute('aria-busy')];

    async.showSpinner('spin');
    assert.equal(spinner.style.display, 'inline-block');
    assert.ok(spinner.classList.contains('htmx-request'));
    assert.deepEqual(active(), [true, 'true']);
    async.hideSpinner(spinner);
    assert.equal(spinner.classList.contains('htmx-request'), false);
    assert.deepEqual(active(), [false, 'false']);

    const xhr1 = {}, xhr2 = {};
    win.document.dispatchEvent(new CustomEvent('htmx:beforeRequest', { detail: { xhr: xhr1 } }));
    win.document.dispatchEvent(new CustomEvent('htmx:beforeRequest', { detail: { xhr: xhr2 } }));
    win.document.dispatchEvent(new CustomEvent('htmx:sendError', { detail: { xhr: xhr1 } }));
    win.document.dispatchEvent(new CustomEvent('htmx:afterRequest', { detail: { xhr: xhr1 } }));
    assert.equal(async.getLoadingCount(), 1, 'an error then its after-request end the request once');
    win.document.dispatchEvent(new CustomEvent('htmx:sendAbort', { detail: { xhr: xhr2 } }));

    async.beginLoading('machines');
    async.beginLoading('machines');
    async.beginLoading();
    async.beginLoading();
    assert.equal(async.getLoadingCount(), 3);
    async.endLoading('machines');
    async.endLoading();
    async.endLoading();
    async.endLoading();
    assert.equal(async.getLoadingCount(), 0, 'anonymous ends never go below zero');
    async.beginLoading();
    assert.equal(async.getLoadingCount(), 1);
  });

  test('the toast shows the message with a check mark and hides 2 s after the last call', () => {
    const toast = new StubElement('div', 'global-saved-toast');
    const { win, async } = load({ elements: { 'global-saved-toast': toast } });
    const cases = [['  Machine saved ', '\u2713 Machine saved'], ['\u2713 Done', '\u2713 Done'], ['', '\u2713 Saved'], [undefined, '\u2713 Saved']];
    for (const [input, shown] of cases) {
      async.showSavedToast(input);
      assert.equal(toast.textContent, shown);
    }
    assert.equal(win.showSavedToast, async.showSavedToast);
    mock.timers.tick(1500);
    win.document.dispatchEvent(new CustomEvent('spindrake:saved', { detail: { message: 'Preset stored' } }));
    assert.equal(toast.textContent, '\u2713 Preset stored');
    mock.timers.tick(1999);
    assert.ok(toast.classList.contains('visible'));
    mock.timers.tick(1);
    assert.equal(toast.classList.contains('visible'), false);
  });
});
