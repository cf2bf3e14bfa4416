// The console's settings end to end: a listener change moves the running node to its new
// addresses through a re-exec (psql and the console answer there, writes made just before
// are kept, nothing of the old process is left open), changes the restarted node could not
// use are refused with the file untouched, and error reporting is set and tested against a
// fake ingest.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "testing/fake_http.h"
#include "testing/http/http.h"

namespace vorn::e2e {
namespace {

using testing::HTTPAnswer;
using testing::HTTPCall;

class SettingsTest : public NodeTest {
 public:
  SettingsTest() : NodeTest("vorn-e2e-settings") {}
  void SetUp() override {
    NodeTest::SetUp();
    ASSERT_NE(PrepareRoot(root_, "d1"), nullptr);
    httpPort_ = testing::FreePort();
    startNode(fmt::format("http = \"127.0.0.1:{}\"   # the console\n", httpPort_));
    // Ready means the PostgreSQL listener is up; the console may follow a moment later.
    ASSERT_TRUE(waitConsole(httpPort_)) << node_->Stderr();
    HTTPAnswer login = HTTPCall(httpPort_, "POST", "/api/login", "{\"username\":\"admin\",\"password\":\"adminpw\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    auth_ = {{"Authorization", "Bearer " + nlohmann::json::parse(login.body)["token"].get<std::string>()}};
  }
  HTTPAnswer console(std::string_view method, std::string_view path, std::string_view body = "") {
    return HTTPCall(httpPort_, method, path, body, auth_);
  }
  // Waits for the console at port to answer its version (the restarted node is up).
  bool waitConsole(int port) {
    for (int i = 0; i < 6000; i++) {
      if (HTTPCall(port, "GET", "/api/version").status == 200) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Waits until the node's standard error holds text n times.
  bool waitStderr(std::string_view text, int n) {
    for (int i = 0; i < 6000; i++) {
      if (testing::CountOf(node_->Stderr(), text) >= n) return true;
      ::usleep(10000);
    }
    return false;
  }
  // The targets of the node's open descriptors.
  std::vector<std::string> openFiles() const {
    std::vector<std::string> out;
    std::string dir = fmt::format("/proc/{}/fd", node_->Pid());
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[4096];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
      if (n > 0) out.emplace_back(buf, size_t(n));
    }
    ::closedir(d);
    return out;
  }

  int httpPort_ = 0;
  testing::Headers auth_;
};

TEST_F(SettingsTest, ListenerChangeMovesTheNodeToItsNewAddresses) {
  psqlOut({"ALTER DATABASE SET DURABILITY RELAXED", "CREATE TABLE t (v float64)",
           "INSERT INTO t (entity, ts, v) VALUES ('a', 1, 1), ('a', 2, 2), ('b', 1, 3)"});
  const std::string before = testing::ReadBytes(conf_);

  // Changes the restarted node could not use are refused, and nothing is written.
  testing::FakeHTTP busy;  // holds a port
  struct Case {
    std::string body, error;
  };
  const Case refusals[] = {
      {fmt::format("{{\"pg\":\"127.0.0.1:{}\",\"ilp\":\"127.0.0.1:{}\",\"ilp_db\":\"nosuch\",\"http\":\"127.0.0.1:{}\"}}",
                   pgPort_, testing::FreePort(), httpPort_),
       "ilp_db \"nosuch\" does not exist — create it first"},
      {fmt::format("{{\"pg\":\"127.0.0.1:{}\",\"http\":\"127.0.0.1:{}\"}}", busy.Port(), httpPort_),
       fmt::format("pg: listen tcp 127.0.0.1:{}: Address already in use", busy.Port())},
      {"{\"pg\":\"\"}", "pg-wire cannot be turned off — it is the node"},
      {"{\"pg\":\"localhost:1\"}", "pg: \"localhost:1\" is not a bindable address — use an IP or leave the host empty"},
  };
  for (const Case& c : refusals) {
    HTTPAnswer a = console("PUT", "/api/listeners", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false).value("error", ""), c.error) << a.body;
  }
  EXPECT_EQ(testing::ReadBytes(conf_), before);

  const pid_t pid = node_->Pid();
  const int oldPG = pgPort_, newPG = testing::FreePort(), newHTTP = testing::FreePort();
  HTTPAnswer a = console("PUT", "/api/listeners",
                         fmt::format("{{\"pg\":\"127.0.0.1:{}\",\"ilp\":\"\",\"ilp_db\":\"\",\"http\":\"127.0.0.1:{}\"}}",
                                     newPG, newHTTP));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true,\"restarting\":true}\n");
  EXPECT_NE(testing::ReadBytes(conf_).find(fmt::format("http = \"127.0.0.1:{}\"  # the console", newHTTP)),
            std::string::npos)
      << testing::ReadBytes(conf_);

  ASSERT_TRUE(waitConsole(newHTTP)) << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr(fmt::format("pg-wire listening: 127.0.0.1:{}", newPG))) << node_->Stderr();
  EXPECT_EQ(node_->Pid(), pid);
  EXPECT_TRUE(node_->Running());
  EXPECT_NE(node_->Stderr().find("restarting: draining connections and flushing databases"), std::string::npos);
  EXPECT_TRUE(waitLog("listeners changed by admin — restarting into the new bind set"));

  pgPort_ = newPG;
  EXPECT_EQ(psqlOut({"SELECT count(*) FROM t"}), "3\n");
  pgPort_ = oldPG;
  EXPECT_NE(psql({"SELECT count(*) FROM t"}).Status, 0);
  EXPECT_EQ(HTTPCall(httpPort_, "GET", "/api/version").status, 0);
  pgPort_ = newPG;

  // What the new image holds: its standard streams, LOCK, node.log and one socket per
  // listener (pg-wire and the console); nothing of the old process.
  int sockets = 0, locks = 0;
  for (const std::string& f : openFiles()) {
    sockets += f.starts_with("socket:");
    locks += f == root_ + "/LOCK";
  }
  EXPECT_EQ(sockets, 2);
  EXPECT_EQ(locks, 1);
}

TEST_F(SettingsTest, ErrorReportingIsSetAndTested) {
  testing::FakeHTTP ingest;
  std::string dsn = fmt::format("http://thekey@127.0.0.1:{}/7", ingest.Port());
  HTTPAnswer t = console("POST", "/api/brume/test", nlohmann::json{{"dsn", dsn}}.dump());
  EXPECT_EQ(t.status, 200) << t.body;
  ASSERT_GE(ingest.Requests().size(), 1u);
  EXPECT_NE(ingest.Requests()[0].Body.find("Test event from the vorn-db console (by admin)"), std::string::npos);
  ingest.Hold();
  t = console("POST", "/api/brume/test", nlohmann::json{{"dsn", dsn}}.dump());
  EXPECT_EQ(t.status, 502) << t.body;
  ingest.Release();

  EXPECT_EQ(console("PUT", "/api/brume", "{\"dsn\":\"http://127.0.0.1:1/7\"}").status, 400);
  HTTPAnswer a = console("PUT", "/api/brume", nlohmann::json{{"dsn", dsn}, {"level", "warn"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(testing::ReadBytes(conf_).find("\n[brume]\ndsn = \"" + dsn + "\"\nlevel = \"warn\"\nmetrics = false\n"),
            std::string::npos);
  // The restarted node reports to it and shows the DSN without its key.
  ASSERT_TRUE(waitStderr("admin console listening", 2)) << node_->Stderr();
  ASSERT_TRUE(waitConsole(httpPort_));
  HTTPAnswer login = HTTPCall(httpPort_, "POST", "/api/login", "{\"username\":\"admin\",\"password\":\"adminpw\"}");
  ASSERT_EQ(login.status, 200);
  auth_ = {{"Authorization", "Bearer " + nlohmann::json::parse(login.body)["token"].get<std::string>()}};
  EXPECT_EQ(console("GET", "/api/brume").body,
            fmt::format("{{\"dsn\":\"http://127.0.0.1:{}/7\",\"level\":\"warn\",\"metrics\":false}}\n", ingest.Port()));
}

}  // namespace
}  // namespace vorn::e2e
