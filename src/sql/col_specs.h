// The parse tree's column, fill and unique definitions as the catalog and the storage engine
// take them: the one place a ColDef becomes a ChannelSpec, for CREATE TABLE and ALTER TABLE
// ADD alike.
#pragma once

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
catalog::UniqueSpec UniqueSpecOf(const UniqueDef& u);

}  // namespace vorn::sql
