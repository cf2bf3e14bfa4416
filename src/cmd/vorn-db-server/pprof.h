// The profiling listener started when VORN_PPROF names an address: a small HTTP server on a
// loopback address, without authentication, serving
//   /debug/pprof/                 an index of the endpoints below
//   /debug/pprof/profile?seconds=N a CPU profile of N seconds (default 30, at most 300) in
//                                 gperftools' format (read it with `google-pprof <binary> <file>`)
//   /debug/pprof/heap             the allocator's statistics (glibc malloc_info XML)
//   /debug/pprof/threads          the process's threads, one "tid name" per line
//   /debug/pprof/cmdline          the command line, arguments separated by NUL bytes
#pragma once

#include <string>

namespace vorn::node {

// Starts the listener on a task of its own. When it cannot run (an address that is not
// loopback-only, a bind failure) one standard-error line says so; the caller carries on.
void StartProfiling(const std::string& address);

// True when the address can only be reached from the host itself: host "localhost", or a
// loopback IP (127.0.0.0/8, ::1).
bool LoopbackBind(const std::string& address);

}  // namespace vorn::node
