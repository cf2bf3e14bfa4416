// Password checks per second: each costs one PBKDF2-HMAC-SHA-256 of 4096 rounds by design,
// for a known user and for an unknown name (the decoy path must cost the same), on one
// thread and on several at once (the hash runs outside the store's lock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/auth.h"

namespace vorn::auth {
namespace {

std::shared_ptr<Store> benchStore() {
  static std::shared_ptr<Store> store = [] {
    char tmpl[] = "/tmp/auth_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) abort();
    auto s = LoadStore(std::string(tmpl) + "/users.json");
    if (!s.has_value()) abort();
    for (int i = 0; i < 100; i++) {
      User t;
      t.DB = "db" + std::to_string(i);
      if (!(*s)->Create("user_" + std::to_string(i), "password " + std::to_string(i), t).ok()) abort();
    }
    return *s;
  }();
  return store;
}

void BM_VerifyPasswordKnown(benchmark::State& state) {
  auto s = benchStore();
  int i = 0;
  for (auto _ : state) {
    int n = i++ % 100;
    auto r = s->VerifyPassword("user_" + std::to_string(n), "password " + std::to_string(n));
    if (!r.has_value()) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPasswordKnown)->UseRealTime()->ThreadRange(1, 8);

void BM_VerifyPasswordUnknown(benchmark::State& state) {
  auto s = benchStore();
  for (auto _ : state) {
    auto r = s->VerifyPassword("nobody", "guess");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPasswordUnknown)->UseRealTime();

void BM_VerifyPasswordWrong(benchmark::State& state) {
  auto s = benchStore();
  for (auto _ : state) {
    auto r = s->VerifyPassword("user_7", "guess");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPasswordWrong)->UseRealTime();

}  // namespace
}  // namespace vorn::auth
