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
import { ScrollBox } from './table';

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

/** The axes' face, the one their labels are measured in. */
const AXIS_FONT = '12px sans-serif';
/** Tick length and the gap between tick and label, as the axes draw them. */
const TICK = 10;
const TICK_GAP = 5;
/** The least room between two neighbouring time labels. */
const LABEL_GAP = 16;
const DAY = 86400;
/**
 * Steps between time ticks, in seconds: whole seconds only, since a label shows no fraction of
 * one (a half-second step would print every label twice).
 */
const TIME_STEPS = [
  1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 2 * 3600, 3 * 3600, 4 * 3600, 6 * 3600, 8 * 3600, 12 * 3600,
  DAY, 2 * DAY, 3 * DAY, 4 * DAY, 7 * DAY, 14 * DAY, 30 * DAY, 60 * DAY, 91 * DAY, 182 * DAY, 365 * DAY,
];

let measurer: CanvasRenderingContext2D | null = null;

/** The width of the widest text in CSS pixels, drawn in the axes' face. */
function widest(texts: readonly string[]): number {
  measurer ??= document.createElement('canvas').getContext('2d');
  if (!measurer) return 0;
  measurer.font = AXIS_FONT;
  return Math.max(0, ...texts.map((text) => measurer!.measureText(text).width));
}

const PLOT_HEIGHT = 260;
const plotWidth = (el: HTMLElement) => Math.max(320, el.clientWidth);

function Plot({ labelledBy, runs }: { labelledBy: string; runs: HistoryRun[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const data = plotData(runs);
    const xs = data[0];
    const span = xs.length ? xs[xs.length - 1] - xs[0] : 0;
    const fmt = span > DAY ? axisDate : axisTime;
    const timeLabel = (s: number) => fmt.format(new Date(s * 1000));
    // Every time label has the same form, so the first and the last stand for all of them. Ticks
    // are at least one label and a gap apart, and a label centred on the plot's last moment has
    // room to its right.
    const xLabel = xs.length ? widest([timeLabel(xs[0]), timeLabel(xs[xs.length - 1])]) : 0;
    const plot = new uPlot(
      {
        width: plotWidth(el),
        height: PLOT_HEIGHT,
        legend: { show: false },
        cursor: { drag: { x: true, y: false } },
        scales: { x: { time: true } },
        padding: [null, Math.ceil(xLabel / 2) + 4, null, null],
        axes: [
          {
            font: AXIS_FONT,
            values: (_u, splits) => splits.map(timeLabel),
            space: (_u, _axis, min, max) => widest([timeLabel(min), timeLabel(max)]) + LABEL_GAP,
            incrs: TIME_STEPS,
          },
          {
            font: AXIS_FONT,
            ticks: { size: TICK },
            gap: TICK_GAP,
            values: (_u, splits) => splits.map((s) => formatNumber(s)),
            // As wide as the widest label, and wide enough for half the first time label,
            // centred on the axis.
            size: (_u, values) => Math.ceil(Math.max(widest(values ?? []) + TICK + TICK_GAP + 4, xLabel / 2 + 4)),
          },
        ],
        series: [{}, { stroke: '#1f6feb', width: 2, fill: 'rgba(31,111,235,0.08)', paths: uPlot.paths.stepped!({ align: 1 }), spanGaps: false, points: { show: true, size: 4 } }],
      },
      data,
      el,
    );
    // The box follows the page's width (a phone turned, a window resized): the plot follows it.
    const follow = new ResizeObserver(() => {
      const width = plotWidth(el);
      if (width !== plot.width) plot.setSize({ width, height: PLOT_HEIGHT });
    });
    follow.observe(el);
    return () => {
      follow.disconnect();
      plot.destroy();
    };
  }, [runs]);
  return <div ref={box} class="plot" role="img" aria-labelledby={labelledBy} />;
}

function RunsTable({ runs }: { runs: HistoryRun[] }) {
  return (
    <ScrollBox>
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
    </ScrollBox>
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
