// The SCRAM exchange against libpq's own client: a loopback listener runs just the start-up
// and SASL messages of the PostgreSQL protocol around ScramServer, and PQconnectdb logs in.
//
// Messages used (PostgreSQL protocol 3.0; every length is a big-endian int32 that counts
// itself but not the type byte):
//   client  StartupMessage       len, int32 196608, (name \0 value \0)*, \0
//   server  AuthenticationSASL   'R' len, int32 10, "SCRAM-SHA-256" \0, \0
//   client  SASLInitialResponse  'p' len, mechanism \0, int32 n, n bytes client-first
//   server  SASLContinue         'R' len, int32 11, server-first
//   client  SASLResponse         'p' len, client-final
//   server  SASLFinal            'R' len, int32 12, server-final
//   server  AuthenticationOk     'R' len, int32 0
//   server  ReadyForQuery        'Z' len, 'I'
//   server  ErrorResponse        'E' len, ('S'|'V'|'C'|'M' text \0)*, \0
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "auth/auth.h"
#include "testing/testing.h"

namespace vorn::auth {
namespace {

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void writeFull(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += size_t(w);
  }
}

uint32_t be32(const char* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint8_t(p[3]);
}

std::string int32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

std::string message(char type, const std::string& body) { return std::string(1, type) + int32(uint32_t(body.size() + 4)) + body; }

// One typed message from the client; empty type on end of input or a length out of bounds.
std::pair<char, std::string> readMessage(int fd) {
  char head[5];
  if (!readFull(fd, head, 5)) return {0, ""};
  uint32_t len = be32(head + 1);
  if (len < 4 || len > 65536) return {0, ""};
  std::string body(len - 4, '\0');
  if (!readFull(fd, body.data(), body.size())) return {0, ""};
  return {head[0], body};
}

class LibpqLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auth_libpq.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto s = LoadStore(root_ + "/users.json");
    ASSERT_OK(s);
    store_ = *s;
    ASSERT_OK(store_->Create("alice", "wonder land", User{}));

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    ::close(fd_);
    std::filesystem::remove_all(root_);
  }

  // Serves one connection: picks the stored user or the decoy, runs the exchange; the
  // outcome of Finish is kept in finishErr_.
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char lenBytes[4];
    if (!readFull(c, lenBytes, 4)) return (void)::close(c);
    uint32_t len = be32(lenBytes);
    std::string startup(len >= 8 && len < 10000 ? len - 4 : 0, '\0');
    if (startup.empty() || !readFull(c, startup.data(), startup.size())) return (void)::close(c);
    std::string user;
    for (size_t i = 4; i < startup.size() && startup[i] != '\0';) {
      std::string key(startup.c_str() + i);
      i += key.size() + 1;
      std::string value(startup.c_str() + i);
      i += value.size() + 1;
      if (key == "user") user = value;
    }
    std::optional<User> rec = store_->User(user);
    User u = rec ? *rec : store_->DecoyUser(user);

    writeFull(c, message('R', int32(10) + std::string("SCRAM-SHA-256\0\0", 15)));
    auto [t1, initial] = readMessage(c);
    size_t mechEnd = initial.find('\0');
    if (t1 != 'p' || mechEnd == std::string::npos || initial.size() < mechEnd + 5) return (void)::close(c);
    std::string clientFirst = initial.substr(mechEnd + 5);
    auto server = NewScramServer(u, clientFirst);
    if (!server.has_value()) {
      finishErr_ = server.error();
      return (void)::close(c);
    }
    writeFull(c, message('R', int32(11) + server->ServerFirst()));
    auto [t2, clientFinal] = readMessage(c);
    if (t2 != 'p') return (void)::close(c);
    auto fin = server->Finish(clientFinal);
    if (!fin.has_value()) {
      finishErr_ = fin.error();
      writeFull(c, message('E', std::string("SFATAL\0VFATAL\0C28P01\0M", 22) + fin.error().message() +
                                    std::string("\0\0", 2)));
      return (void)::close(c);
    }
    finishErr_ = Error();
    writeFull(c, message('R', int32(12) + *fin) + message('R', int32(0)) + message('Z', "I"));
    readMessage(c);  // Terminate, or the end of input
    ::close(c);
  }

  // Logs in with libpq; empty on success, else libpq's error text.
  std::string connect(const std::string& user, const std::string& password) {
    std::jthread server([this] { serveOne(); });
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " password='" +
                           password + "' dbname=x sslmode=disable gssencmode=disable connect_timeout=30";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string err = PQstatus(conn) == CONNECTION_OK ? "" : PQerrorMessage(conn);
    PQfinish(conn);
    return err;
  }

  std::string root_;
  std::shared_ptr<Store> store_;
  int fd_ = -1;
  int port_ = 0;
  Error finishErr_ = Error::New("not run");
};

TEST_F(LibpqLogin, RightPasswordLogsIn) {
  EXPECT_EQ(connect("alice", "wonder land"), "");
  EXPECT_OK(finishErr_);
}

TEST_F(LibpqLogin, WrongPasswordAndUnknownUserFailAtTheProof) {
  EXPECT_NE(connect("alice", "wonderland"), "");
  EXPECT_TRUE(finishErr_.Is(ErrBadCredentials)) << finishErr_.message();
  finishErr_ = Error::New("not run");
  EXPECT_NE(connect("mallory", "wonder land"), "");
  EXPECT_TRUE(finishErr_.Is(ErrBadCredentials)) << finishErr_.message();
}

}  // namespace
}  // namespace vorn::auth
