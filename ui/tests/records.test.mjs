// Records kept whole: maintenance windows, notification rules, topology and group-alert rules.
// Each is created from its screen through a form of its fields (or as JSON), shown in its list
// (names as text), changed in place, refused with the server's reason, and deleted after
// confirming; a topology rule's computed edges are a table of the devices' addresses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { XSS, assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep, menuLink } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

// Per kind: the fields filled (label → text), the choices made (label → value), what its row
// shows, and what the server then stores.
const KINDS = [
  {
    nav: 'Обслуживание',
    heading: 'Окна обслуживания',
    api: '/api/maintenance-windows',
    fill: { Подсети: '10.5.0.0/16' },
    shows: /подсетей: 1, профилей: 0, устройств: 0/,
    stored: { subnets: [{ ip: '10.5.0.0', mask: '255.255.0.0' }], profiles: [], device_ids: [] },
  },
  {
    nav: 'Правила уведомлений',
    heading: 'Правила уведомлений',
    api: '/api/notifications/rules',
    choose: { 'Уровень не ниже': 'Critical' },
    shows: /Критический/,
    stored: { min_level: 'Critical', active_from: null, days_of_week: [], recipients: [], escalation_levels: [] },
  },
  {
    nav: 'Топология',
    heading: 'Правила топологии',
    api: '/api/topology/rules',
    fill: { 'Ключ устройства (Rhai)': 'facts.ip' },
    shows: /facts\.ip/,
    stored: { my_key_expression: 'facts.ip', claimed_neighbors_expression: null, rank_expression: null, watched_metrics: null },
  },
  {
    nav: 'Групповые тревоги',
    heading: 'Правила групповых тревог',
    api: '/api/group-alerts/rules',
    fill: { 'Причина (Rhai)': 'cause.level == "Critical"', 'Следствие (Rhai)': 'true' },
    shows: /cause\.level == "Critical"/,
    stored: { cause_expression: 'cause.level == "Critical"', effect_expression: 'true' },
  },
];

const pick = (record, keys) => Object.fromEntries(keys.map((k) => [k, record[k]]));

test('each kind of record is created through its form, listed as text and changed in place', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/');
  for (const kind of KINDS) {
    await (await menuLink(page, kind.nav)).click();
    await page.getByRole('heading', { name: kind.heading, level: 1 }).waitFor();
    await page.getByText('Записей нет.').waitFor();
    await page.getByRole('button', { name: 'Создать' }).click();
    const editor = page.getByRole('form', { name: 'Новая запись' });
    const name = `${XSS} ${kind.nav}`;
    await editor.getByLabel('Имя', { exact: true }).fill(name);
    for (const [label, text] of Object.entries(kind.fill ?? {})) await editor.getByLabel(label, { exact: true }).fill(text);
    for (const [label, value] of Object.entries(kind.choose ?? {})) await editor.getByLabel(label).selectOption(value);
    await assertScreen(page, `${kind.heading}: new record`);
    await editor.getByRole('button', { name: 'Сохранить' }).click();
    // Saved, the form holds the record with its id, so the next save changes it.
    const saved = page.getByRole('form', { name: `Запись ${name}` });
    await saved.getByText('Сохранено.').waitFor();
    const row = page.getByRole('row', { name: new RegExp(kind.nav) });
    assert.match(await row.innerText(), kind.shows);
    assert.equal(await page.locator('main img').count(), 0, `${kind.nav}: markup in a name became an element`);
    await assertScreen(page, kind.heading);

    await saved.getByLabel('Включено', { exact: true }).uncheck();
    await saved.getByRole('button', { name: 'Сохранить' }).click();
    await row.getByRole('cell', { name: 'нет', exact: true }).waitFor();
    const stored = await shared.agent.ok('GET', kind.api);
    assert.equal(stored.length, 1, `${kind.nav}: ${JSON.stringify(stored)}`);
    assert.deepEqual(pick(stored[0], ['name', 'enabled', ...Object.keys(kind.stored)]), { name, enabled: false, ...kind.stored });
    await saved.getByRole('button', { name: 'Закрыть редактор' }).click();
  }
  page.assertClean();
  await page.close();
});

test('a maintenance window: moments in the browser zone, subnets by mask or prefix, the JSON view, a refusal and a delete', { skip: missing ?? false }, async () => {
  const device = await shared.agent.ok('POST', '/api/devices', { ip: '10.7.0.1' });
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/maintenance');
  await page.getByRole('button', { name: 'Создать' }).click();
  let form = page.getByRole('form', { name: 'Новая запись' });
  await form.getByLabel('Имя', { exact: true }).fill('  ночные работы  ');
  // The browser runs in Moscow (UTC+3).
  await form.getByLabel('Начало').fill('2026-12-16T03:00');
  await form.getByLabel('Конец').fill('2026-12-16T05:30');
  await form.getByLabel('Подсети').fill('10.5.0.0/16\n\n 192.168.1.0 / 255.255.255.0 ');
  await form.getByLabel('Профили').fill('lab\ncore');
  await form.getByLabel('Устройства (UUID)').fill(device.id);
  await form.getByRole('button', { name: 'Сохранить' }).click();
  form = page.getByRole('form', { name: 'Запись ночные работы' });
  await form.getByText('Сохранено.').waitFor();
  const [stored] = (await shared.agent.ok('GET', '/api/maintenance-windows')).filter((w) => w.name === 'ночные работы');
  assert.deepEqual(
    { ...stored, id: undefined, starts_at: Date.parse(stored.starts_at), ends_at: Date.parse(stored.ends_at) },
    {
      id: undefined,
      name: 'ночные работы',
      enabled: true,
      starts_at: Date.parse('2026-12-16T00:00:00Z'),
      ends_at: Date.parse('2026-12-16T02:30:00Z'),
      subnets: [
        { ip: '10.5.0.0', mask: '255.255.0.0' },
        { ip: '192.168.1.0', mask: '255.255.255.0' },
      ],
      profiles: ['lab', 'core'],
      device_ids: [device.id],
    },
  );

  // Opened again, the form shows what is stored.
  await form.getByRole('button', { name: 'Закрыть редактор' }).click();
  await page.getByRole('row', { name: /ночные работы/ }).getByRole('button', { name: /Изменить/ }).click();
  assert.deepEqual(
    await Promise.all(['Начало', 'Конец', 'Подсети', 'Профили'].map((l) => form.getByLabel(l).inputValue())),
    ['2026-12-16 03:00', '2026-12-16 05:30', '10.5.0.0/255.255.0.0\n192.168.1.0/255.255.255.0', 'lab\ncore'],
  );

  // The same record as JSON, as the form holds it (unsaved edits included), saved from there.
  await form.getByLabel('Профили').fill('lab');
  await form.getByRole('button', { name: 'Править как JSON' }).click();
  const json = page.getByRole('form', { name: 'Запись ночные работы' });
  const box = json.getByLabel('Запись в виде JSON');
  const doc = JSON.parse(await box.inputValue());
  assert.deepEqual([doc.id, doc.profiles], [stored.id, ['lab']]);
  await box.fill(JSON.stringify({ ...doc, profiles: ['lab', 'edge'] }));
  await json.getByRole('button', { name: 'Сохранить' }).click();
  await json.getByText('Сохранено.').waitFor();
  assert.deepEqual((await shared.agent.ok('GET', `/api/maintenance-windows/${stored.id}`)).profiles, ['lab', 'edge']);
  await json.getByRole('button', { name: 'Закрыть редактор' }).click();

  // A refusal the dashboard knows is put in Russian under the form's lead; nothing is stored.
  await page.getByRole('button', { name: 'Создать' }).click();
  form = page.getByRole('form', { name: 'Новая запись' });
  await form.getByLabel('Имя', { exact: true }).fill('наоборот');
  await form.getByLabel('Начало').fill('2026-12-16T03:00');
  await form.getByLabel('Конец').fill('2026-12-16T02:00');
  page.expectRefusal(400);
  await form.getByRole('button', { name: 'Сохранить' }).click();
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Сервер не принял запись: Конец окна не может быть раньше его начала.');
  await assertScreen(page, 'maintenance window refused');

  const row = page.getByRole('row', { name: /ночные работы/ });
  await row.getByRole('button', { name: /Удалить/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Удалить «ночные работы»?').waitFor();
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  assert.equal((await shared.agent.ok('GET', '/api/maintenance-windows')).filter((w) => w.name === 'ночные работы').length, 1);
  await row.getByRole('button', { name: /Удалить/ }).click();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual((await shared.agent.ok('GET', '/api/maintenance-windows')).filter((w) => w.name === 'ночные работы'), []);
  page.assertClean();
  await page.close();
});

test('a notification rule: level, window, days, recipients by name, repeats and an escalation step', { skip: missing ?? false }, async () => {
  const role = await shared.agent.ok('POST', '/api/roles', { name: 'дежурные', permissions: {} });
  const me = await shared.agent.ok('GET', '/api/auth/me');
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/notification-rules');
  await page.getByRole('button', { name: 'Создать' }).click();
  let form = page.getByRole('form', { name: 'Новая запись' });
  await form.getByLabel('Имя', { exact: true }).fill('ночная смена');
  await form.getByLabel('Уровень не ниже').selectOption('Critical');
  await form.getByLabel('Подсети').fill('10.0.0.0/8');
  await form.getByLabel('Действует с').fill('08:00:00');
  await form.getByLabel('Действует до').fill('20:00:30');
  for (const day of ['Пн', 'Вс']) await form.getByLabel(day, { exact: true }).check();
  await form.getByLabel('Сообщать о снятии').uncheck();
  const recipients = form.getByRole('group', { name: 'Получатели', exact: true }).first();
  await recipients.getByLabel('admin', { exact: true }).check();
  await recipients.getByLabel('роль дежурные').check();
  await form.getByLabel('Первый повтор через, с').fill('300');
  await form.getByLabel('Повтор каждые, с').fill('600');
  await form.getByLabel('Повторов не более').fill('3');
  await form.getByRole('button', { name: 'Добавить ступень' }).click();
  const step = form.getByRole('group', { name: 'Ступень 1' });
  await step.getByLabel('После повторов').fill('2');
  await step.getByLabel('Причина').fill('никто не ответил');
  await step.getByLabel('роль дежурные').check();
  await assertScreen(page, 'notification rule form');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  form = page.getByRole('form', { name: 'Запись ночная смена' });
  await form.getByText('Сохранено.').waitFor();
  const [stored] = (await shared.agent.ok('GET', '/api/notifications/rules')).filter((r) => r.name === 'ночная смена');
  assert.deepEqual(
    { ...stored, id: undefined },
    {
      id: undefined,
      name: 'ночная смена',
      enabled: true,
      min_level: 'Critical',
      subnets: [{ ip: '10.0.0.0', mask: '255.0.0.0' }],
      profiles: [],
      device_ids: [],
      active_from: '08:00:00',
      active_to: '20:00:30',
      days_of_week: ['Mon', 'Sun'],
      notify_on_activate: true,
      notify_on_clear: false,
      recipients: [me.id, { role: role.id }],
      repeat_after_seconds: 300,
      repeat_interval_seconds: 600,
      max_repeats: 3,
      escalation_levels: [{ after_repeats: 2, recipients: [{ role: role.id }], reason: 'никто не ответил' }],
    },
  );
  assert.match(await page.getByRole('row', { name: /ночная смена/ }).innerText(), /Критический.*получателей: 2, ступеней эскалации: 1/s);

  // Opened again, the choices are as stored.
  await form.getByRole('button', { name: 'Закрыть редактор' }).click();
  await page.getByRole('row', { name: /ночная смена/ }).getByRole('button', { name: /Изменить/ }).click();
  const checked = (group, label) => form.getByRole('group', { name: group, exact: true }).first().getByLabel(label, { exact: true }).isChecked();
  assert.deepEqual(
    await Promise.all([checked('Дни недели', 'Пн'), checked('Дни недели', 'Вт'), checked('Получатели', 'admin'), checked('Ступень 1', 'admin'), checked('Ступень 1', 'роль дежурные')]),
    [true, false, true, false, true],
  );
  assert.equal(await form.getByLabel('Действует до').inputValue(), '20:00:30');

  // A change of the repeats and of an escalation step is stored like any other field.
  await form.getByLabel('Повторов не более').fill('5');
  await form.getByRole('group', { name: 'Ступень 1' }).getByRole('button', { name: 'Убрать ступень' }).click();
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await form.getByText('Сохранено.').waitFor();
  const changed = await shared.agent.ok('GET', `/api/notifications/rules/${stored.id}`);
  assert.deepEqual([changed.max_repeats, changed.escalation_levels], [5, []]);

  // A window with one end only is the server's to refuse; its known reason is shown in Russian.
  await form.getByLabel('Действует до').fill('');
  page.expectRefusal(400);
  await form.getByRole('button', { name: 'Сохранить' }).click();
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), 'Сервер не принял запись: Начало и конец времени действия задаются вместе или оба не задаются.');
  assert.equal((await shared.agent.ok('GET', `/api/notifications/rules/${stored.id}`)).active_to, '20:00:30');
  page.assertClean();
  await page.close();
});

test('a topology rule shows its edges as a table of the devices, filtered by the server', { skip: missing ?? false }, async () => {
  const ips = ['10.9.0.1', '10.9.0.2', '10.9.0.3'];
  const devices = [];
  for (const ip of ips) devices.push(await shared.agent.ok('POST', '/api/devices', { ip }));
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/topology');
  await page.getByRole('button', { name: 'Создать' }).click();
  let form = page.getByRole('form', { name: 'Новая запись' });
  await form.getByLabel('Имя', { exact: true }).fill('соседи');
  await form.getByLabel('Ключ устройства (Rhai)').fill('facts.ip');
  // Only these three claim each other (other tests' devices stay out of the rule's edges).
  await form.getByLabel('Заявленные соседи (Rhai)').fill(`if facts.ip.starts_with("10.9.") { ${JSON.stringify(ips)} } else { [] }`);
  // The first device ranks apart from the other two: the pairs with it get a direction.
  await form.getByLabel('Ранг (Rhai)').fill('if facts.ip == "10.9.0.1" { 1 } else { 2 }');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  form = page.getByRole('form', { name: 'Запись соседи' });
  await form.getByText('Сохранено.').waitFor();

  let edges;
  for (let i = 0; i < 150; i++) {
    edges = await shared.agent.ok('GET', `/api/topology/rules/${encodeURIComponent('соседи')}/edges`);
    if (edges.total === 3) break;
    await sleep(200);
  }
  assert.equal(edges.total, 3, JSON.stringify(edges));
  const determined = edges.items.filter((e) => e.upstream_device_id);
  assert.ok(determined.length > 0 && determined.length < 3, JSON.stringify(edges));

  // Opened again once the edges are computed.
  await form.getByRole('button', { name: 'Закрыть редактор' }).click();
  await page.getByRole('row', { name: /соседи/ }).getByRole('button', { name: /Изменить/ }).click();
  const section = page.getByRole('region', { name: 'Связи по правилу соседи' });
  const rows = section.locator('tbody tr');
  await rows.nth(2).waitFor();
  const ipOf = (id) => devices.find((d) => d.id === id).facts.ip;
  const shown = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
  const expected = edges.items.map((e) => [ipOf(e.device_a), ipOf(e.device_b), 'подтверждена', e.upstream_device_id ? ipOf(e.upstream_device_id) : 'не определено']);
  assert.deepEqual(shown, expected);
  const first = section.getByRole('link', { name: ipOf(edges.items[0].device_a) }).first();
  assert.equal(await first.getAttribute('href'), `/devices/${edges.items[0].device_a}`);
  await assertScreen(page, 'topology edges');

  await section.getByLabel('Направление').selectOption('undetermined');
  await section.getByRole('button', { name: 'Применить' }).click();
  await page.waitForURL(/direction=undetermined/);
  for (let i = 0; i < 50 && (await rows.count()) !== 3 - determined.length; i++) await sleep(100);
  assert.equal(await rows.count(), 3 - determined.length);
  assert.match(await rows.first().innerText(), /не определено/);

  await section.getByRole('link', { name: ips[1] }).first().click();
  await page.waitForURL(/\/devices\/[0-9a-f-]{36}$/);
  page.assertClean();
  await page.close();
});
