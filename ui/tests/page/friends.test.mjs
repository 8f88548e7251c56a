// The friends tab on its own, against the API stand-in: the level and its ring, the texts, the
// help card and its mark, sharing, and the load rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';

const h = useHarness();

async function openTab(options = {}) {
  h.api.reset();
  const opened = await h.open({
    path: '/__blank',
    ...options,
    setup: async (ctx) => {
      await ctx.page.addInitScript(() => {
        window.copied = [];
        window.copyFails = false;
        Object.defineProperty(navigator, 'clipboard', {
          value: { writeText: (t) => (window.copyFails ? Promise.reject(new Error('denied')) : (window.copied.push(t), Promise.resolve())) },
        });
      });
      await options.setup?.(ctx);
    },
  });
  await opened.page.evaluate(async () => {
    const { renderFriends } = await import('/src/friends.js');
    window.calls = { back: 0, referral: [] };
    window.showFriends = (referral) => {
      document.getElementById('app').innerHTML = '<div id="panel" class="panel" data-tab="friends"></div>';
      renderFriends(document.getElementById('panel'), referral ?? null, () => {
        window.calls.back += 1;
      }, (data) => window.calls.referral.push(data));
    };
  });
  return opened;
}

const text = (page, selector) => page.$eval(selector, (e) => e.innerText.replace(/\s+/g, ' ').trim());
const referrals = (page) => page.evaluate(() => window.calls.referral.length);

test('the level, the track, the code, the statistics and the invitations', async () => {
  const { page } = await openTab();
  h.api.state.referral = {
    ...h.api.state.referral,
    levels: [
      { level: 3, name: 'Маяк', from: 10, bonus_days: 15 },
      { level: 1, name: 'Новичок', from: 0, bonus_days: 10 },
      { level: 2, name: 'Проводник', from: 3, bonus_days: 12 },
    ],
    counted: 1,
    earned_days: 21,
    gift_days: 7,
    need_days: 30,
    invites: [
      { status: 'counted', bonus_days: 10, active_days: 30, need_days: 30 },
      { status: 'pending', bonus_days: 0, active_days: 4, need_days: 30 },
    ],
  };
  await page.evaluate(() => window.showFriends(null));
  assert.equal(await text(page, '.page--friends'), '← Назад Загружаем…');
  await page.waitForSelector('.friends-level');
  assert.equal(await text(page, '.friends-level'), 'Новичок');
  assert.equal(await text(page, '.friends-sub'), '1 из 3 друзей до уровня «Проводник» · +10 дней за друга');
  assert.deepEqual(await page.$$eval('.friends-track__step', (s) => s.map((x) => x.textContent + (x.classList.contains('friends-track__step--on') ? '*' : ''))),
    ['Маяк · 10', 'Новичок*', 'Проводник · 3'], 'the track keeps the server order');
  assert.equal(await text(page, '.friends-code'), 'Ваш код · другу 7 дней бесплатно MIRVO-7K2Q Поделиться');
  assert.deepEqual(await page.$$eval('.friends-stats .card', (c) => c.map((x) => x.innerText.replace(/\s+/g, ' ').trim())), ['21 день заработано', '1 друг с Mirvel']);
  assert.equal(await text(page, '.friends-list'), 'Кто-то использовал ваш код +10 дней Новый друг пробует Mirvel 4 из 30 дней Друг засчитывается, когда пользуется Mirvel 30 дней');
  assert.equal(await page.$eval('.chip--done', (c) => c.className), 'chip chip--done');
  assert.match(await page.$eval('.friends-steps', (s) => s.textContent.trim()), /Новичок — \+10, Проводник \(от 3 друзей\) — \+12, Маяк \(от 10 друзей\) — \+15\.$/);
  assert.equal(await page.$eval('.friends-hero__img', (i) => new URL(i.src).pathname), '/src/assets/mirvo-wave.png');
  assert.equal(await referrals(page), 1);

  // The ring fills from empty on its first showing.
  const C = 2 * Math.PI * 58;
  const arc = await page.$eval('#friends-arc', (a) => ({ offset: Number(a.dataset.offset), style: Number(a.style.strokeDashoffset), attr: Number(a.getAttribute('stroke-dashoffset')) }));
  assert.ok(Math.abs(arc.offset - C * (2 / 3)) < 1e-6);
  assert.ok(Math.abs(arc.style - arc.offset) < 1e-3);
  assert.ok(Math.abs(arc.attr - C) < 1e-6);

  h.api.state.referral = { ...h.api.state.referral, counted: 12, invites: [] };
  await page.evaluate(() => window.showFriends(null));
  await page.waitForFunction(() => document.querySelector('.friends-level')?.textContent === 'Маяк');
  assert.equal(await text(page, '.friends-sub'), 'Высший уровень · +15 дней за каждого друга');
  assert.equal(await text(page, '.friends-list'), 'Пока никого. Отправьте код — другу 7 дней, вам +15 Друг засчитывается, когда пользуется Mirvel 30 дней');
  assert.deepEqual(await page.$$eval('.friends-stats .card', (c) => c.map((x) => x.innerText.replace(/\s+/g, ' ').trim())), ['21 день заработано', '12 друзей с Mirvel']);
  assert.equal(await page.$eval('.friends-hero__img', (i) => new URL(i.src).pathname), '/src/assets/mirvo-mascot.png');
  await page.click('#friends-back');
  assert.equal(await page.evaluate(() => window.calls.back), 1);
});

test('an identical reload draws nothing but is still handed on; the data shows at once', async () => {
  const { page } = await openTab();
  await page.evaluate(async () => {
    const { fetchReferral } = await import('/src/api.js');
    window.showFriends(await fetchReferral());
    document.querySelector('.friends-level').dataset.mark = 'first';
  });
  assert.equal(await page.textContent('.friends-level'), 'Новичок', 'drawn at once from the shell\'s data');
  await until(async () => (await referrals(page)) === 1, { what: 'onReferral' });
  await answered(page);
  assert.equal(await page.getAttribute('.friends-level', 'data-mark'), 'first');
});

test('a failed load: the text with "Повторить" without data, nothing shown with data', async () => {
  const { page } = await openTab();
  h.api.script('GET /referral', { drop: true, times: 2 });
  await page.evaluate(() => window.showFriends(null));
  await page.waitForSelector('.form__error--row');
  assert.equal(await text(page, '.form__error--row'), 'Нет связи с сервером Повторить');
  assert.equal(await page.$('#friends-help'), null);
  h.api.script('GET /referral', { status: 500, body: { error: 'db' } });
  await page.click('#friends-retry');
  await page.waitForFunction(() => document.querySelector('.form__error--row')?.textContent.startsWith('Не удалось загрузить программу'));
  await page.click('#friends-retry');
  await page.waitForSelector('.friends-level');
  assert.equal(await page.$('.form__error--row'), null);

  const data = h.api.state.referral;
  h.api.script('GET /referral', { status: 500, body: { error: 'db' } });
  await page.evaluate((d) => window.showFriends(d), data);
  await until(() => h.api.requests('GET /referral').length === 5, { what: 'the load' });
  await answered(page);
  assert.equal(await page.$('.form__error'), null, 'with data the failure is not shown');
  assert.equal(await page.textContent('.friends-level'), 'Новичок');
});

test('the help card and its mark, which lives in local storage', async () => {
  const { page } = await openTab();
  await page.evaluate(() => window.showFriends(null));
  await page.waitForSelector('#friends-help');
  const help = () => page.$eval('#friends-help', (b) => [b.classList.contains('friends-help--new'), b.getAttribute('aria-expanded'), b.getAttribute('aria-controls'),
    document.querySelector('.friends-help-wrap').classList.contains('friends-help-wrap--open')]);
  assert.deepEqual(await help(), [true, 'false', 'friends-help-card', false]);
  await page.click('#friends-help');
  assert.deepEqual(await help(), [false, 'true', 'friends-help-card', true]);
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.friendsHelpSeen')), '1');
  await page.click('#friends-help');
  assert.deepEqual(await help(), [false, 'false', 'friends-help-card', false]);
  await page.evaluate(() => window.showFriends(null));
  await page.waitForSelector('#friends-help');
  assert.deepEqual(await help(), [false, 'false', 'friends-help-card', false], 'seen once, never new again');

  const broken = await openTab({
    setup: ({ page: p }) => p.addInitScript(() => {
      Storage.prototype.getItem = () => {
        throw new Error('storage is off');
      };
    }),
  });
  await broken.page.evaluate(() => window.showFriends(null));
  await broken.page.waitForSelector('#friends-help');
  assert.equal(await broken.page.$eval('#friends-help', (b) => b.classList.contains('friends-help--new')), false);
});

test('sharing copies the invitation link and marks the button for 1.2 s', async () => {
  const { page } = await openTab({ clock: true });
  await page.evaluate(() => window.showFriends(null));
  await page.waitForSelector('#friends-share');
  const marks = () => page.evaluate(() => [
    [...document.querySelector('#friends-share').classList].filter((c) => c.startsWith('button-grad--')).join(),
    document.querySelector('.friends-code__value').classList.contains('friends-code__value--copied'),
    document.querySelector('#friends-share').textContent,
  ]);
  await page.click('#friends-share');
  await page.waitForSelector('.button-grad--done');
  assert.deepEqual(await marks(), ['button-grad--done', true, 'Поделиться']);
  assert.deepEqual(await page.evaluate(() => window.copied), ['https://mirvel.example/r/MIRVO-7K2Q']);
  await page.clock.runFor(1199);
  assert.deepEqual(await marks(), ['button-grad--done', true, 'Поделиться']);
  await page.clock.runFor(1);
  assert.deepEqual(await marks(), ['', false, 'Поделиться']);
  await page.evaluate(() => {
    window.copyFails = true;
  });
  await page.click('#friends-share');
  await page.waitForSelector('.button-grad--fail');
  assert.deepEqual(await marks(), ['button-grad--fail', false, 'Поделиться']);
});

test('levels missing from the answer do not break the tab', async () => {
  const { page } = await openTab();
  h.api.state.referral = { ...h.api.state.referral, levels: [] };
  await page.evaluate(() => window.showFriends(null));
  await page.waitForSelector('.friends-sub');
  assert.equal(await text(page, '.friends-sub'), 'Высший уровень · +0 дней за каждого друга');
  assert.equal(await page.$$eval('.friends-track__step', (s) => s.length), 1);
});
