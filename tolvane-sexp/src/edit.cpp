#include "tolvane_sexp/edit.hpp"

#include <algorithm>
#include <stdexcept>

#include "tolvane_platform/random.hpp"

namespace tolvane::sexp {
namespace {

bool is_char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return true;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

void replace_byte_range(std::string& text, std::size_t start, std::size_t end, std::string_view replacement) {
  if (start > end || end > text.size()) throw std::logic_error("byte range out of bounds");
  if (!is_char_boundary(text, start)) throw std::logic_error("start of range should be a character boundary");
  if (!is_char_boundary(text, end)) throw std::logic_error("end of range should be a character boundary");
  text.replace(start, end - start, replacement);
}

std::string apply_edits(std::string text, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  for (const Edit& e : edits) {
    if (e.start > e.end) throw std::logic_error("Edit start > end");
    if (e.end > text.size()) throw std::logic_error("Edit end out of bounds");
    replace_byte_range(text, e.start, e.end, e.replacement);
  }
  return text;
}

std::string new_uuid_string() {
  unsigned char b[16];
  platform::random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace tolvane::sexp
