/*
 * Probes one IPv4 address with the requested protocols, chooses a stored profile from what
 * answered and registers the device with it. The request is validated and the address vetted
 * before profiles are loaded and clients built; then the probes run one after another under a
 * limit on checks and a time budget. Every probe that ran leaves an entry in the result, and
 * `chosen` carries the best profile so far from the loop to the registration. Bad input, a refused
 * address and failures come back as their own kinds of outcome.
 */
#include "checks/service_discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
#include "core/durations.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "checks/service_checks.hpp"
#include "lifecycle/device_lifecycle.hpp"

namespace corvantis::checks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The final 0 names the single instance of a scalar object, which an SNMP GET has to include.
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";

// Matches exact lower-case words, so "HTTP" gives none. So does "snmp", which the run has to
// handle before it asks here.
std::optional<ServiceCheckProtocol> check_protocol(std::string_view word) {
  if (word == "tcp") return ServiceCheckProtocol::Tcp;
  if (word == "http") return ServiceCheckProtocol::Http;
  if (word == "https") return ServiceCheckProtocol::Https;
  if (word == "ssh") return ServiceCheckProtocol::Ssh;
  return std::nullopt;
}

// For checks that leave their port at 0. The default branch serves plain TCP as well as HTTP, so
// both fall back to 80.
std::uint16_t default_port(ServiceCheckProtocol p) {
  switch (p) {
    case ServiceCheckProtocol::Https: return 443;
    case ServiceCheckProtocol::Ssh: return 22;
    default: return 80;
  }
}

bool has_enabled_check(const profiles::ProfileFile& p) {
  return std::any_of(p.service_checks.checks.begin(), p.service_checks.checks.end(),
                     [](const auto& c) { return c.enabled; });
}

// A copy of what registration needs (name and version) together with the priority that later
// candidates are compared with.
struct Choice {
  std::string name;
  std::string version;
  std::int32_t priority = 0;
};

// One GET of sysObjectID; never throws: the value's arrival, or the client's message.
awaitable<std::optional<std::string>> snmp_probe_once(std::shared_ptr<snmp::SnmpClient> client, SnmpTarget target) {
  // The value itself is dropped: any answer to the GET counts as success, and no text returned
  // means success.
  auto got = co_await attempt([&] { return client->get(std::move(target), std::string(kSysObjectId)); });
  if (!got) co_return got.error().message();
  co_return std::nullopt;
}

// The SNMP probe, bounded as a whole by the probe timeout (the client's own retries included).
awaitable<ServiceProbeResult> snmp_probe(std::shared_ptr<snmp::SnmpClient> client, SnmpTarget target,
                                         std::chrono::milliseconds limit, std::string word) {
  const auto start = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator ends with the first side that finishes without an exception, then cancels the
  // other and waits for it. Neither side throws here, so an SNMP failure ends the race at once
  // with its own text instead of sitting out the timer. Index 0 is the SNMP side and index 1 the
  // timer.
  auto raced = co_await (snmp_probe_once(std::move(client), std::move(target)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  ServiceProbeResult r;
  r.protocol = std::move(word);
  if (raced.index() == 1) {
    r.error = std::string(checks::texts::kTimedOut);
  } else {
    r.error = std::move(std::get<0>(raced));
    // Has to follow the assignment of the error, from which it is derived.
    r.ok = !r.error;
  }
  r.latency_ms = elapsed_ms(start);
  co_return r;
}

// The request's own clients, or the failure to make them.
struct RequestClients {
  ServiceCheckerHandle checker;
  std::shared_ptr<snmp::SnmpClient> snmp;
};
std::expected<RequestClients, Error> request_clients(const ServiceDiscoveryDeps& deps,
                                                     const asio::any_io_executor& executor) {
  // Both factories run inside one try, so the caller gets two clients or an Error, never a
  // half-filled struct.
  try {
    RequestClients clients;
    clients.checker = deps.make_checker(executor);
    clients.snmp = deps.make_snmp();
    return clients;
  } catch (...) {
    return std::unexpected(current_exception_as_error());
  }
}

}  // namespace

// Reports the first rule broken, in the order address, protocols, timeout. Unknown protocol words
// pass: the run answers each with a failed entry of its own.
std::expected<std::string, std::string> validate_service_discovery_request(const ServiceDiscoveryRequest& request) {
  const auto parsed = config_store::parse_ipv4_strict(text::trim_white_space(request.ip));
  if (!parsed) return std::unexpected(std::string(texts::kInvalidIp));
  if (request.protocols.empty()) return std::unexpected(std::string(texts::kNoProtocols));
  // Counts entries, not distinct words: six times "tcp" is refused too.
  if (request.protocols.size() > 5) return std::unexpected(std::string(texts::kTooManyProtocols));
  if (request.timeout_ms == 0) return std::unexpected(std::string(texts::kZeroTimeout));
  // The address is written anew from its parsed value, so later steps never see the white space
  // the request may have had.
  return config_store::format_ipv4(*parsed);
}

// `deps` is only referenced and must stay alive until the coroutine ends; `request` is the
// coroutine's own copy, from which the credentials are moved out at registration.
awaitable<ServiceDiscoveryOutcome> run_service_discovery(const ServiceDiscoveryDeps& deps,
                                                         ServiceDiscoveryRequest request) {
  auto valid = validate_service_discovery_request(request);
  if (!valid) {
    ServiceDiscoveryInvalid invalid;
    invalid.message = std::move(valid.error());
    co_return invalid;
  }
  const std::string ip = std::move(*valid);
  // make_address_v4 throws on text that is no address, which cannot happen here as `ip` was
  // produced by format_ipv4.
  if (auto refusal = unprobeable_refusal("ip", boost::asio::ip::make_address_v4(ip))) {
    ServiceDiscoveryRefused refused;
    refused.message = std::move(*refusal);
    co_return refused;
  }

  auto listed = co_await attempt([&] { return deps.profiles->list(); });
  if (!listed) co_return std::move(listed.error());
  std::vector<profiles::ProfileFile> stored = std::move(*listed);
  const auto executor = co_await asio::this_coro::executor;
  auto clients = request_clients(deps, executor);
  if (!clients) co_return std::move(clients.error());
  ServiceCheckerHandle checker = std::move(clients->checker);
  std::shared_ptr<snmp::SnmpClient> snmp = std::move(clients->snmp);

  // The cap wins over the request: 10000 ms asked for under a cap of 5000 ms gives 5000.
  const auto probe_timeout = std::min(saturated_ms(request.timeout_ms), deps.limits.probe_cap);
  const auto start = Clock::now();
  // Asked only between probes. A probe already under way is not cut short, so a run can last
  // longer than the budget by the time of its last probe.
  auto budget_spent = [&] { return Clock::now() - start >= deps.limits.budget; };

  ServiceDiscoveryResult result;
  result.ip = ip;
  std::optional<Choice> chosen;
  std::size_t checks_run = 0;

  for (const auto& word : request.protocols) {
    // Words not reached in time get no entry at all, so the results may be fewer than the
    // protocols asked for.
    if (budget_spent()) break;
    if (word == "snmp") {
      SnmpTarget target;
      target.addr = ip;
      // The default serves this probe only; registration later passes on what the request held,
      // which may be nothing.
      target.auth = request.snmp_auth ? *request.snmp_auth : default_snmp_auth();
      target.port = request.snmp_port.value_or(161);
      // The client gets the whole limit as its timeout, so it is the timer in `snmp_probe` that
      // keeps retries from going beyond it.
      target.timeout_ms = static_cast<std::uint64_t>(probe_timeout.count());
      target.retries = 1;
      ServiceProbeResult probe = co_await snmp_probe(snmp, std::move(target), probe_timeout, word);
      // Read before the probe is moved into the results.
      const bool ok = probe.ok;
      result.results.push_back(std::move(probe));
      // An answer over SNMP says nothing about which check fits, so it only fills an empty choice
      // and never replaces one made by a successful check.
      if (ok && !chosen) {
        // The highest priority among profiles with an enabled check; ties by the smaller name.
        for (const auto& p : stored) {
          // With priorities 10 "b", 10 "a" and 5 "c" in this order, "b" is taken first, "a"
          // replaces it by its smaller name and "c" loses. No later check can displace the result,
          // as no profile with an enabled check has a higher priority.
          if (!has_enabled_check(p)) continue;
          if (!chosen || p.profile.priority > chosen->priority ||
              (p.profile.priority == chosen->priority && p.profile.name < chosen->name))
            chosen = Choice{p.profile.name, p.profile_version, p.profile.priority};
        }
      }
      continue;
    }
    const auto protocol = check_protocol(word);
    if (!protocol) {
      // An unknown word becomes a failed entry without a latency, and the run goes on with the
      // next word.
      ServiceProbeResult r;
      r.protocol = word;
      r.error = std::string(texts::kUnsupportedProtocol);
      result.results.push_back(std::move(r));
      continue;
    }
    // A break leaves only the loop over one profile's checks; this flag carries the stop out to
    // the loop over profiles.
    bool stop = false;
    for (const auto& p : stored) {
      for (const auto& check : p.service_checks.checks) {
        if (!check.enabled || check.protocol != *protocol) continue;
        // `checks_run` counts across all words, so once the maximum is reached later words run no
        // checks either. SNMP probes are not counted and still run while the budget lasts.
        if (checks_run >= deps.limits.max_checks || budget_spent()) {
          stop = true;
          break;
        }
        ServiceCheckRequest req;
        req.target = ip;  // never the check's own target: only the requested address is probed
        req.protocol = *protocol;
        req.port = check.port != 0 ? check.port : default_port(*protocol);
        req.path = check.path && !check.path->empty() ? *check.path : std::string("/");
        req.expected_status = check.expected_status;
        req.body_contains = check.body_contains;
        // A check's own timeout takes precedence over the request's, even when longer: 3000 ms in
        // the check, 1000 in the request and a cap of 5000 give 3000.
        req.timeout = check.timeout_ms ? std::min(saturated_ms(*check.timeout_ms), deps.limits.probe_cap) : probe_timeout;
        ++checks_run;
        const ServiceCheckOutcome outcome = co_await checker->check(req);
        ServiceProbeResult r;
        r.protocol = word;
        r.profile = p.profile.name;
        r.service = check.name;
        r.ok = outcome.ok;
        r.latency_ms = outcome.latency_ms;
        r.error = outcome.error;
        result.results.push_back(std::move(r));
        // Strictly greater, so among equal priorities the profile that answered first stays; names
        // do not break ties here as they do for SNMP. Checks go on after a success because a later
        // profile may rank higher.
        if (outcome.ok && (!chosen || p.profile.priority > chosen->priority))
          chosen = Choice{p.profile.name, p.profile_version, p.profile.priority};
      }
      if (stop) break;
    }
  }

  // Nothing suitable answered: the probe results are still returned, and no device is registered.
  if (!chosen) co_return result;

  // Not `attempt`: a missing key must be told apart from other failures by its type.
  std::optional<ServiceDiscoveryInvalid> refused;
  std::optional<Error> failure;
  try {
    // The chosen profile goes to the address's device, new or registered already; credentials
    // only to a new one.
    lifecycle::NewDevice device;
    device.ip = ip;
    // The last use of the credentials, so they can be moved; the loop above had to copy them,
    // since "snmp" may appear more than once.
    device.snmp_auth = std::move(request.snmp_auth);
    device.snmp_port = request.snmp_port;
    device.profile = lifecycle::ProfileChoice{chosen->name, chosen->version};
    device.profile_for_existing = true;
    const auto registered = co_await deps.lifecycle->register_device(std::move(device));
    result.device_id = registered.device_id;
    result.profile = chosen->name;
    result.created = registered.created;
  } catch (const secret::SecretBoxError& e) {
    // Credentials that need the key when none is configured: the operator's to fix, and
    // nothing was registered.
    if (e.secret_error().kind() == secret::SecretError::Kind::KeyRequired) {
      // Answered as invalid input with the exception's message, not as an Error like the other
      // failures.
      ServiceDiscoveryInvalid invalid;
      invalid.message = e.message();
      refused = std::move(invalid);
    } else {
      failure = e;
    }
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (refused) co_return std::move(*refused);
  // A failed registration replaces the whole answer, so the probe results collected above are not
  // returned with it.
  if (failure) co_return std::move(*failure);
  co_return result;
}

}  // namespace corvantis::checks
