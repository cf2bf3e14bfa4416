// Password masking of statement texts and of the errors they cause, and the places that keep
// or publish statement texts: parse errors of the entry points, the session registry with
// its "v_sessions" payloads, the operations log with its "v_logs" payloads and node.log, and
// SHOW SESSIONS.
#include <gtest/gtest.h>

#include "sql/admin_testing.h"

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
}

// A parse error quotes the token it stopped at: never the password.
TEST(Redact, ParseErrorsOfTheEntryPoints) {
  testNode n;
  ASSERT_TRUE(n.ok());
  Session& s = n.session("adm");
  struct Case {
    std::string stmt, want;
  };
  const std::vector<Case> cases = {
      {"CREATE USER u 'Hunter2'", "ERR sql: expected PASSWORD, got \"***\""},
      {"ALTER USER u 'Hunter2'", "ERR "},  // whatever the parser says, without the password
      {"CREATE USER u PASSWORD 'p1' 'Hunter2'", "ERR sql: trailing input at \"***\""},
      {"SELECT FROM 'Hunter2'", ""},  // not a user statement: the message is the parser's own
  };
  for (const auto& c : cases) {
    std::string got = answer(s, c.stmt);
    EXPECT_TRUE(got.starts_with("ERR ")) << got;
    EXPECT_EQ(got.find("Hunter2") != std::string::npos, c.want.empty()) << c.stmt << ": " << got;
    if (c.want.size() > 4) {
      EXPECT_EQ(got, c.want);
    }
    RecordingSink sink;
    auto r = ExecSessionStream(s, c.stmt, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("ERR " + r.error().message(), got);
  }
  // The error stays a syntax error for the client.
  Error raw = Error::New("sql: expected PASSWORD, got \"p\"").WithSQLState("42601");
  Error masked = RedactError("CREATE USER u 'p'", raw);
  EXPECT_EQ(masked.message(), "sql: expected PASSWORD, got \"***\"");
  EXPECT_EQ(masked.SQLState(), "42601");
  Error other = Error::New("sql: no table \"p\"");
  EXPECT_TRUE(RedactError("SELECT * FROM p WHERE a = 'p'", other).Is(other));
}

// The places that keep and publish statement texts, fed through RedactStatement as the
// servers feed them.
TEST(Redact, RegistryLogAndBusCarryNoPassword) {
  testNode n;
  ASSERT_TRUE(n.ok());
  const std::string stmt = "CREATE USER ann PASSWORD 'Hunter2' DATABASE app";
  auto sub = n.bus.Subscribe();
  ASSERT_TRUE(n.bus.Listen(sub.ID, bus::kSessions).ok());
  ASSERT_TRUE(n.bus.Listen(sub.ID, bus::kLogs).ok());
  ASSERT_TRUE(n.ops.ToFile(n.root() + "/node.log").ok());

  uint64_t id = n.conns.Register("pg", "adm", "", "127.0.0.1:4000");
  n.conns.Bump(id, RedactStatement(stmt));
  n.ops.Warn("slow statement: {}", RedactStatement(stmt));

  Session& s = n.session("adm");
  ASSERT_EQ(answer(s, stmt), "CREATE USER");
  ASSERT_EQ(answer(s, "ALTER USER ann PASSWORD 'Hunter3'"), "ALTER USER");
  std::string sessions = answer(s, "SHOW SESSIONS");
  EXPECT_NE(sessions.find("PASSWORD '***'"), std::string::npos) << sessions;

  bus::Event ev;
  int events = 0;
  while (sub.Events->TryPop(ev)) {
    events++;
    EXPECT_EQ(ev.Payload.find("Hunter"), std::string::npos) << ev.Payload;
  }
  EXPECT_GE(events, 4);  // register, bump, the warning, two audit lines
  for (const auto& l : n.logLines()) EXPECT_EQ(l.find("Hunter"), std::string::npos) << l;
  std::string file = testing::ReadBytes(n.root() + "/node.log");
  EXPECT_NE(file.find("CREATE USER ann (database app, owner=false)"), std::string::npos) << file;
  EXPECT_EQ(file.find("Hunter"), std::string::npos) << file;
  for (const auto& c : n.conns.List()) EXPECT_EQ(c.LastQuery.find("Hunter"), std::string::npos);
}

// SHOW SESSIONS masks a text the registry holds in clear.
TEST(Redact, ShowSessionsMasksStoredText) {
  testNode n;
  ASSERT_TRUE(n.ok());
  uint64_t id = n.conns.Register("pg", "adm", "", "127.0.0.1:4000");
  n.conns.Bump(id, "ALTER USER x PASSWORD 'Hunter2'");
  Session& s = n.session("adm");
  std::string got = answer(s, "SHOW SESSIONS");
  EXPECT_EQ(got.find("Hunter2"), std::string::npos) << got;
  EXPECT_NE(got.find("ALTER USER x PASSWORD '***'"), std::string::npos) << got;
}

}  // namespace
}  // namespace vorn::sql
