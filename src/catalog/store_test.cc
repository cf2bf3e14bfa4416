// The catalog as a real store's schema source: writes are validated against the catalog's
// columns, folded with its definitions and read back, also across a reopen.
#include <gtest/gtest.h>

#include "catalog/fixture_testing.h"
#include "engine/engine.h"

namespace vorn::catalog {
namespace {

using StoreSchemaTest = CatalogDirTest;

record::RowDelta delta(uint32_t table, std::string entity, int64_t ts, std::vector<record::Channel> chans) {
  record::RowDelta d;
  d.Table = table;
  d.Entity = std::move(entity);
  d.TS = ts;
  d.Channels = std::move(chans);
  return d;
}

TEST_F(StoreSchemaTest, CatalogServesTheStore) {
  auto cat = open();
  auto ts = cat->CreateTable("sensors", false, 0, {floatCol("temp"), textCol("label")});
  ASSERT_OK(ts);
  TableSpec rowsSpec;
  rowsSpec.Rows = true;
  auto rows = cat->CreateTableSpec("users", rowsSpec, {textCol("email"), intCol("v_rev", true)});
  ASSERT_OK(rows);
  const uint32_t temp = ts->Channel("temp")->ID;
  const uint32_t label = ts->Channel("label")->ID;

  engine::Options opts;
  opts.Dir = dir_;
  {
    auto store = engine::Store::Open(opts, cat);
    ASSERT_OK(store);
    engine::Store& s = **store;

    ASSERT_OK(s.Append(delta(ts->ID, "e1", 1000,
                               {{temp, record::Value::OfF64(21.5)}, {label, record::Value::OfString("hall")}})));
    // The catalog's kinds and mutability reach the store.
    Error wrongKind = s.Append(delta(ts->ID, "e1", 2000, {{temp, record::Value::OfString("hot")}}));
    EXPECT_FALSE(wrongKind.ok());
    record::RowDelta tomb = delta(ts->ID, "e1", 3000, {});
    tomb.Tombstone = true;
    EXPECT_TRUE(s.Append(tomb).Is(engine::ErrImmutable));
    record::RowDelta rowTomb = delta(rows->ID, "u1", 3000, {});
    rowTomb.Tombstone = true;
    EXPECT_OK(s.Append(rowTomb));

    // A column created on first use is known to the store before it is handed out.
    auto hum = cat->EnsureChannel("sensors", floatCol("hum"));
    ASSERT_OK(hum);
    ASSERT_OK(s.Append(delta(ts->ID, "e1", 4000, {{hum->ID, record::Value::OfF64(0.4)}})));
    EXPECT_FALSE(s.Append(delta(ts->ID, "e1", 5000, {{hum->ID, record::Value::OfI64(1)}})).ok());

    ASSERT_OK(s.MergeNow());
    auto got = s.Latest(ts->ID, temp, "e1", 10000);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->TS, 1000);
    EXPECT_EQ((*got)->Val, record::Value::OfF64(21.5));
    auto h = s.Latest(ts->ID, hum->ID, "e1", 10000);
    ASSERT_TRUE(h.has_value() && h->has_value());
    EXPECT_EQ((*h)->Val, record::Value::OfF64(0.4));
    ASSERT_OK(s.Close());
  }

  // Reopened with the catalog loaded from its file.
  auto again = open();
  auto store = engine::Store::Open(opts, again);
  ASSERT_OK(store);
  auto got = (*store)->Latest(ts->ID, label, "e1", 10000);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Val, record::Value::OfString("hall"));
  ASSERT_OK((*store)->Close());
}

}  // namespace
}  // namespace vorn::catalog
