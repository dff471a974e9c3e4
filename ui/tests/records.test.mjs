// Records kept whole and edited as JSON: maintenance windows, notification rules, topology and
// group-alert rules. Each is created from its screen, shown in its list (names as text),
// changed in place, refused with the server's reason, and deleted after confirming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { XSS, assertScreen, openPage, sharedAgentAndBrowser, signIn } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

const KINDS = [
  { nav: 'Обслуживание', heading: 'Окна обслуживания', api: '/api/maintenance-windows', patch: { subnets: [{ ip: '10.5.0.0', mask: '255.255.0.0' }] }, shows: /подсетей: 1, профилей: 0, устройств: 0/ },
  { nav: 'Правила уведомлений', heading: 'Правила уведомлений', api: '/api/notifications/rules', patch: { min_level: 'Critical' }, shows: /Критический/ },
  { nav: 'Топология', heading: 'Правила топологии', api: '/api/topology/rules', patch: { my_key_expression: 'facts.ip' }, shows: /facts\.ip/ },
  { nav: 'Групповые тревоги', heading: 'Правила групповых тревог', api: '/api/group-alerts/rules', patch: { cause_expression: 'cause.level == "Critical"', effect_expression: 'true' }, shows: /cause\.level == "Critical"/ },
];

async function editJson(editor, change) {
  const box = editor.getByLabel('Запись в виде JSON');
  const doc = JSON.parse(await box.inputValue());
  await box.fill(JSON.stringify(change(doc), null, 2));
}

test('each kind of record is created, listed as text and changed in place', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/');
  for (const kind of KINDS) {
    await page.getByRole('navigation').getByRole('link', { name: kind.nav, exact: true }).click();
    await page.getByRole('heading', { name: kind.heading, level: 1 }).waitFor();
    await page.getByText('Записей нет.').waitFor();
    await page.getByRole('button', { name: 'Создать' }).click();
    const editor = page.getByRole('form', { name: 'Новая запись' });
    const name = `${XSS} ${kind.nav}`;
    await editJson(editor, (doc) => ({ ...doc, name, ...kind.patch }));
    await editor.getByRole('button', { name: 'Сохранить' }).click();
    // Saved, the editor holds the record with its id, so the next save changes it.
    const saved = page.getByRole('form', { name: `Запись ${name}` });
    await saved.getByText('Сохранено.').waitFor();
    const row = page.getByRole('row', { name: new RegExp(kind.nav) });
    assert.match(await row.innerText(), kind.shows);
    assert.equal(await page.locator('main img').count(), 0, `${kind.nav}: markup in a name became an element`);
    await assertScreen(page, kind.heading);

    await editJson(saved, (doc) => ({ ...doc, enabled: false }));
    await saved.getByRole('button', { name: 'Сохранить' }).click();
    await row.getByRole('cell', { name: 'нет', exact: true }).waitFor();
    const stored = await shared.agent.ok('GET', kind.api);
    assert.equal(stored.length, 1, `${kind.nav}: ${JSON.stringify(stored)}`);
    assert.deepEqual([stored[0].name, stored[0].enabled], [name, false]);
    await saved.getByRole('button', { name: 'Закрыть редактор' }).click();
  }
  page.assertClean();
  await page.close();
});

test('a refused record shows the server text; a delete asks first', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/maintenance');
  await page.getByRole('button', { name: 'Создать' }).click();
  const editor = page.getByRole('form', { name: 'Новая запись' });
  await editJson(editor, (doc) => ({ ...doc, name: 'наоборот', starts_at: '2026-12-16T00:00:00Z', ends_at: '2026-12-15T00:00:00Z' }));
  page.expectRefusal(400);
  await editor.getByRole('button', { name: 'Сохранить' }).click();
  const refusal = editor.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Сервер не принял запись: ends_at must not be before starts_at');

  const row = page.getByRole('row', { name: /Обслуживание/ });
  await row.getByRole('button', { name: /Удалить/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText(`Удалить «${XSS} Обслуживание»?`).waitFor();
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  assert.equal((await shared.agent.ok('GET', '/api/maintenance-windows')).length, 1);
  await row.getByRole('button', { name: /Удалить/ }).click();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await page.getByText('Записей нет.').waitFor();
  assert.deepEqual(await shared.agent.ok('GET', '/api/maintenance-windows'), []);
  page.assertClean();
  await page.close();
});
