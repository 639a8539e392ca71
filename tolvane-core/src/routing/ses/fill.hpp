// Messages with holes: each "{}" of a pattern takes the next value, as the
// import's messages are written.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::core::routing {

inline std::string fill_piece(std::string_view s) { return std::string(s); }
inline std::string fill_piece(const std::string& s) { return s; }
inline std::string fill_piece(const char* s) { return s; }
template <std::integral T>
std::string fill_piece(T v) {
  return std::to_string(v);
}

template <typename... Args>
std::string fill_holes(std::string_view pattern, const Args&... args) {
  const std::vector<std::string> pieces{fill_piece(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < pieces.size()) {
      out += pieces[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace tolvane::core::routing
