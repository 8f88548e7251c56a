// The decorations' rest: they play after something happens while the window is looked at, hold
// their frame after the rest and on blur or when hidden, and wake on focus; work under way keeps
// moving. Time is the page's clock; the animations themselves run in real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { runClock, settle, startupAnswered } from '../harness/page-helpers.mjs';
import { inject } from '../harness/style-probe.mjs';

const h = useHarness();

const WAKE_MS = 10000;
const SETTLE_MS = 7000;

// The play state of each decoration and of the work that must not rest, by where it is drawn.
const PLACES = {
  mascot: ['.hero__img', null],
  glow: ['#power', '::before'],
  shimmer: ['.rail__brand-shine', null],
  dot: ['.friends-corner__dot', '::after'],
  sheen: ['#style-probe .choice__card--main', '::after'],
  ring: ['#style-probe .update__ring', null],
};
const DECORATIONS = ['mascot', 'glow', 'shimmer', 'dot', 'sheen'];

const playStates = (page) => page.evaluate((places) => Object.fromEntries(Object.entries(places).map(([name, [s, pseudo]]) => {
  const el = document.querySelector(s);
  return [name, el ? getComputedStyle(el, pseudo).animationPlayState : null];
})), PLACES);

async function expectPlay(page, expected, what) {
  const states = await playStates(page);
  for (const name of DECORATIONS) assert.equal(states[name], expected, `${name} ${what}`);
  assert.equal(states.ring, 'running', `the update ring ${what}`);
}

const rootClasses = (page) => page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith('motion-')).sort());

async function openConnected() {
  const { page, backend } = await h.open({
    signedIn: true,
    clock: true,
    setup: ({ backend: b }) => { b.service = { state: 'connected', node: 'n1', proxy_port: null }; },
  });
  await startupAnswered(h.api, backend);
  await page.waitForSelector('#power.power--on', { timeout: 10000 });
  // The friends dot shows news, and two pieces of other views are put in: the main choice card's
  // sheen (a decoration) and the update ring (work under way).
  await page.evaluate(() => document.querySelector('.friends-corner__dot')?.classList.remove('friends-corner__dot--off'));
  await inject(page, `<div class="choice"><button class="choice__card choice__card--main">3 дня бесплатно</button></div>
    <div class="update update--working"><span class="update__ring"></span></div>`);
  return { page, backend };
}

test('decorations play after the page shows, hold still after the rest and wake on a pointer move or a key', async () => {
  const { page } = await openConnected();
  await expectPlay(page, 'running', 'after the page shows');
  await runClock(page, WAKE_MS - 1000);
  await expectPlay(page, 'running', 'before the rest');
  assert.deepEqual(await rootClasses(page), []);

  await runClock(page, 1000 + SETTLE_MS);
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
    await runClock(page, WAKE_MS + SETTLE_MS);
    await expectPlay(page, 'paused', 'after the next rest');
  }
});

test('while the page settles each decoration stops at the end of its own cycle', async () => {
  const { page } = await openConnected();
  await runClock(page, WAKE_MS);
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

test('blur and a hidden window pause the decorations; focus and showing wake them', async () => {
  const { page } = await openConnected();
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
  await runClock(page, WAKE_MS + SETTLE_MS);
  await expectPlay(page, 'paused', 'after the rest that follows the focus');

  await page.mouse.move(10, 10);
  await setHidden(true);
  await expectPlay(page, 'paused', 'at once when hidden');
  await setHidden(false);
  await expectPlay(page, 'running', 'when shown again');
});

test('a new tunnel state or a new view wakes the decorations', async () => {
  const { page, backend } = await openConnected();
  await runClock(page, WAKE_MS + SETTLE_MS);
  await expectPlay(page, 'paused', 'after the rest');

  // The same state once more changes nothing; a new one wakes them.
  await runClock(page, 2000);
  assert.deepEqual(await rootClasses(page), ['motion-rest', 'motion-settling']);
  backend.service = { state: 'error', code: 'core_exited', message: 'xray' };
  await runClock(page, 1000);
  await until(async () => (await rootClasses(page)).length === 0, { what: 'waking on the error' });

  await runClock(page, WAKE_MS + SETTLE_MS);
  assert.deepEqual(await rootClasses(page), ['motion-rest', 'motion-settling']);
  await page.evaluate(() => document.querySelector('.rail__item[data-tab="settings"]').dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.deepEqual(await rootClasses(page), []);
});

test('the friends dot does not pulse while it is hidden', async () => {
  const { page } = await openConnected();
  const pulse = () => page.evaluate(() => getComputedStyle(document.querySelector('.friends-corner__dot'), '::after').animationName);
  assert.equal(await pulse(), 'corner-pulse');
  await page.evaluate(() => document.querySelector('.friends-corner__dot').classList.add('friends-corner__dot--off'));
  assert.equal(await pulse(), 'none');
});
