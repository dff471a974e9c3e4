// The server's own recent log, from its in-memory buffer: filters by level, source and text,
// paged by the server, refreshed on demand or every few seconds. Messages are shown as text:
// they often quote what devices and requests sent.
import { useEffect, useState } from 'preact/hooks';
import { Raw } from '../components/notice';
import { formatTime } from '../format';
import { ChoiceFilter, FilterForm, FlagFilter, ListPager, TextFilter, TimeFilter, ListBody, useServerList } from '../list';
import { common, logs as t } from '../texts';
import type { LogEntry, Paged } from '../types';
import type { ScreenDef } from './registry';
import { Btn, chk } from '../components/controls';

const PAGE_SIZE = 100;
const REFRESH_MS = 5000;
const LEVELS = ['ERROR', 'WARN', 'INFO', 'DEBUG', 'TRACE'];

const FILTER_KEYS = ['level', 'target', 'search', 'since', 'until', 'sort_dir'] as const;

function fieldsText(fields: Record<string, unknown>) {
  return Object.entries(fields)
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`)
    .join(' ');
}

function Logs() {
  const l = useServerList({ path: '/api/logs', keys: FILTER_KEYS, pageSize: PAGE_SIZE, items: (a: Paged<LogEntry>) => a.items });
  const { list, items } = l;
  const [auto, setAuto] = useState(false);
  const [updated, setUpdated] = useState<Date | null>(null);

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
      <FilterForm label={t.filters} l={l}>
        {(f, set) => (
          <>
            <ChoiceFilter label={t.level} name="level" f={f} set={set} options={[['', t.anyLevel], ...LEVELS.map((v): [string, string] => [v, t.levels[v]])]} />
            <TextFilter label={t.target} name="target" f={f} set={set} />
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <TimeFilter label={t.since} name="since" f={f} set={set} />
            <TimeFilter label={t.until} name="until" f={f} set={set} />
            <fieldset>
              <FlagFilter label={t.ascending} name="sort_dir" value="asc" f={f} set={set} />
            </fieldset>
          </>
        )}
      </FilterForm>
      <div class="toolbar">
        <Btn c="secondary" onClick={list.reload} aria-busy={list.loading}>
          {common.refresh}
        </Btn>
        <fieldset>
          <label>
            <input type="checkbox" role="switch" checked={auto} onChange={(e) => setAuto(chk(e))} />
            {t.autoRefresh}
          </label>
        </fieldset>
        {updated && <small aria-live="polite">{t.updated(formatTime(updated.toISOString()))}</small>}
      </div>
      <ListBody l={l} empty={t.empty} columns={[t.time, t.levelCol, t.targetCol, t.message, t.fields]} striped>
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
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const logsScreen: ScreenDef = { pattern: '/logs', title: t.title, nav: t.title, area: 'logs', component: Logs };
