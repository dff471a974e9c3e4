/*
 * Builds the CQL for a keyspace and two groups of tables and runs it over a session. Each group is
 * built on first use and kept for the life of the program. An ensure call creates the keyspace,
 * switches to it and then sends the group in list order, because the table names carry no keyspace
 * and later statements alter or index tables created earlier. Each statement says IF NOT EXISTS,
 * so a run that stopped halfway can simply be repeated. A failure ends the run and gains a context
 * naming the domain.
 */
#include "cql/schema.hpp"

#include <fmt/format.h>

#include "core/attempt.hpp"
#include "core/error.hpp"

namespace corvantis::cql {

namespace {

// Column lines are indented by 20 blanks and the closing parenthesis by 16, so the statements
// read well in the server's logs; the servers ignore the layout.
std::string table(std::string_view opening, const std::vector<std::string_view>& lines,
                  std::string_view with = {}) {
  // The opening text brings its own "(", while the matching ")" is added here. The with text must
  // include the WITH keyword.
  std::string out(opening);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += '\n';
    out.append(20, ' ');
    out += lines[i];
    // CQL rejects a comma after the last entry, so only the lines before it get one.
    if (i + 1 < lines.size()) out += ',';
  }
  out += '\n';
  out.append(16, ' ');
  out += ')';
  if (!with.empty()) {
    out += ' ';
    out += with;
  }
  return out;
}

// device_metrics keys a row by device and name, so a new write replaces the old value. The history
// table adds first_observed_at to the key, which keeps one row per observation start, newest first
// within a name. The index on name serves queries that do not give the device_id partition.
std::vector<std::string> build_metric_statements() {
  return {
      table("CREATE TABLE IF NOT EXISTS device_metrics (",
            {"device_id uuid", "name text", "value text", "error text", "polled_at timestamp",
             "last_attempt_at timestamp", "PRIMARY KEY (device_id, name)"}),
      table("CREATE TABLE IF NOT EXISTS device_metric_history (",
            {"device_id uuid", "name text", "first_observed_at timestamp",
             "last_observed_at timestamp", "value text", "error text",
             "PRIMARY KEY (device_id, name, first_observed_at)"},
            "WITH CLUSTERING ORDER BY (name ASC, first_observed_at DESC)"),
      "CREATE INDEX IF NOT EXISTS ON device_metric_history (name)",
  };
}

std::vector<std::string> build_alert_statements() {
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the ALTER statements are what
  // bring newer columns to it. On a fresh table the ones for flapping and suppression_reason
  // change nothing, while the repeat and escalation columns come from ALTER alone. A column added
  // later needs its own ALTER here.
  std::vector<std::string> out{
      table("CREATE TABLE IF NOT EXISTS alerts (",
            {"id uuid PRIMARY KEY", "device_id uuid", "device_ip text", "name text",
             "row_key text", "level text", "message text", "state text", "facts text",
             "first_seen timestamp", "last_seen timestamp", "cleared_at timestamp",
             "closed_by text", "auto_clear_reason text", "flapping boolean",
             "suppression_reason text", "suppressed_by_alert_id uuid",
             "reopened_from_alert_id uuid"}),
      "ALTER TABLE alerts ADD IF NOT EXISTS flapping boolean",
      "ALTER TABLE alerts ADD IF NOT EXISTS suppression_reason text",
      // The repeat and escalation state of an alert, so a repeat is counted across evaluations.
      "ALTER TABLE alerts ADD IF NOT EXISTS repeat_count int",
      "ALTER TABLE alerts ADD IF NOT EXISTS escalation_level int",
      "ALTER TABLE alerts ADD IF NOT EXISTS repeated_at timestamp",
      "ALTER TABLE alerts ADD IF NOT EXISTS escalation_reason text",
  };
  // Indexes the non-key columns that alerts are filtered by, since the table's key is the id
  // alone. IF NOT EXISTS goes by the index name, so these names should stay stable.
  constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
      {"alerts_device_id_idx", "device_id"},
      {"alerts_level_idx", "level"},
      {"alerts_state_idx", "state"},
      {"alerts_cleared_at_idx", "cleared_at"},
  };
  for (const auto& [name, column] : kIndexes) {
    out.push_back(
        fmt::format("CREATE CUSTOM INDEX IF NOT EXISTS {} ON alerts ({}) USING 'sai'", name, column));
  }
  // The id closes the key so that two comments on one alert in the same millisecond stay separate
  // rows instead of overwriting each other.
  out.push_back(table("CREATE TABLE IF NOT EXISTS alert_comments (",
                      {"alert_id uuid", "created_at timestamp", "id uuid", "author text",
                       "text text", "PRIMARY KEY (alert_id, created_at, id)"},
                      "WITH CLUSTERING ORDER BY (created_at ASC, id ASC)"));
  out.push_back(table("CREATE TABLE IF NOT EXISTS alert_operator_states (",
                      {"alert_id uuid PRIMARY KEY", "acknowledged_by text",
                       "acknowledged_at timestamp", "snoozed_until timestamp", "snoozed_by text"}));
  out.push_back(table("CREATE TABLE IF NOT EXISTS alert_comment_attachments (",
                      {"comment_id uuid", "id uuid", "filename text", "content_type text",
                       "size bigint", "data blob", "PRIMARY KEY (comment_id, id)"}));
  return out;
}

// The statements are held by reference across each suspension, so the list must outlive the
// coroutine; the static lists below do.
boost::asio::awaitable<void> run_schema(Session& session, std::string keyspace,
                                        const std::vector<std::string>& statements) {
  co_await session.query(keyspace_statement(keyspace), {}, QueryOptions{});
  // Must come before the loop, as the table statements use unqualified names.
  co_await session.use_keyspace(keyspace);
  for (const auto& statement : statements) {
    co_await session.query(statement, {}, QueryOptions{});
  }
}

boost::asio::awaitable<void> run_with_context(Session& session, std::string keyspace,
                                              const std::vector<std::string>& statements,
                                              std::string_view context) {
  // The failure is caught as a value so that the context can be added before it is thrown on.
  auto ran = co_await corvantis::attempt(run_schema(session, std::move(keyspace), statements));
  if (!ran) throw std::move(ran.error()).context(std::string(context));
}

}  // namespace

std::string keyspace_statement(std::string_view keyspace) {
  validate_keyspace_name(keyspace);
  // Doubled braces are fmt's escape for literal ones, so the server receives {'class': ...}. The
  // name is spliced into the text because CQL cannot bind an identifier, hence the validation
  // first. An existing keyspace keeps its own replication settings.
  return fmt::format(
      "CREATE KEYSPACE IF NOT EXISTS {} WITH replication = {{'class': 'SimpleStrategy', "
      "'replication_factor': 1}}",
      keyspace);
}

const std::vector<std::string>& metric_schema_statements() {
  // A function-local static is initialised once even when threads race for it, and the returned
  // reference stays valid while a coroutine is suspended.
  static const std::vector<std::string> statements = build_metric_statements();
  return statements;
}

const std::vector<std::string>& alert_schema_statements() {
  static const std::vector<std::string> statements = build_alert_statements();
  return statements;
}

boost::asio::awaitable<void> ensure_metric_schema(Session& session, std::string keyspace) {
  co_await run_with_context(session, std::move(keyspace), metric_schema_statements(),
                            "ensuring Cassandra schema for the device_metrics domain");
}

boost::asio::awaitable<void> ensure_alert_schema(Session& session, std::string keyspace) {
  co_await run_with_context(session, std::move(keyspace), alert_schema_statements(),
                            "ensuring Cassandra schema for the alerts domain");
}

}  // namespace corvantis::cql
