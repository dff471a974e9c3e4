// Discovery configurations: named schedules of subnets to scan, with the SNMP credentials,
// enrichment OIDs and labels of each subnet, kept in four SQL tables. SNMPv3 passphrases and
// communities are sealed with the secret box at rest (json/sealed_credentials.hpp) and never
// leave through an answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/types.hpp"
#include "db/sql.hpp"

namespace corvantis::config_store {

// The detailed form of an enrichment OID: a table entry OID with named columns.
struct DiscoveryOidDetailed {
  std::string oid;
  // Column name to the column's OID text; none when the entry has no column map.
  std::optional<std::map<std::string, std::string>> columns;
  friend bool operator==(const DiscoveryOidDetailed&, const DiscoveryOidDetailed&) = default;
};

// One enrichment value to read from a new device: a plain OID text or the detailed form.
using DiscoveryOidSpec = std::variant<std::string, DiscoveryOidDetailed>;

// The OID text of either form.
const std::string& oid_of(const DiscoveryOidSpec& spec) noexcept;

// A stored credential whose secret cannot be opened (no key configured, another key, altered
// text). It is kept out of the subnet's `credentials`, so nothing tries it, and answers show it
// in its place marked as unreadable; a save that would keep its secret is refused, so the row
// stays sealed as stored until an operator sends the secret again or removes the credential.
struct UnopenedCredential {
  std::size_t place = 0;  // its index among the subnet's stored credentials
  SnmpAuth stored;        // as stored: user, version and protocols readable, secrets sealed
  std::string error;      // the secret box's message
  friend bool operator==(const UnopenedCredential&, const UnopenedCredential&) = default;
};

// One subnet to scan and how to talk to its devices.
struct SubnetSpec {
  std::string ip;
  std::string mask;
  std::uint16_t port = 161;
  std::vector<SnmpAuth> credentials;  // tried in this order
  // Filled by the store's list only, in the order of `place`; no body or JSON form carries it.
  std::vector<UnopenedCredential> unopened;
  std::map<std::string, DiscoveryOidSpec> oids;
  std::map<std::string, std::string> labels;
  std::optional<std::uint64_t> snmp_timeout_ms;
  std::optional<std::uint32_t> snmp_retries;
  bool create_dead_devices = false;
  friend bool operator==(const SubnetSpec&, const SubnetSpec&) = default;
};

struct DiscoveryConfig {
  std::string name;
  bool enabled = true;
  Schedule schedule = PeriodicSchedule{};
  std::vector<SubnetSpec> subnets;
  friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};

// A secret box failure while sealing credentials on save (KeyRequired without a key).
class DiscoverySecretError : public secret::SecretBoxError {
 public:
  using SecretBoxError::SecretBoxError;
};

// The log target of the store's warnings.
inline constexpr std::string_view kDiscoveryLogTarget = "corvantis_config_store::discovery_config";

// Every operation fails by throwing corvantis::Error with the unchanged message of the
// database, the JSON reader or the secret box; the store adds no context and logs only the
// credentials it has to leave out (see list).
class DiscoveryConfigStore {
 public:
  virtual ~DiscoveryConfigStore() = default;

  // Every configuration with its subnets, OIDs and labels, secrets in plain text;
  // configurations by name, subnets in the order they were saved. A credential whose secrets
  // cannot be opened (no key configured, another key, altered text) is left out of its
  // subnet's `credentials` with a warning, so one unusable secret never stops discovery of the
  // rest, and kept in `unopened` as stored.
  virtual db::awaitable<std::vector<DiscoveryConfig>> list() = 0;
  // The answer of `list`, shared and immutable: a caching store hands out its kept answer
  // without copying it.
  virtual db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> list_shared();
  // Replaces the stored configuration of that name whole, atomically: a failure leaves the
  // previous configuration as it was.
  virtual db::awaitable<void> save(DiscoveryConfig config) = 0;
  // Removes the configuration and, by cascade, its subnets, OIDs and labels; an unknown name
  // is no error.
  virtual db::awaitable<void> remove(std::string name) = 0;
  // Seals in place every community stored in clear (by a version that kept communities so)
  // and answers how many subnets changed; a community already sealed is left as it is, so a
  // second call changes nothing. Without a key nothing can be sealed: 0. Called once at
  // start-up. Nor with a key that leaves one of the secrets already sealed unopened
  // (check_key): that key is not theirs, and communities sealed with it would be lost once the
  // right one is back: 0, nothing changed. On SQLite the clear texts replaced leave nothing
  // behind in the file or its log. The default keeps none in clear: 0.
  virtual db::awaitable<std::uint64_t> seal_clear_communities();
  // Tries the key on every sealed secret of the subnets' credentials (sealed communities,
  // SNMPv3 pass phrases). Without a key, or by default: nothing tried.
  virtual db::awaitable<secret::KeyCheck> check_key();
};

using DiscoveryConfigStoreHandle = std::shared_ptr<DiscoveryConfigStore>;

class SqlDiscoveryConfigStore final : public DiscoveryConfigStore {
 public:
  // `cipher` is present when CORVANTIS_SECRET_KEY holds a usable key; without it no credential
  // with a secret (an SNMPv3 one, a community) can be saved or listed.
  SqlDiscoveryConfigStore(db::Database db, secret::CipherHandle cipher)
      : db_(std::move(db)), cipher_(std::move(cipher)) {}
  static std::shared_ptr<SqlDiscoveryConfigStore> create(db::Database db, secret::CipherHandle cipher) {
    return std::make_shared<SqlDiscoveryConfigStore>(std::move(db), std::move(cipher));
  }

  db::awaitable<std::vector<DiscoveryConfig>> list() override;
  db::awaitable<void> save(DiscoveryConfig config) override;
  db::awaitable<void> remove(std::string name) override;
  // One transaction over every subnet holding credentials.
  db::awaitable<std::uint64_t> seal_clear_communities() override;
  db::awaitable<secret::KeyCheck> check_key() override;

 private:
  db::Database db_;
  secret::CipherHandle cipher_;
};

// ---- secrets in answers and saves ---------------------------------------------------------

// The configuration as answers show it: every community text and every SNMPv3 passphrase
// written as "" (set); absent authentication or privacy parts stay null. A community is the
// password of SNMPv1/v2c, so it is a secret like a passphrase.
DiscoveryConfig without_secrets(DiscoveryConfig config);
// The same for one credential.
void mask_secrets(SnmpAuth& auth);

// Before a save: an empty community or SNMPv3 passphrase in `incoming` means "keep the stored
// one". It is filled from the stored configuration of the same name when the credential still
// talks to the same target: a stored subnet with the same ip, mask and port holding, for a
// passphrase, an SNMPv3 credential of the same user with that part (authentication or privacy)
// present, and for a community, a community credential of the same version at the same place
// among that subnet's community credentials of that version. Anything else leaves it empty, so
// a changed target needs the secret again. Stored credentials that cannot be opened count in
// their places: when the one to keep is such a credential, nothing can be kept, and the text of
// the refusal (409) is returned instead, so the save never replaces the sealed secret with
// nothing; none when every kept secret was filled.
std::optional<std::string> keep_stored_secrets(DiscoveryConfig& incoming, const DiscoveryConfig* stored);

}  // namespace corvantis::config_store
