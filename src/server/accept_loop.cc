// The listeners' accept loop: accept4 with close-on-exec, retried through the failures that
// concern one connection or a passing shortage, ended by shutting the listener down.
#include "server/accept_loop.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn::server {

Error AcceptLoop(int listenFD, std::string_view what, absl::FunctionRef<void(int fd)> accepted) {
  while (true) {
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted(fd);
      continue;
    }
    int e = errno;
    // Transient failures of one connection (it went away, or the process is out of file
    // descriptors or memory for a moment) do not end the server.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A listener that was shut down (or closed) ends the loop quietly.
    if (e == EINVAL || e == EBADF) return {};
    return Errorf("{}: accept: {}", what, std::strerror(e));
  }
}

}  // namespace vorn::server
