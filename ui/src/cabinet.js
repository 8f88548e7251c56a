// The cabinet tab: the account as the server sees it (subscription, traffic, e-mail, devices) and
// unlinking a device after a confirmation page.
import { ApiError, fetchCabinet, unlinkDevice } from './api.js';
import { leaveThen } from './leave.js';
import { state } from './state.js';
import { renderUnlessOverlay } from './redraw.js';
import { copyWithFeedback, daysWord, escapeHtml, formatRuDate, mascotMark } from './util.js';

const DEFAULT_DEVICE_LIMIT = 3;

// The last answer this tab loaded, kept for the page's life so the tab opens at once.
let cabinetCache = null;

export function cachedCabinet() {
  return cabinetCache;
}

export function formatTraffic(x) {
  if (typeof x !== 'number' || !Number.isFinite(x) || x <= 0) return '0 МБ';
  if (x < 1) return Math.round(x * 1024) + ' МБ';
  if (x < 10) return x.toFixed(1) + ' ГБ';
  return Math.round(x) + ' ГБ';
}

export function loadErrorText(err, hasData) {
  if (err instanceof ApiError && err.code === 'offline') {
    return hasData ? 'Нет связи — показаны последние данные' : 'Нет связи с сервером. Проверьте интернет и повторите.';
  }
  return 'Не удалось обновить кабинет';
}

export function unlinkErrorText(err) {
  if (err instanceof ApiError) {
    if (err.code === 'no_linked_device') return 'Отключать нечего - к подписке подключено только это устройство';
    if (err.code === 'pick_device') return 'Выберите, какое устройство отключить';
  }
  return 'Не удалось отключить устройство';
}

// Server numbers are escaped like any other server text: a string in their place stays text.
const num = (v) => escapeHtml(String(v));
const devicesOf = (data) => (Array.isArray(data.devices) ? data.devices : []);

// A record that never had a subscription (no ID, no end date, no traffic ever) is not an expired
// one, and no device of it holds one.
const hadSubscription = (d) => Boolean(d.active || d.subscription_id || d.expires_at || Number(d.traffic_all_gb) > 0);

function subscriptionBadge(d) {
  if (d.active) return '<span class="badge badge--on">Активна</span>';
  return `<span class="badge badge--off">${hadSubscription(d) ? 'Истекла' : 'Не оформлена'}</span>`;
}

function subscriptionCard(d) {
  const lapsed = hadSubscription(d) ? 'Подписка истекла' : 'Нет подписки';
  const value = d.active ? `${num(d.days_left)} ${daysWord(Number(d.days_left))}` : lapsed;
  const until = d.expires_at ? ' · до ' + formatRuDate(Number(d.expires_at)) : '';
  const id = d.subscription_id
    ? `<div class="card__divider"></div>
      <div class="card__row card__row--split">
        <div class="card__note">Ваш ID</div>
        <div class="card__value card__value--plain card__value--mono" id="sub-id">${escapeHtml(d.subscription_id)}</div>
        <button type="button" id="copy-id" class="button-outline button-outline--small"><span class="button-grad__label">Скопировать</span></button>
      </div>`
    : '';
  return `<section class="card">
      <div class="card__label">Подписка</div>
      <div class="card__row">
        <div class="card__value${d.active ? '' : ' card__value--warn'}">${value}</div>
        ${subscriptionBadge(d)}
      </div>
      <div class="card__note">${escapeHtml(d.plan_name || 'Тариф не указан')}${until}</div>
      ${id}
    </section>`;
}

function trafficCard(d) {
  return `<section class="card">
      <div class="card__label">Трафик</div>
      <div class="card__grid">
        <div><div class="card__value">${formatTraffic(d.traffic_30d_gb)}</div><div class="card__note">за 30 дней</div></div>
        <div><div class="card__value">${formatTraffic(d.traffic_all_gb)}</div><div class="card__note">всего</div></div>
      </div>
    </section>`;
}

function deviceRow(device, index, holdsSubscription) {
  const marks = [];
  if (device.current) marks.push('это устройство');
  if (device.owner && holdsSubscription) marks.push('здесь подписка');
  const note = marks.length > 0 ? `<div class="card__note">${marks.join(' · ')}</div>` : '';
  // Without a subscription there is nothing to take a device off.
  const unlink = device.owner || !holdsSubscription
    ? ''
    : `<button type="button" class="button-outline button-outline--small button-outline--warn" data-unlink="${index}">Отключить</button>`;
  return `<div class="card__row card__row--split">
        <div><div class="card__value card__value--plain">${escapeHtml(device.model)}</div>${note}</div>
        ${unlink}
      </div>`;
}

function accountCard(d) {
  const devices = devicesOf(d);
  const limit = d.devices_limit ?? DEFAULT_DEVICE_LIMIT;
  const rows = devices.length > 0
    ? devices.map((device, index) => deviceRow(device, index, hadSubscription(d))).join('')
    : '<div class="card__value card__value--plain">—</div>';
  return `<section class="card">
      <div class="card__label">Аккаунт</div>
      <div class="card__row card__row--split">
        <div><div class="card__note">Почта</div><div class="card__value card__value--plain">${escapeHtml(d.email || 'Не привязана')}</div></div>
        <button type="button" id="login" class="button-outline button-outline--small">${d.email ? 'Изменить' : 'Привязать'}</button>
      </div>
      <div class="card__divider"></div>
      <div class="card__note">Устройства · ${Math.max(devices.length, 1)} из ${num(limit)}</div>
      ${rows}
    </section>`;
}

function mainMarkup(t) {
  const error = t.error
    ? `<div class="form__error form__error--row">${escapeHtml(t.error)} <button type="button" id="retry" class="link-quiet link-quiet--paired">Повторить</button></div>`
    : '';
  let body = '';
  if (t.data) body = subscriptionCard(t.data) + trafficCard(t.data) + accountCard(t.data) + mascotMark('wave');
  else if (!t.error) body = '<p class="card__note">Загружаем…</p>';
  return `<div class="page page--mirvo-corner">
      <h1 class="page__title">Кабинет</h1>
      ${error}
      ${body}
    </div>`;
}

function confirmMarkup(t) {
  const device = t.confirm;
  const model = '«' + (device.model ?? '') + '»';
  const note = device.current
    ? model + ' перестанет пользоваться этой подпиской. Подписка останется у устройства, на котором её оплатили.'
    : model + ' перестанет пользоваться подпиской, а его место освободится для другого устройства.';
  const off = t.busy ? ' disabled' : '';
  return `<div class="page">
      <h1 class="page__title">${device.current ? 'Отключить это устройство?' : 'Отключить устройство?'}</h1>
      <p class="card__note">${escapeHtml(note)}</p>
      ${t.error ? `<div class="form__error">${escapeHtml(t.error)}</div>` : ''}
      <div class="row-actions">
        <button type="button" id="cancel" class="button-outline"${off}>Отмена</button>
        <button type="button" id="do-unlink" class="button-outline button-outline--warn"${off}>${t.busy ? 'Отключаем…' : 'Отключить'}</button>
      </div>
    </div>`;
}

// Built from the tab state alone, so the browser preview can show either page.
export function cabinetMarkup(t) {
  return t.confirm ? confirmMarkup(t) : mainMarkup(t);
}

export function newCabinetState() {
  return { data: cabinetCache, busy: false, error: null, confirm: null };
}

export function renderCabinet(panel, onSignIn) {
  const t = newCabinetState();

  const showing = () => panel.isConnected && panel.dataset.tab === 'cabinet';

  function draw(swap = false) {
    if (!showing()) return;
    panel.innerHTML = cabinetMarkup(t);
    if (swap) panel.querySelector('.page')?.classList.add('page--swap');
    wire();
  }

  async function load() {
    // A retry after a failure must clear the error row even when the answer equals the cache.
    const errorShown = t.error !== null;
    t.error = null;
    try {
      const answer = await fetchCabinet();
      const same = cabinetCache !== null && JSON.stringify(cabinetCache) === JSON.stringify(answer);
      cabinetCache = answer;
      t.data = answer;
      if (same && t.error === null && !errorShown) return;
    } catch (err) {
      t.error = loadErrorText(err, Boolean(t.data));
    }
    draw();
  }

  function swapTo(device) {
    leaveThen(panel.querySelector('.page'), () => {
      t.confirm = device;
      t.error = null;
      draw(true);
    });
  }

  async function unlink() {
    const device = t.confirm;
    t.busy = true;
    draw();
    try {
      await unlinkDevice(device.id || undefined);
      t.confirm = null;
      await load();
      onSignIn();
    } catch (err) {
      t.error = unlinkErrorText(err);
    }
    t.busy = false;
    draw();
  }

  function copyId(button) {
    const text = (panel.querySelector('#sub-id')?.textContent ?? '').trim();
    if (text !== '') copyWithFeedback(button, text);
  }

  function wire() {
    if (t.confirm) {
      panel.querySelector('#cancel').addEventListener('click', () => {
        if (t.busy) return;
        leaveThen(panel.querySelector('.page'), () => {
          t.confirm = null;
          t.error = null;
          draw(true);
        });
      });
      panel.querySelector('#do-unlink').addEventListener('click', () => {
        if (!t.busy) unlink();
      });
      return;
    }
    panel.querySelector('#retry')?.addEventListener('click', load);
    panel.querySelector('#login')?.addEventListener('click', () => onSignIn());
    const copy = panel.querySelector('#copy-id');
    copy?.addEventListener('click', () => copyId(copy));
    for (const button of panel.querySelectorAll('[data-unlink]')) {
      button.addEventListener('click', () => swapTo(devicesOf(t.data ?? {})[Number(button.dataset.unlink)] ?? null));
    }
  }

  draw();
  load();
}

// The top bar's ID chip and home's trial offer read the cabinet once per page; this is not the
// tab's own load and leaves its cache alone.
let summaryRequested = false;

export const cabinetSummaryRequested = () => summaryRequested;

export async function loadCabinetSummary() {
  if (summaryRequested) return;
  summaryRequested = true;
  try {
    const cabinet = await fetchCabinet();
    state.trialAvailable = cabinet?.trial_available ?? true;
    state.subscriptionId = cabinet?.subscription_id ?? null;
  } catch {
    state.trialAvailable = true;
    state.subscriptionId = null;
  }
  renderUnlessOverlay();
}
