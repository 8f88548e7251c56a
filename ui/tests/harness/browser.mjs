// Page tests in headless Debian chromium: one browser per test file, one fresh context per page.
//
//   const h = await startHarness();                 // in before()
//   const { page, backend } = await h.open({ clock: true, storage: {'mirvel.mode': 'proxy'} });
//   ...
//   await h.close();                                // in after()
//
// `backend` answers the page's commands (fake-backend.mjs); `h.api` is the API stand-in that the
// page's HTTP requests reach.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApiStandIn } from '../api-stand-in/server.mjs';
import { FakeBackend } from './fake-backend.mjs';
import { startPageServer } from './page-server.mjs';

const UI = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const API_HOST = process.env.MIRVEL_API_HOST || 'api.mirvel.one';
const BRIDGE = fileURLToPath(new URL('./bridge-stand-in.js', import.meta.url));

// A fixed local noon, so clock-driven tests never cross midnight by accident.
export const CLOCK_START = new Date('2026-03-02T12:00:00').getTime();

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function distDir() {
  const dir = process.env.MIRVEL_PAGE_DIST || join(UI, '..', 'dist');
  if (!existsSync(join(dir, 'index.html'))) {
    throw new Error(`no page build in ${dir}: run "npm --prefix ui run build" first`);
  }
  return dir;
}

const sessions = new WeakMap();

// The fake back end and the API stand-in a page of the harness talks to.
export function sessionOf(page) {
  const session = sessions.get(page);
  if (!session) throw new Error('not a page opened by the harness');
  return session;
}

export async function startHarness() {
  const server = await startPageServer({ distDir: distDir(), srcDir: join(UI, 'src') });
  const api = await startApiStandIn();
  const profileRoot = mkdtempSync(join(tmpdir(), 'mirvel-chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.MIRVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    env: { ...process.env, HOME: profileRoot, XDG_CONFIG_HOME: profileRoot, XDG_CACHE_HOME: profileRoot },
  });
  const contexts = [];
  const backends = [];

  // signedIn: the device holds a token the API stand-in accepts (its subscription is the stand-in's).
  async function open({ inApp = true, clock = false, storage = {}, path = '/', reducedMotion = 'no-preference', signedIn = false, permissions = [], resetApi = true, keepOthers = false, setup = undefined } = {}) {
    // Pages share the API stand-in: an older page still at work would mix its requests in. What
    // it keeps open on purpose (a held call, a hanging request) never ends and mixes nothing in.
    if (!keepOthers) {
      for (const old of contexts.splice(0)) await old.close().catch(() => {});
      for (const old of backends.splice(0)) await until(() => old.inFlight === old.heldOpen(api), { timeoutMs: 10000 }).catch(() => {});
    }
    if (resetApi) api.reset();
    const context = await browser.newContext({ viewport: { width: 736, height: 736 }, reducedMotion, locale: 'ru-RU', timezoneId: 'Europe/Moscow', permissions });
    contexts.push(context);
    const page = await context.newPage();
    const backend = new FakeBackend({ apiHost: API_HOST, apiOrigin: api.origin });
    backends.push(backend);
    backend.page = page;
    sessions.set(page, { backend, api });
    if (signedIn) backend.device.token = api.issueToken();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    if (inApp) {
      await page.exposeFunction('__mirvelHarness', (name, args) => backend.handle(name, args));
      await page.addInitScript({ path: BRIDGE });
    }
    if (Object.keys(storage).length > 0) {
      await page.addInitScript((items) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
      }, storage);
    }
    if (clock) {
      // Paused: time moves only when a test runs it forward. The installed clock runs until the
      // pause, so on a busy machine the pause must lie well ahead of the start.
      await page.clock.install({ time: CLOCK_START });
      await page.clock.pauseAt(CLOCK_START + 60000);
    }
    if (setup) await setup({ page, backend, api });
    await page.goto(server.origin + path);
    return { page, backend, context, errors };
  }

  async function close() {
    for (const context of contexts) await context.close().catch(() => {});
    await browser.close();
    await api.close();
    await server.close();
    rmSync(profileRoot, { recursive: true, force: true });
  }

  return { open, close, api, server, browser };
}

// One harness for the test file that calls it: started before its tests, closed after them.
export function useHarness() {
  const harness = {};
  before(async () => {
    Object.assign(harness, await startHarness());
  });
  after(async () => {
    await harness.close?.();
  });
  return harness;
}

// Waits on the Node side until cond() holds; real time, for answers that travel through the bridge.
export async function until(cond, { timeoutMs = 15000, what = 'condition' } = {}) {
  const start = Date.now();
  while (!(await cond())) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 10));
  }
}
