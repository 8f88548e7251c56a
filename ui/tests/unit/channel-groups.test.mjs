import { test } from 'node:test';
import assert from 'node:assert/strict';
import { channelRows, channelGroups, latencyBadge, channelsWord } from '../../src/channels.js';
import { rememberLatency } from '../../src/util.js';

const FI = '\u{1F1EB}\u{1F1EE}';
const DE = '\u{1F1E9}\u{1F1EA}';
const profile = (name, link) => ({ name, link });

test('rows group by country in first-seen order, direct before relayed', () => {
  const rows = channelRows([
    profile(`${FI} Финляндия Reality 1`, 'vless://u@fi1.example:443?security=reality'),
    profile(`${DE} Германия RelayRU Reality 1`, 'vless://u@de-r.example:8443'),
    profile(`${FI} Финляндия RelayRU LTE`, 'hysteria2://p@fi-r.example:9443'),
    profile(`${FI} Финляндия Reality 2`, 'vless://u@fi2.example:443'),
    profile('broken', 'not a link'),
    profile(`${DE} Германия no port`, 'vless://u@de.example'),
  ]);
  const groups = channelGroups(rows);
  assert.deepEqual(groups.map((g) => [g.code, g.name, g.direct.length, g.relayed.length]), [
    ['FI', 'Финляндия', 2, 1],
    ['DE', 'Германия', 0, 1],
  ]);
  assert.deepEqual(groups[0].direct.map((r) => r.address), ['fi1.example', 'fi2.example']);
  assert.equal(groups[0].relayed[0].udp, true);
});

test('badges by the latency class boundaries', () => {
  const cases = [
    [{ udp: true, checked: false, ms: null }, 'по UDP', 'ping ping--udp'],
    [{ udp: true, checked: true, ms: 20 }, 'по UDP', 'ping ping--udp'],
    [{ udp: false, checked: false, ms: null }, '—', 'ping ping--none'],
    [{ udp: false, checked: true, ms: null }, 'нет связи', 'ping ping--bad'],
    [{ udp: false, checked: true, ms: 0 }, '0 мс', 'ping ping--good'],
    [{ udp: false, checked: true, ms: 149 }, '149 мс', 'ping ping--good'],
    [{ udp: false, checked: true, ms: 150 }, '150 мс', 'ping ping--ok'],
    [{ udp: false, checked: true, ms: 399 }, '399 мс', 'ping ping--ok'],
    [{ udp: false, checked: true, ms: 400 }, '400 мс', 'ping ping--slow'],
  ];
  for (const [row, text, cls] of cases) {
    const badge = latencyBadge(row);
    assert.deepEqual([badge.text, badge.cls], [text, cls], JSON.stringify(row));
    assert.equal(badge.title !== null, row.udp);
  }
});

test('counts take the Russian plural and rows read the shared cache', () => {
  assert.deepEqual([1, 3, 5, 11, 21, 22, 112].map((n) => n + ' ' + channelsWord(n)),
    ['1 канал', '3 канала', '5 каналов', '11 каналов', '21 канал', '22 канала', '112 каналов']);
  rememberLatency('same.example', 443, 77);
  const rows = channelRows([profile('a', 'vless://u@same.example:443'), profile('b', 'trojan://p@same.example:443')]);
  assert.deepEqual(rows.map((r) => [r.ms, r.checked]), [[77, true], [77, true]]);
});
