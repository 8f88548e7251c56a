import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../src/api.js';
import { cabinetMarkup, formatTraffic, loadErrorText, unlinkErrorText } from '../../src/cabinet.js';

test('traffic figures', () => {
  const cases = [
    [0.5, '512 МБ'], [0.0001, '0 МБ'], [0.9999, '1024 МБ'], [1, '1.0 ГБ'], [3.47, '3.5 ГБ'], [9.96, '10.0 ГБ'],
    [10, '10 ГБ'], [42.3, '42 ГБ'], [1234.5, '1235 ГБ'],
    [0, '0 МБ'], [-1, '0 МБ'], [NaN, '0 МБ'], [Infinity, '0 МБ'], [undefined, '0 МБ'], [null, '0 МБ'], ['5', '0 МБ'],
  ];
  for (const [x, text] of cases) assert.equal(formatTraffic(x), text, String(x));
});

test('load and unlink failures', () => {
  const offline = new ApiError(0, 'offline', 'down');
  assert.equal(loadErrorText(offline, true), 'Нет связи — показаны последние данные');
  assert.equal(loadErrorText(offline, false), 'Нет связи с сервером. Проверьте интернет и повторите.');
  assert.equal(loadErrorText(new ApiError(500, 'http_500', ''), true), 'Не удалось обновить кабинет');
  assert.equal(loadErrorText('bare', false), 'Не удалось обновить кабинет');
  const cases = [
    [new ApiError(409, 'no_linked_device', ''), 'Отключать нечего - к подписке подключено только это устройство'],
    [new ApiError(400, 'pick_device', ''), 'Выберите, какое устройство отключить'],
    [new ApiError(500, 'http_500', ''), 'Не удалось отключить устройство'],
    [new ApiError(0, 'offline', 'down'), 'Не удалось отключить устройство'],
    ['bare', 'Не удалось отключить устройство'],
  ];
  for (const [err, text] of cases) assert.equal(unlinkErrorText(err), text);
});

test('numbers from the server enter the markup escaped', () => {
  const data = {
    subscription_id: null, plan_name: null, active: true, expires_at: 0, days_left: '<img src=x onerror=alert(1)>',
    email: null, traffic_30d_gb: 1, traffic_all_gb: 2, devices: [], devices_limit: '<b>9</b>',
  };
  const html = cabinetMarkup({ data, busy: false, error: null, confirm: null });
  assert.doesNotMatch(html, /<img src=x|<b>9/);
  assert.match(html, /&lt;b&gt;9&lt;\/b&gt;/);
  assert.match(html, /Тариф не указан</);
  assert.doesNotMatch(html, / · до /, 'no date for an expiry of 0');
});

test('the subscription card reads one state: active, lapsed, or never taken', () => {
  const base = {
    email: null, traffic_30d_gb: 0, traffic_all_gb: 0, devices_limit: 3,
    devices: [{ id: 'here', model: 'Linux x86_64', owner: true, current: true }, { id: 'other', model: 'Win32', owner: false, current: false }],
  };
  const cases = [
    ['active', { active: true, days_left: 12, subscription_id: 'S-1', plan_name: '1 месяц', expires_at: 1 },
      ['12 дней', 'Активна', 'это устройство · здесь подписка']],
    ['lapsed', { active: false, days_left: 0, subscription_id: 'S-1', plan_name: '1 месяц', expires_at: 1 },
      ['Подписка истекла', 'Истекла', 'это устройство · здесь подписка']],
    ['lapsed, known only by its end', { active: false, days_left: 0, subscription_id: null, plan_name: null, expires_at: 1 },
      ['Подписка истекла', 'Истекла', 'это устройство · здесь подписка']],
    ['lapsed, known only by its traffic', { active: false, days_left: 0, subscription_id: null, plan_name: null, expires_at: null, traffic_all_gb: 3.47 },
      ['Подписка истекла', 'Истекла', 'это устройство · здесь подписка']],
    ['never taken', { active: false, days_left: 0, subscription_id: null, plan_name: null, expires_at: null },
      ['Нет подписки', 'Не оформлена', 'это устройство']],
  ];
  const unlinkable = (fields) => cabinetMarkup({ data: { ...base, ...fields }, busy: false, error: null, confirm: null }).includes('data-unlink="1"');
  for (const [what, fields, [value, badge, marks]] of cases) {
    const html = cabinetMarkup({ data: { ...base, ...fields }, busy: false, error: null, confirm: null });
    const text = (cls) => html.match(new RegExp(`class="${cls}">([^<]*)<`))?.[1];
    assert.equal(text('card__value(?: card__value--warn)?'), value, what);
    assert.equal(text('badge badge--(?:on|off)'), badge, what);
    assert.ok(html.includes(`<div class="card__note">${marks}</div>`), what + ': ' + marks);
    assert.equal(unlinkable(fields), value !== 'Нет подписки', what + ': the other device can be taken off');
  }
});
