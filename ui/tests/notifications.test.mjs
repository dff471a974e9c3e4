// Where notifications go: the user's own channels (added, refused with the server's reason,
// switched off, deleted after confirming) and the delivery settings, whose secrets are written
// but never shown again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep, menuLink } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

test('my channels: added, refused, switched off and deleted', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/');
  await (await menuLink(page, 'Мои каналы')).click();
  await page.getByText('Каналов нет.').waitFor();
  const form = page.getByRole('form', { name: 'Новый канал' });
  await form.getByLabel('Куда').fill('ops@example.org');
  await form.getByRole('button', { name: 'Добавить канал' }).click();
  await form.getByText('Канал сохранён.').waitFor();
  const row = page.getByRole('row', { name: /ops@example\.org/ });
  assert.match(await row.innerText(), /Электронная почта\s+не задан\s+да/);
  await assertScreen(page, 'channels');

  page.expectRefusal(400);
  await form.getByLabel('Способ').selectOption('webhook');
  await form.getByLabel('Куда').fill('http://127.0.0.1:9/hook');
  await form.getByLabel('Секрет подписи').fill('s3cret');
  await form.getByRole('button', { name: 'Добавить канал' }).click();
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Не удалось сохранить канал: Веб-хук не может указывать на частный, петлевой или локальный для канала адрес (127.0.0.1).');

  await row.getByRole('button', { name: 'Выключить' }).click();
  await row.getByRole('button', { name: 'Включить' }).waitFor();
  const [stored] = await shared.agent.ok('GET', '/api/notifications/channels');
  assert.deepEqual([stored.target, stored.enabled, stored.secret], ['ops@example.org', false, null]);

  await row.getByRole('button', { name: 'Удалить' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Удалить' }).click();
  await page.getByText('Каналов нет.').waitFor();
  assert.deepEqual(await shared.agent.ok('GET', '/api/notifications/channels'), []);
  page.assertClean();
  await page.close();
});

/** The delivery settings once `done` holds for them (a save has landed). */
async function saved(done) {
  for (let i = 0; i < 100; i++) {
    const d = await shared.agent.ok('GET', '/api/settings/notifications');
    if (done(d)) return d;
    await sleep(100);
  }
  throw new Error('the save did not land');
}

test('delivery settings keep a stored password when its field is left empty, for the same server only', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/settings');
  const form = page.getByRole('form', { name: 'Отправка уведомлений' });
  await form.getByLabel('Почтовый сервер', { exact: true }).fill('mail.example.org');
  await form.getByLabel('Пароль почтового сервера').fill('mail-secret');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await form.getByText('Сохранено.').waitFor();
  assert.equal(await form.getByLabel('Пароль почтового сервера').inputValue(), '', 'the password stayed in the form');

  await page.reload();
  assert.equal(await form.getByLabel('Пароль почтового сервера').getAttribute('placeholder'), 'задан');
  assert.equal(await form.getByLabel('Ключ бота Телеграм').getAttribute('placeholder'), 'не задан');
  await form.getByLabel('Адрес отправителя').fill('corvantis@example.org');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  let stored = await saved((d) => d.smtp_from_address !== null);
  assert.deepEqual([stored.smtp_host, stored.smtp_from_address, stored.smtp_password, stored.telegram_bot_token], ['mail.example.org', 'corvantis@example.org', '', null]);

  // Another server does not inherit the password (its field says so).
  assert.match(await form.getByText('Пустое поле оставляет сохранённый пароль').innerText(), /для другого сервера пароль нужно ввести заново/);
  await form.getByLabel('Порт почтового сервера').fill('2525');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  stored = await saved((d) => d.smtp_port === 2525);
  assert.deepEqual([stored.smtp_port, stored.smtp_password], [2525, null]);
  await assertScreen(page, 'settings with delivery');
  page.assertClean();
  await page.close();
});
