import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { state } from '../../src/state.js';
import {
  normalizeSiteInput, appFileName, appDisplayName, readBypassApps, readBypassSites, switchedOffEntries,
  addBypassApp, addBypassSite, removeBypassApp, removeBypassSite, switchBypassEntry, setBypassOnly,
  loadBypassAppsCache, activeBypassApps, activeBypassSites, onlyListedInEffect,
} from '../../src/bypass-lists.js';
import { MemoryStorage, brokenStorage, useStorage } from '../harness/memory-storage.mjs';

let store;
beforeEach(() => {
  store = new MemoryStorage();
  useStorage(store);
  state.bypassAppsCache = [];
});

test('typed sites and links normalise to a bare lower-case host, or are refused', () => {
  const cases = [
    ['HTTPS://u:p@Online.Bank.RU:8443/a?b', 'online.bank.ru'],
    ['  Example.COM  ', 'example.com'],
    ['ex.ru.', 'ex.ru'],
    ['..ex.ru..', 'ex.ru'],
    ['a#b.ru', 'a#b.ru'],
    ['ex.ru#frag', 'ex.ru#frag'],
    ['сайт.рф', 'сайт.рф'],
    ['100%.ru', '100%.ru'],
    ['https://redirect.example/https://Final.Site/x', 'final.site'],
    ['ex.ru?q=a/b', 'ex.ru'],
    ['user@mail.ru', 'mail.ru'],
    ['ex.ru:443', 'ex.ru'],
    ['localhost', ''],
    ['my site.ru', ''],
    ['my\tsite.ru', ''],
    ['', ''],
    ['...', ''],
    ['https://', ''],
  ];
  for (const [typed, expected] of cases) assert.equal(normalizeSiteInput(typed), expected, typed);
});

test('program paths give their lower-case file name and a display name without .exe', () => {
  const cases = [
    ['C:\\Games\\Steam\\STEAM.EXE', 'steam.exe', 'Steam'],
    ['/opt/tools/Telegram.exe ', 'telegram.exe', 'Telegram'],
    ['discord.exe', 'discord.exe', 'Discord'],
    ['C:\\dir\\', '', ''],
    ['noext', 'noext', 'Noext'],
    ['app.exe.bak', 'app.exe.bak', 'App.exe.bak'],
  ];
  for (const [path, file, shown] of cases) {
    assert.equal(appFileName(path), file, path);
    assert.equal(appDisplayName(file), shown, path);
  }
  assert.equal(appDisplayName('Setup.EXE'), 'Setup');
});

test('stored lists drop what is not a non-empty text; the off set keeps empty texts', () => {
  store.setItem('mirvel.bypass', JSON.stringify(['b.exe', '', 3, null, 'a.exe']));
  store.setItem('mirvel.bypass.sites', '{"not":"an array"}');
  store.setItem('mirvel.bypass.off', JSON.stringify(['', 'x', 7]));
  assert.deepEqual(readBypassApps(), ['b.exe', 'a.exe']);
  assert.deepEqual(readBypassSites(), []);
  assert.deepEqual([...switchedOffEntries()], ['', 'x']);
  store.setItem('mirvel.bypass.sites', 'not json');
  assert.deepEqual(readBypassSites(), []);
});

test('adding keeps the lists sorted by code units and refuses empty and repeated entries', () => {
  assert.equal(addBypassApp('C:\\X\\Zoom.exe'), true);
  assert.equal(addBypassApp('C:\\Y\\ZOOM.EXE'), false);
  assert.equal(addBypassApp('C:\\dir\\'), false);
  assert.equal(addBypassApp('b.exe'), true);
  assert.equal(addBypassApp('Ä.exe'), true);
  assert.equal(store.getItem('mirvel.bypass'), JSON.stringify(['b.exe', 'zoom.exe', 'ä.exe']));
  assert.equal(addBypassSite('yandex.ru'), true);
  assert.equal(addBypassSite('bank.ru'), true);
  assert.equal(addBypassSite('bank.ru'), false);
  assert.equal(addBypassSite(''), false);
  assert.equal(store.getItem('mirvel.bypass.sites'), JSON.stringify(['bank.ru', 'yandex.ru']));
});

test('a removed entry that was switched off comes back switched on', () => {
  addBypassApp('steam.exe');
  addBypassSite('bank.ru');
  switchBypassEntry('steam.exe', false);
  switchBypassEntry('bank.ru', false);
  switchBypassEntry('bank.ru', true);
  switchBypassEntry('bank.ru', false);
  assert.equal(store.getItem('mirvel.bypass.off'), JSON.stringify(['steam.exe', 'bank.ru']));
  removeBypassApp('steam.exe');
  assert.deepEqual(readBypassApps(), []);
  assert.equal(store.getItem('mirvel.bypass.off'), JSON.stringify(['bank.ru']));
  addBypassApp('steam.exe');
  assert.equal(switchedOffEntries().has('steam.exe'), false);
  // the off set is not rewritten when it did not hold the entry
  store.setItem('mirvel.bypass.off', '[ "bank.ru" ]');
  addBypassSite('other.ru');
  removeBypassSite('other.ru');
  assert.equal(store.getItem('mirvel.bypass.off'), '[ "bank.ru" ]');
});

test('the mode is stored only when it changes', () => {
  assert.equal(setBypassOnly(false), false);
  assert.equal(store.getItem('mirvel.bypass.only'), null);
  assert.equal(setBypassOnly(true), true);
  assert.equal(store.getItem('mirvel.bypass.only'), '1');
  assert.equal(setBypassOnly(true), false);
  assert.equal(setBypassOnly(false), true);
  assert.equal(store.getItem('mirvel.bypass.only'), '0');
});

test('what a connect carries follows the master switch, the off set and the only mode', () => {
  store.setItem('mirvel.bypass', JSON.stringify(['a.exe', 'b.exe']));
  store.setItem('mirvel.bypass.sites', JSON.stringify(['bank.ru']));
  store.setItem('mirvel.bypass.off', JSON.stringify(['b.exe']));
  // the program list is the cache, read at start and on a change
  assert.deepEqual(activeBypassApps(), []);
  loadBypassAppsCache();
  assert.deepEqual(activeBypassApps(), ['a.exe']);
  assert.deepEqual(activeBypassSites(), ['bank.ru']);
  assert.equal(onlyListedInEffect(), false);
  store.setItem('mirvel.bypass.only', '1');
  assert.equal(onlyListedInEffect(), true);
  store.setItem('mirvel.bypass.off', JSON.stringify(['a.exe', 'b.exe', 'bank.ru']));
  assert.equal(onlyListedInEffect(), false, 'every entry off sends everything through the VPN');
  store.setItem('mirvel.bypass.off', '[]');
  for (const off of ['0']) {
    store.setItem('mirvel.bypass.on', off);
    assert.deepEqual(activeBypassApps(), []);
    assert.deepEqual(activeBypassSites(), []);
    assert.equal(onlyListedInEffect(), false);
  }
  for (const on of ['1', '', 'false', 'yes']) {
    store.setItem('mirvel.bypass.on', on);
    assert.deepEqual(activeBypassApps(), ['a.exe', 'b.exe'], on);
  }
});

test('a storage that cannot be used reads as defaults and drops writes', () => {
  useStorage(brokenStorage);
  assert.deepEqual(readBypassApps(), []);
  assert.equal(addBypassApp('x.exe'), true);
  assert.deepEqual(readBypassApps(), []);
  loadBypassAppsCache();
  assert.deepEqual(activeBypassApps(), []);
  assert.equal(onlyListedInEffect(), false);
});
