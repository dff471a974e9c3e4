// Device profiles: the list (searched, sorted and paged by the server) and a JSON editor. A
// profile is saved whole; the server checks its expressions and says what it refused, and that
// text is shown as it came so the operator can find the faulty member.
import { useState } from 'preact/hooks';
import { api, query, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { Pager } from '../components/pager';
import { formatNumber } from '../format';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { can, useUser } from '../session';
import { common, profiles as t } from '../texts';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 50;

interface Profile {
  profile: { name: string; priority: number };
  match?: { expression?: string };
  metrics?: { poll?: Record<string, unknown> };
  alerts?: unknown[];
}

const TEMPLATE = {
  profile: { name: '', priority: 10 },
  match: { expression: 'true' },
  metrics: { poll: {} },
  alerts: [],
};

class JsonError extends Error {}

function Editor({ name, onSaved, onClose }: { name: string | null; onSaved: (name: string) => void; onClose: () => void }) {
  const existing = useLoad((signal) => (name === null ? Promise.resolve(TEMPLATE as unknown as Profile) : api.get<Profile>(`/api/profiles/${seg(name)}`, signal)), [name]);
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [synced, setSynced] = useState<number | null>(null);
  const [syncError, setSyncError] = useState<unknown>(null);
  const shown = text ?? (existing.data ? JSON.stringify(existing.data, null, 2) : '');

  function parsed(): unknown {
    try {
      return JSON.parse(shown);
    } catch (e) {
      throw new JsonError(e instanceof Error ? e.message : String(e));
    }
  }

  async function save(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      const doc = parsed() as Profile;
      await api.post('/api/profiles', doc);
      setSaved(true);
      onSaved(String(doc?.profile?.name ?? '').trim());
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  async function sync() {
    if (name === null) return;
    setSyncing(false);
    setSyncError(null);
    setSynced(null);
    try {
      const answer = await api.post<{ devices_synced: number }>(`/api/profiles/${seg(name)}/sync-devices`);
      setSynced(answer?.devices_synced ?? 0);
    } catch (err) {
      setSyncError(err);
    }
  }

  function format() {
    setError(null);
    try {
      setText(JSON.stringify(parsed(), null, 2));
    } catch (err) {
      setError(err);
    }
  }

  return (
    <form onSubmit={save} aria-labelledby="profile-editor-title">
      <h2 id="profile-editor-title">
        {name === null ? (
          t.editorNew
        ) : (
          <>
            {t.editorOf} <Raw>{name}</Raw>
          </>
        )}
      </h2>
      <ErrorNotice error={existing.error} lead={common.failedLoad} retry={existing.reload} />
      {existing.data && (
        <>
          <label>
            {t.editor}
            <textarea
              class="json-editor"
              name="profile-json"
              rows={24}
              spellcheck={false}
              autocomplete="off"
              translate={false}
              value={shown}
              aria-describedby="profile-editor-hint"
              onInput={(e) => {
                setText(e.currentTarget.value);
                setSaved(false);
              }}
            />
          </label>
          <small id="profile-editor-hint">{t.editorHint}</small>
          <ErrorNotice error={error} lead={error instanceof JsonError ? t.badJson : t.saveFailed} />
          {saved && <Success>{t.saved}</Success>}
          <ErrorNotice error={syncError} lead={t.syncFailed} />
          {synced !== null && <Success>{t.synced(formatNumber(synced))}</Success>}
          <div class="row-actions">
            <button type="submit" aria-busy={busy} disabled={busy}>
              {t.save}
            </button>
            <button type="button" class="secondary" onClick={format}>
              {t.format}
            </button>
            {name !== null && (
              <button type="button" class="secondary" onClick={() => setSyncing(true)}>
                {t.sync}
              </button>
            )}
            <button type="button" class="secondary outline" onClick={onClose}>
              {t.closeEditor}
            </button>
          </div>
          <Confirm open={syncing} text={t.syncConfirm} confirmLabel={t.sync} onCancel={() => setSyncing(false)} onConfirm={() => void sync()} />
        </>
      )}
    </form>
  );
}

function Profiles() {
  const user = useUser();
  const writable = can(user, 'profiles', 'write');
  const loc = useLocation();
  const search = loc.params.get('search') ?? '';
  const sortBy = loc.params.get('sort_by') ?? '';
  const sortDir = loc.params.get('sort_dir') ?? '';
  const page = Math.max(1, Number(loc.params.get('page')) || 1);
  const editing = loc.params.get('edit');
  const creating = loc.params.get('new') === '1';
  const listQuery = query({ search, sort_by: sortBy, sort_dir: sortDir, page: page > 1 ? page : null, page_size: PAGE_SIZE });
  const list = useLoad((signal) => api.get<{ items: Profile[]; total: number }>(`/api/profiles${listQuery}`, signal), [listQuery]);
  const [text, setText] = useState(search);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const keep = { search, sort_by: sortBy, sort_dir: sortDir };
  const items = list.data?.items ?? [];

  async function remove(name: string) {
    setError(null);
    try {
      await api.del(`/api/profiles/${seg(name)}`);
      if (editing === name) setQuery(keep);
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <form
        class="toolbar"
        role="search"
        aria-label={t.filters}
        onSubmit={(e) => {
          e.preventDefault();
          setQuery({ ...keep, search: text });
        }}
      >
        <label>
          {t.search}
          <input type="search" name="search" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </label>
        <label>
          {t.sort}
          <select name="sort_by" value={sortBy} onChange={(e) => setQuery({ ...keep, sort_by: e.currentTarget.value })}>
            <option value="">{t.sortName}</option>
            <option value="priority">{t.sortPriority}</option>
          </select>
        </label>
        <fieldset>
          <label>
            <input type="checkbox" checked={sortDir === 'desc'} onChange={(e) => setQuery({ ...keep, sort_dir: e.currentTarget.checked ? 'desc' : '' })} />
            {t.descending}
          </label>
        </fieldset>
        <button type="submit">{common.apply}</button>
        {writable && (
          <button type="button" class="secondary" onClick={() => setQuery({ ...keep, new: 1 })}>
            {t.create}
          </button>
        )}
      </form>
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      <ErrorNotice error={error} lead={t.deleteFailed} />
      {list.data && items.length === 0 && <p>{t.empty}</p>}
      {items.length > 0 && (
        <div class="table-wrap" aria-busy={list.loading}>
          <table>
            <thead>
              <tr>
                <th scope="col">{t.name}</th>
                <th scope="col">{t.priority}</th>
                <th scope="col">{t.match}</th>
                <th scope="col">{t.metrics}</th>
                <th scope="col">{t.alerts}</th>
                <th scope="col">{t.actions}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((p) => {
                const name = p.profile.name;
                return (
                  <tr key={name}>
                    <th scope="row">
                      <Raw>{name}</Raw>
                    </th>
                    <td>{formatNumber(p.profile.priority)}</td>
                    <td>
                      <Raw class="mono">{p.match?.expression ?? ''}</Raw>
                    </td>
                    <td>{formatNumber(Object.keys(p.metrics?.poll ?? {}).length)}</td>
                    <td>{formatNumber(p.alerts?.length ?? 0)}</td>
                    <td>
                      <div class="row-actions">
                        <button type="button" class="secondary outline" onClick={() => setQuery({ ...keep, edit: name })}>
                          {writable ? t.edit : t.open}
                        </button>
                        {writable && (
                          <button type="button" class="contrast outline" onClick={() => setDeleting(name)}>
                            {common.delete}
                          </button>
                        )}
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {list.data && list.data.total > 0 && <Pager page={page} pageSize={PAGE_SIZE} total={list.data.total} onPage={(p) => setQuery({ ...keep, page: p > 1 ? p : null })} />}
      {(creating || editing !== null) && <Editor key={editing ?? '\u0000new'} name={creating ? null : editing} onSaved={(saved) => {
            list.reload();
            if (creating && saved) setQuery({ ...keep, edit: saved });
          }} onClose={() => setQuery(keep)} />}
      <Confirm
        open={deleting !== null}
        text={deleting ? t.deleteConfirm(deleting) : ''}
        confirmLabel={common.delete}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          const name = deleting;
          setDeleting(null);
          if (name !== null) void remove(name);
        }}
      />
    </section>
  );
}

export const profilesScreen: ScreenDef = { pattern: '/profiles', title: t.title, nav: t.title, area: 'profiles', component: Profiles };
