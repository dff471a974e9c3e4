// The initial schema: 36 tables with their keys, 28 indexes and 17 foreign keys, written so it
// can run again over a database that already holds part or all of it.
#include "core/types.hpp"
#include "entities/devices.hpp"
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

namespace cols {

// Turns static table and column descriptions into one ordered list of steps and awaits them one at
// a time through a SchemaManager. Table definitions come from tables(), and columns that an
// existing table may lack come from retrofit_columns(), which the column retrofit migration walks
// as well. steps() interleaves both with the indexes, and initial_schema_up maps each step to a
// SchemaManager call. Order matters throughout: a referenced table precedes the table pointing at
// it, and a column precedes an index over it. initial_schema_down works from a separate list,
// kTeardownOrder, so a new table has to be entered there too.
const std::vector<Retrofit>& retrofit_columns() {
  // Built on first use and never changed afterwards, so references to its entries stay valid for
  // the whole run. The order counts as well: column_retrofit_up adds the columns in exactly this
  // sequence, and adding ip_sort_key triggers a backfill that selects the full device record. The
  // other devices entries therefore have to stand before ip_sort_key, or an older table would
  // still lack ssh_auth, say, when the backfill reads it.
  static const std::vector<Retrofit> all{
      {"jobs", dbool(nn("paused", T::Boolean), false)},
      {"devices", nl("snmp_auth", T::Json)},
      {"devices", nl("ssh_auth", T::Json)},
      {"devices", dempty(nn("ssh_username", T::String))},
      {"devices", dint(nn("ssh_port", T::Integer), 22)},
      {"devices", nl("ssh_host_key_fingerprint", T::Text)},
      {"devices", nl("ping_loss_pct", T::Double)},
      {"devices", dint(nn("ip_sort_key", T::BigInteger), 0)},
      {"profile_metrics", nl("columns", T::Json)},
      {"profile_metrics", nl("command", T::Text)},
      {"profile_metrics", nl("derive", T::Json)},
      {"profile_alerts", nl("row_metric", T::Text)},
      {"profile_alerts", nl("row_key_expression", T::Text)},
      {"discovery_subnets", nl("credentials", T::Json)},
      {"discovery_subnet_oids", nl("columns", T::Json)},
      {"alerts", nl("row_key", T::Text)},
      {"alerts", nl("auto_clear_reason", T::Text)},
      {"alerts", nl("suppressed_by_alert_id", T::Uuid)},
      {"alerts", nl("reopened_from_alert_id", T::Uuid)},
      {"assistant_conversations", dbool(nn("auto_approve_writes", T::Boolean), false)},
  };
  return all;
}

// Fetches all devices in one query, then awaits one update per device, with each key computed from
// that row's ip. Until its update has run, a row holds the column default of 0. Both callers start
// this only when add_column_if_missing reports that it has just added ip_sort_key. With an empty
// table, nothing happens after the select.
db::awaitable<void> backfill_ip_sort_keys(SchemaManager& m) {
  namespace dev = entities::devices;
  auto& ex = m.executor();
  // Whole device records, every column named: a `devices` table that lacks one of them fails
  // here, with the migration, instead of passing and failing every later write of that column.
  // The names are qualified by the table: SQLite takes an unknown bare quoted name for a text.
  auto rows = co_await ex.query("SELECT " + entities::select_list(m.dialect(), dev::Entity::kColumns, dev::Entity::kTable) +
                                " FROM " + m.dialect().quote(dev::Entity::kTable));
  for (auto& device : entities::read_rows<dev::Entity>(rows, std::string_view{})) {
    // The device is handed over as it stands and not moved, because the next line still reads its
    // ip to compute the key.
    dev::ActiveRecord update(device);
    update.set(&dev::Record::ip_sort_key, ip_sort_key(device.ip));
    co_await entities::update(ex, std::move(update));
  }
}

}  // namespace cols

namespace {

using namespace cols;

// Cascade is the default, so deleting a parent row also deletes the rows that point at it:
// removing a profile takes its metrics, alerts, traps, syslog and service checks along. The one
// exception is users.role_id, which passes SetNull: deleting a role keeps its users and clears
// their role, while the role's role_permissions rows do go. SetNull needs a column that accepts
// null.
ForeignKey fk(std::string_view c, std::string_view t, std::string_view rc, OnDelete od = OnDelete::Cascade) {
  return ForeignKey{c, t, rc, od};
}

// Finds the definition of a guarded column by a linear search and returns a reference into the
// static list. Both names have to match, since a column name alone is ambiguous: "columns" occurs
// under profile_metrics and under discovery_subnet_oids. An unlisted pair throws, so a column
// named in a guard step of steps() needs an entry in retrofit_columns() first.
const ColumnDef& retrofit(std::string_view table, std::string_view column) {
  for (const auto& r : retrofit_columns()) {
    if (r.table == table && r.column.name == column) return r.column;
  }
  throw Error("unknown retrofit column");
}

// One step of the migration, in order.
struct Step {
  // The kind decides which fields count. Create reads only `table`; Guard and DropIndexIfPresent
  // read `table_name` and `name`; Index reads those two plus `columns` and `unique`. Steps are
  // built with positional braces, so reordering the fields means changing each push_back in
  // steps() too.
  enum class Kind { Create, Guard, DropIndexIfPresent, Index } kind;
  // Set for Create steps only and null for the other kinds. It points into the static vector
  // behind tables(), which outlives any list of steps.
  const TableDef* table = nullptr;
  std::string_view table_name;
  std::string_view name;  // column or index
  // The indexed columns in index order, filled for Index steps only. The order is part of the
  // design, because a lookup can use an index efficiently only from its leading columns on.
  std::vector<std::string_view> columns;
  bool unique = false;
};

// Each entry gives the name, the columns, the key columns and the foreign keys, in that order.
// Tables with a key() or serial() column leave the third list empty, and tables keyed by several
// columns name them there, as device_metrics does with device_id and name. A column that also
// appears in retrofit_columns() has the same type and default in both places; change both
// together, or the column would differ between new and older databases. Seven guarded columns,
// among them ssh_port and profile_metrics.command, are absent here and reach even a new table
// through the guard steps.
const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> all{
      {"jobs",
       {serial("id"), nn("queue_type", T::String), nn("payload", T::Json), nl("dedupe_key", T::String),
        nn("state", T::String), dint(nn("attempts", T::Integer), 0), dint(nn("max_attempts", T::Integer), 5),
        nl("locked_by", T::Text), nl("locked_at", T::TimestampTz), nl("last_error", T::Text),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz),
        dbool(nn("paused", T::Boolean), false)}},
      {"devices",
       {key("device_id", T::Uuid), nn("ip", T::String), nl("profile", T::Text), nl("profile_version", T::Text),
        dint(nn("poll_generation", T::BigInteger), 0), nl("snmp_auth", T::Json),
        dint(nn("snmp_port", T::Integer), 161), nn("discovered_at", T::TimestampTz),
        nn("updated_at", T::TimestampTz), nl("ping_ok", T::Boolean), nl("ping_checked_at", T::TimestampTz),
        nl("ping_loss_pct", T::Double), nl("snmp_ok", T::Boolean), nl("snmp_checked_at", T::TimestampTz),
        dbool(nn("enabled", T::Boolean), true), nl("ping_failing_since", T::TimestampTz),
        dint(nn("ip_sort_key", T::BigInteger), 0)}},
      {"device_metric_settings",
       {nn("device_id", T::Uuid), nn("name", T::String), nn("enabled", T::Boolean)},
       {"device_id", "name"},
       {fk("device_id", "devices", "device_id")}},
      {"device_metrics",
       {nn("device_id", T::Uuid), nn("name", T::String), nl("value", T::Json), nl("error", T::Text),
        nl("polled_at", T::TimestampTz), nn("last_attempt_at", T::TimestampTz)},
       {"device_id", "name"}},
      {"device_metric_history",
       {serial("id"), nn("device_id", T::Uuid), nn("name", T::String), nl("value", T::Json),
        nl("error", T::Text), nn("first_observed_at", T::TimestampTz), nn("last_observed_at", T::TimestampTz)}},
      {"profiles",
       {key("name", T::String), dint(nn("priority", T::Integer), 0), nn("match_expression", T::Text),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz)}},
      {"profile_metrics",
       {nn("profile_name", T::String), nn("name", T::String), nn("oid", T::Text), nl("columns", T::Json),
        nl("history_retention_secs", T::BigInteger), nl("schedule", T::Json),
        dbool(nn("enabled", T::Boolean), true), dbool(nn("history_keep_last_success", T::Boolean), true),
        dbool(nn("history_keep_last_attempt", T::Boolean), true), nl("derive", T::Json)},
       {"profile_name", "name"},
       {fk("profile_name", "profiles", "name")}},
      {"profile_alerts",
       {nn("profile_name", T::String), nn("name", T::String), nn("level", T::Text), nl("row_metric", T::Text),
        nl("row_key_expression", T::Text), nn("expression", T::Text), nl("deactivation_expression", T::Text),
        nl("facts_expression", T::Text), nn("message", T::Text), nl("clear_after_seconds", T::BigInteger),
        nl("activate_after_seconds", T::BigInteger), nl("flap_window_seconds", T::BigInteger),
        nl("flap_threshold", T::BigInteger), dbool(nn("enabled", T::Boolean), true)},
       {"profile_name", "name"},
       {fk("profile_name", "profiles", "name")}},
      {"profile_traps",
       {nn("profile_name", T::String), nn("name", T::String), nn("variants", T::Json),
        nl("ttl_secs", T::BigInteger), nl("history_retention_secs", T::BigInteger)},
       {"profile_name", "name"},
       {fk("profile_name", "profiles", "name")}},
      {"profile_syslog",
       {nn("profile_name", T::String), nn("name", T::String), nn("variants", T::Json),
        nl("ttl_secs", T::BigInteger), nl("history_retention_secs", T::BigInteger)},
       {"profile_name", "name"},
       {fk("profile_name", "profiles", "name")}},
      {"profile_service_checks",
       {key("profile_name", T::String), nn("checks", T::Json), nl("schedule", T::Json),
        nl("history_retention_secs", T::BigInteger)},
       {},
       {fk("profile_name", "profiles", "name")}},
      {"discovery_configs",
       {key("name", T::String), dbool(nn("enabled", T::Boolean), true), nn("schedule", T::Json),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz)}},
      {"discovery_subnets",
       {serial("subnet_id"), nn("discovery_config_name", T::String), nn("ip", T::Text), nn("mask", T::Text),
        dint(nn("port", T::Integer), 161), nl("credentials", T::Json), nl("snmp_timeout_ms", T::BigInteger),
        nl("snmp_retries", T::Integer), dbool(nn("create_dead_devices", T::Boolean), false)},
       {},
       {fk("discovery_config_name", "discovery_configs", "name")}},
      {"discovery_subnet_oids",
       {nn("subnet_id", T::BigInteger), nn("name", T::String), nn("oid", T::Text), nl("columns", T::Json)},
       {"subnet_id", "name"},
       {fk("subnet_id", "discovery_subnets", "subnet_id")}},
      {"discovery_subnet_labels",
       {nn("subnet_id", T::BigInteger), nn("name", T::String), nn("value", T::Text)},
       {"subnet_id", "name"},
       {fk("subnet_id", "discovery_subnets", "subnet_id")}},
      {"logs",
       {serial("id"), nn("ts", T::TimestampTz), nn("level", T::Text), nn("target", T::Text),
        nn("message", T::Text), nn("fields", T::Json)}},
      {"settings", {key("key", T::String), nn("value", T::Json), nn("updated_at", T::TimestampTz)}},
      {"alerts",
       {key("id", T::Uuid), nn("device_id", T::Uuid), nn("device_ip", T::Text), nn("name", T::Text),
        nl("row_key", T::Text), nn("level", T::Text), nn("message", T::Text), nn("state", T::String),
        nl("facts", T::Json), nn("first_seen", T::TimestampTz), nn("last_seen", T::TimestampTz),
        nl("cleared_at", T::TimestampTz), nl("closed_by", T::Text), nl("acknowledged_by", T::Text),
        nl("acknowledged_at", T::TimestampTz), nl("snoozed_until", T::TimestampTz), nl("snoozed_by", T::Text),
        nl("auto_clear_reason", T::Text), dbool(nn("flapping", T::Boolean), false),
        nl("suppression_reason", T::Text)}},
      {"alert_comments",
       {key("id", T::Uuid), nn("alert_id", T::Uuid), nn("author", T::Text), nn("created_at", T::TimestampTz),
        nn("text", T::Text)},
       {},
       {fk("alert_id", "alerts", "id")}},
      {"alert_comment_attachments",
       {key("id", T::Uuid), nn("comment_id", T::Uuid), nn("filename", T::Text), nn("content_type", T::Text),
        nn("size", T::BigInteger), nn("data", T::Blob)},
       {},
       {fk("comment_id", "alert_comments", "id")}},
      {"roles", {key("id", T::Uuid), nn("name", T::String)}},
      {"users",
       {key("id", T::Uuid), nn("username", T::String), nn("password_hash", T::Text),
        dbool(nn("is_admin", T::Boolean), false), dbool(nn("must_change_password", T::Boolean), false),
        nl("role_id", T::Uuid), nn("created_at", T::TimestampTz)},
       {},
       {fk("role_id", "roles", "id", OnDelete::SetNull)}},
      {"sessions",
       {key("token_hash", T::String), nn("user_id", T::Uuid), nn("created_at", T::TimestampTz),
        nn("expires_at", T::TimestampTz)},
       {},
       {fk("user_id", "users", "id")}},
      {"role_permissions",
       {nn("role_id", T::Uuid), nn("domain", T::String), nn("level", T::String)},
       {"role_id", "domain"},
       {fk("role_id", "roles", "id")}},
      {"journal_entries",
       {key("id", T::Uuid), nn("ts", T::TimestampTz), nn("username", T::String), nn("domain", T::String),
        nn("action", T::Text), nn("method", T::String), nn("path", T::Text), nl("object", T::Text),
        nl("details", T::Json)}},
      {"queue_control", {key("queue_type", T::String), dbool(nn("paused", T::Boolean), false)}},
      {"maintenance_windows",
       {key("id", T::Uuid), nn("name", T::Text), dbool(nn("enabled", T::Boolean), true),
        nn("starts_at", T::TimestampTz), nn("ends_at", T::TimestampTz), nn("subnets", T::Json),
        nn("profiles", T::Json), nn("device_ids", T::Json), nn("created_at", T::TimestampTz),
        nn("updated_at", T::TimestampTz)}},
      {"notification_channels",
       {key("id", T::Uuid), nn("user_id", T::Uuid), nn("kind", T::String), nn("target", T::Text),
        nd("secret", T::Text), dbool(nn("enabled", T::Boolean), true), nn("created_at", T::TimestampTz),
        nn("updated_at", T::TimestampTz)}},
      {"notification_rules",
       {key("id", T::Uuid), nn("name", T::Text), dbool(nn("enabled", T::Boolean), true),
        nn("min_level", T::String), nn("subnets", T::Json), nn("profiles", T::Json), nn("device_ids", T::Json),
        nd("active_from", T::String, 8), nd("active_to", T::String, 8), nn("days_of_week", T::Json),
        dbool(nn("notify_on_activate", T::Boolean), true), dbool(nn("notify_on_clear", T::Boolean), true),
        nn("recipients", T::Json), nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz)}},
      {"topology_rules",
       {key("id", T::Uuid), nn("name", T::String), nn("my_key_expression", T::Text),
        nd("claimed_neighbors_expression", T::Text), nd("rank_expression", T::Text),
        nd("watched_metrics", T::Json), dbool(nn("enabled", T::Boolean), true),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz)}},
      {"topology_device_keys",
       {nn("rule_name", T::String), nn("device_id", T::Uuid), nn("my_key", T::String), nd("rank", T::Double),
        nn("updated_at", T::TimestampTz)},
       {"rule_name", "device_id"},
       {fk("rule_name", "topology_rules", "name")}},
      {"topology_claims",
       {nn("rule_name", T::String), nn("claimer_device_id", T::Uuid), nn("claimed_key", T::String),
        nn("observed_at", T::TimestampTz)},
       {"rule_name", "claimer_device_id", "claimed_key"},
       {fk("rule_name", "topology_rules", "name")}},
      {"topology_hierarchy_overrides",
       {nn("rule_name", T::String), nn("device_a", T::Uuid), nn("device_b", T::Uuid),
        nn("upstream_device_id", T::Uuid), nn("updated_at", T::TimestampTz)},
       {"rule_name", "device_a", "device_b"},
       {fk("rule_name", "topology_rules", "name")}},
      {"group_alert_rules",
       {key("id", T::Uuid), nn("name", T::String), nn("cause_expression", T::Text),
        nn("effect_expression", T::Text), dbool(nn("enabled", T::Boolean), true),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz)}},
      {"assistant_conversations",
       {key("id", T::Uuid), nn("owner_user_id", T::Uuid), nn("title", T::String),
        nn("created_at", T::TimestampTz), nn("updated_at", T::TimestampTz),
        dbool(nn("auto_approve_writes", T::Boolean), false)}},
      {"assistant_messages",
       {key("id", T::Uuid), nn("conversation_id", T::Uuid), nn("sequence", T::Integer), nn("role", T::String),
        nl("content", T::Text), nl("tool_call", T::Json), nn("tool_call_status", T::String),
        nl("tool_result", T::Json), nn("created_at", T::TimestampTz)}},
  };
  return all;
}

// Returns a reference into the static definitions. steps() calls this while it builds its list, so
// a misspelled table name throws before the first step has touched the database.
const TableDef& table(std::string_view name) {
  for (const auto& t : tables()) {
    if (t.name == name) return t;
  }
  throw Error("unknown table");
}

// Lays out the migration without running anything. The usual pattern for a table is create, then
// guards, then indexes, because an index may cover a column that an older table gets only from its
// guard. Parents come before children: profiles before the profile_ tables, discovery_subnets
// before its oids and labels, alerts before comments and comments before attachments.
std::vector<Step> steps() {
  std::vector<Step> s;
  auto create = [&](std::string_view t) { s.push_back({Step::Kind::Create, &table(t), t, {}, {}}); };
  auto guard = [&](std::string_view t, std::initializer_list<std::string_view> cs) {
    // One step per column, in the order given, so the caller's list decides which column is added
    // first.
    for (auto c : cs) s.push_back({Step::Kind::Guard, nullptr, t, c, {}});
  };
  auto index = [&](std::string_view t, std::string_view name, std::vector<std::string_view> cs,
                   bool unique = false) { s.push_back({Step::Kind::Index, nullptr, t, name, std::move(cs), unique}); };

  create("jobs");
  // The definition of jobs already contains `paused`, so this step matters for a jobs table that
  // was there before without it. It has to come ahead of idx_jobs_claim, which covers that column.
  guard("jobs", {"paused"});
  // No step here creates idx_jobs_dequeue, so only a database that already carries an index of
  // that name has something to drop.
  s.push_back({Step::Kind::DropIndexIfPresent, nullptr, "jobs", "idx_jobs_dequeue", {}});
  // Rows with equal queue_type, state and paused lie next to each other in ascending id, so a
  // query that fixes those three can read the lowest ids first without a sort.
  index("jobs", "idx_jobs_claim", {"queue_type", "state", "paused", "id"});
  // Not unique: the index speeds up a lookup by key, but the database itself accepts two jobs with
  // the same queue_type and dedupe_key.
  index("jobs", "idx_jobs_dedupe", {"queue_type", "dedupe_key"});
  index("jobs", "idx_jobs_stale", {"state", "locked_at"});
  create("devices");
  // Unique, so the database refuses a second device with the same ip text. On an existing table
  // that already holds duplicates, building the index fails and the migration with it.
  index("devices", "idx_devices_ip", {"ip"}, true);
  // ip_sort_key has to stay last. Adding it starts the backfill, which selects every column of the
  // device record, so the ssh and ping columns must be in place by then.
  guard("devices", {"snmp_auth", "ssh_auth", "ssh_username", "ssh_port", "ssh_host_key_fingerprint",
                    "ping_loss_pct", "ip_sort_key"});
  // Comes after the guard, since an older table has no such column before it, and so also after
  // the backfill, which means the index is built over the computed keys.
  index("devices", "idx_devices_ip_sort_key", {"ip_sort_key"});
  index("devices", "idx_devices_ping_failing", {"enabled", "ping_failing_since"});
  create("device_metric_settings");
  create("device_metrics");
  create("device_metric_history");
  index("device_metric_history", "idx_device_metric_history_latest", {"device_id", "name", "last_observed_at"});
  // Starts with name and leaves out the device, so one metric's rows can be found by age across
  // all devices. The index before it cannot serve that, because its leading column is device_id.
  index("device_metric_history", "idx_device_metric_history_retention", {"name", "last_observed_at"});
  create("profiles");
  create("profile_metrics");
  guard("profile_metrics", {"columns", "command", "derive"});
  create("profile_alerts");
  guard("profile_alerts", {"row_metric", "row_key_expression"});
  create("profile_traps");
  create("profile_syslog");
  create("profile_service_checks");
  create("discovery_configs");
  create("discovery_subnets");
  guard("discovery_subnets", {"credentials"});
  index("discovery_subnets", "idx_discovery_subnets_config", {"discovery_config_name"});
  create("discovery_subnet_oids");
  guard("discovery_subnet_oids", {"columns"});
  create("discovery_subnet_labels");
  create("logs");
  index("logs", "idx_logs_ts", {"ts"});
  create("settings");
  create("alerts");
  guard("alerts", {"row_key", "auto_clear_reason", "suppressed_by_alert_id", "reopened_from_alert_id"});
  index("alerts", "idx_alerts_device", {"device_id"});
  index("alerts", "idx_alerts_state", {"state"});
  index("alerts", "idx_alerts_last_seen", {"last_seen"});
  index("alerts", "idx_alerts_cleared_at", {"state", "cleared_at"});
  create("alert_comments");
  index("alert_comments", "idx_alert_comments_alert", {"alert_id"});
  create("alert_comment_attachments");
  index("alert_comment_attachments", "idx_alert_comment_attachments_comment", {"comment_id"});
  create("roles");
  // The table's key is id, so it is this index that keeps role names distinct. The username index
  // on users does the same for logins.
  index("roles", "idx_roles_name", {"name"}, true);
  create("users");
  index("users", "idx_users_username", {"username"}, true);
  create("sessions");
  index("sessions", "idx_sessions_user", {"user_id"});
  index("sessions", "idx_sessions_expires", {"expires_at"});
  create("role_permissions");
  create("journal_entries");
  index("journal_entries", "idx_journal_entries_ts", {"ts"});
  index("journal_entries", "idx_journal_entries_domain", {"domain"});
  index("journal_entries", "idx_journal_entries_username", {"username"});
  create("queue_control");
  create("maintenance_windows");
  index("maintenance_windows", "idx_maintenance_windows_enabled", {"enabled"});
  create("notification_channels");
  index("notification_channels", "idx_notification_channels_user_id", {"user_id"});
  create("notification_rules");
  index("notification_rules", "idx_notification_rules_enabled", {"enabled"});
  create("topology_rules");
  // This index has to exist before the next three topology tables are created. Their foreign keys
  // reference topology_rules by name, while the table's key is id, and a foreign key needs a
  // unique index or key on the columns it references. Moving it further down or making it
  // non-unique would break those creations on PostgreSQL.
  index("topology_rules", "idx_topology_rules_name", {"name"}, true);
  create("topology_device_keys");
  create("topology_claims");
  // The table's key has the claimer between rule_name and claimed_key, so it helps little when the
  // claimer is what is sought. This index leads from a rule and a claimed key straight to the
  // claiming devices.
  index("topology_claims", "idx_topology_claims_claimed_key", {"rule_name", "claimed_key"});
  create("topology_hierarchy_overrides");
  create("group_alert_rules");
  create("assistant_conversations");
  guard("assistant_conversations", {"auto_approve_writes"});
  // Gets no index in this step list; the one over conversation_id and sequence comes from the
  // assistant message order migration.
  create("assistant_messages");
  return s;
}

// Drop order: every table that holds a foreign key before the table it references.
constexpr std::string_view kTeardownOrder[] = {
    "sessions", "users", "role_permissions", "roles", "journal_entries", "queue_control",
    "maintenance_windows", "notification_channels", "notification_rules", "assistant_messages",
    "assistant_conversations", "group_alert_rules", "topology_hierarchy_overrides",
    "topology_device_keys", "topology_claims", "topology_rules", "alert_comment_attachments",
    "alert_comments", "alerts", "settings", "logs", "discovery_subnet_labels", "discovery_subnet_oids",
    "discovery_subnets", "discovery_configs", "profile_service_checks", "profile_syslog",
    "profile_traps", "profile_alerts", "profile_metrics", "profiles", "device_metric_history",
    "device_metrics", "device_metric_settings", "devices", "jobs"};

}  // namespace

db::awaitable<void> initial_schema_up(SchemaManager& m) {
  // The full list is built before the first await, and it lives in the coroutine's frame, so the
  // step references in the loop stay valid across each suspension.
  const auto all = steps();
  for (const Step& step : all) {
    switch (step.kind) {
      case Step::Kind::Create: co_await m.create_table(*step.table); break;
      case Step::Kind::Guard: {
        // Looked up only when the step runs. An unlisted column therefore throws midway, after the
        // earlier steps have been sent, unlike an unknown table name, which fails while the list
        // is being built.
        const ColumnDef& c = retrofit(step.table_name, step.name);
        // False when the table already has the column. On a new database devices is created with
        // ip_sort_key, so the backfill is skipped there.
        const bool added = co_await m.add_column_if_missing(step.table_name, c);
        // Rows that predate the sort key get theirs computed once, in the run that adds it.
        if (added && step.name == "ip_sort_key") co_await backfill_ip_sort_keys(m);
        break;
      }
      case Step::Kind::DropIndexIfPresent: {
        // Asked first so that a database without the old index, such as a new one, is sent no drop
        // statement at all.
        const bool present = co_await m.has_index(step.table_name, step.name);
        if (present) co_await m.drop_index(step.name, step.table_name);
        break;
      }
      case Step::Kind::Index: co_await m.create_index(step.name, step.table_name, step.columns, step.unique); break;
    }
  }
}

// Drops the tables one by one in the order of kTeardownOrder, with their rows. Children go first,
// for example sessions, then users, then role_permissions and roles, so no remaining foreign key
// points at the table being dropped. The migrations' bookkeeping table is not in the list and
// stays.
db::awaitable<void> initial_schema_down(SchemaManager& m) {
  for (std::string_view t : kTeardownOrder) co_await m.drop_table(t);
}

}  // namespace corvantis::migration
