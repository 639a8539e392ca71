#include "tolvane_core/tool/small_services.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/edit.hpp"

namespace tolvane::core {

bool path_metadata_ok(const std::filesystem::path& path) {
  return platform::file_system().link_info(path).has_value();
}

Result<json> path_to_utf8_str(const std::filesystem::path& path) {
  std::string bytes = platform::path_bytes(path);
  if (!text::is_valid_utf8(bytes)) return fail("path contains invalid UTF-8 characters");
  return json(std::move(bytes));
}

bool point_within_segment_interior(double px, double py, double x1, double y1, double x2, double y2, double t) {
  // std::fmin/fmax ignore a NaN operand beside a number, as the rule wants.
  if (t > std::fabs(x1 - x2)) {
    if (!(std::fabs(px - x1) <= t && py >= std::fmin(y1, y2) - t && py <= std::fmax(y1, y2) + t)) return false;
  } else if (t > std::fabs(y1 - y2)) {
    if (!(std::fabs(py - y1) <= t && px >= std::fmin(x1, x2) - t && px <= std::fmax(x1, x2) + t)) return false;
  } else {
    return false;
  }
  if (std::fabs(px - x1) <= t && std::fabs(py - y1) <= t) return false;
  if (std::fabs(px - x2) <= t && std::fabs(py - y2) <= t) return false;
  return true;
}

namespace {

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<NamedItemPosition> named_item_position(sexp::SexpNode node) {
  if (!node.is_list() || node.size() < 2) return std::nullopt;
  auto name = node.element(1);
  if (!name || name->is_list()) return std::nullopt;
  for (auto child : node) {
    if (!child.is_list() || !child.has_head("at")) continue;
    auto x = child.element(1);
    auto y = child.element(2);
    if (!x || !y || x->is_list() || y->is_list()) return std::nullopt;
    auto px = parse_double(x->text());
    auto py = parse_double(y->text());
    if (!px || !py) return std::nullopt;
    return NamedItemPosition{std::string(name->text()), *px, *py};
  }
  return std::nullopt;
}

schematic::SchematicSymbol new_schematic_symbol(std::string_view lib_id, double x, double y) {
  schematic::SchematicSymbol symbol;
  symbol.lib_id = std::string(lib_id);
  symbol.at = {x, y, std::nullopt};
  symbol.uuid = sexp::new_uuid_string();
  return symbol;
}

std::optional<ShorthandFieldAssignment> shorthand_field_assignment(const json& edit, std::string_view field,
                                                                   std::string_view key) {
  if (!edit.is_object()) return std::nullopt;
  auto it = edit.find(std::string(key));
  if (it == edit.end() || !it->is_string()) return std::nullopt;
  return ShorthandFieldAssignment{std::string(field), it->get<std::string>(), false};
}

Result<std::size_t> require_found_offset(std::optional<std::size_t> offset, std::string_view message) {
  if (!offset) return fail(std::string(message));
  return *offset;
}

}  // namespace tolvane::core
