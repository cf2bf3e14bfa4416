// Console table browsing: pages of a table's visible columns, pages of rows through the table
// window (answered column by column), and the table's storage statistics, once or every 2 s
// as server-sent events.
#include <thread>

#include "dbm/dbm.h"
#include "engine/engine.h"
#include "server/console.h"
#include "server/console_json.h"
#include "server/console_watch.h"
#include "server/session.h"

namespace vorn::server {

namespace {

constexpr int kColsDefLimit = 100;
constexpr int kColsMaxLimit = 500;

// The value of the first key equal to name without regard to letter case; null when absent.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

bool textField(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = field(obj, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool intField(const nlohmann::json& obj, std::string_view name, int64_t& out) {
  const nlohmann::json* v = field(obj, name);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != double(int64_t(d))) return false;
    out = int64_t(d);
    return true;
  }
  return false;
}

std::optional<nlohmann::json> decodeBody(const httpRequest& r) {
  std::string_view body = std::string_view(r.Body).substr(0, queryBodyLimit);
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

void colJSON(JSONWriter& j, int64_t id, std::string_view name, std::string_view type, bool calculated) {
  j.BeginObject();
  j.Key("id");
  j.Int(id);
  j.Key("name");
  j.String(name);
  j.Key("type");
  j.String(type);
  if (calculated) {
    j.Key("calculated");
    j.Bool(true);
  }
  j.EndObject();
}

}  // namespace

std::optional<builtSession> HTTPServer::tableSession(httpResponse& w, const std::string& user,
                                                     std::string_view database) {
  std::optional<auth::User> rec = Users->User(user);
  if (!rec || !rec->Admin || rec->Disabled) {
    writeErr(w, 401, "account is no longer valid");
    return std::nullopt;
  }
  if (database.empty()) {
    writeErr(w, 400, "database is required");
    return std::nullopt;
  }
  auto built = newSession(Users, DBs, Engines, Root, user, *rec, database, Obs, Conns);
  if (!built.has_value()) {
    writeErr(w, 400, built.error().message());
    return std::nullopt;
  }
  return std::move(*built);
}

void HTTPServer::handleTableColumns(const httpRequest& r, httpResponse& w, const std::string& user) {
  auto doc = decodeBody(r);
  std::string database, table, q;
  int64_t limit = 0, afterID = 0;
  if (!doc || !textField(*doc, "database", database) || !textField(*doc, "table", table) ||
      !textField(*doc, "q", q) || !intField(*doc, "limit", limit) || !intField(*doc, "afterId", afterID) ||
      afterID < 0 || afterID > int64_t(UINT32_MAX)) {
    return writeErr(w, 400, "bad request");
  }
  auto built = tableSession(w, user, database);
  if (!built) return;
  std::optional<catalog::Table> tab = built->sess->DB->Cat().TableByName(table);
  if (!tab) return writeErr(w, 400, "no table " + Quote(table));
  if (limit <= 0) limit = kColsDefLimit;
  if (limit > kColsMaxLimit) limit = kColsMaxLimit;
  for (char& c : q) c = AsciiLower(c);
  JSONWriter cols = answerWriter();
  int64_t total = 0, taken = 0;
  std::optional<uint32_t> next;
  uint32_t lastID = 0;
  std::string lower;
  for (const catalog::Channel& ch : tab->Channels) {
    if (ch.Hidden) continue;
    total++;
    if (ch.ID <= uint64_t(afterID)) continue;
    if (!q.empty()) {
      lower = ch.Name;
      for (char& c : lower) c = AsciiLower(c);
      if (lower.find(q) == std::string::npos) continue;
    }
    if (taken == limit) {
      next = lastID;
      continue;
    }
    if (taken == 0) cols.BeginArray();
    colJSON(cols, ch.ID, ch.Name, sql::ChanTypeName(ch), ch.Calculated);
    lastID = ch.ID;
    taken++;
  }
  if (taken > 0) cols.EndArray();
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("cols");
  if (taken > 0) {
    j.Raw(cols.str());
  } else {
    j.Null();
  }
  j.Key("next");
  if (next) {
    j.Uint(*next);
  } else {
    j.Null();
  }
  j.Key("total");
  j.Int(total);
  j.EndObject();
  writeJSON(w, 200, j);
}

// The statistics object of a table, or the error text.
static Result<std::string> tableStatsPayload(sql::Session& sess, std::string_view table) {
  std::optional<catalog::Table> tab = sess.DB->Cat().TableByName(table);
  if (!tab) return std::unexpected(Error::New("no table " + std::string(table)));
  engine::TableStats st = sess.DB->Store().TableStats(tab->ID);
  std::string_view kind = tab->IsRows() ? "rows" : tab->IsKV() ? "kv" : tab->Mutable ? "ts-latest" : "ts";
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("approx");
  j.Bool(st.Approx);
  j.Key("diskBytes");
  jsonCell(j, sql::Cell(st.DiskBytes));
  j.Key("entities");
  jsonCell(j, sql::Cell(st.Entities));
  j.Key("kind");
  j.String(kind);
  if (st.HasTS) {
    j.Key("maxTs");
    jsonCell(j, sql::Cell(st.MaxTS));
    j.Key("minTs");
    jsonCell(j, sql::Cell(st.MinTS));
  }
  j.Key("partitions");
  j.Int(st.Partitions);
  // Rows tables report the engine's count too: the revision watermark is no row count.
  j.Key("rowsApprox");
  jsonCell(j, sql::Cell(st.RowsApprox));
  j.Key("samples");
  jsonCell(j, sql::Cell(st.Samples));
  j.EndObject();
  return j.Take();
}

void HTTPServer::handleTableStats(const httpRequest& r, httpResponse& w, const std::string& user) {
  auto doc = decodeBody(r);
  std::string database, table;
  if (!doc || !textField(*doc, "database", database) || !textField(*doc, "table", table)) {
    return writeErr(w, 400, "bad request body");
  }
  auto built = tableSession(w, user, database);
  if (!built) return;
  auto payload = tableStatsPayload(*built->sess, table);
  if (!payload.has_value()) return writeErr(w, 400, payload.error().message());
  w.Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*payload);
  w.Write("\n");
}

void HTTPServer::handleTableStatsStream(const httpRequest& r, httpResponse& w, const std::string& user) {
  auto built = tableSession(w, user, r.Query("database"));
  if (!built) return;
  std::string table = r.Query("table");
  std::string token(r.Header("Authorization"));
  if (std::string_view(token).starts_with("Bearer ")) token.erase(0, 7);
  w.Set("Content-Type", "text/event-stream");
  w.Set("Cache-Control", "no-cache");
  w.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush().ok()) return;
  while (true) {
    auto payload = tableStatsPayload(*built->sess, table);
    w.Write("data: ");
    w.Write(payload.has_value() ? *payload : errObject(payload.error().message()));
    w.Write("\n\n");
    if (!w.Flush().ok() || !payload.has_value()) return;
    auto until = std::chrono::steady_clock::now() + StatsTick;
    while (std::chrono::steady_clock::now() < until) {
      if (w.Stopping() || w.ClientGone()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!check(token)) return;
  }
}

}  // namespace vorn::server
