// The journal of changes made through the API (administrators only): who did what and when,
// filtered and paged by the server. Everything in an entry came from a request: shown as text.
import { Raw } from '../components/notice';
import { formatTime } from '../format';
import { ChoiceFilter, FilterForm, FlagFilter, ListPager, TextFilter, TimeFilter, ListBody, useServerList } from '../list';
import { common, journal as t, permissionAreas } from '../texts';
import type { JournalEntry, Paged } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 50;
const DOMAINS: Record<string, string> = { ...permissionAreas, ...t.extraDomains };

const FILTER_KEYS = ['search', 'domain', 'username', 'since', 'until', 'sort_by', 'sort_dir'] as const;
function Journal() {
  const l = useServerList({ path: '/api/journal', keys: FILTER_KEYS, pageSize: PAGE_SIZE, items: (a: Paged<JournalEntry>) => a.items });
  const { items } = l;

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm label={t.filters} l={l}>
        {(f, set) => (
          <>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <ChoiceFilter label={t.domain} name="domain" f={f} set={set} options={[['', t.anyDomain], ...Object.entries(DOMAINS)]} />
            <TextFilter label={t.username} name="username" f={f} set={set} />
            <TimeFilter label={t.since} name="since" f={f} set={set} />
            <TimeFilter label={t.until} name="until" f={f} set={set} />
            <ChoiceFilter label={t.sort} name="sort_by" f={f} set={set} options={[['', t.sortTime], ['username', t.sortUser], ['domain', t.sortDomain], ['action', t.sortAction]]} />
            <fieldset>
              <FlagFilter label={t.ascending} name="sort_dir" value="asc" f={f} set={set} />
            </fieldset>
          </>
        )}
      </FilterForm>
      <ListBody l={l} empty={t.empty} columns={[t.time, t.username, t.domain, t.action, t.object, t.request, t.details]} striped>
        {items.map((e) => (
          <tr key={e.id}>
            <td>{formatTime(e.ts)}</td>
            <td>
              <Raw>{e.username}</Raw>
            </td>
            <td>{DOMAINS[e.domain] ?? <Raw>{e.domain}</Raw>}</td>
            <td>
              <Raw>{e.action}</Raw>
            </td>
            <td>{e.object !== null ? <Raw>{e.object}</Raw> : common.none}</td>
            <td>
              <Raw class="mono">{`${e.method} ${e.path}`}</Raw>
            </td>
            <td>
              {e.details === null || e.details === undefined ? (
                common.none
              ) : (
                <pre class="details" translate={false}>
                  {JSON.stringify(e.details, null, 1)}
                </pre>
              )}
            </td>
          </tr>
        ))}
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const journalScreen: ScreenDef = { pattern: '/journal', title: t.title, nav: t.title, admin: true, component: Journal };
