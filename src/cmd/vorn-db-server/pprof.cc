// The profiling listener: one request per connection, answered in turn on one task (a CPU
// profile holds the task for its duration, which is what one profiler per process needs).
#include "cmd/vorn-db-server/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cmd/vorn-db-server/listen.h"
#include "cmd/vorn-db-server/node.h"
#include "fsutil/fsutil.h"

#ifdef VORN_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace vorn::node {
namespace {

// Profiling runs on one detached thread: StartProfiling opens the socket only after LoopbackBind
// accepts the address, then passes each accepted connection to handle and closes it afterwards.
// handle reads as far as the blank line that ends the headers, chooses by path, and has a helper
// build the whole body as a string, so that answer can state its length before sending it. Write
// failures are ignored, since they concern only that one reply.
void answer(int c, int status, std::string_view type, std::string_view body) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, status == 200 ? "OK" : "Error", type, body.size());
  (void)fsutil::WriteAll(c, head, "profiling connection");
  (void)fsutil::WriteAll(c, body, "profiling connection");
}

// A file that cannot be read gives an empty string, so callers cannot tell failure from an empty
// file.
std::string readFile(const std::string& path) {
  auto r = fsutil::ReadFile(path);
  return r.has_value() ? *r : std::string();
}

std::string heapStats() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return "";
  struct mallinfo2 mi = mallinfo2();
  // mallinfo2 counts mmapped blocks apart from the arena, so hblkhd is added to both totals. The
  // line is an XML comment to keep the reply parseable.
  fmt::print(f, "<!-- in use {} bytes, from the system {} bytes (arena {}, mmap {}) -->\n",
             mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, mi.arena, mi.hblkhd);
  malloc_info(0, f);
  // The stream must be closed before buf and len are used: closing flushes it and sets both. The
  // buffer then belongs to this function, hence the free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string threads() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = readFile(fmt::format("/proc/self/task/{}/comm", e->d_name));
    // comm brings its own line feed. A thread that ends between readdir and the read leaves it
    // empty, and the bare line feed keeps one line per thread.
    out += fmt::format("{} {}", e->d_name, comm.empty() ? "\n" : comm);
  }
  closedir(d);
  return out;
}

// Blocks the caller for the whole duration and sets status on each path; on failure the returned
// text is the error message.
std::string cpuProfile(int seconds, int& status) {
#ifdef VORN_HAVE_PROFILER
  char path[] = "/tmp/vorn-cpu-profile-XXXXXX";
  // Only reserves a unique name: the profiler opens the file itself by path, so the descriptor is
  // closed at once.
  int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    status = 500;
    return fmt::format("temporary file: {}\n", strerror(errno));
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    (void)fsutil::RemoveFile(path);
    status = 500;
    return "the CPU profiler could not start\n";
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it must come before the read.
  ProfilerStop();
  std::string data = readFile(path);
  (void)fsutil::RemoveFile(path);
  status = 200;
  return data;
#else
  (void)seconds;
  status = 501;
  return "this build has no CPU profiler (gperftools was not found)\n";
#endif
}

void handle(int c) {
  std::string req;
  char buf[4096];
  // The size is tested before each read, so a request can exceed 65536 bytes by less than one
  // buffer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    auto n = fsutil::ReadSome(c, buf, sizeof buf, "profiling connection");
    if (!n.has_value() || *n == 0) return;
    req.append(buf, *n);
  }
  // Without any space sp1 + 1 wraps to 0 and the second search fails too, so the check below
  // covers both.
  size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  // "/debug/pprof/profile?seconds=5" splits into the path and "seconds=5". Without a '?' both
  // sizes are equal and the query stays empty.
  std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
  if (req.compare(0, sp1, "GET") != 0) {
    answer(c, 405, "text/plain", "GET only\n");
  } else if (path == "/debug/pprof/" || path == "/debug/pprof") {
    answer(c, 200, "text/plain",
           "/debug/pprof/profile?seconds=N  CPU profile (gperftools format)\n"
           "/debug/pprof/heap               allocator statistics\n"
           "/debug/pprof/threads            threads of the process\n"
           "/debug/pprof/cmdline            command line\n");
  } else if (path == "/debug/pprof/cmdline") {
    std::string cmd = readFile("/proc/self/cmdline");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    answer(c, 200, "text/plain", cmd);
  } else if (path == "/debug/pprof/heap") {
    answer(c, 200, "text/xml", heapStats());
  } else if (path == "/debug/pprof/threads") {
    answer(c, 200, "text/plain", threads());
  } else if (path == "/debug/pprof/profile") {
    int seconds = 30;
    if (size_t at = query.find("seconds="); at != std::string::npos) {
      // Skips the 8 characters of "seconds=". Text that is not a number becomes 0, which the range
      // check refuses.
      seconds = std::atoi(query.c_str() + at + 8);
    }
    if (seconds < 1 || seconds > 300) {
      answer(c, 400, "text/plain", "seconds must be 1 to 300\n");
      return;
    }
    int status = 500;
    std::string body = cpuProfile(seconds, status);
    answer(c, status, status == 200 ? "application/octet-stream" : "text/plain", body);
  } else {
    answer(c, 404, "text/plain", "not found\n");
  }
}

}  // namespace

// Names other than "localhost" are refused without being resolved, and the port is not examined.
bool LoopbackBind(const std::string& address) {
  std::string host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return false;
    // "[::1]:6060" has its bracket at index 4, so three characters remain: "::1".
    host = address.substr(1, close - 1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
  }
  // An empty host, as in ":6060", does not restrict the listener to loopback.
  if (host.empty()) return false;
  if (host == "localhost") return true;
  struct in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void StartProfiling(const std::string& address) {
  if (!LoopbackBind(address)) {
    Note(fmt::format("vorn-db: profiling listener not started: {} is not a loopback address "
                     "(it serves without authentication)",
                     address));
    return;
  }
  auto fd = ListenTCP(address);
  if (!fd.has_value()) {
    Note(fmt::format("vorn-db: profiling listener stopped: {}", fd.error().message()));
    return;
  }
  Note(fmt::format("vorn-db: profiling listener on http://{}/debug/pprof/", address));
  std::thread([l = *fd] {
    while (true) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These errors concern a signal or a single aborted connection; any other one ends the
        // listener.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        Note(fmt::format("vorn-db: profiling listener stopped: accept: {}", strerror(errno)));
        return;
      }
      handle(c);
      ::close(c);
    }
  }).detach();
}

}  // namespace vorn::node
