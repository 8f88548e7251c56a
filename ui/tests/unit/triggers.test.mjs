import { test } from 'node:test';
import assert from 'node:assert/strict';
import { earnedDelta, gainedDays } from '../../src/triggers.js';

const DAY = 86400000;

test('days gained by an extension', () => {
  const now = 1_800_000_000_000;
  const cases = [
    // [previous expiry, new expiry, previous earned, current earned, unseen days, gained]
    [now + 5 * DAY, now + 35 * DAY, null, null, 0, 30],
    [now + 5 * DAY, now + 5.4 * DAY, null, null, 0, 0],
    [now + 5 * DAY, now + 5.5 * DAY, null, null, 0, 1],
    [now + 5 * DAY, now + 6.49 * DAY, null, null, 0, 1],
    // run out ten days ago and renewed for 30: measured from now, not from the old expiry
    [now - 10 * DAY, now + 30 * DAY, null, null, 0, 30],
    // a referral reward of 10 days explains the whole move
    [now + 5 * DAY, now + 15 * DAY, 20, 30, 10, 0],
    // no earned days known before: the unseen days are subtracted instead
    [now + 5 * DAY, now + 15 * DAY, null, 30, 10, 0],
    [now + 5 * DAY, now + 45 * DAY, null, 30, 10, 30],
    // earned days that went down count as none
    [now + 5 * DAY, now + 35 * DAY, 30, 20, 0, 30],
    [now + 5 * DAY, now + 35 * DAY, 20, 27, 7, 23],
    // an expiry that moved back
    [now + 5 * DAY, now + 2 * DAY, null, null, 0, -3],
  ];
  for (const [prev, next, prevEarned, earned, unseen, gained] of cases) {
    assert.equal(gainedDays(prev, next, now, prevEarned, earned, unseen), gained, JSON.stringify([prev - now, next - now, prevEarned, earned, unseen]));
  }
});

test('earned days since the last check', () => {
  assert.equal(earnedDelta(null, 10, 4), 4);
  assert.equal(earnedDelta(10, null, 4), 4);
  assert.equal(earnedDelta(0, 10, 4), 10);
  assert.equal(earnedDelta(10, 10, 4), 0);
  assert.equal(earnedDelta(12, 10, 4), 0);
});
