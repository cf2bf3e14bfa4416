// The PostgreSQL wire server: the accept loop and the life of one connection, from its first
// byte through login, the ready sequence and the message loop to the clean-up at its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <string>

#include "auth/auth.h"
#include "base/base.h"
#include "base/mutex.h"
#include "obs/obs.h"
#include "server/pg_cancel.h"
#include "server/pg_conn.h"
#include "server/pg_loop.h"
#include "server/pg_parse_cache.h"
#include "server/pg_slots.h"
#include "server/pg_waiting.h"
#include "server/session.h"
#include "server/tls.h"
#include "sql/sql.h"

namespace vorn::dbm {
class Manager;
}
namespace vorn::bus {
class Bus;
}
namespace vorn::jobs {
class Registry;
}

namespace vorn::server {

// The message loop's view of a connection's SQL session.
class sqlPGSession final : public pgSession {
 public:
  // conn records the statement times (an empty tracker records none).
  sqlPGSession(sql::Session* sess, obs::Sessions::Tracker conn) : sess_(sess), conn_(std::move(conn)) {}

  Result<sql::Result> Exec(std::string_view text, sql::RowSink& sink) override;
  Result<sql::Result> ExecParsed(std::string_view text, const sql::Statement& st,
                                 sql::RowSink& sink) override;
  std::optional<sql::SchemaStamp> Schema() override { return sql::CurrentSchema(*sess_); }
  // A SELECT or PROFILE answers its columns through the shape-only run, a SHOW statement (it
  // only reads) by running it, an INSERT into a rows table its column vid from the catalog;
  // every other statement answers no rows and is not run.
  Result<std::vector<sql::ResultCol>> Shape(std::string_view text) override;
  char TxStatus() override { return sess_->TxStatus(); }
  void AbortOpenMigration() override { sess_->AbortOpenMigration(); }
  std::string_view User() override { return sess_->User; }
  void RecordTime(double ms) override;
  void UsePrepared(sql::PreparedStatements* p) override { sess_->Prepared = p; }

 private:
  sql::Session* sess_;
  obs::Sessions::Tracker conn_;
  parseCache parsed_;  // SELECT texts of Query messages
};

class PGServer {
 public:
  std::shared_ptr<auth::Store> Users;
  dbm::Manager* DBs = nullptr;
  const sql::EngineSet* Engines = nullptr;  // the node's table engines; null: none
  std::shared_ptr<TLSConfig> TLS;  // none: SSLRequest is answered with 'N'
  bool RequireTLS = false;
  std::string Root;  // the configuration file's administrator; empty: only the flags count
  std::chrono::nanoseconds Slow{0};
  obs::Log* Obs = nullptr;
  obs::Sessions* Conns = nullptr;
  bus::Bus* Bus = nullptr;
  jobs::Registry* Jobs = nullptr;
  int64_t MaxMsgBytes = 0;  // 0 or less: defaultMaxPGMsgBytes
  // How long a connection has to send its first start-up packet, then to complete its
  // password exchange (tests shorten them).
  std::chrono::nanoseconds StartupTimeout = kStartupTimeout;
  std::chrono::nanoseconds AuthTimeout = kAuthTimeout;
  // A write to a connection that makes no progress for this long fails, and the connection
  // is closed (tests shorten it).
  std::chrono::milliseconds WriteTimeout = kWriteTimeout;

  PGServer() = default;
  PGServer(const PGServer&) = delete;
  PGServer& operator=(const PGServer&) = delete;

  // Accepts connections on the listening socket until it is shut down (no error) or accept
  // fails otherwise (that error). A connection waits without a thread until its first
  // start-up packet has arrived (connections still waiting when Serve returns are closed),
  // then runs on a thread of its own. A connection whose thread cannot be started is closed;
  // the loop goes on. One Serve runs at a time.
  Error Serve(int listenFD);
  // One accepted connection whose first start-up packet has arrived, to its end; closes its
  // socket and leaves its start-up slot.
  void handle(pendingLogin&& p);

  // Connections holding a slot of their login: waiting for their first start-up packet or in
  // their password exchange.
  int LoggingIn() const { return awaiting_.InUse() + authSlots_.InUse(); }
  // Waits until every connection thread that Serve started has ended (after Serve returned,
  // so that the server can be destroyed).
  void WaitConnections();

  // Shut-down of the open connections, after the listener was closed: a connection that is
  // logging in or waiting for its next message is closed at once (a ready one after FATAL
  // "57P01"), one in the middle of a message may finish it within grace and is closed after
  // its reply; then running statements are cancelled, and when even that does not end them
  // every socket is shut so that blocked reads and writes fail. A connection accepted from now
  // on is closed unserved. Returns how many connection threads are still running after all of
  // this (0 once every session has ended, so the databases may be closed).
  int Drain(std::chrono::nanoseconds grace);

 private:
  // A connection as shut-down sees it; registered for the whole of handle().
  struct liveConn {
    int fd = -1;
    pgLiveState state;
    std::function<void()> cancel;  // the running statement's cancel; guarded by connsMu_
  };
  // False when the server is draining (the connection is then to close at once).
  bool enroll(liveConn* c);
  void withdraw(liveConn* c);
  void setCancel(liveConn* c, std::function<void()> fn);
  // Waits up to d for the connection threads to end; true when none is left.
  bool waitIdle(std::chrono::nanoseconds d);
  void connDone();
  // An accepted connection: counted live, given its start-up slot and deadline, and left to
  // the waiter.
  void admit(int fd);
  // Runs a connection whose first packet is in on a thread of its own.
  void startConn(pendingLogin&& p);
  // A connection the waiter closed unserved.
  void connDropped(pendingLogin&& p);

  Mutex connsMu_;
  std::set<liveConn*> conns_ ABSL_GUARDED_BY(connsMu_);
  std::atomic<bool> draining_{false};  // written under connsMu_

  Mutex liveMu_;
  std::condition_variable liveCv_;
  int live_ ABSL_GUARDED_BY(liveMu_) = 0;  // connection threads running
  void serveReady(PGConn& conn, liveConn& live, const std::string& addr, const std::string& user,
                  builtSession& built);

  // FATAL "53300" to a connection refused for want of a login slot, and a log line at most
  // once a second.
  void refuseBusy(PGConn& conn, const std::string& addr);

  pgAuthSlots awaiting_{kMaxAwaitingStartup, kMaxAwaitingStartupPerHost};
  pgAuthSlots authSlots_{kMaxUnauthenticated, kMaxUnauthenticatedPerHost};
  onceASecond busyNote_;
  pgCancels cancels_;
  peerTicker watchers_;  // of the ready plaintext TCP connections
  startupWaiter waiter_{[this](pendingLogin&& p) { startConn(std::move(p)); },
                        [this](pendingLogin&& p) { connDropped(std::move(p)); }};
};

// The text form of a socket's peer address ("127.0.0.1:5432", "[::1]:5432"), "?" when unknown.
std::string PeerAddr(int fd);
// The peer's host alone ("127.0.0.1", "::1", "unix"), "?" when unknown.
std::string PeerHost(int fd);

}  // namespace vorn::server
