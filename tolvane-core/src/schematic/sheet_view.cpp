/*
 * Turns the spelling of a schematic's path into a folder under the platform's temporary directory,
 * named by the 16 hex digits of a 64-bit hash. The path is cut into components, these are packed
 * into one byte string, and that string is hashed with fixed keys, so the same spelling gives the
 * same name in each run. Nothing here resolves the path on disk or creates the folder.
 */
#include <cstdio>

#include "tolvane_core/schematic/sheet_view.hpp"
#include "tolvane_platform/paths.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;  // both keys zero
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    s.compress(m);
  }
  // At most seven bytes are left, so they fill the low 56 bits and the length's low byte has the
  // top byte to itself. For 10 bytes, bytes 8 and 9 go to bits 0 to 15 and the number 10 to bits
  // 56 to 63.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

fs::path schematic_view_dir(std::string_view schematic) {
  // Each component is fed with its length before its bytes, so no two lists
  // of components feed the same bytes; a leading separator is a component of
  // its own, which keeps absolute and relative spellings apart.
  std::string fed;
  auto feed = [&](std::string_view component) {
    std::uint64_t length = component.size();
    for (int k = 0; k < 8; ++k) fed += static_cast<char>((length >> (8 * k)) & 0xff);
    fed += component;
  };
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (!schematic.empty() && separator(schematic.front())) feed("/");
  std::size_t i = 0;
  while (i < schematic.size()) {
    while (i < schematic.size() && separator(schematic[i])) ++i;
    std::size_t start = i;
    while (i < schematic.size() && !separator(schematic[i])) ++i;
    // Empty pieces are dropped, so "a//b/" feeds the same as "a/b", while "./a" feeds one
    // component more than "a".
    if (i > start) feed(schematic.substr(start, i - start));
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(siphash13(fed)));
  return platform::temp_dir() / "tolvane-schematic-views" / name;
}

}  // namespace tolvane::core
