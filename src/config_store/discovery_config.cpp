/*
 * Keeps discovery configurations in four tables (configurations, subnets, OIDs, labels) and the
 * secrets of their SNMP credentials sealed in a JSON column. list() puts the rows together and
 * opens the secrets, setting aside those it cannot open together with their place in the stored
 * list. without_secrets() blanks secrets in a copy, and keep_stored_secrets() fills blanks in an
 * incoming configuration from a stored one, so it has to run before save(), which replaces all
 * subnets. check_key() and seal_clear_communities() work on the stored JSON itself.
 */
#include "config_store/discovery_config.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "config_store/discovery_forms.hpp"
#include "db/erasure.hpp"
#include "entities/discovery_configs.hpp"
#include "entities/discovery_subnet_labels.hpp"
#include "entities/discovery_subnet_oids.hpp"
#include "entities/discovery_subnets.hpp"
#include "entities/row_store.hpp"
#include "json/sealed_credentials.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace corvantis::config_store {

namespace ent_configs = entities::discovery_configs;
namespace ent_subnets = entities::discovery_subnets;
namespace ent_oids = entities::discovery_subnet_oids;
namespace ent_labels = entities::discovery_subnet_labels;

// The reference points into `spec` and is valid only as long as it is. The function is noexcept,
// so a further alternative in the variant would end the program at std::get.
const std::string& oid_of(const DiscoveryOidSpec& spec) noexcept {
  if (const auto* plain = std::get_if<std::string>(&spec)) return *plain;
  return std::get<DiscoveryOidDetailed>(spec).oid;
}

namespace {

template <class T>
T from_stored(const json::Value& v) {
  // A value that does not read is thrown, so one unreadable column fails the whole listing instead
  // of silently dropping data.
  auto read = json::from_value<T>(v);
  if (!read) throw Error(read.error().to_string());
  return std::move(*read);
}

// The name of the owning configuration row, beside the subnet's columns.
constexpr std::string_view kOwnerColumn = "owner_config_name";

// A community, or an SNMPv3 credential with a passphrase: what the secret box must open.
bool has_secrets(const SnmpAuth& auth) {
  const auto* v3 = std::get_if<SnmpV3Credentials>(&auth);
  // A null `v3` means the credential is a community, which counts as a secret even when its text
  // is empty. An SNMPv3 credential with neither part has only a user name and nothing to open.
  return v3 == nullptr || v3->auth || v3->priv_;
}

// `columns` goes into the statement as it stands, so it must already be quoted for the dialect.
std::string select_all(const db::Dialect& d, std::string_view table, const std::string& columns) {
  return "SELECT " + columns + " FROM " + d.quote(table);
}

}  // namespace

// ---- list ------------------------------------------------------------------------------------

db::awaitable<std::vector<DiscoveryConfig>> SqlDiscoveryConfigStore::list() {
  // Four queries read everything, however many configurations there are. The rows are then joined
  // in memory from the bottom up: OIDs and labels by subnet_id, subnets by owner name, and last
  // the configurations.
  const auto d = db_.dialect();
  // Subnets are read in the order of their save (identifiers grow with each insert), so a
  // configuration's subnets and credentials come back in the order they were given.
  auto config_rows = co_await db_.query(select_all(d, ent_configs::Entity::kTable, ent_configs::select_list(d)));
  // Each subnet is paired with its configuration by the database's own comparison of names,
  // the one its foreign key and the save's delete use: on MySQL that comparison ignores case,
  // and a byte-wise pairing in memory would lose the subnets saved under another spelling.
  auto subnet_rows = co_await db_.query(
      "SELECT " + ent_subnets::select_list(d, "s") + ", " + d.quote("c") + "." + d.quote("name") + " AS " +
      d.quote(kOwnerColumn) + " FROM " + d.quote(ent_subnets::Entity::kTable) + " " + d.quote("s") + " INNER JOIN " +
      d.quote(ent_configs::Entity::kTable) + " " + d.quote("c") + " ON " + d.quote("c") + "." + d.quote("name") +
      " = " + d.quote("s") + "." + d.quote("discovery_config_name") + " ORDER BY " + d.quote("s") + "." +
      d.quote("subnet_id"));
  // OIDs and labels land in maps ordered by name; their row order does not matter.
  auto oid_rows = co_await db_.query(select_all(d, ent_oids::Entity::kTable, ent_oids::select_list(d)));
  auto label_rows = co_await db_.query(select_all(d, ent_labels::Entity::kTable, ent_labels::select_list(d)));

  std::unordered_map<std::int64_t, std::map<std::string, DiscoveryOidSpec>> oids;
  for (auto& row : ent_oids::read_rows(oid_rows)) {
    DiscoveryOidSpec spec;
    // The absence of `columns` is what tells a plain OID from a detailed one.
    if (!row.columns) {
      spec = std::move(row.oid);
    } else {
      // A stored JSON null is as unreadable here as any other non-object.
      auto columns = from_stored<std::map<std::string, std::string>>(*row.columns);
      spec = DiscoveryOidDetailed{std::move(row.oid), std::move(columns)};
    }
    oids[row.subnet_id].insert_or_assign(std::move(row.name), std::move(spec));
  }

  std::unordered_map<std::int64_t, std::map<std::string, std::string>> labels;
  for (auto& row : ent_labels::read_rows(label_rows))
    labels[row.subnet_id].insert_or_assign(std::move(row.name), std::move(row.value));

  std::unordered_map<std::string, std::vector<SubnetSpec>> subnets;
  auto subnet_records = ent_subnets::read_rows(subnet_rows);
  // Walked by index because the owner column is not part of the record and has to be taken from
  // the raw row. This needs read_rows to keep the row order.
  for (std::size_t i = 0; i < subnet_records.size(); ++i) {
    auto& row = subnet_records[i];
    // This is the configuration table's spelling of the name. A subnet saved under "Lab" whose
    // configuration is "lab" is filed under "lab", where the byte-wise lookup below finds it.
    const auto owner = subnet_rows[i].get<std::string>(kOwnerColumn);
    SubnetSpec s;
    s.ip = std::move(row.ip);
    s.mask = std::move(row.mask);
    s.port = static_cast<std::uint16_t>(row.port);
    // SQL NULL and a stored JSON null both mean that the subnet has no credentials.
    if (row.credentials && !row.credentials->is_null()) {
      auto stored = from_stored<std::vector<SnmpAuth>>(*row.credentials);
      // The raw elements are kept beside the typed ones because the check for a sealed community
      // needs the stored JSON. Both lists are indexed by `k`.
      const json::Array* elements = row.credentials->as_array();
      s.credentials.reserve(stored.size());
      for (std::size_t k = 0; k < stored.size(); ++k) {
        SnmpAuth& auth = stored[k];
        // Skipping the secret box here keeps a credential without secrets usable whatever the
        // state of the key.
        if (!has_secrets(auth)) {
          s.credentials.push_back(std::move(auth));
          continue;
        }
        const bool sealed_community =
            elements != nullptr && k < elements->size() && json::holds_sealed_community((*elements)[k]);
        auto opened = json::open_snmp_auth(auth, sealed_community, cipher_.get());
        if (!opened) {
          // The credential cannot be used as stored: handing it out without its secret would
          // weaken it, so discovery goes without it until an operator enters it again.
          if (const auto* v3 = std::get_if<SnmpV3Credentials>(&auth))
            CORVANTIS_LOG_WARN(kDiscoveryLogTarget,
                               "cannot open a stored SNMPv3 credential of a discovery subnet \xE2\x80\x94 "
                               "leaving it out",
                               field("config", row.discovery_config_name), field("ip", s.ip), field("mask", s.mask),
                               field("user", v3->user), field("error", opened.error().message()));
          else
            CORVANTIS_LOG_WARN(kDiscoveryLogTarget,
                               "cannot open a stored SNMP community of a discovery subnet \xE2\x80\x94 "
                               "leaving it out",
                               field("config", row.discovery_config_name), field("ip", s.ip), field("mask", s.mask),
                               field("version", as_str(std::get<SnmpCommunity>(auth).version)),
                               field("error", opened.error().message()));
          // `k` counts all stored credentials, opened or not, and in_stored_order() relies on it
          // to restore the sequence. The push comes after the logging because it moves `auth`
          // away.
          s.unopened.push_back(UnopenedCredential{k, std::move(auth), opened.error().message()});
          continue;
        }
        s.credentials.push_back(std::move(*opened));
      }
    }
    if (auto it = oids.find(row.subnet_id); it != oids.end()) s.oids = std::move(it->second);
    if (auto it = labels.find(row.subnet_id); it != labels.end()) s.labels = std::move(it->second);
    // Undoes the cast made in save(): the largest unsigned 64-bit timeout is stored as -1 and
    // becomes the same large number again here.
    if (row.snmp_timeout_ms) s.snmp_timeout_ms = static_cast<std::uint64_t>(*row.snmp_timeout_ms);
    if (row.snmp_retries) s.snmp_retries = static_cast<std::uint32_t>(*row.snmp_retries);
    s.create_dead_devices = row.create_dead_devices;
    subnets[owner].push_back(std::move(s));
  }

  std::vector<DiscoveryConfig> out;
  out.reserve(config_rows.size());
  for (auto& row : ent_configs::read_rows(config_rows)) {
    DiscoveryConfig c;
    c.schedule = from_stored<Schedule>(row.schedule);
    c.name = std::move(row.name);
    c.enabled = row.enabled;
    // A configuration without subnets finds no entry and keeps an empty list.
    if (auto it = subnets.find(c.name); it != subnets.end()) c.subnets = std::move(it->second);
    out.push_back(std::move(c));
  }
  // Byte order of names, whatever collation the database sorts text by.
  std::sort(out.begin(), out.end(), [](const DiscoveryConfig& a, const DiscoveryConfig& b) { return a.name < b.name; });
  co_return out;
}

// ---- save ------------------------------------------------------------------------------------

db::awaitable<void> SqlDiscoveryConfigStore::save(DiscoveryConfig config) {
  // The whole save is one transaction. An exception from sealing or from an insert leaves before
  // the commit, so the new state is never committed in part.
  auto tx = co_await db_.begin();
  const auto now = std::chrono::system_clock::now();

  ent_configs::Record row;
  row.name = config.name;
  row.enabled = config.enabled;
  row.schedule = json::to_value(config.schedule);
  row.created_at = now;
  row.updated_at = now;
  // `created_at` is left out on purpose: a new row gets both times, while an existing one keeps
  // its first creation time.
  static constexpr std::array<ent_configs::Column, 3> kUpdated{
      ent_configs::Column::enabled, ent_configs::Column::schedule, ent_configs::Column::updated_at};
  co_await entities::upsert(tx, ent_configs::ActiveRecord(std::move(row)), kUpdated);

  // The old subnets' OIDs and labels go with them through the cascading foreign keys.
  co_await entities::remove_where<ent_subnets::Entity>(tx, ent_subnets::Column::discovery_config_name,
                                                      db::Value(config.name));

  // Subnets are inserted anew in the order given, so their identifiers change with each save and
  // must not be kept elsewhere as lasting references. Only `credentials` is written; entries in
  // `unopened` are not.
  for (const auto& subnet : config.subnets) {
    json::Array sealed;
    sealed.reserve(subnet.credentials.size());
    for (const auto& auth : subnet.credentials) {
      auto s = json::sealed_snmp_auth(auth, cipher_.get());
      if (!s) throw DiscoverySecretError(std::move(s.error()));
      sealed.push_back(std::move(*s));
    }

    // The subnet_id is not set, which leaves the database to generate it. The OID and label rows
    // below need that key, so a missing one is an error.
    ent_subnets::ActiveRecord rec;
    rec.set(&ent_subnets::Record::discovery_config_name, config.name);
    rec.set(&ent_subnets::Record::ip, subnet.ip);
    rec.set(&ent_subnets::Record::mask, subnet.mask);
    rec.set(&ent_subnets::Record::port, static_cast<std::int32_t>(subnet.port));
    rec.set(&ent_subnets::Record::credentials, std::optional<json::Value>(json::Value(std::move(sealed))));
    // Unsigned overrides keep their bits in the signed columns.
    std::optional<std::int64_t> timeout;
    if (subnet.snmp_timeout_ms) timeout = static_cast<std::int64_t>(*subnet.snmp_timeout_ms);
    std::optional<std::int32_t> retries;
    if (subnet.snmp_retries) retries = static_cast<std::int32_t>(*subnet.snmp_retries);
    rec.set(&ent_subnets::Record::snmp_timeout_ms, timeout);
    rec.set(&ent_subnets::Record::snmp_retries, retries);
    rec.set(&ent_subnets::Record::create_dead_devices, subnet.create_dead_devices);
    auto id = co_await entities::insert(tx, std::move(rec));
    if (!id) throw Error("the database did not report the generated key of the insert");
    const std::int64_t subnet_id = *id;

    for (const auto& [name, spec] : subnet.oids) {
      ent_oids::Record oid;
      oid.subnet_id = subnet_id;
      oid.name = name;
      oid.oid = oid_of(spec);
      const auto* detailed = std::get_if<DiscoveryOidDetailed>(&spec);
      // A detailed spec without columns is stored just like a plain one, so list() returns it as
      // the plain string form.
      if (detailed != nullptr && detailed->columns) oid.columns = json::to_value(*detailed->columns);
      co_await entities::insert(tx, ent_oids::ActiveRecord(std::move(oid)));
    }
    for (const auto& [name, value] : subnet.labels) {
      ent_labels::Record label;
      label.subnet_id = subnet_id;
      label.name = name;
      label.value = value;
      co_await entities::insert(tx, ent_labels::ActiveRecord(std::move(label)));
    }
  }

  co_await tx.commit();
}

// ---- remove ----------------------------------------------------------------------------------

db::awaitable<void> SqlDiscoveryConfigStore::remove(std::string name) {
  // Only the configuration row is deleted by name here; this method does nothing itself about the
  // subnets that refer to it.
  entities::SqlRowStore<ent_configs::Entity> configs(db_);
  co_await configs.remove(std::move(name));
}

// ---- communities kept in clear by earlier versions ----------------------------------------------

db::awaitable<std::uint64_t> DiscoveryConfigStore::seal_clear_communities() { co_return 0; }

// The base versions do nothing and report an empty result, so a store that seals nothing need not
// override them.
db::awaitable<secret::KeyCheck> DiscoveryConfigStore::check_key() { co_return secret::KeyCheck{}; }

namespace {

// Shared by check_key() and seal_clear_communities(), so both look at the same set of rows.
std::string subnets_with_credentials(const db::Dialect& d) {
  return "SELECT " + ent_subnets::select_list(d) + " FROM " + d.quote(ent_subnets::Entity::kTable) + " WHERE " +
         d.quote("credentials") + " IS NOT NULL";
}

// What the key makes of the sealed secrets of one subnet's credentials.
secret::KeyCheck check_key_on(const ent_subnets::Record& row, const secret::Cipher& cipher) {
  secret::KeyCheck out;
  // Credentials that are absent or not a JSON array add nothing to the result.
  const json::Array* elements = row.credentials ? row.credentials->as_array() : nullptr;
  if (elements == nullptr) return out;
  for (const auto& element : *elements) out += json::check_key(element, cipher);
  return out;
}

}  // namespace

db::awaitable<secret::KeyCheck> SqlDiscoveryConfigStore::check_key() {
  secret::KeyCheck out;
  // Without a cipher there is nothing to test, so the empty result is returned without a query.
  if (!cipher_) co_return out;
  auto rows = co_await db_.query(subnets_with_credentials(db_.dialect()));
  for (const auto& row : ent_subnets::read_rows(rows)) out += check_key_on(row, *cipher_);
  co_return out;
}

db::awaitable<std::uint64_t> SqlDiscoveryConfigStore::seal_clear_communities() {
  if (!cipher_) co_return 0;
  auto tx = co_await db_.begin();
  const auto d = tx.dialect();
  auto rows = co_await tx.query(subnets_with_credentials(d));
  // Both are gathered over all rows before anything is written. A sealed secret in the last row
  // that the key cannot open must still prevent sealing in the first.
  secret::KeyCheck key;
  std::vector<std::pair<std::int64_t, json::Value>> sealing;
  for (auto& row : ent_subnets::read_rows(rows)) {
    key += check_key_on(row, *cipher_);
    json::Array* elements = row.credentials ? row.credentials->as_array() : nullptr;
    if (elements == nullptr) continue;
    bool changed = false;
    for (auto& element : *elements) {
      // Leaving sealed communities alone makes the method repeatable: a second run finds nothing
      // to change and returns 0.
      if (json::holds_sealed_community(element)) continue;
      auto read = json::from_value<SnmpAuth>(element);
      // A credential that does not read is left as it is, as listing leaves it.
      if (!read || !std::holds_alternative<SnmpCommunity>(*read)) continue;
      auto value = json::sealed_snmp_auth(*read, cipher_.get());
      if (!value) throw DiscoverySecretError(std::move(value.error()));
      // `elements` points into `row.credentials`, so this changes the array in place, and the move
      // below carries the change along with the untouched elements.
      element = std::move(*value);
      changed = true;
    }
    if (changed) sealing.emplace_back(row.subnet_id, std::move(*row.credentials));
  }
  // A key that leaves a sealed secret unopened is not theirs: nothing is sealed with it.
  if (sealing.empty() || !key.opens_all()) {
    co_await tx.rollback();
    co_return 0;
  }
  std::vector<db::Statement> updates;
  for (auto& [id, credentials] : sealing) {
    db::Statement update("UPDATE " + d.quote(ent_subnets::Entity::kTable) + " SET " + d.quote("credentials") +
                         " = ? WHERE " + d.quote("subnet_id") + " = ?");
    // The JSON text and the identifier are bound in the order of the two placeholders; only quoted
    // names are put into the statement text.
    update.bind(db::Json(json::write(credentials))).bind(id);
    updates.push_back(std::move(update));
  }
  // The clear texts replaced stay readable neither in freed space nor in the log.
  co_await db::commit_erasing(tx, db_, std::move(updates));
  // Counts subnets, not communities: a subnet with three newly sealed communities adds one.
  co_return sealing.size();
}

// ---- secrets in answers and saves ------------------------------------------------------------

void mask_secrets(SnmpAuth& auth) {
  if (auto* v3 = std::get_if<SnmpV3Credentials>(&auth)) {
    // Only the passphrase is emptied and the part itself stays, so the reader still sees that
    // authentication is set. keep_stored_secrets() takes such an empty passphrase as a request for
    // the stored one.
    if (v3->auth) v3->auth->passphrase.clear();
    if (v3->priv_) v3->priv_->passphrase.clear();
  } else if (auto* community = std::get_if<SnmpCommunity>(&auth)) {
    community->community.clear();
  }
}

// Works on its own copy, so a caller that passes an lvalue keeps the secrets. Unopened credentials
// are blanked too, since they still carry their stored texts.
DiscoveryConfig without_secrets(DiscoveryConfig config) {
  for (auto& subnet : config.subnets) {
    for (auto& auth : subnet.credentials) mask_secrets(auth);
    for (auto& unopened : subnet.unopened) mask_secrets(unopened.stored);
  }
  return config;
}

namespace {

// One stored credential of a subnet in its stored place: opened, or left sealed.
struct StoredCredential {
  // Both pointers lead into the SubnetSpec they were taken from, which must outlive this entry and
  // stay unchanged.
  const SnmpAuth* auth;
  const UnopenedCredential* unopened;  // set when the secret box could not open it
};

std::vector<StoredCredential> in_stored_order(const SubnetSpec& subnet) {
  std::vector<StoredCredential> out;
  out.reserve(subnet.credentials.size() + subnet.unopened.size());
  auto next = subnet.unopened.begin();
  for (const auto& auth : subnet.credentials) {
    // An unopened credential goes in once the output has reached its place. With A and D opened
    // and B and C unopened at places 1 and 2, A is pushed first, then B at size 1, C at size 2,
    // and D last. This needs `unopened` in ascending order of place, as list() fills it.
    for (; next != subnet.unopened.end() && next->place <= out.size(); ++next) out.push_back({&next->stored, &*next});
    out.push_back({&auth, nullptr});
  }
  // What remains was stored after the last opened credential, or none was opened at all.
  for (; next != subnet.unopened.end(); ++next) out.push_back({&next->stored, &*next});
  return out;
}

bool same_target(const SubnetSpec& a, const SubnetSpec& b) {
  // No normalising is done, and a changed port makes another target, whose blank secrets are not
  // filled from the old one.
  return a.ip == b.ip && a.mask == b.mask && a.port == b.port;
}

// The stored SNMPv3 credential of `user` on a subnet of the same target, with the part that
// `has_part` asks for, and the subnet holding it.
template <class HasPart>
std::optional<std::pair<StoredCredential, const SubnetSpec*>> stored_credential(const DiscoveryConfig& stored,
                                                                                const SubnetSpec& target,
                                                                                const std::string& user,
                                                                                HasPart&& has_part) {
  // The search goes on through later subnets of the same target, because an earlier entry of this
  // user may lack the part asked for. The first match counts even if it is unopened.
  for (const auto& subnet : stored.subnets) {
    if (!same_target(subnet, target)) continue;
    for (const auto& entry : in_stored_order(subnet)) {
      const auto* v3 = std::get_if<SnmpV3Credentials>(entry.auth);
      // The entry is copied out, and its pointers lead into `stored`, not into the temporary list,
      // so they stay valid after the return.
      if (v3 != nullptr && v3->user == user && has_part(*v3)) return std::pair{entry, &subnet};
    }
  }
  return std::nullopt;
}

// The `place`-th community credential of `version` on the first stored subnet of the same
// target, and that subnet.
std::optional<std::pair<StoredCredential, const SubnetSpec*>> stored_community(const DiscoveryConfig& stored,
                                                                               const SubnetSpec& target,
                                                                               SnmpVersion version, std::size_t place) {
  for (const auto& subnet : stored.subnets) {
    if (!same_target(subnet, target)) continue;
    std::size_t seen = 0;
    for (const auto& entry : in_stored_order(subnet)) {
      const auto* community = std::get_if<SnmpCommunity>(entry.auth);
      if (community == nullptr || community->version != version) continue;
      // Only communities of the same version are counted. With v2c "a", v1 "b" and v2c "c" stored,
      // place 1 of v2c is "c".
      if (seen++ == place) return std::pair{entry, &subnet};
    }
    // A place has meaning only within one list, so later subnets of the same target are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string unopened_refusal(const UnopenedCredential& unopened, const SubnetSpec& subnet) {
  return fmt::format(
      "the stored secret of credential {} of subnet {}/{} cannot be opened ({}); send the secret again to replace it",
      unopened.place + 1, subnet.ip, subnet.mask, unopened.error);
}

}  // namespace

std::optional<std::string> keep_stored_secrets(DiscoveryConfig& incoming, const DiscoveryConfig* stored) {
  // With nothing stored, or a configuration of another name, blank secrets stay blank and there is
  // no refusal.
  if (stored == nullptr || stored->name != incoming.name) return std::nullopt;
  // Fills `secret` from the stored credential found, unless that one cannot be opened.
  std::optional<std::string> refusal;
  const auto keep = [&](std::string& secret, const auto& found, const auto& stored_secret) {
    if (!found) return;
    const auto& [entry, subnet] = *found;
    // Only the first refusal is kept, but the loop goes on, so `incoming` may already be partly
    // filled when a message is returned.
    if (entry.unopened != nullptr) {
      if (!refusal) refusal = unopened_refusal(*entry.unopened, *subnet);
      return;
    }
    secret = stored_secret(*entry.auth);
  };
  for (auto& subnet : incoming.subnets) {
    std::map<SnmpVersion, std::size_t> communities_seen;
    for (auto& auth : subnet.credentials) {
      if (auto* community = std::get_if<SnmpCommunity>(&auth)) {
        // Counted before the check for blank text, so that communities sent in full take up a
        // place as well. Given v2c "new" followed by a blank v2c, the blank one has place 1 and
        // receives the second stored v2c community, not the first.
        const std::size_t place = communities_seen[community->version]++;
        if (!community->community.empty()) continue;
        keep(community->community, stored_community(*stored, subnet, community->version, place),
             [](const SnmpAuth& a) { return std::get<SnmpCommunity>(a).community; });
        continue;
      }
      auto* v3 = std::get_if<SnmpV3Credentials>(&auth);
      if (v3 == nullptr) continue;
      // The two passphrases are looked up separately and may come from different stored entries of
      // the same user. The has_value() condition in each search is what allows the matching lambda
      // to dereference the optional part.
      if (v3->auth && v3->auth->passphrase.empty())
        keep(v3->auth->passphrase,
             stored_credential(*stored, subnet, v3->user, [](const SnmpV3Credentials& c) { return c.auth.has_value(); }),
             [](const SnmpAuth& a) { return std::get<SnmpV3Credentials>(a).auth->passphrase; });
      if (v3->priv_ && v3->priv_->passphrase.empty())
        keep(v3->priv_->passphrase,
             stored_credential(*stored, subnet, v3->user, [](const SnmpV3Credentials& c) { return c.priv_.has_value(); }),
             [](const SnmpAuth& a) { return std::get<SnmpV3Credentials>(a).priv_->passphrase; });
    }
  }
  return refusal;
}

}  // namespace corvantis::config_store
