// The node executable end to end: modes, start-up notes, the data root's lock, the bootstrap
// administrator while running, shut-down on SIGTERM and the offline administrator reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth/auth.h"
#include "config/config.h"
#include "dbm/dbm.h"
#include "testing/fake_http.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using testing::NodeProcess;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testing::NodeBinary();
    ASSERT_FALSE(bin_.empty()) << "VORN_DB_SERVER is not set";
    root_ = dir_.File("data");
    conf_ = dir_.File("vorn-db.toml");
    writeConfig("");
  }

  // A configuration on the temporary root and a free loopback port, plus extra lines.
  void writeConfig(const std::string& extra) {
    pgPort_ = testing::FreePort();
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n{}\n[listen]\npg = \"127.0.0.1:{}\"\n",
                                           root_, extra, pgPort_));
  }

  std::unique_ptr<NodeProcess> startNode() {
    auto p = NodeProcess::Start(bin_, {"-config", conf_});
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_TRUE(p->WaitReady()) << p->Stderr();
    }
    return p;
  }

  testing::RunResult resetAdmin(const std::string& user, std::string_view input) {
    return testing::RunNode(bin_, {"-config", conf_, "-reset-admin", user}, input);
  }

  std::string bin_;
  testing::TempDir dir_{"vorn_e2e_node"};
  std::string root_, conf_;
  int pgPort_ = 0;
};

TEST_F(NodeTest, SampleConfigLoadsUnchanged) {
  auto r = testing::RunNode(bin_, {"-sample-config"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, config::SampleConfig());
  std::string path = dir_.File("sample.toml");
  testing::WriteBytes(path, r.Stdout);
  auto cfg = config::Load(path);
  ASSERT_OK(cfg);

  // Together with -reset-admin the sample still wins and nothing else happens.
  auto both = testing::RunNode(bin_, {"-config", conf_, "--sample-config", "-reset-admin=ops"});
  EXPECT_EQ(both.Status, 0);
  EXPECT_EQ(both.Stdout, config::SampleConfig());
  EXPECT_EQ(testing::FileSize(root_ + "/users.json"), -1);
}

TEST_F(NodeTest, CommandLineAndMissingConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inStderr;
  };
  const Case cases[] = {
      {{"-nosuchflag"}, 2, "flag provided but not defined: -nosuchflag"},
      {{"-config"}, 2, "Usage of"},
      {{"-h"}, 0, "path to the node config file (default \"vorn-db.toml\")"},
      {{"--help"}, 0, "-setup-listen string"},
      // A missing configuration runs the first-run wizard, which fails here to listen.
      {{"-config", dir_.File("none.toml"), "-setup-listen", "127.0.0.1"}, 1,
       "listen tcp 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testing::RunNode(bin_, c.args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_NE(r.Stderr.find(c.inStderr), std::string::npos) << r.Stderr;
  }
  // A configuration that exists but is broken fails in Load.
  std::string bad = dir_.File("bad.toml");
  testing::WriteBytes(bad, "nosuchkey = 1\n");
  auto r = testing::RunNode(bin_, {"-config", bad});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find("config: "), std::string::npos) << r.Stderr;
}

TEST_F(NodeTest, StartLockBootstrapAndShutdown) {
  auto node = startNode();
  ASSERT_NE(node, nullptr);
  std::string err = node->Stderr();
  size_t noAdmin = err.find(fmt::format(
      "vorn-db: no admin exists — create one with: vorn-db-server -config {} -reset-admin <user>",
      conf_));
  size_t listening = err.find(fmt::format("pg-wire listening: 127.0.0.1:{} (TLS: false)", pgPort_));
  ASSERT_NE(noAdmin, std::string::npos) << err;
  ASSERT_NE(listening, std::string::npos) << err;
  EXPECT_LT(noAdmin, listening);

  // The data root is held: LOCK names the node, node.log is private and has the start entry.
  EXPECT_EQ(testing::ReadBytes(root_ + "/LOCK"), std::to_string(node->Pid()));
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/node.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::ReadBytes(root_ + "/node.log").find("INFO  node started (root " + root_ + ")"),
            std::string::npos);

  // A second node on the same root fails with the holder's pid; the first keeps LOCK.
  auto second = testing::RunNode(bin_, {"-config", conf_});
  EXPECT_EQ(second.Status, 1);
  EXPECT_NE(second.Stderr.find(fmt::format(
                "dbm: data root \"{}\" is already in use by another process (pid {})", root_,
                node->Pid())),
            std::string::npos)
      << second.Stderr;
  EXPECT_EQ(testing::ReadBytes(root_ + "/LOCK"), std::to_string(node->Pid()));

  // The offline reset is refused while the node runs and touches no user.
  auto reset = resetAdmin("ops", "secret\n");
  EXPECT_EQ(reset.Status, 1);
  EXPECT_NE(reset.Stderr.find(fmt::format("the server is running — stop the node (pid {}) first, then retry",
                                          node->Pid())),
            std::string::npos)
      << reset.Stderr;
  EXPECT_EQ(testing::FileSize(root_ + "/users.json"), -1);

  // A bootstrap file dropped in while running is applied by the watcher.
  testing::WriteBytes(root_ + "/bootstrap-admin.json", R"({"user":"boot","password":"pw1"})");
  EXPECT_TRUE(node->WaitForStderr(
      "vorn-db: bootstrap-admin: admin \"boot\" applied from bootstrap-admin.json"))
      << node->Stderr();
  EXPECT_EQ(testing::FileSize(root_ + "/bootstrap-admin.json"), -1);
  {
    auto store = auth::LoadStore(root_ + "/users.json");
    ASSERT_OK(store);
    auto u = (*store)->VerifyPassword("boot", "pw1");
    ASSERT_OK(u);
    EXPECT_TRUE(u->Admin);
  }

  // Two signals in a row: the first starts shut-down, the second does not cut it short.
  node->Signal(SIGTERM);
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0) << node->Stderr();
  EXPECT_NE(node->Stderr().find("shutting down: draining console and flushing databases"),
            std::string::npos);

  // The root is free again, and a restart sees the administrator: no warning this time.
  auto again = startNode();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Stderr().find("no admin exists"), std::string::npos) << again->Stderr();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(NodeTest, BootstrapAppliedAtStart) {
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  testing::WriteBytes(root_ + "/bootstrap-admin.json", R"({"user":"first","password":"pw"})");
  auto node = startNode();
  ASSERT_NE(node, nullptr);
  std::string err = node->Stderr();
  EXPECT_NE(err.find("vorn-db: bootstrap-admin: admin \"first\" applied from bootstrap-admin.json"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("no admin exists"), std::string::npos) << err;
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0);
}

TEST_F(NodeTest, FatalStartupFailures) {
  // The PostgreSQL address is taken: the listen error ends start-up with status 1.
  auto node = startNode();
  ASSERT_NE(node, nullptr);
  std::string other = dir_.File("other.toml");
  testing::WriteBytes(other, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n",
                                         dir_.File("data2"), pgPort_));
  auto r = testing::RunNode(bin_, {"-config", other});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find(fmt::format("listen tcp 127.0.0.1:{}: ", pgPort_)), std::string::npos)
      << r.Stderr;
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0);

  // A TLS pair that cannot be read is fatal too.
  writeConfig(fmt::format("[tls]\ncert = \"{}\"\nkey = \"{}\"", dir_.File("no.crt"),
                          dir_.File("no.key")));
  auto tls = testing::RunNode(bin_, {"-config", conf_});
  EXPECT_EQ(tls.Status, 1) << tls.Stderr;
  EXPECT_EQ(tls.Stderr.find("pg-wire listening"), std::string::npos) << tls.Stderr;
}

TEST_F(NodeTest, LineProtocolDatabaseMustExist) {
  int ilp = testing::FreePort();
  pgPort_ = testing::FreePort();
  testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n"
                                         "ilp = \"127.0.0.1:{}\"\nilp_db = \"metrics\"\n",
                                         root_, pgPort_, ilp));
  auto r = testing::RunNode(bin_, {"-config", conf_});
  EXPECT_EQ(r.Status, 1);
  size_t listening = r.Stderr.find("pg-wire listening:");
  size_t noDB = r.Stderr.find("dbm: no such database");
  ASSERT_NE(noDB, std::string::npos) << r.Stderr;
  EXPECT_LT(listening, noDB) << r.Stderr;

  {
    auto mgr = dbm::NewManager(root_, engine::Options{});
    ASSERT_OK(mgr);
    ASSERT_OK((*mgr)->Create("metrics"));
    ASSERT_OK((*mgr)->Close());
  }
  auto node = startNode();
  ASSERT_NE(node, nullptr);
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0) << node->Stderr();
}

// The message events the fake endpoint received: (level, formatted message).
std::vector<std::pair<std::string, std::string>> reportedEvents(const testing::FakeHTTP& ep) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : ep.Requests()) {
    // An envelope: a header line, an item line, the event, each ended by a line feed.
    size_t l1 = r.Body.find('\n'), l2 = r.Body.find('\n', l1 + 1);
    if (l2 == std::string::npos) continue;
    auto ev = nlohmann::json::parse(r.Body.substr(l2 + 1), nullptr, false);
    if (ev.is_discarded()) continue;
    out.emplace_back(ev.value("level", ""), ev["message"].value("formatted", ""));
  }
  return out;
}

TEST_F(NodeTest, ErrorReporting) {
  const std::string started = "node started (root " + root_ + ")";
  {
    testing::FakeHTTP ep;
    writeConfig(fmt::format("[brume]\ndsn = \"http://pub@127.0.0.1:{}/7\"\nlevel = \"all\"", ep.Port()));
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; i++) {
      for (const auto& [level, msg] : reportedEvents(ep)) {
        if (msg == started) {
          EXPECT_EQ(level, "info");
          seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << node->Stderr();
    ASSERT_FALSE(ep.Requests().empty());
    EXPECT_EQ(ep.Requests()[0].Target, "/api/7/envelope/");
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
  }
  {
    // Without "all" only WARN and ERROR entries are reported: the INFO start entry is not,
    // not even by the flush at shut-down.
    testing::FakeHTTP ep;
    writeConfig(fmt::format("[brume]\ndsn = \"http://pub@127.0.0.1:{}/7\"\nlevel = \"warn\"", ep.Port()));
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
    for (const auto& [level, msg] : reportedEvents(ep)) EXPECT_NE(msg, started) << level;
  }
  {
    // An unusable DSN: a warning in the operations log, and the node runs on.
    writeConfig("[brume]\ndsn = \"not a dsn\"\nlevel = \"all\"");
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    std::string log = testing::ReadBytes(root_ + "/node.log");
    EXPECT_NE(log.find("WARN  brume reporting off: "), std::string::npos) << log;
    EXPECT_NE(log.find(started), std::string::npos) << log;
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
  }
}

// One GET over a fresh connection: the whole answer, headers included ("" when it fails).
std::string httpGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

TEST_F(NodeTest, ProfilingListener) {
  int port = testing::FreePort();
  auto node = NodeProcess::Start(bin_, {"-config", conf_},
                                 {}, {fmt::format("VORN_PPROF=127.0.0.1:{}", port)});
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Stderr();
  EXPECT_NE(node->Stderr().find(fmt::format("profiling listener on http://127.0.0.1:{}/debug/pprof/", port)),
            std::string::npos);
  std::string cmd = httpGet(port, "/debug/pprof/cmdline");
  EXPECT_NE(cmd.find("HTTP/1.1 200"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find(std::string("-config\0", 8) + conf_), std::string::npos) << cmd;
  EXPECT_NE(httpGet(port, "/debug/pprof/heap").find("<malloc"), std::string::npos);
  EXPECT_NE(httpGet(port, "/debug/pprof/threads").find("vorn-db-server"), std::string::npos);
  EXPECT_NE(httpGet(port, "/debug/pprof/nothing").find("HTTP/1.1 404"), std::string::npos);
  std::string prof = httpGet(port, "/debug/pprof/profile?seconds=1");
  if (prof.find("no CPU profiler") != std::string::npos) {
    EXPECT_NE(prof.find("HTTP/1.1 501"), std::string::npos) << prof;
  } else {
    EXPECT_NE(prof.find("HTTP/1.1 200"), std::string::npos) << prof.substr(0, 200);
    EXPECT_GT(prof.size() - prof.find("\r\n\r\n") - 4, 0u);
  }
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0);

  // It serves without authentication, so only on a loopback address; the node runs anyway.
  auto open = NodeProcess::Start(bin_, {"-sample-config"}, {}, {"VORN_PPROF=0.0.0.0:1"});
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Wait(), 0);
  EXPECT_NE(open->Stderr().find("profiling listener not started: 0.0.0.0:1 is not a loopback address"),
            std::string::npos)
      << open->Stderr();
}

TEST_F(NodeTest, ResetAdmin) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string inStderr;    // for failures
    std::string password;    // for successes
  };
  const Case cases[] = {
      {"piped", "s3cret\n", 0, "", "s3cret"},
      {"no final line feed", "other pw", 0, "", "other pw"},
      {"carriage return and spaces kept inside", "  a b \r\n", 0, "", "  a b "},
      {"only the first line", "first\nsecond\n", 0, "", "first"},
      {"end of input", "", 1, "reading password: ", ""},
      {"only a carriage return", "\r\n", 1, "empty password", ""},
      {"empty line", "\n", 1, "empty password", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resetAdmin("ops", c.input);
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    EXPECT_NE(r.Stderr.find("new password for \"ops\" (input is visible; pipe stdin to hide): "),
              std::string::npos)
        << r.Stderr;
    if (c.status != 0) {
      EXPECT_NE(r.Stderr.find(c.inStderr), std::string::npos) << r.Stderr;
      EXPECT_EQ(r.Stdout, "");
      continue;
    }
    EXPECT_EQ(r.Stdout, fmt::format("admin \"ops\" ready — SCRAM verifier written to {}/users.json\n",
                                    root_));
    auto store = auth::LoadStore(root_ + "/users.json");
    ASSERT_OK(store);
    auto u = (*store)->VerifyPassword("ops", c.password);
    ASSERT_OK(u);
    EXPECT_TRUE(u->Admin && u->CreateDB && u->DropDB);
  }
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same password again changes nothing in users.json and still confirms.
  auto before = resetAdmin("ops", "first\n");
  ASSERT_EQ(before.Status, 0);
  std::string bytes = testing::ReadBytes(root_ + "/users.json");
  auto same = resetAdmin("ops", "first\n");
  EXPECT_EQ(same.Status, 0);
  EXPECT_EQ(testing::ReadBytes(root_ + "/users.json"), bytes);

  // An existing database user cannot be turned into an administrator this way.
  {
    auto store = auth::LoadStore(root_ + "/users.json");
    ASSERT_OK(store);
    auth::User tmpl;
    tmpl.DB = "shop";
    ASSERT_OK((*store)->Create("alice", "pw", tmpl));
  }
  auto alice = resetAdmin("alice", "x\n");
  EXPECT_EQ(alice.Status, 1);
  EXPECT_NE(alice.Stderr.find("auth: admin name \"alice\" collides with an existing database user"),
            std::string::npos)
      << alice.Stderr;

  // An invalid name and a missing configuration are errors too.
  auto badName = resetAdmin("Bad Name", "x\n");
  EXPECT_EQ(badName.Status, 1);
  auto noConf = testing::RunNode(bin_, {"-config", dir_.File("none.toml"), "-reset-admin", "ops"},
                                 "x\n");
  EXPECT_EQ(noConf.Status, 1);
  EXPECT_NE(noConf.Stderr.find("config: "), std::string::npos) << noConf.Stderr;
}

}  // namespace
}  // namespace vorn
