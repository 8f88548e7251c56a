// What the page celebrates, each moment once: a referral reward, an extension of the
// subscription, an accepted friend code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';

const DAY = 86400000;

const h = useHarness();

// Reduced motion: every dialog shows and closes at once.
async function openPage(storage = {}) {
  h.api.reset();
  const opened = await h.open({ path: '/__blank', reducedMotion: 'reduce', storage });
  await opened.page.evaluate(async () => {
    window.t = await import('/src/triggers.js');
    window.s = (await import('/src/state.js')).state;
    await (await import('/src/api.js')).ensureToken();
  });
  return opened;
}

const dialog = (page) => page.evaluate(() => {
  const d = document.querySelector('.celebrate');
  if (!d) return null;
  const strip = [...d.querySelectorAll('.odometer__col')].map((c) => c.querySelector('.odometer__strip').style.transform);
  return {
    title: d.querySelector('.celebrate__title').textContent,
    text: d.querySelector('.celebrate__text').textContent,
    button: d.querySelector('.celebrate__button').textContent,
    image: new URL(d.querySelector('.celebrate__img').src).pathname.split('/').pop(),
    unit: d.querySelector('.celebrate__unit').textContent,
    strip,
    count: document.querySelectorAll('.celebrate').length,
  };
});
const closeDialog = (page) => page.click('.celebrate__button');
const px = (digits) => digits.map((d) => `translateY(${-d * 44}px)`);

const REFERRAL = {
  code: 'MIRVO-7K2Q', share_url: 'https://mirvel.example/r/MIRVO-7K2Q', gift_days: 7, need_days: 30, level: 1,
  levels: [{ level: 1, name: 'Новичок', from: 0, bonus_days: 7 }, { level: 2, name: 'Проводник', from: 3, bonus_days: 10 }],
  counted: 1, earned_days: 7, invites: [], unseen: { count: 1, days: 10, level_up: null },
};

test('a referral reward is celebrated once per counted value, and marked seen on close', async () => {
  const { page } = await openPage();
  await page.evaluate((r) => {
    window.s.subscription = { active: true, days_left: 40, expires_at: Date.now() + 40 * 86400000 };
    window.s.referral = r;
    window.t.checkReferralReward();
    window.t.checkReferralReward();
  }, REFERRAL);
  assert.deepEqual(await dialog(page), {
    title: '+10 дней', text: 'Кто-то использовал ваш код и теперь с Mirvel', button: 'Отлично', image: 'mirvo-wave.png',
    unit: 'дней', strip: px([4 + 10, 0 + 10]), count: 1,
  });
  await closeDialog(page);
  assert.equal(await dialog(page), null);
  await until(() => h.api.requests('POST /referral/seen').length === 1, { what: 'the seen mark' });
  assert.deepEqual(await page.evaluate(() => window.s.referral.unseen), { count: 0, days: 0, level_up: null });

  // The same counted value handed back again (by the friends tab) is not celebrated again.
  await page.evaluate((r) => {
    window.s.referral = r;
    window.t.checkReferralReward();
  }, REFERRAL);
  assert.equal(await dialog(page), null);

  // A new level, three uses.
  await page.evaluate((r) => {
    window.s.referral = { ...r, counted: 4, level: 2, unseen: { count: 3, days: 21, level_up: 2 } };
    window.t.checkReferralReward();
  }, REFERRAL);
  const levelUp = await dialog(page);
  assert.deepEqual([levelUp.title, levelUp.text, levelUp.image], ['Новый уровень: Проводник', '+21 день. Ваш код использовали: 3', 'mirvo-portal.png']);
  await closeDialog(page);

  // A level that is not in the list: the days as the title and the referral's own level picture.
  await page.evaluate((r) => {
    window.s.referral = { ...r, counted: 11, level: 3, unseen: { count: 1, days: 14, level_up: 9 } };
    window.t.checkReferralReward();
  }, REFERRAL);
  const missing = await dialog(page);
  assert.deepEqual([missing.title, missing.image], ['+14 дней', 'mirvo-mascot.png']);
  await closeDialog(page);

  // Nothing with an inactive subscription or nothing unseen.
  await page.evaluate((r) => {
    window.s.subscription = { active: false, days_left: 0 };
    window.s.referral = { ...r, counted: 20 };
    window.t.checkReferralReward();
    window.s.subscription = { active: true, days_left: 9 };
    window.s.referral = { ...r, counted: 21, unseen: { count: 0, days: 0, level_up: null } };
    window.t.checkReferralReward();
  }, REFERRAL);
  assert.equal(await dialog(page), null);
});

test('an extension is measured against the stored expiry and celebrated once', async () => {
  const { page } = await openPage();
  const check = (days, left) => page.evaluate(({ days, left }) => {
    window.t.checkSubscriptionExtended(window.t.readLastExpiry(), { active: true, days_left: left, expires_at: window.base + days * 86400000 });
  }, { days, left });
  await page.evaluate(() => {
    window.base = Date.now();
    window.s.referral = null;
  });
  await check(5, 5);
  assert.equal(await dialog(page), null, 'the first check only stores');
  assert.equal(Number(await page.evaluate(() => localStorage.getItem('mirvel.lastExpiry'))) > 0, true);

  await check(35, 35);
  const extended = await dialog(page);
  assert.deepEqual(extended, {
    title: 'Подписка продлена', text: '+30 дней к вашей подписке', button: 'Готово', image: 'mirvo-key.png',
    unit: 'дней', strip: px([3 + 10, 5 + 10]), count: 1,
  });
  await closeDialog(page);
  await check(35, 35);
  assert.equal(await dialog(page), null, 'the same expiry again is no extension');
  await check(35.4, 35);
  assert.equal(await dialog(page), null, '0.4 days is nothing');
  await check(35.9, 36);
  assert.equal((await dialog(page)).text, '+1 день к вашей подписке', '0.5 days rounds to one');
  await closeDialog(page);

  // Days the referral programme brought are not celebrated twice.
  await page.evaluate(() => {
    window.s.referral = { earned_days: 7, unseen: { count: 0, days: 0, level_up: null } };
  });
  await check(35.9, 36);
  await page.evaluate(() => {
    window.s.referral = { earned_days: 17, unseen: { count: 1, days: 10, level_up: null } };
  });
  await check(45.9, 46);
  assert.equal(await dialog(page), null, 'a referral reward explains the whole move');

  // After a trial or a friend code the next check only stores.
  await page.evaluate(() => {
    window.t.triggers.suppressNextExtension = true;
  });
  await check(60, 60);
  assert.equal(await dialog(page), null);
  assert.equal(await page.evaluate(() => window.t.triggers.suppressNextExtension), false);
  await check(90, 90);
  assert.equal((await dialog(page)).text, '+30 дней к вашей подписке');
});

test('an accepted friend code: its own celebration, a refresh, and no extension for its days', async () => {
  const { page } = await openPage();
  const expiry = Date.now() + 3 * DAY;
  await page.evaluate((e) => localStorage.setItem('mirvel.lastExpiry', String(e)), expiry);
  h.api.state.subscription = { active: true, days_left: 17, expires_at: expiry + 14 * DAY, plan: 'gift' };
  await page.evaluate(() => {
    // As the redeem flow does: the celebration, then the refresh that brings the code's days.
    window.t.celebrateCodeAccepted(14);
    window.accepted = import('/src/subscription.js').then((m) => m.refreshSubscription()).then(() => 'done');
  });
  assert.deepEqual(await dialog(page), {
    title: 'Код принят', text: 'Подарок друга активирован — пользуйтесь Mirvel', button: 'Отлично', image: 'mirvo-key.png',
    unit: 'дней', strip: px([1 + 10, 4 + 10]), count: 1,
  });
  assert.equal(await page.evaluate(() => window.accepted), 'done');
  assert.equal(h.api.requests('GET /subscription').length, 1);
  await closeDialog(page);
  assert.equal(await dialog(page), null, 'the fourteen days are not also an extension');
});
