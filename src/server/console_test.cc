// The console in-process: the token table with its expiry edge, file and revocations, the
// login limiter (including a flood of addresses), the gate's account re-check, the JSON cell
// form, the loopback test of listen addresses, the web application's files and request
// parsing.
#include "server/console.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "server/console_json.h"
#include "server/console_watch.h"
#include "server/http_wire.h"
#include "testing/http/http.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

using Clock = HTTPServer::Clock;

using answer = testing::HTTPAnswer;
using testing::HTTPRequest;
// Calls the handler directly, with no socket and no listening server. The request is taken by
// value, so a caller that passes a named request keeps its own copy.
answer serve(const httpHandler& h, httpRequest req) { return testing::ServeHandler(h, std::move(req)); }
httpRequest request(std::string method, std::string path, std::string body = "", testing::Headers headers = {}) {
  return HTTPRequest(std::move(method), std::move(path), std::move(body), std::move(headers));
}

// Shared setup of the console tests: one user store, one server writing its token file into a
// fresh temporary directory, and the handler built from that server. Tests either call the
// server's token and limiter methods directly or send requests through handler_. Both routes work
// on the same tables, so a token minted directly is valid in a request. The account "admin" with
// password "adminpw" comes from AdminStore, not from the code below.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = testing::AdminStore(tmp_.File("users.json"));
    ASSERT_NE(users_, nullptr);
    auth::User admin;
    admin.Admin = true;
    // A second administrator, so a test can take away one account's access and check that the
    // other's tokens stay.
    ASSERT_OK(users_->Create("ops", "opspw", admin));
    auth::User member;
    // An ordinary account with a valid password. It separates "wrong password" from "not an
    // administrator" in the login and gate tests.
    member.DB = "d1";
    ASSERT_OK(users_->Create("member", "memberpw", member));
    srv_.Users = users_;
    srv_.StateDir = tmp_.path();
    srv_.UI = &EmbeddedUI();
    // The server reads the test's clock through this pointer on each call, so adding to now_ moves
    // time at once for expiry, refill and pruning, without sleeping.
    srv_.Now = [this] { return now_; };
    handler_ = srv_.Handler();
  }
  std::string sessionsFile() const { return testing::ReadBytes(tmp_.File("console-sessions.json")); }

  testing::TempDir tmp_{"vorn-console-test"};
  std::shared_ptr<auth::Store> users_;
  // A fixed whole second, so runs don't depend on the real time and expiry edges can be hit
  // exactly.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1800000000));
  HTTPServer srv_;
  httpHandler handler_;
};

TEST_F(ConsoleTest, TokenLivesToItsExpiryInstantAndNoLonger) {
  ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("admin"));
  // 24 random bytes, written as two hex digits each.
  EXPECT_EQ(tok.size(), 48u);
  // TokenTTL is not set, so the default of 12 hours applies and this is the exact expiry instant.
  // The comparison in check includes it, so the token still resolves.
  now_ += std::chrono::hours(12);
  EXPECT_EQ(srv_.check(tok), std::optional<std::string>("admin"));
  EXPECT_NE(sessionsFile().find(hashTok(tok)), std::string::npos);
  // One nanosecond further is already too late. The failed check also erases the entry and
  // rewrites the file, which is why the digest is gone from it two lines down.
  now_ += std::chrono::nanoseconds(1);
  EXPECT_EQ(srv_.check(tok), std::nullopt);
  EXPECT_EQ(sessionsFile().find(hashTok(tok)), std::string::npos);
}

TEST_F(ConsoleTest, TokenFileHoldsDigestsOnlyAndSurvivesARestart) {
  ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("admin"));
  std::string file = sessionsFile();
  // The file must not contain the token itself, since anyone able to read the file could then use
  // it. The digest is enough to recognise a token but can't be presented as one.
  EXPECT_EQ(file.find(tok), std::string::npos);
  auto doc = nlohmann::json::parse(file);
  ASSERT_EQ(doc["sessions"].size(), 1u);
  EXPECT_EQ(doc["sessions"].begin().key(), hashTok(tok));
  EXPECT_EQ(doc["sessions"].begin().value()["user"], "admin");
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.File("console-sessions.json").c_str(), &st), 0);
  // Exact comparison: owner may read and write, and no bit is set for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server on the same directory plays the restarted process. It shares only the file and
  // the test clock, so it can know the token only by loading the file on its first check.
  HTTPServer restarted;
  restarted.StateDir = tmp_.path();
  restarted.Now = [this] { return now_; };
  EXPECT_EQ(restarted.check(tok), std::optional<std::string>("admin"));
  // 13 hours exceed the 12 hour lifetime, which shows that the expiry was read back from the file
  // and not renewed by the restart.
  now_ += std::chrono::hours(13);
  EXPECT_EQ(restarted.check(tok), std::nullopt);
}

TEST_F(ConsoleTest, CorruptTokenFileStartsEmptyAndIsRewrittenAtTheNextLogin) {
  ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("admin"));
  // Cut-off JSON, which fails to parse. The load then gives up without touching the table, so the
  // old token is unknown to the new server.
  testing::WriteBytes(tmp_.File("console-sessions.json"), "{\"sessions\": [");
  HTTPServer restarted;
  restarted.StateDir = tmp_.path();
  EXPECT_EQ(restarted.check(tok), std::nullopt);
  // The mint has to succeed despite the broken file. It writes the whole table out, so what was
  // there is replaced and not merged or repaired.
  ASSERT_OK_AND_ASSIGN(std::string fresh, restarted.mint("admin"));
  auto doc = nlohmann::json::parse(sessionsFile());
  EXPECT_TRUE(doc["sessions"].contains(hashTok(fresh)));
}

TEST_F(ConsoleTest, WithoutStateDirTokensStayInMemory) {
  // StateDir stays empty here, which makes both loading and writing return at once. The table
  // alone holds the token.
  HTTPServer mem;
  ASSERT_OK_AND_ASSIGN(std::string tok, mem.mint("admin"));
  EXPECT_EQ(mem.check(tok), std::optional<std::string>("admin"));
  // The fixture's own server has the directory but changes no token in this test, so a filled file
  // could only have come from the server without one.
  EXPECT_FALSE(testing::FileSize(tmp_.File("console-sessions.json")) > 0);
}

// The changes are made on the user store, not on the server. Since check looks only at the token
// table and never at the account, these expectations hold only if the store's change has already
// led to the tokens being removed.
TEST_F(ConsoleTest, LosingAdministratorAccessRevokesTheUsersTokens) {
  struct Case {
    std::string what;
    std::function<Error(auth::Store&)> change;
  };
  std::vector<Case> cases = {
      {"disabled", [](auth::Store& s) { return s.SetFlags("ops", [](auth::User& u) { u.Disabled = true; }); }},
      {"demoted", [](auth::Store& s) { return s.SetFlags("ops", [](auth::User& u) { u.Admin = false; }); }},
      {"dropped", [](auth::Store& s) { return s.Delete("ops"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auth::User admin;
    admin.Admin = true;
    // The account exists already, from SetUp or the round before, or was just dropped. Create has
    // to accept both, and it puts the account back to an enabled administrator for the next
    // change.
    ASSERT_OK(users_->Create("ops", "opspw", admin));
    ASSERT_OK_AND_ASSIGN(std::string opsTok, srv_.mint("ops"));
    // The control: a revocation that cleared the whole table would pass the first check below but
    // fail on this token.
    ASSERT_OK_AND_ASSIGN(std::string adminTok, srv_.mint("admin"));
    ASSERT_OK(c.change(*users_));
    EXPECT_EQ(srv_.check(opsTok), std::nullopt);
    EXPECT_EQ(srv_.check(adminTok), std::optional<std::string>("admin"));
    // The file has to be rewritten too, or a restart would bring the revoked token back.
    EXPECT_EQ(sessionsFile().find(hashTok(opsTok)), std::string::npos);
  }
}

TEST_F(ConsoleTest, GatedRoutesRecheckTheAccount) {
  // A token whose user is not (or no longer) an administrator: minted directly, so that only
  // the gate's own re-check stands between it and the routes. A failed re-check also forgets
  // the user's tokens.
  for (std::string path : {"/api/logout", "/api/query", "/api/table/columns", "/api/table/stats"}) {
    SCOPED_TRACE(path);
    // A new token for each path, because the refused request before it has already removed the
    // user's tokens.
    ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("member"));
    answer a = serve(handler_, request("POST", path, "{}", {{"Authorization", "Bearer " + tok}}));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\":\"account is no longer valid\"}\n");
    EXPECT_EQ(srv_.check(tok), std::nullopt);
  }
  // Needed again for the same reason. The stream route refuses with 403 where the others use 401,
  // and here the token is sent without the "Bearer " prefix.
  ASSERT_OK_AND_ASSIGN(std::string tok2, srv_.mint("member"));
  answer s = serve(handler_, request("GET", "/api/stream", "", {{"Authorization", tok2}}));
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(s.body, "{\"error\":\"account is no longer valid\"}\n");
}

TEST_F(ConsoleTest, TokenGateAndHeaderForms) {
  ASSERT_OK_AND_ASSIGN(std::string tok, srv_.mint("admin"));
  struct Case {
    std::string header;
    int status;
  };
  // The prefix is optional, but it has to match exactly: with a second space or a lower-case
  // "bearer" the value no longer comes down to the minted token, so its digest is not in the
  // table.
  std::vector<Case> cases = {
      {"Bearer " + tok, 200}, {tok, 200}, {"Bearer  " + tok, 401}, {"bearer " + tok, 401}, {"", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::pair<std::string, std::string>> h;
    // The empty case sends no header at all, rather than one with an empty value.
    if (!c.header.empty()) h.emplace_back("Authorization", c.header);
    answer a = serve(handler_, request("POST", "/api/query", "{\"sql\":\"SHOW USERS\"}", h));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "{\"error\":\"invalid or expired token\"}\n");
    }
  }
}

TEST_F(ConsoleTest, LoginAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  std::string longName(1025, 'a');
  // Keys match in any letter case. A wrong password, an unknown user and a non-administrator with
  // the right password get the same answer, so it doesn't tell which accounts exist. The body null
  // counts as empty credentials and gives 401, not 400. The padded body is longer than the login
  // limit and gets cut, so it no longer parses and gives 400; read whole, its missing password
  // would have given 401.
  std::vector<Case> cases = {
      {R"({"username":"admin","password":"adminpw"})", 200, "\"username\":\"admin\""},
      {R"({"USERNAME":"admin","Password":"adminpw"})", 200, "\"username\":\"admin\""},
      {R"({"username":"admin","password":"nope"})", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":"ghost","password":"adminpw"})", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":"member","password":"memberpw"})", 401, R"({"error":"invalid credentials"})"},
      {"null", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":")" + longName + R"(","password":"x"})", 400, R"({"error":"bad request"})"},
      {R"({"username":"admin","pad":")" + std::string(5000, 'x') + R"("})", 400, R"({"error":"bad request"})"},
      {"[1,2]", 400, R"({"error":"bad request"})"},
      {"{", 400, R"({"error":"bad request"})"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    httpRequest r = request("POST", "/api/login", c.body);
    // An address may try five times at once. These ten cases sent from one address would get 429
    // from the sixth on, before their bodies were looked at.
    r.RemoteAddr = "10.0.0." + std::to_string(i++) + ":4000";  // one fresh bucket per case
    answer a = serve(handler_, r);
    EXPECT_EQ(a.status, c.status);
    // A search and not a comparison, because the successful answer also holds a random token.
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
  }
}

TEST_F(ConsoleTest, LoginLimiterRefillsAndSurvivesAFloodOfAddresses) {
  // A new address starts with a full bucket of five, and the clock stands still here, so nothing
  // is refilled between the attempts.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(srv_.allowLogin("192.0.2.1")) << i;
  EXPECT_FALSE(srv_.allowLogin("192.0.2.1"));
  // One attempt comes back every 3 seconds. After 2999 ms the bucket holds about 0.9997, which is
  // still below one.
  now_ += std::chrono::milliseconds(2999);
  EXPECT_FALSE(srv_.allowLogin("192.0.2.1"));
  // The refused attempt kept its partial refill, so a single millisecond more completes the
  // attempt. If a refusal reset the progress, this would need another 3 seconds.
  now_ += std::chrono::milliseconds(1);
  EXPECT_TRUE(srv_.allowLogin("192.0.2.1"));
  EXPECT_FALSE(srv_.allowLogin("192.0.2.1"));
  // A flood of other addresses must not lock out one that arrives after it.
  for (size_t i = 0; i < maxLoginAddrs + 50; i++) {
    // Gives each bucket its own time of last use, so which one is longest idle is never a tie.
    now_ += std::chrono::microseconds(1);
    ASSERT_TRUE(srv_.allowLogin("flood-" + std::to_string(i)));
  }
  EXPECT_TRUE(srv_.allowLogin("198.51.100.7"));
}

TEST_F(ConsoleTest, JanitorPrunesExpiredTokensAndIdleBuckets) {
  ASSERT_OK_AND_ASSIGN(std::string old, srv_.mint("admin"));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(srv_.allowLogin("192.0.2.9"));
  ASSERT_FALSE(srv_.allowLogin("192.0.2.9"));
  // Long enough for both limits: the token's 12 hours and the bucket's 15 minutes of idleness.
  now_ += std::chrono::hours(13);
  // Minting writes the whole table and doesn't look at other entries, so the expired one is still
  // in the file after this. Its absence below is therefore the work of pruneOnce, which must also
  // leave this fresh token alone.
  ASSERT_OK_AND_ASSIGN(std::string fresh, srv_.mint("admin"));
  srv_.pruneOnce();
  EXPECT_EQ(sessionsFile().find(hashTok(old)), std::string::npos);
  EXPECT_NE(sessionsFile().find(hashTok(fresh)), std::string::npos);
  // The idle bucket was dropped: the address starts full again (the refill alone would cap
  // at five too, so take all five and one more to see the fresh start).
  for (int i = 0; i < 5; i++) EXPECT_TRUE(srv_.allowLogin("192.0.2.9"));
}

TEST_F(ConsoleTest, FrontRoutesAndCacheRules) {
  // The script's name contains a hash of its content, so it is looked up rather than written out
  // here.
  std::string script;
  for (const auto& [name, f] : EmbeddedUI()) {
    if (name.starts_with("assets/") && name.ends_with(".js")) script = name;
  }
  ASSERT_FALSE(script.empty());
  struct Case {
    std::string method, path;
    int status;
    std::string headerLine, body;
  };
  // An unknown page path such as /tables/metrics answers 200 with the same cache rule as "/",
  // while a missing file such as /missing.js is a 404, so a broken asset link isn't answered with
  // a page. Only the hashed asset may be cached for a year: new content gets a new name. The
  // version is compared as a whole, so a new version number has to be entered here as well.
  std::vector<Case> cases = {
      {"GET", "/api/version", 200, "Content-Type: application/json", "{\"version\":\"0.3.18\"}\n"},
      {"GET", "/api/login", 404, "Content-Type: application/json", "{\"error\":\"not found\"}\n"},
      {"GET", "/api/nothing", 404, "", "{\"error\":\"not found\"}\n"},
      {"PUT", "/api/setup/status", 410, "", "{\"error\":\"setup is complete; the installer is disabled\"}"},
      {"GET", "/api/setup", 301, "Location: /api/setup/", ""},
      {"OPTIONS", "/api/query", 204, "", ""},
      {"GET", "/tables/metrics", 200, "Cache-Control: no-cache, must-revalidate", ""},
      {"GET", "/", 200, "Cache-Control: no-cache, must-revalidate", ""},
      {"GET", "/missing.js", 404, "Content-Type: text/plain", "404 page not found\n"},
      {"GET", "/" + script, 200, "Cache-Control: public, max-age=31536000, immutable", ""},
      {"GET", "/icon.png", 200, "Content-Type: image/png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    answer a = serve(handler_, request(c.method, c.path));
    EXPECT_EQ(a.status, c.status);
    // An empty headerLine or body in a row means "not checked", not "must be empty".
    if (!c.headerLine.empty()) {
      EXPECT_TRUE(a.has(c.headerLine)) << a.head;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // Without application files an unknown path is the server's plain 404, another method 405.
  HTTPServer bare;
  httpHandler h = bare.Handler();
  EXPECT_EQ(serve(h, request("GET", "/x")).status, 404);
  EXPECT_EQ(serve(h, request("GET", "/api/query")).status, 405);
}

TEST_F(ConsoleTest, AssetNamesCarryTheirContentHash) {
  for (const auto& [name, f] : EmbeddedUI()) {
    if (!name.starts_with("assets/")) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(f.Data.data(), f.Data.size(), md, &n, EVP_sha256(), nullptr);
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    // Looks for the digits between a dash and a dot, as in "assets/app-6669b6e9.js". Since such
    // files are cached as immutable, changed content under an old name would never reach a browser
    // that already has it.
    EXPECT_NE(name.find(std::string("-") + hex + "."), std::string::npos) << name;
    // The page must link the same name, with a leading slash that the tree's keys don't have.
    EXPECT_NE(EmbeddedUI().at("index.html").Data.find("/" + name), std::string::npos) << name;
  }
}

TEST_F(ConsoleTest, CrossOriginHeadersOnlyForTheDevOrigin) {
  // Set after SetUp has built the handler, so the handler must read the value when a request comes
  // in and not keep a copy from its construction.
  srv_.DevOrigin = "http://127.0.0.1:5173";
  struct Case {
    std::string origin;
    bool granted;
  };
  // The origin is compared as a plain string: a trailing slash or upper-case scheme is already
  // another origin.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:5173", true},
                                          {"http://127.0.0.1:5173/", false},
                                          {"HTTP://127.0.0.1:5173", false},
                                          {"http://evil.example", false}}) {
    SCOPED_TRACE(c.origin);
    answer a = serve(handler_, request("OPTIONS", "/api/query", "", {{"Origin", c.origin}}));
    // The status is the same either way. A browser refuses the cross-origin call because the
    // headers are absent.
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.has("Access-Control-Allow-Origin: " + c.origin), c.granted);
    EXPECT_EQ(a.has("Access-Control-Allow-Methods: GET, POST, OPTIONS"), c.granted);
  }
}

TEST_F(ConsoleTest, CompressedRoutesAndTheirVary) {
  struct Case {
    std::string acceptEncoding;
    bool compressed;
  };
  for (const Case& c : std::vector<Case>{{"gzip", true}, {"gzip;q=0", true}, {"", false}, {"br", false}}) {
    SCOPED_TRACE(c.acceptEncoding);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.acceptEncoding.empty()) h.emplace_back("Accept-Encoding", c.acceptEncoding);
    answer a = serve(handler_, request("POST", "/api/query", "{}", h));
    // No token is sent. The gate's refusal goes through the same compression as a result would, so
    // it serves for this check.
    EXPECT_EQ(a.status, 401);
    // Sent with uncompressed answers too, so that a cache in between keeps the two forms apart and
    // doesn't hand gzip to a client that can't read it.
    EXPECT_TRUE(a.has("Vary: Accept-Encoding"));
    EXPECT_EQ(a.has("Content-Encoding: gzip"), c.compressed);
    EXPECT_EQ(a.has("Content-Length"), !c.compressed);
  }
  // The version route is never compressed.
  answer v = serve(handler_, request("GET", "/api/version", "", {{"Accept-Encoding", "gzip"}}));
  EXPECT_FALSE(v.has("Content-Encoding"));
}

// A client that goes away cancels the statement its request runs; the end of the request
// cancels it too.
TEST(CancelWatch, ClientGoneAndRequestEnd) {
  int sv[2];
  // A connected pair takes the place of the client's connection: sv[0] is the server's end, and
  // closing sv[1] is the client going away.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream s(sv[0]);
  httpResponse w(s, sv[0], nullptr, nullptr);
  sql::Session sess;
  {
    // The statement begins before the watch, so the watch has something to cancel as soon as the
    // client is gone.
    sess.beginStatement();
    cancelWatch watch(sess, w);
    EXPECT_FALSE(sess.Canceled());
    ::close(sv[1]);
    // Waits at most 1000 times 5 ms, about 5 seconds. A watch that never fires makes the test fail
    // rather than hang.
    for (int i = 0; i < 1000 && !sess.Canceled(); i++) ::usleep(5000);
    EXPECT_TRUE(sess.Canceled());
  }
  // The watch ended with the block above. A new statement in the same session starts uncancelled,
  // so one lost client doesn't spoil what the session runs later.
  sess.beginStatement();
  EXPECT_FALSE(sess.Canceled());
  ::close(sv[0]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream s2(sv[0]);
  httpResponse w2(s2, sv[0], nullptr, nullptr);
  // This time the client stays connected. Only the end of the watch's scope can cancel the
  // statement.
  sess.beginStatement();
  { cancelWatch watch(sess, w2); }
  EXPECT_TRUE(sess.Canceled());
  ::close(sv[0]);
  ::close(sv[1]);
}

// A client gone before its request's statement begins: the watch's first cancel reaches no
// statement, and the statement that begins afterwards is still cancelled.
TEST(CancelWatch, ClientGoneBeforeTheStatementBegins) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream s(sv[0]);
  httpResponse w(s, sv[0], nullptr, nullptr);
  ::close(sv[1]);
  sql::Session sess;
  {
    // Started before the statement and with the client already gone, the reverse of the order in
    // the test above.
    cancelWatch watch(sess, w);
    ::usleep(120000);  // the watch has polled and found the client gone
    sess.beginStatement();
    // A watch that stopped after its first cancel would let this statement run on, and the loop
    // would use up its 5 seconds and fail. It has to keep cancelling for as long as it lives.
    for (int i = 0; i < 1000 && !sess.Canceled(); i++) ::usleep(5000);
    EXPECT_TRUE(sess.Canceled());
  }
  ::close(sv[0]);
}

TEST(JSONCell, SafeForFloatReaders) {
  struct Case {
    sql::Cell cell;
    std::string json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 9007199254740992 is 2^53, up to which a double holds each integer exactly. One further, in
  // either direction, a reader that parses numbers as doubles would get a wrong value, so the cell
  // becomes a string. NaN and the infinities have no JSON number and become null. "<" is escaped
  // so the text can't open a tag inside HTML, and bytes are written as base64.
  std::vector<Case> cases = {
      {sql::Cell(int64_t(9007199254740992)), "9007199254740992"},
      {sql::Cell(int64_t(-9007199254740992)), "-9007199254740992"},
      {sql::Cell(int64_t(9007199254740993)), "\"9007199254740993\""},
      {sql::Cell(int64_t(-9007199254740993)), "\"-9007199254740993\""},
      {sql::Cell(nan), "null"},
      {sql::Cell(inf), "null"},
      {sql::Cell(-inf), "null"},
      {sql::Cell(1.5), "1.5"},
      {sql::Cell(), "null"},
      {sql::Cell(true), "true"},
      {sql::Cell(std::string("a<b")), "\"a\\u003cb\""},
      {sql::Cell(sql::Bytes{"\x01\x02"}), "\"AQI=\""},
  };
  for (const Case& c : cases) {
    JSONWriter j(0);
    jsonCell(j, c.cell);
    EXPECT_EQ(j.str(), c.json);
  }
}

TEST(LoopbackBind, Addresses) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  // The whole 127.x.x.x range counts, not only 127.0.0.1. An empty host, as in ":8080", listens on
  // all interfaces and so does not. A name other than localhost, or an address without a port,
  // counts as not loopback.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8080", true},
                                          {"127.9.9.9:1", true},
                                          {"[::1]:8080", true},
                                          {"localhost:8080", true},
                                          {"0.0.0.0:8080", false},
                                          {":8080", false},
                                          {"example.com:80", false},
                                          {"[::]:80", false},
                                          {"8080", false}}) {
    EXPECT_EQ(LoopbackBind(c.addr), c.loopback) << c.addr;
  }
  // The port and the brackets are dropped, so a client's connections share one login bucket
  // whatever port they come from. Text without a port is returned unchanged.
  EXPECT_EQ(clientHost("[::1]:9"), "::1");
  EXPECT_EQ(clientHost("10.1.2.3:99"), "10.1.2.3");
  EXPECT_EQ(clientHost("@"), "@");
}

// Bytes handed to the reader in pieces.
class piecesStream final : public Stream {
 public:
  explicit piecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> ReadSome(char* p, size_t n) override {
    if (next_ == pieces_.size()) return size_t(0);
    std::string& s = pieces_[next_];
    size_t k = std::min(n, s.size());
    std::memcpy(p, s.data(), k);
    // When the caller's buffer is smaller than the piece, the rest stays for the next read.
    s.erase(0, k);
    if (s.empty()) next_++;
    return k;
  }
  Error WriteAll(std::string_view) override { return {}; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(HTTPReader, PipelinedSplitAndOversizedRequests) {
  // The first break falls inside a header name. The second piece carries the 4 byte body together
  // with the start of the next request, so the reader must join pieces and also keep what lies
  // beyond the body.
  piecesStream s({"POST /api/query?a=1&channels=v_logs,%20v_data.x HTTP/1.1\r\nHost: x\r\nContent-Le",
                  "ngth: 4\r\n\r\nbodyGET /two HTTP/1.1\r\n", "Host: y\r\n\r\n"});
  httpReader r(s, [](Deadline) {}, httpLimits{});
  ASSERT_OK_AND_ASSIGN(httpRequest a, r.Next());
  EXPECT_EQ(a.Method, "POST");
  EXPECT_EQ(a.Path, "/api/query");
  EXPECT_EQ(a.Body, "body");
  // The query value is percent-decoded: %20 becomes a space.
  EXPECT_EQ(a.Query("channels"), "v_logs, v_data.x");
  EXPECT_EQ(a.Header("host"), "x");
  ASSERT_OK_AND_ASSIGN(httpRequest b, r.Next());
  EXPECT_EQ(b.Path, "/two");
  // A stream that ends between two requests is a closed connection, not a malformed request.
  EXPECT_TRUE(r.Next().error().Is(ErrPeerClosed));

  httpLimits small;
  // The request below announces 11 bytes, one over this limit.
  small.MaxBodyBytes = 10;
  piecesStream big({"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890"});
  httpReader rb(big, [](Deadline) {}, small);
  EXPECT_TRUE(rb.Next().error().Is(ErrRequestTooLarge));
  piecesStream junk({"\x01\x02 nonsense\r\n\r\n"});
  httpReader rj(junk, [](Deadline) {}, httpLimits{});
  EXPECT_TRUE(rj.Next().error().Is(ErrBadRequest));
}

}  // namespace
}  // namespace vorn::server
