import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../src/api.js';
import { confirmErrorText, loginMarkup, newLoginState, sendCodeErrorText, trialErrorText, validEmail } from '../../src/signin.js';

const api = (status, code, message = '') => new ApiError(status, code, message);
const HAS_SUB = 'На этом устройстве уже есть своя активная подписка';

test('addresses the e-mail step accepts and refuses', () => {
  for (const ok of ['a@b.ru', 'first.last@mail.example.org', 'x+y@z.co']) assert.equal(validEmail(ok), true, ok);
  for (const bad of ['', 'a@bru', 'a b@c.ru', '@b.ru', 'a@.ru', 'a@b.', 'a@@b.ru', 'a@b@c.ru', ' a@b.ru']) {
    assert.equal(validEmail(bad), false, JSON.stringify(bad));
  }
});

test('send-code failures go by the error code', () => {
  const cases = [
    [api(400, 'bad_email'), 'Проверьте адрес почты'],
    [api(429, 'too_soon'), 'Код уже отправлен. Проверьте почту или подождите полминуты.'],
    [api(409, 'device_has_subscription'), HAS_SUB],
    [api(502, 'mail_failed'), 'Письмо не ушло. Попробуйте ещё раз через минуту.'],
    [api(0, 'offline', 'error sending request: ECONNREFUSED'), 'Нет связи с сервером: error sending request: ECONNREFUSED'],
    [api(0, 'blocked', 'Запрос заблокирован приложением: x'), 'Запрос заблокирован приложением: x'],
    [api(500, 'http_500'), 'Не удалось отправить код: http_500'],
    ['команда не найдена', 'Не удалось отправить код'],
    [new Error('boom'), 'Не удалось отправить код'],
  ];
  for (const [err, text] of cases) assert.equal(sendCodeErrorText(err), text, String(err?.code ?? err));
});

test('confirm failures go by the HTTP status, conflicts by the device-link code', () => {
  const cases = [
    [api(410, 'expired'), 'Код устарел, запросите новый'],
    [api(429, 'too_soon'), 'Слишком много попыток. Запросите новый код.'],
    [api(500, 'device_limit'), 'Что-то сломалось на нашей стороне. Напишите в поддержку.'],
    [api(409, 'device_has_subscription'), HAS_SUB],
    [api(409, 'device_limit'), 'К подписке уже подключены три устройства. Откройте Mirvel на том, где оплачивали подписку, и отключите лишнее в Кабинете.'],
    [api(409, 'device_linked_elsewhere'), 'Это устройство уже подключено к другой подписке.'],
    [api(409, 'replace_would_lose_subscription'), 'Это устройство и так подключено к этой подписке.'],
    [api(409, 'link_failed'), 'К этому устройству уже подключено другое. Отключите его в Кабинете и попробуйте снова.'],
    [api(409, 'whatever'), HAS_SUB],
    [api(409, 'toString'), HAS_SUB],
    [api(400, 'device_limit'), 'Неверный код'],
    [api(0, 'offline', 'down'), 'Неверный код'],
    ['bare refusal', 'Неверный код'],
  ];
  for (const [err, text] of cases) assert.equal(confirmErrorText(err), text, `${err?.status} ${err?.code ?? err}`);
});

test('trial failures go by the error code', () => {
  const cases = [
    [api(409, 'trial_used'), 'Пробный период на этом устройстве уже был'],
    [api(409, 'has_subscription'), 'Подписка уже активна'],
    [api(429, 'too_many_trials'), 'Слишком много пробных периодов с этого адреса. Попробуйте позже.'],
    [api(409, 'linked_device'), 'Это устройство подключено к чужой подписке — пробный период ему не нужен'],
    [api(0, 'offline', 'down'), 'Не удалось выдать пробный период'],
    ['bare refusal', 'Не удалось выдать пробный период'],
  ];
  for (const [err, text] of cases) assert.equal(trialErrorText(err), text, String(err?.code ?? err));
});

test('server texts are escaped in the markup of both steps', () => {
  const s = { ...newLoginState(), typed: '"><img src=x>', error: '<b>no</b>' };
  const email = loginMarkup(s);
  assert.match(email, /value="&quot;&gt;&lt;img src=x&gt;"/);
  assert.match(email, /&lt;b&gt;no&lt;\/b&gt;/);
  const code = loginMarkup({ ...s, step: 'code', email: 'a<b>@c.ru', code: '1"2' });
  assert.match(code, /Отправили код на a&lt;b&gt;@c\.ru/);
  assert.match(code, /value="1&quot;2"/);
  assert.doesNotMatch(code, /trial-offer/);
});
