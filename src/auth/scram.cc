// The server side of SCRAM-SHA-256 (RFC 5802 with SHA-256 as RFC 7677 gives it), without
// channel binding, and its key schedule.
//
// The three messages of an exchange, as the PostgreSQL SASL flow carries them:
//   client-first  gs2-header client-first-bare
//                 gs2-header        = "n,," (no channel binding) or "y,," (client could bind)
//                 client-first-bare = "n=" user "," "r=" client-nonce ["," extensions]
//   server-first  "r=" client-nonce server-nonce "," "s=" salt "," "i=" iterations
//                 server-nonce = base64 of 18 random bytes (24 characters)
//   client-final  "c=" base64(gs2-header) "," "r=" combined-nonce "," "p=" base64(proof)
//   server-final  "v=" base64(ServerSignature)
// with
//   SaltedPassword  = Hi(password, salt, i)            (PBKDF2-HMAC-SHA-256, one block)
//   ClientKey       = HMAC(SaltedPassword, "Client Key")
//   StoredKey       = SHA-256(ClientKey)
//   ServerKey       = HMAC(SaltedPassword, "Server Key")
//   AuthMessage     = client-first-bare "," server-first "," client-final-without-proof
//   ClientSignature = HMAC(StoredKey, AuthMessage)
//   proof           = ClientKey XOR ClientSignature
//   ServerSignature = HMAC(ServerKey, AuthMessage)
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"

namespace vorn::auth {

namespace detail {

// Derives verifiers from passwords and runs the server's half of an exchange against one.
// NewScramServer checks the client-first message, draws a nonce and fixes the texts both sides
// sign; Finish rebuilds the signed text from those and the client-final message, recovers the
// client key from the proof and compares its hash with the stored key. The password is needed only
// while a verifier is derived, so an exchange costs a few hashes whatever the iteration count. The
// hashing helpers take and return raw bytes; base64 is applied where User fields and messages are
// built.
std::string hmacSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may hold a null pointer, and OpenSSL takes a null key as a request to keep an
  // earlier key. A real address with length 0 means an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* m =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  HMAC(EVP_sha256(), k, int(key.size()), m, message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string saltedPassword(std::string_view password, std::string_view salt, int64_t iterations) {
  // OpenSSL takes the count as an int, so it is clamped rather than truncated: 0 becomes 1, and
  // 5000000000 becomes INT_MAX.
  int iter = iterations < 1 ? 1 : iterations > INT_MAX ? INT_MAX : int(iterations);
  unsigned char out[32];
  static const char kEmpty = 0;
  const char* p = password.empty() ? &kEmpty : password.data();
  const unsigned char* s =
      reinterpret_cast<const unsigned char*>(salt.empty() ? &kEmpty : salt.data());
  if (PKCS5_PBKDF2_HMAC(p, int(password.size()), s, int(salt.size()), iter, EVP_sha256(),
                        sizeof out, out) != 1) {
    // Only a broken crypto library fails here; fall back to the definition itself.
    std::string block(salt);
    // The number of the block, 1 as a big-endian int32. The explicit length is needed because the
    // literal starts with a zero byte.
    block.append("\x00\x00\x00\x01", 4);
    std::string u = hmacSHA256(password, block), acc = u;
    // U1 is already in acc, so the loop adds U2 onwards: a count of 3 gives U1^U2^U3, and a count
    // of 1 skips it.
    for (int k = 1; k < iter; k++) {
      u = hmacSHA256(password, u);
      for (size_t j = 0; j < acc.size(); j++) acc[j] = char(acc[j] ^ u[j]);
    }
    return acc;
  }
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Errorf("auth: random source: {}", buf);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Reads all the bytes wherever the first difference lies, so the time taken does not tell how
  // much of a guess was right.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::map<char, std::string>> parseAttrs(std::string_view text) {
  std::map<char, std::string> attrs;
  size_t start = 0;
  // The bound is inclusive so that a piece ending at the end of the text is handled; start then
  // becomes size + 1 and the loop ends. Empty text gives one empty piece, which is skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    if (piece.size() >= 2 && piece[1] == '=') {
      // Only the first '=' separates name from value, so base64 padding survives: "p=ab==" gives
      // 'p' the value "ab==".
      if (!attrs.emplace(piece[0], std::string(piece.substr(2))).second) return std::nullopt;
    }
    start = comma + 1;
  }
  return attrs;
}

User verifierFor(std::string_view password, std::string_view salt, int64_t iterations) {
  std::string salted = saltedPassword(password, salt, iterations);
  User u;
  u.Salt = Base64Encode(salt);
  u.Iterations = iterations;
  u.StoredKey = Base64Encode(sha256(hmacSHA256(salted, "Client Key")));
  u.ServerKey = Base64Encode(hmacSHA256(salted, "Server Key"));
  // Both keys can be computed from the salted password, so it is wiped once they are encoded.
  // OPENSSL_cleanse is not optimized away as a plain memset of a dying buffer may be.
  OPENSSL_cleanse(salted.data(), salted.size());
  return u;
}

Result<User> deriveVerifier(std::string_view password) {
  ASSIGN_OR_RETURN(std::string salt, randomBytes(16));
  return verifierFor(password, salt, kIterations);
}

}  // namespace detail

// The name in the message's "n=" attribute is not compared with user: the caller has already
// chosen the record.
Result<ScramServer> NewScramServer(const User& user, std::string_view clientFirst) {
  if (clientFirst.size() < 3 || (clientFirst.substr(0, 3) != "n,," && clientFirst.substr(0, 3) != "y,,")) {
    return Errorf("auth: unsupported gs2 header");
  }
  std::string_view bare = clientFirst.substr(3);
  auto attrs = detail::parseAttrs(bare);
  if (!attrs) return Errorf("auth: malformed client-first message");
  auto r = attrs->find('r');
  if (r == attrs->end() || r->second.empty()) return Errorf("auth: missing client nonce");
  ASSIGN_OR_RETURN(std::string serverNonce, detail::randomBytes(18));

  ScramServer s;
  s.user_ = user;
  s.gs2Header_ = std::string(clientFirst.substr(0, 3));
  // Kept byte for byte, because the client signs this text; rebuilding it from attrs would lose
  // the order and the skipped pieces.
  s.clientFirstBare_ = std::string(bare);
  s.combinedNonce_ = r->second + Base64Encode(serverNonce);
  s.serverFirst_ = fmt::format("r={},s={},i={}", s.combinedNonce_, user.Salt, user.Iterations);
  return s;
}

// Changes no state, so a refused message leaves the exchange usable. Faults in the client's
// message give ErrBadCredentials, while a stored key that does not decode gives the decoder's
// error.
Result<std::string> ScramServer::Finish(std::string_view clientFinal) const {
  auto attrs = detail::parseAttrs(clientFinal);
  if (!attrs) return ErrBadCredentials;
  auto get = [&](char name) -> const std::string* {
    auto it = attrs->find(name);
    return it == attrs->end() ? nullptr : &it->second;
  };
  const std::string* c = get('c');
  // The client must repeat the header it opened with: "n,," comes back as "biws", "y,," as "eSws".
  if (c == nullptr || *c != Base64Encode(gs2Header_)) return ErrBadCredentials;
  const std::string* r = get('r');
  if (r == nullptr || *r != combinedNonce_) return ErrBadCredentials;
  const std::string* p = get('p');
  if (p == nullptr || p->empty()) return ErrBadCredentials;
  auto proof = Base64Decode(*p);
  if (!proof.has_value()) return ErrBadCredentials;
  // The signed text is what precedes the proof. Repeated names were refused above, so at most one
  // piece after a comma starts with "p="; a message that begins with "p=" has no cut and is
  // refused.
  size_t cut = clientFinal.rfind(",p=");
  if (cut == std::string_view::npos) return ErrBadCredentials;

  std::string authMessage = clientFirstBare_;
  authMessage += ',';
  authMessage += serverFirst_;
  authMessage += ',';
  authMessage += clientFinal.substr(0, cut);

  ASSIGN_OR_RETURN(std::string storedKey, Base64Decode(user_.StoredKey));
  std::string clientSignature = detail::hmacSHA256(storedKey, authMessage);
  // The XOR below indexes the proof by the signature's length, so the two must be equally long.
  if (proof->size() != clientSignature.size()) return ErrBadCredentials;
  std::string clientKey(clientSignature.size(), '\0');
  // The client sent ClientKey XOR ClientSignature; applying the same signature again leaves
  // ClientKey.
  for (size_t i = 0; i < clientKey.size(); i++) clientKey[i] = char((*proof)[i] ^ clientSignature[i]);
  bool match = storedKey.size() == 32 && detail::constantTimeEqual(detail::sha256(clientKey), storedKey);
  if (!match) return ErrBadCredentials;

  // Reached only after the proof matched, so a client that failed never receives a server
  // signature.
  ASSIGN_OR_RETURN(std::string serverKey, Base64Decode(user_.ServerKey));
  return "v=" + Base64Encode(detail::hmacSHA256(serverKey, authMessage));
}

}  // namespace vorn::auth
