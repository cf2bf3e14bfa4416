// Password masking of statement texts and of the errors they cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse/parse.h"

namespace vorn::sql {
namespace {

TEST(Redact, Statements) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"CREATE USER ann PASSWORD 'S3cret'", "CREATE USER ann PASSWORD '***'"},
      {"create user ann with password 'p' database shop owner", "create user ann with password '***' database shop owner"},
      {"CREATE USER root PASSWORD 'p''q' ADMIN CREATEDB;", "CREATE USER root PASSWORD '***' ADMIN CREATEDB;"},
      {"ALTER USER ann WITH PASSWORD 'New'", "ALTER USER ann WITH PASSWORD '***'"},
      {"  -- note\n  Alter User ann Password\n 'x'", "  -- note\n  Alter User ann Password\n '***'"},
      {"CREATE USER u 'typo-pass'", "CREATE USER u '***'"},
      {"CREATE USER u PASSWORD 'unterminated", "CREATE USER u PASSWORD '***'"},
      {"CREATE USER a PASSWORD 'x'; CREATE USER b PASSWORD 'y'",
       "CREATE USER a PASSWORD '***'; CREATE USER b PASSWORD '***'"},
      // Not a password: kept byte for byte.
      {"SELECT * FROM t WHERE password = 'x'", "SELECT * FROM t WHERE password = 'x'"},
      {"INSERT INTO users VALUES ('user', 'password')", "INSERT INTO users VALUES ('user', 'password')"},
      {"SELECT 'CREATE USER u PASSWORD ''x'''", "SELECT 'CREATE USER u PASSWORD ''x'''"},
      {"-- CREATE USER u PASSWORD 'x'\nSELECT 1", "-- CREATE USER u PASSWORD 'x'\nSELECT 1"},
      {"SELECT 1; ALTER USER u PASSWORD 'z'", "SELECT 1; ALTER USER u PASSWORD '***'"},
      {"NOTIFY orders, 'payload'", "NOTIFY orders, 'payload'"},
      {"ALTER USER ann DISABLE", "ALTER USER ann DISABLE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactStatement(c.in), c.want) << c.in;
  // The copy-free form, one scratch buffer across all cases (stale contents from the case
  // before must never leak into the next): the same texts, and the input itself when there
  // is nothing to mask.
  std::string scratch = "stale";
  for (const auto& c : cases) {
    std::string_view got = RedactStatementInto(c.in, scratch);
    EXPECT_EQ(got, c.want) << c.in;
    if (c.want == c.in && !c.in.empty()) {
      EXPECT_EQ(got.data(), c.in.data()) << c.in;
    }
  }
}

// A masked error stays a syntax error for the client; an error that quotes no password is
// handed back as it is.
TEST(Redact, Errors) {
  Error raw = Error::New("sql: expected PASSWORD, got \"p\"").WithSQLState("42601");
  Error masked = RedactError("CREATE USER u 'p'", raw);
  EXPECT_EQ(masked.message(), "sql: expected PASSWORD, got \"***\"");
  EXPECT_EQ(masked.SQLState(), "42601");
  Error other = Error::New("sql: no table \"p\"");
  EXPECT_TRUE(RedactError("SELECT * FROM p WHERE a = 'p'", other).Is(other));
}

}  // namespace
}  // namespace vorn::sql
