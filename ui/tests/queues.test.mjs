// Queues: pausing holds a discovery job back, its job shows in the queue's list, and clearing
// deletes only after the operator confirms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

const discovery = async () => (await shared.agent.ok('GET', '/api/queues')).find((q) => q.queue === 'discovery').stats;

test('pause a queue, see its held job, clear it after confirming, resume', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/queues');
  await page.getByRole('heading', { name: 'Очереди и задания' }).waitFor();
  const row = page.locator('main tbody tr').filter({ has: page.getByRole('rowheader', { name: 'Обнаружение', exact: true }) });
  await row.waitFor();
  await assertScreen(page, 'queues');

  await row.getByRole('button', { name: 'Приостановить' }).click();
  await row.getByRole('button', { name: 'Возобновить' }).waitFor();
  await row.getByText('Приостановлена').waitFor();
  assert.equal((await discovery()).queue_paused, true);

  // A discovery run while paused stays pending. The schedule (30 February) never comes, so
  // the scheduler, which fires a periodic configuration as soon as it first sees it, adds no
  // job of its own after the queue is cleared.
  await shared.agent.ok('POST', '/api/discovery-configs', {
    name: 'held',
    enabled: true,
    schedule: { months: [2], days_of_month: [30], time: '00:00:00' },
    subnets: [{ ip: '192.0.2.1', mask: '255.255.255.255', port: 161, credentials: [{ kind: 'community', version: 'v2c', community: 'public' }] }],
  });
  await shared.agent.ok('POST', '/api/discovery-configs/held/run');
  await sleep(1500);
  assert.equal((await discovery()).pending, 1, 'a paused queue ran its job');

  await row.getByRole('button', { name: 'Задания' }).click();
  await page.waitForURL((u) => u.search === '?queue=discovery');
  const jobs = page.getByRole('region', { name: 'Задания очереди «Обнаружение»' });
  const job = jobs.locator('tbody tr');
  await job.first().waitFor();
  assert.equal(await job.count(), 1);
  assert.match(await job.first().innerText(), /ожидает/);
  await assertScreen(page, 'queue jobs');

  // Clearing asks first; Cancel keeps the job.
  await row.getByRole('button', { name: 'Очистить' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Удалить все задания очереди «Обнаружение»? Ожидающие задания не будут выполнены.').waitFor();
  await assertScreen(page, 'clear confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await discovery()).pending, 1, 'Cancel cleared the queue');

  await row.getByRole('button', { name: 'Очистить' }).click();
  await dialog.getByRole('button', { name: 'Очистить' }).click();
  await page.getByRole('status').getByText('Удалено заданий: 1.').waitFor();
  await jobs.getByText('Заданий нет.').waitFor();
  assert.equal((await discovery()).pending, 0);

  await row.getByRole('button', { name: 'Возобновить' }).click();
  await row.getByRole('button', { name: 'Приостановить' }).waitFor();
  assert.equal((await discovery()).queue_paused, false);
  page.assertClean();
  await page.close();
});
