import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  daysWord, pluralRu, realityNumber, isRelayChannel, channelRowLabel, channelLineLabel, listCountries,
  sixDigitCode, mascotMark, levelPicture, mascotPictures, mascotPicture, rememberLatency, cachedLatency,
  hasLatency, channelRowOf, modeNames, modeBadges, modeDescriptions, escapeHtml, escapeAttr,
  startLatencyCheck, latencyCheck,
} from '../../src/util.js';
import { countryOf } from '../../src/countries.js';

test('Russian plural forms of days', () => {
  const cases = { 0: 'дней', 1: 'день', 2: 'дня', 3: 'дня', 5: 'дней', 11: 'дней', 12: 'дней', 14: 'дней', 21: 'день', 34: 'дня', 101: 'день', 111: 'дней', 112: 'дней', '-1': 'день', '-12': 'дней' };
  for (const [n, word] of Object.entries(cases)) assert.equal(daysWord(Number(n)), word, n);
  assert.equal(pluralRu(4, 'друг', 'друга', 'друзей'), 'друга');
});

test('mode texts', () => {
  assert.deepEqual(modeNames, { tun: 'Весь трафик', proxy: 'Системный прокси' });
  assert.equal(modeBadges.tun, 'бета');
  assert.equal(modeBadges.proxy, undefined);
  assert.match(modeDescriptions.tun, /нет — выберите «Системный прокси»$/);
});

test('channel labels from profile names', () => {
  const cases = [
    // [name, udp/hysteria, row label, line label]
    ['🇫🇮 VLESS Reality 3 RelayRU', false, 'Прямое 3', 'Резерв прямого 3'],
    ['🇫🇮 VLESS Reality 3 vk', false, 'Прямое 3', 'Прямой 3'],
    ['🇫🇮 VLESS Reality', false, 'Прямое', 'Прямой'],
    ['🇫🇮 Reality  12 x', false, 'Прямое 12', 'Прямой 12'],
    ['🇩🇪 Hysteria2 LTE 2', true, 'Мобильный 2', 'Прямой LTE-2'],
    ['🇩🇪 Hysteria2 LTE', true, 'Мобильный 1', 'Прямой LTE-1'],
    ['🇩🇪 Hysteria2 LTE 2 RelayRU', true, 'Мобильный 2', 'Резерв LTE-2'],
    ['🇩🇪 Hysteria2 LTE RelayRU', true, 'Мобильный 1', 'Резерв LTE-1'],
    ['🇩🇪 Hysteria2 RelayRU', true, 'Wi-Fi', 'Резерв Wi-Fi'],
    ['🇩🇪 Hysteria2', true, 'Wi-Fi', 'Прямой Wi-Fi'],
  ];
  for (const [name, udp, row, line] of cases) {
    assert.equal(channelRowLabel(name, udp), row, name);
    assert.equal(channelLineLabel(name, udp), line, name);
  }
  assert.equal(realityNumber('reality 3'), null);
  assert.equal(isRelayChannel('x RelayRU'), true);
  assert.equal(isRelayChannel('x relayru'), false);
});

test('countries from profile names, each once in first-seen order', () => {
  assert.deepEqual(countryOf('  🇩🇪   VLESS 1'), { code: 'DE', name: 'Германия' });
  assert.deepEqual(countryOf('DE VLESS'), { code: 'DE', name: 'DE' });
  assert.deepEqual(countryOf(''), { code: '', name: '' });
  assert.deepEqual(countryOf('🇳🇱\tx'), { code: 'NL', name: 'Нидерланды' });
  assert.deepEqual(
    listCountries(['🇫🇮 a', '', '🇩🇪 b', '🇫🇮 c', 'US d', '   ']).map((c) => c.code),
    ['FI', 'DE', 'US'],
  );
});

test('the six-digit code in pasted text', () => {
  const cases = [[' 123456 ', '123456'], ['\n654321\t', '654321'], ['12345', null], ['1234567', null], ['12 3456', null], ['١٢٣٤٥٦', null], [null, null], [undefined, null], ['', null]];
  for (const [text, code] of cases) assert.equal(sixDigitCode(text), code, String(text));
});

test('pictures', () => {
  assert.match(mascotMark('sleep'), /^<img class="mirvo-mark" src="[^"]*mirvo-sleep[^"]*" alt="" aria-hidden="true">$/);
  assert.equal(levelPicture(5), mascotPicture);
  assert.equal(levelPicture(3), mascotPicture);
  assert.equal(levelPicture(2), mascotPictures.portal);
  assert.equal(levelPicture(1), mascotPictures.wave);
  assert.equal(levelPicture(undefined), mascotPictures.wave);
});

test('the latency cache tells unreachable from not checked', async () => {
  assert.equal(hasLatency('h.example', 443), false);
  assert.equal(cachedLatency('h.example', 443), null);
  rememberLatency('h.example', 443, null);
  assert.equal(hasLatency('h.example', 443), true);
  assert.equal(cachedLatency('h.example', 443), null);
  rememberLatency('h.example', '443', 87);
  assert.equal(cachedLatency('h.example', 443), 87);

  const first = startLatencyCheck(new Promise((ok) => setTimeout(ok, 5)));
  const second = startLatencyCheck(new Promise((ok) => setTimeout(ok, 20)));
  await first;
  assert.equal(latencyCheck.inFlight, second, 'an older check does not clear a newer one');
  await second;
  assert.equal(latencyCheck.inFlight, null);
});

test('channel rows need a host and an explicit port', () => {
  rememberLatency('r.example', 8443, 33);
  assert.deepEqual(channelRowOf({ name: 'n', link: 'hysteria2://p@r.example:8443?sni=x#a' }), { name: 'n', address: 'r.example', port: 8443, udp: true, ms: 33, checked: true });
  assert.deepEqual(channelRowOf({ name: 'v', link: 'vless://u@v.example:443' }), { name: 'v', address: 'v.example', port: 443, udp: false, ms: null, checked: false });
  assert.equal(channelRowOf({ name: 'x', link: 'vless://u@v.example' }), null);
  assert.equal(channelRowOf({ name: 'x', link: 'vless://u@v.example:0' }), null);
  assert.equal(channelRowOf({ name: 'x', link: 'not a link' }), null);
  assert.equal(channelRowOf({ name: 'x', link: 'vless:nohost' }), null);
  assert.equal(channelRowOf({ name: 'x', link: 'vless://u@[2001:db8::1]:443' }).address, '[2001:db8::1]');
});

test('escaping for element content and attribute values', () => {
  assert.equal(escapeHtml('<b>&"x"</b>'), '&lt;b&gt;&amp;"x"&lt;/b&gt;');
  assert.equal(escapeAttr('a"<'), 'a&quot;&lt;');
  assert.equal(escapeHtml(null), '');
});
