// The result model of the SQL layer: typed cells, rows, result columns with their PostgreSQL
// type OIDs and the command tag; the row sink the servers implement; the stream writer that
// hands the rows of a streamed SELECT to the sink in batches; and the list helpers and memory
// guard every table engine shares on collected rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "record/record.h"

namespace vorn::sql {

struct Select;
class stmtGens;

// ---- Cells ----------------------------------------------------------------------------------

// A byte string cell (a text cell is a plain std::string).
struct Bytes {
  std::string B;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One result cell: SQL NULL (monostate), a flag, an int64, a float64, a text or a byte string.
using Cell = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes>;
using Row = std::vector<Cell>;

inline bool IsNull(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

// ---- Result ---------------------------------------------------------------------------------

// PostgreSQL type OIDs of result columns.
inline constexpr uint32_t OidBool = 16;
inline constexpr uint32_t OidBytea = 17;
inline constexpr uint32_t OidInt8 = 20;
inline constexpr uint32_t OidText = 25;
inline constexpr uint32_t OidFloat8 = 701;

struct ResultCol {
  std::string Name;
  uint32_t OID = OidText;
  friend bool operator==(const ResultCol&, const ResultCol&) = default;
};

// What a statement answers. A statement without a row set has no Cols; a streamed SELECT
// returns its Cols and Tag with Rows empty (its rows went to the sink).
struct Result {
  std::vector<ResultCol> Cols;
  std::vector<Row> Rows;
  std::string Tag;
};

// ---- Row sink -------------------------------------------------------------------------------

inline constexpr size_t streamBatchRows = 256;

// Where a statement's rows go (the servers implement it). Cols is called once, before any
// Rows. Rows takes at most streamBatchRows rows and must be done with them when it returns:
// the caller reuses the rows afterwards.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Error Cols(std::span<const ResultCol> cols) = 0;
  virtual Error Rows(std::span<const Row> batch) = 0;
};

// Sends a collected result: nothing when it has no columns; else Cols, then Rows in slices of
// at most streamBatchRows. The first sink error stops it and is returned.
Error drainResult(const Result& res, RowSink& sink);

// ---- Stream writer --------------------------------------------------------------------------

// The row stream of one statement run through ExecSessionStream. The plan announces its
// columns (begin), sets OFFSET and LIMIT (page) and passes rows one at a time (row); the
// writer drops the OFFSET rows, stops at the LIMIT and sends every full batch. A sink error
// is latched, cancels the statement and is returned from then on. One task at a time.
class streamWriter {
 public:
  // gens and gen name the statement a sink failure cancels; gens may be null.
  streamWriter(RowSink* sink, stmtGens* gens, uint64_t gen) : sink_(sink), gens_(gens), gen_(gen) {}
  streamWriter(const streamWriter&) = delete;
  streamWriter& operator=(const streamWriter&) = delete;

  Error begin(std::span<const ResultCol> cols);
  // A limit of 0 or less means no limit.
  void page(int64_t offset, int64_t limit) {
    skip_ = offset;
    limit_ = limit;
    capped_ = limit > 0;
  }
  // Hands one row over. out comes back holding a spare row whose cells are stale and whose
  // length may differ: the caller resizes it to its width and overwrites every cell, which
  // reuses the cells' storage (a text cell keeps its buffer) instead of allocating per row.
  // Returns whether the plan should go on producing rows.
  vorn::Result<bool> row(Row& out);
  // The LIMIT is reached.
  bool full() const { return capped_ && limit_ == 0; }
  // Sends the rows waiting in the buffer.
  Error send();
  // Latches err (the first one wins) and cancels the statement.
  void fail(const Error& err);

  bool started() const { return started_; }
  int64_t emitted() const { return emitted_; }
  const Error& err() const { return err_; }

 private:
  RowSink* sink_;
  stmtGens* gens_;
  uint64_t gen_;
  bool started_ = false;
  int64_t skip_ = 0;
  int64_t limit_ = 0;
  bool capped_ = false;
  std::vector<Row> buf_;  // slots [0, n_) wait to be sent; later slots are spare rows
  size_t n_ = 0;
  int64_t emitted_ = 0;
  Error err_;
};

// ---- Collected rows -------------------------------------------------------------------------

// OFFSET, then LIMIT, of the statement on collected rows.
void paginate(Result& res, const Select& sel);
// DESC on collected rows.
void reverse(std::vector<Row>& rows);
// The number of a stored value: an int64 as float, else the float field.
inline double numOf(const record::Value& v) {
  return v.Kind == record::KindI64 ? double(v.I64) : v.F64;
}

// ---- Memory guard ---------------------------------------------------------------------------

// Bytes the plans that hold result rows may use; 0 or less switches the guard off.
inline std::atomic<int64_t> QueryMemBudget{1073741824};

inline const Error ErrQueryMemory = Error::Sentinel(
    "query would exceed the memory budget — add a LIMIT, a WHERE entity=… or a ts window (a full "
    "scan of a wide table cannot be held in memory)");

inline int64_t approxRowBytes(int64_t ncols) { return ncols * 24 + 16; }
bool overBudget(int64_t rowCount, int64_t ncols);

// ---- Cells of stored values -----------------------------------------------------------------

// The result cell of a stored value of a column: flags for boolean columns, int64 for integer
// columns, "lat,lon" for geo columns, else by the value's kind.
Cell cellVal(const catalog::Channel& ch, const record::Value& v);
// The same cell written over out, reusing the buffer of a text or byte-string cell.
void cellValInto(Cell& out, const catalog::Channel& ch, const record::Value& v);
// The type word of a column as clients see it: "bool", "int64", "float64", "bytes", "string".
std::string_view ChanTypeName(const catalog::Channel& ch);

}  // namespace vorn::sql
