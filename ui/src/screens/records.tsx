// Configuration records kept as whole documents with an id and a name: maintenance windows,
// notification rules, topology rules and group-alert rules. Each kind is a list with a few
// readable columns and a JSON editor; saving sends the whole record (with its id: a change,
// without: a new one), and the server says what it refused. Names and expressions come from
// other operators and are shown as text.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { JsonEditor } from '../components/json_editor';
import { Raw } from '../components/notice';
import { ErrorNotice } from '../components/notice';
import type { Column } from '../components/table';
import { formatTime } from '../format';
import { ListBody } from '../list';
import { useLoad } from '../load';
import { can, useUser } from '../session';
import { common, levels, records as t } from '../texts';
import type { ScreenDef } from './registry';

export interface Rec {
  id?: string;
  name: string;
  enabled: boolean;
  [key: string]: unknown;
}

interface Kind {
  pattern: string;
  title: string;
  nav: string;
  area: string;
  path: string;
  /** A new record's starting text. */
  template: () => Rec;
  columns: Column[];
  cells: (r: Rec) => ComponentChildren;
  /** More under a record's row when it is opened (for example a rule's computed edges). */
  more?: (r: Rec) => ComponentChildren;
}

const count = (v: unknown) => (Array.isArray(v) ? v.length : 0);
const code = (v: unknown) => (typeof v === 'string' && v ? <Raw class="mono">{v}</Raw> : common.none);

function RecordsScreen({ kind }: { kind: Kind }) {
  const user = useUser();
  const writable = can(user, kind.area, 'write');
  const list = useLoad((signal) => api.get<Rec[]>(kind.path, signal), [kind.path]);
  const [editing, setEditing] = useState<Rec | null>(null);
  // A new editor for each record opened; saving a new record keeps the editor (and its notice).
  const [opened, setOpened] = useState(0);
  const open = (r: Rec) => {
    setEditing(r);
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

  return (
    <section>
      <h1>{kind.title}</h1>
      {writable && (
        <button type="button" class="secondary" onClick={() => open(kind.template())}>
          {t.create}
        </button>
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
                <button type="button" class="secondary outline" onClick={() => open(r)}>
                  {writable ? t.edit : t.open}
                  <span class="visually-hidden">
                    {' '}
                    <Raw>{r.name}</Raw>
                  </span>
                </button>
                {writable && (
                  <button type="button" class="contrast outline" onClick={() => setDeleting(r)}>
                    {common.delete}
                    <span class="visually-hidden">
                      {' '}
                      <Raw>{r.name}</Raw>
                    </span>
                  </button>
                )}
              </div>
            </td>
          </tr>
        ))}
      </ListBody>
      {editing && (
        <JsonEditor
          key={opened}
          id="record-editor"
          heading={
            editing.id ? (
              <>
                {t.editorOf} <Raw>{editing.name}</Raw>
              </>
            ) : (
              t.editorNew
            )
          }
          label={t.editor}
          hint={t.editorHint}
          value={editing}
          saveLabel={common.save}
          saved={t.saved}
          failed={t.saveFailed}
          onClose={() => setEditing(null)}
          save={async (doc) => {
            const saved = await api.post<Rec>(kind.path, doc);
            list.reload();
            setEditing(saved);
            return saved;
          }}
        />
      )}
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
  columns: [t.cause, t.effect],
  cells: (r) => (
    <>
      <td>{code(r.cause_expression)}</td>
      <td>{code(r.effect_expression)}</td>
    </>
  ),
});

interface Edge {
  [key: string]: unknown;
}

/** The edges a topology rule computed, as the server gives them. */
function Edges({ rule }: { rule: Rec }) {
  const edges = useLoad((signal) => api.get<{ items: Edge[]; total: number }>(`/api/topology/rules/${seg(rule.name)}/edges`, signal), [rule.name]);
  return (
    <section aria-labelledby="edges-title">
      <h2 id="edges-title">
        {t.edges} <Raw>{rule.name}</Raw>
      </h2>
      <ErrorNotice error={edges.error} lead={common.failedLoad} retry={edges.reload} />
      {edges.data && (edges.data.items.length === 0 ? <p>{t.noEdges}</p> : (
        <ul>
          {edges.data.items.map((e, i) => (
            <li key={i}>
              <Raw class="mono">{JSON.stringify(e)}</Raw>
            </li>
          ))}
        </ul>
      ))}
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
  columns: [t.myKey, t.neighbors],
  cells: (r) => (
    <>
      <td>{code(r.my_key_expression)}</td>
      <td>{code(r.claimed_neighbors_expression)}</td>
    </>
  ),
  more: (r) => <Edges rule={r} />,
});
