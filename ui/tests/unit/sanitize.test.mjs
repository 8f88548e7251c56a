import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sanitizeLogLine } from '../../src/bridge.js';

const hex64 = 'ab'.repeat(32);

test('log lines lose links, keys and tokens and are cut to 500 characters', () => {
  const cases = [
    ['служба ответила: connected', 'служба ответила: connected'],
    ['канал vless://u@h:443?sni=x#a дальше', 'канал <ссылка> дальше'],
    ['HYSTERIA2://p@h:1 и trojan://x@y:2 и ss://z socks5://q http://a https://b', '<ссылка> и <ссылка> и <ссылка> <ссылка> <ссылка> <ссылка>'],
    ['hysteria://p@h:1', '<ссылка>'],
    ['ftp://host/file', 'ftp://host/file'],
    ['ключ 11111111-2222-3333-4444-55555555AAAA конец', 'ключ <ключ> конец'],
    ['ссылка с ключом vless://11111111-2222-3333-4444-555555555555@h:1', 'ссылка с ключом <ссылка>'],
    ['устройство ' + hex64, 'устройство <токен>'],
    ['токен' + hex64, 'токен<токен>'],
    ['a'.repeat(39), 'a'.repeat(39)],
    ['a'.repeat(40), '<токен>'],
    ['x-' + 'b_'.repeat(20) + ' z', '<токен> z'],
  ];
  for (const [input, expected] of cases) assert.equal(sanitizeLogLine(input), expected, input);
  assert.equal(sanitizeLogLine('я'.repeat(600)), 'я'.repeat(500));
  assert.equal(sanitizeLogLine(42), '42');
});
