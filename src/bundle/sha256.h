// A streaming SHA-256 over OpenSSL's EVP interface, giving the lowercase hexadecimal digest
// the manifest records.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace vorn::bundle {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void Update(std::string_view b) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) == 1;
  }
  // The 64-digit digest; empty when OpenSSL failed.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return "";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; i++) hex += kDigits[md[i] >> 4], hex += kDigits[md[i] & 15];
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace vorn::bundle
