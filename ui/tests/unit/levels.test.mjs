import { test } from 'node:test';
import assert from 'node:assert/strict';
import { levelProgress, sortedLevels } from '../../src/levels.js';
import { subLine } from '../../src/friends.js';

const LEVELS = [
  { level: 1, name: 'Новичок', from: 0, bonus_days: 10 },
  { level: 2, name: 'Проводник', from: 3, bonus_days: 12 },
  { level: 3, name: 'Маяк', from: 10, bonus_days: 15 },
];

test('level, next level and the way between them', () => {
  const shuffled = [LEVELS[2], LEVELS[0], LEVELS[1]];
  const cases = [
    // [levels, counted, current level, next level, fraction, line]
    [LEVELS, 1, 1, 2, 1 / 3, '1 из 3 друзей до уровня «Проводник» · +10 дней за друга'],
    [LEVELS, 3, 2, 3, 0, '0 из 7 друзей до уровня «Маяк» · +12 дней за друга'],
    [LEVELS, 9, 2, 3, 6 / 7, '6 из 7 друзей до уровня «Маяк» · +12 дней за друга'],
    [LEVELS, 12, 3, null, 1, 'Высший уровень · +15 дней за каждого друга'],
    [shuffled, 1, 1, 2, 1 / 3, '1 из 3 друзей до уровня «Проводник» · +10 дней за друга'],
    [shuffled, 10, 3, null, 1, 'Высший уровень · +15 дней за каждого друга'],
    // no level applies yet: the first, and the way is clamped at 0
    [[{ level: 1, name: 'A', from: 2, bonus_days: 1 }, { level: 2, name: 'B', from: 5, bonus_days: 2 }], 0, 1, 2, 0, '-2 из 3 друзей до уровня «B» · +1 день за друга'],
  ];
  for (const [levels, counted, current, next, fraction, line] of cases) {
    const p = levelProgress({ levels, counted });
    assert.equal(p.current.level, current, `counted ${counted}`);
    assert.equal(p.next?.level ?? null, next);
    assert.ok(Math.abs(p.fraction - fraction) < 1e-9, `fraction ${p.fraction}`);
    assert.equal(subLine(p, counted), line);
  }
  assert.deepEqual(LEVELS.map((l) => l.level), [1, 2, 3], 'the server list is not reordered');
});

test('equal thresholds keep the server order; the last one reached is current', () => {
  const levels = [{ level: 7, from: 3 }, { level: 5, from: 0 }, { level: 8, from: 3 }];
  assert.deepEqual(sortedLevels({ levels }).map((l) => l.level), [5, 7, 8]);
  assert.equal(levelProgress({ levels, counted: 4 }).current.level, 8);
});

test('a programme without levels is one level with nothing to reach', () => {
  for (const referral of [{ levels: [], counted: 4 }, { counted: 2 }, { levels: null }, null, undefined]) {
    const p = levelProgress(referral);
    assert.equal(p.next, null);
    assert.equal(p.fraction, 1);
    assert.equal(p.current.from, 0);
    assert.equal(subLine(p, 4), 'Высший уровень · +0 дней за каждого друга');
  }
});
