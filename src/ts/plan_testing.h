// Test fixture of the SAMPLE BY and drain tests: database "app" (AppDBTest), statements run
// through the data-statement executor, and the select list resolved as the planner does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbm/dbm.h"
#include "sql/db_testing.h"
#include "sql/sql.h"
#include "testing/testing.h"
#include "ts/select.h"
#include "ts/ts_testing.h"

namespace vorn::ts {

class TsPlanTest : public sql::AppDBTest {
 protected:
  // Any statement but SELECT, through a session of the database serving time-series tables.
  vorn::Result<Result> exec(std::string_view text) {
    sql::Session s;
    s.DB = db_;
    ServeTimeSeries(s);
    return sql::ExecSession(s, text);
  }
  void mustExec(std::string_view text) {
    auto r = exec(text);
    ASSERT_OK(r) << text;
  }
  Select parseSelect(std::string_view text) {
    auto st = sql::Parse(text);
    EXPECT_OK(st) << text << ": " << (st.has_value() ? "" : st.error().message());
    if (!st.has_value() || !std::holds_alternative<Select>(*st)) return Select{};
    return std::get<Select>(*st);
  }
  catalog::Table table(std::string_view name) {
    auto t = db_->Cat().TableByName(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.value_or(catalog::Table{});
  }

  // The select list as the planner resolves it; SELECT * of a drain gets "v_seq" last.
  static std::vector<colspec> resolve(const catalog::Table& t, const Select& s, bool drain) {
    std::vector<colspec> out;
    if (s.Star) {
      out.push_back(colspec{.isEntity = true, .name = "entity"});
      out.push_back(colspec{.isTS = true, .name = "ts"});
      for (const catalog::Channel& ch : t.Channels) {
        if (!ch.Hidden) out.push_back(colspec{.ch = ch, .name = ch.Name});
      }
      if (drain) {
        if (auto seq = t.Channel("v_seq")) out.push_back(colspec{.ch = *seq, .name = "v_seq"});
      }
      return out;
    }
    for (const SelCol& c : s.Cols) {
      if (c.Agg.empty() && c.Name == "entity") {
        out.push_back(colspec{.isEntity = true, .name = "entity"});
      } else if (c.Agg.empty() && c.Name == "ts") {
        out.push_back(colspec{.isTS = true, .name = "ts"});
      } else {
        auto ch = t.Channel(c.Name);
        EXPECT_TRUE(ch.has_value()) << c.Name;
        std::string name = c.Agg.empty() ? c.Name : c.Agg + "(" + c.Name + ")";
        out.push_back(colspec{.ch = ch.value_or(catalog::Channel{}), .agg = c.Agg, .name = name});
      }
    }
    return out;
  }

};

}  // namespace vorn::ts
