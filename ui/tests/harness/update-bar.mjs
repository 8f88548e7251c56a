// What the update tests share: sample manifests, the bar as a person reads it, and a page opened
// with a scripted manifest.
import { until } from './browser.mjs';
import { answered } from './page-helpers.mjs';

export const PARTS = Object.freeze({
  appUrl: 'https://files.example/mirvel-desktop.exe',
  appSha256: 'a'.repeat(64),
  serviceUrl: 'https://files.example/mirvel-service.exe',
  serviceSha256: 'b'.repeat(64),
});
export const manifest = (over = {}) => ({
  latestVersionName: '0.2.0',
  downloadUrl: 'https://files.example/mirvel-setup-0.2.0.exe',
  sha256: 'c'.repeat(64),
  releaseNotes: 'Быстрее подключается',
  ...over,
});
export const MARK = 'mirvel.justUpdated';
export const LIVE = Object.freeze({ state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null });

// Runs the page's clock in steps until cond() holds: each wait for the service needs an answer
// through the bridge before its next pause is set.
export async function runClockUntil(page, cond, what, step = 700) {
  await until(async () => {
    if (await cond()) return true;
    await page.clock.runFor(step);
    await answered(page);
    return false;
  }, { what });
}

// What the bar shows: its class, text, button and decorations.
export const bar = (page) => page.evaluate(() => {
  const el = document.getElementById('update-bar');
  if (!el) return null;
  const button = el.querySelector('#do-update');
  return {
    cls: el.className,
    text: el.querySelector('.update__text')?.textContent ?? el.textContent,
    button: button ? { label: button.textContent, disabled: button.disabled, type: button.type, cls: button.className } : null,
    ring: el.querySelector('.update__ring[aria-hidden="true"]') !== null,
    spark: el.querySelector('.update__spark[aria-hidden="true"]') !== null,
  };
});

export async function waitBar(page, text) {
  let last;
  await until(async () => {
    last = await bar(page);
    return last?.text === text;
  }, { what: `the bar to read "${text}" (last: ${JSON.stringify(last)})` });
  return last;
}

// A signed-in page on a paused clock; `version` null keeps the stand-in's own manifest (not newer).
export function openWithManifest(h, { version = manifest(), storage = {}, before: prepare = () => {}, ...rest } = {}) {
  return h.open({
    signedIn: true,
    clock: true,
    reducedMotion: 'reduce',
    storage,
    setup: ({ api, backend }) => {
      if (version !== null) api.state.manifest = version;
      prepare({ api, backend });
    },
    ...rest,
  });
}
