#include "server/pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "dbm/dbm.h"
#include "obs/obs.h"
#include "server/accept_loop.h"
#include "server/pg_auth.h"
#include "server/pg_notify.h"
#include "server/pg_query.h"
#include "server/session.h"
#include "server/stream.h"
#include "server/text.h"

namespace vorn::server {

// ---- The message loop's session -------------------------------------------------------------

Result<sql::Result> sqlPGSession::Exec(std::string_view text, sql::RowSink& sink) {
  if (const sql::Statement* kept = parsed_.find(text)) return sql::ExecParsedStream(*sess_, *kept, sink);
  if (text.size() <= parseCache::kMaxText) {
    if (Result<sql::Statement> st = sql::Parse(text)) {
      // keep takes the parse only when it keeps it: else *st is still whole.
      if (const sql::Statement* kept = parsed_.keep(text, std::move(*st))) {
        return sql::ExecParsedStream(*sess_, *kept, sink);
      }
      return sql::ExecParsedStream(*sess_, *st, sink);
    }
  }
  // A text that does not parse goes the whole way, which reports the error as it should.
  return sql::ExecSessionStream(*sess_, text, sink);
}

Result<sql::Result> sqlPGSession::ExecParsed(std::string_view text, const sql::Statement& st,
                                             sql::RowSink& sink) {
  (void)text;
  return sql::ExecParsedStream(*sess_, st, sink);
}

namespace {

// Statements that only read and answer rows: describing them runs them.
bool readOnlyShow(const sql::Statement& st) {
  return std::holds_alternative<sql::ShowUsers>(st) ||
         std::holds_alternative<sql::ShowDatabases>(st) ||
         std::holds_alternative<sql::ShowTablesFrom>(st) ||
         std::holds_alternative<sql::ShowRevisionsFrom>(st) ||
         std::holds_alternative<sql::ShowLogs>(st) || std::holds_alternative<sql::ShowSessions>(st) ||
         std::holds_alternative<sql::ShowDurability>(st) ||
         std::holds_alternative<sql::ShowRevisions>(st) ||
         std::holds_alternative<sql::ShowSnapshots>(st) ||
         std::holds_alternative<sql::ShowTables>(st) || std::holds_alternative<sql::ShowColumns>(st) ||
         std::holds_alternative<sql::ShowIndexes>(st) || std::holds_alternative<sql::ShowSync>(st) ||
         std::holds_alternative<sql::ShowImports>(st) ||
         std::holds_alternative<sql::ShowPartitions>(st);
}

}  // namespace

Result<std::vector<sql::ResultCol>> sqlPGSession::Shape(std::string_view text) {
  ASSIGN_OR_RETURN(sql::Statement st, sql::Parse(text));
  if (std::holds_alternative<sql::Select>(st) || std::holds_alternative<sql::Profile>(st)) {
    sess_->ShapeOnly = true;
    Result<sql::Result> res = sql::ExecSession(*sess_, text);
    sess_->ShapeOnly = false;
    if (!res) return res.error();
    return std::move(res->Cols);
  }
  if (const auto* in = std::get_if<sql::Insert>(&st)) {
    // An INSERT into a rows table answers the ids it made; the catalog says so without
    // running it. Every other INSERT answers no rows.
    if (sess_->DB) {
      if (auto t = sess_->DB->Cat().TableByName(in->Table); t.has_value() && t->IsRows()) {
        return std::vector<sql::ResultCol>{{"vid", sql::OidText}};
      }
    }
    return std::vector<sql::ResultCol>{};
  }
  if (auto cols = sql::BulkResultCols(st); !cols.empty()) return cols;
  if (readOnlyShow(st)) {
    ASSIGN_OR_RETURN(sql::Result res, sql::ExecSession(*sess_, text));
    return std::move(res.Cols);
  }
  return std::vector<sql::ResultCol>{};
}

void sqlPGSession::RecordTime(double ms) { conn_.Time(ms); }

// ---- Addresses ------------------------------------------------------------------------------

namespace {

// The peer's host and port; false when the address is unknown or not an IP address.
bool peerParts(int fd, std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_UNIX) {
    host = "unix";
    port = -1;
    return true;
  } else {
    return false;
  }
  host = buf;
  return true;
}

}  // namespace

std::string PeerAddr(int fd) {
  std::string host;
  int port = 0;
  if (!peerParts(fd, host, port)) return "?";
  if (port < 0) return host;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string PeerHost(int fd) {
  std::string host;
  int port = 0;
  return peerParts(fd, host, port) ? host : std::string("?");
}

// ---- The accept loop ------------------------------------------------------------------------

Error PGServer::Serve(int listenFD) {
  if (RequireTLS && !TLS) {
    return Error::New("pg-wire: TLS is required but no TLS configuration was supplied");
  }
  if (Error err = waiter_.Start(TLS); !err.ok()) return Errorf("pg-wire: {}", err.message());
  Error served = AcceptLoop(listenFD, "pg-wire", [this](int fd) { admit(fd); });
  waiter_.Stop();
  return served;
}

void PGServer::admit(int fd) {
  {
    MutexLock lk(liveMu_);
    live_++;
  }
  pendingLogin p;
  p.fd = fd;
  p.host = PeerHost(fd);
  p.roomy = awaiting_.TryEnter(p.host);
  const std::chrono::nanoseconds startupTime =
      p.roomy ? StartupTimeout : std::min<std::chrono::nanoseconds>(StartupTimeout, kCrowdedStartupTimeout);
  p.deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(startupTime);
  waiter_.Add(std::move(p));
}

void PGServer::startConn(pendingLogin&& p) {
  const int fd = p.fd;
  const std::string host = p.host;
  const bool roomy = p.roomy;
  // Shared: the thread's function is copyable, and a connection's TLS session is not.
  Error started = StartDetached(
      [this, p = std::make_shared<pendingLogin>(std::move(p))] {
        handle(std::move(*p));
        connDone();
      },
      kConnStackBytes);
  if (!started.ok()) {
    if (Obs != nullptr) Obs->Warn("pg: connection not started: {}", started.message());
    ::close(fd);
    if (roomy) awaiting_.Leave(host);
    connDone();
  }
}

void PGServer::connDropped(pendingLogin&& p) {
  if (p.roomy) awaiting_.Leave(p.host);
  connDone();
}

void PGServer::connDone() {
  // The last touch of the server by a connection thread.
  MutexLock lk(liveMu_);
  live_--;
  liveCv_.notify_all();
}

void PGServer::WaitConnections() {
  UniqueLock lk(liveMu_);
  liveCv_.wait(lk.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(liveMu_) { return live_ == 0; });
}

// ---- Shut-down ------------------------------------------------------------------------------

namespace {

// After the grace, cancelled statements have this long to fail; after that the sockets are
// shut and the threads get this long again to end.
constexpr std::chrono::seconds kDrainCancelWait{2};
constexpr std::chrono::seconds kDrainForceWait{5};

}  // namespace

bool PGServer::enroll(liveConn* c) {
  MutexLock lk(connsMu_);
  if (draining_.load()) return false;
  c->state.draining = &draining_;
  conns_.insert(c);
  return true;
}

void PGServer::withdraw(liveConn* c) {
  MutexLock lk(connsMu_);
  conns_.erase(c);
}

void PGServer::setCancel(liveConn* c, std::function<void()> fn) {
  MutexLock lk(connsMu_);
  c->cancel = std::move(fn);
}

bool PGServer::waitIdle(std::chrono::nanoseconds d) {
  UniqueLock lk(liveMu_);
  return liveCv_.wait_for(lk.native(), d, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(liveMu_) { return live_ == 0; });
}

int PGServer::Drain(std::chrono::nanoseconds grace) {
  {
    MutexLock lk(connsMu_);
    draining_.store(true);
    // An idle connection's read returns at once; a busy one sees the flag after its reply
    // (its read side stays open meanwhile, so the peer watcher does not cancel it).
    for (liveConn* c : conns_) {
      if (!c->state.busy.load()) ::shutdown(c->fd, SHUT_RD);
    }
  }
  waiter_.Refuse();  // connections still waiting for their first packet, and any accepted now
  if (waitIdle(grace)) return 0;
  {
    MutexLock lk(connsMu_);
    for (liveConn* c : conns_) {
      if (c->cancel) c->cancel();
    }
  }
  if (waitIdle(kDrainCancelWait)) return 0;
  {
    MutexLock lk(connsMu_);
    for (liveConn* c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  if (waitIdle(kDrainForceWait)) return 0;
  MutexLock lk(liveMu_);
  return live_;
}

// ---- One connection -------------------------------------------------------------------------

void PGServer::refuseBusy(PGConn& conn, const std::string& addr) {
  if (Obs != nullptr && busyNote_.Ready())
    Obs->Warn("pg: too many connections logging in; refused {}", addr);
  (void)conn.Backend().Send([](std::string& out) {
    AppendErrorResponse(out, "FATAL", "53300", "too many connections logging in");
  });
  conn.CloseGently();
}

void PGServer::handle(pendingLogin&& p) {
  const int fd = p.fd;
  std::string addr;
  try {
    // The start-up slot is left once the first packet is read, or at the end however it comes.
    pgSlotGuard waiting{p.roomy ? &awaiting_ : nullptr, p.host};
    addr = PeerAddr(fd);
    PGConn conn(fd, WriteTimeout);  // closes the socket however the connection ends
    if (p.tls) conn.Encrypt(std::move(p.tls));
    // Withdrawn before the socket closes, so that shut-down never touches a reused descriptor.
    liveConn live;
    live.fd = fd;
    if (!enroll(&live)) return;
    struct withdrawal {
      PGServer* srv;
      liveConn* c;
      ~withdrawal() { srv->withdraw(c); }
    } enrolled{this, &live};
    const std::string& host = p.host;
    conn.SetReadDeadline(p.deadline);
    Result<StartupPacket> sp = conn.Negotiate(TLS.get(), RequireTLS);
    waiting.leave();
    if (!sp) return;
    if (sp->Kind == StartupKind::CancelRequest) {
      cancels_.Cancel(sp->PID, sp->Secret);
      return;
    }
    if (sp->Kind != StartupKind::Startup) return;
    if (!authSlots_.TryEnter(host)) return refuseBusy(conn, addr);
    pgSlotGuard slot{&authSlots_, host};
    conn.SetReadDeadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(AuthTimeout));

    auto refuse = [&](const Error& err) {
      if (Obs != nullptr) Obs->Warn("pg: auth failed from {}: {}", addr, err.message());
      (void)sendLoginRefusal(conn.Backend(), err);
    };
    Result<pgLogin> login = authenticate(conn.Backend(), *Users, *sp);
    if (!login) return refuse(login.error());
    Result<builtSession> built = newSession(Users, DBs, Engines, Root, login->User, login->Record,
                                            login->DB, Obs, Conns);
    if (!built) return refuse(built.error());
    conn.SetReadDeadline(std::nullopt);
    slot.leave();
    conn.Backend().Reader().SetMaxBody(MaxMsgBytes > 0 ? size_t(MaxMsgBytes)
                                                       : size_t(defaultMaxPGMsgBytes));
    serveReady(conn, live, addr, login->User, *built);
  } catch (const std::exception& e) {
    // A failed allocation or thread start ends this connection only; the socket was closed
    // by the connection's destructor on the way out.
    if (Obs != nullptr) Obs->Warn("pg: connection from {} panicked: {}", addr, e.what());
  }
}

void PGServer::serveReady(PGConn& conn, liveConn& live, const std::string& addr,
                          const std::string& user, builtSession& built) {
  sql::Session& sess = *built.sess;
  const std::string dbName = sess.DB ? std::string(sess.DB->Name()) : std::string();
  if (Obs != nullptr) {
    Obs->Info("pg: {} connected from {} (database {})", user, addr,
              dbName.empty() ? std::string("-") : dbName);
  }
  uint64_t id = 0;
  if (Conns != nullptr) id = Conns->Register("pg", user, dbName, addr);
  const uint32_t pid = uint32_t(id);
  bool cancelPut = false;
  std::optional<pgNotifier> notifier;
  std::optional<peerWatcher> watcher;

  // The clean-up of the connection end, in its order; the socket is closed by the caller.
  auto cleanup = [&] {
    // Nothing more is sent: a forwarder blocked on a client that stopped reading (one that
    // sent Terminate and went silent, say) fails at once instead of holding the thread, the
    // socket and the session until its write deadline.
    ::shutdown(conn.Fd(), SHUT_RDWR);
    setCancel(&live, nullptr);
    sess.AbortOpenTx();
    sess.AbortOpenMigration();
    if (cancelPut) cancels_.Remove(pid);
    watcher.reset();
    if (notifier) notifier->close();
    if (Conns != nullptr) {
      std::optional<obs::Conn> c = Conns->Deregister(id);
      if (c && Obs != nullptr) {
        int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        int64_t secs = std::llround(double(nowMs - c->Since) / 1000.0);
        Obs->Info("pg: {} disconnected from {} ({} queries in {})", user, addr, c->Queries,
                  FormatDurationMs(secs * 1000));
      }
    }
    notifier.reset();
  };
  struct atEnd {
    decltype(cleanup)& fn;
    ~atEnd() { fn(); }
  } end{cleanup};

  notifier.emplace(Bus, &conn.Backend(), pid);
  sess.Bus = Bus;
  sess.Jobs = Jobs;
  sess.Notifier = &*notifier;
  sess.ConnID = id;
  if (!conn.Encrypted() && IsTCPSocket(conn.Fd())) {
    watcher.emplace(watchers_, conn.Fd(), [&sess] { sess.Cancel(); });
  }
  Result<uint32_t> secret = RandUint32();
  if (!secret) return;
  if (!sendStartupParams(conn.Backend(), pid, *secret).ok()) return;
  cancels_.Put(pid, *secret, [&sess] { sess.Cancel(); });
  setCancel(&live, [&sess] { sess.Cancel(); });
  cancelPut = true;
  if (!conn.Backend().Send([](std::string& out) { AppendReadyForQuery(out, 'I'); }).ok()) return;

  obs::Sessions::Tracker tracked = Conns != nullptr ? Conns->Track(id) : obs::Sessions::Tracker();
  sqlPGSession ps(&sess, tracked);
  pgLoopEnv env;
  // Texts are kept and published only with their passwords masked, and only their heads: the
  // registry keeps the first few KiB of a statement anyway.
  if (tracked) {
    env.note = [tracked, head = maskedHead()](std::string_view q) mutable { tracked.Bump(head.Of(q)); };
  }
  if (Obs != nullptr) env.warn = [this](const std::string& line) { Obs->Warn("{}", line); };
  env.slow = Slow;
  env.live = &live.state;
  serveQueries(conn.Backend(), ps, env);
}

}  // namespace vorn::server
