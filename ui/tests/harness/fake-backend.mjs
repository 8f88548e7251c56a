// The Node side of the harness's bridge: the 21 commands answered from a scriptable fake back end,
// the shell's facilities (events, HTTP forwarded to the API stand-in, opener, file dialog) with the
// access list's address limits.
import { Buffer } from 'node:buffer';
import { httpAllowed, openerAllowed, refusalText } from './scope.mjs';
import { CALLER_HEADER } from '../api-stand-in/server.mjs';

// The argument keys each command reads; a missing key is refused as the shell's argument check does.
const COMMANDS = {
  vpn_status: [],
  vpn_connect: ['subscription', 'country', 'proxyOnly', 'bypassApps', 'sites', 'onlyListed'],
  vpn_disconnect: [],
  install_update: ['version', 'appPath', 'appSha256', 'servicePath', 'serviceSha256'],
  set_system_proxy: ['port'],
  restore_system_proxy: ['saved'],
  install_service: [],
  device_id: [],
  device_token: [],
  remember_device: ['token', 'email'],
  autostart_enabled: [],
  set_autostart: ['on'],
  app_version: [],
  download_update: ['url', 'sha256', 'version'],
  download_update_part: ['url', 'sha256', 'name'],
  launch_update: ['path'],
  quit_app: [],
  hide_window: [],
  ping_nodes: ['targets'],
  list_processes: [],
  log_line: ['line'],
};

export class Refusal {
  constructor(value) {
    this.value = value;
  }
}

function nodeOf(subscription) {
  const first = String(subscription).split('\n')[0] ?? '';
  const hash = first.indexOf('#');
  return hash < 0 ? 'channel' : decodeURIComponent(first.slice(hash + 1));
}

let backends = 0;

export class FakeBackend {
  constructor({ apiHost, apiOrigin }) {
    // Marks the requests it forwards, so the API stand-in can tell which one it leaves hanging.
    this.id = 'backend-' + (backends += 1);
    this.apiHost = apiHost;
    this.apiOrigin = apiOrigin;
    this.calls = [];
    this.logs = [];
    this.service = { state: 'disconnected' };
    this.device = { id: 'd'.repeat(64), token: null, email: null };
    this.autostart = false;
    this.latency = new Map();
    this.defaultLatency = 100;
    this.processes = [];
    this.systemProxy = null;
    this.ownProxy = { enable: 0, server: '', bypass: '' };
    this.hidden = false;
    this.quit = false;
    this.opened = [];
    this.dialogAnswers = [];
    this.listeners = new Map();
    this.requests = new Map();
    this.nextRid = 1;
    this.nextEventId = 1;
    this.overrides = new Map();
    this.held = new Map();
    this.page = null;
    this.inFlight = 0;
    // Calls a test holds at a gate (hold()): unanswered on purpose.
    this.gated = 0;
    // The marks of the HTTP sends still waiting for the API stand-in.
    this.sending = new Set();
  }

  // How many of the page's calls are kept unanswered on purpose: held at a gate, or an HTTP send
  // the API stand-in leaves hanging. Each leaves the count before its answer reaches the page.
  heldOpen(api) {
    return this.gated + [...this.sending].filter((mark) => api.isHanging(mark)).length;
  }

  // Replaces a command's answer: fn(args) returns the answer or a Refusal (or throws one); `times`
  // limits how often (default: always).
  on(name, fn, times = Infinity) {
    const list = this.overrides.get(name) ?? [];
    list.push({ fn, times });
    this.overrides.set(name, list);
  }

  refuseNext(name, value, times = 1) {
    this.on(name, () => new Refusal(value), times);
  }

  // The next call of `name` waits until the answer is released; answers the gate.
  hold(name) {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const entry = { gate, release: (fn) => release(fn), called: null };
    entry.called = new Promise((resolve) => {
      entry.markCalled = resolve;
    });
    const list = this.held.get(name) ?? [];
    list.push(entry);
    this.held.set(name, list);
    return {
      called: entry.called,
      release: (answer = undefined) => entry.release(answer),
    };
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  async emit(event, payload = null) {
    const handlers = [...(this.listeners.get(event) ?? [])];
    await this.page.evaluate(({ handlers, event, payload }) => {
      for (const { handler, eventId } of handlers) window.mirvelShell.runCallback(handler, { event, id: eventId, payload });
    }, { handlers, event, payload });
  }

  async handle(name, args) {
    this.calls.push({ name, args, at: Date.now() });
    this.inFlight += 1;
    try {
      const value = await this.dispatch(name, args);
      if (value instanceof Refusal) return { ok: false, error: value.value };
      return { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      if (err instanceof Refusal) return { ok: false, error: err.value };
      return { ok: false, error: String(err?.message ?? err) };
    } finally {
      this.inFlight -= 1;
    }
  }

  async dispatch(name, args) {
    const shell = name.startsWith('shell:');
    if (!shell && !Object.hasOwn(COMMANDS, name)) return new Refusal(`command ${name} not found`);
    for (const key of shell ? [] : COMMANDS[name]) {
      if (args[key] === undefined) return new Refusal(`invalid args \`${key}\` for command \`${name}\`: missing field \`${key}\``);
    }
    const held = this.held.get(name);
    if (held && held.length > 0) {
      const entry = held.shift();
      entry.markCalled(args);
      this.gated += 1;
      let answer;
      try {
        answer = await entry.gate;
      } finally {
        this.gated -= 1;
      }
      if (answer !== undefined) return typeof answer === 'function' ? answer(args) : answer;
    }
    const overrides = this.overrides.get(name);
    if (overrides && overrides.length > 0) {
      const entry = overrides[0];
      entry.times -= 1;
      if (entry.times <= 0) overrides.shift();
      return entry.fn(args);
    }
    return shell ? this.shellOp(name, args) : this.command(name, args);
  }

  command(name, args) {
    switch (name) {
      case 'vpn_status': return { ...this.service };
      case 'vpn_connect':
        if (String(args.subscription).trim() === '') {
          return { state: 'error', code: 'empty_subscription', message: 'в подписке нет ни одного канала' };
        }
        this.service = { state: 'connected', node: nodeOf(args.subscription), proxy_port: args.proxyOnly ? 10809 : null };
        return { ...this.service };
      case 'vpn_disconnect':
        this.service = { state: 'disconnected' };
        return { ...this.service };
      case 'install_update':
        return { state: 'updating', version: args.version, tunnel_drops: false };
      case 'set_system_proxy': {
        const saved = this.systemProxy === null ? { ...this.ownProxy } : this.systemProxy.saved;
        this.systemProxy = { port: args.port, saved };
        return { ...saved };
      }
      case 'restore_system_proxy':
        // As the program does: what the set stashed goes back, never the settings handed in.
        if (this.systemProxy !== null) this.ownProxy = { ...this.systemProxy.saved };
        this.systemProxy = null;
        return null;
      case 'install_service': return null;
      case 'device_id': return this.device.id;
      case 'device_token': return this.device.token;
      case 'remember_device':
        this.device.token = args.token;
        this.device.email = args.email;
        return null;
      case 'autostart_enabled': return this.autostart;
      case 'set_autostart':
        this.autostart = args.on;
        return null;
      case 'app_version': return '0.1.20';
      case 'download_update': return '/tmp/mirvel-setup-' + args.version + '.exe';
      case 'download_update_part': return '/tmp/' + args.name;
      case 'launch_update': return null;
      case 'quit_app':
        this.quit = true;
        return null;
      case 'hide_window':
        this.hidden = true;
        return null;
      case 'ping_nodes':
        return args.targets.map(([address, port]) => {
          const key = address + ':' + port;
          return { address, port, ms: this.latency.has(key) ? this.latency.get(key) : this.defaultLatency };
        });
      case 'list_processes': return this.processes;
      case 'log_line':
        this.logs.push(args.line);
        return null;
      default: return new Refusal(`command ${name} not found`);
    }
  }

  async shellOp(name, args) {
    switch (name) {
      case 'shell:event.listen': {
        const eventId = this.nextEventId++;
        const list = this.listeners.get(args.event) ?? [];
        list.push({ handler: args.handler, eventId });
        this.listeners.set(args.event, list);
        return eventId;
      }
      case 'shell:event.unlisten': {
        const list = this.listeners.get(args.event) ?? [];
        this.listeners.set(args.event, list.filter((l) => l.eventId !== args.eventId));
        return null;
      }
      case 'shell:http.open': {
        if (!httpAllowed(args.url, this.apiHost)) return new Refusal(refusalText(args.url));
        const target = new URL(args.url);
        const rid = this.nextRid++;
        this.requests.set(rid, {
          method: args.method,
          url: this.apiOrigin + target.pathname + target.search,
          headers: args.headers,
          body: args.body === null ? undefined : Buffer.from(args.body, 'base64'),
          controller: new AbortController(),
          chunks: null,
        });
        return rid;
      }
      case 'shell:http.send': {
        const r = this.requests.get(args.rid);
        if (!r) return new Refusal('no such request');
        let response;
        const mark = this.id + ':' + args.rid;
        this.sending.add(mark);
        try {
          const headers = [...r.headers, [CALLER_HEADER, mark]];
          response = await fetch(r.url, { method: r.method, headers, body: r.body, signal: r.controller.signal, redirect: 'manual' });
        } catch (err) {
          this.requests.delete(args.rid);
          return new Refusal(r.controller.signal.aborted ? 'request aborted' : 'error sending request: ' + (err.cause?.code ?? err.message));
        } finally {
          this.sending.delete(mark);
        }
        const bytes = Buffer.from(await response.arrayBuffer());
        r.chunks = bytes.length > 0 ? [bytes.toString('base64')] : [];
        const headers = [];
        response.headers.forEach((value, key) => headers.push([key, value]));
        return { status: response.status, statusText: response.statusText, headers, url: r.url };
      }
      case 'shell:http.read': {
        const r = this.requests.get(args.rid);
        if (!r || !r.chunks || r.chunks.length === 0) {
          this.requests.delete(args.rid);
          return { done: true };
        }
        return { done: false, data: r.chunks.shift() };
      }
      case 'shell:http.cancel': {
        this.requests.get(args.rid)?.controller.abort();
        this.requests.delete(args.rid);
        return null;
      }
      case 'shell:http.drop':
        this.requests.delete(args.rid);
        return null;
      case 'shell:opener.openUrl':
        if (!openerAllowed(args.url)) return new Refusal(refusalText(args.url));
        this.opened.push(args.url);
        return null;
      case 'shell:dialog.open':
        return this.dialogAnswers.length > 0 ? this.dialogAnswers.shift() : null;
      default:
        return new Refusal(`${name} not allowed on window main`);
    }
  }
}
