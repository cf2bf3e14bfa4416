// The listeners' accept loop: accept4 with close-on-exec, retried through the failures that
// concern one connection or a passing shortage, ended by shutting the listener down; and the
// detached threads connections run on.
#include "server/accept_loop.h"

#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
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

namespace {

void* runDetached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error StartDetached(std::function<void()> serve, size_t stackBytes) {
  std::unique_ptr<std::function<void()>> fn(new (std::nothrow) std::function<void()>(std::move(serve)));
  if (fn == nullptr) return Error::New("thread: out of memory");
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return Errorf("thread: {}", std::strerror(e));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackBytes > 0) ::pthread_attr_setstacksize(&attr, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
  pthread_t t;
  int e = ::pthread_create(&t, &attr, runDetached, fn.get());
  ::pthread_attr_destroy(&attr);
  if (e != 0) return Errorf("thread: {}", std::strerror(e));
  fn.release();  // the thread owns it now
  return {};
}

}  // namespace vorn::server
