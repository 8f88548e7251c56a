import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../src/api.js';
import { cleanTyped, extractFriendCode, redeemFailureText, redeemStatusText } from '../../src/redeem.js';

test('a friend code found in pasted text', () => {
  const cases = [
    ['Привет! Мой код MIRVO-7K3Q, вводи при установке', '7K3Q'],
    ['mirvo 7k3q', '7K3Q'],
    ['MIRVO7K3Q', '7K3Q'],
    ['MIRVO-7K3Q!', '7K3Q'],
    ['https://mirvel.example/r/MIRVO-ABCD', 'ABCD'],
    ['MIRVO-7K3Q\nMIRVO-2222', '7K3Q'],
    ['MiRvO\t9zzz', '9ZZZ'],
    ['MIRVO-7K3QZ', null],
    ['MIRVO-7K3Q_', null],
    ['MIRVO-7K3Q9', null],
    ['MIRVO-0K3Q', null],
    ['MIRVO-1K3Q', null],
    ['MIRVO-IK3Q', null],
    ['MIRVO--7K3Q', null],
    ['MIRVO  7K3Q', null],
    ['7K3Q', null],
    ['MIRVO-7K3Ą', null],
    ['MIRVO-7K3Qж', '7K3Q'],
    ['MIRVO-ſ7K3', null],
    ['MIRVO-\u212AK3Q', null],
    ['', null],
    [null, null],
  ];
  for (const [text, code] of cases) assert.equal(extractFriendCode(text), code, JSON.stringify(text));
});

test('typing keeps four capitals of the alphabet', () => {
  const cases = [['7k3q', '7K3Q'], ['7k3q0i1o5', '7K3Q'], ['0i1o', ''], ['mirvo-7k', 'MRV7'], ['ab cd', 'ABCD'], ['ёжz9', 'Z9']];
  for (const [typed, kept] of cases) assert.equal(cleanTyped(typed), kept, typed);
});

test('answers and failures of redeeming', () => {
  const cases = [
    ['unknown_code', 'Такого кода нет. Проверьте буквы'],
    ['own_code', 'Это ваш собственный код — отправьте его другу'],
    ['not_new', 'Код работает только при первой установке'],
    ['rate_limited', 'Слишком много попыток. Попробуйте завтра или возьмите 3 дня'],
    ['frozen', 'Не удалось проверить код. Попробуйте ещё раз'],
    [undefined, 'Не удалось проверить код. Попробуйте ещё раз'],
    ['constructor', 'Не удалось проверить код. Попробуйте ещё раз'],
  ];
  for (const [status, text] of cases) assert.equal(redeemStatusText(status), text, String(status));
  assert.equal(redeemFailureText(new ApiError(0, 'offline', 'down')), 'Нет связи с сервером. Проверьте интернет и повторите');
  assert.equal(redeemFailureText(new ApiError(500, 'http_500', '')), 'Не удалось проверить код. Попробуйте ещё раз');
  assert.equal(redeemFailureText('bare'), 'Не удалось проверить код. Попробуйте ещё раз');
});
