// The update check as the page shows it: which manifests offer an update, a failing check and the
// preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered, stillAfter } from '../harness/page-helpers.mjs';
import { manifest, bar, waitBar, openWithManifest } from '../harness/update-bar.mjs';

const h = useHarness();

const open = (options) => openWithManifest(h, options);
const checked = (backend) => until(() => h.api.requests('GET /version').length === 1 && backend.callsOf('app_version').length === 1, { what: 'the update check' });

test('only a newer manifest with a digest and an .exe installer shows an update', async () => {
  const cases = [
    ['newer, classic', manifest(), { cls: 'update', text: 'Есть версия 0.2.0 — Быстрее подключается', button: 'Обновить' }],
    ['empty digest', manifest({ sha256: '' }), null],
    ['installer in upper case', manifest({ downloadUrl: 'https://files.example/SETUP.EXE' }), null],
    ['an .msi installer', manifest({ downloadUrl: 'https://files.example/setup.msi' }), null],
    ['the same version', manifest({ latestVersionName: '0.1.20.0' }), null],
    ['an older version', manifest({ latestVersionName: '0.1.3' }), null],
    ['no version name with a digest', manifest({ latestVersionName: undefined }), null],
  ];
  for (const [what, version, expected] of cases) {
    const { page, backend } = await open({ version });
    await checked(backend);
    const shown = expected === null ? await answered(page).then(() => bar(page)) : await waitBar(page, expected.text);
    if (expected === null) {
      assert.deepEqual([shown.cls, shown.text, shown.button], ['', '', null], what);
    } else {
      assert.deepEqual([shown.cls, shown.text, shown.button?.label, shown.button?.disabled], [expected.cls, expected.text, expected.button, false], what);
      assert.deepEqual([shown.button.type, shown.button.cls], ['button', 'button-outline button-outline--small']);
    }
    assert.equal(backend.callsOf('download_update_part').length, 0, what);
  }
  const [request] = h.api.requests('GET /version');
  assert.deepEqual(request.query, { app: 'one.mirvel.desktop' });
  assert.equal(request.headers.authorization, undefined, 'the manifest goes without the device token');
  assert.equal(request.headers['x-device-model'], undefined);
});

test('a failing check or the browser preview shows nothing', async () => {
  for (const answer of [{ status: 500, body: { error: 'oops' } }, { status: 200, body: '<html>', contentType: 'text/html' }, { drop: true }]) {
    const { page, backend } = await open({ before: ({ api }) => api.script('GET /version', answer) });
    await checked(backend);
    await answered(page);
    assert.deepEqual((await bar(page)).cls, '', JSON.stringify(answer));
  }
  const { page } = await open({ inApp: false });
  // Without the bridge there is no answer to wait for: the bound of the absence check.
  await stillAfter(300);
  assert.equal(h.api.requests('GET /version').length, 0);
  assert.equal((await bar(page)).text, '');

  // The preview's sample update cannot be installed there.
  await page.evaluate(() => window.mirvelUpdate());
  await waitBar(page, 'Есть версия 0.2.0 — Приложение стало быстрее находить живой канал.');
  await page.click('#update-bar #do-update');
  const shown = await waitBar(page, 'Обновление ставится только из приложения');
  assert.deepEqual([shown.button.label, shown.button.disabled], ['Обновить', false]);
});
