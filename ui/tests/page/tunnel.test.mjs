// Connecting and disconnecting from home: the profiles, their order, the links, the system proxy
// of proxy-only mode, and the texts and log lines of every outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { Refusal } from '../harness/fake-backend.mjs';
import { profile, FI1_IP } from '../api-stand-in/defaults.mjs';
import { homeStatusText, waitText, answered, classOf, attrOf } from '../harness/page-helpers.mjs';

const h = useHarness();
const address = (name) => h.api.servers[name].address;

// A signed-in page with an active subscription, home drawn with the profiles loaded.
async function openHome(options = {}) {
  const opened = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', ...options });
  await waitText(opened.page, '#stage-rest .status', /.+/);
  await until(() => h.api.requests('GET /config').length === 1, { what: 'the first profile load' });
  await until(() => opened.backend.callsOf('ping_nodes').length === 1, { what: 'the country latencies' });
  await answered(opened.page);
  return opened;
}

// A signed-in page whose stored country is Germany; the stand-in's state as the test left it.
const openWithGermany = () => h.open({
  signedIn: true,
  clock: true,
  reducedMotion: 'reduce',
  resetApi: false,
  storage: { 'mirvel.country': JSON.stringify({ code: 'DE', name: 'Германия' }) },
});

const connectLogs = (backend) => backend.logs.filter((l) => !l.startsWith('канал'));

test('a connect orders the profiles by latency, puts the IP into its link and reports every step', async () => {
  const { page, backend } = await openHome({
    setup: ({ backend }) => {
      backend.latency.set(h.api.endpoint('fi1'), 120);
      backend.latency.set(h.api.endpoint('de1'), 80);
      backend.latency.set(h.api.endpoint('de2'), null);
    },
  });
  backend.logs.length = 0;
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  const [call] = backend.callsOf('vpn_connect');
  const p = h.api.state.profiles;
  const byId = Object.fromEntries(p.map((x) => [x.id, x.link]));
  assert.deepEqual(call.args, {
    subscription: [byId['de-1'], byId['fi-1'].replace(h.api.servers.fi1.address, FI1_IP), byId['fi-2'], byId['nl-1'], byId['de-2']].join('\n'),
    country: '',
    proxyOnly: false,
    bypassApps: [],
    sites: [],
    onlyListed: false,
  });
  assert.deepEqual(backend.callsOf('ping_nodes')[1].args.targets, ['fi1', 'de1', 'de2'].map((n) => [h.api.servers[n].address, h.api.servers[n].port]), 'hysteria and port-less links are not probed');
  assert.deepEqual(backend.logs, [
    'подключение: режим tun, страна авто',
    'подписка получена: каналов 5',
    'подключение: каналов по порядку 5, мимо туннеля: программ 0, сайтов 0',
    'служба ответила: connected',
    'канал на экране: Германия · Прямой 1',
  ]);
  assert.match(await classOf(page, '#stage'), /stage--on/);
  assert.equal(await attrOf(page, '#power', 'aria-label'), 'Отключиться');
  assert.equal(await page.textContent('#stage-rest .channel'), 'Германия · Прямой 1');
  assert.equal(backend.callsOf('set_system_proxy').length, 0);

  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Не подключено');
  assert.equal(backend.callsOf('vpn_disconnect').length, 1);
  assert.equal(backend.callsOf('restore_system_proxy').length, 0, 'nothing to give back in tunnel mode');
});

test('a press while a connect is in flight does nothing; the button shows the busy look', async () => {
  const { page, backend } = await openHome();
  backend.logs.length = 0;
  const gate = backend.hold('vpn_connect');
  await page.click('#power');
  await gate.called;
  assert.equal(await attrOf(page, '#power', 'disabled'), '');
  assert.match(await classOf(page, '#power'), /power--busy/);
  await page.click('#hero');
  await page.click('#hero');
  await answered(page);
  gate.release();
  await waitText(page, '#stage-rest .status', /^Защищено/);
  assert.equal(backend.callsOf('vpn_connect').length, 1);
  assert.equal(connectLogs(backend).filter((l) => l.startsWith('подключение: режим')).length, 1);
  assert.equal(await attrOf(page, '#power', 'disabled'), null);
});

test('a chosen country without profiles sends nothing and says so', async () => {
  h.api.reset();
  h.api.state.profiles = h.api.state.profiles.filter((p) => p.id.startsWith('fi'));
  const { page, backend } = await openWithGermany();
  await waitText(page, '#stage-rest .status', 'Не подключено');
  await until(() => h.api.requests('GET /config').length === 1, { what: 'profiles' });
  backend.logs.length = 0;
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Нет каналов для страны «Германия»');
  assert.match(await classOf(page, '#stage-rest .status'), /status--error/);
  assert.equal(backend.callsOf('vpn_connect').length, 0);
  assert.deepEqual(connectLogs(backend), [
    'подключение: режим tun, страна Германия',
    'подписка получена: каналов 2',
    'нет каналов для выбранной страны (всего 2)',
  ]);
});

test('a chosen country keeps its own profiles, by code, and is sent by its name', async () => {
  h.api.reset();
  h.api.state.profiles.push(profile('de-plain', 'DE plain Reality 9', 'vless://u@de9.example.net:443?sni=x'));
  const { page, backend } = await openWithGermany();
  await waitText(page, '.top__value', '30 дней');
  await until(() => h.api.requests('GET /config').length === 1, { what: 'profiles' });
  await page.click('#power');
  await waitText(page, '#stage-rest .status', /^Защищено/);
  const { args } = backend.callsOf('vpn_connect')[0];
  assert.equal(args.country, 'Германия');
  const hosts = args.subscription.split('\n').map((l) => new URL(l).hostname).sort();
  assert.deepEqual(hosts, [address('de1'), address('de2'), 'de9.example.net']);
});

test('proxy-only mode points the system proxy at the reported port before showing the tunnel up, and gives the settings back', async () => {
  const { page, backend } = await openHome({ storage: { 'mirvel.mode': 'proxy' } });
  backend.ownProxy = { enable: 1, server: 'corp:3128', bypass: '<local>' };
  const gate = backend.hold('set_system_proxy');
  await page.click('#power');
  const asked = await gate.called;
  assert.deepEqual(asked, { port: 10809 });
  assert.notEqual(await homeStatusText(page), 'Защищено · 0:00', 'not shown as up before the proxy is set');
  gate.release();
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  assert.equal(backend.callsOf('vpn_connect')[0].args.proxyOnly, true);

  // Another country while connected: the settings given back before the connect replaces the core
  // (its port is free until the new one holds it), set again after, the person's own kept.
  const reconnect = backend.hold('vpn_connect');
  await page.click('#picker');
  await page.click('.pill-menu__item[data-country="FI"]');
  await reconnect.called;
  assert.equal(backend.systemProxy, null, 'no proxy of ours while the core is replaced');
  reconnect.release();
  await until(() => backend.callsOf('set_system_proxy').length === 2, { what: 'the second proxy set' });
  await answered(page);
  assert.equal(backend.callsOf('vpn_disconnect').length, 0, 'a country change replaces the tunnel without a disconnect');

  // The mode switch while connected: give the settings back, disconnect, connect in tunnel mode.
  const disconnect = backend.hold('vpn_disconnect');
  await page.click('.mode__item[data-mode="tun"]');
  await disconnect.called;
  assert.equal(backend.systemProxy, null, 'no proxy of ours once the disconnect is asked');
  disconnect.release();
  await until(() => backend.callsOf('vpn_connect').length === 3, { what: 'the reconnect' });
  await waitText(page, '#stage-rest .status', /^Защищено/);
  const names = backend.calls.map((c) => c.name).filter((n) => ['vpn_connect', 'vpn_disconnect', 'set_system_proxy', 'restore_system_proxy'].includes(n));
  assert.deepEqual(names, ['vpn_connect', 'set_system_proxy', 'restore_system_proxy', 'vpn_connect', 'set_system_proxy', 'restore_system_proxy', 'vpn_disconnect', 'vpn_connect']);
  for (const call of backend.callsOf('restore_system_proxy')) assert.deepEqual(call.args, { saved: { enable: 1, server: 'corp:3128', bypass: '<local>' } });
  assert.deepEqual(backend.ownProxy, { enable: 1, server: 'corp:3128', bypass: '<local>' });
  assert.equal(backend.callsOf('vpn_connect')[2].args.proxyOnly, false);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.mode')), 'tun');
});

test('refusals and failures end the attempt with their own texts and log lines', async () => {
  const cases = [
    {
      name: 'the connect command refuses',
      arrange: ({ backend }) => backend.refuseNext('vpn_connect', 'внутренняя ошибка моста'),
      status: 'Не удалось подключиться',
      log: 'подключение сорвалось: внутренняя ошибка моста',
    },
    {
      name: 'the profiles cannot be had',
      arrange: () => h.api.script('GET /config', { status: 500, body: { error: 'config_unavailable' } }),
      status: 'Сервер не отдал каналы, попробуйте ещё раз',
      log: 'подключение сорвалось: {"error":"config_unavailable"}',
    },
    {
      name: 'the profiles answer has no list',
      arrange: () => h.api.script('GET /config', { status: 200, body: { profiles: 'none' } }),
      status: 'Сервер не отдал каналы, попробуйте ещё раз',
      log: 'подключение сорвалось: в ответе нет списка каналов',
    },
    {
      name: 'no subscription',
      arrange: () => h.api.script('GET /config', { status: 403, body: { error: 'no_subscription' } }),
      status: 'Нет активной подписки',
      log: 'подключение сорвалось: {"error":"no_subscription"}',
    },
    {
      name: 'the service refuses',
      arrange: ({ backend }) => backend.on('vpn_connect', () => ({ state: 'error', code: 'no_usable_nodes', message: 'нет рабочих каналов' }), 1),
      status: 'нет рабочих каналов',
      log: 'служба ответила: error (no_usable_nodes)',
    },
  ];
  for (const c of cases) {
    const opened = await openHome();
    c.arrange(opened);
    opened.backend.logs.length = 0;
    await opened.page.click('#power');
    await waitText(opened.page, '#stage-rest .status', c.status, c.name);
    assert.match(await classOf(opened.page, '#stage-rest .status'), /status--error/, c.name);
    assert.ok(opened.backend.logs.includes(c.log), `${c.name}: ${JSON.stringify(opened.backend.logs)}`);
    assert.equal(await attrOf(opened.page, '#power', 'disabled'), null, c.name);
  }
});

test('a refused system proxy is logged and leaves the tunnel shown as up', async () => {
  const { page, backend } = await openHome({ storage: { 'mirvel.mode': 'proxy' } });
  backend.refuseNext('set_system_proxy', 'порт 10809 не отвечает');
  backend.logs.length = 0;
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  assert.ok(backend.logs.includes('прокси Windows не включился: неизвестно'));
  // The failure text shows once the tunnel is no longer up.
  backend.service = { state: 'disconnected' };
  await page.clock.runFor(1000);
  await waitText(page, '#stage-rest .status', 'Не удалось включить прокси Windows');
});

test('latencies missing from the answer do not shift the others', async () => {
  const { page, backend } = await openHome({
    setup: ({ backend }) => {
      backend.latency.set(h.api.endpoint('fi1'), 300);
      backend.latency.set(h.api.endpoint('de1'), 200);
      backend.latency.set(h.api.endpoint('de2'), 50);
    },
  });
  // The probe of the first target ended abnormally and is left out of the answer.
  backend.on('ping_nodes', (args) => args.targets.slice(1).map(([address, port]) => ({ address, port, ms: backend.latency.get(address + ':' + port) })), 1);
  await page.click('#power');
  await waitText(page, '#stage-rest .status', /^Защищено/);
  const hosts = backend.callsOf('vpn_connect')[0].args.subscription.split('\n').map((l) => new URL(l).hostname);
  assert.deepEqual(hosts, [address('de2'), address('de1'), FI1_IP, address('fi2'), address('nl1')]);

  // A whole refusal keeps the API's order.
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Не подключено');
  backend.on('ping_nodes', () => new Refusal('нет'), 1);
  await page.click('#power');
  await until(() => backend.callsOf('vpn_connect').length === 2, { what: 'the second connect' });
  const second = backend.callsOf('vpn_connect')[1].args.subscription.split('\n').map((l) => new URL(l).hostname);
  assert.deepEqual(second, [FI1_IP, address('fi2'), address('de1'), address('de2'), address('nl1')]);
});

test('the bypass pill switches the lists and reconnects in tunnel mode', async () => {
  const { page, backend } = await openHome({ storage: { 'mirvel.bypass': '["game.exe","chat.exe"]', 'mirvel.bypass.off': '["chat.exe"]', 'mirvel.bypass.sites': '["bank.ru"]' } });
  assert.equal(await page.textContent('#bypass-toggle'), 'Обход · 2');
  await page.click('#power');
  await waitText(page, '#stage-rest .status', /^Защищено/);
  assert.deepEqual(backend.callsOf('vpn_connect')[0].args.bypassApps, ['game.exe']);
  assert.deepEqual(backend.callsOf('vpn_connect')[0].args.sites, ['bank.ru']);
  backend.logs.length = 0;
  await page.click('#bypass-toggle');
  await until(() => backend.callsOf('vpn_connect').length === 2, { what: 'the reconnect' });
  assert.equal(backend.logs[0], 'список обхода: включён=false, режим=всё кроме списка, программ 0, сайтов 0');
  assert.deepEqual(backend.callsOf('vpn_connect')[1].args.bypassApps, []);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.bypass.on')), '0');
  await waitText(page, '#bypass-toggle', 'Обход выкл.');
});

test('a bypass change in proxy-only mode logs and waits for the next connect', async () => {
  const { page, backend } = await h.open({ path: '/__blank', storage: { 'mirvel.bypass': '["a.exe"]', 'mirvel.bypass.only': '1' } });
  await page.evaluate(async () => {
    const { state } = await import('/src/state.js');
    const tunnel = await import('/src/tunnel.js');
    state.tunnelMode = 'proxy';
    state.currentStatus = { state: 'connected', node: 'x' };
    tunnel.onBypassChanged();
  });
  await answered(page);
  assert.deepEqual(backend.logs, ['список обхода: включён=true, режим=только список, программ 1, сайтов 0']);
  assert.equal(backend.callsOf('vpn_disconnect').length + backend.callsOf('vpn_connect').length, 0);
});

test('country latencies: the best of each country, unreachable only when all are', async () => {
  const { page, backend } = await h.open({ path: '/__blank' });
  backend.latency.set('fi1.example.net:443', 90);
  backend.latency.set('fi3.example.net:443', null);
  backend.latency.set('nl1.example.net:443', null);
  const latency = await page.evaluate(async () => {
    const { state } = await import('/src/state.js');
    const tunnel = await import('/src/tunnel.js');
    state.profiles = [
      { id: '1', name: '🇫🇮 a', link: 'vless://u@fi1.example.net:443' },
      { id: '2', name: '🇫🇮 b', link: 'vless://u@fi3.example.net:443' },
      { id: '3', name: '🇳🇱 c', link: 'vless://u@nl1.example.net:443' },
      { id: '4', name: '🇩🇪 d', link: 'hysteria2://u@de1.example.net:443' },
    ];
    await tunnel.measureCountryLatency();
    return Object.fromEntries(state.countryLatency);
  });
  assert.deepEqual(latency, { FI: 90, NL: null });
});
