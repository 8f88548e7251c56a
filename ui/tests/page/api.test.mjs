// The API client inside the program: its requests travel through the harness's bridge to the API
// stand-in, as they travel through the shell's HTTP facility in the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, until } from '../harness/browser.mjs';
import { answered } from '../harness/page-helpers.mjs';
import { Refusal } from '../harness/fake-backend.mjs';

const h = useHarness();

async function openApi(options = {}) {
  const opened = await h.open({ path: '/__blank', clock: true, ...options });
  await opened.page.evaluate(async () => {
    window.api = await import('/src/api.js');
    // Runs an API call and reports its outcome as plain data.
    window.outcome = async (fn) => {
      try {
        return { ok: true, value: await fn() };
      } catch (err) {
        return { ok: false, name: err?.name, status: err?.status, code: err?.code, message: err?.message ?? err };
      }
    };
  });
  return opened;
}

test('answers and error answers become values or ApiError by their rules', async () => {
  const { page } = await openApi();
  const long = { error: 'server_broke', detail: 'x'.repeat(300) };
  h.api.script('GET /plans', { status: 500, body: long });
  h.api.script('GET /plans', { status: 404, body: '<html>nope</html>', contentType: 'text/html' });
  h.api.script('GET /plans', { status: 200, body: '' });
  h.api.script('GET /plans', { status: 200, body: 'not json', contentType: 'text/plain' });
  h.api.script('GET /plans', { status: 500, body: 'null', contentType: 'application/json' });
  h.api.script('GET /plans', { status: 409, body: { error: 7 } });
  const results = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 6; i++) out.push(await window.outcome(() => window.api.fetchPlans()));
    out.push(await window.outcome(() => window.api.startTrial()));
    out.push(await window.outcome(() => window.api.markReferralSeen()));
    return out;
  });
  const text = JSON.stringify(long);
  assert.deepEqual(results[0], { ok: false, name: 'ApiError', status: 500, code: 'server_broke', message: text.slice(0, 200) });
  assert.deepEqual(results[1], { ok: false, name: 'ApiError', status: 404, code: 'http_404', message: '<html>nope</html>' });
  assert.deepEqual(results[2], { ok: true, value: {} });
  assert.deepEqual(results[3], { ok: true, value: {} });
  assert.equal(results[4].code, 'http_500', 'a null body carries no error text');
  assert.equal(results[5].code, 'http_409', 'a non-text error field is not a code');
  assert.deepEqual(results[6], { ok: true, value: {} }, 'a 204 answer is an empty object, not a failure');
  assert.deepEqual(results[7], { ok: true, value: {} });
});

test('a request the program refuses is "blocked" at once, without the second try', async () => {
  const { page, backend } = await openApi();
  backend.on('shell:http.open', (args) => new Refusal('url not allowed on the configured scope: ' + args.url), 1);
  const refused = await page.evaluate(() => window.outcome(() => window.api.fetchPlans()));
  assert.equal(refused.code, 'blocked');
  assert.equal(refused.status, 0);
  assert.equal(refused.message, 'Запрос заблокирован приложением: url not allowed on the configured scope: https://api.mirvel.one/api/app/plans');
  assert.equal(backend.callsOf('shell:http.open').length, 1);

  // An address outside the API host is refused by the bridge's own scope.
  const outside = await page.evaluate(() => window.outcome(() => window.api.fetchWithRetry('http://api.mirvel.one/api/app/plans')));
  assert.equal(outside.ok, false);
  assert.match(String(outside.message), /not allowed/);
  assert.equal(backend.callsOf('shell:http.open').length, 2);
});

test('a request that got no answer is tried once more after 500 ms; two failures are "offline"', async () => {
  const { page } = await openApi();
  h.api.script('GET /plans', { drop: true });
  const pending = page.evaluate(() => window.outcome(() => window.api.fetchPlans()));
  await until(() => h.api.requests('GET /plans').length === 1, { what: 'the first try' });
  await answered(page);
  await page.clock.runFor(499);
  await answered(page);
  assert.equal(h.api.requests('GET /plans').length, 1, 'no second try before 500 ms');
  await page.clock.runFor(1);
  const answer = await pending;
  assert.equal(answer.ok, true);
  assert.equal(answer.value.length, 3);
  assert.equal(h.api.requests('GET /plans').length, 2);

  h.api.script('GET /plans', { drop: true, times: 2 });
  const failing = page.evaluate(() => window.outcome(() => window.api.fetchPlans()));
  await until(() => h.api.requests('GET /plans').length === 3, { what: 'the first try' });
  await answered(page);
  await page.clock.runFor(500);
  const offline = await failing;
  assert.equal(offline.code, 'offline');
  assert.equal(offline.status, 0);
  assert.match(offline.message, /error sending request/);
  assert.equal(h.api.requests('GET /plans').length, 4);
});

test('an aborted request rejects with an abort error and cancels the transfer', async () => {
  const { page, backend } = await openApi();
  h.api.script('GET /plans', { hang: true });
  const pending = page.evaluate(async () => {
    const controller = new AbortController();
    const done = window.outcome(() => window.api.fetchWithRetry(window.api.API_BASE + '/plans', { signal: controller.signal }));
    window.abortPlans = () => controller.abort();
    return done;
  });
  await until(() => h.api.requests('GET /plans').length === 1, { what: 'the request' });
  await page.evaluate(() => window.abortPlans());
  const outcome = await pending;
  assert.equal(outcome.name, 'AbortError');
  assert.equal(h.api.requests('GET /plans').length, 1, 'an abort is not retried');
  await until(() => backend.callsOf('shell:http.cancel').length === 1, { what: 'the cancel' });
});

test('a device without a token registers first; the token goes to the program, never an e-mail', async () => {
  const { page, backend } = await openApi();
  const sub = await page.evaluate(() => window.outcome(() => window.api.fetchSubscription()));
  assert.equal(sub.ok, true);
  assert.equal(sub.value.plan, 'month1');
  const [register] = h.api.requests('POST /register');
  assert.deepEqual(JSON.parse(register.bodyText), { device_id: 'd'.repeat(64), model: 'Linux x86_64' });
  assert.equal(register.headers.authorization, undefined);
  assert.deepEqual(backend.callsOf('remember_device').map((c) => c.args), [{ token: backend.device.token, email: null }]);
  assert.equal(h.api.requests('GET /subscription')[0].headers.authorization, 'Bearer ' + backend.device.token);

  // A register answer without a token stores nothing.
  backend.device.token = null;
  h.api.script('POST /register', { status: 200, body: {} });
  const none = await page.evaluate(() => window.outcome(() => window.api.fetchCabinet()));
  assert.equal(none.code, 'no_token');
  assert.equal(backend.callsOf('remember_device').length, 1);
  assert.equal(h.api.requests('GET /cabinet').length, 0);
});

test('a refused token is renewed once: one registration, one repetition, a second 401 surfaces', async () => {
  const { page, backend } = await openApi();
  backend.device.token = 'stale-token';
  const first = await page.evaluate(() => window.outcome(() => window.api.fetchConfig()));
  assert.equal(first.ok, true);
  assert.equal(h.api.requests('GET /config').length, 2);
  assert.equal(h.api.requests('POST /register').length, 1);
  assert.deepEqual(backend.callsOf('remember_device').map((c) => c.args.token === null), [true, false]);
  assert.deepEqual(backend.callsOf('remember_device')[0].args, { token: null, email: null });

  h.api.script('GET /referral', { status: 401, body: { error: 'unauthorized' }, times: 2 });
  const second = await page.evaluate(() => window.outcome(() => window.api.fetchReferral()));
  assert.deepEqual([second.status, second.code], [401, 'unauthorized']);
  assert.equal(h.api.requests('GET /referral').length, 2);
  assert.equal(h.api.requests('POST /register').length, 2);

  // A refusal of the token command reaches the caller as its bare text.
  backend.refuseNext('device_token', 'нет переменной APPDATA');
  const refused = await page.evaluate(() => window.outcome(() => window.api.fetchCabinet()));
  assert.deepEqual(refused, { ok: false, name: undefined, status: undefined, code: undefined, message: 'нет переменной APPDATA' });
});

test('headers and bodies of every endpoint', async () => {
  const { page } = await openApi();
  await page.evaluate(async () => {
    const a = window.api;
    await a.fetchPlans();
    await a.fetchSubscription();
    await a.createOrder('month3');
    await a.fetchOrder('o/1 x');
    await a.startTrial();
    await a.redeemCode('MIRVO-1');
    await a.markReferralSeen();
    await a.unlinkDevice('dev-2');
    await a.unlinkDevice();
    await a.sendEmailCode('a@b.example');
    await a.confirmEmailCode('123456');
    await a.fetchVersionManifest();
  });
  const log = h.api.requests();
  const byRoute = (route) => log.filter((r) => r.route === route);
  for (const r of log) {
    if (r.route === 'GET /version') continue;
    assert.equal(r.headers['content-type'], 'application/json', r.route);
    assert.equal(r.headers['x-device-model'], 'Linux x86_64', r.route);
    const open = r.route === 'GET /plans' || r.route === 'POST /register';
    assert.equal(r.headers.authorization === undefined, open, r.route);
  }
  const [manifest] = byRoute('GET /version');
  assert.equal(manifest.headers['content-type'], undefined);
  assert.equal(manifest.headers['x-device-model'], undefined);
  assert.deepEqual(manifest.query, { app: 'one.mirvel.desktop' });
  assert.equal(byRoute('GET /order/:id')[0].path, '/order/o%2F1%20x');
  assert.deepEqual(JSON.parse(byRoute('POST /order')[0].bodyText), { plan: 'month3' });
  assert.equal(byRoute('POST /trial')[0].bodyText, '');
  assert.equal(byRoute('POST /referral/seen')[0].bodyText, '');
  assert.deepEqual(byRoute('POST /devices/unlink').map((r) => JSON.parse(r.bodyText)), [{ device: 'dev-2' }, {}]);
  assert.deepEqual(JSON.parse(byRoute('POST /referral/redeem')[0].bodyText), { code: 'MIRVO-1' });
  assert.deepEqual(JSON.parse(byRoute('POST /email')[0].bodyText), { email: 'a@b.example' });
  assert.deepEqual(JSON.parse(byRoute('POST /email/confirm')[0].bodyText), { code: '123456' });
});

test('the version manifest: error statuses and unreadable bodies', async () => {
  const { page } = await openApi();
  h.api.script('GET /version', { status: 503, body: { error: 'down' } });
  h.api.script('GET /version', { status: 200, body: '{oops', contentType: 'application/json' });
  const [down, broken] = await page.evaluate(async () => [
    await window.outcome(() => window.api.fetchVersionManifest()),
    await window.outcome(() => window.api.fetchVersionManifest()),
  ]);
  assert.deepEqual(down, { ok: false, name: 'ApiError', status: 503, code: 'http_error', message: 'версия: 503' });
  assert.equal(broken.name, 'SyntaxError');
});

test('the device model drops line breaks before it is cut to 64 characters', async () => {
  const platform = 'Win\r\n32 ' + 'x'.repeat(70);
  const { page } = await openApi({
    setup: ({ page }) => page.addInitScript((p) => Object.defineProperty(Navigator.prototype, 'platform', { get: () => p }), platform),
  });
  const model = await page.evaluate(() => window.api.deviceModel());
  assert.equal(model, ('Win32 ' + 'x'.repeat(70)).slice(0, 64));
  const empty = await openApi({
    setup: ({ page }) => page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'platform', { get: () => '' })),
  });
  assert.equal(await empty.page.evaluate(() => window.api.deviceModel()), 'Windows');
});
