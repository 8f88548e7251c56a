// The pure rules of tunnel control, status and health.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortByLatency, substituteIp, connectErrorText, loadChosenCountry } from '../../src/tunnel.js';
import { healthOf, sameStatus } from '../../src/status.js';
import { shouldRebuild } from '../../src/watchdog.js';
import { ApiError } from '../../src/api.js';
import { formatConnectedTime } from '../../src/home.js';
import { levelProgress } from '../../src/levels.js';

test('latency order: measured ascending, then unmeasured, then unreachable, stable within a class', () => {
  const items = [
    { id: 'a', ms: 120 }, { id: 'b' }, { id: 'c', ms: null }, { id: 'd', ms: 80 }, { id: 'e' },
    { id: 'f', ms: 0 }, { id: 'g', ms: 80 }, { id: 'h', ms: null },
  ];
  assert.deepEqual(sortByLatency(items).map((i) => i.id), ['f', 'd', 'g', 'a', 'b', 'e', 'c', 'h']);
  assert.deepEqual(items.map((i) => i.id), ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], 'the input is not reordered');
});

test("the profile's IP goes into links that name a server", () => {
  const ip = '203.0.113.7';
  const cases = [
    ['vless://u@h.example:443?sni=x.ru&type=tcp#A', ip, 'vless://u@203.0.113.7:443?sni=x.ru&type=tcp#A'],
    ['trojan://p@h.example:8443?serverName=x#B', ip, 'trojan://p@203.0.113.7:8443?serverName=x#B'],
    ['hysteria2://p@h.example:1?peer=x', ip, 'hysteria2://p@203.0.113.7:1?peer=x'],
    ['vless://u@h.example:443?host=x', ip, 'vless://u@203.0.113.7:443?host=x'],
    ['vless://u@h.example:443?type=tcp#A', ip, 'vless://u@h.example:443?type=tcp#A'],
    ['vless://u@h.example:443?sni=%20&peer=+#A', ip, 'vless://u@h.example:443?sni=%20&peer=+#A'],
    ['vless://u@h.example:443?SNI=x#A', ip, 'vless://u@h.example:443?SNI=x#A'],
    ['vless://u@203.0.113.7:443?sni=x', ip, 'vless://u@203.0.113.7:443?sni=x'],
    ['vless://u@h.example:443?sni=x', '', 'vless://u@h.example:443?sni=x'],
    ['vless://u@h.example:443?sni=x', null, 'vless://u@h.example:443?sni=x'],
    ['vless://u@h.example:443?sni=x', undefined, 'vless://u@h.example:443?sni=x'],
    ['no scheme at all', ip, 'no scheme at all'],
    ['vless://u@h.example:443?sni=x#Финляндия 1', ip, 'vless://u@203.0.113.7:443?sni=x#%D0%A4%D0%B8%D0%BD%D0%BB%D1%8F%D0%BD%D0%B4%D0%B8%D1%8F%201'],
  ];
  for (const [link, address, expected] of cases) assert.equal(substituteIp(link, address), expected, link);
});

test('connect failure texts', () => {
  const cases = [
    [new ApiError(0, 'offline', 'x'), 'Нет связи с сервером'],
    [new ApiError(0, 'blocked', 'x'), 'Приложение заблокировало запрос — это ошибка в самом Mirvel'],
    [new ApiError(403, 'no_subscription', 'x'), 'Нет активной подписки'],
    [new ApiError(500, 'config_unavailable', 'x'), 'Сервер не отдал каналы, попробуйте ещё раз'],
    [new ApiError(200, 'empty_subscription', 'x'), 'В подписке нет ни одного канала'],
    [new ApiError(500, 'http_500', 'x'), 'Не удалось подключиться'],
    [new Error('своё'), 'своё'],
    ['голый текст', 'Не удалось подключиться'],
    [undefined, 'Не удалось подключиться'],
  ];
  for (const [failure, text] of cases) assert.equal(connectErrorText(failure), text, String(failure?.code ?? failure));
});

test('the stored country: anything but an object with a code reads as automatic', () => {
  const cases = [
    ['{"code":"DE","name":"Германия"}', { code: 'DE', name: 'Германия' }],
    ['{"code":"US"}', { code: 'US', name: 'US' }],
    ['5', null], ['null', null], ['{}', null], ['[]', null], ['{"code":7}', null], ['{"code":""}', null], ['{bad', null], [null, null],
  ];
  for (const [stored, expected] of cases) {
    globalThis.localStorage = { getItem: () => stored, setItem() {}, removeItem() {} };
    assert.deepEqual(loadChosenCountry(), expected, String(stored));
  }
  delete globalThis.localStorage;
});

test('health and the rebuild decision', () => {
  const health = [
    [0, 0, 'ok'], [1, 500, 'ok'], [2, 0, 'warming'], [2, 74, 'warming'], [2, 75, 'none'], [9, 1000, 'none'],
  ];
  for (const [failures, seconds, expected] of health) assert.equal(healthOf(failures, 2, seconds), expected, `${failures}/${seconds}`);
  const rebuild = [
    [3, 200, 1e12, false], [4, 74, 1e12, false], [4, 75, 300000, true], [4, 75, 299999, false], [6, 500, 1e12, true],
  ];
  for (const [failures, seconds, since, expected] of rebuild) assert.equal(shouldRebuild(failures, 2, seconds, since), expected, `${failures}/${seconds}/${since}`);
});

test('statuses that count as the same', () => {
  const cases = [
    [{ state: 'connected', node: 'a', proxy_port: 1 }, { state: 'connected', node: 'a', proxy_port: 2 }, true],
    [{ state: 'connected', node: 'a' }, { state: 'connected', node: 'b' }, false],
    [{ state: 'error', code: 'x', message: 'm' }, { state: 'error', code: 'x', message: 'm' }, true],
    [{ state: 'error', code: 'x', message: 'm' }, { state: 'error', code: 'x', message: 'n' }, false],
    [{ state: 'error', code: 'x', message: 'm' }, { state: 'error', code: 'y', message: 'm' }, false],
    [{ state: 'updating', version: '1' }, { state: 'updating', version: '2' }, true],
    [{ state: 'disconnected' }, { state: 'service-down' }, false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameStatus(a, b), same, JSON.stringify([a, b]));
});

test('connected time', () => {
  const cases = { 0: '0:00', 59: '0:59', 75: '1:15', 600: '10:00', 3599: '59:59', 3600: '1:00:00', 3725: '1:02:05', 36000: '10:00:00' };
  for (const [s, text] of Object.entries(cases)) assert.equal(formatConnectedTime(Number(s)), text);
});

test('referral level progress', () => {
  const levels = [{ level: 2, from: 3, name: 'b' }, { level: 1, from: 0, name: 'a' }, { level: 3, from: 10, name: 'c' }];
  const at = (counted) => {
    const p = levelProgress({ levels, counted });
    return [p.current?.level, p.next?.level ?? null, Number(p.fraction.toFixed(3))];
  };
  assert.deepEqual(at(0), [1, 2, 0]);
  assert.deepEqual(at(2), [1, 2, 0.667]);
  assert.deepEqual(at(3), [2, 3, 0]);
  assert.deepEqual(at(12), [3, null, 1]);
  assert.equal(levelProgress({ levels: [], counted: 1 }).next, null, 'no levels: nothing to reach');
});
