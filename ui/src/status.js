// Status polling, the tunnel's health and the watchdog that rebuilds a tunnel carrying no data.
import { state } from './state.js';
import { status, logLine } from './bridge.js';
import { API_BASE, fetchFn } from './api.js';
import { connectTunnel } from './tunnel.js';
import { refreshView, overlayOpen } from './view.js';
import { updateHomeInPlace } from './home.js';
import { markLiveChannel } from './channels.js';

export const POLL_MS = 1000;
export const WATCHDOG_MS = 15000;
export const PROBE_TIMEOUT_MS = 8000;
export const FAILURE_THRESHOLD = 2;
const WARMING_SECONDS = 75;
const REBUILD_FAILURES = 4;
const REBUILD_SPACING_MS = 300000;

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

export async function pollStatus() {
  if (state.tunnelBusy || overlayOpen() || state.previewMode) return;
  let answer;
  try {
    answer = await status();
  } catch {
    return;
  }
  if (!answer || typeof answer.state !== 'string') return;
  if (answer.state === 'connected' && state.currentStatus.state === 'connected') {
    state.secondsConnected += 1;
    state.currentStatus = answer;
    updateHomeInPlace();
    markLiveChannel();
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

export async function probeConnectivity(timeout = PROBE_TIMEOUT_MS) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  try {
    const response = await fetchFn(API_BASE + '/plans', { cache: 'no-store', signal: controller.signal });
    // Only the status counts; the body is let go so the program can release the answer.
    response.body?.cancel().catch(() => {});
    return response.status >= 200 && response.status <= 299;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

export function shouldRebuild(failures, threshold, seconds, sinceLast) {
  if (failures < REBUILD_FAILURES) return false;
  if (healthOf(failures, threshold, seconds) !== 'none') return false;
  return sinceLast >= REBUILD_SPACING_MS;
}

export async function watchdogTick() {
  if (state.currentStatus.state !== 'connected') {
    state.probeFailures = 0;
    return;
  }
  const ok = await probeConnectivity();
  const previous = state.probeFailures;
  state.probeFailures = ok ? 0 : previous + 1;
  if ((previous < FAILURE_THRESHOLD) !== (state.probeFailures < FAILURE_THRESHOLD)) {
    logLine(ok ? 'данные снова ходят' : 'данные не ходят: неудач подряд ' + state.probeFailures);
    refreshView();
  }
  if (ok || state.tunnelBusy || state.currentStatus.state !== 'connected') return;
  if (!shouldRebuild(state.probeFailures, FAILURE_THRESHOLD, state.secondsConnected, Date.now() - state.lastRebuildAt)) return;
  state.lastRebuildAt = Date.now();
  logLine('данные не ходят ' + state.probeFailures + ' проверок подряд - пересобираю туннель на других каналах');
  state.probeFailures = 0;
  state.secondsConnected = 0;
  await connectTunnel(true);
}
