// The bypass lists tab: what it draws from storage, the site field, the switches and the mode, the
// file dialog, the running-programs picker, and what the rebuilt tunnel is given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered, textOf, waitText, startupAnswered } from '../harness/page-helpers.mjs';

const h = useHarness();

const LISTS = {
  'mirvel.bypass': JSON.stringify(['discord.exe', 'steam.exe']),
  'mirvel.bypass.sites': JSON.stringify(['bank.ru']),
  'mirvel.bypass.off': JSON.stringify(['discord.exe']),
};
const PROCESSES = [
  { name: 'chrome.exe', count: 3, title: 'Входящие — Chromium' },
  { name: 'steam.exe', count: 1, title: 'Steam' },
  { name: 'telegram.exe', count: 1, title: 'Telegram' },
  { name: 'notepad.exe', count: 1, title: null },
];

async function openApps({ storage = LISTS, reducedMotion = 'reduce', clock = true, signedIn = true, prepare = () => {} } = {}) {
  const opened = await h.open({ signedIn, clock, reducedMotion, storage, setup: ({ backend }) => prepare(backend) });
  await startupAnswered(h.api, opened.backend, signedIn);
  await answered(opened.page);
  await opened.page.click('[data-tab="apps"]');
  return opened;
}

const stored = (page) => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('mirvel.bypass')).map((k) => [k, localStorage.getItem(k)])));

// Each card's label and rows as a person reads them.
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#panel .card')].map((card) => {
  const label = card.querySelector('.card__label')?.textContent ?? '';
  const rows = [...card.querySelectorAll('.list-row')].map((row) => {
    const box = row.querySelector('input[type="checkbox"]');
    const bin = row.querySelector('button');
    return [row.querySelector('.list-row__text').textContent, box.checked, box.getAttribute('aria-label'), bin.getAttribute('aria-label'), bin.title].join(' | ');
  });
  const note = card.querySelector(':scope > .card__note')?.textContent ?? null;
  return { label, rows, note };
}));

const bypassLogs = (backend) => backend.logs.filter((l) => l.startsWith('список обхода: '));

test('the tab draws the stored lists with their switches; empty lists say what that means', async () => {
  let { page } = await openApps();
  assert.equal(await page.getAttribute('#panel > .page', 'class'), 'page page--mirvo-corner page--apps');
  assert.equal(await page.locator('#panel .mirvo-mark').count(), 1);
  let shown = await cards(page);
  assert.deepEqual(shown.map((c) => c.label), ['Что идёт через VPN', 'Мимо VPN · программы', 'Мимо VPN · сайты']);
  assert.deepEqual(shown[1].rows, [
    'Discorddiscord.exe | false | Включить discord.exe | Убрать Discord из списка | Убрать из списка',
    'Steamsteam.exe | true | Выключить steam.exe | Убрать Steam из списка | Убрать из списка',
  ]);
  assert.deepEqual(shown[2].rows, ['bank.ru | true | Выключить bank.ru | Убрать bank.ru из списка | Убрать из списка']);
  assert.equal(await page.getAttribute('#panel [data-mode="all"]', 'class'), 'mode-choice mode-choice--on');
  assert.equal(await page.getAttribute('#site-input', 'placeholder'), 'gosuslugi.ru или ссылка на сайт');
  assert.equal(await page.locator('#panel .notice').count(), 0, 'no notice before a change');

  ({ page } = await openApps({ storage: { 'mirvel.bypass.only': '1' } }));
  shown = await cards(page);
  assert.deepEqual(shown.slice(1).map((c) => [c.label, c.note]), [
    ['Через VPN · программы', 'Пока никого - значит через VPN не идёт ни одна программа.'],
    ['Через VPN · сайты', 'Пока пусто - значит через VPN не идёт ни один сайт.'],
  ]);
  await page.click('#panel [data-mode="all"]');
  shown = await cards(page);
  assert.deepEqual(shown.slice(1, 3).map((c) => c.note), [
    'Пока никого. Через VPN идёт всё - в том числе игры, которым это только мешает.',
    'Пока пусто. Сюда стоит добавить банк и госуслуги: из-за границы они часто не пускают.',
  ]);
  assert.equal((await stored(page))['mirvel.bypass.only'], '0');
  assert.equal(await textOf(page, '#panel .notice'), 'Список изменился - защита переподключается сама, чтобы новые правила заработали. Это занимает пару секунд.');
});

test('the site field takes links and names, refuses what is no site and ignores a repeat', async () => {
  const { page, backend } = await openApps();
  backend.logs.length = 0;
  await page.fill('#site-input', '  HTTPS://u:p@Online.Bank.RU:8443/a?b ');
  await page.press('#site-input', 'Enter');
  await until(async () => (await stored(page))['mirvel.bypass.sites'] === '["bank.ru","online.bank.ru"]', { what: 'the stored site' });
  assert.equal(await page.inputValue('#site-input'), '');
  assert.equal(bypassLogs(backend).length, 1);

  await page.fill('#site-input', ' банк  ');
  await page.click('#add-site');
  await waitText(page, '#panel .form__error', '«банк» не похоже на адрес сайта. Нужен домен: gosuslugi.ru или ссылка на него.');
  assert.equal(await page.inputValue('#site-input'), '');

  await page.fill('#site-input', 'bank.ru.');
  await page.press('#site-input', 'Enter');
  await until(async () => (await textOf(page, '#panel .form__error')) === null, { what: 'the error to clear' });
  await page.fill('#site-input', '   ');
  await page.press('#site-input', 'Enter');
  await answered(page);
  assert.equal(bypassLogs(backend).length, 1, 'a repeat and a blank change nothing');
  assert.equal((await stored(page))['mirvel.bypass.sites'], '["bank.ru","online.bank.ru"]');
});

test('a change while connected in tunnel mode rebuilds the tunnel with the lists in both modes', async () => {
  const { page, backend } = await openApps();
  await page.click('[data-tab="home"]');
  await page.click('#power');
  await until(() => backend.callsOf('vpn_connect').length === 1, { what: 'the connect' });
  assert.deepEqual(pick(backend.callsOf('vpn_connect')[0].args), { bypassApps: ['steam.exe'], sites: ['bank.ru'], onlyListed: false });
  await until(() => page.evaluate(() => !document.querySelector('#power').disabled), { what: 'the connect to end' });
  await page.click('[data-tab="apps"]');

  const rebuilt = async (n) => {
    await until(() => backend.callsOf('vpn_connect').length === n, { what: `connect ${n}` });
    const calls = backend.calls.map((c) => c.name).filter((n) => n === 'vpn_disconnect' || n === 'vpn_connect');
    assert.deepEqual(calls.slice(-2), ['vpn_disconnect', 'vpn_connect']);
    await until(() => page.evaluate(() => !document.querySelector('#power').disabled), { what: 'the rebuild to end' });
    return pick(backend.callsOf('vpn_connect').at(-1).args);
  };

  const gate = backend.hold('vpn_disconnect');
  await page.click('#panel [data-mode="only"]');
  await gate.called;
  assert.equal(await textOf(page, '#panel .notice'), 'Список изменился - защита переподключается сама, чтобы новые правила заработали. Это занимает пару секунд.');
  assert.equal(await page.getAttribute('#panel [data-mode="only"]', 'class'), 'mode-choice mode-choice--on');
  gate.release();
  assert.deepEqual(await rebuilt(2), { bypassApps: ['steam.exe'], sites: ['bank.ru'], onlyListed: true });
  assert.equal(await page.locator('#panel .notice').count(), 0, 'the end of the rebuild draws the tab anew');

  await page.click('#panel input[aria-label="Включить discord.exe"]', { force: true });
  assert.deepEqual(await rebuilt(3), { bypassApps: ['discord.exe', 'steam.exe'], sites: ['bank.ru'], onlyListed: true });

  for (const entry of ['discord.exe', 'steam.exe', 'bank.ru']) {
    const n = backend.callsOf('vpn_connect').length;
    await page.click(`#panel input[aria-label="Выключить ${entry}"]`, { force: true });
    await rebuilt(n + 1);
  }
  assert.deepEqual(pick(backend.callsOf('vpn_connect').at(-1).args), { bypassApps: [], sites: [], onlyListed: false }, 'every entry off: all through the VPN');

  await page.click('#panel button[aria-label="Убрать Steam из списка"]');
  await rebuilt(7);
  assert.deepEqual(JSON.parse((await stored(page))['mirvel.bypass.off']), ['discord.exe', 'bank.ru']);

  // The master switch on home: both lists go empty, whatever is stored.
  await page.click('#panel input[aria-label="Включить bank.ru"]', { force: true });
  await rebuilt(8);
  await page.click('[data-tab="home"]');
  await page.click('#bypass-toggle');
  assert.deepEqual(await rebuilt(9), { bypassApps: [], sites: [], onlyListed: false });
  assert.equal((await stored(page))['mirvel.bypass.on'], '0');
});

function pick(args) {
  return { bypassApps: args.bypassApps, sites: args.sites, onlyListed: args.onlyListed };
}

test('in proxy mode the tab says the lists do nothing there and a change rebuilds nothing', async () => {
  const { page, backend } = await openApps({ storage: { ...LISTS, 'mirvel.mode': 'proxy' } });
  await page.click('[data-tab="home"]');
  await page.click('#power');
  await until(() => backend.callsOf('set_system_proxy').length === 1, { what: 'the proxy connect' });
  await until(() => page.evaluate(() => !document.querySelector('#power').disabled), { what: 'the connect to end' });
  await page.click('[data-tab="apps"]');
  const notice = 'Сейчас выбран режим «Системный прокси» - в нём через VPN идёт то, что спрашивает настройки системы. '
    + 'Игры их не спрашивают и туда не попадают, так что список ни на что не влияет. Он заработает в режиме «Весь трафик».';
  assert.equal(await textOf(page, '#panel .notice'), notice);
  await page.click('#panel [data-mode="only"]');
  await page.fill('#site-input', 'mail.ru');
  await page.press('#site-input', 'Enter');
  await answered(page);
  assert.equal(await textOf(page, '#panel .notice'), notice, 'the proxy notice stands in for the change notice');
  assert.equal(backend.callsOf('vpn_connect').length, 1);
  assert.equal(backend.callsOf('vpn_disconnect').length, 0);
  await until(() => bypassLogs(backend).length === 2, { what: 'a log line per change' });
});

test('a file from the dialog is added by its lower-case name; a cancel adds nothing; a failure says so', async () => {
  const { page, backend } = await openApps({ storage: {} });
  backend.dialogAnswers.push('C:\\Games\\Steam\\STEAM.EXE', null);
  await page.click('#add-app');
  await until(async () => (await stored(page))['mirvel.bypass'] === '["steam.exe"]', { what: 'the program' });
  const dialog = backend.callsOf('shell:dialog.open')[0];
  assert.deepEqual(dialog.args, { options: { multiple: false, title: 'Выберите программу', filters: [{ name: 'Программы', extensions: ['exe'] }] } });
  await waitText(page, '#panel .list-row__name', 'Steam');
  assert.equal(await textOf(page, '#panel .list-row__file'), 'steam.exe');

  backend.logs.length = 0;
  await page.click('#add-app');
  await until(() => backend.callsOf('shell:dialog.open').length === 2, { what: 'the second dialog' });
  await answered(page);
  assert.equal(bypassLogs(backend).length, 0, 'a cancel changes nothing');

  backend.refuseNext('shell:dialog.open', 'dialog.open not allowed');
  await page.click('#add-app');
  await waitText(page, '#panel .form__error', 'Не удалось открыть выбор программы');
  backend.dialogAnswers.push(null);
  await page.click('#add-app');
  await until(async () => (await textOf(page, '#panel .form__error')) === null, { what: 'the next attempt to clear the error' });
});

test('the picker opens at once, hides listed programs, and its search keeps the focus', async () => {
  const { page, backend } = await openApps({ prepare: (backend) => { backend.processes = PROCESSES; } });
  const list = backend.hold('list_processes');
  await page.click('#pick-process');
  await list.called;
  assert.equal(await page.getAttribute('#panel .picker', 'aria-label'), 'Выбор программы');
  assert.equal(await page.getAttribute('#panel .picker', 'role'), 'dialog');
  assert.equal(await textOf(page, '#panel .picker__empty'), 'Список пуст. Программу, которая не запущена, можно добавить кнопкой «Указать файл».');
  list.release();
  await until(async () => (await page.locator('#panel .picker__row').count()) === 3, { what: 'the process rows' });
  const rows = () => page.$$eval('#panel .picker__row', (els) => els.map((el) => el.querySelector('.picker__name').textContent + ' / ' + el.querySelector('.picker__file').textContent));
  assert.deepEqual(await rows(), ['Входящие — Chromium / chrome.exe · 3', 'Telegram / telegram.exe', 'Notepad / notepad.exe']);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'picker-search');

  const field = await page.$('#picker-search');
  await page.keyboard.type('TE');
  assert.deepEqual(await rows(), ['Telegram / telegram.exe', 'Notepad / notepad.exe']);
  await page.keyboard.type('l');
  assert.deepEqual(await rows(), ['Telegram / telegram.exe']);
  assert.equal(await field.evaluate((el) => el.isConnected && document.activeElement === el && el.selectionStart === 3), true, 'the field kept its focus and caret');
  await page.keyboard.type('zz ');
  assert.equal(await textOf(page, '#panel .picker__empty'), 'Ничего не нашлось по запросу «TElzz».');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('входящие');
  assert.deepEqual(await rows(), ['Входящие — Chromium / chrome.exe · 3'], 'titles are searched too');

  await page.click('#panel .picker__row');
  await until(async () => (await stored(page))['mirvel.bypass'] === '["chrome.exe","discord.exe","steam.exe"]', { what: 'the chosen program' });
  assert.equal(await page.locator('#panel .picker-backdrop').count(), 0);

  await page.click('#pick-process');
  await until(async () => (await page.locator('#panel .picker__row').count()) === 2, { what: 'rows without chrome' });
  await page.click('#picker-close');
  assert.equal(await page.locator('#panel .picker-backdrop').count(), 0, 'with reduced motion it closes at once');

  backend.refuseNext('list_processes', 'нет доступа');
  await page.click('#pick-process');
  await waitText(page, '#panel .form__error', 'Не удалось получить список программ');
  assert.equal(await page.locator('#panel .picker-backdrop').count(), 0);
});

test('the picker leaves with its animation before it closes', async () => {
  const { page, backend } = await openApps({ reducedMotion: 'no-preference', prepare: (backend) => { backend.processes = PROCESSES; } });
  await page.click('#pick-process');
  await until(async () => (await page.locator('#panel .picker__row').count()) === 3, { what: 'the process rows' });
  await page.click('#picker-close');
  assert.match(await page.getAttribute('#panel .picker-backdrop', 'class'), /is-leaving/);
  await page.clock.runFor(149);
  assert.equal(await page.locator('#panel .picker-backdrop').count(), 1);
  await page.clock.runFor(1);
  await answered(page);
  assert.equal(await page.locator('#panel .picker-backdrop').count(), 0);
  assert.equal(backend.callsOf('list_processes').length, 1);
});

test('the picker keeps its top while the list loads and while the search narrows it', async () => {
  // Enough programs to fill the dialog to its greatest height.
  const many = Array.from({ length: 24 }, (_, i) => ({ name: `tool${String(i).padStart(2, '0')}.exe`, count: 1, title: `Tool ${i}` }));
  const { page, backend } = await openApps({ prepare: (b) => { b.processes = [...PROCESSES, ...many]; } });
  const tops = () => page.evaluate(() => ({
    dialog: Math.round(document.querySelector('#panel .picker').getBoundingClientRect().top),
    field: Math.round(document.getElementById('picker-search').getBoundingClientRect().top),
  }));
  const list = backend.hold('list_processes');
  await page.click('#pick-process');
  await list.called;
  const opened = await tops();
  list.release();
  await until(async () => (await page.locator('#panel .picker__row').count()) === 27, { what: 'the process rows' });
  assert.deepEqual(await tops(), opened, 'the list came in');
  for (const typed of ['t', 'ele', 'zz']) {
    await page.keyboard.type(typed);
    assert.deepEqual(await tops(), opened, `typed "${typed}"`);
  }
  await page.keyboard.press('Backspace');
  assert.deepEqual(await tops(), opened, 'the search taken back');
});
