// Contrast of the texts of the sign-in overlay's steps.
import { test } from 'node:test';
import { useHarness } from '../harness/browser.mjs';
import { checkScreens } from '../contrast.mjs';

const h = useHarness();

test('the texts of both sign-in steps are readable on their backgrounds', (t) => checkScreens(t, h, [
  'sign-in', 'sign-in-error', 'sign-in-code', 'sign-in-link',
]));
