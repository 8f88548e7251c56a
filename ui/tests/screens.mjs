// The page's screens for the screenshot review and the style checks: each puts one screen up
// through the real page against the API stand-in and the fake back end.
import { settle } from './harness/page-helpers.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;

// The window's own size first, then one viewport on each side of every breakpoint of the style sheet.
export const VIEWPORTS = [
  { name: 'window', width: 736, height: 736 },
  { name: 'narrow-720', width: 720, height: 736 },
  { name: 'narrow-560', width: 560, height: 736 },
  { name: 'narrow-420', width: 420, height: 736 },
  { name: 'low-509', width: 736, height: 509 },
];

const expired = (api) => {
  api.state.subscription = { active: false, days_left: 0, expires_at: Date.now() - DAY_MS, plan: 'month1' };
  api.state.cabinet.active = false;
  api.state.cabinet.trial_available = true;
};
const signedOut = (api) => { api.state.subscription = null; };
const connected = (backend) => { backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null }; };

async function shell(page) {
  await page.waitForSelector('#stage', { timeout: 6000 });
  await settle(700);
}
async function tab(page, id) {
  await shell(page);
  await page.click(`.rail__item[data-tab="${id}"]`);
  await settle(700);
}
async function click(page, selector) {
  await page.waitForSelector(selector, { timeout: 6000 });
  await page.click(selector);
  await settle(700);
}

// name, signedIn, setup (before the page loads), go (drives the page to the screen).
export const SCREENS = [
  { name: 'home-signed-out', setup: ({ api }) => signedOut(api), go: shell },
  { name: 'home-idle', go: shell },
  { name: 'home-connected', setup: ({ backend }) => connected(backend), go: async (page) => { await shell(page); await settle(1300); } },
  { name: 'home-connecting', setup: ({ backend }) => { backend.service = { state: 'connecting' }; }, go: shell },
  { name: 'home-service-down', setup: ({ backend }) => { backend.service = { state: 'service-down' }; }, go: shell },
  { name: 'home-expired', setup: ({ api }) => expired(api), go: async (page) => { await shell(page); await settle(600); } },
  { name: 'home-country-menu', go: async (page) => { await shell(page); await click(page, '#picker'); } },
  {
    name: 'home-update',
    setup: ({ api }) => { api.state.manifest = { ...api.state.manifest, latestVersionName: '0.2.0', releaseNotes: 'Приложение стало быстрее находить живой канал, а окно открывается заметно быстрее, чем раньше.' }; },
    go: async (page) => { await shell(page); await page.waitForSelector('.update__text', { timeout: 6000 }); await settle(300); },
  },
  { name: 'channels', setup: ({ backend }) => connected(backend), go: (page) => tab(page, 'channels') },
  { name: 'apps', go: (page) => tab(page, 'apps') },
  {
    name: 'apps-picker',
    setup: ({ backend }) => {
      backend.processes = [
        { name: 'Telegram.exe', title: 'Telegram', path: 'C:\\Program Files\\Telegram\\Telegram.exe', count: 1 },
        { name: 'steam.exe', title: 'Steam', path: 'C:\\Program Files (x86)\\Steam\\steam.exe', count: 3 },
        { name: 'chrome.exe', title: 'Google Chrome', path: 'C:\\Program Files\\Google\\Chrome\\chrome.exe', count: 12 },
      ];
    },
    go: async (page) => { await tab(page, 'apps'); await click(page, '#pick-process'); },
  },
  { name: 'cabinet', go: (page) => tab(page, 'cabinet') },
  { name: 'cabinet-unlink', go: async (page) => { await tab(page, 'cabinet'); await click(page, '[data-unlink]'); } },
  { name: 'settings', go: (page) => tab(page, 'settings') },
  { name: 'friends', go: async (page) => { await shell(page); await click(page, '#friends-corner:not([hidden])'); } },
  { name: 'sign-in', setup: ({ api }) => signedOut(api), go: async (page) => { await shell(page); await click(page, '#login-top'); } },
  {
    name: 'sign-in-code',
    setup: ({ api }) => signedOut(api),
    go: async (page) => {
      await shell(page);
      await click(page, '#login-top');
      await page.fill('#field', 'person@example.org');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.field--code', { timeout: 6000 });
      await settle(700);
    },
  },
  { name: 'plans', go: async (page) => { await shell(page); await click(page, '#renew'); await page.waitForSelector('.plan', { timeout: 6000 }); await settle(300); } },
  { name: 'plans-waiting', go: async (page) => { await shell(page); await click(page, '#renew'); await click(page, '.plan'); } },
  {
    name: 'redeem',
    setup: ({ api }) => expired(api),
    go: async (page) => { await shell(page); await click(page, '#cta-code'); await page.keyboard.type('7K'); await settle(300); },
  },
  {
    name: 'celebration',
    setup: ({ api }) => expired(api),
    go: async (page) => {
      await shell(page);
      await click(page, '#cta-code');
      await page.keyboard.type('7K2Q');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.celebrate--on', { timeout: 6000 });
      await settle(2600);
    },
  },
  {
    name: 'tray-notice',
    go: async (page, { backend }) => {
      await shell(page);
      await settle(300);
      await backend.emit('mirvel://close-requested', null);
      await page.waitForSelector('#tray-ok', { timeout: 6000 });
      await settle(700);
    },
  },
];
