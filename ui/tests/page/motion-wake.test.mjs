// What wakes and stops the decorations besides time: the focus, the window hidden and shown, a
// new tunnel state and a new view. Time is the page's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { runClock } from '../harness/page-helpers.mjs';
import { rest, expectPlay, rootClasses, openConnected } from '../harness/motion.mjs';

const h = useHarness();

test('blur and a hidden window pause the decorations; focus and showing wake them', async () => {
  const { page } = await openConnected(h);
  const setHidden = (hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'visibilityState', { value: value ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await expectPlay(page, 'paused', 'at once on blur');
  await page.mouse.move(300, 300); // not looked at: a passing pointer wakes nothing
  await page.keyboard.press('Shift');
  await expectPlay(page, 'paused', 'after a pointer move out of focus');

  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expectPlay(page, 'running', 'on focus');
  await rest(page);
  await expectPlay(page, 'paused', 'after the rest that follows the focus');

  await page.mouse.move(10, 10);
  await setHidden(true);
  await expectPlay(page, 'paused', 'at once when hidden');
  await setHidden(false);
  await expectPlay(page, 'running', 'when shown again');
});

test('a new tunnel state or a new view wakes the decorations', async () => {
  const { page, backend } = await openConnected(h);
  await rest(page);
  await expectPlay(page, 'paused', 'after the rest');

  // The same state once more changes nothing; a new one wakes them.
  await runClock(page, 2000);
  assert.deepEqual(await rootClasses(page), ['motion-rest', 'motion-settling']);
  backend.service = { state: 'error', code: 'core_exited', message: 'xray' };
  await runClock(page, 1000);
  await until(async () => (await rootClasses(page)).length === 0, { what: 'waking on the error' });

  await rest(page);
  assert.deepEqual(await rootClasses(page), ['motion-rest', 'motion-settling']);
  await page.evaluate(() => document.querySelector('.rail__item[data-tab="settings"]').dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.deepEqual(await rootClasses(page), []);
});
