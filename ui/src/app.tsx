// The application shell: session state, header with the menu, and the page of the current
// route. Screens live in screens/, one file each, and are listed in screens/registry.ts.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, request, setUnauthorizedHandler, storedToken, storedUser, storeToken, storeUser } from './api';
import { Link } from './components/link';
import { ErrorNotice, Raw } from './components/notice';
import { match, useLocation } from './router';
import { menuGroups, screens, type MenuGroup, type ScreenDef } from './screens/registry';
import { can, UserContext, type SessionUser } from './session';
import { PasswordChange } from './screens/password';
import { SignIn } from './screens/signin';
import { common, shell } from './texts';
import { Btn } from './components/controls';

type State =
  | { kind: 'checking' }
  | { kind: 'unreachable'; error: unknown }
  | { kind: 'signed-out'; expired: boolean }
  | { kind: 'signed-in'; user: SessionUser };

function allowed(user: SessionUser, s: ScreenDef) {
  if (s.admin && !user.is_admin) return false;
  return !s.area || can(user, s.area);
}

export function App() {
  const [state, setState] = useState<State>(() => {
    if (!storedToken()) return { kind: 'signed-out', expired: false };
    const user = storedUser<SessionUser>();
    return user ? { kind: 'signed-in', user } : { kind: 'checking' };
  });

  const signedIn = (user: SessionUser) => {
    storeUser(user);
    setState({ kind: 'signed-in', user });
  };

  /** Asks who the session belongs to; `background` while a page is already shown for it. */
  async function check(background = false) {
    if (!storedToken()) return setState({ kind: 'signed-out', expired: false });
    if (!background) setState({ kind: 'checking' });
    try {
      const user = await request<SessionUser>('GET', '/api/auth/me', { own401: true });
      if (!background || JSON.stringify(user) !== JSON.stringify(storedUser())) signedIn(user);
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        storeToken(null);
        setState({ kind: 'signed-out', expired: true });
      } else if (!background) {
        setState({ kind: 'unreachable', error: e });
      }
      // In the background an unreachable server is the shown page's to report.
    }
  }

  useEffect(() => {
    setUnauthorizedHandler(() => setState({ kind: 'signed-out', expired: true }));
    if (state.kind !== 'signed-out') void check(state.kind === 'signed-in');
  }, []);

  switch (state.kind) {
    case 'checking':
      return (
        <main class="container" id="main" aria-busy="true">
          {common.loading}
        </main>
      );
    case 'unreachable':
      return (
        <main class="container" id="main">
          <ErrorNotice error={state.error} retry={() => void check()} />
        </main>
      );
    case 'signed-out':
      return <SignIn expired={state.expired} onSignedIn={signedIn} />;
    case 'signed-in':
      if (state.user.must_change_password) {
        return (
          <main class="container signin" id="main">
            <PasswordChange
              user={state.user}
              forced
              onChanged={(user) => (user ? signedIn(user) : setState({ kind: 'signed-out', expired: false }))}
            />
          </main>
        );
      }
      return (
        <UserContext.Provider value={state.user}>
          <Layout user={state.user} onLogout={() => setState({ kind: 'signed-out', expired: false })} />
        </UserContext.Provider>
      );
  }
}

/** Closes the menu's open groups, except `keep`. */
function closeMenus(keep: Element | null = null) {
  for (const d of document.querySelectorAll<HTMLDetailsElement>('.app-header details.dropdown[open]')) if (d !== keep) d.open = false;
}

function Layout({ user, onLogout }: { user: SessionUser; onLogout: () => void }) {
  const loc = useLocation();
  let found: { screen: ScreenDef; params: Record<string, string> } | null = null;
  for (const screen of screens) {
    const params = match(screen.pattern, loc.path);
    if (params) {
      found = { screen, params };
      break;
    }
  }
  const title = found ? found.screen.title : common.notFoundTitle;
  useEffect(() => {
    document.title = `${title} · ${common.product}`;
  }, [title]);

  async function logout() {
    try {
      await request('POST', '/api/auth/logout', { own401: true });
    } catch {
      // The session is forgotten here either way; a server that missed the call lets it expire.
    }
    storeToken(null);
    onLogout();
  }

  const menu = screens.filter((s) => s.nav && allowed(user, s));
  const Screen = found?.screen.component;
  // A group's list closes once one of its entries is chosen, and on a click anywhere else.
  useEffect(() => closeMenus(), [loc.path]);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      const at = e.target instanceof Element ? e.target : null;
      closeMenus(at && !at.closest('a') ? at.closest('details.dropdown') : null);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      const open = document.querySelector<HTMLDetailsElement>('.app-header details.dropdown[open]');
      if (!open) return;
      closeMenus();
      open.querySelector('summary')?.focus();
    };
    document.addEventListener('click', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('click', outside);
      document.removeEventListener('keydown', escape);
    };
  }, []);
  const entry = (s: ScreenDef) => (
    <li key={s.pattern}>
      <Link href={s.pattern} current={found?.screen === s}>
        {s.nav}
      </Link>
    </li>
  );
  const groups = (Object.keys(shell.groups) as MenuGroup[])
    .map((g) => ({ g, items: menu.filter((s) => menuGroups[s.pattern] === g) }))
    .filter((x) => x.items.length > 0);
  return (
    <>
      <a class="skip" href="#main">
        {shell.skip}
      </a>
      <header class="container-fluid app-header">
        <nav aria-label={shell.nav}>
          <ul>
            <li>
              <Link href="/" class="brand">
                <strong>{common.product}</strong>
              </Link>
            </li>
          </ul>
          <ul class="menu">
            {menu.filter((s) => !menuGroups[s.pattern]).map(entry)}
            {groups.map(({ g, items }) => (
              <li key={g}>
                <details class="dropdown">
                  <summary class={items.some((s) => s === found?.screen) ? 'current' : undefined}>{shell.groups[g]}</summary>
                  <ul>{items.map(entry)}</ul>
                </details>
              </li>
            ))}
          </ul>
          <ul>
            <li>
              <Link href="/password" current={found?.screen.pattern === '/password'}>
                <span class="visually-hidden">{shell.user}: </span>
                <Raw>{user.username}</Raw>
              </Link>
              {user.is_admin && <small> ({shell.admin})</small>}
            </li>
            <li>
              <Btn onClick={logout}>
                {shell.logout}
              </Btn>
            </li>
          </ul>
        </nav>
      </header>
      <main class="container-fluid" id="main" tabIndex={-1}>
        {!found || !Screen ? (
          <section>
            <h1>{common.notFoundTitle}</h1>
            <p>{common.notFoundText}</p>
          </section>
        ) : !allowed(user, found.screen) ? (
          <section>
            <h1>{found.screen.title}</h1>
            <p>{common.forbidden}</p>
          </section>
        ) : (
          <Screen key={loc.path} params={found.params} />
        )}
      </main>
    </>
  );
}
