// The G-code output window in a jsdom page: which messages it takes, what
// a sync does to the pane, and the actions it hands back to the main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { coreSource, repoRoot } from './helpers.mjs';

const frameSource = fs.readFileSync(path.join(repoRoot, 'static/js/popout-frame.js'), 'utf8');
const source = fs.readFileSync(path.join(repoRoot, 'static/js/gcode-window.js'), 'utf8');
const ORIGIN = 'http://127.0.0.1:3000';

function page({ query = '?process_id=p1', bodyId = '' } = {}) {
  const dom = new JSDOM(`<!doctype html><body data-process-id="${bodyId}">
    <div id="gcode-pane"><p>Waiting for G-Code from main workspace...</p></div></body>`,
  { url: `${ORIGIN}/gcode-window${query}`, runScripts: 'outside-only' });
  const win = dom.window;
  const sent = [];
  const channels = [];
  win.BroadcastChannel = class {
    constructor(name) { this.name = name; channels.push(this); }
    // Message ids only tell copies apart; they are left out of comparisons.
    postMessage(m) { const { messageId, ...rest } = JSON.parse(JSON.stringify(m)); sent.push(rest); }
    close() {}
  };
  win.eval(coreSource);
  win.eval(frameSource);
  win.eval(source);
  const pane = () => win.document.getElementById('gcode-pane');
  const message = (data, origin = ORIGIN) => win.dispatchEvent(new win.MessageEvent('message', { data, origin }));
  return { win, sent, channels, pane, message };
}

const SYNCED = '<div class="gcode-actions"><button id="btn-gcode-popout">p</button><button id="btn-gcode-window">w</button>' +
  '<button id="b" onclick="compileCurrentGCode()">Generate</button></div><pre id="code">G0 X1</pre>';

test('the channel is named for the session, which comes from the query, the page, or "default"', () => {
  const cases = [['?process_id=%20p1%20', 'x', 'p1'], ['', 'p2', 'p2'], ['', '', 'default']];
  for (const [query, bodyId, want] of cases) {
    const { channels, sent } = page({ query, bodyId });
    assert.equal(channels[0].name, 'spindrake:gcode:' + want);
    assert.deepEqual(sent[0], { processId: want, type: 'gcode:ready' });
  }
});

test('a sync of this origin and session replaces the pane, less its pop-out buttons', () => {
  const { pane, message } = page();
  message({ type: 'gcode:sync', processId: 'p1', html: SYNCED });
  assert.ok(pane().querySelector('#code'));
  assert.equal(pane().querySelector('#btn-gcode-popout'), null);
  assert.equal(pane().querySelector('#btn-gcode-window'), null);
});

test('messages from another origin or for another session are ignored', () => {
  const { pane, message, channels } = page();
  const before = pane().innerHTML;
  message({ type: 'gcode:sync', processId: 'p1', html: '<b id="evil">x</b>' }, 'http://evil.example');
  message({ type: 'gcode:sync', processId: 'other', html: '<b id="evil">x</b>' });
  channels[0].onmessage({ data: { type: 'gcode:sync', processId: 'other', html: '<b id="evil">x</b>' } });
  assert.equal(pane().innerHTML, before);
  channels[0].onmessage({ data: { type: 'gcode:sync', processId: 'p1', html: SYNCED } });
  assert.ok(pane().querySelector('#code'), 'the channel of this session is heard');
});

test('the pane\'s actions go back to the main window; stick switching stays here', () => {
  const { win, sent, pane, message } = page();
  message({ type: 'gcode:sync', processId: 'p1', html: SYNCED +
    '<button id="gcode-stick-btn-0" class="is-active"></button><button id="gcode-stick-btn-1"></button>' +
    '<div id="raw-gcode-stick-0"><pre>A</pre></div><div id="raw-gcode-stick-1" hidden><pre>B</pre></div>' });
  // The synced buttons call these page functions (inline handlers do not run here).
  win.compileCurrentGCode();
  win.switchCenterTab('nesting');
  win.focusKeepOutCollision();
  assert.deepEqual(sent.slice(1), [
    { processId: 'p1', type: 'gcode:action', action: 'compile' },
    { processId: 'p1', type: 'gcode:action', action: 'switchCenterTab', args: 'nesting' },
    { processId: 'p1', type: 'gcode:action', action: 'focusKeepOutCollision' },
  ]);
  win.showGCodeStick(1);
  const doc = win.document;
  assert.equal(doc.getElementById('raw-gcode-stick-0').hidden, true);
  assert.equal(doc.getElementById('raw-gcode-stick-1').hidden, false);
  assert.equal(doc.getElementById('gcode-stick-btn-1').classList.contains('is-active'), true);
  assert.equal(doc.getElementById('gcode-stick-btn-0').classList.contains('is-active'), false);
  win.dispatchEvent(new win.Event('pagehide'));
  assert.deepEqual(sent.at(-1), { processId: 'p1', type: 'gcode:closed' });
});
