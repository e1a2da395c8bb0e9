// The overview pop-outs of the session page in a jsdom page: the floating
// panel's rectangle rules, moving the preview box out and back, and the
// state the page feeds to a separate overview window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { loadScript, recordingErrors } from './helpers.mjs';

const ORIGIN = 'http://127.0.0.1:3000';
const KEY = 'spindrake.overviewPopoutRect';

function page({ width = 1280, height = 800, stored } = {}) {
  const dom = new JSDOM(`<!doctype html><body>
    <div id="workspace" data-process-id="p-1"><aside id="left">
      <div class="overview-canvas-box overview-preview-box" id="overview-preview-box"><canvas id="session-overview-viewer"></canvas></div>
      <div id="after-box"></div>
      <button id="btn-overview-popout"></button><button id="btn-overview-window"></button>
    </aside></div></body>`, { url: `${ORIGIN}/process/p-1`, pretendToBeVisual: true });
  const win = dom.window;
  Object.defineProperty(win, 'innerWidth', { value: width, configurable: true });
  Object.defineProperty(win, 'innerHeight', { value: height, configurable: true });
  if (stored !== undefined) win.localStorage.setItem(KEY, stored);
  const posts = [];
  const channels = [];
  win.BroadcastChannel = class {
    constructor(name) { this.name = name; this.closed = false; channels.push(this); }
    postMessage(m) { posts.push({ via: 'channel', name: this.name, msg: JSON.parse(JSON.stringify(m)) }); }
    close() { this.closed = true; }
  };
  const opened = [];
  win.open = (url, name, features) => {
    const w = {
      url, name, features, closed: false, focused: 0,
      postMessage(m, origin) { posts.push({ via: 'window', origin, msg: JSON.parse(JSON.stringify(m)) }); },
      focus() { this.focused += 1; },
      close() { this.closed = true; },
    };
    opened.push(w);
    return w;
  };
  const resizes = [];
  win.getGlobalOverviewViewer = () => ({ handleResize: () => resizes.push(Date.now()), resetCamera: () => {} });
  win.SpindrakeErrors = recordingErrors();
  const inspected = [];
  win.inspectSolidFromPack = (t) => inspected.push(t);
  loadScript('js/page-core.js', win);
  const state = win.Spindrake.state;
  state.set('sessionSolids', [{ id: 'a' }, { id: 'b' }]);
  state.set('currentSolidIndex', 1);
  state.set('activeSolidId', 'b');
  state.set('sessionCfg', { processId: 'p-1', cadUrl: '/process/p-1/cad' });
  const popout = loadScript('js/overview-popout.js', win);
  const message = (data, { origin = ORIGIN, source } = {}) =>
    win.dispatchEvent(Object.assign(new win.Event('message'), { data, origin, source }));
  return { win, popout, posts, channels, opened, resizes, inspected, message, byId: (id) => win.document.getElementById(id) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('floating panel rectangle', () => {
  test('default rectangle: 420 x 320 at min(340, W - w - 12), at least 12, top 56, clamped into the viewport', () => {
    const { popout } = page();
    const cases = [
      [{ width: 1280, height: 800 }, { left: 340, top: 56, width: 420, height: 320 }],
      [{ width: 700, height: 500 }, { left: 268, top: 56, width: 420, height: 320 }],
      [{ width: 500, height: 400 }, { left: 68, top: 56, width: 420, height: 320 }],
      [{ width: 430, height: 300 }, { left: 10, top: 0, width: 420, height: 300 }],
      [{ width: 200, height: 150 }, { left: 0, top: 0, width: 200, height: 150 }],
    ];
    for (const [vp, want] of cases) {
      assert.deepEqual(popout.getDefaultPopoutRect(vp), want, JSON.stringify(vp));
    }
  });

  test('a viewport of unknown size counts as 1280 x 800', () => {
    const { popout } = page({ width: 0, height: NaN });
    assert.deepEqual(popout.getDefaultPopoutRect(), { left: 340, top: 56, width: 420, height: 320 });
    assert.deepEqual(popout.clampPopoutRect({ left: 5000, top: 5000, width: 300, height: 300 }), { left: 980, top: 500, width: 300, height: 300 });
  });

  test('clamping: minimum 260 x 200 (or the viewport), inside the viewport; a resize keeps the top-left corner', () => {
    const { popout } = page();
    const vp = { width: 1280, height: 800 };
    const cases = [
      [{ left: 100, top: 100, width: 10, height: 10 }, vp, undefined, { left: 100, top: 100, width: 260, height: 200 }],
      [{ left: -50, top: 900, width: 5000, height: 5000 }, vp, undefined, { left: 0, top: 0, width: 1280, height: 800 }],
      [{ left: 1200, top: 700, width: 400, height: 300 }, vp, undefined, { left: 880, top: 500, width: 400, height: 300 }],
      [{ left: 'x', top: 10, width: 400 }, vp, undefined, { left: 340, top: 10, width: 400, height: 320 }],
      [{ left: 10, top: 10, width: 600, height: 500 }, { width: 240, height: 180 }, undefined, { left: 0, top: 0, width: 240, height: 180 }],
      [{ left: 100, top: 100, width: 2000, height: 2000 }, vp, { resizing: true }, { left: 100, top: 100, width: 1180, height: 700 }],
      [{ left: 300, top: 200, width: 50, height: 50 }, vp, { resizing: true }, { left: 300, top: 200, width: 260, height: 200 }],
      [{ left: 1200, top: 700, width: 900, height: 900 }, vp, { resizing: true }, { left: 1020, top: 600, width: 260, height: 200 }],
    ];
    for (const [rect, v, opts, want] of cases) {
      assert.deepEqual(popout.clampPopoutRect(rect, v, opts), want, JSON.stringify([rect, v, opts]));
    }
  });

  test('the stored rectangle is restored on the next opening; a broken one gives the default', () => {
    const { popout, byId } = page({ stored: JSON.stringify({ left: 30, top: 40, width: 500, height: 300 }) });
    assert.equal(popout.openOverviewPopout(), true);
    const panel = byId('overview-popout-window');
    assert.deepEqual([panel.style.left, panel.style.top, panel.style.width, panel.style.height], ['30px', '40px', '500px', '300px']);
    for (const raw of ['not json', '[1,2]', '"text"', 'null']) {
      assert.deepEqual(page({ stored: raw }).popout.loadPopoutRect(), { left: 340, top: 56, width: 420, height: 320 }, raw);
    }
  });

  test('dragging the header moves the panel inside the viewport and stores where it was left', () => {
    const { win, popout, byId } = page();
    popout.openOverviewPopout();
    const header = byId('overview-popout-window').querySelector('.overview-popout-header');
    const pointer = (target, type, x, y) => target.dispatchEvent(Object.assign(new win.Event(type, { bubbles: true }), { button: 0, clientX: x, clientY: y }));
    pointer(header, 'pointerdown', 400, 60);
    pointer(win.document, 'pointermove', 2400, 70);
    pointer(win.document, 'pointerup', 2400, 70);
    assert.deepEqual(JSON.parse(win.localStorage.getItem(KEY)), { left: 860, top: 66, width: 420, height: 320 });
    const handle = byId('overview-popout-window').querySelector('.overview-popout-resize');
    pointer(handle, 'pointerdown', 100, 100);
    pointer(win.document, 'pointermove', -900, -900);
    pointer(win.document, 'pointerup', -900, -900);
    assert.deepEqual(JSON.parse(win.localStorage.getItem(KEY)), { left: 860, top: 66, width: 260, height: 200 }, 'a resize keeps the corner');
  });
});

describe('moving the preview box', () => {
  test('the box floats with a placeholder in its place and docks back before it; the viewer is resized each time', async () => {
    const { popout, byId, resizes } = page();
    assert.equal(popout.openOverviewPopout(), true);
    const box = byId('overview-preview-box');
    assert.equal(box.parentNode.id, 'overview-popout-body');
    assert.ok(box.classList.contains('is-popped-out'));
    const ph = byId('overview-popout-placeholder');
    assert.equal(ph.nextElementSibling.id, 'after-box');
    assert.equal(byId('btn-overview-popout').getAttribute('aria-pressed'), 'true');
    assert.ok(resizes.length >= 1, 'resized at once');
    await sleep(300);
    assert.ok(resizes.length >= 4, `resized on the next frame and after 80 and 200 ms (${resizes.length})`);

    assert.equal(popout.closeOverviewPopout(), true);
    assert.equal(box.parentNode.id, 'left');
    assert.equal(box.nextElementSibling.id, 'after-box');
    assert.equal(byId('overview-popout-placeholder'), null);
    assert.equal(byId('overview-popout-window'), null);
    assert.ok(!box.classList.contains('is-popped-out'));
  });

  test('an htmx swap of the workspace closes the floating panel and the separate window; other swaps do not', async () => {
    const { win, popout, byId, opened } = page();
    const swap = (target) => win.document.dispatchEvent(new win.CustomEvent('htmx:beforeSwap', { detail: { target } }));
    popout.openOverviewPopout();
    swap(byId('after-box'));
    assert.equal(popout.isOverviewPopoutOpen(), true);
    swap(byId('workspace'));
    assert.equal(popout.isOverviewPopoutOpen(), false);
    assert.equal(byId('overview-preview-box').parentNode.id, 'left');
    await popout.openOverviewExternalWindow();
    swap(win.document.body);
    assert.equal(opened[0].closed, true);
    assert.equal(popout.isOverviewExternalWindowOpen(), false);
  });

  test('picture-in-picture takes the box itself and gives it back when it closes', async () => {
    const { win, popout, byId, opened } = page();
    const pipDom = new JSDOM('<!doctype html><head></head><body></body>');
    const pip = pipDom.window;
    pip.close = () => pip.dispatchEvent(new pip.Event('pagehide'));
    let asked = null;
    win.documentPictureInPicture = { requestWindow: async (size) => { asked = size; return pip; } };
    assert.equal(await popout.openOverviewExternalWindow(), true);
    assert.deepEqual(asked, { width: 520, height: 400 });
    assert.equal(opened.length, 0, 'no window opened');
    assert.ok(pip.document.querySelector('#overview-popout-body > #overview-preview-box'));
    assert.ok(pip.document.getElementById('overview-popout-window').classList.contains('is-external-pip'));
    assert.equal(win.Spindrake.state.get('overviewPopoutWindow'), pip);
    pip.dispatchEvent(new pip.Event('pagehide'));
    assert.equal(byId('overview-preview-box').parentNode.id, 'left');
    assert.equal(win.Spindrake.state.get('overviewPopoutWindow'), null);
    assert.equal(popout.isOverviewExternalWindowOpen(), false);
  });
});

describe('feeding a separate window', () => {
  async function openWindow() {
    const p = page();
    assert.equal(await p.popout.openOverviewExternalWindow(), true);
    assert.equal(p.opened.length, 1);
    return { ...p, ext: p.opened[0] };
  }

  test('the window is opened on the overview page for this session, 520 x 400 and resizable', async () => {
    const { ext } = await openWindow();
    assert.equal(ext.url, '/overview-window?process_id=p-1');
    assert.equal(ext.name, 'spindrake-overview-p-1');
    assert.equal(ext.features, 'width=520,height=400,resizable=yes');
  });

  test('"overview:ready" from the window is answered with a full sync on the channel and to the window', async () => {
    const { win, ext, posts, message } = await openWindow();
    win.Spindrake.state.set('packParts', [{ solid_id: 'a', enabled: true }]);
    message({ type: 'overview:ready', processId: 'p-1' }, { source: ext });
    const want = {
      type: 'overview:sync', processId: 'p-1', cadUrl: '/process/p-1/cad', solids: [{ id: 'a' }, { id: 'b' }],
      selectedIndex: 1, activeSolidId: 'b', packParts: [{ solid_id: 'a', enabled: true }],
    };
    assert.deepEqual(posts.map((p) => p.via), ['channel', 'window']);
    for (const p of posts) {
      const { messageId, ...rest } = p.msg;
      assert.deepEqual(rest, want);
      assert.ok(messageId);
    }
    assert.equal(posts[0].name, 'spindrake-overview-p-1');
    assert.equal(posts[1].origin, ORIGIN);
  });

  test('messages from another origin, another window or for another session are ignored; one seen on both paths counts once', async () => {
    const { ext, posts, message, inspected, channels } = await openWindow();
    const select = { type: 'overview:select-solid', processId: 'p-1', solidId: 'a', solidIndex: 0 };
    message(select, { origin: 'http://evil.example', source: ext });
    message(select, { source: { postMessage() {} } });
    message({ ...select, processId: 'p-2' }, { source: ext });
    channels[0].onmessage({ data: { ...select, processId: 'p-2' } });
    assert.deepEqual(inspected, []);
    message({ ...select, messageId: 'w:1' }, { source: ext });
    channels[0].onmessage({ data: { ...select, messageId: 'w:1' } });
    assert.deepEqual(inspected, ['a']);
    channels[0].onmessage({ data: { type: 'overview:select-solid', processId: 'p-1', solidId: null, solidIndex: 1, messageId: 'w:2' } });
    assert.deepEqual(inspected, ['a', 1], 'without an id the index selects');
    assert.equal(posts.length, 0);
  });

  test('published changes: a new model is a sync, the same model a highlight; hover follows; after "overview:closed" nothing is sent', async () => {
    const { win, ext, posts, message } = await openWindow();
    const sync = win.SpindrakeOverviewSync;
    message({ type: 'overview:ready', processId: 'p-1' }, { source: ext });
    posts.length = 0;
    sync.publish({ processId: 'p-1', cadUrl: '/process/p-1/cad', selectedIndex: 0, activeSolidId: 'a', solids: win.Spindrake.state.get('sessionSolids'), packParts: [] });
    sync.hover('b');
    sync.hover(null);
    sync.publish({ cadUrl: '/process/p-1/cad?v=2', solids: [{ id: 'c' }] });
    const types = posts.filter((p) => p.via === 'window').map((p) => p.msg);
    assert.deepEqual(types.map((m) => m.type), ['overview:highlight', 'overview:hover', 'overview:hover', 'overview:sync']);
    assert.equal(types[0].selectedIndex, 0);
    assert.equal(types[0].activeSolidId, 'a');
    assert.equal(types[1].solidIdOrIndex, 'b');
    assert.equal(types[2].solidIdOrIndex, null);
    assert.deepEqual(types[3].solids, [{ id: 'c' }]);
    message({ type: 'overview:closed', processId: 'p-1' }, { source: ext });
    posts.length = 0;
    ext.closed = true;
    sync.publish({ selectedIndex: 1 });
    sync.hover('a');
    assert.deepEqual(posts, []);
  });

  test('an open window is focused and sent a fresh sync instead of a second one', async () => {
    const { popout, ext, posts, opened } = await openWindow();
    posts.length = 0;
    await popout.openOverviewExternalWindow();
    assert.equal(opened.length, 1);
    assert.equal(ext.focused, 1);
    assert.deepEqual(posts.map((p) => p.msg.type), ['overview:sync', 'overview:sync']);
  });
});
