// Test support of the rows engine: a data root with database "app" whose statements run
// through a session serving rows tables, and the stored values of a row.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "rows/rows.h"
#include "sql/sql.h"
#include "testing/sql/sql.h"

namespace vorn::rows {

// The set serving the rows engine (the other kinds stay absent).
inline const sql::EngineSet& TestEngines() {
  static const sql::EngineSet set = [] {
    sql::EngineSet s;
    s.Serve("rows", &Engine());
    return s;
  }();
  return set;
}

// The SELECT statement record of text, as the parser makes it.
inline sql::Select selectOf(std::string_view text) {
  auto st = sql::Parse(text);
  EXPECT_OK(st) << text;
  const sql::Select* sel = st.has_value() ? std::get_if<sql::Select>(&st->AsVariant()) : nullptr;
  EXPECT_NE(sel, nullptr) << text;
  return sel != nullptr ? *sel : sql::Select{};
}

class RowsDBTest : public testing::AppDBTest {
 protected:
  vorn::Result<sql::Result> exec(std::string_view text) {
    sql::Session s;
    s.DB = db_;
    s.Engines = &TestEngines();
    return sql::ExecSession(s, text);
  }
  sql::Result mustExec(std::string_view text) {
    auto r = exec(text);
    EXPECT_OK(r) << text;
    return r.has_value() ? std::move(*r) : sql::Result{};
  }
  // The statement's error message, or "" when it succeeded.
  std::string errOf(std::string_view text) {
    auto r = exec(text);
    return r.has_value() ? std::string() : r.error().message();
  }
  catalog::Table table(std::string_view name) { return *db_->Cat().TableByName(name); }
  // The row's newest stored value of the column, as the store answers it.
  std::optional<engine::Sample> stored(std::string_view tableName, std::string_view col, std::string_view id) {
    catalog::Table t = table(tableName);
    auto ch = t.Channel(col);
    if (!ch.has_value()) return std::nullopt;
    auto v = db_->Store().Latest(t.ID, ch->ID, id, std::numeric_limits<int64_t>::max());
    EXPECT_OK(v);
    return v.has_value() ? *v : std::nullopt;
  }
  int64_t revOf(std::string_view tableName, std::string_view id) {
    auto s = stored(tableName, "v_rev", id);
    return s.has_value() ? s->Val.I64 : -1;
  }
  // The ids of a rows INSERT's answer, in order.
  static std::vector<std::string> ids(const sql::Result& r) {
    std::vector<std::string> out;
    for (const auto& row : r.Rows) out.push_back(std::get<std::string>(row[0]));
    return out;
  }
  // The number of rows of the table that hold a v_rev.
  size_t rowCount(std::string_view tableName) {
    catalog::Table t = table(tableName);
    auto ch = t.Channel("v_rev");
    if (!ch.has_value()) return 0;
    auto all = db_->Store().LatestByEntity(t.ID, ch->ID);
    EXPECT_OK(all);
    return all.has_value() ? all->size() : 0;
  }
};

}  // namespace vorn::rows
