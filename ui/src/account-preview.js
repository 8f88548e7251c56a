// Development preview of the account screens in a plain browser: each hook puts one screen up
// with sample data from the console.
import { state } from './state.js';
import { cabinetMarkup } from './cabinet.js';
import { celebrate } from './celebrations.js';
import { render } from './redraw.js';
import { fillRing } from './friends.js';
import { loginMarkup, newLoginState } from './signin.js';
import { newPlansState, plansMarkup } from './plans.js';
import { cleanTyped, newRedeemState, redeemMarkup, updateCells } from './redeem.js';
import { settingsMarkup } from './settings.js';
import { daysWord, levelPicture, mascotPictures } from './util.js';

const DAY_MS = 24 * 60 * 60 * 1000;

const SAMPLE_PLANS = [
  { key: 'month1', title: '1 месяц', days: 30, amountRub: 199, oldRub: null, discountPct: null, best: false },
  { key: 'month3', title: '3 месяца', days: 90, amountRub: 499, oldRub: 597, discountPct: 16, best: true },
  { key: 'month12', title: '12 месяцев', days: 365, amountRub: 1490, oldRub: 2388, discountPct: 38, best: false },
];

const sampleCabinet = () => ({
  subscription_id: 'S-1001',
  plan_name: '3 месяца',
  active: true,
  expires_at: Date.now() + 64 * DAY_MS,
  days_left: 64,
  email: 'person@example.ru',
  traffic_30d_gb: 12.4,
  traffic_all_gb: 86.2,
  devices: [
    { id: 'dev-1', model: 'Windows 11 · этот ПК', owner: true, current: true },
    { id: 'dev-2', model: 'Ноутбук', owner: false, current: false },
  ],
  devices_limit: 3,
  trial_available: false,
});

// Also the home corner's sample (its preview asks for unseen rewards too).
export const sampleReferral = (counted, unseen = 0) => ({
  code: 'MIRVO-7K2Q',
  share_url: 'https://mirvel.example/r/MIRVO-7K2Q',
  gift_days: 7,
  need_days: 30,
  level: counted >= 10 ? 3 : counted >= 3 ? 2 : 1,
  levels: [
    { level: 1, name: 'Новичок', from: 0, bonus_days: 7 },
    { level: 2, name: 'Проводник', from: 3, bonus_days: 10 },
    { level: 3, name: 'Маяк', from: 10, bonus_days: 14 },
  ],
  counted,
  earned_days: counted * 7,
  invites: [
    { status: 'counted', bonus_days: 7, active_days: 30, need_days: 30 },
    { status: 'pending', bonus_days: 0, active_days: 12, need_days: 30 },
  ],
  unseen: { count: unseen, days: unseen * 7, level_up: null },
});

// The hooks that draw straight into the root keep the status poll and the redraws away.
function drawStraight(markup) {
  state.signInOpen = true;
  const app = document.getElementById('app');
  app.innerHTML = markup;
  return app;
}

export const accountPreviewHooks = {
  mirvelCodeStep(mode = 'bind', error = null) {
    drawStraight(loginMarkup({ ...newLoginState(), step: 'code', email: 'person@example.ru', mode, error }));
  },
  mirvelPlans() {
    drawStraight(plansMarkup({ ...newPlansState(), plans: SAMPLE_PLANS }));
  },
  mirvelWaiting(error = null) {
    drawStraight(plansMarkup({ ...newPlansState(), waitingFor: 'preview', error }));
  },
  mirvelCabinet() {
    drawStraight(cabinetMarkup({ data: sampleCabinet(), busy: false, error: null, confirm: null }));
  },
  mirvelUnlink() {
    const data = sampleCabinet();
    drawStraight(cabinetMarkup({ data, busy: false, error: null, confirm: data.devices[1] }));
  },
  mirvelRedeem(typed = '7K', error = null) {
    const code = cleanTyped(typed);
    updateCells(drawStraight(redeemMarkup({ ...newRedeemState(), code, error })), code);
  },
  mirvelSettings(autostart = true, autoconnect = false) {
    drawStraight(settingsMarkup({ autostart, autoconnect, version: '0.1.0', error: null, checking: false, checked: null }));
  },
  mirvelFriends(counted = 1, helpOpen = false) {
    state.previewMode = true;
    if (!state.subscription?.active) state.subscription = { active: true, plan: 'month1', expires_at: Date.now() + 30 * DAY_MS, days_left: 30 };
    state.referral = sampleReferral(counted);
    state.signInOpen = false;
    state.activeTab = 'friends';
    render();
    const panel = document.getElementById('panel');
    // The open state survives the tab's later draws.
    if (helpOpen) panel.querySelector('#friends-help')?.click();
    fillRing(panel, false);
  },
  mirvelReward(from = 17, to = 27, newLevel = false) {
    const days = Math.max(0, to - from);
    const daysText = '+' + days + ' ' + daysWord(days);
    celebrate({
      image: levelPicture(newLevel ? 2 : 1),
      title: newLevel ? 'Новый уровень: Проводник' : daysText,
      text: newLevel ? daysText + '. Кто-то использовал ваш код и теперь с Mirvel' : 'Кто-то использовал ваш код и теперь с Mirvel',
      from,
      to,
      button: 'Отлично',
    });
  },
  mirvelExtended(from = 5, to = 370) {
    const gained = Math.max(0, to - from);
    celebrate({
      image: mascotPictures.key,
      title: 'Подписка продлена',
      text: '+' + gained + ' ' + daysWord(gained) + ' к вашей подписке',
      from,
      to,
      button: 'Готово',
    });
  },
};
