// Password masking where statement texts are kept or published: parse errors of the entry
// points, the session registry with its "v_sessions" payloads, the operations log with its
// "v_logs" payloads and node.log, and SHOW SESSIONS.
#include <gtest/gtest.h>

#include "testing/sql/sql.h"


namespace vorn::sql {
namespace {

using testing::RecordingSink;
using testing::TestNode;
using testing::answer;
using testing::lines;

// A parse error quotes the token it stopped at: never the password.
TEST(Redact, ParseErrorsOfTheEntryPoints) {
  TestNode n;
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
}

// The places that keep and publish statement texts, fed through RedactStatement as the
// servers feed them.
TEST(Redact, RegistryLogAndBusCarryNoPassword) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  const std::string stmt = "CREATE USER ann PASSWORD 'Hunter2' DATABASE app";
  auto sub = n.bus.Subscribe();
  ASSERT_OK(n.bus.Listen(sub.ID, bus::kSessions));
  ASSERT_OK(n.bus.Listen(sub.ID, bus::kLogs));
  ASSERT_OK(n.ops.ToFile(n.root() + "/node.log"));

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
  TestNode n;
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
