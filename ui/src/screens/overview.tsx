// Overview: what needs attention now. Active alerts counted by level, devices whose last poll
// failed (first page only; the devices screen has the rest) and the job queues' counters.
import { api } from '../api';
import { Link } from '../components/link';
import { ErrorNotice, Raw } from '../components/notice';
import { formatNumber } from '../format';
import { useLoad } from '../load';
import { can, useUser } from '../session';
import { common, levels, overview as t, queueNames } from '../texts';
import type { Alert, DevicePage, QueueSummary } from '../types';
import type { ScreenDef } from './registry';
import { ScrollBox } from '../components/table';

const LEVEL_ORDER = ['Critical', 'Warning', 'Info'];

function AlertsByLevel() {
  const incidents = useLoad((signal) => api.get<Alert[]>('/api/incidents', signal), []);
  const counts = new Map<string, number>();
  for (const a of incidents.data ?? []) counts.set(a.level, (counts.get(a.level) ?? 0) + 1);
  return (
    <article>
      <header>
        <h2>{t.alertsByLevel}</h2>
      </header>
      <ErrorNotice error={incidents.error} lead={common.failedLoad} retry={incidents.reload} />
      {incidents.data && (incidents.data.length === 0 ? (
        <p>{t.noAlerts}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th scope="col">{t.level}</th>
              <th scope="col" class="num">{t.count}</th>
            </tr>
          </thead>
          <tbody>
            {LEVEL_ORDER.filter((l) => counts.has(l)).map((l) => (
              <tr key={l}>
                <td class={`level-${l}`}>{levels[l]}</td>
                <td class="num">{formatNumber(counts.get(l))}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ))}
      <footer>
        <Link href="/alerts?state=active">{t.allAlerts}</Link>
      </footer>
    </article>
  );
}

function DevicesWithErrors() {
  const page = useLoad((signal) => api.get<DevicePage>('/api/devices?has_error=true&page_size=10', signal), []);
  return (
    <article>
      <header>
        <h2>{t.devicesWithErrors}</h2>
      </header>
      <ErrorNotice error={page.error} lead={common.failedLoad} retry={page.reload} />
      {page.data && (page.data.items.length === 0 ? (
        <p>{t.noDeviceErrors}</p>
      ) : (
        <ul>
          {page.data.items.map((d) => (
            <li key={d.id}>
              <Link href={`/devices/${d.id}`}>
                <Raw>{d.facts.ip}</Raw>
              </Link>{' '}
              {d.profile && <Raw class="muted">{d.profile}</Raw>}
            </li>
          ))}
        </ul>
      ))}
      {page.data && page.data.total > 0 && (
        <footer>
          <Link href="/devices?has_error=true">
            {t.allDevicesWithErrors} ({formatNumber(page.data.total)})
          </Link>
        </footer>
      )}
    </article>
  );
}

function Queues() {
  const queues = useLoad((signal) => api.get<QueueSummary[]>('/api/queues', signal), []);
  return (
    <article>
      <header>
        <h2>{t.queues}</h2>
      </header>
      <ErrorNotice error={queues.error} lead={common.failedLoad} retry={queues.reload} />
      {queues.data && (
        <ScrollBox>
          <table>
            <thead>
              <tr>
                <th scope="col">{t.queue}</th>
                <th scope="col" class="num">{t.pending}</th>
                <th scope="col" class="num">{t.running}</th>
                <th scope="col" class="num">{t.failed}</th>
                <th scope="col">{t.state}</th>
              </tr>
            </thead>
            <tbody>
              {queues.data.map((q) => (
                <tr key={q.queue}>
                  <th scope="row">{queueNames[q.queue] ?? <Raw>{q.queue}</Raw>}</th>
                  <td class="num">{formatNumber(q.stats.pending)}</td>
                  <td class="num">{formatNumber(q.stats.in_progress)}</td>
                  <td class="num">{formatNumber(q.stats.failed)}</td>
                  <td>{q.stats.queue_paused ? t.paused : t.active}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollBox>
      )}
    </article>
  );
}

function Overview() {
  const user = useUser();
  return (
    <section>
      <h1>{t.title}</h1>
      <div class="cards">
        {can(user, 'alerts') && <AlertsByLevel />}
        {can(user, 'devices') && <DevicesWithErrors />}
      </div>
      {can(user, 'jobs') && <Queues />}
    </section>
  );
}

export const overviewScreen: ScreenDef = { pattern: '/', title: t.title, nav: t.title, component: Overview };
