// The parses of the SELECT texts a connection's Query messages ran lately, kept by their
// exact text, so a client that sends the same statement again (a dashboard's poll, a point
// read with its key written in) runs it without parsing it again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sql/sql.h"

namespace vorn::server {

// A parse depends on the text alone (names are resolved when the statement runs), so a kept
// parse is as good as a prepared statement's whatever the schema does meanwhile. Bounded per
// connection: kEntries texts of at most kMaxText bytes each, the least recently used one
// giving way.
class parseCache {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxText = 512;

  // The kept parse of exactly this text; null when there is none.
  const sql::Statement* find(std::string_view text);
  // Keeps st under text when it is a SELECT and the text no longer than kMaxText; returns
  // the kept parse, or null when it is not kept.
  const sql::Statement* keep(std::string_view text, sql::Statement&& st);

 private:
  struct entry {
    std::string text;
    std::unique_ptr<const sql::Statement> st;  // null: the entry is free
    uint64_t used = 0;
  };
  std::array<entry, kEntries> entries_;
  uint64_t clock_ = 0;
};

}  // namespace vorn::server
