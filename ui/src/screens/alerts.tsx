// Alerts: the filtered, server-paged list; per alert its details, acknowledge, snooze and
// close, and its comments with attachments. Alert messages, names and comments come from
// devices, profiles and other operators: they are shown as text only, and attachments are
// only ever downloaded, never opened in the dashboard's origin.
import { useState } from 'preact/hooks';
import { api, query, request, seg, storedToken, Unreachable } from '../api';
import { Confirm } from '../components/confirm';
import { Link } from '../components/link';
import { ErrorNotice, Raw } from '../components/notice';
import { Pager } from '../components/pager';
import { formatNumber, formatTime } from '../format';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { can, useUser } from '../session';
import { alerts as t, alertStates, common, levels } from '../texts';
import type { Alert, AlertAttachment, AlertComment, AlertPage } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 50;
const SNOOZE: Record<string, number> = { '1h': 3600, '4h': 4 * 3600, '1d': 86400 };

interface Filters {
  search: string;
  level: string;
  state: string;
  device_id: string;
  sort_by: string;
  sort_dir: string;
}

function readFilters(p: URLSearchParams): Filters {
  return {
    search: p.get('search') ?? '',
    level: p.get('level') ?? '',
    state: p.get('state') ?? '',
    device_id: p.get('device_id') ?? '',
    sort_by: p.get('sort_by') ?? '',
    sort_dir: p.get('sort_dir') ?? '',
  };
}

function FilterForm({ filters }: { filters: Filters }) {
  const [f, setF] = useState(filters);
  const set = (patch: Partial<Filters>) => setF({ ...f, ...patch });
  return (
    <form
      class="toolbar"
      role="search"
      aria-label={t.filters}
      onSubmit={(e) => {
        e.preventDefault();
        setQuery({ ...f, page: null });
      }}
    >
      <label>
        {t.search}
        <input type="search" name="search" value={f.search} onInput={(e) => set({ search: e.currentTarget.value })} />
      </label>
      <label>
        {t.level}
        <select name="level" value={f.level} onChange={(e) => set({ level: e.currentTarget.value })}>
          <option value="">{t.anyLevel}</option>
          <option value="critical">{levels.Critical}</option>
          <option value="warning">{levels.Warning}</option>
          <option value="info">{levels.Info}</option>
        </select>
      </label>
      <label>
        {t.state}
        <select name="state" value={f.state} onChange={(e) => set({ state: e.currentTarget.value })}>
          <option value="">{t.anyState}</option>
          <option value="active">{alertStates.Active}</option>
          <option value="cleared">{alertStates.Cleared}</option>
        </select>
      </label>
      <label>
        {t.sort}
        <select name="sort_by" value={f.sort_by} onChange={(e) => set({ sort_by: e.currentTarget.value })}>
          <option value="">{t.sortLastSeen}</option>
          <option value="first_seen">{t.sortFirstSeen}</option>
          <option value="level">{t.sortLevel}</option>
          <option value="name">{t.sortName}</option>
          <option value="device_ip">{t.sortIp}</option>
        </select>
      </label>
      <fieldset>
        <label>
          <input type="checkbox" name="sort_dir" checked={f.sort_dir === 'asc'} onChange={(e) => set({ sort_dir: e.currentTarget.checked ? 'asc' : '' })} />
          {t.ascending}
        </label>
      </fieldset>
      <button type="submit">{common.apply}</button>
      <button type="button" class="secondary outline" onClick={() => setQuery({})}>
        {common.reset}
      </button>
    </form>
  );
}

function readBase64(file: File): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      ok(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(file);
  });
}

/** Fetched with the session's token, then handed to the browser as a download. */
async function download(alertId: string, a: AlertAttachment) {
  const headers: Record<string, string> = {};
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let answer: Response;
  try {
    answer = await fetch(`/api/alerts/${seg(alertId)}/comments/${seg(a.comment_id)}/attachments/${seg(a.id)}`, { headers, credentials: 'omit' });
  } catch (e) {
    throw new Unreachable(String(e));
  }
  if (!answer.ok) throw new Error(await answer.text());
  const url = URL.createObjectURL(await answer.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = a.filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function Comments({ alert, writable, onAdded }: { alert: Alert; writable: boolean; onAdded: () => void }) {
  const comments = useLoad((signal) => api.get<AlertComment[]>(`/api/alerts/${seg(alert.id)}/comments`, signal), [alert.id]);
  const [text, setText] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [formKey, setFormKey] = useState(0);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const attachments = await Promise.all(
        files.map(async (f) => ({ filename: f.name, content_type: f.type || 'application/octet-stream', data_base64: await readBase64(f) })),
      );
      await request('POST', `/api/alerts/${seg(alert.id)}/comments`, { body: { text, attachments } });
      setText('');
      setFiles([]);
      setFormKey((k) => k + 1);
      comments.reload();
      onAdded();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  const fileId = `files-${alert.id}`;
  return (
    <section aria-label={t.comments}>
      <h3>{t.comments}</h3>
      <ErrorNotice error={comments.error} lead={common.failedLoad} retry={comments.reload} />
      {comments.data && comments.data.length === 0 && <p>{t.noComments}</p>}
      {comments.data && comments.data.length > 0 && (
        <ul class="comments">
          {comments.data.map((c) => (
            <li key={c.id}>
              <p>
                <strong>
                  <Raw>{c.author}</Raw>
                </strong>
                , {formatTime(c.created_at)}
              </p>
              <p class="comment-text">
                <Raw>{c.text}</Raw>
              </p>
              {c.attachments.length > 0 && (
                <ul>
                  {c.attachments.map((a) => (
                    <li key={a.id}>
                      {t.attachment}:{' '}
                      <a
                        href="#"
                        onClick={(e) => {
                          e.preventDefault();
                          download(alert.id, a).catch(setError);
                        }}
                      >
                        <Raw>{a.filename}</Raw>
                      </a>{' '}
                      ({t.size(formatNumber(a.size))})
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      )}
      {writable && (
        <form key={formKey} onSubmit={submit} aria-label={t.addComment}>
          <label>
            {t.commentText}
            <textarea name="text" required rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          </label>
          <label for={fileId}>{t.attachFiles}</label>
          <input id={fileId} type="file" multiple onChange={(e) => setFiles([...(e.currentTarget.files ?? [])])} />
          <ErrorNotice error={error} lead={t.commentFailed} />
          <button type="submit" aria-busy={busy} disabled={busy}>
            {t.send}
          </button>
        </form>
      )}
    </section>
  );
}

function AlertDetails({ alert, onChanged }: { alert: Alert; onChanged: () => void }) {
  const user = useUser();
  const writable = can(user, 'alerts', 'write');
  const [snooze, setSnooze] = useState('1h');
  const [closing, setClosing] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const base = `/api/alerts/${seg(alert.id)}`;

  async function act(path: string, body?: unknown) {
    setError(null);
    try {
      await api.post(`${base}/${path}`, body);
    } catch (e) {
      setError(e);
    }
    onChanged();
  }

  const active = alert.state === 'Active';
  return (
    <div class="alert-details">
      <dl class="facts">
        <dt>{t.device}</dt>
        <dd>
          <Link href={`/devices/${alert.device_id}`}>
            <Raw>{alert.device_ip}</Raw>
          </Link>
        </dd>
        <dt>{t.firstSeen}</dt>
        <dd>{formatTime(alert.first_seen)}</dd>
        <dt>{t.lastSeen}</dt>
        <dd>{formatTime(alert.last_seen)}</dd>
        {alert.cleared_at && (
          <>
            <dt>{t.clearedAt}</dt>
            <dd>{formatTime(alert.cleared_at)}</dd>
          </>
        )}
        {alert.acknowledged_by && (
          <>
            <dt>{t.acknowledgedBy}</dt>
            <dd>
              <Raw>{alert.acknowledged_by}</Raw>, {formatTime(alert.acknowledged_at)}
            </dd>
          </>
        )}
        {alert.snoozed_until && (
          <>
            <dt>{t.snoozedUntil}</dt>
            <dd>
              {formatTime(alert.snoozed_until)} (<Raw>{alert.snoozed_by ?? ''}</Raw>)
            </dd>
          </>
        )}
      </dl>
      <ErrorNotice error={error} lead={t.actionFailed} />
      {writable && (
        <div class="row-actions" role="group" aria-label={t.actions}>
          {alert.acknowledged_by ? (
            <button type="button" class="secondary" onClick={() => act('unacknowledge')}>
              {t.unacknowledge}
            </button>
          ) : (
            active && (
              <button type="button" onClick={() => act('acknowledge')}>
                {t.acknowledge}
              </button>
            )
          )}
          {alert.snoozed_until ? (
            <button type="button" class="secondary" onClick={() => act('unsnooze')}>
              {t.unsnooze}
            </button>
          ) : (
            active && (
              <>
                <label class="inline">
                  {t.snoozeFor}{' '}
                  <select value={snooze} onChange={(e) => setSnooze(e.currentTarget.value)}>
                    <option value="1h">{t.snoozeHour}</option>
                    <option value="4h">{t.snooze4Hours}</option>
                    <option value="1d">{t.snoozeDay}</option>
                  </select>
                </label>
                <button type="button" class="secondary" onClick={() => act('snooze', { until: new Date(Date.now() + SNOOZE[snooze] * 1000).toISOString() })}>
                  {t.snooze}
                </button>
              </>
            )
          )}
          {active && (
            <button type="button" class="contrast outline" onClick={() => setClosing(true)}>
              {t.closeAlert}
            </button>
          )}
        </div>
      )}
      <Confirm
        open={closing}
        text={t.closeConfirm}
        confirmLabel={t.closeAlert}
        onCancel={() => setClosing(false)}
        onConfirm={() => {
          setClosing(false);
          void act('close');
        }}
      />
      <Comments alert={alert} writable={writable} onAdded={onChanged} />
    </div>
  );
}

function Marks({ a }: { a: Alert }) {
  return (
    <>
      {a.acknowledged_by && (
        <span class="badge">
          {t.acknowledgedShort} <Raw>{a.acknowledged_by}</Raw>
        </span>
      )}
      {a.snoozed_until && <span class="badge">{t.snoozed(formatTime(a.snoozed_until))}</span>}
      {a.flapping && <span class="badge">{t.flapping}</span>}
      {a.suppression_reason && <span class="badge">{t.suppressed}</span>}
      {a.comment_count > 0 && <span class="badge">{t.commentCount(formatNumber(a.comment_count))}</span>}
    </>
  );
}

function Alerts() {
  const loc = useLocation();
  const filters = readFilters(loc.params);
  const page = Math.max(1, Number(loc.params.get('page')) || 1);
  const listQuery = query({ ...filters, page: page > 1 ? page : null });
  const list = useLoad((signal) => api.get<AlertPage>(`/api/alerts${listQuery}`, signal), [listQuery]);
  const [open, setOpen] = useState<string | null>(null);
  const items = list.data?.items ?? [];

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm key={listQuery} filters={filters} />
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      {list.data && items.length === 0 && <p>{t.empty}</p>}
      {items.length > 0 && (
        <div class="table-wrap" aria-busy={list.loading}>
          <table>
            <thead>
              <tr>
                <th scope="col">{t.level}</th>
                <th scope="col">{t.device}</th>
                <th scope="col">{t.name}</th>
                <th scope="col">{t.message}</th>
                <th scope="col">{t.state}</th>
                <th scope="col">{t.lastSeen}</th>
                <th scope="col">{t.details}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((a) => [
                <tr key={a.id}>
                  <td class={`level-${a.level}`}>{levels[a.level] ?? <Raw>{a.level}</Raw>}</td>
                  <td>
                    <Link href={`/devices/${a.device_id}`}>
                      <Raw>{a.device_ip}</Raw>
                    </Link>
                  </td>
                  <th scope="row">
                    <Raw>{a.name}</Raw>
                    {a.row_key && (
                      <small>
                        {' '}
                        ({t.row} <Raw>{a.row_key}</Raw>)
                      </small>
                    )}
                  </th>
                  <td class="message">
                    <Raw>{a.message}</Raw>
                  </td>
                  <td>
                    {alertStates[a.state] ?? <Raw>{a.state}</Raw>} <Marks a={a} />
                  </td>
                  <td>{formatTime(a.last_seen)}</td>
                  <td>
                    <button
                      type="button"
                      class="secondary outline"
                      aria-expanded={open === a.id}
                      aria-controls={`alert-${a.id}`}
                      onClick={() => setOpen(open === a.id ? null : a.id)}
                    >
                      {open === a.id ? t.hideDetails : t.details}
                    </button>
                  </td>
                </tr>,
                open === a.id && (
                  <tr key={`${a.id}-details`} id={`alert-${a.id}`}>
                    <td colSpan={7}>
                      <AlertDetails alert={a} onChanged={list.reload} />
                    </td>
                  </tr>
                ),
              ])}
            </tbody>
          </table>
        </div>
      )}
      {list.data && list.data.total > 0 && <Pager page={page} pageSize={PAGE_SIZE} total={list.data.total} onPage={(p) => setQuery({ ...filters, page: p > 1 ? p : null })} />}
    </section>
  );
}

export const alertsScreen: ScreenDef = { pattern: '/alerts', title: t.title, nav: t.title, area: 'alerts', component: Alerts };
