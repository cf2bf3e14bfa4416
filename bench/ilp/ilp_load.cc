// Line-protocol ingest load: N lines of 4 fields over E entities, in time order, sent over C
// connections at once; the rate is lines per second from the first connect until every line
// is queryable. Each run uses a fresh data root, a cold round (table and columns created by
// the first lines) and then a warm round into the same table.
//
//   ilp_load [--lines 10000000] [--conns 1,8,32] [--entities 1000] [--durability strict,relaxed]
//            [--rounds 2] [--server path/to/vorn-db-server]
//            [--peer /usr/bin/victoria-metrics]
//
// With --peer the same lines also go, in the same run and right after the node's rounds of
// each connection count, to a VictoriaMetrics binary started on a temporary directory and
// free loopback ports (its -influxListenAddr), and each line reports its ratio to the peer
// and the machine's load; "queryable" is then the moment its query API counts every sample of
// f0 (after a forced flush). Install it with `apt-get install victoria-metrics`; it is a
// benchmark peer only, not a dependency.
//
// The node counts as done with a round when node.log holds one "ilp: ... disconnected" line
// per connection of the round: a connection logs it after its last line was written to the
// store, where reads see it.
#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ilp_bench.h"
#include "dbm/dbm.h"
#include "testing/testing.h"

namespace {

using vorn::ilpbench::Clock;
using vorn::ilpbench::wallMs;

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
    if (!vorn::ilpbench::sendAll(bufs, ilp)) {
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

std::vector<double> runPeer(const options& o, int conns) {
  vorn::testing::TempDir dir("vorn_ilp_peer");
  vorn::ilpbench::Peer peer(o.peer, dir.File("vm"));
  std::vector<double> rates;
  if (!peer.Start()) {
    fmt::print(stderr, "the peer did not start\n");
    return rates;
  }
  for (int r = 0; r < o.rounds; r++) {
    std::vector<std::string> bufs;
    int64_t span = o.lines / o.entities + 1;
    int64_t base = wallMs() - 3600'000 + int64_t(r) * span;
    for (int c = 0; c < conns; c++) bufs.push_back(makeLines(o, c, conns, base));
    auto t0 = Clock::now();
    if (!vorn::ilpbench::sendAll(bufs, peer.ILPPort())) break;
    const int64_t want = o.lines * (r + 1);
    while (peer.Query("sum(count_over_time(load_f0%5B2h%5D))", double(wallMs()) / 1000 + 60) < want) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // a flush is not free
    }
    rates.push_back(double(o.lines) / vorn::ilpbench::secondsSince(t0));
  }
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
    std::vector<std::vector<double>> vorn;
    for (const std::string& d : o.durability) {
      vorn.push_back(runVorn(o, c, d));
      for (size_t r = 0; r < vorn.back().size(); r++) {
        fmt::print("vorn {:<9} conns={:<3} lines={} round={} ({}) {:>10.0f} lines/s  load {}\n", d, c, o.lines, r + 1,
                   r == 0 ? "cold" : "warm", vorn.back()[r], vorn::ilpbench::loadAverage());
      }
      std::fflush(stdout);
    }
    if (o.peer.empty()) continue;
    std::vector<double> peer = runPeer(o, c);
    for (size_t r = 0; r < peer.size(); r++) {
      std::string ratios;
      for (size_t d = 0; d < vorn.size(); d++) {
        if (r < vorn[d].size()) ratios += fmt::format("  {} {:.2f}x", o.durability[d], vorn[d][r] / peer[r]);
      }
      fmt::print("peer           conns={:<3} lines={} round={} ({}) {:>10.0f} lines/s  load {}{}\n", c, o.lines, r + 1,
                 r == 0 ? "cold" : "warm", peer[r], vorn::ilpbench::loadAverage(), ratios);
    }
    std::fflush(stdout);
  }
  return 0;
}
