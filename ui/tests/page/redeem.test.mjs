// The friend-code overlay on its own, against the API stand-in: the cells, typing and pasting,
// and the answers of redeeming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';

const h = useHarness();

async function openOverlay(options = {}) {
  h.api.reset();
  const opened = await h.open({ path: '/__blank', ...options });
  await opened.page.evaluate(async () => {
    const { openRedeemOverlay } = await import('/src/redeem.js');
    const app = document.getElementById('app');
    window.calls = { redeemed: [], plans: 0, back: 0 };
    window.openRedeem = () => openRedeemOverlay(app, (days) => window.calls.redeemed.push(days), () => {
      window.calls.plans += 1;
    }, () => {
      window.calls.back += 1;
      app.innerHTML = '<div id="shell-marker">shell</div>';
    });
    window.openRedeem();
  });
  return opened;
}

const cells = (page) => page.$$eval('.redeem__cell', (list) => list.map((c) => (c.textContent || '_')
  + (c.classList.contains('redeem__cell--filled') ? 'f' : '') + (c.classList.contains('redeem__cell--caret') ? 'c' : '')).join(' '));
const calls = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.calls)));
const paste = (page, text) => page.evaluate((t) => {
  const dt = new DataTransfer();
  dt.setData('text/plain', t);
  const event = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
  document.querySelector('#redeem-field').dispatchEvent(event);
  return event.defaultPrevented;
}, text);

test('typing fills the cells with capitals of the alphabet, four at most', async () => {
  const { page } = await openOverlay();
  assert.equal(await cells(page), '_c _ _ _');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'redeem-field');
  assert.equal(await page.textContent('.redeem__prefix'), 'MIRVO-');
  await page.keyboard.type('7k');
  assert.equal(await cells(page), '7f Kf _c _');
  await page.keyboard.type('0i1o3q5');
  assert.equal(await page.inputValue('#redeem-field'), '7K3Q');
  assert.equal(await cells(page), '7f Kf 3f Qfc');
  await page.keyboard.press('Backspace');
  assert.equal(await cells(page), '7f Kf 3f _c');
});

test('pasting finds the code in an invitation; other text is cleaned by the typing rule', async () => {
  const { page } = await openOverlay();
  for (const text of ['Привет! Держи код MIRVO-7K3Q — 14 дней бесплатно', 'mirvo 7k3q', 'MIRVO7K3Q']) {
    await page.fill('#redeem-field', '');
    assert.equal(await paste(page, text), true, text);
    assert.equal(await page.inputValue('#redeem-field'), '7K3Q');
    assert.equal(await cells(page), '7f Kf 3f Qfc');
  }
  await page.fill('#redeem-field', '');
  assert.equal(await paste(page, 'MIRVO-7K3QZ'), false);
  await page.keyboard.insertText('MIRVO-7K3QZ');
  assert.equal(await page.inputValue('#redeem-field'), 'MRV7');
});

test('redeeming: the status table, a failure, and three characters refused locally', async () => {
  const { page } = await openOverlay();
  await page.keyboard.type('7K3');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.redeem__error'), 'В коде четыре знака после MIRVO-');
  assert.equal(h.api.requests('POST /referral/redeem').length, 0);

  await page.keyboard.type('Q');
  const cases = [
    [{ body: { status: 'unknown_code' } }, 'Такого кода нет. Проверьте буквы'],
    [{ body: { status: 'own_code' } }, 'Это ваш собственный код — отправьте его другу'],
    [{ body: { status: 'rate_limited' } }, 'Слишком много попыток. Попробуйте завтра или возьмите 3 дня'],
    [{ body: { status: 'later' } }, 'Не удалось проверить код. Попробуйте ещё раз'],
    [{ status: 500, body: { error: 'db' } }, 'Не удалось проверить код. Попробуйте ещё раз'],
    [{ drop: true, times: 2 }, 'Нет связи с сервером. Проверьте интернет и повторите'],
  ];
  for (const [answer, text] of cases) {
    h.api.script('POST /referral/redeem', { status: 200, delayMs: 800, ...answer });
    await page.click('button[type=submit]');
    assert.equal(await page.textContent('button[type=submit]'), 'Проверяем…');
    assert.equal(await page.isDisabled('#redeem-field'), true);
    await page.waitForSelector('button[type=submit]:not([disabled])');
    assert.equal(await page.textContent('.redeem__error'), text);
    assert.equal(await page.inputValue('#redeem-field'), '7K3Q', 'the code stays for correction');
    assert.equal(await page.isVisible('#redeem-plans'), false);
  }
  assert.deepEqual(h.api.requests('POST /referral/redeem').map((r) => JSON.parse(r.bodyText).code).at(0), 'MIRVO-7K3Q');

  h.api.script('POST /referral/redeem', { status: 200, body: { status: 'not_new' } });
  await page.click('button[type=submit]');
  await page.waitForSelector('#redeem-plans');
  assert.equal(await page.textContent('.redeem__error'), 'Код работает только при первой установке');
  assert.equal(await page.$('button[type=submit]'), null);
  await page.click('#redeem-plans');
  assert.equal((await calls(page)).plans, 1);
});

test('a granted code reports its days, 14 when the answer names none', async () => {
  const { page } = await openOverlay();
  h.api.script('POST /referral/redeem', { status: 200, body: { status: 'granted' } });
  await page.keyboard.type('7K3Q');
  await page.keyboard.press('Enter');
  await until(async () => (await calls(page)).redeemed.length === 1, { what: 'onRedeemed' });
  assert.deepEqual((await calls(page)).redeemed, [14]);

  await page.evaluate(() => window.openRedeem());
  h.api.script('POST /referral/redeem', { status: 200, delayMs: 1000, body: { status: 'granted', days: 30 } });
  await page.keyboard.type('ABCD');
  await page.keyboard.press('Enter');
  await page.click('#back');
  await until(async () => (await calls(page)).redeemed.length === 2, { what: 'the late onRedeemed' });
  assert.deepEqual((await calls(page)).redeemed, [14, 30]);
  assert.equal(await page.textContent('#app'), 'shell', 'nothing drawn after going back');
});

test('typing after a failure removes the message: after its fade, or at once with reduced motion', async () => {
  for (const [reducedMotion, fades] of [['no-preference', true], ['reduce', false]]) {
    const { page } = await openOverlay({ clock: true, reducedMotion });
    await page.keyboard.type('7K');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.redeem__error');
    await page.keyboard.type('3');
    if (fades) {
      assert.equal(await page.$eval('.redeem__error', (e) => e.classList.contains('is-leaving')), true);
      await page.clock.runFor(149);
      assert.notEqual(await page.$('.redeem__error'), null);
      await page.clock.runFor(1);
    }
    assert.equal(await page.$('.redeem__error'), null, reducedMotion);
    assert.equal(await cells(page), '7f Kf 3f _c');
  }
});
