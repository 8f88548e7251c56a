// The page shell: which view is up, the rail, the top bar and its chip, the entering mark, and
// that background work never restarts an open overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { waitText, answered, classOf, textOf, exists, attrOf } from '../harness/page-helpers.mjs';

const h = useHarness();

const DAY = 24 * 60 * 60 * 1000;

test('the views in their precedence: notice, plans, sign-in, friend code, shell', async () => {
  const { page } = await h.open({ path: '/__blank' });
  const shown = await page.evaluate(async () => {
    const { state } = await import('/src/state.js');
    const { render } = await import('/src/redraw.js');
    (await import('/src/view.js')).installRouter();
    const seen = [];
    const look = () => {
      const app = document.getElementById('app');
      if (app.querySelector('#tray-ok')) return 'tray';
      if (app.querySelector('.plans__note')) return 'plans';
      if (app.querySelector('#form #field')) return 'login';
      if (app.querySelector('.redeem')) return 'redeem';
      return app.querySelector('.shell') ? 'shell' : 'nothing';
    };
    Object.assign(state, { trayNoticeOpen: true, plansOpen: true, signInOpen: true, redeemOpen: true });
    for (const flag of ['trayNoticeOpen', 'plansOpen', 'signInOpen', 'redeemOpen', null]) {
      render();
      seen.push(look());
      if (flag) state[flag] = false;
    }
    return seen;
  });
  assert.deepEqual(shown, ['tray', 'plans', 'login', 'redeem', 'shell']);
});

test('tabs: the rail marks the active one, the stage shows only on home, the friends tab marks none', async () => {
  const { page } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  const look = () => page.evaluate(() => ({
    active: [...document.querySelectorAll('.rail__item--active')].map((b) => b.dataset.tab),
    stageHidden: document.getElementById('stage').hidden,
    panelTab: document.getElementById('panel').dataset.tab,
    railOff: document.querySelector('.rail__state').classList.contains('rail__state--off'),
    labels: [...document.querySelectorAll('.rail__item')].map((b) => b.textContent),
  }));
  assert.deepEqual(await look(), { active: ['home'], stageHidden: false, panelTab: 'home', railOff: true, labels: ['Главная', 'Каналы', 'Обход', 'Кабинет', 'Настройки'] });
  const stage = await page.$('#stage');
  await page.click('.rail__item[data-tab="channels"]');
  assert.deepEqual({ ...(await look()), labels: undefined }, { active: ['channels'], stageHidden: true, panelTab: 'channels', railOff: false, labels: undefined });
  await page.click('.rail__item[data-tab="settings"]');
  assert.equal((await look()).panelTab, 'settings');
  await page.click('.rail__item[data-tab="home"]');
  assert.equal(await stage.evaluate((el) => el.isConnected), true, 'the stage lives as long as the shell');
  await page.evaluate(async () => {
    document.getElementById('friends-corner').hidden = false;
  });
  await page.click('#friends-corner');
  const friends = await look();
  assert.deepEqual([friends.active, friends.panelTab, friends.railOff], [[], 'friends', false]);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.friendsVisited')), '1');
});

test('the entering mark: once per change of view, gone 500 ms later', async () => {
  const { page } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  const entering = () => page.evaluate(() => document.getElementById('app').classList.contains('is-entering'));
  assert.equal(await entering(), true, 'the first render carries the mark');
  await page.clock.runFor(500);
  assert.equal(await entering(), false);
  await page.click('.rail__item[data-tab="home"]');
  assert.equal(await entering(), false, 'the same view again adds no mark');
  await page.click('.rail__item[data-tab="cabinet"]');
  assert.equal(await entering(), true);
  await page.clock.runFor(499);
  assert.equal(await entering(), true);
  await page.clock.runFor(1);
  assert.equal(await entering(), false);
});

test('the rail tells the protection state on other tabs', async () => {
  const { page, backend } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  await page.click('.rail__item[data-tab="settings"]');
  const cases = [
    [{ state: 'connecting' }, 'Подключение…', 'status status--busy', false],
    [{ state: 'connected', node: 'x', proxy_port: null }, 'Защищено', 'status status--on', true],
    [{ state: 'service-down' }, 'Нет службы', 'status status--error', false],
    [{ state: 'error', code: 'x', message: 'y' }, 'Не подключено', 'status', false],
  ];
  for (const [service, text, cls, dot] of cases) {
    backend.service = service;
    await page.clock.runFor(1000);
    await waitText(page, '#rail-state', text);
    assert.equal(await classOf(page, '#rail-state'), cls);
    assert.equal(await attrOf(page, '#rail-state', 'title'), text);
    assert.equal((await classOf(page, '#rail-dot')).includes('status-dot--on'), dot);
    assert.equal(await textOf(page, '#panel .page__title'), 'Настройки', 'the panel keeps its content');
  }
});

test('the top bar by subscription', async () => {
  const now = new Date('2026-03-02T12:00:00').getTime();
  const cases = [
    { sub: { active: true, days_left: 3, expires_at: now + 3 * DAY }, value: '3 дня', note: 'активна до 05.03.2026', button: '#renew', label: 'Продлить', urgent: true },
    { sub: { active: true, days_left: 4, expires_at: now + 4 * DAY }, value: '4 дня', note: 'активна до 06.03.2026', button: '#renew', label: 'Продлить', urgent: false },
    { sub: { active: true, days_left: 21, expires_at: null }, value: '21 день', note: 'подписка активна', button: '#renew', label: 'Продлить', urgent: false },
    { sub: { active: false, days_left: 0, expires_at: 0 }, value: 'Нет подписки', note: 'оформите, чтобы подключиться', button: '#renew', label: 'Оформить', urgent: true },
  ];
  for (const c of cases) {
    h.api.reset();
    h.api.state.subscription = c.sub;
    const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false });
    await waitText(page, '.top__value', c.value);
    assert.equal(await textOf(page, '.top__note'), c.note);
    assert.equal(await textOf(page, c.button), c.label);
    assert.equal((await classOf(page, c.button)).includes('button-outline--urgent'), c.urgent, c.value);
    assert.equal(await exists(page, '#login.top__sub'), true);
  }
  const { page } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '.top__value', 'Вход не выполнен');
  assert.equal(await classOf(page, '.top__sub'), 'top__sub top__sub--plain');
  assert.equal(await classOf(page, '#login-top'), 'button-outline button-outline--small button-outline--urgent');
  assert.equal(h.api.requests('GET /cabinet').length, 0, 'no summary without a record');
});

test('the subscription id chip copies and says so, then shows the id again', async () => {
  h.api.reset();
  h.api.state.cabinet.subscription_id = 'S-<7>';
  const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false, permissions: ['clipboard-read', 'clipboard-write'] });
  await waitText(page, '#subid .subid__value', 'S-<7>');
  await page.click('#subid');
  await waitText(page, '#subid .subid__value', 'ID скопирован');
  assert.match(await classOf(page, '#subid'), /subid--done/);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'S-<7>');
  await page.clock.runFor(1800);
  await waitText(page, '#subid .subid__value', 'S-<7>');
  assert.doesNotMatch(await classOf(page, '#subid'), /subid--done/);
  assert.equal(h.api.requests('GET /cabinet').length, 1, 'the summary is asked once per page life');

  // Without the clipboard.
  await page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
  });
  await page.click('#subid');
  await waitText(page, '#subid .subid__value', 'Не удалось скопировать');
});

test('a late background render leaves an open overlay as it is', async () => {
  const { page, backend } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce' });
  await waitText(page, '.top__value', '30 дней');
  await until(() => backend.callsOf('ping_nodes').length === 1, { what: 'latencies' });
  await answered(page);
  const gate = backend.hold('vpn_connect');
  await page.click('#power');
  await gate.called;
  await page.click('#renew');
  await page.waitForSelector('.plan');
  const overlay = await page.$('.plans');
  gate.release();
  await until(() => backend.logs.some((l) => l.startsWith('служба ответила')), { what: 'the connect' });
  await answered(page);
  assert.equal(await overlay.evaluate((el) => el.isConnected), true, 'the plans overlay was not restarted');
  await page.click('#back');
  await waitText(page, '#stage-rest .status', /^Защищено/);
});

test('closing an overlay returns to the same tab with a fresh shell', async () => {
  const { page } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  const power = await page.$('#power');
  await page.click('#login-top');
  await page.click('#back');
  await waitText(page, '#stage-rest .status', 'Не подключено');
  assert.equal(await power.evaluate((el) => el.isConnected), false);
  await page.click('.rail__item[data-tab="cabinet"]');
  await page.click('#login-top');
  await page.click('#back');
  assert.equal(await textOf(page, '#panel .page__title'), 'Кабинет');
});
