// Small readers and waits for page tests, run from the Node side (the page's clock may be paused).
import { until, sessionOf } from './browser.mjs';

export const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const classOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.className ?? null, selector);
export const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
export const attrOf = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);

export async function waitText(page, selector, expected, what = selector) {
  let last;
  try {
    await until(async () => {
      last = await textOf(page, selector);
      return expected instanceof RegExp ? expected.test(last ?? '') : last === expected;
    }, { what });
  } catch (err) {
    err.message += ` (last text: ${JSON.stringify(last)}, wanted ${expected})`;
    throw err;
  }
}

export const homeStatusText = (page) => textOf(page, '#stage-rest .status');

// Waits until every call the page has made through the bridge is answered and the page has taken
// the answer, but for those the test keeps unanswered on purpose (a call held at a gate, a request
// the API stand-in leaves hanging). What the answers lead to without a timer is drawn by then; on
// a paused clock nothing else moves.
export async function answered(page, what = 'the page\'s calls to be answered') {
  const { backend, api } = sessionOf(page);
  let last;
  try {
    await until(async () => {
      last = { waiting: await page.evaluate(() => window.__mirvelWaiting ?? 0), heldOpen: backend.heldOpen(api) };
      return last.waiting === last.heldOpen;
    }, { what });
  } catch (err) {
    err.message += ` (${JSON.stringify(last)})`;
    throw err;
  }
}

// Real time, for the two waits where time itself is meant. The bound of an absence check: what
// has not happened within `ms` is taken as not happening (a wait for something that does happen
// is an until()).
export const stillAfter = (ms) => new Promise((ok) => setTimeout(ok, ms));

// On a page with a running clock, a motion's own length (the view's entrance, a fade, a swap): a
// picture or a colour taken sooner would catch it half way.
export const motionsOver = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Runs the page's clock forward in steps, letting the bridge's answers arrive in between.
export async function runClock(page, ms, step = 1000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await answered(page);
  }
}

// Waits until the start-up is through: on a registered device with a subscription the cabinet
// summary (and, when it is active, the profiles) was asked for, and every answer is in; a late one
// would draw the view anew under a test that holds on to its elements.
export async function startupAnswered(api, backend, signedIn = true) {
  if (signedIn && api.state.subscription) {
    if (api.state.subscription.active) await until(() => api.requests('GET /config').length === 1, { what: 'the profiles' });
    await until(() => api.requests('GET /cabinet').length === 1, { what: 'the summary' });
  }
  await until(() => backend.inFlight === 0, { what: 'the answers' });
}
