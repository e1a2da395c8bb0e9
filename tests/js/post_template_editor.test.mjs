// The post-processor editor's text rules: the browser's file and id slug
// (export names, import ids, unique ids of new and cloned posts), header
// values, the identity rewrite of a cloned script, and the verification
// report that goes into the e-mail draft.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow } from './helpers.mjs';

function load() {
  const win = stubWindow();
  loadScript('js/machines-helpers.js', win);
  const editor = loadScript('js/post-template-editor.js', win);
  const verification = loadScript('js/machine-verification.js', win);
  return { editor, verification };
}

test('export names: the header id made a file-name slug, else the record id, else custom_post', () => {
  const { editor } = load();
  const cases = [
    ['post = { id = "my_post", name = "X" }', 'fallback', 'my_post.lua'],
    ['post = { id = "My Post!!" }', 'fallback', 'my_post.lua'],
    ['post = { id = "--a__b--" }', '', 'a__b.lua'],
    ['post = { id = "a-_b" }', '', 'a__b.lua'],
    ["post = { id = 'Ünïcode 5' }", '', 'n_code_5.lua'],
    ['post = { id = "../../etc/passwd" }', '', 'etc_passwd.lua'],
    ['post = { name = "no id" }', 'Saved-Post', 'saved_post.lua'],
    ['post = { id = "---" }', '', 'custom_post.lua'],
    ['', '', 'custom_post.lua'],
  ];
  for (const [source, fallback, want] of cases) assert.equal(editor.exportFileName(source, fallback), want, source);
});

test('import ids from file names', () => {
  const { editor } = load();
  const cases = [
    ['My Post.lua', 'my_post'],
    ['mach3 (copy).LUA', 'mach3_copy'],
    ['.lua', 'imported_post'],
    ['', 'imported_post'],
    ['%%%.lua', 'custom_post'],
  ];
  for (const [name, want] of cases) assert.equal(editor.importIdFromFileName(name), want, name);
});

test('header values by a simple key = "value" match', () => {
  const { editor } = load();
  const src = '-- id = "comment"\npost = {\n  name = "A \\"quoted\\" name",\n  id = \'single\',\n  file_extension = "tap",\n}\n';
  assert.equal(editor.headerValue(src, 'id'), 'single');
  assert.equal(editor.headerValue(src, 'file_extension'), 'tap');
  assert.equal(editor.headerValue(src, 'name'), 'A \\"quoted\\" name');
  assert.equal(editor.headerValue(src, 'base_dialect'), '');
  assert.equal(editor.headerValue('post = { post_id = "x" }', 'id'), '', 'a longer key is another key');
});

test('unique ids take the next free suffix', () => {
  const { editor } = load();
  assert.equal(editor.uniqueId('mach3_custom', ['mach3']), 'mach3_custom');
  assert.equal(editor.uniqueId('mach3_custom', ['mach3_custom', 'mach3_custom_2']), 'mach3_custom_3');
});

test('a cloned script gets its new id and name in its header', () => {
  const { editor } = load();
  const replaced = editor.withHeaderIdentity('post = {\n  id = "mach3",\n  name = "Mach3",\n  api_version = 1,\n}\nfunction on_footer(ctx) return {"M30"} end\n',
    'mach3_custom', 'Mach3 "Shop" (Custom)');
  assert.equal(editor.headerValue(replaced, 'id'), 'mach3_custom');
  assert.match(replaced, /name = "Mach3 \\"Shop\\" \(Custom\)"/);
  assert.match(replaced, /function on_footer/);
  assert.equal((replaced.match(/\bid = /g) || []).length, 1);
  const inserted = editor.withHeaderIdentity('local post = { api_version = 1 }', 'x_custom', 'X (Custom)');
  assert.equal(editor.headerValue(inserted, 'id'), 'x_custom');
  assert.equal(editor.headerValue(inserted, 'name'), 'X (Custom)');
  const fresh = editor.withHeaderIdentity('function on_footer(ctx) return {} end', 'y', 'Y');
  assert.match(fresh, /^-- Custom Spindrake Lua 5\.4 Post-Processor\npost = \{/);
  assert.match(fresh, /function on_footer/);
  // A new post's starter script names itself.
  const starter = editor.starterScript('my_custom_post_custom', 'My Custom Plasma Post');
  assert.equal(editor.headerValue(starter, 'id'), 'my_custom_post_custom');
  assert.equal(editor.headerValue(starter, 'base_dialect'), 'generic_g94');
  for (const hook of ['on_preamble', 'on_pierce', 'on_torch_off', 'on_footer']) assert.match(starter, new RegExp(`function ${hook}\\(ctx\\)`));
});

test('the verification report cuts long evidence and says so', () => {
  const { verification } = load();
  const machine = { id: 'mach_1', name: 'Shop table', advanced: { controllerDialect: 'mach3' } };
  const sent = { controller_software_version: 'Mach3 R3.043', test_cut_result: 'needs_tweak', tester_name: '',
    tester_email: 'a@b.c', notes: 'Pierce too low', media_reference: 'x'.repeat(1000) };
  const report = verification.composeReport(machine, sent, 'sub-1');
  assert.match(report, /Submission ID: sub-1/);
  assert.match(report, /Machine: Shop table \(mach_1\)/);
  assert.match(report, /Controller dialect: mach3/);
  assert.match(report, /Outcome: Needs Tweak/);
  assert.match(report, /Tester: not given <a@b\.c>/);
  assert.ok(report.includes('x'.repeat(900)) && !report.includes('x'.repeat(901)));
  assert.match(report, /cut to 900 of 1000 characters/);
  const short = verification.composeReport(machine, { ...sent, media_reference: null }, 'sub-2');
  assert.match(short, /Evidence:\nnone$/);
});
