// One hash_password and one verify_password beside the bare libargon2 call
// with the same settings: the gap is what the PHC text and parsing cost.

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "harborvale/crypto/password.hpp"

namespace {

using namespace harborvale::crypto;

constexpr std::string_view kPassword = "correct horse battery staple";

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash_password(kPassword));
}

void BM_VerifyPassword(benchmark::State& state) {
  // Hashed once outside the loop, so each iteration times only verification against a fixed stored
  // text; value() throws if hashing failed.
  const auto stored = hash_password(kPassword).value();
  for (auto _ : state) benchmark::DoNotOptimize(verify_password(kPassword, stored));
}

void BM_RawArgon2id(benchmark::State& state) {
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  // A constant salt replaces the fresh random one hash_password draws, so this loop times only the
  // Argon2id computation.
  salt.fill(0x5A);
  std::array<std::uint8_t, kPasswordHashBytes> hash{};
  for (auto _ : state) {
    const int rc = argon2id_hash_raw(kPasswordTimeCost, kPasswordMemoryKib, kPasswordLanes, kPassword.data(),
                                     kPassword.size(), salt.data(), salt.size(), hash.data(), hash.size());
    benchmark::DoNotOptimize(rc);
    // Both the return code and the output buffer are marked as used, so the call cannot be
    // optimised away.
    benchmark::DoNotOptimize(hash);
  }
}

// All three report in milliseconds, so the wrapped and bare timings compare directly.
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
