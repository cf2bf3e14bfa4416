// vorn-db-server: prints the sample configuration, resets an administrator offline, runs the
// first-run wizard when there is no configuration, or runs the node.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bulk/bulk.h"
#include "cmd/vorn-db-server/flags.h"
#include "cmd/vorn-db-server/node.h"
#include "cmd/vorn-db-server/pprof.h"
#include "config/config.h"
#include "fsutil/fsutil.h"
#include "kv/kv.h"
#include "rows/rows.h"
#include "setup/setup.h"
#include "sql/sql.h"
#include "ts/ts.h"

namespace {

void writeOut(int fd, std::string_view text) { (void)vorn::fsutil::WriteAll(fd, text, "output"); }

void unblockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits the mask
  // and node mode takes them with sigwait; the other modes unblock them again.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that hung up is an error on its socket's write, never the end of the process.
  signal(SIGPIPE, SIG_IGN);

  std::string program = argc > 0 ? argv[0] : "vorn-db-server";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vorn::node::ParsedFlags parsed = vorn::node::ParseFlags(args);
  if (parsed.What == vorn::node::ParsedFlags::Help) {
    writeOut(STDERR_FILENO, vorn::node::Usage(program));
    return 0;
  }
  if (parsed.What == vorn::node::ParsedFlags::Bad) {
    writeOut(STDERR_FILENO, parsed.Error + "\n" + vorn::node::Usage(program));
    return 2;
  }
  const vorn::node::Flags& flags = parsed.Values;

  if (const char* pprof = std::getenv("VORN_PPROF"); pprof != nullptr && *pprof != '\0') {
    vorn::node::StartProfiling(pprof);
  }

  if (flags.SampleConfig) {
    writeOut(STDOUT_FILENO, vorn::config::SampleConfig());
    return 0;
  }
  if (!flags.ResetAdmin.empty()) {
    unblockStopSignals();
    if (vorn::Error err = vorn::node::RunResetAdmin(flags.Config, flags.ResetAdmin); !err.ok()) {
      vorn::node::Note(err.message());
      return 1;
    }
    return 0;
  }
  if (vorn::setup::NeedsSetup(flags.Config)) {
    unblockStopSignals();
    return vorn::node::RunWizard(flags);
  }
  // The table engines of this node: time-series, rows and key/value tables.
  static vorn::sql::EngineSet engines;
  engines.Serve("", &vorn::ts::Engine());
  engines.Serve("rows", &vorn::rows::Engine());
  engines.Serve("kv", &vorn::kv::Engine());
  // Tests make every entity of a parallel row sweep wait this long (milliseconds), so that a
  // statement runs long on purpose; it is not a configuration setting.
  if (const char* t = std::getenv("VORN_TEST_SWEEP_PAUSE_MS"); t != nullptr && std::atoll(t) > 0) {
    vorn::ts::SetSweepEntityPause(std::chrono::milliseconds(std::atoll(t)));
  }
  // Table packages and OpenStreetMap imports.
  static vorn::bulk::Statements bulk(vorn::bulk::Options{flags.Config});
  engines.ServeBulk(&bulk);
  return vorn::node::RunNode(flags, engines);
}
