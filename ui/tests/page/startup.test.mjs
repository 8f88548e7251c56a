// Page start-up: the first requests, the subscription refresh and autoconnect, the timers, the
// refused keys and context menu, the unload, and the close-to-tray notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { waitText, answered, textOf, exists } from '../harness/page-helpers.mjs';

const h = useHarness();

// The update check asks for the version manifest at every start, without a token.
const routes = () => h.api.requests().map((r) => r.route).filter((r) => r !== 'GET /version');

test('a device without a token asks the API for nothing, at start or at the five-minute refresh', async () => {
  const { page, backend } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  await page.clock.runFor(300000);
  await answered(page);
  assert.deepEqual(routes(), []);
  assert.equal(backend.callsOf('device_token').length, 2);
  assert.equal(backend.callsOf('device_id').length, 0);
});

test('the first refresh of an active subscription loads the referral and the profiles once, then the latencies', async () => {
  const { page, backend } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce' });
  await until(() => backend.callsOf('ping_nodes').length === 1, { what: 'the latencies' });
  await answered(page);
  assert.deepEqual(routes().filter((r) => r !== 'GET /cabinet'), ['GET /subscription', 'GET /referral', 'GET /config']);
  assert.equal(backend.callsOf('vpn_status').length, 1, 'the status is asked once at start');
  await page.clock.runFor(300000);
  await until(() => h.api.requests('GET /referral').length === 2, { what: 'the timed refresh' });
  await answered(page);
  assert.equal(h.api.requests('GET /subscription').length, 2);
  assert.equal(h.api.requests('GET /config').length, 1, 'the profiles are loaded once');
  assert.equal(backend.logs.length, 0, 'a refresh logs nothing');
});

test('an inactive subscription loads neither referral nor profiles; a failed refresh keeps the old values', async () => {
  h.api.reset();
  h.api.state.subscription = { active: false, days_left: 0, expires_at: 0, plan: 'month1' };
  const { page } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false });
  await waitText(page, '.top__value', 'Нет подписки');
  h.api.script('GET /subscription', { status: 500, body: { error: 'x' } });
  await page.clock.runFor(300000);
  await until(() => h.api.requests('GET /subscription').length === 2, { what: 'the refresh' });
  await answered(page);
  assert.equal(await textOf(page, '.top__value'), 'Нет подписки');
  assert.deepEqual(h.api.requests('GET /referral').length + h.api.requests('GET /config').length, 0);
});

test('autoconnect: one refresh shared by start-up, autoconnect and the timer, then a connect when disconnected', async () => {
  h.api.reset();
  h.api.script('GET /subscription', { delayMs: 500, status: 200, body: h.api.state.subscription });
  const { page, backend } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false, storage: { 'mirvel.autoconnect': '1' } });
  await until(() => h.api.requests('GET /subscription').length === 1, { what: 'the refresh' });
  await page.clock.runFor(300000);
  await until(() => backend.callsOf('vpn_connect').length === 1, { what: 'the autoconnect' });
  await waitText(page, '#stage-rest .status', /^Защищено/);
  assert.equal(h.api.requests('GET /subscription').length, 1);
});

test('autoconnect does nothing with the tunnel already up, without an active subscription, or when off', async () => {
  const cases = [
    { name: 'already connected', storage: { 'mirvel.autoconnect': '1' }, service: { state: 'connected', node: 'x', proxy_port: null }, active: true },
    { name: 'inactive', storage: { 'mirvel.autoconnect': '1' }, service: { state: 'disconnected' }, active: false },
    { name: 'switched off', storage: { 'mirvel.autoconnect': 'true' }, service: { state: 'disconnected' }, active: true },
  ];
  for (const c of cases) {
    h.api.reset();
    h.api.state.subscription.active = c.active;
    const { page, backend } = await h.open({
      signedIn: true, clock: true, reducedMotion: 'reduce', resetApi: false, storage: c.storage,
      setup: ({ backend }) => {
        backend.service = c.service;
      },
    });
    await until(() => h.api.requests('GET /subscription').length === 1, { what: 'the refresh' });
    await answered(page);
    assert.equal(backend.callsOf('vpn_connect').length, 0, c.name);
    assert.equal(await exists(page, '.shell'), true, `${c.name}: no overlay opens`);
  }
});

test('the first close shows the notice; its button hides the window; later closes hide at once', async () => {
  const { page, backend } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  await until(() => backend.listeners.get('mirvel://close-requested')?.length === 1, { what: 'the listener' });
  await backend.emit('mirvel://close-requested');
  await waitText(page, '.page__title', 'Mirvel остаётся в трее');
  assert.equal(await textOf(page, '.form__note'), 'Окно закроется, но защита продолжит работать — значок Mirvel будет рядом с часами. Оттуда же можно выйти совсем.');
  assert.equal(backend.callsOf('hide_window').length, 0);
  const asked = backend.callsOf('vpn_status').length;
  await page.clock.runFor(3000);
  await answered(page);
  assert.equal(backend.callsOf('vpn_status').length, asked, 'no polls under the notice');
  await backend.emit('mirvel://close-requested');
  await page.click('#tray-ok');
  await until(() => backend.callsOf('hide_window').length === 1, { what: 'the hide' });
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.trayNoticeSeen')), '1');
  assert.equal(await exists(page, '#stage'), true);
  const stage = await page.$('#stage');
  await backend.emit('mirvel://close-requested');
  await until(() => backend.callsOf('hide_window').length === 2, { what: 'the second hide' });
  assert.equal(await stage.evaluate((el) => el.isConnected), true, 'the view does not change');
});

test('a storage that cannot be written shows the notice again at the next close', async () => {
  const { page, backend } = await h.open({
    clock: true,
    reducedMotion: 'reduce',
    setup: ({ page }) => page.addInitScript(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === 'mirvel.trayNoticeSeen') throw new Error('QuotaExceededError');
        return set.call(this, k, v);
      };
    }),
  });
  await until(() => backend.listeners.get('mirvel://close-requested')?.length === 1, { what: 'the listener' });
  await backend.emit('mirvel://close-requested');
  await page.click('#tray-ok');
  await until(() => backend.callsOf('hide_window').length === 1, { what: 'the hide' });
  await backend.emit('mirvel://close-requested');
  await waitText(page, '.page__title', 'Mirvel остаётся в трее');
});

test('reload and history keys are swallowed; typing and the text fields keep theirs', async () => {
  const { page } = await h.open({ clock: true, reducedMotion: 'reduce' });
  await waitText(page, '#stage-rest .status', 'Не подключено');
  const outcome = await page.evaluate(() => {
    let reached = 0;
    document.addEventListener('keydown', () => reached++, true);
    const press = (init) => {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const blocked = [
      { key: 'F5' }, { key: 'F5', ctrlKey: true }, { key: 'r', ctrlKey: true }, { key: 'R', ctrlKey: true, shiftKey: true },
      { key: 'r', metaKey: true }, { key: 'ArrowLeft', altKey: true }, { key: 'ArrowRight', altKey: true },
    ].map(press);
    const passed = [{ key: 'r' }, { key: 'ArrowLeft' }, { key: 'F4' }, { key: 'a', ctrlKey: true }].map(press);
    return { blocked, passed, reached };
  });
  assert.deepEqual(outcome.blocked, [true, true, true, true, true, true, true]);
  assert.deepEqual(outcome.passed, [false, false, false, false]);
  assert.equal(outcome.reached, 4, 'blocked keys go no further');

  await page.evaluate(() => {
    const field = document.createElement('input');
    field.id = 'probe-field';
    document.body.append(field);
  });
  await page.click('#probe-field');
  await page.keyboard.type('rr');
  assert.equal(await page.inputValue('#probe-field'), 'rr');

  const menus = await page.evaluate(() => {
    const open = (target) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    editable.innerHTML = '<span>x</span>';
    document.body.append(editable);
    return [open(document.getElementById('power')), open(document.getElementById('probe-field')), open(editable.firstChild)];
  });
  assert.deepEqual(menus, [true, false, false]);
});

test('leaving the page gives the system proxy back', async () => {
  const { page, backend } = await h.open({ signedIn: true, clock: true, reducedMotion: 'reduce', storage: { 'mirvel.mode': 'proxy' } });
  await until(() => backend.callsOf('ping_nodes').length === 1, { what: 'the latencies' });
  await answered(page);
  backend.ownProxy = { enable: 1, server: 'own:8080', bypass: '' };
  await page.click('#power');
  await waitText(page, '#stage-rest .status', /^Защищено/);
  await page.close({ runBeforeUnload: true });
  await until(() => backend.callsOf('restore_system_proxy').length === 1, { what: 'the restore' });
  assert.deepEqual(backend.callsOf('restore_system_proxy')[0].args, { saved: { enable: 1, server: 'own:8080', bypass: '' } });
});
