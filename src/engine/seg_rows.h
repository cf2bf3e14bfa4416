// A cursor over every row of one segment reader in file order, decoding one block at a time
// (the fold's and compaction's way to stream a part's channel).
#pragma once

#include <string_view>

#include "base/base.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::engine {

class segRows {
 public:
  // r may be null: the cursor is then empty. The reader must outlive the cursor.
  explicit segRows(const segment::Reader* r) : r_(r) {}

  // The next row into entity (valid until the next call), ts and v; false at the end.
  Result<bool> next(std::string_view* entity, int64_t* ts, record::Value& v) {
    if (r_ == nullptr) return false;
    while (i_ >= blk_.size()) {
      if (bi_ >= r_->NumBlocks()) return false;
      RETURN_IF_ERROR(r_->Block(bi_, blk_));
      bi_++;
      i_ = 0;
    }
    *entity = blk_.Entities[i_];
    *ts = blk_.TS[i_];
    blk_.ValueInto(i_, v);
    i_++;
    return true;
  }

 private:
  const segment::Reader* r_;
  size_t bi_ = 0;  // the next block to decode
  segment::DecodedBlock blk_;
  size_t i_ = 0;  // the next row of the current block
};

}  // namespace vorn::engine
