// Server settings: each document is read, edited and saved whole by its own form, keeping any
// member this screen does not show. Restart asks first and then waits until the server answers
// again, so the operator knows when the dashboard can be used.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, request } from '../api';
import { Confirm } from '../components/confirm';
import { JsonEditor } from '../components/json_editor';
import { ErrorNotice, Success } from '../components/notice';
import { useLoad } from '../load';
import { can, useUser } from '../session';
import { common, permissionAreas, settings as t } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val, Submit, chk } from '../components/controls';

type Doc = Record<string, unknown>;

interface Field {
  key: string;
  label: string;
  /**
   * `optional`: a number, an empty field sends null. `text`: a text, `opttext` sends null when
   * empty. `secret`: write-only, the server answers "" for a stored one and null for none, and
   * takes "" as "keep it". `choice`: one of `options` ([value, text] pairs).
   */
  kind: 'int' | 'optional' | 'bool' | 'text' | 'opttext' | 'secret' | 'choice';
  hint?: string;
  min?: number;
  options?: [string, string][];
}

function valueOf(doc: Doc, f: Field): string | boolean {
  const v = doc[f.key];
  if (f.kind === 'bool') return v === true;
  if (f.kind === 'secret') return '';
  return v === null || v === undefined ? '' : String(v);
}

function parse(raw: string | boolean, f: Field): unknown {
  if (f.kind === 'bool') return raw === true;
  if (f.kind === 'text' || f.kind === 'secret' || f.kind === 'choice') return String(raw);
  const s = String(raw).trim();
  if (f.kind === 'opttext') return s === '' ? null : s;
  if (s === '') return f.kind === 'optional' ? null : 0;
  return Number(s);
}

/** The input of one field. */
function Input({ f, doc, value, disabled, describedBy, set }: { f: Field; doc: Doc; value: string; disabled: boolean; describedBy?: string; set: (v: string) => void }) {
  const onInput = (e: { currentTarget: HTMLInputElement | HTMLSelectElement }) => set(val(e));
  if (f.kind === 'choice') {
    return (
      <select name={f.key} disabled={disabled} value={value} onChange={onInput}>
        {f.options!.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    );
  }
  if (f.kind === 'text' || f.kind === 'opttext') return <input name={f.key} disabled={disabled} value={value} onInput={onInput} aria-describedby={describedBy} />;
  if (f.kind === 'secret') {
    return (
      <input
        type="password"
        name={f.key}
        autocomplete="new-password"
        disabled={disabled}
        value={value}
        placeholder={doc[f.key] === null || doc[f.key] === undefined ? common.secretUnset : common.secretSet}
        onInput={onInput}
        aria-describedby={describedBy}
      />
    );
  }
  return (
    <input
      type="number"
      name={f.key}
      min={f.min ?? 0}
      step={1}
      inputMode="numeric"
      required={f.kind === 'int'}
      disabled={disabled}
      value={value}
      onInput={onInput}
      aria-describedby={describedBy}
    />
  );
}

/** One settings document as a form of its own. */
export function DocumentForm({ id, path, title, fields, hint, writable, extra }: { id: string; path: string; title: string; fields: Field[]; hint?: string; writable: boolean; extra?: (doc: Doc, set: (d: Doc) => void) => preact.ComponentChildren }) {
  const loaded = useLoad((signal) => api.get<Doc>(path, signal), [path]);
  const [doc, setDoc] = useState<Doc | null>(null);
  const [raw, setRaw] = useState<Record<string, string | boolean>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    if (!loaded.data) return;
    setDoc(loaded.data);
    const r: Record<string, string | boolean> = {};
    for (const f of fields) r[f.key] = valueOf(loaded.data, f);
    setRaw(r);
  }, [loaded.data]);

  async function submit(e: Event) {
    e.preventDefault();
    if (!doc) return;
    setBusy(true);
    setError(null);
    setSaved(false);
    const body: Doc = { ...doc };
    for (const f of fields) body[f.key] = parse(raw[f.key] ?? '', f);
    try {
      const answer = await api.put<Doc>(path, body);
      // Some documents answer with the saved document, others with a note (or nothing).
      const next = answer && typeof answer === 'object' && fields.every((f) => f.key in answer) ? answer : body;
      setDoc(next);
      const r: Record<string, string | boolean> = {};
      for (const f of fields) r[f.key] = valueOf(next, f);
      setRaw(r);
      setSaved(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{title}</h2>
      {hint && <p>{hint}</p>}
      <ErrorNotice error={loaded.error} lead={common.failedLoad} retry={loaded.reload} />
      {doc && (
        <>
          <div class="settings-grid">
            {fields.map((f) =>
              f.kind === 'bool' ? (
                <label key={f.key}>
                  <input type="checkbox" role="switch" name={f.key} disabled={!writable} checked={raw[f.key] === true} onChange={(e) => setRaw({ ...raw, [f.key]: chk(e) })} />
                  {f.label}
                </label>
              ) : (
                <label key={f.key}>
                  {f.label}
                  <Input f={f} doc={doc} value={String(raw[f.key] ?? '')} disabled={!writable} describedBy={f.hint ? `${id}-${f.key}-hint` : undefined} set={(v) => setRaw({ ...raw, [f.key]: v })} />
                  {f.hint && <small id={`${id}-${f.key}-hint`}>{f.hint}</small>}
                </label>
              ),
            )}
          </div>
          {extra?.(doc, setDoc)}
          <ErrorNotice error={error} lead={t.saveFailed} />
          {saved && <Success>{t.saved}</Success>}
          {writable && (
            <Submit busy={busy}>
              {common.save}
            </Submit>
          )}
        </>
      )}
    </form>
  );
}

const POLL_FIELDS: Field[] = Object.entries(t.poll).map(([key, label]) => ({ key, label, kind: 'int', min: 1 }));

function BackupSchedule(doc: Doc, set: (d: Doc) => void) {
  const schedule = doc.schedule as { interval_secs?: number } | null | undefined;
  if (schedule && schedule.interval_secs === undefined) return <p>{t.backupsCalendar}</p>;
  return (
    <label>
      {t.backupsInterval}
      <input
        type="number"
        name="interval_secs"
        min={1}
        step={1}
        value={schedule?.interval_secs ?? ''}
        onInput={(e) => {
          const v = val(e).trim();
          set({ ...doc, schedule: v === '' ? null : { interval_secs: Number(v) } });
        }}
      />
    </label>
  );
}

const ROUTING_FIELDS: Field[] = Object.entries(permissionAreas).map(([key, label]) => ({ key, label, kind: 'opttext' }));

const NOTIFY_FIELDS: Field[] = [
  { key: 'smtp_host', label: t.smtpHost, kind: 'opttext' },
  { key: 'smtp_port', label: t.smtpPort, kind: 'int', min: 1 },
  { key: 'smtp_username', label: t.smtpUser, kind: 'opttext' },
  { key: 'smtp_password', label: t.smtpPassword, kind: 'secret', hint: t.smtpPasswordHint },
  { key: 'smtp_from_address', label: t.smtpFrom, kind: 'opttext' },
  { key: 'telegram_bot_token', label: t.telegramToken, kind: 'secret' },
];

const ASSISTANT_FIELDS: Field[] = [
  { key: 'enabled', label: t.assistantEnabled, kind: 'bool' },
  { key: 'provider', label: t.provider, kind: 'choice', options: Object.entries(t.providers) },
  { key: 'client_id', label: t.clientId, kind: 'text' },
  { key: 'client_secret', label: t.clientSecret, kind: 'secret' },
  { key: 'client_scope', label: t.clientScope, kind: 'text' },
  { key: 'openrouter_api_key', label: t.openrouterKey, kind: 'secret' },
  { key: 'openrouter_model', label: t.openrouterModel, kind: 'text' },
  { key: 'self_hosted_base_url', label: t.selfHostedUrl, kind: 'text' },
  { key: 'self_hosted_api_key', label: t.selfHostedKey, kind: 'secret' },
  { key: 'self_hosted_model', label: t.selfHostedModel, kind: 'text' },
];

/** The database list is a nested document: edited as JSON, its passwords write-only as elsewhere. */
function Databases({ writable }: { writable: boolean }) {
  const doc = useLoad((signal) => api.get<Doc>('/api/settings/databases', signal), []);
  const [open, setOpen] = useState(false);
  return (
    <section aria-labelledby="databases-title">
      <h2 id="databases-title">{t.databases}</h2>
      <p>{t.databasesHint}</p>
      <ErrorNotice error={doc.error} lead={common.failedLoad} retry={doc.reload} />
      {doc.data && !open && (
        <>
          <pre class="details" translate={false}>
            {JSON.stringify(doc.data, null, 2)}
          </pre>
          {writable && (
            <Btn c="secondary" onClick={() => setOpen(true)}>
              {t.edit}
            </Btn>
          )}
        </>
      )}
      {doc.data && open && (
        <JsonEditor
          id="databases-editor"
          heading={t.databases}
          label={t.databasesEditor}
          value={doc.data}
          saveLabel={common.save}
          saved={t.savedRestart}
          failed={t.saveFailed}
          save={(body) => api.put('/api/settings/databases', body)}
          onClose={() => {
            setOpen(false);
            doc.reload();
          }}
        />
      )}
    </section>
  );
}

type RestartState = 'idle' | 'waiting' | 'back' | 'timeout';

function Restart() {
  const [asking, setAsking] = useState(false);
  const [state, setState] = useState<RestartState>('idle');
  const [error, setError] = useState<unknown>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  async function restart() {
    setAsking(false);
    setError(null);
    try {
      await api.post('/api/system/restart');
    } catch (e) {
      setError(e);
      return;
    }
    setState('waiting');
    // The server answers before it exits: wait until it has gone away, then until it answers
    // again. A server that is relaunched very quickly may never be seen down; after a few
    // seconds any answer counts.
    const started = Date.now();
    let wentDown = false;
    while (alive.current && Date.now() - started < 120_000) {
      await new Promise((r) => setTimeout(r, 1000));
      let answered = false;
      try {
        await request('GET', '/api/auth/me', { own401: true });
        answered = true;
      } catch (e) {
        answered = e instanceof ApiError;
      }
      if (!answered) wentDown = true;
      else if (wentDown || Date.now() - started > 5000) {
        if (alive.current) setState('back');
        return;
      }
    }
    if (alive.current) setState('timeout');
  }

  return (
    <section aria-labelledby="restart-title">
      <h2 id="restart-title">{t.restart}</h2>
      <p>{t.restartHint}</p>
      <ErrorNotice error={error} lead={t.restartFailed} />
      {state === 'waiting' && (
        <p role="status" aria-busy="true">
          {t.restarting}
        </p>
      )}
      {state === 'back' && <Success>{t.restarted}</Success>}
      {state === 'timeout' && (
        <div class="notice notice-error" role="alert">
          <p>{t.restartTimeout}</p>
        </div>
      )}
      <Btn c="contrast" disabled={state === 'waiting'} onClick={() => setAsking(true)}>
        {t.restartButton}
      </Btn>
      <Confirm open={asking} text={t.restartConfirm} confirmLabel={t.restartButton} onCancel={() => setAsking(false)} onConfirm={() => void restart()} />
    </section>
  );
}

function Settings() {
  const user = useUser();
  const writable = can(user, 'settings', 'write');
  // The storage section decides where users and roles live, so its writes and the restart
  // that applies them belong to administrators; everyone with the area may read it.
  const storageWritable = user.is_admin;
  return (
    <section>
      <h1>{t.title}</h1>
      <DocumentForm id="poll" path="/api/settings/poll-intervals" title={t.pollIntervals} fields={POLL_FIELDS} writable={writable} />
      <section aria-labelledby="retention-title">
        <h2 id="retention-title">{t.retention}</h2>
        <p>{t.retentionHint}</p>
        <DocumentForm id="alert-retention" path="/api/settings/alert-retention" title={t.alertRetention} fields={[{ key: 'retention_secs', label: t.alertRetention, kind: 'optional', min: 1 }]} writable={writable} />
        <DocumentForm id="log-retention" path="/api/settings/log-retention" title={t.logRetention} fields={[{ key: 'retention_secs', label: t.logRetention, kind: 'optional', min: 1 }]} writable={writable} />
        <DocumentForm id="journal-retention" path="/api/settings/journal-retention" title={t.journalRetention} fields={[{ key: 'retention_secs', label: t.journalRetention, kind: 'optional', min: 1 }]} writable={writable} />
        <DocumentForm id="dead-devices" path="/api/settings/dead-device-retention" title={t.deadDevices} fields={[{ key: 'unreachable_for_secs', label: t.deadDevices, kind: 'int', hint: t.deadDevicesHint }]} writable={writable} />
      </section>
      <DocumentForm
        id="ping"
        path="/api/settings/ping"
        title={t.ping}
        fields={[
          { key: 'timeout_ms', label: t.pingTimeout, kind: 'int', min: 1 },
          { key: 'retries', label: t.pingRetries, kind: 'int' },
        ]}
        writable={writable}
      />
      <DocumentForm
        id="backups"
        path="/api/settings/config-backup"
        title={t.backups}
        fields={[
          { key: 'enabled', label: t.backupsEnabled, kind: 'bool' },
          { key: 'timeout_secs', label: t.backupsTimeout, kind: 'int', min: 1 },
          { key: 'max_size_bytes', label: t.backupsMaxSize, kind: 'int', min: 1 },
          { key: 'retention_secs', label: t.backupsRetention, kind: 'int', min: 1 },
        ]}
        writable={writable}
        extra={BackupSchedule}
      />
      <Databases writable={storageWritable} />
      <DocumentForm id="routing" path="/api/settings/routing" title={t.routing} hint={t.routingHint} fields={ROUTING_FIELDS} writable={storageWritable} />
      {can(user, 'notifications') && (
        <DocumentForm id="notify" path="/api/settings/notifications" title={t.notify} fields={NOTIFY_FIELDS} writable={can(user, 'notifications', 'write')} />
      )}
      {user.is_admin && <DocumentForm id="assistant" path="/api/settings/ai-assistant" title={t.assistant} hint={t.assistantHint} fields={ASSISTANT_FIELDS} writable />}
      {storageWritable && <Restart />}
    </section>
  );
}

export const settingsScreen: ScreenDef = { pattern: '/settings', title: t.title, nav: t.title, area: 'settings', component: Settings };
