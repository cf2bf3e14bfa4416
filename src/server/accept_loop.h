// The accept loop every listener of the node runs, and the start of a connection's own
// thread: the PostgreSQL and line-protocol servers share them.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/base.h"

namespace vorn::server {

// Accepts connections on listenFD, each socket close-on-exec, and hands each one to
// accepted, which owns it from then on. A connection that failed before it was taken
// (EINTR, ECONNABORTED, EPROTO, EPERM) is skipped; while the process is out of file
// descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) the loop waits 10 ms and
// tries again. A listener that was shut down or closed (EINVAL, EBADF) ends the loop with no
// error; any other failure ends it with "<what>: accept: <reason>".
Error AcceptLoop(int listenFD, std::string_view what, absl::FunctionRef<void(int fd)> accepted);

// Runs serve on a detached thread of its own whose stack is stackBytes (0: the process's
// default, 8 MiB as a rule); the reason when no thread could be started (serve then never
// runs).
Error StartDetached(std::function<void()> serve, size_t stackBytes = 0);

}  // namespace vorn::server
