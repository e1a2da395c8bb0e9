// The entire-model overview in a window of its own: it asks the session page
// for the overview state, draws it with the CAD viewer and sends clicks on a
// solid back to the page.
import {
  renderDualSessionViewers, syncPackColorsWithOverview, hoverSolid, unhoverSolid,
  initOverviewViewer, getGlobalOverviewViewer, webglAvailable, WEBGL_UNAVAILABLE,
} from './cad-viewer.js';

export const LOADING_TEXT = 'Fetching CAD...';
export const FAILED_PREFIX = 'Failed to load: ';

export function windowProcessId(win) {
  const body = win.document && win.document.body;
  const own = body && body.getAttribute ? (body.getAttribute('data-process-id') || '').trim() : '';
  if (own) {
    return own;
  }
  try {
    return (new URLSearchParams((win.location && win.location.search) || '').get('process_id') || '').trim();
  } catch {
    return '';
  }
}

function capture(win, err, action) {
  const e = win.SpindrakeErrors;
  if (e && typeof e.capture === 'function') {
    e.capture(err, { action, kind: 'caught_error' });
  } else if (win.console) {
    win.console.error(err);
  }
}

function setOverlay(win, text) {
  const el = win.document && win.document.getElementById('overview-preview-overlay');
  if (!el) {
    return;
  }
  el.hidden = text === null;
  if (text !== null) {
    el.textContent = text;
  }
}

function activeSolidOf(snap) {
  const byId = snap.solids.find((s) => s && present(snap.activeSolidId) && String(s.id) === String(snap.activeSolidId));
  return byId || snap.solids[snap.selectedIndex] || null;
}

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

// The window's viewer through the session page's viewer module: the same
// fetch-once, parse-once and matching rules, on this window's canvas.
export function sessionViewer(win) {
  return {
    init(canvas) {
      if (!webglAvailable(win.document)) {
        setOverlay(win, WEBGL_UNAVAILABLE);
        return null;
      }
      return initOverviewViewer(canvas);
    },
    async apply(snap) {
      // The viewer module reads the session from the page state.
      const state = win.Spindrake.state;
      state.set('sessionSolids', snap.solids);
      state.set('sessionCfg', { processId: snap.processId, cadUrl: snap.cadUrl });
      state.set('packParts', snap.packParts);
      const ok = await renderDualSessionViewers(activeSolidOf(snap), snap.selectedIndex, snap.cadUrl, {
        loadingText: LOADING_TEXT,
        parseErrorPrefix: FAILED_PREFIX,
      });
      if (ok && snap.packParts.length) {
        syncPackColorsWithOverview(snap.activeSolidId, snap.packParts);
      }
      return ok;
    },
    hover(solidIdOrIndex) {
      if (present(solidIdOrIndex)) {
        hoverSolid(solidIdOrIndex);
      } else {
        unhoverSolid();
      }
    },
    resetCamera(preset) {
      const v = getGlobalOverviewViewer();
      if (v) {
        v.resetCamera(preset);
      }
    },
  };
}

// options: viewer (init, apply, hover, resetCamera) and frame (the shared
// pop-out helpers; the page loads them as window.SpindrakePopoutFrame).
export function createOverviewWindow(win, options = {}) {
  const frame = options.frame || win.SpindrakePopoutFrame;
  const viewer = options.viewer || sessionViewer(win);
  const { state, actions } = win.Spindrake;
  const pid = windowProcessId(win);
  state.set('processId', pid);
  const empty = {
    processId: pid,
    cadUrl: '/process/' + encodeURIComponent(pid) + '/cad',
    solids: [],
    selectedIndex: 0,
    activeSolidId: null,
    packParts: [],
  };
  let snapshot = empty;
  let queue = Promise.resolve();
  let closed = false;

  const opener = () => (win.opener && !win.opener.closed ? win.opener : null);
  const messages = frame.messenger({
    channelName: () => 'spindrake-overview-' + pid,
    processId: () => pid,
    peer: opener,
    onMessage: handle,
    onError: (err, step) => capture(win, err, 'overviewWindow.' + step),
  });

  // Messages take effect one at a time, in the order they came.
  function enqueue(step) {
    queue = queue.then(step).catch((err) => {
      capture(win, err, 'overviewWindow.apply');
      setOverlay(win, FAILED_PREFIX + ((err && err.message) || err));
    });
    return queue;
  }

  // A sync replaces the whole state; a highlight changes only its own parts.
  function merge(data, keys, base) {
    const next = { ...base };
    for (const k of keys) {
      if (!(k in data)) {
        continue;
      }
      const v = data[k];
      if (k === 'solids' || k === 'packParts') {
        next[k] = Array.isArray(v) ? v : [];
      } else if (k === 'selectedIndex') {
        next[k] = Number.isInteger(v) && v >= 0 ? v : 0;
      } else if (k === 'cadUrl') {
        next[k] = typeof v === 'string' && v ? v : '/process/' + encodeURIComponent(pid) + '/cad';
      } else {
        next[k] = present(v) ? v : null;
      }
    }
    snapshot = next;
    return next;
  }

  function handle(data) {
    switch (data.type) {
      case 'overview:sync': {
        const snap = merge(data, ['cadUrl', 'solids', 'selectedIndex', 'activeSolidId', 'packParts'], empty);
        enqueue(() => viewer.apply(snap));
        break;
      }
      case 'overview:highlight': {
        const snap = merge(data, ['selectedIndex', 'activeSolidId', 'packParts'], snapshot);
        enqueue(() => viewer.apply(snap));
        break;
      }
      case 'overview:hover':
        enqueue(() => viewer.hover(data.solidIdOrIndex));
        break;
      default:
        break;
    }
  }

  // A click on a solid in this window's overview.
  function selectSolid(target) {
    let index = snapshot.solids.findIndex((s) => s && present(s.id) && String(s.id) === String(target));
    if (index < 0 && Number.isInteger(target) && target >= 0 && target < snapshot.solids.length) {
      index = target;
    }
    if (index < 0) {
      return;
    }
    const solid = snapshot.solids[index];
    messages.post({ type: 'overview:select-solid', solidId: solid && present(solid.id) ? solid.id : null, solidIndex: index });
  }

  function onMessage(e) {
    messages.receiveWindowMessage(e);
  }

  function close() {
    if (closed) {
      return;
    }
    closed = true;
    messages.post({ type: 'overview:closed' });
    messages.close();
    win.removeEventListener('message', onMessage);
  }

  function start() {
    // The viewer module sends a click on a solid here rather than to the page.
    state.set('overviewWindowInspect', selectSolid);
    actions.register('overviewResetCamera', (preset) => viewer.resetCamera(preset || 'iso'), ['view']);
    win.addEventListener('message', onMessage);
    win.addEventListener('pagehide', close);
    messages.ensureChannel();
    const canvas = win.document.getElementById('overview-canvas');
    try {
      if (canvas && viewer.init) {
        viewer.init(canvas);
      }
    } catch (err) {
      capture(win, err, 'overviewWindow.init');
    }
    messages.post({ type: 'overview:ready' });
  }

  return {
    processId: pid,
    start,
    close,
    selectSolid,
    receive: messages.receive,
    idle: () => queue,
    snapshot: () => snapshot,
  };
}

const W = typeof window !== 'undefined' ? window : null;
if (W && W.document && W.document.getElementById('overview-canvas')) {
  W.SpindrakeOverviewWindow = createOverviewWindow(W);
  W.SpindrakeOverviewWindow.start();
}
