// Unique keys: the length-framed, optionally ASCII-case-folded form of a value list.
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {

void AppendKeyPart(std::string& key, std::string_view text, bool ci) {
  PutU32(key, uint32_t(text.size()));
  size_t at = key.size();
  key.append(text);
  if (!ci) return;
  for (size_t i = at; i < key.size(); i++) {
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = char(key[i] - 'A' + 'a');
  }
}

std::string FoldKey(std::span<const std::string_view> texts, bool ci) {
  std::string key;
  size_t n = 0;
  for (std::string_view t : texts) n += 4 + t.size();
  key.reserve(n);
  for (std::string_view t : texts) AppendKeyPart(key, t, ci);
  return key;
}

}  // namespace vorn::uniqidx
