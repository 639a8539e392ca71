#include "tools/placement/board_readers.hpp"

#include <cmath>
#include <cstdint>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::placement {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the Unicode white-space character that starts at `at` (0 when
// there is none). Net names come from KiCad text as UTF-8.
std::size_t space_at(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && at + 1 < s.size() && (b(at + 1) == 0x85 || b(at + 1) == 0xa0)) return 2;
  if (at + 2 >= s.size()) return 0;
  unsigned char c1 = b(at + 1);
  unsigned char c2 = b(at + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends just before `end`.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

// The text of element `i` of a list when it is an atom or a string.
std::optional<std::string_view> element_text(sexp::SexpNode list, std::size_t i) {
  auto e = list.element(i);
  if (!e || e->is_list()) return std::nullopt;
  return e->text();
}

// The text of the first (HEAD NAME TEXT) child, falling back to the first
// (LEGACY LEGACY_NAME TEXT) when that gives no text: boards before KiCad 8
// name a footprint's standard fields by fp_text.
std::optional<std::string_view> footprint_field(sexp::SexpNode fp, std::string_view name, std::string_view legacy) {
  for (sexp::SexpNode p : sexp::sexp_children_named(fp, "property")) {
    if (element_text(p, 1) != name) continue;
    if (auto text = element_text(p, 2)) return text;
    break;
  }
  for (sexp::SexpNode t : sexp::sexp_children_named(fp, "fp_text")) {
    if (element_text(t, 1) != legacy) continue;
    return element_text(t, 2);
  }
  return std::nullopt;
}

}  // namespace

std::string_view reference_prefix(std::string_view reference) {
  std::size_t n = 0;
  while (n < reference.size() && ascii_letter(reference[n])) ++n;
  return reference.substr(0, n);
}

bool is_ground_net_name(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  std::string n;
  n.reserve(t.size());
  for (char c : t) {
    if (c == '-' || c == '_') continue;
    n.push_back(text::ascii_upper(c));
  }
  if (n == "0" || n == "0V") return true;
  if (n.size() < 3) return false;
  std::string_view v = n;
  return v.starts_with("GND") || v.ends_with("GND") || v.starts_with("VSS");
}

std::set<std::string> footprint_references(sexp::SexpNode root) {
  std::set<std::string> out;
  for (sexp::SexpNode fp : sexp::footprint_nodes(root))
    if (auto reference = footprint_field(fp, "Reference", "reference")) out.emplace(*reference);
  return out;
}

std::map<std::string, std::string> footprint_values(sexp::SexpNode root) {
  std::map<std::string, std::string> out;
  for (sexp::SexpNode fp : sexp::footprint_nodes(root)) {
    auto reference = footprint_field(fp, "Reference", "reference");
    auto value = footprint_field(fp, "Value", "value");
    if (reference && value) out.try_emplace(std::string(*reference), std::string(*value));
  }
  return out;
}

const sexp::FootprintBox* find_footprint_outline(const std::vector<sexp::FootprintBox>& boxes,
                                                 std::string_view reference) {
  for (const sexp::FootprintBox& b : boxes) {
    if (b.reference && *b.reference == reference) return &b;
  }
  return nullptr;
}

double round3(double value) {
  double r = std::round(value * 1000.0) / 1000.0;
  return r == 0 ? 0.0 : r;
}

double board_nm(double mm) { return std::round(mm * 1e6); }

std::string number_text(double value) { return sexp::shortest_decimal(value); }

std::string reference_label(const sexp::FootprintBox& box) {
  return box.reference ? *box.reference : std::string("(unnamed)");
}

}  // namespace tolvane::core::placement
