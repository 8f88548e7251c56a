import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accessCases, httpAllowed, openerAllowed } from '../harness/scope.mjs';

test("the harness's bridge applies the shared table of admitted and refused addresses", () => {
  const host = 'api.mirvel.test';
  for (const c of accessCases(host)) {
    const allowed = c.facility === 'http' ? httpAllowed(c.url, host) : openerAllowed(c.url);
    assert.equal(allowed, c.allowed, `${c.facility} ${c.url}`);
  }
});
