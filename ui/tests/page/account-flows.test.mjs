// The account views inside the page shell: how each overlay is reached, what follows it, and the
// cabinet's unlink ending in the sign-in overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';

const h = useHarness();

// The whole page, on a device that registered before.
async function openPage(options = {}) {
  h.api.reset();
  const opened = await h.open({
    ...options,
    setup: ({ backend, api }) => {
      api.tokens.add('tok-1');
      backend.device.token = 'tok-1';
    },
  });
  await opened.page.waitForSelector('.shell');
  return opened;
}

const subscriptionLoads = () => h.api.requests('GET /subscription').length;

test('unlinking another device reloads the cabinet and opens the sign-in overlay', async () => {
  const { page, errors } = await openPage({ reducedMotion: 'reduce' });
  await page.waitForSelector('#subid'); // the top bar's own cabinet request is done
  await page.click('.rail__item[data-tab="cabinet"]');
  await page.waitForSelector('#panel [data-unlink]');
  const loads = h.api.requests('GET /cabinet').length;
  await page.click('#panel [data-unlink="1"]');
  await page.click('#do-unlink');
  await page.waitForSelector('main.screen--form #field');
  assert.equal(await page.textContent('.form__title'), 'Вход по почте');
  assert.equal(h.api.requests('GET /cabinet').length, loads + 1);
  assert.deepEqual(JSON.parse(h.api.requests('POST /devices/unlink')[0].bodyText), { device: 'dev-2' });
  assert.equal(await page.$('.shell'), null);

  // Back returns to the cabinet tab, drawn at once from what was loaded.
  await page.click('#back');
  await page.waitForSelector('.shell');
  assert.equal(await page.getAttribute('#panel', 'data-tab'), 'cabinet');
  assert.equal(await page.$$eval('#panel section.card', (c) => c.length), 3);
  assert.deepEqual(errors, []);
});

test('a confirmed code closes the sign-in overlay, refreshes the subscription and draws the shell', async () => {
  const { page } = await openPage();
  await page.click('.rail__item[data-tab="cabinet"]');
  await page.waitForSelector('#panel #login');
  await page.click('#panel #login');
  await page.fill('#field', 'person@example.org');
  await page.press('#field', 'Enter');
  await page.waitForSelector('.field--code');
  const before = subscriptionLoads();
  await page.fill('#field', '123456');
  await page.press('#field', 'Enter');
  await page.waitForSelector('.shell');
  assert.equal(subscriptionLoads(), before + 1);
  assert.equal(await page.getAttribute('#panel', 'data-tab'), 'cabinet');
  const bodies = h.api.requests('POST /email/confirm').map((r) => JSON.parse(r.bodyText));
  assert.deepEqual(bodies, [{ code: '123456' }]);
});

test('a payment confirmed by the poll closes the plans overlay and refreshes the subscription', async () => {
  const { page, backend } = await openPage({ clock: true });
  await page.click('#renew');
  await page.waitForSelector('.plan');
  await page.click('[data-plan="month12"]');
  await page.waitForSelector('#cancel-wait');
  assert.deepEqual(backend.opened, ['https://pay.example/checkout/o-1']);
  h.api.markPaid('o-1');
  const before = subscriptionLoads();
  await page.clock.runFor(3000);
  await page.waitForSelector('.shell');
  await until(() => subscriptionLoads() > before, { what: 'the refresh' });
  assert.equal(h.api.requests('GET /order/:id').length, 1);
});

test('a granted friend code shows "Код принят" over the shell and refreshes the subscription', async () => {
  h.api.reset();
  const { page } = await h.open({
    reducedMotion: 'reduce',
    setup: ({ backend, api }) => {
      api.tokens.add('tok-1');
      backend.device.token = 'tok-1';
      api.state.subscription = { active: false, days_left: 0, expires_at: null, plan: null };
      api.state.cabinet = { ...api.state.cabinet, trial_available: true };
    },
  });
  await page.waitForSelector('#cta-code');
  await page.click('#cta-code');
  await page.waitForSelector('#redeem-field');
  await page.keyboard.type('7k3q');
  const before = subscriptionLoads();
  h.api.state.subscription = { active: true, days_left: 14, expires_at: Date.now() + 14 * 86400000, plan: 'gift' };
  await page.keyboard.press('Enter');
  await page.waitForSelector('.celebrate');
  assert.equal(await page.textContent('.celebrate__title'), 'Код принят');
  assert.deepEqual(JSON.parse(h.api.requests('POST /referral/redeem')[0].bodyText), { code: 'MIRVO-7K3Q' });
  await until(() => subscriptionLoads() > before, { what: 'the refresh' });
  await page.waitForSelector('.shell');
  await page.click('.celebrate__button');
  assert.equal(await page.$('.celebrate'), null);
  assert.equal(await page.$('.celebrate'), null, 'no extension celebrated for the granted days');
});
