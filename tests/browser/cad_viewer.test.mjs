// The CAD viewers in headless Chromium (software WebGL) on a test page with
// a stand-in inspectSolidFromPack: a fixture STEP of several solids loads,
// triangulates and matches its solids by origin although their order
// differs; a click on a solid in the overview reaches the stand-in with that
// solid; a 2D session (204) shows synthesised plates; replacing the canvases
// frees the old viewers; a failed load says so. Screenshots go to
// SPINDRAKE_TEST_OUTPUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './fixture_server.mjs';
import { settled } from './page_time.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const outDir = process.env.SPINDRAKE_TEST_OUTPUT || path.join(os.tmpdir(), 'cad_viewer');
const STEP = path.join(root, 'examples', 'headache-rack.step');

// Libraries as the build copies them into static/vendor (from node_modules).
const vendor = {
  'three.module.js': 'three/build/three.module.js',
  'three.core.js': 'three/build/three.core.js',
  'OrbitControls.js': 'three/examples/jsm/controls/OrbitControls.js',
  'occt-import-js.js': 'occt-import-js/dist/occt-import-js.js',
  'occt-import-js.wasm': 'occt-import-js/dist/occt-import-js.wasm',
};
const types = { '.js': 'text/javascript', '.wasm': 'application/wasm', '.html': 'text/html; charset=utf-8' };

let server;
let base;
let browser;
const cadRequests = [];

function serveFile(res, file) {
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
  });
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    if (p === '/favicon.ico') {
      res.writeHead(204);
      res.end();
    } else if (p === '/test/page') {
      serveFile(res, path.join(here, 'cad_viewer', 'page.html'));
    } else if (p.startsWith('/static/vendor/') && vendor[p.slice('/static/vendor/'.length)]) {
      serveFile(res, path.join(root, 'node_modules', vendor[p.slice('/static/vendor/'.length)]));
    } else if (p.startsWith('/static/js/') && !p.includes('..')) {
      serveFile(res, path.join(root, 'static', 'js', p.slice('/static/js/'.length)));
    } else if (p.endsWith('/cad')) {
      cadRequests.push(p);
      if (p === '/process/rack/cad') {
        serveFile(res, STEP);
      } else if (p === '/process/flat/cad') {
        res.writeHead(204, { 'Content-Length': '0' });
        res.end();
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('CAD model bytes not found in cache\n');
      }
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchChromium({ webgl: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((resolve) => server.close(resolve));
});

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 400 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${base}/test/page`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.cadViewerReady === true, null, { timeout: 15000 });
  return { context, page, problems };
}

// Pixels of the viewer's own picture that are not the background.
function drawnPixels(page, which) {
  return page.evaluate(async (w) => {
    const v = w === 'part' ? window.getGlobalCadViewer() : window.getGlobalOverviewViewer();
    const img = new Image();
    img.src = v.captureImage();
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - 0x0f) + Math.abs(d[i + 1] - 0x14) + Math.abs(d[i + 2] - 0x1c) > 24) n++;
    }
    return n;
  }, which);
}

test('a STEP assembly loads, matches its solids by origin and a click in the overview inspects that solid', async () => {
  const { context, page, problems } = await openPage();
  const setup = await page.evaluate(async () => {
    const res = await fetch('/process/rack/cad');
    const result = await window.parseStepBuffer(new Uint8Array(await res.arrayBuffer()), 'boxes-only');
    const boxes = window.cadViewerModule.occtMeshBoxes(result);
    // The session lists the solids in reverse order of the meshes, each
    // placed where its mesh lies.
    const solids = boxes.map((b, j) => ({
      id: `solid-${j}`,
      name: `Part ${j}`,
      stock: { profile: 'rect', od_x: 50, od_y: 50, origin: b.min.map((v, k) => (v + b.max[k]) / 2) },
    })).reverse();
    window.setSessionSolids(solids, solids[2]);
    const ok = await window.renderDualSessionViewers(null, 2, '/process/rack/cad');
    const S = window.cadViewerModule.viewerState();
    const ov = window.getGlobalOverviewViewer();
    const part = window.getGlobalCadViewer();
    return {
      ok,
      meshes: boxes.length,
      solidMeshes: S.match.solidMeshes,
      overviewMeshes: ov.meshes.length,
      triangles: ov.meshes.reduce((n, m) => n + m.geometry.index.count / 3, 0),
      partVisible: part.meshes.filter((m) => m.visible).map((m) => m.userData.meshIndex),
      overlay: document.getElementById('viewer-loading').hidden,
    };
  });
  assert.equal(setup.ok, true, JSON.stringify(problems));
  assert.equal(setup.meshes, 9);
  assert.equal(setup.overviewMeshes, 9);
  assert.ok(setup.triangles > 1000, `triangulated: ${setup.triangles} triangles`);
  assert.deepEqual(setup.solidMeshes, [[8], [7], [6], [5], [4], [3], [2], [1], [0]]);
  assert.deepEqual(setup.partVisible, [6], 'the part view shows the active solid alone');
  assert.equal(setup.overlay, true, 'the loading overlay is hidden');
  assert.deepEqual(cadRequests.filter((p) => p === '/process/rack/cad').length, 2, 'one fetch by the test, one by the viewers');

  // The model shows in both views.
  assert.ok(await drawnPixels(page, 'overview') > 2000);
  assert.ok(await drawnPixels(page, 'part') > 2000);
  await page.screenshot({ path: path.join(outDir, 'cad-viewer-step.png') });

  // Where mesh 4 (a bar of the rack, solid-4) shows on screen.
  const spot = await page.evaluate(() => {
    const ov = window.getGlobalOverviewViewer();
    const mesh = ov.meshes.find((m) => m.userData.meshIndex === 4);
    const c = new window.THREE.Box3().setFromObject(mesh).getCenter(new window.THREE.Vector3());
    const s = ov.toScreen(c);
    const hit = ov.pickMesh(s.x, s.y);
    return { x: s.x, y: s.y, hit: hit && hit.meshIndex };
  });
  assert.equal(spot.hit, 4, 'mesh 4 is in front at its centre');
  // A drag of 6 px is a camera move, not a click.
  await page.mouse.move(spot.x, spot.y);
  await page.mouse.down();
  await page.mouse.move(spot.x + 6, spot.y, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => window.inspected), []);
  await page.evaluate(() => window.getGlobalOverviewViewer().resetCamera('iso'));
  // The pick reads the camera as the last frame drew it.
  await settled(page);
  await page.mouse.click(spot.x, spot.y);
  assert.deepEqual(await page.evaluate(() => window.inspected), ['solid-4']);
  // Hovering colours the solid under the pointer.
  const hovered = await page.evaluate(() => window.getGlobalOverviewViewer().meshes.find((m) => m.userData.meshIndex === 4).material.color.getHex());
  assert.equal(hovered, 0x22ff55);

  // Switching solids renders again without fetching or parsing again.
  const again = await page.evaluate(async () => {
    const solids = JSON.parse(document.getElementById('all-solids-data').textContent);
    const ok = await window.renderDualSessionViewers(solids[0], 0, '/process/rack/cad');
    return { ok, visible: window.getGlobalCadViewer().meshes.filter((m) => m.visible).map((m) => m.userData.meshIndex) };
  });
  assert.deepEqual(again, { ok: true, visible: [8] });
  assert.equal(cadRequests.filter((p) => p === '/process/rack/cad').length, 2);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a 2D session shows plates of the stock thickness, and the old viewers are freed', async () => {
  const { context, page, problems } = await openPage();
  const first = await page.evaluate(async () => {
    const solids = [{ id: 'a', stock: { profile: 'rect', od_x: 50, od_y: 50 } }];
    window.setSessionSolids(solids, solids[0]);
    await window.renderDualSessionViewers(null, 0, '/process/rack/cad');
    window.oldViewers = [window.getGlobalOverviewViewer(), window.getGlobalCadViewer()];
    return window.oldViewers.map((v) => {
      v.renderNow();
      return v.renderer.info.memory.geometries;
    });
  });
  assert.ok(first.every((n) => n > 0));

  const flat = await page.evaluate(async () => {
    window.replaceCanvases();
    const solids = [
      { id: 'p1', stock: { profile: 'flat', length: 200, width: 80, thickness: 0.1 } },
      { id: 'p2', stock: { profile: 'flat', length: 120, od_x: 60 } },
    ];
    window.setSessionSolids(solids, solids[1]);
    const ok = await window.renderDualSessionViewers(null, 1, '/process/flat/cad');
    const part = window.getGlobalCadViewer();
    const ov = window.getGlobalOverviewViewer();
    const size = (m) => {
      const b = m.geometry.boundingBox;
      return [b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z].map((v) => Math.round(v * 1000) / 1000);
    };
    return {
      ok,
      part: part.meshes.map(size),
      overview: ov.meshes.map(size),
      fresh: !window.oldViewers.includes(part) && !window.oldViewers.includes(ov),
      freed: window.oldViewers.map((v) => ({
        destroyed: v.destroyed,
        geometries: v.renderer.info.memory.geometries,
        lost: v.renderer.getContext().isContextLost(),
      })),
    };
  });
  assert.equal(flat.ok, true);
  assert.deepEqual(flat.part, [[120, 60, 3.175]], 'unknown thickness: 3.175 mm');
  assert.deepEqual(flat.overview, [[200, 80, 0.4], [120, 60, 3.175]], 'never thinner than 0.4 mm');
  assert.equal(flat.fresh, true);
  assert.deepEqual(flat.freed, [
    { destroyed: true, geometries: 0, lost: true },
    { destroyed: true, geometries: 0, lost: true },
  ]);
  assert.ok(await drawnPixels(page, 'part') > 2000);
  await page.screenshot({ path: path.join(outDir, 'cad-viewer-flat.png') });

  const broken = await page.evaluate(async () => {
    const ok = await window.renderDualSessionViewers(null, 0, '/process/missing/cad');
    return { ok, text: document.getElementById('viewer-loading').textContent, hidden: document.getElementById('viewer-loading').hidden };
  });
  assert.deepEqual(broken, { ok: false, text: 'Failed to load: CAD model bytes not found in cache', hidden: false });
  assert.deepEqual(problems.filter((p) => !/404|not found in cache/.test(p)), []);
  await context.close();
});
