// Wire-encoding and line-parsing rates: DataRow encoding of a four-column time-series row
// (entity text, int64 ts, two floats) row by row as the stream writer does and from a streamed
// sweep's column batches, line-protocol parsing of four-field lines over many entities, and the
// statement splitting of a 64 MiB simple query (one word repeated, as a hostile client sends it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "server/ilp_parse.h"
#include "server/pg_query.h"
#include "server/pg_stream.h"
#include "server/pg_wire.h"

namespace vorn::server {
namespace {

class NullStream final : public Stream {
 public:
  Result<size_t> ReadSome(char*, size_t) override { return size_t(0); }
  Error WriteAll(std::string_view b) override {
    bytes += b.size();
    return Error();
  }
  size_t bytes = 0;
};

struct Row {
  std::string entity;
  int64_t ts;
  double a, b;
};

std::vector<Row> makeRows(size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> val(0, 100);
  std::vector<Row> rows;
  rows.reserve(n);
  int64_t ts = 1700000000000;
  for (size_t i = 0; i < n; i++) {
    // 1,000 entities reporting together, in time order.
    if (i % 1000 == 0) ts += 1000;
    rows.push_back({"host-" + std::to_string(i % 1000), ts, val(rng), std::round(val(rng) * 100) / 100});
  }
  return rows;
}

void BM_DataRowEncode(benchmark::State& state) {
  std::vector<Row> rows = makeRows(100000);
  NullStream w;
  RowBatch batch;
  size_t i = 0;
  for (auto _ : state) {
    const Row& r = rows[i++ % rows.size()];
    DataRowEncoder row(batch.Buf);
    row.Text(r.entity);
    row.Int(r.ts);
    row.Float(r.a);
    row.Float(r.b);
    if (!row.Finish().ok()) state.SkipWithError("encode");
    batch.Rows++;
    if (batch.Due()) (void)batch.Flush(w);
  }
  (void)batch.Flush(w);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(w.bytes));
}
BENCHMARK(BM_DataRowEncode);

// Rows of the shape of the streaming benchmark's table (entity, ts, a float of two decimals,
// a counter) as a streamed sweep hands them to the wire: column batches of 512 rows (the
// entity column in runs, one entity's rows after another) encoded whole, as the sweep's
// workers do.
void BM_DataRowColumns(benchmark::State& state) {
  std::vector<Row> rows = makeRows(100000);
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.entity < b.entity; });
  constexpr size_t kBatch = 512;
  const sql::ColForm forms[] = {sql::ColForm::Runs, sql::ColForm::Int, sql::ColForm::Float, sql::ColForm::Int};
  std::vector<sql::ColBatch> batches(rows.size() / kBatch);
  for (size_t k = 0; k < batches.size(); k++) {
    sql::ColBatch& b = batches[k];
    b.Reset(forms);
    for (size_t i = k * kBatch; i < (k + 1) * kBatch; i++) {
      const Row& r = rows[i];
      sql::ColVec& ent = b.Col(0);
      if (ent.RunEnds.empty() || ent.RunText(ent.RunEnds.size() - 1) != r.entity) {
        ent.Arena += r.entity;
        ent.Ends.push_back(ent.Arena.size());
        ent.RunEnds.push_back(ent.RunEnds.empty() ? 0 : ent.RunEnds.back());
      }
      ent.RunEnds.back()++;
      b.Col(1).Valid.push_back(1);
      b.Col(1).I64.push_back(r.ts);
      b.Col(2).Valid.push_back(1);
      b.Col(2).F64.push_back(r.b);
      b.Col(3).Valid.push_back(1);
      b.Col(3).I64.push_back(int64_t(i / 1000));
    }
    b.SetRows(kBatch);
  }
  std::string out;
  std::vector<size_t> ends;
  size_t k = 0, bytes = 0;
  for (auto _ : state) {
    out.clear();
    ends.clear();
    if (!AppendDataRows(out, batches[k++ % batches.size()], 0, kBatch, &ends).ok()) state.SkipWithError("encode");
    bytes += out.size();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kBatch));
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DataRowColumns);

// The same rows as result cells through the statement's row sink, in the SQL layer's batches
// of 256.
void BM_PGStreamRows(benchmark::State& state) {
  std::vector<Row> src = makeRows(100000);
  std::vector<sql::Row> rows;
  rows.reserve(src.size());
  for (const Row& r : src)
    rows.push_back({sql::Cell(r.entity), sql::Cell(r.ts), sql::Cell(r.a), sql::Cell(r.b)});
  NullStream w;
  PGBackend be(&w, defaultMaxPGMsgBytes);
  pgStream sink(&be, &w, false);
  size_t at = 0;
  for (auto _ : state) {
    if (!sink.Rows(std::span(rows).subspan(at, 256)).ok()) state.SkipWithError("rows");
    at = (at + 256) % (rows.size() - 256);
  }
  (void)sink.flush();
  state.SetItemsProcessed(state.iterations() * 256);
  state.SetBytesProcessed(int64_t(w.bytes));
}
BENCHMARK(BM_PGStreamRows);

void BM_ILPParseLine(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> val(0, 100);
  std::vector<std::string> lines;
  int64_t ns = 1700000000000000000;
  for (int i = 0; i < 100000; i++) {
    if (i % 1000 == 0) ns += 1000000000;
    lines.push_back("cpu,entity=host-" + std::to_string(i % 1000) + ",region=eu usage=" +
                    std::to_string(val(rng)) + ",idle=" + std::to_string(val(rng)) +
                    ",count=" + std::to_string(i) + "i,state=\"ok\" " + std::to_string(ns));
  }
  ILPLine line;
  ILPField field;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % lines.size()];
    bytes += l.size() + 1;
    if (!parseILPLine(l, line).ok()) state.SkipWithError("line");
    for (std::string_view raw : line.Fields)
      if (!parseILPField(raw, field).ok()) state.SkipWithError("field");
    benchmark::DoNotOptimize(field);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ILPParseLine);

// "x atomic atomic ...": every word once asked whether it opens an ATOMIC block.
void BM_SplitStatements64MiB(benchmark::State& state) {
  std::string q = "x";
  while (q.size() < (size_t(64) << 20)) q += " atomic";
  for (auto _ : state) {
    std::vector<std::string_view> pieces = splitStatements(q);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.size()));
}
BENCHMARK(BM_SplitStatements64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::server
