// The bridge's internals script outside a web view, over both transports: a stand-in for the
// web view's message route in a fresh script realm, the script as the shell makes it (printed by
// the bridge-script tool, $MIRVEL_BRIDGE_SCRIPT), and page scripts that replace what it uses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const tool = process.env.MIRVEL_BRIDGE_SCRIPT;
const TOKEN = '5f3c9a0e7b1d4c2a8e6f0b3d5a7c9e1f2b4d6f8a0c2e4a6b8d0f1e3c5a7b9d1f';
const script = (transport, origin) => execFileSync(tool, [transport, origin, TOKEN], { encoding: 'utf8' });

// The stand-ins live in the page's realm, as the web view's own objects do. `answer(id, ok, v)`
// answers the call with that id the way the transport does.
const STAND_INS = {
  webkit: `
    const replies = new Map();
    let calls = 0;
    globalThis.webkit = { messageHandlers: { mirvelIpc: { postMessage(text) {
      posted.push(text);
      const id = ++calls;
      return new Promise((resolve) => replies.set(id, resolve));
    } } } };
    globalThis.answer = (id, ok, value) =>
      replies.get(id)(JSON.stringify(ok ? { ok: true, value } : { ok: false, error: value }));`,
  webview2: `
    const listeners = [];
    globalThis.chrome = { webview: {
      postMessage(text) { posted.push(text); },
      addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
    } };
    globalThis.answer = (id, ok, value) =>
      listeners.forEach((fn) => fn({ data: ok ? { id, ok: true, value } : { id, ok: false, error: value } }));`,
};
const ORIGINS = { webkit: 'mirvel://localhost', webview2: 'http://mirvel.localhost' };

function page(transport, { origin = ORIGINS[transport], framed = false, standIn = true } = {}) {
  const realm = vm.createContext({});
  vm.runInContext(
    `globalThis.window = globalThis; globalThis.top = ${framed ? '{}' : 'globalThis'};
     globalThis.location = { origin: ${JSON.stringify(origin)} };
     globalThis.addEventListener = () => {};
     globalThis.posted = [];
     ${standIn ? STAND_INS[transport] : ''}`,
    realm,
  );
  vm.runInContext(script(transport, ORIGINS[transport]), realm);
  return realm;
}

const settle = async (promise) => {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e };
  }
};

for (const transport of ['webkit', 'webview2']) {
  test(`${transport}: a call is one JSON text with its id, answered with the value or the bare refusal`, async () => {
    const realm = page(transport);
    const first = realm.mirvelShell.invoke('app_version');
    const second = realm.mirvelShell.invoke('set_autostart', { on: 'да' });
    assert.deepEqual(Array.from(realm.posted, (t) => JSON.parse(t)), [
      { cmd: 'app_version', args: {}, token: TOKEN, id: 1 },
      { cmd: 'set_autostart', args: { on: 'да' }, token: TOKEN, id: 2 },
    ]);
    realm.answer(2, false, 'invalid args `on` for command `set_autostart`');
    realm.answer(1, true, '0.1.20');
    assert.deepEqual(await settle(first), { ok: true, value: '0.1.20' });
    assert.deepEqual(await settle(second), { ok: false, error: 'invalid args `on` for command `set_autostart`' });
  });

  test(`${transport}: page scripts that replace what the bridge uses see no token`, async () => {
    const realm = page(transport);
    vm.runInContext(
      `globalThis.seen = [];
       const note = (v) => { seen.push(v); };
       const call = Reflect.apply;
       const wrap = (owner, name) => {
         const f = owner[name];
         owner[name] = function (...a) { note(this); a.forEach(note); return call(f, this, a); };
       };
       wrap(JSON, 'stringify'); wrap(JSON, 'parse'); wrap(globalThis, 'String'); wrap(Promise.prototype, 'then');
       wrap(Function.prototype, 'bind'); wrap(Function.prototype, 'call'); wrap(Function.prototype, 'apply');
       wrap(Reflect, 'apply'); wrap(Promise, 'reject'); wrap(Object, 'create');
       const Original = Promise;
       globalThis.Promise = function (...a) { note(a); return new Original(...a); };
       Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, get() { note(this); return undefined; } });`,
      realm,
    );
    if (transport === 'webview2') vm.runInContext(`wrap(chrome.webview, 'postMessage');`, realm);
    else vm.runInContext(`wrap(webkit.messageHandlers.mirvelIpc, 'postMessage');`, realm);
    const call = realm.mirvelShell.invoke('app_version', { probe: 1 });
    realm.answer(1, true, '0.1.20');
    assert.deepEqual(await settle(call), { ok: true, value: '0.1.20' });
    const holds = (v) => {
      if (typeof v === 'string') return v.includes(TOKEN);
      if (!v || typeof v !== 'object') return false;
      return Object.getOwnPropertyNames(v).some((k) => k === 'token' || (typeof v[k] === 'string' && v[k].includes(TOKEN)));
    };
    assert.ok(realm.seen.length > 0, 'the replacements were in the way');
    assert.deepEqual(Array.from(realm.seen).filter(holds), []);
  });

  test(`${transport}: no bridge in a subframe or a document of another origin`, () => {
    assert.equal(page(transport, { framed: true }).mirvelShell, undefined);
    assert.equal(page(transport, { origin: 'https://example.org' }).mirvelShell, undefined);
    assert.equal(page(transport, { origin: 'null' }).mirvelShell, undefined);
  });
}

test('webview2: without the web view\'s message route the script does nothing', () => {
  assert.equal(page('webview2', { standIn: false }).mirvelShell, undefined);
});
