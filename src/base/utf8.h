// UTF-8 validation shared by quoting, the JSON writer and the checks of texts that must
// survive a JSON state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// Length of the valid multi-byte UTF-8 sequence starting at s[i] (2 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF are invalid).
// *cp receives the code point.
inline size_t UTF8Sequence(std::string_view s, size_t i, uint32_t* cp) {
  auto cont = [&](size_t j) { return j < s.size() && (uint8_t(s[j]) & 0xc0) == 0x80; };
  uint8_t c = uint8_t(s[i]);
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(i + 1)) return 0;
    *cp = (uint32_t(c & 0x1f) << 6) | (uint8_t(s[i + 1]) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint32_t v = (uint32_t(c & 0x0f) << 12) | (uint32_t(uint8_t(s[i + 1]) & 0x3f) << 6) |
                 (uint8_t(s[i + 2]) & 0x3f);
    if (v < 0x800 || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(uint8_t(s[i + 1]) & 0x3f) << 12) |
                 (uint32_t(uint8_t(s[i + 2]) & 0x3f) << 6) | (uint8_t(s[i + 3]) & 0x3f);
    if (v < 0x10000 || v > 0x10ffff) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = UTF8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vorn
