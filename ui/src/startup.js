// Page start-up: the first view, the started tasks, the window listeners, the close-to-tray
// notice and the four repeating timers.
import { state } from './state.js';
import { inApp, onCloseRequested, hideWindow } from './bridge.js';
import { KEYS, readText } from './storage.js';
import { loadTunnelMode } from './util.js';
import { followSystemProxy, loadChosenCountry, releaseSystemProxy } from './tunnel.js';
import { loadBypassAppsCache } from './bypass-lists.js';
import { onPolledStatus, pollStatus, POLL_MS } from './status.js';
import { watchdogTick, WATCHDOG_MS } from './watchdog.js';
import { refreshSubscription, autoconnectAtStart } from './subscription.js';
import { afterUpdateRestart, checkForUpdate } from './update.js';
import { render } from './redraw.js';
import { installRouter } from './view.js';
import { installPreviewHooks } from './preview.js';
import { startMotionRest } from './motion-rest.js';

export const REFRESH_MS = 300000;
export const UPDATE_RECHECK_MS = 21600000;

function swallowedKey(e) {
  if (e.key === 'F5') return true;
  if ((e.key === 'r' || e.key === 'R') && (e.ctrlKey || e.metaKey)) return true;
  return (e.key === 'ArrowLeft' || e.key === 'ArrowRight') && e.altKey;
}

function onKeyDown(e) {
  if (!swallowedKey(e)) return;
  e.preventDefault();
  e.stopPropagation();
}

function onContextMenu(e) {
  const target = e.target;
  const editable = target instanceof Element && target.closest('input, textarea, [contenteditable="true"]');
  if (!editable) e.preventDefault();
}

function onCloseRequest() {
  if (readText(KEYS.trayNoticeSeen) === '1') {
    hideWindow().catch(() => {});
    return;
  }
  state.trayNoticeOpen = true;
  render();
}

export function startPage() {
  // The program's start-up put back any proxy an earlier run left set, so a proxy-only tunnel
  // found up has no proxy of ours: the withdrawn state, which the poll sets again.
  state.proxyWithdrawn = true;
  state.tunnelMode = loadTunnelMode();
  state.chosenCountry = loadChosenCountry();
  loadBypassAppsCache();

  installRouter();
  startMotionRest();
  render();
  autoconnectAtStart().catch(() => {});
  afterUpdateRestart().catch(() => {});
  checkForUpdate().catch(() => {});
  setInterval(() => {
    if (state.pendingUpdate === null) checkForUpdate().catch(() => {});
  }, UPDATE_RECHECK_MS);

  // The unload cannot wait; when it does not finish, the program repairs the proxy at its next start.
  window.addEventListener('beforeunload', () => {
    releaseSystemProxy().catch(() => {});
  });
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('contextmenu', onContextMenu);
  onCloseRequested(onCloseRequest).catch(() => {});

  onPolledStatus(followSystemProxy);
  setInterval(() => pollStatus().catch(() => {}), POLL_MS);
  setInterval(() => refreshSubscription().catch(() => {}), REFRESH_MS);
  setInterval(() => watchdogTick().catch(() => {}), WATCHDOG_MS);

  pollStatus().catch(() => {});
  refreshSubscription().catch(() => {});

  if (!inApp) installPreviewHooks();
}
