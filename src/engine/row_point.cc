// The point read of one row of a mutable table (a rows table's row id, a key/value key): the
// newest visible value of just the channels asked for, each found through its parts' block
// indexes and one binary search in the cached block that holds the row.
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

Error ReadSession::RowInto(uint32_t table, std::string_view entity, std::span<const uint32_t> channels,
                           std::span<Sample> vals, std::span<bool> present) {
  if (vals.size() < channels.size() || present.size() < channels.size()) {
    return Error::New("engine: RowInto needs a value and a presence slot per channel");
  }
  pinScope scope(*rc_);
  readCtx& rc = *rc_;
  // One view and one schema look-up serve every channel of the row.
  const viewPtr v = readAccess::view(*s_);
  const bool isMutable = tableMutable(*s_, table);
  for (size_t i = 0; i < channels.size(); i++) {
    ASSIGN_OR_RETURN(std::optional<Sample> got, latestIn(rc, v, isMutable, chanKey{table, channels[i]}, entity, kMaxTS));
    present[i] = got.has_value();
    if (got.has_value()) {
      vals[i] = std::move(*got);
    }
  }
  return {};
}

}  // namespace vorn::engine
