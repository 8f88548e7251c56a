// The answers the stand-in gives when nothing else is scripted: enough for every page view.

const DAY_MS = 24 * 60 * 60 * 1000;

// A share link names its channel in the fragment, as the service reports it back in "node".
export function profile(id, name, link, ip = undefined) {
  const entry = { id, name, link: link + '#' + encodeURIComponent(name) };
  if (ip !== undefined) entry.ip = ip;
  return entry;
}

// Where the default profiles' servers are: each on a loopback address of its own. A started
// stand-in puts a small listener of its own at each port (see ApiStandIn.start), so a ping
// measures a real connect and nothing leaves this machine; these ports are only what a stand-in
// that never started names. nl1 has no port, as a link may come without one.
export const PLACEHOLDER_SERVERS = {
  fi1: { address: '127.0.0.2', port: 443 },
  fi2: { address: '127.0.0.3', port: 8443 },
  de1: { address: '127.0.0.4', port: 443 },
  de2: { address: '127.0.0.5', port: 443 },
  nl1: { address: '127.0.0.6', port: null },
};

// The address the API reports for fi-1, which the page puts into its link in place of the host.
export const FI1_IP = '127.0.0.12';

export function defaultState(now = Date.now(), servers = PLACEHOLDER_SERVERS) {
  const at = (name) => servers[name].address + (servers[name].port === null ? '' : ':' + servers[name].port);
  return {
    subscription: { active: true, days_left: 30, expires_at: now + 30 * DAY_MS, plan: 'month1' },
    cabinet: {
      subscription_id: 'S-1001',
      plan_name: '1 месяц',
      active: true,
      expires_at: now + 30 * DAY_MS,
      days_left: 30,
      email: null,
      traffic_30d_gb: 12.5,
      traffic_all_gb: 80.25,
      devices: [
        { id: 'dev-current', model: 'Linux x86_64', owner: true, current: true },
        { id: 'dev-2', model: 'Win32', owner: false, current: false },
      ],
      devices_limit: 5,
      trial_available: false,
    },
    profiles: [
      profile('fi-1', '🇫🇮 VLESS Reality 3 vk', `vless://11111111-2222-3333-4444-555555555555@${at('fi1')}?security=reality&sni=vk.com&type=tcp`, FI1_IP),
      profile('fi-2', '🇫🇮 Hysteria2 LTE 2', `hysteria2://secret@${at('fi2')}?sni=fi2.mirvel.test`),
      profile('de-1', '🇩🇪 VLESS Reality 1', `vless://11111111-2222-3333-4444-666666666666@${at('de1')}?security=reality&sni=ya.ru`),
      profile('de-2', '🇩🇪 Trojan RelayRU', `trojan://pass@${at('de2')}?sni=de2.mirvel.test`),
      profile('nl-1', '🇳🇱 VLESS Reality 2', `vless://11111111-2222-3333-4444-777777777777@${at('nl1')}`),
    ],
    plans: [
      { key: 'month1', title: '1 месяц', days: 30, amountRub: 199, oldRub: null, discountPct: 0, best: false },
      { key: 'month3', title: '3 месяца', days: 90, amountRub: 499, oldRub: 597, discountPct: 16, best: true },
      { key: 'month12', title: '12 месяцев', days: 365, amountRub: 1490, oldRub: 2388, discountPct: 38, best: false },
    ],
    order: { mode: 'pay', payUrl: 'https://pay.example/checkout/o-1', orderId: 'o-1' },
    paidOrders: [],
    referral: {
      code: 'MIRVO-7K2Q',
      share_url: 'https://mirvel.example/r/MIRVO-7K2Q',
      gift_days: 7,
      need_days: 30,
      level: 1,
      levels: [
        { level: 1, name: 'Новичок', from: 0, bonus_days: 7 },
        { level: 2, name: 'Проводник', from: 3, bonus_days: 10 },
        { level: 3, name: 'Маяк', from: 10, bonus_days: 14 },
      ],
      counted: 1,
      earned_days: 7,
      invites: [{ status: 'counted', bonus_days: 7, active_days: 30, need_days: 30 }],
      unseen: { count: 0, days: 0, level_up: false },
    },
    redeem: { status: 'granted', days: 14 },
    emailMode: 'bind',
    confirm: { mode: 'bind', email: 'person@example.org' },
    manifest: {
      latestVersionName: '0.1.20',
      downloadUrl: 'https://mirvel.example/files/mirvel-setup-0.1.20.exe',
      sha256: '0'.repeat(64),
      releaseNotes: '',
    },
  };
}
