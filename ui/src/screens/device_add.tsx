// Adding devices by hand: one address with its SNMP credential, or a service discovery that
// probes an address over the chosen protocols and registers it with the profile whose checks
// it passes. Probe outcomes come from the network and are shown as text.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { Disclosure } from '../components/disclosure';
import { Link } from '../components/link';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { Table } from '../components/table';
import { formatNumber } from '../format';
import { common, devices as t } from '../texts';
import type { Device } from '../types';
import { val, Submit, chk } from '../components/controls';
import { V3Fields, v3Auth } from '../components/snmp';

interface SnmpForm {
  version: string;
  community: string;
  port: string;
  user: string;
  authProtocol: string;
  authPass: string;
  privProtocol: string;
  privPass: string;
}

const EMPTY_SNMP: SnmpForm = { version: 'v2c', community: '', port: '', user: '', authProtocol: '', authPass: '', privProtocol: '', privPass: '' };

/** The SNMP credential a form describes, as the API reads it; null for none. */
export function snmpAuth(f: SnmpForm): unknown {
  if (f.version === 'none') return null;
  if (f.version === 'v3') return v3Auth(f);
  return { kind: 'community', version: f.version, community: f.community };
}

type AddForm = SnmpForm & { ip: string; profile: string };
const EMPTY_ADD: AddForm = { ...EMPTY_SNMP, ip: '', profile: '' };

export function AddDevice({ onAdded }: { onAdded: () => void }) {
  const [f, setF] = useState<AddForm>(EMPTY_ADD);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<AddForm>) => setF({ ...f, ...patch });

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const device = await api.post<Device>('/api/devices', {
        ip: f.ip.trim(),
        profile: f.profile.trim() || null,
        snmp_auth: snmpAuth(f),
        snmp_port: f.port.trim() ? Number(f.port) : null,
      });
      setResult(device.created === false ? t.existed : t.added);
      setF(EMPTY_ADD);
      onAdded();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Disclosure label={t.add}>
      <form onSubmit={submit} aria-label={t.addTitle}>
        <div class="grid">
          <label>
            {t.ip}
            <input name="ip" required inputMode="decimal" value={f.ip} onInput={(e) => set({ ip: val(e) })} />
          </label>
          <label>
            {t.profile}
            <input name="profile" value={f.profile} onInput={(e) => set({ profile: val(e) })} />
          </label>
        </div>
        <SnmpFields f={f} set={set} none={t.noSnmp} />
        <ErrorNotice error={error} lead={t.addFailed} />
        {result && <Success>{result}</Success>}
        <Submit busy={busy}>
          {common.add}
        </Submit>
      </form>
    </Disclosure>
  );
}


/** The SNMP credential fields shared by the forms; `none` names the choice of no credential. */
function SnmpFields<F extends SnmpForm>({ f, set, none }: { f: F; set: (patch: Partial<SnmpForm>) => void; none: string }) {
  return (
    <>
      <div class="grid">
        <label>
          {t.snmpVersion}
          <select name="version" value={f.version} onChange={(e) => set({ version: val(e) })}>
            <option value="none">{none}</option>
            <option value="v1">SNMPv1</option>
            <option value="v2c">SNMPv2c</option>
            <option value="v3">SNMPv3</option>
          </select>
        </label>
        <label>
          {t.snmpPort}
          <input name="snmp_port" type="number" min={1} max={65535} placeholder="161" value={f.port} onInput={(e) => set({ port: val(e) })} />
        </label>
      </div>
      {(f.version === 'v1' || f.version === 'v2c') && (
        <label>
          {t.community}
          <input name="community" type="password" autoComplete="off" required value={f.community} onInput={(e) => set({ community: val(e) })} />
        </label>
      )}
      {f.version === 'v3' && <V3Fields f={f} set={set} />}
    </>
  );
}

const PROTOCOLS = ['snmp', 'ssh', 'http', 'https', 'tcp'];

interface ProbeResult {
  protocol: string;
  profile: string | null;
  service: string | null;
  ok: boolean;
  latency_ms: number | null;
  error: string | null;
}

interface DiscoveryResult {
  ip: string;
  device_id: string | null;
  profile: string | null;
  created: boolean;
  results: ProbeResult[];
}

type DiscoveryForm = SnmpForm & { ip: string; timeout: string; protocols: string[] };
const EMPTY_DISCOVERY: DiscoveryForm = { ...EMPTY_SNMP, version: 'none', ip: '', timeout: '2000', protocols: PROTOCOLS };

export function ServiceDiscovery({ onAdded }: { onAdded: () => void }) {
  const [f, setF] = useState<DiscoveryForm>(EMPTY_DISCOVERY);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<DiscoveryResult | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<DiscoveryForm>) => setF({ ...f, ...patch });

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const answer = await api.post<DiscoveryResult>('/api/service-discovery', {
        ip: f.ip.trim(),
        protocols: PROTOCOLS.filter((p) => f.protocols.includes(p)),
        timeout_ms: Number(f.timeout),
        snmp_auth: snmpAuth(f),
        snmp_port: f.port.trim() ? Number(f.port) : null,
      });
      setResult(answer);
      if (answer.device_id) onAdded();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Disclosure label={t.discover}>
      <form onSubmit={submit} aria-label={t.discoverTitle}>
        <p>
          <small>{t.discoverHint}</small>
        </p>
        <div class="grid">
          <label>
            {t.ip}
            <input name="ip" required inputMode="decimal" value={f.ip} onInput={(e) => set({ ip: val(e) })} />
          </label>
          <label>
            {t.timeout}
            <input name="timeout_ms" type="number" min={1} max={10000} required value={f.timeout} onInput={(e) => set({ timeout: val(e) })} />
          </label>
        </div>
        <fieldset>
          <legend>{t.protocols}</legend>
          {PROTOCOLS.map((p) => (
            <label key={p}>
              <input
                type="checkbox"
                checked={f.protocols.includes(p)}
                onChange={(e) => set({ protocols: chk(e) ? [...f.protocols, p] : f.protocols.filter((x) => x !== p) })}
              />
              {p.toUpperCase()}
            </label>
          ))}
        </fieldset>
        <SnmpFields f={f} set={set} none={t.defaultSnmp} />
        <ErrorNotice error={error} lead={t.discoverFailed} />
        <Submit busy={busy}>
          {t.discoverRun}
        </Submit>
      </form>
      {result && (
        <section aria-label={t.discoverResult}>
          {result.device_id ? (
            <Success>
              {result.created ? t.discoveredNew : t.discoveredKnown}{' '}
              <Link href={`/devices/${result.device_id}`}>
                <Raw>{result.ip}</Raw>
              </Link>
              , {t.profile.toLowerCase()} <Raw>{result.profile}</Raw>
            </Success>
          ) : (
            <p>{t.noProfileMatched}</p>
          )}
          <Table columns={[t.protocol, t.profile, t.service, t.outcome, { label: t.latency, num: true }]} striped>
            {result.results.map((r, i) => (
              <tr key={i}>
                <th scope="row">{r.protocol.toUpperCase()}</th>
                <td>{r.profile ? <Raw>{r.profile}</Raw> : common.none}</td>
                <td>{r.service ? <Raw>{r.service}</Raw> : common.none}</td>
                <td>{r.ok ? t.probeOk : <>{t.probeFailed}{r.error && <>: <Raw>{r.error}</Raw></>}</>}</td>
                <td class="num">{formatNumber(r.latency_ms)}</td>
              </tr>
            ))}
          </Table>
        </section>
      )}
    </Disclosure>
  );
}
