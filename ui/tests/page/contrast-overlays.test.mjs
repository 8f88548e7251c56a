// Contrast of the texts of the overlays and the close-to-tray notice.
import { test } from 'node:test';
import { useHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

const h = useHarness();

test('the texts of the overlays and the close-to-tray notice are readable on their backgrounds', (t) => checkScreens(t, h, [
  'plans', 'plans-waiting', 'redeem', 'redeem-error', 'celebration', 'tray-notice',
]));
