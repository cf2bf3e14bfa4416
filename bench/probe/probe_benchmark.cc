// Value probes over 10 M rows of a text channel: 10,000 devices reporting a status once a
// second, folded into 10 packs of one bucket (blocks of 10,000 rows, 1,000 blocks in all). A
// rare status held by one block is probed through postings and through Bloom filters, warm
// (an open store) and cold (a store opened for each probe); blocks decoded per probe are
// reported. Also a common status, and CandidateIntervals of one device over its 1,000 rows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "engine/engine.h"
#include "engine/internals_testing.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::Value;

constexpr uint32_t kT = 1;
constexpr uint32_t kPosted = 1;  // indexed: value postings in every pack
constexpr uint32_t kBloom = 2;   // the same values, Bloom filters only
constexpr int kDevices = 10000, kPerDevice = 1000, kPacks = 10, kBlockRows = 10000;
constexpr int64_t kT0 = 1700000000000;  // ms
const char* const kStates[] = {"ok", "ok", "ok", "ok", "idle", "warn", "charging", "offline"};
const std::string kRare = "fault-E7731";

class benchSchema : public SchemaSource {
 public:
  benchSchema() {
    auto td = std::make_shared<TableDef>();
    td->ID = kT;
    for (uint32_t c : {kPosted, kBloom}) {
      ChannelDef cd;
      cd.ID = c;
      cd.Kind = record::KindString;
      cd.Fill = FillHold;
      cd.Indexed = c == kPosted;
      td->Channels[c] = cd;
    }
    td_ = td;
  }
  std::shared_ptr<const TableDef> Table(uint32_t id) const override { return id == kT ? td_ : nullptr; }

 private:
  std::shared_ptr<const TableDef> td_;
};

std::string device(int i) { return fmt::format("device-{:05d}", i); }

// The status of device d at its i-th report: mostly "ok", a handful of others changing every
// few minutes, and the rare fault at three reports of one device.
const std::string& status(int d, int i, std::string& buf) {
  if (d == 4242 && (i == 500 || i == 501 || i == 502)) return kRare;
  buf = kStates[((d * 7) + i / 180) % 8];
  return buf;
}

// Pack p holds every device's reports [p*100, p*100+100): a fold of 100 s of arrivals.
struct dataset {
  std::string root;
  std::shared_ptr<benchSchema> schema = std::make_shared<benchSchema>();
  dataset() {
    root = (fs::temp_directory_path() / fmt::format("vorn_probe_bench.{}", ::getpid())).string();
    fs::create_directories(root);
    const int per = kPerDevice / kPacks;
    std::string buf;
    for (int p = 0; p < kPacks; p++) {
      std::string pdir = fmt::format("{}/db/data/t{}/p{}", root, kT, packID(bucketOfTS(kT0), 0, p));
      fs::create_directories(pdir);
      auto pw = segment::NewPackWriter(pdir + "/pack.seg", kT);
      if (!pw.has_value()) std::abort();
      for (int d = 0; d < kDevices; d++) (*pw)->NoteEntity(device(d));
      for (uint32_t ch : {kPosted, kBloom}) {
        auto w = (*pw)->Channel(ch, record::KindString, kBlockRows, ch == kPosted);
        if (!w.has_value()) std::abort();
        Value v;
        v.Kind = record::KindString;
        for (int d = 0; d < kDevices; d++) {
          std::string e = device(d);
          for (int i = p * per; i < (p + 1) * per; i++) {
            v.Str = status(d, i, buf);
            if (!(*w)->Append(e, kT0 + int64_t(i) * 1000, v).ok()) std::abort();
          }
        }
        if (!(*pw)->EndChannel().ok()) std::abort();
      }
      if (!(*pw)->Close().ok()) std::abort();
    }
  }
  ~dataset() { fs::remove_all(root); }
  std::unique_ptr<Store> open() const {
    Options o;
    o.Dir = root + "/db";
    auto s = Store::Open(o, schema);
    if (!s.has_value()) std::abort();
    return std::move(*s);
  }
};

const dataset& data() {
  static dataset d;
  return d;
}

void probe(benchmark::State& state, uint32_t ch, const std::string& value, bool cold) {
  const dataset& d = data();
  std::unique_ptr<Store> s = d.open();
  uint64_t decoded = 0, hits = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      (void)s->Close();
      s = d.open();
      state.ResumeTiming();
    }
    uint64_t before = segment::TotalDecodedBlocks();
    auto got = s->IndexProbe(kT, ch, value, kMinTS, kMaxTS);
    decoded += segment::TotalDecodedBlocks() - before;
    if (!got.has_value()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    hits = 0;
    for (const auto& [e, tss] : *got) hits += tss.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["blocks_decoded"] = benchmark::Counter(double(decoded), benchmark::Counter::kAvgIterations);
  state.counters["hits"] = double(hits);
  (void)s->Close();
}

void BM_IndexProbeRare_Postings(benchmark::State& st) { probe(st, kPosted, kRare, false); }
void BM_IndexProbeRare_Bloom(benchmark::State& st) { probe(st, kBloom, kRare, false); }
void BM_IndexProbeRare_PostingsCold(benchmark::State& st) { probe(st, kPosted, kRare, true); }
void BM_IndexProbeRare_BloomCold(benchmark::State& st) { probe(st, kBloom, kRare, true); }
void BM_IndexProbeCommon_Postings(benchmark::State& st) { probe(st, kPosted, "offline", false); }
BENCHMARK(BM_IndexProbeRare_Postings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexProbeRare_Bloom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexProbeRare_PostingsCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexProbeRare_BloomCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexProbeCommon_Postings)->Unit(benchmark::kMillisecond);

// The intervals where one device is "offline", over all its 1,000 reports (ten packs;
// runs of one pack's rows go through the stream's single-file path).
void BM_CandidateIntervalsOneDevice(benchmark::State& state) {
  std::unique_ptr<Store> s = data().open();
  const std::string dev = device(1234);
  size_t n = 0;
  for (auto _ : state) {
    auto sess = s->NewReadSession();
    auto got = sess->CandidateIntervals(
        kT, kBloom, dev, kMinTS, kMaxTS, [](const Value& v) { return v.Str == "offline"; }, nullptr, nullptr);
    if (!got.has_value()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    n = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["intervals"] = double(n);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPerDevice);
  (void)s->Close();
}
BENCHMARK(BM_CandidateIntervalsOneDevice)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::engine
