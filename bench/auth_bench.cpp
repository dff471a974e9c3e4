// Password checks: ours (PHC parsed by us, Argon2 through libargon2's context call) against
// libargon2's own encoded verify on the same hash. The goal is parity: the parsing and the
// constant-time compare must cost nothing next to the 19 MiB computation.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <string>

#include "auth/password.hpp"

namespace {

const std::string& stored() {
  static const std::string hash = corvantis::auth::hash_password("bench-password-1");
  return hash;
}

void BM_VerifyOurs(benchmark::State& state) {
  const std::string& h = stored();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::auth::verify_password("bench-password-1", h));
}
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMillisecond);

void BM_VerifyLibargon2(benchmark::State& state) {
  const std::string& h = stored();
  const std::string password = "bench-password-1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(argon2id_verify(h.c_str(), password.data(), password.size()) == ARGON2_OK);
  }
}
BENCHMARK(BM_VerifyLibargon2)->Unit(benchmark::kMillisecond);

void BM_Hash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::auth::hash_password("bench-password-1"));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

}  // namespace
