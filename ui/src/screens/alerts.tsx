// Alerts: the filtered, server-paged list; per alert its details, acknowledge, snooze and
// close, and its comments with attachments. Alert messages, names and comments come from
// devices, profiles and other operators: they are shown as text only, and attachments are
// only ever downloaded, never opened in the dashboard's origin.
import { useState } from 'preact/hooks';
import { api, request, seg, storedToken, Unreachable } from '../api';
import { Confirm } from '../components/confirm';
import { Link } from '../components/link';
import { ErrorNotice, Raw } from '../components/notice';
import { formatNumber, formatTime } from '../format';
import { useLoad } from '../load';
import { ChoiceFilter, FilterForm, FlagFilter, ListPager, TextFilter, ListBody, useServerList } from '../list';
import { can, useUser } from '../session';
import { alerts as t, alertStates, common, levels } from '../texts';
import type { Alert, AlertAttachment, AlertComment, AlertPage } from '../types';
import type { ScreenDef } from './registry';
import { Btn, val, Submit } from '../components/controls';
import { FilePicker } from '../components/inputs';

const PAGE_SIZE = 50;
const SNOOZE: Record<string, number> = { '1h': 3600, '4h': 4 * 3600, '1d': 86400 };

const FILTER_KEYS = ['search', 'level', 'state', 'device_id', 'sort_by', 'sort_dir'] as const;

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
            <textarea name="text" required rows={3} value={text} onInput={(e) => setText(val(e))} />
          </label>
          <FilePicker id={fileId} label={t.attachFiles} onFiles={setFiles} />
          <ErrorNotice error={error} lead={t.commentFailed} />
          <Submit busy={busy}>
            {t.send}
          </Submit>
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
            <Btn c="secondary" onClick={() => act('unacknowledge')}>
              {t.unacknowledge}
            </Btn>
          ) : (
            active && (
              <Btn c="" onClick={() => act('acknowledge')}>
                {t.acknowledge}
              </Btn>
            )
          )}
          {alert.snoozed_until ? (
            <Btn c="secondary" onClick={() => act('unsnooze')}>
              {t.unsnooze}
            </Btn>
          ) : (
            active && (
              <>
                <label class="inline">
                  {t.snoozeFor}{' '}
                  <select value={snooze} onChange={(e) => setSnooze(val(e))}>
                    <option value="1h">{t.snoozeHour}</option>
                    <option value="4h">{t.snooze4Hours}</option>
                    <option value="1d">{t.snoozeDay}</option>
                  </select>
                </label>
                <Btn c="secondary" onClick={() => act('snooze', { until: new Date(Date.now() + SNOOZE[snooze] * 1000).toISOString() })}>
                  {t.snooze}
                </Btn>
              </>
            )
          )}
          {active && (
            <Btn c="contrast outline" onClick={() => setClosing(true)}>
              {t.closeAlert}
            </Btn>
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
  const l = useServerList({ path: '/api/alerts', keys: FILTER_KEYS, pageSize: PAGE_SIZE, sendPageSize: false, items: (a: AlertPage) => a.items });
  const { list, items } = l;
  const [open, setOpen] = useState<string | null>(null);

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm label={t.filters} l={l}>
        {(f, set) => (
          <>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <ChoiceFilter label={t.level} name="level" f={f} set={set} options={[['', t.anyLevel], ['critical', levels.Critical], ['warning', levels.Warning], ['info', levels.Info]]} />
            <ChoiceFilter label={t.state} name="state" f={f} set={set} options={[['', t.anyState], ['active', alertStates.Active], ['cleared', alertStates.Cleared]]} />
            <ChoiceFilter
              label={t.sort}
              name="sort_by"
              f={f}
              set={set}
              options={[['', t.sortLastSeen], ['first_seen', t.sortFirstSeen], ['level', t.sortLevel], ['name', t.sortName], ['device_ip', t.sortIp]]}
            />
            <fieldset>
              <FlagFilter label={t.ascending} name="sort_dir" value="asc" f={f} set={set} />
            </fieldset>
          </>
        )}
      </FilterForm>
      <ListBody l={l} empty={t.empty} columns={[t.level, t.device, t.name, t.message, t.state, t.lastSeen, t.details]}>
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
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const alertsScreen: ScreenDef = { pattern: '/alerts', title: t.title, nav: t.title, area: 'alerts', component: Alerts };

const LEVEL_RANK: Record<string, number> = { Critical: 0, Warning: 1, Info: 2 };

/** What the alert engine holds active right now, most severe first. */
function Incidents() {
  const list = useLoad((signal) => api.get<Alert[]>('/api/incidents', signal), []);
  const items = [...(list.data ?? [])].sort((a, b) => (LEVEL_RANK[a.level] ?? 3) - (LEVEL_RANK[b.level] ?? 3) || Date.parse(b.last_seen) - Date.parse(a.last_seen));
  return (
    <section>
      <h1>{t.incidents}</h1>
      <Btn c="secondary" onClick={list.reload} aria-busy={list.loading}>
        {common.refresh}
      </Btn>
      <ListBody l={{ list, items }} empty={t.noIncidents} columns={[t.level, t.device, t.name, t.message, t.firstSeen, t.lastSeen, t.status]}>
        {items.map((a) => (
          <tr key={a.id}>
            <td class={`level-${a.level}`}>{levels[a.level] ?? <Raw>{a.level}</Raw>}</td>
            <td>
              <Link href={`/alerts?device_id=${a.device_id}`}>
                <Raw>{a.device_ip}</Raw>
              </Link>
            </td>
            <th scope="row">
              <Raw>{a.name}</Raw>
            </th>
            <td class="message">
              <Raw>{a.message}</Raw>
            </td>
            <td>{formatTime(a.first_seen)}</td>
            <td>{formatTime(a.last_seen)}</td>
            <td>
              <Marks a={a} />
            </td>
          </tr>
        ))}
      </ListBody>
    </section>
  );
}

export const incidentsScreen: ScreenDef = { pattern: '/incidents', title: t.incidents, nav: t.incidentsNav, area: 'alerts', component: Incidents };
