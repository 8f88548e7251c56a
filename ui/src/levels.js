// Where the person stands in the referral levels: the current level, the next one and the way
// between their thresholds (0 to 1).

// A programme without levels reads as one level with nothing to reach, so no view breaks on it.
const ONLY_LEVEL = Object.freeze({ level: 1, name: '', from: 0, bonus_days: 0 });

// Sorted by threshold; levels with equal thresholds keep the server's order.
export function sortedLevels(referral) {
  const levels = Array.isArray(referral?.levels) ? referral.levels.filter((l) => l && typeof l === 'object') : [];
  return levels.map((l, i) => [l, i]).sort((a, b) => (Number(a[0].from) - Number(b[0].from)) || (a[1] - b[1])).map(([l]) => l);
}

export function levelProgress(referral) {
  const levels = sortedLevels(referral);
  if (levels.length === 0) return { current: ONLY_LEVEL, next: null, fraction: 1 };
  const counted = Number(referral?.counted) || 0;
  let index = 0;
  levels.forEach((level, i) => {
    if (Number(level.from) <= counted) index = i;
  });
  const current = levels[index];
  const next = levels[index + 1] ?? null;
  if (!next) return { current, next, fraction: 1 };
  const fraction = (counted - current.from) / (next.from - current.from);
  return { current, next, fraction: Math.min(1, Math.max(0, fraction)) };
}
