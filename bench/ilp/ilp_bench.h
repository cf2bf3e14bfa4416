// What the line-protocol load benchmarks share: sending prepared or generated lines over
// several loopback connections at once, and the VictoriaMetrics peer (started on a temporary
// directory and free loopback ports, asked over its HTTP API).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/node_process.h"

namespace vorn::ilpbench {

using Clock = std::chrono::steady_clock;

inline int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sends every buffer on a connection of its own, all at once; true when all were sent.
inline bool sendAll(const std::vector<std::string>& bufs, int port) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  for (const std::string& b : bufs) {
    ts.emplace_back([&, port] {
      int fd = testing::DialLoopback(port);
      if (fd < 0 || !testing::SendAll(fd, b)) ok = false;
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

// Sends conns streams at once, each generated piece by piece: gen(c, buf) appends the next
// lines of connection c to buf and returns false once that connection has nothing left.
inline bool sendGenerated(int conns, int port, const std::function<bool(int, std::string&)>& gen) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  for (int c = 0; c < conns; c++) {
    ts.emplace_back([&, c, port] {
      int fd = testing::DialLoopback(port);
      if (fd < 0) {
        ok = false;
        return;
      }
      std::string buf;
      for (bool more = true; more;) {
        buf.clear();
        more = gen(c, buf);
        if (!buf.empty() && !testing::SendAll(fd, buf)) {
          ok = false;
          break;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

// A process's resident set in bytes, 0 when it cannot be read.
inline int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

// The machine's load averages, as uptime prints them.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("{:.2f} {:.2f} {:.2f}", a, b, c);
}

// One HTTP/1.0 GET on loopback; the body, or "" on failure.
inline std::string httpGet(int port, const std::string& target) {
  int fd = testing::DialLoopback(port);
  if (fd < 0) return "";
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", target);
  std::string resp;
  if (testing::SendAll(fd, req)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
  }
  ::close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// The number in the first "value":[ts,"N"] of a query answer, -1 when there is none.
inline int64_t queryValue(const std::string& body) {
  size_t v = body.find("\"value\":[");
  if (v == std::string::npos) return -1;
  size_t q = body.find('"', body.find(',', v));
  if (q == std::string::npos) return -1;
  return std::atoll(body.c_str() + q + 1);
}

// A VictoriaMetrics process on a data directory of the caller's, its line-protocol and HTTP
// listeners on free loopback ports.
class Peer {
 public:
  Peer(std::string binary, std::string dataDir) : bin_(std::move(binary)), data_(std::move(dataDir)) {}
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts it and waits until it reports healthy; false when it did not come up.
  bool Start() {
    http_ = testing::FreePort();
    ilp_ = testing::FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string data = "-storageDataPath=" + data_, h = fmt::format("-httpListenAddr=127.0.0.1:{}", http_),
                  i = fmt::format("-influxListenAddr=127.0.0.1:{}", ilp_);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(bin_.c_str(), bin_.c_str(), data.c_str(), h.c_str(), i.c_str(), "-retentionPeriod=100y",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 3000; i++) {
      if (httpGet(http_, "/health") == "OK") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Makes what it received searchable, then answers the query (PromQL/MetricsQL, already
  // URL-escaped) at time atSec: the first value, -1 when none.
  int64_t Query(const std::string& q, double atSec) {
    httpGet(http_, "/internal/force_flush");
    return queryValue(httpGet(http_, fmt::format("/api/v1/query?query={}&time={}", q, atSec)));
  }
  // The raw answer of a query, for counting its series.
  std::string QueryBody(const std::string& q, double atSec) {
    return httpGet(http_, fmt::format("/api/v1/query?query={}&time={}", q, atSec));
  }
  int ILPPort() const { return ilp_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string bin_, data_;
  pid_t pid_ = -1;
  int http_ = 0, ilp_ = 0;
};

}  // namespace vorn::ilpbench
