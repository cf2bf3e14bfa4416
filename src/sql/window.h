// The table window behind the console's table browser: one page of a table's rows per request
// (projection, entity and time bounds, column filters, sort keys) and the opaque cursor that
// continues a browse. The time-series modes live in the time-series engine (tableEngine::
// Window); the rows mode and sorted windows of rows and mutable tables are built here on the
// engines' SELECT.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "sql/parse/parse.h"
#include "sql/result.h"
#include "sql/typing.h"

namespace vorn::sql {

class Session;

// A filter value as the JSON reader gave it.
struct wireVal {
  enum Kind : uint8_t { Missing, Null, Number, String, Bool, Other };
  Kind K = Missing;
  double Num = 0;
  std::string Str;
  bool B = false;
};

struct WindowFilterReq {
  uint32_t Col = 0;
  std::string Op;
  wireVal Val;
};

struct WindowSortReq {
  int64_t Col = 0;
  bool Desc = false;
};

struct WindowReq {
  std::string Table;
  std::vector<uint32_t> Cols;
  int MaxCols = 0;
  int Limit = 0;
  std::string Cursor;
  std::string Entity;
  bool HasEnt = false;
  int64_t From = 0;
  bool HasFrom = false;
  int64_t To = 0;
  bool HasTo = false;
  std::vector<WindowFilterReq> Filters;
  std::vector<WindowSortReq> Sort;
};

struct WindowCol {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  bool Calculated = false;
  friend bool operator==(const WindowCol&, const WindowCol&) = default;
};

inline constexpr int64_t WinColEntity = -1;
inline constexpr int64_t WinColTS = -2;
inline constexpr int64_t WinColVID = -3;

inline constexpr int winDefCols = 64;
inline constexpr int winMaxCols = 256;
inline constexpr int winDefRows = 256;
inline constexpr int winMaxRows = 1000;
inline constexpr size_t naturalWalkMaxSlices = 12;

struct WindowPage {
  std::string Kind;  // "ts", "ts-latest" or "rows"
  std::vector<WindowCol> Cols;
  std::vector<Row> Rows;  // row-major, one cell per column
  std::string Cursor;     // empty: no further page
  int64_t ColTotal = -1;
  int64_t RowsApprox = -1;
};

// The resume state a cursor carries.
struct winCursor {
  std::string Mode;  // "sweep", "latest" or "rows"
  std::string Entity;
  int64_t TS = 0;
  int64_t Ord = 0;
  std::string VID;
  friend bool operator==(const winCursor&, const winCursor&) = default;
};

// The JSON object {"m","e","t","o","v"} (empty and zero members left out) in URL-safe base64
// without padding.
std::string encodeCursor(const winCursor& c);
// The one error for a cursor that does not decode or was written by another mode.
vorn::Result<winCursor> decodeCursor(std::string_view s, std::string_view wantMode);

struct windowProj {
  std::vector<WindowCol> cols;             // identity columns, then one per chosen channel
  std::vector<catalog::Channel> channels;  // the chosen channels, in column order
};
windowProj windowProjection(const catalog::Table& tab, const WindowReq& req, std::span<const WindowCol> identity);

struct windowFilterSet {
  std::vector<boundFilter> bound;
  std::vector<ColFilter> plain;
};
vorn::Result<windowFilterSet> windowFilters(const catalog::Table& tab, const WindowReq& req);
vorn::Result<Lit> litFromWire(const catalog::Channel& ch, const wireVal& v);
// Puts the filters on a statement: Filters, and the first one as EqCol, EqOp and EqVal.
void mirrorFilters(Select& sel, const std::vector<ColFilter>& filters);
// ColTotal and RowsApprox -1; on a first page ColTotal the number of visible channels.
void firstPageTotals(WindowPage& page, const catalog::Table& tab, bool firstPage);
// -1, 0 or 1; cells of different types, NaNs and NULLs compare equal.
int cmpCell(const Cell& a, const Cell& b);
// The identity columns of each table kind.
WindowCol windowEntityCol();
WindowCol windowTSCol();
WindowCol windowVIDCol();

// One resolved sort key: the position of its column among the page's columns.
struct windowSortCol {
  size_t idx = 0;
  bool desc = false;
};
// The sort keys of req against the page's columns ("sql: sort column %d is not in the
// projected set").
vorn::Result<std::vector<windowSortCol>> windowSortKeys(const std::vector<WindowCol>& cols, const WindowReq& req);
// The SELECT of a sorted window: the table, the filters, the page's columns by name and the
// entity and time bounds of the request.
Select windowSelect(const WindowReq& req, const std::vector<WindowCol>& cols, const std::vector<ColFilter>& filters);

// One page of the session's bound database's table.
vorn::Result<WindowPage> Window(Session& sess, const WindowReq& req);

}  // namespace vorn::sql
