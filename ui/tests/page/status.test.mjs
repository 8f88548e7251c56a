// The one-second status poll, the connectivity probe every 15 s, the health it gives and the
// rebuild of a tunnel that carries no data. The page's clock is paused and run by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { waitText, answered, classOf, attrOf, homeStatusText, startupAnswered } from '../harness/page-helpers.mjs';

const h = useHarness();

const probes = () => h.api.requests('GET /plans').filter((r) => r.headers['x-device-model'] === undefined);

// Runs the clock one poll at a time, each poll's answer taken before the next (a poll skipped
// while a connect runs asks nothing).
async function polls(page, backend, n) {
  for (let i = 0; i < n; i++) {
    await page.clock.runFor(1000);
    await answered(page);
  }
}

// One watchdog period: fifteen polls fire, then the probe; wait for the answers to be taken (a
// probe that hangs stays in flight).
async function tick(page, backend) {
  const before = probes().length;
  await page.clock.runFor(15000);
  await until(() => probes().length > before, { what: 'a probe' });
  await answered(page);
}

// A page past its start: the subscription, the profiles with their latencies and the cabinet
// summary have come, so only the polls redraw the stage from here on.
async function openSettled(service, options = {}) {
  const opened = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', ...options });
  opened.backend.service = service;
  await until(() => opened.backend.callsOf('ping_nodes').length === 1, { what: 'the country latencies' });
  await startupAnswered(h.api, opened.backend);
  await answered(opened.page);
  return opened;
}

async function openConnected(options = {}) {
  const opened = await openSettled({ state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null }, options);
  await waitText(opened.page, '#stage-rest .status', 'Защищено · 0:00');
  return opened;
}

test('polls that find the tunnel still up count the time and update the texts in place', async () => {
  const { page, backend } = await openConnected();
  const rest = await page.$('#stage-rest .status');
  await polls(page, backend, 3);
  await waitText(page, '#stage-rest .status', 'Защищено · 0:03');
  backend.service = { state: 'connected', node: '🇩🇪 VLESS Reality 1', proxy_port: null };
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'Защищено · 0:04');
  assert.equal(await rest.evaluate((el) => el.isConnected), true, 'no full redraw while connected');
  await page.clock.runFor(140);
  await waitText(page, '#stage-rest .channel', 'Германия · Прямой 1');
  assert.ok(backend.logs.includes('канал на экране: Германия · Прямой 1'));

  backend.service = { state: 'service-down' };
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'Служба Mirvel не запущена');
  assert.equal(await rest.evaluate((el) => el.isConnected), false, 'a changed state redraws');
  assert.match(await classOf(page, '#stage-rest .status'), /status--error/);
  assert.equal(await page.textContent('#cta-service'), 'Установить службу');
  backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null };
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00', 'the time starts again');
});

test('two equal errors do not redraw; another message does', async () => {
  // Settled first: the subscription coming in would redraw the stage whatever the errors.
  const { page, backend } = await openSettled({ state: 'error', code: 'core_start_failed', message: 'xray: не запустился' });
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'xray: не запустился');
  const first = await page.$('#stage-rest .status');
  await polls(page, backend, 2);
  assert.equal(await first.evaluate((el) => el.isConnected), true);
  backend.service = { state: 'error', code: 'core_start_failed', message: 'другое' };
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'другое');
});

test('failed probes: the health moves at the second failure, the log only where it crosses', async () => {
  const { page, backend } = await openConnected();
  await tick(page, backend);
  assert.equal(await homeStatusText(page), 'Защищено · 0:15');
  backend.logs.length = 0;
  h.api.script('GET /plans', { status: 500, body: '', times: 3 });
  await tick(page, backend);
  assert.match(await homeStatusText(page), /^Защищено/, 'one failure is still ok');
  await tick(page, backend);
  await waitText(page, '#stage-rest .status', 'Подбираем канал…');
  assert.match(await classOf(page, '#stage-rest .status'), /status--busy/);
  await tick(page, backend);
  assert.deepEqual(backend.logs, ['данные не ходят: неудач подряд 2']);
  await tick(page, backend);
  await waitText(page, '#stage-rest .status', /^Защищено/);
  assert.deepEqual(backend.logs, ['данные не ходят: неудач подряд 2', 'данные снова ходят']);
});

test('a probe that hangs fails after 8 s; probes send no headers; nothing is probed while disconnected', async () => {
  const { page, backend } = await openConnected();
  h.api.script('GET /plans', { hang: true });
  await tick(page, backend);
  const cancelsBefore = backend.callsOf('shell:http.cancel').length;
  await page.clock.runFor(7999);
  await answered(page);
  assert.equal(backend.callsOf('shell:http.cancel').length, cancelsBefore);
  await page.clock.runFor(1);
  await until(() => backend.callsOf('shell:http.cancel').length === cancelsBefore + 1, { what: 'the abort' });
  const [probe] = probes();
  assert.equal(probe.headers.authorization, undefined);
  assert.equal(probe.headers['content-type'], undefined);

  backend.service = { state: 'disconnected' };
  await polls(page, backend, 1);
  const count = probes().length;
  await polls(page, backend, 31);
  assert.equal(probes().length, count);
});

test('four failed probes after 75 connected polls rebuild once over the same profiles, and not again within 5 minutes', async () => {
  const { page, backend } = await openConnected();
  for (let i = 0; i < 5; i++) await tick(page, backend);
  h.api.script('GET /plans', { status: 503, body: '', times: Infinity });
  backend.logs.length = 0;
  for (let i = 0; i < 4; i++) await tick(page, backend);
  await until(() => backend.callsOf('vpn_connect').length === 1, { what: 'the rebuild' });
  await answered(page);
  assert.deepEqual(backend.logs.filter((l) => l.startsWith('данные')), [
    'данные не ходят: неудач подряд 2',
    'данные не ходят 4 проверок подряд - пересобираю туннель на других каналах',
  ]);
  assert.ok(backend.logs.includes('подписка получена: каналов 5'));
  assert.equal(h.api.requests('GET /config').length, 1, 'the loaded profiles are reused');
  assert.equal(backend.callsOf('vpn_disconnect').length, 0);
  await waitText(page, '#stage-rest .status', /^Защищено · 0:\d\d$/);

  // Failing on: after 75 more polls the health is "none" again, but five minutes have not passed.
  for (let i = 0; i < 12; i++) await tick(page, backend);
  assert.equal(backend.callsOf('vpn_connect').length, 1);
  await waitText(page, '#stage-rest .status', 'Нет сети');
  assert.equal(await attrOf(page, '#power', 'aria-label'), 'Переподключиться');
  for (let i = 0; i < 9; i++) await tick(page, backend);
  await until(() => backend.callsOf('vpn_connect').length === 2, { what: 'the second rebuild' });
});

// The status text, its class and the buttons' name as one reading, so a test sees them together.
const homeLook = (page) => page.evaluate(() => {
  const label = document.querySelector('#stage-rest .status');
  return {
    text: label.textContent,
    cls: label.className,
    dot: document.querySelector('#stage-rest .status-dot').classList.contains('status-dot--on'),
    power: document.getElementById('power').getAttribute('aria-label'),
    hero: document.getElementById('hero').getAttribute('aria-label'),
    on: document.getElementById('power').classList.contains('power--on'),
  };
});

test('along the failure ladder the text, its class and the buttons\' name change together at each step', async () => {
  const { page, backend } = await openConnected();
  const look = (text, cls, label, on) => ({ text, cls, dot: on, power: label, hero: label, on });
  const steps = [];
  const step = async (what) => steps.push([what, await homeLook(page)]);
  await step('up');
  h.api.script('GET /plans', { status: 500, body: '', times: 2 });
  await tick(page, backend);
  await step('one failure');
  await tick(page, backend);
  await step('two failures, 30 polls');
  // Probes that hang fail only 8 s later, so only the polls carry it past the 75-poll mark: no
  // probe answer, no rebuild, no full render.
  h.api.script('GET /plans', { hang: true, times: Infinity });
  const rest = await page.$('#stage-rest .status');
  await polls(page, backend, 44);
  await step('74 polls');
  await polls(page, backend, 1);
  await step('75 polls');
  assert.equal(await rest.evaluate((el) => el.isConnected), true, 'the poll crossed the mark in place');
  assert.deepEqual(steps, [
    ['up', look('Защищено · 0:00', 'status status--on', 'Отключиться', true)],
    ['one failure', look('Защищено · 0:15', 'status status--on', 'Отключиться', true)],
    ['two failures, 30 polls', look('Подбираем канал…', 'status status--busy', 'Отключиться', false)],
    ['74 polls', look('Подбираем канал…', 'status status--busy', 'Отключиться', false)],
    ['75 polls', look('Нет сети', 'status status--warn', 'Переподключиться', false)],
  ]);
  assert.equal(backend.callsOf('vpn_connect').length, 0);
});

test('four failed probes within the first 75 polls only warm', async () => {
  const { page, backend } = await openConnected();
  h.api.script('GET /plans', { drop: true, times: Infinity });
  for (let i = 0; i < 4; i++) await tick(page, backend);
  assert.equal(backend.callsOf('vpn_connect').length, 0);
  await waitText(page, '#stage-rest .status', 'Подбираем канал…');
});

test('while the sign-in overlay is up the status is not asked for and the time stands still', async () => {
  const { page, backend } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  await page.click('#login-top');
  await until(async () => (await page.$('#back')) !== null, { what: 'the overlay' });
  const asked = backend.callsOf('vpn_status').length;
  backend.service = { state: 'connected', node: 'x', proxy_port: null };
  await page.clock.runFor(5000);
  await answered(page);
  assert.equal(backend.callsOf('vpn_status').length, asked);
  await page.click('#back');
  await polls(page, backend, 1);
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00', 'the shell shows what the poll found');
});

test('in proxy-only mode the person\'s settings come back as soon as the tunnel leaves "connected", also under an overlay, and the proxy is set again when it is back', async () => {
  const { page, backend } = await openSettled({ state: 'disconnected' }, { storage: { 'mirvel.mode': 'proxy' } });
  backend.ownProxy = { enable: 1, server: 'corp:3128', bypass: '<local>' };
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  assert.equal(backend.callsOf('set_system_proxy').length, 1);
  const own = { saved: { enable: 1, server: 'corp:3128', bypass: '<local>' } };

  // The core died: the service restarts it.
  backend.service = { state: 'connecting' };
  await polls(page, backend, 1);
  await until(() => backend.callsOf('restore_system_proxy').length === 1, { what: 'the settings given back' });
  assert.deepEqual(backend.callsOf('restore_system_proxy')[0].args, own);
  assert.equal(backend.systemProxy, null);
  assert.ok(backend.logs.includes('прокси Windows: туннель не подключён (connecting) - возвращаю прежние настройки'));
  // The restart is refused: nothing more to give back, nothing set.
  backend.service = { state: 'error', code: 'core_start_failed', message: 'порт 10809 занят другой программой' };
  await polls(page, backend, 2);
  assert.equal(backend.callsOf('restore_system_proxy').length, 1);
  assert.equal(backend.callsOf('set_system_proxy').length, 1);

  // Connected again: set again, and the person's own settings are still the ones kept.
  backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: 10809 };
  await polls(page, backend, 1);
  await until(() => backend.callsOf('set_system_proxy').length === 2, { what: 'the proxy set again' });
  assert.deepEqual(backend.callsOf('set_system_proxy')[1].args, { port: 10809 });
  await answered(page);

  // An overlay pauses the status on screen, not the system proxy's watch; what is given back is
  // still the person's own settings.
  await page.click('#login');
  await until(async () => (await page.$('#back')) !== null, { what: 'the overlay' });
  backend.service = { state: 'service-down' };
  await polls(page, backend, 1);
  await until(() => backend.callsOf('restore_system_proxy').length === 2, { what: 'the settings given back under the overlay' });
  assert.deepEqual(backend.callsOf('restore_system_proxy')[1].args, own);
});

// The program's start-up puts back a proxy that an earlier run left set (a killed or quit desktop
// program), while the service's proxy-only tunnel runs on: the page must set it again.
test('a page started while a proxy-only tunnel is up sets the system proxy again before showing it protected', async () => {
  const own = { enable: 1, server: 'corp:3128', bypass: '<local>' };
  const { page, backend } = await h.open({
    signedIn: true,
    clock: true,
    reducedMotion: 'reduce',
    storage: { 'mirvel.mode': 'proxy' },
    setup: ({ backend }) => {
      backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: 10809 };
      backend.ownProxy = { ...own };
    },
  });
  await until(() => backend.callsOf('set_system_proxy').length === 1, { what: 'the proxy set at start' });
  assert.deepEqual(backend.callsOf('set_system_proxy')[0].args, { port: 10809 });
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  assert.deepEqual(backend.systemProxy, { port: 10809, saved: own });
  assert.equal(backend.callsOf('vpn_connect').length, 0, 'the running tunnel is kept');
  assert.ok(backend.logs.includes('прокси Windows: туннель снова подключён - прокси включён снова'));

  // Kept, and given back when the person disconnects.
  await polls(page, backend, 2);
  assert.equal(backend.callsOf('set_system_proxy').length, 1);
  await page.click('#power');
  await waitText(page, '#stage-rest .status', 'Не подключено');
  assert.equal(backend.systemProxy, null);
  assert.deepEqual(backend.ownProxy, own);
});

test('in tunnel mode a tunnel that leaves "connected" has no system proxy to give back', async () => {
  const { page, backend } = await openConnected();
  backend.service = { state: 'connecting' };
  await polls(page, backend, 2);
  backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null };
  await polls(page, backend, 2);
  assert.equal(backend.callsOf('restore_system_proxy').length, 0);
  assert.equal(backend.callsOf('set_system_proxy').length, 0);
});

// What a poll writes to the document, recorded by a MutationObserver over the whole document:
// each record as "kind target", the target named by its id or class.
async function watchWrites(page) {
  await page.evaluate(() => {
    window.__writes = [];
    const name = (node) => (node.nodeType === Node.TEXT_NODE ? 'text of ' + name(node.parentNode) : node.id || node.className || node.nodeName);
    new MutationObserver((records) => {
      for (const r of records) window.__writes.push(r.type + ' ' + name(r.target) + (r.attributeName ? ' ' + r.attributeName : ''));
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}
const writes = (page) => page.evaluate(() => window.__writes.splice(0));

// A poll that brings nothing new writes nothing; while the tunnel stays up the connected time is
// the one text that changes, once a poll. The polls are waited for as answers.
test('a poll that changes nothing writes nothing to the document; a connected tick writes one text', async () => {
  const connected = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null };
  const cases = [
    ['home, connected', connected, 'home', ['childList status status--on']],
    ['channels, connected', connected, 'channels', []],
    ['cabinet, connected', connected, 'cabinet', []],
    ['settings, connected', connected, 'settings', []],
    ['home, not connected', { state: 'disconnected' }, 'home', []],
    ['home, an error', { state: 'error', code: 'core_start_failed', message: 'xray: не запустился' }, 'home', []],
    ['home, no service', { state: 'service-down' }, 'home', []],
  ];
  for (const [what, service, tab, perPoll] of cases) {
    const { page, backend } = await openSettled(service, { reducedMotion: 'no-preference' });
    if (tab !== 'home') {
      await page.click(`[data-tab=${tab}]`);
      await answered(page);
    }
    // Past the decorations' rest and the first polls' redraws.
    await polls(page, backend, 20);
    await watchWrites(page);
    const before = backend.callsOf('vpn_status').length;
    await polls(page, backend, 3);
    assert.equal(backend.callsOf('vpn_status').length, before + 3, what + ': three polls');
    assert.deepEqual(await writes(page), [...perPoll, ...perPoll, ...perPoll], what);
  }
});


// A change of the tunnel's health on another tab brings the rail up to date; the top bar, whose
// texts did not change, is not drawn again (a copy feedback on its chip goes on undisturbed).
test('a health change on another tab leaves an unchanged top bar as it is', async () => {
  const { page, backend } = await openConnected();
  await page.click('.rail__item[data-tab="settings"]');
  await answered(page);
  const chip = await page.$('#top .top__sub');
  h.api.script('GET /plans', { status: 500, body: '', times: 2 });
  await tick(page, backend);
  await tick(page, backend);
  await waitText(page, '#rail-state', 'Подбираем канал…');
  assert.equal(await chip.evaluate((el) => el.isConnected), true, 'the top bar was not drawn again');
});
