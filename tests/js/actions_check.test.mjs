// Every control of every page names a function that exists: the actions of
// templates and scripts (data-action*, actions.call) are registered by a
// script, and the handlers that remain inline (on*=, hx-on) call functions a
// script puts on window. A control whose function is missing did nothing
// while every other test passed; this check reads the sources, so it sees
// every template and script, not only the ones a test happens to load.
//
// It also holds the line on the old page code: no template or script keeps
// an inline handler (on*= attributes, handler strings built in scripts,
// hx-on), a window.__ value or an inline script; what the page knows lives
// in the page core's state (static/js/page-core.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadScript, repoRoot, stubWindow } from './helpers.mjs';

// What is not a page function when called from a handler.
const NOT_PAGE_FUNCTIONS = new Set([
  'if', 'for', 'while', 'switch', 'return', 'function', 'typeof', 'new', 'catch', 'void', 'await',
  'confirm', 'alert', 'prompt', 'parseInt', 'parseFloat', 'Number', 'String', 'Boolean', 'isNaN', 'isFinite',
  'encodeURIComponent', 'decodeURIComponent', 'setTimeout', 'clearTimeout', 'requestAnimationFrame', 'fetch',
  // the browser's own window methods
  'close', 'print', 'open', 'focus', 'blur', 'scrollTo', 'scrollBy', 'postMessage', 'getComputedStyle', 'matchMedia',
]);

function walk(dir, ext) {
  const out = [];
  for (const e of fs.readdirSync(path.join(repoRoot, dir), { withFileTypes: true })) {
    const rel = path.posix.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(rel, ext));
    else if (e.name.endsWith(ext)) out.push(rel);
  }
  return out.sort();
}

const read = (rel) => fs.readFileSync(path.join(repoRoot, rel), 'utf8');
// Comments say what code does without being code: template comments, and
// whole-line or block comments of scripts.
const withoutTemplateComments = (html) => html.replace(/\{\{-?\s*\/\*[\s\S]*?\*\/\s*-?\}\}/g, '');
const withoutScriptComments = (js) => js.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
// The page's own scripts: not htmx, not the vendored libraries.
const scriptFiles = [...walk('static/js', '.js'), 'static/spin-drake-wasm.js'];
const templateFiles = walk('templates', '.html');

// Inline <script> bodies of a template that are code (not JSON data).
function inlineScripts(html) {
  const out = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/.test(m[1]) || /type\s*=\s*["']?(?:application\/(?:ld\+)?json|importmap)/i.test(m[1])) continue;
    if (m[2].trim() !== '') out.push(m[2]);
  }
  return out;
}

// Quoted attribute values of an attribute pattern, in markup or in markup a
// script builds in a string (where the quotes may be escaped).
function attrValues(text, namePattern) {
  const out = [];
  const re = new RegExp(`(?:^|[\\s'"\`])(${namePattern})\\s*=\\s*(\\\\?["'])([\\s\\S]*?)\\2`, 'g');
  for (const m of text.matchAll(re)) out.push({ attr: m[1], value: m[3] });
  return out;
}

// The global functions a piece of handler code calls.
function calledNames(code) {
  const bare = code
    .replace(/\{\{[\s\S]*?\}\}/g, 'x')
    .replace(/'(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*"|`(?:\\.|[^`\\])*`/g, "''")
    .replace(/&quot;[\s\S]*?&quot;|&#39;[\s\S]*?&#39;/g, "''");
  const names = new Set();
  for (const m of bare.matchAll(/(?<![.\w$])(?<!\bnew\s+)([A-Za-z_$][\w$]*)\s*\(/g)) {
    if (!NOT_PAGE_FUNCTIONS.has(m[1])) names.add(m[1]);
  }
  for (const m of bare.matchAll(/\bwindow\.([A-Za-z_$][\w$]*)\b(?!\s*=[^=])/g)) {
    if (!m[1].startsWith('__') && !NOT_PAGE_FUNCTIONS.has(m[1])) names.add(m[1]);
  }
  return names;
}

// Names a script registers as actions: literal actions.register('name', ...)
// calls, as page-core.js asks.
function registeredIn(source) {
  return [...source.matchAll(/\bregister\(\s*'([A-Za-z_$][\w$]*)'/g)].map((m) => m[1]);
}

// Names a script puts on window: window.x = / win.x = / W.x =, the names it
// exposes, a list or object of names it copies onto window, and the
// functions declared at the top level of a plain script.
function globalsIn(source) {
  const names = new Set();
  for (const m of source.matchAll(/\b(?:window|win|W|root)\.([A-Za-z_$][\w$]*)\s*=(?!=)/g)) names.add(m[1]);
  for (const m of source.matchAll(/\bexpose\(\s*(\[[^\]]*\]|'[^']*')/g)) {
    for (const n of m[1].matchAll(/'([A-Za-z_$][\w$]*)'/g)) names.add(n[1]);
  }
  // A list or object of names copied onto window in a loop:
  //   [...'a', 'b'].forEach(function (name) { win[name] = api[name]; })
  //   Object.keys(globals).forEach(function (name) { ...; win[name] = ...; })
  //   for (const [name, fn] of Object.entries(globals)) { W[name] = ...; }
  const loops = /(\[(?:\s*'[A-Za-z_$][\w$]*'\s*,?)+\]|\b[A-Za-z_$][\w$]*)\s*\)?\s*\.forEach\(function \((\w+)\)|for \(const \[(\w+), \w+\] of Object\.entries\((\w+)\)\)/g;
  for (const m of source.matchAll(loops)) {
    const loopVar = m[2] || m[3];
    const open = source.indexOf('{', m.index + m[0].length);
    const body = open < 0 ? '' : source.slice(open, matchingClose(source, open));
    if (!new RegExp(`\\b(?:win|window|W)\\[${loopVar}\\] =(?!=)`).test(body)) continue;
    const holder = m[4] || m[1];
    if (holder.startsWith('[')) {
      for (const n of holder.matchAll(/'([A-Za-z_$][\w$]*)'/g)) names.add(n[1]);
      continue;
    }
    const decl = source.match(new RegExp(`\\b(?:var|let|const) ${holder} = ([\\[{])`));
    if (!decl) continue;
    const at = decl.index + decl[0].length - 1;
    const list = source.slice(at, matchingClose(source, at));
    if (decl[1] === '[') {
      for (const n of list.matchAll(/'([A-Za-z_$][\w$]*)'/g)) names.add(n[1]);
    } else {
      for (const n of list.matchAll(/^\s*'?([A-Za-z_$][\w$]*)'?\s*:/gm)) names.add(n[1]);
    }
  }
  if (!/^\(function|^\s*\(\(?function|^;\(function|^\(\(\) =>/m.test(source.replace(/^\s*(?:\/\/.*|'use strict';)\n/gm, ''))) {
    for (const m of source.matchAll(/^function ([A-Za-z_$][\w$]*)\s*\(/gm)) names.add(m[1]);
  }
  return names;
}

function matchingClose(text, open) {
  const pair = { '[': ']', '{': '}' }[text[open]];
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === text[open]) depth++;
    else if (text[i] === pair && --depth === 0) return i + 1;
  }
  return text.length;
}

function collect() {
  const registered = new Set();
  const globals = new Set();
  const uses = []; // { file, kind, name }
  const counts = {};
  const count = (file, key, n) => {
    if (!n) return;
    counts[file] = counts[file] || {};
    counts[file][key] = (counts[file][key] || 0) + n;
  };

  const win = stubWindow();
  loadScript('js/page-core.js', win);
  const builtins = new Set(win.Spindrake.actions.names());
  const eventAttrs = new Set(Object.values(win.Spindrake.actions.EVENT_ATTRS));

  const codeSources = [];
  for (const file of scriptFiles) {
    const code = withoutScriptComments(read(file));
    codeSources.push({ file, code, markup: code });
  }
  for (const file of templateFiles) {
    const html = withoutTemplateComments(read(file));
    const scripts = inlineScripts(html).map(withoutScriptComments);
    count(file, 'inlineScript', scripts.reduce((n, s) => n + s.trim().split('\n').length, 0));
    for (const code of scripts) codeSources.push({ file, code, markup: '' });
    // Markup without its inline scripts, so a handler string in a script is
    // counted once, as markup.
    codeSources.push({ file, code: '', markup: html });
  }

  for (const { file, code, markup } of codeSources) {
    for (const n of registeredIn(code)) registered.add(n);
    for (const n of globalsIn(code)) globals.add(n);
    count(file, 'windowGlobals', (code.match(/\b(?:window|win|W|root|self|globalThis)(?:\(\))?\.__[A-Za-z]/g) || []).length);
    for (const m of code.matchAll(/\bactions\.call\(\s*'([A-Za-z_$][\w$]*)'/g)) uses.push({ file, kind: 'actions.call', name: m[1], action: true });
    for (const m of code.matchAll(/setAttribute\(\s*'(data-action(?:-[a-z]+)?)'\s*,\s*'([^']*)'/g)) {
      for (const n of m[2].trim().split(/\s+/)) uses.push({ file, kind: m[1], name: n, action: true });
    }
    for (const m of code.matchAll(/'(data-action(?:-[a-z]+)?)'\s*:\s*'([^']*)'/g)) {
      for (const n of m[2].trim().split(/\s+/)) uses.push({ file, kind: m[1], name: n, action: true });
    }
    // Handler code as a string: an attribute set on an element, a key of
    // the attributes an element is built with, or an on* property.
    const handlerStrings = /setAttribute\(\s*'(on[a-z]+)'\s*,\s*'((?:\\.|[^'\\])*)'|(?<![\w$.'"])(on[a-z]+)\s*:\s*'((?:\\.|[^'\\])*)'|\.(on[a-z]+)\s*=\s*'((?:\\.|[^'\\])*)'/g;
    for (const m of code.matchAll(handlerStrings)) {
      count(file, 'on', 1);
      for (const n of calledNames((m[2] ?? m[4] ?? m[6]).replace(/\\'/g, "'"))) uses.push({ file, kind: m[1] || m[3] || m[5], name: n });
    }
    if (!markup) continue;
    const text = markup.replace(/<script\b(?![^>]*\bsrc\s*=)[^>]*>[\s\S]*?<\/script>/gi, (s) => (file.endsWith('.js') ? s : ''));
    for (const { attr, value } of attrValues(text, 'data-action(?:-[a-z]+)?')) {
      if (!eventAttrs.has(attr)) uses.push({ file, kind: attr, name: `(no such event attribute ${attr})`, action: true });
      for (const n of value.trim().split(/\s+/).filter(Boolean)) {
        if (!/^\{\{/.test(n)) uses.push({ file, kind: attr, name: n, action: true });
      }
    }
    const handlers = attrValues(text, 'on[a-z]+').filter(({ attr }) => attr !== 'on');
    count(file, 'on', handlers.length);
    for (const { attr, value } of handlers) for (const n of calledNames(value)) uses.push({ file, kind: attr, name: n });
    const hxOn = attrValues(text, 'hx-on[:-][\\w:.-]*');
    count(file, 'hxOn', hxOn.length);
    for (const { attr, value } of hxOn) for (const n of calledNames(value)) uses.push({ file, kind: attr, name: n });
  }
  return { registered, globals, builtins, uses, counts };
}

test('every control names a function some script provides', () => {
  const { registered, globals, builtins, uses } = collect();
  const missing = [];
  for (const u of uses) {
    const ok = u.action ? registered.has(u.name) || builtins.has(u.name) : globals.has(u.name);
    if (!ok) missing.push(`${u.file}: ${u.kind} names ${u.name}${u.action ? ', which no script registers' : ', which no script puts on window'}`);
  }
  assert.deepEqual([...new Set(missing)], []);
  assert.ok(uses.some((u) => u.action), 'the check sees actions');
});

test('no page keeps inline handlers, window.__ values or inline scripts', () => {
  const { counts } = collect();
  const found = [];
  for (const [file, got] of Object.entries(counts)) {
    for (const [key, n] of Object.entries(got)) found.push(`${file}: ${n} ${key}`);
  }
  assert.deepEqual(found, []);
});
