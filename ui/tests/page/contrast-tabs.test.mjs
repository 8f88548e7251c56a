// Contrast of the texts of the tabs.
import { test, before, after } from 'node:test';
import { startHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.close(); });

test('the texts of the tabs are readable on their backgrounds', (t) => checkScreens(t, h, [
  'channels', 'apps', 'cabinet', 'settings', 'friends',
]));
