// Contrast of the texts of the home stage in each of its states.
import { test, before, after } from 'node:test';
import { startHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.close(); });

test('the texts of the home stage in each of its states are readable on their backgrounds', (t) => checkScreens(t, h, [
  'home-signed-out', 'home-idle', 'home-connected', 'home-connecting', 'home-service-down', 'home-expired', 'home-country-menu', 'home-update',
]));
