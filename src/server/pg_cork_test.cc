// Replies to a message leave together, and those of pipelined messages too: while the
// client's next message is already buffered the replies are held; nothing is held while the
// loop would have to read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/pg_loop.h"
#include "server/stream_testing.h"

namespace vorn::server {
namespace {

// "SELECT n" streams n one-column rows, anything else answers "INSERT 0 1".
class tinySession final : public pgSession {
 public:
  Result<sql::Result> Exec(std::string_view text, sql::RowSink& sink) override {
    sql::Result res;
    if (text.starts_with("SELECT ")) {
      int n = std::stoi(std::string(text.substr(7)));
      res.Cols = {{"n", sql::OidInt8}};
      RETURN_IF_ERROR(sink.Cols(res.Cols));
      std::vector<sql::Row> rows;
      for (int i = 0; i < n; i++) rows.push_back({sql::Cell(int64_t(i))});
      RETURN_IF_ERROR(sink.Rows(rows));
      res.Tag = "SELECT " + std::to_string(n);
      return res;
    }
    res.Tag = "INSERT 0 1";
    return res;
  }
  Result<std::vector<sql::ResultCol>> Shape(std::string_view text) override {
    if (text.starts_with("SELECT ")) return std::vector<sql::ResultCol>{{"n", sql::OidInt8}};
    return std::vector<sql::ResultCol>{};
  }
  char TxStatus() override { return 'I'; }
  void AbortOpenMigration() override {}
  std::string_view User() override { return "u"; }
};

std::string frontend(char type, const std::string& body) {
  std::string m(1, type);
  uint32_t n = uint32_t(body.size() + 4);
  for (int s = 24; s >= 0; s -= 8) m.push_back(char((n >> s) & 0xff));
  return m + body;
}
std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

std::string extendedRun(const std::string& sql) {
  return frontend('P', cstr("") + cstr(sql) + std::string(2, '\0')) +
         frontend('B', cstr("") + cstr("") + std::string(2, '\0') + std::string(2, '\0') +
                           std::string(2, '\0')) +
         frontend('D', "P" + cstr("")) + frontend('E', cstr("") + std::string(4, '\0')) +
         frontend('S', "");
}

// The type bytes of the backend messages in one write.
std::string types(std::string_view b) {
  std::string t;
  while (b.size() >= 5) {
    uint32_t len = (uint32_t(uint8_t(b[1])) << 24) | (uint32_t(uint8_t(b[2])) << 16) |
                   (uint32_t(uint8_t(b[3])) << 8) | uint8_t(b[4]);
    t.push_back(b[0]);
    b.remove_prefix(1 + len);
  }
  return t;
}

TEST(PGCork, PipelinedRepliesLeaveTogether) {
  struct Case {
    std::string name, input;
    size_t chunk;
    std::vector<std::string> writes;  // message types of each write
  };
  const std::string twoQueries = frontend('Q', cstr("SELECT 3")) + frontend('Q', cstr("INSERT x"));
  const Case cases[] = {
      {"extended run in one read", extendedRun("INSERT x"), 4096, {"12nCZ"}},
      {"extended run with rows", extendedRun("SELECT 2"), 4096, {"12TDDCZ"}},
      // Read a byte at a time, no next message is ever buffered: every reply goes at once.
      {"extended run a byte at a time", extendedRun("INSERT x"), 1, {"1", "2", "n", "C", "Z"}},
      {"two queries in one read", twoQueries, 4096, {"TDDDCZCZ"}},
      // Each Query's replies leave in one write, also when no next message is buffered.
      {"two queries a byte at a time", twoQueries, 1, {"TDDDCZ", "CZ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkStream s(c.input, c.chunk);
    PGBackend be(&s, 1 << 20);
    tinySession sess;
    serveQueries(be, sess, pgLoopEnv{});
    std::vector<std::string> got;
    for (const std::string& w : s.writes) got.push_back(types(w));
    EXPECT_EQ(got, c.writes);
    EXPECT_FALSE(be.Corked());
  }
}

// A result past the held replies' cap leaves in pieces of at least the cap while it is made,
// not all at the end, and every row arrives once, in order, before CommandComplete.
TEST(PGCork, LongResultLeavesInCappedPieces) {
  const int n = 60000;  // about 15 bytes per DataRow: several caps' worth
  ChunkStream s(frontend('Q', cstr("SELECT " + std::to_string(n))), 4096);
  PGBackend be(&s, 1 << 20);
  tinySession sess;
  serveQueries(be, sess, pgLoopEnv{});
  ASSERT_GE(s.writes.size(), 3u);
  std::string all;
  for (size_t i = 0; i < s.writes.size(); i++) {
    if (i + 1 < s.writes.size()) {
      EXPECT_GE(s.writes[i].size(), PGBackend::kHeldBytes) << i;
    }
    all += types(s.writes[i]);
  }
  EXPECT_EQ(all, "T" + std::string(n, 'D') + "CZ");
}

}  // namespace
}  // namespace vorn::server
