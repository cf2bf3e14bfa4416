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

// ---- Column batches -------------------------------------------------------------------------

// How one column of a batch holds its cells: Runs (the entity column) keeps each run of equal
// texts once; Int, Float and Bool keep plain arrays (Bool as 0/1 in I64); Text and Bytes keep
// their bytes back to back in one arena; Cells keeps result cells of any type (a column whose
// values do not all fit its declared form).
enum class ColForm : uint8_t { Runs, Int, Float, Bool, Text, Bytes, Cells };

struct ColVec {
  ColForm Form = ColForm::Cells;
  std::vector<uint8_t> Valid;  // per row, 0 for SQL NULL (every form but Runs and Cells)
  std::vector<int64_t> I64;    // Int, Bool
  std::vector<double> F64;     // Float
  std::string Arena;           // Text, Bytes, Runs: the texts back to back
  std::vector<size_t> Ends;    // Text, Bytes: row i's text ends at Ends[i]; Runs: run i's text
  std::vector<size_t> RunEnds;  // Runs: run i covers rows [RunEnds[i-1], RunEnds[i])
  std::vector<Cell> Cells;      // Cells

  // Row i's text of a Text or Bytes column.
  std::string_view TextAt(size_t i) const {
    const size_t b = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Arena).substr(b, Ends[i] - b);
  }
  // Run r's text of a Runs column (runs keep their texts as Text rows do).
  std::string_view RunText(size_t r) const { return TextAt(r); }
  // Empties every array; the form stays.
  void Clear() {
    Valid.clear();
    I64.clear();
    F64.clear();
    Arena.clear();
    Ends.clear();
    RunEnds.clear();
    Cells.clear();
  }
  // The run holding row i of a Runs column.
  size_t RunOf(size_t i) const;
  // The rows the column holds.
  size_t Count() const {
    switch (Form) {
      case ColForm::Runs: return RunEnds.empty() ? 0 : RunEnds.back();
      case ColForm::Cells: return Cells.size();
      default: return Valid.size();
    }
  }
};

// A batch of result rows held column by column: what a streamed sweep renders, written once
// per entity run or straight from a block's columns rather than cell by cell. Reset keeps
// every buffer's capacity for the next batch.
class ColBatch {
 public:
  // Empties the batch and gives column i the form forms[i].
  void Reset(std::span<const ColForm> forms);
  size_t Rows() const { return n_; }
  size_t Width() const { return cols_.size(); }
  const ColVec& Col(size_t i) const { return cols_[i]; }
  ColVec& Col(size_t i) { return cols_[i]; }
  // The result cell of column c at row i.
  Cell CellAt(size_t c, size_t i) const;
  // Column c turned into result cells (once its values stop fitting its form).
  void ToCells(size_t c);
  // Row i as a result row into r (resized; cells overwritten in place, reusing their buffers).
  void RowInto(size_t i, Row& r) const;
  // Rows [lo, hi) as result rows into out, the same way.
  void RowsInto(size_t lo, size_t hi, std::vector<Row>& out) const;
  // The row count, set by whoever filled the columns.
  void SetRows(size_t n) { n_ = n; }

  // The rows already encoded in the sink's own format (see RowEncoder): row i's bytes end at
  // EncodedEnds[i]. Empty EncodedEnds: not encoded.
  std::string Encoded;
  std::vector<size_t> EncodedEnds;

 private:
  std::vector<ColVec> cols_;
  size_t n_ = 0;
};

// Encodes whole column batches into a sink's own bytes on the workers of a streamed sweep,
// so that the statement's task only hands bytes on. Called from several threads at once.
class RowEncoder {
 public:
  virtual ~RowEncoder() = default;
  // Appends the rows of b to out, recording where each row's bytes end in rowEnds.
  virtual Error Encode(const ColBatch& b, std::string& out, std::vector<size_t>& rowEnds) const = 0;
};

// Where a statement's rows go (the servers implement it). Cols is called once, before any
// Rows or Columns. Rows takes at most streamBatchRows rows and must be done with them when it
// returns: the caller reuses the rows afterwards. A sink whose TakesColumns is true is also
// handed rows [lo, hi) of column batches (any number of rows) through Columns, under the same
// rule; the stream writer hands every other sink full batches of Rows. Columns by default
// passes the rows on as Rows in slices of at most streamBatchRows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Error Cols(std::span<const ResultCol> cols) = 0;
  virtual Error Rows(std::span<const Row> batch) = 0;
  virtual bool TakesColumns() const { return false; }
  virtual Error Columns(const ColBatch& b, size_t lo, size_t hi);
  // A sink that takes columns may offer an encoder; it is then also handed rows that encoder
  // made, as bytes, through Encoded (rows: how many rows they hold).
  virtual const RowEncoder* Encoder() const { return nullptr; }
  virtual Error Encoded(std::string_view, size_t) { return Error::New("sql: internal: the sink takes no encoded rows"); }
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
  // Hands rows [0, b.Rows()) of a column batch over, after any rows row() left waiting;
  // the sink has taken what it wants of them when this returns. Returns whether the plan
  // should go on producing rows.
  vorn::Result<bool> batch(const ColBatch& b);
  // The sink's row encoder, if it has one.
  const RowEncoder* encoder() const { return sink_->TakesColumns() ? sink_->Encoder() : nullptr; }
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
// The form a column batch keeps cells of result type oid in.
ColForm formOfOID(uint32_t oid);
// The form the cell of a stored value of kind k of a column takes (as cellVal decides).
ColForm formOfVal(const catalog::Channel& ch, record::Kind k);
// Appends the cell of a stored value (or NULL when !valid) to column c of a batch; a value
// whose form differs from the column's turns the column into cells first.
void appendVal(ColBatch& b, size_t c, const catalog::Channel& ch, bool valid, const record::Value& v);
// Float to int64 as the node's integer columns read: toward zero; NaN and values beyond the
// int64 range give the smallest int64.
int64_t truncInt(double f);
// The type word of a column as clients see it: "bool", "int64", "float64", "bytes", "string".
std::string_view ChanTypeName(const catalog::Channel& ch);

}  // namespace vorn::sql
