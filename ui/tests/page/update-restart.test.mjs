// The start after an update: the greeting, the wait for a restarted service and the reconnect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered, runClock } from '../harness/page-helpers.mjs';
import { MARK, LIVE, bar, waitBar, runClockUntil, openWithManifest } from '../harness/update-bar.mjs';

const h = useHarness();

const open = (options) => openWithManifest(h, options);

const mark = (over) => JSON.stringify({ version: '0.2.0', wasConnected: true, country: null, serviceRestarted: false, ...over });

test('after an update the page greets for 6 s and rebuilds only a tunnel that did not stay up', async () => {
  // The tunnel stayed up: asked once, nothing rebuilt.
  let { page, backend } = await open({ version: null, storage: { [MARK]: mark() }, before: ({ backend }) => { backend.service = { ...LIVE }; } });
  let shown = await waitBar(page, 'Обновлено до 0.2.0');
  assert.deepEqual([shown.cls, shown.spark, shown.button], ['update update--done', true, null]);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), MARK), null, 'the mark is taken');
  await runClock(page, 5000);
  assert.equal(backend.callsOf('vpn_connect').length, 0);
  assert.equal((await bar(page)).text, 'Обновлено до 0.2.0');
  await runClock(page, 1000);
  assert.deepEqual((await bar(page)).cls, '');

  // The tunnel went down with the desktop program: the subscription is read, then it connects.
  ({ page, backend } = await open({ version: null, storage: { [MARK]: mark() } }));
  await until(() => backend.callsOf('vpn_connect').length === 1, { what: 'the reconnect' });
  const order = h.api.requests().map((r) => r.route).filter((r) => r === 'GET /subscription' || r === 'GET /config');
  assert.deepEqual(order.slice(0, 2), ['GET /subscription', 'GET /config']);

  // Not connected before: greeting only.
  ({ page, backend } = await open({ version: null, storage: { [MARK]: mark({ wasConnected: false }) } }));
  await waitBar(page, 'Обновлено до 0.2.0');
  await runClock(page, 2000);
  assert.equal(backend.callsOf('vpn_connect').length, 0);

  // An unreadable mark is dropped for good.
  ({ page, backend } = await open({ version: null, storage: { [MARK]: '{not json' } }));
  await answered(page);
  assert.equal((await bar(page)).cls, '');
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), MARK), null);
});

test('after a restart of the service the page waits for it, up to 20 s', async () => {
  let { page, backend } = await open({ version: null, storage: { [MARK]: mark({ serviceRestarted: true }) }, before: ({ backend }) => { backend.service = { state: 'service-down' }; } });
  await waitBar(page, 'Обновлено до 0.2.0');
  await runClock(page, 2100, 700);
  assert.equal(backend.callsOf('vpn_connect').length, 0, 'no connect while the service is down');
  backend.service = { state: 'disconnected' };
  await runClockUntil(page, () => backend.callsOf('vpn_connect').length === 1, 'the reconnect once the service is back');

  ({ page, backend } = await open({ version: null, storage: { [MARK]: mark({ serviceRestarted: true }) }, before: ({ backend }) => { backend.service = { state: 'service-down' }; } }));
  await waitBar(page, 'Обновлено до 0.2.0');
  await runClock(page, 19600, 700);
  assert.equal((await bar(page)).cls, '', 'the greeting is over and the wait goes on');
  const failed = 'Служба не поднялась после обновления. Переустановите Mirvel из установщика.';
  await runClockUntil(page, async () => (await bar(page)).text === failed, 'the wait to give up');
  const shown = await bar(page);
  assert.deepEqual([shown.cls, shown.button, shown.spark], ['update', null, false]);
  // The one line is cut at the window's width; the whole instruction is still there to read.
  const reading = await page.evaluate(() => {
    const element = document.getElementById('update-bar');
    const line = element.querySelector('.update__text');
    return { title: element.title, name: element.getAttribute('aria-label'), role: element.getAttribute('role'), cut: line.scrollWidth > line.clientWidth };
  });
  assert.deepEqual(reading, { title: failed, name: failed, role: 'status', cut: true });
  await runClock(page, 2000);
  assert.equal(backend.callsOf('vpn_connect').length, 0);
});
