// Small ASCII text helpers shared by the parsers: case-free comparison and white-space
// trimming. Only ASCII letters fold and only ASCII white space trims; bytes from 0x80 up are
// left as they are, whatever the locale.
#pragma once

#include <string_view>

namespace vorn {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Space, tab, newline, vertical tab, form feed and carriage return.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// a and b are the same text but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// s without the ASCII white space at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vorn
