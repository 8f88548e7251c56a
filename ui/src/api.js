// The client of the makers' API: headers, the one retry, one error type, the device token and the
// single repetition after a refused token.
import { API_HOST, APP_IDENTIFIER } from './app-info.js';
import { inApp, deviceId, deviceToken, rememberDevice } from './bridge.js';

export const API_BASE = 'https://' + API_HOST + '/api/app';

// Inside the program every request goes through the program; the binding is loaded before any
// other part of the page runs.
export const fetchFn = inApp
  ? (await import('./shell/http.js')).fetch
  : (...args) => globalThis.fetch(...args);

const RETRY_MS = 500;
const REFUSED = /forbidden|not allowed|denied|scope|permission|csp/i;
const MESSAGE_LIMIT = 200;
const MODEL_LIMIT = 64;

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

function messageOf(err) {
  return err && typeof err.message === 'string' ? err.message : String(err);
}

export function deviceModel() {
  const platform = (typeof navigator !== 'undefined' && navigator.platform) || 'Windows';
  return platform.replace(/[\r\n]/g, '').slice(0, MODEL_LIMIT);
}

export async function fetchWithRetry(url, options = {}) {
  try {
    return await fetchFn(url, options);
  } catch (err) {
    const message = messageOf(err);
    if (options.signal?.aborted || /abort/i.test(message) || REFUSED.test(message)) throw err;
  }
  await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
  return fetchFn(url, options);
}

export async function apiRequest(path, options = {}, token = undefined) {
  const headers = {
    'Content-Type': 'application/json',
    'X-Device-Model': deviceModel(),
    ...(options.headers || {}),
  };
  if (token) headers.Authorization = 'Bearer ' + token;

  let response;
  try {
    response = await fetchWithRetry(API_BASE + path, {
      ...options,
      method: options.method || 'GET',
      headers,
      cache: 'no-store',
    });
  } catch (err) {
    const message = messageOf(err);
    if (REFUSED.test(message)) throw new ApiError(0, 'blocked', 'Запрос заблокирован приложением: ' + message);
    throw new ApiError(0, 'offline', message);
  }

  const text = await response.text();
  let body = {};
  if (text !== '') {
    try {
      body = JSON.parse(text);
    } catch {
      body = {};
    }
  }
  if (response.status < 200 || response.status > 299) {
    // A body of null or a bare value carries no error text.
    const code = body && typeof body === 'object' && typeof body.error === 'string'
      ? body.error
      : 'http_' + response.status;
    throw new ApiError(response.status, code, text.slice(0, MESSAGE_LIMIT));
  }
  return body;
}

export async function ensureToken() {
  const stored = await deviceToken();
  if (typeof stored === 'string' && stored !== '') return stored;
  const id = await deviceId();
  const answer = await apiRequest('/register', {
    method: 'POST',
    body: JSON.stringify({ device_id: id, model: deviceModel() }),
  });
  const token = answer && typeof answer === 'object' ? answer.device_token : undefined;
  // Never store or send a token the server did not give.
  if (typeof token !== 'string' || token === '') {
    throw new ApiError(200, 'no_token', 'сервер не выдал токен устройства');
  }
  await rememberDevice(token, null);
  return token;
}

export async function authedRequest(path, options = {}) {
  const token = await ensureToken();
  try {
    return await apiRequest(path, options, token);
  } catch (err) {
    if (!(err instanceof ApiError) || err.status !== 401) throw err;
  }
  await rememberDevice(null, null);
  const fresh = await ensureToken();
  return apiRequest(path, options, fresh);
}

export async function fetchVersionManifest() {
  const response = await fetchFn(API_BASE + '/version?app=' + APP_IDENTIFIER);
  if (response.status < 200 || response.status > 299) {
    throw new ApiError(response.status, 'http_error', 'версия: ' + response.status);
  }
  return JSON.parse(await response.text());
}

const post = (body) => (body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) });

export const fetchSubscription = () => authedRequest('/subscription');
export const fetchCabinet = () => authedRequest('/cabinet');
export const fetchConfig = () => authedRequest('/config');
export const fetchPlans = () => apiRequest('/plans');
export const createOrder = (plan) => authedRequest('/order', post({ plan }));
export const fetchOrder = (id) => authedRequest('/order/' + encodeURIComponent(String(id)));
export const startTrial = () => authedRequest('/trial', post());
export const fetchReferral = () => authedRequest('/referral');
export const redeemCode = (code) => authedRequest('/referral/redeem', post({ code }));
export const markReferralSeen = () => authedRequest('/referral/seen', post());
export const unlinkDevice = (device) => authedRequest('/devices/unlink', post(device === undefined || device === null ? {} : { device }));
export const sendEmailCode = (email) => authedRequest('/email', post({ email }));
export const confirmEmailCode = (code) => authedRequest('/email/confirm', post({ code }));
