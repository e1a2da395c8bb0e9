// Shared by the browser tests that drive the real application: starts the
// `spindrake` executable with the stand-in engine as its spawned engine, in
// a temporary HOME with its own XDG folders, and stops it again. Starting
// it a second time on the same home is what a user's restart looks like.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const examplesDir = path.join(repoRoot, 'examples');
export const appBin = process.env.SPINDRAKE_APP_BIN;
export const standinBin = process.env.SPINDRAKE_STANDIN_BIN;

// True when both executables are built and named by the environment.
export function appBuilt() {
  return Boolean(appBin && standinBin && fs.existsSync(appBin) && fs.existsSync(standinBin));
}

export async function waitFor(fn, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fn()) { return true; }
    await new Promise((r) => setTimeout(r, 50));
  }
  return fn();
}

// Resolves once the session page of `pid` stands in `page` (the progress
// view has gone) and its controls are wired: a click before that is lost.
export function sessionPageReady(page, pid, timeout = 60000) {
  return page.waitForFunction((id) => {
    const w = document.querySelector('.session-workspace[data-process-id]');
    return w && w.getAttribute('data-process-id') === id && !document.querySelector('.status-workspace') &&
      w.getAttribute('data-controls-ready') === 'true';
  }, pid, { timeout });
}

// A fresh home folder for one test file's application.
export function makeHome(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the application on a free port. `token` (optional) is the engine
// token the spawned stand-in is given, so a test can read the stand-in's
// call records through its control routes; `env` (optional) adds variables
// for the application and the stand-in it spawns. Resolves to
// { base, engineURL, output(), stop() }; `base` is undefined when the
// application did not come up within 30 s.
export async function startApp(home, { token, env: extra } = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !k.startsWith('VEXO_') && !k.startsWith('XDG_') && k !== 'PORT' && k !== 'HOME'));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), CI: 'true',
  });
  if (token) { env.VEXO_ENGINE_TOKEN = token; }
  Object.assign(env, extra || {});
  const child = spawn(appBin, ['-port', '0', '-no-browser', '-no-tray', '-spawn-engine', '-engine-bin', standinBin,
    '-examples-dir', examplesDir], { cwd: home, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let failed = false;
  child.on('error', (e) => { failed = true; err += `${e.message}\n`; });
  child.stdout.on('data', (c) => { out += c; });
  child.stderr.on('data', (c) => { err += c; });
  const listening = / Listening on: http:\/\/localhost:(\d+)\n/;
  await waitFor(() => listening.test(out) || failed || child.exitCode !== null, 30000);
  const m = out.match(listening);
  const engine = out.match(/ Connected to Vexo API: (http:\/\/127\.0\.0\.1:\d+)/);
  return {
    base: m ? `http://127.0.0.1:${m[1]}` : undefined,
    engineURL: engine ? engine[1] : undefined,
    output: () => out + err,
    // SIGTERM as a user's quit: the stand-in is the application's child and
    // ends with it.
    async stop() {
      if (failed || child.exitCode !== null || child.signalCode !== null) { return; }
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}
