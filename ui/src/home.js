// Home: the persistent stage (friends corner, mascot, power button, mode switch), the block under
// the power button, and the words for the tunnel's state.
import { state } from './state.js';
import { installService, logLine } from './bridge.js';
import { startTrial } from './api.js';
import { countryOf } from './countries.js';
import { KEYS, readBypassOn, readSeen, writeText } from './storage.js';
import {
  channelLineLabel, daysWord, escapeAttr, escapeHtml, levelPicture, listCountries, mascotPicture,
  modeBadges, modeDescriptions, modeNames, saveTunnelMode,
} from './util.js';
import { currentHealth } from './status.js';
import { chooseCountry, onBypassChanged, reconnectTunnel, toggleTunnel } from './tunnel.js';
import { render, renderUnlessOverlay } from './redraw.js';
import { loadCabinetSummary } from './cabinet.js';
import { refreshSubscription } from './subscription.js';
import { triggers } from './triggers.js';
import { levelProgress } from './levels.js';
import { icon } from './icons.js';
import { leaveThen } from './leave.js';

const FADE_MS = 140;
const MENU_CLOSE_MS = 400;
const RING = 2 * Math.PI * 21;
const NBSP = '\u00a0';

const home = {
  installingService: false,
  installServiceError: null,
  trialStarting: false,
  countryMenuEntering: false,
  lastShownChannel: '',
  menuTimer: null,
};

export function homeState() {
  return home;
}

export function formatConnectedTime(seconds) {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const r = String(seconds % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

export function homeStatus(status) {
  if (state.subscription && !state.subscription.active) return { text: 'Подписка закончилась', cls: 'status--warn' };
  switch (status.state) {
    case 'connected': {
      const health = currentHealth();
      if (health === 'none') return { text: 'Нет сети', cls: 'status--warn' };
      if (health === 'warming') return { text: 'Подбираем канал…', cls: 'status--busy' };
      return { text: 'Защищено · ' + formatConnectedTime(state.secondsConnected), cls: 'status--on' };
    }
    case 'connecting': return { text: 'Подключение…', cls: 'status--busy' };
    case 'service-down': return { text: 'Служба Mirvel не запущена', cls: 'status--error' };
    case 'error': return { text: String(status.message ?? ''), cls: 'status--error' };
    default:
      return state.lastError ? { text: state.lastError, cls: 'status--error' } : { text: 'Не подключено', cls: '' };
  }
}

export function actionLabel(status) {
  if (!state.subscription) return 'Войти по почте';
  if (!state.subscription.active) return 'Оформить подписку';
  switch (status.state) {
    case 'connected': return currentHealth() === 'none' ? 'Переподключиться' : 'Отключиться';
    case 'connecting': return 'Подключаемся';
    case 'service-down': return 'Служба не запущена';
    default: return 'Подключиться';
  }
}

export function channelLineText(node) {
  const profile = state.profiles.find((p) => p.name === node);
  if (!profile) return '';
  return countryOf(profile.name).name + ' · ' + channelLineLabel(profile.name, String(profile.link ?? '').startsWith('hysteria'));
}

const locked = () => !state.subscription || !state.subscription.active;

export function stageMarkup() {
  const tun = `${escapeHtml(modeNames.tun)} <span class="mode__badge">${escapeHtml(modeBadges.tun)}</span>`;
  return '<main class="stage" id="stage">'
    + '<button type="button" id="friends-corner" class="friends-corner" hidden aria-label="Друзья: дни в подарок">'
    + '<span class="friends-corner__badge">'
    + `<svg class="friends-corner__ring" viewBox="0 0 48 48" width="48" height="48" aria-hidden="true"><circle class="friends-corner__track" cx="24" cy="24" r="21"/><circle id="friends-corner-arc" class="friends-corner__arc" cx="24" cy="24" r="21" transform="rotate(-90 24 24)" stroke-dasharray="${RING}" stroke-dashoffset="${RING}"/></svg>`
    + '<img id="friends-corner-img" class="friends-corner__img" alt="">'
    + '<span id="friends-corner-dot" class="friends-corner__dot friends-corner__dot--off"></span>'
    + '</span><span class="friends-corner__title">Друзья</span><span id="friends-corner-bonus" class="friends-corner__bonus"></span></button>'
    + `<button type="button" id="hero" class="hero"><span class="hero__glow" aria-hidden="true"></span><span class="hero__pulse"><img class="hero__img" src="${mascotPicture}" alt=""></span></button>`
    + `<button type="button" id="power" class="power">${icon('power', 'power__icon')}</button>`
    + '<div id="stage-rest" class="stage__rest"></div>'
    + '<div id="mode" class="mode"><div class="mode__switch"><span class="mode__pill" aria-hidden="true"></span>'
    + `<button type="button" class="mode__item" data-mode="tun">${tun}</button>`
    + `<button type="button" class="mode__item" data-mode="proxy">${escapeHtml(modeNames.proxy)}</button>`
    + '</div><p id="mode-note" class="mode__note"></p></div>'
    + '</main>';
}

export function logShownChannel(text) {
  if (text === home.lastShownChannel) return;
  home.lastShownChannel = text;
  logLine(text === '' ? 'канал ещё не определён' : 'канал на экране: ' + text);
}

function shownChannel() {
  return state.currentStatus.state === 'connected' ? channelLineText(state.currentStatus.node) : '';
}

// Everything on home that follows the tunnel's state and health, from one place: the status text
// and its class, the dot, the buttons' accessible name and the "on" and busy looks always change
// together, whether a render or the once-a-second update draws them.
export function homeLook() {
  const status = homeStatus(state.currentStatus);
  return {
    text: status.text,
    cls: status.cls ? 'status ' + status.cls : 'status',
    on: state.currentStatus.state === 'connected' && currentHealth() === 'ok',
    // The text that changes every second: the connected time.
    ticking: status.cls === 'status--on',
    busy: state.currentStatus.state === 'connecting' || state.tunnelBusy,
    label: actionLabel(state.currentStatus),
  };
}

// Writes only what differs, so a tick that changes one text touches one node.
function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function showLook(look) {
  document.getElementById('stage').classList.toggle('stage--on', look.on);
  const hero = document.getElementById('hero');
  hero.classList.toggle('hero--busy', look.busy);
  setAttr(hero, 'aria-label', look.label);
  const power = document.getElementById('power');
  power.classList.toggle('power--on', look.on);
  power.classList.toggle('power--busy', look.busy);
  power.toggleAttribute('disabled', look.busy);
  setAttr(power, 'aria-label', look.label);
  const label = document.querySelector('#stage-rest .status');
  if (label) {
    if (label.textContent !== look.text) label.textContent = look.text;
    if (label.className !== look.cls) label.className = look.cls;
  }
  document.querySelector('#stage-rest .status-dot')?.classList.toggle('status-dot--on', look.on);
  document.querySelector('#stage-rest .status-row')?.classList.toggle('status-row--ticking', look.ticking);
}

export function renderHome() {
  const look = homeLook();
  const channel = shownChannel();
  logShownChannel(channel);
  const isLocked = locked();

  document.getElementById('hero').classList.toggle('hero--locked', isLocked);
  renderModeSwitch(isLocked);
  renderFriendsCorner();

  let rest = '<div class="status-row"><span class="status-dot"></span><span class="status"></span></div>'
    + `<div class="channel" data-value="${escapeAttr(channel)}">${channel === '' ? '&nbsp;' : escapeHtml(channel)}</div>`;
  if (isLocked) rest += lockedCta();
  else if (state.currentStatus.state === 'service-down') rest += serviceCta();
  else rest += pillsMarkup();
  const block = document.getElementById('stage-rest');
  block.innerHTML = rest;
  showLook(look);
  wirePills(block);
  wireCta(block);
}

function serviceCta() {
  const label = home.installingService ? 'Устанавливаем…' : 'Установить службу';
  const note = home.installServiceError
    ? escapeHtml(home.installServiceError)
    : 'Защиту включает служба Windows. Она спросит разрешение — один раз, дальше всё поднимается само.';
  return `<div class="cta"><button type="button" id="cta-service" class="button-main"${home.installingService ? ' disabled' : ''}>${label}</button><p class="cta__note">${note}</p></div>`;
}

function lockedCta() {
  if (!state.subscription) {
    return '<div class="cta"><button type="button" id="cta-login" class="button-main">Войти по почте</button><p class="cta__note">Код придёт письмом — пароль придумывать не нужно.</p></div>';
  }
  loadCabinetSummary();
  if (state.trialAvailable === true) {
    const off = home.trialStarting ? ' disabled' : '';
    return '<div class="cta"><div class="choice">'
      + `<button type="button" id="cta-trial" class="choice__card choice__card--main"${off}><span class="choice__title">${home.trialStarting ? 'Включаем…' : '3 дня бесплатно'}</span><span class="choice__note">Без карты, начнём прямо сейчас</span></button>`
      + `<button type="button" id="cta-code" class="choice__card"${off}><span class="choice__title">У меня есть код друга</span><span class="choice__note">14 дней бесплатно вместо трёх</span></button>`
      + '</div><button type="button" id="cta-plans" class="link-quiet link-quiet--tight">Или сразу оформить подписку</button></div>';
  }
  return '<div class="cta"><button type="button" id="cta-plans" class="button-main">Оформить подписку</button><p class="cta__note">Страница оплаты откроется в браузере — так вы увидите настоящий адрес банка, а не наше окно.</p></div>';
}

function latencyBadge(code) {
  if (!state.countryLatency.has(code)) return '';
  const ms = state.countryLatency.get(code);
  if (ms === null) return '<span class="ping ping--bad">нет связи</span>';
  const speed = ms < 150 ? 'ping--good' : ms < 400 ? 'ping--ok' : 'ping--slow';
  return `<span class="ping ${speed}">${ms} мс</span>`;
}

function bypassPill() {
  const n = state.bypassAppsCache.length;
  if (state.tunnelMode === 'proxy') {
    return '<button type="button" id="bypass-toggle" class="pill" disabled title="Обход работает только в режиме «Весь трафик»: в режиме «Системный прокси» через VPN и так идут лишь программы, которые читают настройки прокси Windows">Обход</button>';
  }
  if (n === 0) {
    return '<button type="button" id="bypass-toggle" class="pill" disabled title="Список обхода пуст: добавьте хотя бы одну программу во вкладке «Обход»">Обход</button>';
  }
  if (readBypassOn()) {
    const title = 'Мимо VPN идут выбранные программы (' + n + '). Нажмите, чтобы пустить через VPN всё';
    return `<button type="button" id="bypass-toggle" class="pill pill--active" title="${escapeAttr(title)}">Обход · ${n}</button>`;
  }
  const title = 'Через VPN идёт всё. Нажмите, чтобы снова пустить выбранные программы (' + n + ') напрямую';
  return `<button type="button" id="bypass-toggle" class="pill" title="${escapeAttr(title)}">Обход выкл.</button>`;
}

function pillsMarkup() {
  const countries = listCountries(state.profiles.map((p) => p.name));
  let pills = '';
  if (countries.length >= 2) {
    const chosen = state.chosenCountry;
    pills += `<button type="button" id="auto" class="pill${chosen ? '' : ' pill--active'}">Авто</button>`;
    pills += '<div class="pill-wrap">'
      + `<button type="button" id="picker" class="pill pill--wide${chosen ? ' pill--active' : ''}">${chosen ? escapeHtml(chosen.name) : 'Выбрать страну'}${chosen ? latencyBadge(chosen.code) : ''}<span class="pill__chevron" aria-hidden="true">▾</span></button>`;
    if (state.countryMenuOpen) {
      pills += `<div class="pill-menu${home.countryMenuEntering ? ' pill-menu--enter' : ''}">`
        + countries.map((c) => `<button type="button" class="pill-menu__item${chosen && chosen.code === c.code ? ' pill-menu__item--active' : ''}" data-country="${escapeAttr(c.code)}" data-name="${escapeAttr(c.name)}"><span>${escapeHtml(c.name)}</span>${latencyBadge(c.code)}</button>`).join('')
        + '</div>';
    }
    pills += '</div>';
  }
  return `<div class="pills">${pills}${bypassPill()}</div>`;
}

function cancelMenuTimer() {
  clearTimeout(home.menuTimer);
  home.menuTimer = null;
}

export function closeCountryMenu() {
  leaveThen(document.querySelector('.pill-menu'), () => {
    // A choice or another view may have closed it meanwhile.
    if (!state.countryMenuOpen) return;
    state.countryMenuOpen = false;
    render();
  });
}

// The menu closes on Escape and on a click anywhere outside its pills; the click itself goes on to
// what it was meant for.
let menuDismissWired = false;
function wireCountryMenuDismiss() {
  if (menuDismissWired) return;
  menuDismissWired = true;
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.countryMenuOpen) closeCountryMenu();
  });
  document.addEventListener('click', (e) => {
    if (!state.countryMenuOpen) return;
    const wrap = document.querySelector('#stage-rest .pill-wrap');
    if (wrap && e.target instanceof Node && wrap.contains(e.target)) return;
    closeCountryMenu();
  }, true);
}

function wirePills(block) {
  block.querySelector('#auto')?.addEventListener('click', () => {
    chooseCountry(null).catch(() => {});
  });
  block.querySelector('#picker')?.addEventListener('click', () => {
    cancelMenuTimer();
    if (state.countryMenuOpen) {
      closeCountryMenu();
      return;
    }
    state.countryMenuOpen = true;
    home.countryMenuEntering = true;
    render();
    home.countryMenuEntering = false;
  });
  const wrap = block.querySelector('.pill-wrap');
  wrap?.addEventListener('pointerleave', () => {
    if (!state.countryMenuOpen) return;
    cancelMenuTimer();
    home.menuTimer = setTimeout(() => {
      home.menuTimer = null;
      // The block is rebuilt at every render: ask the wrapper on screen now.
      const current = document.querySelector('#stage-rest .pill-wrap');
      if (state.countryMenuOpen && !(current && current.matches(':hover'))) closeCountryMenu();
    }, MENU_CLOSE_MS);
  });
  wrap?.addEventListener('pointerenter', cancelMenuTimer);
  for (const item of block.querySelectorAll('.pill-menu__item')) {
    item.addEventListener('click', () => {
      // A closing menu still takes the press (it lies over the power button) but does nothing with it.
      if (item.closest('.is-leaving')) return;
      const code = item.dataset.country ?? '';
      chooseCountry(code === '' ? null : { code, name: item.dataset.name || code }).catch(() => {});
    });
  }
  const bypass = block.querySelector('#bypass-toggle');
  if (bypass && !bypass.disabled) {
    bypass.addEventListener('click', () => {
      writeText(KEYS.bypassOn, readBypassOn() ? '0' : '1');
      onBypassChanged();
      render();
    });
  }
}

function wireCta(block) {
  block.querySelector('#cta-service')?.addEventListener('click', () => {
    installServiceFromHome();
  });
  block.querySelector('#cta-login')?.addEventListener('click', () => {
    state.signInOpen = true;
    render();
  });
  block.querySelector('#cta-plans')?.addEventListener('click', () => {
    state.plansOpen = true;
    render();
  });
  block.querySelector('#cta-trial')?.addEventListener('click', () => {
    startTrialFromHome();
  });
  block.querySelector('#cta-code')?.addEventListener('click', () => {
    state.redeemOpen = true;
    render();
  });
}

export async function installServiceFromHome() {
  home.installingService = true;
  home.installServiceError = null;
  render();
  try {
    await installService();
  } catch (err) {
    home.installServiceError = err instanceof Error ? err.message : 'Не удалось установить службу';
  } finally {
    home.installingService = false;
    renderUnlessOverlay();
  }
}

export async function startTrialFromHome() {
  if (home.trialStarting) return;
  home.trialStarting = true;
  render();
  try {
    await startTrial();
    state.trialAvailable = false;
    triggers.suppressNextExtension = true;
    await refreshSubscription();
  } catch {
    state.trialAvailable = false;
    state.plansOpen = true;
  } finally {
    home.trialStarting = false;
    render();
  }
}

function onMainAction() {
  if (!state.subscription) {
    state.signInOpen = true;
    render();
    return;
  }
  if (!state.subscription.active) {
    state.plansOpen = true;
    render();
    return;
  }
  toggleTunnel().catch(() => {});
}

export function renderModeSwitch(isLocked) {
  const mode = document.getElementById('mode');
  mode.hidden = isLocked;
  mode.classList.toggle('mode--proxy', state.tunnelMode === 'proxy');
  for (const item of mode.querySelectorAll('.mode__item')) {
    item.classList.toggle('mode__item--active', item.dataset.mode === state.tunnelMode);
  }
  const note = document.getElementById('mode-note');
  const text = modeDescriptions[state.tunnelMode];
  if (note.textContent === text || note.classList.contains('mode__note--fading')) return;
  note.classList.add('mode__note--fading');
  setTimeout(() => {
    note.textContent = modeDescriptions[state.tunnelMode];
    note.classList.remove('mode__note--fading');
  }, FADE_MS);
}

function wireModeSwitch(stage) {
  for (const item of stage.querySelectorAll('#mode .mode__item')) {
    item.addEventListener('click', () => {
      const mode = item.dataset.mode;
      if (mode === state.tunnelMode) return;
      state.tunnelMode = mode;
      saveTunnelMode(mode);
      const live = state.currentStatus.state === 'connected' || state.currentStatus.state === 'connecting';
      if (live) reconnectTunnel().catch(() => {});
      else render();
    });
  }
}

// The stage is built once with the shell and outlives every render, so its controls are wired
// once, here; the block under the power button is wired anew each time it is drawn.
export function wireStage(stage) {
  stage.querySelector('#power').addEventListener('click', onMainAction);
  stage.querySelector('#hero').addEventListener('click', onMainAction);
  stage.querySelector('#friends-corner').addEventListener('click', () => {
    state.activeTab = 'friends';
    render();
  });
  wireModeSwitch(stage);
  wireCountryMenuDismiss();
}

export const friendsVisited = () => readSeen(KEYS.friendsVisited);

export function markFriendsVisited() {
  writeText(KEYS.friendsVisited, '1');
  renderFriendsCorner();
}

export function renderFriendsCorner() {
  const corner = document.getElementById('friends-corner');
  if (!corner) return;
  const referral = state.referral;
  if (!state.subscription?.active || !referral) {
    corner.hidden = true;
    return;
  }
  const progress = levelProgress(referral);
  if (!progress.current) {
    corner.hidden = true;
    return;
  }
  corner.hidden = false;
  const img = document.getElementById('friends-corner-img');
  const picture = levelPicture(progress.current.level);
  if (img.getAttribute('src') !== picture) img.setAttribute('src', picture);
  document.getElementById('friends-corner-arc').setAttribute('stroke-dashoffset', String(RING * (1 - progress.fraction)));
  const unseen = Number(referral.unseen?.count) || 0;
  document.getElementById('friends-corner-dot').classList.toggle('friends-corner__dot--off', friendsVisited() && unseen === 0);
  const bonus = Number(progress.current.bonus_days) || 0;
  document.getElementById('friends-corner-bonus').textContent = '+' + bonus + ' ' + daysWord(bonus);
  corner.setAttribute('aria-label', 'Друзья: уровень «' + progress.current.name + '», +' + bonus + ' ' + daysWord(bonus) + ' за друга');
  placeFriendsCorner();
}

// The picture's layout box within the stage, without the float and the pulse that move it on
// screen: the corner stays put while the mascot drifts.
function boxInStage(el, stage) {
  let top = 0;
  let left = 0;
  for (let node = el; node && node !== stage; node = node.offsetParent) {
    top += node.offsetTop;
    left += node.offsetLeft;
  }
  return { top, left, width: el.offsetWidth, height: el.offsetHeight };
}

// The picture's box settles only after the block under the power button is filled, the picture
// has loaded and the window has its size, in whatever order these come: the corner is placed
// again whenever the stage, the mascot button or the picture changes size.
const cornerWatch = { observer: null, stage: null };

function watchCornerPlace(stage, hero, picture) {
  if (typeof ResizeObserver !== 'function' || cornerWatch.stage === stage) return;
  cornerWatch.observer?.disconnect();
  cornerWatch.observer = new ResizeObserver(() => {
    if (cornerWatch.stage.isConnected) placeFriendsCorner();
  });
  cornerWatch.stage = stage;
  for (const el of [stage, hero, picture]) cornerWatch.observer.observe(el);
}

export function placeFriendsCorner() {
  const corner = document.getElementById('friends-corner');
  const hero = document.getElementById('hero');
  const picture = hero?.querySelector('.hero__img');
  const stage = document.getElementById('stage');
  if (!corner || !picture || !stage) return;
  watchCornerPlace(stage, hero, picture);
  if (corner.hidden) return;
  const p = boxInStage(picture, stage);
  if (p.height === 0) return;
  const b = corner.querySelector('.friends-corner__badge')?.offsetHeight || 72;
  const w = corner.offsetWidth || 96;
  const top = p.top + 0.22 * p.height - b / 2;
  const left = Math.min(p.left + p.width + 40, stage.clientWidth - w - 16);
  corner.style.top = Math.max(8, top) + 'px';
  corner.style.left = Math.max(8, left) + 'px';
  corner.style.right = 'auto';
}

export function updateHomeInPlace() {
  if (state.activeTab !== 'home') return;
  const label = document.querySelector('#stage-rest .status');
  if (!label) {
    render();
    return;
  }
  showLook(homeLook());
  const channel = shownChannel();
  logShownChannel(channel);
  const line = document.querySelector('#stage-rest .channel');
  if (!line || line.dataset.value === channel) return;
  line.dataset.value = channel;
  line.classList.add('channel--fading');
  setTimeout(() => {
    line.textContent = channel === '' ? NBSP : channel;
    line.classList.remove('channel--fading');
  }, FADE_MS);
}
