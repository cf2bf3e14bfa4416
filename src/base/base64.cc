// Standard base64 with padding.
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/quote.h"

namespace vorn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: 'A' maps to 0 and '/' to 63. Bytes outside the alphabet, '='
// included, keep -1, which the decoder takes as illegal.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[uint8_t(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The one or two left-over bytes fill v from the top, so the shifts match the loop's: "f"
    // (0x66) gives indexes 25 and 32, "Zg", then "==".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Errorf("base64: length {} of {} is not a multiple of 4", text.size(), Quote(text));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone, two characters at most. Any other '=' is
    // looked up in kDecode and fails there, which refuses "Zg==Zg==" and "Z===".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; j++) {
      if (j >= 4 - size_t(pad)) {
        // A padded place still shifts in six zero bits, so the first output byte sits at bit 16
        // whatever pad is.
        v <<= 6;
        continue;
      }
      int8_t d = kDecode[uint8_t(text[i + j])];
      if (d < 0) return Errorf("base64: illegal character at offset {}", i + j);
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace vorn
