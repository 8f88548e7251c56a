// What the style tests share: the home page at a viewport, computed styles and injected probes.
import { answered, motionsOver } from './page-helpers.mjs';

export async function home(h, { width = 736, height = 736, reducedMotion = 'no-preference', setup } = {}) {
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
  await answered(opened.page);
  // The entrance and the fades it starts, on the page's running clock.
  await motionsOver(600);
  return opened;
}

export const computed = (page, selector, properties) => page.evaluate(([s, props]) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const style = getComputedStyle(el);
  const rect = el.getBoundingClientRect();
  const out = { width: rect.width, height: rect.height, top: rect.top, left: rect.left, bottom: rect.bottom, right: rect.right };
  for (const p of props) out[p] = style.getPropertyValue(p);
  return out;
}, [selector, properties]);

// Puts markup of the given classes into the page, for parts whose view is not on screen.
export const inject = (page, markup) => page.evaluate((m) => {
  const holder = document.createElement('div');
  holder.id = 'style-probe';
  holder.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 1000;';
  holder.innerHTML = m;
  document.body.append(holder);
}, markup);
