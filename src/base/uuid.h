// The text form of UUIDs that tables declared ENTITY UUID accept as entities.
#pragma once

#include <string_view>

namespace vorn {

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits of either case joined by hyphens.
bool IsUUID(std::string_view s);

}  // namespace vorn
