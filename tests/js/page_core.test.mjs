// The page core in a jsdom page: the session state read from the workspace
// (one id, a new workspace a new session), the
// action dispatcher's attribute grammar, and the error hook's places for a
// refusal, a lost connection and a session that cannot be opened.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { coreSource, recordingErrors } from './helpers.mjs';

function page(body = '') {
  const dom = new JSDOM(`<!doctype html><body>${body}</body>`, { url: 'http://127.0.0.1:3000/', runScripts: 'outside-only' });
  const win = dom.window;
  win.SpindrakeErrors = recordingErrors();
  win.eval(coreSource);
  return { win, doc: win.document, core: win.Spindrake };
}

const workspace = (id, solids) => `<main id="workspace" data-process-id="${id}" data-units="in">
  <script type="application/json" id="all-solids-data">${JSON.stringify(solids)}</script>
  <script type="application/json" id="session-page-data">{"selected_solid_index": 1}</script></main>`;

test('the session state: one id, on no window name, read again when the workspace changes', () => {
  const { win, doc, core } = page(workspace('p1', [{ id: 's1' }, { id: 's2' }]));
  assert.equal(core.state.processId(), 'p1');
  assert.deepEqual(Object.getOwnPropertyNames(win).filter((k) => /^__[a-z]/i.test(k)), [], 'no window.__ value');
  assert.equal(core.state.get('sessionCfg').processId, 'p1');
  assert.equal(core.state.get('activeSolidId'), 's2');
  assert.equal(doc.body.getAttribute('data-units'), 'in');
  core.state.get('sessionSolids')[1].name = 'kept';
  assert.equal(core.state.get('sessionSolids')[1].name, 'kept', 'the solids are one list, not a copy per read');

  // A page value that is not the session's stays across workspaces.
  core.state.set('activeCenterTab', 'pack');
  doc.getElementById('workspace').outerHTML = workspace('p2', [{ id: 't1' }]);
  assert.equal(core.state.processId(), 'p2');
  assert.equal(core.state.get('activeSolidId'), 't1');
  assert.equal(core.state.get('activeCenterTab'), 'pack');
});

test('the active solid\'s features come from its own block into the one list', () => {
  const active = { id: 's2', name: 'Rail', features: [{ id: 'f1' }], cut_preview: [{ feature_id: 'f1' }] };
  const { core } = page(`<main id="workspace" data-process-id="p1">
    <script type="application/json" id="all-solids-data">[{"id":"s1","features":[]},{"id":"s2","name":"Rail"}]</script>
    <script type="application/json" id="active-solid-data">${JSON.stringify(active)}</script>
    <script type="application/json" id="session-page-data">{"selected_solid_index": 1}</script></main>`);
  const solids = core.state.get('sessionSolids');
  assert.equal(JSON.stringify(solids[1].features), JSON.stringify(active.features));
  assert.equal(JSON.stringify(solids[1].cut_preview), JSON.stringify(active.cut_preview));
  assert.equal(core.state.get('sessionCfg').activeSolid, solids[1], 'the active solid is the list entry itself');
  assert.equal(solids[0].features.length, 0);
});

test('actions: names, arguments and the walk from the control to the document', async (t) => {
  const { win, doc, core } = page(`
    <div data-action="outer" data-feature-id="f-outer">
      <table><tr data-feature-id="f1" data-action="select" data-action-mouseenter="enter" data-action-mouseleave="leave">
        <td><button id="b" data-action="first second" data-mode="zero_bevel">go</button></td>
        <td data-action="stopPropagation"><input id="box" type="checkbox" data-action-change="checked"></td>
        <td><span id="inner">x</span></td>
      </tr></table>
      <a id="link" href="#next" data-action="preventDefault">no navigation</a>
      <button id="ghost" data-action="noSuchAction">?</button>
    </div>`);
  const calls = [];
  core.actions.register('outer', (id) => calls.push(['outer', id]), ['featureId']);
  core.actions.register('select', (id) => calls.push(['select', id]), ['featureId']);
  core.actions.register('first', (id, mode) => calls.push(['first', id, mode]), ['featureId', 'mode']);
  core.actions.register('second', (el) => calls.push(['second', el.id]), ['@el']);
  core.actions.register('checked', (on, id) => calls.push(['checked', on, id]), ['@checked', 'featureId']);
  core.actions.register('enter', (id) => calls.push(['enter', id]), ['featureId']);
  core.actions.register('leave', (id) => calls.push(['leave', id]), ['featureId']);
  const click = (el) => el.dispatchEvent(new win.MouseEvent('click', { bubbles: true, cancelable: true }));

  await t.test('a click runs the actions of every element up to the document, innermost first', () => {
    calls.length = 0;
    click(doc.getElementById('b'));
    assert.deepEqual(calls, [['first', 'f1', 'zero_bevel'], ['second', 'b'], ['select', 'f1'], ['outer', 'f-outer']]);
  });
  await t.test('stopPropagation ends the walk; a change event reads its own attribute', () => {
    calls.length = 0;
    const box = doc.getElementById('box');
    box.checked = true;
    box.dispatchEvent(new win.Event('change', { bubbles: true }));
    click(box.parentNode);
    assert.deepEqual(calls, [['checked', true, 'f1']]);
  });
  await t.test('preventDefault cancels the event', () => {
    const ev = new win.MouseEvent('click', { bubbles: true, cancelable: true });
    doc.getElementById('link').dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, true);
  });
  await t.test('entering and leaving an element fire once, not for its children', () => {
    calls.length = 0;
    const row = doc.querySelector('tr');
    const inner = doc.getElementById('inner');
    inner.dispatchEvent(new win.MouseEvent('mouseover', { bubbles: true, relatedTarget: doc.body }));
    inner.dispatchEvent(new win.MouseEvent('mouseout', { bubbles: true, relatedTarget: doc.getElementById('b') }));
    doc.getElementById('b').dispatchEvent(new win.MouseEvent('mouseover', { bubbles: true, relatedTarget: inner }));
    row.dispatchEvent(new win.MouseEvent('mouseout', { bubbles: true, relatedTarget: doc.body }));
    assert.deepEqual(calls.filter((c) => c[0] === 'enter' || c[0] === 'leave'), [['enter', 'f1'], ['leave', 'f1']]);
  });
  await t.test('a missing action is reported, not skipped in silence', () => {
    win.SpindrakeErrors.records.length = 0;
    click(doc.getElementById('ghost'));
    assert.match(String(win.SpindrakeErrors.records[0].err), /no page action named noSuchAction/);
  });
  await t.test('exposed actions are window functions; a window wrapper of an action is kept', () => {
    core.actions.expose('select');
    win.select('w');
    assert.deepEqual(calls.at(-1), ['select', 'w']);
    const original = win.select;
    win.select = (id) => { calls.push(['hooked', id]); return original(id); };
    calls.length = 0;
    core.actions.call('select', 'c1');
    assert.deepEqual(calls, [['hooked', 'c1'], ['select', 'c1']]);
  });
});

test('the error hook: a refusal where the user acted, a lost connection, a session that cannot be opened', async (t) => {
  const { win, doc, core } = page(`
    <section class="upload-box" data-error-scope><p class="action-error" hidden></p>
      <form id="upload"><button id="send">Upload</button></form></section>
    <dialog id="d" open><form id="inner-form"><input id="field"></form></dialog>
    <div id="center-pane"></div>`);
  const hook = core.errorHook;
  await t.test('the slot of the closest scope that has one; a dialog gets its own', () => {
    hook.show(doc.getElementById('send'), 'Unsupported file extension: .stl');
    const slot = doc.querySelector('.upload-box > .action-error');
    assert.equal(slot.hidden, false);
    assert.equal(slot.textContent, 'Unsupported file extension: .stl');
    hook.clear(doc.getElementById('send'));
    assert.equal(slot.hidden, true);
    const made = hook.show(doc.getElementById('field'), 'too long');
    assert.ok(doc.getElementById('inner-form').contains(made), 'made in the form inside the dialog');
  });
  await t.test('fetch: a refusal rejects with the server\'s message; a lost connection shows the banner', async () => {
    const replies = [
      () => Promise.resolve(new win.Response(JSON.stringify({ error: 'solid not found' }), { status: 404, headers: { 'Content-Type': 'application/json' } })),
      () => Promise.reject(new TypeError('Failed to fetch')),
      () => Promise.resolve(new win.Response('ok', { status: 200 })),
    ];
    win.fetch = () => replies.shift()();
    if (!win.Response) win.Response = globalThis.Response;
    const at = doc.getElementById('send');
    await assert.rejects(hook.request('/x', {}, { at, prefix: 'Not saved: ' }), (err) => err.refused === true && err.status === 404 && err.message === 'solid not found');
    assert.equal(doc.querySelector('.upload-box > .action-error').textContent, 'Not saved: solid not found');
    await assert.rejects(hook.request('/x', {}, { at }));
    assert.equal(doc.getElementById('connection-lost-banner').hidden, false);
    await hook.request('/x', {}, { at });
    assert.equal(doc.getElementById('connection-lost-banner').hidden, true, 'an answer hides the banner');
    assert.equal(doc.querySelector('.upload-box > .action-error').hidden, true, 'and the refusal');
  });
  await t.test('a session that cannot be opened: its message and a way back', () => {
    hook.sessionUnavailable('This session is no longer open in the CAM engine and could not be reopened.');
    const panel = doc.getElementById('session-unavailable');
    assert.match(panel.textContent, /could not be reopened/);
    assert.equal(panel.querySelector('a').getAttribute('href'), '/');
    hook.sessionUnavailable('<img src=x onerror=alert(1)>');
    assert.equal(doc.querySelectorAll('#session-unavailable').length, 1);
    assert.equal(panel.querySelectorAll('img').length, 0, 'the message stays text');
  });
});

// A dialog fetched when first opened: a refusal is told at the control and
// goes once the dialog comes; it comes once, wired, with its event.
test('dialogs: fetched once when first opened, a refusal told at the control until then', async () => {
  const { win, doc, core } = page('<nav><button id="open">Machines</button></nav>');
  const asked = [];
  let refuse = true;
  win.fetch = async (url) => {
    asked.push(url);
    return refuse
      ? { ok: false, status: 503, headers: { get: () => 'text/plain' }, text: async () => 'The dialog is unavailable' }
      : { ok: true, status: 200, headers: { get: () => 'text/html' }, text: async () => '<dialog id="m-dialog"><p>profiles</p></dialog>' };
  };
  const loaded = [];
  doc.addEventListener('spindrake:dialog-loaded', (e) => loaded.push(e.detail.name));
  const at = doc.getElementById('open');
  await assert.rejects(core.dialogs.load('machines', 'm-dialog', at), /The dialog is unavailable/);
  const told = doc.querySelector('.action-error');
  assert.equal(told.textContent, 'The dialog is unavailable');
  refuse = false;
  const el = await core.dialogs.load('machines', 'm-dialog', at);
  assert.equal(el, doc.getElementById('m-dialog'));
  assert.equal(el.parentNode, doc.body);
  assert.equal(told.hidden, true);
  assert.deepEqual(loaded, ['machines']);
  assert.equal(await core.dialogs.load('machines', 'm-dialog', at), el);
  assert.deepEqual(asked, ['/dialogs/machines', '/dialogs/machines']);
});
