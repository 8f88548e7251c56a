// Page-wide state: one value each, shared by the page's parts. Each field's owner is the module
// that writes it; the others only read it.
export const state = {
  // status polling, health and watchdog
  currentStatus: { state: 'disconnected' },
  secondsConnected: 0,
  probeFailures: 0,
  lastRebuildAt: 0,
  previewMode: false,
  // tunnel control
  tunnelBusy: false,
  lastError: null,
  profiles: [],
  tunnelMode: 'tun',
  chosenCountry: null,
  savedProxy: null,
  proxyWithdrawn: false, // the system proxy was given back because the tunnel left "connected"
  countryLatency: new Map(),
  // subscription refresh
  subscription: null,
  // page shell and overlays
  activeTab: 'home',
  trayNoticeOpen: false,
  plansOpen: false,
  signInOpen: false,
  redeemOpen: false,
  subscriptionId: null,
  trialAvailable: null, // null until the cabinet summary has answered
  // home view
  countryMenuOpen: false,
  // referral, update flow, bypass lists
  referral: null,
  pendingUpdate: null,
  bypassAppsCache: [],
};
