// The console's settings in-process: the section rewrite over a table of files, the file
// replacement with its fsyncs, and the listener and error-reporting routes with every
// refusal, the restart hook and the test event against a fake ingest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dbm/dbm.h"
#include "fsutil/fsutil.h"
#include "obs/obs.h"
#include "server/console.h"
#include "server/console_settings.h"
#include "testing/fake_http.h"
#include "testing/http/http.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

using Values = std::map<std::string, settingValue, std::less<>>;
// The values of a rewrite come in a std::map, which iterates by name (http, ilp, ilp_db, pg). Only
// this list can therefore fix the order in which missing keys are inserted.
const std::vector<std::string> kListenOrder = {"pg", "ilp", "ilp_db", "http"};

// Each case writes a whole file, rewrites one section and compares every byte, so spacing,
// comments and foreign sections count as much as the values.
TEST(RewriteSection, Golden) {
  struct Case {
    std::string name, before, section;
    Values values;
    std::vector<std::string> order;
    std::string after;
  };
  // The texts are wrapped in std::string so that the choice between the text and the boolean of
  // the variant does not rest on how a string literal converts.
  const Values brume = {{"dsn", std::string("")}, {"level", std::string("warn")}, {"metrics", false}};
  // The text "true" stands beside the boolean of the other set: it must come out quoted, as ilp_db
  // = "true", while metrics = false stays bare.
  const Values listen = {{"pg", std::string(":6000")}, {"ilp", std::string("")}, {"ilp_db", std::string("true")},
                         {"http", std::string("127.0.0.1:8080")}};
  const std::vector<std::string> brumeOrder = {"dsn", "level", "metrics"};
  // Details the expected texts fix: trailing blank lines shrink to one before an appended section,
  // and an empty file still gets the two line breaks before its header. The gap before an
  // end-of-line comment becomes two spaces and blanks after the comment go. pg=":1" with an indent
  // of two becomes pg = ":6000" with the same indent. Where [listen] appears twice, the first
  // section keeps "a" and "b" and all four keys end up below the second header.
  const Case cases[] = {
      {"section appended after one blank line", "root = \"/d\"\n\n[listen]\npg = \":1\"\n\n\n", "brume", brume,
       brumeOrder,
       "root = \"/d\"\n\n[listen]\npg = \":1\"\n\n[brume]\ndsn = \"\"\nlevel = \"warn\"\nmetrics = false\n"},
      {"empty file", "", "brume", brume, brumeOrder, "\n\n[brume]\ndsn = \"\"\nlevel = \"warn\"\nmetrics = false\n"},
      {"comment kept, keys inserted below the header", "# top\n[listen]\npg = \":5432\"   # the node   \n", "listen",
       listen, kListenOrder,
       "# top\n[listen]\nilp = \"\"\nilp_db = \"true\"\nhttp = \"127.0.0.1:8080\"\npg = \":6000\"  # the node\n"},
      {"a key only in a comment counts as missing", "[listen]\n# http = \"old\"\npg = \":1\"\nilp = \"\"\n", "listen",
       listen, kListenOrder,
       "[listen]\nilp_db = \"true\"\nhttp = \"127.0.0.1:8080\"\n# http = \"old\"\npg = \":6000\"\nilp = \"\"\n"},
      {"indent kept, other sections and keys untouched",
       "[listen]\n  pg=\":1\"\nhttp_dev_origin = \"x\"\n[tls]\npg = \"not this\"\n", "listen", listen, kListenOrder,
       "[listen]\nilp = \"\"\nilp_db = \"true\"\nhttp = \"127.0.0.1:8080\"\n  pg = \":6000\"\nhttp_dev_origin = \"x\"\n"
       "[tls]\npg = \"not this\"\n"},
      {"a key twice is replaced twice; a later header of the name moves the section",
       "[ listen ]\npg = \"a\"\npg = \"b\"\n[tls]\ncert = \"\"\n[listen]\nhttp = \"h\"\n", "listen", listen,
       kListenOrder,
       "[ listen ]\npg = \"a\"\npg = \"b\"\n[tls]\ncert = \"\"\n[listen]\npg = \":6000\"\nilp = \"\"\n"
       "ilp_db = \"true\"\nhttp = \"127.0.0.1:8080\"\n"},
      {"texts with quotes and backslashes", "[brume]\ndsn = \"old\" # key\n", "brume",
       {{"dsn", std::string("https://k@h:1/\"p\\q")}, {"level", std::string("all")}, {"metrics", true}}, brumeOrder,
       "[brume]\nlevel = \"all\"\nmetrics = true\ndsn = \"https://k@h:1/\\\"p\\\\q\"  # key\n"},
  };
  // Every case has its own directory, so a file left by one case cannot satisfy or disturb the
  // next.
  for (const Case& c : cases) {
    testing::TempDir tmp("vorn-rewrite");
    std::string path = tmp.File("vorn-db.toml");
    testing::WriteBytes(path, c.before);
    // A failed rewrite ends the test, as there would be no result to compare; a wrong result below
    // only fails its case and the remaining ones still run.
    ASSERT_OK(rewriteSection(path, c.section, c.values, c.order)) << c.name;
    EXPECT_EQ(testing::ReadBytes(path), c.after) << c.name;
    // A successful replacement renames the temporary file away, so finding it here would mean that
    // the path was written by some other route.
    EXPECT_FALSE(fsutil::PathExists(tmp.File(".listen-rewrite.tmp"))) << c.name;
  }
}

// The rewrite needs an existing file: it must report the failure and must not create a file
// holding nothing but the section.
TEST(RewriteSection, MissingFileIsAnError) {
  testing::TempDir tmp("vorn-rewrite");
  EXPECT_FALSE(rewriteSection(tmp.File("none.toml"), "listen", {{"pg", std::string(":1")}}, {"pg"}).ok());
  EXPECT_FALSE(fsutil::PathExists(tmp.File("none.toml")));
}

// The steps build on each other: a plain replacement, a failing sync of the temporary file, a
// failing sync of the directory, and a path with no old file.
TEST(AtomicWrite, KeepsTheModeAndReachesTheDiskBeforeTheRename) {
  testing::TempDir tmp("vorn-rewrite");
  std::string path = tmp.File("vorn-db.toml");
  testing::WriteBytes(path, "old");
  // 0640 differs from the 0600 used without an old file, so the check below can tell a copied mode
  // from the default. chmod sets it exactly, whatever the umask was when the file was created.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_OK(atomicWrite(path, "new"));
  EXPECT_EQ(testing::ReadBytes(path), "new");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask 0777 removes before the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  {
    // A temporary file that cannot be synced never replaces the configuration.
    testing::FsyncFault fault(EIO, ".listen-rewrite.tmp");
    EXPECT_FALSE(atomicWrite(path, "lost").ok());
    // One counted failure shows that the error came from the injected fsync and not from an
    // earlier step such as opening the file.
    EXPECT_EQ(fault.Failures(), 1);
  }
  // The sync comes before the rename, so its failure leaves the text of the last successful write
  // in place.
  EXPECT_EQ(testing::ReadBytes(path), "new");
  {
    // The rename is made durable by syncing the directory.
    testing::FsyncFault fault(EIO, tmp.path());
    // This sync follows the rename, so the error means that the change may not survive a crash,
    // not that the old text is still in the file.
    EXPECT_FALSE(atomicWrite(path, "newer").ok());
    EXPECT_EQ(fault.Failures(), 1);
  }
  // With no old file there are no permission bits to take over, which is the one case that gives
  // 0600.
  ASSERT_OK(atomicWrite(tmp.File("fresh.toml"), "x"));
  ASSERT_EQ(::stat(tmp.File("fresh.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, ValueForms) {
  EXPECT_EQ(tomlValue(true), "true");
  EXPECT_EQ(tomlValue(std::string("true")), "\"true\"");
  EXPECT_EQ(tomlValue(std::string("a\"b\\")), "\"a\\\"b\\\\\"");
  EXPECT_EQ(withoutUserInfo("https://abc123@errors.example:8443/p/42"), "https://errors.example:8443/p/42");
  // Only an @ inside the authority ends user information. The one in ?x=@ lies behind the first
  // slash and has to stay, so a search for the last @ of the whole text would cut too much.
  EXPECT_EQ(withoutUserInfo("http://pub:sec@h/1?x=@"), "http://h/1?x=@");
  EXPECT_EQ(withoutUserInfo("http://h/1"), "http://h/1");
  EXPECT_EQ(withoutUserInfo(""), "");
}

// Runs the routes through the handler without a socket, against a real user store, a database
// manager and a configuration file in a temporary directory. The restart hook only counts calls
// and fails, so the process survives. A test whose change is accepted has to call settle before it
// ends, because the restart task still uses the members of the fixture.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = testing::AdminStore(tmp_.File("users.json"));
    ASSERT_NE(users_, nullptr);
    auto mgr = dbm::NewManager(tmp_.File("root"), engine::Options{});
    ASSERT_OK(mgr);
    mgr_ = std::move(*mgr);
    ASSERT_OK(mgr_->Create("metrics"));
    conf_ = tmp_.File("vorn-db.toml");
    testing::WriteBytes(conf_, kConfig);
    srv_.Users = users_;
    // The server gets plain pointers to the manager and the log. Both are declared before srv_ and
    // are therefore destroyed after it.
    srv_.DBs = mgr_.get();
    srv_.Obs = &ops_;
    srv_.ConfPath = conf_;
    srv_.ListenPG = "127.0.0.1:5432";
    srv_.ListenHTTP = "127.0.0.1:8080";
    // The key in this address lets a test prove that the settings route does not show it.
    srv_.BrumeDSN = "https://secretkey@errors.example:8443/7";
    srv_.BrumeLevel = "all";
    // Called from the delayed restart task while the test waits in its own thread, hence the lock
    // and the notification. The returned error is what the server logs behind "restart: ", the
    // text settle looks for.
    srv_.Restart = [this] {
      std::lock_guard l(mu_);
      restarts_++;
      cv_.notify_all();
      return Error::New("exec refused in this test");
    };
    // Tests change fields of srv_ after this line and see the effect in the answers, so the routes
    // read the server itself and not a copy made here.
    handler_ = srv_.Handler();
    // The token is minted directly, without a login request, and call sends it with every request.
    auto tok = srv_.mint("admin");
    ASSERT_OK(tok);
    auth_ = {{"Authorization", "Bearer " + *tok}};
  }
  void TearDown() override { ASSERT_OK(mgr_->Close()); }

  testing::HTTPAnswer call(std::string method, std::string path, std::string body = "") {
    return testing::ServeHandler(handler_, testing::HTTPRequest(std::move(method), std::move(path), std::move(body), auth_));
  }
  std::string errorOf(const testing::HTTPAnswer& a) {
    // Parsing without exceptions gives a discarded value for a body that is not JSON. The result
    // is then the empty string, and the comparison with the expected error fails instead of the
    // test aborting.
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : "";
  }
  // Waits for the restart task (it runs 400 ms after the answer).
  int waitRestarts(int n) {
    std::unique_lock l(mu_);
    // The count is cumulative within a test, so the condition is "at least n". After 30 s the
    // current count is returned and the caller's check fails instead of hanging.
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return restarts_ >= n; });
    return restarts_;
  }
  // Waits until n restart tasks have run to their end (their failure logged), so that none
  // outlives the test.
  void settle(int n) {
    // The hook raises the count before it returns its error, so a reached count does not yet mean
    // that the task is over. The loop below therefore also waits for n logged failures.
    ASSERT_GE(waitRestarts(n), n);
    auto failures = [&] {
      int k = 0;
      for (const obs::Entry& e : ops_.Tail(0)) k += e.Msg == "restart: exec refused in this test";
      return k;
    };
    while (failures() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool logged(std::string_view level, std::string_view msg) {
    for (const obs::Entry& e : ops_.Tail(0)) {
      if (e.Level == level && e.Msg == msg) return true;
    }
    return false;
  }

  // Only pg is present, with a comment behind it. A listener change thus has to insert ilp, ilp_db
  // and http, and to keep "# clients".
  static constexpr std::string_view kConfig = "root = \"/d\"\n\n[listen]\npg = \"127.0.0.1:5432\"  # clients\n";
  testing::TempDir tmp_{"vorn-settings-test"};
  std::shared_ptr<auth::Store> users_;
  std::unique_ptr<dbm::Manager> mgr_;
  obs::Log ops_{100};
  std::string conf_;
  HTTPServer srv_;
  httpHandler handler_;
  testing::Headers auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  int restarts_ = 0;
};

TEST_F(SettingsTest, ListenersShowTheAddressesTheNodeRuns) {
  srv_.ListenILP = "127.0.0.1:9009";
  srv_.ListenILPDB = "metrics";
  srv_.TLSOn = true;
  testing::HTTPAnswer a = call("GET", "/api/listeners");
  EXPECT_EQ(a.status, 200);
  // The body is compared as text, which fixes the key order and shows that "db" and "tls" appear
  // just on the listeners they belong to.
  EXPECT_EQ(a.body,
            "[{\"name\":\"pg\",\"addr\":\"127.0.0.1:5432\",\"active\":true,\"fixed\":\"pg-wire is the node — turn "
            "the service off to stop it\"},{\"name\":\"ilp\",\"addr\":\"127.0.0.1:9009\",\"active\":true,\"db\":"
            "\"metrics\"},{\"name\":\"http\",\"addr\":\"127.0.0.1:8080\",\"active\":true,\"tls\":true}]\n");
  srv_.ListenILP.clear();
  srv_.ListenILPDB.clear();
  srv_.TLSOn = false;
  // Entry 1 is ilp. A listener switched off is still listed, with an empty address and without a
  // "db" key.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/listeners").body)[1],
            nlohmann::json::parse("{\"name\":\"ilp\",\"addr\":\"\",\"active\":false}"));
  // Without a token nothing is shown.
  EXPECT_EQ(testing::ServeHandler(handler_, testing::HTTPRequest("GET", "/api/listeners")).status, 401);
}

TEST_F(SettingsTest, ListenerChangesThatCannotWorkAreRefusedAndWriteNothing) {
  std::vector<std::string> tried;
  srv_.TryBind = [&](const std::string& addr) -> Error {
    tried.push_back(addr);
    if (addr == "127.0.0.1:6666") return Error::New("listen tcp 127.0.0.1:6666: Address already in use");
    return Error();
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"{\"pg\":\"   \"}", 400, "pg-wire cannot be turned off — it is the node"},
      {"{}", 400, "pg-wire cannot be turned off — it is the node"},
      {"{\"pg\":\"localhost:5432\"}", 400,
       "pg: \"localhost:5432\" is not a bindable address — use an IP or leave the host empty"},
      {"{\"pg\":\":5432\",\"ilp\":\"9009\"}", 400, "ilp: \"9009\" is not host:port"},
      {"{\"pg\":\":5432\",\"http\":\"127.0.0.1:\"}", 400, "http: \"127.0.0.1:\" has no port"},
      {"{\"pg\":\":65536\"}", 400, "pg: \":65536\" has no port from 1 to 65535"},
      {"{\"pg\":\":5432\",\"ilp\":\":9009\"}", 400, "ilp needs a database to write into"},
      {"{\"pg\":\":5432\",\"ilp\":\":9009\",\"ilp_db\":\"nosuch\"}", 400,
       "ilp_db \"nosuch\" does not exist — create it first"},
      {"{\"pg\":\"127.0.0.1:6666\"}", 400, "pg: listen tcp 127.0.0.1:6666: Address already in use"},
      {"{\"pg\":7}", 400, "bad request"},
      {"{\"pg\":\":5432\",\"x\":\"" + std::string(4100, 'x') + "\"}", 400, "bad request"},
  };
  for (const Case& c : cases) {
    testing::HTTPAnswer a = call("PUT", "/api/listeners", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(errorOf(a), c.error) << c.body.substr(0, 60);
    // Checked after every refusal, so a request with one good and one bad address must not have
    // written the good one.
    EXPECT_EQ(testing::ReadBytes(conf_), kConfig);
  }
  // Only addresses that change are tried: the node holds its current ones.
  testing::HTTPAnswer ok = call("PUT", "/api/listeners", "{\"pg\":\"127.0.0.1:5432\",\"http\":\"127.0.0.1:8081\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(tried.back(), "127.0.0.1:8081");
  // The count looks for the exact address the node runs on. The text ":5432" of the cases above is
  // a different address and does not count.
  EXPECT_EQ(std::count(tried.begin(), tried.end(), "127.0.0.1:5432"), 0);
  settle(1);

  // An empty path stands for a node without a configuration file. Both changing routes then answer
  // with the same refusal, even for the body {}.
  srv_.ConfPath.clear();
  EXPECT_EQ(errorOf(call("PUT", "/api/listeners", "{\"pg\":\":1\"}")),
            "this node runs without a writable config — edit it by hand");
  EXPECT_EQ(errorOf(call("PUT", "/api/brume", "{}")), "this node runs without a writable config — edit it by hand");
}

TEST_F(SettingsTest, ChangesNeedAnAdministratorStill) {
  // A token whose user is not (or no longer) an administrator: the changes answer 403 "admin
  // only", write nothing, restart nothing and forget the user's tokens.
  auth::User member;
  ASSERT_OK(users_->Create("member", "memberpw", member));
  const std::string before = testing::ReadBytes(conf_);
  for (auto [path, body] : {std::pair<std::string, std::string>{"/api/listeners", "{\"pg\":\"127.0.0.1:5999\"}"},
                            {"/api/brume", "{\"dsn\":\"\"}"}}) {
    SCOPED_TRACE(path);
    // Each round needs a new token, because the refusal of the round before made the server forget
    // the user's tokens.
    ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("member"));
    testing::HTTPAnswer a = testing::ServeHandler(
        handler_, testing::HTTPRequest("PUT", path, body, {{"Authorization", "Bearer " + tok}}));
    // The first answer is 403 because the token itself is valid and only the right is missing. The
    // repeated request below gets 401, as the token no longer exists.
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(errorOf(a), "admin only");
    EXPECT_EQ(srv_.check(tok), std::nullopt);
    // The token is forgotten: the gate itself now answers 401.
    a = testing::ServeHandler(handler_, testing::HTTPRequest("PUT", path, body, {{"Authorization", "Bearer " + tok}}));
    EXPECT_EQ(a.status, 401);
  }
  EXPECT_EQ(testing::ReadBytes(conf_), before);
  std::lock_guard l(mu_);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SettingsTest, ListenerChangeIsWrittenLoggedAnsweredThenRestarts) {
  // The blanks around :6000 must be trimmed before the address is checked and written, and the
  // empty http switches that listener off.
  testing::HTTPAnswer a =
      call("PUT", "/api/listeners", "{\"pg\":\" :6000 \",\"ilp\":\"[::1]:9009\",\"ilp_db\":\"metrics\",\"http\":\"\"}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true,\"restarting\":true}\n");
  // The three missing keys go directly below the header in their fixed order, while pg is changed
  // on its own line behind them and keeps its comment.
  EXPECT_EQ(testing::ReadBytes(conf_),
            "root = \"/d\"\n\n[listen]\nilp = \"[::1]:9009\"\nilp_db = \"metrics\"\nhttp = \"\"\n"
            "pg = \":6000\"  # clients\n");
  EXPECT_TRUE(logged("WARN", "listeners changed by admin — restarting into the new bind set (pg :6000, ilp "
                             "[::1]:9009, http —)"));
  ASSERT_EQ(waitRestarts(1), 1);
  // The node keeps its settings until it restarts; a failed restart is logged.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/listeners").body)[0]["addr"], "127.0.0.1:5432");
  settle(1);
  EXPECT_TRUE(logged("ERROR", "restart: exec refused in this test"));
}

TEST_F(SettingsTest, ErrorReportingSettings) {
  testing::HTTPAnswer g = call("GET", "/api/brume");
  EXPECT_EQ(g.body, "{\"dsn\":\"https://errors.example:8443/7\",\"level\":\"all\",\"metrics\":false}\n");
  EXPECT_EQ(g.body.find("secretkey"), std::string::npos);

  // One defect each: a wrong scheme, no user information, an empty key, no host, no URL at all,
  // and a port without a host.
  const std::string_view bad[] = {"ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1", "not a url",
                                  "https://k@:80/1"};
  for (std::string_view dsn : bad) {
    testing::HTTPAnswer a = call("PUT", "/api/brume", nlohmann::json{{"dsn", dsn}}.dump());
    EXPECT_EQ(a.status, 400) << dsn;
    EXPECT_EQ(errorOf(a), "that is not a DSN — expected http(s)://<key>@host:port/<project>") << dsn;
  }
  EXPECT_EQ(testing::ReadBytes(conf_), kConfig);

  // The scheme is accepted in capitals and stored as typed, only trimmed. The level is not folded:
  // "ALL" does not count as "all" and is written as "warn".
  testing::HTTPAnswer a = call("PUT", "/api/brume", "{\"dsn\":\" HTTPS://k@h:1/2 \",\"level\":\"ALL\",\"metrics\":true}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(testing::ReadBytes(conf_), std::string(kConfig) +
                                           "\n[brume]\ndsn = \"HTTPS://k@h:1/2\"\nlevel = \"warn\"\nmetrics = true\n");
  EXPECT_TRUE(logged("WARN", "brume reporting connected by admin — restarting to apply"));
  // The section exists now and is rewritten in place. The absent metrics becomes false and does
  // not keep the true of the request before.
  a = call("PUT", "/api/brume", "{\"dsn\":\"\",\"level\":\"all\"}");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(testing::ReadBytes(conf_).find("[brume]\ndsn = \"\"\nlevel = \"all\"\nmetrics = false\n"), std::string::npos);
  EXPECT_TRUE(logged("WARN", "brume reporting disconnected by admin — restarting to apply"));
  // Both accepted changes started a restart task, so two failures must be logged before the
  // fixture goes away.
  settle(2);
}

TEST_F(SettingsTest, TestEventReachesTheIngestOrFails) {
  testing::FakeHTTP ingest;
  std::string dsn = fmt::format("http://publickey@127.0.0.1:{}/42", ingest.Port());
  testing::HTTPAnswer a = call("POST", "/api/brume/test", nlohmann::json{{"dsn", dsn}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  auto got = ingest.Requests();
  // One request per test event: a retry or a second report would show up here.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Body.find("Test event from the vorn-db console (by admin)"), std::string::npos);
  EXPECT_EQ(testing::ReadBytes(conf_), kConfig);  // nothing of the node changes

  ingest.Hold();
  a = call("POST", "/api/brume/test", nlohmann::json{{"dsn", dsn}}.dump());
  // While the ingest is held, the route must give up with 502 and not keep the console waiting.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(errorOf(a), "the event did not flush — is the BRUME ingest reachable?");
  ingest.Release();

  // A missing, a blank and an over-long address and a broken body all get the same answer. The
  // address further down is present but unusable, so it passes this check and fails later with
  // another text.
  const std::string empty[] = {"{}", "{\"dsn\":\"  \"}", "{\"dsn\":\"" + std::string(4100, 'd') + "\"}", "{"};
  for (const std::string& body : empty) EXPECT_EQ(errorOf(call("POST", "/api/brume/test", body)), "a DSN to test is required");
  a = call("POST", "/api/brume/test", "{\"dsn\":\"gopher://nothing\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(errorOf(a).empty());
}

}  // namespace
}  // namespace vorn::server
