#include "tolvane_sexp/edit.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "tolvane_platform/random.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"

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

namespace {

// The edits replaced one after another in place, back to front. Kept for
// edit sets whose ranges overlap: what they give is defined only as what
// this order of replacements gives.
std::string apply_edits_in_place(std::string text, const std::vector<Edit>& sorted) {
  for (const Edit& e : sorted) {
    if (e.start > e.end) throw std::logic_error("Edit start > end");
    if (e.end > text.size()) throw std::logic_error("Edit end out of bounds");
    replace_byte_range(text, e.start, e.end, e.replacement);
  }
  return text;
}

// Whether the sorted (back to front) edits are disjoint, each ending no later
// than the one after it starts: then the in-place replacements never look at
// bytes an earlier replacement wrote, except the first byte of what follows.
bool disjoint(const std::vector<Edit>& sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].end > sorted[i - 1].start) return false;
  return true;
}

}  // namespace

namespace {

// One pass over the disjoint edits sorted back to front, appending the
// untouched runs and the replacements to a new string: linear in the text and
// the edits, where replacing in place moves the whole tail once per edit. The
// precondition checks see exactly the text the in-place replacements would
// have seen: below the last edit applied, the text as read; at its start, the
// first byte of what that edit and the ones after it left there.
std::string apply_disjoint_edits(std::string_view text, const std::vector<Edit>& edits) {
  std::size_t size = text.size();
  std::optional<std::size_t> applied_start;  // start of the last edit applied
  int suffix_first = -1;                     // first byte from there on; -1: nothing follows
  auto byte_at = [&](std::size_t offset) -> int {
    if (applied_start && offset == *applied_start) return suffix_first;
    return offset < size ? static_cast<unsigned char>(text[offset]) : -1;
  };
  auto boundary = [&](std::size_t offset) {
    if (offset == 0 || offset >= size) return true;
    int b = byte_at(offset);
    return b < 0 || (b & 0xC0) != 0x80;
  };
  for (const Edit& e : edits) {
    if (e.start > e.end) throw std::logic_error("Edit start > end");
    if (e.end > size) throw std::logic_error("Edit end out of bounds");
    if (!boundary(e.start)) throw std::logic_error("start of range should be a character boundary");
    if (!boundary(e.end)) throw std::logic_error("end of range should be a character boundary");
    int after = e.end < size ? byte_at(e.end) : -1;
    suffix_first = !e.replacement.empty() ? static_cast<unsigned char>(e.replacement[0]) : after;
    size = size - (e.end - e.start) + e.replacement.size();
    applied_start = e.start;
  }

  std::string out;
  out.reserve(size);
  std::size_t cursor = 0;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    out.append(text.substr(cursor, it->start - cursor));
    out += it->replacement;
    cursor = it->end;
  }
  out.append(text.substr(cursor));
  return out;
}

void sort_back_to_front(std::vector<Edit>& edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
}

}  // namespace

std::string apply_edits(std::string text, std::vector<Edit> edits) {
  sort_back_to_front(edits);
  if (edits.empty()) return text;
  if (!disjoint(edits)) return apply_edits_in_place(std::move(text), edits);
  return apply_disjoint_edits(text, edits);
}

std::string apply_edits_to_copy(std::string_view text, std::vector<Edit> edits) {
  sort_back_to_front(edits);
  if (edits.empty() || !disjoint(edits)) return apply_edits_in_place(std::string(text), edits);
  return apply_disjoint_edits(text, edits);
}

std::string new_uuid_string() {
  // The random bytes are drawn for many UUIDs at once: an edit that adds a
  // dot at each of thousands of pins asks for thousands, and each draw is a
  // call into the system. Each thread draws its own, and every byte serves
  // one UUID only.
  static constexpr std::size_t kDrawn = 64 * 16;
  thread_local unsigned char pool[kDrawn];
  thread_local std::size_t used = kDrawn;
  if (used == kDrawn) {
    platform::random_bytes(pool, kDrawn);
    used = 0;
  }
  unsigned char b[16];
  std::copy(pool + used, pool + used + 16, b);
  std::fill(pool + used, pool + used + 16, static_cast<unsigned char>(0));
  used += 16;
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

Result<void> require_utf8_to_edit(std::string_view text, std::string_view what) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!text::decode_utf8(text, i, cp))
      return fail_sexp(SexpError::InvalidValue{"the text is not valid UTF-8 at byte " + std::to_string(at) + ", so " +
                                               std::string(what) + " is left as it is"});
  }
  return {};
}

}  // namespace tolvane::sexp
