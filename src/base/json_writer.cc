// JSONWriter: streaming JSON in the state-file layout (two-space indentation by default,
// `"key": value`, one element per line, `{}` and `[]` for empty containers) or compact.
#include "base/json_writer.h"
#include "base/utf8.h"

#include <charconv>
#include <cmath>

namespace vorn {

namespace {

// Builds JSON by appending to one output string. Each value and key first goes through
// beforeValue, which decides from the nesting stack and the after-key flag whether a comma and
// line break are due. Strings share one escaping routine, and doubles are laid out from their
// shortest digits. Callers must pair each Begin with its End and each Key with one value, and ask
// Err at the end, since a non-finite double leaves only a null in the text.
constexpr char kHex[] = "0123456789abcdef";

// Four hex digits are enough because the code points passed here all lie below 0x10000.
void appendUnicodeEscape(std::string& out, uint32_t cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(b, 6);
}

// ASCII bytes written as they are: printable, not '"', '\\', '<', '>' or '&'.
bool plainASCII(uint8_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && plainASCII(uint8_t(s[i]))) i++;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: appendUnicodeEscape(out, c); break;  // other controls and < > &
      }
      i++;
      continue;
    }
    uint32_t cp;
    size_t len = UTF8Sequence(s, i, &cp);
    if (len == 0) {
      out.append("\\ufffd");
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

void JSONWriter::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  // The indent follows the current stack depth, so callers push or pop the level before asking for
  // the line break.
  out_.append(stack_.size() * size_t(indent_), ' ');
}

// Puts the separator and line break due before a value (nothing right after a key).
void JSONWriter::beforeValue() {
  // The key already wrote the comma and marked the level as non-empty, so its value follows
  // directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline();
}

void JSONWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void JSONWriter::EndObject() {
  bool empty = stack_.empty() || stack_.back().empty;
  // The level is popped before the line break so that the closing bracket lines up with the line
  // that opened the container.
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
}

void JSONWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void JSONWriter::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
}

void JSONWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(int64_t v) {
  beforeValue();
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void JSONWriter::Uint(uint64_t v) {
  beforeValue();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

// The shortest digits that read back, in plain decimal for magnitudes from 1e-6 up to (not
// including) 1e21 and in exponent form (1e-07, 1e+21) outside.
void JSONWriter::Double(double v) {
  if (!std::isfinite(v)) {
    if (unsupported_.empty()) unsupported_ = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    // Null calls beforeValue itself, so this branch has to come ahead of the call below, or the
    // separator would be written twice.
    Null();
    return;
  }
  beforeValue();
  // Zero is handled apart because it would fall under the 1e-6 limit below and come out as 0e+00.
  if (v == 0) {
    out_.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out_.append(b, r.ptr);
    return;
  }
  // Rewrite d.ddde±x in plain decimal from the same digits.
  std::string_view sci(b, size_t(r.ptr - b));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts no leading plus, so that sign is skipped while a minus is kept: e+20 reads
  // as 20, e-06 as -6.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, e);
  if (mant[0] == '-') {
    out_.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  int n = 0;
  for (char c : mant)
    if (c != '.') digits[n++] = c;
  if (exp >= 0) {
    // 1.2345e+02 has five digits and intDigits 3, giving 123.45; 1e+20 has one digit and is padded
    // with 20 zeros.
    int intDigits = exp + 1;
    for (int i = 0; i < intDigits; i++) out_.push_back(i < n ? digits[i] : '0');
    if (n > intDigits) {
      out_.push_back('.');
      out_.append(digits + intDigits, size_t(n - intDigits));
    }
  } else {
    out_.append("0.");
    // 1.5e-06 has exp -6, so five zeros go between the point and the digits: 0.0000015.
    out_.append(size_t(-exp - 1), '0');
    out_.append(digits, size_t(n));
  }
}

Error JSONWriter::Err() const {
  if (unsupported_.empty()) return Error();
  return Errorf("json: unsupported value: {}", unsupported_);
}

void JSONWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JSONWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

}  // namespace vorn
