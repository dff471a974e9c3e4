// The signed-in user's own notification channels: where alerts reach them (mail, Telegram, a
// webhook). A channel's secret is written, never shown: the server answers "" for a stored
// one, and takes "" back as "keep it".
import { useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { formatTime } from '../format';
import { ListBody } from '../list';
import { useLoad } from '../load';
import { channels as t, common } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val } from '../components/controls';

interface Channel {
  id: string;
  kind: string;
  target: string;
  secret: string | null;
  enabled: boolean;
  created_at: string;
}

function AddChannel({ onSaved }: { onSaved: () => void }) {
  const [kind, setKind] = useState('email');
  const [target, setTarget] = useState('');
  const [secret, setSecret] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    setError(null);
    setSaved(false);
    try {
      await api.post('/api/notifications/channels', { kind, target, secret: secret || null, enabled: true });
      setTarget('');
      setSecret('');
      setSaved(true);
      onSaved();
    } catch (err) {
      setError(err);
    }
  }

  return (
    <form onSubmit={submit} aria-label={t.addTitle}>
      <div class="grid">
        <label>
          {t.kind}
          <select name="kind" value={kind} onChange={(e) => setKind(val(e))}>
            {Object.entries(t.kinds).map(([v, text]) => (
              <option key={v} value={v}>
                {text}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t.target}
          <input name="target" required value={target} onInput={(e) => setTarget(val(e))} aria-describedby="channel-target-hint" />
          <small id="channel-target-hint">{t.targetHint}</small>
        </label>
        {kind === 'webhook' && (
          <label>
            {t.secret}
            <input name="secret" type="password" autocomplete="new-password" value={secret} onInput={(e) => setSecret(val(e))} />
          </label>
        )}
      </div>
      <ErrorNotice error={error} lead={t.saveFailed} />
      {saved && <Success>{t.saved}</Success>}
      <button type="submit">{t.add}</button>
    </form>
  );
}

function Channels() {
  const list = useLoad((signal) => api.get<Channel[]>('/api/notifications/channels', signal), []);
  const [deleting, setDeleting] = useState<Channel | null>(null);
  const [error, setError] = useState<unknown>(null);
  const items = list.data ?? [];

  async function act(run: () => Promise<unknown>) {
    setError(null);
    try {
      await run();
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <ErrorNotice error={error} lead={t.deleteFailed} />
      <ListBody l={{ list, items }} empty={t.empty} columns={[t.target, t.kind, t.secret, t.enabled, t.created, t.actions]}>
        {items.map((c) => (
          <tr key={c.id}>
            <th scope="row">
              <Raw>{c.target}</Raw>
            </th>
            <td>{t.kinds[c.kind] ?? <Raw>{c.kind}</Raw>}</td>
            <td>{c.secret === null ? common.secretUnset : common.secretSet}</td>
            <td>{c.enabled ? common.yes : common.no}</td>
            <td>{formatTime(c.created_at)}</td>
            <td>
              <div class="row-actions">
                <Btn onClick={() => void act(() => api.post('/api/notifications/channels', { ...c, secret: c.secret === null ? null : '', enabled: !c.enabled }))}>
                  {c.enabled ? t.turnOff : t.turnOn}
                </Btn>
                <Btn c="contrast outline" onClick={() => setDeleting(c)}>
                  {common.delete}
                </Btn>
              </div>
            </td>
          </tr>
        ))}
      </ListBody>
      <h2>{t.addTitle}</h2>
      <AddChannel onSaved={list.reload} />
      <Confirm
        open={deleting !== null}
        text={t.deleteConfirm}
        confirmLabel={common.delete}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          const c = deleting;
          setDeleting(null);
          if (c) void act(() => api.del(`/api/notifications/channels/${seg(c.id)}`));
        }}
      />
    </section>
  );
}

export const channelsScreen: ScreenDef = { pattern: '/channels', title: t.title, nav: t.nav, component: Channels };
