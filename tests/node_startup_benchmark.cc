// Node start-up time: from spawning vorn-db-server to its PostgreSQL port accepting a TCP
// connection, on an empty data root and on one holding 100 databases, then SIGTERM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "dbm/dbm.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

// Tries one TCP connection to the loopback port and closes it at once. Each try takes a new
// socket, and a refused connection gives false, so the caller can poll until the node listens.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void BM_NodeStartup(benchmark::State& state) {
  const int databases = int(state.range(0));
  testing::TempDir dir("vorn_bench_start");
  std::string root = dir.File("data");
  {
    // The manager is closed before the loop because the node needs the data root's lock for
    // itself.
    auto mgr = dbm::NewManager(root, engine::Options{});
    if (!mgr.has_value()) {
      state.SkipWithError(mgr.error().message().c_str());
      return;
    }
    for (int i = 0; i < databases; i++) (void)(*mgr)->Create(fmt::format("db{:03}", i));
    (void)(*mgr)->Close();
  }
  std::string conf = dir.File("vorn-db.toml");
  std::string bin = VORN_DB_SERVER_PATH;
  for (auto _ : state) {
    state.PauseTiming();
    // The port and configuration change with each iteration, outside the timing; the data root
    // stays the same.
    int port = testing::FreePort();
    testing::WriteBytes(conf, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root, port));
    state.ResumeTiming();
    auto node = testing::NodeProcess::Start(bin, {"-config", conf});
    while (!connects(port)) {
      // Without this check a node that exits early would leave the loop polling forever.
      if (!node->Running()) {
        state.SkipWithError("the node ended during start-up");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Shut-down is not timed, but Wait must return before the next node can take the same root.
    state.PauseTiming();
    node->Signal(SIGTERM);
    node->Wait();
    state.ResumeTiming();
  }
}
// Wall time counts because the work happens in the child process.
BENCHMARK(BM_NodeStartup)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn
