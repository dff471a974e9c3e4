// What an operator does to a device, against the harness's snmpd and its SSH server that
// answers like a network device: actions followed to their end, a refused repeat, two
// configuration backups read and compared (credentials never shown), SSH credentials
// replaced, metric overrides returned to the profile, and the device deleted.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, launchBrowser, openPage, polledDevice, requirements, signIn, sleep, sshd, startAgent } from './harness.mjs';

const missing = requirements();
let agent;
let browser;
let device;
const ssh = sshd();
const configMetric = (command) => ({ config: { command, schedule: { interval_secs: 2 } } });

async function until(what, check) {
  for (let i = 0; i < 300; i++) {
    const value = await check();
    if (value) return value;
    await sleep(200);
  }
  throw new Error(`${what} did not happen in a minute:\n${agent.log().slice(-3000)}`);
}

before(async () => {
  if (missing) return;
  if (process.env.CORVANTIS_TEST_SERVICES && !process.env.CORVANTIS_TEST_SSHD) throw new Error('the harness started no sshd');
  agent = await startAgent({ config: '[poll_intervals]\nprofiles_reload_secs = 1\n' });
  browser = await launchBrowser();
  await agent.adminToken();
  // The SSH metric's poll pins the server's host key, which a backup demands.
  device = await polledDevice(agent, { runs: 1, metrics: configMetric('show running-config') });
  await agent.ok('PUT', `/api/devices/${device.id}/ssh_credentials`, { username: ssh.user, auth: { kind: 'password', password: ssh.password }, port: ssh.port });
  await until('pinning the SSH host key', async () => (await agent.ok('GET', `/api/devices/${device.id}`)).ssh_credentials?.known_host_key);
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

test('actions run and are followed to their end; two backups are shown and compared without secrets', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, `/devices/${device.id}`);
  const actions = page.getByRole('article', { name: 'Действия оператора' });
  const status = actions.getByRole('status');
  await actions.getByRole('button', { name: 'Проверить доступность' }).click();
  await status.getByText('Проверить доступность: выполнено').waitFor();
  assert.match(await status.innerText(), /отвечает/);
  await assertScreen(page, 'device with a finished action');

  // The same action again within 30 seconds: the server's known reason, in Russian.
  page.expectRefusal(429);
  await actions.getByRole('button', { name: 'Проверить доступность' }).click();
  const refusal = actions.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Действие не выполнено: Это действие недавно уже выполнялось; подождите 30 секунд.');

  const backups = page.getByRole('article', { name: 'Резервные копии конфигурации' });
  await backups.getByText('Резервных копий нет.').waitFor();
  await actions.getByRole('button', { name: 'Снять резервную копию' }).click();
  await status.getByText('Снять резервную копию: выполнено').waitFor();
  await backups.locator('tbody tr').first().waitFor();
  const first = Date.now();
  const recent = actions.getByRole('table');
  assert.deepEqual(await recent.locator('tbody th').allInnerTexts(), ['резервная копия', 'проверка']);

  // The device prints another configuration; a second backup is allowed 30 seconds after the first.
  await agent.ok('POST', '/api/profiles', {
    profile: { name: 'lab', priority: 10 },
    match: { expression: 'true' },
    metrics: { poll: { uptime: { oid: '1.3.6.1.2.1.1.3.0', schedule: { interval_secs: 2 } }, ...configMetric('show configuration') } },
  });
  await sleep(Math.max(0, first + 31_000 - Date.now()));
  await actions.getByRole('button', { name: 'Снять резервную копию' }).click();
  await status.getByText('Снять резервную копию: выполнено').waitFor();
  await backups.locator('tbody tr').nth(1).waitFor();

  // The older copy (last row): the device's text, with credential values redacted.
  await backups.locator('tbody tr').last().getByRole('button', { name: 'Показать' }).click();
  const shown = backups.locator('pre.config').first();
  await shown.waitFor();
  const text = await shown.innerText();
  assert.match(text, /hostname edge-1/);
  assert.match(text, /192\.0\.2\.1 /);
  for (const secret of ['s3cr3t', 'Hunter2']) assert.ok(!text.includes(secret), `${secret} shown in ${text}`);

  await backups.getByRole('button', { name: 'Сравнить' }).click();
  const diff = backups.getByRole('region', { name: 'Различия' });
  await diff.waitFor();
  const lines = (await diff.locator('pre').innerText()).split('\n');
  assert.ok(lines.some((l) => /^-.*192\.0\.2\.1/.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => /^\+.*192\.0\.2\.9/.test(l)), lines.join('\n'));
  assert.ok(!lines.some((l) => /0th3r|Hunter3|s3cr3t|Hunter2/.test(l)), lines.join('\n'));
  await assertScreen(page, 'device with a backup and a difference');
  page.assertClean();
  await page.close();
});

test('SSH credentials are replaced, overrides return to the profile, and the device is deleted after confirming', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  const stored = () => agent.ok('GET', `/api/devices/${device.id}`);
  await signIn(page, agent, `/devices/${device.id}`);

  const form = page.getByRole('form', { name: 'Учётные данные SSH' });
  await form.getByLabel('Имя пользователя SSH').fill('operator');
  await form.getByLabel('Порт SSH').fill('2200');
  await form.getByLabel('Пароль', { exact: true }).fill('another-secret');
  await form.getByRole('button', { name: 'Сохранить учётные данные' }).click();
  await form.getByText('Учётные данные SSH сохранены.').waitFor();
  // The facts are read again after the message shows: wait for that read.
  await page.getByRole('article', { name: 'Учётные данные SSH' }).locator('dl.facts dd').first().filter({ hasText: /^заданы: operator, / }).waitFor();
  const after = (await stored()).ssh_credentials;
  assert.deepEqual([after.username, after.port, after.known_host_key], ['operator', 2200, null]);
  assert.notEqual(after.auth.password, 'another-secret', 'the API gave the password back');
  await page.getByText('не закреплён').waitFor();
  assert.equal(await form.getByLabel('Пароль', { exact: true }).inputValue(), '', 'the password stayed in the form');

  await agent.ok('PUT', `/api/devices/${device.id}/metrics/uptime/enabled`, { enabled: false });
  const manage = page.getByRole('article', { name: 'Управление устройством' });
  await manage.getByRole('button', { name: 'Вернуть метрики к профилю' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Вернуть метрики к профилю' }).click();
  await manage.getByText('Метрики возвращены к настройкам профиля.').waitFor();
  assert.equal((await stored()).metrics.find((m) => m.name === 'uptime').enabled_override, null);

  await manage.getByRole('button', { name: 'Удалить устройство' }).click();
  await dialog.getByText(`Удалить устройство ${device.facts.ip}? Его метрики, история и тревоги будут удалены.`).waitFor();
  await assertScreen(page, 'device delete confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  // The dialog sits inside the management panel and has a button of the same name: the next
  // click looks for the panel's own once the dialog has closed.
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await stored()).id, device.id);
  await manage.getByRole('button', { name: 'Удалить устройство' }).click();
  await dialog.getByRole('button', { name: 'Удалить устройство' }).click();
  await page.waitForURL((u) => u.pathname === '/devices');
  assert.equal((await agent.call('GET', `/api/devices/${device.id}`)).status, 404);
  page.assertClean();
  await page.close();
});
