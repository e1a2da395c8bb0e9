// Shared by the browser tests: a fixture server that prints "listening PORT",
// or "listening PORT control PORT" when the test's questions go to a port of
// their own, and ends when its standard input closes; and the system Chromium.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export async function startFixtureServer(exe) {
  const child = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  let base;
  let control;
  for await (const chunk of child.stdout) {
    out += chunk;
    const m = out.match(/listening (\d+)(?: control (\d+))?\n/);
    if (m) {
      base = `http://127.0.0.1:${m[1]}`;
      control = m[2] ? `http://127.0.0.1:${m[2]}` : base;
      break;
    }
  }
  assert.ok(base, 'fixture server started');
  return {
    base,
    control,
    async stop() {
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}

// `webgl: true` gives the page software WebGL, for the 3D viewers.
export async function launchChromium({ webgl = false } = {}) {
  const gl = webgl ? ['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'] : [];
  const browser = await chromium.launch({
    executablePath: process.env.SPINDRAKE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', ...gl],
  });
  // On a loaded machine (two cores, software WebGL) a session page with its
  // viewers can take longer to load than Playwright's 30 s default.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultNavigationTimeout(90000);
    context.setDefaultTimeout(60000);
    return context;
  };
  return browser;
}

// Registers hooks that start the fixture server the environment variable
// `envName` names before a file's tests, and Chromium too unless `browser` is
// false, and end both after them; a browser a test puts in `browser` itself
// is closed as well. The returned object's `base`, `control` and `browser`
// are filled in before the tests run. `server` is what the missing-variable message calls it.
export function useFixtureServer(envName, { browser = true, webgl = false, server = 'the fixture server' } = {}) {
  const fx = { base: undefined, control: undefined, browser: undefined };
  let fixture;
  before(async () => {
    const exe = process.env[envName];
    assert.ok(exe, `${envName} names ${server}`);
    fixture = await startFixtureServer(exe);
    fx.base = fixture.base;
    fx.control = fixture.control;
    if (browser) fx.browser = await launchChromium({ webgl });
  });
  after(async () => {
    if (fx.browser) await fx.browser.close();
    if (fixture) await fixture.stop();
  });
  return fx;
}

// The last request the stand-in engine behind a session page fixture
// received for a method and path, or null when there was none.
export async function lastEngineRequest(base, method, enginePath) {
  const res = await fetch(`${base}/__test/last-request?method=${method}&path=${encodeURIComponent(enginePath)}`);
  return res.status === 200 ? res.json() : null;
}
