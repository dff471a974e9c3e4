// One device found and polled for real: its facts, current metrics, the history plot with its
// table view, the per-metric polling switch, and network data shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, launchBrowser, openPage, polledDevice, requirements, signIn, sleep, startAgent, XSS } from './harness.mjs';

const missing = requirements();
let agent;
let browser;
let device;

before(async () => {
  if (missing) return;
  agent = await startAgent({ config: '[poll_intervals]\nprofiles_reload_secs = 1\nreachability_secs = 2\n' });
  browser = await launchBrowser();
  await agent.adminToken();
  device = await polledDevice(agent);
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

test('a polled metric: current value, the plot of its history and the same runs as a table', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/devices');
  await page.getByRole('link', { name: device.facts.ip, exact: true }).click();
  await page.getByRole('heading', { name: `Устройство ${device.facts.ip}` }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/devices/${device.id}`);

  const uptime = page.getByRole('row', { name: /^uptime/ });
  await uptime.waitFor();
  assert.match(await uptime.innerText(), /uptime\s+[\d\s]+/);
  // Network data is text: the label's markup is shown, never built into the page.
  await page.getByRole('row', { name: /^note/ }).getByText(XSS, { exact: true }).waitFor();
  assert.equal(await page.locator('main img').count(), 0);
  await assertScreen(page, 'device');

  await uptime.getByRole('button', { name: 'История' }).click();
  const plot = page.getByRole('img', { name: 'История: uptime' });
  await plot.waitFor();
  await plot.locator('canvas').first().waitFor();
  // Each run is drawn as a step from its first to its last observation.
  const points = await page.evaluate(() => document.querySelectorAll('.plot .u-over').length);
  assert.equal(points, 1);
  await assertScreen(page, 'device with a history plot');

  await page.getByLabel('Таблица').check();
  const history = await agent.ok('GET', `/api/devices/${device.id}/metrics/uptime/history?page_size=500`);
  const table = page.getByRole('region', { name: 'История: uptime' }).getByRole('table');
  await table.waitFor();
  const shown = await table.locator('tbody tr').count();
  assert.ok(shown >= 3 && shown <= history.total + 2, `${shown} rows for ${history.total} runs`);
  const firstValue = await table.locator('tbody tr').first().locator('td').nth(2).innerText();
  assert.match(firstValue, /^\d[\d\s]*$/, 'a value in Russian digit grouping');
  assert.equal(await plot.count(), 0);
  await assertScreen(page, 'device with a history table');

  // The range narrows what the server is asked for.
  const asked = page.waitForRequest((r) => r.url().includes('/metrics/uptime/history') && r.url().includes('since='));
  await page.getByLabel('Период').selectOption('hour');
  const since = new URL((await asked).url()).searchParams.get('since');
  assert.ok(Math.abs(Date.parse(since) - (Date.now() - 3600_000)) < 60_000, since);
  page.assertClean();
  await page.close();
});

test('polling of one metric and of the device is switched from the device page', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  const metric = async (name) => (await agent.ok('GET', `/api/devices/${device.id}`)).metrics.find((m) => m.name === name);
  await signIn(page, agent, `/devices/${device.id}`);
  const select = page.getByLabel('Опрос метрики name');
  await select.waitFor();
  await select.selectOption('off');
  await page.waitForResponse((r) => r.url().endsWith('/metrics/name/enabled') && r.status() === 204);
  assert.equal((await metric('name')).enabled_override, false);
  await page.getByRole('option', { name: 'выключен вручную', selected: true }).waitFor({ state: 'attached' });
  await select.selectOption('profile');
  await page.waitForResponse((r) => r.url().endsWith('/metrics/name/enabled') && r.request().method() === 'DELETE');
  assert.equal((await metric('name')).enabled_override, null);

  await page.getByRole('button', { name: 'Выключить опрос' }).click();
  await page.getByRole('button', { name: 'Включить опрос' }).waitFor();
  assert.equal((await agent.ok('GET', `/api/devices/${device.id}`)).enabled, false);
  await page.getByRole('button', { name: 'Включить опрос' }).click();
  await page.getByRole('button', { name: 'Выключить опрос' }).waitFor();
  assert.equal((await agent.ok('GET', `/api/devices/${device.id}`)).enabled, true);

  // An unknown device is the page's own notice.
  page.expectRefusal(404);
  await page.goto(`${agent.url}/devices/00000000-0000-4000-8000-000000000000`);
  await page.getByText('Устройство не найдено.').waitFor();
  page.assertClean();
  await page.close();
});

test('the device page says which SNMP credentials are in use and how the last SNMP poll went, never a secret', { skip: missing ?? false }, async () => {
  let seen;
  for (let i = 0; i < 150; i++) {
    seen = await agent.ok('GET', `/api/devices/${device.id}`);
    if (seen.snmp_ok === true) break;
    await sleep(200);
  }
  assert.equal(seen.snmp_ok, true, `no SNMP answer recorded: ${JSON.stringify(seen)}`);
  const page = await openPage(browser);
  await signIn(page, agent, `/devices/${device.id}`);
  const fact = (name) => page.locator('dl.facts dt', { hasText: name }).locator('xpath=following-sibling::dd[1]');
  // The device view carries no credential itself: that the device answered over SNMP shows
  // that it has some.
  assert.equal(await fact('Учётные данные SNMP').innerText(), 'заданы (устройство ответило по SNMP)');
  // "Учётные данные" is plural: the SSH lines (the facts and the credentials form) agree with it.
  const sshLines = await page.locator('dl.facts dt', { hasText: /^Учётные данные SSH$/ }).evaluateAll((dts) => dts.map((dt) => dt.nextElementSibling.textContent));
  assert.deepEqual(sshLines, ['не заданы', 'не заданы']);
  assert.match(await fact('Последний опрос по SNMP').innerText(), /^ответ получен \(\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}\)$/);
  assert.ok(!(await page.locator('main').innerText()).includes('public'), 'the community is shown');
  page.assertClean();
  await page.close();
});
