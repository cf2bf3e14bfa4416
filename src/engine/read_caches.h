// The read caches a node's stores share: opened pack files (bounded by their count, since each
// holds a descriptor and a mapping) and decoded blocks of their plain channels (bounded by
// bytes). One set serves every store of the node, so memory and open files do not grow with
// the number of open databases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::engine {

class packCache;
class blockCache;
class tailCache;

// Defaults of the node's caches: the bytes of decoded blocks and the number of open packs.
inline constexpr int64_t kDefaultBlockCacheBytes = int64_t(256) << 20;
inline constexpr size_t kDefaultOpenPacks = 512;
// Open packs of a store that makes caches of its own (Options::Caches absent).
inline constexpr size_t kStoreOpenPacks = 128;
// The block tails' share of the block cache's bytes (1 / kTailShare, kept beside it).
inline constexpr int64_t kTailShare = 8;

class ReadCaches {
 public:
  // blockBytes <= 0: no block cache; openPacks 0: kDefaultOpenPacks.
  ReadCaches(int64_t blockBytes, size_t openPacks);
  ~ReadCaches();
  ReadCaches(const ReadCaches&) = delete;
  ReadCaches& operator=(const ReadCaches&) = delete;

  // Byte cap of the block cache (0: none), the bytes and blocks it holds, its decodes so far.
  int64_t BlockCap() const;
  int64_t BlockBytes() const;
  size_t Blocks() const;
  uint64_t BlockDecodes() const;
  // Bytes held by the count summaries (each counted block's timestamps and each counted part's
  // rows per entity, kept by CountRows and CountRowsWhere; those of files no longer open are
  // let go here first) and their cap. They
  // are one set for the whole process, so every ReadCaches reports the same figures.
  static int64_t SummaryBytes();
  static int64_t SummaryCap();
  // Entities that CountRows counted from their timestamps because the per-part rows could not
  // settle them (two parts that may share a timestamp, or a window or deletion cutting where
  // no timestamp is kept), over the whole process.
  static int64_t CountedFromTimestamps();
  // Parts whose rows per entity counts read from the records their packs keep, and parts whose
  // rows per entity they made from the timestamp blocks (no records kept, or made over other
  // channels than the count reads), over the whole process.
  static int64_t PartRecordsFromPacks();
  static int64_t PartRecordsFromBlocks();
  // Cap on open packs, the packs open now and the opens so far.
  size_t PackCap() const;
  size_t OpenPacks() const;
  uint64_t PackOpens() const;

  packCache& packs() const { return *packs_; }
  blockCache* blocks() const { return blocks_.get(); }  // null when disabled
  // The newest row per entity of blocks; null when the block cache is disabled.
  tailCache* tails() const { return tails_.get(); }

 private:
  std::unique_ptr<packCache> packs_;
  std::unique_ptr<blockCache> blocks_;
  std::unique_ptr<tailCache> tails_;
};

std::shared_ptr<ReadCaches> NewReadCaches(int64_t blockBytes, size_t openPacks = kDefaultOpenPacks);

}  // namespace vorn::engine
