// Discovery configurations: created in the editor, run at once (a real discovery of the
// harness's snmpd), changed to a calendar schedule, refused by the server, and deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { assertScreen, openPage, sharedAgentAndBrowser, signIn, sleep, snmpd, startAgent } from './harness.mjs';

const shared = sharedAgentAndBrowser();
const { missing } = shared;

// What the form offers for a new subnet: what profiles commonly match on.
const OFFERED_OIDS = { sysDescr: '1.3.6.1.2.1.1.1.0', sysName: '1.3.6.1.2.1.1.5.0', sysObjectID: '1.3.6.1.2.1.1.2.0' };
const OIDS_FIELD = 'Дополнительные OID (имя=OID, по одному в строке)';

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
    subnets: [{ ip: host, mask: '255.255.255.255', port, credentials: [stored.subnets[0].credentials[0]], oids: OFFERED_OIDS, labels: { rack: '4', site: 'lab' }, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false }],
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
  await edit.getByLabel(OIDS_FIELD).fill('ifaces={"oid": 5}');
  page.expectRefusal(422);
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  const refusal = edit.getByRole('alert');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /^Не удалось сохранить конфигурацию: .*subnets\[0\]\.oids\.ifaces: data did not match any variant of untagged enum DiscoveryOidSpec/);
  assert.deepEqual((await shared.agent.ok('GET', '/api/discovery-configs/lab')).subnets[0].oids, OFFERED_OIDS);
  // A mask that is not a mask: refused naming the subnet and its field, in Russian, nothing saved.
  await edit.getByLabel(OIDS_FIELD).fill('sysObjectID=1.3.6.1.2.1.1.2.0');
  await edit.getByLabel('Маска').fill('255.255.255.300');
  await edit.getByLabel('Сообщество', { exact: true }).fill('public');
  page.expectRefusal(422);
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  await refusal.getByText('Подсеть 1, поле «Маска»: «255.255.255.300» — не маска вида 255.255.255.0.').waitFor();
  assert.equal((await shared.agent.ok('GET', '/api/discovery-configs/lab')).subnets[0].mask, '255.255.255.255');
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
    // The list is read again after the message shows: the mark goes with that read.
    await page.getByText('сохранённый секрет не открывается').waitFor({ state: 'detached' });
    const stored = await agent.ok('GET', '/api/discovery-configs/old');
    assert.deepEqual(stored.subnets[0].credentials, [{ kind: 'community', version: 'v2c', community: '' }]);
    page.assertClean();
    await page.close();
  } finally {
    await agent.stop();
  }
});

// Finds the device the harness's snmpd stands for, after a run of the configuration: proof
// that the community stored for it is the one snmpd answers to.
async function runFinds(agent, name, host) {
  await agent.ok('POST', `/api/discovery-configs/${name}/run`);
  for (let i = 0; i < 150; i++) {
    const found = (await agent.ok('GET', '/api/devices')).items.find((d) => d.facts.ip === host);
    if (found) return found;
    await sleep(200);
  }
  assert.fail(`a run of ${name} found no device at ${host}`);
}

test('a stored community is kept while the subnet stays, and must be entered again when its mask changes', { skip: missing ?? false }, async () => {
  const { host, port } = snmpd();
  const agent = await startAgent();
  try {
    await agent.adminToken();
    const subnet = { ip: host, mask: '255.255.255.255', port, oids: {}, labels: {}, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false };
    await agent.ok('POST', '/api/discovery-configs', { name: 'kept', enabled: false, schedule: { interval_secs: 86400 }, subnets: [{ ...subnet, credentials: [{ kind: 'community', version: 'v2c', community: 'public' }] }] });

    const page = await openPage(shared.browser);
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/discovery-configs') posts.push(r.postDataJSON());
    });
    await signIn(page, agent, '/discovery');
    await page.getByRole('button', { name: 'Изменить kept' }).click();
    const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
    const community = edit.getByLabel('Сообщество', { exact: true });
    assert.equal(await community.inputValue(), '');
    assert.equal(await community.getAttribute('placeholder'), 'сохранено');
    const kept = 'Пустое поле оставляет сохранённое сообщество, пока не меняются адрес, маска и порт подсети; для другой подсети сообщество нужно ввести заново.';
    assert.equal(await community.evaluate((e) => document.getElementById(e.getAttribute('aria-describedby')).textContent), kept);
    await assertScreen(page, 'discovery editor with a stored community');

    // The mask alone changes: the server would not carry the community over, so the form
    // refuses to send the empty field and says why, on the field.
    await edit.getByLabel('Маска').fill('255.255.255.254');
    const again = 'Адрес, маска или порт подсети изменились, и сохранённое сообщество на неё не переносится: введите сообщество заново.';
    await edit.getByText(again).waitFor();
    await edit.getByRole('button', { name: 'Сохранить' }).click();
    assert.equal(await community.evaluate((e) => e.validationMessage), again);
    await assertScreen(page, 'discovery editor asking for the community again');
    assert.deepEqual(posts, []);
    await edit.getByRole('button', { name: 'Отмена' }).click();
    const stored = await agent.ok('GET', '/api/discovery-configs/kept');
    assert.equal(stored.subnets[0].mask, '255.255.255.255');
    // What the server holds still reaches the device.
    const device = await runFinds(agent, 'kept', host);

    // Entered again, the community is saved with the new mask.
    await agent.ok('DELETE', `/api/devices/${device.id}`);
    await page.getByRole('button', { name: 'Изменить kept' }).click();
    await edit.getByLabel('Маска').fill('255.255.255.254');
    await community.fill('public');
    await edit.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Конфигурация сохранена.').waitFor();
    assert.deepEqual(posts.map((p) => [p.subnets[0].mask, p.subnets[0].credentials[0].community]), [['255.255.255.254', 'public']]);
    const saved = await agent.ok('GET', '/api/discovery-configs/kept');
    assert.deepEqual([saved.subnets[0].mask, saved.subnets[0].credentials], ['255.255.255.254', [{ kind: 'community', version: 'v2c', community: '' }]]);
    await runFinds(agent, 'kept', host);
    page.assertClean();
    await page.close();
  } finally {
    await agent.stop();
  }
});

test('stored SNMPv3 pass phrases are kept while the subnet stays, and asked for when its port changes', { skip: missing ?? false }, async () => {
  const subnet = { ip: '10.31.0.0', mask: '255.255.255.0', port: 161, oids: {}, labels: {}, snmp_timeout_ms: null, snmp_retries: null, create_dead_devices: false };
  const v3 = { kind: 'usm_v3', user: 'keeper', auth: { protocol: 'sha256', passphrase: 'auth-passphrase' }, priv_: { protocol: 'aes128', passphrase: 'priv-passphrase' } };
  await shared.agent.ok('POST', '/api/discovery-configs', { name: 'v3kept', enabled: false, schedule: { interval_secs: 86400 }, subnets: [{ ...subnet, credentials: [v3] }] });
  const page = await openPage(shared.browser);
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/discovery-configs') posts.push(r.postDataJSON());
  });
  await signIn(page, shared.agent, '/discovery');
  await page.getByRole('button', { name: 'Изменить v3kept' }).click();
  const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
  await edit.getByText('Сохранённые пароли остаются, пока не меняются адрес, маска и порт подсети.').waitFor();
  assert.equal(await edit.locator('input[type=password]').count(), 0);

  await edit.getByLabel('Порт SNMP').fill('1161');
  await edit.getByText('Адрес, маска или порт подсети изменились, и сохранённые пароли на неё не переносятся: введите пароли заново.').waitFor();
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  assert.equal(await edit.getByLabel('Пароль аутентификации').evaluate((e) => e.validationMessage), 'Введите пароль заново: адрес, маска или порт подсети изменились.');
  await assertScreen(page, 'discovery editor asking for SNMPv3 pass phrases again');
  assert.deepEqual(posts, []);

  await edit.getByLabel('Пароль аутентификации').fill('new-auth-passphrase');
  await edit.getByLabel('Пароль шифрования').fill('new-priv-passphrase');
  await edit.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByText('Конфигурация сохранена.').waitFor();
  assert.deepEqual(posts.map((p) => p.subnets[0].credentials), [[{ ...v3, auth: { protocol: 'sha256', passphrase: 'new-auth-passphrase' }, priv_: { protocol: 'aes128', passphrase: 'new-priv-passphrase' } }]]);
  const saved = await shared.agent.ok('GET', '/api/discovery-configs/v3kept');
  assert.deepEqual([saved.subnets[0].port, saved.subnets[0].credentials[0].user], [1161, 'keeper']);
  page.assertClean();
  await page.close();
});

test('an SNMPv3 credential is added in the editor with the protocols by their names, and shown without its secrets', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/discovery');
  await page.getByRole('button', { name: 'Новая конфигурация' }).click();
  const form = page.getByRole('form', { name: 'Новая конфигурация' });
  await form.getByLabel('Имя', { exact: true }).fill('v3lab');
  await form.getByLabel('Адрес сети').fill('10.3.0.0');
  await form.getByRole('button', { name: 'Убрать', exact: true }).click();
  await form.getByRole('button', { name: 'Добавить SNMPv3' }).click();
  const v3 = form.getByRole('group', { name: 'SNMPv3' });
  await v3.getByLabel('Имя пользователя SNMPv3').fill('monitor');
  // Every protocol the API takes, under the name an operator knows.
  const options = async (label) => v3.getByLabel(label).evaluate((s) => [...s.options].map((o) => [o.value, o.text]));
  assert.deepEqual(await options('Протокол аутентификации'), [
    ['', '—'], ['md5', 'MD5'], ['sha1', 'SHA-1'], ['sha224', 'SHA-224'], ['sha256', 'SHA-256'], ['sha384', 'SHA-384'], ['sha512', 'SHA-512'],
  ]);
  assert.deepEqual(await options('Протокол шифрования'), [
    ['', '—'], ['des', 'DES'], ['des3', '3DES'], ['aes128', 'AES-128'], ['aes192_blumenthal', 'AES-192 (Blumenthal)'],
    ['aes192_reeder', 'AES-192 (Reeder)'], ['aes256_blumenthal', 'AES-256 (Blumenthal)'], ['aes256_reeder', 'AES-256 (Reeder)'],
  ]);
  await v3.getByLabel('Протокол аутентификации').selectOption('sha256');
  await v3.getByLabel('Протокол шифрования').selectOption('aes192_blumenthal');
  // A passphrase shorter than the server takes is refused by the form, in Russian.
  await v3.getByLabel('Пароль аутентификации').fill('short');
  await v3.getByLabel('Пароль шифрования').fill('priv-passphrase');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  assert.equal(await v3.getByLabel('Пароль аутентификации').evaluate((e) => e.validationMessage), 'Не короче 8 символов.');
  await v3.getByLabel('Пароль аутентификации').fill('auth-passphrase');
  await assertScreen(page, 'discovery editor with a new SNMPv3 credential');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByText('Конфигурация сохранена.').waitFor();

  const stored = await shared.agent.ok('GET', '/api/discovery-configs/v3lab');
  const [credential] = stored.subnets[0].credentials;
  assert.deepEqual(
    { kind: credential.kind, user: credential.user, auth: credential.auth.protocol, priv: credential.priv_.protocol },
    { kind: 'usm_v3', user: 'monitor', auth: 'sha256', priv: 'aes192_blumenthal' },
  );

  await page.getByRole('row', { name: /^v3lab/ }).getByRole('button', { name: 'Изменить v3lab' }).click();
  const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
  await edit.getByText('SNMPv3: monitor (аутентификация: SHA-256, шифрование: AES-192 (Blumenthal))').waitFor();
  assert.equal(await edit.locator('input[type=password]').count(), 0, 'a stored SNMPv3 credential shows no passphrase field');
  await assertScreen(page, 'discovery editor with a stored SNMPv3 credential');
  page.assertClean();
  await page.close();
});

test('a refused credential save shows the server\'s reason, in Russian where the dashboard knows it', { skip: missing ?? false }, async () => {
  const page = await openPage(shared.browser);
  await signIn(page, shared.agent, '/discovery');
  // The server's refusals: those the dashboard knows (a server without its secret key, a pass
  // phrase too short, a missing permission) in Russian, one with an unknown reason as it came.
  const answers = [
    [400, 'these credentials require CORVANTIS_SECRET_KEY to be configured', /^Не удалось сохранить конфигурацию: Для этих учётных данных на сервере должен быть задан ключ шифрования \(переменная окружения CORVANTIS_SECRET_KEY\)\.$/],
    [400, "SNMPv3 user 'mon': auth passphrase must be at least 8 characters", /^Не удалось сохранить конфигурацию: Пользователь SNMPv3 «mon»: пароль аутентификации должен быть не короче 8 символов\.$/],
    [403, 'requires write access to discovery_configs', /^Не удалось сохранить конфигурацию: Нужно право записи в разделе «Конфигурации обнаружения»\.$/],
    [422, 'subnet 10.4.0.0: something else', /^Не удалось сохранить конфигурацию: subnet 10\.4\.0\.0: something else$/],
  ];
  for (const [status, text, shown] of answers) {
    await page.route('**/api/discovery-configs', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status, contentType: 'text/plain; charset=utf-8', body: text }) : route.continue(),
    );
    page.expectRefusal(status);
    await page.getByRole('button', { name: 'Новая конфигурация' }).click();
    const form = page.getByRole('form', { name: 'Новая конфигурация' });
    await form.getByLabel('Имя', { exact: true }).fill('refused');
    await form.getByLabel('Адрес сети').fill('10.4.0.0');
    await form.getByLabel('Сообщество', { exact: true }).fill('public');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    const refusal = form.getByRole('alert');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), shown);
    await assertScreen(page, `refusal ${status}`);
    await form.getByRole('button', { name: 'Отмена' }).click();
    await page.unroute('**/api/discovery-configs');
  }
  page.assertClean();
  await page.close();
});

test('a subnet saved without the OIDs profiles match on leaves its device unprofiled; the corrected form says a known device needs a rediscovery, which profiles it', { skip: missing ?? false }, async () => {
  const { host, port } = snmpd();
  // Identity runs every second: they alone would profile the device, were they to read the subnet's OIDs.
  const agent = await startAgent({ config: '[poll_intervals]\nidentity_secs = 1\n' });
  try {
    await agent.adminToken();
    await agent.ok('POST', '/api/profiles', JSON.parse(readFileSync(new URL('../../examples/profiles/linux-net-snmp.json', import.meta.url), 'utf8')));
    const page = await openPage(shared.browser);
    await signIn(page, agent, '/discovery');

    // A new configuration offers the OIDs, and says why; this operator clears them.
    await page.getByRole('button', { name: 'Новая конфигурация' }).click();
    const form = page.getByRole('form', { name: 'Новая конфигурация' });
    assert.equal(await form.getByLabel(OIDS_FIELD).inputValue(), 'sysObjectID=1.3.6.1.2.1.1.2.0\nsysDescr=1.3.6.1.2.1.1.1.0\nsysName=1.3.6.1.2.1.1.5.0');
    await form.getByText('Профили узнают устройство по значениям этих OID (профили из примеров — по sysObjectID): без них найденное устройство останется без профиля.').waitFor();
    await assertScreen(page, 'discovery editor with the offered OIDs');
    await form.getByLabel('Имя', { exact: true }).fill('bare');
    await form.getByLabel('Адрес сети').fill(host);
    await form.getByLabel('Маска').fill('255.255.255.255');
    await form.getByLabel('Порт SNMP').fill(String(port));
    await form.getByLabel('Сообщество', { exact: true }).fill('public');
    await form.getByLabel(OIDS_FIELD).fill('');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Конфигурация сохранена.', { exact: true }).waitFor();
    const row = page.getByRole('row', { name: /^bare/ });
    await row.getByRole('button', { name: 'Запустить сейчас bare' }).click();
    await page.getByText('Обнаружение запущено, адресов в очереди: 1.').waitFor();

    const unmatched = () => agent.log().split('\n').filter((l) => l.includes('no matching profile found') && l.includes(`ip=${host}`)).length;
    const device = async () => (await agent.ok('GET', '/api/devices')).items.find((d) => d.facts.ip === host);
    for (let i = 0; i < 150 && unmatched() === 0; i++) await sleep(200);
    assert.ok(unmatched() > 0, 'the device was never matched');
    assert.equal((await device()).profile, null);

    // Corrected: the form tells at once that the device already found needs «Обнаружить заново».
    await row.getByRole('button', { name: 'Изменить bare' }).click();
    const edit = page.getByRole('form', { name: 'Изменение конфигурации' });
    await edit.getByLabel(OIDS_FIELD).fill('sysObjectID=1.3.6.1.2.1.1.2.0');
    await edit.getByText('уже найденное устройство прочитает изменённые OID только по кнопке «Обнаружить заново» на своей странице.', { exact: false }).waitFor();
    await edit.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Конфигурация сохранена. Уже найденные устройства прочитают изменённые OID только по кнопке «Обнаружить заново» на странице устройства.').waitFor();
    await assertScreen(page, 'discovery list after the OIDs were corrected');
    // As it says: identity runs and a new run go by, and the device stays without a profile.
    await row.getByRole('button', { name: 'Запустить сейчас bare' }).click();
    await page.getByText('Обнаружение запущено, адресов в очереди: 1.').waitFor();
    const seen = unmatched();
    for (let i = 0; i < 150 && unmatched() < seen + 3; i++) await sleep(200);
    assert.ok(unmatched() >= seen + 3, 'the identity runs stopped');
    assert.equal((await device()).profile, null);

    // «Обнаружить заново» on the device's page reads the subnet's OIDs now: the example profile matches.
    const { id } = await device();
    await page.goto(`${agent.url}/devices/${id}`);
    await page.getByRole('button', { name: 'Обнаружить заново' }).click();
    let profile = null;
    for (let i = 0; i < 150 && profile === null; i++) {
      profile = (await device()).profile;
      if (profile === null) await sleep(200);
    }
    assert.equal(profile, 'linux-net-snmp');
    page.assertClean();
    await page.close();
  } finally {
    await agent.stop();
  }
});
