// The contrast check of the screenshot screens: every visible text against what is drawn behind
// it (WCAG AA: 4.5:1, 3:1 for large text), from the computed colours, opacities and gradient stops.
import { SCREENS, openScreen } from './screens.mjs';

// Runs in the page: one entry per visible text node that fails.
export function lowContrastTexts() {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = '1'] = m[1].split(/[\s,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const stops = (image) => (image.match(/rgba?\([^)]+\)/g) ?? []).map(parse);
  const over = (top, below, alpha) => [0, 1, 2].map((i) => top[i] * alpha + below[i] * (1 - alpha));
  const luminance = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const describe = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      parts.unshift(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + [...e.classList].join('.') : ''));
    }
    return parts.join(' > ');
  };

  const failures = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    if (!text || !/[\p{L}\p{N}]/u.test(text)) continue;
    const el = node.parentElement;
    if (el.closest(':disabled, [aria-disabled="true"], option, script, style')) continue;
    const style = getComputedStyle(el);
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0);
    if (style.visibility !== 'visible' || !box) continue;
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;

    // What is painted at the text, from the top: anything above the text's element that is not
    // inside it covers the text, which then is not seen.
    const stack = document.elementsFromPoint(x, y);
    const at = stack.findIndex((e) => e === el || e.contains(el));
    if (at < 0 || stack.slice(0, at).some((e) => !el.contains(e))) continue;
    const groupOpacity = (e) => {
      let o = 1;
      for (let a = e; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
      return o;
    };
    let backdrops = [[10, 9, 16]];
    for (const e of stack.slice(at).reverse()) {
      const s = getComputedStyle(e);
      if (s.backgroundClip === 'text' || s.webkitBackgroundClip === 'text') continue;
      const o = groupOpacity(e);
      const layers = [];
      const colour = parse(s.backgroundColor);
      if (colour && colour[3] > 0) layers.push([colour]);
      const gradient = stops(s.backgroundImage);
      if (gradient.length > 0) layers.push(gradient);
      for (const alternatives of layers) {
        backdrops = backdrops.flatMap((b) => alternatives.map((c) => over(c, b, c[3] * o)));
      }
    }
    const opacity = groupOpacity(el);
    if (opacity < 0.05) continue;
    let inks = [parse(style.color)];
    if (inks[0][3] === 0 && (style.backgroundClip === 'text' || style.webkitBackgroundClip === 'text')) {
      inks = stops(style.backgroundImage);
    }
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const needed = large ? 3 : 4.5;
    let worst = Infinity;
    for (const ink of inks) {
      for (const backdrop of backdrops) {
        worst = Math.min(worst, ratio(over(ink, backdrop, ink[3] * opacity), backdrop));
      }
    }
    if (worst < needed) failures.push(`${describe(el)} "${text.slice(0, 40)}": ${worst.toFixed(2)} < ${needed}`);
  }
  return [...new Set(failures)];
}

// One subtest per screen, one after the other (they share the API stand-in).
export async function checkScreens(t, harness, names) {
  for (const name of names) {
    const screen = SCREENS.find((s) => s.name === name);
    await t.test(name, async () => {
      if (!screen) throw new Error('no such screen');
      // Reduced motion: every text stands at its final colour and opacity.
      const { page, backend, context } = await openScreen(harness, screen, { reducedMotion: 'reduce' });
      try {
        await screen.go(page, { backend });
        const failures = await page.evaluate(lowContrastTexts);
        if (failures.length > 0) throw new Error('low contrast:\n' + failures.join('\n'));
      } finally {
        await context.close();
      }
    });
  }
}
