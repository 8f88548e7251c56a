// The page's local storage. Every read and write is guarded: a storage that cannot be used gives
// each key's default on reading, and a failed write is dropped.

export const KEYS = Object.freeze({
  mode: 'mirvel.mode', // "proxy" or "tun"; tunnel control
  autoconnect: 'mirvel.autoconnect', // "1", removed when off; settings
  country: 'mirvel.country', // JSON {code, name}, removed for automatic; tunnel control
  bypassApps: 'mirvel.bypass', // JSON array of program file names; bypass lists
  bypassSites: 'mirvel.bypass.sites', // JSON array of site names; bypass lists
  bypassOn: 'mirvel.bypass.on', // "0" = lists off; bypass lists
  bypassOff: 'mirvel.bypass.off', // JSON array of entries switched off; bypass lists
  bypassOnly: 'mirvel.bypass.only', // "1" = only the listed entries; bypass lists
  friendsHelpSeen: 'mirvel.friendsHelpSeen', // "1"; referral tab
  friendsVisited: 'mirvel.friendsVisited', // "1"; home view
  lastExpiry: 'mirvel.lastExpiry', // decimal ms since 1970; celebration triggers
  lastEarnedDays: 'mirvel.lastEarnedDays', // decimal days; celebration triggers
  justUpdated: 'mirvel.justUpdated', // JSON mark, read once and removed at start; update flow
  trayNoticeSeen: 'mirvel.trayNoticeSeen', // "1"; close-to-tray notice
});

const UNREADABLE = Symbol('unreadable');

function storage() {
  return globalThis.localStorage;
}

// The stored text, null when absent, UNREADABLE when the storage fails.
function rawRead(key) {
  try {
    return storage().getItem(key);
  } catch {
    return UNREADABLE;
  }
}

export function readText(key) {
  const value = rawRead(key);
  return value === UNREADABLE ? null : value;
}

export function writeText(key, value) {
  try {
    storage().setItem(key, String(value));
  } catch {
    // a failed write is ignored
  }
}

export function removeKey(key) {
  try {
    storage().removeItem(key);
  } catch {
    // a failed removal is ignored
  }
}

// Only "1" is on.
export function readFlag(key) {
  return readText(key) === '1';
}

export function writeFlag(key, on) {
  writeText(key, on ? '1' : '0');
}

// A value that does not parse counts as absent.
export function readJson(key) {
  const text = readText(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeJson(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeText(key, text);
}

// The bypass lists: a value that is not an array is empty, elements that are not texts are dropped.
export function readTextList(key) {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((item) => typeof item === 'string') : [];
}

// The "seen" flags of the friends tab count as seen when the storage cannot be read, so a broken
// storage never nags, and as not seen when simply absent.
export function readSeen(key) {
  const value = rawRead(key);
  return value === UNREADABLE ? true : value === '1';
}

// "mirvel.bypass.on": only "0" is off.
export function readBypassOn() {
  return readText(KEYS.bypassOn) !== '0';
}

// A positive decimal number, or null for absent, 0 or a non-number.
export function readPositiveNumber(key) {
  const text = readText(key);
  if (text === null || text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

// A decimal number or null.
export function readNumber(key) {
  const text = readText(key);
  if (text === null || text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// Read once and removed, whether it parsed or not.
export function takeJson(key) {
  const value = readJson(key);
  removeKey(key);
  return value;
}
