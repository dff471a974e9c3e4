// Every screen of the dashboard at three widths (a desktop, a narrow laptop, a phone), with
// data in it: each is photographed for review (the pictures are kept in the build folder, see
// SHOTS) and checked for what a reviewer would otherwise have to spot by eye: no sideways
// scrolling on the phone, a menu of one row on the laptop, and no English in the page's own
// words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { assertAccessible, assertRussian, menuLink, openPage, polledDevice, sharedAgentAndBrowser, signIn, sleep } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

/** Where the pictures go: <build>/ui-screenshots/<screen>-<width>.png. */
export const SHOTS = process.env.CORVANTIS_UI_SCREENSHOTS || resolve(import.meta.dirname, '../../build/ui-screenshots');
const WIDTHS = [1366, 1024, 390];

/** The page has settled: its heading is there and nothing is loading. */
async function settled(page) {
  await page.locator('main h1').first().waitFor();
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 10000 }).catch(() => {});
  await page.waitForLoadState('networkidle', { timeout: 3000 }).catch(() => {});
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
  if (width === 390) assert.ok(found.overflow <= 0, `${name} at 390 px is ${found.overflow} px wider than the screen`);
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
  await page.locator('main h1').first().waitFor();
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
  page.assertClean();
  await page.close();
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
