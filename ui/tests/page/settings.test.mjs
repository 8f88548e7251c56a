// The settings tab on its own: the switches reach their command and key, the version, and the
// hand-started update check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';

const h = useHarness();

async function openTab(options = {}) {
  const opened = await h.open({ path: '/__blank', ...options });
  await opened.page.evaluate(async () => {
    const { renderSettings } = await import('/src/settings.js');
    window.checks = 0;
    window.applied = 0;
    window.checkAnswer = { state: 'fresh' };
    window.pendingUpdate = null;
    window.showSettings = () => {
      document.getElementById('app').innerHTML = '<div id="panel" class="panel" data-tab="settings"></div>';
      renderSettings(document.getElementById('panel'), {
        check: () => {
          window.checks += 1;
          // Answers when the test says so.
          return new Promise((ok, fail) => {
            window.answerCheck = () => (window.checkAnswer === 'fail' ? fail(new Error('x')) : ok(window.checkAnswer));
          });
        },
        apply: () => {
          window.applied += 1;
        },
        pending: () => window.pendingUpdate,
      });
    };
    window.showSettings();
  });
  await opened.page.waitForFunction(() => document.querySelector('.page--settings')?.textContent.includes('версия 0.1.20'));
  return opened;
}

test('the switches reach the autostart command and the autoconnect key', async () => {
  const { page, backend } = await openTab({ storage: { 'mirvel.autoconnect': 'true' } });
  assert.equal(await page.isChecked('#autostart'), false);
  assert.equal(await page.isChecked('#autoconnect'), false, '"true" is not on');
  assert.match(await page.textContent('.page--settings'), /Mirvel для Windows\s*версия 0\.1\.20/);

  await page.click('label[for=autostart]');
  await until(() => backend.callsOf('set_autostart').length === 1, { what: 'set_autostart' });
  assert.deepEqual(backend.callsOf('set_autostart')[0].args, { on: true });
  await page.waitForFunction(() => document.querySelector('#autostart').checked);
  assert.equal(backend.autostart, true);

  backend.refuseNext('set_autostart', 'нет доступа к реестру');
  await page.click('label[for=autostart]');
  await page.waitForSelector('.form__error');
  assert.equal(await page.textContent('.form__error'), 'Не удалось изменить автозапуск', 'a bare refusal is never shown');
  assert.equal(await page.isChecked('#autostart'), true, 'drawn back in its old position');

  await page.click('label[for=autoconnect]');
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.autoconnect')), '1');
  assert.equal(await page.isChecked('#autoconnect'), true);
  await page.click('label[for=autoconnect]');
  assert.equal(await page.evaluate(() => localStorage.getItem('mirvel.autoconnect')), null);
});

test('a failed read of the autostart setting shows its text; texts are escaped', async () => {
  const { page, backend } = await h.open({ path: '/__blank' }).then(async (o) => {
    o.backend.refuseNext('autostart_enabled', 'нет');
    o.backend.on('app_version', () => '<b>1.0</b>', 1);
    await o.page.evaluate(async () => {
      const { renderSettings } = await import('/src/settings.js');
      document.getElementById('app').innerHTML = '<div id="panel" data-tab="settings"></div>';
      renderSettings(document.getElementById('panel'), { check: async () => ({ state: 'fresh' }), apply: () => {}, pending: () => null });
    });
    return o;
  });
  await page.waitForSelector('.form__error');
  assert.equal(await page.textContent('.form__error'), 'Не удалось прочитать настройку автозапуска');
  assert.equal(await page.isChecked('#autostart'), false);
  await page.waitForFunction(() => document.querySelector('.card__row .card__note').textContent === 'версия <b>1.0</b>');
  assert.equal(await page.$('.card__row .card__note b'), null);
  assert.equal(backend.callsOf('autostart_enabled').length, 1);
});

test('the update check: one at a time, and its three results', async () => {
  const { page } = await openTab();
  await page.click('#check-update');
  assert.equal(await page.textContent('#check-update'), 'Проверяем…');
  assert.equal(await page.isDisabled('#check-update'), true);
  await page.$eval('#check-update', (b) => b.click());
  await page.evaluate(() => window.answerCheck());
  await page.waitForSelector('#check-update:not([disabled])');
  assert.equal(await page.evaluate(() => window.checks), 1, 'a second press during a check runs nothing');
  assert.equal(await page.textContent('#panel .card__row:last-child'), 'У вас последняя версия');

  await page.evaluate(() => {
    window.checkAnswer = 'fail';
  });
  await page.click('#check-update');
  await page.evaluate(() => window.answerCheck());
  await page.waitForSelector('#check-update:not([disabled])');
  assert.match(await page.textContent('.page--settings'), /Не удалось проверить — нет связи с сервером/);

  await page.evaluate(() => {
    window.checkAnswer = { state: 'found', version: '0.2.0' };
  });
  await page.click('#check-update');
  await page.evaluate(() => window.answerCheck());
  await page.waitForSelector('#panel #do-update');
  assert.match(await page.textContent('.page--settings'), /Есть версия 0\.2\.0/);
  await page.click('#panel #do-update');
  assert.equal(await page.evaluate(() => window.applied), 1);

  // An update already known shows before any check.
  await page.evaluate(() => {
    window.pendingUpdate = { version: '0.3.0' };
    window.showSettings();
  });
  assert.match(await page.textContent('.page--settings'), /Есть версия 0\.3\.0/);
  assert.equal(await page.evaluate(() => window.checks), 3);
});
