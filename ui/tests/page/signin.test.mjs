// The sign-in overlay on its own, against the API stand-in: error tables, the code step, the busy
// and late-answer rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';
import { Refusal } from '../harness/fake-backend.mjs';

const h = useHarness();

// Opens a blank page with the overlay in #app; onDone and onBack are counted, and onBack draws a
// marker, as the shell draws itself there.
async function openOverlay({ offerTrial = true, ...options } = {}) {
  h.api.reset();
  const opened = await h.open({ path: '/__blank', ...options });
  await opened.page.evaluate(async (offer) => {
    const { openLoginOverlay } = await import('/src/signin.js');
    const app = document.getElementById('app');
    window.calls = { done: 0, back: 0 };
    window.openSignIn = () => openLoginOverlay(app, () => {
      window.calls.done += 1;
    }, () => {
      window.calls.back += 1;
      app.innerHTML = '<div id="shell-marker">shell</div>';
    }, offer);
    window.openSignIn();
  }, offerTrial);
  return opened;
}

const errorText = (page) => page.evaluate(() => document.querySelector('.form__error')?.textContent ?? null);
const calls = (page) => page.evaluate(() => ({ ...window.calls }));

async function submitEmail(page, address) {
  await page.fill('#field', address);
  await page.press('#field', 'Enter');
}

async function toCodeStep(page, address = 'person@example.org') {
  await submitEmail(page, address);
  await page.waitForSelector('.field--code');
}

test('send-code failures show their texts; "too_soon" opens the code step', async () => {
  const { page, backend } = await openOverlay();
  const cases = [
    [{ status: 400, body: { error: 'bad_email' } }, 'Проверьте адрес почты', 'email'],
    [{ status: 429, body: { error: 'too_soon' } }, 'Код уже отправлен. Проверьте почту или подождите полминуты.', 'code'],
    [{ status: 409, body: { error: 'device_has_subscription' } }, 'На этом устройстве уже есть своя активная подписка', 'email'],
    [{ status: 502, body: { error: 'mail_failed' } }, 'Письмо не ушло. Попробуйте ещё раз через минуту.', 'email'],
    [{ status: 500, body: '<html>oops</html>', contentType: 'text/html' }, 'Не удалось отправить код: http_500', 'email'],
    [{ drop: true, times: 2 }, /^Нет связи с сервером: error sending request/, 'email'],
  ];
  for (const [answer, text, step] of cases) {
    await page.evaluate(() => window.openSignIn());
    h.api.script('POST /email', answer);
    await submitEmail(page, 'person@example.org');
    await page.waitForSelector('.form__error');
    const shown = await errorText(page);
    if (text instanceof RegExp) assert.match(shown, text);
    else assert.equal(shown, text);
    assert.equal(await page.isVisible('.field--code'), step === 'code', JSON.stringify(answer));
    if (step === 'email') assert.equal(await page.inputValue('#field'), 'person@example.org', 'the address stays for correction');
    assert.equal(await page.isDisabled('#field'), false);
  }

  await page.evaluate(() => window.openSignIn());
  backend.on('shell:http.open', (args) => new Refusal('url not allowed on the configured scope: ' + args.url), 1);
  await submitEmail(page, 'person@example.org');
  await page.waitForSelector('.form__error');
  assert.match(await errorText(page), /^Запрос заблокирован приложением: url not allowed/);

  await page.evaluate(() => window.openSignIn());
  backend.refuseNext('device_token', 'нет переменной APPDATA');
  await submitEmail(page, 'person@example.org');
  await page.waitForSelector('.form__error');
  assert.equal(await errorText(page), 'Не удалось отправить код', 'a bare refusal is never shown');
});

test('confirm failures show the text of their HTTP status', async () => {
  const { page } = await openOverlay();
  await toCodeStep(page);
  const HAS_SUB = 'На этом устройстве уже есть своя активная подписка';
  const cases = [
    [{ status: 410, body: { error: 'code_expired' } }, 'Код устарел, запросите новый'],
    [{ status: 429, body: { error: 'device_limit' } }, 'Слишком много попыток. Запросите новый код.'],
    [{ status: 500, body: { error: 'db' } }, 'Что-то сломалось на нашей стороне. Напишите в поддержку.'],
    [{ status: 409, body: { error: 'device_limit' } }, 'К подписке уже подключены три устройства. Откройте Mirvel на том, где оплачивали подписку, и отключите лишнее в Кабинете.'],
    [{ status: 409, body: { error: 'device_linked_elsewhere' } }, 'Это устройство уже подключено к другой подписке.'],
    [{ status: 409, body: { error: 'replace_would_lose_subscription' } }, 'Это устройство и так подключено к этой подписке.'],
    [{ status: 409, body: { error: 'link_failed' } }, 'К этому устройству уже подключено другое. Отключите его в Кабинете и попробуйте снова.'],
    [{ status: 409, body: { error: 'whatever' } }, HAS_SUB],
    [{ status: 409, body: {} }, HAS_SUB],
    [{ status: 400, body: { error: 'bad_code' } }, 'Неверный код'],
    [{ drop: true, times: 2 }, 'Неверный код'],
  ];
  for (const [answer, text] of cases) {
    h.api.script('POST /email/confirm', answer);
    await page.fill('#field', '123456');
    await page.click('button[type=submit]');
    await until(async () => (await errorText(page)) === text && !(await page.isDisabled('#field')), { what: text });
    assert.equal(await page.inputValue('#field'), '123456');
  }
  assert.equal((await calls(page)).done, 0);
});

test('trial failures show their texts; a granted trial ends the overlay', async () => {
  const { page } = await openOverlay();
  const cases = [
    [{ status: 409, body: { error: 'trial_used' } }, 'Пробный период на этом устройстве уже был'],
    [{ status: 409, body: { error: 'has_subscription' } }, 'Подписка уже активна'],
    [{ status: 429, body: { error: 'too_many_trials' } }, 'Слишком много пробных периодов с этого адреса. Попробуйте позже.'],
    [{ status: 409, body: { error: 'linked_device' } }, 'Это устройство подключено к чужой подписке — пробный период ему не нужен'],
    [{ status: 503, body: { error: 'later' } }, 'Не удалось выдать пробный период'],
  ];
  for (const [answer, text] of cases) {
    h.api.script('POST /trial', answer);
    await page.click('#trial');
    await until(async () => (await errorText(page)) === text && !(await page.isDisabled('#trial')), { what: text });
  }
  await page.click('#trial');
  await until(async () => (await calls(page)).done === 1, { what: 'onDone' });
  assert.equal(await page.isDisabled('#trial'), true, 'the busy look stays until the caller draws');
  assert.equal(h.api.requests('POST /trial').length, 6);
});

test('the e-mail step: trimmed address, local refusal, busy state and focus', async () => {
  const { page } = await openOverlay();
  assert.equal(await page.textContent('.form__title'), 'Вход по почте');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'field');
  assert.equal(await page.getAttribute('.mirvo-mark', 'alt'), '');
  for (const bad of ['a@bru', 'a b@c.ru', 'нет']) {
    await submitEmail(page, bad);
    assert.equal(await errorText(page), 'Проверьте адрес почты');
    assert.equal(await page.inputValue('#field'), bad);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'field');
  }
  assert.equal(h.api.requests('POST /email').length, 0, 'nothing is sent for a refused address');

  h.api.script('POST /email', { delayMs: 1500, status: 200, body: { mode: 'link' } });
  await submitEmail(page, '  person@example.org  ');
  await page.waitForSelector('button[type=submit][disabled]');
  assert.equal(await page.textContent('button[type=submit]'), 'Отправляем…');
  assert.equal(await page.isDisabled('#field'), true);
  assert.equal(await page.inputValue('#field'), 'person@example.org');
  assert.equal(await page.isDisabled('#trial'), true);
  assert.equal(await errorText(page), null);
  assert.equal(await page.isDisabled('#back'), false);

  await page.waitForSelector('.field--code');
  assert.deepEqual(JSON.parse(h.api.requests('POST /email')[0].bodyText), { email: 'person@example.org' });
  const authorization = h.api.requests('POST /email')[0].headers.authorization;
  assert.match(authorization, /^Bearer [0-9a-f]{64}$/);
  assert.equal(h.api.requests('POST /register').length, 1, 'an unregistered device registers first');
  assert.equal(await page.textContent('.form__title'), 'Код для входа');
  assert.equal(await page.textContent('.form__note'), 'Отправили код на person@example.org');
  assert.match(await page.textContent('.form__note--accent'), /^Эта почта уже привязана к подписке\./);
  assert.equal(await page.$('.trial-offer'), null, 'no trial offer on the code step');
  assert.deepEqual(await page.evaluate(() => {
    const f = document.querySelector('#field');
    return [f.type, f.inputMode, f.autocomplete, f.maxLength, f.placeholder, document.activeElement === f];
  }), ['text', 'numeric', 'one-time-code', 6, '000000', true]);
});

test('the code step: paste, local check, going back to the address', async () => {
  const { page } = await openOverlay();
  await toCodeStep(page);
  assert.equal(await page.textContent('.form__title'), 'Код из письма');
  assert.equal(await page.$('.form__note--accent'), null);

  const paste = (text) => page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    const event = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    document.querySelector('#field').dispatchEvent(event);
    return event.defaultPrevented;
  }, text);
  assert.equal(await paste(' 123456 \n'), true);
  assert.equal(await page.inputValue('#field'), '123456');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'field');

  await page.fill('#field', '');
  assert.equal(await paste('код 123456'), false, 'any other text is pasted by the browser');
  await page.keyboard.insertText('код 123456');
  assert.equal(await page.inputValue('#field'), 'код 12', 'cut to the field limit');

  for (const bad of ['12345', '12a456', 'код 12']) {
    await page.fill('#field', bad);
    await page.press('#field', 'Enter');
    assert.equal(await errorText(page), 'Код состоит из шести цифр');
  }
  assert.equal(h.api.requests('POST /email/confirm').length, 0);

  // A conflict with "device_has_subscription" withdraws the trial offer for this overlay's life.
  h.api.script('POST /email/confirm', { status: 409, body: { error: 'device_has_subscription' } });
  await page.fill('#field', '654321');
  await page.press('#field', 'Enter');
  await until(async () => (await errorText(page)) !== null && (await errorText(page)) !== 'Код состоит из шести цифр', { what: 'conflict' });
  assert.deepEqual(JSON.parse(h.api.requests('POST /email/confirm')[0].bodyText), { code: '654321' });
  await page.click('#again');
  assert.equal(await page.textContent('.form__title'), 'Вход по почте');
  assert.equal(await page.inputValue('#field'), 'person@example.org');
  assert.equal(await errorText(page), null);
  assert.equal(await page.$('.trial-offer'), null);

  await toCodeStep(page);
  assert.equal(await page.inputValue('#field'), '', 'the code was cleared');
  await page.fill('#field', '111111');
  await page.click('button[type=submit]');
  await until(async () => (await calls(page)).done === 1, { what: 'onDone' });
  assert.equal(await page.textContent('button[type=submit]'), 'Проверяем…');
});

test('the code step survives a late answer: back ends the overlay, a late success still reports', async () => {
  const { page } = await openOverlay();
  await toCodeStep(page);
  h.api.script('POST /email/confirm', { delayMs: 1500, status: 200, body: { mode: 'bind', email: 'person@example.org' } });
  await page.fill('#field', '123456');
  await page.press('#field', 'Enter');
  await page.waitForSelector('#again[disabled]');
  await page.click('#back');
  assert.deepEqual(await calls(page), { done: 0, back: 1 });
  await until(async () => (await calls(page)).done === 1, { what: 'the late onDone' });
  assert.equal(await page.textContent('#app'), 'shell', 'nothing drawn after the overlay ended');

  // A late failure after going back draws nothing either, also not over a newer overlay.
  await page.evaluate(() => window.openSignIn());
  h.api.script('POST /email', { delayMs: 400, status: 429, body: { error: 'too_soon' } });
  await submitEmail(page, 'late@example.org');
  await page.click('#back');
  await page.evaluate(() => window.openSignIn());
  await page.fill('#field', 'new@example.org');
  await until(() => h.api.requests('POST /email').length === 2, { what: 'the late request' });
  await answered(page);
  assert.equal(await page.textContent('.form__title'), 'Вход по почте');
  assert.equal(await page.inputValue('#field'), 'new@example.org');
  assert.equal(await errorText(page), null);
  assert.deepEqual(await calls(page), { done: 1, back: 2 });
});

test('without the offer flag there is no trial offer', async () => {
  const { page } = await openOverlay({ offerTrial: false });
  assert.equal(await page.$('.trial-offer'), null);
  assert.equal(await page.$('#trial'), null);
});
