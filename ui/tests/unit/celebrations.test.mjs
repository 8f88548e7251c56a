import { test } from 'node:test';
import assert from 'node:assert/strict';
import { odometerColumns } from '../../src/celebrations.js';

test('counter columns', () => {
  const col = (from, to, turns) => ({ from, to, turns });
  const cases = [
    [5, 370, [col(null, 3, 0), col(null, 7, 1), col(5, 0, 1)]],
    [17, 27, [col(1, 2, 1), col(7, 7, 1)]],
    [0, 14, [col(null, 1, 1), col(0, 4, 1)]],
    [27, 27, [col(2, 2, 0), col(7, 7, 0)]],
    [30, 5, [col(3, 0, 1), col(0, 5, 1)]],
    [5.2, 5.4, [col(5, 5, 1)]],
    [-3, 2, [col(0, 2, 1)]],
    [2.5, 12, [col(null, 1, 1), col(3, 2, 1)]],
    [1234, 1240, [col(1, 1, 0), col(2, 2, 0), col(3, 4, 1), col(4, 0, 1)]],
  ];
  for (const [from, to, columns] of cases) assert.deepEqual(odometerColumns(from, to), columns, `${from} → ${to}`);
});
