// Line-protocol parsing: splitting, unescaping, values, the line and its fields, coercion to
// a column, and the line reader.
#include "server/ilp_parse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "geo/geo.h"
#include "server/text.h"

namespace vorn::server {

namespace {

// Messages quote what a line holds (names, values, entities) cut to this many bytes: a line
// may be 1 MiB long.
constexpr size_t kQuotedInputMax = 128;
// Turns line-protocol text into measurement, entity, timestamp and typed fields, and fits the
// values to catalog columns. ILPLineReader cuts the stream into lines, parseILPLine splits one
// line and leaves its fields raw, parseILPField decodes them one at a time, and coerceILPValue
// converts a value to its column's kind. Splitting comes before unescaping throughout, so escaped
// separators survive. The raw pieces are views into the line and last only as long as its bytes;
// output objects are reused between lines, so each parser resets what it fills.
std::string quoteInput(std::string_view s) { return QuoteCut(s, kQuotedInputMax); }

// The longest "lat,lon" text a geo field is parsed from.
constexpr size_t kMaxGeoText = 64;

// The bytes that stop the scan of a part: the backslash, the double quote and the separator.
struct stopBytes {
  // Indexed by the byte as unsigned; a plain char may be negative for bytes above 127.
  bool at[256] = {};
  constexpr explicit stopBytes(char sep) {
    at[uint8_t('\\')] = at[uint8_t('"')] = at[uint8_t(sep)] = true;
  }
};
constexpr stopBytes kStopSpace(' '), kStopComma(',');

// One pass with a quoted flag: a backslash keeps the next byte from splitting or toggling,
// a double quote toggles, sep outside quotes splits. Runs of ordinary bytes are skipped with
// one table test per byte.
template <class Emit>
void splitPass(std::string_view s, const stopBytes& table, Emit&& emit) {
  const bool* stop = table.at;
  bool quoted = false;
  size_t start = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    while (i < n && !stop[uint8_t(s[i])]) i++;
    if (i == n) break;
    char c = s[i];
    if (c == '\\') {
      // Steps over the escaped byte. A backslash at the very end has nothing to escape and stays
      // in the piece.
      if (i + 1 < n) i++;
      continue;
    }
    if (c == '"') {
      // Quotes stay in the piece. If one is not closed, the rest of the text is a single piece.
      quoted = !quoted;
      continue;
    }
    if (!quoted) {  // the separator
      // With ',' the text a\,b,"c,d",e gives three pieces: a\,b then "c,d" then e.
      emit(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is emitted even when empty, so the result has at least one piece, also for
  // empty text.
  emit(s.substr(start));
}

// Base-10 signed 64-bit integer with an optional sign and nothing else.
bool parseInt64(std::string_view s, int64_t* v) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars refuses a leading plus but takes a minus, so without this test "+-5" would pass
    // as -5.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
  // The whole text must be used and fit: "12x" and "9223372036854775808" both fail.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Runs of digits (of the given class) with at most one point among them, at least one digit.
template <class Pred>
size_t mantissa(std::string_view s, size_t i, Pred digit, bool* ok) {
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && digit(s[i])) i++, digits++;
  }
  *ok = digits > 0;
  return i;
}

size_t exponent(std::string_view s, size_t i, bool* ok) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t d = i;
  while (i < s.size() && isDigit(s[i])) i++;
  *ok = i > d;
  return i;
}

// The float syntax accepted: [sign] decimal [e exponent], [sign] 0x hex-mantissa p exponent,
// [sign] inf / infinity, nan (letter case free). Returns false for anything else, or for a
// value too large for a double.
bool parseFloat(std::string_view s, double* v) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    *v = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // i is 0 only without a sign, so "-nan" is refused while "-inf" is accepted.
  if (i == 0 && EqualFold(rest, "nan")) {
    *v = std::nan("");
    return true;
  }
  bool ok;
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  size_t end;
  if (hex) {
    end = mantissa(s, i + 2, isHexDigit, &ok);
    // A hex float needs its binary exponent: "0x1.8p3" is 1.5 * 8 = 12, while "0x1.8" is refused.
    if (!ok || end >= s.size() || (s[end] != 'p' && s[end] != 'P')) return false;
    end = exponent(s, end + 1, &ok);
  } else {
    end = mantissa(s, i, isDigit, &ok);
    if (ok && end < s.size() && (s[end] == 'e' || s[end] == 'E')) end = exponent(s, end + 1, &ok);
  }
  // The scan must end exactly at the end of the text, which refuses trailing bytes such as in
  // "1.5x".
  if (!ok || end != s.size()) return false;

  // from_chars takes neither a plus sign nor the 0x prefix, so both are skipped here; the minus is
  // applied after the conversion.
  const char* b = hex ? s.data() + i + 2 : s.data() + i;
  const char* e = s.data() + s.size();
  auto r = std::from_chars(b, e, *v, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow becomes zero or the nearest tiny double, which strtod
    // gives (it needs a terminated copy; this path is rare).
    std::string t(s);
    errno = 0;
    // Works on the full text with sign and prefix, so neg is not applied again. "1e400" gives
    // infinity and is refused, "1e-400" gives 0 and is accepted.
    double d = std::strtod(t.c_str(), nullptr);
    if (std::isinf(d)) return false;
    *v = d;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != e) return false;
  if (neg) *v = -*v;
  return true;
}

}  // namespace

Result<ILPParts> splitILP(std::string_view line) {
  std::string_view parts[3];
  int n = 0;
  splitPass(line, kStopSpace, [&](std::string_view p) {
    // Counting goes on past three without storing, so a line with four parts is noticed and not
    // silently shortened.
    if (n < 3) parts[n] = p;
    n++;
  });
  // Every space counts: two in a row make an empty part, which no line may have.
  if (n != 2 && n != 3) return Error::New("ilp: malformed line");
  for (int i = 0; i < n; i++)
    if (parts[i].empty()) return Error::New("ilp: malformed line");
  // The timestamp may be missing and is then an empty view, which cannot be confused with a
  // present one because empty parts were refused above.
  return ILPParts{parts[0], parts[1], n == 3 ? parts[2] : std::string_view()};
}

void splitEscaped(std::string_view text, char sep, std::vector<std::string_view>& out) {
  out.clear();
  auto emit = [&](std::string_view p) { out.push_back(p); };
  // The two separators of the protocol use tables built at compile time; another one costs a new
  // table per call.
  if (sep == ',') return splitPass(text, kStopComma, emit);
  if (sep == ' ') return splitPass(text, kStopSpace, emit);
  splitPass(text, stopBytes(sep), emit);
}

std::vector<std::string_view> splitEscaped(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  splitEscaped(text, sep, out);
  return out;
}

void unescapeILPInto(std::string_view s, std::string& out) {
  out.clear();
  size_t bs = s.find('\\');
  // Text without a backslash, the usual case, is copied in one go.
  if (bs == std::string_view::npos) {
    out.assign(s);
    return;
  }
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Drops the backslash and keeps the byte after it, whatever it is: a\,b becomes a,b. A lone
    // backslash at the end is kept.
    if (s[i] == '\\' && i + 1 < s.size()) i++;
    out += s[i];
  }
}

std::string unescapeILP(std::string_view s) {
  std::string out;
  unescapeILPInto(s, out);
  return out;
}

Error parseILPValueInto(std::string_view raw, ILPValue& out) {
  // out may hold the previous field's value, so flags, numbers and text are cleared before the
  // kind is known.
  out.IsBool = out.IsInt = false;
  record::Value& v = out.Val;
  v.F64 = 0;
  v.I64 = 0;
  v.Str.clear();
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    v.Kind = record::KindString;
    unescapeILPInto(raw.substr(1, raw.size() - 2), v.Str);
    return Error();
  }
  v.Kind = record::KindF64;
  auto boolean = [&](bool b) {
    out.IsBool = true;
    // A boolean is held as the float 1 or 0; IsBool records that it was written as a boolean.
    v.F64 = b ? 1 : 0;
    return Error();
  };
  if (raw == "t" || raw == "T" || raw == "true" || raw == "True" || raw == "TRUE")
    return boolean(true);
  if (raw == "f" || raw == "F" || raw == "false" || raw == "False" || raw == "FALSE")
    return boolean(false);
  std::string_view num = raw;
  bool dropped = false;
  if (num.ends_with('i')) num.remove_suffix(1), dropped = true;
  if (num.ends_with('u')) num.remove_suffix(1), dropped = true;
  // A suffix makes the value an integer: "12i" gives 12, while "1.5i" and a bare "i" are errors.
  // Unsigned values are parsed as signed too, so those above 9223372036854775807 are refused.
  if (dropped) {
    if (!parseInt64(num, &v.I64)) return Errorf("ilp: bad integer {}", quoteInput(raw));
    v.Kind = record::KindI64;
    out.IsInt = true;
    return Error();
  }
  if (!parseFloat(raw, &v.F64)) return Errorf("ilp: bad value {}", quoteInput(raw));
  return Error();
}

Result<ILPValue> parseILPValue(std::string_view raw) {
  ILPValue v;
  RETURN_IF_ERROR(parseILPValueInto(raw, v));
  return v;
}

Error parseILPLine(std::string_view line, ILPLine& out) {
  ASSIGN_OR_RETURN(ILPParts parts, splitILP(line));
  splitEscaped(parts.Head, ',', out.scratch);
  // Element 0 exists even for an empty head, because the split emits at least one piece.
  unescapeILPInto(out.scratch[0], out.Measurement);
  out.Entity.clear();
  for (size_t i = 1; i < out.scratch.size(); i++) {
    std::string_view tag = out.scratch[i];
    size_t eq = tag.find('=');
    // A tag without '=' is passed over, and tags with other keys are not kept.
    if (eq == std::string_view::npos) continue;
    std::string_view key = tag.substr(0, eq);
    // Keys are compared unescaped; "entity" needs no escapes, so a key holding none is
    // compared as it stands.
    bool isEntity = key.find('\\') == std::string_view::npos ? key == "entity"
                                                             : unescapeILP(key) == "entity";
    // With several entity tags the last one wins.
    if (isEntity) unescapeILPInto(tag.substr(eq + 1), out.Entity);
  }
  if (out.Measurement.empty() || out.Entity.empty())
    return Error::New("ilp: measurement and an entity tag are required");
  // HasTS tells a missing timestamp from a written 0, since TSMs is 0 in both cases.
  out.HasTS = !parts.Timestamp.empty();
  out.TSMs = 0;
  if (out.HasTS) {
    int64_t ns;
    if (!parseInt64(parts.Timestamp, &ns))
      return Errorf("ilp: bad timestamp {}", quoteInput(parts.Timestamp));
    // Nanoseconds become milliseconds: 1500000 gives 1, and so does 1999999.
    out.TSMs = ns / 1000000;  // C++ division truncates toward zero
  }
  // These views point into line, so the fields must be parsed before the line's buffer is reused,
  // as the next call of ILPLineReader::Next may do.
  splitEscaped(parts.Fields, ',', out.Fields);
  return Error();
}

Error parseILPField(std::string_view raw, ILPField& out) {
  size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return Errorf("ilp: bad field {}", quoteInput(raw));
  unescapeILPInto(raw.substr(0, eq), out.Name);
  // Checked on the unescaped name, so a backslash inside the prefix does not get a reserved name
  // through.
  if (out.Name.starts_with("v_") || out.Name.starts_with("_"))
    return Errorf(
        "ilp: field {} is reserved — the v prefix is the engine's (v_seq rides every synced "
        "table)",
        quoteInput(out.Name));
  return parseILPValueInto(raw.substr(eq + 1), out.Value);
}

std::string_view kindName(record::Kind k) {
  switch (k) {
    case record::KindF64: return "float64";
    case record::KindString: return "string";
    case record::KindI64: return "int64";
    case record::KindBytes: return "bytes";
  }
  return "unknown";
}

Error coerceILPValue(std::string_view name, ILPValue& v, const catalog::Channel& col) {
  record::Value& val = v.Val;
  if (col.Geo) {
    // The length is checked before parsing, so an overlong text does not reach the geo parser.
    if (val.Kind != record::KindString || val.Str.size() > kMaxGeoText)
      return Errorf("ilp: field {} is geo, expects \"lat,lon\"", quoteInput(name));
    Result<int64_t> cell = geo::Parse(val.Str);
    if (!cell) return Wrapf(cell.error(), "ilp: field {}: {}", quoteInput(name), cell.error().message());
    // A geo value is stored as its integer cell. It still passes the kind check below, so the
    // column's own kind has to be int64.
    val.Kind = record::KindI64;
    val.I64 = *cell;
    val.Str.clear();
  } else if (col.Kind == record::KindI64 && val.Kind == record::KindF64) {
    double f = val.F64;
    // Written as a negated equality so that NaN, which equals nothing, is refused here. Infinity
    // passes this test and fails the range test.
    if (!(std::trunc(f) == f)) return Errorf("ilp: field {} is int, expects a whole number", quoteInput(name));
    // The bounds are -2^63, included, and 2^63, excluded, because the largest int64 has no exact
    // double. Converting a value outside them would be undefined behaviour.
    if (f < -9223372036854775808.0 || f >= 9223372036854775808.0)
      return Errorf("ilp: field {} value {} is out of int64 range", quoteInput(name), FloatG(f));
    val.Kind = record::KindI64;
    val.I64 = int64_t(f);
    val.F64 = 0;
  } else if (col.Kind == record::KindF64 && val.Kind == record::KindI64) {
    val.Kind = record::KindF64;
    // Integers beyond 2^53 may be rounded to the nearest double.
    val.F64 = double(val.I64);
    val.I64 = 0;
  }
  // Catches what no branch above converts, such as a string sent to a float column.
  if (val.Kind != col.Kind)
    return Errorf("ilp: field {} is {} in the catalog", quoteInput(name), kindName(col.Kind));
  if (col.Bool) {
    // Runs after the conversion, so 1, 1i and true are equally accepted, while 2 is refused.
    bool ok = val.Kind == record::KindF64 ? (val.F64 == 0 || val.F64 == 1)
                                          : (val.Kind == record::KindI64 && (val.I64 == 0 || val.I64 == 1));
    if (!ok) return Errorf("ilp: field {} is bool, expects true/false or 0/1", quoteInput(name));
  }
  return Error();
}

Error errILPNameTooLong(std::string_view what, std::string_view name) {
  return Errorf("ilp: {} name {} is longer than {} bytes", what, quoteInput(name), kILPMaxName);
}

Error errILPRowsTable(std::string_view measurement) {
  return Errorf("ilp: {} is a rows table — ILP carries observations, not registry rows",
                quoteInput(measurement));
}

Error errILPEntityNotUUID(std::string_view entity, std::string_view measurement) {
  return Errorf("ilp: entity {} is not a UUID — table {} declares ENTITY UUID", quoteInput(entity),
                quoteInput(measurement));
}

Error errILPDeletedUpTo(std::string_view entity, int64_t horizon) {
  return Errorf("ilp: entity {} was deleted up to ts {}; write rows after it", quoteInput(entity), horizon);
}

std::string ingestReportPayload(int64_t rows, std::string_view db) {
  // Doubled braces print as single ones. The database name goes through Quote, while rows is a
  // bare number.
  return fmt::format("{{\"event\":\"ingest\",\"rows\":{},\"db\":{}}}", rows, Quote(db));
}

bool ilpLineContent(std::string_view raw, std::string_view* content) {
  *content = TrimSpace(raw);
  // content is set even when the result is false, for blank lines and for lines starting with '#'.
  return !content->empty() && (*content)[0] != '#';
}

bool ILPLineReader::HasBufferedLine() const {
  // True means Next can return a line without reading the stream. An unfinished line does not
  // count, even at the end of the stream.
  return std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_) != nullptr;
}

Result<bool> ILPLineReader::Next(std::string_view* line) {
  if (buf_.empty()) buf_.resize(kInitialBuffer);
  for (;;) {
    const char* nl =
        static_cast<const char*>(std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_));
    if (nl != nullptr) {
      size_t at = size_t(nl - buf_.data());
      // The view lies in buf_, so it holds only until the next call, which may move or reallocate
      // those bytes.
      std::string_view l(buf_.data() + start_, at - start_);
      if (l.ends_with('\r')) l.remove_suffix(1);
      start_ = scanned_ = at + 1;
      *line = l;
      return true;
    }
    // Records that no newline lies before end_, so a long line arriving in many reads is searched
    // once and not from its start each time.
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return false;
      // The last line may lack its newline and is still returned; the call after it reports the
      // end.
      std::string_view l(buf_.data() + start_, end_ - start_);
      if (l.ends_with('\r')) l.remove_suffix(1);
      start_ = scanned_ = end_;
      *line = l;
      return true;
    }
    if (start_ > 0) {  // move the partial line to the front
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      // scanned_ counts from the front of the buffer as start_ and end_ do, so it must shift by
      // the same amount.
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The partial line was moved to the front first, so a full buffer here means one line fills
      // it entirely. Doubling stops at kMaxLine, and a line that needs more is an error.
      if (buf_.size() >= kMaxLine) return ErrILPLineTooLong;
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    ASSIGN_OR_RETURN(size_t got, s_->ReadSome(buf_.data() + end_, buf_.size() - end_));
    // A read of zero bytes is the end of the stream. The loop runs once more to hand out an
    // unfinished last line.
    if (got == 0) eof_ = true;
    end_ += got;
  }
}

}  // namespace vorn::server
