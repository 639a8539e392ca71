/*
 * Reads single values out of parsed s-expressions for the library conversion code. The number
 * helpers build on one another: a node becomes a finite double, then a length in nanometres, and
 * an empty optional stands for a value that cannot be read. The override and yes/no readers return
 * a Result instead, so that their refusals carry a message. The two text helpers render a node for
 * use in such messages.
 */
#include "tolvane_core/footprint/refresh/library_reading.hpp"

#include <cmath>

#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::footprint {

using sexp::SexpNode;

std::vector<SexpNode> elements_of(SexpNode node) { return {node.begin(), node.end()}; }

bool is_headed_list(SexpNode node) { return node.is_list() && node.head().has_value(); }

// Infinities and NaN are refused along with unparsable text, so callers can convert the result
// without checking it again.
std::optional<double> finite_number(SexpNode node) {
  if (node.is_list()) return std::nullopt;
  auto v = sexp::parse_sexp_number(node.text());
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> finite_number(const std::optional<SexpNode>& node) {
  return node ? finite_number(*node) : std::nullopt;
}

std::optional<std::int64_t> length_nm(const std::optional<SexpNode>& node) {
  auto mm = finite_number(node);
  if (!mm) return std::nullopt;
  return ipc::mm_to_nm(*mm);
}

// Missing elements and lists both show as None, while an atom such as dashed shows as
// Some("dashed").
std::string shown_value(const std::optional<SexpNode>& element) {
  if (!element || element->is_list()) return "None";
  return "Some(" + text::debug_quoted(element->text()) + ")";
}

std::string plain_text(const std::optional<SexpNode>& element) {
  if (!element || element->is_list()) return "?";
  return std::string(element->text());
}

namespace {

template <typename T, typename Convert>
Result<std::optional<T>> read_override(SexpNode item, std::int64_t file_version, Convert convert) {
  auto head = item.head();
  const std::string key = head ? std::string(*head) : "?";
  auto value = finite_number(item.element(1));
  if (!value) return fail("a '" + key + "' that is not a number");
  // Success has two forms here. A zero in a file older than kZeroOverrideVersion means no
  // override, so the Result succeeds with an empty optional; from that version on, zero is a real
  // override value.
  if (*value == 0.0 && file_version < kZeroOverrideVersion) return std::optional<T>{};
  return std::optional<T>{convert(*value)};
}

}  // namespace

Result<std::optional<std::int64_t>> read_length_override(SexpNode item, std::int64_t file_version) {
  return read_override<std::int64_t>(item, file_version, [](double mm) { return ipc::mm_to_nm(mm); });
}

Result<std::optional<double>> read_ratio_override(SexpNode item, std::int64_t file_version) {
  return read_override<double>(item, file_version, [](double ratio) { return ratio; });
}

// A bare keyword counts as yes: (hide) reads as true, just like (hide yes). The same holds when
// element 1 is a list.
Result<bool> read_yes_no(SexpNode item, std::string_view key) {
  auto value = item.element(1);
  if (!value || value->is_list()) return true;
  if (value->text() == "yes") return true;
  if (value->text() == "no") return false;
  return fail("'" + std::string(key) + "' is " + shown_value(value) + ", not yes or no");
}

}  // namespace tolvane::core::footprint
