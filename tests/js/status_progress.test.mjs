// The analysis status script in a jsdom page: what the stream's events show,
// when the session page or one status poll is asked for, and which status
// workspaces it follows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { repoRoot, coreSource } from './helpers.mjs';

const source = fs.readFileSync(path.join(repoRoot, 'static/js/status-progress.js'), 'utf8');

const fields = ['left-spinner', 'badge', 'sub-badge', 'spinner', 'title', 'sub-line', 'progress-stage', 'progress-pct', 'detail', 'terminal-line']
  .map((f) => `<span data-status-field="${f}"></span>`).join('');
const workspace = (status, extra = '') => `<main id="workspace" class="workspace status-workspace" data-process-id="p 1" data-status="${status}" ${extra}>
  <div data-status-field="overlay">${fields}<div data-status-field="progress-bar" style="width: 5%"></div></div></main>`;

async function page(status, extra) {
  const dom = new JSDOM(`<!doctype html><body>${workspace(status, extra)}</body>`, { url: 'http://127.0.0.1:3000/upload', runScripts: 'outside-only' });
  const win = dom.window;
  const sources = [];
  win.EventSource = class {
    static CLOSED = 2;
    constructor(url) { this.url = url; this.listeners = {}; this.readyState = 1; sources.push(this); }
    addEventListener(type, fn) { this.listeners[type] = fn; }
    close() { this.readyState = 2; this.closed = true; }
    emit(type, data) { this.listeners[type]({ data: data === undefined ? undefined : JSON.stringify(data) }); }
  };
  const swaps = [];
  win.htmx = { ajax: (method, url, opts) => { swaps.push([method, url, opts.target.id, opts.swap]); return Promise.resolve(); } };
  win.eval(coreSource);
  win.eval(source);
  if (win.document.readyState === 'loading') { await new Promise((r) => win.document.addEventListener('DOMContentLoaded', r)); }
  const field = (name) => win.document.querySelector(`[data-status-field="${name}"]`);
  return { win, sources, swaps, field };
}

test('progress shows percentage, stage and a description that says more; completion asks for the session page', async () => {
  const { win, sources, swaps, field } = await page('processing', 'data-one-shot="true" data-gcode-id="g 1"');
  assert.equal(win.location.pathname, '/process/p%201', 'the address names the session');
  assert.equal(sources.length, 1);
  assert.equal(sources[0].url, '/process/p%201/events');
  sources[0].emit('progress', { progress: 0.426, stage: 'Meshing', description: 'Building the mesh' });
  assert.deepEqual([field('progress-pct').textContent, field('progress-bar').style.width, field('progress-stage').textContent, field('sub-line').textContent],
    ['43%', '43%', 'Meshing', 'Building the mesh']);
  sources[0].emit('progress', { progress: 7, stage: 'Tracing', description: 'Tracing' });
  assert.deepEqual([field('progress-pct').textContent, field('progress-stage').textContent, field('sub-line').textContent],
    ['100%', 'Tracing', 'Building the mesh'], 'at most 100%; a description that repeats the stage is none');
  sources[0].emit('complete', { progress: 1 });
  assert.equal(sources[0].closed, true);
  assert.equal(field('overlay').hidden, true);
  assert.deepEqual(swaps, [['GET', '/process/p%201?one_shot=true&gcode_id=g%201', 'workspace', 'outerHTML']]);
  sources[0].emit('progress', { progress: 0.1 });
  assert.equal(field('progress-pct').textContent, '100%', 'nothing after the end');
});

test('a failure the stream reports is shown; a broken stream falls back to one status poll', async () => {
  const failed = await page('processing');
  failed.sources[0].emit('error', { error: 'no solid in the file' });
  assert.equal(failed.field('sub-line').textContent, 'Error: no solid in the file');
  assert.ok(failed.field('sub-line').classList.contains('status-error'));
  assert.deepEqual([failed.field('title').textContent, failed.field('badge').textContent, failed.field('terminal-line').textContent],
    ['Analysis Failed', 'Failed', 'Analysis Failed']);
  assert.equal(failed.field('spinner').hidden, true);
  assert.deepEqual(failed.swaps, []);

  const broken = await page('queued');
  broken.sources[0].emit('error');
  assert.deepEqual(broken.swaps, [], 'a connection that may come back is waited for');
  broken.sources[0].readyState = 2;
  broken.sources[0].emit('error');
  broken.sources[0].emit('error');
  assert.deepEqual(broken.swaps, [['GET', '/process/p%201/status', 'workspace', 'outerHTML']]);
});

test('failed and completed workspaces open no stream; a swapped-in workspace is followed once', async () => {
  assert.equal((await page('failed')).sources.length, 0);
  const done = await page('completed');
  assert.equal(done.sources.length, 0);
  assert.equal(done.win.location.pathname, '/upload', 'the completed page names itself when it loads');

  const { win, sources } = await page('failed');
  win.document.body.innerHTML = workspace('processing');
  win.document.dispatchEvent(new win.Event('htmx:load'));
  win.document.dispatchEvent(new win.Event('htmx:afterSettle'));
  assert.equal(sources.length, 1);
});
