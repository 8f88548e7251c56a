// The channels tab: every channel of the profiles by country, direct and relayed, with latency
// badges, one button that measures them and the mark on the channel in use.
import { state } from './state.js';
import { pingNodes } from './bridge.js';
import { countryOf } from './countries.js';
import {
  channelRowOf, channelRowLabel, isRelayChannel, pluralRu, escapeHtml, escapeAttr,
  rememberLatency, cachedLatency, hasLatency, latencyCheck, startLatencyCheck,
} from './util.js';

const CHECK_TIP = 'Измеряет время соединения с портом канала, а не пинг — его на пути часто режут';
const NOTHING_TIP = 'Измерять пока нечего';
const UDP_TIP = 'Канал работает по UDP: он не отвечает на проверку связи, но это не значит, что он не работает';
const CHECK_FAILED = 'Не удалось проверить каналы';

// The drawing late answers may go to; a newer render of the tab replaces it.
let shown = null;

export function channelRows(profiles) {
  return (profiles ?? []).map(channelRowOf).filter((row) => row !== null);
}

// Groups in the order their countries first occur, rows in row order.
export function channelGroups(rows) {
  const groups = new Map();
  for (const row of rows) {
    const country = countryOf(row.name);
    if (!groups.has(country.code)) groups.set(country.code, { code: country.code, name: country.name, direct: [], relayed: [] });
    const group = groups.get(country.code);
    (isRelayChannel(row.name) ? group.relayed : group.direct).push(row);
  }
  return [...groups.values()];
}

export function latencyBadge(row) {
  if (row.udp) return { text: 'по UDP', cls: 'ping ping--udp', title: UDP_TIP };
  if (!row.checked) return { text: '—', cls: 'ping ping--none', title: null };
  if (row.ms === null) return { text: 'нет связи', cls: 'ping ping--bad', title: null };
  let speed = 'slow';
  if (row.ms < 150) speed = 'good';
  else if (row.ms < 400) speed = 'ok';
  return { text: row.ms + ' мс', cls: 'ping ping--' + speed, title: null };
}

export const channelsWord = (n) => pluralRu(n, 'канал', 'канала', 'каналов');

function refreshRows(tab) {
  for (const row of tab.rows) {
    if (row.udp) continue;
    row.ms = cachedLatency(row.address, row.port);
    row.checked = hasLatency(row.address, row.port);
  }
}

function rowMarkup(row) {
  const badge = latencyBadge(row);
  const title = badge.title ? ` title="${escapeAttr(badge.title)}"` : '';
  return `<div class="channel-row" data-channel="${escapeAttr(row.name)}">`
    + `<span class="channel-row__name">${escapeHtml(channelRowLabel(row.name, row.udp))}</span>`
    + '<span class="channel-row__now">сейчас</span>'
    + `<span class="${badge.cls}"${title}>${escapeHtml(badge.text)}</span></div>`;
}

function packMarkup(title, rows) {
  if (rows.length === 0) return '';
  return `<div class="pack__title">${title}</div>` + rows.map(rowMarkup).join('');
}

function groupMarkup(group) {
  const count = group.direct.length + group.relayed.length;
  return '<section class="group"><div class="group__head">'
    + `<span class="group__name">${escapeHtml(group.name)}</span>`
    + `<span class="group__count">${count} ${channelsWord(count)}</span></div>`
    + '<div class="card card--list">' + packMarkup('Напрямую', group.direct) + packMarkup('Через Россию', group.relayed)
    + '</div></section>';
}

function pageMarkup(tab) {
  const measurable = tab.rows.some((row) => !row.udp);
  const disabled = tab.busy || !measurable ? ' disabled' : '';
  const head = '<div class="page__head"><h1 class="page__title">Каналы</h1>'
    + `<button type="button" id="check" class="button-outline button-outline--small" title="${measurable ? CHECK_TIP : NOTHING_TIP}"${disabled}>`
    + (tab.busy ? 'Проверяем…' : 'Проверить') + '</button></div>';
  const error = tab.error ? `<p class="form__error">${escapeHtml(tab.error)}</p>` : '';
  const body = tab.rows.length === 0
    ? '<p class="form__note">Каналы появятся после входа и подключения подписки.</p>'
    : '<div class="countries">' + channelGroups(tab.rows).map(groupMarkup).join('') + '</div>';
  return '<div class="page page--channels">' + head + error + body + '</div>';
}

function draw(panel, tab) {
  panel.innerHTML = pageMarkup(tab);
  panel.querySelector('#check')?.addEventListener('click', () => {
    checkChannels(panel, tab).catch(() => {});
  });
  markLiveChannel();
}

// After a wait only a panel that still shows this drawing of the tab is drawn into; the cache
// keeps the results for the next drawing otherwise.
function drawLater(panel, tab) {
  if (shown === tab && panel.isConnected && panel.dataset.tab === 'channels') draw(panel, tab);
}

export function renderChannels(panel, profiles) {
  const tab = { rows: channelRows(profiles), busy: false, error: null };
  shown = tab;
  const running = latencyCheck.inFlight;
  if (running) {
    tab.busy = true;
    const done = () => {
      refreshRows(tab);
      tab.busy = false;
      drawLater(panel, tab);
    };
    running.then(done, done);
  }
  draw(panel, tab);
}

async function measure(candidates, tab) {
  try {
    const results = await pingNodes(candidates.map((row) => [row.address, row.port]));
    for (const result of Array.isArray(results) ? results : []) {
      if (result && typeof result.address === 'string') rememberLatency(result.address, result.port, result.ms ?? null);
    }
  } catch {
    tab.error = CHECK_FAILED;
  }
}

export async function checkChannels(panel, tab) {
  const candidates = tab.rows.filter((row) => !row.udp);
  if (tab.busy || latencyCheck.inFlight || candidates.length === 0) return;
  tab.busy = true;
  tab.error = null;
  draw(panel, tab);
  await startLatencyCheck(measure(candidates, tab));
  refreshRows(tab);
  tab.busy = false;
  drawLater(panel, tab);
}

// Compared as attribute values, never through a selector built from a name that may hold quotes.
export function markLiveChannel() {
  if (state.activeTab !== 'channels') return;
  const status = state.currentStatus;
  const live = status.state === 'connected' && typeof status.node === 'string' ? status.node : '';
  for (const element of document.querySelectorAll('[data-channel]')) {
    element.classList.toggle('channel-row--live', live !== '' && element.getAttribute('data-channel') === live);
  }
}
