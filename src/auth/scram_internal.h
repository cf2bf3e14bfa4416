// The SCRAM-SHA-256 key schedule and message helpers shared by the exchange and the user
// store; not part of the package's interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"

namespace vorn::auth::detail {

// HMAC (RFC 2104) over SHA-256: 32 bytes.
std::string hmacSHA256(std::string_view key, std::string_view message);
std::string sha256(std::string_view data);
// Hi of RFC 5802: PBKDF2-HMAC-SHA-256 producing one 32-byte block; an iteration count of 1
// or less gives U1.
std::string saltedPassword(std::string_view password, std::string_view salt, int64_t iterations);
// n cryptographically random bytes.
Result<std::string> randomBytes(size_t n);
// Equal lengths and equal bytes, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The attributes of a SCRAM message ("n=v,r=..."): nullopt when a name repeats; pieces that
// are not "x=..." are skipped.
std::optional<std::map<char, std::string>> parseAttrs(std::string_view text);

// A new verifier of password: a 16-byte random salt, kIterations, StoredKey and ServerKey,
// all standard base64; the other fields stay empty.
Result<User> deriveVerifier(std::string_view password);
// The verifier of password with the given salt (raw bytes) and iteration count.
User verifierFor(std::string_view password, std::string_view salt, int64_t iterations);

}  // namespace vorn::auth::detail
