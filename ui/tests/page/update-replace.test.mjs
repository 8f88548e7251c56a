// A newer version found by a later check (the settings tab's) replaces the pending one, and the
// parts fetched for the old one are never installed with the new one's digests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';
import { PARTS, manifest, bar, waitBar, openWithManifest } from '../harness/update-bar.mjs';

const h = useHarness();

const open = (options) => openWithManifest(h, options);

test('a newer version found later replaces the pending one with its own parts, never the old files', async () => {
  const NEWER = { appUrl: 'https://files.example/d-0.2.1.exe', appSha256: 'd'.repeat(64), serviceUrl: 'https://files.example/s-0.2.1.exe', serviceSha256: 'e'.repeat(64) };
  const later = manifest({ latestVersionName: '0.2.1', releaseNotes: 'Ещё быстрее', update: NEWER });
  const checkAgain = async (page) => {
    await page.click('[data-tab="settings"]');
    await page.click('#panel #check-update');
  };

  // Found while the old parts are ready.
  let { page, backend } = await open({ version: manifest({ update: PARTS }) });
  await waitBar(page, 'Версия 0.2.0 готова — Быстрее подключается');
  h.api.state.manifest = later;
  await checkAgain(page);
  await waitBar(page, 'Версия 0.2.1 готова — Ещё быстрее');
  assert.deepEqual(backend.callsOf('download_update_part').slice(2).map((c) => c.args.name), ['mirvel-desktop-0.2.1.exe', 'mirvel-service-0.2.1.exe']);
  await page.click('#update-bar #do-update');
  await until(() => backend.callsOf('install_update').length === 1, { what: 'the install' });
  assert.deepEqual(backend.callsOf('install_update')[0].args, {
    version: '0.2.1', appPath: '/tmp/mirvel-desktop-0.2.1.exe', appSha256: NEWER.appSha256, servicePath: '/tmp/mirvel-service-0.2.1.exe', serviceSha256: NEWER.serviceSha256,
  });

  // Found while the old parts are still on their way: their late answers are dropped.
  const held = [];
  ({ page, backend } = await open({
    version: manifest({ update: PARTS }),
    before: ({ backend }) => held.push(backend.hold('download_update_part'), backend.hold('download_update_part')),
  }));
  await Promise.all(held.map((gate) => gate.called));
  h.api.state.manifest = later;
  await checkAgain(page);
  await waitBar(page, 'Версия 0.2.1 готова — Ещё быстрее');
  for (const gate of held) gate.release();
  await answered(page);
  assert.equal((await bar(page)).text, 'Версия 0.2.1 готова — Ещё быстрее');
  await page.click('#update-bar #do-update');
  await until(() => backend.callsOf('install_update').length === 1, { what: 'the install' });
  assert.equal(backend.callsOf('install_update')[0].args.appPath, '/tmp/mirvel-desktop-0.2.1.exe');
});
