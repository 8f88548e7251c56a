// The decorations' rest: they play after something happens while the window is looked at, then
// hold their frame, each at the end of its cycle where it can. Time is the page's clock; the
// animations themselves run in real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';
import { settle } from '../harness/page-helpers.mjs';
import { WAKE_MS, SETTLE_MS, rest, expectPlay, rootClasses, openConnected } from '../harness/motion.mjs';

const h = useHarness();

test('decorations play after the page shows, hold still after the rest and wake on a pointer move or a key', async () => {
  const { page } = await openConnected(h);
  await expectPlay(page, 'running', 'after the page shows');
  await page.clock.runFor(WAKE_MS - 1000);
  await expectPlay(page, 'running', 'before the rest');
  assert.deepEqual(await rootClasses(page), []);

  await page.clock.runFor(1000 + SETTLE_MS);
  assert.deepEqual(await rootClasses(page), ['motion-rest', 'motion-settling']);
  await expectPlay(page, 'paused', 'after the rest');
  // Held, not restarted: the mascot keeps the frame it stopped on.
  const frame = () => page.evaluate(() => getComputedStyle(document.querySelector('.hero__img')).transform);
  const held = await frame();
  await settle(300);
  assert.equal(await frame(), held);

  for (const wake of [() => page.mouse.move(200, 300), () => page.keyboard.press('Shift')]) {
    await wake();
    assert.deepEqual(await rootClasses(page), []);
    await expectPlay(page, 'running', 'after an event');
    await rest(page);
    await expectPlay(page, 'paused', 'after the next rest');
  }
});

test('while the page settles each decoration stops at the end of its own cycle', async () => {
  const { page } = await openConnected(h);
  await page.clock.runFor(WAKE_MS);
  assert.deepEqual(await rootClasses(page), ['motion-settling']);
  // A cycle's end as the engine reports it; only decorations are held there.
  const cases = [
    ['mirvo-float', '.hero__img', '', 'motion-held', 'paused'],
    ['power-glow', '#power', '::before', 'motion-held-before', 'paused'],
    ['update-spin', '#style-probe .update__ring', '', null, 'running'],
  ];
  for (const [animationName, selector, pseudoElement, holder, expected] of cases) {
    const got = await page.evaluate(([name, s, pseudo]) => {
      const el = document.querySelector(s);
      el.dispatchEvent(new AnimationEvent('animationiteration', { animationName: name, pseudoElement: pseudo, bubbles: true }));
      return [[...el.classList].filter((c) => c.startsWith('motion-held')), getComputedStyle(el, pseudo || null).animationPlayState];
    }, [animationName, selector, pseudoElement]);
    assert.deepEqual(got, [holder ? [holder] : [], expected], animationName);
  }
  // One that has not reached its end yet still moves.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.rail__brand-shine')).animationPlayState), 'running');
  // Waking lets the held ones go.
  await page.mouse.move(100, 100);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.motion-held, .motion-held-before, .motion-held-after').length), 0);
  await expectPlay(page, 'running', 'after waking');
});

test('the friends dot does not pulse while it is hidden', async () => {
  const { page } = await openConnected(h);
  const pulse = () => page.evaluate(() => getComputedStyle(document.querySelector('.friends-corner__dot'), '::after').animationName);
  assert.equal(await pulse(), 'corner-pulse');
  await page.evaluate(() => document.querySelector('.friends-corner__dot').classList.add('friends-corner__dot--off'));
  assert.equal(await pulse(), 'none');
});
