// The channels tab: the list by country with its packs and badges, the one latency check shared by
// every drawing of the tab, and the mark on the channel in use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { profile } from '../api-stand-in/defaults.mjs';
import { answered, runClock, textOf, waitText, startupAnswered } from '../harness/page-helpers.mjs';

const h = useHarness();

const FI = '🇫🇮';
const DE = '🇩🇪';
const vless = (host, port = 443) => `vless://11111111-2222-3333-4444-555555555555@${host}:${port}?security=reality`;
const PROFILES = [
  profile('fi-1', `${FI} VLESS Reality 1`, vless('fi1.example.net')),
  profile('fi-2', `${FI} VLESS Reality 2`, vless('fi2.example.net')),
  profile('fi-3', `${FI} Hysteria2 LTE`, 'hysteria2://p@fi3.example.net:8443'),
  profile('fi-4', `${FI} VLESS RelayRU Reality 4`, vless('fi4.example.net')),
  profile('de-1', `${DE} Trojan RelayRU`, 'trojan://pass@de1.example.net:443'),
  profile('de-2', `${DE} VLESS Reality 5 "vk"`, vless('fi1.example.net')),
  profile('de-3', `${DE} VLESS Reality 6`, vless('de3.example.net')),
  profile('de-4', `${DE} no port`, 'vless://u@de4.example.net'),
];

// The tab as a person reads it.
const tab = (page) => page.evaluate(() => {
  const button = document.querySelector('#panel #check');
  return {
    button: button && { label: button.textContent, disabled: button.disabled, title: button.title },
    error: document.querySelector('#panel .form__error')?.textContent ?? null,
    note: document.querySelector('#panel .form__note')?.textContent ?? null,
    groups: [...document.querySelectorAll('#panel .group')].map((g) => ({
      head: g.querySelector('.group__name').textContent + ' / ' + g.querySelector('.group__count').textContent,
      lines: [...g.querySelectorAll('.pack__title, .channel-row')].map((el) => (el.classList.contains('pack__title')
        ? '# ' + el.textContent
        : el.querySelector('.channel-row__name').textContent + ' | ' + el.querySelector('.ping').textContent + ' | ' + el.querySelector('.ping').className)),
    })),
  };
});

async function openChannels({ profiles = PROFILES, signedIn = true, prepare = () => {} } = {}) {
  const opened = await h.open({
    signedIn,
    clock: true,
    reducedMotion: 'reduce',
    setup: ({ api, backend }) => {
      api.state.profiles = profiles;
      prepare(backend);
    },
  });
  await startupAnswered(h.api, opened.backend, signedIn);
  await answered(opened.page);
  await opened.page.click('[data-tab="channels"]');
  opened.pingsBefore = opened.backend.callsOf('ping_nodes').length;
  return opened;
}

test('before sign-in the tab has nothing to list or measure', async () => {
  const { page } = await openChannels({ signedIn: false });
  const shown = await tab(page);
  assert.equal(shown.note, 'Каналы появятся после входа и подключения подписки.');
  assert.deepEqual(shown.button, { label: 'Проверить', disabled: true, title: 'Измерять пока нечего' });
});

test('only UDP channels are listed as such and nothing is measured', async () => {
  const { page, backend, pingsBefore } = await openChannels({
    profiles: [profile('a', `${FI} Hysteria2 LTE 2`, 'hysteria2://p@a.example:443'), profile('b', `${FI} Hysteria2 Wi-Fi`, 'hysteria2://p@b.example:443')],
  });
  const shown = await tab(page);
  assert.deepEqual(shown.button, { label: 'Проверить', disabled: true, title: 'Измерять пока нечего' });
  assert.deepEqual(shown.groups, [{ head: 'Финляндия / 2 канала', lines: ['# Напрямую', 'Мобильный 2 | по UDP | ping ping--udp', 'Wi-Fi | по UDP | ping ping--udp'] }]);
  assert.match(await page.getAttribute('#panel .ping--udp', 'title'), /^Канал работает по UDP/);
  await page.click('#panel #check', { force: true });
  await answered(page);
  assert.equal(backend.callsOf('ping_nodes').length, pingsBefore);
});

test('a check measures every TCP channel once and badges them by latency', async () => {
  const { page, backend, pingsBefore } = await openChannels({
    prepare: (backend) => {
      backend.latency.set('fi1.example.net:443', 149);
      backend.latency.set('fi2.example.net:443', 150);
      backend.latency.set('fi4.example.net:443', 399);
      backend.latency.set('de1.example.net:443', 400);
      backend.latency.set('de3.example.net:443', null);
    },
  });
  let shown = await tab(page);
  assert.deepEqual(shown.button, { label: 'Проверить', disabled: false, title: 'Измеряет время соединения с портом канала, а не пинг — его на пути часто режут' });
  assert.deepEqual(shown.groups.map((g) => g.head), ['Финляндия / 4 канала', 'Германия / 3 канала']);
  assert.ok(shown.groups[0].lines.includes('Прямое 1 | — | ping ping--none'));

  await page.click('#panel #check');
  await waitText(page, '#panel #check', 'Проверить');
  const calls = backend.callsOf('ping_nodes').slice(pingsBefore);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].args.targets, [
    ['fi1.example.net', 443], ['fi2.example.net', 443], ['fi4.example.net', 443],
    ['de1.example.net', 443], ['fi1.example.net', 443], ['de3.example.net', 443],
  ]);
  shown = await tab(page);
  assert.deepEqual(shown.groups, [
    {
      head: 'Финляндия / 4 канала',
      lines: ['# Напрямую', 'Прямое 1 | 149 мс | ping ping--good', 'Прямое 2 | 150 мс | ping ping--ok', 'Мобильный 1 | по UDP | ping ping--udp',
        '# Через Россию', 'Прямое 4 | 399 мс | ping ping--ok'],
    },
    {
      head: 'Германия / 3 канала',
      lines: ['# Напрямую', 'Прямое 5 | 149 мс | ping ping--good', 'Прямое 6 | нет связи | ping ping--bad',
        '# Через Россию', 'Прямое | 400 мс | ping ping--slow'],
    },
  ]);
});

test('a check in flight is shared by a tab drawn again; the other tab is left alone', async () => {
  const { page, backend, pingsBefore } = await openChannels();
  const ping = backend.hold('ping_nodes');
  await page.click('#panel #check');
  await ping.called;
  assert.deepEqual((await tab(page)).button, { label: 'Проверяем…', disabled: true, title: 'Измеряет время соединения с портом канала, а не пинг — его на пути часто режут' });

  await page.click('[data-tab="apps"]');
  const appsTitle = await textOf(page, '#panel .page__title');
  await page.click('[data-tab="channels"]');
  assert.equal((await tab(page)).button.label, 'Проверяем…', 'drawn again while the check runs');
  await page.click('[data-tab="apps"]');
  ping.release();
  await answered(page);
  assert.equal(await textOf(page, '#panel .page__title'), appsTitle, 'the late answer does not draw over another tab');
  await page.click('[data-tab="channels"]');
  await until(async () => (await tab(page)).button.label === 'Проверить', { what: 'the check to end' });
  const shown = await tab(page);
  assert.ok(shown.groups[0].lines.includes('Прямое 1 | 100 мс | ping ping--good'));

  // Waiting in a drawing made during the check, and the results shown when it ends.
  const again = backend.hold('ping_nodes');
  await page.click('#panel #check');
  await again.called;
  await page.click('[data-tab="home"]');
  await page.click('[data-tab="channels"]');
  backend.latency.set('fi1.example.net:443', 420);
  again.release();
  await until(async () => (await tab(page)).groups[0].lines.includes('Прямое 1 | 420 мс | ping ping--slow'), { what: 'the shared results' });
  assert.equal((await tab(page)).button.label, 'Проверить');
  assert.equal(backend.callsOf('ping_nodes').length - pingsBefore, 2, 'one command per check');
});

test('a failed check says so in this drawing only and keeps the earlier values', async () => {
  const { page, backend } = await openChannels();
  await page.click('#panel #check');
  await waitText(page, '#panel #check', 'Проверить');
  backend.refuseNext('ping_nodes', 'нет связи со службой');
  await page.click('#panel #check');
  await waitText(page, '#panel .form__error', 'Не удалось проверить каналы');
  const shown = await tab(page);
  assert.equal(shown.button.disabled, false);
  assert.ok(shown.groups[0].lines.includes('Прямое 1 | 100 мс | ping ping--good'));
  await page.click('[data-tab="home"]');
  await page.click('[data-tab="channels"]');
  assert.equal((await tab(page)).error, null);
});

test('the live channel is marked and unmarked by the status poll without a redraw', async () => {
  const { page, backend } = await openChannels();
  const name = `${DE} VLESS Reality 5 "vk"`;
  backend.service = { state: 'connected', node: name, proxy_port: null };
  await runClock(page, 1000);
  await until(() => page.evaluate(() => document.querySelectorAll('.channel-row--live').length === 1), { what: 'the live mark' });
  const row = await page.$('.channel-row--live');
  assert.equal(await row.getAttribute('data-channel'), name);
  assert.equal(await row.evaluate((el) => getComputedStyle(el.querySelector('.channel-row__now')).display !== 'none'), true);
  backend.service = { state: 'disconnected' };
  await runClock(page, 1000);
  await until(() => page.evaluate(() => document.querySelectorAll('.channel-row--live').length === 0), { what: 'the mark to go' });
  assert.equal(await row.evaluate((el) => el.isConnected), true, 'the list was not drawn again');
});
