// The server's own recent log, from its in-memory buffer: filters by level, source and text,
// paged by the server, refreshed on demand or every few seconds. Messages are shown as text:
// they often quote what devices and requests sent.
import { useEffect, useState } from 'preact/hooks';
import { api, query } from '../api';
import { ErrorNotice, Raw } from '../components/notice';
import { Pager } from '../components/pager';
import { formatTime, toLocalInput } from '../format';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { common, logs as t } from '../texts';
import type { LogEntry, Paged } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 100;
const REFRESH_MS = 5000;
const LEVELS = ['ERROR', 'WARN', 'INFO', 'DEBUG', 'TRACE'];

const FILTER_KEYS = ['level', 'target', 'search', 'since', 'until', 'sort_dir'] as const;
type Filters = Record<(typeof FILTER_KEYS)[number], string>;

function readFilters(p: URLSearchParams): Filters {
  const f = {} as Filters;
  for (const k of FILTER_KEYS) f[k] = p.get(k) ?? '';
  return f;
}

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
        {t.level}
        <select name="level" value={f.level} onChange={(e) => set({ level: e.currentTarget.value })}>
          <option value="">{t.anyLevel}</option>
          {LEVELS.map((l) => (
            <option key={l} value={l}>
              {t.levels[l]}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t.target}
        <input name="target" value={f.target} onInput={(e) => set({ target: e.currentTarget.value })} />
      </label>
      <label>
        {t.search}
        <input type="search" name="search" value={f.search} onInput={(e) => set({ search: e.currentTarget.value })} />
      </label>
      <label>
        {t.since}
        <input type="datetime-local" name="since" value={localOf(f.since)} onInput={(e) => set({ since: isoOf(e.currentTarget.value) })} />
      </label>
      <label>
        {t.until}
        <input type="datetime-local" name="until" value={localOf(f.until)} onInput={(e) => set({ until: isoOf(e.currentTarget.value) })} />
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

function fieldsText(fields: Record<string, unknown>) {
  return Object.entries(fields)
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`)
    .join(' ');
}

function Logs() {
  const loc = useLocation();
  const filters = readFilters(loc.params);
  const page = Math.max(1, Number(loc.params.get('page')) || 1);
  const listQuery = query({ ...filters, page: page > 1 ? page : null, page_size: PAGE_SIZE });
  const list = useLoad((signal) => api.get<Paged<LogEntry>>(`/api/logs${listQuery}`, signal), [listQuery]);
  const [auto, setAuto] = useState(false);
  const [updated, setUpdated] = useState<Date | null>(null);
  const items = list.data?.items ?? [];

  useEffect(() => {
    if (list.data) setUpdated(new Date());
  }, [list.data]);
  useEffect(() => {
    if (!auto) return;
    const timer = setInterval(list.reload, REFRESH_MS);
    return () => clearInterval(timer);
  }, [auto, list.reload]);

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm key={listQuery} filters={filters} />
      <div class="toolbar">
        <button type="button" class="secondary" onClick={list.reload} aria-busy={list.loading}>
          {common.refresh}
        </button>
        <fieldset>
          <label>
            <input type="checkbox" role="switch" checked={auto} onChange={(e) => setAuto(e.currentTarget.checked)} />
            {t.autoRefresh}
          </label>
        </fieldset>
        {updated && <small aria-live="polite">{t.updated(formatTime(updated.toISOString()))}</small>}
      </div>
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      {list.data && items.length === 0 && <p>{t.empty}</p>}
      {items.length > 0 && (
        <div class="table-wrap">
          <table class="striped">
            <thead>
              <tr>
                <th scope="col">{t.time}</th>
                <th scope="col">{t.levelCol}</th>
                <th scope="col">{t.targetCol}</th>
                <th scope="col">{t.message}</th>
                <th scope="col">{t.fields}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((e, i) => (
                <tr key={`${e.timestamp}-${i}`}>
                  <td>{formatTime(e.timestamp)}</td>
                  <td>{t.levels[e.level.toUpperCase()] ?? <Raw>{e.level}</Raw>}</td>
                  <td>
                    <Raw>{e.target}</Raw>
                  </td>
                  <td class="message">
                    <Raw>{e.message}</Raw>
                  </td>
                  <td>
                    <Raw class="mono">{fieldsText(e.fields ?? {})}</Raw>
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

export const logsScreen: ScreenDef = { pattern: '/logs', title: t.title, nav: t.title, area: 'logs', component: Logs };
