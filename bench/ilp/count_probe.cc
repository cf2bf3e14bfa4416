// The table counts of a stopped node's data root, in process: count(*) and count(*) WHERE
// temp > 50 of a line-protocol table (ilp_scale's "scale" by default), the first call (the
// engine's caches empty; the files may sit in the page cache) and the best of a few more,
// with how many entities each call counted from their timestamps instead of their parts'
// records. For looking at what a count does on data as a real load leaves it.
//
//   count_probe <data root> [--db metrics] [--table scale] [--filter temp] [--reps 5]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "dbm/dbm.h"
#include "engine/read_caches.h"
#include "segment/segment.h"

namespace {

using Clock = std::chrono::steady_clock;

struct options {
  std::string root, db = "metrics", table = "scale", filter = "temp";
  int reps = 5;
};

template <class Fn>
void measure(const char* what, int reps, Fn&& count) {
  for (int i = 0; i <= reps; i++) {
    const int64_t swept0 = vorn::engine::ReadCaches::CountedFromTimestamps();
    const uint64_t decoded0 = vorn::segment::TotalDecodedBlocks();
    const auto t0 = Clock::now();
    vorn::Result<int64_t> n = count();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!n.has_value()) {
      fmt::print("{}: {}\n", what, n.error().message());
      return;
    }
    fmt::print("{:<24} {:<5} {:>10.2f} ms  rows {}  from timestamps {}  blocks decoded {}\n", what,
               i == 0 ? "first" : "again", ms, *n, vorn::engine::ReadCaches::CountedFromTimestamps() - swept0,
               vorn::segment::TotalDecodedBlocks() - decoded0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: count_probe <data root> [--db metrics] [--table scale] [--filter temp] [--reps 5]\n");
    return 2;
  }
  options o;
  o.root = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--db") o.db = v;
    else if (k == "--table") o.table = v;
    else if (k == "--filter") o.filter = v;
    else if (k == "--reps") o.reps = std::atoi(v.c_str());
    else {
      fmt::print(stderr, "unknown flag {}\n", k);
      return 2;
    }
  }
  auto mgr = vorn::dbm::NewManager(o.root, vorn::engine::Options{});
  if (!mgr.has_value()) {
    fmt::print(stderr, "{}\n", mgr.error().message());
    return 1;
  }
  auto db = (*mgr)->Open(o.db);
  if (!db.has_value()) {
    fmt::print(stderr, "{}\n", db.error().message());
    return 1;
  }
  auto tab = (*db)->Cat().TableByName(o.table);
  if (!tab.has_value()) {
    fmt::print(stderr, "no table {}\n", o.table);
    return 1;
  }
  std::vector<uint32_t> chans;
  int filterCell = -1;
  for (const auto& ch : tab->Channels) {
    if (ch.Hidden) continue;
    if (ch.Name == o.filter) filterCell = int(chans.size());
    chans.push_back(ch.ID);
  }
  const vorn::engine::Store& store = (*db)->Store();
  const std::function<bool()> never;
  measure("count(*)", o.reps, [&] { return store.CountRows(tab->ID, chans, vorn::engine::kMinTS, vorn::engine::kMaxTS, never); });
  if (filterCell >= 0) {
    // As the SQL layer gives it for "> 50": blocks below 50 pruned, values above it sure to pass.
    const int64_t above = vorn::segment::F64OrderKey(50.0) + 1;
    const int64_t inf = vorn::segment::F64OrderKey(std::numeric_limits<double>::infinity());
    std::vector<vorn::engine::Store::CountFilter> filters{
        {filterCell,
         vorn::engine::PruneHint{{{vorn::segment::F64OrderKey(50.0), std::numeric_limits<int64_t>::max()}}, std::nullopt},
         {{above, inf}}}};
    vorn::engine::Store::CountTestFn test = [filterCell](std::span<const vorn::engine::NullValue> cells) {
      const vorn::engine::NullValue& c = cells[size_t(filterCell)];
      return c.Valid && c.Val.Kind == vorn::record::KindF64 && c.Val.F64 > 50;
    };
    measure(fmt::format("count(*) {} > 50", o.filter).c_str(), o.reps, [&] {
      return store.CountRowsWhere(tab->ID, chans, filters, vorn::engine::kMinTS, vorn::engine::kMaxTS, test, never);
    });
  }
  db->reset();
  if (vorn::Error e = (*mgr)->Close(); !e.ok()) fmt::print(stderr, "{}\n", e.message());
  return 0;
}
