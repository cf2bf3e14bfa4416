// The row sink of one statement on a PostgreSQL connection: RowDescription when the columns
// are announced (simple query only), each row encoded as a DataRow into one buffer that is
// written every 256 rows or 262144 bytes (on a corked connection straight into the held
// replies, written as they pass their cap), and the text form of every result cell.
#pragma once

#include <span>
#include <string>

#include "base/base.h"
#include "server/pg_backend.h"
#include "server/pg_wire.h"
#include "sql/sql.h"

namespace vorn::server {

// The text of a cell appended to out; false (nothing appended) for SQL NULL.
bool formatValue(const sql::Cell& c, std::string& out);
// The cell straight into a DataRow.
void encodeCell(DataRowEncoder& row, const sql::Cell& c);

class pgStream final : public sql::RowSink {
 public:
  // w is the connection's stream (the TLS stream on an encrypted connection).
  pgStream(PGBackend* backend, Stream* w, bool sendDesc)
      : backend_(backend), w_(w), sendDesc_(sendDesc) {}

  Error Cols(std::span<const sql::ResultCol> cols) override;
  Error Rows(std::span<const sql::Row> batch) override;
  // Column batches are encoded whole into the buffer, then written once it is due.
  bool TakesColumns() const override { return true; }
  Error Columns(const sql::ColBatch& b, size_t lo, size_t hi) override;
  // Streamed sweeps encode their DataRows on their workers; the bytes join the buffer here.
  const sql::RowEncoder* Encoder() const override;
  Error Encoded(std::string_view rows, size_t n) override;
  // Writes the rows not yet written (one call) and empties the buffer whatever the outcome;
  // on a corked connection they join the held replies instead.
  Error flush() {
    if (backend_ != nullptr && backend_->Corked() && !batch_.Buf.empty()) {
      Error err = backend_->Hold(batch_.Buf);
      batch_.Buf.clear();
      batch_.Rows = 0;
      return err;
    }
    return batch_.Flush(*w_);
  }

  // Rows encoded and not yet written (on a connection that is not corked).
  int buffered() const { return batch_.Rows; }

 private:
  // Where rows are encoded: the held replies while corked, else the batch.
  std::string& out();
  // Counts rows just encoded into out() and writes what is due.
  Error added(size_t rows);

  PGBackend* backend_;
  Stream* w_;
  bool sendDesc_;
  RowBatch batch_;
  std::vector<FieldDesc> fields_;  // reused for RowDescription
};

}  // namespace vorn::server
