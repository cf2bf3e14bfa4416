// User and database administration against a real data root: every management statement as
// every kind of account (answer or exact refusal, the audit lines it leaves, what changed),
// DROP DATABASE under bound sessions, CREATE/DROP racing from several tasks, SHOW LOGS,
// SHOW SESSIONS and the listings of another database.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "revision/revision.h"
#include "sql/admin.h"
#include "testing/sql/sql.h"

namespace vorn::sql {
namespace {

using testing::MemUsers;
using testing::TestNode;
using testing::answer;
using testing::cellText;
using testing::lines;
using testing::resultText;

using Strings = std::vector<std::string>;

// Runs management statements through real sessions of a TestNode and compares the answers as text,
// together with the log lines they add. One table covers the rights of the accounts, a fresh node
// for each row, with an optional check of the state left behind. The other tests take what a table
// cannot hold: missing stores, accounts changed after their session was made, column types and
// NULLs, a database dropped under live sessions, a failing user store, tasks racing on the same
// names, and an open transaction. This constant is the full SHOW USERS answer for the node's
// starting accounts.
const std::string kAllUsers =
    "SHOW\nadm|NULL|t|f|t|t|t\nadm0|NULL|t|f|t|f|f\nother|db2|f|f|t|NULL|NULL\nown|app|f|t|t|NULL|NULL\n"
    "root|NULL|t|f|t|t|t\nusr|app|f|f|t|NULL|NULL";

// One row of the rights table: who runs which statement, the exact answer, the exact log lines,
// and optionally a look at the node afterwards.
struct RightsCase {
  std::string user;  // the account running stmt
  // Left empty for a session that names no database. Rows that set it show that an administrator's
  // open database changes nothing, for example that CREATE USER still asks for DATABASE.
  std::string db;    // the database an administrator's session names
  std::string stmt;
  std::string want;   // the answer: result text or "ERR " + message
  // Compared as a whole, so an empty list asserts that a refusal or a listing logs nothing.
  Strings audit;      // the log lines the statement leaves
  // Runs after the answer and the log lines were compared; null when those two say enough.
  std::function<void(TestNode&)> after = nullptr;
};

// The ASSERT leaves only this helper, not the calling test, which is enough to keep f from reading
// a missing row.
void userIs(TestNode& n, const std::string& name, const std::function<void(const UserRow&)>& f) {
  auto u = n.users.Lookup(name);
  ASSERT_TRUE(u.has_value()) << name;
  f(*u);
}
// The name is captured by value, because the returned function runs long after the argument, often
// a temporary, is gone.
std::function<void(TestNode&)> gone(const std::string& name) {
  return [name](TestNode& n) { EXPECT_FALSE(n.users.Lookup(name).has_value()) << name; };
}

// The refusals are spelled out in full and not taken from the code under test, so a change of
// wording there shows up here.
const std::string kDenyCreateDB = "ERR sql: permission denied — CREATE DATABASE needs an admin with the CREATEDB switch";
const std::string kDenyDropDB = "ERR sql: permission denied — DROP DATABASE needs an admin with the DROPDB switch";
// Expected for a user in another database and for one that does not exist alike; sharing one
// constant pins down that the two cannot be told apart.
const std::string kDenyPassword =
    "ERR sql: permission denied — you can change your own password; managing others needs an admin or the "
    "database's owner";
const std::string kDenyEnable =
    "ERR sql: permission denied — enabling/disabling users needs an admin or the database's owner";
const std::string kDenyDrop = "ERR sql: permission denied — dropping users needs an admin or the database's owner";
const std::string kRootManaged = "ERR sql: the config-file admin is managed by the config file";
// Also expected when a non-administrator names a missing user with a switch, since the denial
// follows the kind of flag.
const std::string kDenySwitches = "ERR sql: permission denied — only admins manage admin switches";

// The rows are grouped by statement. Within a group the accounts differ in one respect at a time:
// root is the config-file administrator, adm has both switches, adm0 has neither, own owns app,
// usr belongs to app and other to db2.
TEST(Mgmt, RightsOfEveryAccount) {
  const std::vector<RightsCase> cases = {
      // CREATE DATABASE
      {"root", "", "CREATE DATABASE n1", "CREATE DATABASE", {"root: CREATE DATABASE n1"},
       [](TestNode& n) { EXPECT_TRUE(n.mgr->Exists("n1")); }},
      {"adm", "", "CREATE DATABASE n1", "CREATE DATABASE", {"adm: CREATE DATABASE n1"}},
      {"adm", "app", "CREATE DATABASE n1", "CREATE DATABASE", {"adm: CREATE DATABASE n1"}},
      {"adm0", "", "CREATE DATABASE n1", kDenyCreateDB, {}, [](TestNode& n) { EXPECT_FALSE(n.mgr->Exists("n1")); }},
      {"own", "", "CREATE DATABASE n1", kDenyCreateDB, {}},
      {"usr", "", "CREATE DATABASE n1", kDenyCreateDB, {}},
      {"adm", "", "CREATE DATABASE app", "ERR dbm: database \"app\" already exists", {}},
      {"adm", "", "CREATE DATABASE _x", "ERR dbm: invalid database name \"_x\"", {}},
      // DROP DATABASE
      {"root", "", "DROP DATABASE db2", "DROP DATABASE",
       {"root: DROP DATABASE db2", "root: DROP DATABASE db2: dropped bound user other"},
       [](TestNode& n) {
         EXPECT_FALSE(n.mgr->Exists("db2"));
         // The user bound to db2 has to go with it, not just the database.
         EXPECT_FALSE(n.users.Lookup("other").has_value());
       }},
      {"adm", "", "DROP DATABASE db2", "DROP DATABASE",
       {"adm: DROP DATABASE db2", "adm: DROP DATABASE db2: dropped bound user other"}},
      {"adm0", "", "DROP DATABASE db2", kDenyDropDB, {}, [](TestNode& n) { EXPECT_TRUE(n.mgr->Exists("db2")); }},
      {"own", "", "DROP DATABASE app", kDenyDropDB, {}},
      {"usr", "", "DROP DATABASE app", kDenyDropDB, {}},
      {"adm", "", "DROP DATABASE nope", "ERR dbm: no such database", {}},
      // CREATE USER ... ADMIN
      {"adm", "", "CREATE USER a2 PASSWORD 'pw' ADMIN CREATEDB", "CREATE USER",
       {"adm: CREATE USER a2 (admin, createdb=true dropdb=false)"},
       [](TestNode& n) {
         // Checks the whole row, including that the administrator got no database and that the
         // switch left out of the statement stayed off.
         userIs(n, "a2", [](const UserRow& u) {
           EXPECT_TRUE(u.Admin && u.CreateDB && !u.DropDB && u.DB.empty() && !u.Owner && !u.Disabled);
         });
       }},
      {"adm0", "", "CREATE USER a2 PASSWORD 'pw' ADMIN", "CREATE USER",
       {"adm0: CREATE USER a2 (admin, createdb=false dropdb=false)"}},
      {"own", "", "CREATE USER a2 PASSWORD 'pw' ADMIN", "ERR sql: permission denied — only admins create admins", {},
       gone("a2")},
      {"usr", "", "CREATE USER a2 PASSWORD 'pw' ADMIN", "ERR sql: permission denied — only admins create admins", {}},
      // CREATE USER of a database. A taken name is refused once the rights allow the statement:
      // an account that may not create the user cannot tell taken names from free ones.
      {"usr", "", "CREATE USER own PASSWORD 'pw'",
       "ERR sql: permission denied — creating users needs an admin or the database's owner", {}},
      {"usr", "", "CREATE USER other PASSWORD 'pw' ADMIN", "ERR sql: permission denied — only admins create admins",
       {}},
      {"own", "", "CREATE USER other PASSWORD 'pw' DATABASE db2",
       "ERR sql: permission denied — an owner creates users only in its own database", {}},
      {"own", "", "CREATE USER other PASSWORD 'pw'", "ERR sql: user \"other\" already exists", {}},
      {"adm", "", "CREATE USER usr PASSWORD 'pw' ADMIN", "ERR sql: user \"usr\" already exists", {}},
      {"adm", "", "CREATE USER usr PASSWORD 'pw'", "ERR sql: user \"usr\" already exists", {}},
      {"adm", "", "CREATE USER u2 PASSWORD 'pw' DATABASE db2", "CREATE USER",
       {"adm: CREATE USER u2 (database db2, owner=false)"},
       [](TestNode& n) { userIs(n, "u2", [](const UserRow& u) { EXPECT_TRUE(u.DB == "db2" && !u.Owner && !u.Admin); }); }},
      {"adm", "", "CREATE USER u2 PASSWORD 'pw' DATABASE db2 OWNER", "CREATE USER",
       {"adm: CREATE USER u2 (database db2, owner=true)"}},
      {"adm", "", "CREATE USER u2 PASSWORD 'pw'",
       "ERR sql: specify DATABASE (or ADMIN) — an admin session has no database of its own", {}},
      {"adm", "app", "CREATE USER u2 PASSWORD 'pw'",
       "ERR sql: specify DATABASE (or ADMIN) — an admin session has no database of its own", {}},
      {"adm", "", "CREATE USER u2 PASSWORD 'pw' DATABASE nope",
       "ERR sql: database \"nope\" does not exist — create it first", {}, gone("u2")},
      {"own", "", "CREATE USER u2 PASSWORD 'pw'", "CREATE USER", {"own: CREATE USER u2 (database app, owner=false)"},
       [](TestNode& n) { userIs(n, "u2", [](const UserRow& u) { EXPECT_TRUE(u.DB == "app" && !u.Owner); }); }},
      {"own", "", "CREATE USER u2 PASSWORD 'pw' DATABASE app OWNER", "CREATE USER",
       {"own: CREATE USER u2 (database app, owner=true)"},
       [](TestNode& n) { userIs(n, "u2", [](const UserRow& u) { EXPECT_TRUE(u.DB == "app" && u.Owner); }); }},
      {"own", "", "CREATE USER u2 PASSWORD 'pw' DATABASE db2",
       "ERR sql: permission denied — an owner creates users only in its own database", {}},
      {"usr", "", "CREATE USER u2 PASSWORD 'pw'",
       "ERR sql: permission denied — creating users needs an admin or the database's owner", {}},
      {"other", "", "CREATE USER u2 PASSWORD 'pw' DATABASE db2",
       "ERR sql: permission denied — creating users needs an admin or the database's owner", {}},
      // ALTER USER ... PASSWORD
      {"usr", "", "ALTER USER usr PASSWORD 'n'", "ALTER USER", {"usr: ALTER USER usr PASSWORD"}},
      {"usr", "", "ALTER USER own PASSWORD 'n'", kDenyPassword, {}},
      {"usr", "", "ALTER USER other PASSWORD 'n'", kDenyPassword, {}},
      {"own", "", "ALTER USER own PASSWORD 'n'", "ALTER USER", {"own: ALTER USER own PASSWORD"}},
      {"own", "", "ALTER USER usr PASSWORD 'n'", "ALTER USER", {"own: ALTER USER usr PASSWORD"}},
      {"own", "", "ALTER USER other PASSWORD 'n'", kDenyPassword, {}},
      {"own", "", "ALTER USER adm PASSWORD 'n'", kDenyPassword, {}},
      {"adm0", "", "ALTER USER usr PASSWORD 'n'", "ALTER USER", {"adm0: ALTER USER usr PASSWORD"}},
      {"adm", "", "ALTER USER adm0 PASSWORD 'n'", "ALTER USER", {"adm: ALTER USER adm0 PASSWORD"}},
      {"adm", "", "ALTER USER root PASSWORD 'n'", kRootManaged, {}},
      {"root", "", "ALTER USER root PASSWORD 'n'", kRootManaged, {}},
      {"adm", "", "ALTER USER ghost PASSWORD 'n'", "ERR sql: no such user \"ghost\"", {}},
      // A user that does not exist looks to a non-administrator like one it may not manage.
      {"usr", "", "ALTER USER ghost PASSWORD 'n'", kDenyPassword, {}},
      {"own", "", "ALTER USER ghost PASSWORD 'n'", kDenyPassword, {}},
      {"own", "", "ALTER USER ghost DISABLE", kDenyEnable, {}},
      {"usr", "", "ALTER USER ghost CREATEDB", kDenySwitches, {}},
      {"usr", "", "DROP USER ghost", kDenyDrop, {}},
      {"own", "", "DROP USER ghost", kDenyDrop, {}},
      {"adm", "", "ALTER USER ghost DISABLE", "ERR sql: no such user \"ghost\"", {}},
      // ALTER USER ENABLE / DISABLE
      {"adm", "", "ALTER USER usr DISABLE", "ALTER USER", {"adm: ALTER USER usr disable"},
       [](TestNode& n) { userIs(n, "usr", [](const UserRow& u) { EXPECT_TRUE(u.Disabled); }); }},
      {"adm", "", "ALTER USER adm0 DISABLE", "ALTER USER", {"adm: ALTER USER adm0 disable"}},
      {"adm", "", "ALTER USER adm ENABLE", "ERR sql: cannot disable the current user", {}},
      {"usr", "", "ALTER USER usr DISABLE", "ERR sql: cannot disable the current user", {}},
      {"own", "", "ALTER USER usr DISABLE", "ALTER USER", {"own: ALTER USER usr disable"}},
      {"own", "", "ALTER USER usr ENABLE", "ALTER USER", {"own: ALTER USER usr enable"},
       [](TestNode& n) { userIs(n, "usr", [](const UserRow& u) { EXPECT_FALSE(u.Disabled); }); }},
      {"own", "", "ALTER USER other DISABLE", kDenyEnable, {}},
      {"own", "", "ALTER USER adm DISABLE", kDenyEnable, {}},
      {"usr", "", "ALTER USER own DISABLE", kDenyEnable, {}},
      {"adm", "", "ALTER USER root DISABLE", kRootManaged, {}},
      // The configuration file's administrator is named only to administrators.
      {"usr", "", "ALTER USER root ENABLE", kDenyEnable, {}},
      {"own", "", "ALTER USER root PASSWORD 'n'", kDenyPassword, {}},
      {"own", "", "DROP USER root", kDenyDrop, {}},
      // ALTER USER [NO]CREATEDB / [NO]DROPDB
      {"adm", "", "ALTER USER adm0 CREATEDB", "ALTER USER", {"adm: ALTER USER adm0 createdb"},
       [](TestNode& n) { userIs(n, "adm0", [](const UserRow& u) { EXPECT_TRUE(u.CreateDB && !u.DropDB); }); }},
      {"adm", "", "ALTER USER adm0 DROPDB", "ALTER USER", {"adm: ALTER USER adm0 dropdb"},
       [](TestNode& n) { userIs(n, "adm0", [](const UserRow& u) { EXPECT_TRUE(!u.CreateDB && u.DropDB); }); }},
      {"adm", "", "ALTER USER adm NOCREATEDB", "ALTER USER", {"adm: ALTER USER adm nocreatedb"},
       [](TestNode& n) { userIs(n, "adm", [](const UserRow& u) { EXPECT_TRUE(!u.CreateDB && u.DropDB); }); }},
      {"adm0", "", "ALTER USER adm NODROPDB", "ALTER USER", {"adm0: ALTER USER adm nodropdb"},
       [](TestNode& n) { userIs(n, "adm", [](const UserRow& u) { EXPECT_TRUE(u.CreateDB && !u.DropDB); }); }},
      {"adm", "", "ALTER USER usr CREATEDB", "ERR sql: \"usr\" is not an admin — CREATEDB/DROPDB apply to admins", {}},
      {"own", "", "ALTER USER adm0 CREATEDB", kDenySwitches, {}},
      {"own", "", "ALTER USER usr NODROPDB", kDenySwitches, {}},
      {"usr", "", "ALTER USER usr DROPDB", kDenySwitches, {}},
      {"adm", "", "ALTER USER root NOCREATEDB", kRootManaged, {}},
      // DROP USER
      {"adm", "", "DROP USER usr", "DROP USER", {"adm: DROP USER usr"}, gone("usr")},
      {"adm", "", "DROP USER adm0", "DROP USER", {"adm: DROP USER adm0"}, gone("adm0")},
      {"adm", "", "DROP USER adm", "ERR sql: cannot drop the current user", {}},
      {"own", "", "DROP USER usr", "DROP USER", {"own: DROP USER usr"}, gone("usr")},
      {"own", "", "DROP USER own", "ERR sql: cannot drop the current user", {}},
      {"own", "", "DROP USER other", kDenyDrop, {}},
      {"own", "", "DROP USER adm0", kDenyDrop, {}},
      {"usr", "", "DROP USER own", kDenyDrop, {}},
      {"root", "", "DROP USER root", kRootManaged, {}},
      {"adm", "", "DROP USER root", kRootManaged, {}},
      {"adm", "", "DROP USER ghost", "ERR sql: no such user \"ghost\"", {}},
      // SHOW USERS
      {"adm", "", "SHOW USERS", kAllUsers, {}},
      {"root", "app", "SHOW USERS", kAllUsers, {}},
      {"own", "", "SHOW USERS", "SHOW\nown|app|f|t|t|NULL|NULL\nusr|app|f|f|t|NULL|NULL", {}},
      {"usr", "", "SHOW USERS", "ERR sql: permission denied — SHOW USERS needs an admin or the database's owner", {}},
      // SHOW DATABASES
      {"adm0", "", "SHOW DATABASES", "SHOW\napp\ndb2", {}},
      {"adm", "db2", "SHOW DATABASES", "SHOW\napp\ndb2", {}},
      {"own", "", "SHOW DATABASES", "SHOW\napp", {}},
      {"usr", "", "SHOW DATABASES", "SHOW\napp", {}},
      {"other", "", "SHOW DATABASES", "SHOW\ndb2", {}},
      // SHOW LOGS, SHOW SESSIONS
      {"adm0", "", "SHOW LOGS", "SHOW", {}},
      {"own", "", "SHOW LOGS", "ERR sql: permission denied — SHOW LOGS is for admins", {}},
      {"usr", "", "SHOW LOGS LIMIT 3", "ERR sql: permission denied — SHOW LOGS is for admins", {}},
      {"adm0", "", "SHOW SESSIONS", "SHOW", {}},
      {"own", "", "SHOW SESSIONS", "ERR sql: permission denied — SHOW SESSIONS is for admins", {}},
      {"usr", "", "SHOW SESSIONS", "ERR sql: permission denied — SHOW SESSIONS is for admins", {}},
      // SHOW TABLES FROM, SHOW REVISIONS FROM
      {"adm0", "", "SHOW TABLES FROM app", "SHOW\nm|timeseries", {}},
      {"adm", "db2", "SHOW TABLES FROM app", "SHOW\nm|timeseries", {}},
      {"adm", "", "SHOW TABLES FROM db2", "SHOW", {}},
      {"adm", "", "SHOW TABLES FROM nope", "ERR dbm: no such database", {}},
      {"own", "", "SHOW TABLES FROM app",
       "ERR sql: permission denied — SHOW TABLES FROM needs an admin; a database user lists its own with SHOW TABLES",
       {}},
      {"usr", "", "SHOW TABLES FROM db2",
       "ERR sql: permission denied — SHOW TABLES FROM needs an admin; a database user lists its own with SHOW TABLES",
       {}},
      {"adm0", "", "SHOW REVISIONS FROM db2", "SHOW", {}},
      {"adm", "", "SHOW REVISIONS FROM nope", "ERR dbm: no such database", {}},
      {"own", "", "SHOW REVISIONS FROM app",
       "ERR sql: permission denied — SHOW REVISIONS FROM needs an admin; a database user lists its own with SHOW "
       "REVISIONS",
       {}},
      {"other", "", "SHOW REVISIONS FROM db2",
       "ERR sql: permission denied — SHOW REVISIONS FROM needs an admin; a database user lists its own with SHOW "
       "REVISIONS",
       {}},
  };
  // A new node per row keeps the rows independent: one may drop db2 or delete usr, and the next
  // still finds both. Their order therefore carries no meaning.
  for (const auto& c : cases) {
    // Names the account and the statement in a failure message, as the loop's line number alone
    // would not tell which row failed.
    SCOPED_TRACE(c.user + ": " + c.stmt);
    TestNode n;
    ASSERT_TRUE(n.ok());
    // Gives app one table, which the SHOW TABLES FROM app rows expect as m|timeseries, while db2
    // stays empty.
    ASSERT_EQ(answer(n.session("own"), "CREATE TABLE m (v DOUBLE)"), "CREATE TABLE");
    // Counted after the setup, so that the comparison below sees only the lines added by the
    // statement itself.
    size_t before = n.logLines().size();
    EXPECT_EQ(answer(n.session(c.user, c.db), c.stmt), c.want);
    Strings lines = n.logLines();
    // The slice from the old count to the end must equal the expected lines in number, order and
    // text. For a DROP DATABASE that is the drop first, then its bound users.
    EXPECT_EQ(Strings(lines.begin() + long(before), lines.end()), c.audit);
    if (c.after) c.after(n);
  }
}

// Management statements need the user store and the manager; flags the grammar cannot carry.
TEST(Mgmt, EntryRefusals) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  Session& s = n.session("adm");
  // Set on this one session; the node keeps its store, so further sessions made from it still
  // work.
  s.Users = nullptr;
  // The account re-check has no store to ask either; the statement is refused here.
  for (std::string_view stmt : {"SHOW DATABASES", "CREATE DATABASE x", "SHOW USERS", "DROP USER usr"}) {
    EXPECT_EQ(answer(s, stmt), "ERR sql: management statements are not available on this connection") << stmt;
  }
  // A second session, because s has lost its user store and would be refused for that reason
  // before Mgr mattered.
  Session& t = n.session("adm");
  t.Mgr = nullptr;
  EXPECT_EQ(answer(t, "SHOW USERS"), "ERR sql: management statements are not available on this connection");

  Session& a = n.session("adm");
  // The statement object is built by hand and given straight to execMgmt. usr exists and is not
  // the config-file administrator, so the target check passes and the unknown flag is what gets
  // refused.
  auto r = execMgmt(a, AlterUserFlag{"usr", "superuser"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: unknown user flag \"superuser\"");

  // The same session goes on with one more pointer missing. Ops and Conns are optional: only the
  // statement that lists them is refused.
  a.Ops = nullptr;
  EXPECT_EQ(answer(a, "SHOW LOGS"), "ERR sql: logs are not available on this connection");
  EXPECT_EQ(answer(a, "ALTER USER usr DISABLE"), "ALTER USER");  // no log: no audit, no failure
  a.Conns = nullptr;
  EXPECT_EQ(answer(a, "SHOW SESSIONS"), "ERR sql: sessions are not available on this connection");
}

// An account dropped or changed since its session was made is refused before management
// statements run.
TEST(Mgmt, AccountRecheckedFirst) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // Both sessions are made while the accounts are still valid, so own carries what was true before
  // the change below.
  Session& own = n.session("own");
  Session& adm = n.session("adm");
  // Disabling changes the stored row but not the open session, which has to notice it at its next
  // statement.
  ASSERT_EQ(answer(adm, "ALTER USER own DISABLE"), "ALTER USER");
  EXPECT_EQ(answer(own, "SHOW USERS"), "ERR sql: your account is no longer valid — reconnect");
  // LISTEN is no management statement; it shows that the account check stands ahead of other kinds
  // of statement as well.
  EXPECT_EQ(answer(own, "LISTEN orders"), "ERR sql: your account is no longer valid — reconnect");
}

TEST(Mgmt, ShowLogsLimit) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // Ten entries with known texts; the log starts empty, so their sequence numbers run from 0 to 9.
  for (int i = 0; i < 10; i++) n.ops.Info("entry {}", i);
  Session& s = n.session("adm");
  auto all = ExecSession(s, "SHOW LOGS");
  ASSERT_OK(all);
  // Compares column names and types together, since clients read the cells by these types.
  EXPECT_EQ(all->Cols, (std::vector<ResultCol>{{"seq", OidInt8}, {"ts", OidInt8}, {"level", OidText},
                                               {"message", OidText}}));
  ASSERT_EQ(all->Rows.size(), 10u);
  // Three ways to ask for everything: no limit (0), a limit equal to the count, and one too large
  // for an int, which must not be cut down to some smaller number.
  EXPECT_EQ(ExecSession(s, "SHOW LOGS LIMIT 0")->Rows.size(), 10u);
  EXPECT_EQ(ExecSession(s, "SHOW LOGS LIMIT 10")->Rows.size(), 10u);
  EXPECT_EQ(ExecSession(s, "SHOW LOGS LIMIT 99999999999")->Rows.size(), 10u);
  // Calls execMgmt directly with a negative limit; it is treated like 0.
  EXPECT_EQ(execMgmt(s, ShowLogs{-3})->Rows.size(), 10u);
  auto five = ExecSession(s, "SHOW LOGS LIMIT 5");
  ASSERT_OK(five);
  ASSERT_EQ(five->Rows.size(), 5u);
  for (int i = 0; i < 5; i++) {
    const Row& r = five->Rows[size_t(i)];
    // The last five of 0 to 9 are 5 to 9, in rising order, so row i holds sequence number 5 + i
    // and the text written with it.
    EXPECT_EQ(std::get<int64_t>(r[0]), 5 + i);
    // The time comes from the clock, so only its being set can be checked.
    EXPECT_GT(std::get<int64_t>(r[1]), 0);
    EXPECT_EQ(std::get<std::string>(r[2]), "INFO");
    EXPECT_EQ(std::get<std::string>(r[3]), fmt::format("entry {}", 5 + i));
  }
}

TEST(Mgmt, ShowSessionsColumnsAndNulls) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // Two connections at the extremes: the first has a user, a database and one timed statement, the
  // second has none of these and must show NULL in their place.
  uint64_t a = n.conns.Register("pg", "own", "app", "10.0.0.1:5000");
  uint64_t b = n.conns.Register("ilp", "", "", "10.0.0.2:6000");
  // Bump records the statement and raises the query count to 1. That count, not the text, makes
  // the last_query and last_ms cells appear.
  n.conns.Bump(a, "SELECT 1");
  n.conns.Time(a, 2.5);
  Session& s = n.session("adm");
  auto r = ExecSession(s, "SHOW SESSIONS");
  ASSERT_OK(r);
  EXPECT_EQ(r->Cols, (std::vector<ResultCol>{{"id", OidInt8}, {"protocol", OidText}, {"user", OidText},
                                             {"database", OidText}, {"address", OidText},
                                             {"connected_at", OidInt8}, {"queries", OidInt8},
                                             {"last_query", OidText}, {"last_ms", OidFloat8}}));
  ASSERT_EQ(r->Rows.size(), 2u);
  // Rows come in the order the connections were registered.
  EXPECT_EQ(std::get<int64_t>(r->Rows[0][0]), int64_t(a));
  EXPECT_EQ(std::get<int64_t>(r->Rows[1][0]), int64_t(b));
  EXPECT_GT(std::get<int64_t>(r->Rows[0][5]), 0);
  // The connection times differ from run to run. Once seen to be set, they are overwritten with 0
  // so that whole rows can be compared as text.
  r->Rows[0][5] = r->Rows[1][5] = int64_t(0);
  // In the second row the query count is 0 and not NULL, while the user, the database, the last
  // query and its duration are NULL.
  EXPECT_EQ(resultText(*r), fmt::format("SHOW\n{}|pg|own|app|10.0.0.1:5000|0|1|SELECT 1|2.5\n"
                                        "{}|ilp|NULL|NULL|10.0.0.2:6000|0|0|NULL|NULL",
                                        a, b));
}

TEST(Mgmt, ShowRevisionsFrom) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // Creating a table by hand leaves a journal entry of its own with revision 0, which becomes the
  // first of the three rows below.
  ASSERT_EQ(answer(n.session("own"), "CREATE TABLE m (v DOUBLE)"), "CREATE TABLE");
  auto db = n.mgr->Open("app");
  ASSERT_OK(db);
  // Recorded straight into the journal of app, with a fixed time and author, so the rows can be
  // compared exactly without running a script.
  revision::Entry e;
  e.Revision = 1;
  e.Script = "001_init.sql";
  e.Hash = "abc";
  e.Note = "first";
  e.AppliedAt = 42;
  e.AppliedBy = "own";
  ASSERT_OK((*db)->Rev().Record(e));
  // The same revision once more, now as its reversal and without a note. It must be added as
  // another row, read "down" and show NULL for the note.
  e.Down = true;
  e.Note = "";
  ASSERT_OK((*db)->Rev().Record(e));
  // The session names db2 but asks for app, which shows that FROM decides and not the session's
  // own database.
  auto r = ExecSession(n.session("adm", "db2"), "SHOW REVISIONS FROM app");
  ASSERT_OK(r);
  EXPECT_EQ(r->Cols, (std::vector<ResultCol>{{"revision", OidInt8}, {"script", OidText}, {"hash", OidText},
                                             {"direction", OidText}, {"note", OidText},
                                             {"applied_at", OidInt8}, {"applied_by", OidText}}));
  ASSERT_EQ(r->Rows.size(), 3u);
  // For the manual entry only the revision, the empty hash and the direction are compared. The
  // hash is empty text here and not NULL, unlike an empty note.
  EXPECT_EQ(cellText(r->Rows[0][0]), "0");
  EXPECT_EQ(cellText(r->Rows[0][3]), "manual");
  EXPECT_EQ(cellText(r->Rows[0][2]), "");
  // A copy without the first row, so the two recorded entries can be compared as text while the
  // manual one, with its own time, is left out.
  Result tail;
  tail.Tag = r->Tag;
  tail.Rows.assign(r->Rows.begin() + 1, r->Rows.end());
  EXPECT_EQ(resultText(tail), "SHOW\n1|001_init.sql|abc|up|first|42|own\n1|001_init.sql|abc|down|NULL|42|own");
}

// Dropping a database removes its users, and the sessions still bound to it find out at
// their next statement.
TEST(Mgmt, DropDatabaseUnderBoundSessions) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // A second user bound to db2, so the drop has more than one account to remove.
  n.put("o2", "db2", false, true, false, false);
  Session& other = n.session("other");
  Session& o2 = n.session("o2");
  // An administrator working in db2: the session is bound to the database, the account is not.
  // That difference decides its answers after the drop.
  Session& adm2 = n.session("adm0", "db2");
  ASSERT_EQ(answer(o2, "CREATE TABLE t (v DOUBLE)"), "CREATE TABLE");
  // This reference keeps the old handle in existence beyond the drop, so the refusals below cannot
  // come from the handle merely having been freed.
  std::shared_ptr<dbm::DB> old = other.DB;
  // adm2 has run statements on the handle it holds: the drop must still reach it.
  const std::string before_drop = answer(adm2, "SHOW TABLES");
  // Looks for a row that starts with t, the table made by o2, as proof that adm2 really read from
  // db2 before it was dropped.
  ASSERT_NE(before_drop.find("\nt"), std::string::npos) << before_drop;

  Session& adm = n.session("adm");
  size_t before = n.logLines().size();
  ASSERT_EQ(answer(adm, "DROP DATABASE db2"), "DROP DATABASE");
  Strings lines = n.logLines();
  // The drop is logged before its users, and the users in the order the store lists them: o2, then
  // other.
  EXPECT_EQ(Strings(lines.begin() + long(before), lines.end()),
            (Strings{"adm: DROP DATABASE db2", "adm: DROP DATABASE db2: dropped bound user o2",
                     "adm: DROP DATABASE db2: dropped bound user other"}));
  EXPECT_FALSE(n.users.Lookup("other").has_value());
  EXPECT_FALSE(n.users.Lookup("o2").has_value());
  // adm0 has no database in its row, so it stays although one of its sessions was in db2.
  EXPECT_TRUE(n.users.Lookup("adm0").has_value());
  EXPECT_EQ(answer(adm, "SHOW DATABASES"), "SHOW\napp");

  // other and o2 are refused for the account, because their rows are gone. adm2 still has a valid
  // account and fails one step later, when its database is opened by name.
  EXPECT_EQ(answer(other, "SHOW TABLES"), "ERR sql: your account is no longer valid — reconnect");
  EXPECT_EQ(answer(o2, "INSERT INTO t (entity, ts, v) VALUES ('e', 1, 1)"),
            "ERR sql: your account is no longer valid — reconnect");
  EXPECT_EQ(answer(adm2, "SHOW TABLES"), "ERR dbm: no such database");
  // LISTEN and NOTIFY run before the fresh handle: the session still carries the name.
  EXPECT_EQ(answer(adm2, "NOTIFY orders"), "NOTIFY");
  // Naming the dropped database from outside fails as well, both in a listing and for a new user.
  EXPECT_EQ(answer(adm, "SHOW TABLES FROM db2"), "ERR dbm: no such database");
  EXPECT_EQ(answer(adm, "CREATE USER u3 PASSWORD 'p' DATABASE db2"),
            "ERR sql: database \"db2\" does not exist — create it first");
  // A database of the same name starts empty, and the dropped users stay gone.
  ASSERT_EQ(answer(adm, "CREATE DATABASE db2"), "CREATE DATABASE");
  // The table t of the former database must not reappear under the reused name.
  EXPECT_EQ(answer(adm, "SHOW TABLES FROM db2"), "SHOW");
  // The session bound to the dropped database runs against the new one, never the old handle.
  EXPECT_EQ(answer(adm2, "SHOW TABLES"), "SHOW");
  // A write through adm2 followed by a listing through adm proves that both sessions reach the
  // same new database.
  ASSERT_EQ(answer(adm2, "CREATE TABLE u (v DOUBLE)"), "CREATE TABLE");
  EXPECT_EQ(answer(adm, "SHOW TABLES FROM db2"), answer(adm2, "SHOW TABLES"));
  // Creating the database anew must not bring back accounts that were bound to the old one.
  EXPECT_FALSE(n.users.Lookup("other").has_value());
}

// A failed deletion of a bound user is noted and does not fail the statement.
TEST(Mgmt, DropDatabaseGoesOnPastFailedUserDeletion) {
  // Refuses to delete just one name and hands the others to MemUsers, so a single DROP DATABASE
  // meets both a failure and a success.
  class failingUsers : public MemUsers {
   public:
    Error Delete(std::string_view name) override {
      if (name == "other") return Error::New("auth: user file is read-only");
      return MemUsers::Delete(name);
    }
  };
  TestNode n;
  ASSERT_TRUE(n.ok());
  failingUsers fu;
  // The node's accounts are copied because the session is checked against the store it points to;
  // without its own row there, adm would be refused before the drop.
  for (const auto& u : n.users.List()) fu.Put(u);
  // Listed after other, so its deletion shows that the loop went on past the failure.
  fu.Put(UserRow{.Name = "z2", .DB = "db2"});
  Session& adm = n.session("adm");
  adm.Users = &fu;
  size_t before = n.logLines().size();
  ASSERT_EQ(answer(adm, "DROP DATABASE db2"), "DROP DATABASE");
  Strings lines = n.logLines();
  // The failure is logged with the store's own message, and the line of the drop itself still
  // comes first.
  EXPECT_EQ(Strings(lines.begin() + long(before), lines.end()),
            (Strings{"adm: DROP DATABASE db2",
                     "adm: DROP DATABASE db2: could not drop bound user other: auth: user file is read-only",
                     "adm: DROP DATABASE db2: dropped bound user z2"}));
  // The user whose deletion failed remains in the store although its database is gone, and the
  // statement nevertheless answered success.
  EXPECT_TRUE(fu.Lookup("other").has_value());
  EXPECT_FALSE(fu.Lookup("z2").has_value());
}

// CREATE and DROP DATABASE and CREATE USER from many tasks at once: each name is created at
// most once at a time, and every answer is a success or the exact refusal.
TEST(Mgmt, LifecycleStatementsRace) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<Session*> sess;
  // Each task gets its own session, made here before any thread starts, so the tasks meet only in
  // the node's shared manager, user store and log.
  for (int i = 0; i < kThreads; i++) sess.push_back(&n.session("adm"));
  std::atomic<int> creates{0}, drops{0}, userCreates{0}, bad{0};
  // One slot per task, so the threads can write without a lock. A later bad answer replaces an
  // earlier one; the counter bad still has them all.
  std::vector<std::string> badAnswers(kThreads);
  {
    // Leaving this block destroys the jthreads, which joins them, so the counters and texts read
    // below are final.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        Session& s = *sess[size_t(t)];
        for (int i = 0; i < kRounds; i++) {
          // All tasks fight over the single name race. Losing is normal, and the only accepted
          // refusal is that the name exists already.
          std::string c = answer(s, "CREATE DATABASE race");
          if (c == "CREATE DATABASE") {
            creates++;
          } else if (c != "ERR dbm: database \"race\" already exists") {
            bad++;
            badAnswers[size_t(t)] = c;
          }
          // The name depends on the round and not on the task, so up to six tasks try for the same
          // user. It is bound to app, which nobody drops, so the user stays taken once created.
          std::string u = answer(s, fmt::format("CREATE USER ru{} PASSWORD 'p' DATABASE app", i));
          if (u == "CREATE USER") {
            userCreates++;
          } else if (u != fmt::format("ERR sql: user \"ru{}\" already exists", i)) {
            bad++;
            badAnswers[size_t(t)] = u;
          }
          // A task may drop the database another one has just created, or find it gone already;
          // both are proper outcomes.
          std::string d = answer(s, "DROP DATABASE race");
          if (d == "DROP DATABASE") {
            drops++;
          } else if (d != "ERR dbm: no such database") {
            bad++;
            badAnswers[size_t(t)] = d;
          }
        }
      });
    }
  }
  for (const auto& a : badAnswers) EXPECT_TRUE(a.empty()) << a;
  EXPECT_EQ(bad.load(), 0);
  // Fifteen names, ru0 to ru14, each created by exactly one of the six tasks: a total of 15. More
  // would mean that two tasks had both found a name free.
  EXPECT_EQ(userCreates.load(), kRounds);
  // The name is free at the start, so at least one creation must succeed.
  EXPECT_GE(creates.load(), 1);
  // Creations and drops of one name must alternate, so their difference is 1 if the database
  // exists at the end and 0 if not. Two overlapping creations would break this balance.
  EXPECT_EQ(creates.load() - drops.load(), n.mgr->Exists("race") ? 1 : 0);
  // Every success left exactly its audit line.
  int createLines = 0, dropLines = 0;
  for (const auto& l : n.logLines()) {
    // The comparison counts as 1 when the line matches and 0 otherwise.
    createLines += l == "adm: CREATE DATABASE race";
    dropLines += l == "adm: DROP DATABASE race";
  }
  // Ties the log to the answers: a missing line, a doubled one, or a line left by a refused
  // attempt would make the numbers differ.
  EXPECT_EQ(createLines, creates.load());
  EXPECT_EQ(dropLines, drops.load());
}

// Management statements run at once inside an open transaction.
TEST(Mgmt, RunInsideTransaction) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  Session& s = n.session("adm");
  // Puts the session into an open transaction by hand, without running a BEGIN.
  s.rowsTx = std::make_unique<rowsTx>();
  EXPECT_EQ(answer(s, "CREATE DATABASE intx"), "CREATE DATABASE");
  // The database is there at once, with no commit in between.
  EXPECT_TRUE(n.mgr->Exists("intx"));
  // The transaction is still open afterwards: the statement neither ended it nor marked it as
  // failed.
  EXPECT_EQ(s.TxStatus(), 'T');
}

}  // namespace
}  // namespace vorn::sql
