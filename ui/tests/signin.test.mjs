// Sign-in, the forced password change, a session that ends under an open page, logout and the
// notice of a server that stopped answering.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { ADMIN_PASSWORD, assertScreen, FIRST_PASSWORD, launchBrowser, openPage, requirements, signIn, startAgent } from './harness.mjs';

const missing = requirements();
let agent;
let browser;

before(async () => {
  if (missing) return;
  agent = await startAgent();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

test('first sign-in by keyboard alone leads through the forced password change to the asked page', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await page.goto(`${agent.url}/password?from=link`);

  // No stored token: the form is there at once, and the address stays the asked one.
  await page.getByRole('heading', { name: 'Вход' }).waitFor();
  assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
  await assertScreen(page, 'sign-in');

  // A wrong password: the server's refusal under the Russian lead, the form stays.
  page.expectRefusal(401);
  await page.keyboard.type('admin');
  await page.keyboard.press('Tab');
  await page.keyboard.type('wrong-password');
  await page.keyboard.press('Enter');
  const refusal = page.getByRole('alert');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /^Не удалось войти: Неверное имя пользователя или пароль\./);

  // The right one, still by keyboard: focus back in the password field.
  await page.getByLabel('Пароль', { exact: true }).fill('');
  await page.getByLabel('Пароль', { exact: true }).focus();
  await page.keyboard.type(FIRST_PASSWORD);
  await page.keyboard.press('Enter');

  // The account must change its password before anything else.
  await page.getByRole('heading', { name: 'Смена пароля' }).waitFor();
  await page.getByText('Перед началом работы задайте новый пароль.').waitFor();
  await assertScreen(page, 'forced password change');
  assert.equal(await page.getByRole('navigation').count(), 0, 'no menu before the change');

  // Refused on the page before a request: too short, then not repeated alike.
  const form = { current: page.getByLabel('Текущий пароль'), next: page.getByLabel('Новый пароль', { exact: true }), repeat: page.getByLabel('Новый пароль ещё раз') };
  await form.current.fill(FIRST_PASSWORD);
  await form.next.fill('short');
  await form.repeat.fill('short');
  await page.getByRole('button', { name: 'Сменить пароль' }).click();
  await page.getByText('Новый пароль короче 8 символов.').waitFor();
  await form.next.fill(ADMIN_PASSWORD);
  await form.repeat.fill(ADMIN_PASSWORD + 'x');
  await page.getByRole('button', { name: 'Сменить пароль' }).click();
  await page.getByText('Пароли не совпадают.').waitFor();

  // A wrong current password is the server's refusal.
  page.expectRefusal(401);
  await form.current.fill('not-the-password');
  await form.repeat.fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: 'Сменить пароль' }).click();
  assert.match(await page.getByRole('alert').innerText(), /^Не удалось сменить пароль: Текущий пароль указан неверно\./);

  await form.current.fill(FIRST_PASSWORD);
  await page.getByRole('button', { name: 'Сменить пароль' }).click();

  // Signed in again with the new password, on the page first asked for, with the menu.
  await page.getByRole('navigation', { name: 'Основное меню' }).waitFor();
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/password?from=link');
  assert.equal((await agent.call('POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).status, 200);
  assert.equal((await agent.call('POST', '/api/auth/login', { body: { username: 'admin', password: FIRST_PASSWORD } })).status, 401);
  page.assertClean();
  await page.close();
});

test('an ended session returns to sign-in on the same page; logout ends the session on the server', { skip: missing ?? false }, async () => {
  await agent.adminToken();
  const page = await openPage(browser);
  await signIn(page, agent, '/');
  await page.getByRole('heading', { name: 'Обзор' }).waitFor();
  await page.getByRole('heading', { name: 'Состояние очередей' }).waitFor();
  await page.getByRole('rowheader', { name: 'Опрос метрик' }).waitFor();
  await assertScreen(page, 'overview');

  // The session ends elsewhere (as a password change or an expiry would end it) while a page
  // is open: the next request's 401 brings the form, and signing in shows the page asked for.
  const expire = async () => {
    const token = await page.evaluate(() => sessionStorage.getItem('corvantis.token'));
    assert.match(token, /^[0-9a-f]{64}$/);
    await agent.call('POST', '/api/auth/logout', { token });
  };
  const signInAgain = async () => {
    await page.getByText('Сеанс завершён. Войдите снова.').waitFor();
    await page.getByLabel('Имя пользователя').fill('admin');
    await page.getByLabel('Пароль', { exact: true }).fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Войти' }).click();
  };
  await page.getByRole('link', { name: 'admin' }).click();
  await page.getByRole('heading', { name: 'Смена пароля' }).waitFor();
  await expire();
  page.expectRefusal(401, 3); // the overview asks for alerts, devices and queues at once
  await page.getByRole('link', { name: 'Обзор' }).click();
  await signInAgain();
  await page.getByRole('heading', { name: 'Состояние очередей' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/');

  // The same when the stored token is already stale as the page loads.
  await page.goto(`${agent.url}/password?again=1`);
  await page.getByRole('heading', { name: 'Смена пароля' }).waitFor();
  await expire();
  page.expectRefusal(401);
  await page.reload();
  await signInAgain();
  await page.getByRole('heading', { name: 'Смена пароля' }).waitFor();
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/password?again=1');

  // Logout: the form again, no token kept, and the server no longer knows the session.
  const second = await page.evaluate(() => sessionStorage.getItem('corvantis.token'));
  await page.getByRole('button', { name: 'Выйти' }).click();
  await page.getByRole('heading', { name: 'Вход' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('corvantis.token')), null);
  assert.equal((await agent.call('GET', '/api/auth/me', { token: second })).status, 401);

  // An unknown address inside the dashboard is its own page, not the server's.
  await signIn(page, agent, '/no/such/page');
  await page.getByRole('heading', { name: 'Страница не найдена' }).waitFor();
  await assertScreen(page, 'unknown page');
  page.assertClean();
  await page.close();
});

test('a server that stops answering gets a notice with a retry', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/');
  await page.getByRole('heading', { name: 'Состояние очередей' }).waitFor();
  await agent.stop();
  // The stopped server's connections end as refused, reset, or, for one the browser kept open, not
  // connected.
  page.tolerateConsole(/net::ERR_(CONNECTION_(REFUSED|RESET)|SOCKET_NOT_CONNECTED)/);
  await page.getByRole('link', { name: 'admin' }).click();
  await page.getByRole('link', { name: 'Обзор' }).click();
  const notice = page.getByRole('alert').first();
  await notice.waitFor();
  assert.match(await notice.innerText(), /Сервер недоступен/);
  await page.getByRole('button', { name: 'Повторить' }).first().waitFor();
  await assertScreen(page, 'unreachable server');
  page.assertClean();
  await page.close();
});
