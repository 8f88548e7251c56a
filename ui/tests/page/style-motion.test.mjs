// Motion and its reduced-motion override, the leaving step, ellipses, the keyboard focus rings
// and the contrast check itself, read from the computed styles of the real page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';
import { home, computed, inject } from '../harness/style-probe.mjs';
import { lowContrastTexts } from '../contrast.mjs';

const h = useHarness();

const MOTION_PROBE = `<div class="update update--working"><span class="update__ring"></span><span class="update__text">Готовлю обновление 0.2.0…</span></div>
  <div class="choice"><button class="choice__card choice__card--main">3 дня бесплатно</button></div>
  <div class="screen--form redeem"><div class="redeem__aurora"></div></div>`;

test('motion runs by default and reduced motion switches all of it off', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const reduced = reducedMotion === 'reduce';
    const { page, context } = await home(h, { reducedMotion, setup: ({ backend }) => { backend.service = { state: 'connecting' }; } });
    try {
      await page.waitForSelector('#power.power--busy', { timeout: 10000 });
      await inject(page, MOTION_PROBE);
      const names = await page.evaluate(() => Object.fromEntries([
        ['.hero__img'], ['.hero__pulse'], ['.rail__brand-shine'], ['#style-probe .update__ring'],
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
          '.hero__img': 'mirvo-float', '.hero__pulse': 'mirvo-pulse', '.rail__brand-shine': 'brand-shimmer',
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
  const { page, context } = await home(h);
  try {
    await inject(page, `<div class="pill-menu is-leaving"><button class="pill-menu__item">x</button></div>
      <div class="update" style="width:400px"><span class="update__text">${'Очень длинное описание обновления '.repeat(6)}</span><button class="button-outline button-outline--small">Обновить</button></div>
      <button class="subid" style="width:120px"><span class="subid__label">ID</span><span class="subid__value">S-1001-2002-3003-4004-5005</span></button>`);
    assert.equal((await computed(page, '#style-probe .is-leaving .pill-menu__item', ['pointer-events']))['pointer-events'], 'none');
    // A leaving menu lies over other controls: it catches the press itself, so none goes through.
    assert.equal((await computed(page, '#style-probe .is-leaving', ['pointer-events']))['pointer-events'], 'auto');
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
  const { page, context } = await home(h);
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
  const { page, context } = await home(h);
  try {
    await inject(page, '<div class="card"><p style="color: var(--icon-disabled)">Едва видно</p><p class="card__note">Читается</p></div>');
    const failures = await page.evaluate(lowContrastTexts);
    assert.equal(failures.length, 1, failures.join('\n'));
    assert.match(failures[0], /Едва видно.*3\.\d\d < 4\.5/);
  } finally {
    await context.close();
  }
});
