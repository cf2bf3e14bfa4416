// Line-protocol load at scale, the node and VictoriaMetrics alternating in one run: E entities
// reporting once a second, written time-major over C connections in relaxed durability, in
// steps up to the largest total (default 10 M, 30 M and 100 M rows of 10,000 entities). After
// each step, for each of the two: the step's ingest rate until every row is queryable, bytes
// per row on disk, peak resident memory during the step and resident memory once idle, and
// count(*), count(*) WHERE temp > 50 and the newest row of every entity, warm (best of three
// after one run) and cold (the first after a restart); and where the node's bytes go, channel
// by channel (entity runs, timestamps, values, Bloom filters, indexes) and outside them.
//
//   ilp_scale [--entities 10000] [--steps 10000000,30000000,100000000] [--conns 8]
//             [--peer /usr/bin/victoria-metrics] [--server path/to/vorn-db-server] [--dir /tmp]
//             [--hold-seconds 0]
//
// --hold-seconds keeps the node running that long after the last step (its PostgreSQL port
// printed), for profiling its reads by hand.
//
// The full run needs about 10 GB of disk under --dir at its peak (both data roots with their
// logs, removed at the end) and up to an hour on a shared machine (20 minutes when it is idle).
// The peer keeps no text values, so its bytes per row hold three of the four fields.
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "ilp_bench.h"
#include "pack_bytes.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace {

using vorn::ilpbench::Clock;
using vorn::ilpbench::secondsSince;

struct options {
  int64_t entities = 10'000;
  std::vector<int64_t> steps = {10'000'000, 30'000'000, 100'000'000};
  int conns = 8;
  std::string server, peer, dir = "/tmp";
  int holdSeconds = 0;
};

// Row g: entity g % E at base + (g / E) seconds. temp follows a slow wave per entity with
// noise in its last digits (about half the rows above 50), hum is noise, load a small integer
// and status mostly "ok": values as sensors report them, not constant columns.
void appendLines(const options& o, int64_t baseMs, int64_t from, int64_t to, std::string& out) {
  for (int64_t g = from; g < to; g++) {
    const int64_t e = g % o.entities, k = g / o.entities;
    uint64_t h = uint64_t(g) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    const int64_t temp = std::llround((50 + 40 * std::sin(double(k) * 0.002 + double(e))) * 100) + int64_t(h % 41) - 20;
    fmt::format_to(std::back_inserter(out), "scale,entity=e{:05d} temp={}.{:02d},hum={}.{},load={}i,status=\"{}\" {}000000\n",
                   e, temp / 100, temp % 100, (h >> 8) % 100, (h >> 16) % 10, (k + e) % 16, (h >> 24) % 50 == 0 ? "warn" : "ok",
                   baseMs + k * 1000);
  }
}

// Sends rows [from, to) over the connections: connection c takes every conns-th stretch of 512
// rows, so each connection's lines stay in time order.
bool sendRows(const options& o, int port, int64_t baseMs, int64_t from, int64_t to) {
  constexpr int64_t kStretch = 512;
  std::vector<int64_t> next(size_t(o.conns));
  for (int c = 0; c < o.conns; c++) next[size_t(c)] = from + c * kStretch;
  return vorn::ilpbench::sendGenerated(o.conns, port, [&](int c, std::string& buf) {
    int64_t& at = next[size_t(c)];
    for (int k = 0; k < 64 && at < to; k++) {
      appendLines(o, baseMs, at, std::min(at + kStretch, to), buf);
      at += kStretch * o.conns;
    }
    return at < to;
  });
}

int64_t diskBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n += int64_t(it->file_size(ec));
  }
  return n;
}

// Polls a process's resident set while a step runs; the peak seen.
class peakWatch {
 public:
  explicit peakWatch(pid_t pid)
      : t_([this, pid](std::stop_token st) {
          while (!st.stop_requested()) {
            peak_ = std::max(peak_.load(), vorn::ilpbench::residentBytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  int64_t stop() {
    t_.request_stop();
    t_.join();
    return peak_;
  }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread t_;
};

struct figures {
  double rate = 0, bytesPerRow = 0;
  int64_t peakRSS = 0, idleRSS = 0;
  // per query: warm, cold (ms)
  std::vector<std::pair<double, double>> q;
  std::vector<int64_t> answers;
};

// ---- the node -------------------------------------------------------------------------------

class node {
 public:
  explicit node(const options& o) : o_(o), dir_("vorn_ilp_scale") {
    root_ = dir_.File("data");
    conf_ = dir_.File("vorn-db.toml");
    pg_ = vorn::testing::FreePort();
    ilp_ = vorn::testing::FreePort();
    vorn::testing::WriteBytes(conf_, vorn::testing::ILPNodeConfig(root_, pg_, ilp_, "metrics"));
  }
  bool prepare() {
    auto mgr = vorn::dbm::NewManager(root_, vorn::engine::Options{});
    if (!mgr.has_value() || !(*mgr)->Create("metrics").ok()) return false;
    auto db = (*mgr)->Open("metrics");
    if (!db.has_value() || !(*db)->SetDurability(true).ok()) return false;
    if (!(*mgr)->Close().ok()) return false;
    auto users = vorn::auth::Store::Load(root_ + "/users.json");
    if (!users.has_value()) return false;
    vorn::auth::User admin;
    admin.Admin = true;
    return (*users)->Create("admin", "adminpw", admin).ok() && start();
  }
  bool start() {
    proc_ = vorn::testing::NodeProcess::Start(o_.server, {"-config", conf_});
    return proc_ != nullptr && proc_->WaitForStderr("ilp listening:", std::chrono::minutes(5)) && connect();
  }
  bool restart() {
    conn_.reset();
    proc_->Signal(SIGTERM);
    proc_->Wait();
    return start();
  }
  void stop() {
    conn_.reset();
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
  // Sends rows [from, to) and waits until every connection has written its last line.
  bool load(int64_t baseMs, int64_t from, int64_t to) {
    const int want = ++rounds_ * o_.conns;
    if (!sendRows(o_, ilp_, baseMs, from, to)) return false;
    while (vorn::testing::CountOf(vorn::testing::ReadBytes(root_ + "/node.log"), "disconnected (") < want) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The first cell of the answer as a number, or the row count when rows is set; ms taken.
  std::pair<int64_t, double> query(const std::string& sql, bool rows) {
    auto t0 = Clock::now();
    vorn::testing::Res r(PQexec(conn_.get(), sql.c_str()));
    const double ms = secondsSince(t0) * 1000;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      fmt::print(stderr, "{}: {}\n", sql, PQresultErrorMessage(r.get()));
      return {-1, ms};
    }
    return {rows ? PQntuples(r.get()) : std::atoll(PQgetvalue(r.get(), 0, 0)), ms};
  }
  pid_t pid() const { return proc_->Pid(); }
  int pgPort() const { return pg_; }
  int64_t disk() const { return diskBytes(root_); }
  const std::string& root() const { return root_; }

 private:
  bool connect() {
    std::string info = fmt::format("host=127.0.0.1 port={} user=admin password=adminpw dbname=metrics sslmode=disable", pg_);
    conn_.reset(PQconnectdb(info.c_str()));
    return PQstatus(conn_.get()) == CONNECTION_OK;
  }
  const options& o_;
  vorn::testing::TempDir dir_;
  std::string root_, conf_;
  int pg_ = 0, ilp_ = 0, rounds_ = 0;
  std::unique_ptr<vorn::testing::NodeProcess> proc_;
  vorn::testing::Conn conn_;
};

// ---- the peer -------------------------------------------------------------------------------

std::string peerQuery(int i) {
  switch (i) {
    case 0: return "sum(count_over_time(scale_temp%5B2d%5D))";
    case 1: return "sum(count_gt_over_time(scale_temp%5B2d%5D,50))";
    default: return "last_over_time(scale_temp%5B2d%5D)";
  }
}

const char* kQueries[] = {"SELECT count(*) FROM scale", "SELECT count(*) FROM scale WHERE temp > 50",
                          "SELECT * FROM scale LATEST ON ts PARTITION BY entity"};
const char* kQueryNames[] = {"count(*)", "count(*) WHERE temp > 50", "newest row of every entity"};

std::pair<int64_t, double> timePeer(vorn::ilpbench::Peer& p, int i, double atSec) {
  auto t0 = Clock::now();
  int64_t v;
  if (i < 2) {
    v = vorn::ilpbench::queryValue(p.QueryBody(peerQuery(i) + "&nocache=1", atSec));
  } else {
    std::string body = p.QueryBody(peerQuery(i) + "&nocache=1", atSec);
    v = vorn::testing::CountOf(body, "\"metric\"");
  }
  return {v, secondsSince(t0) * 1000};
}

void print(const char* who, int64_t total, const figures& f) {
  fmt::print("{:<5} {:>11} rows  ingest {:>6.2f} M rows/s  {:>5.2f} B/row  peak {:>6} MB  idle {:>6} MB  load {}\n", who,
             total, f.rate / 1e6, f.bytesPerRow, f.peakRSS >> 20, f.idleRSS >> 20, vorn::ilpbench::loadAverage());
  for (size_t i = 0; i < f.q.size(); i++) {
    fmt::print("      {:<28} warm {:>8.1f} ms  cold {:>8.1f} ms  answer {}\n", kQueryNames[i], f.q[i].first,
               f.q[i].second, f.answers[i]);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  const char* env = std::getenv("VORN_DB_SERVER");
  o.server = env != nullptr ? env : VORN_DB_SERVER_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--entities") o.entities = std::atoll(v.c_str());
    else if (k == "--conns") o.conns = std::atoi(v.c_str());
    else if (k == "--server") o.server = v;
    else if (k == "--peer") o.peer = v;
    else if (k == "--dir") o.dir = v;
    else if (k == "--hold-seconds") o.holdSeconds = std::atoi(v.c_str());
    else if (k == "--steps") {
      o.steps.clear();
      size_t at = 0;
      while (at < v.size()) {
        size_t c = v.find(',', at);
        if (c == std::string::npos) c = v.size();
        o.steps.push_back(std::atoll(v.substr(at, c - at).c_str()));
        at = c + 1;
      }
    } else {
      fmt::print(stderr, "unknown flag {}\n", k);
      return 2;
    }
  }
  ::setenv("TMPDIR", o.dir.c_str(), 1);
  const int64_t last = o.steps.back();
  const int64_t baseMs = vorn::ilpbench::wallMs() - (last / o.entities) * 1000 - 3600'000;
  const double atSec = double(baseMs + (last / o.entities) * 1000) / 1000 + 1;

  node n(o);
  if (!n.prepare()) {
    fmt::print(stderr, "the node did not start\n");
    return 1;
  }
  std::optional<vorn::testing::TempDir> peerDir;
  std::unique_ptr<vorn::ilpbench::Peer> peer;
  if (!o.peer.empty()) {
    peerDir.emplace("vorn_ilp_scale_peer");
    peer = std::make_unique<vorn::ilpbench::Peer>(o.peer, peerDir->File("vm"));
    if (!peer->Start()) {
      fmt::print(stderr, "the peer did not start\n");
      return 1;
    }
  }
  int64_t done = 0;
  for (int64_t total : o.steps) {
    figures f;
    {
      peakWatch w(n.pid());
      auto t0 = Clock::now();
      if (!n.load(baseMs, done, total)) return 1;
      f.rate = double(total - done) / secondsSince(t0);
      f.peakRSS = w.stop();
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    f.idleRSS = vorn::ilpbench::residentBytes(n.pid());
    for (int i = 0; i < 3; i++) {
      auto [v, ms] = n.query(kQueries[i], i == 2);
      double best = 1e18;
      for (int k = 0; k < 3; k++) best = std::min(best, n.query(kQueries[i], i == 2).second);
      f.q.push_back({best, 0});
      f.answers.push_back(v);
    }
    for (int i = 0; i < 3; i++) {
      if (!n.restart()) return 1;
      f.q[size_t(i)].second = n.query(kQueries[i], i == 2).second;
    }
    f.bytesPerRow = double(n.disk()) / double(total);
    print("node", total, f);
    vorn::ilpbench::PrintPackBytes(vorn::ilpbench::MeasurePackBytes(n.root()), total, "      ");

    if (peer) {
      figures p;
      {
        peakWatch w(peer->Pid());
        auto t0 = Clock::now();
        if (!sendRows(o, peer->ILPPort(), baseMs, done, total)) return 1;
        while (peer->Query(peerQuery(0), atSec) < total) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        p.rate = double(total - done) / secondsSince(t0);
        p.peakRSS = w.stop();
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
      p.idleRSS = vorn::ilpbench::residentBytes(peer->Pid());
      for (int i = 0; i < 3; i++) {
        auto [v, ms] = timePeer(*peer, i, atSec);
        double best = 1e18;
        for (int k = 0; k < 3; k++) best = std::min(best, timePeer(*peer, i, atSec).second);
        p.q.push_back({best, 0});
        p.answers.push_back(v);
      }
      for (int i = 0; i < 3; i++) {
        peer->Stop();
        if (!peer->Start()) return 1;
        p.q[size_t(i)].second = timePeer(*peer, i, atSec).second;
      }
      p.bytesPerRow = double(diskBytes(peerDir->File("vm"))) / double(total);
      print("peer", total, p);
      fmt::print("      ratios (node / peer): ingest {:.2f}x", f.rate / p.rate);
      for (size_t i = 0; i < 3; i++) fmt::print("  {} warm {:.2f}x cold {:.2f}x", kQueryNames[i], p.q[i].first / f.q[i].first, p.q[i].second / f.q[i].second);
      fmt::print("\n");
    }
    done = total;
  }
  if (o.holdSeconds > 0) {
    fmt::print("node pid {} holds on PostgreSQL port {} for {} s\n", n.pid(), n.pgPort(), o.holdSeconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
  }
  n.stop();
  return 0;
}
