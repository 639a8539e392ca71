/*
 * Reads values out of parsed lists: numbers, named children, property fields, and the uuid and
 * kind of an item given as text. Named lookups scan direct children in order, and the single-value
 * readers build on the first match and take its element 1, the one after the head. Optional
 * readers answer absent and malformed alike with an empty optional, while the Result readers carry
 * an error. The item readers at the end parse their own slice of text before using these lookups.
 */
#include "tolvane_sexp/query.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::sexp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(std::string_view s) { return tolvane::text::trim_unicode(s).empty(); }

std::optional<std::string_view> element1_text(SexpNode list) {
  // The head is element 0, so a list of one element has no value.
  if (list.size() < 2) return std::nullopt;
  auto it = list.begin();
  ++it;
  SexpNode e1 = *it;
  if (e1.is_list()) return std::nullopt;
  return e1.text();
}

}  // namespace

std::optional<double> parse_sexp_number(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    // from_chars refuses a leading "+", so the sign is taken off here and applied at the end. A
    // second sign, as in "+-1", then fails the digit test below.
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  if (!is_digit(t[0]) && t[0] != '.') {
    double v;
    if (text::equals_ignore_ascii_case(t, "inf") || text::equals_ignore_ascii_case(t, "infinity")) {
      v = std::numeric_limits<double>::infinity();
    } else if (text::equals_ignore_ascii_case(t, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -v : v;
  }
  // Validate the whole literal first: from_chars alone would stop early and
  // accept forms this syntax refuses.
  std::size_t i = 0;
  // Counts digits on both sides of the dot: "5." and ".5" pass with one digit, a lone "." fails
  // with none.
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent needs digits of its own, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text makes the whole literal invalid: "1.5mm" stops at index 3 of 5.
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow must give an infinity and underflow zero or a subnormal, as
    // strtod rounds them; from_chars only reports the range.
    std::string copy(t);
    // strtod needs a terminated string, which a view does not promise, hence the copy. "1e999"
    // comes out as infinity here, and "-1e999" as minus infinity below.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<SexpNode> sexp_find_child(SexpNode node, std::string_view name) {
  for (SexpNode child : node) {
    if (child.is_list() && child.has_head(name)) return child;
  }
  return std::nullopt;
}

std::vector<SexpNode> sexp_collect_children_named(SexpNode list, std::string_view name) {
  std::vector<SexpNode> out;
  for (SexpNode child : list) {
    if (child.is_list() && child.has_head(name)) out.push_back(child);
  }
  return out;
}

std::vector<SexpNode> sexp_children_named(SexpNode node, std::string_view name) {
  return sexp_collect_children_named(node, name);
}

std::optional<std::string_view> sexp_child_value(SexpNode node, std::string_view name) {
  auto child = sexp_find_child(node, name);
  if (!child) return std::nullopt;
  return element1_text(*child);
}

Result<std::string> sexp_child_string(SexpNode node, std::string_view name) {
  auto v = sexp_child_value(node, name);
  // This error also covers a child that exists but has no element 1, or has a list there.
  if (!v) return fail_sexp(SexpError::MissingNode{std::string(name)});
  return std::string(*v);
}

std::optional<double> sexp_child_f64(SexpNode node, std::string_view name) {
  auto v = sexp_child_value(node, name);
  if (!v) return std::nullopt;
  return parse_sexp_number(*v);
}

std::optional<double> sexp_item_f64(SexpNode node, std::size_t index) {
  // The index counts the head as 0, so in (xy 1 2) the x is at index 1.
  auto e = node.element(index);
  if (!e || e->is_list()) return std::nullopt;
  return parse_sexp_number(e->text());
}

std::optional<PropertyNameValue> sexp_property_name_value(SexpNode node) {
  if (node.size() < 2) return std::nullopt;
  auto it = node.begin();
  ++it;
  SexpNode e1 = *it;
  if (e1.is_list()) return std::nullopt;
  SexpNode name = e1;
  // KiCad writes (property private "Name" "Value") for private fields; only
  // the bare word marks that, a quoted "private" is an ordinary name.
  if (e1.is_atom() && e1.text() == "private") {
    ++it;
    // With the bare word, the name moves to element 2 and the value to element 3. A marker with no
    // text after it is no property at all.
    if (it == node.end() || (*it).is_list()) return std::nullopt;
    name = *it;
  }
  ++it;
  PropertyNameValue out{name.text(), std::nullopt};
  // A missing value, or a list in its place, leaves the value unset but still returns the name.
  if (it != node.end() && !(*it).is_list()) out.value = (*it).text();
  return out;
}

namespace {

// The uuid of a parsed item root; fails on an empty one.
Result<std::optional<std::string>> uuid_of_root(SexpNode root) {
  // Having no uuid is a success with an empty optional; only a uuid that is present but blank is
  // an error.
  if (!root.is_list() || root.empty()) return std::optional<std::string>{};
  auto v = sexp_child_value(root, "uuid");
  if (!v) return std::optional<std::string>{};
  if (is_blank(*v)) return fail_sexp(SexpError::InvalidValue{"schematic item UUID cannot be empty"});
  return std::optional<std::string>{std::string(*v)};
}

}  // namespace

Result<std::optional<std::string>> sexp_item_uuid(std::string_view item_text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(item_text));
  return uuid_of_root(tree.root());
}

Result<SexpItemSummary> sexp_item_summary(std::string_view document, std::size_t start, std::size_t end,
                                          BlankUuid blank) {
  // The offsets count from the start of document and end is exclusive. A start past the end of
  // document makes substr throw std::out_of_range.
  std::string_view item = document.substr(start, end - start);
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(item));
  SexpNode root = tree.root();
  SexpItemSummary out;
  out.text = item;
  out.start = start;
  out.end = end;
  if (root.is_list() && !root.empty()) {
    auto uuid = uuid_of_root(root);
    // Unless blank is Refuse, a blank uuid just leaves the field unset and the kind is still read.
    if (uuid) out.uuid = std::move(*uuid);
    else if (blank == BlankUuid::Refuse) return std::unexpected(std::move(uuid).error());
    SexpNode first = *root.begin();
    if (first.is_text()) out.kind = std::string(first.text());
  }
  return out;
}

}  // namespace tolvane::sexp
