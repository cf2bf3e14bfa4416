// The wizard in-process: the setup key (its form, file, normalisation and who needs it), the
// data-directory test, the finish with what it writes and refuses, and the web application.
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "config/config.h"
#include "fsutil/fsutil.h"
#include "testing/http/http.h"
#include "testing/testing.h"

namespace vorn::setup {
namespace {

using testing::HTTPAnswer;
using testing::HTTPRequest;

// Already in the form genToken makes: groups of 3, 3 and 4 with no I, L or O, so normalizing it
// only drops the hyphens and gives 7QXM2K4HDA.
constexpr std::string_view kKey = "7QX-M2K-4HDA";

// The permission bits alone, without the file type. A failed stat is reported as a test failure
// and yields 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives each test its own directory, server and handler, and sends requests straight into the
// handler without a socket. Some tests change srv_ (LockRoot, UI) after SetUp has built the
// handler and expect the next request to see it, so the handler has to read those fields when a
// request arrives, not when it is built.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.ConfigPath = tmp_.File("etc/vorn-db.toml");
    srv_.Listen = "127.0.0.1:8086";
    srv_.Version = "0.3.18";
    srv_.Token = std::string(kKey);
    srv_.UI = &WebUI();
    // Tests place setup-token beside the configuration file before any finish has run, so the
    // directory must exist from the start.
    ASSERT_OK(fsutil::MkdirAll(tmp_.File("etc")));
    handler_ = srv_.Handler();
  }
  // The default peer is loopback and carries no forwarding header, so these calls pass without a
  // key. Tests of the key rules give their own remote address and headers.
  HTTPAnswer call(std::string method, std::string path, std::string body = "", testing::Headers h = {},
                  std::string remote = "127.0.0.1:40000") {
    server::httpRequest r = HTTPRequest(std::move(method), std::move(path), std::move(body), std::move(h));
    r.RemoteAddr = std::move(remote);
    return testing::ServeHandler(handler_, std::move(r));
  }
  HTTPAnswer finish(const nlohmann::json& body) { return call("POST", "/api/setup/finish", body.dump()); }
  // A complete request without TLS that a finish accepts. Refusal tests change one field of it, so
  // that an error can be traced to that field. The data directory does not exist yet at this
  // point.
  nlohmann::json goodFinish() {
    return {{"root", tmp_.File("data")}, {"pg", "127.0.0.1:15432"}, {"http", "127.0.0.1:18080"},
            {"admin_user", "ops"}, {"admin_password", "s3cret-pw"}};
  }
  bool configWritten() const { return fsutil::PathExists(srv_.ConfigPath); }

  // Declared first and therefore destroyed last: the directory outlives the server and the handler
  // that use paths in it.
  testing::TempDir tmp_{"vorn-setup-test"};
  Server srv_;
  server::httpHandler handler_;
};

TEST(SetupKey, NewKeysHaveTheirFormAndDiffer) {
  ASSERT_OK_AND_ASSIGN(std::string a, genToken());
  ASSERT_OK_AND_ASSIGN(std::string b, genToken());
  for (const std::string& k : {a, b}) {
    ASSERT_EQ(k.size(), 12u) << k;  // 10 symbols and two hyphens
    EXPECT_EQ(k[3], '-');
    EXPECT_EQ(k[7], '-');
    for (size_t i = 0; i < k.size(); i++) {
      // The hyphens follow the groups of 3 and 3: symbols sit at 0-2, 4-6 and 8-11.
      if (i == 3 || i == 7) continue;
      // The alphabet has no I, L or O, the letters normalizeKey turns into digits, so a generated
      // key keeps its symbols when it is normalized.
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(k[i]), std::string_view::npos) << k;
    }
  }
  EXPECT_NE(a, b);  // 50 random bits each
}

TEST(SetupKey, TypedFormsMatchAndBrokenOnesDoNot) {
  Server s;
  // Differs from kKey in its ninth symbol, a 0 instead of D, so that a typed letter O has a zero
  // to be matched with.
  s.Token = "7QX-M2K-4H0A";
  struct Case {
    std::string_view typed;
    bool ok;
  };
  // Both sides are compared in normalized form: "7qx.m2k.4hoa" loses its dots, is upper-cased and
  // has its O read as 0, which gives 7QXM2K4H0A. A key that is one symbol short or long must fail,
  // so a prefix is not enough. "-- --" normalizes to nothing and must not match a key that is set.
  const Case cases[] = {
      {"7QX-M2K-4H0A", true},   {"7qx-m2k-4h0a", true},  {"7QXM2K4H0A", true},
      {" 7QX M2K\t4H0A ", true}, {"7QX-M2K-4HOA", true},  {"7qx.m2k.4hoa", true},
      {"", false},              {"7QX-M2K-4H0", false},  {"7QX-M2K-4H0AA", false},
      {"7QX-M2K-4H0B", false},  {"-- --", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.matches(c.typed), c.ok) << c.typed;
  Server ones;
  ones.Token = "111-111-1111";
  EXPECT_TRUE(ones.matches("iii-LLL-1il1"));
  Server open;
  // A default Server has an empty Token, which means no key is required, so even empty input
  // matches.
  EXPECT_TRUE(open.matches(""));
  EXPECT_EQ(normalizeKey("a-b c\td_é!"), "ABCD");
}

TEST_F(WizardTest, KeyFileIsMadeOnceAndReused) {
  srv_.ConfigPath = tmp_.File("new/dir/vorn-db.toml");
  // Drops the key SetUp assigned, so that the value checked below can only come from EnsureToken.
  srv_.Token.clear();
  ASSERT_OK_AND_ASSIGN(auto first, srv_.EnsureToken());
  EXPECT_TRUE(first.second);
  EXPECT_EQ(srv_.Token, first.first);
  // The file ends in a newline that is not part of the key. The second load below must strip it,
  // or the two keys would differ.
  EXPECT_EQ(testing::ReadBytes(srv_.tokenPath()), first.first + "\n");
  EXPECT_EQ(modeOf(srv_.tokenPath()), 0600u);
  // Neither new nor new/dir existed before: EnsureToken creates the missing parents, and the
  // directory holding the key is closed to users outside its owner and group.
  EXPECT_EQ(modeOf(tmp_.File("new/dir")), 0750u);
  // A second server with the same configuration path acts like a restart: it has to read the
  // stored key and report it as not new, so a key already handed out stays valid.
  Server again;
  again.ConfigPath = srv_.ConfigPath;
  ASSERT_OK_AND_ASSIGN(auto second, again.EnsureToken());
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first, first.first);
}

TEST_F(WizardTest, WhoNeedsTheKey) {
  struct Case {
    std::string remote, path;
    testing::Headers headers;
    bool ok;
  };
  const std::string key(kKey);
  const Case cases[] = {
      {"127.0.0.1:4000", "/api/setup/status", {}, true},
      {"127.8.9.1:4000", "/api/setup/status", {}, true},
      {"[::1]:4000", "/api/setup/status", {}, true},
      {"[::ffff:127.0.0.1]:4000", "/api/setup/status", {}, true},
      {"127.0.0.1:4000", "/api/setup/status", {{"X-Forwarded-For", "10.0.0.9"}}, false},
      {"127.0.0.1:4000", "/api/setup/status", {{"X-Forwarded-For", "10.0.0.9"}, {"X-Setup-Key", key}}, true},
      {"10.1.2.3:4000", "/api/setup/status", {}, false},
      {"10.1.2.3:4000", "/api/setup/status", {{"X-Setup-Key", "7qx m2k 4hda"}}, true},
      {"10.1.2.3:4000", "/api/setup/status?key=7QXM2K4HDA", {}, true},
      {"10.1.2.3:4000", "/api/setup/status?key=WRONG", {{"X-Setup-Key", key}}, false},
      {"10.1.2.3:4000", "/api/setup/status?key=", {{"X-Setup-Key", key}}, true},
      {"10.1.2.3:4000", "/api/setup/status", {{"X-Setup-Key", "7QX-M2K-4HD"}}, false},
      {"[2001:db8::1]:4000", "/api/setup/status", {}, false},
  };
  for (const Case& c : cases) {
    HTTPAnswer a = call("GET", c.path, "", c.headers, c.remote);
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.remote << " " << c.path;
      // The answer is compared byte for byte, so the order of the members and the closing newline
      // count. The refusal below has no newline.
      EXPECT_EQ(a.body, "{\"config_path\":" + Quote(srv_.ConfigPath) +
                            ",\"listen\":\"127.0.0.1:8086\",\"mode\":\"setup\"}\n");
    } else {
      EXPECT_EQ(a.status, 403) << c.remote << " " << c.path;
      EXPECT_EQ(a.body, "{\"error\":\"setup key required\"}");
      EXPECT_TRUE(a.has("Content-Type: application/json"));
    }
  }
}

TEST_F(WizardTest, KeyRoutesRefuseBeforeReadingTheBody) {
  // The body would be accepted from loopback, so the 403 comes from the missing key alone. Neither
  // the configuration file nor the data directory may appear.
  HTTPAnswer a = call("POST", "/api/setup/finish", goodFinish().dump(), {}, "10.0.0.1:1");
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(configWritten());
  EXPECT_FALSE(fsutil::PathExists(tmp_.File("data")));
  // Parsing this body first would give 400. The 403 shows that the key is checked before the body
  // is looked at.
  a = call("POST", "/api/setup/test-root", "not json", {}, "10.0.0.1:1");
  EXPECT_EQ(a.status, 403);
  // The version route answers a remote peer without a key.
  HTTPAnswer v = call("GET", "/api/setup/version", "", {}, "10.0.0.1:1");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"version\":\"0.3.18\"}\n");
}

TEST_F(WizardTest, TestRootReportsEmptinessAndRemovesItsProbe) {
  // Three levels are missing, and the request wraps the path in blanks and a newline. The
  // directory must appear under the trimmed name, and it stays after the test.
  std::string fresh = tmp_.File("fresh/a/b");
  HTTPAnswer a = call("POST", "/api/setup/test-root", nlohmann::json{{"root", "  " + fresh + "\n"}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"empty\":true,\"ok\":true}\n");
  EXPECT_EQ(modeOf(fresh), 0755u);

  // A directory with content is not refused, only reported as not empty, since a finish may also
  // run on an existing root.
  ASSERT_OK(fsutil::MkdirAll(tmp_.File("used")));
  testing::WriteBytes(tmp_.File("used/users.json"), "{}");
  a = call("POST", "/api/setup/test-root", nlohmann::json{{"root", tmp_.File("used")}}.dump());
  EXPECT_EQ(a.body, "{\"empty\":false,\"ok\":true}\n");
  EXPECT_FALSE(fsutil::PathExists(tmp_.File("used/.vorn-write-probe")));

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  testing::WriteBytes(tmp_.File("plain"), "x");
  // A root of blanks counts as a missing one. A wrong type, a non-object, cut-off JSON and an
  // oversized body all give the same "bad request". For plain/sub the parent is a regular file, so
  // the directory cannot be created.
  const Case bad[] = {
      {"{\"root\":\"  \"}", 400, "a data directory is required"},
      {"{}", 400, "a data directory is required"},
      {"{\"root\":5}", 400, "bad request"},
      {"[1]", 400, "bad request"},
      {"{\"root\":", 400, "bad request"},
      {"{\"root\":\"" + std::string(17000, 'a') + "\"}", 400, "bad request"},
      {nlohmann::json{{"root", tmp_.File("plain/sub")}}.dump(), 400,
       "cannot create " + tmp_.File("plain/sub") + ": "},
      // Control characters in a reason still make a JSON answer the page can read.
      {nlohmann::json{{"root", tmp_.File("plain/\a\x01")}}.dump(), 400,
       "cannot create " + tmp_.File("plain/\a\x01") + ": "},
  };
  for (const Case& c : bad) {
    HTTPAnswer b = call("POST", "/api/setup/test-root", c.body);
    EXPECT_EQ(b.status, c.status) << c.body.substr(0, 40);
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // the assertion below fails with the body shown instead of the test throwing.
    auto doc = nlohmann::json::parse(b.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << b.body;
    // Only the start is compared, because a "cannot create" message goes on with the reason for
    // the failure.
    EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.error)) << b.body;
    EXPECT_FALSE(b.body.ends_with("\n"));
  }
}

TEST_F(WizardTest, FinishWritesTheFileTheAdministratorAndDropsTheKey) {
  // SetUp sets Token directly without writing a file, so one is placed here to let the test see
  // the finish remove it.
  testing::WriteBytes(srv_.tokenPath(), std::string(kKey) + "\n");
  nlohmann::json body = goodFinish();
  // Quotes and backslashes must be escaped in the written TOML strings. The file text below shows
  // the escaped form, and config::Load must give back exactly these values.
  body["tls_cert"] = "/etc/certs/\"node\".pem";
  body["tls_key"] = "C:\\keys\\node.key";
  HTTPAnswer a = finish(body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"console\":\"127.0.0.1:18080\",\"ok\":true}\n");
  // A timeout of zero does not wait: the finish must already be recorded when the call returns.
  EXPECT_TRUE(srv_.WaitFinished(std::chrono::milliseconds(0)));
  EXPECT_FALSE(fsutil::PathExists(srv_.tokenPath()));
  EXPECT_EQ(modeOf(srv_.ConfigPath), 0600u);
  std::string text = testing::ReadBytes(srv_.ConfigPath);
  EXPECT_EQ(text,
            "# Written by the vorn-db first-run wizard. No credentials live here:\n"
            "# the admin is in the user store (SCRAM-hashed); reset a forgotten\n"
            "# password with: vorn-db-server -config <this file> -reset-admin <user>\n"
            "\n"
            "root = \"" + tmp_.File("data") + "\"\n"
            "\n"
            "[listen]\n"
            "pg   = \"127.0.0.1:15432\"\n"
            "http = \"127.0.0.1:18080\"\n"
            "\n"
            "[tls]\n"
            "cert = \"/etc/certs/\\\"node\\\".pem\"\n"
            "key  = \"C:\\\\keys\\\\node.key\"\n");
  // The written file must also be readable by the loader the node itself uses, not just match the
  // expected text.
  ASSERT_OK_AND_ASSIGN(config::Config cfg, config::Load(srv_.ConfigPath));
  EXPECT_EQ(cfg.TLS.Cert, "/etc/certs/\"node\".pem");
  EXPECT_EQ(cfg.TLS.Key, "C:\\keys\\node.key");
  EXPECT_EQ(cfg.Listen.PG, "127.0.0.1:15432");

  // The administrator goes into users.json under the root and must be able to log in. The plain
  // password may appear neither there nor in the configuration file.
  ASSERT_OK_AND_ASSIGN(auto users, auth::LoadStore(tmp_.File("data/users.json")));
  ASSERT_OK_AND_ASSIGN(auth::User u, users->VerifyPassword("ops", "s3cret-pw"));
  EXPECT_TRUE(u.Admin);
  EXPECT_EQ(testing::ReadBytes(tmp_.File("data/users.json")).find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
}

TEST_F(WizardTest, FinishFillsTheListenersItWasNotGiven) {
  nlohmann::json body = goodFinish();
  // An absent field and an empty one are treated alike. The missing pg becomes ":5432", and the
  // empty http becomes the wizard's own Listen address, so the console answers where the wizard
  // did.
  body.erase("pg");
  body["http"] = "";
  HTTPAnswer a = finish(body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"console\":\"127.0.0.1:8086\",\"ok\":true}\n");
  ASSERT_OK_AND_ASSIGN(config::Config cfg, config::Load(srv_.ConfigPath));
  EXPECT_EQ(cfg.Listen.PG, ":5432");
  EXPECT_EQ(cfg.Listen.HTTP, "127.0.0.1:8086");
  EXPECT_EQ(cfg.TLS.Cert, "");
}

TEST_F(WizardTest, FinishRefusesWhatTheNodeWouldRefuseAndWritesNothing) {
  testing::WriteBytes(srv_.tokenPath(), std::string(kKey) + "\n");
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {"root", "", "data root, admin user and password are required"},
      {"admin_user", "", "data root, admin user and password are required"},
      {"admin_password", "", "data root, admin user and password are required"},
      {"tls_cert", "/c.pem",
       "config: TLS requires both tls.cert and tls.key; tls.require cannot be enabled without them"},
      {"tls_key", "/k.pem",
       "config: TLS requires both tls.cert and tls.key; tls.require cannot be enabled without them"},
      {"pg", "localhost:5432", "pg: \"localhost:5432\" is not a bindable address — use an IP or leave the host empty"},
      {"pg", "5432", "pg: \"5432\" is not host:port"},
      {"http", "127.0.0.1:70000", "http: \"127.0.0.1:70000\" has no port from 1 to 65535"},
      {"http", "127.0.0.1:", "http: \"127.0.0.1:\" has no port"},
      {"admin_user", "Bad Name!", ""},
      {"admin_password", 7, "bad request"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that an earlier bad value cannot cause a later refusal.
    nlohmann::json body = goodFinish();
    body[c.key] = c.value;
    HTTPAnswer a = finish(body);
    EXPECT_EQ(a.status, 400) << c.key << " " << a.body;
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(doc["error"], c.error) << c.key;
    } else {
      EXPECT_FALSE(doc["error"].get<std::string>().empty());
    }
    // A refusal must leave the wizard usable: no configuration file, the key file still in place
    // and no finish recorded. The server is shared by the cases, so a finish that slipped through
    // would also show in the ones after it.
    EXPECT_FALSE(configWritten()) << c.key;
    EXPECT_TRUE(fsutil::PathExists(srv_.tokenPath())) << c.key;
    EXPECT_FALSE(srv_.WaitFinished(std::chrono::milliseconds(0)));
  }
  // This body also lacks the administrator's name and password. The answer is "bad request" and
  // not the message about required fields, so the size is judged first.
  EXPECT_EQ(finish(nlohmann::json{{"root", std::string(17000, 'r')}}).body, "{\"error\":\"bad request\"}");
}

TEST_F(WizardTest, FinishHoldsTheRootsLockAndRefusesARootInUse) {
  std::vector<std::string> locked;
  srv_.LockRoot = [&](const std::string& root) -> Result<std::shared_ptr<void>> {
    locked.push_back(root);
    // The message itself contains a quoted path, so the expected JSON below quotes it a second
    // time.
    return std::unexpected(Errorf("dbm: data root {} is already in use by another process (pid 42)", Quote(root)));
  };
  HTTPAnswer a = finish(goodFinish());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":" + Quote("dbm: data root " + Quote(tmp_.File("data")) +
                                          " is already in use by another process (pid 42)") + "}");
  // The lock is asked for exactly once, with the root from the request.
  EXPECT_EQ(locked, std::vector<std::string>{tmp_.File("data")});
  EXPECT_FALSE(configWritten());
  // The refused lock must stop the finish before the user store is written, since another process
  // may be using that root.
  EXPECT_FALSE(fsutil::PathExists(tmp_.File("data/users.json")));

  bool held = false;
  srv_.LockRoot = [&](const std::string&) -> Result<std::shared_ptr<void>> {
    held = true;
    // A shared_ptr made from a null pointer with a deleter still runs the deleter when its last
    // owner goes, but tests as false. Whether the lock was granted must therefore be read from the
    // Result, not from the pointer.
    return std::shared_ptr<void>(nullptr, [&](void*) { held = false; });
  };
  a = finish(goodFinish());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(held);  // released before the answer goes out and the process is replaced
}

TEST_F(WizardTest, FinishOnAnExistingRootKeepsItsUsers) {
  ASSERT_OK(fsutil::MkdirAll(tmp_.File("data")));
  // Loading a store whose file does not exist yet succeeds and starts empty. Create then writes
  // the file, which is how the finish below finds the user.
  ASSERT_OK_AND_ASSIGN(auto users, auth::LoadStore(tmp_.File("data/users.json")));
  auth::User member;
  member.DB = "d1";
  ASSERT_OK(users->Create("reader", "readerpw", member));
  HTTPAnswer a = finish(goodFinish());
  ASSERT_EQ(a.status, 200) << a.body;
  // Loaded again from disk, because the users object above does not show what the finish wrote
  // through its own store.
  ASSERT_OK_AND_ASSIGN(auto after, auth::LoadStore(tmp_.File("data/users.json")));
  EXPECT_OK(after->VerifyPassword("reader", "readerpw"));
  EXPECT_OK(after->VerifyPassword("ops", "s3cret-pw"));

  // A name that belongs to a non-administrator is refused.
  nlohmann::json body = goodFinish();
  body["admin_user"] = "reader";
  // The first finish left this file behind. Without removing it, the check below could not tell
  // whether the refused finish wrote one.
  std::filesystem::remove(srv_.ConfigPath);
  a = finish(body);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_FALSE(configWritten());
}

TEST_F(WizardTest, WebApplicationFiles) {
  HTTPAnswer index = call("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(index.has("Cache-Control: no-cache"));
  EXPECT_TRUE(index.has("Content-Type: text/html; charset=utf-8"));
  EXPECT_NE(index.body.find("<title>vorn-db first-run setup</title>"), std::string::npos);
  // The index names its script by the hashed name the tree holds.
  std::string script;
  // The script's name contains a hash that may change with its content, so it is looked up in the
  // tree rather than spelled out here.
  for (const auto& [name, file] : WebUI()) {
    if (name.starts_with("assets/") && name.ends_with(".js")) script = name;
  }
  ASSERT_FALSE(script.empty());
  EXPECT_NE(index.body.find("/" + script + "\""), std::string::npos);
  HTTPAnswer js = call("GET", "/" + script);
  EXPECT_EQ(js.status, 200);
  EXPECT_TRUE(js.has("Content-Type: text/javascript; charset=utf-8"));
  EXPECT_EQ(js.body, WebUI().at(script).Data);

  // Paths the tree does not hold get the index, so that a reload on one of the application's own
  // routes works. The same goes for an unknown name under /api/setup/.
  EXPECT_EQ(call("GET", "/some/route/of/the/app").body, index.body);
  EXPECT_EQ(call("GET", "/api/setup/nothing").body, index.body);

  size_t tagAt = index.head.find("ETag: ");
  ASSERT_NE(tagAt, std::string::npos);
  // Skips the six characters of "ETag: " and stops at the line end. The quotes stay, because
  // serveUI compares If-None-Match with the whole quoted value.
  std::string etag = index.head.substr(tagAt + 6, index.head.find("\r\n", tagAt) - tagAt - 6);
  EXPECT_EQ(call("GET", "/", "", {{"If-None-Match", etag}}).status, 304);
  // Both ends of a range are inclusive: 2-5 covers four bytes, hence substr(2, 4).
  HTTPAnswer part = call("GET", "/", "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, index.body.substr(2, 4));
  // A suffix range counts from the end: from becomes size - 3 and to becomes size - 1.
  EXPECT_EQ(call("GET", "/", "", {{"Range", "bytes=-3"}}).body, index.body.substr(index.body.size() - 3));
  // A start at or beyond the end of the file cannot be satisfied. This relies on the index page
  // being smaller than 999999 bytes.
  EXPECT_EQ(call("GET", "/", "", {{"Range", "bytes=999999-"}}).status, 416);

  // serveUI looks at UI on each request, so the handler built in SetUp sees the change.
  srv_.UI = nullptr;
  HTTPAnswer none = call("GET", "/");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "installer UI is not built into this binary\n");
}

TEST(NeedsSetup, OnlyAMissingFile) {
  testing::TempDir tmp("vorn-setup-needs");
  EXPECT_TRUE(NeedsSetup(tmp.File("none.toml")));
  // An empty file is enough: what counts is that it exists, not whether it holds a valid
  // configuration.
  testing::WriteBytes(tmp.File("there.toml"), "");
  EXPECT_FALSE(NeedsSetup(tmp.File("there.toml")));
  testing::WriteBytes(tmp.File("file"), "");
  EXPECT_FALSE(NeedsSetup(tmp.File("file/below.toml")));  // ENOTDIR: not "no such file"
}

}  // namespace
}  // namespace vorn::setup
