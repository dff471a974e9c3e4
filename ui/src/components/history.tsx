// History of one metric: runs of equal values as steps, polling errors as gaps, a range and
// paging on the server, and the same runs as a table (the accessible view of the plot).
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { api, query, seg } from '../api';
import { formatNumber, formatTime } from '../format';
import { useLoad } from '../load';
import { common, device as t } from '../texts';
import type { HistoryPage, HistoryRun, MetricValue } from '../types';
import { ErrorNotice, Raw } from './notice';
import { Pager } from './pager';
import { val } from './controls';

const PAGE_SIZE = 500;
const RANGES: Record<string, number | null> = { hour: 3600, day: 86400, week: 7 * 86400, all: null };

function sinceOf(range: string): string | null {
  const secs = RANGES[range];
  return secs === null ? null : new Date(Date.now() - secs * 1000).toISOString();
}

function numeric(v: MetricValue): number | null {
  if (typeof v === 'number') return v;
  if (typeof v === 'boolean') return v ? 1 : 0;
  return null;
}

export function valueText(v: MetricValue): string {
  if (v === null) return common.none;
  if (typeof v === 'number') return formatNumber(v);
  if (typeof v === 'boolean') return v ? common.yes : common.no;
  if (Array.isArray(v)) return t.tableMetric(v.length);
  return v;
}

/** x in seconds; each run holds its value from its first to its last observation, an error is a gap. */
export function plotData(runs: HistoryRun[]): [number[], (number | null)[]] {
  const xs: number[] = [];
  const ys: (number | null)[] = [];
  const sorted = [...runs].sort((a, b) => Date.parse(a.first_observed_at) - Date.parse(b.first_observed_at));
  for (const r of sorted) {
    const y = r.error !== null ? null : numeric(r.value);
    const from = Date.parse(r.first_observed_at) / 1000;
    const to = Date.parse(r.last_observed_at) / 1000;
    xs.push(from);
    ys.push(y);
    if (to > from) {
      xs.push(to);
      ys.push(y);
    }
  }
  return [xs, ys];
}

const axisTime = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const axisDate = new Intl.DateTimeFormat('ru-RU', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });

function Plot({ labelledBy, runs }: { labelledBy: string; runs: HistoryRun[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const data = plotData(runs);
    const span = data[0].length ? data[0][data[0].length - 1] - data[0][0] : 0;
    const fmt = span > 86400 ? axisDate : axisTime;
    const plot = new uPlot(
      {
        width: Math.max(320, el.clientWidth),
        height: 260,
        legend: { show: false },
        cursor: { drag: { x: true, y: false } },
        scales: { x: { time: true } },
        axes: [
          { values: (_u, splits) => splits.map((s) => fmt.format(new Date(s * 1000))) },
          { values: (_u, splits) => splits.map((s) => formatNumber(s)), size: 70 },
        ],
        series: [{}, { stroke: '#1f6feb', width: 2, fill: 'rgba(31,111,235,0.08)', paths: uPlot.paths.stepped!({ align: 1 }), spanGaps: false, points: { show: true, size: 4 } }],
      },
      data,
      el,
    );
    return () => plot.destroy();
  }, [runs]);
  return <div ref={box} class="plot" role="img" aria-labelledby={labelledBy} />;
}

function RunsTable({ runs }: { runs: HistoryRun[] }) {
  return (
    <div class="table-wrap">
      <table class="striped">
        <thead>
          <tr>
            <th scope="col">{t.from}</th>
            <th scope="col">{t.to}</th>
            <th scope="col">{t.value}</th>
            <th scope="col">{t.error}</th>
          </tr>
        </thead>
        <tbody>
          {runs.map((r) => (
            <tr key={r.first_observed_at}>
              <td>{formatTime(r.first_observed_at)}</td>
              <td>{formatTime(r.last_observed_at)}</td>
              <td>{r.error === null && <Raw>{valueText(r.value)}</Raw>}</td>
              <td>{r.error !== null && <Raw>{r.error}</Raw>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function MetricHistory({ deviceId, name }: { deviceId: string; name: string }) {
  const [range, setRange] = useState('day');
  const [since, setSince] = useState(() => sinceOf('day'));
  const [view, setView] = useState<'chart' | 'table'>('chart');
  const [page, setPage] = useState(1);
  const path = `/api/devices/${seg(deviceId)}/metrics/${seg(name)}/history${query({ since, page: page > 1 ? page : null, page_size: PAGE_SIZE })}`;
  const history = useLoad((signal) => api.get<HistoryPage>(path, signal), [path]);
  const runs = history.data?.records ?? [];
  const plottable = runs.some((r) => r.error === null && numeric(r.value) !== null);
  const shownView = plottable ? view : 'table';
  const id = `history-${name.replace(/[^A-Za-z0-9_-]/g, '_')}`;

  return (
    <section aria-labelledby={id}>
      <h3 id={id}>
        {t.history}: <Raw>{name}</Raw>
      </h3>
      <div class="toolbar">
        <label>
          {t.range}
          <select
            value={range}
            onChange={(e) => {
              setRange(val(e));
              setSince(sinceOf(val(e)));
              setPage(1);
            }}
          >
            <option value="hour">{t.rangeHour}</option>
            <option value="day">{t.rangeDay}</option>
            <option value="week">{t.rangeWeek}</option>
            <option value="all">{t.rangeAll}</option>
          </select>
        </label>
        {plottable && (
          <fieldset role="radiogroup">
            <legend>{t.viewAs}</legend>
            <label>
              <input type="radio" name={`${id}-view`} checked={view === 'chart'} onChange={() => setView('chart')} />
              {t.chart}
            </label>
            <label>
              <input type="radio" name={`${id}-view`} checked={view === 'table'} onChange={() => setView('table')} />
              {t.tableView}
            </label>
          </fieldset>
        )}
      </div>
      <ErrorNotice error={history.error} lead={common.failedLoad} retry={history.reload} />
      {history.data && runs.length === 0 && <p>{t.noHistory}</p>}
      {runs.length > 0 && (shownView === 'chart' ? <Plot labelledBy={id} runs={runs} /> : <RunsTable runs={runs} />)}
      {history.data && history.data.total > PAGE_SIZE && <Pager page={page} pageSize={PAGE_SIZE} total={history.data.total} onPage={setPage} />}
    </section>
  );
}
