import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../src/api.js';
import { LONGEST_WAIT_MS, POLL_MS, orderErrorText, planMarkup, waitExpired } from '../../src/plans.js';

test('the wait ends only once more than fifteen minutes have passed', () => {
  assert.equal(POLL_MS, 3000);
  assert.equal(LONGEST_WAIT_MS, 900000);
  assert.equal(waitExpired(1000, 1000 + 899999), false);
  assert.equal(waitExpired(1000, 1000 + 900000), false, 'exactly fifteen minutes still checks');
  assert.equal(waitExpired(1000, 1000 + 900001), true);
  // The 300th tick of a 3 s period falls on the limit itself; the 301st ends the wait.
  assert.equal(waitExpired(0, 300 * POLL_MS), false);
  assert.equal(waitExpired(0, 301 * POLL_MS), true);
});

test('order failures go by the error code', () => {
  const cases = [
    [new ApiError(400, 'bad_plan', ''), 'Такого тарифа больше нет'],
    [new ApiError(502, 'payment_failed', ''), 'Платёжный сервис не отвечает. Попробуйте через минуту.'],
    [new ApiError(0, 'offline', 'down'), 'Нет связи с сервером'],
    [new ApiError(0, 'blocked', 'x'), 'Не удалось создать заказ'],
    [new ApiError(500, 'http_500', ''), 'Не удалось создать заказ'],
    ['url not allowed on the configured scope: http://pay', 'Не удалось создать заказ'],
  ];
  for (const [err, text] of cases) assert.equal(orderErrorText(err), text, String(err?.code ?? err));
});

test('plan buttons: price, former price and discount badge', () => {
  const text = (html) => html.replace(/<[^>]+>/g, '').replace(/\s+/g, ' ').trim();
  const cases = [
    [{ key: 'm1', title: '1 месяц', amountRub: 199, oldRub: null, discountPct: null }, '1 месяц 199 ₽', false, false],
    [{ key: 'm1', title: '1 месяц', amountRub: 199, oldRub: 0, discountPct: 0 }, '1 месяц 199 ₽', false, false],
    [{ key: 'm12', title: '12 месяцев', amountRub: 1267, oldRub: 2388, discountPct: 27, best: true }, '12 месяцев 1267 ₽ 2388 ₽ −27%', true, true],
    [{ key: 'm3', title: '3 месяца', amountRub: 499, discountPct: 16 }, '3 месяца 499 ₽ −16%', false, true],
  ];
  for (const [plan, shown, old, badge] of cases) {
    const html = planMarkup(plan, false);
    assert.equal(text(html), shown);
    assert.equal(html.includes('class="plan__old"'), old);
    assert.equal(html.includes('class="plan__badge"'), badge);
    assert.equal(html.includes('plan--best'), plan.best === true);
  }
  assert.match(planMarkup(cases[2][0], false), /−27%/u);
  assert.ok(planMarkup(cases[2][0], false).includes('\u221227%'), 'the badge uses the minus sign');
  assert.match(planMarkup(cases[0][0], true), /disabled/);
  const hostile = planMarkup({ key: 'a"b', title: '<i>x</i>', amountRub: '<b>1</b>', oldRub: null, discountPct: null }, false);
  assert.match(hostile, /data-plan="a&quot;b"/);
  assert.doesNotMatch(hostile, /<i>|<b>/);
});
