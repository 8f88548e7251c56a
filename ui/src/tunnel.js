// Tunnel control: connect over latency-ordered profiles, disconnect, country and mode changes, the
// system proxy of proxy-only mode.
import { state } from './state.js';
import { connect, disconnect, setSystemProxy, restoreSystemProxy, pingNodes, logLine } from './bridge.js';
import { ApiError, fetchConfig } from './api.js';
import { countryOf } from './countries.js';
import { KEYS, readJson, removeKey, writeJson } from './storage.js';
import { activeBypassApps, activeBypassSites, loadBypassAppsCache, onlyListedInEffect, bypassOn } from './bypass-lists.js';
import { applyStatus } from './status.js';
import { render, renderUnlessOverlay, refreshView } from './redraw.js';

const ERROR_TEXTS = {
  no_subscription: 'Нет активной подписки',
  offline: 'Нет связи с сервером',
  blocked: 'Приложение заблокировало запрос — это ошибка в самом Mirvel',
  config_unavailable: 'Сервер не отдал каналы, попробуйте ещё раз',
  empty_subscription: 'В подписке нет ни одного канала',
};
const CONNECT_FAILED = 'Не удалось подключиться';
const SNI_PARAMS = ['sni', 'serverName', 'peer', 'host'];

// The stored country, or null; a value of the wrong shape counts as none.
export function loadChosenCountry() {
  const value = readJson(KEYS.country);
  if (!value || typeof value !== 'object' || typeof value.code !== 'string' || value.code === '') return null;
  return { code: value.code, name: typeof value.name === 'string' && value.name !== '' ? value.name : value.code };
}

export function connectErrorText(failure) {
  if (failure instanceof ApiError) return ERROR_TEXTS[failure.code] ?? CONNECT_FAILED;
  if (failure instanceof Error) return failure.message;
  return CONNECT_FAILED;
}

// A probe target for a profile's link: [host, port], or null when the link is not probed.
function probeTarget(link) {
  let url;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  const port = Number(url.port);
  if (!url.hostname || !port || url.protocol.startsWith('hysteria')) return null;
  return [url.hostname, port];
}

// Stable: measured by ascending ms, then unmeasured, then unreachable.
export function sortByLatency(items) {
  const rank = (item) => (typeof item.ms === 'number' ? 0 : item.ms === null ? 2 : 1);
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => {
      const ra = rank(a.item);
      const rb = rank(b.item);
      if (ra !== rb) return ra - rb;
      if (ra === 0 && a.item.ms !== b.item.ms) return a.item.ms - b.item.ms;
      return a.index - b.index;
    })
    .map(({ item }) => item);
}

export async function orderProfiles(list) {
  const targets = [];
  const targetOf = new Map();
  for (const profile of list) {
    const target = probeTarget(profile.link);
    if (!target) continue;
    targetOf.set(profile.id, targets.length);
    targets.push(target);
  }
  if (targets.length === 0) return list;
  let results;
  try {
    results = await pingNodes(targets);
  } catch {
    return list;
  }
  // A target whose probe ended abnormally is left out of the answer, so results are paired with
  // targets by address and port, not by position.
  const byTarget = new Map();
  for (const result of Array.isArray(results) ? results : []) {
    if (result && !byTarget.has(result.address + ':' + result.port)) byTarget.set(result.address + ':' + result.port, result);
  }
  const measured = list.map((profile) => {
    const item = { profile };
    if (targetOf.has(profile.id)) {
      const [host, port] = targets[targetOf.get(profile.id)];
      const result = byTarget.get(host + ':' + port);
      if (result) item.ms = typeof result.ms === 'number' ? result.ms : null;
    }
    return item;
  });
  return sortByLatency(measured).map((item) => item.profile);
}

export function substituteIp(link, ip) {
  if (ip === undefined || ip === null || ip === '') return link;
  let url;
  try {
    url = new URL(link);
  } catch {
    return link;
  }
  if (!url.hostname || url.hostname === ip) return link;
  const named = SNI_PARAMS.some((name) => (url.searchParams.get(name) ?? '').trim() !== '');
  if (!named) return link;
  url.hostname = ip;
  return url.href;
}

export async function releaseSystemProxy() {
  if (state.savedProxy === null) return;
  const saved = state.savedProxy;
  state.savedProxy = null;
  try {
    await restoreSystemProxy(saved);
  } catch {
    // the settings are not kept for another try
  }
}

// The system proxy while the poll follows the tunnel: a Windows proxy that points at a port the
// proxy core no longer holds would hand the person's traffic to whoever takes that port next, so
// it is given back as soon as the tunnel is no longer connected, and set again (the program checks
// the port's owner then) once the service reports it connected in proxy-only mode again.
let proxyFollowing = false;
let refusalLogged = false;

export async function followSystemProxy(answer) {
  if (proxyFollowing || state.tunnelBusy) return;
  proxyFollowing = true;
  try {
    if (answer.state !== 'connected') {
      if (state.savedProxy === null) return;
      logLine('прокси Windows: туннель не подключён (' + answer.state + ') - возвращаю прежние настройки');
      state.proxyWithdrawn = true;
      refusalLogged = false;
      await releaseSystemProxy();
      return;
    }
    if (!state.proxyWithdrawn || state.savedProxy !== null || !answer.proxy_port || state.tunnelMode !== 'proxy') return;
    try {
      state.savedProxy = await setSystemProxy(answer.proxy_port);
      state.proxyWithdrawn = false;
      logLine('прокси Windows: туннель снова подключён - прокси включён снова');
    } catch (err) {
      // Asked again at the next poll while the tunnel stays connected; logged once.
      if (!refusalLogged) logLine('прокси Windows не включился снова: ' + (err instanceof Error ? err.message : String(err)));
      refusalLogged = true;
    }
  } finally {
    proxyFollowing = false;
  }
}

function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

export async function connectTunnel(reuseProfiles = false) {
  if (state.tunnelBusy) return;
  state.tunnelBusy = true;
  state.lastError = null;
  state.proxyWithdrawn = false;
  renderUnlessOverlay();
  logLine('подключение: режим ' + state.tunnelMode + ', страна ' + (state.chosenCountry ? state.chosenCountry.name : 'авто'));
  try {
    if (!(reuseProfiles && state.profiles.length > 0)) {
      const config = await fetchConfig();
      if (!config || !Array.isArray(config.profiles)) {
        throw new ApiError(200, 'config_unavailable', 'в ответе нет списка каналов');
      }
      state.profiles = config.profiles;
    }
    logLine('подписка получена: каналов ' + state.profiles.length);

    const chosen = state.chosenCountry;
    const candidates = chosen ? state.profiles.filter((p) => countryOf(p.name).code === chosen.code) : state.profiles;
    if (candidates.length === 0) {
      logLine('нет каналов для выбранной страны (всего ' + state.profiles.length + ')');
      state.lastError = chosen ? 'Нет каналов для страны «' + chosen.name + '»' : ERROR_TEXTS.config_unavailable;
      applyStatus({ state: 'disconnected' });
      return;
    }
    const ordered = await orderProfiles(candidates);
    const subscription = ordered.map((p) => substituteIp(p.link, p.ip)).join('\n');

    const only = onlyListedInEffect();
    const apps = activeBypassApps();
    const sites = activeBypassSites();
    logLine('подключение: каналов по порядку ' + ordered.length + ', ' + (only ? 'ТОЛЬКО список' : 'мимо туннеля') + ': программ ' + apps.length + ', сайтов ' + sites.length);

    // A connect replaces the running core, whose port is free until the new one holds it: the
    // person's traffic must not be pointed at it meanwhile. Set again below, with the owner check.
    await releaseSystemProxy();
    const reply = await connect(
      subscription,
      state.chosenCountry ? state.chosenCountry.name : '',
      state.tunnelMode === 'proxy',
      apps,
      sites,
      only,
    );
    logLine('служба ответила: ' + reply.state + (reply.state === 'error' ? ' (' + (reply.code ?? '?') + ')' : ''));

    if (reply.state === 'connected' && reply.proxy_port) {
      try {
        state.savedProxy = await setSystemProxy(reply.proxy_port);
      } catch (err) {
        logLine('прокси Windows не включился: ' + (err instanceof Error ? err.message : 'неизвестно'));
        state.lastError = err instanceof Error ? err.message : 'Не удалось включить прокси Windows';
      }
    } else {
      await releaseSystemProxy();
    }
    applyStatus(reply);
  } catch (failure) {
    logLine('подключение сорвалось: ' + failureText(failure));
    state.lastError = connectErrorText(failure);
    applyStatus({ state: 'disconnected' });
  } finally {
    state.tunnelBusy = false;
    renderUnlessOverlay();
  }
}

export async function toggleTunnel() {
  if (state.tunnelBusy) return;
  if (state.currentStatus.state !== 'connected') {
    await connectTunnel(false);
    return;
  }
  state.tunnelBusy = true;
  state.lastError = null;
  state.proxyWithdrawn = false;
  renderUnlessOverlay();
  try {
    // Before the disconnect: from then on the core's port is anyone's to take.
    await releaseSystemProxy();
    applyStatus(await disconnect());
  } finally {
    state.tunnelBusy = false;
    renderUnlessOverlay();
  }
}

export async function reconnectTunnel() {
  await toggleTunnel();
  await connectTunnel(false);
}

export async function chooseCountry(country) {
  const same = (country?.code ?? null) === (state.chosenCountry?.code ?? null);
  state.chosenCountry = country ?? null;
  if (country) writeJson(KEYS.country, { code: country.code, name: country.name });
  else removeKey(KEYS.country);
  state.countryMenuOpen = false;
  const live = state.currentStatus.state === 'connected' || state.currentStatus.state === 'connecting';
  if (same || !live) {
    render();
    return;
  }
  await connectTunnel(false);
}

export function onBypassChanged() {
  loadBypassAppsCache();
  const only = onlyListedInEffect();
  logLine('список обхода: включён=' + (bypassOn() ? 'true' : 'false') + ', режим=' + (only ? 'только список' : 'всё кроме списка') + ', программ ' + activeBypassApps().length + ', сайтов ' + activeBypassSites().length);
  const live = state.currentStatus.state === 'connected' || state.currentStatus.state === 'connecting';
  if (state.tunnelMode === 'tun' && live) reconnectTunnel().catch(() => {});
}

export async function measureCountryLatency() {
  const targets = [];
  const codeOf = new Map();
  for (const profile of state.profiles) {
    const target = probeTarget(profile.link);
    if (!target) continue;
    targets.push(target);
    codeOf.set(target[0] + ':' + target[1], countryOf(profile.name).code);
  }
  if (targets.length === 0) return;
  let results;
  try {
    results = await pingNodes(targets);
  } catch {
    return;
  }
  const latency = new Map();
  for (const result of Array.isArray(results) ? results : []) {
    const code = codeOf.get(result.address + ':' + result.port);
    if (!code) continue;
    if (result.ms === null || result.ms === undefined) {
      if (!latency.has(code)) latency.set(code, null);
    } else if (!latency.has(code) || latency.get(code) === null) {
      latency.set(code, result.ms);
    } else {
      latency.set(code, Math.min(latency.get(code), result.ms));
    }
  }
  state.countryLatency = latency;
  refreshView();
}
