// A stand-in of the makers' API for the page tests, the shell tests and whole-system runs.
// Loopback only. Plain HTTP, or HTTPS with a certificate from a throw-away CA (see ca.mjs).
//
// Every route answers from `state` unless a scripted answer is queued for it:
//   standIn.script('GET /config', {status: 500, body: {error: 'x'}})   once
//   standIn.script('GET /plans', {drop: true, times: 2})              close the socket unanswered
//   standIn.script('GET /plans', {hang: true})                        never answer
//   standIn.script('POST /order', {delayMs: 300, status: 200, body})  answer late
// A route is "METHOD /path" below /api/app; "GET /order/:id" stands for every order id.
// Files given as `files` ({name: path}) are served whole at /files/<name>, outside the API, as
// a download host would serve the update executables.
// Over HTTP, /__stand-in/ offers the same control to other processes (see control()).
// The default profiles' servers are loopback addresses where small listeners of the stand-in
// accept and close connections (`servers`, `endpoint(name)`), so the page's pings measure real
// connects and nothing asks outside this machine.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { defaultState, PLACEHOLDER_SERVERS } from './defaults.mjs';

// Set by the page tests' fake back end on what it forwards, and taken off before anything reads
// the request: which of its requests is the one left hanging.
export const CALLER_HEADER = 'x-stand-in-caller';

const BASE = '/api/app';
const CONTROL = '/__stand-in';
const FILES = '/files/';

const OPEN = new Set(['POST /register', 'GET /plans', 'GET /version']);
const KNOWN = new Set([
  ...OPEN, 'GET /subscription', 'GET /cabinet', 'GET /config', 'POST /order', 'GET /order/:id', 'POST /trial',
  'GET /referral', 'POST /referral/redeem', 'POST /referral/seen', 'POST /devices/unlink', 'POST /email',
  'POST /email/confirm',
]);

function routeOf(method, path) {
  if (method === 'GET' && /^\/order\/[^/]+$/.test(path)) return 'GET /order/:id';
  return method + ' ' + path;
}

export class ApiStandIn {
  // `account` ({email, code}), for whole-system runs: the device starts without a subscription
  // and gets the account's once that e-mail's code is confirmed; any other code is refused.
  constructor({ tls = null, account = null, files = {} } = {}) {
    this.tls = tls;
    this.account = account;
    this.files = new Map(Object.entries(files));
    this.sockets = new Set();
    this.servers = PLACEHOLDER_SERVERS;
    this.listeners = [];
    // The callers' marks of the requests left hanging and still open; kept across reset(), since
    // those requests are.
    this.hanging = new Set();
    this.reset();
  }

  isHanging(caller) {
    return this.hanging.has(caller);
  }

  keepHanging(caller, res) {
    this.hanging.add(caller);
    res.on('close', () => this.hanging.delete(caller));
  }

  reset() {
    this.state = defaultState(Date.now(), this.servers);
    this.tokens = new Set();
    this.scripts = new Map();
    this.log = [];
    this.orderPolls = 0;
    if (this.account) {
      this.paidSubscription = { subscription: this.state.subscription, cabinet: this.state.cabinet };
      this.state.subscription = { active: false, days_left: 0, expires_at: null, plan: null };
      // A device that never had a subscription: it holds none and has carried no traffic.
      this.state.cabinet = { ...this.state.cabinet, subscription_id: null, plan_name: null, active: false,
        expires_at: null, days_left: 0, traffic_30d_gb: 0, traffic_all_gb: 0,
        devices: this.state.cabinet.devices.filter((d) => d.current).map((d) => ({ ...d, owner: false })), trial_available: true };
    }
  }

  confirmAccount(body) {
    const { email, code } = this.account;
    if (String(body.code ?? '') !== code) return { status: 400, body: { error: 'invalid_code' } };
    this.state.subscription = this.paidSubscription.subscription;
    this.state.cabinet = { ...this.paidSubscription.cabinet, email };
    return { status: 200, body: { mode: 'bind', email } };
  }

  // Queues an answer for a route; `times` (default 1, Infinity for always) says how often.
  script(route, answer) {
    const list = this.scripts.get(route) ?? [];
    list.push({ times: 1, ...answer });
    this.scripts.set(route, list);
  }

  // A valid token, as if the device had registered before.
  issueToken() {
    const token = randomBytes(32).toString('hex');
    this.tokens.add(token);
    return token;
  }

  // Every token issued so far stops being valid: the next authorised request gets 401.
  revokeAll() {
    this.tokens.clear();
  }

  markPaid(orderId) {
    this.state.paidOrders.push(String(orderId));
  }

  // "address:port" of a default server ('fi1', 'de2', ...), as the page's probes name it.
  endpoint(name) {
    const { address, port } = this.servers[name];
    return port === null ? address : address + ':' + port;
  }

  // The listeners that stand in for the servers: on each address with a port, a free port.
  async startServers() {
    const servers = {};
    for (const [name, { address, port }] of Object.entries(PLACEHOLDER_SERVERS)) {
      if (port === null) {
        servers[name] = { address, port: null };
        continue;
      }
      const listener = net.createServer((socket) => socket.end());
      await new Promise((resolve, reject) => {
        listener.once('error', reject);
        listener.listen(0, address, resolve);
      });
      this.listeners.push(listener);
      servers[name] = { address, port: listener.address().port };
    }
    this.servers = servers;
  }

  requests(route = undefined) {
    return route === undefined ? [...this.log] : this.log.filter((r) => r.route === route);
  }

  async start(port = 0) {
    const handler = (req, res) => this.handle(req, res);
    this.server = this.tls ? https.createServer({ cert: this.tls.cert, key: this.tls.key }, handler) : http.createServer(handler);
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    this.origin = (this.tls ? 'https' : 'http') + '://127.0.0.1:' + this.port;
    await this.startServers();
    this.reset();
    return this;
  }

  async close() {
    for (const socket of this.sockets) socket.destroy();
    await Promise.all(this.listeners.map((l) => new Promise((resolve) => l.close(resolve))));
    await new Promise((resolve) => this.server.close(resolve));
  }

  async handle(req, res) {
    const caller = req.headers[CALLER_HEADER] ?? '';
    delete req.headers[CALLER_HEADER];
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const bodyText = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://stand-in');
    if (url.pathname.startsWith(CONTROL + '/')) return this.control(url.pathname.slice(CONTROL.length), bodyText, res);

    const path = url.pathname.startsWith(BASE + '/') ? url.pathname.slice(BASE.length) : url.pathname;
    const route = routeOf(req.method, path);
    this.log.push({
      at: Date.now(),
      route,
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      bodyText,
    });

    const queued = this.scripts.get(route);
    if (queued && queued.length > 0) {
      const answer = queued[0];
      answer.times -= 1;
      if (answer.times <= 0) queued.shift();
      if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
      if (answer.drop) return req.socket.destroy();
      if (answer.hang) return this.keepHanging(caller, res);
      return this.send(res, answer.status ?? 200, answer.body, answer.contentType, answer.headers);
    }
    if (req.method === 'GET' && url.pathname.startsWith(FILES)) return this.sendFile(url.pathname.slice(FILES.length), res);
    if (!url.pathname.startsWith(BASE + '/')) return this.notFound(res);
    return this.answer(route, req, path, bodyText, url, res);
  }

  send(res, status, body, contentType = undefined, headers = {}) {
    let text = '';
    let type = contentType;
    if (body !== undefined && body !== null && typeof body !== 'string') {
      text = JSON.stringify(body);
      type ??= 'application/json';
    } else if (typeof body === 'string') {
      text = body;
    }
    const head = { ...headers };
    if (type) head['content-type'] = type;
    if (status !== 204 && status !== 304) head['content-length'] = Buffer.byteLength(text);
    res.writeHead(status, head);
    res.end(status === 204 || status === 304 ? undefined : text);
  }

  async sendFile(name, res) {
    const path = this.files.get(decodeURIComponent(name));
    if (path === undefined) return this.notFound(res);
    let bytes;
    try {
      bytes = await readFile(path);
    } catch {
      return this.notFound(res);
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    res.end(bytes);
  }

  notFound(res) {
    this.send(res, 404, '<!doctype html><title>404</title><h1>Not Found</h1>', 'text/html; charset=utf-8');
  }

  authorised(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') && this.tokens.has(header.slice('Bearer '.length));
  }

  answer(route, req, path, bodyText, url, res) {
    const json = (status, body) => this.send(res, status, body);
    let body = {};
    try {
      body = bodyText ? JSON.parse(bodyText) : {};
    } catch {
      return json(400, { error: 'bad_request' });
    }
    if (!KNOWN.has(route)) return this.notFound(res);
    if (!OPEN.has(route) && !this.authorised(req)) return json(401, { error: 'unauthorized' });
    const s = this.state;

    switch (route) {
      case 'POST /register': {
        if (typeof body.device_id !== 'string' || typeof body.model !== 'string') return json(400, { error: 'bad_request' });
        return json(200, { device_token: this.issueToken() });
      }
      case 'GET /subscription': return json(200, s.subscription);
      case 'GET /cabinet': return json(200, s.cabinet);
      case 'GET /config': return json(200, { profiles: s.profiles });
      case 'GET /plans':
        // The connectivity probe reads only the status.
        return json(200, s.plans);
      case 'POST /order': return json(200, s.order);
      case 'GET /order/:id': {
        this.orderPolls += 1;
        const id = decodeURIComponent(path.slice('/order/'.length));
        return json(200, { active: s.paidOrders.includes(id) });
      }
      case 'POST /trial': return this.send(res, 204);
      case 'GET /referral': return json(200, s.referral);
      case 'POST /referral/redeem': return json(200, s.redeem);
      case 'POST /referral/seen': return this.send(res, 204);
      case 'POST /devices/unlink': return json(200, {});
      case 'POST /email': return json(200, { mode: s.emailMode });
      case 'POST /email/confirm': {
        if (!this.account) return json(200, s.confirm);
        const answer = this.confirmAccount(body);
        return json(answer.status, answer.body);
      }
      case 'GET /version':
        if (url.searchParams.get('app') !== 'one.mirvel.desktop') return this.notFound(res);
        return json(200, s.manifest);
      default: return this.notFound(res);
    }
  }

  // Control for other processes: POST /__stand-in/script {route, ...answer}, POST /state {field:
  // value}, POST /reset, POST /revoke, POST /paid {orderId}, GET /requests.
  control(op, bodyText, res) {
    let body = {};
    try {
      body = bodyText ? JSON.parse(bodyText) : {};
    } catch {
      return this.send(res, 400, { error: 'bad_json' });
    }
    switch (op) {
      case '/script': {
        const { route, ...answer } = body;
        if (answer.times === 'always') answer.times = Infinity;
        this.script(route, answer);
        return this.send(res, 200, {});
      }
      case '/state': Object.assign(this.state, body); return this.send(res, 200, {});
      case '/reset': this.reset(); return this.send(res, 200, {});
      case '/revoke': this.revokeAll(); return this.send(res, 200, {});
      case '/paid': this.markPaid(body.orderId); return this.send(res, 200, {});
      case '/requests': return this.send(res, 200, this.log);
      default: return this.send(res, 404, { error: 'no_such_control' });
    }
  }
}

export async function startApiStandIn(options = {}) {
  return new ApiStandIn(options).start(options.port ?? 0);
}
