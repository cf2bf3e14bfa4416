// Transparent hashing for maps and sets keyed by std::string, so they are probed with a
// std::string_view without building a string (absl's own string hash here takes only
// absl::string_view, which is not std::string_view in this build).
#pragma once

#include <absl/hash/hash.h>

#include <string_view>

namespace vorn {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>()(s); }
};

struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace vorn
