// Console queries (one statement in a fresh session, answered as JSON) and the event stream
// of the node bus's system channels as server-sent events.
#include <chrono>

#include "bus/bus.h"
#include "obs/obs.h"
#include "server/console.h"
#include "server/console_json.h"
#include "server/console_watch.h"
#include "server/session.h"

namespace vorn::server {

namespace {

// A query request is decoded, its account read again, a session built and the statement run under
// a cancelWatch; result or failure then leaves as one JSON object. A stream request is checked in
// full and subscribed to its channels before the 200 goes out, since no error status can follow
// that. Its loop then turns bus events into frames until the client, the node, the subscription or
// the account is gone. On idle streams it sends this ping, a comment line that event-stream
// clients ignore.
constexpr std::string_view kPing = ": ping\n\n";

// A type without a name here gives an empty string, so "types" in the answer still has one entry
// for each of "cols".
std::string_view typeName(uint32_t oid) {
  switch (oid) {
    case sql::OidBool: return "bool";
    case sql::OidBytea: return "bytes";
    case sql::OidInt8: return "int64";
    case sql::OidText: return "string";
    case sql::OidFloat8: return "float64";
    default: return "";
  }
}

// The prefixes include the dot, so "v_ddl" alone is refused. Other bus channels cannot be reached
// through the stream.
bool streamChannelAllowed(std::string_view name) {
  return name == bus::kLogs || name == bus::kSessions || name.starts_with("v_ddl.") ||
         name.starts_with("v_data.") || name.starts_with("v_jobs.");
}

// The request's text fields by key, matched without regard to letter case; false when the
// body is not one JSON object (or null) of text fields.
bool decodeQueryBody(std::string_view body, std::string& sqlText, std::string& database) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [k, v] : doc.items()) {
    // Keys are visited in sorted order and a later match overwrites an earlier one. With both
    // "SQL" and "sql" present, the lower-case key wins.
    std::string* into = EqualFold(k, "sql") ? &sqlText : EqualFold(k, "database") ? &database : nullptr;
    if (into == nullptr) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return false;
    *into = v.get<std::string>();
  }
  return true;
}

}  // namespace

void HTTPServer::handleQuery(const httpRequest& r, httpResponse& w, const std::string& user) {
  std::string text, database;
  // A longer body is cut at the limit, not refused as such. JSON that loses its end in the cut
  // fails to parse and gets the 400.
  if (!decodeQueryBody(std::string_view(r.Body).substr(0, queryBodyLimit), text, database)) {
    return writeErr(w, 400, "bad request");
  }
  // The session needs the record itself, and the account may have changed since withToken looked.
  std::optional<auth::User> rec = Users->User(user);
  if (!rec || !rec->Admin || rec->Disabled) return writeErr(w, 401, "account is no longer valid");
  auto built = newSession(Users, DBs, Engines, Root, user, *rec, database, Obs, Conns);
  if (!built.has_value()) return writeErr(w, 400, built.error().message());
  sql::Session& sess = *built->sess;
  sess.Jobs = Jobs;
  Result<sql::Result> res;
  {
    // The inner scope ends the watch, which was given the session and the response, before the
    // answer is written to that response.
    cancelWatch watch(sess, w);
    res = sql::ExecSession(sess, text);
  }
  if (!res.has_value() && res.error().Is(sql::ErrCanceled) && w.ClientGone() && Obs != nullptr) {
    Obs->Info("console: {}'s query was canceled — the client went away", user);
  }
  JSONWriter j = answerWriter();
  j.BeginObject();
  // A failed statement is still answered with 200; clients tell it by the "error" key. "code" is
  // there only when the error has an SQLSTATE.
  if (!res.has_value()) {
    std::string_view code = res.error().SQLState();
    if (!code.empty()) {
      j.Key("code");
      j.String(code);
    }
    j.Key("error");
    j.String(res.error().message());
  } else {
    j.Key("cols");
    j.BeginArray();
    for (const sql::ResultCol& c : res->Cols) j.String(c.Name);
    j.EndArray();
    j.Key("rows");
    // A statement without a result set gives null, while a query that matched no rows has columns
    // and gives [].
    if (res->Cols.empty() && res->Rows.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const sql::Row& row : res->Rows) {
        j.BeginArray();
        for (const sql::Cell& c : row) jsonCell(j, c);
        j.EndArray();
      }
      j.EndArray();
    }
    j.Key("tag");
    j.String(res->Tag);
    j.Key("types");
    j.BeginArray();
    for (const sql::ResultCol& c : res->Cols) j.String(typeName(c.OID));
    j.EndArray();
  }
  j.EndObject();
  writeJSON(w, 200, j);
  // The session ends with this request, so no later one could finish a migration left open in it.
  sess.AbortOpenMigration();
}

void HTTPServer::handleStream(const httpRequest& r, httpResponse& w, const std::string& user) {
  if (!accountValid(user)) {
    revokeUser(user);
    return writeErr(w, 403, "account is no longer valid");
  }
  std::vector<std::string> channels;
  std::string list = r.Query("channels");
  if (TrimSpace(list).empty()) {
    channels = {std::string(bus::kLogs), std::string(bus::kSessions)};
  } else {
    std::string_view rest = list;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimSpace(rest.substr(0, comma));
      // Empty pieces fail this test as well, so a trailing comma refuses the request.
      if (!streamChannelAllowed(piece)) {
        return writeErr(w, 400, "channel not available on this stream: " + std::string(piece));
      }
      channels.emplace_back(piece);
      // Tested after adding, so exactly maxStreamChannels names pass. Repeated names count each
      // time.
      if (channels.size() > maxStreamChannels) return writeErr(w, 400, "too many channels");
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  std::string token(presentedToken(r));
  bus::Bus* const bus = Conns != nullptr ? Conns->Bus() : nullptr;
  if (bus == nullptr) return writeErr(w, 500, "streaming unsupported");
  bus::Subscription sub = bus->Subscribe();
  // Drops the subscription on each way out below, failed Listen calls and lost clients included.
  struct unsubscribe {
    bus::Bus* b;
    uint64_t id;
    ~unsubscribe() { b->Unsubscribe(id); }
  } gone{bus, sub.ID};
  for (const std::string& c : channels) {
    if (Error err = bus->Listen(sub.ID, c); !err.ok()) return writeErr(w, 400, err.message());
  }
  sseHeaders(w);
  if (!w.Flush().ok()) return;
  auto nextBeat = std::chrono::steady_clock::now() + StreamMaxIdle;
  bus::Event ev;
  std::string frame;
  while (true) {
    if (sub.Events->PopFor(ev, std::chrono::milliseconds(200))) {
      // JSON escapes line breaks within strings, so the payload stays on one data line. The blank
      // line ends the frame.
      frame = "event: " + ev.Channel + "\ndata: ";
      JSONWriter j = answerWriter();
      j.BeginObject();
      j.Key("channel");
      j.String(ev.Channel);
      j.Key("payload");
      j.String(ev.Payload);
      j.Key("seq");
      j.Uint(ev.Seq);
      j.EndObject();
      frame += j.str();
      frame += "\n\n";
      w.Write(frame);
      if (!w.Flush().ok()) return;
      continue;
    }
    // Reached only when no event came within 200 ms, so events already queued are sent before a
    // finished subscription ends the stream.
    if (sub.Events->Done() || w.Stopping() || w.ClientGone()) return;
    if (std::chrono::steady_clock::now() >= nextBeat) {
      // The token was checked once at the start; this ends an idle stream whose token or account
      // has since become invalid.
      std::optional<std::string> still = check(token);
      if (!still || !accountValid(*still)) return;
      w.Write(kPing);
      if (!w.Flush().ok()) return;
      nextBeat = std::chrono::steady_clock::now() + StreamMaxIdle;
    }
  }
}

}  // namespace vorn::server
