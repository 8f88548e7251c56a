// The cabinet tab on its own, against the API stand-in: the cards, the cache and the
// identical-answer rule, copying the id, and unlinking a device.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';

const h = useHarness();

// A blank page with a panel as the shell gives it; onSignIn is counted.
async function openTab(options = {}) {
  h.api.reset();
  const opened = await h.open({ path: '/__blank', ...options });
  await opened.page.evaluate(async () => {
    window.cabinet = await import('/src/cabinet.js');
    window.calls = { signIn: 0 };
    window.showCabinet = () => {
      const app = document.getElementById('app');
      app.innerHTML = '<div id="panel" class="panel" data-tab="cabinet"></div>';
      window.cabinet.renderCabinet(document.getElementById('panel'), () => {
        window.calls.signIn += 1;
      });
    };
  });
  return opened;
}

const loads = () => h.api.requests('GET /cabinet').length;
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));

async function showLoaded(page) {
  const before = loads();
  await page.evaluate(() => window.showCabinet());
  await until(() => loads() > before, { what: 'the load' });
  await page.waitForSelector('.card');
}

test('the cards show the subscription, the traffic, the address and the devices', async () => {
  const { page } = await openTab();
  await page.evaluate(() => window.showCabinet());
  assert.equal(await page.textContent('.page__title'), 'Кабинет');
  assert.equal(await page.textContent('.page .card__note'), 'Загружаем…');
  await page.waitForSelector('.card');
  const expires = h.api.state.cabinet.expires_at;
  // The page's clock runs in Moscow time; late in the UTC day the date there is already the next.
  const date = new Date(expires).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric', timeZone: 'Europe/Moscow' });
  const [sub, traffic, account] = await texts(page, 'section.card');
  assert.equal(sub, `Подписка 30 дней Активна 1 месяц · до ${date} Ваш ID S-1001 Скопировать`);
  assert.equal(traffic, 'Трафик 13 ГБ за 30 дней 80 ГБ всего');
  assert.equal(account, 'Аккаунт Почта Не привязана Привязать Устройства · 2 из 5 Linux x86_64 это устройство · здесь подписка Win32 Отключить');
  assert.equal(await page.$$eval('[data-unlink]', (b) => b.map((x) => x.dataset.unlink).join()), '1', 'no unlink for the owner');
  assert.equal(await page.isVisible('.badge--on'), true);
  assert.equal(await page.$$eval('.page > .mirvo-mark', (m) => m.length), 1);

  h.api.state.cabinet = {
    subscription_id: null, plan_name: null, active: false, expires_at: null, days_left: 0, email: 'me@example.org',
    traffic_30d_gb: 0.5, traffic_all_gb: 3.47,
  };
  await showLoaded(page);
  const [sub2, traffic2, account2] = await texts(page, 'section.card');
  assert.equal(sub2, 'Подписка Подписка истекла Истекла Тариф не указан');
  assert.equal(await page.isVisible('.card__value--warn'), true);
  assert.equal(await page.isVisible('.badge--off'), true);
  assert.equal(await page.$('#sub-id'), null);
  assert.equal(traffic2, 'Трафик 512 МБ за 30 дней 3.5 ГБ всего');
  assert.equal(account2, 'Аккаунт Почта me@example.org Изменить Устройства · 1 из 3 —');
  await page.click('#panel #login');
  assert.equal(await page.evaluate(() => window.calls.signIn), 1);
});

test('the cache: a second opening shows the data at once and an identical answer draws nothing', async () => {
  const { page } = await openTab();
  await showLoaded(page);
  h.api.script('GET /cabinet', { delayMs: 300, status: 200, body: h.api.state.cabinet });
  await page.evaluate(() => {
    window.showCabinet();
    document.querySelector('section.card').dataset.mark = 'first';
    window.mutations = 0;
    new MutationObserver((list) => {
      window.mutations += list.length;
    }).observe(document.getElementById('panel'), { childList: true, subtree: true });
  });
  assert.equal(await page.$$eval('section.card', (c) => c.length), 3, 'drawn at once from the cache');
  await until(() => loads() === 2, { what: 'the second load' });
  await answered(page);
  assert.equal(await page.evaluate(() => window.mutations), 0, 'an identical answer draws nothing');
  assert.equal(await page.getAttribute('section.card', 'data-mark'), 'first');

  // A different answer is drawn.
  h.api.state.cabinet = { ...h.api.state.cabinet, days_left: 29 };
  await showLoaded(page);
  await page.waitForFunction(() => document.querySelector('.card__value').textContent === '29 дней');

  // A late answer after the person left the tab draws nothing, but is kept.
  h.api.state.cabinet = { ...h.api.state.cabinet, days_left: 28 };
  h.api.script('GET /cabinet', { delayMs: 300, status: 200, body: h.api.state.cabinet });
  await page.evaluate(() => {
    window.showCabinet();
    document.getElementById('panel').dataset.tab = 'settings';
  });
  await until(() => loads() === 4, { what: 'the late load' });
  // The late answer is kept once it has arrived, whenever that is on a busy machine.
  await page.waitForFunction(() => window.cabinet.cachedCabinet().days_left === 28);
  assert.equal(await page.textContent('.card__value'), '29 дней');
});

test('without connection the data stays; "Повторить" clears the row even for an identical answer', async () => {
  const { page } = await openTab();
  h.api.script('GET /cabinet', { drop: true, times: 2 });
  await page.evaluate(() => window.showCabinet());
  await page.waitForSelector('.form__error--row');
  assert.equal(await page.textContent('.form__error--row'), 'Нет связи с сервером. Проверьте интернет и повторите. Повторить');
  assert.equal(await page.$('.card'), null);
  await page.click('#retry');
  await page.waitForSelector('.card');
  assert.equal(await page.$('.form__error--row'), null);

  h.api.script('GET /cabinet', { drop: true, times: 2 });
  await page.evaluate(() => window.showCabinet());
  await page.waitForSelector('.form__error--row');
  assert.match(await page.textContent('.form__error--row'), /^Нет связи — показаны последние данные/);
  assert.equal(await page.$$eval('section.card', (c) => c.length), 3, 'the data stays below the row');
  await page.click('#retry');
  await page.waitForFunction(() => !document.querySelector('.form__error--row'));
  assert.equal(loads(), 6);

  h.api.script('GET /cabinet', { status: 500, body: { error: 'db' } });
  await page.evaluate(() => window.showCabinet());
  await page.waitForSelector('.form__error--row');
  assert.match(await page.textContent('.form__error--row'), /^Не удалось обновить кабинет/);
});

test('copying the id: the label, its class and the way back after 1.6 s', async () => {
  const { page } = await openTab({
    clock: true,
    setup: ({ page }) => page.addInitScript(() => {
      window.copied = [];
      window.copyFails = false;
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: (t) => (window.copyFails ? Promise.reject(new Error('denied')) : (window.copied.push(t), Promise.resolve())) },
      });
    }),
  });
  await showLoaded(page);
  const label = () => page.$eval('#copy-id', (b) => [b.textContent, [...b.classList].filter((c) => c.startsWith('copy-flash')).join()]);
  await page.click('#copy-id');
  await page.waitForSelector('#copy-id.copy-flash--ok');
  assert.deepEqual(await label(), ['✓ Скопировано', 'copy-flash--ok']);
  assert.deepEqual(await page.evaluate(() => window.copied), ['S-1001']);
  assert.equal(await page.$eval('#copy-id .button-grad__label', (s) => s.tagName), 'SPAN');
  await page.clock.runFor(1599);
  assert.deepEqual(await label(), ['✓ Скопировано', 'copy-flash--ok']);
  await page.clock.runFor(1);
  assert.deepEqual(await label(), ['Скопировать', '']);

  await page.evaluate(() => {
    window.copyFails = true;
  });
  await page.click('#copy-id');
  await page.waitForSelector('#copy-id.copy-flash--fail');
  assert.deepEqual(await label(), ['Не вышло', 'copy-flash--fail']);
  await page.clock.runFor(1600);
  assert.deepEqual(await label(), ['Скопировать', '']);
});

test('unlinking: the confirmation after the leave animation, once for a double click', async () => {
  const { page } = await openTab({ clock: true });
  await showLoaded(page);
  await page.dblclick('[data-unlink="1"]');
  assert.equal(await page.$('#do-unlink'), null, 'the main page leaves first');
  assert.equal(await page.$eval('.page', (p) => p.classList.contains('is-leaving')), true);
  await page.clock.runFor(150);
  await page.waitForSelector('#do-unlink');
  assert.equal(await page.$eval('.page', (p) => p.classList.contains('page--swap')), true);
  assert.equal(await page.textContent('.page__title'), 'Отключить устройство?');
  assert.equal(await page.textContent('.page .card__note'), '«Win32» перестанет пользоваться подпиской, а его место освободится для другого устройства.');
  assert.equal(await page.$('.mirvo-mark'), null);
  await page.clock.runFor(300);
  assert.equal(await page.$$eval('.page', (p) => p.length), 1, 'one confirmation page');

  await page.click('#cancel');
  await page.clock.runFor(150);
  await page.waitForSelector('section.card');
  assert.equal(await page.evaluate(() => window.calls.signIn), 0);
});

test('unlink failures stay on the confirmation page; a success reloads and opens sign-in', async () => {
  const { page } = await openTab({ reducedMotion: 'reduce' });
  h.api.state.cabinet.devices.push({ model: 'Старый <ноутбук>', owner: false, current: true });
  await showLoaded(page);
  await page.click('[data-unlink="2"]');
  assert.equal(await page.textContent('.page__title'), 'Отключить это устройство?', 'at once with reduced motion');
  assert.equal(await page.textContent('.page .card__note'), '«Старый <ноутбук>» перестанет пользоваться этой подпиской. Подписка останется у устройства, на котором её оплатили.');
  await page.click('#cancel');

  const cases = [
    [{ status: 409, body: { error: 'no_linked_device' } }, 'Отключать нечего - к подписке подключено только это устройство'],
    [{ status: 400, body: { error: 'pick_device' } }, 'Выберите, какое устройство отключить'],
    [{ status: 500, body: { error: 'db' } }, 'Не удалось отключить устройство'],
    [{ drop: true, times: 2 }, 'Не удалось отключить устройство'],
  ];
  await page.click('[data-unlink="1"]');
  for (const [answer, text] of cases) {
    h.api.script('POST /devices/unlink', { delayMs: 800, ...answer });
    await page.click('#do-unlink');
    await page.waitForSelector('#do-unlink[disabled]');
    assert.equal(await page.textContent('#do-unlink'), 'Отключаем…');
    assert.equal(await page.isDisabled('#cancel'), true);
    await page.waitForSelector('#do-unlink:not([disabled])');
    assert.equal(await page.textContent('.form__error'), text);
  }
  const before = loads();
  await page.click('#do-unlink');
  await until(async () => (await page.evaluate(() => window.calls.signIn)) === 1, { what: 'onSignIn' });
  assert.equal(loads(), before + 1, 'the cabinet was loaded again before sign-in');
  const bodies = h.api.requests('POST /devices/unlink').map((r) => JSON.parse(r.bodyText));
  assert.deepEqual(bodies.at(-1), { device: 'dev-2' });

  // A device without an id is unlinked with an empty body.
  await page.click('[data-unlink="2"]');
  await page.click('#do-unlink');
  await until(async () => (await page.evaluate(() => window.calls.signIn)) === 2, { what: 'onSignIn' });
  assert.deepEqual(JSON.parse(h.api.requests('POST /devices/unlink').at(-1).bodyText), {});
});
