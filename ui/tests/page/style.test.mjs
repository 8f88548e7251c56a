// The style sheet's fixed sizes and its breakpoints, which a screenshot cannot show, read from the
// computed styles of the real page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from '../harness/browser.mjs';
import { home, computed, inject } from '../harness/style-probe.mjs';

const h = useHarness();

test('the window size shows the side rail with icons and brand around the home stage', async () => {
  const { page, context } = await home(h);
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
    const { page, context } = await home(h, { width });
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
    const { page, context } = await home(h, { width });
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
    const { page, context } = await home(h, { height });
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

test('the connected time ticks in a row of fixed size, whole and centred at every width', async () => {
  for (const width of [736, 420]) {
    const { page, context, backend } = await home(h, {
      width,
      setup: ({ backend }) => { backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null }; },
    });
    try {
      await page.waitForSelector('#stage-rest .status.status--on', { timeout: 10000 });
      // Past an hour, the longest the time gets in a day.
      await page.evaluate(() => { document.querySelector('#stage-rest .status').textContent = 'Защищено · 23:59:59'; });
      const row = await computed(page, '#stage-rest .status-row', ['contain']);
      const rest = await computed(page, '#stage-rest', []);
      assert.equal(row.contain, 'strict', `a layout boundary at ${width}`);
      assert.ok(Math.abs(row.height - 16 * 1.35) < 0.5, `one line high at ${width}: ${row.height}`);
      assert.equal(row.width, rest.width);
      const text = await page.evaluate(() => {
        const el = document.querySelector('#stage-rest .status');
        const r = el.getBoundingClientRect();
        return { whole: el.scrollWidth <= el.clientWidth + 1 && r.height <= 16 * 1.35 + 0.5, right: r.right };
      });
      assert.ok(text.whole, `the time is one whole line at ${width}`);
      const dot = await computed(page, '#stage-rest .status-dot', []);
      const centre = rest.left + rest.width / 2;
      assert.ok(Math.abs((dot.left + text.right) / 2 - centre) < 1, `dot and time centred at ${width}`);
      // Any other status may be a sentence that wraps: its row keeps its own size.
      backend.service = { state: 'error', message: 'Не удалось запустить ядро: порт 10808 занят другой программой' };
      await page.waitForSelector('#stage-rest .status.status--error', { timeout: 10000 });
      assert.equal((await computed(page, '#stage-rest .status-row', ['contain'])).contain, 'none');
    } finally {
      await context.close();
    }
  }
});
