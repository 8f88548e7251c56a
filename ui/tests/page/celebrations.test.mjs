// Celebration dialogs on the page's clock: the queue, waiting for the window to be shown, the
// counter and sparks, closing, and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';

const h = useHarness();

async function openPage(options = {}) {
  const opened = await h.open({
    path: '/__blank',
    clock: true,
    ...options,
    setup: ({ page }) => page.addInitScript(() => {
      // The window can be hidden in the tray.
      window.pageHidden = false;
      Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (window.pageHidden ? 'hidden' : 'visible') });
      Object.defineProperty(Document.prototype, 'hidden', { get: () => window.pageHidden });
    }),
  });
  await opened.page.evaluate(async () => {
    const { celebrate } = await import('/src/celebrations.js');
    window.closedItems = [];
    window.queueItem = (title, from, to) => celebrate({
      image: '/src/assets/mirvo-key.png', title, text: 'текст <b>' + title + '</b>', from, to, button: 'Готово',
      onClose: () => window.closedItems.push(title),
    });
  });
  return opened;
}

const dialogs = (page) => page.$$eval('.celebrate', (list) => list.map((d) => d.getAttribute('aria-label')));
const unit = (page) => page.textContent('.celebrate__unit');
const strips = (page) => page.$$eval('.odometer__strip', (list) => list.map((s) => [s.style.transform, s.style.transitionDuration]));

test('the dialog: its parts, the counter rolling, the unit word and the sparks', async () => {
  const { page } = await openPage();
  await page.evaluate(() => {
    Math.random = () => 0.5;
    window.queueItem('Подписка продлена', 24, 127);
  });
  const layout = await page.$eval('.celebrate', (d) => ({
    role: d.getAttribute('role'),
    modal: d.getAttribute('aria-modal'),
    on: d.classList.contains('celebrate--on'),
    parent: d.parentElement.tagName,
    parts: [...d.querySelector('.celebrate__sheet').children].map((c) => c.className),
    text: d.querySelector('.celebrate__text').textContent,
    focused: document.activeElement === d.querySelector('.celebrate__button'),
    hidden: d.querySelector('.odometer').getAttribute('aria-hidden'),
    live: d.querySelector('.celebrate__unit').getAttribute('aria-live'),
    cols: [...d.querySelectorAll('.odometer__col')].map((c) => [c.className, c.querySelectorAll('.odometer__strip > span').length]),
  }));
  assert.deepEqual(layout, {
    role: 'dialog', modal: 'true', on: true, parent: 'BODY',
    parts: ['celebrate__img', 'celebrate__title', 'celebrate__text', 'odometer', 'celebrate__unit', 'button-main celebrate__button'],
    text: 'текст <b>Подписка продлена</b>', focused: true, hidden: 'true', live: 'polite',
    cols: [['odometer__col odometer__col--new', 20], ['odometer__col', 20], ['odometer__col', 20]],
  });
  assert.equal(await unit(page), 'дня');
  assert.deepEqual(await strips(page), [['translateY(0px)', ''], ['translateY(-88px)', ''], ['translateY(-176px)', '']]);
  await page.clock.runFor(449);
  assert.deepEqual((await strips(page)).map((s) => s[0]), ['translateY(0px)', 'translateY(-88px)', 'translateY(-176px)']);
  await page.clock.runFor(1);
  // 1 → 1 + no turn; 2 → 2 + 10; 4 → 7 + 10
  assert.deepEqual(await strips(page), [['translateY(-44px)', '700ms'], ['translateY(-528px)', '950ms'], ['translateY(-748px)', '1200ms']]);
  assert.equal(await page.$('.odometer__col--new'), null);
  await page.clock.runFor(1099);
  assert.equal(await unit(page), 'дня');
  assert.equal(await page.$$eval('.spark', (s) => s.length), 0);
  await page.clock.runFor(1);
  assert.equal(await unit(page), 'дней', 'the word for the new number 1,550 ms after the dialog appeared');
  const sparks = await page.$$eval('.spark', (list) => list.map((s) => Math.hypot(parseFloat(s.style.getPropertyValue('--dx')), parseFloat(s.style.getPropertyValue('--dy')))));
  assert.equal(sparks.length, 18);
  for (const d of sparks) assert.ok(Math.abs(d - 110) < 1e-6, String(d));
  await page.clock.runFor(1199);
  assert.equal(await page.$$eval('.spark', (s) => s.length), 18);
  await page.clock.runFor(1);
  assert.equal(await page.$$eval('.spark', (s) => s.length), 0, 'sparks live 1.2 s');
});

test('two queued dialogs follow one another; closing is once, by button, Escape or backdrop', async () => {
  const { page } = await openPage();
  await page.evaluate(() => {
    window.queueItem('Первый', 1, 2);
    window.queueItem('Второй', 2, 3);
    window.queueItem('Третий', 3, 4);
  });
  assert.deepEqual(await dialogs(page), ['Первый']);
  await page.dblclick('.celebrate__button');
  assert.equal(await page.$eval('.celebrate', (d) => d.classList.contains('celebrate--on')), false, 'fading out');
  await page.clock.runFor(219);
  assert.deepEqual(await dialogs(page), ['Первый']);
  await page.clock.runFor(1);
  assert.deepEqual(await dialogs(page), ['Второй']);
  assert.deepEqual(await page.evaluate(() => window.closedItems), ['Первый'], 'a double click closes once');

  await page.click('.celebrate__title');
  await page.clock.runFor(500);
  assert.deepEqual(await dialogs(page), ['Второй'], 'a click inside the sheet does not close');
  // The page here has no style sheet: the backdrop is the dialog element itself.
  await page.$eval('.celebrate', (d) => d.click());
  await page.clock.runFor(220);
  assert.deepEqual(await dialogs(page), ['Третий']);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.clock.runFor(220);
  assert.deepEqual(await dialogs(page), []);
  assert.deepEqual(await page.evaluate(() => window.closedItems), ['Первый', 'Второй', 'Третий']);

  // With the queue empty, the next item shows at once.
  await page.evaluate(() => window.queueItem('Четвёртый', 0, 14));
  assert.deepEqual(await dialogs(page), ['Четвёртый']);
});

test('a run waits while the window is hidden; the next item follows even while hidden', async () => {
  const { page } = await openPage();
  await page.evaluate(() => {
    window.pageHidden = true;
    window.queueItem('Первый', 1, 2);
    window.queueItem('Второй', 2, 3);
  });
  assert.deepEqual(await dialogs(page), []);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.deepEqual(await dialogs(page), [], 'still hidden');
  await page.evaluate(() => {
    window.pageHidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.deepEqual(await dialogs(page), ['Первый']);
  await page.evaluate(() => {
    window.pageHidden = true;
  });
  await page.click('.celebrate__button');
  await page.clock.runFor(220);
  assert.deepEqual(await dialogs(page), ['Второй']);
  await page.evaluate(() => {
    window.pageHidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.deepEqual(await dialogs(page), ['Второй'], 'the old listener is gone');
});

test('with reduced motion everything happens at once and without sparks', async () => {
  const { page } = await openPage({ reducedMotion: 'reduce' });
  await page.evaluate(() => {
    window.queueItem('Код принят', 0, 14);
    window.queueItem('Подписка продлена', 5, 370);
  });
  await page.clock.runFor(0);
  assert.deepEqual(await strips(page), [['translateY(-484px)', '0ms'], ['translateY(-616px)', '0ms']]);
  assert.equal(await unit(page), 'дней');
  assert.equal(await page.$$eval('.spark', (s) => s.length), 0);
  await page.click('.celebrate__button');
  await page.clock.runFor(0);
  assert.deepEqual(await dialogs(page), ['Подписка продлена']);
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
});
