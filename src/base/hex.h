// Bytes as spaced lowercase hexadecimal ("05 01 01 61"), the form golden-byte tests and
// debugging output compare and print.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

inline std::string HexBytes(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 3);
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace vorn
