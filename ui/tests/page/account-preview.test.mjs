// The preview hooks of the account screens, in a plain browser without the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';

const h = useHarness();

test('each hook puts its screen up with sample data', async () => {
  const { page, errors } = await h.open({ inApp: false, reducedMotion: 'reduce' });
  await page.waitForFunction(() => typeof window.mirvelCodeStep === 'function');
  const title = () => page.evaluate(() => document.querySelector('.form__title, .page__title')?.textContent);
  const cases = [
    ['mirvelCodeStep', ['link', 'Код устарел, запросите новый'], 'Код для входа', '.form__error'],
    ['mirvelPlans', [], 'Продление', '.plan--best'],
    ['mirvelWaiting', ['Оплата не подтвердилась'], 'Ждём оплату', '#cancel-wait'],
    ['mirvelCabinet', [], 'Кабинет', '#sub-id'],
    ['mirvelUnlink', [], 'Отключить устройство?', '#do-unlink'],
    ['mirvelRedeem', ['7k', 'Такого кода нет. Проверьте буквы'], 'Код друга', '.redeem__cell--filled'],
    ['mirvelSettings', [true, false], 'Настройки', '#autostart:checked'],
  ];
  for (const [hook, args, heading, selector] of cases) {
    await page.evaluate(({ hook, args }) => window[hook](...args), { hook, args });
    assert.equal(await title(), heading, hook);
    assert.notEqual(await page.$(selector), null, hook + ' ' + selector);
  }
  assert.equal(await page.$$eval('.redeem__cell--filled', (c) => c.length), 0, 'the settings replaced the redeem screen');

  await page.evaluate(() => window.mirvelFriends(4, true));
  await page.waitForSelector('.page--friends .friends-help-wrap--open');
  assert.equal(await page.textContent('.friends-level'), 'Проводник');

  await page.evaluate(() => {
    window.mirvelExtended(5, 370);
    window.mirvelReward(17, 27, true);
  });
  assert.equal(await page.textContent('.celebrate__title'), 'Подписка продлена');
  await page.click('.celebrate__button');
  assert.equal(await page.textContent('.celebrate__title'), 'Новый уровень: Проводник');
  assert.deepEqual(errors, []);
});
