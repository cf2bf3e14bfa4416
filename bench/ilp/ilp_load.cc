// Line-protocol ingest load: N lines of 4 fields over E entities, in time order, sent over C
// connections at once; the rate is lines per second from the first connect until every line
// is queryable. Each run uses a fresh data root, a cold round (table and columns created by
// the first lines) and then a warm round into the same table.
//
//   ilp_load [--lines 10000000] [--conns 1,8,32] [--entities 1000] [--durability strict,relaxed]
//            [--rounds 2] [--server path/to/vorn-db-server]
//            [--peer /usr/bin/victoria-metrics]
//
// With --peer the same lines go to a VictoriaMetrics binary started on a temporary directory
// and free loopback ports (its -influxListenAddr), for the ratio; "queryable" is then the
// moment its query API counts every sample of f0 (after a forced flush). Install it with
// `apt-get install victoria-metrics`; it is a benchmark peer only, not a dependency.
//
// The node counts as done with a round when node.log holds one "ilp: ... disconnected" line
// per connection of the round: a connection logs it after its last line was written to the
// store, where reads see it.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbm/dbm.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

struct options {
  int64_t lines = 10'000'000;
  std::vector<int> conns = {1, 8, 32};
  int entities = 1000;
  std::vector<std::string> durability = {"strict", "relaxed"};
  int rounds = 2;
  std::string server;
  std::string peer;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t c = s.find(',', at);
    if (c == std::string::npos) c = s.size();
    if (c > at) out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  return out;
}

// The lines of connection c of conns: global line g goes to connection g % conns; entity
// g % entities, time base + g / entities ms (so every entity's samples step by 1 ms).
std::string makeLines(const options& o, int c, int conns, int64_t baseMs) {
  std::string out;
  out.reserve(size_t(o.lines / conns + 1) * 80);
  for (int64_t g = c; g < o.lines; g += conns) {
    int64_t e = g % o.entities;
    int64_t ts = baseMs + g / o.entities;
    fmt::format_to(std::back_inserter(out),
                   "load,entity=dev-{:04d} f0={}.25,f1={}i,f2={}.5,f3={} {}000000\n", e, g % 1000, g,
                   e * 3, (g & 1) != 0 ? "true" : "false", ts);
  }
  return out;
}

// Sends every connection's lines at once; returns when all are sent and closed.
bool sendRound(const std::vector<std::string>& bufs, int port) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  for (const std::string& b : bufs) {
    ts.emplace_back([&, port] {
      int fd = vorn::testing::DialLoopback(port);
      if (fd < 0 || !vorn::testing::SendAll(fd, b)) ok = false;
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- vorn-db-server -------------------------------------------------------------------------

std::vector<double> runVorn(const options& o, int conns, const std::string& durability) {
  vorn::testing::TempDir dir("vorn_ilp_load");
  std::string root = dir.File("data"), conf = dir.File("vorn-db.toml");
  int pg = vorn::testing::FreePort(), ilp = vorn::testing::FreePort();
  vorn::testing::WriteBytes(conf, vorn::testing::ILPNodeConfig(root, pg, ilp, "metrics"));
  {
    auto mgr = vorn::dbm::NewManager(root, vorn::engine::Options{});
    if (!mgr.has_value() || !(*mgr)->Create("metrics").ok()) return {};
    auto db = (*mgr)->Open("metrics");
    if (!db.has_value() || !(*db)->SetDurability(durability == "relaxed").ok()) return {};
    if (!(*mgr)->Close().ok()) return {};
  }
  auto node = vorn::testing::NodeProcess::Start(o.server, {"-config", conf});
  if (node == nullptr || !node->WaitForStderr("ilp listening:")) {
    fmt::print(stderr, "node did not start: {}\n", node ? node->Stderr() : "");
    return {};
  }
  std::vector<double> rates;
  for (int r = 0; r < o.rounds; r++) {
    std::vector<std::string> bufs;
    int64_t base = wallMs() - o.lines / o.entities - 60'000 + int64_t(r) * (o.lines / o.entities + 1);
    for (int c = 0; c < conns; c++) bufs.push_back(makeLines(o, c, conns, base));
    const int want = conns * (r + 1);
    auto t0 = Clock::now();
    if (!sendRound(bufs, ilp)) {
      fmt::print(stderr, "sending failed\n");
      return rates;
    }
    while (vorn::testing::CountOf(vorn::testing::ReadBytes(root + "/node.log"), "disconnected (") < want) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(double(o.lines) / secs);
  }
  std::string log = vorn::testing::ReadBytes(root + "/node.log");
  if (log.find("WARN") != std::string::npos) fmt::print(stderr, "node.log has warnings:\n{}\n", log);
  node->Signal(SIGTERM);
  node->Wait();
  return rates;
}

// ---- the peer -------------------------------------------------------------------------------

// One HTTP/1.0 GET on loopback; the body, or "" on failure.
std::string httpGet(int port, const std::string& target) {
  int fd = vorn::testing::DialLoopback(port);
  if (fd < 0) return "";
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", target);
  std::string resp;
  if (vorn::testing::SendAll(fd, req)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
  }
  ::close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// The number in the first "value":[ts,"N"] of a query answer, -1 when there is none.
int64_t queryValue(const std::string& body) {
  size_t v = body.find("\"value\":[");
  if (v == std::string::npos) return -1;
  size_t q = body.find('"', body.find(',', v));
  if (q == std::string::npos) return -1;
  return std::atoll(body.c_str() + q + 1);
}

std::vector<double> runPeer(const options& o, int conns) {
  vorn::testing::TempDir dir("vorn_ilp_peer");
  int http = vorn::testing::FreePort(), ilp = vorn::testing::FreePort();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string data = "-storageDataPath=" + dir.File("vm"), h = fmt::format("-httpListenAddr=127.0.0.1:{}", http),
                i = fmt::format("-influxListenAddr=127.0.0.1:{}", ilp);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(o.peer.c_str(), o.peer.c_str(), data.c_str(), h.c_str(), i.c_str(), "-retentionPeriod=100y",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && httpGet(http, "/health") != "OK"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> rates;
  for (int r = 0; r < o.rounds; r++) {
    std::vector<std::string> bufs;
    int64_t span = o.lines / o.entities + 1;
    int64_t base = wallMs() - 3600'000 + int64_t(r) * span;
    for (int c = 0; c < conns; c++) bufs.push_back(makeLines(o, c, conns, base));
    auto t0 = Clock::now();
    if (!sendRound(bufs, ilp)) break;
    const int64_t want = o.lines * (r + 1);
    const std::string q = fmt::format("/api/v1/query?query=sum(count_over_time(load_f0%5B2h%5D))&time={}",
                                      double(wallMs()) / 1000 + 60);
    while (true) {
      httpGet(http, "/internal/force_flush");
      if (queryValue(httpGet(http, q)) >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // a flush is not free
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(double(o.lines) / secs);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  const char* env = std::getenv("VORN_DB_SERVER");
  o.server = env != nullptr ? env : VORN_DB_SERVER_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--lines") o.lines = std::atoll(v.c_str());
    else if (k == "--entities") o.entities = std::atoi(v.c_str());
    else if (k == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (k == "--server") o.server = v;
    else if (k == "--peer") o.peer = v;
    else if (k == "--durability") o.durability = splitList(v);
    else if (k == "--conns") {
      o.conns.clear();
      for (const std::string& c : splitList(v)) o.conns.push_back(std::atoi(c.c_str()));
    } else {
      fmt::print(stderr, "unknown flag {}\n", k);
      return 2;
    }
  }
  for (int c : o.conns) {
    if (!o.peer.empty()) {
      std::vector<double> rates = runPeer(o, c);
      for (size_t r = 0; r < rates.size(); r++) {
        fmt::print("peer           conns={:<3} lines={} round={} ({}) {:>10.0f} lines/s\n", c, o.lines, r + 1,
                   r == 0 ? "cold" : "warm", rates[r]);
      }
      continue;
    }
    for (const std::string& d : o.durability) {
      std::vector<double> rates = runVorn(o, c, d);
      for (size_t r = 0; r < rates.size(); r++) {
        fmt::print("vorn {:<9} conns={:<3} lines={} round={} ({}) {:>10.0f} lines/s\n", d, c, o.lines, r + 1,
                   r == 0 ? "cold" : "warm", rates[r]);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
