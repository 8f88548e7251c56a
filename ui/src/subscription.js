// The subscription refresh (one at a time) and the automatic connect at start.
import { state } from './state.js';
import { deviceToken } from './bridge.js';
import { fetchSubscription, fetchConfig } from './api.js';
import { KEYS, readFlag } from './storage.js';
import { readLastExpiry, loadReferral, checkSubscriptionExtended } from './triggers.js';
import { measureCountryLatency, toggleTunnel } from './tunnel.js';
import { refreshView } from './redraw.js';

let running = null;

export function refreshSubscription() {
  if (running) return running;
  running = refreshOnce().finally(() => {
    running = null;
  });
  return running;
}

async function refreshOnce() {
  const token = await deviceToken();
  // Not registered yet: registration waits for the first request that needs it.
  if (token === null || token === undefined || token === '') return;
  try {
    const lastExpiry = readLastExpiry();
    state.subscription = await fetchSubscription();
    if (state.subscription?.active) await loadReferral();
    else state.referral = null;
    checkSubscriptionExtended(lastExpiry, state.subscription);
    if (state.subscription?.active && state.profiles.length === 0) {
      const config = await fetchConfig();
      if (config && Array.isArray(config.profiles)) {
        state.profiles = config.profiles;
        measureCountryLatency().catch(() => {});
      }
    }
  } catch {
    // a failed refresh keeps the old values until the next run
  }
  refreshView();
}

export async function autoconnectAtStart() {
  if (!readFlag(KEYS.autoconnect)) return;
  await refreshSubscription();
  if (state.subscription?.active && state.currentStatus.state === 'disconnected') {
    toggleTunnel().catch(() => {});
  }
}
