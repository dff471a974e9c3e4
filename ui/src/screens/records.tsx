// Configuration records kept as whole documents with an id and a name: maintenance windows,
// notification rules, topology rules and group-alert rules. Each kind is a list with a few
// readable columns and a form of its fields (the whole record can also be edited as JSON);
// saving sends the whole record (with its id: a change, without: a new one), and the server
// says what it refused. Names and expressions come from other operators and are shown as text.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { JsonEditor } from '../components/json_editor';
import { Link } from '../components/link';
import { ErrorNotice, Raw, Success, Named } from '../components/notice';
import type { Column } from '../components/table';
import { formatTime, toLocalInput } from '../format';
import { ChoiceFilter, FilterForm, ListBody, ListPager, TextFilter, useServerList } from '../list';
import { useLoad } from '../load';
import { can, useUser } from '../session';
import { common, levels, records as t } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val, Submit, chk } from '../components/controls';
import { DateTimeInput, parseLocal, TimeInput } from '../components/inputs';

export interface Rec {
  id?: string;
  name: string;
  enabled: boolean;
  [key: string]: unknown;
}

/**
 * How a field is edited: `text` and `code` (an expression; `opt` makes an empty one null),
 * `check`, `number`, `instant` (a moment, edited in the browser's zone), `tod` (a time of day,
 * null when empty), `level`, `days` (weekday words), `lines` (a list of texts, one a line;
 * `opt` makes an empty list null), `subnets`, `recipients`, `escalation`.
 */
type FieldType = 'text' | 'code' | 'check' | 'number' | 'instant' | 'tod' | 'level' | 'days' | 'lines' | 'subnets' | 'recipients' | 'escalation';

interface Field {
  key: string;
  type: FieldType;
  label: string;
  hint?: string;
  opt?: boolean;
}

interface Kind {
  pattern: string;
  title: string;
  nav: string;
  area: string;
  path: string;
  /** A new record's starting values. */
  template: () => Rec;
  fields: Field[];
  columns: Column[];
  cells: (r: Rec) => ComponentChildren;
  /** More under a record's row when it is opened (for example a rule's computed edges). */
  more?: (r: Rec) => ComponentChildren;
}

const count = (v: unknown) => (Array.isArray(v) ? v.length : 0);
const code = (v: unknown) => (typeof v === 'string' && v ? <Raw class="mono">{v}</Raw> : common.none);
const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

// A recipient is a user's id or {role: id}; the form keys them "u:id" and "r:id".
type Ref = string | { role: string };
const refKey = (r: Ref) => (typeof r === 'string' ? `u:${r}` : `r:${r.role}`);
const keyRef = (k: string): Ref => (k[0] === 'u' ? k.slice(2) : { role: k.slice(2) });

interface Step {
  after: string;
  reason: string;
  to: string[];
}
interface Level {
  after_repeats: number;
  recipients: Ref[];
  reason: string | null;
}

/** A prefix length ("16") as a dotted mask; anything else as written, for the server to judge. */
function mask(m: string): string {
  if (!/^\d{1,2}$/.test(m) || Number(m) > 32) return m;
  const bits = Number(m) ? (0xffffffff << (32 - Number(m))) >>> 0 : 0;
  return [24, 16, 8, 0].map((s) => (bits >>> s) & 255).join('.');
}

const lines = (s: string) =>
  s
    .split('\n')
    .map((x) => x.trim())
    .filter(Boolean);

/** The form's value of a field: what the inputs hold, as typed. */
function toDraft(f: Field, v: unknown): unknown {
  switch (f.type) {
    case 'check':
      return v === true;
    case 'number':
      return v === null || v === undefined ? '' : String(v);
    case 'instant':
      return typeof v === 'string' && v && !Number.isNaN(new Date(v).getTime()) ? toLocalInput(new Date(v)) : '';
    case 'days':
      return Array.isArray(v) ? v : [];
    case 'lines':
      return Array.isArray(v) ? v.join('\n') : '';
    case 'subnets':
      return Array.isArray(v) ? v.map((n: { ip: string; mask: string }) => `${n.ip}/${n.mask}`).join('\n') : '';
    case 'recipients':
      return Array.isArray(v) ? v.map(refKey) : [];
    case 'escalation':
      return Array.isArray(v) ? v.map((l: Level): Step => ({ after: String(l.after_repeats), reason: l.reason ?? '', to: (l.recipients ?? []).map(refKey) })) : [];
    default:
      return typeof v === 'string' ? v : '';
  }
}

/** The record's value of a field from the form's. */
function fromDraft(f: Field, d: unknown): unknown {
  const s = d as string;
  switch (f.type) {
    case 'check':
    case 'days':
      return f.type === 'days' ? DAYS.filter((x) => (d as string[]).includes(x)) : d;
    case 'number':
      return Number(s || 0);
    case 'instant':
      return s ? (parseLocal(s)?.toISOString() ?? '') : '';
    case 'tod':
      return s ? `${s}:00`.slice(0, 8) : null;
    case 'lines':
      return f.opt && !lines(s).length ? null : lines(s);
    case 'subnets':
      return lines(s).map((x) => {
        const at = x.indexOf('/');
        return { ip: (at < 0 ? x : x.slice(0, at)).trim(), mask: at < 0 ? '' : mask(x.slice(at + 1).trim()) };
      });
    case 'recipients':
      return (d as string[]).map(keyRef);
    case 'escalation':
      return (d as Step[]).map((x): Level => ({ after_repeats: Number(x.after || 0), recipients: x.to.map(keyRef), reason: x.reason.trim() || null }));
    default:
      return f.opt && !s.trim() ? null : s;
  }
}

interface Who {
  key: string;
  name: ComponentChildren;
}

/** Checkboxes of the users and roles a rule can name, plus any it names that are gone. */
function Recipients({ label, who, value, set }: { label: string; who: Who[]; value: string[]; set: (v: string[]) => void }) {
  const all = [...who, ...value.filter((k) => !who.some((w) => w.key === k)).map((key) => ({ key, name: <Raw>{key.slice(2)}</Raw> }))];
  return (
    <fieldset>
      <legend>{label}</legend>
      {all.length === 0 && <small>{t.noRecipients}</small>}
      {all.map((w) => (
        <label key={w.key}>
          <input type="checkbox" checked={value.includes(w.key)} onChange={(e) => set(chk(e) ? [...value, w.key] : value.filter((k) => k !== w.key))} />
          {w.name}
        </label>
      ))}
    </fieldset>
  );
}

function Input({ f, v, set, who }: { f: Field; v: unknown; set: (v: unknown) => void; who: Who[] }) {
  const id = `field-${f.key}`;
  const hint = f.hint && <small id={`${id}-hint`}>{f.hint}</small>;
  const described = f.hint ? `${id}-hint` : undefined;
  const text = (e: { currentTarget: { value: string } }) => set(val(e));
  switch (f.type) {
    case 'check':
      return (
        <label>
          <input type="checkbox" name={f.key} checked={v as boolean} onChange={(e) => set(chk(e))} />
          {f.label}
        </label>
      );
    case 'days':
      return (
        <fieldset>
          <legend>{f.label}</legend>
          <div class="weekdays">
          {DAYS.map((day, i) => (
            <label key={day}>
              <input type="checkbox" checked={(v as string[]).includes(day)} onChange={(e) => set(chk(e) ? [...(v as string[]), day] : (v as string[]).filter((x) => x !== day))} />
              {t.dayNames[i]}
            </label>
          ))}
          </div>
        </fieldset>
      );
    case 'recipients':
      return <Recipients label={f.label} who={who} value={v as string[]} set={set} />;
    case 'escalation': {
      const steps = v as Step[];
      const put = (i: number, p: Partial<Step>) => set(steps.map((x, j) => (j === i ? { ...x, ...p } : x)));
      return (
        <fieldset>
          <legend>{f.label}</legend>
          {steps.map((x, i) => (
            <fieldset key={i}>
              <legend>{t.step(i + 1)}</legend>
              <div class="grid">
                <label>
                  {t.afterRepeats}
                  <input type="number" min={0} required value={x.after} onInput={(e) => put(i, { after: val(e) })} />
                </label>
                <label>
                  {t.reason}
                  <input value={x.reason} onInput={(e) => put(i, { reason: val(e) })} />
                </label>
              </div>
              <Recipients label={t.recipients} who={who} value={x.to} set={(to) => put(i, { to })} />
              <div class="row-actions">
                <Btn onClick={() => set(steps.filter((_, j) => j !== i))}>
                  {t.removeStep}
                </Btn>
              </div>
            </fieldset>
          ))}
          <div class="row-actions">
            <Btn onClick={() => set([...steps, { after: '1', reason: '', to: [] }])}>
              {t.addStep}
            </Btn>
          </div>
        </fieldset>
      );
    }
    case 'level':
      return (
        <label>
          {f.label}
          <select name={f.key} value={v as string} onChange={text}>
            {['Info', 'Warning', 'Critical'].map((l) => (
              <option key={l} value={l}>
                {levels[l]}
              </option>
            ))}
          </select>
        </label>
      );
    case 'code':
    case 'lines':
    case 'subnets':
      return (
        <>
          <label>
            {f.label}
            <textarea name={f.key} rows={f.type === 'code' ? 2 : 3} class={f.type === 'code' ? 'mono' : undefined} spellcheck={false} required={f.type === 'code' && !f.opt} value={v as string} onInput={text} aria-describedby={described} />
          </label>
          {hint}
        </>
      );
    case 'instant':
    case 'tod': {
      return (
        <>
          <label>
            {f.label}
            {f.type === 'instant' ? (
              <DateTimeInput name={f.key} required value={v as string} onInput={text} aria-describedby={described} />
            ) : (
              <TimeInput name={f.key} seconds value={v as string} onInput={text} aria-describedby={described} />
            )}
          </label>
          {hint}
        </>
      );
    }
    default: {
      const number = f.type === 'number';
      return (
        <>
          <label>
            {f.label}
            {number ? (
              <input name={f.key} type="number" min={0} value={v as string} onInput={text} aria-describedby={described} />
            ) : (
              <input name={f.key} required={f.type === 'text'} value={v as string} onInput={text} aria-describedby={described} />
            )}
          </label>
          {hint}
        </>
      );
    }
  }
}

/** The record's fields as a form; saving sends the record with the fields' values. */
function RecordForm({ kind, value, heading, save, onClose, onJson }: { kind: Kind; value: Rec; heading: ComponentChildren; save: (r: Rec) => Promise<Rec>; onClose: () => void; onJson: (r: Rec) => void }) {
  const draft = (r: Rec) => Object.fromEntries(kind.fields.map((f) => [f.key, toDraft(f, r[f.key])]));
  const [d, setD] = useState(() => draft(value));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const needsWho = kind.fields.some((f) => f.type === 'recipients');
  const people = useLoad(
    (signal) =>
      needsWho
        ? Promise.all([api.get<{ id: string; username: string }[]>('/api/notifications/recipients', signal), api.get<{ id: string; name: string }[]>('/api/notifications/recipient-roles', signal)])
        : Promise.resolve([[], []] as [{ id: string; username: string }[], { id: string; name: string }[]]),
    [needsWho],
  );
  const who: Who[] = people.data
    ? [...people.data[0].map((u) => ({ key: `u:${u.id}`, name: <Raw>{u.username}</Raw> })), ...people.data[1].map((r) => ({ key: `r:${r.id}`, name: <Raw>{t.role(r.name)}</Raw> }))]
    : [];
  const record = (): Rec => ({ ...value, ...Object.fromEntries(kind.fields.map((f) => [f.key, fromDraft(f, d[f.key])])) });

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      setD(draft(await save(record())));
      setSaved(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby="record-form-title">
      <h2 id="record-form-title">{heading}</h2>
      <ErrorNotice error={people.error} lead={common.failedLoad} retry={people.reload} />
      {kind.fields.map((f) => (
        <Input
          key={f.key}
          f={f}
          v={d[f.key]}
          who={who}
          set={(v) => {
            setD({ ...d, [f.key]: v });
            setSaved(false);
          }}
        />
      ))}
      <ErrorNotice error={error} lead={t.saveFailed} />
      {saved && <Success>{t.saved}</Success>}
      <div class="row-actions">
        <Submit busy={busy}>
          {common.save}
        </Submit>
        <Btn c="secondary" onClick={() => onJson(record())}>
          {t.asJson}
        </Btn>
        <Btn onClick={onClose}>
          {common.closeEditor}
        </Btn>
      </div>
    </form>
  );
}

function RecordsScreen({ kind }: { kind: Kind }) {
  const user = useUser();
  const writable = can(user, kind.area, 'write');
  const list = useLoad((signal) => api.get<Rec[]>(kind.path, signal), [kind.path]);
  const [editing, setEditing] = useState<Rec | null>(null);
  const [json, setJson] = useState(false);
  // A new editor for each record opened; saving a new record keeps the editor (and its notice).
  const [opened, setOpened] = useState(0);
  const open = (r: Rec, asJson = false) => {
    setEditing(r);
    setJson(asJson);
    setOpened((n) => n + 1);
  };
  const [deleting, setDeleting] = useState<Rec | null>(null);
  const [error, setError] = useState<unknown>(null);
  const items = list.data ?? [];

  async function remove(r: Rec) {
    setDeleting(null);
    setError(null);
    try {
      await api.del(`${kind.path}/${seg(r.id ?? '')}`);
      if (editing?.id === r.id) setEditing(null);
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  const save = async (doc: unknown) => {
    const saved = await api.post<Rec>(kind.path, doc);
    list.reload();
    setEditing(saved);
    return saved;
  };
  const heading = editing?.id ? (
    <>
      {t.editorOf} <Raw>{editing.name}</Raw>
    </>
  ) : (
    t.editorNew
  );

  return (
    <section>
      <h1>{kind.title}</h1>
      {writable && (
        <Btn c="secondary" onClick={() => open(kind.template())}>
          {t.create}
        </Btn>
      )}
      <ErrorNotice error={error} lead={t.deleteFailed} />
      <ListBody l={{ list, items }} empty={t.empty} columns={[t.name, t.enabled, ...kind.columns, t.actions]}>
        {items.map((r) => (
          <tr key={r.id}>
            <th scope="row">
              <Raw>{r.name}</Raw>
            </th>
            <td>{r.enabled ? common.yes : common.no}</td>
            {kind.cells(r)}
            <td>
              <div class="row-actions">
                <Btn onClick={() => open(r)}>
                  {writable ? t.edit : t.open}
                  <Named>{r.name}</Named>
                </Btn>
                {writable && (
                  <Btn c="contrast outline" onClick={() => setDeleting(r)}>
                    {common.delete}
                    <Named>{r.name}</Named>
                  </Btn>
                )}
              </div>
            </td>
          </tr>
        ))}
      </ListBody>
      {editing &&
        (json ? (
          <JsonEditor
            key={opened}
            id="record-editor"
            heading={heading}
            label={t.editor}
            hint={t.editorHint}
            value={editing}
            saveLabel={common.save}
            saved={t.saved}
            failed={t.saveFailed}
            onClose={() => setEditing(null)}
            save={save}
          />
        ) : (
          <RecordForm key={opened} kind={kind} value={editing} heading={heading} save={save} onClose={() => setEditing(null)} onJson={(r) => open(r, true)} />
        ))}
      {editing?.id && kind.more?.(editing)}
      <Confirm
        open={deleting !== null}
        text={t.deleteConfirm(deleting?.name ?? '')}
        confirmLabel={common.delete}
        onCancel={() => setDeleting(null)}
        onConfirm={() => deleting && void remove(deleting)}
      />
    </section>
  );
}

function screen(kind: Kind): ScreenDef {
  return { pattern: kind.pattern, title: kind.title, nav: kind.nav, area: kind.area, component: () => <RecordsScreen kind={kind} /> };
}

const scope = (r: Rec) => t.scope(count(r.subnets), count(r.profiles), count(r.device_ids));

const NAME: Field = { key: 'name', type: 'text', label: t.name };
const ENABLED: Field = { key: 'enabled', type: 'check', label: t.enabled };
const SCOPE: Field[] = [
  { key: 'subnets', type: 'subnets', label: t.subnets, hint: t.subnetsHint },
  { key: 'profiles', type: 'lines', label: t.profiles, hint: t.linesHint },
  { key: 'device_ids', type: 'lines', label: t.deviceIds, hint: t.linesHint },
];

export const maintenanceScreen = screen({
  pattern: '/maintenance',
  title: t.maintenance,
  nav: t.maintenanceNav,
  area: 'maintenance_windows',
  path: '/api/maintenance-windows',
  template: () => {
    const now = Date.now();
    return { name: '', enabled: true, starts_at: new Date(now).toISOString(), ends_at: new Date(now + 2 * 3600_000).toISOString(), subnets: [], profiles: [], device_ids: [] };
  },
  fields: [NAME, ENABLED, { key: 'starts_at', type: 'instant', label: t.startsAt }, { key: 'ends_at', type: 'instant', label: t.endsAt }, ...SCOPE],
  columns: [t.startsAt, t.endsAt, t.scopeTitle],
  cells: (r) => (
    <>
      <td>{formatTime(r.starts_at as string)}</td>
      <td>{formatTime(r.ends_at as string)}</td>
      <td>{scope(r)}</td>
    </>
  ),
});

export const notificationRulesScreen = screen({
  pattern: '/notification-rules',
  title: t.notificationRules,
  nav: t.notificationRulesNav,
  area: 'notifications',
  path: '/api/notifications/rules',
  template: () => ({
    name: '',
    enabled: true,
    min_level: 'Warning',
    subnets: [],
    profiles: [],
    device_ids: [],
    active_from: null,
    active_to: null,
    days_of_week: [],
    notify_on_activate: true,
    notify_on_clear: true,
    recipients: [],
    repeat_after_seconds: 0,
    repeat_interval_seconds: 0,
    max_repeats: 0,
    escalation_levels: [],
  }),
  fields: [
    NAME,
    ENABLED,
    { key: 'min_level', type: 'level', label: t.minLevel },
    ...SCOPE,
    { key: 'active_from', type: 'tod', label: t.activeFrom, hint: t.todHint },
    { key: 'active_to', type: 'tod', label: t.activeTo },
    { key: 'days_of_week', type: 'days', label: t.days },
    { key: 'notify_on_activate', type: 'check', label: t.onActivate },
    { key: 'notify_on_clear', type: 'check', label: t.onClear },
    { key: 'recipients', type: 'recipients', label: t.recipients },
    { key: 'repeat_after_seconds', type: 'number', label: t.repeatAfter },
    { key: 'repeat_interval_seconds', type: 'number', label: t.repeatInterval },
    { key: 'max_repeats', type: 'number', label: t.maxRepeats },
    { key: 'escalation_levels', type: 'escalation', label: t.escalation },
  ],
  columns: [t.minLevel, t.scopeTitle, t.recipients],
  cells: (r) => (
    <>
      <td>{levels[r.min_level as string] ?? <Raw>{String(r.min_level)}</Raw>}</td>
      <td>{scope(r)}</td>
      <td>{t.recipientCount(count(r.recipients), count(r.escalation_levels))}</td>
    </>
  ),
});

export const groupAlertsScreen = screen({
  pattern: '/group-alerts',
  title: t.groupAlerts,
  nav: t.groupAlertsNav,
  area: 'group_alerts',
  path: '/api/group-alerts/rules',
  template: () => ({ name: '', enabled: true, cause_expression: '', effect_expression: '' }),
  fields: [NAME, ENABLED, { key: 'cause_expression', type: 'code', label: t.cause }, { key: 'effect_expression', type: 'code', label: t.effect }],
  columns: [t.cause, t.effect],
  cells: (r) => (
    <>
      <td>{code(r.cause_expression)}</td>
      <td>{code(r.effect_expression)}</td>
    </>
  ),
});

interface Edge {
  device_a: string;
  device_b: string;
  device_a_ip: string | null;
  device_b_ip: string | null;
  confirmed: boolean;
  upstream_device_id: string | null;
  direction_overridden: boolean;
}

/** A device of an edge by the address the device list shows it under, linked to its page. */
const Device = ({ id, ip }: { id: string; ip: string | null }) => (
  <Link href={`/devices/${id}`}>
    <Raw>{ip ?? id}</Raw>
  </Link>
);

/** The edges a topology rule computed, filtered and paged by the server. */
function Edges({ rule }: { rule: Rec }) {
  const l = useServerList({
    path: `/api/topology/rules/${seg(rule.name)}/edges`,
    keys: ['search', 'status', 'direction'] as const,
    pageSize: 50,
    items: (a: { items: Edge[]; total: number }) => a.items,
  });
  return (
    <section aria-labelledby="edges-title">
      <h2 id="edges-title">
        {t.edges} <Raw>{rule.name}</Raw>
      </h2>
      <FilterForm label={t.edgeFilter} l={l}>
        {(f, set) => (
          <>
            <TextFilter label={t.edgeSearch} name="search" search f={f} set={set} />
            <ChoiceFilter label={t.edgeStatus} name="status" f={f} set={set} options={[['', t.anyStatus], ['confirmed', t.confirmed], ['unconfirmed', t.unconfirmed]]} />
            <ChoiceFilter label={t.direction} name="direction" f={f} set={set} options={[['', t.anyDirection], ['determined', t.determined], ['undetermined', t.undetermined]]} />
          </>
        )}
      </FilterForm>
      <ListBody l={l} empty={t.noEdges} columns={[t.edgeA, t.edgeB, t.edgeStatus, t.upstream]}>
        {l.items.map((e) => (
          <tr key={e.device_a + e.device_b}>
            <td>
              <Device id={e.device_a} ip={e.device_a_ip} />
            </td>
            <td>
              <Device id={e.device_b} ip={e.device_b_ip} />
            </td>
            <td>{e.confirmed ? t.confirmed : t.unconfirmed}</td>
            <td>
              {e.upstream_device_id ? (
                <>
                  <Device id={e.upstream_device_id} ip={e.upstream_device_id === e.device_a ? e.device_a_ip : e.device_b_ip} />
                  {e.direction_overridden && t.overridden}
                </>
              ) : (
                t.undetermined
              )}
            </td>
          </tr>
        ))}
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const topologyScreen = screen({
  pattern: '/topology',
  title: t.topology,
  nav: t.topologyNav,
  area: 'topology',
  path: '/api/topology/rules',
  template: () => ({ name: '', enabled: true, my_key_expression: '', claimed_neighbors_expression: null, rank_expression: null, watched_metrics: null }),
  fields: [
    NAME,
    ENABLED,
    { key: 'my_key_expression', type: 'code', label: t.myKey },
    { key: 'claimed_neighbors_expression', type: 'code', label: t.neighbors, opt: true },
    { key: 'rank_expression', type: 'code', label: t.rank, opt: true },
    { key: 'watched_metrics', type: 'lines', label: t.watched, hint: t.watchedHint, opt: true },
  ],
  columns: [t.myKey, t.neighbors],
  cells: (r) => (
    <>
      <td>{code(r.my_key_expression)}</td>
      <td>{code(r.claimed_neighbors_expression)}</td>
    </>
  ),
  more: (r) => <Edges key={r.name} rule={r} />,
});
