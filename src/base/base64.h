// Standard base64 (RFC 4648 section 4, with '=' padding): the form of SCRAM salts, keys,
// nonces and proofs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// The standard alphabet with padding; the output length is 4 * ceil(n / 3).
std::string Base64Encode(std::string_view data);
// Strict decoding of the padded standard form: the length must be a multiple of four, every
// character must be of the alphabet, '=' may only end the text (one or two of them), and no
// white space is allowed. Unused low bits of the last character are ignored.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vorn
