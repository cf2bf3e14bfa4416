// HTTP test support: the in-process handler run and the loopback client.
#include "testing/http/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "testing/loopback.h"
#include "testing/testing.h"

namespace vorn::testing {
namespace {

// Runs HTTP exchanges for tests, against a handler in process or a loopback port, and parses the
// raw bytes into an HTTPAnswer. ServeHandler gives the handler one end of a socket pair, while
// HTTPCall asks for the connection to be closed, so both can read to the end of the stream. An
// answer without a complete head keeps the HTTPAnswer defaults.
HTTPAnswer parse(const std::string& raw) {
  HTTPAnswer a;
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes long, with the status code at offset 9.
  if (end == std::string::npos || raw.size() < 12) return a;
  a.head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  a.status = std::atoi(a.head.c_str() + 9);
  std::string lower = a.head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    while (at < a.body.size()) {
      size_t eol = a.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // strtoul stops at the CR. For "5\r\nhello\r\n" at 0, n is 5 and eol is 1; the copy starts
      // at 3 and at moves to 10. A zero or cut-off chunk ends the loop.
      size_t n = std::strtoul(a.body.c_str() + at, nullptr, 16);
      if (n == 0 || eol + 2 + n > a.body.size()) break;
      joined.append(a.body, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    a.body = joined;
  }
  return a;
}

std::string readAll(int fd) {
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) raw.append(buf, size_t(n));
  }
  return raw;
}

}  // namespace

// Target keeps the query: "/a?x=1" also gives Path "/a" and RawQuery "x=1".
server::httpRequest HTTPRequest(std::string method, std::string path, std::string body, Headers headers) {
  server::httpRequest r;
  r.Method = std::move(method);
  size_t q = path.find('?');
  r.Target = path;
  if (q != std::string::npos) {
    r.RawQuery = path.substr(q + 1);
    path.resize(q);
  }
  r.Path = std::move(path);
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

HTTPAnswer ServeHandler(const server::httpHandler& h, server::httpRequest req) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  server::FdStream s(sv[0]);
  {
    server::httpResponse w(s, sv[0], nullptr, nullptr);
    if (req.RemoteAddr.empty()) req.RemoteAddr = "127.0.0.1:5555";
    h(req, w);
    EXPECT_OK(w.Finish(true, false));
  }
  ::shutdown(sv[0], SHUT_WR);
  // The shutdown above gives this read its end of file; sv[0] is still open, so without it readAll
  // would wait forever.
  std::string raw = readAll(sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  return parse(raw);
}

std::shared_ptr<auth::Store> AdminStore(const std::string& path) {
  auto users = auth::Store::Load(path);
  EXPECT_OK(users);
  // EXPECT_OK records a failure but carries on, so users must be tested before it is dereferenced.
  if (!users.has_value()) return nullptr;
  auth::User admin;
  admin.Admin = true;
  EXPECT_OK((*users)->Create("admin", "adminpw", admin));
  return *users;
}

HTTPAnswer HTTPCall(int port, std::string_view method, std::string_view target, std::string_view body,
                    const Headers& headers) {
  int fd = DialLoopback(port);
  if (fd < 0) return {};
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method,
                                target, port);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT state a length of 0 even when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  HTTPAnswer a;
  if (SendAll(fd, req)) a = parse(readAll(fd));
  ::close(fd);
  return a;
}

}  // namespace vorn::testing
