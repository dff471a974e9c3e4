// Sign-in form. It renders in place of whatever route was asked for, so that after signing in
// the operator lands on that same route.
import { useState } from 'preact/hooks';
import { request, storeToken } from '../api';
import { ErrorNotice } from '../components/notice';
import type { LoginResponse, SessionUser } from '../session';
import { signin as t } from '../texts';
import { val, Submit } from '../components/controls';

export function SignIn({ onSignedIn, expired }: { onSignedIn: (user: SessionUser) => void; expired?: boolean }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const answer = await request<LoginResponse>('POST', '/api/auth/login', { body: { username, password }, own401: true });
      storeToken(answer.token);
      onSignedIn(answer.user);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  }

  return (
    <main class="container signin" id="main">
      <article>
        <h1>{t.title}</h1>
        {expired && !error && <p role="status">{t.expired}</p>}
        <form onSubmit={submit}>
          <label>
            {t.username}
            <input name="username" autoComplete="username" required autoFocus value={username} onInput={(e) => setUsername(val(e))} />
          </label>
          <label>
            {t.password}
            <input name="password" type="password" autoComplete="current-password" required value={password} onInput={(e) => setPassword(val(e))} />
          </label>
          <ErrorNotice error={error} lead={t.failed} />
          <Submit busy={busy}>
            {busy ? t.busy : t.submit}
          </Submit>
        </form>
      </article>
    </main>
  );
}
