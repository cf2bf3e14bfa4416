// Tests of the row sink: RowDescription only when asked, DataRows written in batches of 256
// rows or 262144 bytes, write failures returned, and the text of every cell kind.
#include "server/pg_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "auth/auth.h"
#include "server/pg_backend.h"
#include "server/stream_testing.h"
#include "testing/testing.h"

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
  ASSERT_OK(s.Cols(cols));
  std::vector<sql::Row> rows = shortRows(300);
  // The SQL layer hands rows over in batches of at most 256.
  ASSERT_OK(s.Rows(std::span(rows).subspan(0, 200)));
  ASSERT_OK(s.Rows(std::span(rows).subspan(200)));
  EXPECT_EQ(s.buffered(), 44);
  ASSERT_OK(s.flush());
  ASSERT_EQ(conn.writes.size(), 3u);
  EXPECT_EQ(countMessages(conn.writes[0]), (std::map<char, int>{{'T', 1}}));
  EXPECT_EQ(countMessages(conn.writes[1]), (std::map<char, int>{{'D', 256}}));
  EXPECT_EQ(countMessages(conn.writes[2]), (std::map<char, int>{{'D', 44}}));
  ASSERT_OK(s.flush());  // nothing left: no write
  EXPECT_EQ(conn.writes.size(), 3u);
}

// A shape past the 16-bit field count is refused before anything is written, instead of a
// RowDescription whose count wrapped around.
TEST(PGStream, TooManyColumnsAreRefused) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, defaultMaxPGMsgBytes);
  pgStream s(&be, &conn, true);
  std::vector<sql::ResultCol> cols(kMaxDescribedFields + 1, sql::ResultCol{"c", sql::OidText});
  Error err = s.Cols(cols);
  EXPECT_EQ(err.message(), "pg-wire: a result of 65536 columns exceeds the protocol's 65535");
  EXPECT_EQ(err.SQLState(), "54011");
  EXPECT_TRUE(conn.writes.empty());
  cols.pop_back();
  ASSERT_OK(s.Cols(cols));
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(uint8_t(conn.writes[0][5]), 0xff);  // the count, 65535
  EXPECT_EQ(uint8_t(conn.writes[0][6]), 0xff);
}

TEST(PGStream, LargeRowsAreWrittenOnceTheBytesGather) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, defaultMaxPGMsgBytes);
  pgStream s(&be, &conn, false);  // Execute: no RowDescription
  ASSERT_OK(s.Cols(std::vector<sql::ResultCol>{{"t", sql::OidText}}));
  EXPECT_TRUE(conn.writes.empty());
  std::vector<sql::Row> rows;
  for (int i = 0; i < 5; i++) rows.push_back({sql::Cell(std::string(100000, 'x'))});
  ASSERT_OK(s.Rows(rows));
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
    ASSERT_OK(row.Finish());
    std::string cell = buf.substr(7);
    if (c.want == nullptr) {
      EXPECT_EQ(cell, std::string(4, '\xff'));
    } else {
      EXPECT_EQ(cell.substr(4), c.want);
      EXPECT_EQ(uint8_t(cell[3]), std::string_view(c.want).size());
    }
  }
}

// A column batch of every form: entity runs, numbers, flags, texts and bytes, with NULLs and
// the float and integer edge values.
sql::ColBatch everyForm() {
  using sql::ColForm;
  const ColForm forms[] = {ColForm::Runs, ColForm::Int, ColForm::Float, ColForm::Bool, ColForm::Text, ColForm::Bytes};
  sql::ColBatch b;
  b.Reset(forms);
  const double inf = std::numeric_limits<double>::infinity();
  const double fs[] = {1.5, -0.0, 1e6, 123456, 1e-5, inf, -inf, std::nan(""), 0.1, 20.7};
  const int64_t is[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 42};
  const std::string texts[] = {"", "héllo", "a", std::string("z\0z", 3)};
  const std::string bytes[] = {"", std::string("\x01\xab\xff", 3)};
  const size_t n = 23;
  for (size_t i = 0; i < n; i++) {
    const bool null = i % 7 == 3;
    for (size_t c = 1; c < 6; c++) b.Col(c).Valid.push_back(!null);
    b.Col(1).I64.push_back(is[i % 5]);
    b.Col(2).F64.push_back(fs[i % 10]);
    b.Col(3).I64.push_back(int64_t(i % 2));
    b.Col(4).Arena += null ? "" : texts[i % 4];
    b.Col(4).Ends.push_back(b.Col(4).Arena.size());
    b.Col(5).Arena += null ? "" : bytes[i % 2];
    b.Col(5).Ends.push_back(b.Col(5).Arena.size());
  }
  // Runs of 1, 5, 10 and 7 rows.
  size_t end = 0;
  for (auto [ent, rows] : std::vector<std::pair<std::string, size_t>>{{"dev-1", 1}, {"dev-22", 5}, {"", 10}, {"d", 7}}) {
    sql::ColVec& v = b.Col(0);
    v.Arena += ent;
    v.Ends.push_back(v.Arena.size());
    v.RunEnds.push_back(end += rows);
  }
  b.SetRows(n);
  return b;
}

// What the row encoder writes for rows [lo, hi) of a batch, cell by cell.
std::string rowByRow(const sql::ColBatch& b, size_t lo, size_t hi) {
  std::string out;
  for (size_t i = lo; i < hi; i++) {
    DataRowEncoder row(out);
    for (size_t c = 0; c < b.Width(); c++) encodeCell(row, b.CellAt(c, i));
    EXPECT_OK(row.Finish());
  }
  return out;
}

TEST(PGStream, ColumnBatchesEncodeAsTheirRows) {
  sql::ColBatch plain = everyForm();
  sql::ColBatch mixed = everyForm();
  mixed.ToCells(2);  // a column of result cells takes the cell-by-cell path
  const std::pair<size_t, size_t> slices[] = {{0, 23}, {1, 22}, {5, 6}, {6, 16}, {16, 23}, {7, 7}};
  for (const sql::ColBatch* b : {&plain, &mixed}) {
    for (auto [lo, hi] : slices) {
      SCOPED_TRACE(::testing::Message() << (b == &mixed ? "cells " : "") << lo << ".." << hi);
      std::string got = "pre";
      ASSERT_OK(AppendDataRows(got, *b, lo, hi));
      EXPECT_EQ(got, "pre" + rowByRow(*b, lo, hi));
    }
  }
  // Through the sink: the same bytes as the rows given as Rows.
  std::vector<sql::ResultCol> cols(6);
  std::vector<sql::Row> rows;
  plain.RowsInto(0, plain.Rows(), rows);
  ChunkStream a("", 1), c("", 1);
  PGBackend beA(&a, defaultMaxPGMsgBytes), beC(&c, defaultMaxPGMsgBytes);
  pgStream byRows(&beA, &a, false), byCols(&beC, &c, false);
  ASSERT_OK(byRows.Rows(rows));
  ASSERT_OK(byCols.Columns(plain, 0, plain.Rows()));
  EXPECT_EQ(byCols.buffered(), int(plain.Rows()));
  ASSERT_OK(byRows.flush());
  ASSERT_OK(byCols.flush());
  EXPECT_EQ(a.writes, c.writes);
}

TEST(PGBackendSend, ErrorsCarryTheirState) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, kMaxPreAuthMsgBytes);
  ASSERT_OK(sendError(be, Error::New("sql: boom")));
  ASSERT_OK(sendError(be, Error::New("dup").WithSQLState("23505")));
  ASSERT_OK(sendTLSRequired(be));
  ASSERT_EQ(conn.writes.size(), 3u);
  auto body = [](const std::string& m) { return m.substr(5); };
  using namespace std::string_literals;
  EXPECT_EQ(body(conn.writes[0]), "SERROR\0CXX000\0Msql: boom\0\0"s);
  EXPECT_EQ(body(conn.writes[1]), "SERROR\0C23505\0Mdup\0\0"s);
  EXPECT_EQ(body(conn.writes[2]), "SFATAL\0C28000\0MTLS is required\0\0"s);
}

// A refused login is FATAL (clients expect no ERROR while authenticating), with the codes
// clients map to their invalid-password and authorization errors.
TEST(PGBackendSend, LoginRefusalsAreFatal) {
  ChunkStream conn("", 1);
  PGBackend be(&conn, kMaxPreAuthMsgBytes);
  ASSERT_OK(sendLoginRefusal(be, auth::ErrBadCredentials));
  ASSERT_OK(sendLoginRefusal(be, auth::ErrDisabled));
  ASSERT_OK(sendLoginRefusal(be, Error::New("user \"u\" has no access to database \"d\"").WithSQLState("28000")));
  ASSERT_OK(sendLoginRefusal(be, Error::New("protocol violation during SASL")));
  ASSERT_EQ(conn.writes.size(), 4u);
  auto body = [](const std::string& m) { return m.substr(5); };
  using namespace std::string_literals;
  EXPECT_EQ(body(conn.writes[0]), "SFATAL\0C28P01\0Mauth: bad credentials\0\0"s);
  EXPECT_EQ(body(conn.writes[1]), "SFATAL\0C28P01\0Mauth: user is disabled\0\0"s);
  EXPECT_EQ(body(conn.writes[2]), "SFATAL\0C28000\0Muser \"u\" has no access to database \"d\"\0\0"s);
  EXPECT_EQ(body(conn.writes[3]), "SFATAL\0CXX000\0Mprotocol violation during SASL\0\0"s);
}

}  // namespace
}  // namespace vorn::server
