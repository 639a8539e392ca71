/*
 * Computes a SHA-256 piece by piece over OpenSSL's EVP interface: the constructor starts the
 * digest, the update methods feed one shared context in call order, and hex closes it. No
 * separators are added, so update("ab") then update("c") hashes the same bytes as update("a") then
 * update("bc").
 */
#include "tolvane_core/footprint/sync/digest.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace tolvane::core::footprint {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Without a digest no revision can be sealed; carrying on would answer
  // with a revision that does not guard anything.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("the SHA-256 digest could not be started");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Fixed at eight bytes, lowest first, whatever the host's byte order: 258 goes in as 02 01 and six
// zero bytes.
void Sha256::update_u64(std::uint64_t n) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
  EVP_DigestUpdate(state_->ctx, b, 8);
}

void Sha256::update_byte(unsigned char b) { EVP_DigestUpdate(state_->ctx, &b, 1); }

// Finalizing ends the context, so this comes once, after the last update.
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, sum.data(), &length) != 1)
    throw std::runtime_error("the SHA-256 digest could not be finished");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xF];
  }
  return out;
}

}  // namespace tolvane::core::footprint
