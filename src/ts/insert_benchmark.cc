// Time-series INSERT throughput: multi-row statements of 1,000 rows x 6 columns (500
// entities arriving together in time order), parsed and written through the engine's INSERT,
// from 1 and 8 sessions at once, in strict (group commit) and relaxed durability. rows/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "testing/sql/sql.h"
#include "ts/ts_testing.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

using testing::MemUsers;

using namespace vorn::sql;
using sql::Result;

// One benchmark iteration runs one statement, so the rate counters multiply iterations by this.
constexpr int kRows = 1000;
constexpr int kTexts = 64;  // distinct statements per session, each later in time

// One data root with database "app" and table "metrics", shared by all threads.
struct node {
  // Declared first so that it is destroyed last, after the manager and the database that live in
  // it.
  testing::TempDir root{"vorn_ts_insert_bench"};
  std::unique_ptr<dbm::Manager> mgr;
  std::shared_ptr<dbm::DB> db;
  MemUsers users;
  node() {
    engine::Options opts;
    opts.GroupCommit = std::chrono::milliseconds(50);
    mgr = std::move(*dbm::NewManager(root.path(), opts));
    (void)mgr->Create("app");
    db = *mgr->Open("app");
    // These four columns plus entity and ts make the six in the benchmark names. The statements
    // fill temp with decimals, so it keeps the default kind.
    std::vector<catalog::ChannelSpec> cols(4);
    cols[0].Name = "temp";
    cols[1].Name = "count", cols[1].Kind = record::KindI64, cols[1].Int = true;
    cols[2].Name = "status", cols[2].Kind = record::KindString;
    cols[3].Name = "ok", cols[3].Bool = true;
    (void)db->Cat().CreateTableSpec("metrics", catalog::TableSpec{}, cols);
    catalog::TableSpec sync;
    sync.Sync = true;
    // Added after "metrics" was created, so v_seq exists on the synced table alone. The statements
    // cannot name it, since INSERT refuses v_ columns, and so the same text fits both tables.
    cols.push_back(dbm::TsSeqChanSpec);
    (void)db->Cat().CreateTableSpec("metrics_sync", sync, cols);
    (void)users.Create("bench", "pw", UserRow{.DB = "app", .Owner = true});
  }
  void bind(Session& s) {
    s.User = "bench";
    s.Owner = true;
    s.Users = &users;
    s.Mgr = mgr.get();
    s.DB = db;
    ServeTimeSeries(s);
  }
  // The handle is let go before the manager closes.
  ~node() {
    db.reset();
    (void)mgr->Close();
  }
};

// A function-local static is built once, even when eight threads arrive together. It lives until
// the process ends, so rows written by one benchmark are still there for the next.
node& theNode() {
  static node n;
  return n;
}

// Session s's statements: 500 entities, two readings each per statement, in time order.
std::vector<std::string> makeTexts(std::string_view table, int session) {
  std::vector<std::string> out;
  for (int k = 0; k < kTexts; ++k) {
    std::string s = fmt::format("INSERT INTO {} (entity, ts, temp, count, status, ok) VALUES ", table);
    // A statement spans two readings one second apart, so the next one starts 2,000 ms later and
    // time never runs backwards within a pass over the texts.
    int64_t base = 1700000000000LL + int64_t(k) * 2000;
    for (int i = 0; i < kRows; ++i) {
      if (i) s += ", ";
      // Row i = 501 of session 0 is 's0-sensor-0001' at base + 1000 with 26.1, 3507, 'ok', TRUE.
      // The session number in the name keeps threads from writing to each other's entities.
      s += fmt::format("('s{}-sensor-{:04d}', {}, {}.{}, {}, 'ok', {})", session, i % 500,
                       base + (i / 500) * 1000, 20 + i % 15, i % 10, i * 7, i % 2 ? "TRUE" : "FALSE");
    }
    out.push_back(std::move(s));
  }
  return out;
}

void runInserts(benchmark::State& state, std::string_view table, bool relaxed) {
  node& n = theNode();
  // Durability belongs to the shared database, so one thread sets it. The library holds all
  // threads at the start of the timed loop, which puts the setting in force before the first
  // insert.
  if (state.thread_index() == 0) (void)n.db->SetDurability(relaxed);
  const std::vector<std::string> texts = makeTexts(table, state.thread_index());
  catalog::Table t = *n.db->Cat().TableByName(table);
  size_t k = 0;
  for (auto _ : state) {
    // Parsing is timed, building the texts is not. After 64 iterations the index wraps and the
    // same entities and timestamps are written again.
    auto st = Parse(texts[k++ % texts.size()]);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    auto r = tsInsert(*n.db, t, std::get<Insert>(*st), nullptr);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  // The library sums the counter over threads and divides by elapsed time: 8 threads with 100
  // iterations each count as 800,000 rows.
  state.counters["rows/s"] =
      benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// The same statements through a client session's entry point.
void runSession(benchmark::State& state, bool relaxed) {
  node& n = theNode();
  if (state.thread_index() == 0) (void)n.db->SetDurability(relaxed);
  // Numbering from 100 keeps these entities apart from those runInserts writes to the same table.
  const std::vector<std::string> texts = makeTexts("metrics", 100 + state.thread_index());
  Session s;
  n.bind(s);
  size_t k = 0;
  for (auto _ : state) {
    auto r = ExecSession(s, texts[k++ % texts.size()]);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_ExecSessionInsert1000x6_Relaxed(benchmark::State& state) { runSession(state, true); }
void BM_ExecSessionInsert1000x6_Strict(benchmark::State& state) { runSession(state, false); }
// Wall-clock time is used because CPU time would leave out what a thread spends waiting for its
// commit.
BENCHMARK(BM_ExecSessionInsert1000x6_Relaxed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExecSessionInsert1000x6_Strict)->Threads(1)->Threads(8)->UseRealTime();

void BM_TsInsert1000x6_Relaxed(benchmark::State& state) { runInserts(state, "metrics", true); }
void BM_TsInsert1000x6_Strict(benchmark::State& state) { runInserts(state, "metrics", false); }
// Compared with the relaxed run on "metrics", this shows what numbering the rows costs.
void BM_TsInsertSynced1000x6_Relaxed(benchmark::State& state) { runInserts(state, "metrics_sync", true); }
BENCHMARK(BM_TsInsert1000x6_Relaxed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TsInsert1000x6_Strict)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TsInsertSynced1000x6_Relaxed)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorn::ts
