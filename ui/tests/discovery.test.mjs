// Discovery configurations: created in the editor, run at once (a real discovery of the
// harness's snmpd), changed to a calendar schedule, refused by the server, and deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep, snmpd, startAgent } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

test('a configuration is created, run, edited, refused when wrong, and deleted', { skip: missing ?? false }, async () => {
  const { host, port } = snmpd();
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/discovery');
  await page.getByRole('heading', { name: 'Конфигурации обнаружения' }).waitFor();
  await page.getByText('Конфигураций нет.').waitFor();
  await assertScreen(page, 'empty discovery list');

  await page.getByRole('button', { name: 'Новая конфигурация' }).click();
  const form = page.getByRole('form', { name: 'Новая конфигурация' });
  await form.getByLabel('Имя', { exact: true }).fill('lab');
  await form.getByLabel('Интервал, с').fill('86400');
  await form.getByLabel('Адрес сети').fill(host);
  await form.getByLabel('Маска').fill('255.255.255.255');
  await form.getByLabel('Порт SNMP').fill(String(port));
  await form.getByLabel('Сообщество', { exact: true }).fill('public');
  await form.getByLabel('Метки (ключ=значение, по одной в строке)').fill('site=lab\nrack = 4');
  await assertScreen(page, 'discovery editor');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByText('Конфигурация сохранена.').waitFor();

  const stored = await shared.agent.ok('GET', '/api/discovery-configs/lab');
  assert.deepEqual(stored, {
    name: 'lab',
    enabled: true,
    schedule: { interval_secs: 86400 },
    subnets: [{ ip: host, mask: '255.255.255.255', port, credentials: [stored.subnets[0].credentials[0]], oids: {}, labels: { rack: '4', site: 'lab' }, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false }],
  });
  assert.deepEqual({ ...stored.subnets[0].credentials[0], community: undefined }, { kind: 'community', version: 'v2c', community: undefined });
  const row = page.getByRole('row', { name: /^lab/ });
  assert.match(await row.innerText(), /lab\s+да\s+каждые 86\s400 с\s+127\.0\.0\.1\/255\.255\.255\.255/);

  // Run now: the server queues the address and a real discovery finds the agent there.
  await row.getByRole('button', { name: 'Запустить сейчас lab' }).click();
  await page.getByText('Обнаружение запущено, адресов в очереди: 1.').waitFor();
  let found = null;
  for (let i = 0; i < 150 && !found; i++) {
    found = (await shared.agent.ok('GET', '/api/devices')).items.find((d) => d.facts.ip === host);
    if (!found) await sleep(200);
  }
  assert.ok(found, 'the run discovered no device');

  // Edit: the name stays, the schedule becomes a calendar one.
  await row.getByRole('button', { name: 'Изменить lab' }).click();
  const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
  assert.equal(await edit.getByLabel('Имя', { exact: true }).getAttribute('readonly'), '');
  await edit.getByLabel('По календарю').check();
  await edit.getByLabel('Время запуска').fill('04:30');
  await edit.getByLabel('Дни месяца (через запятую; пусто — все)').fill('1, 15');
  await assertScreen(page, 'discovery editor with a calendar schedule');
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByText('Конфигурация сохранена.').waitFor();
  const edited = await shared.agent.ok('GET', '/api/discovery-configs/lab');
  assert.deepEqual(edited.schedule, { months: [], days_of_month: [1, 15], time: '04:30:00' });
  assert.deepEqual(edited.subnets[0].credentials.map((c) => c.kind), ['community']);

  // The browser refuses a port out of range before sending anything.
  await page.getByRole('button', { name: 'Изменить lab' }).click();
  await edit.getByLabel('Порт SNMP').fill('70000');
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  assert.equal(await edit.getByLabel('Порт SNMP').evaluate((e) => e.validity.rangeOverflow), true);
  await edit.getByLabel('Порт SNMP').fill(String(port));
  // An OID description the server cannot read: its refusal under the Russian lead, nothing saved.
  await edit.getByLabel('Дополнительные OID (имя=OID, по одному в строке)').fill('ifaces={"oid": 5}');
  page.expectRefusal(422);
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  const refusal = edit.getByRole('alert');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /^Не удалось сохранить конфигурацию: .*subnets\[0\]\.oids\.ifaces: data did not match any variant of untagged enum DiscoveryOidSpec/);
  assert.deepEqual((await shared.agent.ok('GET', '/api/discovery-configs/lab')).subnets[0].oids, {});
  await edit.getByRole('button', { name: 'Отмена' }).click();

  await page.getByRole('button', { name: 'Удалить lab' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Удалить эту конфигурацию обнаружения?').waitFor();
  await assertScreen(page, 'delete confirmation');
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await page.getByText('Конфигурация удалена.').waitFor();
  await page.getByText('Конфигураций нет.').waitFor();
  assert.equal((await shared.agent.call('GET', '/api/discovery-configs/lab')).status, 404);
  page.assertClean();
  await page.close();
});

test('a credential whose stored secret no longer opens is marked, and a save must send it anew', { skip: missing ?? false }, async () => {
  const agent = await startAgent();
  try {
    await agent.adminToken();
    const subnet = { ip: '10.9.0.0', mask: '255.255.255.0', port: 161, oids: {}, labels: {}, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false };
    await agent.ok('POST', '/api/discovery-configs', { name: 'old', enabled: false, schedule: { interval_secs: 86400 }, subnets: [{ ...subnet, credentials: [{ kind: 'community', version: 'v2c', community: 'sealed' }] }] });
    // Another key: the community sealed under the first one no longer opens.
    await agent.restart({ CORVANTIS_SECRET_KEY: 'BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=' });

    const page = await openPage(shared.browser);
    await signIn(page, agent, '/discovery');
    const row = page.getByRole('row', { name: /^old/ });
    await row.getByText('сохранённый секрет не открывается').waitFor();
    await row.getByRole('button', { name: 'Изменить old' }).click();
    const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
    await edit.getByText('Сохранённое сообщество не открывается (ключ шифрования сменился или не задан): введите его заново или уберите.').waitFor();
    await assertScreen(page, 'discovery editor with a credential that no longer opens');

    // Saved as shown, it would keep a secret nobody can open: refused, nothing changed.
    page.expectRefusal(409);
    await edit.getByRole('button', { name: 'Сохранить' }).click();
    const refusal = edit.getByRole('alert');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), /^Не удалось сохранить конфигурацию: .*the stored secret of credential 1 of subnet 10\.9\.0\.0\/255\.255\.255\.0 cannot be opened/);

    await edit.getByLabel('Сообщество', { exact: true }).fill('anew');
    await edit.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Конфигурация сохранена.').waitFor();
    assert.equal(await page.getByText('сохранённый секрет не открывается').count(), 0);
    const stored = await agent.ok('GET', '/api/discovery-configs/old');
    assert.deepEqual(stored.subnets[0].credentials, [{ kind: 'community', version: 'v2c', community: '' }]);
    page.assertClean();
    await page.close();
  } finally {
    await agent.stop();
  }
});
