/*
 * Maps profile documents to rows of six tables and back: one row per profile, plus child rows for
 * metrics, traps, syslog, service checks and alerts that carry the profile's name. Saving upserts
 * the profile row and replaces its children in one transaction; listing reads the tables in one
 * snapshot, groups the children by owner in memory and computes each version from the rebuilt
 * document. The *_row helpers and their *_from_row counterparts must stay mirror images, since a
 * field handled on one side only is lost on a round trip.
 */
#include "profiles/store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "entities/profile_alerts.hpp"
#include "entities/profile_metrics.hpp"
#include "entities/profile_service_checks.hpp"
#include "entities/profile_syslog.hpp"
#include "entities/profile_traps.hpp"
#include "entities/profiles.hpp"
#include "entities/row_store.hpp"
#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {

namespace ep = entities::profiles;
namespace em = entities::profile_metrics;
namespace et = entities::profile_traps;
namespace es = entities::profile_syslog;
namespace ec = entities::profile_service_checks;
namespace ea = entities::profile_alerts;

namespace {

// A stored JSON value read by the document's own rules; SQL NULL never gets here, so a JSON
// null in the column fails like any other value of the wrong form.
template <class T>
T from_stored(const json::Value& v) {
  // A value that does not decode throws, and nothing in list() catches it, so one bad document
  // fails the whole listing rather than dropping a single entry.
  auto read = json::from_value<T>(v);
  if (!read) throw Error(read.error().to_string());
  return std::move(*read);
}

// Unsigned document values keep their bits in the signed 64-bit columns, both ways.
std::optional<std::int64_t> to_column(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  // The cast wraps instead of failing: 18446744073709551615 is stored as -1, and from_column turns
  // -1 back into 18446744073709551615. SQL that compares these columns would therefore see values
  // from 2^63 up as negative.
  return static_cast<std::int64_t>(*v);
}
std::optional<std::uint64_t> from_column(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::string select_all(const db::Dialect& d, std::string_view table, const std::string& columns) {
  return "SELECT " + columns + " FROM " + d.quote(table);
}

// Makes the transaction's reads one consistent snapshot. PostgreSQL and MySQL read committed
// data per statement otherwise; SQLite's transaction holds the database's one writer, so no
// save can commit in between.
db::awaitable<void> snapshot_reads(db::Transaction& tx) {
  // Call this before any other statement of the transaction: PostgreSQL refuses to change the
  // isolation level once a query has run, and the MySQL branch commits whatever came before it.
  switch (tx.backend()) {
    case db::Backend::Postgres:
      // READ ONLY also makes PostgreSQL reject writes, so a transaction prepared here cannot be
      // reused for a save.
      co_await tx.run_script("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      break;
    case db::Backend::MySql:
      // MySQL cannot change the isolation level of a transaction in progress, so the open one is
      // ended, the level is set for the next one, and that one is started. CONSISTENT SNAPSHOT
      // fixes the view at the start instead of at the first read.
      co_await tx.run_script(
          "COMMIT; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; START TRANSACTION WITH CONSISTENT SNAPSHOT");
      break;
    case db::Backend::Sqlite: break;
  }
}

// Flattens either form of a metric into one row. A set command column is what marks the command
// form, and metric_from_row relies on that alone to choose the type it rebuilds.
em::Record metric_row(const std::string& profile, const std::string& name, const MetricSpec& spec) {
  em::Record r;
  r.profile_name = profile;
  r.name = name;
  if (const auto* cmd = std::get_if<MetricSpecSshCommand>(&spec)) {
    r.oid = "";  // the column is not nullable
    r.command = cmd->command;
    r.history_retention_secs = to_column(cmd->history_retention_secs);
    if (cmd->schedule) r.schedule = json::to_value(*cmd->schedule);
    r.enabled = cmd->enabled;
    r.history_keep_last_success = cmd->history_keep_last_success;
    r.history_keep_last_attempt = cmd->history_keep_last_attempt;
    return r;
  }
  // A bare OID is stored as its detailed equivalent.
  const MetricSpecDetailed d = *as_detailed(spec);
  // The command form has already returned, so only the OID forms get here and the command column
  // stays null.
  r.oid = d.oid;
  if (d.columns) r.columns = json::to_value(*d.columns);
  r.history_retention_secs = to_column(d.history_retention_secs);
  if (d.schedule) r.schedule = json::to_value(*d.schedule);
  r.enabled = d.enabled;
  r.history_keep_last_success = d.history_keep_last_success;
  r.history_keep_last_attempt = d.history_keep_last_attempt;
  if (d.derive) r.derive = json::to_value(*d.derive);
  return r;
}

// One template serves traps and syslog: it always builds the trap record, which save() also hands
// to the syslog table's ActiveRecord. A column added to just one of the two tables would need a
// separate builder.
template <class Spec>
et::Record binding_row(const std::string& profile, const std::string& name, const Spec& spec) {
  et::Record r;
  r.profile_name = profile;
  r.name = name;
  r.variants = json::to_value(spec.variants);
  r.ttl_secs = to_column(spec.ttl_secs);
  r.history_retention_secs = to_column(spec.history_retention_secs);
  return r;
}

// The threshold is widened directly rather than through to_column, because alert_from_row treats
// it as a 32-bit value, which fits the signed column without wrapping.
ea::Record alert_row(const std::string& profile, const AlertRule& a) {
  ea::Record r;
  r.profile_name = profile;
  r.name = a.name;
  r.level = a.level;
  r.row_metric = a.row_metric;
  r.row_key_expression = a.row_key_expression;
  r.expression = a.expression;
  r.deactivation_expression = a.deactivation_expression;
  r.facts_expression = a.facts_expression;
  r.message = a.message;
  r.clear_after_seconds = to_column(a.clear_after_seconds);
  r.activate_after_seconds = to_column(a.activate_after_seconds);
  r.flap_window_seconds = to_column(a.flap_window_seconds);
  if (a.flap_threshold) r.flap_threshold = static_cast<std::int64_t>(*a.flap_threshold);
  r.enabled = a.enabled;
  return r;
}

// The result is either a command or a detailed metric, never a bare OID: a metric saved as a bare
// OID comes back in its detailed form. Decoding errors from the JSON columns pass through to the
// caller.
MetricSpec metric_from_row(const em::Record& r) {
  // The schedule is read first for either form, so a bad one fails even a command metric.
  std::optional<Schedule> schedule;
  if (r.schedule) schedule = from_stored<Schedule>(*r.schedule);
  if (r.command) {
    MetricSpecSshCommand c;
    c.command = *r.command;
    c.schedule = std::move(schedule);
    c.history_retention_secs = from_column(r.history_retention_secs);
    c.history_keep_last_success = r.history_keep_last_success;
    c.history_keep_last_attempt = r.history_keep_last_attempt;
    c.enabled = r.enabled;
    return c;
  }
  // Columns and derive are read for this form only, so their contents cannot fail a command
  // metric.
  MetricSpecDetailed d;
  d.oid = r.oid;
  if (r.columns) d.columns = from_stored<std::map<std::string, std::string>>(*r.columns);
  if (r.derive) d.derive = from_stored<DeriveKind>(*r.derive);
  d.schedule = std::move(schedule);
  d.history_retention_secs = from_column(r.history_retention_secs);
  d.history_keep_last_success = r.history_keep_last_success;
  d.history_keep_last_attempt = r.history_keep_last_attempt;
  d.enabled = r.enabled;
  return d;
}

// Takes the record by value so its strings can be moved out; the caller gives up its row.
AlertRule alert_from_row(ea::Record r) {
  AlertRule a;
  a.name = std::move(r.name);
  a.level = std::move(r.level);
  a.row_metric = std::move(r.row_metric);
  a.row_key_expression = std::move(r.row_key_expression);
  a.expression = std::move(r.expression);
  a.deactivation_expression = std::move(r.deactivation_expression);
  a.facts_expression = std::move(r.facts_expression);
  a.message = std::move(r.message);
  a.clear_after_seconds = from_column(r.clear_after_seconds);
  a.activate_after_seconds = from_column(r.activate_after_seconds);
  a.flap_window_seconds = from_column(r.flap_window_seconds);
  // The low 32 bits of whatever the column holds.
  if (r.flap_threshold) a.flap_threshold = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*r.flap_threshold));
  a.enabled = r.enabled;
  return a;
}

}  // namespace

// Derives the flags from full documents, so it fails whenever list() fails. Stores that can read
// the flags more cheaply override it.
db::awaitable<MetricFlagsByProfile> ProfileStore::metric_flags() {
  auto stored = co_await list();
  MetricFlagsByProfile out;
  for (const auto& p : stored) {
    // Indexing creates the entry even when the profile has no metrics, so a known profile without
    // metrics differs from an unknown one.
    auto& flags = out[p.profile.name];
    for (const auto& [name, spec] : p.metrics.poll) flags.emplace(name, metric_enabled(spec));
  }
  co_return out;
}

// Reads only names and flags, so a malformed JSON column that would fail list() does not matter
// here. One UNION ALL statement fetches both tables, with a null second column marking a profile
// row.
db::awaitable<MetricFlagsByProfile> SqlProfileStore::metric_flags() {
  const auto d = db_.dialect();
  // The profile rows carry no metric name; grouping happens here, byte for byte, so that a
  // case-folding collation cannot join one profile's metrics to another.
  auto rows = co_await db_.query("SELECT " + d.quote("name") + ", NULL, NULL FROM " + d.quote(ep::Entity::kTable) +
                                 " UNION ALL SELECT " + d.quote("profile_name") + ", " + d.quote("name") + ", " +
                                 d.quote("enabled") + " FROM " + d.quote(em::Entity::kTable));
  MetricFlagsByProfile out;
  // Two passes are needed because UNION ALL promises no row order: a metric row may arrive before
  // its profile, and a single pass would drop it as ownerless.
  for (const auto& r : rows)
    if (r.is_null(1)) out.try_emplace(r.get<std::string>(std::size_t{0}));
  for (const auto& r : rows) {
    if (r.is_null(1)) continue;
    // Metrics of a profile removed meanwhile belong to nothing.
    auto owner = out.find(r.get<std::string>(std::size_t{0}));
    if (owner != out.end()) owner->second.insert_or_assign(r.get<std::string>(1), r.get<bool>(2));
  }
  co_return out;
}

// Reads all tables first and assembles afterwards, so the transaction is over before any JSON is
// decoded. A single failing row makes the whole call throw, and no partial list is returned.
db::awaitable<std::vector<ProfileFile>> SqlProfileStore::list() {
  const auto d = db_.dialect();
  auto tx = co_await db_.begin();
  // Without one snapshot, a save committing between two of these queries could pair old metrics
  // with new alerts, and the version computed below would describe a document that was never
  // stored.
  co_await snapshot_reads(tx);
  auto profile_rows = co_await tx.query(select_all(d, ep::Entity::kTable, ep::select_list(d)));
  auto metric_rows = co_await tx.query(select_all(d, em::Entity::kTable, em::select_list(d)));
  auto trap_rows = co_await tx.query(select_all(d, et::Entity::kTable, et::select_list(d)));
  auto syslog_rows = co_await tx.query(select_all(d, es::Entity::kTable, es::select_list(d)));
  auto check_rows = co_await tx.query(select_all(d, ec::Entity::kTable, ec::select_list(d)));
  auto alert_rows = co_await tx.query(select_all(d, ea::Entity::kTable, ea::select_list(d)));
  co_await tx.commit();

  auto profiles = ep::read_rows(profile_rows);
  auto metrics_records = em::read_rows(metric_rows);
  auto trap_records = et::read_rows(trap_rows);
  auto syslog_records = es::read_rows(syslog_rows);
  auto check_records = ec::read_rows(check_rows);
  auto alert_records = ea::read_rows(alert_rows);

  // Child rows grouped by the owner's name, byte for byte; rows of a removed profile are read
  // (and can fail the list) but belong to nothing.
  std::map<std::string, std::map<std::string, MetricSpec>> metrics;
  // Rows with the same owner and name collapse to the last one read.
  for (const auto& r : metrics_records) metrics[r.profile_name].insert_or_assign(r.name, metric_from_row(r));
  std::map<std::string, std::map<std::string, TrapSpec>> traps;
  for (const auto& r : trap_records) {
    TrapSpec t;
    t.variants = from_stored<std::vector<TrapEventSpec>>(r.variants);
    t.ttl_secs = from_column(r.ttl_secs);
    t.history_retention_secs = from_column(r.history_retention_secs);
    traps[r.profile_name].insert_or_assign(r.name, std::move(t));
  }
  std::map<std::string, std::map<std::string, SyslogSpec>> syslog;
  for (const auto& r : syslog_records) {
    SyslogSpec s;
    s.variants = from_stored<std::vector<SyslogEventSpec>>(r.variants);
    s.ttl_secs = from_column(r.ttl_secs);
    s.history_retention_secs = from_column(r.history_retention_secs);
    syslog[r.profile_name].insert_or_assign(r.name, std::move(s));
  }
  std::map<std::string, ServiceChecksSection> checks;
  // At most one section is kept per profile, so the map holds the section itself rather than a
  // nested map.
  for (const auto& r : check_records) {
    ServiceChecksSection c;
    c.checks = from_stored<std::vector<ServiceCheckSpec>>(r.checks);
    if (r.schedule) c.schedule = from_stored<Schedule>(*r.schedule);
    c.history_retention_secs = from_column(r.history_retention_secs);
    checks.insert_or_assign(r.profile_name, std::move(c));
  }
  std::map<std::string, std::vector<AlertRule>> alerts;
  for (auto& r : alert_records) {
    // The owner is copied out first because the record is moved from on the next line.
    auto owner = r.profile_name;
    alerts[owner].push_back(alert_from_row(std::move(r)));
  }

  std::vector<ProfileFile> out;
  out.reserve(profiles.size());
  for (auto& row : profiles) {
    ProfileFile p;
    // The name is moved into the document before the lookups, which all use it from there.
    p.profile.name = std::move(row.name);
    p.profile.priority = row.priority;
    p.match.expression = std::move(row.match_expression);
    // A section without rows keeps its default value. For service checks this is the other half of
    // save(), which writes no row for a default section.
    if (auto it = metrics.find(p.profile.name); it != metrics.end()) p.metrics.poll = std::move(it->second);
    if (auto it = traps.find(p.profile.name); it != traps.end()) p.traps.bindings = std::move(it->second);
    if (auto it = syslog.find(p.profile.name); it != syslog.end()) p.syslog.bindings = std::move(it->second);
    if (auto it = checks.find(p.profile.name); it != checks.end()) p.service_checks = std::move(it->second);
    if (auto it = alerts.find(p.profile.name); it != alerts.end()) p.alerts = std::move(it->second);
    // Computed last, once every section is in place; the version is derived on each read, and
    // save() does not store it.
    p.profile_version = profile_fingerprint(p);
    out.push_back(std::move(p));
  }
  // The queries have no ORDER BY, so the order is set here. Comparing in memory gives the same
  // byte order on every backend, whatever its collation.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProfileFile& a, const ProfileFile& b) { return a.profile.name < b.profile.name; });
  co_return out;
}

// Replaces the stored profile as a whole: children absent from the document disappear. Any version
// carried by the argument is ignored.
db::awaitable<void> SqlProfileStore::save(ProfileFile profile) {
  // A reference into the by-value parameter, which lives as long as the coroutine; the profile
  // must not be moved from while it is in use.
  const auto& name = profile.profile.name;
  auto tx = co_await db_.begin();
  const auto now = std::chrono::system_clock::now();

  // The profile row first: the children's foreign key needs it, and its row lock orders two
  // saves of one profile.
  ep::Record row;
  row.name = name;
  row.priority = profile.profile.priority;
  row.match_expression = profile.match.expression;
  row.created_at = now;
  row.updated_at = now;
  // created_at is left out, so saving an existing profile again keeps its first creation time and
  // refreshes only updated_at.
  static constexpr std::array<ep::Column, 3> kUpdated{ep::Column::priority, ep::Column::match_expression,
                                                      ep::Column::updated_at};
  co_await entities::upsert(tx, ep::ActiveRecord(std::move(row)), kUpdated);

  // Deleting before inserting spares a comparison of old and new metrics and removes renamed ones.
  // Readers see neither step until the commit. The sections below follow the same pattern.
  co_await entities::remove_where<em::Entity>(tx, em::Column::profile_name, db::Value(name));
  for (const auto& [metric, spec] : profile.metrics.poll)
    co_await entities::insert(tx, em::ActiveRecord(metric_row(name, metric, spec)));

  co_await entities::remove_where<et::Entity>(tx, et::Column::profile_name, db::Value(name));
  for (const auto& [binding, spec] : profile.traps.bindings)
    co_await entities::insert(tx, et::ActiveRecord(binding_row(name, binding, spec)));

  co_await entities::remove_where<es::Entity>(tx, es::Column::profile_name, db::Value(name));
  for (const auto& [binding, spec] : profile.syslog.bindings)
    co_await entities::insert(tx, es::ActiveRecord(binding_row(name, binding, spec)));

  co_await entities::remove_where<ec::Entity>(tx, ec::Column::profile_name, db::Value(name));
  // The old row is already deleted, so resetting the section to its default leaves no row at all.
  if (!profile.service_checks.is_default()) {
    ec::Record c;
    c.profile_name = name;
    c.checks = json::to_value(profile.service_checks.checks);
    if (profile.service_checks.schedule) c.schedule = json::to_value(*profile.service_checks.schedule);
    c.history_retention_secs = to_column(profile.service_checks.history_retention_secs);
    co_await entities::insert(tx, ec::ActiveRecord(std::move(c)));
  }

  // Alerts are a list, not a map, so they are inserted in document order.
  co_await entities::remove_where<ea::Entity>(tx, ea::Column::profile_name, db::Value(name));
  for (const auto& rule : profile.alerts) co_await entities::insert(tx, ea::ActiveRecord(alert_row(name, rule)));

  co_await tx.commit();
}

// Deletes by bound name in a single statement and names only the profile table. Child rows that
// still exist without their profile are ignored by list() and metric_flags(). A name that matches
// nothing is not reported, as the result is discarded.
db::awaitable<void> SqlProfileStore::remove(std::string name) {
  db::Statement s("DELETE FROM " + db_.dialect().quote(ep::Entity::kTable) + " WHERE " + db_.dialect().quote("name") +
                  " = ?");
  s.bind(std::move(name));
  co_await db_.execute(std::move(s));
}

}  // namespace corvantis::profiles
