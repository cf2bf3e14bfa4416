// What every table engine shares where parsed statements meet typed storage: literals typed
// against a column, the column comparisons of a WHERE bound to a table and tested against
// stored values, the columns an INSERT adds to a FLEXIBLE table, and the two checks of
// time-series writes (a literal as Unix milliseconds, the entity of an ENTITY UUID table).
// Apart from autoAddColumn these are pure functions, safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "record/record.h"
#include "sql/parse/parse.h"

namespace vorn::sql {

// ---- Literal typing -------------------------------------------------------------------------

// The literal typed for the column; NULL is refused.
vorn::Result<record::Value> litValue(const catalog::Channel& ch, const Lit& lit);
// The float (float64 and bool columns) and integer (int64 columns) typing of litValue.
vorn::Result<double> litFloat(const catalog::Channel& ch, const Lit& lit);
vorn::Result<int64_t> litInt(const catalog::Channel& ch, const Lit& lit);
// The bytes a string literal stands for: "\x" then hexadecimal digits, or the text itself.
vorn::Result<std::string> litBytes(std::string_view s);
// The literal as text for messages: 42, 2.5, 1e+06, the string's text, null.
std::string litText(const Lit& l);

// A base-10 int64 with an optional sign and digits only; false on anything else or overflow.
bool parseInt64Text(std::string_view s, int64_t& out);
// The literal as Unix milliseconds: a number truncated toward zero (refused at or beyond
// 2^63 in magnitude and when NaN), a text as a base-10 int64.
vorn::Result<int64_t> tsMillis(const Lit& l);

// ---- Column filters -------------------------------------------------------------------------

// One column comparison of a WHERE with the column it names.
struct boundFilter {
  catalog::Channel ch;
  ColFilter f;
  // A string literal on a bytes column, decoded once by bindFilters (bytesOK false when it
  // does not decode and so matches nothing).
  std::string bytes;
  bool bytesOK = false;
};

// Binds sel.Filters to the table's columns (hidden ones included), in order.
vorn::Result<std::vector<boundFilter>> bindFilters(const catalog::Table& tab, const Select& sel);
// The op orders values: >, >=, < or <=.
inline bool isRangeOp(std::string_view op) { return op == ">" || op == ">=" || op == "<" || op == "<="; }
// Whether the column can answer the comparison op against val.
Error checkFilterOp(const catalog::Channel& ch, std::string_view op, const Lit& val);
// One row's value against one bound comparison; present: the row holds a value in the column.
bool filterHit(const boundFilter& bf, bool present, const record::Value& v);
// The comparison proper of a present stored value (left) with the literal (right).
bool litMatches(const catalog::Channel& ch, std::string_view op, const Lit& lit,
                const record::Value& v);

// ---- Automatic columns ----------------------------------------------------------------------

// The column request for a new column from the first non-NULL cell at colIdx of rows; false
// when there is none.
bool inferColSpec(std::string_view name, const LitRows& rows, size_t colIdx,
                  catalog::ChannelSpec& out);
// The request for the INSERT column col, which tab lacks, on a FLEXIBLE table (typed from
// the rows' cells at colIdx).
vorn::Result<catalog::ChannelSpec> autoColumnSpec(const catalog::Table& tab, std::string_view col,
                                                  const LitRows& rows, size_t colIdx);
// Adds that column and returns it once the catalog holds it durably.
// An INSERT names every column once; a second mention would write one channel twice per row.
Error checkInsertCols(const Insert& in);

vorn::Result<catalog::Channel> autoAddColumn(catalog::Catalog& cat, const catalog::Table& tab,
                                             std::string_view col, const LitRows& rows,
                                             size_t colIdx);

}  // namespace vorn::sql
