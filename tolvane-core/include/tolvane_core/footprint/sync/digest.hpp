// SHA-256 fed piece by piece, so that the revision of a large design is
// computed without one concatenated copy of its inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::core::footprint {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update_u64(std::uint64_t n);  // little-endian
  void update_byte(unsigned char b);
  std::string hex();  // 64 lowercase digits; the digest is finished

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::core::footprint
