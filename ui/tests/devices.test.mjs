// The device list: server paging of 25, filters kept in the address, adding a device, and
// polling switched off and on for selected and for filtered devices.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, launchBrowser, openPage, requirements, signIn, snmpd, startAgent, XSS } from './harness.mjs';

const missing = requirements();
let agent;
let browser;

before(async () => {
  if (missing) return;
  agent = await startAgent();
  browser = await launchBrowser();
  await agent.adminToken();
  for (let i = 1; i <= 30; i++) await agent.ok('POST', '/api/devices', { ip: `10.1.0.${i}` });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

// The pager's count, matched whole (a wait for "Всего: 3" must not accept "Всего: 30").
const total = (page, n) => page.locator('.pager span', { hasText: new RegExp(`Всего: ${n}$`) }).waitFor();
const rows = (page) => page.locator('main table tbody tr');
const addresses = (page) => page.locator('main table tbody th').allInnerTexts();
const path = (page) => {
  const u = new URL(page.url());
  return u.pathname + u.search;
};

test('the list pages by 25 and filters by search, CIDR and order, keeping them in the address', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/devices');
  await page.getByRole('heading', { name: 'Устройства' }).waitFor();
  await page.getByText('Страница 1 из 2 · Всего: 30').waitFor();
  assert.equal(await rows(page).count(), 25);
  assert.deepEqual((await addresses(page)).slice(0, 3), ['10.1.0.1', '10.1.0.2', '10.1.0.3'], 'addresses in numeric order');
  await assertScreen(page, 'device list');

  await page.getByRole('button', { name: 'Вперёд' }).click();
  await page.getByText('Страница 2 из 2 · Всего: 30').waitFor();
  await rows(page).first().getByText('10.1.0.26', { exact: true }).waitFor();
  assert.deepEqual(await addresses(page), ['10.1.0.26', '10.1.0.27', '10.1.0.28', '10.1.0.29', '10.1.0.30']);
  assert.equal(path(page), '/devices?page=2');

  const cases = [
    { fill: { 'Поиск по адресу, профилю или значению': '10.1.0.2' }, expect: ['10.1.0.2', ...Array.from({ length: 10 }, (_, i) => `10.1.0.2${i}`)], query: '?search=10.1.0.2' },
    { fill: { 'Подсеть (CIDR)': '10.1.0.0/30' }, expect: ['10.1.0.1', '10.1.0.2', '10.1.0.3'], query: '?cidr=10.1.0.0%2F30' },
    { fill: { 'Подсеть (CIDR)': '10.1.0.0/33' }, expect: [], query: '?cidr=10.1.0.0%2F33', nothing: true },
    { check: 'В обратном порядке', expectFirst: '10.1.0.30', query: '?sort_dir=desc' },
  ];
  for (const c of cases) {
    await page.getByRole('button', { name: 'Сбросить' }).click();
    await page.getByText('Страница 1 из 2 · Всего: 30').waitFor();
    for (const [label, value] of Object.entries(c.fill ?? {})) await page.getByLabel(label).fill(value);
    if (c.check) await page.getByLabel(c.check).check();
    await page.getByRole('button', { name: 'Применить' }).click();
    await page.waitForURL((u) => u.search === c.query);
    if (c.nothing) {
      await page.getByText('Ничего не найдено').waitFor();
    } else if (c.expect) {
      await total(page, c.expect.length);
      assert.deepEqual(await addresses(page), c.expect, c.query);
    } else {
      await rows(page).first().getByText(c.expectFirst, { exact: true }).waitFor();
    }
  }

  // A reload keeps the filter.
  await page.reload();
  await rows(page).first().getByText('10.1.0.30', { exact: true }).waitFor();
  assert.equal(await page.getByLabel('В обратном порядке').isChecked(), true);
  page.assertClean();
  await page.close();
});

test('adding a device, and the server refusing a bad address', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/devices');
  await page.getByText('Добавить устройство').click();
  const form = page.getByRole('form', { name: 'Новое устройство' });
  await form.getByLabel('IPv4-адрес').fill('10.2.0.1');
  await form.getByLabel('Сообщество SNMP').fill('public');
  await form.getByLabel('Порт SNMP').fill('1161');
  await assertScreen(page, 'device list with the add form');
  await form.getByRole('button', { name: 'Добавить' }).click();
  await page.getByText('Устройство добавлено.').waitFor();
  const stored = await agent.ok('GET', '/api/devices?search=10.2.0.1');
  assert.equal(stored.total, 1);

  page.expectRefusal(400);
  await form.getByLabel('IPv4-адрес').fill('10.0.0.300');
  await form.getByLabel('Версия SNMP').selectOption('none');
  await form.getByRole('button', { name: 'Добавить' }).click();
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Не удалось добавить устройство: «10.0.0.300» — не адрес IPv4 (адреса IPv6 пока не поддерживаются).');

  await form.getByLabel('IPv4-адрес').fill('10.2.0.1');
  await form.getByRole('button', { name: 'Добавить' }).click();
  await page.getByText('Устройство с этим адресом уже было в списке.').waitFor();
  page.assertClean();
  await page.close();
});

test('polling is switched off and on for selected devices and for all that a filter finds', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  const enabled = async (ip) => (await agent.ok('GET', `/api/devices?search=${ip}`)).items.find((d) => d.facts.ip === ip).enabled;
  await signIn(page, agent, '/devices?cidr=10.1.0.0/29');
  await total(page, 7);
  await page.getByLabel('Выбрать 10.1.0.2').check();
  await page.getByLabel('Выбрать 10.1.0.3').check();
  await page.getByText('Выбрано: 2').waitFor();
  await page.getByRole('button', { name: 'Выключить опрос', exact: true }).click();
  await page.getByText('Изменено устройств: 2').waitFor();
  assert.deepEqual([await enabled('10.1.0.1'), await enabled('10.1.0.2'), await enabled('10.1.0.3')], [true, false, false]);
  await page.getByRole('row', { name: /10\.1\.0\.2 .*выключено/ }).waitFor();

  // Everything the filter finds, after a confirming dialog; cancelling changes nothing.
  await page.getByRole('button', { name: 'Выключить все найденные' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Выключить опрос всех найденных устройств (7)?').waitFor();
  await assertScreen(page, 'bulk confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  assert.equal(await enabled('10.1.0.1'), true);
  await page.getByRole('button', { name: 'Выключить все найденные' }).click();
  await dialog.getByRole('button', { name: 'Подтвердить' }).click();
  await page.getByText('Изменено устройств: 7').waitFor();
  assert.deepEqual([await enabled('10.1.0.1'), await enabled('10.1.0.7'), await enabled('10.1.0.8')], [false, false, true]);

  await page.getByLabel('Выбрать все на странице').check();
  await page.getByRole('button', { name: 'Включить опрос', exact: true }).click();
  await page.getByText('Изменено устройств: 7').waitFor();
  assert.equal(await enabled('10.1.0.1'), true);
  page.assertClean();
  await page.close();
});

test('service discovery probes an address over SNMP and HTTP and registers it with the chosen profile', { skip: missing ?? false }, async () => {
  if (process.env.CORVANTIS_TEST_SERVICES && !process.env.CORVANTIS_TEST_HTTP) throw new Error('the harness started no HTTP server');
  const [, httpPort] = (process.env.CORVANTIS_TEST_HTTP || '127.0.0.1:58080').split(':');
  const { host, port } = snmpd();
  const check = (name, path) => ({ name, protocol: 'http', port: Number(httpPort), path, body_contains: 'ok page' });
  // Once SNMP answers, the profile of highest priority among those with checks is chosen, even
  // when its own check fails; the name of a check is shown as text.
  await agent.ok('POST', '/api/profiles', { profile: { name: 'web', priority: 5 }, match: { expression: 'false' }, service_checks: { checks: [check(`site ${XSS}`, '/ok')] } });
  await agent.ok('POST', '/api/profiles', { profile: { name: 'better', priority: 50 }, match: { expression: 'false' }, service_checks: { checks: [check('broken', '/broken')] } });

  const page = await openPage(browser);
  await signIn(page, agent, '/devices');
  await page.getByText('Обнаружение служб').click();
  const form = page.getByRole('form', { name: 'Обнаружение служб на адресе' });
  await form.getByLabel('IPv4-адрес').fill(host);
  for (const p of ['SSH', 'HTTPS', 'TCP']) await form.getByLabel(p, { exact: true }).uncheck();
  await form.getByLabel('Версия SNMP').selectOption('v2c');
  await form.getByLabel('Сообщество SNMP').fill('public');
  await form.getByLabel('Порт SNMP').fill(String(port));
  await assertScreen(page, 'service discovery form');
  await form.getByRole('button', { name: 'Проверить адрес' }).click();

  const result = page.getByRole('region', { name: 'Итог обнаружения служб' });
  await result.getByText('Устройство заведено:').waitFor();
  assert.equal(await result.getByRole('link').innerText(), host);
  const rows = await result.locator('tbody tr').allInnerTexts();
  assert.equal(rows.length, 3, rows.join('\n'));
  assert.match(rows[0], /^SNMP\s+—\s+—\s+успешно/);
  assert.ok(rows.some((r) => r.includes(`site ${XSS}`) && r.includes('успешно')), rows.join('\n'));
  assert.ok(rows.some((r) => r.includes('broken') && r.includes('не прошла')), rows.join('\n'));
  assert.equal(await page.locator('main img').count(), 0);
  const stored = (await agent.ok('GET', `/api/devices?search=${host}`)).items.find((d) => d.facts.ip === host);
  assert.equal(stored.profile, 'better');
  assert.match(await result.getByRole('status').innerText(), /профиль better$/);
  await assertScreen(page, 'service discovery result');

  // A bad address: the server's reason under the form's lead.
  page.expectRefusal(400);
  await form.getByLabel('IPv4-адрес').fill('10.0.0.300');
  await form.getByRole('button', { name: 'Проверить адрес' }).click();
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Обнаружение не выполнено: ip must be a valid IPv4 address');
  page.assertClean();
  await page.close();
});
