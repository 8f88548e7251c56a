// Contrast of the texts of the overlays and the close-to-tray notice.
import { test, before, after } from 'node:test';
import { startHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.close(); });

test('the texts of the overlays and the close-to-tray notice are readable on their backgrounds', (t) => checkScreens(t, h, [
  'sign-in', 'sign-in-code', 'plans', 'plans-waiting', 'redeem', 'celebration', 'tray-notice',
]));
