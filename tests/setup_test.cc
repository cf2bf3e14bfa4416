// The first-run wizard end to end: the executable started without a configuration serves
// the wizard on loopback with its key, a finish over HTTP writes the file and the
// administrator, and the same process comes back as a node that psql reaches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "testing/http/http.h"

namespace vorn::e2e {
namespace {

using testing::HTTPCall;

// Runs the executable without a configuration file and drives its setup server over HTTP until the
// process becomes a node, or until the finish is refused. The fixture reserves the ports and paths
// but starts nothing, so a test calls startWizard() first and then sends setupCall() requests to
// the setup port. finishBody() supplies the answers that name the same root, pg port and console
// port the later checks use. After a successful finish the setup port is dead, and checks go to
// the console port or through psql.
class WizardTest : public NodeTest {
 public:
  WizardTest() : NodeTest("vorn-e2e-setup") {}
  void SetUp() override {
    NodeTest::SetUp();
    // Setup and console get separate ports, so a test can tell which of the two servers answered.
    setupPort_ = testing::FreePort();
    httpPort_ = testing::FreePort();
    // Replaces the path set by the base fixture; the key file is looked for in the same etc
    // directory.
    conf_ = dir_.File("etc/vorn-db.toml");
  }

  // Starts the executable with no configuration; returns the key it printed.
  std::string startWizard() {
    node_ = testing::NodeProcess::Start(
        bin_, {"-config", conf_, "-setup-listen", fmt::format("127.0.0.1:{}", setupPort_)});
    EXPECT_NE(node_, nullptr);
    // The standard error text is copied only after this wait, so the URL searched for below has
    // already been printed.
    EXPECT_TRUE(node_->WaitForStderr("(from loopback the key is not required")) << node_->Stderr();
    std::string err = node_->Stderr();
    std::string marker = fmt::format("first-run setup at http://127.0.0.1:{}/?key=", setupPort_);
    size_t at = err.find(marker);
    EXPECT_NE(at, std::string::npos) << err;
    // The key is the 12 characters right after "?key="; a missing marker yields an empty string,
    // which the size check in the first test rejects.
    return at == std::string::npos ? "" : err.substr(at + marker.size(), 12);
  }
  // Builds a new object on each call, so a test can spoil one field without affecting later
  // requests.
  nlohmann::json finishBody() const {
    return {{"root", root_}, {"pg", fmt::format("127.0.0.1:{}", pgPort_)},
            {"http", fmt::format("127.0.0.1:{}", httpPort_)}, {"admin_user", "boss"},
            {"admin_password", "wizard-pw-1"}};
  }
  testing::HTTPAnswer setupCall(std::string_view method, std::string_view path, std::string_view body = "",
                                const testing::Headers& h = {}) {
    return HTTPCall(setupPort_, method, path, body, h);
  }
  std::string tokenFile() const { return dir_.File("etc/setup-token"); }

  int setupPort_ = 0, httpPort_ = 0;
};

TEST_F(WizardTest, FinishTurnsTheProcessIntoTheNode) {
  std::string key = startWizard();
  ASSERT_EQ(key.size(), 12u);
  EXPECT_EQ(testing::ReadBytes(tokenFile()), key + "\n");
  EXPECT_NE(node_->Stderr().find(fmt::format("vorn-db: setup key {} (also in {})", key, tokenFile())),
            std::string::npos);

  EXPECT_EQ(setupCall("GET", "/api/setup/version").body, "{\"version\":\"0.3.18\"}\n");
  testing::HTTPAnswer status = setupCall("GET", "/api/setup/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"mode\":\"setup\""), std::string::npos);
  // Through a proxy the key is needed even from loopback.
  testing::Headers proxied = {{"X-Forwarded-For", "203.0.113.7"}};
  EXPECT_EQ(setupCall("GET", "/api/setup/status", "", proxied).status, 403);
  // Added to the same headers, so the key is the only difference between the 403 and the 200.
  proxied.push_back({"X-Setup-Key", key});
  EXPECT_EQ(setupCall("GET", "/api/setup/status", "", proxied).status, 200);
  testing::HTTPAnswer page = setupCall("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("first-run setup"), std::string::npos);

  // Refused finishes write nothing and leave the key.
  nlohmann::json half = finishBody();
  // A certificate without its key is half a TLS setup.
  half["tls_cert"] = dir_.File("cert.pem");
  testing::HTTPAnswer refused = setupCall("POST", "/api/setup/finish", half.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("TLS requires both tls.cert and tls.key"), std::string::npos) << refused.body;
  nlohmann::json port = finishBody();
  // Above 65535, the highest TCP port.
  port["pg"] = "127.0.0.1:99999";
  EXPECT_EQ(setupCall("POST", "/api/setup/finish", port.dump()).status, 400);
  EXPECT_FALSE(std::filesystem::exists(conf_));
  EXPECT_TRUE(std::filesystem::exists(tokenFile()));

  // Taken before the finish, to compare with the pid once the node is up.
  pid_t pid = node_->Pid();
  testing::HTTPAnswer done = setupCall("POST", "/api/setup/finish", finishBody().dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, fmt::format("{{\"console\":\"127.0.0.1:{}\",\"ok\":true}}\n", httpPort_));
  ASSERT_TRUE(node_->WaitReady()) << node_->Stderr();
  // The console is waited for separately, because readiness covers only the PostgreSQL listener.
  ASSERT_TRUE(node_->WaitForStderr("admin console listening")) << node_->Stderr();
  EXPECT_EQ(node_->Pid(), pid);  // the same process, a new image
  EXPECT_TRUE(node_->Running());

  struct stat st{};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  // The plain password must not show up in the configuration, the user store or the output.
  EXPECT_EQ(testing::ReadBytes(conf_).find("wizard-pw-1"), std::string::npos);
  EXPECT_EQ(testing::ReadBytes(root_ + "/users.json").find("wizard-pw-1"), std::string::npos);
  EXPECT_EQ(node_->Stderr().find("wizard-pw-1"), std::string::npos);

  auto users = psqlAs("boss", "wizard-pw-1", "", {"SHOW USERS"});
  EXPECT_EQ(users.Status, 0) << users.Stderr;
  EXPECT_TRUE(users.Stdout.starts_with("boss|")) << users.Stdout;
  EXPECT_EQ(HTTPCall(httpPort_, "GET", "/api/version").body, "{\"version\":\"0.3.18\"}\n");
  testing::HTTPAnswer gone = HTTPCall(httpPort_, "GET", "/api/setup/status");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "{\"error\":\"setup is complete; the installer is disabled\"}");
  // The wizard's listener went with the old image.
  EXPECT_EQ(setupCall("GET", "/api/setup/version").status, 0);
}

TEST_F(WizardTest, KeyIsKeptAcrossStartsUntilFinish) {
  std::string first = startWizard();
  node_->Signal(SIGTERM);
  node_->Wait();
  std::string second = startWizard();
  EXPECT_EQ(second, first);
  // The second start still prints the URL with the key, but not the line that announces a key.
  EXPECT_EQ(node_->Stderr().find("vorn-db: setup key"), std::string::npos) << node_->Stderr();
  node_->Signal(SIGTERM);
  node_->Wait();
  node_.reset();
}

TEST_F(WizardTest, FinishRefusesADataRootANodeRuns) {
  // A node already runs on the root the wizard is told to use.
  std::string running = dir_.File("running.toml");
  // This node has its own pg port and no console, so the shared root is the only thing that
  // clashes with the wizard's answers.
  testing::WriteBytes(running, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root_,
                                           testing::FreePort()));
  // Held in a local because startWizard() assigns node_.
  auto other = testing::NodeProcess::Start(bin_, {"-config", running});
  ASSERT_TRUE(other->WaitReady()) << other->Stderr();

  // The returned key is not needed: the calls come straight from loopback.
  startWizard();
  testing::HTTPAnswer a = setupCall("POST", "/api/setup/finish", finishBody().dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find(fmt::format("is already in use by another process (pid {})", other->Pid())),
            std::string::npos)
      << a.body;
  EXPECT_FALSE(std::filesystem::exists(conf_));
  other->Signal(SIGTERM);
  EXPECT_EQ(other->Wait(), 0);
  // Read after the other node has exited; the refused finish must not have added its administrator
  // to that node's users.
  auto users = auth::LoadStore(root_ + "/users.json");
  ASSERT_OK(users);
  EXPECT_FALSE((*users)->User("boss").has_value());
  // The refused wizard is still serving, so it has to be stopped here.
  node_->Signal(SIGTERM);
  node_->Wait();
  node_.reset();
}

}  // namespace
}  // namespace vorn::e2e
