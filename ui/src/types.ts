// The shapes of the API answers the dashboard reads. Only the members it uses are listed.

export type AlertLevel = 'Info' | 'Warning' | 'Critical';

export interface Alert {
  id: string;
  device_id: string;
  device_ip: string;
  name: string;
  row_key: string | null;
  level: AlertLevel;
  message: string;
  state: 'Active' | 'Cleared';
  facts: unknown;
  first_seen: string;
  last_seen: string;
  cleared_at: string | null;
  closed_by: string | null;
  acknowledged_by: string | null;
  acknowledged_at: string | null;
  snoozed_until: string | null;
  snoozed_by: string | null;
  flapping: boolean;
  suppression_reason: string | null;
  comment_count: number;
}

export interface AlertPage {
  items: Alert[];
  total: number;
}

export interface AlertAttachment {
  id: string;
  comment_id: string;
  filename: string;
  content_type: string;
  size: number;
}

export interface AlertComment {
  id: string;
  alert_id: string;
  author: string;
  created_at: string;
  text: string;
  attachments: AlertAttachment[];
}

export interface TableRow {
  index: string;
  fields: Record<string, MetricValue>;
}

export type MetricValue = number | string | boolean | TableRow[] | null;

export interface CurrentMetric {
  name: string;
  value: MetricValue;
  error: string | null;
  polled_at: string | null;
  last_attempt_at: string;
  enabled_override: boolean | null;
  effective_enabled: boolean;
}

export interface Device {
  id: string;
  facts: { ip: string };
  profile: string | null;
  discovered_at: string;
  snmp_credentials: Record<string, unknown> | null;
  ping_ok: boolean | null;
  ping_checked_at: string | null;
  ping_loss_pct: number | null;
  snmp_ok: boolean | null;
  snmp_checked_at: string | null;
  ping_failing_since: string | null;
  enabled: boolean;
  ssh_credentials: Record<string, unknown> | null;
  metrics: CurrentMetric[];
  active_alert_count: number;
  under_maintenance: boolean;
  created?: boolean | null;
}

export interface DevicePage {
  items: Device[];
  total: number;
}

export interface HistoryRun {
  value: MetricValue;
  error: string | null;
  first_observed_at: string;
  last_observed_at: string;
}

export interface HistoryPage {
  records: HistoryRun[];
  total: number;
}

export interface QueueSummary {
  queue: string;
  stats: { pending: number; in_progress: number; failed: number; paused: number; queue_paused: boolean };
}

export interface UserEntry {
  id: string;
  username: string;
  is_admin: boolean;
  must_change_password: boolean;
  created_at: string;
  role_id: string | null;
  role_name: string | null;
}

export interface RoleEntry {
  id: string;
  name: string;
  permissions: Record<string, 'read' | 'write'>;
}

export interface JournalEntry {
  id: string;
  ts: string;
  username: string;
  domain: string;
  action: string;
  method: string;
  path: string;
  object: string | null;
  details: unknown;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  target: string;
  message: string;
  fields: Record<string, unknown>;
}

export interface Paged<T> {
  items: T[];
  total: number;
}

export interface Job {
  id: number;
  queue: string;
  payload: unknown;
  dedupe_key: string | null;
  state: string;
  attempts: number;
  max_attempts: number;
  locked_by: string | null;
  locked_at: string | null;
  last_error: string | null;
  result: unknown;
  created_at: string;
  updated_at: string;
  paused: boolean;
}

export interface JobPage {
  jobs: Job[];
  total: number;
}

export interface WorkerEntry {
  worker_id: string;
  queue: string;
  current_job_summary: string | null;
  started_at: string | null;
}
