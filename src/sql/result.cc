// Collected results: draining to a sink, OFFSET/LIMIT, DESC and the memory guard.
#include <algorithm>

#include "sql/cancel.h"
#include "sql/parse/parse.h"
#include "sql/result.h"

namespace vorn::sql {

// A result without columns sends nothing at all. One with columns but no rows still sends its
// columns. The spans point into res, so no row is copied here, and the first sink error ends the
// loop.
Error drainResult(const Result& res, RowSink& sink) {
  if (res.Cols.empty()) return {};
  RETURN_IF_ERROR(sink.Cols(res.Cols));
  std::span<const Row> rows(res.Rows);
  for (size_t at = 0; at < rows.size(); at += streamBatchRows) {
    RETURN_IF_ERROR(sink.Rows(rows.subspan(at, std::min(streamBatchRows, rows.size() - at))));
  }
  return {};
}

// Fallback that turns the columns into rows and hands them to Rows. The buffer is shared by every
// call on the thread, so a span passed to Rows holds its values only until the next batch
// overwrites them.
Error RowSink::Columns(const ColBatch& b, size_t lo, size_t hi) {
  thread_local std::vector<Row> rows;
  for (size_t at = lo; at < hi; at += streamBatchRows) {
    const size_t end = std::min(hi, at + streamBatchRows);
    b.RowsInto(at, end, rows);
    RETURN_IF_ERROR(Rows(std::span<const Row>(rows.data(), end - at)));
  }
  return {};
}

// ---- ColBatch -------------------------------------------------------------------------------

size_t ColVec::RunOf(size_t i) const {
  // RunEnds holds exclusive ends in ascending order, so the first end above i marks its run. With
  // ends 3 and 5, row 2 is in run 0 and row 3 in run 1.
  return size_t(std::upper_bound(RunEnds.begin(), RunEnds.end(), i) - RunEnds.begin());
}

void ColBatch::Reset(std::span<const ColForm> forms) {
  cols_.resize(forms.size());
  for (size_t c = 0; c < forms.size(); c++) {
    ColVec& v = cols_[c];
    v.Form = forms[c];
    v.Clear();
  }
  n_ = 0;
  // streamWriter::batch prefers the encoded form whenever EncodedEnds is non-empty, so leftovers
  // would go out in place of the new rows.
  Encoded.clear();
  EncodedEnds.clear();
}

Cell ColBatch::CellAt(size_t c, size_t i) const {
  const ColVec& v = cols_[c];
  switch (v.Form) {
    case ColForm::Runs: return std::string(v.RunText(v.RunOf(i)));
    case ColForm::Cells: return v.Cells[i];
    default: break;
  }
  // Valid is read only for the forms below; Runs and Cells have returned by now, and a Runs column
  // therefore never yields a null.
  if (v.Valid[i] == 0) return std::monostate{};
  switch (v.Form) {
    case ColForm::Int: return v.I64[i];
    case ColForm::Float: return v.F64[i];
    case ColForm::Bool: return v.I64[i] != 0;
    case ColForm::Text: return std::string(v.TextAt(i));
    default: return Bytes{std::string(v.TextAt(i))};
  }
}

void ColBatch::ToCells(size_t c) {
  ColVec& v = cols_[c];
  if (v.Form == ColForm::Cells) return;
  // Built aside because CellAt still reads the column in its old form; Form changes last.
  std::vector<Cell> cells;
  const size_t n = v.Count();
  cells.reserve(n);
  for (size_t i = 0; i < n; i++) cells.push_back(CellAt(c, i));
  v.Clear();
  v.Cells = std::move(cells);
  v.Form = ColForm::Cells;
}

// Gives the same values as CellAt, but assigns into the string or Bytes a cell already holds, so
// its memory can be reused. A change to one mapping must be made in both.
void ColBatch::RowInto(size_t i, Row& r) const {
  r.resize(cols_.size());
  for (size_t c = 0; c < cols_.size(); c++) {
    const ColVec& v = cols_[c];
    Cell& cell = r[c];
    auto setText = [&cell](std::string_view s) {
      if (auto* p = std::get_if<std::string>(&cell)) {
        p->assign(s.data(), s.size());
      } else {
        cell.emplace<std::string>(s);
      }
    };
    if (v.Form == ColForm::Runs) {
      setText(v.RunText(v.RunOf(i)));
      continue;
    }
    if (v.Form == ColForm::Cells) {
      cell = v.Cells[i];
      continue;
    }
    if (v.Valid[i] == 0) {
      cell = std::monostate{};
      continue;
    }
    switch (v.Form) {
      case ColForm::Int: cell = v.I64[i]; break;
      case ColForm::Float: cell = v.F64[i]; break;
      case ColForm::Bool: cell = v.I64[i] != 0; break;
      case ColForm::Text: setText(v.TextAt(i)); break;
      default: {
        std::string_view s = v.TextAt(i);
        if (auto* p = std::get_if<Bytes>(&cell)) {
          p->B.assign(s.data(), s.size());
        } else {
          cell.emplace<Bytes>(Bytes{std::string(s)});
        }
        break;
      }
    }
  }
}

void ColBatch::RowsInto(size_t lo, size_t hi, std::vector<Row>& out) const {
  // Needs lo <= hi, as the unsigned difference would wrap.
  out.resize(hi - lo);
  for (size_t i = lo; i < hi; i++) RowInto(i, out[i - lo]);
}

void paginate(Result& res, const Select& sel) {
  auto& rows = res.Rows;
  if (sel.Offset > 0) {
    // Checked first because an iterator moved past the end is undefined.
    if (uint64_t(sel.Offset) >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + sel.Offset);
    }
  }
  // Applied to what OFFSET left: of 10 rows, offset 3 and limit 4 keep rows 3 to 6. Zero or less
  // cuts nothing.
  if (sel.Limit > 0 && uint64_t(sel.Limit) < rows.size()) rows.resize(size_t(sel.Limit));
}

void reverse(std::vector<Row>& rows) { std::reverse(rows.begin(), rows.end()); }

bool overBudget(int64_t rowCount, int64_t ncols) {
  int64_t budget = QueryMemBudget.load(std::memory_order_relaxed);
  if (budget <= 0) return false;
  // rowCount × bytes per row, compared without overflowing.
  int64_t per = approxRowBytes(ncols);
  if (per <= 0) return false;
  // With a budget of 1000 and 300 bytes a row the quotient is 3, so 3 rows fit and 4 are over.
  return rowCount > budget / per;
}

// ---- streamWriter ---------------------------------------------------------------------------

Error streamWriter::begin(std::span<const ResultCol> cols) {
  if (!err_.ok()) return err_;
  started_ = true;
  if (Error e = sink_->Cols(cols); !e.ok()) {
    fail(e);
    return err_;
  }
  return {};
}

// True asks for more rows, false says the limit is reached. With a limit of 2, the second row is
// taken and already answers false. Skipped rows leave out untouched.
vorn::Result<bool> streamWriter::row(Row& out) {
  if (!err_.ok()) return err_;
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  if (capped_ && limit_ == 0) return false;
  if (n_ == buf_.size()) buf_.emplace_back();
  buf_[n_].swap(out);  // out gets a row already sent, to be overwritten in place
  ++n_;
  ++emitted_;
  if (capped_) --limit_;
  if (n_ >= streamBatchRows) RETURN_IF_ERROR(send());
  return !(capped_ && limit_ == 0);
}

// Flushes a partly filled buffer too; row() and batch() may leave fewer than streamBatchRows rows
// waiting for it.
Error streamWriter::send() {
  if (!err_.ok()) return err_;
  if (n_ == 0) return {};
  Error e = sink_->Rows(std::span<const Row>(buf_.data(), n_));
  n_ = 0;  // the slots stay as spare rows for row() to swap out
  if (!e.ok()) {
    fail(e);
    return err_;
  }
  return {};
}

vorn::Result<bool> streamWriter::batch(const ColBatch& b) {
  if (!err_.ok()) return err_;
  size_t lo = 0, hi = b.Rows();
  if (skip_ > 0) {
    // With 5 rows to skip and a limit of 2, a batch of 8 sends rows 5 and 6. A batch of 3 is
    // skipped whole and leaves 2 to skip.
    const size_t k = size_t(std::min<int64_t>(skip_, int64_t(hi)));
    skip_ -= int64_t(k);
    lo = k;
  }
  if (capped_) {
    if (limit_ == 0) return false;
    hi = lo + size_t(std::min<int64_t>(limit_, int64_t(hi - lo)));
  }
  if (lo < hi && !sink_->TakesColumns()) {
    // Such a sink gets the rows as row() would hand them over: in full batches.
    for (size_t i = lo; i < hi; i++) {
      if (n_ == buf_.size()) buf_.emplace_back();
      b.RowInto(i, buf_[n_]);
      ++n_;
      ++emitted_;
      if (capped_) --limit_;
      if (n_ >= streamBatchRows) RETURN_IF_ERROR(send());
    }
    return !(capped_ && limit_ == 0);
  }
  if (lo < hi) {
    RETURN_IF_ERROR(send());  // rows handed over one at a time go first
    Error e;
    if (!b.EncodedEnds.empty()) {
      // Each entry is the end offset of its row's text, so a row starts where the previous one
      // ends. With ends 10, 25 and 40, rows 1 and 2 are the 30 bytes from offset 10.
      const size_t from = lo == 0 ? 0 : b.EncodedEnds[lo - 1];
      e = sink_->Encoded(std::string_view(b.Encoded).substr(from, b.EncodedEnds[hi - 1] - from), hi - lo);
    } else {
      e = sink_->Columns(b, lo, hi);
    }
    if (!e.ok()) {
      fail(e);
      return err_;
    }
    emitted_ += int64_t(hi - lo);
    if (capped_) limit_ -= int64_t(hi - lo);
  }
  return !(capped_ && limit_ == 0);
}

void streamWriter::fail(const Error& err) {
  // The first error is kept, and every later begin, row, send or batch returns it without reaching
  // the sink.
  if (err_.ok()) err_ = err;
  if (gens_ != nullptr) gens_->cancelGen(gen_);
}

}  // namespace vorn::sql
