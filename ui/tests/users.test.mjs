// Users and roles: a role made with chosen rights, a user given that role who then signs in with
// exactly those rights, the server's refusal shown in Russian, and deleting only after confirming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

test('a role with chosen rights and a user holding it, who signs in with exactly those rights', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/users');
  await page.getByRole('heading', { name: 'Пользователи и роли', level: 1 }).waitFor();
  await page.getByRole('row', { name: /admin/ }).waitFor();
  await page.getByText('Ролей нет.').waitFor();
  await assertScreen(page, 'users and roles');

  const roleForm = page.getByRole('form', { name: 'Новая роль' });
  await roleForm.getByLabel('Название роли').fill('Дежурный <b>смены</b>');
  await roleForm.getByLabel('Устройства', { exact: true }).selectOption('read');
  await roleForm.getByLabel('Тревоги', { exact: true }).selectOption('write');
  await roleForm.getByRole('button', { name: 'Создать роль' }).click();
  const roleRow = page.getByRole('row', { name: /Дежурный <b>смены<\/b>/ });
  await roleRow.waitFor();
  assert.match(await roleRow.innerText(), /Тревоги: чтение и запись; Устройства: чтение|Устройства: чтение; Тревоги: чтение и запись/);
  assert.equal(await page.locator('main b').count(), 0, 'markup in a role name became an element');
  const [role] = await shared.agent.ok('GET', '/api/roles');
  assert.deepEqual(role.permissions, { alerts: 'write', devices: 'read' });

  const userForm = page.getByRole('form', { name: 'Новый пользователь' });
  await userForm.getByLabel('Имя пользователя').fill('operator');
  await userForm.getByLabel('Пароль', { exact: true }).fill('operator-password');
  await userForm.locator('select[name=role]').selectOption({ label: 'Дежурный <b>смены</b>' });
  await userForm.getByLabel('Сменить пароль при первом входе').uncheck();
  await userForm.getByRole('button', { name: 'Создать пользователя' }).click();
  await page.getByRole('row', { name: /operator/ }).waitFor();
  await userForm.getByRole('status').getByText('operator').waitFor();
  await assertScreen(page, 'users with a new user and role');

  const login = await shared.agent.call('POST', '/api/auth/login', { token: null, body: { username: 'operator', password: 'operator-password' } });
  assert.equal(login.status, 200);
  assert.equal(login.body.user.is_admin, false);
  assert.equal(login.body.user.must_change_password, false);
  assert.equal(login.body.user.role_name, 'Дежурный <b>смены</b>');
  assert.deepEqual(login.body.user.permissions, { alerts: 'write', devices: 'read' });

  // The new user's menu offers what the role grants and not this screen.
  const theirs = await openPage(shared.browser);
  await signIn(theirs, shared.agent, '/', { username: 'operator', password: 'operator-password' });
  const menu = theirs.getByRole('navigation', { name: 'Основное меню' });
  // Entries in a closed group of the menu count too.
  await menu.getByRole('link', { name: 'Тревоги', includeHidden: true }).waitFor({ state: 'attached' });
  assert.equal(await menu.getByRole('link', { name: 'Пользователи и роли', includeHidden: true }).count(), 0);
  theirs.assertClean();
  await theirs.close();
  page.assertClean();
  await page.close();
});

test('a refused user shows the server\'s reason in Russian; deleting asks first and Cancel keeps the role', { skip: missing ?? false }, async () => {
  const refusal = await shared.agent.call('POST', '/api/users', { body: { username: 'short', password: 'abc' } });
  assert.deepEqual([refusal.status, refusal.body], [400, 'password must contain at least 8 characters']);
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/users');
  const userForm = page.getByRole('form', { name: 'Новый пользователь' });
  await userForm.getByLabel('Имя пользователя').fill('short');
  await userForm.getByLabel('Пароль', { exact: true }).fill('abc');
  page.expectRefusal(400);
  await userForm.getByRole('button', { name: 'Создать пользователя' }).click();
  const notice = userForm.getByRole('alert');
  await notice.waitFor();
  assert.equal(await notice.innerText(), 'Не удалось создать пользователя: Пароль должен содержать не меньше 8 символов.');
  await assertScreen(page, 'refused user');

  await shared.agent.ok('POST', '/api/roles', { name: 'Временная', permissions: {} });
  await page.reload();
  const roleRow = page.getByRole('row', { name: /Временная/ });
  await roleRow.getByRole('button', { name: /Удалить/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Удалить роль Временная?').waitFor();
  await assertScreen(page, 'delete confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.ok((await shared.agent.ok('GET', '/api/roles')).some((r) => r.name === 'Временная'), 'Cancel deleted the role');

  await roleRow.getByRole('button', { name: /Удалить/ }).click();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await roleRow.waitFor({ state: 'detached' });
  assert.ok(!(await shared.agent.ok('GET', '/api/roles')).some((r) => r.name === 'Временная'));
  page.assertClean();
  await page.close();
});

test('an administrator switch, a password reset and a changed role', { skip: missing ?? false }, async () => {
  const role = await shared.agent.ok('POST', '/api/roles', { name: 'Наблюдатель', permissions: { devices: 'read' } });
  const watcher = await shared.agent.ok('POST', '/api/users', { username: 'watcher', password: 'watcher-password', is_admin: false, must_change_password: false, role_id: role.id });
  const stored = async () => (await shared.agent.ok('GET', '/api/users')).find((u) => u.id === watcher.id);
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/users');
  const row = page.getByRole('row', { name: /watcher/ });
  const admin = row.getByRole('switch');
  await admin.check();
  for (let i = 0; i < 50 && !(await stored()).is_admin; i++) await sleep(100);
  assert.equal((await stored()).is_admin, true);
  await admin.uncheck();
  for (let i = 0; i < 50 && (await stored()).is_admin; i++) await sleep(100);
  assert.equal((await stored()).is_admin, false);

  await row.getByRole('button', { name: /Сбросить пароль/ }).click();
  const reset = page.getByRole('form', { name: 'Новый пароль для watcher' });
  await reset.getByLabel('Новый пароль').fill('watcher-new-password');
  await assertScreen(page, 'password reset');
  await reset.getByRole('button', { name: 'Сбросить пароль' }).click();
  await reset.getByText('Пароль изменён.').waitFor();
  const login = await shared.agent.call('POST', '/api/auth/login', { body: { username: 'watcher', password: 'watcher-new-password' }, token: null });
  assert.equal(login.status, 200, JSON.stringify(login.body));

  await page.getByRole('row', { name: /Наблюдатель/ }).getByRole('button', { name: /Изменить/ }).click();
  const edit = page.getByRole('form', { name: 'Изменение роли Наблюдатель' });
  assert.equal(await edit.getByLabel('Устройства', { exact: true }).inputValue(), 'read');
  await edit.getByLabel('Название роли').fill('Наблюдатель смены');
  await edit.getByLabel('Тревоги', { exact: true }).selectOption('write');
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  await edit.getByText('Сохранена роль').waitFor();
  const changed = (await shared.agent.ok('GET', '/api/roles')).find((r) => r.id === role.id);
  assert.deepEqual([changed.name, changed.permissions], ['Наблюдатель смены', { alerts: 'write', devices: 'read' }]);
  await page.getByRole('row', { name: /Наблюдатель смены/ }).waitFor();
  page.assertClean();
  await page.close();
});
