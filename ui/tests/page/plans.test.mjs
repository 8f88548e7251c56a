// The plans overlay on its own, against the API stand-in and the harness's opener: the list, the
// order, the poll on the page's clock and how the wait ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';

const h = useHarness();

async function openOverlay() {
  h.api.reset();
  const opened = await h.open({ path: '/__blank', clock: true });
  await opened.page.evaluate(async () => {
    const { openPlansOverlay } = await import('/src/plans.js');
    const app = document.getElementById('app');
    window.calls = { done: 0, back: 0 };
    window.openPlans = () => {
      window.stopPlans = openPlansOverlay(app, () => {
        window.calls.done += 1;
      }, () => {
        window.calls.back += 1;
        app.innerHTML = '<div id="shell-marker">shell</div>';
      });
    };
    window.openPlans();
  });
  await opened.page.waitForSelector('.plan');
  return opened;
}

const calls = (page) => page.evaluate(() => ({ ...window.calls }));
const polls = () => h.api.requests('GET /order/:id').length;

// Runs the page clock one poll period at a time, letting each check travel before the next.
async function ticks(page, n) {
  for (let i = 0; i < n; i++) {
    const before = polls();
    await page.clock.runFor(3000);
    await until(() => polls() > before, { what: 'check ' + (i + 1) });
  }
}

test('the list shows the server plans in order; a load failure shows its text', async () => {
  const { page } = await openOverlay();
  const plans = await page.$$eval('.plan', (buttons) => buttons.map((b) => ({
    key: b.dataset.plan,
    best: b.classList.contains('plan--best'),
    title: b.querySelector('.plan__title').textContent,
    price: b.querySelector('.plan__price').textContent,
    old: b.querySelector('s.plan__old')?.textContent ?? null,
    badge: b.querySelector('.plan__badge')?.textContent ?? null,
  })));
  assert.deepEqual(plans, [
    { key: 'month1', best: false, title: '1 месяц', price: '199 ₽', old: null, badge: null },
    { key: 'month3', best: true, title: '3 месяца', price: '499 ₽ 597 ₽', old: '597 ₽', badge: '−16%' },
    { key: 'month12', best: false, title: '12 месяцев', price: '1490 ₽ 2388 ₽', old: '2388 ₽', badge: '−38%' },
  ]);
  assert.equal(await page.textContent('.form__title'), 'Продление');
  assert.match(await page.textContent('.plans__note'), /^Оплата откроется в браузере/);
  assert.equal(h.api.requests('GET /plans')[0].headers.authorization, undefined, 'plans are fetched without a token');

  h.api.script('GET /plans', { status: 503, body: { error: 'down' } });
  await page.evaluate(() => window.openPlans());
  await page.waitForSelector('.form__error');
  assert.equal(await page.textContent('.form__error'), 'Не удалось загрузить тарифы');
  assert.equal(await page.$('.plans'), null);
  await page.click('#back');
  assert.deepEqual(await calls(page), { done: 0, back: 1 });
});

test('order failures show their texts and leave the list usable', async () => {
  const { page, backend } = await openOverlay();
  const cases = [
    [{ status: 400, body: { error: 'bad_plan' } }, 'Такого тарифа больше нет'],
    [{ status: 502, body: { error: 'payment_failed' } }, 'Платёжный сервис не отвечает. Попробуйте через минуту.'],
    [{ status: 500, body: { error: 'db' } }, 'Не удалось создать заказ'],
    [{ status: 200, body: { mode: 'pay', orderId: 'o-9' } }, 'Сервер не дал ссылку на оплату'],
    // without an order id the payment could not be followed
    [{ status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/x' } }, 'Сервер не дал ссылку на оплату'],
  ];
  for (const [answer, text] of cases) {
    h.api.script('POST /order', answer);
    await page.click('[data-plan="month3"]');
    await page.waitForSelector('.form__error');
    assert.equal(await page.textContent('.form__error'), text);
    assert.equal(await page.isDisabled('[data-plan="month3"]'), false);
  }
  assert.deepEqual(backend.opened, []);
  assert.equal(polls(), 0);
});

test('a paid order is confirmed by the poll; failed checks change nothing on screen', async () => {
  const { page, backend } = await openOverlay();
  h.api.script('POST /order', { delayMs: 1000, status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/checkout/o-1', orderId: 'o-1' } });
  await page.click('[data-plan="month12"]');
  await page.waitForSelector('.plan[disabled]');
  assert.equal(await page.$$eval('.plan', (b) => b.every((x) => x.disabled)), true, 'every plan is disabled while busy');
  await page.waitForSelector('#cancel-wait');
  assert.deepEqual(JSON.parse(h.api.requests('POST /order')[0].bodyText), { plan: 'month12' });
  assert.deepEqual(backend.opened, ['https://pay.example/checkout/o-1']);
  assert.equal(await page.textContent('.form__title'), 'Ждём оплату');
  assert.equal(await page.$('#back'), null, 'the waiting page has no back link');

  await page.clock.runFor(2999);
  await answered(page);
  assert.equal(polls(), 0, 'the first check comes after one period');
  h.api.script('GET /order/:id', { status: 500, body: { error: 'db' }, times: 3 });
  await page.clock.runFor(1);
  await until(() => polls() === 1, { what: 'the first check' });
  await ticks(page, 38);
  await answered(page);
  assert.equal(await page.$('.form__error'), null, 'failed checks are silent');
  assert.equal(await page.textContent('.form__title'), 'Ждём оплату');
  assert.equal((await calls(page)).done, 0);

  h.api.markPaid('o-1');
  await ticks(page, 1);
  await until(async () => (await calls(page)).done === 1, { what: 'onDone at the 40th check' });
  assert.equal(polls(), 40);
  assert.equal(h.api.requests('GET /order/:id')[0].headers.authorization?.startsWith('Bearer '), true);
  await page.clock.runFor(9000);
  await answered(page);
  assert.equal(polls(), 40, 'the poll stopped');
  assert.equal((await calls(page)).done, 1);
});

test('a mock order finishes at once and opens no browser', async () => {
  const { page, backend } = await openOverlay();
  h.api.script('POST /order', { status: 200, body: { mode: 'mock', orderId: 7 } });
  await page.click('[data-plan="month1"]');
  await until(async () => (await calls(page)).done === 1, { what: 'onDone' });
  assert.deepEqual(backend.opened, []);
  await page.clock.runFor(6000);
  await answered(page);
  assert.equal(polls(), 0);
});

test('the wait ends after fifteen minutes: the check at exactly the limit is still sent', async () => {
  const { page } = await openOverlay();
  h.api.script('POST /order', { status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/o/0', orderId: 0 } });
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('#cancel-wait');
  // Jump to 3 s before the limit (the poll checks once on the way), then go tick by tick.
  await page.clock.fastForward(897000);
  await until(() => polls() >= 1, { what: 'the check on the way' });
  assert.equal(h.api.requests('GET /order/:id')[0].path, '/order/0', 'an order id of 0 is waited for');
  await answered(page);
  const checks = polls();
  await ticks(page, 1);
  assert.equal(polls(), checks + 1, 'the check at exactly fifteen minutes is sent');
  assert.equal(await page.$('.form__error'), null);
  await page.clock.runFor(3000);
  await page.waitForSelector('.plans');
  assert.equal(await page.textContent('.form__error'), 'Оплата не подтвердилась. Если деньги списались - напишите в поддержку.');
  await page.clock.runFor(9000);
  await answered(page);
  assert.equal(polls(), checks + 1, 'nothing more is sent');
  assert.equal((await calls(page)).done, 0);
});

test('an address that is not https is neither opened nor shown, and no wait starts', async () => {
  const { page, backend } = await openOverlay();
  h.api.script('POST /order', { status: 200, body: { mode: 'pay', payUrl: 'http://pay.example/o-1', orderId: 'o-1' } });
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('.form__error');
  assert.equal(await page.textContent('.form__error'), 'Сервер дал ссылку на оплату без защищённого соединения');
  assert.equal(backend.callsOf('shell:opener.openUrl').length, 0);
  assert.deepEqual(backend.logs, ['оплата: сервер дал адрес без https - не открываю']);
  await page.clock.runFor(6000);
  await answered(page);
  assert.equal(polls(), 0, 'no wait without a payment page to open');
});

// The order is made once the server gave its address: a browser that did not open leaves the
// person on the waiting page with the address, and the payment is still followed.
test('a browser that does not open still leads to the payment: the address to open again or copy', async () => {
  const { page, backend } = await openOverlay();
  const url = 'https://pay.example/checkout/o-7?a=1&b="2"';
  h.api.script('POST /order', { status: 200, body: { mode: 'pay', payUrl: url, orderId: 'o-7' } });
  backend.refuseNext('shell:opener.openUrl', 'no browser registered for https');
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('#pay-url');
  assert.equal(await page.textContent('.form__title'), 'Ждём оплату');
  assert.equal(await page.$('.form__error'), null, 'no order failure is reported');
  assert.match(await page.textContent('.form__note'), /^Браузер не открылся\. Откройте страницу оплаты сами/);
  assert.equal(await page.inputValue('#pay-url'), url);
  assert.deepEqual(backend.logs, ['оплата: браузер не открылся - no browser registered for https']);

  await page.clock.runFor(3000);
  await until(() => polls() === 1, { what: 'the first check' });

  await page.click('#copy-pay-url');
  await until(async () => (await page.textContent('#copy-pay-url')) !== 'Скопировать', { what: 'the copy feedback' });
  const copied = await page.textContent('#copy-pay-url');
  assert.ok(['✓ Скопировано', 'Не вышло'].includes(copied), copied);

  // Opened on the second try: the usual waiting page, the same wait.
  await page.click('#open-pay-url');
  await until(() => backend.opened.length === 1, { what: 'the second opening' });
  await page.waitForSelector('#pay-url', { state: 'detached' });
  assert.deepEqual(backend.opened, [url]);
  assert.match(await page.textContent('.form__note'), /^Оплата открылась в браузере/);
  h.api.markPaid('o-7');
  await ticks(page, 1);
  await until(async () => (await calls(page)).done === 1, { what: 'onDone' });
});

test('"Я передумал" stops the wait; the next order starts a new one', async () => {
  const { page, backend } = await openOverlay();
  h.api.script('POST /order', { status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/a', orderId: 'a' } });
  h.api.script('POST /order', { status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/b', orderId: 'b' } });
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('#cancel-wait');
  await ticks(page, 2);
  await page.click('#cancel-wait');
  await page.waitForSelector('.plans');
  await page.clock.runFor(9000);
  await answered(page);
  assert.equal(polls(), 2);

  await page.click('[data-plan="month3"]');
  await page.waitForSelector('#cancel-wait');
  assert.deepEqual(backend.opened, ['https://pay.example/a', 'https://pay.example/b']);
  h.api.markPaid('a');
  await ticks(page, 2);
  assert.deepEqual(h.api.requests('GET /order/:id').map((r) => r.path), ['/order/a', '/order/a', '/order/b', '/order/b']);
  assert.equal((await calls(page)).done, 0, 'the cancelled order is no longer followed');
});

test('overlapping checks that both see the order paid end the overlay once', async () => {
  const { page } = await openOverlay();
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('#cancel-wait');
  h.api.markPaid('o-1');
  h.api.script('GET /order/:id', { delayMs: 400, status: 200, body: { active: true }, times: 2 });
  await page.clock.runFor(3000);
  await page.clock.runFor(3000);
  await until(() => polls() === 2, { what: 'two checks' });
  await answered(page);
  assert.equal((await calls(page)).done, 1);
});

test('a stopped overlay draws nothing, yet an order still running is followed to its end', async () => {
  const { page, backend } = await openOverlay();
  h.api.script('POST /order', { delayMs: 1000, status: 200, body: { mode: 'pay', payUrl: 'https://pay.example/late', orderId: 'late' } });
  await page.click('[data-plan="month1"]');
  await page.evaluate(() => {
    window.stopPlans();
    document.getElementById('app').innerHTML = '<div id="shell-marker">shell</div>';
  });
  await until(() => backend.opened.length === 1, { what: 'the late opening' });
  await answered(page);
  h.api.markPaid('late');
  await ticks(page, 1);
  await until(async () => (await calls(page)).done === 1, { what: 'onDone of the stopped overlay' });
  assert.equal(await page.textContent('#app'), 'shell');

  // A stopped overlay's poll answers nothing more.
  await page.evaluate(() => window.openPlans());
  await page.waitForSelector('.plan');
  await page.click('[data-plan="month1"]');
  await page.waitForSelector('#cancel-wait');
  h.api.markPaid('o-1');
  h.api.script('GET /order/:id', { delayMs: 1000, status: 200, body: { active: true } });
  await page.clock.runFor(3000);
  await until(() => polls() === 2, { what: 'the check' });
  await page.evaluate(() => window.stopPlans());
  await answered(page);
  assert.equal((await calls(page)).done, 1, 'the answer of a stopped poll is ignored');
  assert.equal(await page.textContent('.form__title'), 'Ждём оплату', 'and nothing is drawn');
});
