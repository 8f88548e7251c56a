// Contrast of the texts of the tabs.
import { test } from 'node:test';
import { useHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

const h = useHarness();

test('the texts of the tabs are readable on their backgrounds', (t) => checkScreens(t, h, [
  'channels', 'apps', 'apps-lists', 'apps-site-error', 'settings',
]));
