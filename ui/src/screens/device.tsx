// One device: its facts, current metrics with the per-device polling switch, the history of
// the chosen metric, table metrics row by row, its alerts, and (device_ops.tsx) what an operator
// may do to it.
import { useState } from 'preact/hooks';
import { api, ApiError, seg } from '../api';
import { MetricHistory, valueText } from '../components/history';
import { Link } from '../components/link';
import { ErrorNotice, Raw, Named } from '../components/notice';
import { formatNumber, formatTime } from '../format';
import { useLoad } from '../load';
import { can, useUser } from '../session';
import { alerts as alertTexts, common, device as t, levels } from '../texts';
import type { AlertPage, CurrentMetric, Device, TableRow } from '../types';
import { Actions, Backups, Manage, SshCredentials } from './device_ops';
import type { ScreenDef, ScreenProps } from './registry';
import { Btn, val } from '../components/controls';
import { ScrollBox } from '../components/table';

function yesNo(v: boolean | null) {
  return v === null ? common.none : v ? common.yes : common.no;
}

/**
 * Whether the device has SNMP credentials, never what they are: the device view always sends
 * them as null, so a device that answered over SNMP has them, and of any other nothing is known.
 */
function SnmpCredentials({ d }: { d: Device }) {
  return <>{d.snmp_ok ? t.snmpAnswered : t.snmpNotShown}</>;
}

function Facts({ d }: { d: Device }) {
  return (
    <dl class="facts">
      <dt>{t.address}</dt>
      <dd>
        <Raw>{d.facts.ip}</Raw>
      </dd>
      <dt>{t.id}</dt>
      <dd>
        <Raw>{d.id}</Raw>
      </dd>
      <dt>{t.profile}</dt>
      <dd>{d.profile ? <Raw>{d.profile}</Raw> : common.none}</dd>
      <dt>{t.discoveredAt}</dt>
      <dd>{formatTime(d.discovered_at)}</dd>
      <dt>{t.enabled}</dt>
      <dd>{d.enabled ? common.enabled : common.disabled}</dd>
      <dt>{t.ping}</dt>
      <dd>
        {yesNo(d.ping_ok)}
        {d.ping_checked_at && ` (${formatTime(d.ping_checked_at)})`}
      </dd>
      <dt>{t.pingLoss}</dt>
      <dd>{d.ping_loss_pct === null ? common.none : `${formatNumber(d.ping_loss_pct)} %`}</dd>
      {d.ping_failing_since && (
        <>
          <dt>{t.pingFailingSince}</dt>
          <dd>{formatTime(d.ping_failing_since)}</dd>
        </>
      )}
      <dt>{t.snmpCredentials}</dt>
      <dd>
        <SnmpCredentials d={d} />
      </dd>
      <dt>{t.snmpLast}</dt>
      <dd>
        {d.snmp_ok === null ? t.snmpNever : d.snmp_ok ? t.snmpLastOk : t.snmpLastFailed}
        {d.snmp_checked_at && ` (${formatTime(d.snmp_checked_at)})`}
      </dd>
      <dt>{t.sshCredentials}</dt>
      <dd>{d.ssh_credentials ? t.sshSet : t.sshUnset}</dd>
      <dt>{t.maintenance}</dt>
      <dd>{d.under_maintenance ? common.yes : common.no}</dd>
    </dl>
  );
}

function TableValue({ rows }: { rows: TableRow[] }) {
  const columns = [...new Set(rows.flatMap((r) => Object.keys(r.fields)))].sort();
  return (
    <details>
      <summary>{t.tableMetric(rows.length)}</summary>
      <ScrollBox>
        <table>
          <thead>
            <tr>
              <th scope="col">{t.rowIndex}</th>
              {columns.map((c) => (
                <th scope="col" key={c}>
                  <Raw>{c}</Raw>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.index}>
                <th scope="row">
                  <Raw>{r.index}</Raw>
                </th>
                {columns.map((c) => (
                  <td key={c}>
                    <Raw>{c in r.fields ? valueText(r.fields[c]) : ''}</Raw>
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </ScrollBox>
    </details>
  );
}

function overrideWord(m: CurrentMetric) {
  return m.enabled_override === null ? 'profile' : m.enabled_override ? 'on' : 'off';
}

function Metrics({ d, onChanged, shown, onShow }: { d: Device; onChanged: () => void; shown: string | null; onShow: (name: string) => void }) {
  const user = useUser();
  const writable = can(user, 'device_metrics', 'write');
  const readable = can(user, 'device_metrics');
  const [error, setError] = useState<unknown>(null);

  async function setOverride(m: CurrentMetric, word: string) {
    setError(null);
    const path = `/api/devices/${seg(d.id)}/metrics/${seg(m.name)}/enabled`;
    try {
      if (word === 'profile') await api.del(path);
      else await api.put(path, { enabled: word === 'on' });
    } catch (e) {
      setError(e);
    }
    onChanged();
  }

  if (d.metrics.length === 0) return <p>{common.noData}</p>;
  const sorted = [...d.metrics].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return (
    <>
      <ErrorNotice error={error} lead={common.refused} />
      <ScrollBox>
        <table class="striped metrics">
          <thead>
            <tr>
              <th scope="col">{t.metric}</th>
              {readable && <th scope="col">{t.history}</th>}
              <th scope="col">{t.value}</th>
              <th scope="col">{t.polledAt}</th>
              <th scope="col">{t.polling}</th>
            </tr>
          </thead>
          <tbody>
            {sorted.map((m) => (
              <tr key={m.name}>
                <th scope="row">
                  <Raw>{m.name}</Raw>
                </th>
                {/* Before the value: a table metric opened in its cell widens the row far past a
                    phone's screen, and the action stays where the row starts. */}
                {readable && (
                  <td>
                    <Btn aria-pressed={shown === m.name} onClick={() => onShow(m.name)}>
                      {t.showHistory}
                      <Named>{m.name}</Named>
                    </Btn>
                  </td>
                )}
                <td>
                  {m.error !== null ? (
                    <span class="level-Warning">
                      {t.error}: <Raw>{m.error}</Raw>
                    </span>
                  ) : Array.isArray(m.value) ? (
                    <TableValue rows={m.value} />
                  ) : (
                    <Raw>{valueText(m.value)}</Raw>
                  )}
                </td>
                <td>{formatTime(m.polled_at ?? m.last_attempt_at)}</td>
                <td>
                  {writable ? (
                    <>
                    <label class="visually-hidden" htmlFor={`polling-${m.name}`}>
                      {t.polling} <Raw>{m.name}</Raw>
                    </label>
                    <select id={`polling-${m.name}`} value={overrideWord(m)} onChange={(e) => setOverride(m, val(e))}>
                      <option value="profile">{m.effective_enabled ? t.byProfileOn : t.byProfileOff}</option>
                      <option value="on">{t.forceOn}</option>
                      <option value="off">{t.forceOff}</option>
                    </select>
                    </>
                  ) : m.effective_enabled ? (
                    common.enabled
                  ) : (
                    common.disabled
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </ScrollBox>
    </>
  );
}

function DeviceAlerts({ id }: { id: string }) {
  const list = useLoad((signal) => api.get<AlertPage>(`/api/alerts?device_id=${seg(id)}&page_size=20`, signal), [id]);
  return (
    <>
      <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
      {list.data && list.data.items.length === 0 && <p>{t.noAlerts}</p>}
      {list.data && list.data.items.length > 0 && (
        <ul>
          {list.data.items.map((a) => (
            <li key={a.id}>
              <span class={`level-${a.level}`}>{levels[a.level]}</span> · <Raw>{a.name}</Raw>: <Raw>{a.message}</Raw> ({alertTexts.lastSeen.toLowerCase()} {formatTime(a.last_seen)}){' '}
              {a.state === 'Cleared' && `· ${alertTexts.clearedAt.toLowerCase()}`}
            </li>
          ))}
        </ul>
      )}
      {list.data && list.data.total > 0 && <Link href={`/alerts?device_id=${encodeURIComponent(id)}`}>{t.allAlerts}</Link>}
    </>
  );
}

function DeviceScreen({ params }: ScreenProps) {
  const user = useUser();
  const id = params.id;
  const device = useLoad((signal) => api.get<Device>(`/api/devices/${seg(id)}`, signal), [id]);
  const [shown, setShown] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const d = device.data;

  async function setEnabled(enabled: boolean) {
    setError(null);
    try {
      await api.put(`/api/devices/${seg(id)}/enabled`, { enabled });
    } catch (e) {
      setError(e);
    }
    device.reload();
  }

  if (device.error instanceof ApiError && device.error.status === 404) {
    return (
      <section>
        <h1>{t.title}</h1>
        <p>{t.notFound}</p>
        <Link href="/devices">{t.back}</Link>
      </section>
    );
  }
  return (
    <section>
      <p>
        <Link href="/devices">{t.back}</Link>
      </p>
      <h1>
        {t.title} {d && <Raw>{d.facts.ip}</Raw>}
      </h1>
      <ErrorNotice error={device.error} lead={common.failedLoad} retry={device.reload} />
      <ErrorNotice error={error} lead={common.refused} />
      {d && (
        <>
          {can(user, 'devices', 'write') && (
            <div class="row-actions">
              {d.enabled ? (
                <Btn c="secondary" onClick={() => setEnabled(false)}>
                  {t.disable}
                </Btn>
              ) : (
                <Btn c="" onClick={() => setEnabled(true)}>
                  {t.enable}
                </Btn>
              )}
            </div>
          )}
          <article>
            <h2>{t.facts}</h2>
            <Facts d={d} />
          </article>
          <article>
            <h2>{t.metrics}</h2>
            <Metrics d={d} onChanged={device.reload} shown={shown} onShow={setShown} />
            {shown && <MetricHistory key={shown} deviceId={d.id} name={shown} />}
          </article>
          {can(user, 'alerts') && (
            <article>
              <h2>{t.alerts}</h2>
              <DeviceAlerts id={d.id} />
            </article>
          )}
          {can(user, 'devices', 'write') && (
            <>
              <Actions d={d} onFinished={() => {
                device.reload();
                setRound((r) => r + 1);
              }} />
              <Backups d={d} round={round} />
              <SshCredentials key={d.id} d={d} onSaved={device.reload} />
              <Manage d={d} onSynced={device.reload} />
            </>
          )}
        </>
      )}
    </section>
  );
}

export const deviceScreen: ScreenDef = { pattern: '/devices/:id', title: t.title, area: 'devices', component: DeviceScreen };
