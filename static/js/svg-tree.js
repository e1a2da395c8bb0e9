// SpindrakeSvgTree: drawings described as plain trees of
// { tag, attrs, children, text }, built into the page with createElementNS
// and textContent only. Pure drawing code returns trees (easy to test under
// node); the page mounts them. Markup from elsewhere (the geometry module's
// plate previews) is read into a tree through a list of allowed elements
// and attributes, so no script, handler or link can ride along.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var MAX_NODES = 20000;
  var MAX_DEPTH = 32;

  var ALLOWED_TAGS = {
    svg: true, g: true, path: true, rect: true, circle: true, ellipse: true, line: true, polyline: true,
    polygon: true, text: true, tspan: true, title: true, defs: true, marker: true
  };
  var ALLOWED_ATTRS = {
    id: true, 'class': true, d: true, x: true, y: true, x1: true, y1: true, x2: true, y2: true, cx: true, cy: true,
    r: true, rx: true, ry: true, width: true, height: true, points: true, transform: true, fill: true,
    'fill-opacity': true, 'fill-rule': true, stroke: true, 'stroke-width': true, 'stroke-dasharray': true,
    'stroke-linecap': true, 'stroke-linejoin': true, 'stroke-opacity': true, opacity: true,
    'vector-effect': true, 'font-size': true, 'font-family': true, 'font-weight': true, 'text-anchor': true,
    'dominant-baseline': true, dx: true, dy: true, viewBox: true, viewbox: true, markerWidth: true,
    markerHeight: true, refX: true, refY: true, orient: true, 'data-dim': true
  };

  function h(tag, attrs, children) {
    var kids = [];
    (Array.isArray(children) ? children : children ? [children] : []).forEach(function (c) {
      if (c) { kids.push(c); }
    });
    return { tag: tag, attrs: attrs || {}, children: kids };
  }

  function t(tag, attrs, text) {
    var node = h(tag, attrs, null);
    node.text = text === undefined || text === null ? '' : String(text);
    return node;
  }

  function build(tree, doc) {
    var d = doc || win.document;
    var node = d.createElementNS(SVG_NS, tree.tag);
    var attrs = tree.attrs || {};
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v !== undefined && v !== null && v !== false) { node.setAttribute(k, String(v)); }
    });
    if (tree.text !== undefined) {
      node.textContent = tree.text;
    } else {
      (tree.children || []).forEach(function (c) { node.appendChild(build(c, d)); });
    }
    return node;
  }

  // Replaces the children of `parent` with the tree (or list of trees).
  function mount(parent, trees, doc) {
    if (!parent) { return; }
    while (parent.firstChild) { parent.removeChild(parent.firstChild); }
    (Array.isArray(trees) ? trees : [trees]).forEach(function (tree) {
      if (tree) { parent.appendChild(build(tree, doc)); }
    });
  }

  function fromElement(el, depth, budget) {
    var tag = String(el.localName || el.tagName || '').toLowerCase();
    if (!ALLOWED_TAGS[tag] || depth > MAX_DEPTH || budget.left-- <= 0) { return null; }
    var attrs = {};
    Array.prototype.forEach.call(el.attributes || [], function (a) {
      if (ALLOWED_ATTRS[a.name] && !/url\s*\(|javascript:/i.test(a.value)) { attrs[a.name] = a.value; }
    });
    if (tag === 'text' || tag === 'tspan' || tag === 'title') {
      var hasElements = Array.prototype.some.call(el.childNodes || [], function (n) { return n.nodeType === 1; });
      if (!hasElements) { return t(tag, attrs, el.textContent || ''); }
    }
    var kids = [];
    Array.prototype.forEach.call(el.childNodes || [], function (n) {
      if (n.nodeType !== 1) { return; }
      var c = fromElement(n, depth + 1, budget);
      if (c) { kids.push(c); }
    });
    return h(tag, attrs, kids);
  }

  // The root <svg> of outside markup as a tree; null when it does not parse.
  function fromMarkup(markup) {
    var Parser = win.DOMParser;
    if (typeof markup !== 'string' || !markup || typeof Parser !== 'function') { return null; }
    var parsed;
    try {
      parsed = new Parser().parseFromString(markup, 'image/svg+xml');
    } catch (err) {
      return null;
    }
    var root = parsed && parsed.documentElement;
    if (!root || String(root.localName).toLowerCase() !== 'svg' ||
        (parsed.getElementsByTagName && parsed.getElementsByTagName('parsererror').length)) {
      return null;
    }
    return fromElement(root, 0, { left: MAX_NODES });
  }

  // Depth-first visit of a tree, for drawing code and tests alike.
  function walk(tree, fn) {
    if (!tree) { return; }
    (Array.isArray(tree) ? tree : [tree]).forEach(function (node) {
      fn(node);
      walk(node.children || [], fn);
    });
  }

  function findAll(tree, pred) {
    var out = [];
    walk(tree, function (n) { if (pred(n)) { out.push(n); } });
    return out;
  }

  var api = { SVG_NS: SVG_NS, h: h, t: t, build: build, mount: mount, fromMarkup: fromMarkup, walk: walk, findAll: findAll };
  win.SpindrakeSvgTree = api;
  return api;
});
