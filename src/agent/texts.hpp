// The start-up's own texts: the context of each failing step and the log messages, kept in
// one place because operators and their tooling read them byte for byte (several carry an em
// dash, written here as its UTF-8 bytes).
#pragma once

#include <string_view>

namespace corvantis::agent::texts {

// Target of every start-up event.
inline constexpr std::string_view kTarget = "corvantis_agent";

// Contexts of the start-up steps that can fail.
inline constexpr std::string_view kLoadingConfig = "loading config.toml";
inline constexpr std::string_view kInitializingStores = "initializing stores";
inline constexpr std::string_view kReadingPollIntervals = "reading poll_intervals settings";
inline constexpr std::string_view kSeedingPollIntervals = "seeding poll_intervals settings from config.toml";
inline constexpr std::string_view kCheckingUsers = "checking whether any local user exists yet";
inline constexpr std::string_view kProvisioningAdmin = "provisioning the first-run administrator";
inline constexpr std::string_view kCreatingAdmin = "creating the first-run bootstrap admin user";
inline constexpr std::string_view kLoadingProfiles = "loading profiles";
inline constexpr std::string_view kHydratingAlerts = "loading active alerts for runtime-state hydration";
inline constexpr std::string_view kSealingCommunities = "sealing SNMP communities stored in clear";
inline constexpr std::string_view kCreatingPinger =
    "creating the ICMP pinger (unprivileged SOCK_DGRAM/IPPROTO_ICMP socket)";
inline constexpr std::string_view kCreatingServiceChecker = "creating the HTTP(S) client for service checks";
inline constexpr std::string_view kCreatingNotifier =
    "creating the HTTP client for webhook/Telegram notification delivery";

// Contexts inside store initialisation.
inline constexpr std::string_view kConnectingDatabases = "connecting to configured databases";

// Messages of the start-up sequence.
inline constexpr std::string_view kBothSwitchesOff =
    "server.enable_rest and server.enable_webui are both false \xE2\x80\x94 the HTTP server will start but respond "
    "to nothing (no REST API, no dashboard); there is no way to interact with this corvantis-agent process until "
    "at least one is re-enabled in config.toml and the process is restarted";
inline constexpr std::string_view kSeededPollIntervals =
    "seeded poll_intervals settings from config.toml (first run \xE2\x80\x94 nothing in the settings store yet)";
inline constexpr std::string_view kCreatedFirstAdmin =
    "created the provisioned first-run administrator; it must change its password before normal operation";
inline constexpr std::string_view kLoadedProfiles = "loaded profiles";
inline constexpr std::string_view kHydratedAlerts = "hydrated active alerts into runtime state";
// Fields `table` (devices, discovery_subnets) and `count`; logged only when some were sealed.
inline constexpr std::string_view kSealedCommunities = "sealed SNMP communities stored in clear by an earlier version";
// Fields `unopened` and `opened`: stored credentials whose sealed secrets the key did not open,
// and those it did.
inline constexpr std::string_view kSealingRefused =
    "the configured CORVANTIS_SECRET_KEY does not open the secrets already stored sealed \xE2\x80\x94 SNMP "
    "communities stored in clear are left as they are; start with the key those secrets were sealed with to seal "
    "them";

// Messages of store initialisation.
inline constexpr std::string_view kStorageConnected =
    "storage: connected via ConnectionRegistry (per-domain routing, see config.toml's [storage] section)";
inline constexpr std::string_view kSecretKeyConfigured =
    "CORVANTIS_SECRET_KEY configured \xE2\x80\x94 SNMPv3 credentials can be stored";
// Placeholder: the key's error text.
inline constexpr std::string_view kSecretKeyInvalid =
    "CORVANTIS_SECRET_KEY is set but invalid ({}) \xE2\x80\x94 SNMPv3/SSH credentials and other encrypted secrets "
    "will be rejected until this is fixed";
// Placeholders: database name, pool size, concurrency sum.
inline constexpr std::string_view kPoolTooSmall =
    "storage.databases[\"{}\"].pool_max_connections ({}) is smaller than the sum of concurrency.* ({}) \xE2\x80\x94 "
    "worker pools will silently block waiting for a free connection instead of hitting the throughput "
    "concurrency.* implies; raise pool_max_connections to at least the concurrency sum";

}  // namespace corvantis::agent::texts
