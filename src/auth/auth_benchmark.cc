// Password checks per second: each costs one PBKDF2-HMAC-SHA-256 of 4096 rounds by design,
// for a known user and for an unknown name (the decoy path must cost the same), on one
// thread and on several at once (the hash runs outside the store's lock); and the server's
// side of a SCRAM exchange.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"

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

// The server's side of one SCRAM exchange (both messages), with the client's proof made from
// a salted password computed once: the server itself never runs PBKDF2.
void BM_ScramServerExchange(benchmark::State& state) {
  std::string salt = "0123456789abcdef";
  User user = detail::verifierFor("pw", salt, kIterations);
  std::string salted = detail::saltedPassword("pw", salt, kIterations);
  std::string clientKey = detail::hmacSHA256(salted, "Client Key");
  std::string storedKey = detail::sha256(clientKey);
  for (auto _ : state) {
    auto s = NewScramServer(user, "n,,n=,r=clientnonce0123456789");
    std::string combined = detail::parseAttrs(s->ServerFirst())->at('r');
    std::string withoutProof = "c=biws,r=" + combined;
    std::string sig = detail::hmacSHA256(storedKey, "n=,r=clientnonce0123456789," + s->ServerFirst() + "," + withoutProof);
    for (size_t i = 0; i < sig.size(); i++) sig[i] = char(sig[i] ^ clientKey[i]);
    auto fin = s->Finish(withoutProof + ",p=" + Base64Encode(sig));
    if (!fin.has_value()) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScramServerExchange);

}  // namespace
}  // namespace vorn::auth
