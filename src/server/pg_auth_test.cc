// Tests of the SASL SCRAM-SHA-256 login over a socket against a client written here from
// RFC 5802 / RFC 7677: the messages each outcome sends, unknown and disabled users, other
// mechanisms, and the database a login is bound to.
#include "server/pg_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/base64.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

// Plays the client side of the login over a socket pair while authenticate runs on a second
// thread, and checks which Authentication codes arrive and what result comes back. The helpers
// frame messages, compute the SCRAM proof from the server's salt and iteration count, and read
// replies. The fixture fills a user store, and its run method drives one exchange that each test
// varies through user, database, password, mechanism or message type.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The length field counts its own four bytes but not the type byte, so a 3-byte body is sent with
// length 7.
std::string frontend(char type, std::string_view body) {
  return std::string(1, type) + be32(uint32_t(body.size() + 4)) + std::string(body);
}

std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
std::string sha(std::string_view d) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}
// Cuts at commas and keeps everything after the first "=", so base64 padding in the salt survives:
// "s=YQ==" gives a['s'] "YQ==".
std::map<char, std::string> attrs(std::string_view m) {
  std::map<char, std::string> a;
  while (!m.empty()) {
    size_t c = m.find(',');
    std::string_view part = m.substr(0, c);
    if (part.size() >= 2 && part[1] == '=') a[part[0]] = std::string(part.substr(2));
    if (c == std::string_view::npos) break;
    m.remove_prefix(c + 1);
  }
  return a;
}

// The client-final message answering serverFirst for password.
std::string clientFinal(const std::string& password, const std::string& bare,
                        const std::string& serverFirst) {
  auto a = attrs(serverFirst);
  std::string salt = Base64Decode(a['s']).value_or("");
  unsigned char salted[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                    std::stoi(a['i']), EVP_sha256(), 32, salted);
  std::string clientKey = hmac(std::string(reinterpret_cast<char*>(salted), 32), "Client Key");
  // "biws" is the base64 of "n,,", the header that run puts before the bare message; the two must
  // agree or the server's channel-binding check has nothing valid to match.
  std::string withoutProof = "c=biws,r=" + a['r'];
  // The signed text joins the bare first message, the server's first message and this one without
  // its proof, byte for byte as they went over the wire.
  std::string sig = hmac(sha(clientKey), bare + "," + serverFirst + "," + withoutProof);
  std::string proof(32, '\0');
  // XOR hides the client key under the signature; a server that can compute the same signature
  // recovers the key and compares its hash with the stored one.
  for (int i = 0; i < 32; i++) proof[i] = char(clientKey[i] ^ sig[i]);
  return withoutProof + ",p=" + Base64Encode(proof);
}

// Reads one backend message: its type and body.
std::pair<char, std::string> readBackend(int fd) {
  // A stream read may return fewer bytes than asked, so this loops until n have come; end of
  // stream or an error gives an empty string.
  auto readN = [fd](size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd, s.data() + got, n - got);
      if (k <= 0) return std::string();
      got += size_t(k);
    }
    return s;
  };
  std::string head = readN(5);
  // Type 0 stands for a closed connection, which run takes as no further message.
  if (head.size() != 5) return {0, ""};
  uint32_t len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                 (uint32_t(uint8_t(head[3])) << 8) | uint8_t(head[4]);
  // The length includes its own four bytes, already read with the head.
  return {head[0], readN(len - 4)};
}

// The body must hold at least four bytes: the code is their big-endian value.
uint32_t authCode(const std::string& body) {
  return (uint32_t(uint8_t(body[0])) << 24) | (uint32_t(uint8_t(body[1])) << 16) |
         (uint32_t(uint8_t(body[2])) << 8) | uint8_t(body[3]);
}

class PGAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    users_ = auth::Store::Load(dir_ + "/users.json").value();
    auth::User admin;
    admin.Admin = true;
    ASSERT_OK(users_->Create("root", "rootpw", admin));
    auth::User bob;
    bob.DB = "bobdb";
    ASSERT_OK(users_->Create("bob", "bobpw", bob));
    // eve is created from bob's record, enabled, and disabled by the next step, so her password is
    // valid and the disabled flag alone causes her refusal.
    ASSERT_OK(users_->Create("eve", "evepw", bob));
    ASSERT_OK(users_->SetFlags("eve", [](auth::User& u) { u.Disabled = true; }));
  }

  struct Login {
    Result<pgLogin> result = Error::New("test: not run");
    std::vector<uint32_t> authCodes;  // the Authentication messages the client received
  };

  // One login: user and database parameters, the password the client proves, the mechanism
  // it names; secondType replaces the SASL response by another message type.
  Login run(std::string user, std::string db, std::string password,
            std::string mechanism = "SCRAM-SHA-256", char secondType = 'p') {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    StartupPacket sp;
    sp.Params = {{"user", user}};
    // An empty db leaves the parameter out altogether instead of sending an empty value.
    if (!db.empty()) sp.Params.push_back({"database", db});
    Login l;
    // The server thread writes l.result while this thread writes l.authCodes; the result may be
    // read only after the join.
    std::thread server([&] {
      FdStream s(sv[0]);
      PGBackend be(&s, kMaxPreAuthMsgBytes);
      // The shutdown after it gives the client end of stream when authenticate returns without a
      // further message, so the pending readBackend returns instead of blocking forever.
      l.result = authenticate(be, *users_, sp);
      ::shutdown(sv[0], SHUT_RDWR);
    });
    FdStream c(sv[1]);
    auto [t1, b1] = readBackend(sv[1]);
    if (t1 == 'R') {
      l.authCodes.push_back(authCode(b1));
      std::string bare = "n=,r=clientnonce123";
      // The name ends with a zero byte, added as a char because a "\0" literal would append
      // nothing. The length covers "n,," and the bare message: 3 + 19 = 22.
      std::string init = mechanism + '\0' + be32(uint32_t(3 + bare.size())) + "n,," + bare;
      EXPECT_OK(c.WriteAll(frontend('p', init)));
      auto [t2, b2] = readBackend(sv[1]);
      if (t2 == 'R') {
        l.authCodes.push_back(authCode(b2));
        // Skips the four-byte authentication code to reach the SCRAM text.
        std::string fin = clientFinal(password, bare, b2.substr(4));
        EXPECT_OK(c.WriteAll(frontend(secondType, fin)));
        auto [t3, b3] = readBackend(sv[1]);
        if (t3 == 'R') l.authCodes.push_back(authCode(b3));
      }
    }
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return l;
  }

  testing::TempDir tmp_{"vorn-pgauth-test"};
  std::string dir_;
  std::shared_ptr<auth::Store> users_;
};

// The codes show how far each login got: a failed proof or a disabled account stops after 11,
// whereas a refused database still receives 12, since that choice comes after the exchange.
TEST_F(PGAuthTest, Outcomes) {
  struct Case {
    const char* what;
    std::string user, db, password;
    std::string error;  // empty: logs in
    std::string boundDB;
    std::vector<uint32_t> codes;  // 10 SASL, 11 SASLContinue, 12 SASLFinal
  };
  Case cases[] = {
      {"administrator without a database", "root", "", "rootpw", "", "", {10, 11, 12}},
      {"administrator naming itself", "root", "root", "rootpw", "", "", {10, 11, 12}},
      {"administrator naming a database", "root", "sales", "rootpw", "", "sales", {10, 11, 12}},
      {"user without a database", "bob", "", "bobpw", "", "bobdb", {10, 11, 12}},
      {"user naming itself", "bob", "bob", "bobpw", "", "bobdb", {10, 11, 12}},
      {"user naming its database", "bob", "bobdb", "bobpw", "", "bobdb", {10, 11, 12}},
      {"user naming another database", "bob", "sales", "bobpw",
       "user \"bob\" has no access to database \"sales\"", "", {10, 11, 12}},
      {"wrong password", "bob", "", "nope", "auth: bad credentials", "", {10, 11}},
      {"unknown user", "mallory", "", "x", "auth: bad credentials", "", {10, 11}},
      {"disabled user", "eve", "", "evepw", "auth: user is disabled", "", {10, 11}},
  };
  for (const Case& c : cases) {
    Login l = run(c.user, c.db, c.password);
    EXPECT_EQ(l.authCodes, c.codes) << c.what;
    if (!c.error.empty()) {
      ASSERT_FALSE(l.result.has_value()) << c.what;
      EXPECT_EQ(l.result.error().message(), c.error) << c.what;
      // No access to the database is an authorization failure; the others are bad credentials.
      if (c.error.find("no access") != std::string::npos) {
        EXPECT_EQ(l.result.error().SQLState(), "28000");
      }
      continue;
    }
    ASSERT_OK(l.result) << c.what << ": " << l.result.error().message();
    EXPECT_EQ(l.result->User, c.user);
    EXPECT_EQ(l.result->DB, c.boundDB) << c.what;
  }
}

// An unsupported mechanism is refused before any challenge, leaving only code 10. The second login
// carries a correct proof under type 'Q', so only the message type can cause its refusal after
// code 11.
TEST_F(PGAuthTest, ProtocolRefusals) {
  Login other = run("root", "", "rootpw", "SCRAM-SHA-1");
  EXPECT_EQ(other.result.error().message(), "unsupported authentication mechanism");
  EXPECT_EQ(other.authCodes, (std::vector<uint32_t>{10}));

  Login wrongType = run("root", "", "rootpw", "SCRAM-SHA-256", 'Q');
  EXPECT_EQ(wrongType.result.error().message(), "protocol violation during SASL");
  EXPECT_EQ(wrongType.authCodes, (std::vector<uint32_t>{10, 11}));
}

}  // namespace
}  // namespace vorn::server
