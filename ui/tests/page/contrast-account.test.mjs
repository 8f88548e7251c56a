// Contrast of the texts of the cabinet and friends tabs.
import { test } from 'node:test';
import { useHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

const h = useHarness();

test('the texts of the cabinet and the friends tab are readable on their backgrounds', (t) => checkScreens(t, h, [
  'cabinet', 'cabinet-offline', 'cabinet-unlink', 'friends', 'friends-help',
]));
