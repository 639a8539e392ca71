// Small, stateless services that the Specctra and Freerouting code shares
// with the schematic tools and the SES reader: path checks, a geometric test,
// small readers, and checks that turn "not found" into the fixed message each
// caller reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {
struct SchematicSymbol;
}

namespace tolvane::core {

// Whether the file system reports anything at the path (file, folder, link,
// anything else); false on any failure, a missing parent folder included.
bool path_metadata_ok(const std::filesystem::path& path);

// The path as a JSON string, or "path contains invalid UTF-8 characters".
Result<json> path_to_utf8_str(const std::filesystem::path& path);

// Whether the point lies on the horizontal or vertical segment, within the
// tolerance, but not at either end. Diagonal segments hold no such point.
bool point_within_segment_interior(double px, double py, double x1, double y1, double x2, double y2,
                                   double tolerance);

// The text (element 1) and the (at x y) of a named item such as a sheet pin or
// a label; none when either is missing or not a number.
struct NamedItemPosition {
  std::string text;
  double x = 0;
  double y = 0;
};
std::optional<NamedItemPosition> named_item_position(sexp::SexpNode node);

// A placed symbol of the library identifier at (x, y) mm with a fresh UUID,
// unit 1, in the BOM and on the board, and nothing else filled in.
schematic::SchematicSymbol new_schematic_symbol(std::string_view lib_id, double x, double y);

// The field a shorthand member of a batch component edit sets ("value" sets
// "Value"): update-only, never creating the field.
struct ShorthandFieldAssignment {
  std::string field;
  std::string value;
  bool create_if_missing = false;
};
std::optional<ShorthandFieldAssignment> shorthand_field_assignment(const json& edit,
                                                                   std::string_view field, std::string_view key);

template <typename Net>
Result<Net> require_live_net(std::optional<Net> found, std::string_view name) {
  if (!found) return fail("live board has no net '" + std::string(name) + "'");
  return std::move(*found);
}

template <typename Layer>
Result<Layer> ses_qarc_unknown_layer_error(std::optional<Layer> found, std::string_view layer) {
  if (!found) return fail("SES qarc uses unknown layer '" + std::string(layer) + "'");
  return std::move(*found);
}
template <typename Layer>
Result<Layer> ses_path_unknown_layer_error(std::optional<Layer> found, std::string_view layer) {
  if (!found) return fail("SES path uses unknown layer '" + std::string(layer) + "'");
  return std::move(*found);
}

Result<std::size_t> require_found_offset(std::optional<std::size_t> offset, std::string_view message);

}  // namespace tolvane::core
