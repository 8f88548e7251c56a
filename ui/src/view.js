// The router: which view is up (the tray notice, an overlay or the shell with its tabs), the rail,
// the top bar with the subscription chip. It fills the redraw hub that the modules below call.
import { state } from './state.js';
import { hideWindow } from './bridge.js';
import { KEYS, writeText } from './storage.js';
import { daysWord, escapeHtml, formatRuDate } from './util.js';
import { icon } from './icons.js';
import { installRedraws, overlayOpen } from './redraw.js';
import { currentHealth } from './status.js';
import {
  stageMarkup, wireStage, renderHome, markFriendsVisited, updateHomeInPlace,
} from './home.js';
import { trayNoticePage } from './tray-notice.js';
import { refreshSubscription } from './subscription.js';
import { openPlansOverlay } from './plans.js';
import { openLoginOverlay } from './signin.js';
import { openRedeemOverlay } from './redeem.js';
import { renderChannels, markLiveChannel } from './channels.js';
import { renderBypass } from './bypass.js';
import { renderFriends } from './friends.js';
import { cabinetSummaryRequested, loadCabinetSummary, renderCabinet } from './cabinet.js';
import { renderSettings } from './settings.js';
import { renderUpdateBar, checkForUpdate, applyUpdate } from './update.js';
import { celebrateCodeAccepted, checkReferralReward } from './triggers.js';
import { onBypassChanged } from './tunnel.js';
import { noteMotionChange } from './motion-rest.js';

const ENTERING_MS = 500;
const CHIP_FEEDBACK_MS = 1800;
const CHIP_SWAP_MS = 260;

const shell = {
  stopPlansOverlay: null,
  lastViewKey: '',
  shellBuilt: false,
  topBar: null,
  topMarkup: '',
};

export const TABS = [
  { id: 'home', label: 'Главная' },
  { id: 'channels', label: 'Каналы' },
  { id: 'apps', label: 'Обход' },
  { id: 'cabinet', label: 'Кабинет' },
  { id: 'settings', label: 'Настройки' },
];

const COPY_ICON = icon('copy', 'subid__icon');
const CHECK_ICON = icon('check', 'subid__icon');

const app = () => document.getElementById('app');

function viewKey() {
  if (state.trayNoticeOpen) return 'tray';
  if (state.plansOpen) return 'plans';
  if (state.signInOpen) return 'login';
  if (state.redeemOpen) return 'redeem';
  return state.activeTab;
}

function markViewEntering() {
  const key = viewKey();
  if (key === shell.lastViewKey) return;
  shell.lastViewKey = key;
  const root = app();
  root.classList.add('is-entering');
  setTimeout(() => root.classList.remove('is-entering'), ENTERING_MS);
}

function render() {
  const root = app();
  if (!root) return;
  // The country menu belongs to home: any other view closes it.
  if (viewKey() !== 'home') state.countryMenuOpen = false;
  noteMotionChange(viewKey());
  if (state.trayNoticeOpen) {
    markViewEntering();
    root.innerHTML = trayNoticePage();
    root.querySelector('#tray-ok').addEventListener('click', () => {
      writeText(KEYS.trayNoticeSeen, '1');
      state.trayNoticeOpen = false;
      render();
      hideWindow().catch(() => {});
    });
    return;
  }
  if (state.plansOpen) {
    markViewEntering();
    shell.stopPlansOverlay?.();
    shell.stopPlansOverlay = openPlansOverlay(
      root,
      async () => {
        state.plansOpen = false;
        shell.stopPlansOverlay = null;
        await refreshSubscription().catch(() => {});
        render();
      },
      () => {
        state.plansOpen = false;
        shell.stopPlansOverlay = null;
        render();
      },
    ) ?? null;
    return;
  }
  if (state.signInOpen) {
    markViewEntering();
    openLoginOverlay(
      root,
      async () => {
        state.signInOpen = false;
        await refreshSubscription().catch(() => {});
        render();
      },
      () => {
        state.signInOpen = false;
        render();
      },
      state.trialAvailable !== false,
    );
    return;
  }
  if (state.redeemOpen) {
    markViewEntering();
    openRedeemOverlay(
      root,
      async (days) => {
        state.redeemOpen = false;
        state.trialAvailable = false;
        celebrateCodeAccepted(days);
        await refreshSubscription().catch(() => {});
        render();
      },
      () => {
        state.redeemOpen = false;
        state.plansOpen = true;
        render();
      },
      () => {
        state.redeemOpen = false;
        render();
      },
    );
    return;
  }

  markViewEntering();
  buildShell();
  const stage = document.getElementById('stage');
  const panel = document.getElementById('panel');
  stage.hidden = state.activeTab !== 'home';
  panel.dataset.tab = state.activeTab;
  switch (state.activeTab) {
    case 'home':
      panel.innerHTML = '';
      renderHome();
      break;
    case 'channels':
      renderChannels(panel, state.profiles);
      markLiveChannel();
      break;
    case 'apps':
      renderBypass(panel, state.tunnelMode, onBypassChanged);
      break;
    case 'friends':
      markFriendsVisited();
      renderFriends(panel, state.referral, () => {
        state.activeTab = 'home';
        render();
      }, (data) => {
        state.referral = data;
        checkReferralReward();
      });
      break;
    case 'cabinet':
      renderCabinet(panel, () => {
        state.signInOpen = true;
        render();
      });
      break;
    default:
      renderSettings(panel, {
        check: () => checkForUpdate(),
        apply: () => {
          applyUpdate().catch(() => {});
        },
        pending: () => state.pendingUpdate,
      });
  }
  renderTopBar();
  refreshRail();
  renderUpdateBar();
}

function refreshView() {
  if (overlayOpen()) return;
  noteMotionChange(viewKey());
  if (state.activeTab === 'home') {
    render();
    return;
  }
  refreshRail();
  renderTopBar();
  markLiveChannel();
}

function railMarkup() {
  const items = TABS.map((tab) => {
    const active = tab.id === state.activeTab ? ' rail__item--active' : '';
    return `<button type="button" class="rail__item${active}" data-tab="${tab.id}">${icon(tab.id, 'rail__icon')}<span class="rail__label">${tab.label}</span></button>`;
  }).join('');
  const off = state.activeTab === 'home' ? ' rail__state--off' : '';
  return '<aside class="rail"><div class="rail__brand"><span class="rail__brand-name">Mirvel</span><span class="rail__brand-shine" aria-hidden="true"><span>Mirvel</span></span></div>'
    + `<nav class="rail__nav">${items}</nav>`
    + `<div class="rail__state${off}"><span id="rail-dot" class="status-dot"></span><span id="rail-state" class="status">Не подключено</span></div>`
    + '</aside>';
}

function buildShell() {
  if (shell.shellBuilt && document.getElementById('stage')) return;
  const root = app();
  root.innerHTML = '<div class="shell">' + railMarkup()
    + '<div class="pane"><div id="update-bar"></div><header class="top" id="top"></header>'
    + `<div class="content">${stageMarkup()}<section class="panel" id="panel" data-tab=""></section></div></div>`
    + '</div>';
  shell.shellBuilt = true;
  wireStage(root.querySelector('#stage'));
  for (const button of root.querySelectorAll('.rail__item')) {
    button.addEventListener('click', () => {
      state.activeTab = button.dataset.tab;
      render();
    });
  }
}

export function railStatus() {
  const s = state.currentStatus.state;
  if (s === 'connected') {
    const health = currentHealth();
    if (health === 'none') return { text: 'Нет сети', cls: 'status--warn' };
    if (health === 'warming') return { text: 'Подбираем канал…', cls: 'status--busy' };
    return { text: 'Защищено', cls: 'status--on' };
  }
  if (s === 'connecting') return { text: 'Подключение…', cls: 'status--busy' };
  if (s === 'service-down') return { text: 'Нет службы', cls: 'status--error' };
  return { text: 'Не подключено', cls: '' };
}

function refreshRail() {
  for (const button of document.querySelectorAll('.rail__item')) {
    button.classList.toggle('rail__item--active', button.dataset.tab === state.activeTab);
  }
  document.querySelector('.rail__state')?.classList.toggle('rail__state--off', state.activeTab === 'home');
  showRailStatus();
}

// Text, title and class together, each written only when it differs: the once-a-second update
// runs this too.
function showRailStatus() {
  const { text, cls } = railStatus();
  const label = document.getElementById('rail-state');
  if (label) {
    if (label.textContent !== text) label.textContent = text;
    if (label.title !== text) label.title = text;
    const className = cls ? 'status ' + cls : 'status';
    if (label.className !== className) label.className = className;
  }
  const dot = document.getElementById('rail-dot');
  if (dot) {
    dot.classList.toggle('status-dot--on', cls === 'status--on');
    // Where the bar is too narrow for the text, the dot alone stands for it.
    if (dot.title !== text) dot.title = text;
  }
}

function summaryOf(sub) {
  if (!sub) return { value: 'Вход не выполнен', cls: 'top__value top__value--muted', note: 'подписка появится после входа' };
  if (!sub.active) return { value: 'Нет подписки', cls: 'top__value top__value--warn', note: 'оформите, чтобы подключиться' };
  const days = Number(sub.days_left) || 0;
  const note = sub.expires_at ? 'активна до ' + formatRuDate(sub.expires_at) : 'подписка активна';
  return { value: days + ' ' + daysWord(days), cls: 'top__value', note };
}

function chipMarkup() {
  if (!state.subscriptionId) return '';
  return '<button type="button" id="subid" class="subid" title="Скопировать ID подписки">'
    + `<span class="subid__label">ID</span><span class="subid__value">${escapeHtml(state.subscriptionId)}</span>${COPY_ICON}</button>`;
}

function renderTopBar() {
  const top = document.getElementById('top');
  if (!top) return;
  const sub = state.subscription;
  if (sub && !cabinetSummaryRequested()) loadCabinetSummary();
  const summary = summaryOf(sub);
  const inner = `<span class="${summary.cls}">${escapeHtml(summary.value)}</span><span class="top__note">${escapeHtml(summary.note)}</span>`;
  const block = sub
    ? `<button type="button" id="login" class="top__sub">${inner}</button>`
    : `<div class="top__sub top__sub--plain">${inner}</div>`;
  let button;
  if (sub) {
    const urgent = !sub.active || Number(sub.days_left) <= 3 ? ' button-outline--urgent' : '';
    button = `<button type="button" id="renew" class="button-outline button-outline--small${urgent}">${sub.active ? 'Продлить' : 'Оформить'}</button>`;
  } else {
    button = '<button type="button" id="login-top" class="button-outline button-outline--small button-outline--urgent">Войти</button>';
  }
  const markup = `<div class="top__left">${block}${chipMarkup()}</div>${button}`;
  // Drawn again only when it changed: a redraw after a change elsewhere (the tunnel's state, its
  // health) would cut the chip's feedback short and cost a frame for nothing.
  if (shell.topBar === top && shell.topMarkup === markup) return;
  shell.topBar = top;
  shell.topMarkup = markup;
  top.innerHTML = markup;
  const openSignIn = () => {
    state.signInOpen = true;
    render();
  };
  top.querySelector('#login')?.addEventListener('click', openSignIn);
  top.querySelector('#login-top')?.addEventListener('click', openSignIn);
  top.querySelector('#renew')?.addEventListener('click', () => {
    state.plansOpen = true;
    render();
  });
  top.querySelector('#subid')?.addEventListener('click', (e) => copySubscriptionId(e.currentTarget));
}

// Swaps the chip's text and icon, animating its width from the old to the new one.
function swapChip(chip, markup, done) {
  const from = chip.getBoundingClientRect().width;
  chip.innerHTML = markup;
  chip.classList.toggle('subid--done', done);
  chip.style.width = '';
  const to = chip.getBoundingClientRect().width;
  chip.style.width = from + 'px';
  void chip.offsetWidth;
  chip.classList.add('subid--swap');
  chip.style.width = to + 'px';
  setTimeout(() => {
    chip.classList.remove('subid--swap');
    chip.style.width = '';
  }, CHIP_SWAP_MS);
}

async function copySubscriptionId(chip) {
  const id = state.subscriptionId;
  if (!id) return;
  let copied = false;
  try {
    await navigator.clipboard.writeText(id);
    copied = true;
  } catch {
    copied = false;
  }
  const text = copied ? 'ID скопирован' : 'Не удалось скопировать';
  swapChip(chip, `<span class="subid__value">${text}</span>${copied ? CHECK_ICON : COPY_ICON}`, copied);
  setTimeout(() => {
    if (!chip.isConnected) return;
    swapChip(chip, `<span class="subid__label">ID</span><span class="subid__value">${escapeHtml(state.subscriptionId ?? '')}</span>${COPY_ICON}`, false);
  }, CHIP_FEEDBACK_MS);
}

function refreshInPlace() {
  showRailStatus();
  updateHomeInPlace();
  markLiveChannel();
}

export function installRouter() {
  installRedraws({ render, refreshView, refreshInPlace });
}
