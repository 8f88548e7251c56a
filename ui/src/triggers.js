// Celebration triggers (placeholder): the referral data is loaded, nothing is celebrated yet.
import { state } from './state.js';
import { fetchReferral } from './api.js';
import { refreshView } from './view.js';

export const triggers = { suppressNextExtension: false };

export function readLastExpiry() {
  return null;
}

export async function loadReferral() {
  try {
    state.referral = await fetchReferral();
  } catch {
    // the old value stays until the next run
  }
}

export function checkSubscriptionExtended(lastExpiry, subscription) {
  void lastExpiry;
  void subscription;
  triggers.suppressNextExtension = false;
}

export async function celebrateCodeAccepted(days) {
  void days;
  refreshView();
}

export function checkReferralReward() {}
