// Statement throughput through the entry points: SHOW TABLES through ExecSession on many
// sessions at once, and rows streamed through ExecSessionStream into a sink that discards
// (fed by a synthetic scan standing in for a table engine's SELECT).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "testing/sql/sql.h"

namespace vorn::sql {
namespace {

using testing::DiscardSink;
using testing::MemUsers;

// One data root with database "app", a dozen tables and one user, shared by all threads.
struct node {
  std::string root;
  std::unique_ptr<dbm::Manager> mgr;
  MemUsers users;
  node() {
    char tmpl[] = "/tmp/sql_exec_bench_XXXXXX";
    root = mkdtemp(tmpl);
    mgr = std::move(*dbm::NewManager(root, engine::Options{}));
    (void)mgr->Create("app");
    (void)users.Create("bench", "pw", UserRow{.DB = "app", .Owner = true});
    Session s;
    bind(s);
    for (int i = 0; i < 12; i++) {
      (void)ExecSession(s, fmt::format("CREATE TABLE sensor_{} (temp DOUBLE, hum DOUBLE, site TEXT, ok BOOLEAN)", i));
    }
  }
  ~node() {
    (void)mgr->Close();
    std::filesystem::remove_all(root);
  }
  void bind(Session& s) {
    s.User = "bench";
    s.Owner = true;
    s.Users = &users;
    s.Mgr = mgr.get();
    s.DB = *mgr->Open("app");
  }
};

node& theNode() {
  static node n;
  return n;
}

void BM_ShowTables(benchmark::State& state) {
  Session s;
  theNode().bind(s);
  for (auto _ : state) {
    auto r = ExecSession(s, "SHOW TABLES");
    if (!r.has_value()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowTables)->Threads(1)->Threads(8)->UseRealTime();

// A scan that produces rows of an entity, a ts and two float channels, as a sweep would.
class syntheticScan : public tableEngine {
 public:
  std::vector<Row> Columns(const catalog::Table&) const override { return {}; }
  vorn::Result<Result> Delete(dbm::DB&, const catalog::Table&, const sql::Delete&, const execCtx&) const override {
    return Error::New("synthetic scan: SELECT only");
  }
  vorn::Result<Result> Insert(dbm::DB&, const catalog::Table&, const sql::Insert&, const execCtx&) const override {
    return Error::New("synthetic scan: SELECT only");
  }
  vorn::Result<Result> Update(dbm::DB&, const catalog::Table&, const sql::Update&, const execCtx&) const override {
    return Error::New("synthetic scan: SELECT only");
  }
  Error ValidateAddColumn(const ColDef&) const override { return {}; }
  Error ValidateSetMechanics() const override { return {}; }
  void Forget(dbm::DB&, uint32_t, bool) const override {}
  vorn::Result<Result> Select(dbm::DB&, const catalog::Table&, const sql::Select& st,
                              const execCtx& ctx) const override {
    Result res;
    res.Cols = {{"entity", OidText}, {"ts", OidInt8}, {"temp", OidFloat8}, {"hum", OidFloat8}};
    streamWriter* w = ctx.sink;
    RETURN_IF_ERROR(w->begin(res.Cols));
    w->page(st.Offset, st.Limit);
    Row r;
    const std::string entity = "device-0001";
    for (int64_t i = 0; i < rows; i++) {
      if ((i & 1023) == 0 && ctx.canceled()) return ErrCanceled;
      if (r.size() != 4) r.resize(4);
      r[0] = entity;  // assigns into the spare row's string when it has one
      r[1] = int64_t(1700000000000 + i * 1000);
      r[2] = 20.0 + double(i & 15);
      r[3] = 0.5;
      ASSIGN_OR_RETURN(bool more, w->row(r));
      if (!more) break;
    }
    res.Tag = fmt::format("SELECT {}", w->emitted());
    return res;
  }
  int64_t rows = 0;
};

void BM_StreamRows(benchmark::State& state) {
  static syntheticScan scan;
  static std::once_flag once;
  std::call_once(once, [] {
    Session s;
    theNode().bind(s);
    (void)ExecSession(s, "CREATE TABLE stream_src (temp DOUBLE, hum DOUBLE)");
  });
  scan.rows = state.range(0);
  EngineSet engines;
  engines.Serve("", &scan);
  Session s;
  theNode().bind(s);
  s.Engines = &engines;
  DiscardSink sink;
  for (auto _ : state) {
    auto r = ExecSessionStream(s, "SELECT * FROM stream_src", sink);
    if (!r.has_value()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(sink.rows);
}
BENCHMARK(BM_StreamRows)->Arg(1 << 20);

}  // namespace
}  // namespace vorn::sql
