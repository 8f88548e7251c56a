// When the page celebrates: a friend used the person's code, the subscription was extended, a
// friend's code was accepted here. Each change is celebrated once.
import { state } from './state.js';
import { fetchReferral, markReferralSeen } from './api.js';
import { celebrate } from './celebrations.js';
import { KEYS, readNumber, readPositiveNumber, writeText } from './storage.js';
import { daysWord, giftPicture, levelPicture, mascotPictures } from './util.js';
import { refreshView } from './redraw.js';

const DAY_MS = 86400000;

// lastCelebratedCount: the referral's "counted" at the last referral celebration.
// suppressNextExtension: the next extension check only stores (after a trial or a friend's code).
export const triggers = { lastCelebratedCount: -1, suppressNextExtension: false };

export function readLastExpiry() {
  return readPositiveNumber(KEYS.lastExpiry);
}

// Days the referral programme added since the last check.
export function earnedDelta(previous, current, unseenDays) {
  if (previous === null || current === null) return unseenDays;
  return Math.max(0, current - previous);
}

// Measured from the old expiry, or from now when that lies in the past; referral days are not
// counted twice.
export function gainedDays(previousExpiry, expiresAt, now, previousEarned, currentEarned, unseenDays) {
  return Math.round((expiresAt - Math.max(previousExpiry, now)) / DAY_MS)
    - earnedDelta(previousEarned, currentEarned, unseenDays);
}

export async function loadReferral() {
  try {
    state.referral = await fetchReferral();
  } catch {
    return;
  }
  checkReferralReward();
}

export function checkReferralReward() {
  const referral = state.referral;
  const count = Number(referral?.unseen?.count) || 0;
  if (!referral || count === 0 || !state.subscription?.active) return;
  if (triggers.lastCelebratedCount === referral.counted) return;
  triggers.lastCelebratedCount = referral.counted;

  const levels = Array.isArray(referral.levels) ? referral.levels : [];
  const levelUp = referral.unseen.level_up;
  const newLevel = levelUp !== null && levelUp !== undefined ? levels.find((l) => l.level === levelUp) ?? null : null;
  const days = Number(referral.unseen.days) || 0;
  const daysText = '+' + days + ' ' + daysWord(days);
  const who = count === 1 ? 'Кто-то использовал ваш код и теперь с Mirvel' : 'Ваш код использовали: ' + count;
  const left = Number(state.subscription.days_left) || 0;
  celebrate({
    image: levelPicture(newLevel ? newLevel.level : referral.level),
    title: newLevel ? 'Новый уровень: ' + newLevel.name : daysText,
    text: newLevel ? daysText + '. ' + who : who,
    from: Math.max(0, left - days),
    to: left,
    button: 'Отлично',
    onClose: () => {
      markReferralSeen().catch(() => {});
      if (state.referral) state.referral = { ...state.referral, unseen: { count: 0, days: 0, level_up: null } };
      refreshView();
    },
  });
}

export function checkSubscriptionExtended(previousExpiry, subscription) {
  const expiresAt = Number(subscription?.expires_at) || 0;
  if (expiresAt) writeText(KEYS.lastExpiry, String(expiresAt));
  const previousEarned = readNumber(KEYS.lastEarnedDays);
  const referral = state.referral;
  const currentEarned = referral && Number.isFinite(Number(referral.earned_days)) ? Number(referral.earned_days) : null;
  if (currentEarned !== null) writeText(KEYS.lastEarnedDays, String(currentEarned));
  if (triggers.suppressNextExtension) {
    triggers.suppressNextExtension = false;
    return;
  }
  if (previousExpiry === null || !subscription?.active || !expiresAt) return;
  const gained = gainedDays(previousExpiry, expiresAt, Date.now(), previousEarned, currentEarned, Number(referral?.unseen?.days) || 0);
  if (gained < 1) return;
  const left = Number(subscription.days_left) || 0;
  celebrate({
    image: mascotPictures.key,
    title: 'Подписка продлена',
    text: '+' + gained + ' ' + daysWord(gained) + ' к вашей подписке',
    from: Math.max(0, left - gained),
    to: left,
    button: 'Готово',
  });
}

// The redeem flow refreshes the subscription itself; the suppressed extension is the one it brings.
export function celebrateCodeAccepted(days) {
  triggers.suppressNextExtension = true;
  celebrate({
    image: giftPicture,
    title: 'Код принят',
    text: 'Подарок друга активирован — пользуйтесь Mirvel',
    from: 0,
    to: days,
    button: 'Отлично',
  });
}
