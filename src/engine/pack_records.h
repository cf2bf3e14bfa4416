// The row records of a part kept in its pack: made from the block summaries its writers report
// while the fold or compaction writes the channels, stored before the pack closes, and read by
// table and entity counts instead of every channel's timestamp blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/count_caches.h"
#include "engine/count_records.h"
#include "segment/segment.h"

namespace vorn::engine::tablecount {

struct countJob;
struct partSources;

// Summarizes every block a writer flushes, in order.
class sumCollector : public segment::BlockObserver {
 public:
  void Flushed(const segment::DecodedBlock& b) override { sums.push_back(summarize(b)); }
  std::vector<sumPtr> sums;
};

// Gathers the block summaries of the channels of one pack being written, and writes the
// part's row records into it before it closes.
class packRecords {
 public:
  // The observer of a channel's writer that writes straight into the pack.
  segment::BlockObserver* channel(uint32_t ch, bool calculated);
  // Summaries of the channel's next blocks, made by the observer of a piece whose blocks the
  // channel's writer took in (AppendBlocks).
  void append(uint32_t ch, bool calculated, std::vector<sumPtr>&& sums);
  // Counts the written channels' rows per entity from the summaries (a block's values only
  // where timestamps repeat) and sets the records on w. A channel whose summaries do not match
  // its blocks leaves the pack without records (counts then read its blocks).
  Error finish(segment::PackWriter& w, uint32_t table);

 private:
  struct chan {
    bool calculated = false;
    sumCollector c;
  };
  std::map<uint32_t, std::unique_ptr<chan>> chans_;
};

// A part's records as stored: the channels they were made over (ascending), whether each is
// calculated, and the entities' records.
struct storedRecords {
  std::vector<uint32_t> chans;
  std::vector<bool> calculated;
  sourceRecsPtr recs;
};
std::string encodeRecords(const storedRecords& r);
// None when the bytes are not well-formed records (every length and record checked).
std::optional<storedRecords> decodeRecords(std::string_view b);

// The records of one part of j read from its pack, when the pack keeps records made over
// exactly the channels the part's sources give the count; else null.
sourceRecsPtr packedRecords(const countJob& j, const partSources& ps);

// Parts whose records counts read from their packs, and parts whose records they made from the
// parts' timestamp blocks (ReadCaches::PartRecordsFromPacks, PartRecordsFromBlocks).
inline std::atomic<int64_t> recordsFromPacks{0};
inline std::atomic<int64_t> recordsFromBlocks{0};

}  // namespace vorn::engine::tablecount
