// The table window's shared half: the cursor codec, the projection, the wire filters typed for
// their columns, the entry that picks a mode, and the two modes built on the engines' SELECT
// (rows tables by vid, and sorted windows of rows and mutable time-series tables).
//
// Cursor: base64url (RFC 4648 section 5, no padding) of the JSON object
//   {"m": mode, "e": entity, "t": ts, "o": row number, "v": vid}
// in that key order, with empty texts and zero numbers left out.
#include "sql/window.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "dbm/dbm.h"
#include "sql/session.h"
#include "sql/exec.h"
#include "sql/sql.h"

namespace vorn::sql {

namespace {

// Serves one page of a table per request. Window sends unsorted rows tables to windowRows, sorted
// rows or mutable tables to windowSortedCollect, and the rest to the engine's own Window. Both
// local modes project the columns, type the filters, run a Select and fill a WindowPage, with
// identity columns first in each row. Of these two, only windowRows reads and issues cursors, and
// a cursor's mode must match the one that reads it.
const Error errCursor =
    Error::New("sql: the window cursor does not continue this browse — restart from the first page");

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit digits, high bits first. A tail of one byte
// gives two digits, a tail of two gives three: "M" (0x4D) splits into 010011 and 010000 and
// becomes "TQ".
std::string base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kURLAlphabet[(v >> s) & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    if (left == 2) out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Shifts six bits per digit into acc and emits a byte once eight are pending. "TQ" gives 12 bits:
// the byte 0x4D and four left-over bits, which are dropped. A character outside the alphabet, '='
// included, gives nullopt.
std::optional<std::string> unbase64URL(std::string_view in) {
  // One left-over digit holds six bits, too few for a byte, so no encoding has length 4k + 1.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr also finds the terminator, so without this test a NUL byte would decode as digit 64.
    const char* p = c == '\0' ? nullptr : std::strchr(kURLAlphabet, c);
    if (p == nullptr) return std::nullopt;
    acc = (acc << 6) | uint32_t(p - kURLAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

WindowCol windowEntityCol() { return WindowCol{WinColEntity, "entity", "string", false}; }
WindowCol windowTSCol() { return WindowCol{WinColTS, "ts", "int64", false}; }
WindowCol windowVIDCol() { return WindowCol{WinColVID, "vid", "string", false}; }

std::string encodeCursor(const winCursor& c) {
  JSONWriter j(0);
  j.BeginObject();
  j.Key("m");
  j.String(c.Mode);
  if (!c.Entity.empty()) {
    j.Key("e");
    j.String(c.Entity);
  }
  if (c.TS != 0) {
    j.Key("t");
    j.Int(c.TS);
  }
  if (c.Ord != 0) {
    j.Key("o");
    j.Int(c.Ord);
  }
  if (!c.VID.empty()) {
    j.Key("v");
    j.String(c.VID);
  }
  j.EndObject();
  return base64URL(j.str());
}

// Bad base64, text that is not a JSON object, a member of the wrong type and a foreign mode all
// give errCursor. Absent or null members keep the winCursor defaults, which is what lets
// encodeCursor leave them out.
vorn::Result<winCursor> decodeCursor(std::string_view s, std::string_view wantMode) {
  std::optional<std::string> raw = unbase64URL(s);
  if (!raw) return std::unexpected(errCursor);
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(errCursor);
  winCursor c;
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("m", c.Mode) || !text("e", c.Entity) || !text("v", c.VID) || !number("t", c.TS) ||
      !number("o", c.Ord) || c.Mode != wantMode) {
    return std::unexpected(errCursor);
  }
  return c;
}

// Requested ids are taken in request order, and unknown or hidden ones are skipped without an
// error; with no ids, the first visible channels in table order are used. Identity columns do not
// count toward the limit. cols and channels grow together, so channels[i] belongs to
// cols[identity.size() + i].
windowProj windowProjection(const catalog::Table& tab, const WindowReq& req, std::span<const WindowCol> identity) {
  windowProj p;
  p.cols.assign(identity.begin(), identity.end());
  auto add = [&p](const catalog::Channel& ch) {
    p.cols.push_back(WindowCol{int64_t(ch.ID), ch.Name, std::string(ChanTypeName(ch)), ch.Calculated});
    p.channels.push_back(ch);
  };
  if (!req.Cols.empty()) {
    size_t added = 0;
    for (uint32_t id : req.Cols) {
      // Skipped ids do not use up the limit, but a repeated id is added again and does.
      if (added == size_t(winMaxCols)) break;
      auto it = std::find_if(tab.Channels.begin(), tab.Channels.end(),
                             [id](const catalog::Channel& c) { return c.ID == id; });
      if (it == tab.Channels.end() || it->Hidden) continue;
      add(*it);
      added++;
    }
    return p;
  }
  int n = req.MaxCols <= 0 ? winDefCols : std::min(req.MaxCols, winMaxCols);
  for (const catalog::Channel& ch : tab.Channels) {
    if (int(p.channels.size()) == n) break;
    if (!ch.Hidden) add(ch);
  }
  return p;
}

// A string for a plain numeric channel becomes a number if its whole text parses as one. The
// integer parse comes first because a double cannot hold every int64. Text that is no number stays
// a string.
vorn::Result<Lit> litFromWire(const catalog::Channel& ch, const wireVal& v) {
  Lit l;
  switch (v.K) {
    case wireVal::Number:
      l.Kind = litNum;
      l.F = v.Num;
      // Up to 2^53 a double holds every integer exactly, so 3.0 also gets I = 3, while 3.5 and
      // 1e17 stay floating only. The bound also keeps the cast in range.
      if (!std::isnan(v.Num) && v.Num == std::trunc(v.Num) && std::fabs(v.Num) <= 9007199254740992.0) {
        l.I = int64_t(v.Num);
        l.IsInt = true;
      }
      return l;
    case wireVal::String: {
      const bool numeric = (ch.Kind == record::KindF64 || ch.Kind == record::KindI64) && !ch.Bool && !ch.Geo;
      if (numeric) {
        int64_t i = 0;
        if (parseInt64Text(v.Str, i)) {
          l.Kind = litNum;
          l.I = i;
          l.IsInt = true;
          l.F = double(i);
          return l;
        }
        char* end = nullptr;
        std::string s = v.Str;
        double f = s.empty() ? 0 : std::strtod(s.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end must be the end of the
        // text: "1.5" is a number, "1.5x" falls through to a string.
        if (!s.empty() && end == s.c_str() + s.size()) {
          l.Kind = litNum;
          l.F = f;
          return l;
        }
      }
      l.Kind = litStr;
      l.S = v.Str;
      return l;
    }
    case wireVal::Bool:
      l.Kind = litNum;
      l.F = v.B ? 1 : 0;
      return l;
    default:
      return std::unexpected(Error::New("sql: a filter value must be a string, number or boolean"));
  }
}

// The first bad filter fails the whole request. Unlike in windowProjection, an unknown or hidden
// column is an error, since dropping a filter would widen the result. plain names the columns for
// a Select, and bound is the same list after bindFilters.
vorn::Result<windowFilterSet> windowFilters(const catalog::Table& tab, const WindowReq& req) {
  windowFilterSet out;
  if (req.Filters.empty()) return out;
  Select sel;
  for (const WindowFilterReq& f : req.Filters) {
    auto it = std::find_if(tab.Channels.begin(), tab.Channels.end(),
                           [&f](const catalog::Channel& c) { return c.ID == f.Col; });
    if (it == tab.Channels.end() || it->Hidden) {
      return std::unexpected(Errorf("sql: no filter column {} in {}", f.Col, Quote(tab.Name)));
    }
    static constexpr std::string_view kOps[] = {"=", "!=", ">", ">=", "<", "<=", "isnull", "notnull"};
    if (std::find(std::begin(kOps), std::end(kOps), f.Op) == std::end(kOps)) {
      return std::unexpected(
          Errorf("sql: filter operator {} is not one of = != > >= < <= isnull notnull", Quote(f.Op)));
    }
    ColFilter cf{it->Name, f.Op, Lit{}};
    // These two operators take no operand, so a value sent with them is ignored.
    if (f.Op != "isnull" && f.Op != "notnull") {
      ASSIGN_OR_RETURN(cf.Val, litFromWire(*it, f.Val));
    }
    RETURN_IF_ERROR(checkFilterOp(*it, cf.Op, cf.Val));
    out.plain.push_back(std::move(cf));
  }
  // Binding by name finds the first column of that name, which is the one the id named:
  // names are unique within a table.
  sel.Filters = out.plain;
  ASSIGN_OR_RETURN(out.bound, bindFilters(tab, sel));
  return out;
}

void mirrorFilters(Select& sel, const std::vector<ColFilter>& filters) {
  sel.Filters = filters;
  // HasEq and the Eq fields stay as they were when there are no filters, so sel should be a fresh
  // Select.
  if (filters.empty()) return;
  sel.EqCol = filters[0].Col;
  sel.EqOp = filters[0].Op;
  sel.EqVal = filters[0].Val;
  sel.HasEq = true;
}

void firstPageTotals(WindowPage& page, const catalog::Table& tab, bool firstPage) {
  page.ColTotal = -1;
  // Stays -1 even on a first page. A caller with an estimate must set it after this call, or it is
  // overwritten.
  page.RowsApprox = -1;
  if (!firstPage) return;
  page.ColTotal = std::count_if(tab.Channels.begin(), tab.Channels.end(),
                                [](const catalog::Channel& c) { return !c.Hidden; });
}

int cmpCell(const Cell& a, const Cell& b) {
  if (a.index() != b.index()) return 0;
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // The case numbers are positions in the Cell variant and must follow its order of alternatives.
  switch (a.index()) {
    case 1: return three(std::get<bool>(a), std::get<bool>(b));
    case 2: return three(std::get<int64_t>(a), std::get<int64_t>(b));
    case 3: return three(std::get<double>(a), std::get<double>(b));
    case 4: return three(std::get<std::string>(a), std::get<std::string>(b));
    case 5: return three(std::get<Bytes>(a).B, std::get<Bytes>(b).B);
    default: return 0;
  }
}

// Keys keep the request order, so the first one weighs most. The lookup covers identity columns
// too, through their negative ids. idx fits the result rows because windowSelect lists the columns
// in the same order.
vorn::Result<std::vector<windowSortCol>> windowSortKeys(const std::vector<WindowCol>& cols, const WindowReq& req) {
  std::vector<windowSortCol> keys;
  for (const WindowSortReq& s : req.Sort) {
    auto it = std::find_if(cols.begin(), cols.end(), [&s](const WindowCol& c) { return c.ID == s.Col; });
    if (it == cols.end()) return std::unexpected(Errorf("sql: sort column {} is not in the projected set", s.Col));
    keys.push_back(windowSortCol{size_t(it - cols.begin()), s.Desc});
  }
  return keys;
}

// Sets no Limit, because windowSortedCollect sorts after the read and an earlier cut could drop
// rows that belong on the page.
Select windowSelect(const WindowReq& req, const std::vector<WindowCol>& cols, const std::vector<ColFilter>& filters) {
  Select sel;
  sel.Table = req.Table;
  mirrorFilters(sel, filters);
  sel.Cols.reserve(cols.size());
  for (const WindowCol& c : cols) sel.Cols.push_back(SelCol{c.Name, ""});
  sel.Entity = req.Entity;
  sel.HasEnt = req.HasEnt;
  sel.From = req.From;
  sel.HasFrom = req.HasFrom;
  sel.To = req.To;
  sel.HasTo = req.HasTo;
  return sel;
}

namespace {

// A rows table's approximate row count: the store's statistics (the revision watermark is the
// largest int64 whenever no write is in flight, so it counts nothing).
int64_t rowsApprox(dbm::DB& db, const catalog::Table& tab) {
  return std::max<int64_t>(0, db.Store().TableStats(tab.ID).RowsApprox);
}

// vid is the sole identity column and so cell 0 of each row; the last row's vid goes into the
// cursor and returns as IDAfter on the next request. The cursor carries no filters or columns, so
// the client must send them again with each page.
vorn::Result<WindowPage> windowRows(dbm::DB& db, const catalog::Table& tab, const WindowReq& req, int limit,
                                    const tableEngine& eng, const cancelFn& canceled) {
  const WindowCol vid = windowVIDCol();
  windowProj proj = windowProjection(tab, req, std::span(&vid, 1));
  Select sel;
  sel.Table = req.Table;
  sel.Limit = limit;
  for (const WindowCol& c : proj.cols) sel.Cols.push_back(SelCol{c.Name, ""});
  if (!req.Cursor.empty()) {
    ASSIGN_OR_RETURN(winCursor c, decodeCursor(req.Cursor, "rows"));
    sel.IDAfter = c.VID;
    sel.HasIDAfter = true;
  }
  ASSIGN_OR_RETURN(windowFilterSet fs, windowFilters(tab, req));
  mirrorFilters(sel, fs.plain);
  // A lone range filter neither accepts nor issues a cursor. Two or more filters page by vid even
  // if ranges are among them.
  const bool singleRange = fs.plain.size() == 1 && isRangeOp(fs.plain[0].Op);
  if (singleRange && !req.Cursor.empty()) {
    return std::unexpected(Error::New("sql: a range filter answers one sorted window — it does not page"));
  }
  execCtx ctx;
  ctx.canceled = canceled;
  ASSIGN_OR_RETURN(Result res, eng.Select(db, tab, sel, ctx));
  WindowPage page;
  page.Kind = "rows";
  page.Cols = std::move(proj.cols);
  page.Rows = std::move(res.Rows);
  firstPageTotals(page, tab, req.Cursor.empty());
  if (req.Cursor.empty()) page.RowsApprox = rowsApprox(db, tab);
  // A full page may have more behind it, so it gets a cursor; a short one is the last. With limit
  // 256 and exactly 256 rows left, the cursor leads to one more, empty page.
  if (!singleRange && page.Rows.size() == size_t(limit) && !page.Rows.back().empty()) {
    if (const auto* v = std::get_if<std::string>(&page.Rows.back()[0]); v != nullptr && !v->empty()) {
      page.Cursor = encodeCursor(winCursor{"rows", "", 0, 0, *v});
    }
  }
  return page;
}

// Sorted windows of rows and mutable time-series tables: every row that passes the filters is
// read, then sorted and cut to the page.
vorn::Result<WindowPage> windowSortedCollect(dbm::DB& db, const catalog::Table& tab, const WindowReq& req,
                                             int limit, const tableEngine& eng, const cancelFn& canceled) {
  // A cursor holds no sort keys, so it marks no place in a sorted order.
  if (!req.Cursor.empty()) {
    return std::unexpected(Error::New("sql: a sorted window does not page — restart from the first page"));
  }
  std::vector<WindowCol> identity;
  if (tab.IsRows()) {
    identity = {windowVIDCol()};
  } else {
    identity = {windowEntityCol(), windowTSCol()};
  }
  windowProj proj = windowProjection(tab, req, identity);
  // Keys and filters are resolved before the read, so a bad one fails without a scan.
  ASSIGN_OR_RETURN(std::vector<windowSortCol> keys, windowSortKeys(proj.cols, req));
  ASSIGN_OR_RETURN(windowFilterSet fs, windowFilters(tab, req));
  Select sel = windowSelect(req, proj.cols, fs.plain);
  execCtx ctx;
  ctx.canceled = canceled;
  ASSIGN_OR_RETURN(Result res, eng.Select(db, tab, sel, ctx));
  // The first key that differs decides. Rows that tie on each key keep the engine's order, which
  // is why the sort must be stable.
  std::stable_sort(res.Rows.begin(), res.Rows.end(), [&keys](const Row& a, const Row& b) {
    for (const windowSortCol& k : keys) {
      const bool desc = k.desc;
      const Cell& x = a[k.idx];
      const Cell& y = b[k.idx];
      const bool xn = IsNull(x), yn = IsNull(y);
      if (xn != yn) return yn;  // NULLs last in both directions
      if (xn) continue;
      int c = cmpCell(x, y);
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
  if (res.Rows.size() > size_t(limit)) res.Rows.resize(size_t(limit));
  WindowPage page;
  page.Kind = tab.IsRows() ? "rows" : tab.Mutable ? "ts-latest" : "ts";
  page.Cols = std::move(proj.cols);
  page.Rows = std::move(res.Rows);
  // A cursor was refused above, so this is a first page. page.Cursor stays empty even when rows
  // were cut.
  firstPageTotals(page, tab, true);
  if (tab.IsRows()) page.RowsApprox = rowsApprox(db, tab);
  return page;
}

}  // namespace

vorn::Result<WindowPage> Window(Session& sess, const WindowReq& req) {
  sess.beginStatement();
  if (!sess.DB) return std::unexpected(Error::New("sql: the table window needs a bound database"));
  dbm::DB& db = *sess.DB;
  std::optional<catalog::Table> tab = db.Cat().TableByName(req.Table);
  if (!tab) return std::unexpected(Errorf("sql: no table {}", Quote(req.Table)));
  if (tab->IsKV()) return std::unexpected(Error::New("sql: kv tables have no window browse — SELECT them directly"));
  // Zero or less means 256, and 5000 is cut to 1000. The result is at least 1, which windowRows
  // relies on: a page as long as its limit has a last row to read.
  int limit = req.Limit <= 0 ? winDefRows : std::min(req.Limit, winMaxRows);
  // Holds sess by reference, so it must not be called after the session is gone.
  cancelFn canceled = [&sess] { return sess.Canceled(); };
  const EngineSet& engines = sess.Engines != nullptr ? *sess.Engines : noEngines();
  const tableEngine& eng = engines.Of(tab->Kind);
  if (!req.Sort.empty()) {
    // Immutable time-series tables push the keys and the limit into their own top-K sweep.
    if (!tab->IsRows() && !tab->Mutable) return eng.Window(db, *tab, req, limit, canceled);
    return windowSortedCollect(db, *tab, req, limit, eng, canceled);
  }
  if (tab->IsRows()) return windowRows(db, *tab, req, limit, eng, canceled);
  return eng.Window(db, *tab, req, limit, canceled);
}

}  // namespace vorn::sql
