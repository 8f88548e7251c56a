// The page's screens for the screenshot review and the style checks: each puts one screen up
// through the real page against the API stand-in and the fake back end.
//
// The pages run on their own clock, and a picture or a colour is only right once the motions have
// run their course (a view's entrance, the fades it starts, the celebration's rise): the waits
// after a screen is there are those motions' lengths, on purpose.
import { answered, motionsOver } from './harness/page-helpers.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;
// Long enough for a machine busy with other tests; a screen that is there comes much sooner.
const WAIT = 15000;

// The window's own size first, then one viewport on each side of every breakpoint of the style sheet.
export const VIEWPORTS = [
  { name: 'window', width: 736, height: 736 },
  { name: 'narrow-720', width: 720, height: 736 },
  { name: 'narrow-560', width: 560, height: 736 },
  { name: 'narrow-420', width: 420, height: 736 },
  { name: 'low-509', width: 736, height: 509 },
  // The window on a laptop's screen (1920 × 1080 at 150 %), shrunk to fit its work area.
  { name: 'laptop-640', width: 640, height: 640 },
];

const expired = (api) => {
  api.state.subscription = { active: false, days_left: 0, expires_at: Date.now() - DAY_MS, plan: 'month1' };
  api.state.cabinet.active = false;
  api.state.cabinet.trial_available = true;
};
const connected = (backend) => { backend.service = { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null }; };
const LISTS = {
  'mirvel.bypass': '["steam.exe","Telegram.exe","some-very-long-program-name-for-the-ellipsis.exe"]',
  'mirvel.bypass.sites': '["gosuslugi.ru","sberbank.ru"]',
  'mirvel.bypass.off': '["sberbank.ru"]',
};

// The shell is up with the start's answers in; on a registered device also with the subscription
// in the top bar.
async function shell(page, { signedIn = true } = {}) {
  await page.waitForSelector('#stage', { timeout: WAIT });
  if (signedIn) await page.waitForSelector('#renew', { timeout: WAIT });
  await answered(page);
  await motionsOver(700);
}
async function tab(page, id) {
  await shell(page);
  await page.click(`.rail__item[data-tab="${id}"]`);
  await motionsOver(700);
}
async function click(page, selector) {
  await page.waitForSelector(selector, { timeout: WAIT });
  await page.click(selector);
  await motionsOver(700);
}
// Redeems a friend code from the home offer and waits for what answers it.
async function redeem(page, answer, ms) {
  await shell(page);
  await click(page, '#cta-code');
  await page.keyboard.type('7K2Q');
  await page.keyboard.press('Enter');
  await page.waitForSelector(answer, { timeout: WAIT });
  await motionsOver(ms);
}
async function signIn(page, email) {
  await shell(page, { signedIn: false });
  await click(page, '#login-top');
  await page.fill('#field', email);
  await page.keyboard.press('Enter');
}

// name, signedIn (the device registered; default yes), storage, setup (before the page loads), go
// (drives the page to the screen).
export const SCREENS = [
  { name: 'home-signed-out', signedIn: false, go: (page) => shell(page, { signedIn: false }) },
  { name: 'home-idle', go: shell },
  { name: 'home-connected', setup: ({ backend }) => connected(backend), go: async (page) => { await shell(page); await motionsOver(1300); } },
  { name: 'home-connecting', setup: ({ backend }) => { backend.service = { state: 'connecting' }; }, go: shell },
  { name: 'home-service-down', setup: ({ backend }) => { backend.service = { state: 'service-down' }; }, go: shell },
  { name: 'home-expired', setup: ({ api }) => expired(api), go: async (page) => { await shell(page); await motionsOver(600); } },
  {
    name: 'home-error',
    setup: ({ backend }) => { backend.service = { state: 'error', code: 'core_start_failed', message: 'Сервер не отвечает' }; },
    go: shell,
  },
  {
    // Opened without the pointer: the menu closes 400 ms after the pointer leaves it, and moving
    // away from the last click before the picture would race that on a busy machine.
    name: 'home-country-menu',
    go: async (page) => {
      await shell(page);
      await page.$eval('#picker', (picker) => picker.click());
      await page.waitForSelector('.pill-menu', { timeout: WAIT });
      await motionsOver(700);
    },
  },
  {
    name: 'home-update',
    setup: ({ api }) => { api.state.manifest = { ...api.state.manifest, latestVersionName: '0.2.0', releaseNotes: 'Приложение стало быстрее находить живой канал, а окно открывается заметно быстрее, чем раньше.' }; },
    go: async (page) => { await shell(page); await page.waitForSelector('.update__text', { timeout: WAIT }); await motionsOver(300); },
  },
  {
    name: 'home-update-working',
    setup: ({ api, backend }) => {
      api.state.manifest = {
        ...api.state.manifest,
        latestVersionName: '0.2.0',
        releaseNotes: 'Быстрее подключается',
        update: { appUrl: 'https://files.example/a.exe', appSha256: 'a'.repeat(64), serviceUrl: 'https://files.example/s.exe', serviceSha256: 'b'.repeat(64) },
      };
      // Parts held on their way: the bar stays at its ring for the picture.
      backend.hold('download_update_part');
      backend.hold('download_update_part');
    },
    go: async (page) => { await shell(page); await page.waitForSelector('.update--working', { timeout: WAIT }); },
  },
  {
    // The last word of a failed update is an instruction: cut on one line, whole in the tooltip.
    name: 'home-update-failed',
    storage: { 'mirvel.justUpdated': JSON.stringify({ version: '0.1.20', wasConnected: false, country: null, serviceRestarted: true }) },
    setup: ({ backend }) => { backend.service = { state: 'service-down' }; },
    clock: true,
    go: async (page) => {
      for (let i = 0; i < 40 && !(await page.$('#update-bar[title*="Переустановите"]')); i++) {
        await page.clock.runFor(700);
        await answered(page);
      }
      await page.hover('#update-bar .update__text');
      await motionsOver(300);
    },
  },
  {
    name: 'home-updated',
    storage: { 'mirvel.justUpdated': JSON.stringify({ version: '0.1.20', wasConnected: false, country: null, serviceRestarted: false }) },
    go: async (page) => { await page.waitForSelector('.update--done', { timeout: WAIT }); await motionsOver(700); },
  },
  { name: 'channels', setup: ({ backend }) => connected(backend), go: (page) => tab(page, 'channels') },
  { name: 'apps', go: (page) => tab(page, 'apps') },
  {
    name: 'apps-lists',
    storage: { ...LISTS, 'mirvel.mode': 'proxy' },
    go: async (page) => {
      await tab(page, 'apps');
      // The lower part: the sites, the field and the notice of the proxy mode.
      await page.evaluate(() => { const p = document.querySelector('.page--apps'); p.scrollTop = p.scrollHeight; });
      await motionsOver(300);
    },
  },
  {
    name: 'apps-site-error',
    storage: LISTS,
    go: async (page) => {
      await tab(page, 'apps');
      await page.fill('#site-input', 'какой-то текст, а не адрес');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.page--apps > .form__error', { timeout: WAIT });
      await motionsOver(300);
    },
  },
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
  {
    name: 'cabinet-offline',
    setup: ({ api }) => { api.script('GET /cabinet', { status: 500, body: { error: 'down' }, times: Infinity }); },
    go: async (page) => { await tab(page, 'cabinet'); await page.waitForSelector('#retry', { timeout: WAIT }); await motionsOver(300); },
  },
  {
    // A registered device before sign-in: no subscription was ever taken here.
    name: 'cabinet-no-subscription',
    setup: ({ api }) => {
      api.state.subscription = { active: false, days_left: 0, expires_at: null, plan: null };
      api.state.cabinet = {
        ...api.state.cabinet, subscription_id: null, plan_name: null, active: false, expires_at: null, days_left: 0,
        traffic_30d_gb: 0, traffic_all_gb: 0, devices: [{ id: 'dev-current', model: 'Linux x86_64', owner: false, current: true }], trial_available: true,
      };
    },
    go: (page) => tab(page, 'cabinet'),
  },
  { name: 'cabinet-unlink', go: async (page) => { await tab(page, 'cabinet'); await click(page, '[data-unlink]'); } },
  { name: 'settings', go: (page) => tab(page, 'settings') },
  { name: 'friends', go: async (page) => { await shell(page); await click(page, '#friends-corner:not([hidden])'); } },
  {
    name: 'friends-help',
    go: async (page) => { await shell(page); await click(page, '#friends-corner:not([hidden])'); await click(page, '#friends-help'); },
  },
  { name: 'sign-in', signedIn: false, go: async (page) => { await shell(page, { signedIn: false }); await click(page, '#login-top'); } },
  {
    name: 'sign-in-error',
    signedIn: false,
    go: async (page) => { await signIn(page, 'person@example'); await page.waitForSelector('.form__error', { timeout: WAIT }); await motionsOver(300); },
  },
  {
    name: 'sign-in-code',
    signedIn: false,
    go: async (page) => { await signIn(page, 'person@example.org'); await page.waitForSelector('.field--code', { timeout: WAIT }); await motionsOver(700); },
  },
  {
    name: 'sign-in-link',
    signedIn: false,
    setup: ({ api }) => { api.state.emailMode = 'link'; },
    go: async (page) => { await signIn(page, 'person@example.org'); await page.waitForSelector('.form__note--accent', { timeout: WAIT }); await motionsOver(700); },
  },
  { name: 'plans', go: async (page) => { await shell(page); await click(page, '#renew'); await page.waitForSelector('.plan', { timeout: WAIT }); await motionsOver(300); } },
  { name: 'plans-waiting', go: async (page) => { await shell(page); await click(page, '#renew'); await click(page, '.plan'); } },
  {
    name: 'redeem',
    setup: ({ api }) => expired(api),
    go: async (page) => { await shell(page); await click(page, '#cta-code'); await page.keyboard.type('7K'); await motionsOver(300); },
  },
  {
    name: 'redeem-error',
    setup: ({ api }) => { expired(api); api.state.redeem = { status: 'unknown_code' }; },
    go: (page) => redeem(page, '.redeem__error', 300),
  },
  {
    name: 'celebration',
    setup: ({ api }) => expired(api),
    go: (page) => redeem(page, '.celebrate--on', 2600),
  },
  {
    name: 'tray-notice',
    go: async (page, { backend }) => {
      await shell(page);
      // The shell's close request reaches only a page that listens for it.
      await answered(page);
      await backend.emit('mirvel://close-requested', null);
      await page.waitForSelector('#tray-ok', { timeout: WAIT });
      await motionsOver(700);
    },
  },
];

// Opens a page for the screen at the given viewport, ready for its `go`.
export function openScreen(harness, screen, { reducedMotion = 'no-preference', width = 736, height = 736 } = {}) {
  return harness.open({
    signedIn: screen.signedIn ?? true,
    storage: screen.storage ?? {},
    clock: screen.clock ?? false,
    reducedMotion,
    setup: async (env) => {
      await env.page.setViewportSize({ width, height });
      await screen.setup?.(env);
    },
  });
}
