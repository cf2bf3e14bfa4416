// Collected results: draining to a sink, OFFSET/LIMIT, DESC and the memory guard.
#include <algorithm>

#include "sql/cancel.h"
#include "sql/result.h"
#include "sql/statements.h"

namespace vorn::sql {

Error drainResult(const Result& res, RowSink& sink) {
  if (res.Cols.empty()) return {};
  RETURN_IF_ERROR(sink.Cols(res.Cols));
  std::span<const Row> rows(res.Rows);
  for (size_t at = 0; at < rows.size(); at += streamBatchRows) {
    RETURN_IF_ERROR(sink.Rows(rows.subspan(at, std::min(streamBatchRows, rows.size() - at))));
  }
  return {};
}

void paginate(Result& res, const Select& sel) {
  auto& rows = res.Rows;
  if (sel.Offset > 0) {
    if (uint64_t(sel.Offset) >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + sel.Offset);
    }
  }
  if (sel.Limit > 0 && uint64_t(sel.Limit) < rows.size()) rows.resize(size_t(sel.Limit));
}

void reverse(std::vector<Row>& rows) { std::reverse(rows.begin(), rows.end()); }

bool overBudget(int64_t rowCount, int64_t ncols) {
  int64_t budget = QueryMemBudget.load(std::memory_order_relaxed);
  if (budget <= 0) return false;
  // rowCount × bytes per row, compared without overflowing.
  int64_t per = approxRowBytes(ncols);
  if (per <= 0) return false;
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

void streamWriter::fail(const Error& err) {
  if (err_.ok()) err_ = err;
  if (gens_ != nullptr) gens_->cancelGen(gen_);
}

}  // namespace vorn::sql
