// The per-connection cache of parsed SELECT texts: exact texts only, SELECTs only, bounded in
// entries and text size, the least recently used entry giving way.
#include "server/pg_parse_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parse/parse.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

sql::Statement parsed(std::string_view text) {
  Result<sql::Statement> st = sql::Parse(text);
  EXPECT_TRUE(st.has_value()) << text;
  return st ? std::move(*st) : sql::Statement();
}

TEST(ParseCache, KeepsSelectsByTheirExactText) {
  parseCache c;
  const std::string q = "SELECT * FROM m WHERE entity = 'e42' LATEST ON ts PARTITION BY entity";
  EXPECT_EQ(c.find(q), nullptr);
  const sql::Statement* kept = c.keep(q, parsed(q));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(std::holds_alternative<sql::Select>(*kept));
  EXPECT_EQ(c.find(q), kept);
  // Another entity, other spacing or case is another text.
  for (std::string_view other : {"SELECT * FROM m WHERE entity = 'e43' LATEST ON ts PARTITION BY entity",
                                 "SELECT *  FROM m WHERE entity = 'e42' LATEST ON ts PARTITION BY entity",
                                 "select * FROM m WHERE entity = 'e42' LATEST ON ts PARTITION BY entity",
                                 "SELECT * FROM m WHERE entity = 'e42' LATEST ON ts PARTITION BY entit"}) {
    EXPECT_EQ(c.find(other), nullptr) << other;
  }
}

TEST(ParseCache, RefusesWhatItMustNotHold) {
  parseCache c;
  const std::string longSelect = "SELECT * FROM m WHERE entity = '" + std::string(parseCache::kMaxText, 'x') + "'";
  for (const std::string& q : {std::string("INSERT INTO m (entity, ts, v) VALUES ('a', 1, 2)"),
                               std::string("SHOW TABLES"), std::string("CREATE TABLE t (v DOUBLE)"), longSelect}) {
    EXPECT_EQ(c.keep(q, parsed(q)), nullptr) << q;
    EXPECT_EQ(c.find(q), nullptr) << q;
  }
  // At the size bound a SELECT is kept.
  std::string atBound = "SELECT * FROM m WHERE entity = '";
  atBound += std::string(parseCache::kMaxText - atBound.size() - 1, 'y') + "'";
  ASSERT_EQ(atBound.size(), parseCache::kMaxText);
  EXPECT_NE(c.keep(atBound, parsed(atBound)), nullptr);
  EXPECT_NE(c.find(atBound), nullptr);
}

TEST(ParseCache, TheLeastRecentlyUsedGivesWay) {
  parseCache c;
  auto text = [](size_t i) { return "SELECT count(*) FROM m WHERE entity = 'e" + std::to_string(i) + "'"; };
  for (size_t i = 0; i < parseCache::kEntries; i++) ASSERT_NE(c.keep(text(i), parsed(text(i))), nullptr);
  for (size_t i = 0; i < parseCache::kEntries; i++) EXPECT_NE(c.find(text(i)), nullptr) << i;
  // Touch entry 0 again: a new text then pushes out entry 1, now the least recently used.
  ASSERT_NE(c.find(text(0)), nullptr);
  const std::string fresh = text(100);
  ASSERT_NE(c.keep(fresh, parsed(fresh)), nullptr);
  EXPECT_EQ(c.find(text(1)), nullptr);
  EXPECT_NE(c.find(text(0)), nullptr);
  EXPECT_NE(c.find(fresh), nullptr);
  for (size_t i = 2; i < parseCache::kEntries; i++) EXPECT_NE(c.find(text(i)), nullptr) << i;
  // A kept parse answers for its own text after the shuffle.
  const sql::Statement* st = c.find(text(5));
  ASSERT_NE(st, nullptr);
  const auto* sel = std::get_if<sql::Select>(st);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->Entity, "e5");
}

}  // namespace
}  // namespace vorn::server
