// Tests of the row sink: RowDescription only when asked, DataRows written in batches of 256
// rows or 262144 bytes, write failures returned, and the text of every cell kind.
#include "server/pg_stream.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/stream_testutil.h"

namespace vorn::server {
namespace {

// Counts the messages of each type in a run of encoded messages.
std::map<char, int> countMessages(std::string_view b) {
  std::map<char, int> n;
  while (b.size() >= 5) {
    uint32_t len = (uint32_t(uint8_t(b[1])) << 24) | (uint32_t(uint8_t(b[2])) << 16) |
                   (uint32_t(uint8_t(b[3])) << 8) | uint8_t(b[4]);
    n[b[0]]++;
    b.remove_prefix(1 + len);
  }
  return n;
}

std::vector<sql::Row> shortRows(int n) {
  std::vector<sql::Row> rows;
  for (int i = 0; i < n; i++) rows.push_back({sql::Cell(int64_t(i)), sql::Cell(std::string("e"))});
  return rows;
}

TEST(PGStream, BatchesOf256RowsAfterOneRowDescription) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, defaultMaxPGMsgBytes);
  pgStream s(&be, &conn, true);
  std::vector<sql::ResultCol> cols = {{"n", sql::OidInt8}, {"e", sql::OidText}};
  ASSERT_TRUE(s.Cols(cols).ok());
  std::vector<sql::Row> rows = shortRows(300);
  // The SQL layer hands rows over in batches of at most 256.
  ASSERT_TRUE(s.Rows(std::span(rows).subspan(0, 200)).ok());
  ASSERT_TRUE(s.Rows(std::span(rows).subspan(200)).ok());
  EXPECT_EQ(s.buffered(), 44);
  ASSERT_TRUE(s.flush().ok());
  ASSERT_EQ(conn.writes.size(), 3u);
  EXPECT_EQ(countMessages(conn.writes[0]), (std::map<char, int>{{'T', 1}}));
  EXPECT_EQ(countMessages(conn.writes[1]), (std::map<char, int>{{'D', 256}}));
  EXPECT_EQ(countMessages(conn.writes[2]), (std::map<char, int>{{'D', 44}}));
  ASSERT_TRUE(s.flush().ok());  // nothing left: no write
  EXPECT_EQ(conn.writes.size(), 3u);
}

TEST(PGStream, LargeRowsAreWrittenOnceTheBytesGather) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, defaultMaxPGMsgBytes);
  pgStream s(&be, &conn, false);  // Execute: no RowDescription
  ASSERT_TRUE(s.Cols(std::vector<sql::ResultCol>{{"t", sql::OidText}}).ok());
  EXPECT_TRUE(conn.writes.empty());
  std::vector<sql::Row> rows;
  for (int i = 0; i < 5; i++) rows.push_back({sql::Cell(std::string(100000, 'x'))});
  ASSERT_TRUE(s.Rows(rows).ok());
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(countMessages(conn.writes[0])['D'], 3);
  EXPECT_EQ(s.buffered(), 2);
}

TEST(PGStream, WriteFailureIsReturned) {
  ChunkStream conn("", 1);
  conn.failWrites = true;
  PGBackend be(&conn, defaultMaxPGMsgBytes);
  pgStream s(&be, &conn, true);
  EXPECT_FALSE(s.Cols(std::vector<sql::ResultCol>{{"n", sql::OidInt8}}).ok());
  std::vector<sql::Row> rows = shortRows(256);
  EXPECT_FALSE(s.Rows(rows).ok());
  EXPECT_EQ(s.buffered(), 0);  // a failed write still empties the buffer
}

TEST(PGStream, CellTexts) {
  struct Case {
    sql::Cell cell;
    const char* want;  // nullptr: NULL
  };
  double inf = std::numeric_limits<double>::infinity();
  Case cases[] = {
      {sql::Cell(), nullptr},
      {sql::Cell(true), "t"},
      {sql::Cell(false), "f"},
      {sql::Cell(int64_t(-42)), "-42"},
      {sql::Cell(1000000.0), "1e+06"},
      {sql::Cell(123456.0), "123456"},
      {sql::Cell(inf), "Infinity"},
      {sql::Cell(-inf), "-Infinity"},
      {sql::Cell(std::string("héllo")), "héllo"},
      {sql::Cell(sql::Bytes{std::string("\x01\xab", 2)}), "\\x01ab"},
  };
  for (const Case& c : cases) {
    std::string text = "pre";
    bool notNull = formatValue(c.cell, text);
    EXPECT_EQ(notNull, c.want != nullptr);
    EXPECT_EQ(text, std::string("pre") + (c.want ? c.want : ""));

    // The DataRow cell carries the same bytes, or the length -1.
    std::string buf;
    DataRowEncoder row(buf);
    encodeCell(row, c.cell);
    ASSERT_TRUE(row.Finish().ok());
    std::string cell = buf.substr(7);
    if (c.want == nullptr) {
      EXPECT_EQ(cell, std::string(4, '\xff'));
    } else {
      EXPECT_EQ(cell.substr(4), c.want);
      EXPECT_EQ(uint8_t(cell[3]), std::string_view(c.want).size());
    }
  }
}

TEST(PGBackendSend, ErrorsCarryTheirState) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, kMaxPreAuthMsgBytes);
  ASSERT_TRUE(sendError(be, Error::New("sql: boom")).ok());
  ASSERT_TRUE(sendError(be, Error::New("dup").WithSQLState("23505")).ok());
  ASSERT_TRUE(sendTLSRequired(be).ok());
  ASSERT_EQ(conn.writes.size(), 3u);
  auto body = [](const std::string& m) { return m.substr(5); };
  using namespace std::string_literals;
  EXPECT_EQ(body(conn.writes[0]), "SERROR\0CXX000\0Msql: boom\0\0"s);
  EXPECT_EQ(body(conn.writes[1]), "SERROR\0C23505\0Mdup\0\0"s);
  EXPECT_EQ(body(conn.writes[2]), "SFATAL\0C28000\0MTLS is required\0\0"s);
}

}  // namespace
}  // namespace vorn::server
