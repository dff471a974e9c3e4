// The server's log: its start-up entries filtered by level, source and text, and an entry
// written after the page opened shown by «Обновить».
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

test('filters by level, source and text; refresh shows a new entry', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/logs');
  await page.getByRole('heading', { name: 'События сервера' }).waitFor();
  const rows = page.locator('main tbody tr');
  const listening = rows.filter({ hasText: 'dashboard listening' });
  await listening.first().waitFor();
  assert.match(await listening.first().innerText(), /сведения/);
  await assertScreen(page, 'logs');

  const form = page.getByRole('search', { name: 'Отбор событий' });
  const cases = [
    { level: 'WARN', target: '', search: '', listening: false },
    { level: 'INFO', target: 'corvantis_agent', search: '', listening: true },
    { level: '', target: 'corvantis_web', search: '', listening: false },
    { level: '', target: '', search: 'DASHBOARD LISTEN', listening: true },
  ];
  for (const c of cases) {
    await form.getByLabel('Уровень не ниже').selectOption(c.level);
    await form.getByLabel('Источник (начало имени)').fill(c.target);
    await form.getByLabel('Поиск в тексте').fill(c.search);
    await form.getByRole('button', { name: 'Применить' }).click();
    const expected = new URLSearchParams({ level: c.level, target: c.target, search: c.search });
    for (const [k, v] of [...expected]) if (!v) expected.delete(k);
    await page.waitForURL((u) => u.searchParams.toString() === expected.toString());
    await page.waitForLoadState('networkidle');
    await page.locator('main table, main p:has-text("Событий нет.")').first().waitFor();
    const shown = await rows.allInnerTexts();
    assert.equal(shown.some((r) => r.includes('dashboard listening')), c.listening, JSON.stringify(c));
    if (c.level === 'WARN') assert.ok(shown.every((r) => /предупреждение|ошибка|авария/.test(r)), shown.join('\n'));
  }

  await form.getByRole('button', { name: 'Сбросить' }).click();
  await form.getByLabel('Поиск в тексте').fill('hot-reloading');
  await form.getByRole('button', { name: 'Применить' }).click();
  await page.getByText('Событий нет.').waitFor();
  await shared.agent.ok('POST', '/api/profiles', { profile: { name: 'fresh', priority: 1 }, match: { expression: 'true' } });
  await page.getByRole('button', { name: 'Обновить' }).click();
  await rows.filter({ hasText: 'profile set changed' }).waitFor();
  page.assertClean();
  await page.close();
});
