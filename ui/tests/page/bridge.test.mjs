// The command wrappers inside the program (through the harness's bridge) and in the preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';

const h = useHarness();

test('inside the program every wrapper sends its command with exactly its argument keys', async () => {
  const { page, backend } = await h.open({ path: '/__blank' });
  const answers = await page.evaluate(async () => {
    const b = await import('/src/bridge.js');
    const saved = { enable: 1, server: 'x', bypass: 'y' };
    return {
      inApp: b.inApp,
      status: await b.status(),
      connect: await b.connect('vless://a@h:1#N', 'Финляндия', true, ['a.exe'], ['a.ru'], false),
      disconnect: await b.disconnect(),
      proxy: await b.setSystemProxy(10809),
      restore: await b.restoreSystemProxy(saved),
      service: await b.installService(),
      id: await b.deviceId(),
      token: await b.deviceToken(),
      remember: await b.rememberDevice('tok', null),
      autostart: await b.autostartEnabled(),
      setAutostart: await b.setAutostart(true),
      version: await b.appVersion(),
      download: await b.downloadUpdate('https://x/y.exe', 'a'.repeat(64), '0.2.0'),
      part: await b.downloadUpdatePart('https://x/a.exe', 'b'.repeat(64), 'a.exe'),
      install: await b.installUpdate('0.2.0', '/a', 'a', '/s', 's'),
      launch: await b.launchUpdate('/tmp/x.exe'),
      hide: await b.hideWindow(),
      ping: await b.pingNodes([['h', 1]]),
      processes: await b.listProcesses(),
      quit: await b.quitApp(),
    };
  });
  assert.equal(answers.inApp, true);
  assert.deepEqual(answers.status, { state: 'disconnected' });
  assert.deepEqual(answers.connect, { state: 'connected', node: 'N', proxy_port: 10809 });
  assert.equal(answers.restore, undefined, '"nothing" wrappers hand back nothing');
  assert.equal(answers.remember, undefined);
  assert.equal(answers.version, '0.1.20');
  assert.deepEqual(answers.ping, [{ address: 'h', port: 1, ms: 100 }]);

  const sent = Object.fromEntries(backend.calls.map((c) => [c.name, c.args]));
  assert.deepEqual(sent.vpn_status, {});
  assert.deepEqual(sent.vpn_connect, { subscription: 'vless://a@h:1#N', country: 'Финляндия', proxyOnly: true, bypassApps: ['a.exe'], sites: ['a.ru'], onlyListed: false });
  assert.deepEqual(sent.set_system_proxy, { port: 10809 });
  assert.deepEqual(sent.restore_system_proxy, { saved: { enable: 1, server: 'x', bypass: 'y' } });
  assert.deepEqual(sent.remember_device, { token: 'tok', email: null });
  assert.deepEqual(sent.set_autostart, { on: true });
  assert.deepEqual(sent.download_update, { url: 'https://x/y.exe', sha256: 'a'.repeat(64), version: '0.2.0' });
  assert.deepEqual(sent.download_update_part, { url: 'https://x/a.exe', sha256: 'b'.repeat(64), name: 'a.exe' });
  assert.deepEqual(sent.install_update, { version: '0.2.0', appPath: '/a', appSha256: 'a', servicePath: '/s', serviceSha256: 's' });
  assert.deepEqual(sent.launch_update, { path: '/tmp/x.exe' });
  assert.deepEqual(sent.ping_nodes, { targets: [['h', 1]] });
  for (const name of ['vpn_disconnect', 'install_service', 'device_id', 'device_token', 'autostart_enabled', 'app_version', 'hide_window', 'list_processes', 'quit_app']) {
    assert.deepEqual(sent[name], {}, name);
  }
});

test('a refusal reaches the caller as the bare text the command gave', async () => {
  const { page, backend } = await h.open({ path: '/__blank' });
  backend.refuseNext('set_autostart', 'не удалось изменить автозапуск (код 5)');
  const caught = await page.evaluate(async () => {
    const b = await import('/src/bridge.js');
    try {
      await b.setAutostart(true);
      return null;
    } catch (err) {
      return { type: typeof err, value: err };
    }
  });
  assert.deepEqual(caught, { type: 'string', value: 'не удалось изменить автозапуск (код 5)' });
});

test('logLine sanitises, does not wait, and a refused log call stays silent', async () => {
  const { page, backend, errors } = await h.open({ path: '/__blank' });
  backend.refuseNext('log_line', 'disk full');
  await page.evaluate(async () => {
    const b = await import('/src/bridge.js');
    const r1 = b.logLine('первая строка vless://secret@host:443?x=1 конец');
    const r2 = b.logLine('вторая ' + 'a'.repeat(64));
    return [r1, r2];
  });
  await until(() => backend.logs.length === 1, { what: 'the second log line' });
  assert.deepEqual(backend.logs, ['вторая <токен>']);
  assert.equal(backend.callsOf('log_line')[0].args.line, 'первая строка <ссылка> конец');
  assert.deepEqual(errors, []);
});

test('the close-request listener is registered once asked for and receives the event', async () => {
  const { page, backend } = await h.open({ path: '/__blank' });
  await page.evaluate(async () => {
    const b = await import('/src/bridge.js');
    window.__closes = [];
    await b.onCloseRequested((e) => window.__closes.push(e));
  });
  assert.equal(backend.listeners.get('mirvel://close-requested').length, 1);
  await backend.emit('mirvel://close-requested', null);
  const got = await page.evaluate(() => window.__closes);
  assert.deepEqual(got, [{ event: 'mirvel://close-requested', id: 1, payload: null }]);
});

test('in the preview the wrappers answer samples and the connect turns connected after 900 ms', async () => {
  const { page } = await h.open({ inApp: false, clock: true, path: '/__blank' });
  await page.evaluate(async () => {
    window.b = await import('/src/bridge.js');
  });
  const step = (fn) => page.evaluate(fn);
  assert.equal(await step(() => window.b.inApp), false);
  assert.deepEqual(await step(() => window.b.connect('', '', false, [], [], false)), { state: 'connecting' });
  await page.clock.runFor(899);
  assert.deepEqual(await step(() => window.b.status()), { state: 'connecting' });
  await page.clock.runFor(1);
  assert.deepEqual(await step(() => window.b.status()), { state: 'connected', node: 'Финляндия' });

  // A disconnect within the 900 ms cancels; a later connect restarts the timer.
  await step(() => window.b.connect('', '', false, [], [], false));
  await page.clock.runFor(500);
  await step(() => window.b.disconnect());
  await page.clock.runFor(100);
  await step(() => window.b.connect('', '', false, [], [], false));
  await page.clock.runFor(899);
  assert.deepEqual(await step(() => window.b.status()), { state: 'connecting' });
  await page.clock.runFor(1);
  assert.deepEqual(await step(() => window.b.status()), { state: 'connected', node: 'Финляндия' });
  await page.clock.runFor(5000);
  assert.deepEqual(await step(() => window.b.status()), { state: 'connected', node: 'Финляндия' });

  const samples = await step(async () => {
    const b = window.b;
    const refusal = async (fn) => {
      try {
        await fn();
        return null;
      } catch (err) {
        return { object: err instanceof Error, message: err.message };
      }
    };
    return {
      ping: (await b.pingNodes([['a', 1], ['b', 2], ['c', 3], ['d', 4], ['e', 5], ['f', 6]])).map((r) => r.ms),
      firstPing: (await b.pingNodes([['a', 1]]))[0],
      id: await b.deviceId(),
      token0: await b.deviceToken(),
      token1: (await b.rememberDevice('t', 'e@x'), await b.deviceToken()),
      autostart: (await b.setAutostart(true), await b.autostartEnabled()),
      version: await b.appVersion(),
      proxy: await b.setSystemProxy(10809),
      service: await refusal(() => b.installService()),
      updates: await Promise.all([
        refusal(() => b.downloadUpdate('u', 's', 'v')),
        refusal(() => b.downloadUpdatePart('u', 's', 'n')),
        refusal(() => b.installUpdate('v', 'a', 'b', 'c', 'd')),
        refusal(() => b.launchUpdate('p')),
      ]),
      processes: await b.listProcesses(),
      close: await b.onCloseRequested(() => {}),
      log: b.logLine('ничего'),
    };
  });
  assert.deepEqual(samples.ping, [42, 96, 180, 320, null, 42]);
  assert.deepEqual(samples.firstPing, { address: 'a', port: 1, ms: 42 });
  assert.equal(samples.id, 'browser-' + '0'.repeat(56));
  assert.equal(samples.id.length, 64);
  assert.equal(samples.token0, null);
  assert.equal(samples.token1, 't');
  assert.equal(samples.autostart, true);
  assert.equal(samples.version, '0.1.0-браузер');
  assert.deepEqual(samples.proxy, { enable: 0, server: '', bypass: '' });
  assert.deepEqual(samples.service, { object: true, message: 'Служба ставится только из приложения' });
  for (const u of samples.updates) assert.deepEqual(u, { object: true, message: 'Обновление ставится только из приложения' });
  assert.deepEqual(samples.processes, []);
  const loadedEvent = await page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/shell/event.js')));
  assert.equal(loadedEvent, false, 'the preview never loads the event binding');
});

test('the start page runs under its content policy: no inline or foreign script runs', async () => {
  const { page } = await h.open();
  await page.waitForSelector('#app > *', { state: 'attached' });
  await page.evaluate((foreign) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
    window.__inline = false;
    const inline = document.createElement('script');
    inline.textContent = 'window.__inline = true';
    document.head.append(inline);
    const remote = document.createElement('script');
    remote.src = foreign;
    document.head.append(remote);
  }, h.api.origin + '/x.js');
  // Each refusal is reported as an event, the foreign script's only once its load is tried.
  await until(() => page.evaluate(() => window.__violations.length >= 2), { what: 'both scripts refused' });
  const outcome = await page.evaluate(() => ({ inline: window.__inline, violations: [...window.__violations].sort() }));
  assert.deepEqual(outcome, { inline: false, violations: ['script-src-elem', 'script-src-elem'] });
});

// Every page test's waits rest on this: answered() comes back once the page has taken each answer,
// and neither a call a test holds at a gate nor a request the API stand-in leaves hanging keeps it
// waiting; once released, their answers are waited for too.
test('the harness waits until the page has taken its answers, but for those held open on purpose', async () => {
  const { page, backend } = await h.open({ path: '/__blank', clock: true });
  h.api.script('GET /plans', { hang: true });
  const gate = backend.hold('install_service');
  backend.on('app_version', () => new Promise((ok) => setTimeout(() => ok('9.9.9'), 300)), 1);
  await page.evaluate(async () => {
    const b = await import('/src/bridge.js');
    const api = await import('/src/api.js');
    const controller = new AbortController();
    window.taken = {};
    window.abortPlans = () => controller.abort();
    b.installService().then(() => { window.taken.service = true; });
    api.fetchWithRetry(api.API_BASE + '/plans', { signal: controller.signal }).catch((err) => { window.taken.plans = err.name; });
    b.appVersion().then((v) => { window.taken.version = v; });
  });
  await answered(page);
  assert.deepEqual(await page.evaluate(() => window.taken), { version: '9.9.9' });
  assert.equal(h.api.requests('GET /plans').length, 1, 'the hanging request reached the stand-in');

  gate.release(null);
  await page.evaluate(() => window.abortPlans());
  await answered(page);
  assert.deepEqual(await page.evaluate(() => window.taken), { version: '9.9.9', service: true, plans: 'AbortError' });
  assert.equal(backend.heldOpen(h.api), 0, 'the cancelled request is no longer held open');
});
