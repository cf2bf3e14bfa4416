// The parse tree's column definitions as the catalog's specs: every type word's kind and
// flags, the fill, staleness, index and calculated clauses, ALTER's optional fill and the
// unique constraints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/col_specs.h"
#include "testing/testing.h"

namespace vorn::sql {
namespace {

// The tests parse real SQL and convert the resulting definitions, so they cover the parser's flags
// and the conversion together. None of them needs a database, as nothing is executed. Expected
// values sit in tables that are compared field by field, except for the unique constraints, which
// are compared as whole specs.
TEST(ColSpecs, ColumnDefinitions) {
  auto st = Parse(
      "CREATE TABLE t (f DOUBLE FILL HOLD STALENESS 5s, b BOOL, i BIGINT, g GEO, s TEXT INDEX, "
      "y BYTES, c FLOAT64 CALCULATED, n INT64 FILL NONE)");
  ASSERT_OK(st);
  const auto& cols = std::get<CreateTable>(*st).Cols;
  struct Want {
    std::string name;
    record::Kind kind;
    bool isBool, isInt, isGeo;
    engine::FillPolicy fill;
    int64_t stalenessMs;
    bool indexed, calculated;
  };
  // One row per column of the statement, in the same order. STALENESS 5s is expected as 5000
  // milliseconds, and columns without a clause expect FillNone, 0 and false. BOOL keeps the
  // float64 kind and GEO the int64 kind, so only their flags set them apart.
  const std::vector<Want> want = {
      {"f", record::KindF64, false, false, false, engine::FillHold, 5000, false, false},
      {"b", record::KindF64, true, false, false, engine::FillNone, 0, false, false},
      {"i", record::KindI64, false, true, false, engine::FillNone, 0, false, false},
      {"g", record::KindI64, false, false, true, engine::FillNone, 0, false, false},
      {"s", record::KindString, false, false, false, engine::FillNone, 0, true, false},
      {"y", record::KindBytes, false, false, false, engine::FillNone, 0, false, false},
      {"c", record::KindF64, false, false, false, engine::FillNone, 0, false, true},
      {"n", record::KindI64, false, true, false, engine::FillNone, 0, false, false},
  };
  // Has to stop the test on a mismatch, because the loop indexes cols by the size of want.
  ASSERT_EQ(cols.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const catalog::ChannelSpec cs = ChannelSpecOf(cols[i]);
    const Want& w = want[i];
    EXPECT_EQ(cs.Name, w.name);
    EXPECT_EQ(cs.Kind, w.kind) << w.name;
    EXPECT_EQ(cs.Bool, w.isBool) << w.name;
    EXPECT_EQ(cs.Int, w.isInt) << w.name;
    EXPECT_EQ(cs.Geo, w.isGeo) << w.name;
    EXPECT_FALSE(cs.Hidden) << w.name;
    EXPECT_EQ(cs.Fill, w.fill) << w.name;
    EXPECT_EQ(cs.StalenessMs, w.stalenessMs) << w.name;
    EXPECT_EQ(cs.Indexed, w.indexed) << w.name;
    EXPECT_EQ(cs.Calculated, w.calculated) << w.name;
  }
}

TEST(ColSpecs, AlterFill) {
  struct Case {
    std::string stmt;
    std::optional<engine::FillPolicy> want;
  };
  // The third case sets only the staleness: its fill must come out as nullopt, since FillNone
  // would mean that the statement asked to change the fill.
  const std::vector<Case> cases = {
      {"ALTER TABLE t ALTER COLUMN c SET FILL HOLD", engine::FillHold},
      {"ALTER TABLE t ALTER COLUMN c SET FILL NONE", engine::FillNone},
      {"ALTER TABLE t ALTER COLUMN c SET STALENESS 10s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = Parse(c.stmt);
    ASSERT_OK(st) << c.stmt << ": " << st.error().message();
    // std::get throws if the statement parsed as another type, so this also checks that each form
    // yields an AlterSet.
    EXPECT_EQ(FillPolicyOf(std::get<AlterSet>(*st).Fill), c.want) << c.stmt;
  }
}

TEST(ColSpecs, Uniques) {
  // Columns a and b are not declared, which is fine here because the statement is only parsed.
  auto st = Parse("CREATE ROWS TABLE users (email TEXT, UNIQUE (email) CASE INSENSITIVE, UNIQUE (a, b))");
  ASSERT_OK(st);
  const auto& uniques = std::get<CreateRowsTable>(*st).Uniques;
  ASSERT_EQ(uniques.size(), 2u);
  // The statement names no constraint, so the name is taken from the parsed definition and only
  // its passing through is checked.
  EXPECT_EQ(UniqueSpecOf(uniques[0]),
            (catalog::UniqueSpec{.Name = uniques[0].Name, .Columns = {"email"}, .CI = true}));
  EXPECT_EQ(UniqueSpecOf(uniques[1]),
            (catalog::UniqueSpec{.Name = uniques[1].Name, .Columns = {"a", "b"}, .CI = false}));
  // Two unnamed constraints on one table must still get different names.
  EXPECT_NE(uniques[0].Name, uniques[1].Name);
}

}  // namespace
}  // namespace vorn::sql
