// Loopback clients of the end-to-end tests and load runs.
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::testing {

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may accept only part of the data, so the next pass goes on at the first unsent
    // byte.
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string ILPNodeConfig(const std::string& root, int pgPort, int ilpPort, std::string_view db) {
  return fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\nilp = \"127.0.0.1:{}\"\nilp_db = \"{}\"\n", root,
                     pgPort, ilpPort, db);
}

int CountOf(std::string_view text, std::string_view what) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts, while a final newline adds no empty line.
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace vorn::testing
