// Hooks for the development preview in a plain browser: each puts a screen up with sample data
// from the console. Installed only outside the program.
import { state } from './state.js';
import { measureCountryLatency } from './tunnel.js';
import { render } from './redraw.js';
import { accountPreviewHooks, sampleReferral } from './account-preview.js';
import { previewUpdate } from './update.js';

const DAY_MS = 24 * 60 * 60 * 1000;

const SAMPLE_STATUSES = {
  disconnected: { state: 'disconnected' },
  connecting: { state: 'connecting' },
  connected: { state: 'connected', node: '🇫🇮 VLESS Reality 3 vk', proxy_port: null },
  'service-down': { state: 'service-down' },
  error: { state: 'error', code: 'core_start_failed', message: 'Сервер не отвечает' },
  'no-net': { state: 'connected', node: 'Автовыбор', proxy_port: null },
};

function sampleProfile(name, i) {
  const host = name.includes('🇩🇪') ? 'de' + (i + 1) + '.example.net' : 'fi' + (i + 1) + '.example.net';
  const link = name.includes('Hysteria2')
    ? `hysteria2://sample@${host}:8443?sni=${host}#p${i + 1}`
    : `vless://00000000-0000-4000-8000-00000000000${i % 10}@${host}:443?security=reality&sni=${host}#p${i + 1}`;
  return { id: 'p' + (i + 1), name, link };
}

export const previewHooks = {
  mirvelPreview(name) {
    state.previewMode = true;
    state.currentStatus = { ...(SAMPLE_STATUSES[name] ?? SAMPLE_STATUSES.disconnected) };
    state.secondsConnected = 725;
    state.probeFailures = name === 'no-net' ? 2 : 0;
    render();
  },
  mirvelSub(days) {
    state.previewMode = true;
    state.subscription = days === null || days === undefined
      ? null
      : { active: days > 0, plan: 'month1', expires_at: Date.now() + days * DAY_MS, days_left: days };
    render();
  },
  mirvelProfiles(names) {
    state.previewMode = true;
    state.profiles = (names ?? []).map(sampleProfile);
    render();
    measureCountryLatency().catch(() => {});
  },
  mirvelCorner(counted = 1, unseen = 0) {
    state.previewMode = true;
    if (!state.subscription?.active) state.subscription = { active: true, plan: 'month1', expires_at: Date.now() + 30 * DAY_MS, days_left: 30 };
    state.referral = sampleReferral(counted, unseen);
    state.activeTab = 'home';
    render();
  },
  mirvelUpdate(version = '0.2.0') {
    previewUpdate(version);
  },
  mirvelTray() {
    state.trayNoticeOpen = true;
    render();
  },
};

export function installPreviewHooks() {
  Object.assign(window, previewHooks, accountPreviewHooks);
}
