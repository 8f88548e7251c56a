// Installing an update both ways, with scripted answers of the back end: the bar in each state,
// the mark, the quit, and what a failure leaves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';
import { PARTS, manifest, MARK, LIVE, bar, waitBar, openWithManifest } from '../harness/update-bar.mjs';

const h = useHarness();

const open = (options) => openWithManifest(h, options);

test('two parts download at once without a click, then one click installs and quits 700 ms after the mark', async () => {
  let appPart;
  let servicePart;
  const { page, backend } = await open({
    version: manifest({ update: PARTS }),
    storage: { 'mirvel.country': JSON.stringify({ code: 'FI', name: 'Финляндия' }) },
    before: ({ backend }) => {
      backend.service = { ...LIVE };
      appPart = backend.hold('download_update_part');
      servicePart = backend.hold('download_update_part');
    },
  });
  const [appArgs, serviceArgs] = await Promise.all([appPart.called, servicePart.called]);
  assert.deepEqual(appArgs, { url: PARTS.appUrl, sha256: PARTS.appSha256, name: 'mirvel-desktop-0.2.0.exe' });
  assert.deepEqual(serviceArgs, { url: PARTS.serviceUrl, sha256: PARTS.serviceSha256, name: 'mirvel-service-0.2.0.exe' });
  let shown = await waitBar(page, 'Готовлю обновление 0.2.0…');
  assert.deepEqual([shown.cls, shown.ring, shown.button], ['update update--working', true, null]);

  appPart.release();
  await answered(page);
  assert.equal((await bar(page)).text, 'Готовлю обновление 0.2.0…', 'one part is not enough');
  servicePart.release();
  shown = await waitBar(page, 'Версия 0.2.0 готова — Быстрее подключается');
  assert.deepEqual([shown.cls, shown.button.label, shown.button.disabled], ['update', 'Установить', false]);

  const install = backend.hold('install_update');
  await page.click('#update-bar #do-update');
  assert.deepEqual(await install.called, {
    version: '0.2.0',
    appPath: '/tmp/mirvel-desktop-0.2.0.exe',
    appSha256: PARTS.appSha256,
    servicePath: '/tmp/mirvel-service-0.2.0.exe',
    serviceSha256: PARTS.serviceSha256,
  });
  shown = await waitBar(page, 'Ставлю обновление 0.2.0…');
  assert.deepEqual([shown.cls, shown.ring], ['update update--working', true]);
  install.release({ state: 'updating', version: '0.2.0', tunnel_drops: true });
  await waitBar(page, 'Перезапускаюсь 0.2.0…');
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), MARK),
    '{"version":"0.2.0","wasConnected":true,"country":"FI","serviceRestarted":true}');
  await page.clock.runFor(699);
  await answered(page);
  assert.equal(backend.callsOf('quit_app').length, 0);
  await page.clock.runFor(1);
  await until(() => backend.callsOf('quit_app').length === 1, { what: 'quit_app' });
  assert.equal(backend.callsOf('install_update').length, 1);
  assert.equal(backend.callsOf('download_update_part').length, 2);
});

test('a failed two-part install shows why, forgets the parts and the next click fetches them again', async () => {
  const cases = [
    ['a part download refused', (b) => b.refuseNext('download_update_part', 'Сервер ответил 404 Not Found на запрос обновления'), 'Не удалось скачать обновление',
      'обновление: версия 0.2.0 не скачалась - Сервер ответил 404 Not Found на запрос обновления'],
    ['the service already has it', (b) => b.on('install_update', () => ({ state: 'error', code: 'already_current', message: 'Эта версия уже установлена' }), 1), 'Эта версия уже установлена',
      'обновление: версия 0.2.0 не установилась - Эта версия уже установлена'],
    ['the service answers another state', (b) => b.on('install_update', () => ({ state: 'service-down' }), 1), 'Служба не приняла обновление',
      'обновление: версия 0.2.0 не установилась - Служба не приняла обновление'],
    ['the install command refused', (b) => b.refuseNext('install_update', 'служба недоступна'), 'Не удалось обновить',
      'обновление: версия 0.2.0 не установилась - служба недоступна'],
  ];
  // The bar shows the page's own text; app.log keeps the refusal as it came.
  const updateLogs = (b) => b.logs.filter((line) => line.startsWith('обновление:'));
  for (const [what, script, text, logged] of cases) {
    const { page, backend } = await open({ version: manifest({ update: PARTS }), before: ({ backend }) => script(backend) });
    if (what !== 'a part download refused') {
      await waitBar(page, 'Версия 0.2.0 готова — Быстрее подключается');
      await page.click('#update-bar #do-update');
    }
    const shown = await waitBar(page, text);
    assert.deepEqual([shown.cls, shown.button?.label, shown.button?.disabled], ['update', 'Обновить', false], what);
    assert.deepEqual(updateLogs(backend), [logged], what);
    await page.click('#update-bar #do-update');
    await waitBar(page, 'Перезапускаюсь 0.2.0…');
    assert.equal(backend.callsOf('download_update_part').length, 4, what + ': both parts again');
    const installs = backend.callsOf('install_update');
    assert.equal(installs.at(-1).args.appPath, '/tmp/mirvel-desktop-0.2.0.exe', what);
  }
});

test('the classic way downloads and starts the installer on a click, quits at once and leaves no mark', async () => {
  const { page, backend } = await open();
  await waitBar(page, 'Есть версия 0.2.0 — Быстрее подключается');
  const download = backend.hold('download_update');
  await page.click('#update-bar #do-update');
  assert.deepEqual(await download.called, { url: 'https://files.example/mirvel-setup-0.2.0.exe', sha256: 'c'.repeat(64), version: '0.2.0' });
  let shown = await bar(page);
  assert.deepEqual([shown.text, shown.button.label, shown.button.disabled], ['Есть версия 0.2.0 — Быстрее подключается', 'Скачиваем…', true]);
  // A second press while it downloads: clicked in the page, so a redraw of the bar cannot race it.
  await page.evaluate(() => document.querySelector('#update-bar #do-update').click());
  const launch = backend.hold('launch_update');
  download.release();
  assert.deepEqual(await launch.called, { path: '/tmp/mirvel-setup-0.2.0.exe' });
  shown = await bar(page);
  assert.deepEqual([shown.button.label, shown.button.disabled], ['Запускаем…', true]);
  launch.release();
  await until(() => backend.callsOf('quit_app').length === 1, { what: 'quit_app at once' });
  assert.equal(backend.callsOf('download_update').length, 1);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), MARK), null);

  for (const refused of ['download_update', 'launch_update']) {
    const opened = await open();
    await waitBar(opened.page, 'Есть версия 0.2.0 — Быстрее подключается');
    opened.backend.refuseNext(refused, 'Недопустимое имя файла обновления');
    await opened.page.click('#update-bar #do-update');
    shown = await waitBar(opened.page, 'Не удалось обновить');
    assert.deepEqual([shown.button.label, shown.button.disabled], ['Обновить', false], refused);
    assert.deepEqual(opened.backend.logs.filter((line) => line.startsWith('обновление:')),
      ['обновление: установщик версии 0.2.0 не скачался или не запустился - Недопустимое имя файла обновления'], refused);
    assert.equal(opened.backend.callsOf('quit_app').length, 0);
  }
});
