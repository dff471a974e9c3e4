// Settings: a saved poll interval, retention and backup schedule reach the server (members the
// screen does not show are kept), a refused value shows the server's text, and a restart waits
// until the relaunched server answers again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { openSync } from 'node:fs';
import { join } from 'node:path';
import { AGENT, FIRST_PASSWORD, assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

test('save a poll interval, a retention and the backup schedule', { skip: missing ?? false }, async () => {
  const before = await shared.agent.ok('GET', '/api/settings/poll-intervals');
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/settings');
  await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();
  const poll = page.getByRole('form', { name: 'Периоды опроса и обслуживания, с' });
  const metric = poll.getByLabel('Опрос метрик');
  await metric.waitFor();
  assert.equal(await metric.inputValue(), String(before.metric_secs));
  await assertScreen(page, 'settings');

  await metric.fill('42');
  await poll.getByRole('button', { name: 'Сохранить' }).click();
  await poll.getByRole('status').getByText('Сохранено.').waitFor();
  assert.deepEqual(await shared.agent.ok('GET', '/api/settings/poll-intervals'), { ...before, metric_secs: 42 });

  // An empty retention means "keep forever" and is sent as null; a number is kept.
  const alerts = page.getByRole('form', { name: 'Снятые тревоги, с' });
  await alerts.getByLabel('Снятые тревоги, с').fill('86400');
  await alerts.getByRole('button', { name: 'Сохранить' }).click();
  await alerts.getByRole('status').waitFor();
  assert.deepEqual(await shared.agent.ok('GET', '/api/settings/alert-retention'), { retention_secs: 86400 });
  await alerts.getByLabel('Снятые тревоги, с').fill('');
  // The notice of the first save is still shown: wait for this save's own answer.
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings/alert-retention') && r.request().method() === 'PUT');
  await alerts.getByRole('button', { name: 'Сохранить' }).click();
  await saved;
  assert.deepEqual(await shared.agent.ok('GET', '/api/settings/alert-retention'), { retention_secs: null });

  const backups = page.getByRole('form', { name: 'Резервные копии конфигураций устройств' });
  await backups.getByLabel('Снимать копии по расписанию').check();
  await backups.getByLabel('Период снятия копий, с').fill('7200');
  await backups.getByRole('button', { name: 'Сохранить' }).click();
  await backups.getByRole('status').waitFor();
  const stored = await shared.agent.ok('GET', '/api/settings/config-backup');
  assert.equal(stored.enabled, true);
  assert.deepEqual(stored.schedule, { interval_secs: 7200 });

  // After a reload the form shows what the server holds.
  await page.reload();
  assert.equal(await page.getByRole('form', { name: 'Периоды опроса и обслуживания, с' }).getByLabel('Опрос метрик').inputValue(), '42');
  page.assertClean();
  await page.close();
});

test('a refused setting shows the server text verbatim', { skip: missing ?? false }, async () => {
  const current = await shared.agent.ok('GET', '/api/settings/ping');
  const refusal = await shared.agent.call('PUT', '/api/settings/ping', { body: { ...current, retries: 4294967296 } });
  assert.ok(refusal.status >= 400 && refusal.status < 500, `${refusal.status}`);
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/settings');
  const ping = page.getByRole('form', { name: 'Проверка доступности по ICMP' });
  await ping.getByLabel('Повторные попытки').fill('4294967296');
  page.expectRefusal(refusal.status);
  await ping.getByRole('button', { name: 'Сохранить' }).click();
  const notice = ping.getByRole('alert');
  await notice.waitFor();
  assert.equal(await notice.innerText(), `Не удалось сохранить: ${refusal.body}`);
  assert.deepEqual(await shared.agent.ok('GET', '/api/settings/ping'), current);
  page.assertClean();
  await page.close();
});

test('storage and restart are offered to administrators only', { skip: missing ?? false }, async () => {
  const role = await shared.agent.ok('POST', '/api/roles', { name: 'настройщики', permissions: { settings: 'write' } });
  await shared.agent.ok('POST', '/api/users', { username: 'tuner', password: 'tuner-password', role_id: role.id });
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/settings', { username: 'tuner', password: 'tuner-password' });
  // The area's other documents stay writable; the storage section is shown read-only.
  await page.getByRole('form', { name: 'Периоды опроса и обслуживания, с' }).getByRole('button', { name: 'Сохранить' }).waitFor();
  const routing = page.getByRole('form', { name: 'Размещение данных по базам' });
  await routing.locator('input').first().waitFor();
  assert.equal(await routing.locator('input').first().isDisabled(), true);
  assert.equal(await routing.getByRole('button', { name: 'Сохранить' }).count(), 0);
  const databases = page.getByRole('region', { name: 'Базы данных' });
  await databases.locator('pre').waitFor();
  assert.equal(await databases.getByRole('button', { name: 'Изменить' }).count(), 0);
  assert.equal(await page.getByRole('region', { name: 'Перезапуск сервера' }).count(), 0);
  page.assertClean();
  await page.close();
});

/** What a service manager does: start the binary again in the same folder once it has exited. */
async function relaunchWhenExited() {
  const old = shared.agent.child;
  if (old.exitCode === null && old.signalCode === null) await new Promise((r) => old.once('exit', r));
  const env = { ...process.env, NO_COLOR: '1', CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD: FIRST_PASSWORD, CORVANTIS_SECRET_KEY: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' };
  delete env.CONFIG_FILE;
  await sleep(1500); // long enough for the page to see the server gone
  shared.agent.child = spawn(AGENT, [], { cwd: shared.agent.dir, env, stdio: ['ignore', openSync(join(shared.agent.dir, 'out'), 'a'), openSync(join(shared.agent.dir, 'err'), 'a')] });
}

test('restart asks first, then waits until the server answers again', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  // While the server is down the browser reports the refused connections itself.
  page.tolerateConsole(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/);
  await signIn(page, shared.agent, '/settings');
  const restart = page.getByRole('region', { name: 'Перезапуск сервера' });
  await restart.getByRole('button', { name: 'Перезапустить сервер' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Перезапустить сервер? Выполняющиеся задания будут прерваны.').waitFor();
  await assertScreen(page, 'restart confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await sleep(500);
  assert.equal(shared.agent.child.exitCode, null, 'Cancel restarted the server');

  await restart.getByRole('button', { name: 'Перезапустить сервер' }).click();
  await dialog.getByRole('button', { name: 'Перезапустить сервер' }).click();
  await restart.getByText('Сервер перезапускается, ожидание ответа…').waitFor();
  const oldPid = shared.agent.child.pid;
  await relaunchWhenExited();
  await restart.getByRole('status').getByText('Сервер снова отвечает.').waitFor({ timeout: 60000 });
  assert.notEqual(shared.agent.child.pid, oldPid);
  assert.equal((await shared.agent.call('GET', '/api/auth/me')).status, 200, 'the session outlived the restart');
  await assertScreen(page, 'restarted');
  page.assertClean();
  await page.close();
});
