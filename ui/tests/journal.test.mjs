// The journal of changes: entries written by real API calls, filtered by section and user,
// paged on the server; markup in a journalled name stays text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, launchBrowser, openPage, requirements, signIn, startAgent, XSS } from './harness.mjs';

const missing = requirements();
let agent;
let browser;

before(async () => {
  if (missing) return;
  agent = await startAgent();
  browser = await launchBrowser();
  await agent.adminToken();
  // 55 role creations and one user: two pages of roles, and a user entry to filter out.
  for (let i = 0; i < 55; i++) await agent.ok('POST', '/api/roles', { name: i === 0 ? XSS : `роль ${i}`, permissions: {} });
  await agent.ok('POST', '/api/users', { username: 'operator', password: 'operator-password' });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

test('journal entries filtered by section and user, paged by the server', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/journal');
  await page.getByRole('heading', { name: 'Журнал действий' }).waitFor();
  const rows = page.locator('main tbody tr');
  await rows.first().waitFor();
  // Newest first: the user made last heads the list.
  assert.match(await rows.first().innerText(), /admin\s+Пользователи\s+.*operator/s);
  await assertScreen(page, 'journal');

  const cases = [
    { domain: 'users', username: '', query: '?domain=users' },
    { domain: 'roles', username: '', query: '?domain=roles', rows: 50, pages: 2 },
    { domain: 'roles', username: 'nobody', query: '?domain=roles&username=nobody', rows: 0 },
  ];
  const form = page.getByRole('search', { name: 'Отбор записей журнала' });
  for (const c of cases) {
    if (c.rows === undefined) {
      const { total } = await agent.ok('GET', `/api/journal${c.query}`);
      assert.ok(total >= 1 && total < 50, `${c.query}: ${total}`);
      Object.assign(c, { rows: total, pages: 1 });
    }
    await form.locator('select[name=domain]').selectOption(c.domain);
    await form.getByLabel('Пользователь').fill(c.username);
    await form.getByRole('button', { name: 'Применить' }).click();
    await page.waitForURL((u) => u.search === c.query);
    if (c.rows === 0) {
      await page.getByText('Записей нет.').waitFor();
      continue;
    }
    await page.getByText(`Страница 1 из ${c.pages}`).waitFor();
    assert.equal(await rows.count(), c.rows, c.query);
  }

  // Second page of roles, oldest last: the role named with markup, shown as text.
  await form.locator('select[name=domain]').selectOption('roles');
  await form.getByLabel('Пользователь').fill('');
  await form.getByRole('button', { name: 'Применить' }).click();
  await page.getByText('Страница 1 из 2').waitFor();
  await page.getByRole('navigation', { name: 'Страницы' }).getByRole('button', { name: 'Вперёд' }).click();
  await page.getByText('Страница 2 из 2').waitFor();
  assert.equal(await rows.count(), 5);
  await rows.last().getByText(XSS).first().waitFor();
  assert.equal(await page.locator('main img').count(), 0);
  await assertScreen(page, 'journal second page');
  page.assertClean();
  await page.close();
});

test('change details say what changed, with counts in their Russian word forms', { skip: missing ?? false }, async () => {
  const subnet = (i) => ({ ip: `10.8.${i}.0`, mask: '255.255.255.0', port: 161, credentials: [], oids: {}, labels: {}, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false });
  const config = (n, enabled) => ({ name: 'journalled', enabled, schedule: { interval_secs: 86400 }, subnets: Array.from({ length: n }, (_, i) => subnet(i)) });
  await agent.ok('POST', '/api/discovery-configs', config(1, true));
  await agent.ok('POST', '/api/discovery-configs', config(2, true));
  await agent.ok('POST', '/api/discovery-configs', config(5, false));
  // The server writes its summaries with one word form whatever the count.
  const stored = (await agent.ok('GET', '/api/journal?domain=discovery_configs')).items.map((e) => JSON.stringify(e.details));
  assert.ok(stored.some((d) => d.includes('"[1 элементов]"')), stored.join('\n'));

  const page = await openPage(browser);
  await signIn(page, agent, '/journal?domain=discovery_configs');
  const rows = page.locator('main tbody tr');
  await rows.first().waitFor();
  const shown = (await rows.allInnerTexts()).join('\n');
  for (const expected of ['subnets: было: 1 элемент → стало: 2 элемента', 'subnets: было: 2 элемента → стало: 5 элементов', 'enabled: было: true → стало: false']) {
    assert.ok(shown.includes(expected), `"${expected}" not in:\n${shown}`);
  }
  assert.doesNotMatch(shown, /элементов\]|полей\}/);
  await assertScreen(page, 'journal with change details');
  page.assertClean();
  await page.close();
});
