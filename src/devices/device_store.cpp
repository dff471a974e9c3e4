/*
 * Reads and writes the device inventory over SQL: devices holds the devices,
 * device_metric_settings their per-metric overrides. Credentials pass through the sealing
 * functions before they are written, and device_from_row opens them again for the methods that
 * return devices. The DeviceStore bodies are defaults, several of them composed from other calls
 * of the store; the SqlDeviceStore versions do such work in fewer statements or in one
 * transaction. poll_generation rises when apply_profile changes a profile, so a device can be read
 * together with the profile state it belongs to. Work that follows a deletion, such as removing
 * metrics, runs after the device's row is gone.
 */
#include "core/random_uuid.hpp"
#include "devices/device_store.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"
#include "db/erasure.hpp"
#include "db/joined_writes.hpp"
#include "devices/sql_support.hpp"
#include "entities/device_metric_settings.hpp"
#include "json/sealed_credentials.hpp"
#include "json/value.hpp"
#include "logging/entry.hpp"

namespace corvantis::devices {

namespace ent = entities::devices;
using detail::chunks;
using detail::placeholders;

namespace {

TimePoint now() { return std::chrono::system_clock::now(); }

// The column list of a full device row is built once for each backend and kept in function
// statics, so the returned reference stays valid while the program runs. The argument only picks
// one of the three; SQLite takes the default branch.
const std::string& device_columns(const db::Dialect& d) {
  static const std::string pg = entities::select_list(db::Dialect(db::Backend::Postgres), ent::Entity::kColumns);
  static const std::string my = entities::select_list(db::Dialect(db::Backend::MySql), ent::Entity::kColumns);
  static const std::string lite = entities::select_list(db::Dialect(db::Backend::Sqlite), ent::Entity::kColumns);
  switch (d.backend()) {
    case db::Backend::Postgres: return pg;
    case db::Backend::MySql: return my;
    default: return lite;
  }
}

// Stored credential forms: the JSON value with sorted keys, secrets already sealed.
db::Json stored_form(const json::Value& v) { return db::Json(json::write(v)); }

// Turns the error of a failed sealing into an exception. It does not return, so callers may use
// the sealed value right after their check.
[[noreturn]] void throw_secret(const secret::SecretError& e) { throw secret::SecretBoxError(e); }

}  // namespace

// Rebuilds a Device from its stored row. A credential that does not parse, or does not open under
// the cipher, is left out instead of throwing, so the device is still listed. The row's
// poll_generation and profile_version have no place in Device; a caller that needs the generation
// takes it from the record.
Device device_from_row(const ent::Record& row, const secret::Cipher* cipher) {
  Device d;
  d.id = row.device_id;
  d.facts.ip = row.ip;
  d.profile = row.profile;
  d.discovered_at = row.discovered_at;
  d.ping_ok = row.ping_ok;
  d.ping_checked_at = row.ping_checked_at;
  d.ping_loss_pct = row.ping_loss_pct;
  d.snmp_ok = row.snmp_ok;
  d.snmp_checked_at = row.snmp_checked_at;
  d.ping_failing_since = row.ping_failing_since;
  d.enabled = row.enabled;
  if (row.snmp_auth) {
    if (auto read = json::from_value<SnmpAuth>(*row.snmp_auth)) {
      // Whether the community is sealed is read from the stored JSON and handed to open_snmp_auth
      // beside the parsed form.
      const bool sealed_community = json::holds_sealed_community(*row.snmp_auth);
      if (auto open = json::open_snmp_auth(std::move(*read), sealed_community, cipher)) {
        SnmpCredentials c;
        c.auth = std::move(*open);
        // Ports are written from a 16-bit value, so narrowing them back loses nothing for rows
        // this store wrote.
        c.port = static_cast<std::uint16_t>(row.snmp_port);
        d.snmp_credentials = std::move(c);
      }
    }
  }
  if (row.ssh_auth) {
    if (auto read = json::from_value<SshAuth>(*row.ssh_auth)) {
      if (auto open = secret::decrypt_ssh_auth(std::move(*read), cipher)) {
        SshCredentials c;
        // The user name, port and host key count only beside an ssh_auth that reads and opens. A
        // newly inserted row has '' and 22 in these columns but no ssh_auth, and so yields no
        // ssh_credentials.
        c.username = row.ssh_username;
        c.auth = std::move(*open);
        c.port = static_cast<std::uint16_t>(row.ssh_port);
        c.known_host_key = row.ssh_host_key_fingerprint;
        d.ssh_credentials = std::move(c);
      }
    }
  }
  return d;
}

// Registers an address alone, with no credentials, the standard SNMP port 161 and no profile. An
// address already stored comes back with its existing id and created false.
awaitable<Registration> SqlDeviceStore::register_ip(std::string ip) {
  std::optional<json::Value> no_credentials;
  std::optional<NewDeviceRow::Profile> no_profile;
  auto done = co_await insert_or_find(std::move(ip), std::move(no_credentials), 161, std::move(no_profile));
  co_return done.registration;
}

// Default creation in up to three steps on the store's own methods. Credentials and profile are
// applied only if this call created the row; an existing device keeps its own, and applied stays
// empty. The SqlDeviceStore version puts all of it into one INSERT.
awaitable<Creation> DeviceStore::create(NewDeviceRow row) {
  Creation out;
  out.registration = co_await register_ip(row.ip);
  if (!out.registration.created) co_return out;
  const Uuid id = out.registration.device_id;
  if (row.snmp_credentials) co_await set_snmp_credentials(id, std::move(*row.snmp_credentials));
  if (row.profile) out.applied = co_await apply_profile(id, std::move(row.profile->name), std::move(row.profile->version));
  co_return out;
}

awaitable<Creation> SqlDeviceStore::create(NewDeviceRow row) {
  // Sealed before any statement: a credential the store cannot keep leaves no row behind.
  std::optional<json::Value> sealed;
  // A device without credentials still gets a port in its row, the same 161 that register_ip
  // passes.
  std::uint16_t port = 161;
  if (row.snmp_credentials) {
    auto s = json::sealed_snmp_auth(row.snmp_credentials->auth, cipher_.get());
    if (!s) throw_secret(s.error());
    sealed = std::move(*s);
    port = row.snmp_credentials->port;
  }
  auto done = co_await insert_or_find(std::move(row.ip), std::move(sealed), port, std::move(row.profile));
  co_return done;
}

// Finds the device by its exact address, or inserts it. The auth and profile arguments are used by
// the insert alone: for an address already stored only updated_at changes. The auth must come in
// sealed, since it is written as it is given.
awaitable<Creation> SqlDeviceStore::insert_or_find(std::string ip, std::optional<json::Value> sealed_auth,
                                                   std::uint16_t snmp_port,
                                                   std::optional<NewDeviceRow::Profile> profile) {
  const auto d = db_.dialect();
  // exact_eq writes the condition and bind_exact binds the values it needs. Use them as a pair
  // with the same dialect, because the number of placeholders can differ: list binds its profile
  // twice on MySQL.
  db::Statement find("SELECT device_id FROM devices WHERE " + detail::exact_eq(d, "ip"));
  detail::bind_exact(find, d, ip);
  auto found = co_await db_.query_optional(std::move(find));
  if (found) {
    const Uuid id = found->get<Uuid>(std::size_t{0});
    db::Statement touch("UPDATE devices SET updated_at = ? WHERE device_id = ?");
    touch.bind(now()).bind(id);
    co_await db_.execute(std::move(touch));
    co_return Creation{Registration{id, false}, std::nullopt};
  }
  const Uuid id = random_uuid();
  const TimePoint t = now();
  // A profile stored with the row is the row's first: generation 1, as apply_profile makes it.
  const std::int64_t generation = profile ? 1 : 0;
  db::Statement insert(
      "INSERT INTO devices (device_id, ip, profile, profile_version, poll_generation, snmp_auth, snmp_port, "
      "ssh_auth, ssh_username, ssh_port, ssh_host_key_fingerprint, discovered_at, updated_at, ping_ok, "
      "ping_checked_at, ping_loss_pct, snmp_ok, snmp_checked_at, enabled, ping_failing_since, ip_sort_key) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', 22, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The binds must follow the column list in order. There are 21 columns but 19 placeholders,
  // because ssh_username and ssh_port are the literals '' and 22. A new column has to be added at
  // the same position in the list, the values and this chain.
  insert.bind(id).bind(ip);
  if (profile)
    insert.bind(profile->name).bind(profile->version);
  else
    insert.bind(db::Null{db::ValueKind::Text}).bind(db::Null{db::ValueKind::Text});
  insert.bind(generation);
  if (sealed_auth)
    insert.bind(stored_form(*sealed_auth));
  else
    insert.bind(db::Null{db::ValueKind::Json});
  // discovered_at and updated_at get the same time on a new row. The ping and SNMP results start
  // as NULL, which stands for not checked yet, and the device starts enabled.
  insert.bind(static_cast<std::int64_t>(snmp_port))
      .bind(db::Null{db::ValueKind::Json})
      .bind(db::Null{db::ValueKind::Text})
      .bind(t)
      .bind(t)
      .bind(db::Null{db::ValueKind::Bool})
      .bind(db::Null{db::ValueKind::Timestamp})
      .bind(db::Null{db::ValueKind::Float})
      .bind(db::Null{db::ValueKind::Bool})
      .bind(db::Null{db::ValueKind::Timestamp})
      .bind(true)
      .bind(db::Null{db::ValueKind::Timestamp})
      .bind(ip_sort_key(ip));
  // The exception is kept and dealt with after the handler, because C++ does not allow co_await
  // inside a catch block and the second lookup has to be awaited.
  std::exception_ptr insert_error;
  try {
    co_await db_.execute(std::move(insert));
  } catch (...) {
    insert_error = std::current_exception();
  }
  if (!insert_error) {
    Creation created{Registration{id, true}, std::nullopt};
    // A new row with a profile reports Changed with generation 1, the answer apply_profile gives
    // when it raises a stored 0. Without a profile, applied stays empty.
    if (profile) created.applied = ApplyProfileOutcome{ApplyProfileOutcome::Kind::Changed, generation};
    co_return created;
  }
  // A concurrent registration of the same address inserted first: take its row.
  db::Statement again("SELECT device_id FROM devices WHERE " + detail::exact_eq(d, "ip"));
  detail::bind_exact(again, d, ip);
  auto winner = co_await db_.query_optional(std::move(again));
  // With no row at the address, the insert failed for some other reason than a rival registration,
  // so the first error goes on to the caller.
  if (!winner) std::rethrow_exception(insert_error);
  co_return Creation{Registration{winner->get<Uuid>(std::size_t{0}), false}, std::nullopt};
}

// Default for stores that do not override it: no credential is rewritten. The default check_key
// likewise reports a KeyCheck to which nothing was added.
awaitable<std::uint64_t> DeviceStore::seal_clear_communities() { co_return 0; }

awaitable<secret::KeyCheck> DeviceStore::check_key() { co_return secret::KeyCheck{}; }

namespace {

// What the key makes of the sealed secrets of one device row.
secret::KeyCheck check_key_on(const ent::Record& row, const secret::Cipher& cipher) {
  // An ssh_auth that does not parse adds to neither count, as it tells nothing about the key; one
  // that parses adds one to opened or to unopened. The decrypted secret itself is dropped at once.
  secret::KeyCheck out;
  if (row.snmp_auth) out += json::check_key(*row.snmp_auth, cipher);
  if (row.ssh_auth) {
    if (auto read = json::from_value<SshAuth>(*row.ssh_auth)) {
      if (secret::decrypt_ssh_auth(std::move(*read), &cipher)) {
        ++out.opened;
      } else {
        ++out.unopened;
      }
    }
  }
  return out;
}

// Starts with a space and ends with the condition, so it can follow a column list and a locking
// clause can follow it.
const std::string kRowsWithCredentials = " FROM devices WHERE snmp_auth IS NOT NULL OR ssh_auth IS NOT NULL";

}  // namespace

// Sums the outcome over the rows that hold a credential, without locking or changing them. With no
// cipher there is no key to try, and the result has nothing counted.
awaitable<secret::KeyCheck> SqlDeviceStore::check_key() {
  secret::KeyCheck out;
  if (!cipher_) co_return out;
  db::Statement select("SELECT " + device_columns(db_.dialect()) + kRowsWithCredentials);
  auto rows = co_await db_.query(std::move(select));
  for (const auto& r : rows) out += check_key_on(ent::read_row(r), *cipher_);
  co_return out;
}

// Rewrites SNMP communities stored in clear text in their sealed form and returns how many were
// rewritten. The rows are read under a lock, so a credential set by someone else meanwhile cannot
// be overwritten with the older value read here.
awaitable<std::uint64_t> SqlDeviceStore::seal_clear_communities() {
  if (!cipher_) co_return 0;
  auto tx = co_await db_.begin();
  db::Statement select("SELECT " + device_columns(tx.dialect()) + kRowsWithCredentials +
                       detail::for_update(tx.dialect()));
  auto rows = co_await tx.query(std::move(select));
  secret::KeyCheck key;
  std::vector<std::pair<Uuid, json::Value>> sealing;
  for (const auto& r : rows) {
    const auto row = ent::read_row(r);
    // Comes before the skips below, so that sealed communities and SSH secrets count too, and the
    // key is judged by all the stored credentials rather than by the clear ones.
    key += check_key_on(row, *cipher_);
    if (!row.snmp_auth || json::holds_sealed_community(*row.snmp_auth)) continue;
    auto read = json::from_value<SnmpAuth>(*row.snmp_auth);
    // A credential that does not read is left for an operator to replace, as reads leave it out.
    if (!read || !std::holds_alternative<SnmpCommunity>(*read)) continue;
    auto value = json::sealed_snmp_auth(*read, cipher_.get());
    if (!value) throw_secret(value.error());
    sealing.emplace_back(row.device_id, std::move(*value));
  }
  // Sealing under a key that does not open the secrets already stored would leave the table split
  // between two keys. With three clear communities and one SSH secret that does not open, nothing
  // is written and the result is 0.
  if (sealing.empty() || !key.opens_all()) {
    co_await tx.rollback();
    co_return 0;
  }
  std::vector<db::Statement> updates;
  for (auto& [id, value] : sealing) {
    db::Statement update("UPDATE devices SET snmp_auth = ? WHERE device_id = ?");
    update.bind(stored_form(value)).bind(id);
    updates.push_back(std::move(update));
  }
  // The clear texts replaced stay readable neither in freed space nor in the log.
  co_await db::commit_erasing(tx, db_, std::move(updates));
  co_return sealing.size();
}

// Sets the profile and version and raises the generation by one, but only if either differs. From
// generation 4, a new version gives Changed with 5; the same profile and version again give
// Unchanged with 5. The row is locked between read and write, so two concurrent calls cannot both
// compute the same next generation.
awaitable<ApplyProfileOutcome> SqlDeviceStore::apply_profile(Uuid id, std::string profile, std::string version) {
  auto tx = co_await db_.begin();
  const auto d = tx.dialect();
  db::Statement select("SELECT profile, profile_version, poll_generation FROM devices WHERE device_id = ?" +
                       detail::for_update(d));
  select.bind(id);
  auto row = co_await tx.query_optional(std::move(select));
  if (!row) {
    // Nothing was written on this path; the commit just ends the transaction. The unchanged case
    // below does the same, which also releases its row lock.
    co_await tx.commit();
    co_return ApplyProfileOutcome{ApplyProfileOutcome::Kind::NotFound, 0};
  }
  const auto stored_profile = row->get<std::optional<std::string>>("profile");
  const auto stored_version = row->get<std::optional<std::string>>("profile_version");
  const auto generation = row->get<std::int64_t>("poll_generation");
  // Both columns must be set and equal. A NULL profile or version counts as different, so the
  // first profile of a device is always a change.
  if (stored_profile && *stored_profile == profile && stored_version && *stored_version == version) {
    co_await tx.commit();
    co_return ApplyProfileOutcome{ApplyProfileOutcome::Kind::Unchanged, generation};
  }
  const std::int64_t next = generation + 1;
  db::Statement update(
      "UPDATE devices SET profile = ?, profile_version = ?, poll_generation = ?, updated_at = ? WHERE device_id = ?");
  update.bind(std::move(profile)).bind(std::move(version)).bind(next).bind(now()).bind(id);
  co_await tx.execute(std::move(update));
  co_await tx.commit();
  co_return ApplyProfileOutcome{ApplyProfileOutcome::Kind::Changed, next};
}

// Gives nullopt for an unknown device, which is distinct from 0, the generation of a device
// inserted without a profile.
awaitable<std::optional<std::int64_t>> SqlDeviceStore::poll_generation(Uuid id) {
  db::Statement s("SELECT poll_generation FROM devices WHERE device_id = ?");
  s.bind(id);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  co_return row->get<std::int64_t>(std::size_t{0});
}

// Seals before the statement is built, so a sealing error leaves the stored credentials as they
// were. An unknown id matches no row and raises no error. The poll generation is left alone, as it
// follows the profile only.
awaitable<void> SqlDeviceStore::set_snmp_credentials(Uuid id, SnmpCredentials credentials) {
  auto sealed = json::sealed_snmp_auth(credentials.auth, cipher_.get());
  if (!sealed) throw_secret(sealed.error());
  db::Statement s("UPDATE devices SET snmp_auth = ?, snmp_port = ?, updated_at = ? WHERE device_id = ?");
  s.bind(stored_form(*sealed)).bind(static_cast<std::int64_t>(credentials.port)).bind(now()).bind(id);
  co_await db_.execute(std::move(s));
}

// Replaces the SSH columns as a whole, the host key fingerprint included. Credentials that carry
// no known_host_key therefore also drop a fingerprint pinned earlier, and pin_ssh_host_key can set
// a new one.
awaitable<void> SqlDeviceStore::set_ssh_credentials(Uuid id, SshCredentials credentials) {
  auto sealed = secret::encrypt_ssh_auth(std::move(credentials.auth), cipher_.get());
  if (!sealed) throw_secret(sealed.error());
  db::Statement s(
      "UPDATE devices SET ssh_auth = ?, ssh_username = ?, ssh_port = ?, ssh_host_key_fingerprint = ?, "
      "updated_at = ? WHERE device_id = ?");
  s.bind(stored_form(json::to_value(*sealed)))
      .bind(std::move(credentials.username))
      .bind(static_cast<std::int64_t>(credentials.port))
      .bind(credentials.known_host_key)
      .bind(now())
      .bind(id);
  co_await db_.execute(std::move(s));
}

// The IS NULL condition makes the first pin win without a read beforehand: of two concurrent
// calls, the later one matches no row and changes nothing. An existing fingerprint is replaced
// only through set_ssh_credentials.
awaitable<void> SqlDeviceStore::pin_ssh_host_key(Uuid id, std::string fingerprint) {
  db::Statement s(
      "UPDATE devices SET ssh_host_key_fingerprint = ? WHERE device_id = ? AND ssh_host_key_fingerprint IS NULL");
  s.bind(std::move(fingerprint)).bind(id);
  co_await db_.execute(std::move(s));
}

namespace {

// Builds the UPDATE for one ping and SNMP result. If pings fail at 10:00 and 10:05, the first sets
// ping_failing_since to 10:00 and the second keeps it; a success clears it to NULL. A stored
// ping_ok of NULL is not equal to false, so a first check that fails starts a run too. updated_at
// is not touched.
db::Statement reachability_update(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct, TimePoint t) {
  // One statement, so no transaction of its own: a failure keeps the start of the run it
  // continues (the stored state was a failure), else starts one now. MariaDB assigns left to
  // right, each assignment seeing those before it, so the run's start is assigned before
  // ping_ok changes.
  db::Statement update(std::string("UPDATE devices SET ping_failing_since = ") +
                       (ping_ok ? "NULL" : "CASE WHEN ping_ok = ? THEN ping_failing_since ELSE ? END") +
                       ", ping_ok = ?, ping_checked_at = ?, ping_loss_pct = ?, snmp_ok = ?, snmp_checked_at = ? "
                       "WHERE device_id = ?");
  // These two belong to the CASE, which is in the text only for a failed ping, and its
  // placeholders come first. A failure thus binds eight values and a success six.
  if (!ping_ok) update.bind(false).bind(t);
  update.bind(ping_ok).bind(t).bind(loss_pct).bind(snmp_ok).bind(t).bind(id);
  return update;
}

}  // namespace

// Default for a store that cannot share a transaction: it records the reachability alone. The
// false tells the caller that its own work has not been run.
awaitable<bool> DeviceStore::record_reachability_with(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct,
                                                      const db::Database&, db::Work) {
  co_await record_reachability(id, ping_ok, snmp_ok, loss_pct);
  co_return false;
}

awaitable<void> SqlDeviceStore::record_reachability(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct) {
  co_await db_.execute(reachability_update(id, ping_ok, snmp_ok, loss_pct, now()));
}

// Records the reachability and runs the caller's work in one transaction, so both are kept or
// neither is. Returns true if the work ran here, and false if only the reachability was written.
awaitable<bool> SqlDeviceStore::record_reachability_with(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct,
                                                         const db::Database& also_on, db::Work also) {
  // Another pool means another connection, which cannot take part in this transaction.
  if (!db_.same_pool(also_on)) {
    co_await record_reachability(id, ping_ok, snmp_ok, loss_pct);
    co_return false;
  }
  // Taken once outside the work, so a repeated run writes the same time. The other values are
  // captured by reference; they live in this coroutine's frame, which lasts until transact has
  // been awaited.
  const TimePoint t = now();
  // Built anew on each run: a unit of work may run more than once.
  db::Work work = [&, t](db::Executor& tx) -> db::awaitable<void> {
    co_await tx.execute(reachability_update(id, ping_ok, snmp_ok, loss_pct, t));
    co_await also(tx);
  };
  co_await db_.transact(std::move(work));
  co_return true;
}

// Default for a store that cannot join writes. Unlike the false of record_reachability_with,
// nullopt means that nothing was written, not even the reachability.
awaitable<std::optional<std::vector<std::uint64_t>>> DeviceStore::record_reachability_joined(
    Uuid, bool, bool, double, const db::Database&, std::vector<db::Statement>) {
  co_return std::nullopt;
}

// Sends the reachability update and the caller's statements together through run_joined. The
// result has one count for each of the caller's statements, in their order.
awaitable<std::optional<std::vector<std::uint64_t>>> SqlDeviceStore::record_reachability_joined(
    Uuid id, bool ping_ok, bool snmp_ok, double loss_pct, const db::Database& also_on,
    std::vector<db::Statement> also) {
  // Both checks come before any write, so after nullopt the caller can still do everything in
  // another way without recording the result twice.
  if (!db_.same_pool(also_on) || !db::joins_writes(db_.backend())) co_return std::nullopt;
  std::vector<db::Statement> writes;
  writes.reserve(also.size() + 1);
  writes.push_back(reachability_update(id, ping_ok, snmp_ok, loss_pct, now()));
  for (auto& write : also) writes.push_back(std::move(write));
  auto counts = co_await db::run_joined(db_, std::move(writes));
  // The first count belongs to the reachability update added here. Left in, it would shift the
  // caller's counts: with two statements passed, three counts come back and the last two are
  // returned.
  counts.erase(counts.begin());
  co_return counts;
}

// Deletes the enabled devices whose pings have been failing since the cutoff or earlier, and
// returns those really deleted with their addresses. Disabled devices are kept however long they
// have failed.
awaitable<std::vector<RemovedDevice>> SqlDeviceStore::delete_dead_devices(TimePoint cutoff) {
  // Shared by the select and the delete so that the two cannot drift apart. It has two
  // placeholders, bound as true and the cutoff in this order, after the ids where there are any.
  constexpr std::string_view kDead =
      "enabled = ? AND ping_failing_since IS NOT NULL AND ping_failing_since <= ?";
  std::vector<RemovedDevice> removed;
  {
    // Selected and deleted under one write transaction with the rows locked, so a device
    // whose ping succeeds meanwhile is either seen alive or waits until the deletion is over;
    // the deletion checks the condition again all the same, and only what it deleted is
    // cleaned up afterwards.
    auto tx = co_await db_.begin();
    db::Statement select("SELECT device_id, ip FROM devices WHERE " + std::string(kDead) +
                         detail::for_update(tx.dialect()));
    select.bind(true).bind(cutoff);
    auto rows = co_await tx.query(std::move(select));
    if (rows.empty()) {
      co_await tx.commit();
      co_return removed;
    }
    std::vector<Uuid> ids;
    for (const auto& r : rows) {
      // The address is kept now, since it can no longer be read from the table once the row is
      // deleted.
      removed.push_back(RemovedDevice{r.get<Uuid>("device_id"), r.get<std::string>("ip")});
      ids.push_back(removed.back().device_id);
    }
    std::uint64_t deleted = 0;
    for (auto part : chunks(ids, kInListChunk)) {
      db::Statement del("DELETE FROM devices WHERE device_id IN (" + placeholders(part.size()) + ") AND " +
                        std::string(kDead));
      for (const auto& id : part) del.bind(id);
      del.bind(true).bind(cutoff);
      auto result = co_await tx.execute(std::move(del));
      deleted += result.rows_affected;
    }
    // If five rows were selected and four deleted, the one still in the table is looked up and
    // taken out of the result. When the numbers agree, this extra read is skipped.
    if (deleted != ids.size()) {
      // Rows that no longer met the condition stayed; they are neither reported nor cleaned up.
      std::vector<Uuid> kept;
      for (auto part : chunks(ids, kInListChunk)) {
        db::Statement still("SELECT device_id FROM devices WHERE device_id IN (" + placeholders(part.size()) + ")");
        for (const auto& id : part) still.bind(id);
        auto rows_left = co_await tx.query(std::move(still));
        for (const auto& r : rows_left) kept.push_back(r.get<Uuid>(std::size_t{0}));
      }
      std::erase_if(removed, [&](const RemovedDevice& d) {
        return std::find(kept.begin(), kept.end(), d.device_id) != kept.end();
      });
    }
    co_await tx.commit();
  }
  // Runs after the commit, so the row locks are not held during the cleanup, and no metrics are
  // removed for a deletion that was rolled back.
  for (const auto& d : removed) co_await clean_up_after(d.device_id);
  co_return removed;
}

// Removes what other stores hold for a deleted device. The metric store is always called, while
// the alert and topology callbacks are optional and are skipped when empty.
awaitable<void> SqlDeviceStore::clean_up_after(Uuid id) {
  co_await metrics_->delete_device(id);
  if (delete_device_alerts_) co_await delete_device_alerts_(id);
  if (delete_device_topology_) co_await delete_device_topology_(id);
}

awaitable<void> SqlDeviceStore::set_enabled(Uuid id, bool enabled) {
  db::Statement s("UPDATE devices SET enabled = ?, updated_at = ? WHERE device_id = ?");
  s.bind(enabled).bind(now()).bind(id);
  co_await db_.execute(std::move(s));
}

// Has no WHERE clause on purpose: each device in the table is switched and gets the same
// updated_at.
awaitable<void> SqlDeviceStore::set_enabled_all(bool enabled) {
  db::Statement s("UPDATE devices SET enabled = ?, updated_at = ?");
  s.bind(enabled).bind(now());
  co_await db_.execute(std::move(s));
}

// Switches the given devices and adds up the affected rows over the chunks. The time is taken
// once, so the devices share one updated_at even when the list needs several statements. An empty
// list returns 0 without a query.
awaitable<std::uint64_t> SqlDeviceStore::set_enabled_many(std::vector<Uuid> ids, bool enabled) {
  std::uint64_t touched = 0;
  if (ids.empty()) co_return touched;
  const TimePoint t = now();
  for (auto part : chunks(ids, kInListChunk)) {
    db::Statement s("UPDATE devices SET enabled = ?, updated_at = ? WHERE device_id IN (" +
                    placeholders(part.size()) + ")");
    s.bind(enabled).bind(t);
    for (const auto& id : part) s.bind(id);
    auto r = co_await db_.execute(std::move(s));
    touched += r.rows_affected;
  }
  co_return touched;
}

// Returns only the overrides stored for the device, by metric name. A metric missing from the map
// has no override, which is not the same as being disabled.
awaitable<MetricSettings> SqlDeviceStore::metric_settings(Uuid id) {
  db::Statement s("SELECT device_id, name, enabled FROM device_metric_settings WHERE device_id = ?");
  s.bind(id);
  MetricSettings out;
  auto rows = co_await db_.query(std::move(s));
  for (auto& r : entities::read_rows<entities::device_metric_settings::Entity>(rows, ""))
    out.insert_or_assign(std::move(r.name), r.enabled);
  co_return out;
}

// Groups the overrides by device. A device without overrides has no entry in the outer map, so
// callers must look it up with find rather than expect each id to be there.
awaitable<std::map<Uuid, MetricSettings>> SqlDeviceStore::metric_settings_many(std::vector<Uuid> ids) {
  std::map<Uuid, MetricSettings> out;
  for (auto part : chunks(ids, kInListChunk)) {
    db::Statement s("SELECT device_id, name, enabled FROM device_metric_settings WHERE device_id IN (" +
                    placeholders(part.size()) + ")");
    for (const auto& id : part) s.bind(id);
    auto rows = co_await db_.query(std::move(s));
    for (auto& r : entities::read_rows<entities::device_metric_settings::Entity>(rows, ""))
      out[r.device_id].insert_or_assign(std::move(r.name), r.enabled);
  }
  co_return out;
}

// Inserts the override, or on an existing pair of device and name updates its enabled column. This
// relies on that pair being the unique key of the table.
awaitable<void> SqlDeviceStore::set_metric_enabled(Uuid id, std::string name, bool enabled) {
  const auto d = db_.dialect();
  constexpr std::string_view keys[] = {"device_id", "name"};
  constexpr std::string_view updates[] = {"enabled"};
  db::Statement s("INSERT INTO device_metric_settings (device_id, name, enabled) VALUES (?, ?, ?)" +
                  d.upsert_clause(keys, updates));
  s.bind(id).bind(std::move(name)).bind(enabled);
  auto r = co_await db_.execute(std::move(s));
  if (r.rows_affected == 0) throw Error("None of the records are inserted");
}

// Removes the override instead of storing a default, so the metric has no setting of its own
// afterwards. A name without an override is no error.
awaitable<void> SqlDeviceStore::clear_metric_setting(Uuid id, std::string name) {
  db::Statement s("DELETE FROM device_metric_settings WHERE device_id = ? AND name = ?");
  s.bind(id).bind(std::move(name));
  co_await db_.execute(std::move(s));
}

awaitable<void> SqlDeviceStore::delete_metric_settings(Uuid id, std::vector<std::string> names) {
  for (auto part : chunks(names, kInListChunk)) {
    db::Statement s("DELETE FROM device_metric_settings WHERE device_id = ? AND name IN (" +
                    placeholders(part.size()) + ")");
    s.bind(id);
    for (const auto& n : part) s.bind(n);
    co_await db_.execute(std::move(s));
  }
}

// Deletes the named overrides on all the given devices. Both lists are split, and each part of one
// meets each part of the other: two parts of ids and three of names make six statements, which
// together cover every pair.
awaitable<void> SqlDeviceStore::delete_metric_settings_many(std::vector<Uuid> ids, std::vector<std::string> names) {
  if (ids.empty() || names.empty()) co_return;
  for (auto id_part : chunks(ids, kInListChunk)) {
    for (auto name_part : chunks(names, kInListChunk)) {
      db::Statement s("DELETE FROM device_metric_settings WHERE device_id IN (" + placeholders(id_part.size()) +
                      ") AND name IN (" + placeholders(name_part.size()) + ")");
      for (const auto& id : id_part) s.bind(id);
      for (const auto& n : name_part) s.bind(n);
      co_await db_.execute(std::move(s));
    }
  }
}

// Deletes the device's overrides except those named in keep. With a, b and c stored and keep
// holding b, a and c go. An empty keep removes them all.
awaitable<void> SqlDeviceStore::prune_metric_settings(Uuid id, std::vector<std::string> keep) {
  db::Statement s("DELETE FROM device_metric_settings WHERE device_id = ?");
  s.bind(id);
  if (!keep.empty()) {
    // Kept names are compared in memory beyond one IN list's worth, so the statement stays
    // within the backends' parameter limits.
    if (keep.size() > kInListChunk) {
      // A long keep list cannot be split over several NOT IN statements, because each would delete
      // the names held by the others. The names to delete are worked out here instead, and those
      // can be split.
      auto stored = co_await metric_settings(id);
      std::vector<std::string> gone;
      for (auto& [name, enabled] : stored)
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) gone.push_back(name);
      co_await delete_metric_settings(id, std::move(gone));
      co_return;
    }
    s = db::Statement("DELETE FROM device_metric_settings WHERE device_id = ? AND name NOT IN (" +
                      placeholders(keep.size()) + ")");
    s.bind(id);
    for (auto& n : keep) s.bind(std::move(n));
  }
  co_await db_.execute(std::move(s));
}

// Deletes the row before the data that belongs to it. The cleanup runs even if there was no such
// row, so a repeated call can clear what an earlier one left behind.
awaitable<void> SqlDeviceStore::remove(Uuid id) {
  db::Statement s("DELETE FROM devices WHERE device_id = ?");
  s.bind(id);
  co_await db_.execute(std::move(s));
  co_await clean_up_after(id);
}

awaitable<std::optional<Device>> SqlDeviceStore::get(Uuid id) {
  db::Statement s("SELECT " + device_columns(db_.dialect()) + " FROM devices WHERE device_id = ?");
  s.bind(id);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  co_return device_from_row(ent::read_row(*row), cipher_.get());
}

awaitable<std::optional<Uuid>> SqlDeviceStore::get_by_ip(std::string ip) {
  const auto d = db_.dialect();
  db::Statement s("SELECT device_id FROM devices WHERE " + detail::exact_eq(d, "ip"));
  detail::bind_exact(s, d, ip);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  co_return row->get<Uuid>(std::size_t{0});
}

// Default in two reads. The device may be deleted between them, in which case the answer has the
// id but an empty device; the SQL version reads a single row and has no such gap.
awaitable<std::optional<DeviceAtAddress>> DeviceStore::get_at_address(std::string ip) {
  const auto id = co_await get_by_ip(std::move(ip));
  if (!id) co_return std::nullopt;
  auto device = co_await get(*id);
  co_return DeviceAtAddress{*id, std::move(device)};
}

// Default in two reads, with the generation first. If the profile changes in between, an old
// generation is paired with the newer device; the reverse order could pass off an old profile
// under the new generation.
awaitable<std::optional<PolledDevice>> DeviceStore::get_with_generation(Uuid id) {
  const auto generation = co_await poll_generation(id);
  if (!generation) co_return std::nullopt;
  auto device = co_await get(id);
  if (!device) co_return std::nullopt;
  co_return PolledDevice{*generation, std::move(*device)};
}

// Takes the generation and the device from the same row, so the two belong together even while
// apply_profile runs.
awaitable<std::optional<PolledDevice>> SqlDeviceStore::get_with_generation(Uuid id) {
  db::Statement s("SELECT " + device_columns(db_.dialect()) + " FROM devices WHERE device_id = ?");
  s.bind(id);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  auto record = ent::read_row(*row);
  const std::int64_t generation = record.poll_generation;
  co_return PolledDevice{generation, device_from_row(record, cipher_.get())};
}

// Default that adds the overrides in a read of their own, after the device and its generation.
awaitable<std::optional<DeviceForPoll>> DeviceStore::get_for_poll(Uuid id) {
  auto polled = co_await get_with_generation(id);
  if (!polled) co_return std::nullopt;
  auto settings = co_await metric_settings(id);
  co_return DeviceForPoll{polled->poll_generation, std::move(polled->device), std::move(settings)};
}

// Default that works with any metric store, as it uses only its current method. The metrics are
// not asked for when the device is missing.
awaitable<std::optional<DeviceAndMetrics>> DeviceStore::get_with_metrics(Uuid id, MetricStoreHandle metrics) {
  auto device = co_await get(id);
  if (!device) co_return std::nullopt;
  auto rows = co_await metrics->current(id);
  co_return DeviceAndMetrics{std::move(*device), std::move(rows)};
}

awaitable<std::optional<DeviceForPoll>> SqlDeviceStore::get_for_poll(Uuid id) {
  // The device's row once per override, or once with NULL overrides when it has none.
  const auto d = db_.dialect();
  // The override columns get names of their own because both tables have an enabled column, and
  // the device's is read from the same row under its plain name.
  db::Statement s("SELECT " + entities::select_list(d, ent::Entity::kColumns, "d") + ", s.name AS " +
                  d.quote("setting_name") + ", s.enabled AS " + d.quote("setting_enabled") +
                  " FROM devices d LEFT JOIN device_metric_settings s ON s.device_id = d.device_id "
                  "WHERE d.device_id = ?");
  s.bind(id);
  auto rows = co_await db_.query(std::move(s));
  if (rows.empty()) co_return std::nullopt;
  // The device's columns are the same in each joined row, so the first is enough and the secrets
  // are opened only once.
  auto record = ent::read_row(rows.front());
  DeviceForPoll out;
  out.poll_generation = record.poll_generation;
  out.device = device_from_row(record, cipher_.get());
  for (const auto& r : rows) {
    // NULL here is the single row that the left join yields for a device without overrides.
    // setting_enabled is NULL in that row as well, so it is read only once a name is found.
    auto name = r.get<std::optional<std::string>>("setting_name");
    if (name) out.metric_settings.insert_or_assign(std::move(*name), r.get<bool>("setting_enabled"));
  }
  co_return out;
}

// Reads a device and its current metrics in one statement if both stores use the same pool, and
// otherwise falls back to the separate reads of the default.
awaitable<std::optional<DeviceAndMetrics>> SqlDeviceStore::get_with_metrics(Uuid id, MetricStoreHandle metrics) {
  const auto* sql = dynamic_cast<const SqlMetricStore*>(metrics.get());
  // The cast gives null for a metric store of another kind. One on another pool may be a different
  // database, where this query would not find its table.
  if (!sql || !sql->database().same_pool(db_)) {
    auto apart = co_await DeviceStore::get_with_metrics(id, std::move(metrics));
    co_return apart;
  }
  // One statement, so one snapshot: the device's row first, then a row per metric. A join would
  // repeat every column of the device beside each metric, and each would be read and copied.
  const auto d = db_.dialect();
  const auto part = d.quote("part");
  // Both halves of a UNION need the same number of columns. A metric row therefore starts with a
  // NULL for each device column, just as the device row ends with NULLs for the metric columns.
  std::string device_nulls;
  for (std::size_t i = 0; i < ent::Entity::kColumns.size(); ++i) device_nulls += "NULL, ";
  db::Statement s("SELECT 0 AS " + part + ", " + entities::select_list(d, ent::Entity::kColumns, "d") + ", " +
                  metric_null_list(d, "metric_") + " FROM devices d WHERE d.device_id = ? UNION ALL SELECT 1, " +
                  device_nulls + metric_select_list(d, "m", "metric_") +
                  " FROM device_metrics m WHERE m.device_id = ?");
  // The id is bound twice, once for each half of the UNION. A device with three metrics gives four
  // rows: one with part 0 and three with part 1.
  s.bind(id).bind(id);
  auto rows = co_await db_.query(std::move(s));
  // The device's row is found by its mark, not its place: a compound answers in no set order.
  // Metric rows without their device (deleted meanwhile) count as no device.
  const auto device_row = std::ranges::find_if(rows, [](const db::Row& r) { return r.get<std::int64_t>("part") == 0; });
  if (device_row == rows.end()) co_return std::nullopt;
  // Moves the device's row to the front, so that the rows after it are exactly the metric rows and
  // can be passed on as one span without copying.
  if (device_row != rows.begin()) std::iter_swap(device_row, rows.begin());
  DeviceAndMetrics out;
  out.device = device_from_row(ent::read_row(rows.front()), cipher_.get());
  out.metrics = metric_views(std::span<const db::Row>(rows).subspan(1), "metric_");
  co_return out;
}

awaitable<std::optional<DeviceAtAddress>> SqlDeviceStore::get_at_address(std::string ip) {
  const auto d = db_.dialect();
  db::Statement s("SELECT " + device_columns(d) + " FROM devices WHERE " + detail::exact_eq(d, "ip"));
  detail::bind_exact(s, d, ip);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  auto device = device_from_row(ent::read_row(*row), cipher_.get());
  // The id is copied out first, because the device itself is moved into the answer.
  const Uuid id = device.id;
  co_return DeviceAtAddress{id, std::move(device)};
}

// The query sets no order, so callers must not rely on one; list is the method that sorts.
awaitable<std::vector<Device>> SqlDeviceStore::list_all() {
  auto rows = co_await db_.query("SELECT " + device_columns(db_.dialect()) + " FROM devices");
  std::vector<Device> out;
  out.reserve(rows.size());
  for (auto& r : entities::read_rows<ent::Entity>(rows, "")) out.push_back(device_from_row(r, cipher_.get()));
  co_return out;
}

// Returns one page of devices and the total that match the filters, regardless of the page size.
// The optional filters build up one WHERE text and one parameter list, which the count and the
// page both use.
awaitable<DevicePage> SqlDeviceStore::list(DeviceListQuery query) {
  std::string where;
  std::vector<db::Value> params;
  // Starts the clause with the first condition and joins later ones with AND. With no filter the
  // text stays empty and the whole table is listed. Parameters must be added in the same order as
  // the conditions.
  auto add = [&](std::string part) { where += where.empty() ? " WHERE " + part : " AND " + part; };
  if (query.profile && !query.profile->empty()) {
    add(detail::exact_eq(db_.dialect(), "profile"));
    params.emplace_back(*query.profile);
    // On MySQL this condition takes its value twice, as bind_exact would bind it; here the values
    // are collected by hand because two statements need them.
    if (db_.dialect().backend() == db::Backend::MySql) params.emplace_back(*query.profile);
  }
  if (query.search) {
    std::string needle(text::trim_white_space(*query.search));
    // A search of nothing but white space is treated as no search.
    if (!needle.empty()) {
      needle = logging::to_lower_unicode(needle);
      std::string pattern = "%" + needle + "%";
      // The parentheses keep the OR together when a profile condition comes before it, since AND
      // binds tighter. COALESCE lets a device without a profile compare as empty text.
      add("(LOWER(ip) LIKE ? OR LOWER(COALESCE(profile, '')) LIKE ?)");
      params.emplace_back(pattern);
      params.emplace_back(std::move(pattern));
    }
  }
  db::Statement count("SELECT COUNT(*) FROM devices" + where);
  // The values are copied here because the page query below still needs them; only that second use
  // may move them away.
  for (const auto& p : params) count.bind(p);
  auto total_row = co_await db_.query_one(std::move(count));
  DevicePage page;
  page.total = static_cast<std::uint64_t>(total_row.get<std::int64_t>(std::size_t{0}));

  const char* column = query.sort == DeviceSortField::Profile        ? "profile"
                       : query.sort == DeviceSortField::DiscoveredAt ? "discovered_at"
                                                                     : "ip_sort_key";
  // Devices with the same profile or time are ordered by device_id, which gives a total order;
  // without it, a device could appear on two pages or on none.
  db::Statement select("SELECT " + device_columns(db_.dialect()) + " FROM devices" + where + " ORDER BY " +
                       column + (query.descending ? " DESC" : " ASC") + ", device_id ASC LIMIT ? OFFSET ?");
  for (auto& p : params) select.bind(std::move(p));
  // Negative values become 0, since backends treat them differently: SQLite reads a negative LIMIT
  // as no limit, while PostgreSQL rejects it. A limit of 0 gives an empty page that still has its
  // total.
  select.bind(std::max<std::int64_t>(query.limit, 0)).bind(std::max<std::int64_t>(query.offset, 0));
  auto rows = co_await db_.query(std::move(select));
  page.devices.reserve(rows.size());
  for (auto& r : entities::read_rows<ent::Entity>(rows, "")) page.devices.push_back(device_from_row(r, cipher_.get()));
  co_return page;
}

// Compares the profile name exactly, unlike the search in list, which ignores case and matches
// parts of a name.
awaitable<std::vector<Uuid>> SqlDeviceStore::device_ids_with_profile(std::string profile) {
  const auto d = db_.dialect();
  db::Statement s("SELECT device_id FROM devices WHERE " + detail::exact_eq(d, "profile"));
  detail::bind_exact(s, d, profile);
  std::vector<Uuid> out;
  auto rows = co_await db_.query(std::move(s));
  for (const auto& r : rows) out.push_back(r.get<Uuid>(std::size_t{0}));
  co_return out;
}

// Reads the address column alone, so no credentials are loaded or opened. The order is not set.
awaitable<std::vector<std::string>> SqlDeviceStore::list_addresses() {
  auto rows = co_await db_.query("SELECT ip FROM devices");
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.get<std::string>(std::size_t{0}));
  co_return out;
}

}  // namespace corvantis::devices
