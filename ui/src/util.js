// Small pieces several views share: plural forms, mode texts, channel labels, pictures, the
// latency cache.
import { countryOf } from './countries.js';
import { KEYS, readText, writeText } from './storage.js';

export function pluralRu(n, one, few, many) {
  const rest = Math.abs(n) % 100;
  if (rest >= 11 && rest <= 14) return many;
  const last = rest % 10;
  if (last === 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

export const daysWord = (n) => pluralRu(n, 'день', 'дня', 'дней');

// Two-digit day and month and a four-digit year, points between.
export function formatRuDate(ms) {
  return new Date(ms).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
}

export const modeNames = Object.freeze({ tun: 'Весь трафик', proxy: 'Системный прокси' });
export const modeBadges = Object.freeze({ tun: 'бета' });
export const modeDescriptions = Object.freeze({
  tun: 'Через VPN идёт всё, включая игры. Режим дорабатывается: если интернета нет — выберите «Системный прокси»',
  proxy: 'Через VPN идёт всё, что спрашивает настройки системы. Уже запущенные программы подхватят их после перезапуска',
});

export function loadTunnelMode() {
  return readText(KEYS.mode) === 'proxy' ? 'proxy' : 'tun';
}

export function saveTunnelMode(mode) {
  writeText(KEYS.mode, mode === 'proxy' ? 'proxy' : 'tun');
}

export const RELAY_MARK = 'RelayRU';

export function isRelayChannel(name) {
  return String(name).includes(RELAY_MARK);
}

export function realityNumber(name) {
  const match = /Reality\s+(\d+)/.exec(String(name));
  return match ? Number(match[1]) : null;
}

function withNumber(label, name) {
  const n = realityNumber(name);
  return n === null ? label : label + ' ' + n;
}

function udpLabel(name, lte2, lte1, wifi) {
  if (name.includes('LTE 2')) return lte2;
  if (name.includes('LTE')) return lte1;
  return wifi;
}

export function channelRowLabel(name, udp) {
  name = String(name);
  return udp ? udpLabel(name, 'Мобильный 2', 'Мобильный 1', 'Wi-Fi') : withNumber('Прямое', name);
}

export function channelLineLabel(name, hysteria) {
  name = String(name);
  if (isRelayChannel(name)) {
    return hysteria ? udpLabel(name, 'Резерв LTE-2', 'Резерв LTE-1', 'Резерв Wi-Fi') : withNumber('Резерв прямого', name);
  }
  return hysteria ? udpLabel(name, 'Прямой LTE-2', 'Прямой LTE-1', 'Прямой Wi-Fi') : withNumber('Прямой', name);
}

export function listCountries(names) {
  const seen = new Set();
  const countries = [];
  for (const name of names) {
    const country = countryOf(name);
    if (country.code === '' || seen.has(country.code)) continue;
    seen.add(country.code);
    countries.push(country);
  }
  return countries;
}

export function sixDigitCode(text) {
  if (text === null || text === undefined) return null;
  const trimmed = String(text).trim();
  return /^\d{6}$/.test(trimmed) ? trimmed : null;
}

// A paste whose text `find` recognises is taken over and its find handed to `take`; any other
// paste is left to the browser (and the field's own limits).
export function takeOverPaste(field, find, take) {
  field.addEventListener('paste', (event) => {
    const found = find(event.clipboardData?.getData('text/plain') ?? '');
    if (found === null) return;
    event.preventDefault();
    take(found);
  });
}

const pictures = {
  mascot: new URL('./assets/mirvo-mascot.png', import.meta.url).href,
  wave: new URL('./assets/mirvo-wave.png', import.meta.url).href,
  portal: new URL('./assets/mirvo-portal.png', import.meta.url).href,
  key: new URL('./assets/mirvo-key.png', import.meta.url).href,
  sleep: new URL('./assets/mirvo-sleep.png', import.meta.url).href,
};

export const mascotPicture = pictures.mascot;
export const mascotPictures = Object.freeze({
  wave: pictures.wave,
  sleep: pictures.sleep,
  key: pictures.key,
  portal: pictures.portal,
});
export const giftPicture = pictures.key;

export function mascotMark(name) {
  return `<img class="mirvo-mark" src="${mascotPictures[name]}" alt="" aria-hidden="true">`;
}

export function levelPicture(level) {
  if (level >= 3) return pictures.mascot;
  if (level === 2) return pictures.portal;
  return pictures.wave;
}

// host:port -> whole ms, or null for a target found unreachable. Never cleared.
export const latencyCache = new Map();
const latencyKey = (host, port) => host + ':' + Number(port);

export function rememberLatency(host, port, ms) {
  latencyCache.set(latencyKey(host, port), ms ?? null);
}

export function cachedLatency(host, port) {
  const value = latencyCache.get(latencyKey(host, port));
  return value === undefined ? null : value;
}

export function hasLatency(host, port) {
  return latencyCache.has(latencyKey(host, port));
}

// The channels tab's check while it runs; cleared only by the check that set it.
export const latencyCheck = { inFlight: null };

export function startLatencyCheck(promise) {
  latencyCheck.inFlight = promise;
  const clear = () => {
    if (latencyCheck.inFlight === promise) latencyCheck.inFlight = null;
  };
  promise.then(clear, clear);
  return promise;
}

export function channelRowOf(profile) {
  let url;
  try {
    url = new URL(profile.link);
  } catch {
    return null;
  }
  const port = Number(url.port);
  if (!url.hostname || !url.port || port === 0) return null;
  return {
    name: profile.name,
    address: url.hostname,
    port,
    udp: url.protocol.startsWith('hysteria'),
    ms: cachedLatency(url.hostname, port),
    checked: hasLatency(url.hostname, port),
  };
}

// Element content: &, < and >; attribute values also the double quote.
export function escapeHtml(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function escapeAttr(text) {
  return escapeHtml(text).replace(/"/g, '&quot;');
}

// A refusal as the log shows it: a command refuses with a bare text, the page fails with an error.
export function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// A copy button's own answer: "✓ Скопировано" or "Не вышло" in place of its label for a moment,
// then "Скопировать" again; `onFail` runs when the clipboard refused.
const COPY_FEEDBACK_MS = 1600;
const copyTimers = new WeakMap();

export function copyWithFeedback(button, text, onFail = () => {}) {
  const show = (label, cls) => {
    button.classList.remove('copy-flash--ok', 'copy-flash--fail');
    void button.offsetWidth; // restart the animation on every click
    button.innerHTML = `<span class="button-grad__label">${label}</span>`;
    if (cls) button.classList.add(cls);
  };
  const written = navigator.clipboard?.writeText
    ? Promise.resolve().then(() => navigator.clipboard.writeText(text))
    : Promise.reject(new Error('no clipboard'));
  return written.then(() => show('✓ Скопировано', 'copy-flash--ok'), () => {
    onFail();
    show('Не вышло', 'copy-flash--fail');
  }).then(() => {
    clearTimeout(copyTimers.get(button));
    copyTimers.set(button, setTimeout(() => show('Скопировать', null), COPY_FEEDBACK_MS));
  });
}
