// Devices: the inventory list, paged on the server 25 at a time, with its filters kept in the
// address so that reload and back show the same page; adding one device; switching polling on
// or off for the selected devices or for everything the filters find.
import { useState } from 'preact/hooks';
import { api, query } from '../api';
import { Confirm } from '../components/confirm';
import { Link } from '../components/link';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { formatNumber, formatTime } from '../format';
import { ChoiceFilter, FilterForm, FlagFilter, ListBody, ListPager, TextFilter, useServerList } from '../list';
import { can, useUser } from '../session';
import { common, devices as t } from '../texts';
import type { Device, DevicePage } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 25;

const FILTER_KEYS = ['search', 'profile', 'cidr', 'has_error', 'sort_by', 'sort_dir'] as const;

/** What a device's row says about its state, in words. */
function reachability(d: Device) {
  if (d.ping_ok === null) return t.unknown;
  return d.ping_ok ? t.pingOk : t.pingFail;
}

interface AddForm {
  ip: string;
  profile: string;
  version: string;
  community: string;
  port: string;
  user: string;
  authProtocol: string;
  authPass: string;
  privProtocol: string;
  privPass: string;
}

const EMPTY_ADD: AddForm = { ip: '', profile: '', version: 'v2c', community: '', port: '', user: '', authProtocol: '', authPass: '', privProtocol: '', privPass: '' };
const AUTH_PROTOCOLS = ['md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512'];
const PRIV_PROTOCOLS = ['des', 'des3', 'aes128', 'aes192_blumenthal', 'aes192_reeder', 'aes256_blumenthal', 'aes256_reeder'];

function snmpAuth(f: AddForm): unknown {
  if (f.version === 'none') return null;
  if (f.version === 'v3') {
    return {
      kind: 'usm_v3',
      user: f.user,
      auth: f.authProtocol ? { protocol: f.authProtocol, passphrase: f.authPass } : null,
      priv_: f.privProtocol ? { protocol: f.privProtocol, passphrase: f.privPass } : null,
    };
  }
  return { kind: 'community', version: f.version, community: f.community };
}

function AddDevice({ onAdded }: { onAdded: () => void }) {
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
    <details>
      <summary role="button" class="secondary outline">
        {t.add}
      </summary>
      <form onSubmit={submit} aria-label={t.addTitle}>
        <div class="grid">
          <label>
            {t.ip}
            <input name="ip" required inputMode="decimal" value={f.ip} onInput={(e) => set({ ip: e.currentTarget.value })} />
          </label>
          <label>
            {t.profile}
            <input name="profile" value={f.profile} onInput={(e) => set({ profile: e.currentTarget.value })} />
          </label>
          <label>
            {t.snmpVersion}
            <select name="version" value={f.version} onChange={(e) => set({ version: e.currentTarget.value })}>
              <option value="none">{t.noSnmp}</option>
              <option value="v1">SNMPv1</option>
              <option value="v2c">SNMPv2c</option>
              <option value="v3">SNMPv3</option>
            </select>
          </label>
          <label>
            {t.snmpPort}
            <input name="snmp_port" type="number" min={1} max={65535} placeholder="161" value={f.port} onInput={(e) => set({ port: e.currentTarget.value })} />
          </label>
        </div>
        {(f.version === 'v1' || f.version === 'v2c') && (
          <label>
            {t.community}
            <input name="community" type="password" autoComplete="off" required value={f.community} onInput={(e) => set({ community: e.currentTarget.value })} />
          </label>
        )}
        {f.version === 'v3' && (
          <div class="grid">
            <label>
              {t.v3User}
              <input name="user" required value={f.user} onInput={(e) => set({ user: e.currentTarget.value })} />
            </label>
            <label>
              {t.v3AuthProtocol}
              <select name="auth_protocol" value={f.authProtocol} onChange={(e) => set({ authProtocol: e.currentTarget.value })}>
                <option value="">{common.none}</option>
                {AUTH_PROTOCOLS.map((p) => (
                  <option value={p} translate={false}>{p.toUpperCase()}</option>
                ))}
              </select>
            </label>
            <label>
              {t.v3AuthPass}
              <input name="auth_passphrase" type="password" autoComplete="off" value={f.authPass} onInput={(e) => set({ authPass: e.currentTarget.value })} />
            </label>
            <label>
              {t.v3PrivProtocol}
              <select name="priv_protocol" value={f.privProtocol} onChange={(e) => set({ privProtocol: e.currentTarget.value })}>
                <option value="">{common.none}</option>
                {PRIV_PROTOCOLS.map((p) => (
                  <option value={p} translate={false}>{p.toUpperCase()}</option>
                ))}
              </select>
            </label>
            <label>
              {t.v3PrivPass}
              <input name="priv_passphrase" type="password" autoComplete="off" value={f.privPass} onInput={(e) => set({ privPass: e.currentTarget.value })} />
            </label>
          </div>
        )}
        <ErrorNotice error={error} lead={t.addFailed} />
        {result && <Success>{result}</Success>}
        <button type="submit" aria-busy={busy} disabled={busy}>
          {common.add}
        </button>
      </form>
    </details>
  );
}

function Devices() {
  const user = useUser();
  const l = useServerList({ path: '/api/devices', keys: FILTER_KEYS, pageSize: PAGE_SIZE, sendPageSize: false, items: (a: DevicePage) => a.items });
  const { list, items, filters } = l;
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [bulk, setBulk] = useState<boolean | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);
  const writable = can(user, 'devices', 'write');

  function toggle(id: string, on: boolean) {
    const next = new Set(selected);
    if (on) next.add(id);
    else next.delete(id);
    setSelected(next);
  }

  async function setSelectedEnabled(enabled: boolean) {
    setError(null);
    setDone(null);
    try {
      for (const id of selected) await api.put(`/api/devices/${id}/enabled`, { enabled });
      setDone(t.changedMany(selected.size));
      setSelected(new Set());
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  async function setFilteredEnabled(enabled: boolean) {
    setBulk(null);
    setError(null);
    setDone(null);
    try {
      const filterQuery = query({ search: filters.search, profile: filters.profile, cidr: filters.cidr, has_error: filters.has_error });
      const answer = await api.put<{ touched: number }>(`/api/devices/enabled${filterQuery}`, { enabled });
      setDone(t.changedMany(answer.touched));
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm label={t.filters} l={l}>
        {(f, set) => (
          <>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <TextFilter label={t.profile} name="profile" f={f} set={set} />
            <TextFilter label={t.cidr} name="cidr" placeholder={t.cidrPlaceholder} f={f} set={set} />
            <ChoiceFilter label={t.sort} name="sort_by" f={f} set={set} options={[['', t.sortIp], ['profile', t.sortProfile], ['discovered_at', t.sortDiscovered]]} />
            <fieldset>
              <FlagFilter label={t.hasError} name="has_error" value="true" f={f} set={set} />
              <FlagFilter label={t.sortDesc} name="sort_dir" value="desc" f={f} set={set} />
            </fieldset>
          </>
        )}
      </FilterForm>
      {writable && <AddDevice onAdded={list.reload} />}
      <ErrorNotice error={error} lead={t.changeFailed} />
      {done && <Success>{done}</Success>}
      {writable && list.data && list.data.total > 0 && (
        <div class="row-actions" aria-label={t.bulk} role="group">
          <span>{t.selected(selected.size)}</span>
          <button type="button" disabled={selected.size === 0} onClick={() => setSelectedEnabled(true)}>
            {t.enable}
          </button>
          <button type="button" class="secondary" disabled={selected.size === 0} onClick={() => setSelectedEnabled(false)}>
            {t.disable}
          </button>
          <button type="button" class="outline" onClick={() => setBulk(true)}>
            {t.enableFiltered}
          </button>
          <button type="button" class="secondary outline" onClick={() => setBulk(false)}>
            {t.disableFiltered}
          </button>
        </div>
      )}
      <Confirm
        open={bulk !== null}
        text={bulk ? t.enableFilteredConfirm(formatNumber(list.data?.total ?? 0)) : t.disableFilteredConfirm(formatNumber(list.data?.total ?? 0))}
        onConfirm={() => setFilteredEnabled(bulk === true)}
        onCancel={() => setBulk(null)}
      />
      <ListBody
        l={l}
        empty={filters.search || filters.profile || filters.cidr || filters.has_error ? common.nothingFound : t.empty}
        striped
        columns={[
          writable && (
            <input
              type="checkbox"
              aria-label={t.selectAll}
              checked={items.every((d) => selected.has(d.id))}
              onChange={(e) => {
                const next = new Set(selected);
                for (const d of items) e.currentTarget.checked ? next.add(d.id) : next.delete(d.id);
                setSelected(next);
              }}
            />
          ),
          t.address,
          t.profile,
          t.state,
          t.reachability,
          { label: t.alerts, num: true },
          t.discoveredAt,
        ]}
      >
        {items.map((d) => {
          const errors = d.metrics.filter((m) => m.error !== null).length;
          return (
            <tr key={d.id}>
              {writable && (
                <td>
                  <input type="checkbox" aria-label={t.selectDevice(d.facts.ip)} checked={selected.has(d.id)} onChange={(e) => toggle(d.id, e.currentTarget.checked)} />
                </td>
              )}
              <th scope="row">
                <Link href={`/devices/${d.id}`}>
                  <Raw>{d.facts.ip}</Raw>
                </Link>
              </th>
              <td>{d.profile ? <Raw>{d.profile}</Raw> : t.noProfile}</td>
              <td>
                {d.enabled ? common.enabled : common.disabled}
                {errors > 0 && <span class="badge level-Warning">{t.errors}: {formatNumber(errors)}</span>}
                {d.under_maintenance && <span class="badge">{t.maintenance}</span>}
              </td>
              <td>{reachability(d)}</td>
              <td class="num">{formatNumber(d.active_alert_count)}</td>
              <td>{formatTime(d.discovered_at)}</td>
            </tr>
          );
        })}
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const devicesScreen: ScreenDef = { pattern: '/devices', title: t.title, nav: t.title, area: 'devices', component: Devices };
