// The small pin and text tests that get_component_context and the
// single-pin-net checks share.
#include <algorithm>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// Lookups over a built design graph: one offers part references that contain a query, the other
// tells whether a part has a given pin, and both report a miss as an empty list or false, not as
// an error. Only the text is lowered here, so the needle must come in lowered already.
bool contains(const std::string& text, const std::string& needle) {
  return cli::unicode_lower(text).find(needle) != std::string::npos;
}

}  // namespace

std::vector<std::string> similar_part_references(const DesignGraph& graph, std::string_view query,
                                                 std::size_t limit) {
  std::vector<std::string> similar;
  // An empty needle is found in every string, so without this return the first `limit` parts would
  // all come back as similar.
  if (query.empty()) return similar;
  const std::string needle = cli::unicode_lower(query);
  for (const auto& part : graph.parts) {
    if (similar.size() >= limit) break;
    if (contains(part.reference, needle)) similar.push_back(part.reference);
  }
  return similar;
}

bool part_has_pin_number(const DesignGraph& graph, std::string_view reference, std::string_view text) {
  auto nets = graph.nets_of_part.find(std::string(reference));
  if (nets == graph.nets_of_part.end()) return false;
  for (std::size_t position : nets->second) {
    // nets_of_part holds positions into graph.nets; one past the end is skipped rather than read.
    if (position >= graph.nets.size()) continue;
    for (const DesignPin& pin : graph.nets[position].nodes)
      if (pin.reference == reference && text::equals_ignore_ascii_case(pin.pin, text)) return true;
  }
  return false;
}

}  // namespace tolvane::core
