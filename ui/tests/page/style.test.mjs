// The style sheet's fixed values that a screenshot cannot show: sizes, the breakpoints, reduced
// motion and the keyboard focus rings, read from the computed styles of the real page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';
import { settle } from '../harness/page-helpers.mjs';
import { lowContrastTexts } from '../contrast.mjs';

const h = useHarness();

async function home({ width = 736, height = 736, reducedMotion = 'no-preference', setup } = {}) {
  const opened = await h.open({
    signedIn: true,
    reducedMotion,
    setup: async (env) => {
      await env.page.setViewportSize({ width, height });
      await setup?.(env);
    },
  });
  // The stand-in's subscription is active: the stage is unlocked once it has come.
  await opened.page.waitForSelector('#renew', { timeout: 10000 });
  await opened.page.waitForSelector('#stage-rest .pills', { timeout: 10000 });
  await settle(600);
  return opened;
}

const computed = (page, selector, properties) => page.evaluate(([s, props]) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const style = getComputedStyle(el);
  const rect = el.getBoundingClientRect();
  const out = { width: rect.width, height: rect.height, top: rect.top, left: rect.left, bottom: rect.bottom, right: rect.right };
  for (const p of props) out[p] = style.getPropertyValue(p);
  return out;
}, [selector, properties]);

// Puts markup of the given classes into the page, for parts whose view is not on screen.
const inject = (page, markup) => page.evaluate((m) => {
  const holder = document.createElement('div');
  holder.id = 'style-probe';
  holder.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 1000;';
  holder.innerHTML = m;
  document.body.append(holder);
}, markup);

test('the window size shows the side rail with icons and brand around the home stage', async () => {
  const { page, context } = await home();
  try {
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 9, 16)');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).overflow), 'hidden');
    const rail = await computed(page, '.rail', ['background-color', 'border-right-width']);
    assert.equal(rail.width, 180);
    assert.equal(rail.height, 736);
    assert.equal(rail['background-color'], 'rgb(13, 12, 22)');
    assert.equal((await computed(page, '.rail__brand-name', ['display'])).display, 'inline-block');
    assert.equal((await computed(page, '.rail__icon', ['display'])).width, 24);
    const power = await computed(page, '#power', ['border-top-width', 'border-top-color', 'border-radius']);
    assert.deepEqual([power.width, power.height, power['border-top-width']], [96, 96, '3px']);
    assert.equal(power['border-top-color'], 'rgb(101, 95, 120)');
    const mascot = await computed(page, '.hero__img', ['animation-name']);
    assert.ok(mascot.width > 0 && mascot.width <= 380, `mascot ${mascot.width}px wide`);
    assert.equal(mascot['animation-name'], 'mirvo-float');
    // The disabled bypass pill (an empty list) is faded but keeps its tooltip.
    const bypass = await computed(page, '#bypass-toggle', ['opacity', 'pointer-events']);
    assert.deepEqual([bypass.opacity, bypass['pointer-events']], ['0.42', 'auto']);
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight), 'no page scrolling');
  } finally {
    await context.close();
  }
});

test('at 720 pixels wide the rail becomes a bottom bar of text-only tabs; at 721 it stays', async () => {
  for (const [width, bar] of [[720, true], [560, true], [420, true], [721, false]]) {
    const { page, context } = await home({ width });
    try {
      const rail = await computed(page, '.rail', []);
      const pane = await computed(page, '.pane', []);
      const brand = await computed(page, '.rail__brand-name', ['display']);
      const icon = await computed(page, '.rail__icon', ['display']);
      if (bar) {
        assert.ok(rail.top >= pane.bottom - 1 && rail.bottom === 736, `rail along the bottom at ${width}`);
        assert.equal(rail.width, width);
        assert.equal(brand.display, 'none');
        assert.equal(icon.display, 'none');
        const widths = await page.evaluate(() => [...document.querySelectorAll('.rail__item')].map((b) => Math.round(b.getBoundingClientRect().width)));
        assert.equal(new Set(widths).size, 1, `tab buttons share the width: ${widths}`);
        // Whole labels and a whole summary, down to the narrowest window.
        const cut = await page.evaluate(() => [...document.querySelectorAll('.rail__label, .top__value, .subid__value')]
          .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
        assert.deepEqual(cut, [], `cut at ${width}`);
      } else {
        assert.equal(rail.width, 180);
        assert.equal(rail.left, 0);
        assert.notEqual(icon.display, 'none');
      }
    } finally {
      await context.close();
    }
  }
});

test('the bypass choices stack at 560 pixels and the trial offer at 420', async () => {
  for (const [width, stacked, offerStacked] of [[561, false, false], [560, true, false], [421, true, false], [420, true, true]]) {
    const { page, context } = await home({ width });
    try {
      await inject(page, `<div class="mode-choices"><button class="mode-choice">a</button><button class="mode-choice">b</button></div>
        <div class="trial-offer"><div>3 дня</div><button class="button-main button-main--compact">Попробовать</button></div>`);
      const columns = await page.evaluate(() => getComputedStyle(document.querySelector('#style-probe .mode-choices')).gridTemplateColumns.split(' ').length);
      assert.equal(columns, stacked ? 1 : 2, `choices at ${width}`);
      const direction = await page.evaluate(() => getComputedStyle(document.querySelector('#style-probe .trial-offer')).flexDirection);
      assert.equal(direction, offerStacked ? 'column' : 'row', `trial offer at ${width}`);
    } finally {
      await context.close();
    }
  }
});

test('at 509 pixels high the mascot is hidden and the power button and status stay centred', async () => {
  for (const [height, hidden] of [[509, true], [510, false]]) {
    const { page, context } = await home({ height });
    try {
      const mascot = await computed(page, '.hero__img', []);
      assert.equal(mascot.height === 0, hidden, `mascot at ${height}`);
      if (hidden) {
        const stage = await computed(page, '#stage', []);
        const power = await computed(page, '#power', []);
        const status = await computed(page, '#stage-rest .status-row', []);
        const centre = stage.left + stage.width / 2;
        assert.ok(Math.abs(power.left + power.width / 2 - centre) < 1, 'power centred across');
        assert.ok(Math.abs(status.left + status.width / 2 - centre) < 1, 'status centred across');
        const content = await page.evaluate(() => {
          const kids = [...document.querySelector('#stage').children].filter((e) => e.getBoundingClientRect().height > 0 && getComputedStyle(e).position !== 'absolute');
          return [kids[0].getBoundingClientRect().top, kids.at(-1).getBoundingClientRect().bottom];
        });
        const above = content[0] - stage.top, below = stage.bottom - content[1];
        assert.ok(Math.abs(above - below) < 16, `centred down the stage: ${above} above, ${below} below`);
      }
    } finally {
      await context.close();
    }
  }
});

const MOTION_PROBE = `<div class="update update--working"><span class="update__ring"></span><span class="update__text">Готовлю обновление 0.2.0…</span></div>
  <div class="choice"><button class="choice__card choice__card--main">3 дня бесплатно</button></div>
  <div class="screen--form redeem"><div class="redeem__aurora"></div></div>`;

test('motion runs by default and reduced motion switches all of it off', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const reduced = reducedMotion === 'reduce';
    const { page, context } = await home({ reducedMotion, setup: ({ backend }) => { backend.service = { state: 'connecting' }; } });
    try {
      await page.waitForSelector('#power.power--busy', { timeout: 10000 });
      await inject(page, MOTION_PROBE);
      await settle(100);
      const names = await page.evaluate(() => Object.fromEntries([
        ['.hero__img'], ['.hero__pulse'], ['.rail__brand-name'], ['#style-probe .update__ring'],
        ['#style-probe .redeem__aurora'],
      ].map(([s]) => [s, getComputedStyle(document.querySelector(s)).animationName])));
      const arc = await page.evaluate(() => getComputedStyle(document.querySelector('#power'), '::after').animationName);
      const sheen = await page.evaluate(() => getComputedStyle(document.querySelector('#style-probe .choice__card--main'), '::after').animationName);
      const running = await page.evaluate(() => document.getAnimations().length);
      const transition = (await computed(page, '#power', ['transition-duration']))['transition-duration'];
      if (reduced) {
        assert.deepEqual(Object.values(names), ['none', 'none', 'none', 'none', 'none']);
        assert.deepEqual([arc, sheen, running], ['none', 'none', 0]);
        assert.match(transition, /^0s(, 0s)*$/);
        const brand = await computed(page, '.rail__brand-name', ['color', 'background-image']);
        assert.deepEqual([brand.color, brand['background-image']], ['rgb(176, 168, 217)', 'none']);
        const ring = await computed(page, '#style-probe .update__ring', ['border-left-color', 'border-top-color']);
        assert.deepEqual([ring['border-left-color'], ring['border-top-color']], ['rgb(176, 168, 217)', 'rgb(176, 168, 217)']);
      } else {
        assert.deepEqual(names, {
          '.hero__img': 'mirvo-float', '.hero__pulse': 'mirvo-pulse', '.rail__brand-name': 'brand-shimmer',
          '#style-probe .update__ring': 'update-spin', '#style-probe .redeem__aurora': 'aurora-drift',
        });
        assert.deepEqual([arc, sheen], ['power-spin', 'choice-sheen']);
        assert.ok(running > 0);
      }
    } finally {
      await context.close();
    }
  }
});

test('a leaving element takes no presses and long texts end in an ellipsis', async () => {
  const { page, context } = await home();
  try {
    await inject(page, `<div class="pill-menu is-leaving"><button class="pill-menu__item">x</button></div>
      <div class="update" style="width:400px"><span class="update__text">${'Очень длинное описание обновления '.repeat(6)}</span><button class="button-outline button-outline--small">Обновить</button></div>
      <button class="subid" style="width:120px"><span class="subid__label">ID</span><span class="subid__value">S-1001-2002-3003-4004-5005</span></button>`);
    assert.equal((await computed(page, '#style-probe .is-leaving', ['pointer-events']))['pointer-events'], 'none');
    for (const selector of ['#style-probe .update__text', '#style-probe .subid__value', '.rail__state .status']) {
      const style = await computed(page, selector, ['text-overflow', 'white-space', 'overflow-x']);
      assert.deepEqual([style['text-overflow'], style['white-space'], style['overflow-x']], ['ellipsis', 'nowrap', 'hidden'], selector);
    }
    const clipped = await page.evaluate(() => { const e = document.querySelector('#style-probe .update__text'); return e.scrollWidth > e.clientWidth; });
    assert.ok(clipped, 'the long update text is cut, not wrapped');
  } finally {
    await context.close();
  }
});

test('keyboard focus draws a 2px lavender ring, placed to fit the mascot and the power button', async () => {
  const { page, context } = await home();
  try {
    const rings = {};
    for (let i = 0; i < 30 && Object.keys(rings).length < 3; i++) {
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return { key: el.id || el.className, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, offset: s.outlineOffset };
      });
      if (['hero', 'power'].includes(ring.key) || (ring.key.startsWith('rail__item') && !rings.rail)) {
        rings[ring.key.startsWith('rail__item') ? 'rail' : ring.key] = ring;
      }
    }
    for (const ring of Object.values(rings)) assert.equal(ring.outline, 'solid 2px rgb(176, 168, 217)', ring.key);
    assert.deepEqual(Object.fromEntries(Object.entries(rings).map(([k, r]) => [k, r.offset])), { rail: '2px', hero: '-6px', power: '5px' });
    // A pointer press shows no ring.
    await page.mouse.click(5, 5);
    await page.click('.rail__item[data-tab="home"]');
    const afterClick = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(afterClick, 'none');
  } finally {
    await context.close();
  }
});

test('the contrast check finds a text too dim for its background', async () => {
  const { page, context } = await home();
  try {
    await inject(page, '<div class="card"><p style="color: var(--icon-disabled)">Едва видно</p><p class="card__note">Читается</p></div>');
    const failures = await page.evaluate(lowContrastTexts);
    assert.equal(failures.length, 1, failures.join('\n'));
    assert.match(failures[0], /Едва видно.*3\.\d\d < 4\.5/);
  } finally {
    await context.close();
  }
});
