// Profiles: a new profile written in the JSON editor is stored; a profile the server refuses
// (a bad match expression) shows the server's own text; text that is no JSON is caught in the
// page; deleting asks first.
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
  await agent.ok('POST', '/api/profiles', { profile: { name: 'старый', priority: 5 }, match: { expression: `"${XSS}" != ""` } });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

const editorText = (page) => page.getByLabel('Профиль в виде JSON');

test('create a profile in the JSON editor; a refused one shows the server text', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/profiles');
  await page.getByRole('heading', { name: 'Профили', level: 1 }).waitFor();
  const old = page.getByRole('row', { name: /старый/ });
  await old.waitFor();
  assert.match(await old.innerText(), /старый\s+5\s+"<img src=x onerror=alert\(1\)>" != ""/);
  assert.equal(await page.locator('main img').count(), 0);
  await assertScreen(page, 'profiles');

  await page.getByRole('button', { name: 'Новый профиль' }).click();
  const editor = page.getByRole('form', { name: 'Новый профиль' });
  await editorText(page).waitFor();
  const template = JSON.parse(await editorText(page).inputValue());
  assert.equal(template.match.expression, 'true');
  await assertScreen(page, 'profile editor');

  // The server's refusal, verbatim under the Russian lead.
  const bad = { profile: { name: 'lab', priority: 20 }, match: { expression: 'facts.ip ==' } };
  const refusal = await agent.call('POST', '/api/profiles', { body: bad });
  assert.equal(refusal.status, 400);
  await editorText(page).fill(JSON.stringify(bad, null, 2));
  page.expectRefusal(400);
  await editor.getByRole('button', { name: 'Сохранить профиль' }).click();
  const notice = editor.getByRole('alert');
  await notice.waitFor();
  assert.equal(await notice.innerText(), `Сервер не принял профиль: ${refusal.body}`);
  await assertScreen(page, 'refused profile');

  // Not JSON at all: caught before anything is sent, and said in Russian with where it is,
  // never in the browser's own words.
  const notJson = [
    ['{ "profile": ', 'запись обрывается, не закончившись (строка 1, столбец 14).'],
    ['{\n  "profile": {},\n}', 'ожидается имя свойства в двойных кавычках (строка 3, столбец 1).'],
    ['{"match": {"expression": tru}}', 'неожиданный символ «}» (строка 1, столбец 29).'],
    ['{"alerts": [1 2]}', 'ожидается запятая или «]» (строка 1, столбец 15).'],
    ['{} x', 'после конца значения идёт лишний текст (строка 1, столбец 4).'],
  ];
  for (const [text, shown] of notJson) {
    await editorText(page).fill(text);
    await editor.getByRole('button', { name: 'Сохранить профиль' }).click();
    const alert = editor.getByRole('alert');
    await alert.getByText('Текст не является корректным JSON', { exact: false }).waitFor();
    assert.equal(await alert.innerText(), `Текст не является корректным JSON: ${shown}`, text);
  }
  await assertScreen(page, 'profile editor with text that is not JSON');

  const good = { profile: { name: 'lab', priority: 20 }, match: { expression: 'true' }, metrics: { poll: { uptime: { oid: '1.3.6.1.2.1.1.3.0', schedule: { interval_secs: 60 } } } } };
  await editorText(page).fill(JSON.stringify(good));
  await editor.getByRole('button', { name: 'Сохранить профиль' }).click();
  await page.waitForURL((u) => u.searchParams.get('edit') === 'lab');
  await page.getByRole('row', { name: /lab/ }).waitFor();
  const stored = await agent.ok('GET', '/api/profiles/lab');
  assert.equal(stored.profile.priority, 20);
  assert.equal(stored.metrics.poll.uptime.oid, '1.3.6.1.2.1.1.3.0');
  // The editor now holds the stored profile.
  assert.equal(JSON.parse(await editorText(page).inputValue()).profile.name, 'lab');

  // Dropping the devices' metric overrides asks first and reports how many devices it touched.
  await page.getByRole('button', { name: 'Сбросить переопределения метрик' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Снять на всех устройствах этого профиля', { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Сбросить переопределения метрик' }).click();
  await page.getByRole('status').getByText('Переопределения сняты, устройств: 0.').waitFor();
  page.assertClean();
  await page.close();
});

test('a save the server warns of shows the warning beside the saved profile, in Russian', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/profiles?new=1');
  const editor = page.getByRole('form', { name: 'Новый профиль' });
  await editorText(page).waitFor();
  // A table column written as the full OID under its table's OID reads nothing; the server
  // saves it as written and warns.
  const table = (descr) => ({ profile: { name: 'tables', priority: 30 }, match: { expression: 'true' }, metrics: { poll: { ifs: { oid: '1.3.6.1.2.1.2.2.1', columns: { descr } } } } });
  await editorText(page).fill(JSON.stringify(table('1.3.6.1.2.1.2.2.1.2')));
  await editor.getByRole('button', { name: 'Сохранить профиль' }).click();
  await page.waitForURL((u) => u.searchParams.get('edit') === 'tables');
  const warning = page.getByRole('status').filter({ hasText: 'сервер предупреждает' });
  await warning.waitFor();
  assert.deepEqual((await warning.innerText()).split(/\n+/), [
    'Профиль сохранён, но сервер предупреждает:',
    'metrics.poll.ifs.columns.descr: «1.3.6.1.2.1.2.2.1.2» — полный OID внутри OID таблицы, а столбец задаётся номером после него (здесь «2»), поэтому в таком виде столбец ничего не прочитает.',
  ]);
  assert.equal((await agent.ok('GET', '/api/profiles/tables')).metrics.poll.ifs.columns.descr, '1.3.6.1.2.1.2.2.1.2');
  await assertScreen(page, 'profile saved with a warning');

  // Written as the column's sub-identifier, the profile saves without a warning.
  const edit = page.getByRole('form', { name: 'Профиль tables' });
  await editorText(page).fill(JSON.stringify(table('2')));
  await edit.getByRole('button', { name: 'Сохранить профиль' }).click();
  await edit.getByText('Профиль сохранён.').waitFor();
  assert.equal(await warning.count(), 0);
  page.assertClean();
  await page.close();
});

test('deleting a profile asks first', { skip: missing ?? false }, async () => {
  const page = await openPage(browser);
  await signIn(page, agent, '/profiles');
  const row = page.getByRole('row', { name: /старый/ });
  await row.getByRole('button', { name: 'Удалить' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Удалить профиль «старый»?', { exact: false }).waitFor();
  await assertScreen(page, 'delete confirmation');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await agent.call('GET', `/api/profiles/${encodeURIComponent('старый')}`)).status, 200);
  await row.getByRole('button', { name: 'Удалить' }).click();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await row.waitFor({ state: 'detached' });
  assert.equal((await agent.call('GET', `/api/profiles/${encodeURIComponent('старый')}`)).status, 404);
  page.assertClean();
  await page.close();
});
