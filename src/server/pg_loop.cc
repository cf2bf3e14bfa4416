// The query protocol's message loop.
#include "server/pg_loop.h"

#include <array>

#include "base/base.h"
#include "server/pg_query.h"
#include "server/pg_stream.h"
#include "server/text.h"

namespace vorn::server {

namespace {

// A sink for portals whose Describe answered NoData: the client expects no DataRows, so any
// row the statement yields is dropped rather than break its protocol state.
class dropRows final : public sql::RowSink {
 public:
  Error Cols(std::span<const sql::ResultCol>) override { return Error(); }
  Error Rows(std::span<const sql::Row>) override { return Error(); }
};

template <class Run>
auto timed(pgSession& sess, const pgLoopEnv& env, std::string_view text, Run&& run)
    -> decltype(run()) {
  auto start = std::chrono::steady_clock::now();
  auto res = run();
  auto elapsed = std::chrono::steady_clock::now() - start;
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  sess.RecordTime(double(us) / 1000);
  if (env.warn) {
    if (!res) {
      env.warn(fmt::format("pg: {}: {} — {}", sess.User(), sql::RedactError(text, res.error()).message(),
                           logQuery(text)));
    } else if (env.slow.count() > 0 && elapsed >= env.slow) {
      int64_t ms = (us + 500) / 1000;
      env.warn(fmt::format("pg: slow statement ({}) {}: {}", FormatDurationMs(ms), sess.User(),
                           logQuery(text)));
    }
  }
  return res;
}

void sendReady(PGBackend& be, pgSession& sess) {
  sess.AbortOpenMigration();
  char status = sess.TxStatus();
  (void)be.Send([&](std::string& out) { AppendReadyForQuery(out, status); });
}

// The extended-protocol refusals: an ErrorResponse, then everything is discarded until Sync.
void fail(PGBackend& be, extState& st, const Error& err) {
  (void)sendError(be, err);
  st.failed = true;
}

void runSimple(PGBackend& be, pgSession& sess, const pgLoopEnv& env, std::string_view text) {
  std::vector<std::string_view> stmts = splitStatements(text);
  for (std::string_view q : stmts) {
    pgStream stream(&be, &be.Writer(), true);
    Result<sql::Result> res = execTimed(sess, env, q, stream);
    Error err = res ? stream.flush() : res.error();
    if (!err.ok()) {
      (void)sendError(be, err);
      break;
    }
    (void)be.Send([&](std::string& out) { AppendCommandComplete(out, res->Tag); });
  }
  if (stmts.empty()) (void)be.Send([](std::string& out) { AppendEmptyQueryResponse(out); });
  sendReady(be, sess);
}

// Statements whose columns follow from the schema alone, so a kept Describe reply holds while
// the schema is unchanged (a SHOW or PROFILE is described by running it: never kept).
bool shapeFollowsSchema(const sql::Statement* st) {
  return st != nullptr && (std::holds_alternative<sql::Select>(*st) || std::holds_alternative<sql::Insert>(*st));
}

// The Describe reply of a statement (RowDescription, or NoData when it answers no rows) into
// p's kept reply.
Error decideDescription(pgSession& sess, const pgLoopEnv& env, preparedStmt& p) {
  p.describedAt.reset();
  std::optional<sql::SchemaStamp> at;
  if (shapeFollowsSchema(p.parsed())) at = sess.Schema();  // read before the shape is decided
  Result<std::vector<sql::ResultCol>> cols;
  if (TrimSpace(p.query).empty()) {
    cols = std::vector<sql::ResultCol>();
  } else {
    cols = timed(sess, env, p.query, [&] { return sess.Shape(p.query); });
  }
  if (!cols) return cols.error();
  p.described.clear();
  p.describedNoRows = cols->empty();
  if (!cols->empty()) {
    RETURN_IF_ERROR(CheckFieldCount(cols->size()));
    std::vector<FieldDesc> fields;
    fields.reserve(cols->size());
    for (const sql::ResultCol& c : *cols) fields.push_back(FieldDesc{c.Name, c.OID});
    AppendRowDescription(p.described, fields);
  }
  p.describedAt = at;
  return Error();
}

void describe(PGBackend& be, pgSession& sess, const pgLoopEnv& env, const DescribeMsg& d,
              extState& st) {
  Result<preparedStmt*> found = st.describe(d);
  if (!found) return fail(be, st, found.error());
  preparedStmt& p = **found;
  if (d.Target == 'S')
    (void)be.Send([](std::string& out) { AppendParameterDescription(out, {}); });
  bool kept = false;
  if (p.describedAt.has_value()) {
    std::optional<sql::SchemaStamp> now = sess.Schema();
    kept = now.has_value() && *now == *p.describedAt;
  }
  if (!kept) {
    if (Error err = decideDescription(sess, env, p); !err.ok()) return fail(be, st, err);
  }
  if (d.Target == 'P') {
    auto it = st.portals.find(d.Name);
    if (it != st.portals.end()) it->second.noRows = p.describedNoRows;
  }
  if (p.describedNoRows) {
    (void)be.Send([](std::string& out) { AppendNoData(out); });
    return;
  }
  (void)be.Send([&](std::string& out) { out.append(p.described); });
}

void execute(PGBackend& be, pgSession& sess, const pgLoopEnv& env, const ExecuteMsg& e,
             extState& st) {
  Result<preparedRef> found = st.execute(e);
  if (!found) return fail(be, st, found.error());
  preparedRef p = std::move(*found);  // held while the portal is ended
  bool noRows = st.portals.find(e.Portal)->second.noRows;
  const std::string& q = p->query;
  if (env.note) env.note(q);
  pgStream stream(&be, &be.Writer(), false);
  dropRows dropped;
  sql::RowSink& sink = noRows ? static_cast<sql::RowSink&>(dropped) : stream;
  Result<sql::Result> res;
  if (const sql::Statement* parsed = p->parsed(); parsed != nullptr && !TrimSpace(q).empty()) {
    res = timed(sess, env, q, [&] { return sess.ExecParsed(q, *parsed, sink); });
  } else {
    res = execTimed(sess, env, q, sink);
  }
  Error err = res ? stream.flush() : res.error();
  if (!err.ok()) return fail(be, st, err);
  (void)be.Send([&](std::string& out) { AppendCommandComplete(out, res->Tag); });
  st.endPortal(e.Portal);
}

}  // namespace

Result<sql::Result> execTimed(pgSession& sess, const pgLoopEnv& env, std::string_view text,
                              sql::RowSink& sink) {
  if (TrimSpace(text).empty()) return sql::Result{};
  return timed(sess, env, text, [&] { return sess.Exec(text, sink); });
}

bool handleMsg(PGBackend& be, pgSession& sess, const pgLoopEnv& env, const Message& m,
               extState& st) {
  if (st.failed) {
    if (m.Type == kMsgTerminate) return true;
    if (m.Type != kMsgSync) return false;
    st.failed = false;
  }
  // A known message whose body does not decode ends the connection like a framing error.
  switch (m.Type) {
    case kMsgQuery: {
      Result<std::string_view> q = DecodeQuery(m.Body);
      if (!q) return true;
      // The text stays in the message body, which holds until the next read: a statement of
      // any size is never copied whole.
      if (env.note) env.note(*q);
      runSimple(be, sess, env, *q);
      return false;
    }
    case kMsgParse: {
      Result<ParseMsg> p = DecodeParse(m.Body);
      if (!p) return true;
      if (Error err = st.parse(*p); !err.ok()) {
        fail(be, st, err);
      } else {
        (void)be.Send([](std::string& out) { AppendParseComplete(out); });
      }
      return false;
    }
    case kMsgBind: {
      Result<BindMsg> b = DecodeBind(m.Body);
      if (!b) return true;
      if (Error err = st.bind(*b); !err.ok()) {
        fail(be, st, err);
      } else {
        (void)be.Send([](std::string& out) { AppendBindComplete(out); });
      }
      return false;
    }
    case kMsgDescribe: {
      Result<DescribeMsg> d = DecodeDescribe(m.Body);
      if (!d) return true;
      describe(be, sess, env, *d, st);
      return false;
    }
    case kMsgExecute: {
      Result<ExecuteMsg> e = DecodeExecute(m.Body);
      if (!e) return true;
      execute(be, sess, env, *e, st);
      return false;
    }
    case kMsgClose: {
      Result<CloseMsg> c = DecodeClose(m.Body);
      if (!c) return true;
      if (Error err = st.close(*c); !err.ok()) {
        fail(be, st, err);
      } else {
        (void)be.Send([](std::string& out) { AppendCloseComplete(out); });
      }
      return false;
    }
    case kMsgSync:
      sendReady(be, sess);
      return false;
    case kMsgTerminate:
      return true;
    default:  // Flush, FunctionCall, Copy messages, stray password messages: no reply
      return false;
  }
}

void serveQueries(PGBackend& be, pgSession& sess, const pgLoopEnv& env) {
  extState st;
  sess.UsePrepared(&st);
  struct unbind {
    pgSession& sess;
    ~unbind() { sess.UsePrepared(nullptr); }
  } unbound{sess};
  auto terminated = [&] {
    MutexLock lock(be.WriteMu());
    (void)sendAdminShutdown(be);
    (void)be.Uncork();
  };
  for (;;) {
    if (env.live != nullptr) {
      // Cleared before the drain flag is read: a drainer that sets the flag afterwards sees
      // the connection idle and wakes its read.
      env.live->busy.store(false);
      if (env.live->stopping()) return terminated();
    }
    Result<Message> m = be.Reader().Next();
    if (!m) {
      if (env.live != nullptr && env.live->stopping()) terminated();
      return;
    }
    // Terminate sends nothing, so it does not wait for the write mutex (which a notification
    // forwarder blocked on a client that stopped reading may hold until its write deadline),
    // unless replies to the messages before it are still held.
    if (m->Type == kMsgTerminate) {
      if (be.Corked()) {
        MutexLock lock(be.WriteMu());
        (void)be.Uncork();
      }
      return;
    }
    if (env.live != nullptr) env.live->busy.store(true);
    MutexLock lock(be.WriteMu());
    // The replies to a message are held while it runs and leave together (a long result in
    // pieces of kHeldBytes); they stay held past it only while the next message needs no
    // read: nothing is held while the loop could block on the client.
    be.Cork();
    bool end = handleMsg(be, sess, env, *m, st);
    if (end || !be.Reader().MessageReady()) {
      (void)be.Uncork();
      be.ReleaseIdle();
    }
    if (end) return;
  }
}

}  // namespace vorn::server
