// The merge: rotation of the active generation and the fold of a frozen one into a level-0
// run per mutable table or a level-0 pack per time-series table and 28-day bucket, then the
// deletion of the folded log files. A failed fold keeps its generation and part ids for the
// retry.
#include <algorithm>
#include <bit>
#include <map>
#include <thread>

#include "engine/compact_merge.h"
#include "engine/duration_text.h"
#include "engine/limiter.h"
#include "engine/pack_records.h"
#include "engine/parallel.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"
#include "wal/wal.h"

namespace vorn::engine {

namespace {

// Equal as the fold's removal of exact repeats compares two values of one kind: floats
// numerically or both NaN, integers and texts exactly.
bool sameValue(const entityRun& r, record::Kind kind, uint32_t a, uint32_t b) {
  switch (kind) {
    case record::KindF64: {
      double x = std::bit_cast<double>(r.nums[a]), y = std::bit_cast<double>(r.nums[b]);
      return x == y || (x != x && y != y);
    }
    case record::KindI64:
      return r.nums[a] == r.nums[b];
    default:
      return r.strs[a] == r.strs[b];
  }
}

// A row of a channel's runs: run r, its value j.
struct rowPos {
  size_t r = 0;
  uint32_t j = 0;
};

// Calls chosen(r, j) for the rows of one channel of one part that the fold writes, in
// (entity, ts) order, starting at `from` (a chosen row, or the first row), until it returns
// false. A mutable table keeps one row per entity, the greatest ts and among equal ts the last
// written, unless the generation's tombstone of the entity is at or after it; other tables
// keep every row but exact repeats of the row before. Values of another kind than the
// channel's are left out (they could not be stored in its segment).
template <class Chosen>
void forEachChosen(std::span<const entityRun> runs, record::Kind kind, bool isMutable, const horizonMap& tombs,
                   rowPos from, Chosen&& chosen) {
  const uint8_t want = uint8_t(kind);
  for (size_t ri = from.r; ri < runs.size(); ri++) {
    const entityRun& r = runs[ri];
    if (isMutable) {
      uint32_t n = r.len;
      while (n > 0 && r.kinds[n - 1] != want) n--;
      if (n == 0) continue;
      uint32_t pick = n - 1;
      if (!tombs.empty()) {
        auto t = tombs.find(absl::string_view(r.entity.data(), r.entity.size()));
        if (t != tombs.end() && t->second >= r.ts[pick]) continue;
      }
      if (!chosen(ri, pick)) return;
      continue;
    }
    // A chunk that starts inside a run starts at a chosen row: no row before it to compare.
    bool any = false;
    uint32_t last = 0;
    for (uint32_t j = ri == from.r ? from.j : 0; j < r.len; j++) {
      if (r.kinds[j] != want) continue;
      if (any && r.ts[j] == r.ts[last] && sameValue(r, kind, j, last)) continue;
      any = true;
      last = j;
      if (!chosen(ri, j)) return;
    }
  }
}

// Hands the chosen rows (forEachChosen), at most `limit` of them, to sink; returns the
// number written.
template <class Sink>
Result<int64_t> mergeChannelRows(std::span<const entityRun> runs, record::Kind kind, bool isMutable,
                                 const horizonMap& tombs, limiter* lim, Sink&& sink, rowPos from = {},
                                 int64_t limit = INT64_MAX) {
  int64_t count = 0;
  Error err;
  // Every emitted value has the channel's kind: only that field changes from row to row.
  record::Value v;
  v.Kind = kind;
  forEachChosen(runs, kind, isMutable, tombs, from, [&](size_t ri, uint32_t j) {
    const entityRun& r = runs[ri];
    count++;
    switch (kind) {
      case record::KindF64:
        v.F64 = std::bit_cast<double>(r.nums[j]);
        break;
      case record::KindI64:
        v.I64 = int64_t(r.nums[j]);
        break;
      default:
        v.Str.assign(r.strs[j]);
    }
    if (lim) {
      bool text = v.Kind == record::KindString || v.Kind == record::KindBytes;
      lim->wait(int64_t(r.entity.size()) + (text ? int64_t(v.Str.size()) : 0) + 16);
    }
    err = sink(r.entity, r.ts[j], v);
    return err.ok() && count < limit;
  });
  if (!err.ok()) return err;
  return count;
}

// A channel of one part is encoded in chunks of whole blocks on the fold's workers, then the
// chunks' blocks are appended in order: the bytes of one writer, as blocks are cut every
// blockRowsOf(mutable) written rows either way. A chunk holds kChunkRows rows.
constexpr int64_t kChunkRows = 2 * int64_t(kCompactBlockRows);

// One chunk of a channel: the rows from `from` on, at most the chunk's size of them, encoded
// into blocks of their own.
struct encodedChunk {
  rowPos from;
  segment::StringSink image;
  std::unique_ptr<segment::Writer> w;
  std::vector<std::string_view> entities;  // of its rows, in order, each once
  int64_t rows = 0;
  tablecount::sumCollector sums;  // its blocks' summaries, for the part's records
  Error err;
};

// One channel of one part encoded on its own, to be copied into the part's pack: the segment
// image, its postings and the entities of its rows in order, each once.
struct encodedChannel {
  uint32_t channel = 0;
  record::Kind kind = record::KindF64;
  bool indexed = false;
  bool calculated = false;
  int blockRows = int(kCompactBlockRows);  // rows per full block
  const std::vector<entityRun>* runs = nullptr;
  size_t rows = 0;  // values handed in
  std::vector<encodedChunk> chunks;
  segment::StringSink image;
  uint64_t bytes = 0;  // 0: no row was written
  std::vector<segment::Posting> postings;
  std::vector<std::string_view> entities;  // views into the frozen memtable
  std::vector<tablecount::sumPtr> sums;     // every block's summary, in order
  Error err;
};

// Cuts the channel's chosen rows into chunks of chunkRows (a whole number of blocks).
void planChunks(const TableDef& td, const horizonMap& tombs, int64_t chunkRows, encodedChannel& c) {
  const ChannelDef& cd = td.Channels.at(c.channel);  // the fold only hands in declared channels
  c.kind = cd.Kind;
  c.indexed = cd.Indexed;
  c.calculated = cd.Calculated;
  c.blockRows = int(blockRowsOf(td.Mutable));
  c.chunks.emplace_back();
  if (int64_t(c.rows) <= chunkRows) return;  // fewer values than a chunk: one
  int64_t n = 0;
  forEachChosen(*c.runs, c.kind, td.Mutable, tombs, {}, [&](size_t r, uint32_t j) {
    if (n > 0 && n % chunkRows == 0) c.chunks.emplace_back().from = rowPos{r, j};
    n++;
    return true;
  });
}

void encodeChunk(uint32_t table, const TableDef& td, const horizonMap& tombs, int64_t chunkRows,
                 const encodedChannel& c, encodedChunk& out) {
  out.w = std::make_unique<segment::Writer>(out.image, segment::Meta{table, c.channel, c.kind}, c.blockRows);
  out.w->SetIndexed(c.indexed);
  out.w->SetBlockObserver(&out.sums);
  // The chosen rows go to the writer in spans of consecutive values of one run.
  const std::vector<entityRun>& runs = *c.runs;
  int64_t count = 0;
  size_t cur = SIZE_MAX;
  uint32_t from = 0, to = 0;
  auto flush = [&]() -> Error {
    if (cur == SIZE_MAX || to == from) return {};
    const entityRun& r = runs[cur];
    if (out.entities.empty() || out.entities.back() != r.entity) out.entities.push_back(r.entity);
    return out.w->AppendRun(r.entity, std::span<const int64_t>(r.ts + from, to - from), r.nums + from,
                            r.strs ? r.strs + from : nullptr);
  };
  Error err;
  forEachChosen(runs, c.kind, td.Mutable, tombs, out.from, [&](size_t ri, uint32_t j) {
    if (ri != cur || j != to) {
      if (err = flush(); !err.ok()) return false;
      cur = ri;
      from = j;
    }
    to = j + 1;
    return ++count < chunkRows;
  });
  if (err.ok()) err = flush();
  if (!err.ok()) {
    out.err = err;
    return;
  }
  out.rows = count;
  out.err = out.w->CutBlock();
  out.w->ReleaseBuffers();  // the chunk waits for its join with its blocks and index alone
}

// Appends the chunks' blocks in order: exactly what PackWriter::Channel ... EndChannel would
// write for the channel.
Error joinChunks(uint32_t table, encodedChannel& c) {
  segment::Writer w(c.image, segment::Meta{table, c.channel, c.kind}, c.blockRows);
  w.SetIndexed(c.indexed);
  int64_t rows = 0;
  for (encodedChunk& k : c.chunks) {
    RETURN_IF_ERROR(k.err);
    RETURN_IF_ERROR(w.AppendBlocks(*k.w, k.image.bytes()));
    c.sums.insert(c.sums.end(), k.sums.sums.begin(), k.sums.sums.end());
    for (std::string_view e : k.entities) {
      if (c.entities.empty() || c.entities.back() != e) c.entities.push_back(e);
    }
    rows += k.rows;
  }
  c.chunks.clear();
  ASSIGN_OR_RETURN(c.bytes, w.Seal());
  if (rows == 0) c.bytes = 0;
  c.postings.assign(w.Postings().begin(), w.Postings().end());
  return {};
}

// Puts one part's pack together from its encoded channels (ascending), as mergePartPack
// writes it; the list of channels written, empty when none had a row (then no pack is left).
Result<std::vector<uint32_t>> writeEncodedPack(uint32_t table, const std::string& dir, const std::string& path,
                                               std::span<const std::unique_ptr<encodedChannel>> chans) {
  RETURN_IF_ERROR(fsutil::MkdirAll(dir));
  ASSIGN_OR_RETURN(std::unique_ptr<segment::PackWriter> w, segment::NewPackWriter(path, table));
  std::vector<uint32_t> written;
  tablecount::packRecords recs;
  for (const auto& c : chans) {
    Error err = c->err;
    if (err.ok() && c->bytes > 0) {
      for (std::string_view e : c->entities) w->NoteEntity(e);
      err = w->AddRawChannel(c->channel, segment::RawChannel{.Kind = c->kind, .Data = c->image.bytes()}, c->postings);
      if (err.ok()) written.push_back(c->channel);
      recs.append(c->channel, c->calculated, std::move(c->sums));
    }
    if (!err.ok()) {
      w->Discard();
      return err;
    }
  }
  if (written.empty()) {
    w->Discard();
    (void)fsutil::RemoveAll(dir);
    return written;
  }
  if (Error err = recs.finish(*w, table); !err.ok()) {
    w->Discard();
    return err;
  }
  RETURN_IF_ERROR(w->Close());
  return written;
}

}  // namespace

Result<std::vector<uint32_t>> storeImpl::mergePartPack(uint32_t table, int64_t part,
                                                   const absl::flat_hash_map<uint32_t, std::vector<entityRun>>& chans,
                                                   const TableDef& td, const horizonMap& tombs, limiter* lim) {
  std::vector<uint32_t> ids;
  for (const auto& [c, list] : chans) ids.push_back(c);
  std::sort(ids.begin(), ids.end());
  // Synced with the fold's other directories (touched) before its logs go.
  RETURN_IF_ERROR(fsutil::MkdirAll(partDir(table, part)));
  ASSIGN_OR_RETURN(std::unique_ptr<segment::PackWriter> w, segment::NewPackWriter(packPath(table, part), table));
  std::vector<uint32_t> written;
  tablecount::packRecords recs;
  for (uint32_t c : ids) {
    const std::vector<entityRun>& runs = chans.at(c);
    if (runs.empty()) continue;
    const ChannelDef& cd = td.Channels.at(c);  // the fold only hands in declared channels
    auto cw = w->Channel(c, cd.Kind, int(blockRowsOf(td.Mutable)), cd.Indexed);
    if (!cw.has_value()) {
      w->Discard();
      return cw.error();
    }
    segment::Writer* sw = *cw;
    sw->SetBlockObserver(recs.channel(c, cd.Calculated));
    auto n = mergeChannelRows(runs, cd.Kind, td.Mutable, tombs, lim,
                              [&](std::string_view e, int64_t ts, const record::Value& v) -> Error {
                                w->NoteEntity(e);
                                return sw->Append(e, ts, v);
                              });
    Error err = n.has_value() ? w->EndChannel() : n.error();
    if (!err.ok()) {
      w->Discard();
      return err;
    }
    if (*n > 0) written.push_back(c);
  }
  if (written.empty()) {
    w->Discard();
    (void)fsutil::RemoveAll(partDir(table, part));
    return written;
  }
  if (Error err = recs.finish(*w, table); !err.ok()) {
    w->Discard();
    return err;
  }
  RETURN_IF_ERROR(w->Close());
  return written;
}

// Part ids hold the level and the sequence in fixed fields; an id past its field would land in
// the next level's space and be read back as another part, so running out is an error.
Result<int64_t> storeImpl::runIDFor(generation& g, uint32_t table) {
  if (auto it = g.runIDs.find(table); it != g.runIDs.end()) return it->second;
  int64_t id = 0;
  {
    ReaderLock l(mu_);
    for (const auto& [k, list] : registry_) {
      if (k.table != table) continue;
      for (int64_t p : *list) {
        if (p >= 0 && p < kRunLevelWidth) id = std::max(id, p + 1);
      }
    }
    for (int64_t p : reservedParts(table)) {
      if (p >= 0 && p < kRunLevelWidth) id = std::max(id, p + 1);
    }
  }
  if (id >= crowdedRunID()) {
    if (Error err = drainLevel0Runs(table); !err.ok()) {
      debugf(fmt::format("compact: t{}: {}", table, err.message()));
    } else {
      return runIDFor(g, table);
    }
  }
  if (id >= kRunLevelWidth)
    return Errorf("engine: table {} has no level-0 run id left (at most {} runs)", table,
                  kRunLevelWidth);
  g.runIDs[table] = id;
  return id;
}

Error storeImpl::drainLevel0Runs(uint32_t table) {
  MutexLock compacting(compactMu_);
  ASSIGN_OR_RETURN(levelRuns lr, runsByLevel(table));
  if (lr.runs[0].empty()) return Errorf("engine: table {}: level-0 run ids are used up by parts in deletion", table);
  std::vector<int64_t> inputs = lr.runs[0];
  inputs.insert(inputs.end(), lr.runs[1].begin(), lr.runs[1].end());
  return compactRuns(table, std::move(inputs), 1);
}

Error storeImpl::drainLevel0Packs(uint32_t table, int64_t bucket) {
  MutexLock compacting(compactMu_);
  std::vector<int64_t> ids;
  {
    ReaderLock l(mu_);
    auto groups = packGroupsLocked(table);
    if (auto it = groups.find({bucket, 0}); it != groups.end()) ids = std::move(it->second);
  }
  if (ids.empty()) {
    return Errorf("engine: table {}: level-0 pack ids of bucket {} are used up by parts in deletion", table, bucket);
  }
  return compactImmutTier(table, bucket, 0, std::move(ids));
}

Result<int64_t> storeImpl::immutL0For(generation& g, uint32_t table, int64_t bucket) {
  auto& byBucket = g.immutRuns[table];
  if (auto it = byBucket.find(bucket); it != byBucket.end()) return it->second;
  int64_t seq;
  {
    ReaderLock l(mu_);
    seq = nextImmutSeqLocked(table, bucket, 0);
  }
  if (seq >= crowdedPackSeq()) {
    if (Error err = drainLevel0Packs(table, bucket); !err.ok()) {
      debugf(fmt::format("compact(immut): t{}: {}", table, err.message()));
    } else {
      return immutL0For(g, table, bucket);
    }
  }
  if (seq >= kPackSeqLimit)
    return Errorf("engine: table {} has no level-0 pack id left in bucket {} (at most {} packs)",
                  table, bucket, kPackSeqLimit);
  int64_t id = packID(bucket, 0, seq);
  byBucket[bucket] = id;
  return id;
}

Error storeImpl::mergeNow(bool force, bool handOff) {
  Error err;
  {
    MutexLock merge(mergeMu_);
    err = rotateAndFold(force);
    // Writes are refused while folds keep failing and the memtables grow far past the stall
    // (write.cc); the first fold that succeeds lifts that.
    MutexLock l(foldErrMu_);
    foldErr_ = err;
  }
  // On every way out, after the merge lock is released: the next fold need not wait for it.
  if (handOff) {
    requestCompaction();
  } else {
    compactPass();
  }
  return err;
}

Error storeImpl::rotateAndFold(bool force) {
  std::shared_ptr<generation> left;
  {
    UniqueLock l(mu_);
    left = frozen_;
  }
  if (left) {
    if (opts_.BeforeFold) RETURN_IF_ERROR(opts_.BeforeFold());
    RETURN_IF_ERROR(foldFrozen(left));
  }
  std::shared_ptr<generation> current;
  {
    ReaderLock l(mu_);
    if (closed_ || (!force && active_->mem.empty())) return {};
    current = active_;
  }
  // The next log is made and its directory synced before the store's lock is taken, so writers
  // go on appending to the active generation meanwhile. Rotations and Close run one at a time
  // under mergeMu_: nothing else replaces the active generation or closes the store until the
  // swap below.
  ASSIGN_OR_RETURN(std::shared_ptr<generation> next, newGen(current->seq + 1));
  next->mem.sizeColumnsLike(current->mem);
  current.reset();
  std::shared_ptr<generation> old;
  {
    UniqueLock l(mu_);
    old = std::move(active_);
    active_ = std::move(next);
    frozen_ = old;
    frozenMask_.reset();
    publishLocked();
  }
  if (opts_.BeforeFold) RETURN_IF_ERROR(opts_.BeforeFold());
  return foldFrozen(old);
}

Result<std::unique_ptr<foldPlan>> storeImpl::planFold(generation& g) {
  auto plan = std::make_unique<foldPlan>();
  std::shared_ptr<const foldMask> done;
  {
    ReaderLock l(mu_);
    done = frozenMask_;
  }
  // The frozen memtable takes no more adds: the fold reads its columns in place.
  plan->cols = g.mem.sortedForFold();
  absl::flat_hash_map<uint32_t, std::vector<tomb>> tombs = g.mem.tombLists();
  absl::flat_hash_map<uint32_t, std::shared_ptr<const TableDef>> defs;
  auto tableDef = [&](uint32_t t) -> const std::shared_ptr<const TableDef>& {
    auto [it, fresh] = defs.try_emplace(t);
    if (fresh) it->second = schema_->Table(t);
    return it->second;
  };

  for (auto& [k, fc] : plan->cols) {
    if (done && done->rows.contains(k.table)) continue;  // an earlier attempt moved them
    plan->rows += int64_t(fc.rows);
    const std::shared_ptr<const TableDef>& td = tableDef(k.table);
    if (!td) continue;  // unknown table: its rows go with the generation
    foldPlan::table& tw = plan->tables[k.table];
    tw.td = td;
    tw.rows = true;
    // A channel the table no longer declares (a dropped column whose logged rows came back
    // through replay) is left out.
    if (!td->Channels.contains(k.channel)) continue;
    if (td->Mutable) {
      ASSIGN_OR_RETURN(int64_t runID, runIDFor(g, k.table));
      tw.parts[runID][k.channel] = std::move(fc.runs);
      continue;
    }
    // Each entity's values are in ts order: cut them where the bucket changes.
    int64_t lastBucket = 0;
    std::vector<entityRun>* dst = nullptr;
    for (const entityRun& r : fc.runs) {
      uint32_t from = 0;
      while (from < r.len) {
        int64_t b = bucketOfTS(r.ts[from]);
        uint32_t to = from + 1;
        if (bucketOfTS(r.ts[r.len - 1]) == b) {
          to = r.len;  // the usual case: the rest of the run lies in one bucket
        } else {
          while (to < r.len && bucketOfTS(r.ts[to]) == b) to++;
        }
        if (!dst || b != lastBucket) {
          ASSIGN_OR_RETURN(int64_t packPart, immutL0For(g, k.table, b));
          dst = &tw.parts[packPart][k.channel];
          lastBucket = b;
        }
        dst->push_back(r.slice(from, to - from));
        from = to;
      }
    }
  }
  for (const auto& [table, list] : tombs) {
    if (list.empty() || (done && done->tombs.contains(table))) continue;
    plan->tombTables++;
    const std::shared_ptr<const TableDef>& td = tableDef(table);
    if (!td) continue;  // tombstones of an unknown table go with the generation
    foldPlan::table& tw = plan->tables[table];
    tw.td = td;
    for (const tomb& t : list) {
      auto [h, fresh] = tw.tombs.try_emplace(t.entity, t.ts);
      if (!fresh && t.ts > h->second) h->second = t.ts;
    }
  }
  return plan;
}

Result<std::vector<storeImpl::writtenPart>> storeImpl::writeFoldPacks(uint32_t table, foldPlan::table& tw, limiter* lim) {
  std::vector<writtenPart> written;
  if (!lim->throttled()) {
    // Every channel of every part is encoded at once on the fold's workers; the packs are
    // then put together one by one, channels ascending, as the sequential writer does.
    std::vector<std::unique_ptr<encodedChannel>> jobs;
    std::vector<std::pair<int64_t, size_t>> parts;  // part, its first job
    for (auto& [part, chans] : tw.parts) {
      parts.emplace_back(part, jobs.size());
      size_t first = jobs.size();
      for (const auto& [c, runs] : chans) {
        auto j = std::make_unique<encodedChannel>();
        j->channel = c;
        j->runs = &runs;
        for (const entityRun& r : runs) j->rows += r.len;
        jobs.push_back(std::move(j));
      }
      std::sort(jobs.begin() + ptrdiff_t(first), jobs.end(),
                [](const auto& a, const auto& b) { return a->channel < b->channel; });
    }
    // Chunks of every channel are cut first (one pass over the channels, in parallel), then
    // encoded, largest channels first, and each channel's chunks joined in order.
    const int64_t chunkRows = foldChunkRows_ > 0 ? foldChunkRows_ : kChunkRows;
    std::vector<encodedChannel*> order;
    for (auto& j : jobs) {
      if (!j->runs->empty()) order.push_back(j.get());
    }
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->rows > b->rows; });
    runParallel(order.size(), mergeWorkers(), [&](size_t i) { planChunks(*tw.td, tw.tombs, chunkRows, *order[i]); });
    std::vector<std::pair<encodedChannel*, encodedChunk*>> chunks;
    for (encodedChannel* c : order) {
      for (encodedChunk& k : c->chunks) chunks.emplace_back(c, &k);
    }
    runParallel(chunks.size(), mergeWorkers(), [&](size_t i) {
      encodeChunk(table, *tw.td, tw.tombs, chunkRows, *chunks[i].first, *chunks[i].second);
    });
    runParallel(order.size(), mergeWorkers(), [&](size_t i) { order[i]->err = joinChunks(table, *order[i]); });
    for (size_t p = 0; p < parts.size(); p++) {
      auto [part, first] = parts[p];
      size_t end = p + 1 < parts.size() ? parts[p + 1].second : jobs.size();
      auto r = writeEncodedPack(table, partDir(table, part), packPath(table, part),
                                std::span<const std::unique_ptr<encodedChannel>>(jobs).subspan(first, end - first));
      if (!r.has_value()) {
        return Wrapf(r.error(), "engine: merge pack t{}/p{}: {}", table, part, r.error().message());
      }
      if (!r->empty()) written.push_back(writtenPart{part, std::move(*r)});
    }
    return written;
  }
  for (auto& [part, chans] : tw.parts) {
    auto r = mergePartPack(table, part, chans, *tw.td, tw.tombs, lim);
    if (!r.has_value()) {
      return Wrapf(r.error(), "engine: merge pack t{}/p{}: {}", table, part, r.error().message());
    }
    if (!r->empty()) written.push_back(writtenPart{part, std::move(*r)});
  }
  return written;
}

void storeImpl::publishFoldedRows(generation& g, uint32_t table, const std::vector<writtenPart>& written) {
  UniqueLock l(mu_);
  for (const writtenPart& w : written) {
    forgetPart(table, w.part);  // the id may name a part that existed before
    for (uint32_t c : w.channels) registryAdd(chanKey{table, c}, w.part);
    g.touched.insert(partDir(table, w.part));
  }
  if (!written.empty()) {
    g.touched.insert(tableDir(table));
    g.touched.insert(dataDir());
  }
  // Readers see each row either in the frozen memtable or in the new files, never both and
  // never neither: both change in this one view.
  maskFrozenLocked(table, true, false);
  publishLocked();
}

Error storeImpl::persistFoldedHorizons(generation& g, uint32_t table, const horizonMap& tm) {
  horizonMap copy;
  uint64_t epoch;
  {
    UniqueLock l(mu_);
    auto cur = deleted_.find(table);
    copy = cur == deleted_.end() ? horizonMap{} : *cur->second;
    for (const auto& [e, ts] : tm) {
      auto [it, fresh] = copy.try_emplace(e, ts);
      if (!fresh && ts > it->second) it->second = ts;
    }
    // The horizon is visible without a gap: first in both places, then only in the store's.
    deleted_[table] = std::make_shared<const horizonMap>(copy);
    epoch = forgetEpoch_[table];
    publishLocked();
  }
  if (beforePersistDeleted_) beforePersistDeleted_(table);
  {
    // A ForgetDeleted since the copy wins: writing the copy would bring the forgotten
    // horizons back at the next open.
    MutexLock persist(deletedMu_);
    bool forgotten;
    {
      ReaderLock l(mu_);
      auto it = forgetEpoch_.find(table);
      forgotten = (it == forgetEpoch_.end() ? 0 : it->second) != epoch;
    }
    if (!forgotten) RETURN_IF_ERROR(persistDeleted(deletedPath(table), copy));
  }
  UniqueLock l(mu_);
  g.touched.insert(tableDir(table));
  g.touched.insert(dataDir());
  maskFrozenLocked(table, false, true);
  publishLocked();
  return {};
}

Error storeImpl::deleteFoldedLogs(generation& g) {
  // A directory removed since it was noted (a table dropped between a failed fold and its
  // retry) has nothing left to make durable.
  for (const std::string& dir : g.touched) {
    if (!fsutil::PathExists(dir)) continue;
    RETURN_IF_ERROR(fsutil::SyncDir(dir));
  }
  ASSIGN_OR_RETURN(std::vector<walFile> logs, walSeqs());
  bool removed = false;
  for (const walFile& f : logs) {
    if (f.seq > g.seq) continue;
    RETURN_IF_ERROR(fsutil::RemoveFile(f.path));
    removed = true;
  }
  if (removed) RETURN_IF_ERROR(fsutil::SyncDir(opts_.Dir + "/wal"));
  return {};
}

Error storeImpl::foldFrozen(const std::shared_ptr<generation>& g) {
  const auto start = std::chrono::steady_clock::now();
  g->wg.wait();
  if (Error err = g->log->Close(); !err.ok() && !err.Is(wal::ErrClosed)) return err;

  ASSIGN_OR_RETURN(std::unique_ptr<foldPlan> plan, planFold(*g));
  limiter lim(opts_.ThrottleBps);
  for (auto& [table, tw] : plan->tables) {
    if (tw.rows) {
      ASSIGN_OR_RETURN(std::vector<writtenPart> written, writeFoldPacks(table, tw, &lim));
      publishFoldedRows(*g, table, written);
    }
    if (!tw.tombs.empty()) RETURN_IF_ERROR(persistFoldedHorizons(*g, table, tw.tombs));
  }
  RETURN_IF_ERROR(deleteFoldedLogs(*g));
  {
    UniqueLock l(mu_);
    if (frozen_ == g) {
      frozen_.reset();
      frozenMask_.reset();
      publishLocked();
    }
  }
  if (opts_.Debug) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start +
                                                                    std::chrono::microseconds(500))
                  .count();
    debugf(fmt::format("merge: gen {} \u2014 {} rows, {} tombstoned tables in {}", g->seq, plan->rows,
                       plan->tombTables, durationText(ms)));
  }
  return {};
}

}  // namespace vorn::engine
