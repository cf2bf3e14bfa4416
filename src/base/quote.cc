// Double-quoted text with backslash escapes; valid UTF-8 passes through, other bytes are \xNN.
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace vorn {
namespace {

// Builds quoted literals by copying whole UTF-8 characters and escaping single bytes. Quote passes
// well-formed multi-byte sequences through and hands the other bytes to appendEscaped, while
// QuoteChar has just one byte to go by, so a value from 0x80 up comes out as \x and two hex
// digits.
constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, char c, char quote) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the enclosing quote is escaped: an apostrophe stays bare in Quote, a double quote in
  // QuoteChar.
  if (c == quote) {
    out += '\\';
    out += c;
    return;
  }
  uint8_t u = uint8_t(c);
  if (u < 0x20 || u >= 0x7f) {
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 15];
    return;
  }
  out += c;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) >= 0x80) {
      uint32_t cp;
      // A length of 0 means no valid sequence starts here, so this byte alone is escaped and the
      // next one is tried afresh.
      if (size_t n = UTF8Sequence(s, i, &cp)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    appendEscaped(out, s[i], '"');
    i++;
  }
  out += '"';
  return out;
}

std::string QuoteChar(char c) {
  std::string out = "'";
  appendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace vorn
