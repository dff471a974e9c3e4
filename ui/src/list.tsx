// Server-paged lists. Their filters and page live in the address, so that reload, back and a
// shared link show the same page; the server filters, sorts and pages, and the dashboard only
// ever holds one page. One hook reads the address and loads the page, one form edits the
// filters, one pager moves between pages.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, query } from './api';
import { ErrorNotice } from './components/notice';
import { Pager } from './components/pager';
import { Table, type Column } from './components/table';
import { toLocalInput } from './format';
import { useLoad, type Loaded } from './load';
import { setQuery, useLocation } from './router';
import { common } from './texts';
import { Btn, val, chk } from './components/controls';
import { DateTimeInput, parseLocal } from './components/inputs';

export type Filters<K extends string> = Record<K, string>;

export interface ServerList<A, T, K extends string> {
  filters: Filters<K>;
  page: number;
  pageSize: number;
  /** The API query of the shown page (filters and page). */
  query: string;
  list: Loaded<A>;
  items: T[];
  /** New filters: back to the first page. Values left out keep theirs. */
  apply: (patch: Partial<Filters<K>>) => void;
  /** Everything back to the defaults (the values of `keep` stay). */
  reset: () => void;
  setPage: (page: number) => void;
}

export interface ListOptions<A, T, K extends string> {
  /** The API path, without a query. */
  path: string;
  /** The filters: read from the address and sent to the server under the same names. */
  keys: readonly K[];
  pageSize: number;
  /** Whether the server is told the page size (some lists have a fixed one). */
  sendPageSize?: boolean;
  /** Other values of the address kept through filter and page changes, never sent. */
  keep?: Record<string, string>;
  /** The page's records in the answer. */
  items: (answer: A) => T[];
}

export function readFilters<K extends string>(params: URLSearchParams, keys: readonly K[]): Filters<K> {
  const f = {} as Filters<K>;
  for (const k of keys) f[k] = params.get(k) ?? '';
  return f;
}

export function useServerList<A extends { total: number }, T, K extends string>(o: ListOptions<A, T, K>): ServerList<A, T, K> {
  const loc = useLocation();
  const filters = readFilters(loc.params, o.keys);
  const page = Math.max(1, Number(loc.params.get('page')) || 1);
  const listQuery = query({ ...filters, page: page > 1 ? page : null, page_size: o.sendPageSize === false ? null : o.pageSize });
  const url = o.path + listQuery;
  const list = useLoad((signal) => api.get<A>(url, signal), [url]);
  const keep = o.keep ?? {};
  return {
    filters,
    page,
    pageSize: o.pageSize,
    query: listQuery,
    list,
    items: list.data ? o.items(list.data) : [],
    apply: (patch) => setQuery({ ...keep, ...filters, ...patch, page: null }),
    reset: () => setQuery(keep),
    setPage: (p) => setQuery({ ...keep, ...filters, page: p > 1 ? p : null }),
  };
}

/** The pager under a list, once there is something to page through. */
export function ListPager({ l }: { l: Pick<ServerList<{ total: number }, unknown, string>, 'page' | 'pageSize' | 'setPage'> & { list: { data: { total: number } | undefined } } }) {
  const total = l.list.data?.total ?? 0;
  if (total <= 0) return null;
  return <Pager page={l.page} pageSize={l.pageSize} total={total} onPage={l.setPage} />;
}

type FilterState<K extends string> = Pick<ServerList<never, never, K>, 'query' | 'filters' | 'apply' | 'reset'>;

export type SetFilters<K extends string> = (patch: Partial<Filters<K>>) => void;

/**
 * The filter form above a list: edits a draft, and only "Применить" puts it into the address
 * (and so loads the first page). `reset` offers the button that clears every filter.
 */
export function FilterForm<K extends string>({
  label,
  l,
  reset = true,
  extra,
  children,
}: {
  label: string;
  l: FilterState<K>;
  reset?: boolean;
  extra?: ComponentChildren;
  children: (f: Filters<K>, set: SetFilters<K>) => ComponentChildren;
}) {
  // A new address (another filter applied elsewhere, a reset) starts a new draft.
  return <Draft key={l.query} label={label} l={l} reset={reset} extra={extra} render={children} />;
}

function Draft<K extends string>({ label, l, reset, extra, render }: { label: string; l: FilterState<K>; reset: boolean; extra?: ComponentChildren; render: (f: Filters<K>, set: SetFilters<K>) => ComponentChildren }) {
  const [f, setF] = useState(l.filters);
  const set: SetFilters<K> = (patch) => setF({ ...f, ...patch });
  return (
    <form
      class="toolbar"
      role="search"
      aria-label={label}
      onSubmit={(e) => {
        e.preventDefault();
        l.apply(f);
      }}
    >
      {render(f, set)}
      <button type="submit">{common.apply}</button>
      {reset && (
        <Btn onClick={l.reset}>
          {common.reset}
        </Btn>
      )}
      {extra}
    </form>
  );
}

/** A text filter. */
export function TextFilter<K extends string>({ label, name, f, set, search, placeholder }: { label: string; name: K; f: Filters<K>; set: SetFilters<K>; search?: boolean; placeholder?: string }) {
  const onInput = (e: { currentTarget: HTMLInputElement }) => set({ [name]: val(e) } as Partial<Filters<K>>);
  return (
    <label>
      {label}
      {search ? <input type="search" name={name} value={f[name]} onInput={onInput} /> : <input name={name} placeholder={placeholder} value={f[name]} onInput={onInput} />}
    </label>
  );
}

/** A choice among fixed values; `options` are [value, text] pairs, the first usually the default "". */
export function ChoiceFilter<K extends string>({ label, name, f, set, options }: { label: string; name: K; f: Filters<K>; set: SetFilters<K>; options: [string, string][] }) {
  return (
    <label>
      {label}
      <select name={name} value={f[name]} onChange={(e) => set({ [name]: val(e) } as Partial<Filters<K>>)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

/** A checkbox standing for one value of a filter (for example sort_dir=desc). */
export function FlagFilter<K extends string>({ label, name, value, f, set }: { label: string; name: K; value: string; f: Filters<K>; set: SetFilters<K> }) {
  return (
    <label>
      <input type="checkbox" name={name} checked={f[name] === value} onChange={(e) => set({ [name]: chk(e) ? value : '' } as Partial<Filters<K>>)} />
      {label}
    </label>
  );
}

/** An instant kept in the address as ISO text, edited in the browser's zone. */
export function TimeFilter<K extends string>({ label, name, f, set }: { label: string; name: K; f: Filters<K>; set: SetFilters<K> }) {
  const d = new Date(f[name]);
  const [text, setText] = useState(f[name] && !Number.isNaN(d.getTime()) ? toLocalInput(d) : '');
  return (
    <label>
      {label}
      <DateTimeInput
        name={name}
        value={text}
        onInput={(e) => {
          setText(val(e));
          const v = parseLocal(val(e));
          set({ [name]: v ? v.toISOString() : '' } as Partial<Filters<K>>);
        }}
      />
    </label>
  );
}

/**
 * The shown page of a list: the failure to load it (with a retry), the empty text, or the
 * table of its records.
 */
export function ListBody({ l, empty, columns, striped, children }: { l: { list: Loaded<unknown>; items: unknown[] }; empty: ComponentChildren; columns: Column[]; striped?: boolean; children: ComponentChildren }) {
  return (
    <>
      <ErrorNotice error={l.list.error} lead={common.failedLoad} retry={l.list.reload} />
      {l.list.data !== undefined && l.items.length === 0 && <p>{empty}</p>}
      {l.items.length > 0 && (
        <Table columns={columns} striped={striped} busy={l.list.loading}>
          {children}
        </Table>
      )}
    </>
  );
}
