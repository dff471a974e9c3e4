// End-to-end harness: the real corvantis-agent on an SQLite file, and Debian's chromium driven
// by playwright-core with a fresh profile. Every page opened through `openPage` fails its test
// on a console error, an uncaught exception, a content-security-policy violation or an API
// answer of 400 and above that the test did not announce.
import { after, before } from 'node:test';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const CHROMIUM = process.env.CORVANTIS_CHROMIUM || '/usr/bin/chromium';
export const AGENT = process.env.CORVANTIS_AGENT_BINARY || resolve(import.meta.dirname, '../../build/src/agent/corvantis-agent');
export const FIRST_PASSWORD = 'first-admin-password';
export const ADMIN_PASSWORD = 'a-better-password';

/** Inside the test harness a missing browser or binary is a failure, never a skip. */
export function requirements() {
  const missing = [];
  if (!existsSync(CHROMIUM)) missing.push(`chromium (${CHROMIUM}; scripts/setup installs it)`);
  if (!existsSync(AGENT)) missing.push(`corvantis-agent (${AGENT})`);
  if (missing.length && process.env.CORVANTIS_TEST_SERVICES) throw new Error(`missing: ${missing.join(', ')}`);
  return missing.length ? `missing: ${missing.join(', ')}` : null;
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Agent {
  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.url = `http://127.0.0.1:${port}`;
    this.token = null;
  }

  /** One API call; answers { status, body } with the body parsed when it is JSON. */
  async call(method, path, { body, token = this.token } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(this.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    let parsed = text;
    if ((r.headers.get('content-type') || '').includes('json')) parsed = JSON.parse(text);
    return { status: r.status, body: parsed, headers: r.headers };
  }

  /** The same, failing unless the answer is a success. */
  async ok(method, path, body) {
    const r = await this.call(method, path, { body });
    assert.ok(r.status >= 200 && r.status < 300, `${method} ${path}: ${r.status} ${typeof r.body === 'string' ? r.body : JSON.stringify(r.body)}`);
    return r.body;
  }

  /** Makes the first administrator's forced password change through the API and keeps a token. */
  async adminToken() {
    let r = await this.call('POST', '/api/auth/login', { body: { username: 'admin', password: FIRST_PASSWORD } });
    if (r.status === 200 && r.body.user.must_change_password) {
      await this.call('PUT', '/api/auth/password', { token: r.body.token, body: { current_password: FIRST_PASSWORD, new_password: ADMIN_PASSWORD } });
    }
    r = await this.call('POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } });
    assert.equal(r.status, 200, `admin sign-in: ${JSON.stringify(r.body)}`);
    this.token = r.body.token;
    return this.token;
  }

  log() {
    const read = (f) => (existsSync(join(this.dir, f)) ? readFileSync(join(this.dir, f), 'utf8') : '');
    return read('out') + read('err');
  }

  /** Stops the agent, keeping its folder and database, and starts it there again with `env` added. */
  async restart(env = {}) {
    if (!(await this.halt())) throw new Error(`the agent ended before its restart, its folder kept: ${this.dir}`);
    this.child = await launch(this.dir, this.port, env);
    this.stopped = false;
  }

  async stop() {
    if (!(await this.halt())) return;
    this.stopped = true;
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Ends the process; false when it had ended by itself before any stop (its words are printed, its folder kept). */
  async halt() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      if (this.stopped) return true;
      process.stderr.write(`the agent ended by itself (${this.child.exitCode ?? this.child.signalCode}), its folder kept: ${this.dir}\n${this.log().slice(-6000)}\n`);
      this.stopped = true;
      return false;
    }
    const ended = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    await Promise.race([ended, sleep(15000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    return true;
  }
}

/** Starts the agent in a fresh folder with its database in an SQLite file there. */
export async function startAgent({ config = '', env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'corvantis-ui-'));
  const port = await freePort();
  writeFileSync(
    join(dir, 'config.toml'),
    `[server]\naddr = "127.0.0.1:${port}"\n[logging]\nfile = ""\n` +
      // Every page of a test signs in; the default throttle (five sign-ins a minute from one
      // address) would refuse the later ones.
      `[login_rate_limit]\nburst_capacity = 1000\n` +
      `[storage]\ndefault_database = "main"\n[[storage.databases]]\nname = "main"\nkind = "sqlite"\nfile_path = "${join(dir, 'main.db')}"\n` +
      config,
  );
  try {
    return new Agent(dir, port, await launch(dir, port, env));
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

/** Runs the agent in `dir` until it answers; its output is added to the folder's `out` and `err`. */
async function launch(dir, port, env) {
  const { openSync } = await import('node:fs');
  // The secret key seals stored credentials (SNMP communities among them); without one they
  // are not stored.
  const childEnv = {
    ...process.env,
    NO_COLOR: '1',
    CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD: FIRST_PASSWORD,
    CORVANTIS_SECRET_KEY: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=',
    ...env,
  };
  delete childEnv.CONFIG_FILE;
  const child = spawn(AGENT, [], { cwd: dir, env: childEnv, stdio: ['ignore', openSync(join(dir, 'out'), 'a'), openSync(join(dir, 'err'), 'a')] });
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) break;
    try {
      await fetch(`http://127.0.0.1:${port}/api/auth/me`);
      return child;
    } catch {
      await sleep(100);
    }
  }
  if (child.exitCode === null) child.kill('SIGKILL');
  const read = (f) => (existsSync(join(dir, f)) ? readFileSync(join(dir, f), 'utf8') : '');
  throw new Error(`the agent did not start:\n${read('out') + read('err')}`);
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A browser with a fresh profile (its own temporary folder, removed on close). */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'corvantis-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    locale: 'ru-RU',
    timezoneId: 'Europe/Moscow',
    viewport: { width: 1280, height: 900 },
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`content security policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A new page under watch. `page.expectRefusal(status, times)` announces API answers with that
 * status (for a test that provokes it); `page.assertClean()` fails on anything seen.
 */
/**
 * One agent (signed in once as the administrator) and one browser for every test of a file,
 * started before the first test and stopped after the last. `missing` names what this machine
 * lacks to run them, as `requirements()` does.
 */
export function sharedAgentAndBrowser() {
  const shared = { missing: requirements(), agent: undefined, browser: undefined };
  before(async () => {
    if (shared.missing) return;
    shared.agent = await startAgent();
    shared.browser = await launchBrowser();
    await shared.agent.adminToken();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.agent?.stop();
  });
  return shared;
}

export async function openPage(browser) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  const announced = [];
  const tolerated = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (tolerated.some((re) => re.test(m.text()))) return;
    // The browser's own line for an error status; judged by the response listener below.
    if (/^Failed to load resource: the server responded with a status of \d+/.test(m.text())) return;
    problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() < 400) return;
    const at = announced.indexOf(r.status());
    if (at >= 0) announced.splice(at, 1);
    else problems.push(`unexpected answer ${r.status()} to ${r.request().method()} ${r.url()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`a script opened a ${d.type()} dialog: ${d.message()}`);
    void d.dismiss();
  });
  page.expectRefusal = (status, times = 1) => {
    for (let i = 0; i < times; i++) announced.push(status);
  };
  page.tolerateConsole = (re) => tolerated.push(re);
  page.assertClean = () => assert.deepEqual(problems, [], 'the page reported problems');
  return page;
}

/** Signs in through the form; `must change` handled by the caller. */
export async function signIn(page, agent, path = '/', { username = 'admin', password = ADMIN_PASSWORD } = {}) {
  await page.goto(agent.url + path);
  await page.getByLabel('Имя пользователя').fill(username);
  await page.getByLabel('Пароль', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Войти' }).click();
}

/** axe-core on the current page: no serious or critical finding. */
export async function assertAccessible(page, what) {
  // The settled screen is judged, not a frame of a transition: a button the pointer left
  // (the layout moved under it) fades back over a fifth of a second, and its colours midway
  // are neither state's. Only short animations are waited for, and a second at most: a
  // spinner turns for ever.
  await page.evaluate(() =>
    Promise.race([
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime <= 1000)
          .map((a) => a.finished.catch(() => {})),
      ),
      new Promise((resolve) => setTimeout(resolve, 1000)),
    ]),
  );
  // Evaluated through the debugging protocol, which the page's script-src does not govern.
  const present = await page.evaluate('typeof window.axe');
  if (present === 'undefined') await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(violations, [], `accessibility findings on ${what}`);
}

// Latin words the dashboard's own texts may hold: names and abbreviations an operator reads
// in Latin letters anyway (protocols and their algorithms among them), and units.
const LATIN_ALLOWED = new Set([
  'Corvantis', 'SNMP', 'SNMPv1', 'SNMPv2c', 'SNMPv3', 'ICMP', 'IP', 'IPv4', 'IPv6', 'SSH', 'HTTP', 'HTTPS', 'TCP',
  'JSON', 'Rhai', 'OID', 'UUID', 'CIDR', 'URL', 'kB', 'MB', 'GB',
  'MD5', 'SHA', 'DES', 'AES', 'Blumenthal', 'Reeder',
]);

// Controls the browser draws with words and layouts of its own language, whatever the page's:
// the dashboard uses its own in their place.
const NATIVE_WORDED = 'input[type=file]:not(.visually-hidden), input[type=time], input[type=date], input[type=datetime-local], input[type=month], input[type=week]';

/**
 * The visible text of the page (and the labels a screen reader speaks) holds no Latin word
 * outside the short list; network data is marked translate="no" and left out.
 */
export async function assertRussian(page, what) {
  const words = await page.evaluate(() => {
    const out = [];
    const skip = (el) => el.closest('[translate="no"]') !== null;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || skip(el) || el.closest('script,style')) continue;
      if (!el.checkVisibility({ visibilityProperty: true }) && !el.closest('option')) continue;
      out.push(n.textContent);
    }
    for (const el of document.body.querySelectorAll('[aria-label],[placeholder],[title],[alt]')) {
      if (skip(el)) continue;
      for (const a of ['aria-label', 'placeholder', 'title', 'alt']) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
    }
    out.push(document.title);
    return out.join(' ').match(/[A-Za-z][A-Za-z0-9]*/g) ?? [];
  });
  const foreign = [...new Set(words.filter((w) => !LATIN_ALLOWED.has(w)))];
  assert.deepEqual(foreign, [], `Latin words on ${what}`);
  const native = await page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => e.outerHTML.slice(0, 120)), NATIVE_WORDED);
  assert.deepEqual(native, [], `controls worded in the browser's language on ${what}`);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru', `the document's language on ${what}`);
}

/**
 * The link of a menu entry, its group opened first when the entry sits in one (the menu keeps
 * most entries in three groups).
 */
export async function menuLink(page, name) {
  const menu = page.getByRole('navigation', { name: 'Основное меню' });
  const link = menu.getByRole('link', { name, exact: true });
  if (!(await link.isVisible())) {
    // A closed group's entries are hidden from the accessibility tree until it opens.
    await menu.locator('details').filter({ has: page.getByRole('link', { name, exact: true, includeHidden: true }) }).locator('summary').click();
  }
  return link;
}

/** Both checks of a rendered screen. */
export async function assertScreen(page, what) {
  await assertAccessible(page, what);
  await assertRussian(page, what);
}

export const XSS = '<img src=x onerror=alert(1)>';

/** The harness's snmpd (host and port). */
export function snmpd() {
  const [host, port] = (process.env.CORVANTIS_TEST_SNMPD || '127.0.0.1:51161').split(':');
  return { host, port: Number(port) };
}

/**
 * A device found by a real discovery of the harness's snmpd and polled every two seconds by
 * the profile "lab": `uptime` (a number), `name` (text) and the subnet's labels (one holding
 * markup, as a hostile device or operator might send). With `alert`, the profile also raises
 * a warning whose message holds the same markup; `metrics` adds to the profile's. Waits for
 * `runs` history runs of uptime.
 */
export async function polledDevice(agent, { alert = false, runs = 3, metrics = {} } = {}) {
  const { host, port } = snmpd();
  const profile = {
    profile: { name: 'lab', priority: 10 },
    match: { expression: 'true' },
    metrics: {
      poll: {
        uptime: { oid: '1.3.6.1.2.1.1.3.0', schedule: { interval_secs: 2 } },
        name: { oid: '1.3.6.1.2.1.1.5.0', schedule: { interval_secs: 2 } },
        ...metrics,
      },
    },
  };
  // A poll that times out on a loaded machine leaves the metric without a value, which clears the
  // alert; the next poll would raise another one. The clear delay keeps the one alert the tests act on.
  if (alert) profile.alerts = [{ name: 'uptime_seen', level: 'warning', expression: 'metrics.uptime > 0', clear_after_seconds: 3600, message: `${XSS} uptime {metrics.uptime}` }];
  await agent.ok('POST', '/api/profiles', profile);
  await agent.ok('POST', '/api/discovery-configs', {
    name: 'seed',
    enabled: true,
    schedule: { interval_secs: 86400 },
    subnets: [{ ip: host, mask: '255.255.255.255', port, credentials: [{ kind: 'community', version: 'v2c', community: 'public' }], labels: { note: XSS } }],
  });
  await agent.ok('POST', '/api/discovery-configs/seed/run');
  for (let i = 0; i < 300; i++) {
    const list = await agent.ok('GET', '/api/devices');
    const device = list.items[0];
    if (device) {
      const history = await agent.ok('GET', `/api/devices/${device.id}/metrics/uptime/history`);
      if (history.total >= runs) return device;
    }
    await sleep(200);
  }
  throw new Error(`no polled device after a minute:\n${agent.log().slice(-4000)}`);
}

/** The harness's sshd, which answers like a network device (scripts/services/sshd.sh). */
export function sshd() {
  const [host, port] = (process.env.CORVANTIS_TEST_SSHD || '127.0.0.1:52222').split(':');
  return { host, port: Number(port), user: process.env.CORVANTIS_TEST_SSHD_USER || 'corvtest', password: process.env.CORVANTIS_TEST_SSHD_PASSWORD || 'sshpass123' };
}
