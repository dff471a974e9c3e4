// The REST client every screen uses. The session token lives in sessionStorage and goes out
// as a Bearer header: the server's session cookie is marked Secure, which browsers drop over
// plain http (except on localhost), so the cookie cannot be relied on. Requests without a
// cookie also pass the server's cross-site check without an Origin match.

const TOKEN_KEY = 'corvantis.token';
const USER_KEY = 'corvantis.user';

/** The server answered with an error status; `text` is its plain-text reason, verbatim. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly text: string,
  ) {
    super(`${status}: ${text}`);
  }
}

/** No answer at all: the server is down or the network is gone. */
export class Unreachable extends Error {}

export function storedToken(): string | null {
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function storeToken(token: string | null) {
  if (token === null) {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(USER_KEY);
  } else {
    sessionStorage.setItem(TOKEN_KEY, token);
  }
}

/**
 * The user of the stored session as last confirmed by the server. A reload shows the page at
 * once with it (the page's own requests go out beside the check of the session) instead of
 * waiting for that check; what the user may do is always decided by the server.
 */
export function storedUser<T>(): T | null {
  try {
    const text = sessionStorage.getItem(USER_KEY);
    return text && storedToken() ? (JSON.parse(text) as T) : null;
  } catch {
    return null;
  }
}

export function storeUser(user: unknown) {
  sessionStorage.setItem(USER_KEY, JSON.stringify(user));
}

let onUnauthorized: () => void = () => {};

/** The shell registers what happens when the session ends under a screen's feet. */
export function setUnauthorizedHandler(handler: () => void) {
  onUnauthorized = handler;
}

export interface RequestOptions {
  /** JSON body; sent with Content-Type application/json. */
  body?: unknown;
  /**
   * A 401 normally means the session ended, and the shell returns to sign-in. The sign-in
   * and password-change forms get 401 for a wrong password instead, and handle it themselves.
   */
  own401?: boolean;
  signal?: AbortSignal;
}

/** A success together with the warnings the server attached to it (its `Warning` headers). */
export interface Answer<T> {
  body: T;
  warnings: string[];
}

/**
 * The texts of a `Warning` header: each warning is `code agent "text"` (the text a quoted string,
 * with backslash escapes), several of them joined by commas.
 */
export function warningTexts(header: string | null): string[] {
  if (!header) return [];
  const out: string[] = [];
  for (const m of header.matchAll(/\d{3}\s+\S+\s+"((?:[^"\\]|\\.)*)"/g)) out.push(m[1].replace(/\\(.)/g, '$1'));
  return out;
}

export async function request<T = unknown>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  return (await exchange<T>(method, path, options)).body;
}

/** The same request, answering the body and the warnings beside it. */
export async function exchange<T = unknown>(method: string, path: string, options: RequestOptions = {}): Promise<Answer<T>> {
  const headers: Record<string, string> = { Accept: 'application/json, text/plain' };
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: string | undefined;
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(options.body);
  }
  let answer: Response;
  try {
    answer = await fetch(path, { method, headers, body, signal: options.signal, credentials: 'omit', cache: 'no-store' });
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new Unreachable(String(e));
  }
  const text = await answer.text().catch(() => '');
  if (!answer.ok) {
    if (answer.status === 401 && !options.own401) {
      storeToken(null);
      onUnauthorized();
    }
    throw new ApiError(answer.status, text);
  }
  const warnings = warningTexts(answer.headers.get('Warning'));
  if (answer.status === 204 || text === '') return { body: undefined as T, warnings };
  const type = answer.headers.get('Content-Type') ?? '';
  return { body: (type.includes('json') ? JSON.parse(text) : text) as T, warnings };
}

export const api = {
  get: <T>(path: string, signal?: AbortSignal) => request<T>('GET', path, { signal }),
  post: <T>(path: string, body?: unknown) => request<T>('POST', path, { body }),
  put: <T>(path: string, body?: unknown) => request<T>('PUT', path, { body }),
  del: <T>(path: string) => request<T>('DELETE', path),
};

/** A query string from the given values, leaving out empty ones. */
export function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === null || v === undefined || v === '' || v === false) continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

/** A path segment for an API path (names of profiles and configurations may hold anything). */
export const seg = (value: string) => encodeURIComponent(value);
