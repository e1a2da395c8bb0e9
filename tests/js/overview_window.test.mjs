// The overview window in a jsdom page with a fake viewer: which messages it
// takes, the order it applies them in, and what it sends to the session page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { JSDOM } from 'jsdom';
import { repoRoot, deferred } from './helpers.mjs';

const require = createRequire(import.meta.url);
const frameFactory = require(path.join(repoRoot, 'static/js/popout-frame.js'));
const coreFactory = require(path.join(repoRoot, 'static/js/page-core.js'));
const { createOverviewWindow, windowProcessId } = await import(path.join(repoRoot, 'static/js/overview-window.js'));

const ORIGIN = 'http://127.0.0.1:3000';

function overviewPage({ query = '?process_id=p-1', bodyId = 'p-1', viewer } = {}) {
  const dom = new JSDOM(`<!doctype html><body data-process-id="${bodyId}">
    <div id="overview-preview-box" class="overview-preview-box is-popped-out">
      <div id="overview-preview-overlay">Loading Overview...</div><canvas id="overview-canvas"></canvas></div></body>`,
  { url: `${ORIGIN}/overview-window${query}` });
  const win = dom.window;
  const posts = [];
  const channels = [];
  win.BroadcastChannel = class {
    constructor(name) { this.name = name; this.closed = false; channels.push(this); }
    postMessage(m) { posts.push({ via: 'channel', msg: JSON.parse(JSON.stringify(m)) }); }
    close() { this.closed = true; }
  };
  const opener = { closed: false, postMessage(m, origin) { posts.push({ via: 'opener', origin, msg: JSON.parse(JSON.stringify(m)) }); } };
  Object.defineProperty(win, 'opener', { value: opener, configurable: true });
  win.SpindrakeErrors = { records: [], capture(err, ctx) { this.records.push({ err, ctx }); } };
  const calls = [];
  const fake = viewer || {
    init: (canvas) => calls.push(['init', canvas.id]),
    apply: (snap) => { calls.push(['apply', JSON.parse(JSON.stringify(snap))]); },
    hover: (v) => calls.push(['hover', v]),
    resetCamera: (p) => calls.push(['camera', p]),
  };
  coreFactory(win);
  const ow = createOverviewWindow(win, { viewer: fake, frame: frameFactory(win) });
  ow.start();
  const message = (data, { origin = ORIGIN, source = opener } = {}) =>
    win.dispatchEvent(Object.assign(new win.Event('message'), { data, origin, source }));
  return { win, ow, posts, channels, opener, calls, message };
}

const strip = ({ messageId, ...rest }) => rest;

test('the process id comes from the page, else the query', () => {
  const cases = [['?process_id=q', ' b ', 'b'], ['?process_id=%20q%20', '', 'q'], ['', '', '']];
  for (const [query, bodyId, want] of cases) {
    const dom = new JSDOM(`<!doctype html><body data-process-id="${bodyId}"></body>`, { url: `${ORIGIN}/overview-window${query}` });
    assert.equal(windowProcessId(dom.window), want, JSON.stringify([query, bodyId]));
  }
});

test('on load the viewer is built on the canvas and "overview:ready" goes to the channel and the opener', () => {
  const { win, posts, channels, calls } = overviewPage();
  assert.deepEqual(calls, [['init', 'overview-canvas']]);
  assert.equal(channels[0].name, 'spindrake-overview-p-1');
  assert.deepEqual(posts.map((p) => [p.via, strip(p.msg)]), [
    ['channel', { processId: 'p-1', type: 'overview:ready' }],
    ['opener', { processId: 'p-1', type: 'overview:ready' }],
  ]);
  assert.equal(posts[1].origin, ORIGIN);
  assert.equal(win.Spindrake.state.processId(), 'p-1');
});

test('messages from another origin, another window or for another session are ignored', async () => {
  const { ow, calls, message, channels } = overviewPage();
  const sync = { type: 'overview:sync', processId: 'p-1', solids: [{ id: 'x' }] };
  message(sync, { origin: 'http://evil.example' });
  message(sync, { source: { postMessage() {} } });
  message({ ...sync, processId: 'p-2' });
  channels[0].onmessage({ data: { ...sync, processId: 'p-2' } });
  await ow.idle();
  assert.deepEqual(calls.filter((c) => c[0] !== 'init'), []);
  message(sync);
  await ow.idle();
  assert.equal(calls.filter((c) => c[0] === 'apply').length, 1);
});

test('sync, highlight and hover are applied one at a time in arrival order', async () => {
  const first = deferred();
  const events = [];
  const viewer = {
    init() {},
    apply: async (snap) => {
      events.push(`start ${snap.cadUrl} ${snap.selectedIndex} ${snap.activeSolidId}`);
      if (events.length === 1) await first.promise;
      events.push('end');
    },
    hover: (v) => events.push(`hover ${v}`),
    resetCamera() {},
  };
  const { ow, message, channels } = overviewPage({ viewer });
  const solids = [{ id: 'a' }, { id: 'b' }];
  message({ type: 'overview:sync', processId: 'p-1', solids, selectedIndex: 0, activeSolidId: 'a', packParts: [] });
  channels[0].onmessage({ data: { type: 'overview:highlight', processId: 'p-1', selectedIndex: 1, activeSolidId: 'b' } });
  message({ type: 'overview:hover', processId: 'p-1', solidIdOrIndex: 'a' });
  message({ type: 'overview:sync', processId: 'p-1', cadUrl: '/process/p-1/cad?v=2', solids, selectedIndex: 0 });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(events, ['start /process/p-1/cad 0 a'], 'nothing else starts while the first sync runs');
  first.resolve();
  await ow.idle();
  assert.deepEqual(events, [
    'start /process/p-1/cad 0 a', 'end',
    'start /process/p-1/cad 1 b', 'end',
    'hover a',
    'start /process/p-1/cad?v=2 0 null', 'end',
  ]);
  assert.deepEqual(ow.snapshot().solids, solids, 'a highlight keeps the solids of the sync');
});

test('a failed load shows its message in the overlay', async () => {
  const viewer = { init() {}, apply: async () => { throw new Error('HTTP 404'); }, hover() {}, resetCamera() {} };
  const { win, ow, message } = overviewPage({ viewer });
  message({ type: 'overview:sync', processId: 'p-1', solids: [] });
  await ow.idle();
  const overlay = win.document.getElementById('overview-preview-overlay');
  assert.equal(overlay.textContent, 'Failed to load: HTTP 404');
  assert.equal(overlay.hidden, false);
  assert.equal(win.SpindrakeErrors.records.length, 1);
});

test('a click on a solid sends its id and index; closing the window says so once and closes the channel', async () => {
  const { win, ow, posts, message, channels, calls } = overviewPage();
  message({ type: 'overview:sync', processId: 'p-1', solids: [{ id: 'a' }, { id: 'b' }] });
  await ow.idle();
  posts.length = 0;
  const inspect = win.Spindrake.state.get('overviewWindowInspect');
  inspect('b');
  inspect(0);
  inspect('nope');
  assert.deepEqual(posts.filter((p) => p.via === 'opener').map((p) => strip(p.msg)), [
    { processId: 'p-1', type: 'overview:select-solid', solidId: 'b', solidIndex: 1 },
    { processId: 'p-1', type: 'overview:select-solid', solidId: 'a', solidIndex: 0 },
  ]);
  win.Spindrake.actions.call('overviewResetCamera', 'side');
  assert.deepEqual(calls.at(-1), ['camera', 'side']);
  posts.length = 0;
  win.dispatchEvent(new win.Event('pagehide'));
  ow.close();
  assert.deepEqual(posts.map((p) => strip(p.msg).type), ['overview:closed', 'overview:closed']);
  assert.equal(channels.at(-1).closed, true);
});
