// The pieces of the sync feed of time-series tables that the dispatch's DDL and the
// time-series engine share: the hidden write sequence column and the sequence's first value.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/base.h"
#include "catalog/catalog.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::sql {

// The hidden int64 write sequence column of synced time-series tables, v_seq.
extern const catalog::ChannelSpec tsSeqChanSpec;
// The first value of a synced table's write sequence: its stored floor.
vorn::Result<int64_t> tsSeqSeed(dbm::DB& db, std::string_view table);

}  // namespace vorn::sql
