// SipHash-1-3: a keyed 64-bit hash for hash tables whose keys come from outside (client
// addresses, user names), so nobody can pick keys that all land in one bucket.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvantis {

using SipKey = std::array<std::uint64_t, 2>;

std::uint64_t siphash13(const SipKey& key, std::string_view data) noexcept;

namespace detail {
// Any round counts; the published SipHash-2-4 vectors check the construction through it.
std::uint64_t siphash(int c_rounds, int d_rounds, const SipKey& key, std::string_view data) noexcept;
}

// A key drawn once per process from the operating system's random source.
const SipKey& process_sip_key();

}  // namespace corvantis
