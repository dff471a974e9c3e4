// Discovery configurations: which subnets are searched for devices, when, and with which SNMP
// credentials, OIDs and labels; saving replaces the configuration of the same name, and a
// configuration can be run at once.
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { api, ApiError, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success, Named } from '../components/notice';
import { formatNumber } from '../format';
import { FilterForm, ListPager, TextFilter, ListBody, useServerList } from '../list';
import { can, useUser } from '../session';
import { common, devices as deviceTexts, discovery as t, snmpLevels } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val, Submit, chk } from '../components/controls';
import { TimeInput } from '../components/inputs';
import { authName, EMPTY_V3, MIN_V3_PASSPHRASE, privName, V3Fields, v3Auth, type V3Form } from '../components/snmp';

const PAGE_SIZE = 50;

type Schedule = { interval_secs: number } | { months: number[]; days_of_month: number[]; time: string };
// `unreadable`: the server could not open the stored secret (its key is missing or changed); it
// is shown, never sent back.
type StoredV3 = { kind: 'usm_v3'; user: string; auth: { protocol: string } | null; priv_: { protocol: string } | null };
type Credential = ({ kind: 'community'; version: string; community: string } | StoredV3) & { unreadable?: boolean };
// A credential shown from the server keeps its stored secret while its field is left empty,
// but the server carries a secret over only to the same target (address, mask and port), and a
// community only to the community of the same version and place among that version's. `kept`
// is where a shown community stood; `authPass`/`privPass` are SNMPv3 pass phrases entered anew.
type ShownCredential = Credential & { kept?: { version: string; place: number }; authPass?: string; privPass?: string };
// In the editor an SNMPv3 credential added there is edited field by field until saved.
type DraftCredential = ShownCredential | { kind: 'new_v3'; form: V3Form };

interface Subnet {
  ip: string;
  mask: string;
  port: number;
  credentials: Credential[];
  oids: Record<string, unknown>;
  labels: Record<string, string>;
  snmp_timeout_ms: number | null;
  snmp_retries: number | null;
  create_dead_devices: boolean;
}

interface Config {
  name: string;
  enabled: boolean;
  schedule: Schedule;
  subnets: Subnet[];
}

interface ConfigPage {
  items: Config[];
  total: number;
}

function scheduleText(s: Schedule): string {
  if ('interval_secs' in s) return t.everySecs(formatNumber(s.interval_secs));
  const parts = [t.dailyAt(s.time)];
  if (s.months.length) parts.push(t.months(s.months.join(', ')));
  if (s.days_of_month.length) parts.push(t.days(s.days_of_month.join(', ')));
  return parts.join('; ');
}

// The editor keeps texts as typed and builds the body on save.
interface SubnetDraft {
  // The target as stored, for a subnet shown from the server.
  stored?: { ip: string; mask: string; port: number };
  ip: string;
  mask: string;
  port: string;
  credentials: DraftCredential[];
  oids: string;
  labels: string;
  timeout: string;
  retries: string;
  dead: boolean;
}

interface Draft {
  name: string;
  enabled: boolean;
  kind: 'interval' | 'calendar';
  interval: string;
  time: string;
  months: string;
  days: string;
  subnets: SubnetDraft[];
}

// What profiles commonly match on, read for every device a new subnet finds: a device found
// without them keeps no value to match until it is rediscovered.
const DEFAULT_OIDS = 'sysObjectID=1.3.6.1.2.1.1.2.0\nsysDescr=1.3.6.1.2.1.1.1.0\nsysName=1.3.6.1.2.1.1.5.0';

const emptySubnet = (): SubnetDraft => ({ ip: '', mask: '255.255.255.0', port: '161', credentials: [{ kind: 'community', version: 'v2c', community: '' }], oids: DEFAULT_OIDS, labels: '', timeout: '', retries: '', dead: false });

// The OIDs in one order, to tell whether an edit changed them.
const oidsKey = (oids: Record<string, unknown>) => JSON.stringify(Object.entries(oids).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));

function toDraft(c: Config | null): Draft {
  if (!c) return { name: '', enabled: true, kind: 'interval', interval: '3600', time: '03:00', months: '', days: '', subnets: [emptySubnet()] };
  const s = c.schedule;
  return {
    name: c.name,
    enabled: c.enabled,
    kind: 'interval_secs' in s ? 'interval' : 'calendar',
    interval: 'interval_secs' in s ? String(s.interval_secs) : '3600',
    time: 'time' in s ? s.time.slice(0, 5) : '03:00',
    months: 'months' in s ? s.months.join(', ') : '',
    days: 'days_of_month' in s ? s.days_of_month.join(', ') : '',
    subnets: c.subnets.map((n) => ({
      stored: { ip: n.ip, mask: n.mask, port: n.port },
      ip: n.ip,
      mask: n.mask,
      port: String(n.port),
      credentials: n.credentials.map((x, i) =>
        x.kind === 'community' ? { ...x, kept: { version: x.version, place: n.credentials.slice(0, i).filter((y) => y.kind === 'community' && y.version === x.version).length } } : x,
      ),
      oids: Object.entries(n.oids)
        .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`)
        .join('\n'),
      labels: Object.entries(n.labels)
        .map(([k, v]) => `${k}=${v}`)
        .join('\n'),
      timeout: n.snmp_timeout_ms === null ? '' : String(n.snmp_timeout_ms),
      retries: n.snmp_retries === null ? '' : String(n.snmp_retries),
      dead: n.create_dead_devices,
    })),
  };
}

function pairs(text: string, parseValue: (v: string) => unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const line of text.split('\n')) {
    const at = line.indexOf('=');
    if (!line.trim()) continue;
    const key = (at < 0 ? line : line.slice(0, at)).trim();
    out[key] = parseValue(at < 0 ? '' : line.slice(at + 1).trim());
  }
  return out;
}

const numbers = (text: string) =>
  text
    .split(/[,\s]+/)
    .filter(Boolean)
    .map(Number);

/** A credential as saved: a new SNMPv3 one from its fields, a shown one without its marks. */
function credentialBody(c: DraftCredential): Credential {
  if (c.kind === 'new_v3') return v3Auth(c.form);
  const { unreadable: _, kept: _k, authPass, privPass, ...rest } = c;
  if (rest.kind === 'usm_v3') {
    // Pass phrases entered anew replace the stored ones; empty ones leave them to the server.
    if (rest.auth && authPass) rest.auth = { ...rest.auth, passphrase: authPass } as StoredV3['auth'];
    if (rest.priv_ && privPass) rest.priv_ = { ...rest.priv_, passphrase: privPass } as StoredV3['priv_'];
  }
  return rest;
}

/** Whether a shown subnet's address, mask or port differ from the stored ones. */
const moved = (n: SubnetDraft) => n.stored !== undefined && (n.ip.trim() !== n.stored.ip || n.mask.trim() !== n.stored.mask || Number(n.port || 161) !== n.stored.port);

/**
 * Why the stored community of the `i`-th credential would not be kept (so its field must be
 * filled): the subnet's target changed, or the community's version or place did; null when
 * an empty field keeps it.
 */
function communityLost(n: SubnetDraft, i: number): string | null {
  const c = n.credentials[i];
  if (c.kind !== 'community' || !c.kept) return null;
  if (moved(n)) return t.communityAgainTarget;
  const place = n.credentials.slice(0, i).filter((x) => x.kind === 'community' && x.version === c.version).length;
  return c.version !== c.kept.version || place !== c.kept.place ? t.communityAgainOrder : null;
}

function toBody(d: Draft): Config {
  const schedule: Schedule = d.kind === 'interval' ? { interval_secs: Number(d.interval) } : { months: numbers(d.months), days_of_month: numbers(d.days), time: `${d.time}:00`.slice(0, 8) };
  return {
    name: d.name,
    enabled: d.enabled,
    schedule,
    subnets: d.subnets.map((n) => ({
      ip: n.ip.trim(),
      mask: n.mask.trim(),
      port: Number(n.port || 161),
      credentials: n.credentials.map(credentialBody),
      oids: pairs(n.oids, (v) => (v.startsWith('{') ? JSON.parse(v) : v)),
      labels: pairs(n.labels, (v) => v) as Record<string, string>,
      snmp_timeout_ms: n.timeout.trim() ? Number(n.timeout) : null,
      snmp_retries: n.retries.trim() ? Number(n.retries) : null,
      create_dead_devices: n.dead,
    })),
  };
}

function SubnetEditor({ n, index, onChange, onRemove }: { n: SubnetDraft; index: number; onChange: (n: SubnetDraft) => void; onRemove: () => void }) {
  const set = (patch: Partial<SubnetDraft>) => onChange({ ...n, ...patch });
  const setCredential = (i: number, c: DraftCredential) => set({ credentials: n.credentials.map((x, j) => (j === i ? c : x)) });
  return (
    <fieldset class="subnet">
      <legend>{t.subnetNo(index + 1)}</legend>
      <div class="grid">
        <label>
          {t.address}
          <input required value={n.ip} onInput={(e) => set({ ip: val(e) })} />
        </label>
        <label>
          {t.mask}
          <input required value={n.mask} onInput={(e) => set({ mask: val(e) })} />
        </label>
        <label>
          {t.port}
          <input type="number" min={1} max={65535} value={n.port} onInput={(e) => set({ port: val(e) })} />
        </label>
      </div>
      <fieldset class="credentials">
        <legend>{t.credentials}</legend>
        {n.credentials.map((c, i) => {
          const remove = (
            <Btn onClick={() => set({ credentials: n.credentials.filter((_, j) => j !== i) })}>
              {t.removeCredential}
            </Btn>
          );
          const hint = `subnet-${index}-credential-${i}-hint`;
          if (c.kind === 'community') {
            const lost = communityLost(n, i);
            return (
              <Fragment key={i}>
                {c.unreadable && <small>{t.unreadableCommunity}</small>}
                <div class="credential-row">
                  <label>
                    {t.version}
                    <select value={c.version} onChange={(e) => setCredential(i, { ...c, version: val(e) })}>
                      <option value="v1">SNMPv1</option>
                      <option value="v2c">SNMPv2c</option>
                    </select>
                  </label>
                  <label>
                    {t.community}
                    <input
                      type="password"
                      autoComplete="off"
                      value={c.community}
                      placeholder={c.kept && !c.unreadable ? t.communityStored : undefined}
                      required={lost !== null}
                      data-missing-message={lost ?? undefined}
                      aria-describedby={lost || (c.kept && !c.unreadable) ? hint : undefined}
                      onInput={(e) => setCredential(i, { ...c, community: val(e) })}
                    />
                  </label>
                  {remove}
                </div>
                {(lost || (c.kept && !c.unreadable)) && (
                  <small id={hint} class={lost && !c.community ? 'field-warning' : undefined}>
                    {lost ?? t.communityHint}
                  </small>
                )}
              </Fragment>
            );
          }
          if (c.kind === 'new_v3') {
            return (
              <fieldset key={i} class="credential-v3">
                <legend>{t.v3Title}</legend>
                <V3Fields f={c.form} set={(patch) => setCredential(i, { kind: 'new_v3', form: { ...c.form, ...patch } })} />
                {remove}
              </fieldset>
            );
          }
          // A stored SNMPv3 credential moved to another target needs its pass phrases again.
          const again = moved(n) && (c.auth !== null || c.priv_ !== null);
          const pass = (label: string, key: 'authPass' | 'privPass') => (
            <label>
              {label}
              <input
                type="password"
                autoComplete="off"
                required
                minLength={MIN_V3_PASSPHRASE}
                data-missing-message={t.passAgain}
                aria-describedby={hint}
                value={c[key] ?? ''}
                onInput={(e) => setCredential(i, { ...c, [key]: val(e) })}
              />
            </label>
          );
          return (
            <Fragment key={i}>
              <div class="credential-row">
                <p>
                  SNMPv3: <Raw>{c.user}</Raw> ({snmpLevels(c.auth ? authName(c.auth.protocol) : null, c.priv_ ? privName(c.priv_.protocol) : null)})
                  {c.unreadable && (
                    <>
                      <br />
                      <small>{t.unreadableV3}</small>
                    </>
                  )}
                  <br />
                  <small id={hint} class={again ? 'field-warning' : undefined}>
                    {again ? t.v3Again : t.v3Hint}
                  </small>
                </p>
                {remove}
              </div>
              {again && (
                <div class="grid">
                  {c.auth && pass(deviceTexts.v3AuthPass, 'authPass')}
                  {c.priv_ && pass(deviceTexts.v3PrivPass, 'privPass')}
                </div>
              )}
            </Fragment>
          );
        })}
        <div class="row-actions">
          <Btn onClick={() => set({ credentials: [...n.credentials, { kind: 'community', version: 'v2c', community: '' }] })}>
            {t.addCommunity}
          </Btn>
          <Btn onClick={() => set({ credentials: [...n.credentials, { kind: 'new_v3', form: EMPTY_V3 }] })}>
            {t.addV3}
          </Btn>
        </div>
      </fieldset>
      <div class="grid">
        <label>
          {t.oids}
          <textarea rows={3} value={n.oids} onInput={(e) => set({ oids: val(e) })} />
        </label>
        <label>
          {t.labels}
          <textarea rows={3} value={n.labels} onInput={(e) => set({ labels: val(e) })} />
        </label>
      </div>
      <p>
        <small>
          {t.oidsWhy[0]}
          <code translate={false}>sysObjectID</code>
          {t.oidsWhy[1]} {t.oidsKnown}
        </small>
      </p>
      <div class="grid">
        <label>
          {t.timeout}
          <input type="number" min={0} value={n.timeout} onInput={(e) => set({ timeout: val(e) })} />
        </label>
        <label>
          {t.retries}
          <input type="number" min={0} value={n.retries} onInput={(e) => set({ retries: val(e) })} />
        </label>
      </div>
      <label>
        <input type="checkbox" checked={n.dead} onChange={(e) => set({ dead: chk(e) })} />
        {t.createDead}
      </label>
      <div class="row-actions">
        <Btn onClick={onRemove}>
          {t.removeSubnet}
        </Btn>
      </div>
    </fieldset>
  );
}

function Editor({ config, onSaved, onCancel }: { config: Config | null; onSaved: (name: string, oidsChanged: boolean) => void; onCancel: () => void }) {
  const [d, setD] = useState<Draft>(() => toDraft(config));
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });

  async function submit(e: Event) {
    e.preventDefault();
    setError(null);
    let body: Config;
    try {
      body = toBody(d);
    } catch {
      setError(new Error(t.badOid));
      return;
    }
    setBusy(true);
    try {
      await api.post('/api/discovery-configs', body);
      // Devices already found keep what their first identification read: say so when an edit
      // changed what is read.
      const oidsChanged = config !== null && body.subnets.some((n, i) => oidsKey(n.oids) !== oidsKey(config.subnets[i]?.oids ?? {}));
      onSaved(body.name, oidsChanged);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <article>
      <form onSubmit={submit} aria-label={config ? t.editTitle : t.create}>
        <h2>{config ? t.editTitle : t.create}</h2>
        <div class="grid">
          <label>
            {t.name}
            <input required readOnly={config !== null} value={d.name} onInput={(e) => set({ name: val(e) })} />
          </label>
          <label class="checkbox-cell">
            <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: chk(e) })} />
            {t.enabled}
          </label>
        </div>
        <fieldset>
          <legend>{t.schedule}</legend>
          <label>
            <input type="radio" name="schedule-kind" checked={d.kind === 'interval'} onChange={() => set({ kind: 'interval' })} />
            {t.scheduleInterval}
          </label>
          <label>
            <input type="radio" name="schedule-kind" checked={d.kind === 'calendar'} onChange={() => set({ kind: 'calendar' })} />
            {t.scheduleDaily}
          </label>
        </fieldset>
        {d.kind === 'interval' ? (
          <label>
            {t.intervalSecs}
            <input type="number" min={1} required value={d.interval} onInput={(e) => set({ interval: val(e) })} />
          </label>
        ) : (
          <div class="grid">
            <label>
              {t.time}
              <TimeInput required value={d.time} onInput={(e) => set({ time: val(e) })} />
            </label>
            <label>
              {t.monthsField}
              <input value={d.months} onInput={(e) => set({ months: val(e) })} />
            </label>
            <label>
              {t.daysField}
              <input value={d.days} onInput={(e) => set({ days: val(e) })} />
            </label>
          </div>
        )}
        {d.subnets.map((n, i) => (
          <SubnetEditor
            key={i}
            n={n}
            index={i}
            onChange={(x) => set({ subnets: d.subnets.map((y, j) => (j === i ? x : y)) })}
            onRemove={() => set({ subnets: d.subnets.filter((_, j) => j !== i) })}
          />
        ))}
        <div class="row-actions">
          <Btn onClick={() => set({ subnets: [...d.subnets, emptySubnet()] })}>
            {t.addSubnet}
          </Btn>
        </div>
        <ErrorNotice error={error} lead={t.saveFailed} />
        <div class="row-actions form-end">
          <Submit busy={busy}>
            {common.save}
          </Submit>
          <Btn c="secondary" onClick={onCancel}>
            {common.cancel}
          </Btn>
        </div>
      </form>
    </article>
  );
}

function Discovery() {
  const user = useUser();
  const writable = can(user, 'discovery_configs', 'write');
  const l = useServerList({ path: '/api/discovery-configs', keys: ['search'] as const, pageSize: PAGE_SIZE, sendPageSize: false, items: (a: ConfigPage) => a.items });
  const { list, items } = l;
  const [editing, setEditing] = useState<Config | null | undefined>(undefined);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);

  async function run(name: string) {
    setError(null);
    setDone(null);
    try {
      const answer = await api.post<{ enqueued: number }>(`/api/discovery-configs/${seg(name)}/run`);
      setDone(t.started(formatNumber(answer.enqueued)));
    } catch (e) {
      setError(e);
    }
  }

  async function remove(name: string) {
    setDeleting(null);
    setError(null);
    setDone(null);
    try {
      await api.del(`/api/discovery-configs/${seg(name)}`);
      setDone(t.deleted);
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  async function edit(name: string) {
    setError(null);
    try {
      setEditing(await api.get<Config>(`/api/discovery-configs/${seg(name)}`));
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 401)) setError(e);
    }
  }

  if (editing !== undefined) {
    return (
      <section>
        <h1>{t.title}</h1>
        <Editor
          config={editing}
          onCancel={() => setEditing(undefined)}
          onSaved={(_, oidsChanged) => {
            setEditing(undefined);
            setDone(oidsChanged ? t.savedOidsChanged : t.saved);
            list.reload();
          }}
        />
      </section>
    );
  }
  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm
        label={t.list}
        l={l}
        reset={false}
        extra={
          writable && (
            <Btn c="secondary" onClick={() => setEditing(null)}>
              {t.create}
            </Btn>
          )
        }
      >
        {(f, set) => <TextFilter label={t.search} name="search" search f={f} set={set} />}
      </FilterForm>
      <ErrorNotice error={error} lead={t.actionFailed} />
      {done && <Success>{done}</Success>}
      <ListBody l={l} empty={t.empty} columns={[t.name, t.enabled, t.schedule, t.subnets, writable && t.actions]} striped>
        {items.map((c) => (
          <tr key={c.name}>
            <th scope="row">
              <Raw>{c.name}</Raw>
            </th>
            <td>{c.enabled ? common.yes : common.no}</td>
            <td>{scheduleText(c.schedule)}</td>
            <td>
              {c.subnets.map((n, i) => (
                <div key={i}>
                  <Raw>
                    {n.ip}/{n.mask}
                  </Raw>
                  {n.credentials.some((x) => x.unreadable) && <small> — {t.unreadableMark}</small>}
                </div>
              ))}
            </td>
            {writable && (
              <td>
                <div class="row-actions">
                  <Btn c="" onClick={() => run(c.name)}>
                    {t.run}
                    <Named>{c.name}</Named>
                  </Btn>
                  <Btn c="secondary" onClick={() => edit(c.name)}>
                    {t.edit}
                    <Named>{c.name}</Named>
                  </Btn>
                  <Btn onClick={() => setDeleting(c.name)}>
                    {common.delete}
                    <Named>{c.name}</Named>
                  </Btn>
                </div>
              </td>
            )}
          </tr>
        ))}
      </ListBody>
      <Confirm open={deleting !== null} text={t.deleteConfirm} confirmLabel={common.delete} onCancel={() => setDeleting(null)} onConfirm={() => deleting && remove(deleting)} />
      <ListPager l={l} />
    </section>
  );
}

export const discoveryScreen: ScreenDef = { pattern: '/discovery', title: t.title, nav: t.nav, area: 'discovery_configs', component: Discovery };
