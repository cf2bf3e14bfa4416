// Table statistics for the console: stored values, an approximate row count, distinct
// entities, parts, bytes on disk and the time range of a table's registered parts, read from
// block indexes and pack entity lists only. Per-part figures are cached by (table, part),
// dropped whenever the part's files go away or are written anew (part ids are reused), and a
// cached pack's figures are used only while pack.seg keeps the identity it had when read.
#include <absl/container/flat_hash_set.h>

#include <charconv>
#include <deque>
#include <filesystem>

#include "engine/read_ctx.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {

namespace {

// The figures of one part, computed once from its files.
struct partStat {
  absl::flat_hash_map<uint32_t, int64_t> perChan;  // rows stored per channel
  std::vector<std::string> entities;               // the pack's entity list; empty for legacy
  int64_t minTS = kMaxTS, maxTS = kMinTS;
  bool hasTS = false;
  int64_t disk = 0;
  bool legacy = false;  // no pack.seg: per-channel segment files
  // The identity pack.seg had before it was read: a pack rewritten in place under the same
  // part id (a dropped channel) shows another one, whatever order its cache purge comes in.
  fsutil::FileIdentity ident;

  void addSegment(uint32_t ch, const segment::Reader& r) {
    int64_t rows = 0;
    for (size_t b = 0; b < r.NumBlocks(); b++) {
      rows += r.BlockRows(b);
      segment::BlockSpan sp = r.Span(b);
      minTS = std::min(minTS, sp.MinTS);
      maxTS = std::max(maxTS, sp.MaxTS);
      hasTS = true;
    }
    perChan[ch] += rows;
  }
};

// "c<id>.seg" with a decimal id that fits 32 bits unsigned.
bool legacyChannel(std::string_view name, uint32_t* ch) {
  if (name.size() < 6 || name.front() != 'c' || !name.ends_with(".seg")) return false;
  std::string_view num = name.substr(1, name.size() - 5);
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *ch);
  return ec == std::errc() && end == num.data() + num.size();
}

}  // namespace

struct StoreReads::statCache {
  Mutex mu;  // statMu
  absl::flat_hash_map<partKey, std::shared_ptr<const partStat>> ents ABSL_GUARDED_BY(mu);
  // Bumped by every purge: a call that noted an older value stores nothing, since a figure it
  // computed may describe a file that is gone and whose id is being reused.
  uint64_t epoch ABSL_GUARDED_BY(mu) = 0;
};

StoreReads::statCache& StoreReads::stats() const {
  std::call_once(statOnce_, [this] { stats_ = std::make_shared<statCache>(); });
  return *stats_;
}

void StoreReads::forgetPartStats(uint32_t table, int64_t part) const {
  statCache& c = stats();
  MutexLock l(c.mu);
  c.ents.erase(partKey{table, part});
  c.epoch++;
}

void StoreReads::forgetTableStats(uint32_t table) const {
  statCache& c = stats();
  MutexLock l(c.mu);
  absl::erase_if(c.ents, [&](const auto& kv) { return kv.first.table == table; });
  c.epoch++;
}

namespace {

// The part's figures, none when it cannot be read (gone, or its pack does not open).
std::shared_ptr<const partStat> computePartStat(const storeImpl& s, readCtx& rc, uint32_t table, int64_t part) {
  namespace fs = std::filesystem;
  auto st = std::make_shared<partStat>();
  readAccess::fileWork(s);
  const std::string pack = readAccess::packPath(s, table, part);
  Result<fsutil::FileIdentity> id = fsutil::StatIdentity(pack);
  if (id.has_value()) {
    st->ident = *id;
    st->disk = id->Size;
    Result<segment::PackReader*> pr = rc.packReader(table, part);
    if (!pr.has_value() || *pr == nullptr) return nullptr;
    if (const std::vector<std::string>* ents = (*pr)->Entities()) st->entities = *ents;
    for (uint32_t ch : (*pr)->Channels()) {
      auto r = (*pr)->Channel(ch);
      if (r.has_value() && *r != nullptr) st->addSegment(ch, **r);
    }
    return st;
  }
  if (!fsutil::IsNotExist(id.error())) return nullptr;
  // No pack.seg: the older layout of one segment file per channel.
  const std::string dir = pack.substr(0, pack.size() - std::string_view("/pack.seg").size());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return nullptr;
  st->legacy = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return nullptr;
    uint32_t ch;
    if (!legacyChannel(it->path().filename().native(), &ch)) continue;
    std::error_code sec;
    uintmax_t size = it->file_size(sec);
    if (!sec) st->disk += int64_t(size);
    auto r = segment::Reader::Open(it->path().native());
    if (r.has_value()) st->addSegment(ch, **r);
  }
  return st;
}

}  // namespace

std::vector<I64Range> StoreReads::BucketWindows(uint32_t table) const {
  viewPtr view = readAccess::view(self());
  std::vector<int64_t> buckets;
  for (const auto& [k, list] : view->registry) {
    if (k.table != table) continue;
    for (int64_t part : *list) {
      int64_t b = 0;
      if (partBucket(part, &b)) buckets.push_back(b);
    }
  }
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  std::vector<I64Range> out;
  out.reserve(buckets.size());
  for (int64_t b : buckets) out.push_back(I64Range{b * BucketWidthMs, b * BucketWidthMs + BucketWidthMs - 1});
  return out;
}

engine::TableStats StoreReads::tableStatsCapped(uint32_t table, size_t entityCap) const {
  const storeImpl& s = self();
  statCache& cache = stats();
  uint64_t epoch;
  {
    MutexLock l(cache.mu);
    epoch = cache.epoch;
  }
  // The view is held to the end: files it lists are not deleted (nor their ids reused) while
  // this call reads them.
  viewPtr view = readAccess::view(s);
  std::vector<int64_t> parts;
  for (const auto& [k, list] : view->registry) {
    if (k.table == table) parts.insert(parts.end(), list->begin(), list->end());
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());

  engine::TableStats out;
  out.MinTS = kMaxTS;
  out.MaxTS = kMinTS;
  absl::flat_hash_map<uint32_t, int64_t> chanTotal;
  absl::flat_hash_set<std::string_view> entities;  // views into the part figures held below
  bool counting = true;
  std::vector<std::shared_ptr<const partStat>> held;
  absl::flat_hash_set<int64_t> live;
  readCtx rc(s);
  for (int64_t part : parts) {
    std::shared_ptr<const partStat> st;
    {
      MutexLock l(cache.mu);
      if (auto it = cache.ents.find(partKey{table, part}); it != cache.ents.end()) st = it->second;
    }
    if (st != nullptr && !st->legacy) {
      Result<fsutil::FileIdentity> id = fsutil::StatIdentity(readAccess::packPath(s, table, part));
      if (!id.has_value() || *id != st->ident) st = nullptr;
    }
    if (st == nullptr) {
      st = computePartStat(s, rc, table, part);
      if (st == nullptr) {
        out.Approx = true;
        continue;
      }
      MutexLock l(cache.mu);
      if (cache.epoch == epoch) cache.ents[partKey{table, part}] = st;
    }
    held.push_back(st);
    live.insert(part);
    out.Partitions++;
    out.DiskBytes += st->disk;
    for (const auto& [ch, rows] : st->perChan) {
      chanTotal[ch] += rows;
      out.Samples += rows;
    }
    if (st->hasTS) {
      out.HasTS = true;
      out.MinTS = std::min(out.MinTS, st->minTS);
      out.MaxTS = std::max(out.MaxTS, st->maxTS);
    }
    if (st->legacy) {
      out.Approx = true;
      counting = false;
    } else if (counting) {
      for (const std::string& e : st->entities) entities.insert(e);
      if (entities.size() > entityCap) counting = false;
    }
    if (!counting) entities.clear();
  }
  // Rows not folded yet are the table's rows too: the memtables' values, entities and times.
  std::deque<std::string> memEntities;
  for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
    if (m == nullptr) continue;
    absl::flat_hash_map<uint32_t, int64_t> values;
    m->valueCounts(table, values);
    for (const auto& [ch, n] : values) {
      chanTotal[ch] += n;
      out.Samples += n;
    }
    int64_t mn, mx;
    if (!values.empty() && m->tsExtent(table, &mn, &mx)) {
      out.HasTS = true;
      out.MinTS = std::min(out.MinTS, mn);
      out.MaxTS = std::max(out.MaxTS, mx);
    }
    if (counting) {
      m->forEachEntity(table, [&](std::string_view e) {
        if (!counting || entities.contains(e)) return;
        entities.insert(memEntities.emplace_back(e));
        if (entities.size() > entityCap) counting = false;
      });
      if (!counting) entities.clear();
    }
  }
  for (const auto& [ch, total] : chanTotal) out.RowsApprox = std::max(out.RowsApprox, total);
  out.Entities = counting ? int64_t(entities.size()) : -1;
  if (!out.HasTS) out.MinTS = out.MaxTS = 0;
  MutexLock l(cache.mu);
  absl::erase_if(cache.ents, [&](const auto& kv) { return kv.first.table == table && !live.contains(kv.first.part); });
  return out;
}

}  // namespace vorn::engine
