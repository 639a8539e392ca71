/*
 * Hashes bytes with OpenSSL's one-shot SHA-256 call and spells the digest in lowercase hex.
 */
#include "tolvane_sexp/digest.hpp"

#include <openssl/evp.h>

#include <array>

namespace tolvane::sexp {

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits go first, so byte 0x0a gives "0a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tolvane::sexp
