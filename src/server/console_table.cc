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

// A request without a positive limit gets 100 columns, and a larger one than 500 is cut to 500
// without an error.
constexpr int kColsDefLimit = 100;
constexpr int kColsMaxLimit = 500;

// The value of the first key equal to name without regard to letter case; null when absent.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view name) {
  // The JSON object iterates in byte order of its keys, so if both "Table" and "table" are sent,
  // "Table" wins. The result points into obj and is valid only as long as that document lives.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// An absent or null field is no error and leaves out as the caller set it, so defaults belong into
// out before the call. False means a value of another type.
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

// A JSON number that is an unsigned 32-bit integer.
bool u32Of(const nlohmann::json& v, uint32_t& out) {
  // Unlike intField this takes no floats, and null is refused too. 4294967295 passes, 4294967296
  // and -1 do not.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return false;
    out = uint32_t(n);
    return true;
  }
  return false;
}

// The body is cut at queryBodyLimit before parsing, so a longer one normally ends in the middle of
// its JSON and is refused. A JSON null counts as an empty object, which leaves the complaint about
// missing fields to the later checks.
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
  // The key is written only for calculated columns; its absence means false.
  if (calculated) {
    j.Key("calculated");
    j.Bool(true);
  }
  j.EndObject();
}

// A filter value as the table window takes it.
sql::wireVal wireValOf(const nlohmann::json& v) {
  sql::wireVal w;
  if (v.is_null()) {
    w.K = sql::wireVal::Null;
  } else if (v.is_number()) {
    w.K = sql::wireVal::Number;
    w.Num = v.get<double>();
  } else if (v.is_string()) {
    w.K = sql::wireVal::String;
    w.Str = v.get<std::string>();
  } else if (v.is_boolean()) {
    w.K = sql::wireVal::Bool;
    w.B = v.get<bool>();
  } else {
    // Arrays and objects are passed on as Other instead of being refused here, so the decision
    // about them lies with the table window.
    w.K = sql::wireVal::Other;
  }
  return w;
}

// Stops at the first field of a wrong type. req may be partly filled by then, so the caller must
// drop it when the result is false.
bool decodeWindowReq(const nlohmann::json& doc, std::string& database, sql::WindowReq& req) {
  if (!textField(doc, "database", database) || !textField(doc, "table", req.Table) ||
      !textField(doc, "cursor", req.Cursor)) {
    return false;
  }
  int64_t n = 0;
  if (!intField(doc, "maxCols", n)) return false;
  // Without the clamp the cast would wrap: a maxCols of 4294967297 would turn into 1 and not into
  // the largest int.
  req.MaxCols = int(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  // An absent limit leaves n untouched, so without this reset it would take over the value of
  // maxCols.
  n = 0;
  if (!intField(doc, "limit", n)) return false;
  req.Limit = int(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  if (const nlohmann::json* cols = field(doc, "cols"); cols != nullptr && !cols->is_null()) {
    if (!cols->is_array()) return false;
    for (const auto& c : *cols) {
      uint32_t id = 0;
      if (!u32Of(c, id)) return false;
      req.Cols.push_back(id);
    }
  }
  if (const nlohmann::json* e = field(doc, "entity"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return false;
    req.Entity = e->get<std::string>();
    // Marks that an entity was given, since an empty text is a value of its own and not the same
    // as no entity.
    req.HasEnt = true;
  }
  // The field is looked up before intField reads it, because intField also returns true for an
  // absent one. HasFrom then tells a bound of 0 from no bound.
  if (const nlohmann::json* f = field(doc, "tsFrom"); f != nullptr && !f->is_null()) {
    if (!intField(doc, "tsFrom", req.From)) return false;
    req.HasFrom = true;
  }
  if (const nlohmann::json* t = field(doc, "tsTo"); t != nullptr && !t->is_null()) {
    if (!intField(doc, "tsTo", req.To)) return false;
    req.HasTo = true;
  }
  if (const nlohmann::json* fs = field(doc, "filters"); fs != nullptr && !fs->is_null()) {
    if (!fs->is_array()) return false;
    for (const auto& f : *fs) {
      if (!f.is_object()) return false;
      sql::WindowFilterReq w;
      const nlohmann::json* col = field(f, "col");
      // The column is the one required part of a filter: absent, null or negative refuses the
      // whole request.
      if (col == nullptr || !u32Of(*col, w.Col)) return false;
      if (!textField(f, "op", w.Op)) return false;
      // An explicit null becomes a Null value, whereas an absent "value" leaves the default of the
      // filter.
      if (const nlohmann::json* v = field(f, "value"); v != nullptr) w.Val = wireValOf(*v);
      req.Filters.push_back(std::move(w));
    }
  }
  if (const nlohmann::json* ss = field(doc, "sort"); ss != nullptr && !ss->is_null()) {
    if (!ss->is_array()) return false;
    for (const auto& s : *ss) {
      if (!s.is_object()) return false;
      sql::WindowSortReq k;
      // Read as a signed integer, so a negative column passes here, unlike in a filter.
      if (!intField(s, "col", k.Col)) return false;
      if (const nlohmann::json* d = field(s, "desc"); d != nullptr && !d->is_null()) {
        if (!d->is_boolean()) return false;
        k.Desc = d->get<bool>();
      }
      req.Sort.push_back(k);
    }
  }
  return true;
}

}  // namespace

// Common start of the table routes. When it returns nothing, the error answer is already written
// to w and the caller must return without writing another.
std::optional<builtSession> HTTPServer::tableSession(httpResponse& w, const std::string& user,
                                                     std::string_view database) {
  // The user is read again on every call, so someone disabled or demoted since the token was
  // issued is refused here.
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
  // The range of afterID is checked here because the loop compares it as an unsigned number, where
  // a negative one would become huge and hide every column.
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
  // The array has its own writer because "cols" is null, not an empty array, when nothing matches,
  // and that is known only after the loop.
  JSONWriter cols = answerWriter();
  int64_t total = 0, taken = 0;
  std::optional<uint32_t> next;
  uint32_t lastID = 0;
  std::string lower;
  for (const catalog::Channel& ch : tab->Channels) {
    if (ch.Hidden) continue;
    // Counted before the afterId and q tests, so the total is the number of visible columns and
    // stays the same on every page.
    total++;
    if (ch.ID <= uint64_t(afterID)) continue;
    if (!q.empty()) {
      lower = ch.Name;
      for (char& c : lower) c = AsciiLower(c);
      if (lower.find(q) == std::string::npos) continue;
    }
    // Reached only when a further match exists behind a full page. With limit 2 and matches 3, 5
    // and 9, the page holds 3 and 5 and next is 5; the following request starts at 9. With just 3
    // and 5, next stays null. The loop goes on so that total is complete. Paging by the last ID
    // relies on Channels being in ascending ID order.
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

void HTTPServer::handleTableWindow(const httpRequest& r, httpResponse& w, const std::string& user) {
  auto doc = decodeBody(r);
  std::string database;
  sql::WindowReq req;
  if (!doc || !decodeWindowReq(*doc, database, req)) return writeErr(w, 400, "bad request");
  auto built = tableSession(w, user, database);
  if (!built) return;
  Result<sql::WindowPage> page;
  {
    // The inner block ends the watch as soon as the window is read, before the answer is written
    // to the same w.
    cancelWatch watch(*built->sess, w);
    page = sql::Window(*built->sess, req);
  }
  if (!page.has_value()) return writeErr(w, 400, page.error().message());
  // Keys in ascending order; the optional ones only when the page sets them.
  JSONWriter out = answerWriter();
  out.BeginObject();
  // A negative number means that the page did not set the total; zero is a real value and is
  // written. The same holds for RowsApprox.
  if (page->ColTotal >= 0) {
    out.Key("colTotal");
    out.Int(page->ColTotal);
  }
  out.Key("cols");
  out.BeginArray();
  for (const sql::WindowCol& c : page->Cols) colJSON(out, c.ID, c.Name, c.Type, c.Calculated);
  out.EndArray();
  if (!page->Cursor.empty()) {
    out.Key("cursor");
    out.String(page->Cursor);
  }
  out.Key("data");
  out.BeginArray();
  // Turns rows into columns: the rows (1, a) and (2, b) become [[1,2],["a","b"]]. A row shorter
  // than the column list is filled with null, so each inner array has as many entries as "rows"
  // says. Without rows each column still gets an empty array.
  for (size_t c = 0; c < page->Cols.size(); c++) {
    out.BeginArray();
    for (const sql::Row& row : page->Rows) {
      if (c < row.size()) {
        jsonCell(out, row[c]);
      } else {
        out.Null();
      }
    }
    out.EndArray();
  }
  out.EndArray();
  out.Key("kind");
  out.String(page->Kind);
  out.Key("rows");
  out.Uint(page->Rows.size());
  if (page->RowsApprox >= 0) {
    out.Key("rowsApprox");
    jsonCell(out, sql::Cell(page->RowsApprox));
  }
  out.EndObject();
  writeJSON(w, 200, out);
}

// The statistics object of a table, or the error text.
static Result<std::string> tableStatsPayload(sql::Session& sess, std::string_view table) {
  // The table is looked up on each call, so a stream notices a dropped table at its next round.
  std::optional<catalog::Table> tab = sess.DB->Cat().TableByName(table);
  if (!tab) return std::unexpected(Error::New("no table " + std::string(table)));
  engine::TableStats st = sess.DB->Store().TableStats(tab->ID);
  // The order decides: Mutable is consulted only for tables that are neither rows nor kv.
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
  // Without timestamps both keys are left out, so no placeholder can be mistaken for a time.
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
  // The payload carries no line break of its own, because the stream sends the same text inside an
  // event.
  w.Write("\n");
}

void HTTPServer::handleTableStatsStream(const httpRequest& r, httpResponse& w, const std::string& user) {
  auto built = tableSession(w, user, r.Query("database"));
  if (!built) return;
  std::string table = r.Query("table");
  // Kept as an own string for the whole stream, since it is checked again after every pause.
  std::string token(presentedToken(r));
  sseHeaders(w);
  // Sends the headers before the first statistics are computed, and ends at once if the client has
  // already gone.
  if (!w.Flush().ok()) return;
  while (true) {
    auto payload = tableStatsPayload(*built->sess, table);
    w.Write("data: ");
    // A failure is sent as an ordinary event with an error object, and the check after the flush
    // then ends the stream. The blank line written behind it closes the event.
    w.Write(payload.has_value() ? *payload : errObject(payload.error().message()));
    w.Write("\n\n");
    if (!w.Flush().ok() || !payload.has_value()) return;
    auto until = std::chrono::steady_clock::now() + StatsTick;
    while (std::chrono::steady_clock::now() < until) {
      // The pause is slept in steps of 100 ms, so a stopping server or a departed client is
      // noticed within about one step and not only after the whole tick.
      if (w.Stopping() || w.ClientGone()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A token that has expired or was forgotten in the meantime ends the stream before the next
    // statistics are sent.
    if (!check(token)) return;
  }
}

}  // namespace vorn::server
