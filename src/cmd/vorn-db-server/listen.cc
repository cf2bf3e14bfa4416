// TCP listeners: the address split into host and port, resolved for a passive socket, bound
// with SO_REUSEADDR and opened close-on-exec.
#include "cmd/vorn-db-server/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::node {
namespace {

// The accept queue's length (the kernel caps it at net.core.somaxconn). A burst of
// connections past it has its SYNs dropped, and each client waits a second for its retry: a
// crowd that opens thousands of connections at once (and reopens them as the node closes
// them) would otherwise add that second to everyone else's login.
constexpr int kAcceptBacklog = 4096;

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;  // v6 without brackets
  port = address.substr(colon + 1);
  return true;
}

}  // namespace

Result<int> ListenTCP(const std::string& address) {
  auto fail = [&](std::string_view reason) {
    return Errorf("listen tcp {}: {}", address, reason);
  };
  std::string host, port;
  if (!splitHostPort(address, host, port)) return fail("missing port in address");
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(gai_strerror(rc));
  Error last = fail("no address");
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = fail(strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // every interface, IPv4 included
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kAcceptBacklog) == 0) break;
    last = fail(strerror(errno));
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last;
  return fd;
}

int BoundPort(int fd) {
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace vorn::node
