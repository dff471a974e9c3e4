// Device profiles: the list (searched, sorted and paged by the server) and a JSON editor. A
// profile is saved whole; the server checks its expressions and says what it refused, and that
// text is shown as it came so the operator can find the faulty member.
import { useState } from 'preact/hooks';
import { api, exchange, seg } from '../api';
import { Confirm } from '../components/confirm';
import { JsonEditor } from '../components/json_editor';
import { ErrorNotice, Raw, ServerText, Success } from '../components/notice';
import { formatNumber } from '../format';
import { FilterForm, ListPager, TextFilter, ListBody, useServerList } from '../list';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { can, useUser } from '../session';
import { common, profiles as t } from '../texts';
import type { ScreenDef } from './registry';
import { Btn, val, chk } from '../components/controls';

const PAGE_SIZE = 50;
const PROFILE_FILTERS = ['search', 'sort_by', 'sort_dir'] as const;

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

/** What the server warned of when a profile was saved (it saves the profile as written). */
interface Warned {
  name: string;
  texts: string[];
}

function Warnings({ texts }: { texts: string[] }) {
  if (texts.length === 0) return null;
  return (
    <div class="notice notice-warning" role="status">
      <p>{t.warned}</p>
      <ul>
        {texts.map((text, i) => (
          <li key={i}>
            <ServerText text={text} />
          </li>
        ))}
      </ul>
    </div>
  );
}

function Editor({ name, warned, onSaved, onClose }: { name: string | null; warned: Warned | null; onSaved: (name: string, warnings: string[]) => void; onClose: () => void }) {
  const existing = useLoad((signal) => (name === null ? Promise.resolve(TEMPLATE as unknown as Profile) : api.get<Profile>(`/api/profiles/${seg(name)}`, signal)), [name]);
  const [syncing, setSyncing] = useState(false);
  const [synced, setSynced] = useState<number | null>(null);
  const [syncError, setSyncError] = useState<unknown>(null);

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

  const heading =
    name === null ? (
      t.editorNew
    ) : (
      <>
        {t.editorOf} <Raw>{name}</Raw>
      </>
    );
  return (
    <>
      <ErrorNotice error={existing.error} lead={common.failedLoad} retry={existing.reload} />
      {existing.data && (
        <JsonEditor
          id="profile-editor"
          heading={heading}
          label={t.editor}
          hint={t.editorHint}
          value={existing.data}
          saveLabel={t.save}
          saved={t.saved}
          failed={t.saveFailed}
          onClose={onClose}
          save={async (doc) => {
            const saved = String((doc as Profile)?.profile?.name ?? '').trim();
            try {
              const answer = await exchange('POST', '/api/profiles', { body: doc });
              onSaved(saved, answer.warnings);
            } catch (err) {
              onSaved('', []);
              throw err;
            }
          }}
        >
          {name !== null && (
            <Btn c="secondary" onClick={() => setSyncing(true)}>
              {t.sync}
            </Btn>
          )}
        </JsonEditor>
      )}
      {warned && warned.name === name && <Warnings texts={warned.texts} />}
      <ErrorNotice error={syncError} lead={t.syncFailed} />
      {synced !== null && <Success>{t.synced(formatNumber(synced))}</Success>}
      <Confirm open={syncing} text={t.syncConfirm} confirmLabel={t.sync} onCancel={() => setSyncing(false)} onConfirm={() => void sync()} />
    </>
  );
}

function Profiles() {
  const user = useUser();
  const writable = can(user, 'profiles', 'write');
  const loc = useLocation();
  const editing = loc.params.get('edit');
  const creating = loc.params.get('new') === '1';
  const l = useServerList({ path: '/api/profiles', keys: PROFILE_FILTERS, pageSize: PAGE_SIZE, items: (a: { items: Profile[]; total: number }) => a.items });
  const { list, items } = l;
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  // Kept here rather than in the editor: saving a new profile opens it anew under its name.
  const [warned, setWarned] = useState<Warned | null>(null);

  async function remove(name: string) {
    setError(null);
    try {
      await api.del(`/api/profiles/${seg(name)}`);
      if (editing === name) l.apply({});
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm
        label={t.filters}
        l={l}
        reset={false}
        extra={
          writable && (
            <Btn c="secondary" onClick={() => setQuery({ ...l.filters, new: 1 })}>
              {t.create}
            </Btn>
          )
        }
      >
        {(f, set) => (
          <>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <label>
              {t.sort}
              <select name="sort_by" value={f.sort_by} onChange={(e) => l.apply({ sort_by: val(e) })}>
                <option value="">{t.sortName}</option>
                <option value="priority">{t.sortPriority}</option>
              </select>
            </label>
            <fieldset>
              <label>
                <input type="checkbox" checked={f.sort_dir === 'desc'} onChange={(e) => l.apply({ sort_dir: chk(e) ? 'desc' : '' })} />
                {t.descending}
              </label>
            </fieldset>
          </>
        )}
      </FilterForm>
      <ErrorNotice error={error} lead={t.deleteFailed} />
      <ListBody l={l} empty={t.empty} columns={[t.name, t.priority, t.match, t.metrics, t.alerts, t.actions]}>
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
                  <Btn onClick={() => setQuery({ ...l.filters, edit: name })}>
                    {writable ? t.edit : t.open}
                  </Btn>
                  {writable && (
                    <Btn c="contrast outline" onClick={() => setDeleting(name)}>
                      {common.delete}
                    </Btn>
                  )}
                </div>
              </td>
            </tr>
          );
        })}
      </ListBody>
      <ListPager l={l} />
      {(creating || editing !== null) && <Editor key={editing ?? '\u0000new'} name={creating ? null : editing} warned={warned} onSaved={(saved, warnings) => {
            setWarned(saved ? { name: saved, texts: warnings } : null);
            if (!saved) return;
            list.reload();
            if (creating && saved) setQuery({ ...l.filters, edit: saved });
          }} onClose={() => l.apply({})} />}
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
