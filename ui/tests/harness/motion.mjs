// What the tests of the decorations' rest share: a connected home with a decoration and a piece of
// work under way put in, the play state of each, and the page's rest timings.
import assert from 'node:assert/strict';
import { startupAnswered } from './page-helpers.mjs';
import { inject } from './style-probe.mjs';

export const WAKE_MS = 10000;
export const SETTLE_MS = 7000;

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

export async function expectPlay(page, expected, what) {
  const states = await playStates(page);
  for (const name of DECORATIONS) assert.equal(states[name], expected, `${name} ${what}`);
  assert.equal(states.ring, 'running', `the update ring ${what}`);
}

// Where nothing waits on the bridge, the clock runs in one go.
export const rest = (page) => page.clock.runFor(WAKE_MS + SETTLE_MS);

export const rootClasses = (page) => page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith('motion-')).sort());

export async function openConnected(h) {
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

