// The decorations' rest: they play after something happens while the window is looked at, then
// hold their frame, each at the end of its cycle where it can. Time is the page's clock; the
// animations themselves run in real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';
import { stillAfter } from '../harness/page-helpers.mjs';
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
  await stillAfter(300);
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

test('the shimmer\'s light and the bright name inside it rest and wake together, so the name never shifts', async () => {
  const { page } = await openConnected(h);
  // The light moves one way and the name inside it as much the other way: on screen the bright
  // name lies exactly over the dim one.
  const shift = () => page.evaluate(() => {
    const dx = (el) => new DOMMatrix(getComputedStyle(el).transform).m41;
    const light = document.querySelector('.rail__brand-shine');
    return dx(light) + dx(light.firstElementChild);
  });
  const still = async (what) => assert.ok(Math.abs(await shift()) < 0.5, `${what}: the bright name is ${await shift()} px off`);
  await page.clock.runFor(WAKE_MS);
  // The light ends a cycle while the page settles and holds there; real time passes before the rest.
  await page.evaluate(() => document.querySelector('.rail__brand-shine').dispatchEvent(
    new AnimationEvent('animationiteration', { animationName: 'brand-shimmer', bubbles: true })));
  await stillAfter(400);
  await still('while the light is held');
  await page.clock.runFor(SETTLE_MS);
  await still('at rest');
  await page.mouse.move(120, 200);
  await expectPlay(page, 'running', 'after waking');
  await stillAfter(300);
  await still('after waking');
  await rest(page);
  await still('after the next rest');
});
