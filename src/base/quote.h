// Quote(): a text in double quotes with backslash escapes, the form every message uses
// when it names something ("%q").
#pragma once

#include <string>
#include <string_view>

namespace vorn {

std::string Quote(std::string_view s);
// Quote a single byte as a character literal in single quotes ('a', '\n', '\x00').
std::string QuoteChar(char c);

}  // namespace vorn
