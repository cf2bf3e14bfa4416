// Result cells as protocol text and the batched DataRow writer.
#include "server/pg_stream.h"

#include <charconv>

#include "server/text.h"

namespace vorn::server {

namespace {
// Inherits the call operator of each lambda it is built from, so std::visit picks the lambda whose
// parameter type fits the value the cell holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

// NULL and an empty string both append nothing; only the return value tells them apart.
bool formatValue(const sql::Cell& c, std::string& out) {
  std::visit(overloaded{
                 [](std::monostate) {},
                 [&](bool b) { out += b ? 't' : 'f'; },
                 [&](int64_t v) {
                   // The longest int64_t text, -9223372036854775808, takes 20 characters, so the
                   // conversion always fits and r.ec needs no check.
                   char b[24];
                   auto r = std::to_chars(b, b + sizeof b, v);
                   out.append(b, size_t(r.ptr - b));
                 },
                 [&](double v) { AppendFloatText(out, v); },
                 [&](const std::string& s) { out += s; },
                 [&](const sql::Bytes& b) { AppendBytesHex(out, b.B); },
             },
             c);
  return !sql::IsNull(c);
}

void encodeCell(DataRowEncoder& row, const sql::Cell& c) {
  std::visit(overloaded{
                 [&](std::monostate) { row.Null(); },
                 [&](bool b) { row.Bool(b); },
                 [&](int64_t v) { row.Int(v); },
                 [&](double v) { row.Float(v); },
                 [&](const std::string& s) { row.Text(s); },
                 [&](const sql::Bytes& b) { row.Bytes(b.B); },
             },
             c);
}

Error pgStream::Cols(std::span<const sql::ResultCol> cols) {
  // Without a description to send, the column count is not checked here either.
  if (!sendDesc_) return Error();
  RETURN_IF_ERROR(CheckFieldCount(cols.size()));
  fields_.clear();
  for (const sql::ResultCol& c : cols) fields_.push_back(FieldDesc{c.Name, c.OID});
  return backend_->Send([&](std::string& out) { AppendRowDescription(out, fields_); });
}

std::string& pgStream::out() {
  return backend_ != nullptr && backend_->Corked() ? backend_->Held() : batch_.Buf;
}

// While corked, batch_.Rows stays untouched, since the bytes went to the held replies and HeldDue
// decides about writing them.
Error pgStream::added(size_t rows) {
  if (backend_ != nullptr && backend_->Corked()) return backend_->HeldDue();
  batch_.Rows += int(rows);
  return batch_.Due() ? flush() : Error();
}

Error pgStream::Rows(std::span<const sql::Row> batch) {
  for (const sql::Row& r : batch) {
    DataRowEncoder row(out());
    for (const sql::Cell& c : r) encodeCell(row, c);
    RETURN_IF_ERROR(row.Finish());
    // Checked after each row, so a write can fall inside a batch: of five 100000-byte rows the
    // first three go out together and two stay buffered.
    RETURN_IF_ERROR(added(1));
  }
  return Error();
}

namespace {

// Holds no state, so one constant instance serves every stream.
class dataRowEncoder final : public sql::RowEncoder {
 public:
  Error Encode(const sql::ColBatch& b, std::string& out, std::vector<size_t>& rowEnds) const override {
    return AppendDataRows(out, b, 0, b.Rows(), &rowEnds);
  }
};
const dataRowEncoder theDataRowEncoder;

}  // namespace

const sql::RowEncoder* pgStream::Encoder() const { return &theDataRowEncoder; }

Error pgStream::Encoded(std::string_view rows, size_t n) {
  // n is taken on trust from the caller; it feeds the row count that decides when to flush.
  out().append(rows);
  return added(n);
}

Error pgStream::Columns(const sql::ColBatch& b, size_t lo, size_t hi) {
  RETURN_IF_ERROR(AppendDataRows(out(), b, lo, hi));
  // The range is half-open, and the limit is tested once after the whole slice, so an uncorked
  // slice of 300 rows leaves in one write.
  return added(hi - lo);
}

}  // namespace vorn::server
