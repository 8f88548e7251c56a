// The API stand-in itself: HTTPS with a throw-away CA, the control road for other processes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { makeThrowawayCa } from '../api-stand-in/ca.mjs';
import { startApiStandIn } from '../api-stand-in/server.mjs';

function get(url, { ca, servername } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { ca, servername }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
  });
}

test('HTTPS with a certificate from a throw-away CA, trusted only with that CA', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'mirvel-ca-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const made = makeThrowawayCa(dir, 'api.mirvel.test');
  const standIn = await startApiStandIn({ tls: { cert: made.cert, key: made.key } });
  t.after(() => standIn.close());
  const ok = await get(standIn.origin + '/api/app/plans', { ca: made.ca, servername: 'api.mirvel.test' });
  assert.equal(ok.status, 200);
  assert.equal(JSON.parse(ok.text).length, 3);
  await assert.rejects(get(standIn.origin + '/api/app/plans'), /self-signed|unable to verify|certificate/);
  await assert.rejects(get(standIn.origin + '/api/app/plans', { ca: made.ca, servername: 'other.test' }), /altnames|Hostname/);
});

test('the command-line stand-in prints its port and takes scripts over its control road', async (t) => {
  const cli = fileURLToPath(new URL('../api-stand-in/cli.mjs', import.meta.url));
  const child = spawn(process.execPath, [cli], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  const { origin } = JSON.parse(line);
  const post = (op, body) => fetch(origin + '/__stand-in' + op, { method: 'POST', body: JSON.stringify(body) });
  await post('/script', { route: 'GET /config', status: 500, body: { error: 'config_unavailable' } });
  const scripted = await fetch(origin + '/api/app/config');
  assert.equal(scripted.status, 500);
  assert.deepEqual(await scripted.json(), { error: 'config_unavailable' });
  const unauthorised = await fetch(origin + '/api/app/config');
  assert.equal(unauthorised.status, 401);
  const missing = await fetch(origin + '/api/app/nothing-here');
  assert.equal(missing.status, 404);
  assert.match(missing.headers.get('content-type'), /text\/html/);
  const log = await (await fetch(origin + '/__stand-in/requests')).json();
  assert.deepEqual(log.map((r) => r.route), ['GET /config', 'GET /config', 'GET /nothing-here']);
  child.stdin.end();
  await once(child, 'exit');
});

test('with an account, the device has no subscription until that account\'s code is confirmed', async (t) => {
  const standIn = await startApiStandIn({ account: { email: 'demo@mirvel.test', code: '246810' } });
  t.after(() => standIn.close());
  let token = standIn.issueToken();
  const call = (method, path, body) => fetch(standIn.origin + '/api/app' + path, {
    method,
    headers: { authorization: 'Bearer ' + token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal((await (await call('GET', '/subscription')).json()).active, false);
  const wrong = await call('POST', '/email/confirm', { code: '000000' });
  assert.equal(wrong.status, 400);
  assert.equal((await (await call('GET', '/subscription')).json()).active, false);
  const right = await call('POST', '/email/confirm', { code: '246810' });
  assert.deepEqual(await right.json(), { mode: 'bind', email: 'demo@mirvel.test' });
  assert.equal((await (await call('GET', '/subscription')).json()).active, true);
  assert.equal((await (await call('GET', '/cabinet')).json()).email, 'demo@mirvel.test');
  standIn.reset();
  token = standIn.issueToken();
  assert.equal((await (await call('GET', '/subscription')).json()).active, false, 'a reset starts the account over');
});

test('named files are served whole outside the API, unknown names and lost files are 404', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'mirvel-files-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const bytes = Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0xff, 0x0a, 0x0d]);
  writeFileSync(join(dir, 'app'), bytes);
  const cli = fileURLToPath(new URL('../api-stand-in/cli.mjs', import.meta.url));
  const child = spawn(process.execPath, [cli, '--file', 'mirvel-desktop=' + join(dir, 'app'),
    '--file', 'gone=' + join(dir, 'missing')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  const { origin } = JSON.parse(line);
  const served = await fetch(origin + '/files/mirvel-desktop');
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'application/octet-stream');
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), bytes);
  for (const path of ['/files/gone', '/files/other', '/api/app/files/mirvel-desktop']) {
    assert.equal((await fetch(origin + path)).status, 404, path);
  }
  const log = await (await fetch(origin + '/__stand-in/requests')).json();
  assert.equal(log[0].route, 'GET /files/mirvel-desktop');
  child.stdin.end();
  await once(child, 'exit');
});

test('a file argument without a name is refused', async () => {
  const cli = fileURLToPath(new URL('../api-stand-in/cli.mjs', import.meta.url));
  const child = spawn(process.execPath, [cli, '--file', '=/tmp/x'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const [code] = await once(child, 'exit');
  assert.equal(code, 2);
});

test('the default servers are loopback listeners of the stand-in, and the control road replaces them', async (t) => {
  const net = await import('node:net');
  const standIn = await startApiStandIn();
  t.after(() => standIn.close());
  const token = standIn.issueToken();
  const config = async () =>
    (await (await fetch(standIn.origin + '/api/app/config', { headers: { authorization: 'Bearer ' + token } })).json()).profiles;
  const profiles = await config();
  assert.equal(profiles.length, 5);
  let probed = 0;
  for (const p of profiles) {
    const url = new URL(p.link);
    assert.match(url.hostname, /^127\.0\.0\.\d+$/, p.link);
    if (p.ip !== undefined) assert.match(p.ip, /^127\.0\.0\.\d+$/, p.id);
    if (url.port === '' || url.protocol === 'hysteria2:') continue;
    assert.equal(standIn.endpoint(p.id.replace('-', '')), url.hostname + ':' + url.port);
    // A connect is accepted and closed by the stand-in's listener.
    await new Promise((resolve, reject) => {
      const socket = net.connect(Number(url.port), url.hostname);
      socket.once('error', reject);
      socket.once('close', resolve);
      socket.resume();
    });
    probed += 1;
  }
  assert.equal(probed, 3);

  const mine = [{ id: 'my-1', name: '🇩🇪 My server', link: 'vless://u@127.0.0.1:4433?sni=x#My' }];
  await fetch(standIn.origin + '/__stand-in/state', { method: 'POST', body: JSON.stringify({ profiles: mine }) });
  assert.deepEqual(await config(), mine);
});
