// The watchdog: a small request through the tunnel every 15 s, and the rebuild of a tunnel that
// carries no data.
import { state } from './state.js';
import { logLine } from './bridge.js';
import { API_BASE, fetchFn } from './api.js';
import { refreshView } from './redraw.js';
import { FAILURE_THRESHOLD, healthOf } from './status.js';
import { connectTunnel } from './tunnel.js';

export const WATCHDOG_MS = 15000;
export const PROBE_TIMEOUT_MS = 8000;
const REBUILD_FAILURES = 4;
const REBUILD_SPACING_MS = 300000;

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
