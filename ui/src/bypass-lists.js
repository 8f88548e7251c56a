// The bypass lists as stored: programs, sites, the entries switched off one by one, the master
// switch and the only-the-list mode; the site normaliser; and what a connect request carries.
import { state } from './state.js';
import { KEYS, readJson, writeJson, readBypassOn, readFlag, writeFlag, readTextList } from './storage.js';

// The one example domain of the site field's placeholder, its refusal text and its note.
export const EXAMPLE_SITE = 'gosuslugi.ru';

function readList(key) {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((item) => typeof item === 'string' && item !== '') : [];
}

export const readBypassApps = () => readList(KEYS.bypassApps);
export const readBypassSites = () => readList(KEYS.bypassSites);
export const writeBypassApps = (list) => writeJson(KEYS.bypassApps, list);
export const writeBypassSites = (list) => writeJson(KEYS.bypassSites, list);

// Empty texts stay in the set; the order of addition is kept when it is written back.
export const switchedOffEntries = () => new Set(readTextList(KEYS.bypassOff));
const writeSwitchedOff = (set) => writeJson(KEYS.bypassOff, [...set]);

export const bypassOn = () => readBypassOn();
export const setBypassOn = (on) => writeFlag(KEYS.bypassOn, on);
export const bypassOnly = () => readFlag(KEYS.bypassOnly);

export function loadBypassAppsCache() {
  state.bypassAppsCache = readBypassApps();
}

// The program list comes from the cache, which only start-up and a change in the tab refresh.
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

// With every entry switched off or removed, the only-the-list mode would send nothing through
// the tunnel; it then counts as off.
export function onlyListedInEffect() {
  return bypassOn() && bypassOnly() && (activeBypassApps().length > 0 || activeBypassSites().length > 0);
}

// A typed text or a pasted link to a bare lower-case host, or "" when it is no site name.
export function normalizeSiteInput(text) {
  let s = String(text ?? '').trim().toLowerCase();
  const scheme = s.lastIndexOf('://');
  if (scheme >= 0) s = s.slice(scheme + 3);
  s = s.split('/')[0].split('?')[0];
  s = s.slice(s.lastIndexOf('@') + 1);
  s = s.split(':')[0];
  s = s.replace(/^\.+|\.+$/g, '');
  if (s === '' || !s.includes('.') || /\s/u.test(s)) return '';
  return s;
}

export function appFileName(path) {
  const s = String(path ?? '');
  return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1).trim().toLowerCase();
}

export function appDisplayName(name) {
  const bare = String(name ?? '').replace(/\.exe$/i, '');
  return bare.charAt(0).toUpperCase() + bare.slice(1);
}

// Plain ordering by UTF-16 code units, as Array.prototype.sort gives it.
function withEntry(list, entry) {
  if (entry === '' || list.includes(entry)) return null;
  return [...list, entry].sort();
}

// Each answers whether the stored lists changed.
export function addBypassApp(pathOrName) {
  const next = withEntry(readBypassApps(), appFileName(pathOrName));
  if (!next) return false;
  writeBypassApps(next);
  return true;
}

export function addBypassSite(host) {
  const next = withEntry(readBypassSites(), host);
  if (!next) return false;
  writeBypassSites(next);
  return true;
}

// An entry added again later starts switched on.
function forget(entry) {
  const off = switchedOffEntries();
  if (off.delete(entry)) writeSwitchedOff(off);
}

export function removeBypassApp(entry) {
  writeBypassApps(readBypassApps().filter((item) => item !== entry));
  forget(entry);
}

export function removeBypassSite(entry) {
  writeBypassSites(readBypassSites().filter((item) => item !== entry));
  forget(entry);
}

export function switchBypassEntry(entry, on) {
  const off = switchedOffEntries();
  if (on) off.delete(entry);
  else off.add(entry);
  writeSwitchedOff(off);
}

export function setBypassOnly(only) {
  if (bypassOnly() === only) return false;
  writeFlag(KEYS.bypassOnly, only);
  return true;
}
