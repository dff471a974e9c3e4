// Queues, their jobs and the workers running them. Pausing a queue stops new work being taken
// from it; clearing deletes jobs and therefore asks first. Operator actions are never cleared
// from here (the server refuses it): they are cancelled on their device.
import { useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { formatNumber, formatTime } from '../format';
import { FilterForm, ListBody, ListPager, TextFilter, useServerList } from '../list';
import { useLoad } from '../load';
import { setQuery, useLocation } from '../router';
import { can, useUser } from '../session';
import { common, queueNames, queues as t } from '../texts';
import type { JobPage, QueueSummary, WorkerEntry } from '../types';
import type { ScreenDef } from './registry';
import { Btn, val } from '../components/controls';
import { ScrollBox } from '../components/table';

const PAGE_SIZE = 50;
const STATES = ['pending', 'in_progress', 'failed', 'done', 'cancelled'];
const STATE_ANSWER: Record<string, string> = { pending: 'Pending', in_progress: 'InProgress', failed: 'Failed', done: 'Done', cancelled: 'Cancelled' };
/** Jobs and workers name their queue in the answer's capitalised form. */
const QUEUE_OF_ANSWER: Record<string, string> = {
  Discovery: 'discovery',
  SnmpPoll: 'snmp_poll',
  Dedup: 'dedup',
  ProfileApply: 'profile_apply',
  MetricPoll: 'metric_poll',
  AlertEval: 'alert_eval',
  ReachabilityPoll: 'reachability_poll',
  ServiceCheckPoll: 'service_check_poll',
  NotificationDispatch: 'notification_dispatch',
  TopologyRecompute: 'topology_recompute',
  OperatorAction: 'operator_action',
};

function queueName(kind: string) {
  const word = QUEUE_OF_ANSWER[kind] ?? kind;
  return queueNames[word] ?? word;
}

type Pending = { text: string; label: string; run: () => Promise<unknown> };

const JOB_FILTERS = ['state', 'search'] as const;

function Jobs({ kind, writable }: { kind: string; writable: boolean }) {
  const l = useServerList({ path: `/api/queues/${seg(kind)}/jobs`, keys: JOB_FILTERS, pageSize: PAGE_SIZE, keep: { queue: kind }, items: (a: JobPage) => a.jobs });
  const { list, items: jobs } = l;
  const [error, setError] = useState<unknown>(null);
  const [confirm, setConfirm] = useState<Pending | null>(null);

  async function act(run: () => Promise<unknown>) {
    setError(null);
    try {
      await run();
    } catch (e) {
      setError(e);
    }
    list.reload();
  }

  const base = (id: number) => `/api/queues/${seg(kind)}/jobs/${id}`;
  return (
    <section aria-labelledby="jobs-title">
      <h2 id="jobs-title">{t.jobsOf(queueName(kind))}</h2>
      <FilterForm
        label={t.jobs}
        l={l}
        reset={false}
        extra={
          <Btn c="secondary" onClick={list.reload}>
            {common.refresh}
          </Btn>
        }
      >
        {(f, set) => (
          <>
            <label>
              {t.jobState}
              <select name="state" value={f.state} onChange={(e) => l.apply({ ...f, state: val(e) })}>
                <option value="">{t.anyState}</option>
                {STATES.map((s) => (
                  <option key={s} value={s}>
                    {t.jobStates[STATE_ANSWER[s]]}
                  </option>
                ))}
              </select>
            </label>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
          </>
        )}
      </FilterForm>
      <ErrorNotice error={error} lead={t.actionFailed} />
      <ListBody l={l} empty={t.noJobs} striped columns={[t.id, t.state, t.attempts, t.created, t.updated, t.payload, t.lastError, writable && t.actions]}>
        {jobs.map((j) => (
          <tr key={j.id}>
            <th scope="row">{j.id}</th>
            <td>
              {t.jobStates[j.state] ?? <Raw>{j.state}</Raw>}
              {j.paused && <span class="badge">{t.jobPaused}</span>}
            </td>
            <td>
              {formatNumber(j.attempts)} / {formatNumber(j.max_attempts)}
            </td>
            <td>{formatTime(j.created_at)}</td>
            <td>{formatTime(j.updated_at)}</td>
            <td>
              <pre class="details" translate={false}>
                {JSON.stringify(j.payload)}
              </pre>
            </td>
            <td class="message">{j.last_error ? <Raw>{j.last_error}</Raw> : common.none}</td>
            {writable && (
              <td>
                {kind !== 'operator_action' && (
                  <div class="row-actions">
                    {j.paused ? (
                      <Btn onClick={() => void act(() => api.post(`${base(j.id)}/resume`))}>
                        {t.resumeJob}
                      </Btn>
                    ) : (
                      <Btn onClick={() => void act(() => api.post(`${base(j.id)}/pause`))}>
                        {t.pauseJob}
                      </Btn>
                    )}
                    <button
                      type="button"
                      class="contrast outline"
                      onClick={() => setConfirm({ text: t.deleteJobConfirm(j.id), label: t.deleteJob, run: () => api.del(base(j.id)) })}
                    >
                      {t.deleteJob}
                    </button>
                  </div>
                )}
              </td>
            )}
          </tr>
        ))}
      </ListBody>
      <ListPager l={l} />
      <Confirm
        open={confirm !== null}
        text={confirm?.text ?? ''}
        confirmLabel={confirm?.label}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          if (c) void act(c.run);
        }}
      />
    </section>
  );
}

function Workers() {
  const workers = useLoad((signal) => api.get<WorkerEntry[]>('/api/workers', signal), []);
  const busy = (workers.data ?? []).filter((w) => w.current_job_summary !== null);
  return (
    <section aria-labelledby="workers-title">
      <h2 id="workers-title">{t.workers}</h2>
      <ErrorNotice error={workers.error} lead={common.failedLoad} retry={workers.reload} />
      {workers.data && busy.length === 0 && <p>{t.noWorkers}</p>}
      {busy.length > 0 && (
        <ScrollBox>
          <table>
            <thead>
              <tr>
                <th scope="col">{t.worker}</th>
                <th scope="col">{t.queue}</th>
                <th scope="col">{t.currentJob}</th>
                <th scope="col">{t.since}</th>
              </tr>
            </thead>
            <tbody>
              {busy.map((w) => (
                <tr key={w.worker_id}>
                  <th scope="row">
                    <Raw>{w.worker_id}</Raw>
                  </th>
                  <td>{queueName(w.queue)}</td>
                  <td>
                    <Raw>{w.current_job_summary ?? ''}</Raw>
                  </td>
                  <td>{formatTime(w.started_at)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollBox>
      )}
      <Btn c="secondary" onClick={workers.reload}>
        {common.refresh}
      </Btn>
    </section>
  );
}

function Queues() {
  const user = useUser();
  const writable = can(user, 'jobs', 'write');
  const loc = useLocation();
  const shown = loc.params.get('queue');
  const list = useLoad((signal) => api.get<QueueSummary[]>('/api/queues', signal), []);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Pending | null>(null);
  const [round, setRound] = useState(0);

  async function act(run: () => Promise<unknown>) {
    setError(null);
    setDone(null);
    try {
      const answer = await run();
      if (answer && typeof answer === 'object' && 'deleted' in answer) setDone(t.cleared(formatNumber(Number((answer as { deleted: number }).deleted))));
    } catch (e) {
      setError(e);
    }
    list.reload();
    setRound((r) => r + 1);
  }

  return (
    <section>
      <h1>{t.title}</h1>
      <section aria-labelledby="queues-title">
        <h2 id="queues-title">{t.queues}</h2>
        <ErrorNotice error={list.error} lead={common.failedLoad} retry={list.reload} />
        <ErrorNotice error={error} lead={t.actionFailed} />
        {done && <Success>{done}</Success>}
        {list.data && (
          <ScrollBox busy={list.loading}>
            <table>
              <thead>
                <tr>
                  <th scope="col">{t.queue}</th>
                  <th scope="col">{t.pending}</th>
                  <th scope="col">{t.running}</th>
                  <th scope="col">{t.failed}</th>
                  <th scope="col">{t.pausedJobs}</th>
                  <th scope="col">{t.state}</th>
                  <th scope="col">{t.actions}</th>
                </tr>
              </thead>
              <tbody>
                {list.data.map((q) => {
                  const name = queueName(q.queue);
                  const path = `/api/queues/${seg(q.queue)}`;
                  return (
                    <tr key={q.queue}>
                      <th scope="row">{name}</th>
                      <td>{formatNumber(q.stats.pending)}</td>
                      <td>{formatNumber(q.stats.in_progress)}</td>
                      <td>{formatNumber(q.stats.failed)}</td>
                      <td>{formatNumber(q.stats.paused)}</td>
                      <td>{q.stats.queue_paused ? <span class="badge">{t.paused}</span> : t.active}</td>
                      <td>
                        <div class="row-actions">
                          <Btn aria-pressed={shown === q.queue} onClick={() => setQuery({ queue: q.queue })}>
                            {t.showJobs}
                          </Btn>
                          {writable && (
                            <Btn c="secondary" onClick={() => void act(() => api.put(`${path}/paused`, { paused: !q.stats.queue_paused }))}>
                              {q.stats.queue_paused ? t.resume : t.pause}
                            </Btn>
                          )}
                          {writable && q.queue !== 'operator_action' && (
                            <>
                              <Btn onClick={() => setConfirm({ text: t.clearFailedConfirm(name), label: t.clearFailed, run: () => api.del(`${path}/jobs?state=failed`) })}>
                                {t.clearFailed}
                              </Btn>
                              <Btn c="contrast outline" onClick={() => setConfirm({ text: t.clearConfirm(name), label: t.clear, run: () => api.del(`${path}/jobs`) })}>
                                {t.clear}
                              </Btn>
                            </>
                          )}
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </ScrollBox>
        )}
      </section>
      {shown && <Jobs key={`${shown}-${round}`} kind={shown} writable={writable} />}
      <Workers />
      <Confirm
        open={confirm !== null}
        text={confirm?.text ?? ''}
        confirmLabel={confirm?.label}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          if (c) void act(c.run);
        }}
      />
    </section>
  );
}

export const queuesScreen: ScreenDef = { pattern: '/queues', title: t.title, nav: t.title, area: 'jobs', component: Queues };
