// The store's read caches: a part id reused by a different file is read from the new file, a
// deleted file pinned by an open context stays readable, the pack cache stays bounded and
// opens a file once, and the block cache serves a block only for the reader it came from.
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "engine/read_ctx.h"
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;

std::shared_ptr<schemaSource> mutableSchema() {
  auto s = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = true;
  td.Channels = {{1, chanDef(1)}};
  s->Put(td);
  return s;
}

// Restores the block cache setting (read when a store opens).
struct blockCacheSetting {
  int64_t was = ReadBlockCacheBytes.load();
  explicit blockCacheSetting(int64_t v) { ReadBlockCacheBytes = v; }
  ~blockCacheSetting() { ReadBlockCacheBytes = was; }
};

// Entity e holds v + step * e at ts 10.
std::vector<packRow> rowsOf(double v, int entities = 50, double step = 1) {
  std::vector<packRow> rows;
  for (int e = 0; e < entities; e++) rows.push_back({fmt::format("e{:03d}", e), 10, Value::OfF64(v + step * e)});
  return rows;
}

std::string packFile(sourcedStore& st, int64_t part) { return fmt::format("{}/data/t{}/p{}/pack.seg", st.dir(), kT, part); }

double latestVal(sourcedStore& st, std::string_view e) {
  auto r = st->Latest(kT, 1, e, kMaxTS);
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r.has_value() && r->has_value() ? (*r)->Val.F64 : -1;
}

// How a part's file comes to be another file: the store forms the id anew (and drops what it
// cached of it at once), or someone else replaces or deletes it behind the store (noticed by
// the pack cache's sweep, which lookups run at most once a second).
enum class replacedBy { store, outside };

void afterReplacing(sourcedStore& st, ReadCaches& caches, replacedBy who, int64_t part) {
  if (who == replacedBy::store) {
    StoreAccess::formedAnew(*st, kT, part);
  } else {
    caches.packs().sweepNow();
  }
}

// A pack written anew under the same part id, of the same size, is read from the new file;
// a context that chose the old file keeps reading it. Run with and without the block cache.
TEST(ReadCache, ReusedPartIdReadsNewFile) {
  for (replacedBy who : {replacedBy::store, replacedBy::outside}) {
    for (int64_t blockBytes : {int64_t(64) << 20, int64_t(0)}) {
      SCOPED_TRACE(::testing::Message() << "by " << (who == replacedBy::store ? "store" : "outside") << ", "
                                      << blockBytes);
      auto caches = NewReadCaches(blockBytes);
      sourcedStore st(mutableSchema());
      writePack(st.dir(), kT, 0, {{1, rowsOf(100, 50, 0)}}, false, 16);
      st.open(caches);
      EXPECT_EQ(latestVal(st, "e007"), 100);
      auto old = st->NewReadSession();
      auto shadow = old->Shadow(kT, "e007");
      ASSERT_OK(shadow);
      EXPECT_EQ((*shadow)[1].Val.F64, 100);

      uintmax_t size0 = fs::file_size(packFile(st, 0));
      writePack(st.dir(), kT, 0, {{1, rowsOf(200, 50, 0)}}, false, 16);
      ASSERT_EQ(fs::file_size(packFile(st, 0)), size0);  // only the identity tells them apart
      afterReplacing(st, *caches, who, 0);
      EXPECT_EQ(latestVal(st, "e007"), 200);
      EXPECT_EQ(latestVal(st, "e049"), 200);

      shadow = old->Shadow(kT, "e007");  // the old context still reads the file it chose
      ASSERT_OK(shadow);
      EXPECT_EQ((*shadow)[1].Val.F64, 100);
      old->Close();
      EXPECT_EQ(latestVal(st, "e007"), 200);
    }
  }
}

// A cached pack is served without looking at the disk: until the store forgets the part or
// the sweep runs, a file replaced behind the store is not opened again.
TEST(ReadCache, HitsDoNotReopenUntilForgottenOrSwept) {
  auto caches = NewReadCaches(kDefaultBlockCacheBytes);
  sourcedStore st(mutableSchema());
  writePack(st.dir(), kT, 0, {{1, rowsOf(100, 50, 0)}}, false, 16);
  st.open(caches);
  packCache& packs = caches->packs();
  EXPECT_EQ(latestVal(st, "e007"), 100);
  const uint64_t opens = packs.opens();
  writePack(st.dir(), kT, 0, {{1, rowsOf(300, 50, 0)}}, false, 16);
  EXPECT_EQ(latestVal(st, "e007"), 100);
  EXPECT_EQ(packs.opens(), opens);
  packs.sweepNow();
  EXPECT_EQ(latestVal(st, "e007"), 300);
  EXPECT_EQ(packs.opens(), opens + 1);
  packs.sweepNow();  // the file kept its identity: nothing is dropped
  EXPECT_EQ(latestVal(st, "e008"), 300);
  EXPECT_EQ(packs.opens(), opens + 1);
}

// A closed session's context serves the next session while its view and the packs it holds
// still stand: what it resolved is reused, never a stale answer. A write (a new view), a file
// replaced behind the store (once the sweep drops it) and a part the store forms anew each
// give the next session the current value.
TEST(ReadCache, ClosedSessionContextsServeLaterSessions) {
  auto caches = NewReadCaches(kDefaultBlockCacheBytes);
  sourcedStore st(mutableSchema());
  writePack(st.dir(), kT, 0, {{1, rowsOf(100, 50, 0)}}, false, 16);
  st.open(caches);
  auto newest = [&](std::string_view e, readCtx** ctx = nullptr) {
    auto sess = st->NewReadSession();
    if (ctx != nullptr) *ctx = sess->ctx();
    auto sh = sess->Shadow(kT, e);
    EXPECT_TRUE(sh.has_value() && sh->contains(1));
    return sh.has_value() && sh->contains(1) ? sh->at(1).Val.F64 : -1;
  };
  readCtx* first = nullptr;
  readCtx* again = nullptr;
  EXPECT_EQ(newest("e007", &first), 100);
  const uint64_t opens = caches->packs().opens();
  EXPECT_EQ(newest("e008", &again), 100);
  EXPECT_EQ(again, first);  // the same context, its part already resolved
  EXPECT_EQ(caches->packs().opens(), opens);

  st.activeRows({Row(kT, "e007", 20, {F64(1, 150)})});
  EXPECT_EQ(newest("e007"), 150);

  writePack(st.dir(), kT, 0, {{1, rowsOf(200, 50, 0)}}, false, 16);
  EXPECT_EQ(newest("e009"), 100);  // not noticed yet: neither the store nor the sweep saw it
  caches->packs().sweepNow();
  EXPECT_EQ(newest("e009"), 200);
  EXPECT_EQ(newest("e007"), 150);  // the memtable's value is newer than the file's

  writePack(st.dir(), kT, 0, {{1, rowsOf(300, 50, 0)}}, false, 16);
  StoreAccess::formedAnew(*st, kT, 0);
  EXPECT_EQ(newest("e010"), 300);
}

// An idle context keeps the tails its plans looked at for its next session while they are
// few, and lets them all go once they hold more than its bound; the answers are the rows'
// either way, also after a write and a new file behind the kept tails.
TEST(ReadCache, IdleContextsKeepOnlyAFewTails) {
  constexpr int kEnts = 4000, kRows = 8;  // runs of 8 rows: the tails are copied out of the blocks
  auto rowsAt = [&](double base) {
    std::vector<packRow> rows;
    for (int e = 0; e < kEnts; e++) {
      for (int i = 0; i < kRows; i++) rows.push_back({fmt::format("e{:04d}", e), 10 * (i + 1), Value::OfF64(base + e * 10 + i)});
    }
    return rows;
  };
  auto caches = NewReadCaches(kDefaultBlockCacheBytes);
  sourcedStore st(mutableSchema());
  writePack(st.dir(), kT, 0, {{1, rowsAt(0)}}, false, 64);  // 8 entities per block
  st.open(caches);
  readCtx* rc = nullptr;
  auto newest = [&](std::span<const std::string> ents) {
    auto sess = st->NewReadSession();
    rc = sess->ctx();
    std::vector<double> got;
    for (const std::string& e : ents) {
      auto sh = sess->Shadow(kT, e);
      EXPECT_TRUE(sh.has_value() && sh->contains(1)) << e;
      got.push_back(sh.has_value() && sh->contains(1) ? sh->at(1).Val.F64 : -1);
    }
    return got;
  };
  const std::vector<std::string> one = {"e0007"};
  EXPECT_EQ(newest(one), std::vector<double>{77});
  readCtx* const first = rc;
  EXPECT_EQ(first->planTails, 1u) << "kept by the idle context";
  EXPECT_EQ(newest(one), std::vector<double>{77});
  EXPECT_EQ(rc, first);
  EXPECT_EQ(first->planTails, 1u);

  std::vector<std::string> all;
  std::vector<double> want;
  for (int e = 0; e < kEnts; e++) {
    all.push_back(fmt::format("e{:04d}", e));
    want.push_back(e * 10 + kRows - 1);
  }
  EXPECT_EQ(newest(all), want);
  EXPECT_EQ(rc, first);
  EXPECT_EQ(first->planTails, 0u) << "past the bound an idle context holds no tails";
  EXPECT_EQ(first->planTailBytes, 0);

  EXPECT_EQ(newest(one), std::vector<double>{77});
  st.activeRows({Row(kT, "e0007", 100, {F64(1, 5.5)})});
  EXPECT_EQ(newest(one), std::vector<double>{5.5});
  EXPECT_EQ(newest(std::vector<std::string>{"e0008"}), std::vector<double>{87});
  writePack(st.dir(), kT, 0, {{1, rowsAt(100000)}}, false, 64);
  StoreAccess::formedAnew(*st, kT, 0);
  EXPECT_EQ(newest(std::vector<std::string>{"e0008"}), std::vector<double>{100087});
  EXPECT_EQ(newest(one), std::vector<double>{5.5});
}

// A file deleted while a context holds it stays readable through that context; once the
// deletion is known (the store forgets the part it deleted, or the sweep sees it gone) a new
// read finds it gone, and the cache drops its entry.
TEST(ReadCache, DeletedFilePinnedByContextStaysReadable) {
  for (replacedBy who : {replacedBy::store, replacedBy::outside}) {
    SCOPED_TRACE(who == replacedBy::store ? "store" : "outside");
    auto caches = NewReadCaches(kDefaultBlockCacheBytes);
    sourcedStore st(mutableSchema());
    writePack(st.dir(), kT, 0, {{1, rowsOf(100)}});
    writePack(st.dir(), kT, 1, {{1, rowsOf(300, 10)}});
    st.open(caches);
    EXPECT_EQ(latestVal(st, "e020"), 120);
    EXPECT_EQ(latestVal(st, "e005"), 305);
    auto sess = st->NewReadSession();
    ASSERT_OK(sess->Shadow(kT, "e020"));
    readCtx& rc = *sess->ctx();
    EXPECT_EQ(rc.sharedPacks().size(), 2u);

    fs::remove_all(fs::path(packFile(st, 0)).parent_path());
    afterReplacing(st, *caches, who, 0);
    auto v = sess->Shadow(kT, "e020");  // pinned: still the deleted file's value
    ASSERT_OK(v);
    EXPECT_EQ((*v)[1].Val.F64, 120);

    auto gone = st->Latest(kT, 1, "e020", kMaxTS);
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(latestVal(st, "e005"), 305);
    EXPECT_EQ(rc.sharedPacks().size(), 1u);
  }
}

// The cache holds at most its capacity, evicting the least recently used; a hit does not open
// the file again; a pack handed out before its eviction stays usable.
TEST(ReadCache, PackCacheStaysBounded) {
  sourcedStore st(mutableSchema());
  for (int64_t p = 0; p < 5; p++) writePack(st.dir(), kT, p, {{1, rowsOf(double(p) * 1000, 5)}});
  st.open();
  packCache cache(3);
  auto get = [&](int64_t p) {
    auto got = cache.get(packCache::key{nullptr, partKey{kT, p}}, packFile(st, p));
    EXPECT_TRUE(got.has_value() && *got != nullptr);
    return got.has_value() ? *got : nullptr;
  };
  std::shared_ptr<openPack> first = get(0);
  ASSERT_NE(first, nullptr);
  auto chan = first->plainChannel(1);
  ASSERT_TRUE(chan.has_value() && *chan != nullptr);
  EXPECT_EQ(get(0), first);
  EXPECT_EQ(cache.opens(), 1u);
  for (int64_t p = 1; p < 5; p++) get(p);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.opens(), 5u);
  get(4);  // still cached
  EXPECT_EQ(cache.opens(), 5u);
  EXPECT_NE(get(0), first);  // evicted: opened again
  EXPECT_EQ(cache.opens(), 6u);
  EXPECT_LE(cache.size(), 3u);
  cache.forget(packCache::key{nullptr, partKey{kT, 4}});
  EXPECT_EQ(cache.size(), 2u);
  get(4);
  EXPECT_EQ(cache.opens(), 7u);

  // The evicted pack's channel reader keeps its mapping.
  int rows = 0;
  ASSERT_OK((*chan)->ScanAll([&](const segment::Row& r) -> Error {
                      EXPECT_EQ(r.Val.F64, rows);
                      rows++;
                      return {};
                    }));
  EXPECT_EQ(rows, 5);

  auto missing = cache.get(packCache::key{nullptr, partKey{kT, 9}}, packFile(st, 9));
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, nullptr);
}

// Readers on several threads while the part's file is replaced again and again (each time
// forgotten, as the store does): every answer is the value of one of the files, and once the
// writes end the last file's, also for opens that raced a forget.
TEST(ReadCache, ConcurrentReadsWhileFileIsReplaced) {
  sourcedStore st(mutableSchema());
  writePack(st.dir(), kT, 0, {{1, rowsOf(1000, 50, 0)}}, false, 16);
  st.open();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      for (int i = 0; !done.load() || i < 50; i++) {
        auto r = st->Latest(kT, 1, fmt::format("e{:03d}", (i * 7 + t) % 50), kMaxTS);
        double v = r.has_value() && r->has_value() ? (*r)->Val.F64 : -1;
        if (v < 1000 || v > 1010 || v != double(int64_t(v))) bad++;
        reads++;
      }
    });
  }
  for (int gen = 1; gen <= 10; gen++) {
    writePack(st.dir(), kT, 0, {{1, rowsOf(1000 + gen, 50, 0)}}, false, 16);
    StoreAccess::formedAnew(*st, kT, 0);  // as the store does after writing a part anew
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(latestVal(st, "e031"), 1010);
}

ReaderPtr segmentOf(double v, int entities) {
  segment::StringSink sink;
  segment::Writer w(sink, segment::Meta{kT, 1, record::KindF64}, 8);
  for (int e = 0; e < entities; e++) EXPECT_OK(w.Append(fmt::format("e{:03d}", e), 1, Value::OfF64(v + e)));
  EXPECT_OK(w.Seal());
  auto r = segment::Reader::FromOwned(sink.bytes());
  EXPECT_OK(r);
  return r.has_value() ? ReaderPtr(std::move(*r)) : nullptr;
}

// Blocks are decoded once per reader, never served for another reader (also one at a freed
// reader's address), and the cache keeps within its byte cap.
TEST(ReadCache, BlockCacheKeyedByLiveReader) {
  ReaderPtr r1 = segmentOf(0, 64);
  ASSERT_EQ(r1->NumBlocks(), 8u);
  blockCache cache(1);  // below one block: nothing is kept
  ASSERT_OK(cache.get(r1, 0));
  EXPECT_EQ(cache.size(), 0u);

  blockCache small(int64_t(1) << 30);
  for (size_t i = 0; i < r1->NumBlocks(); i++) ASSERT_OK(small.get(r1, i));
  uint64_t decodes = small.decodes();
  auto again = small.get(r1, 3);
  ASSERT_OK(again);
  EXPECT_EQ(small.decodes(), decodes);
  EXPECT_EQ((*again)->F64[0], 24);

  for (int round = 0; round < 4; round++) {  // new readers, often at a freed one's address
    r1 = segmentOf(1000 * (round + 1), 64);
    auto b = small.get(r1, 3);
    ASSERT_OK(b);
    EXPECT_EQ((*b)->F64[0], 1000 * (round + 1) + 24);
  }

  int64_t one = small.bytes() / int64_t(small.size());
  blockCache capped(3 * one);
  for (size_t i = 0; i < r1->NumBlocks(); i++) ASSERT_OK(capped.get(r1, i));
  EXPECT_LE(capped.bytes(), 3 * one);
  EXPECT_GE(capped.size(), 1u);
  EXPECT_LT(capped.size(), r1->NumBlocks());
  decodes = capped.decodes();
  ASSERT_OK(capped.get(r1, r1->NumBlocks() - 1));  // the newest entry stayed
  EXPECT_EQ(capped.decodes(), decodes);
  ASSERT_OK(capped.get(r1, 0));  // the oldest went first
  EXPECT_EQ(capped.decodes(), decodes + 1);
}

// Newest values whose blocks do not all fit the block cache (each entity's rows fill blocks of
// their own, as after compaction) come from the blocks' tails: later rounds of Shadow and
// LatestByEntity decode nothing and give the same answers.
TEST(ReadCache, NewestValuesFromBlockTails) {
  constexpr int kEnts = 20, kRows = 9000;  // each entity's newest row in a block of its own
  std::vector<packRow> rows;
  for (int e = 0; e < kEnts; e++) {
    for (int i = 0; i < kRows; i++) {
      rows.push_back({fmt::format("e{:03d}", e), 1000 * (i + 1), Value::OfF64(e * 100000 + i)});
    }
  }
  sourcedStore st(mutableSchema());
  writePack(st.dir(), kT, 0, {{1, rows}});
  std::shared_ptr<ReadCaches> caches = NewReadCaches(int64_t(1) << 20);  // a few decoded blocks
  st.open(caches);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const uint64_t before = segment::TotalDecodedBlocks();
    auto sess = st->NewReadSession();
    for (int e = 0; e < kEnts; e++) {
      auto sh = sess->Shadow(kT, fmt::format("e{:03d}", e));
      ASSERT_OK(sh);
      EXPECT_EQ(sh->at(1), (Sample{1000 * kRows, Value::OfF64(e * 100000 + kRows - 1)})) << e;
    }
    auto all = st->LatestByEntity(kT, 1);
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), size_t(kEnts));
    for (int e = 0; e < kEnts; e++) {
      EXPECT_EQ(all->at(fmt::format("e{:03d}", e)), (Sample{1000 * kRows, Value::OfF64(e * 100000 + kRows - 1)}));
    }
    const uint64_t decoded = segment::TotalDecodedBlocks() - before;
    if (round == 0) {
      EXPECT_GE(decoded, uint64_t(kEnts));
    } else {
      EXPECT_EQ(decoded, 0u);
    }
    EXPECT_LT(caches->Blocks(), size_t(kEnts)) << "the blocks must not all fit";
  }
}

// Entities of one row each (a rows table's blocks: as many runs as rows) have tails that would
// copy the whole block: those blocks are read where the block cache holds them, and only a
// small entry per block goes to the tail cache. Shadow, Latest, LatestByEntity and
// LatestColumns answer as the rows say with a block cache that holds every block (later rounds
// decode nothing) and with one too small for two blocks (blocks are decoded again).
TEST(ReadCache, OneRowEntitiesAreReadFromTheirBlocks) {
  constexpr int kEnts = 2000, kBlockRows = 128;
  std::vector<packRow> older, newer;
  std::map<std::string, Sample> want;
  for (int e = 0; e < kEnts; e++) {
    const std::string name = fmt::format("e{:04d}", e);
    older.push_back({name, 10, Value::OfF64(e)});
    want[name] = {10, Value::OfF64(e)};
    if (e % 7 == 0) {
      newer.push_back({name, 20, Value::OfF64(-e)});
      want[name] = {20, Value::OfF64(-e)};
    }
  }
  for (int64_t cacheBytes : {int64_t(64) << 20, int64_t(40) << 10}) {
    SCOPED_TRACE(cacheBytes);
    sourcedStore st(mutableSchema());
    writePack(st.dir(), kT, 0, {{1, older}}, false, kBlockRows);
    writePack(st.dir(), kT, 1, {{1, newer}}, false, kBlockRows);
    std::shared_ptr<ReadCaches> caches = NewReadCaches(cacheBytes);
    st.open(caches);
    std::vector<std::string> order;
    for (const auto& [name, s] : want) order.push_back(name);
    std::mt19937 rng(7);
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      std::shuffle(order.begin(), order.end(), rng);
      const uint64_t before = segment::TotalDecodedBlocks();
      auto sess = st->NewReadSession();
      for (const std::string& name : order) {
        auto sh = sess->Shadow(kT, name);
        ASSERT_OK(sh);
        ASSERT_EQ(sh->at(1), want[name]) << name;
      }
      sess->Close();
      for (size_t i = 0; i < order.size(); i += 97) {
        auto one = st->Latest(kT, 1, order[i], kMaxTS);
        ASSERT_OK(one);
        ASSERT_TRUE(one->has_value());
        EXPECT_EQ(**one, want[order[i]]) << order[i];
      }
      if (cacheBytes > (int64_t(1) << 20) && round > 0) {
        EXPECT_EQ(segment::TotalDecodedBlocks(), before);
      }
      auto all = st->LatestByEntity(kT, 1);
      ASSERT_OK(all);
      const std::map<std::string, Sample> got(all->begin(), all->end());
      EXPECT_EQ(got, want);
      const std::array<uint32_t, 1> chans{1};
      auto cols = st->LatestColumns(kT, chans);
      ASSERT_OK(cols);
      ASSERT_EQ(cols->Entities.size(), want.size());
      for (size_t i = 0; i < cols->Entities.size(); i++) {
        ASSERT_TRUE(cols->Chans[0].Has[i]);
        EXPECT_EQ(cols->Chans[0].Vals[i], want[cols->Entities[i]]) << cols->Entities[i];
      }
    }
    // One small entry per block, none of the rows copied.
    const int64_t blocks = kEnts / kBlockRows + 1 + (kEnts / 7) / kBlockRows + 1;
    EXPECT_LE(caches->tails()->bytes(), blocks * 256);
  }
}

// LatestByEntity makes the tails of many blocks together (on several threads when they are not
// cached): the answers are those of the rows, ties going to the later run in read order, with
// the block cache off, too small for the blocks, and large, in a cold and a warm round.
TEST(ReadCache, LatestByEntityOverManyBlocksMatchesTheRows) {
  constexpr int kEnts = 20, kRows = 9000;
  std::vector<packRow> early, later;
  for (int e = 0; e < kEnts; e++) {
    for (int i = 0; i < kRows; i++) early.push_back({fmt::format("e{:03d}", e), 1000 * (i + 1), Value::OfF64(e * 100000 + i)});
  }
  std::map<std::string, Sample> want;
  for (int e = 0; e < kEnts; e++) want[fmt::format("e{:03d}", e)] = {1000 * kRows, Value::OfF64(e * 100000 + kRows - 1)};
  for (int e = 0; e < 10; e++) {
    const std::string name = fmt::format("e{:03d}", e);
    if (e % 2 == 0) {
      later.push_back({name, 1000 * kRows, Value::OfF64(-e)});  // a tie: the later run wins
      want[name] = {1000 * kRows, Value::OfF64(-e)};
    } else {
      later.push_back({name, 5, Value::OfF64(-e)});  // older than the early run's rows
    }
  }
  later.push_back({"e099", 7, Value::OfF64(99)});
  want["e099"] = {7, Value::OfF64(99)};
  struct cacheCase {
    const char* name;
    int64_t blockBytes;  // 0: no block cache (and no tails)
  };
  for (const cacheCase& c : {cacheCase{"block cache off", 0}, cacheCase{"room for a few blocks", int64_t(1) << 20},
                             cacheCase{"room for all", int64_t(256) << 20}}) {
    SCOPED_TRACE(c.name);
    sourcedStore st(mutableSchema());
    writePack(st.dir(), kT, 100000, {{1, early}});  // read first
    writePack(st.dir(), kT, 0, {{1, later}});
    blockCacheSetting setting(c.blockBytes);
    ASSERT_NO_FATAL_FAILURE(st.open(c.blockBytes > 0 ? NewReadCaches(c.blockBytes) : nullptr));
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      auto got = st->LatestByEntity(kT, 1);
      ASSERT_OK(got);
      const std::map<std::string, Sample> sorted(got->begin(), got->end());
      EXPECT_EQ(sorted, want);
    }
  }
}

// Two stores on one set of caches share one block budget: with room for both, a second round
// of reads decodes nothing; with room for one store's blocks, reading the other store evicts
// them and the bytes held stay within the cap. Open packs of both count against one bound,
// and a store that goes away takes its packs (descriptors and mappings) with it.
TEST(ReadCache, StoresShareOneBudget) {
  auto readAll = [](sourcedStore& st, double base) {
    for (int e = 0; e < 50; e++) EXPECT_EQ(latestVal(st, fmt::format("e{:03d}", e)), base + e);
  };
  int64_t oneStore = 0;
  for (bool roomForBoth : {true, false}) {
    SCOPED_TRACE(roomForBoth);
    auto caches = NewReadCaches(roomForBoth ? int64_t(1) << 30 : oneStore, 8);
    sourcedStore a(mutableSchema()), b(mutableSchema());
    writePack(a.dir(), kT, 0, {{1, rowsOf(100)}}, false, 16);
    writePack(b.dir(), kT, 0, {{1, rowsOf(500)}}, false, 16);
    a.open(caches);
    b.open(caches);
    readAll(a, 100);
    if (roomForBoth) oneStore = caches->BlockBytes();
    ASSERT_GT(oneStore, 0);
    readAll(b, 500);
    EXPECT_EQ(caches->OpenPacks(), 2u);
    EXPECT_LE(caches->BlockBytes(), caches->BlockCap());
    uint64_t decodes = caches->BlockDecodes();
    readAll(a, 100);
    if (roomForBoth) {
      EXPECT_EQ(caches->BlockBytes(), 2 * oneStore);
      EXPECT_EQ(caches->BlockDecodes(), decodes);
    } else {
      EXPECT_GT(caches->BlockDecodes(), decodes);  // b's reads took a's blocks
    }
    a.close();
    EXPECT_EQ(caches->OpenPacks(), 1u);
    readAll(b, 500);
  }
}

// A statement outlives a level-0 compaction that frees run ids, and the next fold forms run 0
// again: a session that read the old run 0 (and a budget that decoded it) reads the new run
// 0's rows afterwards, not the deleted file's. Plain packs through the session's own context;
// Zstandard-framed packs through a budget shared with a session opened after the reuse.
TEST(ReadCache, SessionFollowsPartIdsFormedAgain) {
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed packs, shared budget" : "plain packs");
    sourcedStore st(mutableSchema());
    // Runs 0-4: e007 at ts 10 in run 0 only.
    writePack(st.dir(), kT, 0, {{1, rowsOf(100)}}, framed, 16);
    for (int64_t p = 1; p < 5; p++) writePack(st.dir(), kT, p, {{1, {{"other", p, Value::OfF64(double(p))}}}}, framed);
    st.open();
    std::shared_ptr<ReadBudget> b = NewStatementReadBudget();
    ASSERT_NE(b, nullptr);
    auto first = st->NewReadSessionShared(b);
    auto shadow = first->Shadow(kT, "e007");
    ASSERT_OK(shadow);
    EXPECT_EQ((*shadow)[1].Val.F64, 107);
    EXPECT_EQ(b->cachedEntries(), framed ? 5u : 0u);

    // The sixth run triggers the level-0 compaction; no view lists the inputs afterwards, so
    // their ids are free and the next fold writes run 0 again.
    st.activeRows({Row(kT, "other", 5, {F64(1, 5)})});
    st.foldAll();
    ASSERT_EQ(StoreAccess::partitions(*st, kT), std::vector<int64_t>{100000});
    ASSERT_TRUE(StoreAccess::reserved(*st, kT).empty());
    st.activeRows({Row(kT, "e007", 20, {F64(1, 7)})});
    st.foldAll();
    ASSERT_EQ(StoreAccess::partitions(*st, kT), (std::vector<int64_t>{0, 100000}));
    if (framed) {
      // The engine writes plain packs: a framed file under the reused id stands for one from
      // a writer that frames its channels, so that the budget's decoded copy could be served.
      writePack(st.dir(), kT, 0, {{1, {{"e007", 20, Value::OfF64(7)}}}}, true);
    }

    auto later = st->NewReadSessionShared(b);
    for (ReadSession* sess : {later.get(), first.get()}) {
      shadow = sess->Shadow(kT, "e007");
      ASSERT_OK(shadow);
      EXPECT_EQ((*shadow)[1].TS, 20);
      EXPECT_EQ((*shadow)[1].Val.F64, 7);
      shadow = sess->Shadow(kT, "e008");  // only in the compacted run now
      ASSERT_OK(shadow);
      EXPECT_EQ((*shadow)[1].Val.F64, 108);
    }
    first->Close();
    later->Close();
    b->Release();
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
