// Internal to the engine's reads: the peer that reaches the store's registry, memtables and
// horizons, the read context that opens each part's files once and keeps them mapped until it
// closes, and the per-entity snapshot of one channel that point reads and sweeps start from.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reader_lru.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {

// The reads' access to the store's private state (a friend of storeImpl).
struct readAccess {
  // The store's current read view; everything a read looks at in memory comes from it.
  static viewPtr view(const storeImpl& s) { return s.view(); }
  // Held for reading while a read collects many entities from the memtables.
  static RWLock& publish(const storeImpl& s) { return s.pubMu_; }
  static std::shared_ptr<const TableDef> table(const storeImpl& s, uint32_t t) { return s.schema_->Table(t); }
  static std::vector<int64_t> partsInReadOrder(const storeImpl& s, const readView& v, chanKey k) {
    return s.partsInReadOrder(v.registry, k);
  }
  static std::string packPath(const storeImpl& s, uint32_t t, int64_t p) { return s.packPath(t, p); }
  static std::string segPath(const storeImpl& s, chanKey k, int64_t p) { return s.segPath(k, p); }
  static bool tsMetaGet(const storeImpl& s, uint32_t t, int64_t p, uint32_t c, tsMetaEnt* out) {
    return s.tsMetaGet(t, p, c, out);
  }
  static uint64_t tsMetaEpoch(const storeImpl& s) { return s.tsMetaEpoch(); }
  // Stores an extent computed from a file opened when the purge epoch was seenEpoch.
  static void tsMetaPut(const storeImpl& s, uint32_t t, int64_t p, uint32_t c, tsMetaEnt e, uint64_t seenEpoch) {
    (void)const_cast<storeImpl&>(s).tsMetaPut(t, p, c, e, seenEpoch);  // a cache: filling it does not change the store
  }
  // The test seam between computing an extent without the store lock and storing it.
  static void extentComputed(const storeImpl& s) {
    if (s.beforeExtentPut_) s.beforeExtentPut_();
  }
  static void fileWork(const storeImpl& s) {
    if (s.beforeFileWork_) s.beforeFileWork_();
  }
  static bool channelDef(const storeImpl& s, uint32_t t, uint32_t c, ChannelDef* out) { return s.channelDef(t, c, out); }
  static uint64_t partIdEpoch(const storeImpl& s) { return s.partIdEpoch_.load(std::memory_order_acquire); }
};

// The identity of a cached pack's file when it was opened, compared by the cache's sweep with
// the file at its path. While the cache holds a pack open its inode cannot be freed, so a new
// file at the path always shows another inode; size and times catch a rewrite in place.
using fileIdent = fsutil::FileIdentity;

// One opened pack file, shared by every read context that uses it: the reader and the
// readers of its plain channels (views of the mapping that keep the pack alive).
struct openPack {
  std::string path;
  fileIdent ident;
  std::shared_ptr<segment::PackReader> pr;

  // The plain channel's reader, made once per file; null when the pack does not list it.
  Result<ReaderPtr> plainChannel(uint32_t channel);

 private:
  Mutex mu_;
  absl::flat_hash_map<uint32_t, ReaderPtr> views_ ABSL_GUARDED_BY(mu_);
};

// A bounded LRU of the store's opened packs keyed by part, so that a pack's footer check and
// directory parse happen once per file rather than once per read. The store writes its part
// files itself and forgets a part's entry whenever it deletes them or forms the id anew, so a
// hit looks at nothing on disk; a miss opens the file at the path, and once a second a sweep
// drops entries whose file is gone or was replaced behind the store. Read contexts hold what
// they got for their whole life, so evicting or dropping an entry never invalidates a reader.
class packCache {
 public:
  static constexpr size_t kDefaultCap = 128;
  explicit packCache(size_t cap = kDefaultCap) : cap_(cap) {}

  // A part of one store: the cache serves every store of a node.
  struct key {
    const void* owner = nullptr;
    partKey part;
    friend bool operator==(const key&, const key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const key& k) {
      return H::combine(std::move(h), k.owner, k.part);
    }
  };

  // The pack at path, null when the file does not exist.
  Result<std::shared_ptr<openPack>> get(key k, const std::string& path);
  // Whether the part has an entry (not checked against its file).
  bool has(key k) const;
  // Drops the part's entry (readers already handed out stay valid).
  void forget(key k);
  // Drops every entry of one store (it is closing).
  void forgetOwner(const void* owner);
  // Drops the entries whose file at the path is gone or is another file now (the sweep done
  // at most once per kSweepEvery by lookups).
  void sweepNow() ABSL_LOCKS_EXCLUDED(mu_);
  size_t size() const;
  size_t cap() const { return cap_; }
  // Entries dropped so far (forgotten or swept): an idle context that kept packs since an
  // earlier count may hold a file the cache no longer serves.
  uint64_t drops() const { return forgets_.load(std::memory_order_acquire); }
  // Opens done by get (misses), for tests and benchmarks.
  uint64_t opens() const { return opens_.load(std::memory_order_relaxed); }

 private:
  struct slot {
    std::shared_ptr<openPack> pack;
    std::list<key>::iterator lru;
  };
  // sweepNow, at most once per kSweepEvery.
  void maybeSweep() ABSL_LOCKS_EXCLUDED(mu_);
  static constexpr std::chrono::seconds kSweepEvery{1};

  const size_t cap_;
  std::atomic<uint64_t> opens_{0};
  mutable Mutex mu_;
  absl::flat_hash_map<key, slot> slots_ ABSL_GUARDED_BY(mu_);
  std::list<key> lru_ ABSL_GUARDED_BY(mu_);  // front: used most recently
  std::chrono::steady_clock::time_point lastSweep_ ABSL_GUARDED_BY(mu_){};
  // Moved (under mu_) by every drop: an open that saw another count before it began is not
  // cached, since the file it mapped may be the one a forget was meant for.
  std::atomic<uint64_t> forgets_{0};
};

// A bounded LRU of decoded blocks of the store's segment readers, so that point reads of
// neighbouring entities decode a block once rather than once per call (a block is served only
// to the reader it was decoded from: see readerLRU).
class blockCache {
 public:
  explicit blockCache(int64_t capBytes) : lru_(capBytes) {}
  using BlockPtr = std::shared_ptr<const segment::DecodedBlock>;

  // Block i of r, decoded now or earlier. The block's views stay valid while r is held.
  Result<BlockPtr> get(const ReaderPtr& r, size_t i);
  // Keeps b, decoded elsewhere as get would have (compact), as block i of r; returns it.
  BlockPtr put(const ReaderPtr& r, size_t i, std::shared_ptr<segment::DecodedBlock> b);
  int64_t cap() const { return lru_.cap(); }
  int64_t bytes() const { return lru_.bytes(); }
  size_t size() const { return lru_.size(); }
  // Decodes done by get (misses).
  uint64_t decodes() const { return decodes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> decodes_{0};
  readerLRU<segment::DecodedBlock> lru_;
};

// The newest row of every entity of one block: all that reads of current values need of a
// block, a small fraction of its decoded size (one entry per entity run, not per row).
// Where most entities hold one row of the block (a rows table: one row per id), the tails
// would be a copy of the block, one text per row: then nothing is copied, and the entry only
// points at the decoded block, which the block cache holds and counts (viaBlock).
struct blockTails {
  std::vector<std::string> ents;  // ascending, as the block's runs
  std::vector<int64_t> ts;        // per entity the ts of its last row in the block
  std::vector<record::Value> vals;
  bool viaBlock = false;
  std::weak_ptr<const segment::DecodedBlock> block;  // when viaBlock; not kept alive here
  int64_t bytes = 0;  // what the tail cache counts for it
  // The entry of the entity, or -1 when the block holds no row of it (not when viaBlock).
  ptrdiff_t find(std::string_view entity) const {
    auto it = std::lower_bound(ents.begin(), ents.end(), entity);
    return it != ents.end() && *it == entity ? it - ents.begin() : -1;
  }
};

// Whether a decoded block's tails are read from the block itself: its entity runs are most
// of its rows.
inline bool tailsViaBlock(const segment::DecodedBlock& b) {
  const size_t runs = b.compact ? b.Runs.size() : 0;
  return b.compact && runs * 4 > b.size();
}

// A bounded LRU of the blocks' tails of the store's shared segment readers, keyed and
// validated like blockCache. Where the decoded blocks of a channel's newest rows do not all
// fit the block cache (one block per entity once compaction made long entity runs), their
// tails still do, so repeated newest-value reads decode nothing. Blocks whose tails are
// read from the block go to the block cache (blocks), whatever the caller of get passes.
class tailCache {
 public:
  tailCache(int64_t capBytes, blockCache* blocks) : blocks_(blocks), lru_(capBytes) {}
  using TailsPtr = std::shared_ptr<const blockTails>;

  // The tails of block i of r, made from the block (through blocks, may be null) on a miss.
  Result<TailsPtr> get(const ReaderPtr& r, size_t i, blockCache* blocks);
  // The cached tails of block i of r; null when they would have to be made.
  TailsPtr find(const ReaderPtr& r, size_t i) { return lru_.find(r, i); }
  // The decoded block of tails read from it (t.viaBlock): the one they point at while it
  // lives, else block i of r from the block cache (decoded again there).
  Result<std::shared_ptr<const segment::DecodedBlock>> blockOf(const blockTails& t, const ReaderPtr& r, size_t i);
  int64_t bytes() const { return lru_.bytes(); }
  // Tails made by get (misses).
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> builds_{0};
  blockCache* const blocks_;
  readerLRU<blockTails> lru_;
};

// The last decoded block of one reader, kept by a read context so that the sweeps of
// neighbouring entities (a worker's contiguous entity range) decode a shared block once.
// The slot does not keep its reader alive: a cursor using it holds the reader, and an idle
// slot is reused only while its reader still lives, so a channel the budget evicted is freed
// once its last cursor is gone instead of living on in the slot.
struct cachedBlock {
  std::weak_ptr<const segment::Reader> r;
  int64_t idx = -1;
  segment::DecodedBlock blk;
  bool inUse = false;
};

// One entity's channel as chosen under the store's read lock: its memtable values in
// [from, to] (sorted by ts, frozen before active, write order among equal ts), the readers of
// the parts that may hold rows in [from, to] in read order, and the tombstone horizon.
struct snapshotResult {
  std::vector<Sample> mem;
  std::vector<ReaderPtr> readers;
  std::vector<int64_t> parts;
  std::vector<int64_t> hiTS;  // per reader the newest ts of any of its blocks
  int64_t tomb = kMinTS;
};

// One reader's context over one store: opens each part's pack at most once and hands out one
// segment Reader per channel of a part. Everything it opened stays mapped (shared ownership)
// until Close, also when a compaction deletes the files meanwhile. Belongs to one thread.
class readCtx {
 public:
  explicit readCtx(const storeImpl& s) : s(&s) {}
  ~readCtx() { Close(); }
  readCtx(const readCtx&) = delete;
  readCtx& operator=(const readCtx&) = delete;

  // The part's pack, null when the part has no pack.seg (remembered either way). epoch, when
  // given, gets the store's extent purge epoch noted when this context opened the part.
  Result<segment::PackReader*> packReader(uint32_t table, int64_t part, uint64_t* epoch = nullptr);
  // The channel's reader in the part, null when the part does not hold it.
  Result<ReaderPtr> openChan(uint32_t table, uint32_t channel, int64_t part);
  Result<ReaderPtr> chanFromPack(segment::PackReader* pr, uint32_t table, int64_t part, uint32_t channel);
  // The part's stand-alone segment file of the channel, opened anew on every call.
  Result<ReaderPtr> openLegacy(chanKey k, int64_t part);
  struct chanMemo;
  // Opens, in the shared pack cache and on several threads at once, the packs not open yet
  // of the memo's unresolved parts that may hold rows in [from, to], with the channel's plain
  // reader, and asks the kernel to read the blocks holding the entity's rows there: a cold
  // call waits for those reads together rather than one after another. A hint only: the
  // reads that follow report any failure. Call it while the view listing the parts is held.
  // The first kDecodeTogether of those blocks of each part are decoded into the shared block
  // cache by the same threads.
  static constexpr size_t kDecodeTogether = 4;
  void openTogether(const chanMemo& m, bool isMutable, chanKey k, std::string_view entity, int64_t from, int64_t to);

  // A block slot for r, holding r's last decoded block when there is one; null when every
  // slot is in use. Given back with returnBlock.
  cachedBlock* borrowBlock(const ReaderPtr& r);
  static void returnBlock(cachedBlock* b) { b->inUse = false; }
  static constexpr size_t kBlockSlots = 16;

  // The store's shared caches. The block cache is offered only for readers that outlive
  // this context.
  blockCache* sharedBlocks(const segment::Reader* r) const {
    return sharedViews.contains(r) ? s->caches_->blocks() : nullptr;
  }
  packCache& sharedPacks() const { return s->caches_->packs(); }
  // The store's block cache, null when it has none.
  blockCache* storeBlocks() const { return s->caches_->blocks(); }
  tailCache* sharedTails(const segment::Reader* r) const {
    return sharedViews.contains(r) ? s->caches_->tails() : nullptr;
  }
  // The tails of block i of r, remembered for the last few blocks looked at so that
  // neighbouring entities' reads skip the shared cache's lock.
  Result<tailCache::TailsPtr> blockTailsOf(const ReaderPtr& r, size_t i, tailCache& tc);
  // Block i of r from the shared block cache bc, remembered for the last few blocks got so
  // that the cursors of neighbouring entities skip the shared cache's lock. forgetBlocks lets
  // them go (an idle context must not hold blocks the cache has evicted).
  Result<blockCache::BlockPtr> sharedBlock(const ReaderPtr& r, size_t i, blockCache& bc);
  void forgetBlocks() { blockMemo.clear(); }

  // What one channel's parts are under one read view: the parts in read order and, for each
  // part looked at so far, its reader and time extent (dead: the part holds no rows of it).
  struct partRes {
    bool resolved = false;
    bool dead = false;
    ReaderPtr r;
    I64Range ext;
  };
  struct chanMemo {
    bool listed = false;
    bool openedTogether = false;  // openTogether ran for these parts (once per context and view)
    std::vector<int64_t> parts;
    std::vector<partRes> res;
  };
  // The channel's memo under view v; everything noted under another view is dropped first.
  chanMemo& memoFor(const viewPtr& v, chanKey k) {
    followView(v);
    return memo[k];
  }

  // How one channel's newest value is read under one view, for reads up to the newest ts:
  // the parts that hold rows of it, newest ts first (the later in read order among equal),
  // each with its reader, its caches and the tails of its blocks looked at so far.
  struct planPart {
    ReaderPtr r;
    int64_t hi = 0;                         // the part's newest ts
    size_t rank = 0;                        // position in read order: a later part wins a tie
    tailCache* tails = nullptr;             // null: the reader's blocks are decoded on each use
    std::vector<tailCache::TailsPtr> seen;  // per block, empty until its tails were needed
    int64_t lastMiss = -1;                  // the last block whose tails this context had to get
    size_t ahead = 0;                       // blocks read ahead at the next forward miss
    // Where the last entity was found (entities are mostly read in ascending order): the
    // first block that may hold it, and its entry in the tails of block hintBlock.
    size_t hintFirst = 0;
    size_t hintBlock = SIZE_MAX;
    size_t hintEntry = 0;
  };
  struct latestPlan {
    bool built = false;
    // False when a part is read through the read budget (its reader must not outlive the
    // call's pins): reads then take the per-call snapshot.
    bool usable = false;
    std::vector<planPart> parts;
  };
  // One channel's newest-value read in progress (Shadow reads its channels side by side): the
  // candidate so far, the read-order rank it came from (kMemRank: a memtable), the horizon.
  static constexpr size_t kMemRank = SIZE_MAX;
  struct newestWalk {
    latestPlan* plan = nullptr;  // null: read through the per-call snapshot
    std::optional<Sample> cand;
    size_t rank = kMemRank;
    int64_t tomb = kMinTS;
    // Whether a value at ts from the part of read-order rank r replaces the candidate.
    bool beats(int64_t ts, size_t r) const { return !cand || ts > cand->TS || (ts == cand->TS && r > rank); }
  };
  // A block whose tails a call makes before its walks look at them.
  struct tailWant {
    planPart* part;
    size_t block;
    tailCache::TailsPtr got;
    Error err;
  };
  std::vector<newestWalk> walks;
  std::vector<tailWant> wants;
  std::vector<size_t> adviseScratch;
  // The channel's plan under view v (stays in place while the view is the same).
  latestPlan& planFor(const viewPtr& v, chanKey k) {
    followView(v);
    std::unique_ptr<latestPlan>& p = plans[k];
    if (!p) p = std::make_unique<latestPlan>();
    return *p;
  }
  // Tails the plans hold and their bytes; past kPlanTails the plans forget theirs (the shared
  // cache keeps them). An idle context keeps them for its next session (which mostly reads
  // the entities the last one read) while they hold at most kIdlePlanTailBytes: beyond the
  // tail cache's own bound, idle contexts hold at most kSessionCtxs times that.
  size_t planTails = 0;
  int64_t planTailBytes = 0;
  static constexpr size_t kPlanTails = size_t(1) << 15;
  static constexpr int64_t kIdlePlanTailBytes = int64_t(256) << 10;
  void forgetPlanTails() {
    for (auto& [k, plan] : plans) {
      for (planPart& p : plan->parts) p.seen.clear();
    }
    planTails = 0;
    planTailBytes = 0;
  }

  // Sets the cached packs and views aside when the store has freed part ids since they were
  // opened: a cached id may name a file that is gone while the id now names another one. What
  // is set aside stays alive until Close, since callers may still hold raw pointers into it.
  void followPartIds();
  // The store's part-id epoch the cached packs were opened under.
  uint64_t idEpoch = 0;
  struct {
    std::vector<ReaderPtr> views;
    std::vector<std::shared_ptr<openPack>> packs;
  } aside;

  // Whether the session holding this context gives it back to the store's idle ones on
  // Close, and the shared pack cache's drops() when it went idle there.
  bool pooled = false;
  uint64_t idleAtDrops = 0;

  size_t pins() const { return acq.size(); }
  // Drops the budget pins taken after the first base ones.
  void releaseSince(size_t base);
  void Close();

  const storeImpl* s;
  struct ctxPack {
    std::shared_ptr<openPack> op;  // null: no pack.seg
    uint64_t epoch = 0;            // the store's extent purge epoch before the open
  };
  absl::flat_hash_map<partKey, ctxPack> packs;
  std::vector<std::shared_ptr<segment::Reader>> legacy;
  std::shared_ptr<ReadBudget> budget;
  // Above 0 and budget null: the limit of the statement's own budget, made when the first
  // compressed channel is read (most point reads only read plain channels and need none).
  int64_t budgetLimit = 0;
  // Pins on the budget, in the order taken, each with its reader so that it stays valid
  // while pinned even when another session's Release drops the cache entry.
  std::vector<std::pair<decodeKey, ReaderPtr>> acq;
  bool ownBudget = false;
  absl::flat_hash_map<decodeKey, ReaderPtr> views;
  // Readers shared through the store's pack cache (plain channels): only their blocks are
  // worth keeping in the store's block cache, the others die with this context.
  absl::flat_hash_set<const segment::Reader*> sharedViews;
  std::vector<std::unique_ptr<cachedBlock>> blocks;
  size_t blockClock = 0;
  // Scratch of latestCtx, reused by the many point reads of one context (no readers are kept
  // in it between calls).
  snapshotResult latestSnap;
  std::vector<size_t> latestOrder;
  std::vector<size_t> snapCand;
  // Shadow's channel list: per table the channels of the schema and the parts under one view
  // (weak: the context keeps neither alive), and the scratch of one call.
  struct chanList {
    std::weak_ptr<const readView> view;
    std::weak_ptr<const TableDef> def;
    const readView* viewAt = nullptr;  // what view and def point at (compared while they live)
    const TableDef* defAt = nullptr;
    bool noDef = false;
    std::vector<uint32_t> base;  // ascending
  };
  absl::flat_hash_map<uint32_t, chanList> chanLists;
  absl::flat_hash_set<uint32_t> memChans;
  std::vector<uint32_t> shadowChans;
  segment::DecodedBlock latestBlock;
  // Recently used block tails, and blocks of the shared block cache: room for the block each
  // pack's cursor holds while a sweep moves from one entity to the next (a channel's level-0
  // packs each have one), so that neighbouring entities find them here and not behind the
  // cache's lock.
  readerMemo<tailCache::TailsPtr, 16> tailMemo;
  readerMemo<blockCache::BlockPtr, 16> blockMemo;
  // Not owning: a context never keeps a view (and its memtables) alive.
  std::weak_ptr<const readView> memoView;
  absl::flat_hash_map<chanKey, chanMemo> memo;
  absl::flat_hash_map<chanKey, std::unique_ptr<latestPlan>> plans;
  // Drops the memos and plans noted under another view than v.
  // While memoView has not expired no other view can live at its address, so comparing the
  // address is enough.
  void followView(const viewPtr& v) {
    if (memoViewAt != v.get() || memoView.expired()) {
      memo.clear();
      plans.clear();
      planTails = 0;
      planTailBytes = 0;
      memoView = v;
      memoViewAt = v.get();
    }
  }
  const readView* memoViewAt = nullptr;
};

// Gives back the pins a per-call scope took, on every way out.
class pinScope {
 public:
  explicit pinScope(readCtx& rc) : rc_(rc), base_(rc.pins()) {}
  ~pinScope() { rc_.releaseSince(base_); }

 private:
  readCtx& rc_;
  size_t base_;
};

// Whether a part may hold rows in [from, to] by its bucket (tables that are not mutable only).
bool bucketKeeps(int64_t part, int64_t from, int64_t to);
// Whether the table is mutable by its schema (false when it has none).
bool tableMutable(const storeImpl& s, uint32_t table);
// The last row of every entity run of b.
std::shared_ptr<blockTails> tailsOfBlock(const segment::DecodedBlock& b);

Error snapshotTD(readCtx& rc, bool isMutable, chanKey k, std::string_view entity, int64_t from, int64_t to,
                 snapshotResult& out);
Error snapshot(readCtx& rc, chanKey k, std::string_view entity, int64_t from, int64_t to, snapshotResult& out);
// snapshotTD under the view v, taken by the caller (several channels of one call share it).
Error snapshotIn(readCtx& rc, viewPtr v, bool isMutable, chanKey k, std::string_view entity, int64_t from, int64_t to,
                 snapshotResult& out);
// The newest visible value of the entity's channel with ts at most at.
Result<std::optional<Sample>> latestCtx(readCtx& rc, chanKey k, std::string_view entity, int64_t at);
// latestCtx under the view v, for a table whose mutability the caller looked up.
Result<std::optional<Sample>> latestIn(readCtx& rc, viewPtr v, bool isMutable, chanKey k, std::string_view entity,
                                       int64_t at);
// The channels of the table under the view, ascending: those of the schema, of the view's parts
// and of its memtables (the set tableChannels gives).
void channelsIn(readCtx& rc, const viewPtr& v, uint32_t table, std::vector<uint32_t>& out);

// Heterogeneous lookups of the std::string-keyed absl maps (absl has its own string_view here).
inline absl::string_view asKey(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// dst = src without touching dst's text buffer when src holds no text (hot loops).
inline void assignValue(record::Value& dst, const record::Value& src) {
  dst.Kind = src.Kind;
  dst.F64 = src.F64;
  dst.I64 = src.I64;
  if (src.Str.empty()) {
    dst.Str.clear();
  } else {
    dst.Str = src.Str;
  }
}

// Equal as reads deduplicate: same kind; floats equal or both NaN; texts and integers exactly.
bool sameValue(const record::Value& a, const record::Value& b);

}  // namespace vorn::engine
