// The parse tree's column definitions as the catalog's column and unique specs.
#include "sql/col_specs.h"

namespace vorn::sql {

// Parsed definitions are copied field by field into catalog specs, with the parser's enums mapped
// to the storage ones on the way. ChannelSpecOf builds on ValueSpecOf, so a field set there
// reaches both kinds of spec.
record::Kind RecordKindOf(ColKind k) {
  switch (k) {
    case ColKind::F64:
      return record::KindF64;
    case ColKind::String:
      return record::KindString;
    case ColKind::I64:
      return record::KindI64;
    case ColKind::Bytes:
      return record::KindBytes;
  }
  return record::KindF64;
}

engine::FillPolicy FillPolicyOf(ColFill f) {
  return f == ColFill::Hold ? engine::FillHold : engine::FillNone;
}

// An absent fill stays absent and does not become FillNone, so ALTER can tell "not mentioned" from
// FILL NONE.
std::optional<engine::FillPolicy> FillPolicyOf(std::optional<ColFill> f) {
  if (!f.has_value()) return std::nullopt;
  return FillPolicyOf(*f);
}

catalog::ChannelSpec ValueSpecOf(const ColDef& c) {
  catalog::ChannelSpec cs;
  cs.Name = c.Name;
  cs.Kind = RecordKindOf(c.Kind);
  cs.Bool = c.Bool;
  cs.Int = c.Int;
  cs.Geo = c.Geo;
  cs.Hidden = false;
  return cs;
}

catalog::ChannelSpec ChannelSpecOf(const ColDef& c) {
  catalog::ChannelSpec cs = ValueSpecOf(c);
  cs.Fill = FillPolicyOf(c.Fill);
  cs.StalenessMs = c.StalenessMs;
  cs.Indexed = c.Indexed;
  cs.Calculated = c.Calculated;
  return cs;
}

catalog::UniqueSpec UniqueSpecOf(const UniqueDef& u) {
  return catalog::UniqueSpec{.Name = u.Name, .Columns = u.Columns, .CI = u.CI};
}

const std::array<catalog::ChannelSpec, 2>& RowsHiddenSpecs() {
  // Built once on first use, so the returned reference stays valid for later callers. Position
  // matters: v_rev is element 0, v_deleted element 1.
  static const std::array<catalog::ChannelSpec, 2> specs = [] {
    catalog::ChannelSpec rev;
    rev.Name = "v_rev";
    rev.Kind = record::KindI64;
    rev.Int = true;
    rev.Hidden = true;
    catalog::ChannelSpec del;
    del.Name = "v_deleted";
    del.Kind = record::KindF64;
    del.Bool = true;
    del.Hidden = true;
    return std::array<catalog::ChannelSpec, 2>{rev, del};
  }();
  return specs;
}

}  // namespace vorn::sql
