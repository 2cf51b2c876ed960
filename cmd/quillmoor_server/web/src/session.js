// The organiser's sign-in: the tokens live in this tab only (sessionStorage) and the access
// token is renewed with the refresh token a while before it expires. A refused renewal signs
// the tab out.
import { call } from './api.js';

const KEY = 'quillmoor.tokens';
const listeners = new Set();
let timer = 0;

function stored() {
  try {
    return JSON.parse(sessionStorage.getItem(KEY));
  } catch {
    return null;
  }
}

// The token's expiry in ms since the epoch, from its payload; 0 when unreadable.
function expiry(jwt) {
  try {
    const part = jwt.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part.padEnd(Math.ceil(part.length / 4) * 4, '='))).exp * 1000;
  } catch {
    return 0;
  }
}

function keep(rsp) {
  sessionStorage.setItem(KEY, JSON.stringify({ access: rsp.accessToken, refresh: rsp.refreshToken }));
  schedule();
  listeners.forEach((fn) => fn());
}

function schedule() {
  clearTimeout(timer);
  const t = stored();
  if (!t) return;
  const left = expiry(t.access) - Date.now();
  // A tenth of the lifetime before the end, at most five minutes: a token of three hours is
  // renewed five minutes early, a short one still in time.
  timer = setTimeout(refresh, Math.max(0, left - Math.min(5 * 60e3, left / 10)));
}

export function accessToken() {
  return stored()?.access || '';
}

export function signedIn() {
  return accessToken() !== '';
}

export function onChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export async function login(email, password) {
  const r = await call('POST', '/api/auth/login', { body: { email, password } });
  if (!r.error) keep(r);
  return r;
}

export function signOut() {
  clearTimeout(timer);
  sessionStorage.removeItem(KEY);
  listeners.forEach((fn) => fn());
}

// Renews the pair; false (and signed out) when the API refuses.
export async function refresh() {
  const t = stored();
  if (!t) return false;
  const r = await call('POST', '/api/auth/refresh', { body: { refreshToken: t.refresh } });
  if (r.error) {
    signOut();
    return false;
  }
  keep(r);
  return true;
}

// An API call with the tab's token; a 401 (the token ran out meanwhile) renews it once. The
// options are call's (a raw body, a blob answer).
export async function authed(method, path, body, options = {}) {
  let r = await call(method, path, { ...options, body, token: accessToken() });
  if (r.status === 401 && (await refresh())) r = await call(method, path, { ...options, body, token: accessToken() });
  return r;
}

schedule();
