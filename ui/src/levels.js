// Where the person stands in the referral levels: the current level, the next one and the way
// between their thresholds (0 to 1).
export function levelProgress(referral) {
  const levels = [...(referral?.levels ?? [])].sort((a, b) => a.from - b.from);
  const counted = Number(referral?.counted) || 0;
  let index = 0;
  levels.forEach((level, i) => {
    if (level.from <= counted) index = i;
  });
  const current = levels[index] ?? null;
  const next = levels[index + 1] ?? null;
  if (!current || !next) return { current, next, fraction: 1 };
  const fraction = (counted - current.from) / (next.from - current.from);
  return { current, next, fraction: Math.min(1, Math.max(0, fraction)) };
}
