// The console's settings routes' own helpers: one section of the configuration file
// replaced in place, the file replaced through a temporary file, and the forms of values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"

namespace vorn::server {

// A text or a boolean, as written into the file.
using settingValue = std::variant<std::string, bool>;

// A boolean bare, a text as a TOML basic string.
std::string tomlValue(const settingValue& v);
// One listener address checked before it is written ("" is a listener switched off).
Error checkAddr(std::string_view name, std::string_view addr);
// A URL without the user information of its authority (a DSN without its key).
std::string withoutUserInfo(std::string_view dsn);
// Replaces path through ".listen-rewrite.tmp" beside it (the old file's permission bits,
// 0600 when it has none), with the data and the directory on disk before it returns.
Error atomicWrite(const std::string& path, std::string_view bytes);
// Sets the keys of values in [section] of the file at path: lines of those keys are
// rewritten (indent and end-of-line comment kept), missing keys are inserted below the
// header in the order of order, and a missing section is appended after one blank line.
Error rewriteSection(const std::string& path, std::string_view section,
                     const std::map<std::string, settingValue, std::less<>>& values,
                     const std::vector<std::string>& order);

}  // namespace vorn::server
