// The page's own identity texts against the build's values (handed in by CMake), so a change of
// either side that the other does not follow fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_HOST, APP_IDENTIFIER, PRODUCT_NAME } from '../src/app-info.js';

const build = {
  identifier: process.env.MIRVEL_BUILD_IDENTIFIER,
  product: process.env.MIRVEL_BUILD_PRODUCT_NAME,
  apiHost: process.env.MIRVEL_BUILD_API_HOST,
};

test('the page names itself as the build does', { skip: build.identifier === undefined && 'run by ctest, which hands in the build\'s values' }, () => {
  assert.deepEqual(
    { identifier: APP_IDENTIFIER, product: PRODUCT_NAME, apiHost: API_HOST },
    build,
    'ui/src/app-info.js differs from the CMake project (the API host is the page\'s fallback when its build names none)',
  );
});
