// What an operator does to one device beyond viewing it: run an action and follow its job,
// read and compare configuration backups, replace the SSH credentials, return the metrics to
// the profile's settings, delete the device. Everything here needs write access to devices
// (the server checks it again). Configuration texts and job outcomes come from the device:
// shown as text only.
import { useEffect, useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { Table } from '../components/table';
import { formatNumber, formatTime } from '../format';
import { useLoad } from '../load';
import { navigate } from '../router';
import { common, deviceOps as t } from '../texts';
import type { Device } from '../types';
import { Btn, val, Submit } from '../components/controls';

const ACTIONS: [string, string][] = [
  ['test', 'test'],
  ['poll-now', 'poll_now'],
  ['rediscover', 'rediscover'],
  ['backup', 'backup'],
];
const FOLLOW_MS = 1000;

export interface ActionJob {
  job_id: number;
  device_id: string;
  action: string;
  status: string;
  result: unknown;
  error: string | null;
  created_at: string;
  updated_at: string;
}

interface BackupMeta {
  job_id: number;
  created_at: string;
  bytes: number;
}

const finished = (j: ActionJob) => j.status !== 'pending' && j.status !== 'in_progress';

function reason(code: string) {
  const known = t.reasons[code];
  return known ? `${known} (${code})` : code;
}

/** A job's outcome in words: the test's reachability and checks, or the failure's reason. */
function Outcome({ job }: { job: ActionJob }) {
  if (job.error) return <Raw>{reason(job.error)}</Raw>;
  const r = job.result as { ping_ok?: boolean; ping_loss_pct?: number; services?: { name: string; ok: boolean }[]; bytes?: number } | null;
  if (!r || typeof r !== 'object') return <>{common.none}</>;
  if (job.action === 'test') {
    return (
      <>
        {r.ping_ok ? t.reachable : t.unreachable}
        {typeof r.ping_loss_pct === 'number' && `, ${t.loss(formatNumber(r.ping_loss_pct))}`}
        {(r.services ?? []).map((s) => (
          <div key={s.name}>
            <Raw>{t.service(s.name, s.ok)}</Raw>
          </div>
        ))}
      </>
    );
  }
  if (typeof r.bytes === 'number') return <>{`${t.size}: ${formatNumber(r.bytes)}`}</>;
  return (
    <pre class="details" translate={false}>
      {JSON.stringify(r)}
    </pre>
  );
}

/** Runs an action, follows its job until it ends, and lists the device's recent actions. */
export function Actions({ d, onFinished }: { d: Device; onFinished: () => void }) {
  const base = `/api/devices/${seg(d.id)}/actions`;
  const recent = useLoad((signal) => api.get<ActionJob[]>(base, signal), [base]);
  const [followed, setFollowed] = useState<ActionJob | null>(null);
  const [error, setError] = useState<unknown>(null);

  // The followed job is read again every second until it has ended.
  useEffect(() => {
    if (!followed || finished(followed)) return;
    const timer = setTimeout(async () => {
      try {
        const job = await api.get<ActionJob>(`${base}/jobs/${followed.job_id}`);
        setFollowed(job);
        if (finished(job)) {
          recent.reload();
          onFinished();
        }
      } catch (e) {
        setError(e);
      }
    }, FOLLOW_MS);
    return () => clearTimeout(timer);
  }, [followed]);

  async function run(word: string) {
    setError(null);
    try {
      setFollowed(await api.post<ActionJob>(`${base}/${word}`));
    } catch (e) {
      setError(e);
    }
    recent.reload();
  }

  async function cancel(job: ActionJob) {
    setError(null);
    try {
      await api.del(`${base}/jobs/${job.job_id}`);
    } catch (e) {
      setError(e);
    }
    recent.reload();
    if (followed?.job_id === job.job_id) setFollowed({ ...job, status: 'cancelled' });
  }

  const jobs = recent.data ?? [];
  return (
    <article aria-labelledby="device-actions">
      <h2 id="device-actions">{t.actions}</h2>
      <div class="row-actions">
        {ACTIONS.map(([word, name]) => (
          <button key={word} type="button" class="secondary" onClick={() => run(word)}>
            {t.actionNames[name]}
          </button>
        ))}
      </div>
      <ErrorNotice error={error} lead={t.actionFailed} />
      {followed && (
        <div class={`notice ${followed.status === 'failed' ? 'notice-error' : 'notice-ok'}`} role="status">
          <p>
            {t.actionNames[followed.action] ?? <Raw>{followed.action}</Raw>}: {t.statuses[followed.status] ?? <Raw>{followed.status}</Raw>}
          </p>
          {finished(followed) && <Outcome job={followed} />}
        </div>
      )}
      <h3>{t.recent}</h3>
      <ErrorNotice error={recent.error} lead={common.failedLoad} retry={recent.reload} />
      {recent.data && jobs.length === 0 && <p>{t.noActions}</p>}
      {jobs.length > 0 && (
        <Table columns={[t.action, t.status, t.created, t.updated, t.outcome, common.cancel]} striped>
          {jobs.map((j) => (
            <tr key={j.job_id}>
              <th scope="row">{t.actionWords[j.action] ?? <Raw>{j.action}</Raw>}</th>
              <td>{t.statuses[j.status] ?? <Raw>{j.status}</Raw>}</td>
              <td>{formatTime(j.created_at)}</td>
              <td>{formatTime(j.updated_at)}</td>
              <td>{j.error ? <Raw>{reason(j.error)}</Raw> : common.none}</td>
              <td>
                {j.status === 'pending' && (
                  <Btn onClick={() => cancel(j)}>
                    {t.cancel}
                  </Btn>
                )}
              </td>
            </tr>
          ))}
        </Table>
      )}
    </article>
  );
}

/** The device's configuration backups: each one's text, and the differences between two. */
export function Backups({ d, round }: { d: Device; round: number }) {
  const base = `/api/devices/${seg(d.id)}/backups`;
  const list = useLoad((signal) => api.get<BackupMeta[]>(base, signal), [base, round]);
  const [shown, setShown] = useState<{ id: number; text: string; at: string } | null>(null);
  const [left, setLeft] = useState('');
  const [right, setRight] = useState('');
  const [diff, setDiff] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const items = list.data ?? [];

  async function show(b: BackupMeta) {
    setError(null);
    if (shown?.id === b.job_id) return setShown(null);
    try {
      const answer = await api.get<{ configuration: string }>(`${base}/${b.job_id}`);
      setShown({ id: b.job_id, text: answer.configuration, at: b.created_at });
    } catch (e) {
      setError(e);
    }
  }

  async function compare(e: Event) {
    e.preventDefault();
    setError(null);
    setDiff(null);
    try {
      const answer = await api.get<{ diff: string }>(`${base}/${left || items[items.length - 1].job_id}/diff/${right || items[0].job_id}`);
      setDiff(answer.diff);
    } catch (err) {
      setError(err);
    }
  }

  const options = items.map((b) => (
    <option key={b.job_id} value={b.job_id}>
      {formatTime(b.created_at)}
    </option>
  ));
  return (
    <article aria-labelledby="device-backups">
      <h2 id="device-backups">{t.backups}</h2>
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      <ErrorNotice error={error} lead={common.refused} />
      {list.data && items.length === 0 && <p>{t.noBackups}</p>}
      {items.length > 0 && (
        <Table columns={[t.created, { label: t.size, num: true }, t.show]} striped>
          {items.map((b) => (
            <tr key={b.job_id}>
              <th scope="row">{formatTime(b.created_at)}</th>
              <td class="num">{formatNumber(b.bytes)}</td>
              <td>
                <Btn aria-expanded={shown?.id === b.job_id} onClick={() => show(b)}>
                  {shown?.id === b.job_id ? t.hide : t.show}
                </Btn>
              </td>
            </tr>
          ))}
        </Table>
      )}
      {shown && (
        <section aria-label={t.configurationOf(formatTime(shown.at))}>
          <h3>{t.configurationOf(formatTime(shown.at))}</h3>
          <pre class="config" translate={false}>
            {shown.text}
          </pre>
        </section>
      )}
      {items.length > 1 && (
        <form class="toolbar" onSubmit={compare} aria-label={t.compare}>
          <label>
            {t.left}
            <select value={left || String(items[items.length - 1].job_id)} onChange={(e) => setLeft(val(e))}>
              {options}
            </select>
          </label>
          <label>
            {t.right}
            <select value={right || String(items[0].job_id)} onChange={(e) => setRight(val(e))}>
              {options}
            </select>
          </label>
          <button type="submit">{t.compareButton}</button>
        </form>
      )}
      {diff !== null &&
        (diff === '' ? (
          <Success>{t.same}</Success>
        ) : (
          <section aria-label={t.diffTitle}>
            <h3>{t.diffTitle}</h3>
            <pre class="config" translate={false}>
              {diff}
            </pre>
          </section>
        ))}
    </article>
  );
}

/** Replaces the SSH credentials; the secret is never read back, only written. */
export function SshCredentials({ d, onSaved }: { d: Device; onSaved: () => void }) {
  const current = d.ssh_credentials as { username: string; port: number; known_host_key: string | null } | null;
  const [user, setUser] = useState(current?.username ?? '');
  const [port, setPort] = useState(String(current?.port ?? 22));
  const [kind, setKind] = useState('password');
  const [secret, setSecret] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    const auth = kind === 'password' ? { kind, password: secret } : { kind, private_key: secret, passphrase: passphrase || null };
    try {
      await api.put(`/api/devices/${seg(d.id)}/ssh_credentials`, { username: user, auth, port: Number(port) });
      setSecret('');
      setPassphrase('');
      setSaved(true);
      onSaved();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <article aria-labelledby="device-ssh">
      <h2 id="device-ssh">{t.ssh}</h2>
      <dl class="facts">
        <dt>{t.ssh}</dt>
        <dd>
          {current ? (
            <>
              {t.sshSet}: <Raw>{current.username}</Raw>, {t.port} {current.port}
            </>
          ) : (
            t.sshUnset
          )}
        </dd>
        <dt>{t.hostKey}</dt>
        <dd>{current?.known_host_key ? <Raw class="mono">{current.known_host_key}</Raw> : t.hostKeyNone}</dd>
      </dl>
      <form onSubmit={submit} aria-label={t.ssh}>
        <div class="grid">
          <label>
            {t.sshUser}
            <input name="ssh_user" required autocomplete="off" value={user} onInput={(e) => setUser(val(e))} />
          </label>
          <label>
            {t.sshPort}
            <input name="ssh_port" type="number" min={1} max={65535} required value={port} onInput={(e) => setPort(val(e))} />
          </label>
          <label>
            {t.sshKind}
            <select name="ssh_kind" value={kind} onChange={(e) => setKind(val(e))}>
              <option value="password">{t.sshPassword}</option>
              <option value="private_key">{t.sshKey}</option>
            </select>
          </label>
        </div>
        {kind === 'password' ? (
          <label>
            {t.sshPassword}
            <input name="ssh_password" type="password" required autocomplete="new-password" value={secret} onInput={(e) => setSecret(val(e))} />
          </label>
        ) : (
          <>
            <label>
              {t.sshKeyText}
              <textarea name="ssh_key" required rows={6} class="mono" spellcheck={false} value={secret} onInput={(e) => setSecret(val(e))} />
            </label>
            <label>
              {t.sshPassphrase}
              <input name="ssh_passphrase" type="password" autocomplete="new-password" value={passphrase} onInput={(e) => setPassphrase(val(e))} />
            </label>
          </>
        )}
        <small>{t.sshHint}</small>
        <ErrorNotice error={error} lead={t.sshFailed} />
        {saved && <Success>{t.sshSaved}</Success>}
        <Submit busy={busy}>
          {t.sshSave}
        </Submit>
      </form>
    </article>
  );
}

/** Returning the metrics to the profile, and deleting the device; both ask first. */
export function Manage({ d, onSynced }: { d: Device; onSynced: () => void }) {
  const [asking, setAsking] = useState<'sync' | 'delete' | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);

  async function confirmed() {
    const what = asking;
    setAsking(null);
    setError(null);
    setDone(false);
    try {
      if (what === 'sync') {
        await api.post(`/api/devices/${seg(d.id)}/sync-profile`);
        setDone(true);
        onSynced();
      } else {
        await api.del(`/api/devices/${seg(d.id)}`);
        navigate('/devices');
      }
    } catch (e) {
      setError(e);
    }
  }

  return (
    <article aria-labelledby="device-manage">
      <h2 id="device-manage">{t.manage}</h2>
      <div class="row-actions">
        {d.profile && (
          <Btn c="secondary" onClick={() => setAsking('sync')}>
            {t.sync}
          </Btn>
        )}
        <Btn c="contrast" onClick={() => setAsking('delete')}>
          {t.remove}
        </Btn>
      </div>
      <ErrorNotice error={error} lead={t.failed} />
      {done && <Success>{t.synced}</Success>}
      <Confirm
        open={asking !== null}
        text={asking === 'sync' ? t.syncConfirm : t.removeConfirm(d.facts.ip)}
        confirmLabel={asking === 'sync' ? t.sync : t.remove}
        onCancel={() => setAsking(null)}
        onConfirm={() => void confirmed()}
      />
    </article>
  );
}
