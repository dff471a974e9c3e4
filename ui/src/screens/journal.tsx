// The journal of changes made through the API (administrators only): who did what and when,
// filtered and paged by the server. Everything in an entry came from a request: shown as text.
import { useState } from 'preact/hooks';
import { api, query } from '../api';
import { ErrorNotice, Raw } from '../components/notice';
import { Pager } from '../components/pager';
import { formatTime, toLocalInput } from '../format';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { common, journal as t, permissionAreas } from '../texts';
import type { JournalEntry, Paged } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 50;
const DOMAINS: Record<string, string> = { ...permissionAreas, ...t.extraDomains };

const FILTER_KEYS = ['search', 'domain', 'username', 'since', 'until', 'sort_by', 'sort_dir'] as const;
type Filters = Record<(typeof FILTER_KEYS)[number], string>;

function readFilters(p: URLSearchParams): Filters {
  const f = {} as Filters;
  for (const k of FILTER_KEYS) f[k] = p.get(k) ?? '';
  return f;
}

/** An instant kept in the address as ISO text, edited in the local zone. */
function localOf(iso: string) {
  const d = new Date(iso);
  return iso && !Number.isNaN(d.getTime()) ? toLocalInput(d) : '';
}
function isoOf(local: string) {
  const d = new Date(local);
  return local && !Number.isNaN(d.getTime()) ? d.toISOString() : '';
}

function FilterForm({ filters }: { filters: Filters }) {
  const [f, setF] = useState(filters);
  const set = (patch: Partial<Filters>) => setF({ ...f, ...patch });
  return (
    <form
      class="toolbar"
      role="search"
      aria-label={t.filters}
      onSubmit={(e) => {
        e.preventDefault();
        setQuery({ ...f, page: null });
      }}
    >
      <label>
        {t.search}
        <input type="search" name="search" value={f.search} onInput={(e) => set({ search: e.currentTarget.value })} />
      </label>
      <label>
        {t.domain}
        <select name="domain" value={f.domain} onChange={(e) => set({ domain: e.currentTarget.value })}>
          <option value="">{t.anyDomain}</option>
          {Object.entries(DOMAINS).map(([k, v]) => (
            <option key={k} value={k}>
              {v}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t.username}
        <input name="username" value={f.username} onInput={(e) => set({ username: e.currentTarget.value })} />
      </label>
      <label>
        {t.since}
        <input type="datetime-local" name="since" value={localOf(f.since)} onInput={(e) => set({ since: isoOf(e.currentTarget.value) })} />
      </label>
      <label>
        {t.until}
        <input type="datetime-local" name="until" value={localOf(f.until)} onInput={(e) => set({ until: isoOf(e.currentTarget.value) })} />
      </label>
      <label>
        {t.sort}
        <select name="sort_by" value={f.sort_by} onChange={(e) => set({ sort_by: e.currentTarget.value })}>
          <option value="">{t.sortTime}</option>
          <option value="username">{t.sortUser}</option>
          <option value="domain">{t.sortDomain}</option>
          <option value="action">{t.sortAction}</option>
        </select>
      </label>
      <fieldset>
        <label>
          <input type="checkbox" name="sort_dir" checked={f.sort_dir === 'asc'} onChange={(e) => set({ sort_dir: e.currentTarget.checked ? 'asc' : '' })} />
          {t.ascending}
        </label>
      </fieldset>
      <button type="submit">{common.apply}</button>
      <button type="button" class="secondary outline" onClick={() => setQuery({})}>
        {common.reset}
      </button>
    </form>
  );
}

function Journal() {
  const loc = useLocation();
  const filters = readFilters(loc.params);
  const page = Math.max(1, Number(loc.params.get('page')) || 1);
  const listQuery = query({ ...filters, page: page > 1 ? page : null, page_size: PAGE_SIZE });
  const list = useLoad((signal) => api.get<Paged<JournalEntry>>(`/api/journal${listQuery}`, signal), [listQuery]);
  const items = list.data?.items ?? [];

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm key={listQuery} filters={filters} />
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      {list.data && items.length === 0 && <p>{t.empty}</p>}
      {items.length > 0 && (
        <div class="table-wrap" aria-busy={list.loading}>
          <table class="striped">
            <thead>
              <tr>
                <th scope="col">{t.time}</th>
                <th scope="col">{t.username}</th>
                <th scope="col">{t.domain}</th>
                <th scope="col">{t.action}</th>
                <th scope="col">{t.object}</th>
                <th scope="col">{t.request}</th>
                <th scope="col">{t.details}</th>
              </tr>
            </thead>
            <tbody>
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
            </tbody>
          </table>
        </div>
      )}
      {list.data && list.data.total > 0 && <Pager page={page} pageSize={PAGE_SIZE} total={list.data.total} onPage={(p) => setQuery({ ...filters, page: p > 1 ? p : null })} />}
    </section>
  );
}

export const journalScreen: ScreenDef = { pattern: '/journal', title: t.title, nav: t.title, admin: true, component: Journal };
