// Dashboard benchmark: navigation in chromium to the rendered device list of an agent holding
// 10,000 devices (SQLite file), beside a static page of the dashboard's size served by nginx
// and the bare GET /api/devices of the same agent, in the same run. The goal: the dashboard's
// navigation takes at most twice the static page plus the bare request. Run by `make bench`
// (inside the test harness) through the build's bench/ui_navigation_bench wrapper.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchBrowser, openPage, signIn, sleep, startAgent } from '../ui/tests/harness.mjs';

const DEVICES = Number(process.env.UI_BENCH_DEVICES || 10000);
const ROUNDS = Number(process.env.UI_BENCH_ROUNDS || 9);
const dist = resolve(import.meta.dirname, '../ui/dist');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

function distSize() {
  const walk = (d) => readdirSync(d).reduce((n, f) => n + (statSync(join(d, f)).isDirectory() ? walk(join(d, f)) : statSync(join(d, f)).size), 0);
  return walk(dist);
}

async function startNginx(bytes) {
  const dir = mkdtempSync(join(tmpdir(), 'corvantis-nginx-'));
  chmodSync(dir, 0o755);
  mkdirSync(join(dir, 'www'));
  const head = '<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>static</title></head><body><pre>';
  const tail = '</pre></body></html>';
  // Lines of text as a page would hold them: one line of that size would cost the browser far
  // more to lay out than any real page, and flatter the dashboard beside it.
  const body = `${'x'.repeat(79)}\n`.repeat(Math.ceil(bytes / 80)).slice(0, Math.max(0, bytes - head.length - tail.length));
  writeFileSync(join(dir, 'www', 'index.html'), head + body + tail);
  const port = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(
    join(dir, 'nginx.conf'),
    `daemon off;\nmaster_process off;\npid ${dir}/nginx.pid;\nerror_log ${dir}/error.log;\nevents {}\n` +
      `http { access_log off; client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir}; uwsgi_temp_path ${dir}; scgi_temp_path ${dir};\n` +
      `  server { listen 127.0.0.1:${port}; root ${dir}/www; } }\n`,
  );
  const child = spawn('/usr/sbin/nginx', ['-c', join(dir, 'nginx.conf'), '-p', dir], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return { url: `http://127.0.0.1:${port}/`, stop: () => (child.kill('SIGTERM'), rmSync(dir, { recursive: true, force: true })) };
    } catch {
      await sleep(50);
    }
  }
  child.kill('SIGKILL');
  throw new Error('nginx did not start');
}

const agent = await startAgent();
const browser = await launchBrowser();
let nginx;
let status = 0;
try {
  await agent.adminToken();
  const t0 = Date.now();
  for (let i = 0; i < DEVICES; i++) await agent.ok('POST', '/api/devices', { ip: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}` });
  console.log(`stored ${DEVICES} devices in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const size = distSize();
  nginx = await startNginx(size);

  const page = await openPage(browser);
  // The moment the 25th row enters the page, noted by the page itself.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelectorAll('main table tbody tr').length < 25) return;
      window.__rowsAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await signIn(page, agent, '/devices');
  await page.locator('main table tbody tr').nth(24).waitFor();
  // Two clocks per page. "In page": from the navigation's start to the first animation frame
  // at which the page shows what was asked for (the dashboard's 25th row; the static page
  // loaded), both checked every frame by the same kind of check and read from the browser's
  // own performance timeline. "Wall": the same seen from this script, which adds the round
  // trips of the browser's remote control. The static page's load event (an earlier point:
  // no frame waited for) is printed too, as earlier runs judged by it.
  const dashboard = [];
  const dashboardWall = [];
  const staticPage = [];
  const staticLoad = [];
  const staticWall = [];
  const bare = [];
  const rows = () => document.querySelectorAll('main table tbody tr').length >= 25 && performance.now();
  const loaded = () => document.readyState === 'complete' && performance.now();
  // Where the dashboard's time goes, from the same timeline: the page's answer, the script's,
  // the script run up to the list's request (its start), that request's answer, and the rows
  // entering the page.
  const steps = [];
  const marks = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const res = performance.getEntriesByType('resource');
    const script = res.find((r) => /\/assets\/index-.*\.js$/.test(r.name));
    const list = res.find((r) => r.name.includes('/api/devices'));
    return { page: nav.responseEnd, script: script?.responseEnd ?? 0, request: list?.startTime ?? 0, answer: list?.responseEnd ?? 0, rows: window.__rowsAt ?? 0 };
  };
  for (let r = 0; r < ROUNDS; r++) {
    let start = performance.now();
    await page.goto(`${agent.url}/devices`, { waitUntil: 'commit' });
    const shown = await page.waitForFunction(rows, null, { polling: 'raf' });
    dashboardWall.push(performance.now() - start);
    dashboard.push(await shown.jsonValue());
    steps.push(await page.evaluate(marks));

    start = performance.now();
    await page.goto(nginx.url, { waitUntil: 'commit' });
    const done = await page.waitForFunction(loaded, null, { polling: 'raf' });
    staticWall.push(performance.now() - start);
    staticPage.push(await done.jsonValue());
    staticLoad.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));

    start = performance.now();
    const answer = await fetch(`${agent.url}/api/devices`, { headers: { Authorization: `Bearer ${agent.token}` } });
    await answer.text();
    bare.push(performance.now() - start);
  }
  page.assertClean();
  const d = median(dashboard);
  const s = median(staticPage);
  const b = median(bare);
  const step = (k) => ms(median(steps.map((x) => x[k])));
  console.log(`dashboard files: ${size} bytes; medians of ${ROUNDS} rounds (load average ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]})`);
  console.log(`                                        in page     wall`);
  console.log(`  rendered device list (chromium):      ${ms(d).padEnd(11)} ${ms(median(dashboardWall))}`);
  console.log(`  static page of the same size (nginx): ${ms(s).padEnd(11)} ${ms(median(staticWall))}   (load event ${ms(median(staticLoad))})`);
  console.log(`  bare GET /api/devices:                ${ms(b)}`);
  console.log(`  dashboard steps from the navigation's start: page answered ${step('page')}, script loaded ${step('script')}, list requested ${step('request')}, list answered ${step('answer')}, rows in the page ${step('rows')}, drawn ${ms(d)}`);
  console.log(`  ratio to their sum: ${(d / (s + b)).toFixed(2)} in page, ${(median(dashboardWall) / (median(staticWall) + b)).toFixed(2)} wall (goal <= 2)`);
  if (d > 2 * (s + b)) status = 1;
} catch (e) {
  console.error(e);
  status = 1;
} finally {
  nginx?.stop();
  await browser.close();
  await agent.stop();
}
process.exit(status);
