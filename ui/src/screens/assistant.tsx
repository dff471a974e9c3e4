// The assistant: the user's conversations, their messages, and the tool call that waits for the
// user's decision. Messages and tool results come from the model and from the system's data:
// shown as text. A provider that is switched off or not set up answers 503 with its own
// (Russian) text, shown as it came.
import { useState } from 'preact/hooks';
import { api, seg } from '../api';
import { ErrorNotice, Raw } from '../components/notice';
import { formatTime } from '../format';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { assistant as t, common } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val, Submit, chk } from '../components/controls';

interface Conversation {
  id: string;
  title: string;
  updated_at: string;
  auto_approve_writes: boolean;
}

interface Message {
  id: string;
  sequence: number;
  role: string;
  content: string | null;
  tool_call: unknown;
  tool_call_status: string;
  tool_result: unknown;
  created_at: string;
}

function MessageItem({ m, onDecide }: { m: Message; onDecide: (m: Message, decision: 'confirm' | 'reject') => void }) {
  const call = m.tool_call as { name?: string; arguments?: unknown } | null;
  return (
    <li class={`message-${m.role}`}>
      <p>
        <strong>{t.roles[m.role] ?? <Raw>{m.role}</Raw>}</strong>, {formatTime(m.created_at)}
      </p>
      {m.content && (
        <p class="comment-text">
          <Raw>{m.content}</Raw>
        </p>
      )}
      {call && (
        <div>
          {t.toolCall}: <Raw class="mono">{JSON.stringify(call)}</Raw>
          {m.tool_call_status !== 'none' && <span class="badge">{t.statuses[m.tool_call_status] ?? <Raw>{m.tool_call_status}</Raw>}</span>}
        </div>
      )}
      {m.tool_result !== null && m.tool_result !== undefined && (
        <details>
          <summary>{t.toolResult}</summary>
          <pre class="details" translate={false}>
            {JSON.stringify(m.tool_result, null, 1)}
          </pre>
        </details>
      )}
      {m.tool_call_status === 'pending_confirmation' && (
        <div class="row-actions" role="group" aria-label={t.decision}>
          <Btn c="" onClick={() => onDecide(m, 'confirm')}>
            {t.confirm}
          </Btn>
          <Btn c="secondary" onClick={() => onDecide(m, 'reject')}>
            {t.reject}
          </Btn>
        </div>
      )}
    </li>
  );
}

function Chat({ c, onChanged }: { c: Conversation; onChanged: () => void }) {
  const base = `/api/assistant/conversations/${seg(c.id)}`;
  const messages = useLoad((signal) => api.get<Message[]>(`${base}/messages`, signal), [base]);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [auto, setAuto] = useState(c.auto_approve_writes);
  // The message on its way (shown at once, before the model's turn ends) and whether one was
  // sent at all (then the list is no longer "empty", even when the server refused it).
  const [pending, setPending] = useState<string | null>(null);
  const [sent, setSent] = useState(false);

  async function turn(run: () => Promise<unknown>) {
    setBusy(true);
    setError(null);
    try {
      await run();
      return true;
    } catch (e) {
      setError(e);
      return false;
    } finally {
      setBusy(false);
      messages.reload();
    }
  }

  async function send(e: Event) {
    e.preventDefault();
    setPending(text);
    setSent(true);
    if (await turn(() => api.post(`${base}/messages`, { content: text }))) setText('');
    setPending(null);
  }

  const list = [...(messages.data ?? [])].sort((a, b) => a.sequence - b.sequence);
  return (
    <section aria-labelledby="chat-title">
      <h2 id="chat-title">
        <Raw>{c.title}</Raw>
      </h2>
      <label>
        <input
          type="checkbox"
          role="switch"
          checked={auto}
          aria-describedby="auto-approve-hint"
          onChange={(e) => {
            const on = chk(e);
            setAuto(on);
            void turn(() => api.put(base, { auto_approve_writes: on })).then((ok) => {
              if (!ok) setAuto(!on);
              onChanged();
            });
          }}
        />
        {t.autoApprove}
      </label>
      <small id="auto-approve-hint" class={auto ? 'level-Warning' : undefined}>
        {t.autoApproveWarning}
      </small>
      <ErrorNotice error={messages.error} lead={common.failedLoad} retry={messages.reload} />
      {messages.data && list.length === 0 && !sent && <p>{t.noMessages}</p>}
      <ol class="comments" aria-label={t.messages} aria-busy={busy}>
        {list.map((m) => (
          <MessageItem key={m.id} m={m} onDecide={(msg, d) => void turn(() => api.post(`${base}/messages/${seg(msg.id)}/${d}`))} />
        ))}
        {pending !== null && (
          <li class="message-user">
            <p>
              <strong>{t.roles.user}</strong>, {t.sending}
            </p>
            <p class="comment-text">
              <Raw>{pending}</Raw>
            </p>
          </li>
        )}
      </ol>
      <ErrorNotice error={error} lead={t.failed} />
      <form onSubmit={send} aria-label={t.send}>
        <label>
          {t.message}
          <textarea name="content" required rows={3} value={text} onInput={(e) => setText(val(e))} />
        </label>
        <Submit busy={busy}>
          {t.send}
        </Submit>
      </form>
    </section>
  );
}

function Assistant() {
  const loc = useLocation();
  const chosen = loc.params.get('c');
  const list = useLoad((signal) => api.get<Conversation[]>('/api/assistant/conversations', signal), []);
  const [title, setTitle] = useState('');
  const [error, setError] = useState<unknown>(null);
  const items = list.data ?? [];
  const current = items.find((c) => c.id === chosen);

  async function create(e: Event) {
    e.preventDefault();
    setError(null);
    try {
      const c = await api.post<Conversation>('/api/assistant/conversations', { title: title.trim() || null });
      setTitle('');
      list.reload();
      setQuery({ c: c.id });
    } catch (err) {
      setError(err);
    }
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <div class="assistant">
        <nav aria-label={t.conversations}>
          <h2>{t.conversations}</h2>
          <form onSubmit={create} aria-label={t.create}>
            <label>
              {t.newTitle}
              <input name="title" value={title} onInput={(e) => setTitle(val(e))} />
            </label>
            <button type="submit" class="secondary">
              {t.create}
            </button>
          </form>
          <ErrorNotice error={error} lead={t.failed} />
          <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
          {list.data && items.length === 0 && <p>{t.noConversations}</p>}
          <ul>
            {items.map((c) => (
              <li key={c.id}>
                <a
                  href={`?c=${encodeURIComponent(c.id)}`}
                  aria-current={c.id === chosen ? 'page' : undefined}
                  onClick={(e) => {
                    e.preventDefault();
                    setQuery({ c: c.id });
                  }}
                >
                  <Raw>{c.title}</Raw>
                </a>{' '}
                <small>{formatTime(c.updated_at)}</small>
              </li>
            ))}
          </ul>
        </nav>
        {current ? <Chat key={current.id} c={current} onChanged={list.reload} /> : list.data && items.length > 0 && <p>{t.choose}</p>}
      </div>
    </section>
  );
}

export const assistantScreen: ScreenDef = { pattern: '/assistant', title: t.title, nav: t.title, component: Assistant };
