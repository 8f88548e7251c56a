// The update flow: the version check, the update bar, the two ways of installing and what happens
// after the restart that a two-part update ends with.
import { state } from './state.js';
import { inApp, appVersion, downloadUpdatePart, installUpdate, downloadUpdate, launchUpdate, logLine, quitApp, status } from './bridge.js';
import { fetchVersionManifest } from './api.js';
import { KEYS, writeJson, takeJson } from './storage.js';
import { escapeHtml, failureText } from './util.js';
import { updateFromManifest, samePartsOf } from './version.js';
import { refreshSubscription } from './subscription.js';
import { connectTunnel } from './tunnel.js';

export { parseVersion, isNewerVersion } from './version.js';

const GREETING_MS = 6000;
const QUIT_DELAY_MS = 700;
const SERVICE_WAIT_MS = 20000;
const SERVICE_ASK_MS = 700;

const TEXT = Object.freeze({
  downloadFailed: 'Не удалось скачать обновление',
  updateFailed: 'Не удалось обновить',
  refused: 'Служба не приняла обновление',
  serviceStayedDown: 'Служба не поднялась после обновления. Переустановите Mirvel из установщика.',
});

const WORKING_LABELS = Object.freeze({
  downloading: 'Готовлю обновление',
  installing: 'Ставлю обновление',
  starting: 'Перезапускаюсь',
});

const CLASSIC_LABELS = Object.freeze({ downloading: 'Скачиваем…', starting: 'Запускаем…' });

const flow = {
  state: 'idle', // idle, downloading, ready, installing, starting
  error: null,
  parts: null, // {app, service}: local paths of the downloaded executables
  justUpdatedVersion: null,
  // Bumped whenever downloaded or downloading parts stop belonging to the pending update.
  generation: 0,
};

export const updateFlowState = () => ({ state: flow.state, error: flow.error, parts: flow.parts });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const hasParts = (update) => Boolean(update && update.seamless);

// Commands refuse with bare texts, which are never shown; only the page's own errors are.
const shownMessage = (failure, fallback) => (failure instanceof Error && failure.message ? failure.message : fallback);

// The bar shows only the page's own texts; the log keeps what actually refused.
function logFailure(step, failure) {
  logLine('обновление: ' + step + ' - ' + failureText(failure));
}

function moveTo(next) {
  flow.state = next;
  renderUpdateBar();
}

// A newer version replaces the pending one; parts fetched for the old one must never be installed
// with the new one's digests, so they are dropped and fetched again.
function adopt(update) {
  const old = state.pendingUpdate;
  state.pendingUpdate = update;
  if (!old || samePartsOf(old, update)) return;
  const partsOfOld = flow.state === 'ready' || (flow.state === 'downloading' && hasParts(old));
  if (!partsOfOld) return;
  flow.generation += 1;
  flow.parts = null;
  flow.state = 'idle';
}

export async function checkForUpdate() {
  if (!inApp) return { state: 'fresh' };
  let update;
  try {
    const [manifest, own] = await Promise.all([fetchVersionManifest(), appVersion()]);
    update = updateFromManifest(manifest, own);
  } catch (failure) {
    logFailure('проверка не удалась', failure);
    return { state: 'failed' };
  }
  if (!update) return { state: 'fresh' };
  adopt(update);
  renderUpdateBar();
  if (hasParts(update)) predownloadUpdate().catch(() => {});
  return { state: 'found', version: update.version };
}

export async function predownloadUpdate() {
  const update = state.pendingUpdate;
  if (!hasParts(update) || flow.state !== 'idle') return;
  const generation = flow.generation;
  const v = update.version;
  const { appUrl, appSha256, serviceUrl, serviceSha256 } = update.seamless;
  flow.error = null;
  moveTo('downloading');
  let app;
  let service;
  try {
    [app, service] = await Promise.all([
      downloadUpdatePart(appUrl, appSha256, 'mirvel-desktop-' + v + '.exe'),
      downloadUpdatePart(serviceUrl, serviceSha256, 'mirvel-service-' + v + '.exe'),
    ]);
  } catch (failure) {
    logFailure('версия ' + v + ' не скачалась', failure);
    if (generation !== flow.generation) return;
    flow.error = shownMessage(failure, TEXT.downloadFailed);
    moveTo('idle');
    return;
  }
  if (generation !== flow.generation) return;
  flow.parts = { app, service };
  moveTo('ready');
}

export async function applyUpdate() {
  const update = state.pendingUpdate;
  if (hasParts(update)) {
    await installSeamlessUpdate();
    return;
  }
  if (!update || flow.state !== 'idle') return;
  flow.error = null;
  moveTo('downloading');
  try {
    const path = await downloadUpdate(update.url, update.sha256, update.version);
    moveTo('starting');
    await launchUpdate(path);
    await quitApp();
  } catch (failure) {
    logFailure('установщик версии ' + update.version + ' не скачался или не запустился', failure);
    flow.error = shownMessage(failure, TEXT.updateFailed);
    moveTo('idle');
  }
}

export async function installSeamlessUpdate() {
  if (flow.state === 'idle') await predownloadUpdate();
  const update = state.pendingUpdate;
  if (!hasParts(update) || flow.state !== 'ready' || !flow.parts) return;
  const v = update.version;
  const { app, service } = flow.parts;
  flow.error = null;
  moveTo('installing');
  try {
    const answer = await installUpdate(v, app, update.seamless.appSha256, service, update.seamless.serviceSha256);
    if (answer?.state !== 'updating') {
      const said = answer?.state === 'error' && typeof answer.message === 'string' ? answer.message : '';
      throw new Error(said || TEXT.refused);
    }
    const live = state.currentStatus.state;
    saveJustUpdatedMark({
      version: v,
      wasConnected: live === 'connected' || live === 'connecting',
      country: state.chosenCountry ? state.chosenCountry.code : null,
      serviceRestarted: answer.tunnel_drops === true,
    });
    moveTo('starting');
    await sleep(QUIT_DELAY_MS);
    await quitApp();
  } catch (failure) {
    logFailure('версия ' + v + ' не установилась', failure);
    flow.error = shownMessage(failure, TEXT.updateFailed);
    flow.parts = null;
    moveTo('idle');
  }
}

export function saveJustUpdatedMark(mark) {
  writeJson(KEYS.justUpdated, {
    version: mark.version,
    wasConnected: mark.wasConnected,
    country: mark.country,
    serviceRestarted: mark.serviceRestarted,
  });
}

// Removed whether it parses or not, so a broken mark is dropped for good.
export function takeJustUpdatedMark() {
  const mark = takeJson(KEYS.justUpdated);
  return typeof mark === 'object' && mark !== null && !Array.isArray(mark) ? mark : null;
}

// The answers are only looked at, not applied: the status poll owns the page's status.
export async function waitForService(limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      const answer = await status();
      if (answer?.state !== 'service-down') return true;
    } catch {
      // no answer counts as still down
    }
    await sleep(SERVICE_ASK_MS);
  }
  return false;
}

// The page's status still holds its first "disconnected" at start, so the service is asked once
// before a tunnel that may have stayed up through the update is rebuilt.
async function tunnelStateNow() {
  try {
    const answer = await status();
    if (answer && typeof answer.state === 'string') return answer.state;
  } catch {
    // fall back to what the page holds
  }
  return state.currentStatus.state;
}

export async function afterUpdateRestart() {
  const mark = takeJustUpdatedMark();
  if (!mark) return;
  flow.justUpdatedVersion = String(mark.version ?? '');
  renderUpdateBar();
  setTimeout(() => {
    flow.justUpdatedVersion = null;
    renderUpdateBar();
  }, GREETING_MS);
  if (mark.serviceRestarted === true && !(await waitForService(SERVICE_WAIT_MS))) {
    logLine('обновление: служба не поднялась за ' + SERVICE_WAIT_MS / 1000 + ' с после перезапуска');
    flow.justUpdatedVersion = null;
    flow.error = TEXT.serviceStayedDown;
    renderUpdateBar();
    return;
  }
  if (mark.wasConnected !== true) return;
  if ((await tunnelStateNow()) !== 'disconnected') return;
  await refreshSubscription().catch(() => {});
  if (state.subscription?.active) await connectTunnel();
}

// The development preview's sample of a pending update; installing it is refused outside the program.
export function previewUpdate(version = '0.2.0') {
  const v = String(version);
  state.pendingUpdate = {
    version: v,
    url: 'https://files.example/mirvel-setup-' + v + '.exe',
    sha256: '0'.repeat(64),
    notes: 'Приложение стало быстрее находить живой канал.',
  };
  renderUpdateBar();
}

const button = (label, disabled) => '<button type="button" id="do-update" class="button-outline button-outline--small"'
  + (disabled ? ' disabled' : '') + `>${escapeHtml(label)}</button>`;
const text = (t) => `<span class="update__text">${escapeHtml(t)}</span>`;

function barOf() {
  const update = state.pendingUpdate;
  if (flow.justUpdatedVersion !== null) {
    return {
      cls: 'update update--done',
      html: '<span class="update__spark" aria-hidden="true"></span>' + text('Обновлено до ' + flow.justUpdatedVersion),
    };
  }
  if (hasParts(update) && flow.error === null) {
    if (flow.state === 'ready') {
      return { cls: 'update', html: text('Версия ' + update.version + ' готова — ' + update.notes) + button('Установить', false) };
    }
    if (flow.state !== 'idle') {
      return {
        cls: 'update update--working',
        html: '<span class="update__ring" aria-hidden="true"></span>' + text(WORKING_LABELS[flow.state] + ' ' + update.version + '…'),
      };
    }
  }
  if (!update) return flow.error === null ? { cls: '', html: '' } : { cls: 'update', html: text(flow.error) };
  const words = flow.error ?? 'Есть версия ' + update.version + ' — ' + update.notes;
  return { cls: 'update', html: text(words) + button(CLASSIC_LABELS[flow.state] ?? 'Обновить', flow.state !== 'idle') };
}

export function renderUpdateBar() {
  const bar = document.getElementById('update-bar');
  if (!bar) return;
  const { cls, html } = barOf();
  bar.className = cls;
  bar.innerHTML = html;
  // One line cut with an ellipsis: the whole text stays readable as the tooltip and is what
  // assistive technology reads.
  const words = bar.querySelector('.update__text')?.textContent ?? '';
  if (words === '') {
    for (const name of ['title', 'role', 'aria-label']) bar.removeAttribute(name);
  } else {
    bar.title = words;
    bar.setAttribute('role', 'status');
    bar.setAttribute('aria-label', words);
  }
  bar.querySelector('#do-update')?.addEventListener('click', () => {
    applyUpdate().catch(() => {});
  });
}
