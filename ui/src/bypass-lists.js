// The bypass lists as stored, and what a connect request carries of them.
import { state } from './state.js';
import { KEYS, readJson, readBypassOn, readFlag } from './storage.js';

function readList(key) {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((item) => typeof item === 'string' && item !== '') : [];
}

// Entries switched off one by one; empty texts stay in the set.
export function switchedOffEntries() {
  const value = readJson(KEYS.bypassOff);
  return new Set(Array.isArray(value) ? value.filter((item) => typeof item === 'string') : []);
}

export const readBypassApps = () => readList(KEYS.bypassApps);
export const readBypassSites = () => readList(KEYS.bypassSites);
export const bypassOn = () => readBypassOn();
export const bypassOnly = () => readFlag(KEYS.bypassOnly);

export function loadBypassAppsCache() {
  state.bypassAppsCache = readBypassApps();
}

export function activeBypassApps() {
  if (!bypassOn()) return [];
  const off = switchedOffEntries();
  return state.bypassAppsCache.filter((entry) => !off.has(entry));
}

export function activeBypassSites() {
  if (!bypassOn()) return [];
  const off = switchedOffEntries();
  return readBypassSites().filter((entry) => !off.has(entry));
}

export function onlyListedInEffect() {
  return bypassOn() && bypassOnly() && (activeBypassApps().length > 0 || activeBypassSites().length > 0);
}
