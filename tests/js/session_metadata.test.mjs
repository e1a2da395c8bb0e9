// The session page's metadata section in a jsdom page: what is collected
// from the fixed fields and the free rows, the request a save sends, the
// triggers, and the status texts of each kind of answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, recordingErrors, coreSource } from './helpers.mjs';

const source = fs.readFileSync(path.join(repoRoot, 'static/js/session-metadata.js'), 'utf8');
const plain = (v) => JSON.parse(JSON.stringify(v));

function row(key, val) {
  return `<div class="custom-metadata-row"><input class="metadata-custom-key" value="${key}">` +
    `<input class="metadata-custom-val" value="${val}"><button type="button" class="metadata-remove-btn">×</button></div>`;
}

function page({ fields = {}, rows = '', pathname = '/process/p1', workspaceId = 'p1', reply = { status: 200, body: '{}' } } = {}) {
  const field = (k) => `<input id="meta-input-${k}" data-meta-key="${k}" value="${fields[k] || ''}">`;
  const dom = new JSDOM(`<!doctype html><body><div id="workspace" data-process-id="${workspaceId}">
    <section id="session-metadata-section"><span id="metadata-status"></span>
      <button type="button" id="btn-add-metadata-field">+ Add</button>
      ${field('customer-id')}${field('customer-name')}${field('invoice-id')}
      <div id="custom-metadata-rows">${rows}</div>
      <button type="button" id="btn-save-metadata">Save Metadata</button></section></div></body>`,
  { url: `http://127.0.0.1:3000${pathname}`, runScripts: 'outside-only' });
  const win = dom.window;
  const calls = [];
  const toasts = [];
  win.fetch = async (url, init) => {
    calls.push({ url, init, body: JSON.parse(init.body) });
    return { ok: reply.status < 400, status: reply.status, text: async () => reply.body };
  };
  win.SpindrakeErrors = recordingErrors();
  win.showSavedToast = (m) => toasts.push(m);
  win.eval(coreSource);
  win.eval(source);
  const doc = win.document;
  const status = () => doc.getElementById('metadata-status').textContent;
  return { win, doc, calls, toasts, status };
}

test('collecting: non-empty fixed fields, every custom row with a key, all trimmed', () => {
  const { win } = page({
    fields: { 'customer-id': '  C-42 ', 'customer-name': '   ', 'invoice-id': 'INV-1' },
    rows: row(' po ', ' 77 ') + row('   ', 'dropped') + row('rush', '   '),
  });
  assert.deepEqual(plain(win.SpindrakeSessionMetadata.collect()), {
    'customer-id': 'C-42', 'invoice-id': 'INV-1', po: '77', rush: '',
  });
});

test('saving sends the whole map as a PUT asking for JSON, then says so', async () => {
  const { win, calls, toasts, status } = page({ fields: { 'customer-id': 'C-1' }, rows: row('po', '9') });
  assert.equal(await win.SpindrakeSessionMetadata.save(), true);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, '/process/p1/metadata');
  assert.equal(calls[0].init.method, 'PUT');
  assert.equal(calls[0].init.headers.Accept, 'application/json');
  assert.deepEqual(calls[0].body, { metadata: { 'customer-id': 'C-1', po: '9' } });
  assert.equal(status(), 'Saved');
  assert.deepEqual(toasts, ['Metadata saved']);
});

test('status texts of refusals and a missing session', async (t) => {
  const cases = [
    [{ status: 400, body: '{"error":"bad key"}' }, 'bad key'],
    [{ status: 400, body: 'Invalid metadata JSON: empty request body\n' }, 'Invalid metadata JSON: empty request body'],
    [{ status: 503, body: '' }, 'Save failed (HTTP 503)'],
  ];
  for (const [reply, want] of cases) {
    await t.test(want, async () => {
      const { win, toasts, status } = page({ reply });
      assert.equal(await win.SpindrakeSessionMetadata.save(), false);
      assert.equal(status(), want);
      assert.deepEqual(toasts, []);
    });
  }
  await t.test('no process id anywhere', async () => {
    const { win, calls, status } = page({ pathname: '/', workspaceId: '' });
    assert.equal(await win.SpindrakeSessionMetadata.save(), false);
    assert.equal(calls.length, 0);
    assert.equal(status(), 'Missing process ID');
  });
});

test('triggers: change, Enter without a second save, removing a row, the buttons', async () => {
  const { win, doc, calls } = page({ rows: row('po', '1') });
  const settle = () => new Promise((r) => setTimeout(r, 20));
  const fire = (el, type, init) => el.dispatchEvent(new win.Event(type, { bubbles: true, ...init }));

  fire(doc.getElementById('meta-input-customer-id'), 'change');
  await settle();
  assert.equal(calls.length, 1, 'a fixed field change saves');

  const id = doc.getElementById('meta-input-invoice-id');
  id.value = 'INV-9';
  id.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  fire(id, 'change');
  await settle();
  assert.equal(calls.length, 2, 'Enter saves once; its change does not save again');
  assert.equal(calls[1].body.metadata['invoice-id'], 'INV-9');

  doc.getElementById('btn-add-metadata-field').click();
  const rows = doc.querySelectorAll('.custom-metadata-row');
  assert.equal(rows.length, 2);
  assert.equal(doc.activeElement, rows[1].querySelector('.metadata-custom-key'), 'the new key has the focus');
  fire(rows[1].querySelector('.metadata-custom-val'), 'change');
  await settle();
  assert.equal(calls.length, 2, 'a row without a key does not save');

  rows[0].querySelector('.metadata-remove-btn').click();
  await settle();
  assert.equal(calls.length, 3, 'removing a row saves');
  assert.deepEqual(calls[2].body.metadata, { 'invoice-id': 'INV-9' });

  doc.getElementById('btn-save-metadata').click();
  await settle();
  assert.equal(calls.length, 4);
});
