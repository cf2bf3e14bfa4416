// The parse tree's column, fill and unique definitions as the catalog and the storage engine
// take them: the one place a ColDef becomes a ChannelSpec, for CREATE TABLE and ALTER TABLE
// ADD alike.
#pragma once

#include <array>
#include <optional>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "record/record.h"
#include "sql/parse/parse.h"

namespace vorn::sql {

record::Kind RecordKindOf(ColKind k);
engine::FillPolicy FillPolicyOf(ColFill f);
std::optional<engine::FillPolicy> FillPolicyOf(std::optional<ColFill> f);
// A user column's spec (never hidden).
catalog::ChannelSpec ChannelSpecOf(const ColDef& c);
// The same with the name, type and type flags only: no fill, staleness, index or calculated
// mark (the columns of a key/value table).
catalog::ChannelSpec ValueSpecOf(const ColDef& c);
catalog::UniqueSpec UniqueSpecOf(const UniqueDef& u);

// The engine's columns of every rows table, in this order: v_rev (int64, the revision of the
// write that last touched the row) and v_deleted (bool, 1 once the row is deleted).
const std::array<catalog::ChannelSpec, 2>& RowsHiddenSpecs();

}  // namespace vorn::sql
