// Password change: forced right after signing in when the account demands it, and reachable
// from the header otherwise. The server ends every session of the user on a change, so the
// form signs in again with the new password to carry on without a second sign-in.
import { useState } from 'preact/hooks';
import { request, storeToken } from '../api';
import { ErrorNotice, Success } from '../components/notice';
import { useUser, type LoginResponse, type SessionUser } from '../session';
import { common, password as t } from '../texts';
import type { ScreenDef } from './registry';
import { val, Submit } from '../components/controls';

export function PasswordChange({ user, forced, onChanged }: { user: SessionUser; forced?: boolean; onChanged: (user: SessionUser | null) => void }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [problem, setProblem] = useState<string | null>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setError(null);
    if ([...next].length < 8) return setProblem(t.tooShort);
    if (next !== repeat) return setProblem(t.mismatch);
    setProblem(null);
    setBusy(true);
    try {
      await request('PUT', '/api/auth/password', { body: { current_password: current, new_password: next }, own401: true });
    } catch (err) {
      setError(err);
      setBusy(false);
      return;
    }
    storeToken(null);
    try {
      const answer = await request<LoginResponse>('POST', '/api/auth/login', { body: { username: user.username, password: next }, own401: true });
      storeToken(answer.token);
      onChanged(answer.user);
    } catch {
      onChanged(null);
    }
  }

  return (
    <article class="narrow">
      <h1>{t.title}</h1>
        {forced && <p>{t.forced}</p>}
        <form onSubmit={submit}>
          <label>
            {t.current}
            <input name="current_password" type="password" autoComplete="current-password" required autoFocus value={current} onInput={(e) => setCurrent(val(e))} />
          </label>
          <label>
            {t.next}
            <input name="new_password" type="password" autoComplete="new-password" required aria-describedby="password-hint" value={next} onInput={(e) => setNext(val(e))} />
          </label>
          <small id="password-hint">{t.hint}</small>
          <label>
            {t.repeat}
            <input name="repeat_password" type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(val(e))} />
          </label>
          {problem && (
            <p class="notice notice-error" role="alert">
              {problem}
            </p>
          )}
          <ErrorNotice error={error} lead={t.failed} />
          <Submit busy={busy}>
            {t.submit}
          </Submit>
        </form>
    </article>
  );
}

/** The same form as a page of the signed-in dashboard. */
export function PasswordScreen() {
  const user = useUser();
  const [done, setDone] = useState(false);
  if (done) return <Success>{common.done}</Success>;
  return (
    <PasswordChange
      user={user}
      onChanged={(fresh) => {
        if (fresh) setDone(true);
        else window.location.reload();
      }}
    />
  );
}

export const passwordScreen: ScreenDef = { pattern: '/password', title: t.title, component: PasswordScreen };
