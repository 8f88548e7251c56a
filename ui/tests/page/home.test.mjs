// Home: the stage keeps its elements, the block under the power button follows the state, and
// every control does what it says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { profile } from '../api-stand-in/defaults.mjs';
import { waitText, answered, classOf, textOf, exists, attrOf, startupAnswered } from '../harness/page-helpers.mjs';

const h = useHarness();

async function openHome(options = {}) {
  const opened = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', ...options });
  await waitText(opened.page, '.top__value', /./);
  if (options.signedIn !== false && h.api.state.subscription.active) {
    await until(() => opened.backend.callsOf('ping_nodes').length === 1, { what: 'the country latencies' });
  }
  await until(() => h.api.requests('GET /cabinet').length === (options.signedIn === false ? 0 : 1), { what: 'the summary' });
  await startupAnswered(h.api, opened.backend, options.signedIn !== false);
  await answered(opened.page);
  return opened;
}

test('the stage keeps its elements across status changes; only the block under the power button is new', async () => {
  const { page, backend } = await openHome();
  const handles = {};
  for (const id of ['stage', 'hero', 'power', 'mode', 'friends-corner', 'mode-note']) handles[id] = await page.$('#' + id);
  const rest = await page.$('#stage-rest .status-row');
  for (const service of [{ state: 'connecting' }, { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null }, { state: 'service-down' }, { state: 'disconnected' }]) {
    backend.service = service;
    await page.clock.runFor(1000);
    await answered(page);
  }
  await waitText(page, '#stage-rest .status', 'Не подключено');
  for (const [id, handle] of Object.entries(handles)) assert.equal(await handle.evaluate((el) => el.isConnected), true, id);
  assert.equal(await rest.evaluate((el) => el.isConnected), false);
});

test('connecting spins the power button and leaves the mascot pressable', async () => {
  const { page, backend } = await openHome();
  backend.service = { state: 'connecting' };
  await page.clock.runFor(1000);
  await waitText(page, '#stage-rest .status', 'Подключение…');
  assert.equal(await attrOf(page, '#power', 'disabled'), '');
  assert.match(await classOf(page, '#power'), /power--busy/);
  assert.match(await classOf(page, '#hero'), /hero--busy/);
  assert.equal(await attrOf(page, '#hero', 'aria-label'), 'Подключаемся');
  await page.click('#hero');
  await until(() => backend.callsOf('vpn_connect').length === 1, { what: 'a connect from the mascot' });
});

test('an expired subscription with the tunnel up: the words, no mode switch, a call to act, the buttons open plans', async () => {
  h.api.reset();
  h.api.state.subscription = { active: false, days_left: 0, expires_at: 0, plan: 'month1' };
  h.api.script('GET /cabinet', { delayMs: 400, status: 200, body: { ...h.api.state.cabinet, trial_available: true } });
  const { page, backend } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false });
  backend.service = { state: 'connected', node: 'x', proxy_port: null };
  await waitText(page, '#stage-rest .status', 'Подписка закончилась');
  assert.equal(await textOf(page, '#cta-plans'), 'Оформить подписку', 'the plans button while the summary loads');
  await waitText(page, '#cta-trial .choice__title', '3 дня бесплатно');
  assert.equal(await textOf(page, '#cta-code .choice__title'), 'У меня есть код друга');
  assert.equal(await textOf(page, '#cta-plans'), 'Или сразу оформить подписку');
  assert.equal(await attrOf(page, '#mode', 'hidden'), '');
  assert.equal(await exists(page, '.pills'), false);
  assert.equal(h.api.requests('GET /referral').length + h.api.requests('GET /config').length, 0, 'nothing loaded for an inactive subscription');
  await page.click('#power');
  assert.equal(await exists(page, '.plans__note'), true);
  assert.equal(backend.callsOf('vpn_disconnect').length, 0);
});

test('the trial: granted refreshes the subscription; refused opens plans and withdraws the offer', async () => {
  for (const granted of [true, false]) {
    h.api.reset();
    h.api.state.subscription = { active: false, days_left: 0, expires_at: 0, plan: 'month1' };
    h.api.state.cabinet.trial_available = true;
    if (!granted) h.api.script('POST /trial', { status: 409, body: { error: 'trial_used' } });
    const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false });
    await waitText(page, '#cta-trial .choice__title', '3 дня бесплатно');
    if (granted) h.api.state.subscription = { active: true, days_left: 3, expires_at: 0, plan: 'trial' };
    await page.click('#cta-trial');
    if (granted) {
      await waitText(page, '.top__value', '3 дня');
      assert.equal(await exists(page, '#cta-trial'), false);
    } else {
      await until(() => exists(page, '.plans__note'), { what: 'the plans overlay' });
      await page.click('#back');
      await waitText(page, '#cta-plans', 'Оформить подписку');
    }
    assert.equal(h.api.requests('POST /trial').length, 1);
  }
});

test('without a record home offers the sign-in', async () => {
  const { page } = await openHome({ signedIn: false });
  assert.equal(await textOf(page, '#cta-login'), 'Войти по почте');
  assert.equal(await textOf(page, '.cta__note'), 'Код придёт письмом — пароль придумывать не нужно.');
  assert.equal(await attrOf(page, '#power', 'aria-label'), 'Войти по почте');
  await page.click('#hero');
  assert.equal(await exists(page, '#form #field'), true);
});

test('the service call to action installs, and says why it could not', async () => {
  const { page, backend } = await openHome();
  backend.service = { state: 'service-down' };
  await page.clock.runFor(1000);
  await waitText(page, '#cta-service', 'Установить службу');
  const gate = backend.hold('install_service');
  await page.click('#cta-service');
  await gate.called;
  assert.equal(await textOf(page, '#cta-service'), 'Устанавливаем…');
  assert.equal(await attrOf(page, '#cta-service', 'disabled'), '');
  gate.release(null);
  await answered(page);
  backend.refuseNext('install_service', 'Нужно разрешение Windows: без него служба не установится');
  await page.click('#cta-service');
  await waitText(page, '.cta__note', 'Не удалось установить службу');
  assert.equal(await attrOf(page, '#cta-service', 'disabled'), null);
});

test('country pills: only with two countries; the menu, its badges, and the 400 ms grace of the pointer', async () => {
  const { page, backend } = await openHome({
    setup: ({ backend }) => {
      backend.latency.set(h.api.endpoint('fi1'), 90);
      backend.latency.set(h.api.endpoint('de1'), 420);
      backend.latency.set(h.api.endpoint('de2'), null);
    },
  });
  assert.equal(await textOf(page, '#auto'), 'Авто');
  assert.match(await classOf(page, '#auto'), /pill--active/);
  assert.equal(await textOf(page, '#picker'), 'Выбрать страну▾');
  await page.click('#picker');
  const items = await page.$$eval('.pill-menu__item', (els) => els.map((e) => [e.dataset.country, e.dataset.name, e.textContent]));
  // The Dutch profile names no port, so it is never measured and carries no badge.
  assert.deepEqual(items, [['FI', 'Финляндия', 'Финляндия90 мс'], ['DE', 'Германия', 'Германия420 мс'], ['NL', 'Нидерланды', 'Нидерланды']]);
  assert.match(await classOf(page, '.pill-menu'), /pill-menu--enter/);

  // Out and back within 400 ms: the menu stays.
  await page.mouse.move(5, 700);
  await page.clock.runFor(300);
  await page.hover('#picker');
  await page.clock.runFor(500);
  assert.equal(await exists(page, '.pill-menu'), true);
  await page.mouse.move(5, 700);
  await page.clock.runFor(400);
  await until(async () => !(await exists(page, '.pill-menu')), { what: 'the menu to close' });

  await page.click('#picker');
  await page.click('.pill-menu__item[data-country="DE"]');
  await waitText(page, '#picker', 'Германия420 мс▾');
  assert.match(await classOf(page, '#picker .ping'), /ping--slow/);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('mirvel.country'))), { code: 'DE', name: 'Германия' });
  assert.equal(backend.callsOf('vpn_connect').length, 0, 'no connect while disconnected');
  await page.click('#auto');
  await waitText(page, '#picker', 'Выбрать страну▾');
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.country')), null);
});

test('the country menu closes on Escape, on a click outside and on another view', async () => {
  const { page, backend } = await openHome();
  const open = async () => {
    await page.click('#picker');
    await until(() => exists(page, '.pill-menu'), { what: 'the menu' });
  };
  const closed = (what) => until(async () => !(await exists(page, '.pill-menu')), { what });
  await open();
  await page.keyboard.press('Escape');
  await closed('Escape to close the menu');
  await open();
  await page.mouse.click(5, 700);
  await closed('a click outside to close the menu');
  await open();
  await page.click('.rail__item[data-tab="channels"]');
  await page.click('.rail__item[data-tab="home"]');
  assert.equal(await exists(page, '.pill-menu'), false, 'back on home the menu is closed');
  // A click outside still does what it was meant for.
  await open();
  await page.click('#auto');
  await closed('a choice outside the menu');
  assert.equal(backend.callsOf('vpn_connect').length, 0);
});

test('a closing country menu takes the clicks meant for it instead of the power button under it', async () => {
  const { page, backend } = await openHome({ reducedMotion: 'no-preference' });
  await page.click('#picker');
  await until(() => exists(page, '.pill-menu'), { what: 'the menu' });
  const point = await page.evaluate(() => {
    const r = document.querySelector('.pill-menu__item').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  const under = await page.evaluate(({ x, y }) => document.elementsFromPoint(x, y).map((e) => e.id).filter((id) => id), point);
  assert.ok(under.includes('power') || under.includes('hero'), 'the menu lies over a main button: ' + under.join(' '));
  await page.keyboard.press('Escape');
  assert.match(await classOf(page, '.pill-menu'), /is-leaving/);
  await page.mouse.click(point.x, point.y);
  await page.clock.runFor(200);
  await answered(page);
  await until(() => backend.inFlight === 0, { what: 'the answers' });
  assert.equal(await exists(page, '.pill-menu'), false);
  assert.deepEqual(backend.logs.filter((l) => l.startsWith('подключение')), [], 'no connect nobody asked for');
  assert.equal(backend.callsOf('vpn_connect').length, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.country')), null, 'no choice either');
});

test('one country, or none loaded, shows only the bypass pill; the bypass pill by mode and list', async () => {
  h.api.reset();
  h.api.state.profiles = [profile('fi-1', '🇫🇮 a', 'vless://u@fi1.example.net:443?sni=x'), profile('fi-2', '🇫🇮 b', 'vless://u@fi2.example.net:443')];
  const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false, storage: { 'mirvel.bypass.sites': '["a.ru"]' } });
  await until(() => h.api.requests('GET /config').length === 1, { what: 'profiles' });
  await answered(page);
  assert.equal(await exists(page, '#auto'), false);
  assert.equal(await exists(page, '#picker'), false);
  assert.equal(await attrOf(page, '#bypass-toggle', 'disabled'), '', 'sites alone do not enable it');
  await page.click('.mode__item[data-mode="proxy"]');
  assert.equal(await attrOf(page, '#bypass-toggle', 'disabled'), '');
  assert.match(await attrOf(page, '#bypass-toggle', 'title'), /«Весь трафик»/);
  assert.match(await classOf(page, '#mode'), /mode--proxy/);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.mode')), 'proxy');
  await page.clock.runFor(140);
  assert.match(await textOf(page, '#mode-note'), /^Через VPN идёт всё, что спрашивает настройки системы/);
  await page.click('.mode__item[data-mode="proxy"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.mode')), 'proxy', 'the same mode changes nothing');
});

test('a node that names no profile leaves the line blank and is logged once', async () => {
  const { page, backend } = await openHome();
  backend.logs.length = 0;
  backend.service = { state: 'connected', node: 'Автовыбор', proxy_port: null };
  await page.clock.runFor(1000);
  await waitText(page, '#stage-rest .status', 'Защищено · 0:00');
  await page.clock.runFor(3000);
  await answered(page);
  assert.equal(await textOf(page, '#stage-rest .channel'), '\u00a0');
  assert.deepEqual(backend.logs.filter((l) => l.startsWith('канал')), []);
  backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null };
  await page.clock.runFor(1000);
  await answered(page);
  await page.clock.runFor(140);
  await waitText(page, '#stage-rest .channel', 'Финляндия · Прямой 3');
  backend.service = { state: 'connected', node: 'Автовыбор', proxy_port: null };
  await page.clock.runFor(1000);
  await answered(page);
  await page.clock.runFor(140);
  await answered(page);
  assert.deepEqual(backend.logs.filter((l) => l.startsWith('канал')), ['канал на экране: Финляндия · Прямой 3', 'канал ещё не определён']);
});

test('the friends corner: level, bonus, the dot until the tab was opened', async () => {
  h.api.reset();
  h.api.state.referral.counted = 4;
  h.api.state.referral.unseen = { count: 0, days: 0, level_up: null };
  const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false });
  // A corner not drawn yet has no hidden attribute either: wait for the element itself to be shown.
  await until(() => page.evaluate(() => document.querySelector('#friends-corner')?.hidden === false), { what: 'the corner' });
  assert.equal(await attrOf(page, '#friends-corner', 'aria-label'), 'Друзья: уровень «Проводник», +10 дней за друга');
  assert.equal(await textOf(page, '#friends-corner-bonus'), '+10 дней');
  assert.doesNotMatch(await classOf(page, '#friends-corner-dot'), /--off/);
  const offset = Number(await attrOf(page, '#friends-corner-arc', 'stroke-dashoffset'));
  assert.ok(Math.abs(offset - 2 * Math.PI * 21 * (1 - 1 / 7)) < 1e-6);
  assert.match(await attrOf(page, '#friends-corner-img', 'src'), /mirvo-portal/);
  await page.click('#friends-corner');
  await page.click('#friends-back');
  assert.match(await classOf(page, '#friends-corner-dot'), /friends-corner__dot--off/);
});

test('the friends corner keeps its place by the mascot through the plans overlay and a resize; a press on it opens the tab', async () => {
  const { page, backend } = await openHome();
  await until(() => page.evaluate(() => document.querySelector('#friends-corner')?.hidden === false), { what: 'the corner' });
  const place = () => page.evaluate(() => {
    const r = document.getElementById('friends-corner').getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  });
  const first = await place();
  const placedAt = (want, what) => until(async () => {
    const now = await place();
    return Math.abs(now.x - want.x) <= 1 && Math.abs(now.y - want.y) <= 1;
  }, { timeoutMs: 5000, what });

  // A lower window shrinks the mascot: the corner follows it and comes back with it.
  await page.setViewportSize({ width: 736, height: 600 });
  await until(async () => (await place()).y < first.y - 10, { timeoutMs: 5000, what: 'the corner by the smaller mascot' });
  await page.setViewportSize({ width: 736, height: 736 });
  await placedAt(first, 'the corner back at its place');

  // The plans overlay builds the shell anew; the block under the power button is filled after the
  // corner was placed.
  await page.click('#renew');
  await page.click('#back');
  await until(() => page.evaluate(() => document.querySelector('#friends-corner')?.hidden === false), { what: 'the corner again' });
  await placedAt(first, 'the corner at its place after the plans overlay');
  await page.mouse.click(first.x + first.w / 2, first.y + first.h / 2);
  await until(() => page.evaluate(() => document.getElementById('panel')?.dataset.tab === 'friends'), { what: 'the friends tab' });
  assert.equal(backend.callsOf('vpn_connect').length, 0, 'a press on the corner connects nothing');
});
