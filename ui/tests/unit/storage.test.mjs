import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { KEYS, readText, writeText, removeKey, readFlag, readJson, readTextList, readSeen, readBypassOn, readPositiveNumber, takeJson } from '../../src/storage.js';
import { loadTunnelMode, saveTunnelMode } from '../../src/util.js';
import { MemoryStorage, brokenStorage, useStorage } from '../harness/memory-storage.mjs';

beforeEach(() => useStorage(new MemoryStorage()));

test('every key begins with "mirvel."', () => {
  for (const key of Object.values(KEYS)) assert.match(key, /^mirvel\./);
});

test('stored values read by their rules', () => {
  const cases = [
    // [key, stored text (null = absent), reader, expected]
    [KEYS.mode, 'proxy', loadTunnelMode, 'proxy'],
    [KEYS.mode, 'PROXY', loadTunnelMode, 'tun'],
    [KEYS.mode, 'proxy ', loadTunnelMode, 'tun'],
    [KEYS.mode, null, loadTunnelMode, 'tun'],
    [KEYS.autoconnect, '1', () => readFlag(KEYS.autoconnect), true],
    [KEYS.autoconnect, 'true', () => readFlag(KEYS.autoconnect), false],
    [KEYS.autoconnect, '0', () => readFlag(KEYS.autoconnect), false],
    [KEYS.bypassOn, null, readBypassOn, true],
    [KEYS.bypassOn, 'false', readBypassOn, true],
    [KEYS.bypassOn, '0', readBypassOn, false],
    [KEYS.country, '{"code":"FI","name":"Финляндия"}', () => readJson(KEYS.country), { code: 'FI', name: 'Финляндия' }],
    [KEYS.country, '{bad', () => readJson(KEYS.country), null],
    [KEYS.bypassApps, '["a.exe", 3, null, "b.exe"]', () => readTextList(KEYS.bypassApps), ['a.exe', 'b.exe']],
    [KEYS.bypassApps, '{"a": 1}', () => readTextList(KEYS.bypassApps), []],
    [KEYS.bypassSites, 'not json', () => readTextList(KEYS.bypassSites), []],
    [KEYS.friendsVisited, null, () => readSeen(KEYS.friendsVisited), false],
    [KEYS.friendsVisited, '1', () => readSeen(KEYS.friendsVisited), true],
    [KEYS.friendsHelpSeen, 'yes', () => readSeen(KEYS.friendsHelpSeen), false],
    [KEYS.lastExpiry, '1767225600000', () => readPositiveNumber(KEYS.lastExpiry), 1767225600000],
    [KEYS.lastExpiry, '0', () => readPositiveNumber(KEYS.lastExpiry), null],
    [KEYS.lastExpiry, 'soon', () => readPositiveNumber(KEYS.lastExpiry), null],
    [KEYS.lastExpiry, '', () => readPositiveNumber(KEYS.lastExpiry), null],
  ];
  for (const [key, stored, reader, expected] of cases) {
    useStorage(new MemoryStorage());
    if (stored !== null) localStorage.setItem(key, stored);
    assert.deepEqual(reader(), expected, `${key} = ${stored}`);
  }
});

test('a storage that throws gives each key its default and drops writes silently', () => {
  useStorage(brokenStorage);
  assert.equal(loadTunnelMode(), 'tun');
  assert.equal(readFlag(KEYS.autoconnect), false);
  assert.equal(readBypassOn(), true);
  assert.equal(readJson(KEYS.country), null);
  assert.deepEqual(readTextList(KEYS.bypassApps), []);
  assert.equal(readSeen(KEYS.friendsVisited), true, 'unreadable counts as seen');
  assert.equal(readSeen(KEYS.friendsHelpSeen), true);
  assert.equal(readPositiveNumber(KEYS.lastExpiry), null);
  assert.equal(readText(KEYS.trayNoticeSeen), null);
  assert.doesNotThrow(() => {
    writeText(KEYS.mode, 'proxy');
    saveTunnelMode('proxy');
    removeKey(KEYS.country);
    takeJson(KEYS.justUpdated);
  });
  // No storage object at all behaves the same.
  useStorage(undefined);
  assert.equal(loadTunnelMode(), 'tun');
  assert.equal(readSeen(KEYS.friendsVisited), true);
});

test('the update mark is removed on reading, whether it parsed or not', () => {
  localStorage.setItem(KEYS.justUpdated, '{bad');
  assert.equal(takeJson(KEYS.justUpdated), null);
  assert.equal(localStorage.getItem(KEYS.justUpdated), null);
  localStorage.setItem(KEYS.justUpdated, '{"version":"0.1.20"}');
  assert.deepEqual(takeJson(KEYS.justUpdated), { version: '0.1.20' });
  assert.equal(localStorage.getItem(KEYS.justUpdated), null);
});

test('the mode is stored as the exact texts', () => {
  saveTunnelMode('proxy');
  assert.equal(localStorage.getItem(KEYS.mode), 'proxy');
  saveTunnelMode('tun');
  assert.equal(localStorage.getItem(KEYS.mode), 'tun');
});
