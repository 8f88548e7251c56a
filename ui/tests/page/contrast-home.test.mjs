// Contrast of the texts of the home stage in each of its states.
import { test } from 'node:test';
import { useHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

const h = useHarness();

test('the texts of the home stage in each of its states are readable on their backgrounds', (t) => checkScreens(t, h, [
  'home-signed-out', 'home-idle', 'home-connected', 'home-connecting', 'home-service-down', 'home-expired', 'home-error',
  'home-country-menu', 'home-update', 'home-update-working', 'home-updated',
]));
