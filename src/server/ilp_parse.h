// The line protocol as the ingest server accepts it: splitting a line into head, fields and
// timestamp, unescaping, typed field values, the whole-line parse up to the catalog, the
// coercion of a value to an existing column, and the line reader over a connection.
//
// A line:  measurement[,tag=value...] field=value[,field=value...] [timestamp-ns]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "record/record.h"
#include "server/stream.h"

namespace vorn::server {

struct ILPParts {
  std::string_view Head, Fields, Timestamp;  // Timestamp empty when absent
};

// The line split at spaces outside double quotes (a backslash protects the next byte): exactly
// two or three parts, none empty, else "ilp: malformed line".
Result<ILPParts> splitILP(std::string_view line);
// The text split at sep outside double quotes; n separators give n + 1 parts. The views point
// into text; out is cleared first.
void splitEscaped(std::string_view text, char sep, std::vector<std::string_view>& out);
std::vector<std::string_view> splitEscaped(std::string_view text, char sep);
// Each backslash followed by another byte is removed and that byte kept.
std::string unescapeILP(std::string_view s);
void unescapeILPInto(std::string_view s, std::string& out);

// A parsed field value.
struct ILPValue {
  record::Value Val;
  bool IsBool = false;
  bool IsInt = false;
};
// A quoted string, a bool word, an integer ending in i and/or u, or a float (decimal,
// hexadecimal with a binary exponent, inf, infinity, nan).
Result<ILPValue> parseILPValue(std::string_view raw);
Error parseILPValueInto(std::string_view raw, ILPValue& out);

// One line up to the catalog: measurement, entity and time, and the raw fields.
struct ILPLine {
  std::string Measurement;
  std::string Entity;
  bool HasTS = false;  // without one the caller stamps the current time
  int64_t TSMs = 0;    // nanoseconds divided by 1e6, truncated toward zero
  std::vector<std::string_view> Fields;  // raw "name=value" texts, views into the line

  std::vector<std::string_view> scratch;  // reused by the parse
};
// Splits the line, takes measurement and entity from the head ("ilp: measurement and an entity
// tag are required") and parses the timestamp ("ilp: bad timestamp %q"). Reuses out's buffers.
Error parseILPLine(std::string_view line, ILPLine& out);

// One field: its name and value.
struct ILPField {
  std::string Name;
  ILPValue Value;
};
// "ilp: bad field %q" without '=', the reserved-name refusal, then the value's own errors.
Error parseILPField(std::string_view raw, ILPField& out);

// Coerces a field's value to its existing column (int64 from whole floats, float from
// integers, a geo cell from "lat,lon" text) and refuses what still does not fit.
Error coerceILPValue(std::string_view name, ILPValue& v, const catalog::Channel& col);

// The column kind's name in messages: "float64", "string", "int64" or "bytes".
std::string_view kindName(record::Kind k);

// The longest measurement or field name a line may create a table or a column with: the
// identifier limit PostgreSQL clients expect. Tables and columns made over SQL take any length.
inline constexpr size_t kILPMaxName = 63;
// "ilp: <what> name %q is longer than 63 bytes" (the name cut).
Error errILPNameTooLong(std::string_view what, std::string_view name);

// The refusals IngestLine makes from the catalog's table definition.
Error errILPRowsTable(std::string_view measurement);
Error errILPEntityNotUUID(std::string_view entity, std::string_view measurement);
// A line of a mutable table at or before its entity's tombstone horizon (it would stay hidden).
Error errILPDeletedUpTo(std::string_view entity, int64_t horizon);

// The ingest report published on v_sessions.
std::string ingestReportPayload(int64_t rows, std::string_view db);

// A line with white space trimmed; false for a blank line or a "#" comment, which are skipped.
bool ilpLineContent(std::string_view raw, std::string_view* content);

// Reads lines from a connection: a buffer of 64 KiB growing to 1 MiB for one line with its
// line feed. A line ends at a line feed (a carriage return before it is dropped); the last one
// may end at the end of the stream.
class ILPLineReader {
 public:
  static constexpr size_t kInitialBuffer = 64 << 10;
  static constexpr size_t kMaxLine = 1 << 20;

  explicit ILPLineReader(Stream* s) : s_(s) {}
  // True with the next line in *line (valid until the next call); false at the end of the
  // stream. ErrILPLineTooLong when a line does not fit the buffer, or the stream's error.
  Result<bool> Next(std::string_view* line);
  // Bytes read and not yet handed out (a whole line may be among them).
  size_t Buffered() const { return end_ - start_; }
  // True when the buffered bytes hold a complete line, so Next answers without reading.
  bool HasBufferedLine() const;

 private:
  Stream* s_;
  std::string buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

// "ilp: line exceeds the 1 MiB buffer"
inline const Error ErrILPLineTooLong = Error::Sentinel("ilp: line exceeds the 1 MiB buffer");

}  // namespace vorn::server
