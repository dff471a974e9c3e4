// Every screen of the dashboard at three widths (a desktop, a narrow laptop, a phone), with
// data in it: each is photographed for review (the pictures are kept in the build folder, see
// SHOTS) and checked for what a reviewer would otherwise have to spot by eye: no sideways
// scrolling on the phone, a menu of one row on the laptop, and no English in the page's own
// words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { assertAccessible, assertRussian, menuLink, openPage, polledDevice, sharedAgentAndBrowser, signIn, sleep, startAgent } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

/** The harness's recording of a Cisco 3750 (scripts/services/snmpsim.sh), community "cisco-3750". */
const recorded = (() => {
  const at = process.env.CORVANTIS_TEST_SNMPSIM_RECORDED;
  // Inside the test harness its absence is a failure (the test says so), never a skip.
  if (!at) return process.env.CORVANTIS_TEST_SERVICES ? { absent: true } : { missing: 'missing: the recorded Cisco 3750 (run inside scripts/test-services)' };
  const [host, port] = at.split(':');
  return { host, port: Number(port) };
})();

/** Where the pictures go: <build>/ui-screenshots/<screen>-<width>.png. */
export const SHOTS = process.env.CORVANTIS_UI_SCREENSHOTS || resolve(import.meta.dirname, '../../build/ui-screenshots');
const WIDTHS = [1366, 1024, 390];

/** The page has settled: its heading is there and nothing is loading. */
async function settled(page) {
  await page.locator('main h1').first().waitFor();
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 10000 }).catch(() => {});
  await page.waitForLoadState('networkidle', { timeout: 3000 }).catch(() => {});
}

/**
 * Every table box on the page that scrolls sideways shows that it does: a visible line above it
 * says so, and the side whose content is out of sight fades out while the other does not, at its
 * start and again at its end. Answers what is missing, box by box; leaves each box at its start.
 */
async function unmarkedScrolls(page) {
  const look = () =>
    page.evaluate(() => {
      const boxes = [...document.querySelectorAll('.table-wrap')].filter((b) => b.checkVisibility() && b.scrollWidth > b.clientWidth + 1);
      const fade = (b, side) => {
        const style = getComputedStyle(b.parentElement, side);
        return style.content !== 'none' && style.opacity === '1' && parseFloat(style.width) > 0;
      };
      return boxes.map((b) => {
        const hint = b.closest('.table-scroll')?.querySelector(':scope > .scroll-hint');
        return {
          what: `${b.querySelector('th')?.textContent ?? 'a table'} (${b.scrollLeft ? 'at its end' : 'at its start'})`,
          hint: Boolean(hint?.checkVisibility() && hint.textContent.trim()),
          left: fade(b, '::before'),
          right: fade(b, '::after'),
        };
      });
    });
  const scrollAll = (to) =>
    page.evaluate((end) => {
      for (const b of document.querySelectorAll('.table-wrap')) if (b.scrollWidth > b.clientWidth + 1) b.scrollLeft = end ? b.scrollWidth : 0;
    }, to);
  // The page answers a scroll on a later frame and its fades take a moment to change: a box is
  // judged again for up to two seconds before what it lacks counts.
  const judged = async (hidden) => {
    let problems = [];
    for (let i = 0; i < 20; i++) {
      problems = [];
      for (const box of await look()) {
        const other = hidden === 'left' ? 'right' : 'left';
        if (!box.hint) problems.push(`${box.what}: no hint`);
        if (!box[hidden]) problems.push(`${box.what}: the ${hidden} side hides content but does not fade`);
        if (box[other]) problems.push(`${box.what}: the ${other} side fades with nothing hidden`);
      }
      if (problems.length === 0) break;
      await sleep(100);
    }
    return problems;
  };
  const problems = [];
  for (const [end, hidden] of [[false, 'right'], [true, 'left']]) {
    await scrollAll(end);
    problems.push(...(await judged(hidden)));
  }
  await scrollAll(false);
  await judged('right');
  return problems;
}

/** The checks of one screen at one width, and its picture. */
async function judge(page, name, width) {
  const found = await page.evaluate(() => {
    const header = document.querySelector('.app-header nav');
    // Boxes on one row overlap vertically: the lowest top is above the highest bottom.
    const oneRow = (sel) => {
      const boxes = [...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect());
      return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
    };
    const menu = document.querySelector('.app-header .menu');
    return {
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      header: header !== null,
      menuRow: oneRow('.app-header .menu > li'),
      headerRow: oneRow('.app-header nav > ul'),
      menuHeight: menu ? menu.getBoundingClientRect().height : 0,
      itemHeight: Math.max(...[...document.querySelectorAll('.app-header .menu > li')].map((e) => e.getBoundingClientRect().height)),
    };
  });
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}-${width}.png`), fullPage: true });
  if (width === 390) {
    assert.ok(found.overflow <= 0, `${name} at 390 px is ${found.overflow} px wider than the screen`);
    assert.deepEqual(await unmarkedScrolls(page), [], `${name} at 390 px: tables that scroll without showing it`);
  }
  if (width === 1024 && found.header) {
    assert.ok(found.menuRow, `${name}: the menu's entries are not on one row at 1024 px`);
    assert.ok(found.menuHeight < found.itemHeight * 1.5, `${name}: the menu is ${found.menuHeight} px high at 1024 px (an entry ${found.itemHeight} px)`);
    assert.ok(found.headerRow, `${name}: the header's name, menu and user are not on one row at 1024 px`);
  }
  await assertRussian(page, `${name} at ${width} px`);
}

async function tour(page, screens) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
    for (const s of screens) {
      await page.goto(shared.agent.url + s.path);
      await settled(page);
      if (s.then) await s.then(page);
      await judge(page, s.name, width);
      if (width === WIDTHS[0]) await assertAccessible(page, s.name);
    }
  }
}

test('every screen, filled, at 1366, 1024 and 390 px', { skip: missing ?? false }, async () => {
  const agent = shared.agent;
  const device = await polledDevice(agent, { alert: true });
  const conversation = await agent.ok('POST', '/api/assistant/conversations', { title: 'Очереди' });
  await agent.ok('POST', '/api/roles', { name: 'дежурные', permissions: { devices: 'read', alerts: 'write' } });
  await agent.ok('POST', '/api/users', { username: 'operator', password: 'operator-password' });
  for (let i = 0; i < 100; i++) {
    if ((await agent.ok('GET', '/api/alerts')).total > 0) break;
    await sleep(200);
  }

  const page = await openPage(shared.browser);
  await signIn(page, agent, '/');
  // Signed in once the menu is there (the sign-in form has a heading of its own).
  await page.locator('.app-header nav').waitFor();
  const open = (button) => async (p) => {
    await p.getByRole('button', { name: button }).first().click();
    await p.locator('main form').last().waitFor();
  };
  await tour(page, [
    { name: 'overview', path: '/' },
    { name: 'devices', path: '/devices' },
    { name: 'devices-add', path: '/devices', then: async (p) => p.getByText('Добавить устройство').click() },
    { name: 'device', path: `/devices/${device.id}` },
    { name: 'alerts', path: '/alerts' },
    {
      name: 'alert-details',
      path: '/alerts',
      then: async (p) => {
        await p.getByRole('button', { name: 'Подробности' }).first().click();
        await p.getByRole('button', { name: 'Выбрать файлы' }).waitFor();
      },
    },
    { name: 'incidents', path: '/incidents' },
    { name: 'discovery', path: '/discovery' },
    { name: 'discovery-editor', path: '/discovery', then: open('Изменить seed') },
    { name: 'profiles', path: '/profiles' },
    { name: 'maintenance', path: '/maintenance' },
    { name: 'notification-rules', path: '/notification-rules' },
    { name: 'notification-rule-form', path: '/notification-rules', then: open('Создать') },
    { name: 'topology', path: '/topology' },
    { name: 'group-alerts', path: '/group-alerts' },
    { name: 'channels', path: '/channels' },
    { name: 'assistant', path: `/assistant?c=${conversation.id}` },
    { name: 'queues', path: '/queues' },
    { name: 'logs', path: '/logs' },
    { name: 'settings', path: '/settings' },
    { name: 'users', path: '/users' },
    { name: 'journal', path: '/journal' },
    { name: 'password', path: '/password' },
  ]);

  // The menu's groups open under their names; a chosen entry closes its group.
  await page.setViewportSize({ width: 1024, height: 900 });
  await page.goto(agent.url + '/');
  await settled(page);
  const link = await menuLink(page, 'Правила уведомлений');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.app-header details[open] > ul')).opacity === '1');
  await page.screenshot({ path: join(SHOTS, 'menu-open-1024.png') });
  await link.click();
  await page.getByRole('heading', { name: 'Правила уведомлений', level: 1 }).waitFor();
  assert.equal(await page.locator('.app-header details[open]').count(), 0, 'the group stayed open');
  assert.equal(await page.locator('.app-header summary.current').innerText(), 'Настройка');
  // On a phone every group's list stays on the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const group of ['Мониторинг', 'Настройка', 'Администрирование']) {
    await page.locator('.app-header summary', { hasText: group }).click();
    const list = page.locator('.app-header details[open] > ul');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.app-header details[open] > ul')).opacity === '1');
    const box = await list.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `${group}: its list spans ${box.x}..${box.x + box.width} px on a 390 px screen`);
    await page.screenshot({ path: join(SHOTS, `menu-${group}-390.png`) });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.app-header details[open]').count(), 0, `${group}: Escape left it open`);
  }

  // The sign-in page, with the server's refusal in Russian.
  await page.getByRole('button', { name: 'Выйти' }).click();
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(agent.url + '/');
    await page.getByLabel('Имя пользователя').fill('admin');
    await page.getByLabel('Пароль', { exact: true }).fill('not-the-password');
    page.expectRefusal(401);
    await page.getByRole('button', { name: 'Войти' }).click();
    assert.equal(await page.getByRole('alert').innerText(), 'Не удалось войти: Неверное имя пользователя или пароль.');
    await judge(page, 'signin-refused', width);
  }
  page.assertClean();
  await page.close();
});

test('the device page on a phone: its wide metrics table scrolls in its own box', { skip: missing ?? false }, async () => {
  const [device] = (await shared.agent.ok('GET', '/api/devices')).items;
  const page = await openPage(shared.browser);
  await page.setViewportSize({ width: 390, height: 844 });
  await signIn(page, shared.agent, `/devices/${device.id}`);
  const table = page.locator('article .table-wrap').first();
  await table.locator('tbody tr').first().waitFor();
  const box = await table.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth, right: e.getBoundingClientRect().right }));
  assert.ok(box.right <= 390, `the table's box ends at ${box.right} px`);
  assert.ok(box.scroll > box.client, `the metrics table fits a phone (${box.scroll} px), so nothing scrolls: the check shows nothing`);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the page scrolls sideways');
  assert.deepEqual(await unmarkedScrolls(page), [], 'the metrics table scrolls without showing it');
  page.assertClean();
  await page.close();
});

// What the history chart draws: every text the page writes on a canvas, with its box in the
// canvas's pixels, kept on the canvas until the canvas is cleared for the next drawing.
function recordCanvasTexts() {
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  const clearRect = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    const m = this.measureText(text);
    const shift = { left: 0, start: 0, center: m.width / 2, right: m.width, end: m.width }[this.textAlign] ?? 0;
    const t = this.getTransform();
    const left = t.e + x - shift;
    const top = t.f + y - m.actualBoundingBoxAscent;
    (this.canvas.drawnTexts ??= []).push({ text: String(text), align: this.textAlign, left, right: left + m.width, top, bottom: t.f + y + m.actualBoundingBoxDescent });
    return fillText.call(this, text, x, y, ...rest);
  };
  CanvasRenderingContext2D.prototype.clearRect = function (x, y, w, h) {
    if (x <= 0 && y <= 0 && w >= this.canvas.width && h >= this.canvas.height) this.canvas.drawnTexts = [];
    return clearRect.call(this, x, y, w, h);
  };
}

/** The labels of a chart's axes and what is wrong with them: cut by the canvas's edges, or too close. */
async function axisProblems(plot) {
  return plot.locator('canvas').evaluate((canvas) => {
    const texts = canvas.drawnTexts ?? [];
    const problems = [];
    for (const t of texts) {
      if (t.left < 0 || t.right > canvas.width || t.top < 0 || t.bottom > canvas.height) {
        problems.push(`"${t.text}" is cut: it spans ${Math.round(t.left)}..${Math.round(t.right)} of ${canvas.width} px`);
      }
    }
    // Time labels sit centred under their ticks, values right-aligned beside theirs.
    const times = texts.filter((t) => t.align === 'center').sort((a, b) => a.left - b.left);
    const values = texts.filter((t) => t.align === 'right');
    if (times.length < 2 || values.length < 2) problems.push(`too few labels: ${times.length} times, ${values.length} values`);
    // Neighbours are at least 4 px apart, and no time is written twice.
    const room = 4 * (canvas.width / canvas.clientWidth);
    for (let i = 1; i < times.length; i++) {
      const gap = times[i].left - times[i - 1].right;
      if (gap < room) problems.push(`"${times[i - 1].text}" and "${times[i].text}" run together (${Math.round(gap)} px apart)`);
      if (times[i].text === times[i - 1].text) problems.push(`"${times[i].text}" is written twice`);
    }
    return problems;
  });
}

test('the history chart sizes its axes to their labels at every width, and a phone keeps "История" within reach of a table metric', { skip: missing ?? recorded.missing ?? false }, async () => {
  // The recorded Cisco 3750 under the example switch profile: its uptime has nine digits, and its
  // interface table (59 rows) is far wider than a phone.
  assert.ok(!recorded.absent, 'the test harness serves no recorded Cisco 3750 (CORVANTIS_TEST_SNMPSIM_RECORDED)');
  const agent = await startAgent();
  try {
    await agent.adminToken();
    const profile = JSON.parse(readFileSync(resolve(import.meta.dirname, '../../examples/profiles/generic-switch.json'), 'utf8'));
    profile.metrics.poll.uptime = { oid: profile.metrics.poll.uptime, schedule: { interval_secs: 2 } };
    await agent.ok('POST', '/api/profiles', profile);
    await agent.ok('POST', '/api/discovery-configs', {
      name: 'switch',
      schedule: { interval_secs: 86400 },
      subnets: [{ ip: recorded.host, mask: '255.255.255.255', port: recorded.port, credentials: [{ kind: 'community', version: 'v2c', community: 'cisco-3750' }], oids: { sysObjectID: '1.3.6.1.2.1.1.2.0' } }],
    });
    await agent.ok('POST', '/api/discovery-configs/switch/run');
    let device;
    for (let i = 0; i < 300 && !device; i++) {
      const [d] = (await agent.ok('GET', '/api/devices')).items;
      const polled = (name) => d?.metrics.find((m) => m.name === name && m.value !== null);
      if (polled('interfaces') && polled('uptime')) {
        const [run] = (await agent.ok('GET', `/api/devices/${d.id}/metrics/uptime/history`)).records;
        // A few seconds of history, so that the time axis has ticks to space.
        if (run && Date.parse(run.last_observed_at) - Date.parse(run.first_observed_at) >= 6000) device = d;
      }
      if (!device) await sleep(200);
    }
    assert.ok(device, `the switch was not polled within a minute:\n${agent.log().slice(-4000)}`);
    assert.ok(String(device.metrics.find((m) => m.name === 'uptime').value).length >= 9, 'the uptime has fewer than nine digits');

    const page = await openPage(shared.browser);
    await page.addInitScript(recordCanvasTexts);
    await signIn(page, agent, `/devices/${device.id}`);
    await page.locator('.app-header nav').waitFor();
    const uptime = page.locator('tbody tr', { has: page.getByRole('rowheader', { name: 'uptime', exact: true }) });
    const plot = page.getByRole('img', { name: 'История: uptime' });
    // From a wide desktop down to a phone, in steps small enough that the ticks' spacing passes
    // through every width the labels could need.
    for (const width of [1366, 1280, 1180, 1100, 1024, 940, 860, 768, 700, 640, 580, 520, 460, 420, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(agent.url + `/devices/${device.id}`);
      await uptime.getByRole('button', { name: 'История' }).click();
      await plot.locator('canvas').waitFor();
      await page.waitForFunction(() => document.querySelector('.plot canvas')?.drawnTexts?.length > 0);
      assert.deepEqual(await axisProblems(plot), [], `the chart's labels at ${width} px`);
      if (width === 1366 || width === 390) await plot.screenshot({ path: join(SHOTS, `history-chart-${width}.png`) });
    }

    // A phone, the interface table opened in its cell: every row's "История" is on the screen
    // and nothing covers it, without scrolling the table; a tap on it opens that history.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(agent.url + `/devices/${device.id}`);
    const interfaces = page.locator('tbody tr', { has: page.getByRole('rowheader', { name: 'interfaces', exact: true }) });
    // Opened where it is, as a tap on it would: a pointer click would first scroll it into view.
    await interfaces.locator('summary').first().evaluate((summary) => summary.click());
    await interfaces.locator('table tbody tr').nth(58).waitFor();
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'device-table-metric-390.png'), fullPage: true });
    for (const name of ['interfaces', 'uptime']) {
      const button = page.locator('tbody tr', { has: page.getByRole('rowheader', { name, exact: true }) }).getByRole('button', { name: 'История' });
      // Scrolled to vertically only: a scroll into view would also move the table sideways.
      await button.evaluate((b) => window.scrollBy(0, b.getBoundingClientRect().top - window.innerHeight / 2));
      const at = await button.evaluate((b) => {
        const r = b.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        return { left: r.left, right: r.right, x, y, onTop: b.contains(document.elementFromPoint(x, y)), scrolled: b.closest('.table-wrap').scrollLeft };
      });
      assert.ok(at.left >= 0 && at.right <= 390 && at.onTop, `"История" of ${name} is out of reach on a phone: ${JSON.stringify(at)}`);
      assert.equal(at.scrolled, 0);
      await page.mouse.click(at.x, at.y);
      await page.getByRole('heading', { name: `История: ${name}` }).waitFor();
    }
    page.assertClean();
    await page.close();
  } finally {
    await agent.stop();
  }
});

test('the browser\'s refusals of a form\'s fields are worded in Russian whatever its own language', { skip: missing ?? false }, async () => {
  const { chromium } = await import('playwright-core');
  const { CHROMIUM, CHROMIUM_ARGS } = await import('./harness.mjs');
  const english = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    const context = await english.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    await page.goto(shared.agent.url + '/');
    await page.getByRole('button', { name: 'Войти' }).click();
    const message = (label) => page.getByLabel(label, { exact: true }).evaluate((e) => e.validationMessage);
    assert.equal(await message('Имя пользователя'), 'Заполните это поле.');
    // Filled, the field is judged afresh.
    await page.getByLabel('Имя пользователя').fill('admin');
    await page.getByRole('button', { name: 'Войти' }).click();
    assert.equal(await message('Имя пользователя'), '');
    assert.equal(await message('Пароль'), 'Заполните это поле.');
    await context.close();
  } finally {
    await english.close();
  }
});
