// The assistant against a scripted OpenAI-compatible model: the provider's refusal while it is
// switched off, then set up from the settings screen; a read answered at once, a write that
// waits and is confirmed, another that is rejected. The model's words stay text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { assertScreen, launchBrowser, openPage, requirements, signIn, startAgent, XSS, menuLink } from './harness.mjs';

const missing = requirements();
let agent;
let browser;
let model;
const asked = [];

const calls = (name, args) => ({ choices: [{ message: { role: 'assistant', content: null, tool_calls: [{ id: `call-${name}`, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }] });
const says = (content) => ({ choices: [{ message: { role: 'assistant', content }, finish_reason: 'stop' }] });
const SCRIPT = [
  calls('list_queues', {}),
  says(`Очереди в порядке ${XSS}`),
  calls('set_queue_paused', { kind: 'dedup', paused: true }),
  says('Готово'),
  calls('delete_profile', { name: 'core' }),
  says('Отменено'),
];

before(async () => {
  if (missing) return;
  model = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      asked.push(body);
      const reply = SCRIPT[asked.length - 1] ?? says('сценарий окончен');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((ok) => model.listen(0, '127.0.0.1', ok));
  agent = await startAgent();
  browser = await launchBrowser();
  await agent.adminToken();
  await agent.ok('POST', '/api/profiles', { profile: { name: 'core', priority: 1 }, match: { expression: 'false' } });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  model?.close();
});

const dedupPaused = async () => (await agent.ok('GET', '/api/queues')).find((q) => q.queue === 'dedup').stats.queue_paused;

test('a switched-off assistant says so; set up, it answers, and writes wait for a decision', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/assistant');
  await page.getByRole('heading', { name: 'Ассистент', level: 1 }).waitFor();
  await page.getByText('Разговоров пока нет.').waitFor();
  await page.getByLabel('Тема нового разговора').fill('Очереди');
  await page.getByRole('button', { name: 'Начать разговор' }).click();
  const chat = page.getByRole('region', { name: 'Очереди' });
  await chat.getByText('Сообщений пока нет.').waitFor();
  await assertScreen(page, 'empty conversation');

  page.expectRefusal(503);
  await chat.getByLabel('Сообщение').fill('покажи очереди');
  await chat.getByRole('button', { name: 'Отправить' }).click();
  const refusal = chat.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Ассистент не ответил: ИИ-ассистент выключен — настройте его на странице настроек (admin)');
  assert.equal(asked.length, 0);
  // Once a message went out, the conversation no longer claims to be empty; the text waits in
  // its box to be sent again.
  assert.equal(await chat.getByText('Сообщений пока нет.').count(), 0);
  assert.equal(await chat.getByLabel('Сообщение').inputValue(), 'покажи очереди');

  // The provider is set up where an administrator expects it.
  await (await menuLink(page, 'Настройки')).click();
  const settings = page.getByRole('form', { name: 'Ассистент' });
  await settings.getByLabel('Ассистент включён').check();
  await settings.getByLabel('Поставщик').selectOption('self_hosted');
  await settings.getByLabel('Адрес собственного сервера').fill(`http://127.0.0.1:${model.address().port}/v1/chat/completions`);
  await settings.getByLabel('Модель собственного сервера').fill('m');
  await settings.getByRole('button', { name: 'Сохранить' }).click();
  await settings.getByText('Сохранено.').waitFor();
  await page.goBack();

  await chat.getByLabel('Сообщение').fill('покажи очереди');
  await chat.getByRole('button', { name: 'Отправить' }).click();
  const messages = chat.getByRole('list', { name: 'Сообщения' });
  await messages.getByText(`Очереди в порядке ${XSS}`).waitFor();
  assert.equal(await page.locator('main img').count(), 0, 'markup from the model became an element');
  assert.equal(await chat.getByLabel('Сообщение').inputValue(), '');

  await chat.getByLabel('Сообщение').fill('поставь dedup на паузу');
  await chat.getByRole('button', { name: 'Отправить' }).click();
  const decision = chat.getByRole('group', { name: 'Решение о вызове' });
  await decision.waitFor();
  await messages.getByText('ждёт подтверждения').waitFor();
  assert.equal(await dedupPaused(), false, 'the write ran before it was confirmed');
  await assertScreen(page, 'pending tool call');
  await decision.getByRole('button', { name: 'Подтвердить' }).click();
  await messages.getByText('Готово').waitFor();
  assert.equal(await dedupPaused(), true);

  await chat.getByLabel('Сообщение').fill('удали профиль core');
  await chat.getByRole('button', { name: 'Отправить' }).click();
  await decision.getByRole('button', { name: 'Отклонить' }).click();
  await messages.getByText('Отменено', { exact: true }).last().waitFor();
  await messages.getByText('отклонён').waitFor();
  assert.equal((await agent.call('GET', '/api/profiles/core')).status, 200, 'a rejected delete ran');
  assert.equal(await decision.count(), 0);
  page.assertClean();
  await page.close();
});

test('switching on auto-approval shows its warning and is stored', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  const [conversation] = await agent.ok('GET', '/api/assistant/conversations');
  await signIn(page, agent, `/assistant?c=${conversation.id}`);
  const toggle = page.getByLabel('Выполнять изменения без подтверждения');
  await toggle.check();
  await page.locator('#auto-approve-hint.level-Warning').waitFor();
  assert.equal((await agent.ok('GET', '/api/assistant/conversations'))[0].auto_approve_writes, true);
  await assertScreen(page, 'auto-approval');
  page.assertClean();
  await page.close();
});
