// The page's only road to the program: one wrapper per command, the close-request listener and
// the log function. Outside the program (the development preview) the wrappers answer samples.
import { hasShell, invoke } from './shell/core.js';

export const inApp = hasShell();
const command = inApp ? invoke : null;

const CLOSE_EVENT = 'mirvel://close-requested';
const PREVIEW_CONNECT_MS = 900;
const PREVIEW_PINGS = [42, 96, 180, 320, null];
const SERVICE_ONLY = 'Служба ставится только из приложения';
const UPDATE_ONLY = 'Обновление ставится только из приложения';

const preview = { status: { state: 'disconnected' }, timer: null, token: null, autostart: false };

async function nothing(promise) {
  await promise;
}

export async function status() {
  if (command) return command('vpn_status', {});
  return { ...preview.status };
}

export async function connect(subscription, country, proxyOnly, bypassApps, sites, onlyListed) {
  if (command) {
    return command('vpn_connect', { subscription, country, proxyOnly, bypassApps, sites, onlyListed });
  }
  clearTimeout(preview.timer);
  preview.status = { state: 'connecting' };
  preview.timer = setTimeout(() => {
    preview.timer = null;
    preview.status = { state: 'connected', node: 'Финляндия' };
  }, PREVIEW_CONNECT_MS);
  return { ...preview.status };
}

export async function disconnect() {
  if (command) return command('vpn_disconnect', {});
  clearTimeout(preview.timer);
  preview.timer = null;
  preview.status = { state: 'disconnected' };
  return { ...preview.status };
}

export async function setSystemProxy(port) {
  if (command) return command('set_system_proxy', { port });
  return { enable: 0, server: '', bypass: '' };
}

export async function restoreSystemProxy(saved) {
  if (command) return nothing(command('restore_system_proxy', { saved }));
}

export async function installService() {
  if (command) return nothing(command('install_service', {}));
  throw new Error(SERVICE_ONLY);
}

export async function deviceId() {
  if (command) return command('device_id', {});
  return 'browser-' + '0'.repeat(56);
}

export async function deviceToken() {
  if (command) return command('device_token', {});
  return preview.token;
}

export async function rememberDevice(token, email) {
  if (command) return nothing(command('remember_device', { token, email }));
  preview.token = token;
}

export async function autostartEnabled() {
  if (command) return command('autostart_enabled', {});
  return preview.autostart;
}

export async function setAutostart(on) {
  if (command) return nothing(command('set_autostart', { on }));
  preview.autostart = on;
}

export async function appVersion() {
  if (command) return command('app_version', {});
  return '0.1.0-браузер';
}

export async function downloadUpdate(url, sha256, version) {
  if (command) return command('download_update', { url, sha256, version });
  throw new Error(UPDATE_ONLY);
}

export async function downloadUpdatePart(url, sha256, name) {
  if (command) return command('download_update_part', { url, sha256, name });
  throw new Error(UPDATE_ONLY);
}

export async function installUpdate(version, appPath, appSha256, servicePath, serviceSha256) {
  if (command) {
    return command('install_update', { version, appPath, appSha256, servicePath, serviceSha256 });
  }
  throw new Error(UPDATE_ONLY);
}

export async function launchUpdate(path) {
  if (command) return nothing(command('launch_update', { path }));
  throw new Error(UPDATE_ONLY);
}

export async function quitApp() {
  if (command) return nothing(command('quit_app', {}));
}

export async function hideWindow() {
  if (command) return nothing(command('hide_window', {}));
}

export async function pingNodes(targets) {
  if (command) return command('ping_nodes', { targets });
  return targets.map(([address, port], i) => ({ address, port, ms: PREVIEW_PINGS[i % PREVIEW_PINGS.length] }));
}

export async function listProcesses() {
  if (command) return command('list_processes', {});
  return [];
}

// The event binding is loaded only here, on the first call, and only inside the program.
export async function onCloseRequested(handler) {
  if (!inApp) return;
  const { listen } = await import('./shell/event.js');
  await listen(CLOSE_EVENT, handler);
}

// The opener and the file dialog are loaded on first use (the payment page, the program picker).
export async function openUrl(url) {
  const { openUrl: open } = await import('./shell/opener.js');
  await open(url);
}

// Answers the chosen path or null.
export async function openFileDialog(options) {
  const { open } = await import('./shell/dialog.js');
  return open(options);
}

const LINK = /\b(?:vless|trojan|hysteria2?|ss|socks5?|https?):\/\/\S+/gi;
const KEY = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi;
const TOKEN = /\b[A-Za-z0-9_-]{40,}\b/g;
const LOG_LIMIT = 500;

// Links first, so a key inside a link goes with the link.
export function sanitizeLogLine(text) {
  return String(text)
    .replace(LINK, '<ссылка>')
    .replace(KEY, '<ключ>')
    .replace(TOKEN, '<токен>')
    .slice(0, LOG_LIMIT);
}

// Never waited for; in the preview the call fails and nothing is logged.
export function logLine(text) {
  invoke('log_line', { line: sanitizeLogLine(text) }).catch(() => {});
}
