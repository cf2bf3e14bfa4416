// Package-internal pieces of the run file shared by the writer, the merge and the index:
// the common writer behind a producer, the entry decoder and the per-run block cursor.
#pragma once

#include <absl/functional/function_ref.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {

namespace detail {

inline constexpr uint16_t kFormatVersion = 1;
inline constexpr uint32_t kBlockEntries = 256;
inline constexpr size_t kFooterSize = 60;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kBlockHeaderSize = 12;
inline constexpr size_t kWriteBuffer = 1048576;
inline constexpr uint64_t kMaxIndexKey = 1048576;
inline constexpr uint64_t kMaxBloom = 1073741824;  // bytes
inline constexpr uint64_t kMinBloomBits = 512;

using EntryView = std::pair<std::string_view, std::string_view>;  // key, row id
using AddFn = absl::FunctionRef<Error(std::string_view key, std::string_view entity)>;

// The common writer: produce is called once with add, which it calls for every entry in
// ascending key order; it returns the first error it meets. expected sizes the Bloom filter.
Result<Meta> writeRun(const std::string& path, uint64_t expected, int64_t watermark,
                      std::span<const uint64_t> inputs,
                      absl::FunctionRef<Error(AddFn add)> produce);

// Decodes count entries from a block body as views into it; ErrCorrupt when a length cannot
// be read or runs past the body.
Error decodeEntries(std::string_view body, uint32_t count, std::vector<EntryView>& out);

}  // namespace detail

// Walks the entries of one run block by block, holding one block in memory.
class blockCursor {
 public:
  explicit blockCursor(const Run* run) : run_(run) {}
  // Loads the next non-empty block; false (no error) when the run is used up.
  Result<bool> load();
  bool valid() const { return pos_ < entries_.size(); }
  const detail::EntryView& current() const { return entries_[pos_]; }
  // Moves to the next entry, loading the next block when the current one is used up.
  Result<bool> advance();

 private:
  const Run* run_;
  size_t next_ = 0;  // the next block to load
  std::string body_;
  std::vector<detail::EntryView> entries_;
  size_t pos_ = 0;
};

}  // namespace vorn::uniqidx
