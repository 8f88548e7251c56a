import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseVersion, isNewerVersion, updateFromManifest, samePartsOf } from '../../src/version.js';

test('version texts read like parseInt per dotted piece', () => {
  const cases = [
    ['0.1.20', [0, 1, 20]],
    [' 1.2 ', [1, 2]],
    ['0.2.0-beta', [0, 2, 0]],
    ['v1.2', [0, 2]],
    ['', [0]],
    ['1.-3.+4', [1, 0, 4]],
    ['1. 7', [1, 7]],
    ['1..x', [1, 0, 0]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseVersion(text), expected, text);
});

test('newer compares place by place with missing places as 0', () => {
  const cases = [
    ['0.1.20', '0.1.3', true],
    ['0.1.3', '0.1.20', false],
    ['1.2', '1.2.0', false],
    ['1.2.0', '1.2', false],
    ['0.2.0-beta', '0.2.0', false],
    ['0.2.0', '0.2.0-beta', false],
    ['1.2.0.1', '1.2', true],
    ['v9.0', '0.1', false],
    ['0.1.21', '0.1.20', true],
    ['2', '1.99.99', true],
  ];
  for (const [a, b, expected] of cases) assert.equal(isNewerVersion(a, b), expected, `${a} > ${b}`);
});

const SHA = 'a'.repeat(64);
const parts = { appUrl: 'https://x/app.exe', appSha256: 'b'.repeat(64), serviceUrl: 'https://x/svc.exe', serviceSha256: 'c'.repeat(64) };
const base = { latestVersionName: '0.2.0', downloadUrl: 'https://x/setup.exe', sha256: SHA, releaseNotes: 'Быстрее' };

test('a manifest offers an update, nothing, or breaks the check, in that precedence', () => {
  const cases = [
    ['newer classic', base, { version: '0.2.0', url: base.downloadUrl, sha256: SHA, notes: 'Быстрее' }],
    ['newer with parts', { ...base, update: parts }, { version: '0.2.0', url: base.downloadUrl, sha256: SHA, notes: 'Быстрее', seamless: parts }],
    ['no notes', { ...base, releaseNotes: undefined }, { version: '0.2.0', url: base.downloadUrl, sha256: SHA, notes: '' }],
    ['update not an object', { ...base, update: 'yes' }, { version: '0.2.0', url: base.downloadUrl, sha256: SHA, notes: 'Быстрее' }],
    ['empty digest', { ...base, sha256: '' }, null],
    ['no digest', { ...base, sha256: undefined }, null],
    ['empty digest wins over a missing version', { sha256: '', downloadUrl: 'x' }, null],
    ['same version', { ...base, latestVersionName: '0.1.20' }, null],
    ['older version', { ...base, latestVersionName: '0.1.3' }, null],
    ['same version wins over a missing link', { ...base, latestVersionName: '0.1.20.0', downloadUrl: undefined }, null],
    ['upper-case .EXE', { ...base, downloadUrl: 'https://x/setup.EXE' }, null],
    ['.msi installer', { ...base, downloadUrl: 'https://x/setup.msi' }, null],
    ['missing version with a digest', { ...base, latestVersionName: undefined }, 'throws'],
    ['missing link on a newer version', { ...base, downloadUrl: undefined }, 'throws'],
    ['a body that is no object', null, 'throws'],
    ['an array', [base], 'throws'],
  ];
  for (const [what, manifest, expected] of cases) {
    if (expected === 'throws') assert.throws(() => updateFromManifest(manifest, '0.1.20'), TypeError, what);
    else assert.deepEqual(updateFromManifest(manifest, '0.1.20'), expected, what);
  }
});

test('parts belong to one version and one pair of digests', () => {
  const a = updateFromManifest({ ...base, update: parts }, '0.1.20');
  assert.equal(samePartsOf(a, updateFromManifest({ ...base, releaseNotes: 'иначе', update: { ...parts } }, '0.1.20')), true);
  assert.equal(samePartsOf(a, updateFromManifest({ ...base, latestVersionName: '0.2.1', update: parts }, '0.1.20')), false);
  assert.equal(samePartsOf(a, updateFromManifest({ ...base, update: { ...parts, serviceSha256: 'd'.repeat(64) } }, '0.1.20')), false);
  assert.equal(samePartsOf(a, updateFromManifest(base, '0.1.20')), false);
});
