// Double-quoted text with backslash escapes; valid UTF-8 passes through, other bytes are \xNN.
#include "base/quote.h"

#include <cstdint>

namespace vorn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  uint8_t c = uint8_t(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    n = 2;
    cp = c & 0x1f;
  } else if (c < 0xF0) {
    n = 3;
    cp = c & 0x0f;
  } else if (c < 0xF5) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    uint8_t cc = uint8_t(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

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
      if (size_t n = utf8Len(s, i)) {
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
