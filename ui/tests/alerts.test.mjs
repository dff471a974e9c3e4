// Alerts raised by a profile rule on a polled device: the list and its filters, acknowledge,
// snooze, comments with an attachment, close; markup in messages and comments stays text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { assertScreen, launchBrowser, openPage, polledDevice, requirements, signIn, sleep, startAgent, XSS, menuLink } from './harness.mjs';

const missing = requirements();
let agent;
let browser;
let alert;

before(async () => {
  if (missing) return;
  agent = await startAgent({ config: '[poll_intervals]\nprofiles_reload_secs = 1\n' });
  browser = await launchBrowser();
  await agent.adminToken();
  await polledDevice(agent, { alert: true, runs: 1 });
  for (let i = 0; i < 150 && !alert; i++) {
    alert = (await agent.ok('GET', '/api/alerts?state=active')).items[0];
    if (!alert) await sleep(200);
  }
  assert.ok(alert, 'the profile rule raised no alert');
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

const row = (page) => page.getByRole('row', { name: /uptime_seen/ }).first();

test('the list shows alert messages as text and filters by level and state', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/alerts');
  await page.getByRole('heading', { name: 'Тревоги' }).waitFor();
  await row(page).getByText(XSS, { exact: false }).waitFor();
  assert.equal(await page.locator('main img').count(), 0, 'markup in a message became an element');
  assert.match(await row(page).innerText(), /Предупреждение\s+127\.0\.0\.1\s+uptime_seen/);
  await assertScreen(page, 'alert list');

  const cases = [
    { level: 'warning', state: 'active', query: '?level=warning&state=active', found: true },
    { level: 'critical', state: '', query: '?level=critical', found: false },
    { level: '', state: 'cleared', query: '?state=cleared', found: false },
  ];
  for (const c of cases) {
    await page.getByLabel('Уровень').selectOption(c.level);
    await page.getByLabel('Состояние').selectOption(c.state);
    await page.getByRole('button', { name: 'Применить' }).click();
    await page.waitForURL((u) => u.search === c.query);
    if (c.found) await row(page).waitFor();
    else await page.getByText('Тревог нет.').waitFor();
  }
  page.assertClean();
  await page.close();
});

test('incidents list what is active now, messages as text', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/');
  await (await menuLink(page, 'Инциденты')).click();
  await page.getByRole('heading', { name: 'Активные инциденты' }).waitFor();
  const incident = row(page);
  await incident.getByText(XSS, { exact: false }).waitFor();
  assert.match(await incident.innerText(), /^Предупреждение\s+127\.0\.0\.1\s+uptime_seen/);
  assert.equal(await page.locator('main img').count(), 0);
  await assertScreen(page, 'incidents');
  await incident.getByRole('link', { name: '127.0.0.1' }).click();
  await page.waitForURL((u) => u.pathname === '/alerts' && u.searchParams.get('device_id') === alert.device_id);
  page.assertClean();
  await page.close();
});

test('acknowledge, snooze, comment with an attachment, and close after confirming', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  const stored = async () => agent.ok('GET', `/api/alerts/${alert.id}`);
  await signIn(page, agent, `/alerts?device_id=${alert.device_id}`);
  const details = row(page).getByRole('button', { name: 'Подробности' });
  await details.click();
  const actions = page.getByRole('group', { name: 'Действия с тревогой' });
  await actions.waitFor();
  await assertScreen(page, 'alert details');

  await actions.getByRole('button', { name: 'Подтвердить' }).click();
  await actions.getByRole('button', { name: 'Снять подтверждение' }).waitFor();
  assert.equal((await stored()).acknowledged_by, 'admin');

  await actions.getByLabel('Отложить на').selectOption('4h');
  await actions.getByRole('button', { name: 'Отложить' }).click();
  await actions.getByRole('button', { name: 'Вернуть' }).waitFor();
  const snoozed = Date.parse((await stored()).snoozed_until);
  assert.ok(Math.abs(snoozed - (Date.now() + 4 * 3600_000)) < 120_000, `snoozed until ${new Date(snoozed).toISOString()}`);
  await actions.getByRole('button', { name: 'Вернуть' }).click();
  await actions.getByRole('button', { name: 'Отложить' }).waitFor();
  assert.equal((await stored()).snoozed_until, null);

  // A comment holding markup, with a file: both stay data.
  const form = page.getByRole('form', { name: 'Добавить комментарий' });
  await form.getByLabel('Текст комментария').fill(`${XSS}\nвторая строка`);
  await form.getByLabel('Вложения').setInputFiles({ name: 'trace <b>.txt', mimeType: 'text/html', buffer: Buffer.from('<script>alert(2)</script>') });
  await form.getByRole('button', { name: 'Отправить' }).click();
  const comment = page.locator('.comments li').first();
  await comment.getByText('вторая строка', { exact: false }).waitFor();
  assert.equal(await comment.locator('.comment-text').innerText(), `${XSS}\nвторая строка`);
  assert.equal(await page.locator('main img, main b').count(), 0);
  const [download] = await Promise.all([page.waitForEvent('download'), comment.getByRole('link', { name: 'trace <b>.txt' }).click()]);
  assert.equal(download.suggestedFilename(), 'trace _b_.txt'); // the browser makes the name safe for the disk
  assert.equal(await readFile(await download.path(), 'utf8'), '<script>alert(2)</script>');
  const comments = await agent.ok('GET', `/api/alerts/${alert.id}/comments`);
  assert.equal(comments.length, 1);
  assert.equal(comments[0].text, `${XSS}\nвторая строка`);
  await assertScreen(page, 'alert with a comment');

  await actions.getByRole('button', { name: 'Закрыть тревогу' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Закрыть тревогу? Она перестанет быть активной.').waitFor();
  await assertScreen(page, 'close confirmation');
  await dialog.getByRole('button', { name: 'Закрыть тревогу' }).click();
  await dialog.waitFor({ state: 'hidden' });
  for (let i = 0; i < 50 && (await stored()).state !== 'Cleared'; i++) await sleep(100);
  const closed = await stored();
  assert.equal(closed.state, 'Cleared');
  assert.equal(closed.closed_by, 'admin');
  page.assertClean();
  await page.close();
});
