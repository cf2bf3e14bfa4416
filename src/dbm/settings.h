// A database's settings.json: its durability.
#pragma once

#include <string>

#include "base/base.h"

namespace vorn::dbm {

// "relaxed" only when settings.json says exactly "relaxed"; a missing, unreadable or
// malformed file, a missing key and any other value give "strict".
std::string loadSettings(const std::string& dir);
// Writes dir/settings.json (mode 0644) crash-safely. dir is not created: it is missing only
// when the database was dropped, and a settings file must not bring it back.
Error saveSettings(const std::string& dir, bool relaxed);

}  // namespace vorn::dbm
