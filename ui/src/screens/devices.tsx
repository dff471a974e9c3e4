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
import { AddDevice, ServiceDiscovery } from './device_add';
import type { ScreenDef } from './registry';
import { Btn, chk } from '../components/controls';

const PAGE_SIZE = 25;

const FILTER_KEYS = ['search', 'profile', 'cidr', 'has_error', 'sort_by', 'sort_dir'] as const;

/** What a device's row says about its state, in words. */
function reachability(d: Device) {
  if (d.ping_ok === null) return t.unknown;
  return d.ping_ok ? t.pingOk : t.pingFail;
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
      {writable && (
        <>
          <AddDevice onAdded={list.reload} />
          <ServiceDiscovery onAdded={list.reload} />
        </>
      )}
      <ErrorNotice error={error} lead={t.changeFailed} />
      {done && <Success>{done}</Success>}
      {writable && list.data && list.data.total > 0 && (
        <div class="row-actions" aria-label={t.bulk} role="group">
          <span>{t.selected(selected.size)}</span>
          <Btn c="" disabled={selected.size === 0} onClick={() => setSelectedEnabled(true)}>
            {t.enable}
          </Btn>
          <Btn c="secondary" disabled={selected.size === 0} onClick={() => setSelectedEnabled(false)}>
            {t.disable}
          </Btn>
          <Btn c="outline" onClick={() => setBulk(true)}>
            {t.enableFiltered}
          </Btn>
          <Btn onClick={() => setBulk(false)}>
            {t.disableFiltered}
          </Btn>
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
                for (const d of items) chk(e) ? next.add(d.id) : next.delete(d.id);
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
                  <input type="checkbox" aria-label={t.selectDevice(d.facts.ip)} checked={selected.has(d.id)} onChange={(e) => toggle(d.id, chk(e))} />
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
