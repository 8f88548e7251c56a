// Status polling and the tunnel's health as the views show it.
import { state } from './state.js';
import { status } from './bridge.js';
import { overlayOpen, refreshInPlace, refreshView } from './redraw.js';

export const POLL_MS = 1000;
export const FAILURE_THRESHOLD = 2;
const WARMING_SECONDS = 75;

export function sameStatus(a, b) {
  if (a.state !== b.state) return false;
  if (a.state === 'connected') return a.node === b.node;
  if (a.state === 'error') return a.code === b.code && a.message === b.message;
  return true;
}

export function applyStatus(next) {
  const same = sameStatus(state.currentStatus, next);
  if (next.state !== 'connected' && state.currentStatus.state === 'connected') state.secondsConnected = 0;
  if (next.state !== 'connected') state.probeFailures = 0;
  state.currentStatus = next;
  if (!same) refreshView();
}

// What the poll does besides showing the status (the system proxy of proxy-only mode follows the
// tunnel); set by the tunnel control at start.
let follow = async () => {};
export function onPolledStatus(fn) {
  follow = fn;
}

// Whether the system proxy still needs the poll while an overlay hides the status: one of ours to
// give back, or one to set again in proxy-only mode.
const proxyFollowed = () => state.savedProxy !== null || (state.proxyWithdrawn !== false && state.tunnelMode === 'proxy');

export async function pollStatus() {
  if (state.tunnelBusy || state.previewMode) return;
  const hidden = overlayOpen();
  if (hidden && !proxyFollowed()) return;
  let answer;
  try {
    answer = await status();
  } catch {
    return;
  }
  if (!answer || typeof answer.state !== 'string') return;
  await follow(answer);
  // Under an overlay only the system proxy follows; the status shows once the overlay is gone.
  if (hidden) return;
  if (answer.state === 'connected' && state.currentStatus.state === 'connected') {
    state.secondsConnected += 1;
    state.currentStatus = answer;
    refreshInPlace();
    return;
  }
  applyStatus(answer);
}

export function healthOf(failures, threshold, seconds) {
  if (failures < threshold) return 'ok';
  return seconds < WARMING_SECONDS ? 'warming' : 'none';
}

// The page's own health, as the views show it.
export const currentHealth = () => healthOf(state.probeFailures, FAILURE_THRESHOLD, state.secondsConnected);
