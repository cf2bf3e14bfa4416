// The storage engine of one database directory: the store's view of the schema (which the
// catalog implements), then the store itself (store.h).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>

#include "record/record.h"

namespace vorn::engine {

enum FillPolicy : uint8_t {
  FillNone = 0,  // no sample at a swept ts gives a null cell
  FillHold = 1,  // the last value is carried forward until StalenessMs (when > 0)
};

struct ChannelDef {
  uint32_t ID = 0;
  record::Kind Kind = record::KindF64;
  FillPolicy Fill = FillNone;
  int64_t StalenessMs = 0;
  bool Indexed = false;     // value postings are written into packs
  bool Calculated = false;  // reads keep only the last of several values at one ts
};

struct TableDef {
  uint32_t ID = 0;
  bool Mutable = false;   // latest value per entity; accepts tombstones
  int RetentionDays = 0;  // applied to immutable tables when > 0
  absl::flat_hash_map<uint32_t, ChannelDef> Channels;
};

// The store's only way to the schema. Table returns null when the table is unknown. A returned
// definition never changes afterwards (a schema change publishes a new one), so holding the
// pointer is safe and the lookup need not allocate.
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual std::shared_ptr<const TableDef> Table(uint32_t id) const = 0;
};

}  // namespace vorn::engine

// The store, its options and errors; included after the schema types it uses.
#include "engine/read.h"   // IWYU pragma: export
#include "engine/store.h"  // IWYU pragma: export
