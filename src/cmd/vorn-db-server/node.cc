// Node mode: every node-wide object built once in a fixed order, the listeners started, then
// the wait for the first SIGINT or SIGTERM and the orderly shut-down.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "auth/auth.h"
#include "brume/brume.h"
#include "bus/bus.h"
#include "cmd/vorn-db-server/listen.h"
#include "cmd/vorn-db-server/node.h"
#include "config/config.h"
#include "dbm/dbm.h"
#include "engine/engine.h"
#include "fsutil/fsutil.h"
#include "jobs/jobs.h"
#include "obs/obs.h"
#include "server/console.h"
#include "server/ilp_server.h"
#include "server/pg_server.h"
#include "server/server.h"
#include "setup/setup.h"
#include "sql/sql.h"

namespace vorn::node {
namespace {

// An operator fixes the soft memory limit (bytes) through this variable; start-up then
// leaves it alone.
constexpr const char* kMemoryLimitEnv = "VORN_MEMORY_LIMIT";
// Tests shorten the PostgreSQL login time-out (milliseconds) through this variable; it is not
// a configuration setting.
constexpr const char* kAuthTimeoutEnv = "VORN_PG_AUTH_TIMEOUT_MS";
// Tests lengthen the time a PostgreSQL connection has for its first start-up packet
// (milliseconds, normally 5 s, the TLS handshake included) through this variable, so that
// what they hold stalls for as long as they look; it is not a configuration setting.
constexpr const char* kStartupTimeoutEnv = "VORN_PG_STARTUP_TIMEOUT_MS";
// Tests change the PostgreSQL connections' write deadline (milliseconds, normally 60 s) through
// this variable; it is not a configuration setting.
constexpr const char* kWriteTimeoutEnv = "VORN_PG_WRITE_TIMEOUT_MS";
// Tests shorten the console stream's heartbeat and account re-check (milliseconds, normally
// 15 s) through this variable; it is not a configuration setting.
constexpr const char* kConsoleHeartbeatEnv = "VORN_CONSOLE_HEARTBEAT_MS";
// Tests shorten the console token's lifetime (milliseconds, normally 12 hours) through this
// variable; it is not a configuration setting.
constexpr const char* kConsoleTokenTTLEnv = "VORN_CONSOLE_TOKEN_TTL_MS";
// Tests shift the wall clock that rows and key/value writes are stamped with and keys expire
// by (milliseconds, negative to step it back, normally 0) through this variable, to restart a
// node with its clock behind; it is not a configuration setting.
constexpr const char* kClockShiftEnv = "VORN_CLOCK_SHIFT_MS";
std::atomic<int64_t> clockShiftMs{0};
int64_t shiftedNow() { return NowUnixMs() + clockShiftMs.load(std::memory_order_relaxed); }

constexpr int64_t kMiB = 1048576;
constexpr int kMallocArenas = 8;
// How long statements running at shut-down may take to finish before they are cancelled.
constexpr std::chrono::seconds kDrainGrace{5};
// How long running imports may take to notice their cancel at shut-down.
constexpr std::chrono::milliseconds kImportGrace{5000};
// How long console requests may take to end at shut-down.
constexpr std::chrono::seconds kConsoleDeadline{5};

[[noreturn]] void fatal(const Error& err) {
  Note(err.message());
  ::_exit(1);
}

// The process's soft memory limit: while the allocator holds more than this, the memory it
// has free is handed back to the system. Checked every 5 s on a task of its own.
void startMemoryTarget(int64_t limit) {
  std::thread([limit] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      struct mallinfo2 mi = mallinfo2();
      if (int64_t(mi.arena + mi.hblkhd) > limit) malloc_trim(0);
    }
  }).detach();
}

// Fixes the allocator's thresholds instead of letting them adapt. glibc raises its mapping
// and trim thresholds (to 32 and 64 MiB at most) each time a large block is freed; from then
// on every arena may keep that much free memory resident at its top, which malloc_trim does not
// reach in the arenas of other threads, so a fold, a line-protocol flood or a huge statement
// would leave the node near its peak for good. Blocks of 1 MiB or more (the folds' and
// compactions' column blocks, compression buffers) are mapped and unmapped on their own, so
// the memory of a step that ended goes back at once instead of staying between an arena's
// live blocks; an arena hands its free top back to the system past 1 MiB.
void boundAllocatorRetention() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

int64_t envMemoryLimit() {
  const char* v = std::getenv(kMemoryLimitEnv);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : 0;
}

void closeListener(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // wakes the accept loop
}

}  // namespace

int RunNode(const Flags& flags, const sql::EngineSet& engines) {
  boundAllocatorRetention();
  // The allocator gives each thread that meets a busy arena a new one, up to eight per core,
  // and memory freed in one arena serves only its own threads: under ingest the folds',
  // compactions' and connections' threads kept about 100 MB more resident than in use (a
  // 30 M-row line-protocol load), eight arenas about 60 MB, at the same ingest rate. A
  // MALLOC_ARENA_MAX in the environment is left to stand.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);

  // 1. Configuration.
  auto loaded = config::Load(flags.Config);
  if (!loaded.has_value()) fatal(loaded.error());
  config::Config cfg = std::move(*loaded);
  const std::string& root = cfg.Root;

  // 2. Memory budgets from the control group's limit.
  if (auto limit = config::CgroupMemoryLimit(); limit.has_value()) {
    std::vector<std::string> notes = cfg.DeriveMemoryDefaults(*limit);
    std::string joined;
    for (const std::string& n : notes) {
      if (!joined.empty()) joined += ' ';
      joined += n;
    }
    int64_t soft = (*limit / 4) * 3;
    std::string how;
    if (envMemoryLimit() > 0 || (std::getenv(kMemoryLimitEnv) && *std::getenv(kMemoryLimitEnv))) {
      how = fmt::format("soft memory limit {} MiB (left to {})", soft / kMiB, kMemoryLimitEnv);
    } else {
      startMemoryTarget(soft);
      how = fmt::format("soft memory limit {} MiB", soft / kMiB);
    }
    Note(fmt::format("vorn-db: cgroup memory limit {} MiB: {}; {}", *limit / kMiB, joined, how));
  }
  if (int64_t fixed = envMemoryLimit(); fixed > 0) startMemoryTarget(fixed);

  // 3. The user store.
  auto usersLoaded = auth::LoadStore(root + "/users.json");
  if (!usersLoaded.has_value()) fatal(usersLoaded.error());
  std::shared_ptr<auth::Store> users = *usersLoaded;

  // 4. A waiting bootstrap administrator.
  auth::BootstrapResult boot = users->ConsumeBootstrap(root);
  if (!boot.Applied.empty()) {
    Note(fmt::format("vorn-db: bootstrap-admin: admin {} applied from {}", Quote(boot.Applied),
                     "bootstrap-admin.json"));
  }
  if (!boot.Err.ok()) Note(fmt::format("vorn-db: bootstrap-admin: {}", boot.Err.message()));

  // 5. The bootstrap watcher, stopped at shut-down.
  std::jthread watcher([users, root](std::stop_token stop) {
    users->WatchBootstrap(stop, root, std::chrono::seconds(5),
                          [](const std::string& line) { Note(line); });
  });

  // 6. The database manager over the data root (it holds LOCK until it is closed).
  engine::Options engineOpts;
  engineOpts.GroupCommit = cfg.Engine.GroupCommit.Std();
  engineOpts.MergeEvery = cfg.Engine.MergeEvery.Std();
  engineOpts.MergeBytes = cfg.Engine.MergeBytes;
  engineOpts.MemBudget = cfg.Engine.MemBudget;
  engineOpts.ThrottleBps = cfg.Engine.MergeThrottle;
  engineOpts.Caches = engine::NewReadCaches(cfg.Engine.BlockCache == 0 ? engine::kDefaultBlockCacheBytes
                                                                       : cfg.Engine.BlockCache);
  auto mgrMade = dbm::NewManager(root, engineOpts);
  if (!mgrMade.has_value()) fatal(mgrMade.error());
  std::unique_ptr<dbm::Manager> mgr = std::move(*mgrMade);
  if (const char* shift = std::getenv(kClockShiftEnv); shift != nullptr && std::atoll(shift) != 0) {
    clockShiftMs.store(std::atoll(shift));
    mgr->SetClock(shiftedNow);
  }

  // 7. Unique-index settings and the sweeper (every 60 s, more often for an idle limit under
  // two minutes). Values not above 0 keep the defaults (4 MiB, 8 runs).
  dbm::SetUniqueFlushBytes(cfg.Engine.UniqueFlushBytes);
  dbm::SetUniqueMaxRuns(int(std::min<int64_t>(cfg.Engine.UniqueMaxRuns, 1 << 20)));
  mgr->StartUniqueSweeper(dbm::UniqueSweepEvery(cfg.Engine.UniqueIdle.Std()), cfg.Engine.UniqueIdle.Std(),
                          cfg.Engine.UniqueIndexBudget > 0 ? cfg.Engine.UniqueIndexBudget : int64_t(134217728),
                          dbm::UniqueFlushBytes(), dbm::UniqueMaxRuns(), [](const std::string& line) { Note(line); });

  // 8. Process-wide budgets.
  if (cfg.Engine.QueryMemBudget > 0) sql::QueryMemBudget.store(cfg.Engine.QueryMemBudget);
  if (cfg.Engine.ReadSourceBudget != 0) engine::ReadSourceBudget.store(cfg.Engine.ReadSourceBudget);
  if (cfg.Engine.ReadNodeBudget != 0) engine::ReadNodeBudget.store(cfg.Engine.ReadNodeBudget);
  if (cfg.Engine.StatementTimeout.Nanos > 0) sql::StatementTimeout.store(cfg.Engine.StatementTimeout.Std());

  // 9. The node bus.
  auto nodeBus = std::make_unique<bus::Bus>(8192);
  mgr->SetBus(nodeBus.get());

  // 10. A node without an administrator cannot be administered.
  if (!users->HasAdmin()) {
    Note(fmt::format("vorn-db: no admin exists — create one with: vorn-db-server -config {} "
                     "-reset-admin <user>",
                     flags.Config));
  }

  // 11. The operations log.
  auto ops = std::make_unique<obs::Log>(1000, nodeBus.get());
  if (Error err = ops->ToFile(root + "/node.log"); !err.ok()) fatal(err);

  // 12. Error reporting.
  std::shared_ptr<brume::Client> reporter;
  if (!cfg.Brume.DSN.empty()) {
    brume::Options bo;
    bo.DSN = cfg.Brume.DSN;
    bo.Release = fmt::format("vorn-db-server@{}", server::Version);
    reporter = brume::StartReporting(bo, [&](const std::string& line) { ops->Warn("{}", line); });
    if (reporter) {
      auto hook = brume::LogHook(reporter, cfg.Brume.Level == "all");
      ops->SetCapture([hook](std::string level, std::string message) { hook(level, message); });
      if (cfg.Brume.Metrics) {
        std::thread([reporter] {
          std::stop_source never;
          brume::RunMetrics(never.get_token(), *reporter, std::chrono::seconds(60));
        }).detach();
      }
    }
  }

  // 13. The session registry; the node is up.
  auto sessions = std::make_unique<obs::Sessions>(nodeBus.get());
  mgr->SetOps(ops.get());
  ops->Info("node started (root {})", root);

  // 14. TLS.
  std::shared_ptr<server::TLSConfig> tls;
  if (!cfg.TLS.Cert.empty()) {
    auto t = server::ReloadingTLS(cfg.TLS.Cert, cfg.TLS.Key);
    if (!t.has_value()) fatal(t.error());
    tls = *t;
  }

  // 15. The PostgreSQL listener.
  auto pgListen = ListenTCP(cfg.Listen.PG);
  if (!pgListen.has_value()) fatal(pgListen.error());
  int pgFD = *pgListen;
  Note(fmt::format("pg-wire listening: {} (TLS: {})", cfg.Listen.PG, tls ? "true" : "false"));
  auto jobRegistry = std::make_unique<jobs::Registry>(nodeBus.get());
  auto pg = std::make_unique<server::PGServer>();
  pg->Users = users;
  pg->DBs = mgr.get();
  pg->Engines = &engines;
  pg->TLS = tls;
  pg->RequireTLS = cfg.TLS.Require;
  pg->Slow = cfg.Engine.SlowStatement.Std();
  pg->Obs = ops.get();
  pg->Conns = sessions.get();
  pg->Bus = nodeBus.get();
  pg->Jobs = jobRegistry.get();
  if (const char* t = std::getenv(kAuthTimeoutEnv); t != nullptr && std::atoi(t) > 0) {
    pg->AuthTimeout = std::chrono::milliseconds(std::atoi(t));
  }
  if (const char* t = std::getenv(kStartupTimeoutEnv); t != nullptr && std::atoll(t) > 0) {
    pg->StartupTimeout = std::chrono::milliseconds(std::atoll(t));
  }
  if (const char* t = std::getenv(kWriteTimeoutEnv); t != nullptr && std::atoll(t) > 0) {
    pg->WriteTimeout = std::chrono::milliseconds(std::atoll(t));
  }
  std::thread([srv = pg.get(), pgFD] {
    if (Error err = srv->Serve(pgFD); !err.ok()) Note(fmt::format("pg-wire: {}", err.message()));
  }).detach();

  // 16. The line-protocol server, into a database that must exist.
  server::ManagerResolver resolver(mgr.get());
  std::unique_ptr<server::ILPServer> ilp;
  int ilpFD = -1;
  if (!cfg.Listen.ILP.empty()) {
    if (auto db = mgr->Open(cfg.Listen.ILPDB); !db.has_value()) fatal(db.error());
    auto ilpListen = ListenTCP(cfg.Listen.ILP);
    if (!ilpListen.has_value()) fatal(ilpListen.error());
    ilpFD = *ilpListen;
    Note(fmt::format("ilp listening: {} → db {}", cfg.Listen.ILP, cfg.Listen.ILPDB));
    ilp = std::make_unique<server::ILPServer>();
    ilp->DBs = &resolver;
    ilp->Name = cfg.Listen.ILPDB;
    ilp->MaxConns = int(cfg.Listen.ILPMaxConns);
    ilp->Obs = ops.get();
    ilp->Conns = sessions.get();
    std::thread([srv = ilp.get(), ilpFD] { (void)srv->Serve(ilpFD); }).detach();
  }
  // 17. The admin console.
  std::unique_ptr<server::HTTPServer> console;
  std::unique_ptr<server::httpServer> consoleHTTP;
  int consoleFD = -1;  // served once every hook a request may call is set (below)
  if (!cfg.Listen.HTTP.empty()) {
    console = std::make_unique<server::HTTPServer>();
    console->Users = users;
    console->DBs = mgr.get();
    console->Engines = &engines;
    console->Obs = ops.get();
    console->Conns = sessions.get();
    console->Jobs = jobRegistry.get();
    console->UI = &server::EmbeddedUI();
    console->DevOrigin = cfg.Listen.HTTPDevOrigin;
    console->ConfPath = flags.Config;
    console->StateDir = root;
    console->BrumeDSN = cfg.Brume.DSN;
    console->BrumeLevel = cfg.Brume.Level;
    console->BrumeMetrics = cfg.Brume.Metrics;
    console->ListenPG = cfg.Listen.PG;
    console->ListenILP = cfg.Listen.ILP;
    console->ListenILPDB = cfg.Listen.ILPDB;
    console->ListenHTTP = cfg.Listen.HTTP;
    console->TLSOn = tls != nullptr;
    if (const char* t = std::getenv(kConsoleHeartbeatEnv); t != nullptr && std::atoi(t) > 0) {
      console->StreamMaxIdle = std::chrono::milliseconds(std::atoi(t));
    }
    if (const char* t = std::getenv(kConsoleTokenTTLEnv); t != nullptr && std::atoi(t) > 0) {
      console->TokenTTL = std::chrono::milliseconds(std::atoi(t));
    }
    std::thread([c = console.get()] { c->Janitor(std::stop_source().get_token()); }).detach();
    auto httpListen = ListenTCP(cfg.Listen.HTTP);
    if (!httpListen.has_value()) fatal(httpListen.error());
    server::httpOptions hopts;
    hopts.TLS = tls;
    console->TryBind = [](const std::string& addr) -> Error {
      ASSIGN_OR_RETURN(int fd, ListenTCP(addr));
      ::close(fd);
      return Error();
    };
    consoleHTTP = std::make_unique<server::httpServer>(console->Handler(), hopts);
    if (tls) {
      Note(fmt::format("admin console listening: https://{}", cfg.Listen.HTTP));
    } else {
      if (!server::LoopbackBind(cfg.Listen.HTTP)) {
        ops->Warn("admin console on {} is plaintext HTTP and not loopback-only — put it behind TLS or bind "
                  "127.0.0.1; the admin password and bearer tokens cross the wire in the clear otherwise",
                  cfg.Listen.HTTP);
      }
      Note(fmt::format("admin console listening: http://{}", cfg.Listen.HTTP));
    }
    consoleFD = *httpListen;
  }

  // Shut-down's steps up to the closed databases: the console drained, line-protocol
  // connections ended, PostgreSQL connections drained, reports flushed, every database's
  // log and unique indexes flushed and closed. Runs once, for a signal or a restart; the
  // status is not 0 when connections did not end or a database failed to close.
  std::atomic<bool> stopping{false};
  auto stopServing = [&]() -> int {
    closeListener(pgFD);
    // Console requests end before the databases close: streams end, queries and window reads
    // still running at half the deadline are cancelled.
    if (consoleHTTP) {
      if (int left = consoleHTTP->Shutdown(kConsoleDeadline); left > 0) {
        Note(fmt::format("shutting down: {} console requests did not end; the databases are left for log "
                         "replay at the next start", left));
        return 1;
      }
    }
    // The line-protocol connections stop reading and write what they have read before the
    // databases close under them.
    if (ilp) ilp->Shutdown();
    // Sessions end before the databases they use close: idle connections at once, running
    // statements after a grace (then cancelled).
    if (int left = pg->Drain(kDrainGrace); left > 0) {
      Note(fmt::format("shutting down: {} PostgreSQL connections did not end; the databases are "
                       "left for log replay at the next start", left));
      return 1;
    }
    // Running imports are cancelled and end "canceled" before their databases close; their
    // finished batches are durable already.
    if (const sql::BulkStatements* bulk = engines.Bulk(); bulk != nullptr) bulk->Shutdown(kImportGrace);
    if (reporter) reporter->Flush(std::chrono::seconds(2));
    // The sweeper stops before the databases close: a pass racing the close would flush or
    // close indexes of closing databases.
    mgr->StopUniqueSweeper();
    if (Error err = mgr->Close(); !err.ok()) {
      ops->Error("closing databases: {}", err.message());
      Note(fmt::format("closing databases: {}", err.message()));
      return 1;
    }
    return 0;
  };
  if (console) {
    // A settings change restarts the node into a fresh image of itself. Acknowledged writes of
    // relaxed-durability databases live only in memory, so the node stops serving as at
    // shut-down first; the new image takes LOCK and binds the listeners again.
    console->Restart = [&]() -> Error {
      ASSIGN_OR_RETURN(std::string exe, setup::ExecutablePath());
      if (stopping.exchange(true)) return Error::New("the node is already shutting down");
      Note("restarting: draining connections and flushing databases");
      if (stopServing() != 0) Note("restarting: the databases are left for log replay");
      Error err = setup::Reexec(exe);
      ops->Error("restart: {}", err.message());
      Note(fmt::format("restart: {}", err.message()));
      // The listeners are closed: this process can no longer serve.
      ::_exit(1);
    };
    std::thread([srv = consoleHTTP.get(), fd = consoleFD] { (void)srv->Serve(fd); }).detach();
  }

  // 18. The first SIGINT or SIGTERM (both blocked in every thread since the process began;
  // later ones stay blocked, so shut-down runs to its end).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (stopping.exchange(true)) {
    // A restart is under way; it replaces or ends the process.
    while (true) pause();
  }

  Note("shutting down: draining console and flushing databases");
  int status = stopServing();
  if (status == 0) {
    watcher.request_stop();
    watcher.join();
  }
  ::_exit(status);
}

}  // namespace vorn::node
