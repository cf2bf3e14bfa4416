// Test support of the time-series engine: the engine set of a node that serves time-series
// tables, for the sessions and servers that tests and benchmarks build; the owner's session
// serving them (TsSessionTest); and the SAMPLE BY and drain tests' fixture (TsPlanTest), whose
// statements run through a session of database "app" and whose select lists are resolved as
// the planner does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/sql.h"
#include "testing/sql/sql.h"
#include "ts/select.h"
#include "ts/ts.h"

namespace vorn::ts {

// The set serving the time-series engine (the rows and key/value kinds stay absent).
inline const sql::EngineSet& TestEngines() {
  static const sql::EngineSet set = [] {
    sql::EngineSet s;
    s.Serve("", &Engine());
    return s;
  }();
  return set;
}

// Lets s run statements on time-series tables.
inline void ServeTimeSeries(sql::Session& s) { s.Engines = &TestEngines(); }

// OwnerSessionTest whose sessions (sess_ and those bound through bind) serve time-series tables.
class TsSessionTest : public testing::OwnerSessionTest {
 public:
  void SetUp() override {
    OwnerSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ServeTimeSeries(sess_);
  }
  void bind(sql::Session& s, const std::string& user) {
    OwnerSessionTest::bind(s, user);
    ServeTimeSeries(s);
  }
};

class TsPlanTest : public testing::AppDBTest {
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
    EXPECT_OK(st) << text;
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
