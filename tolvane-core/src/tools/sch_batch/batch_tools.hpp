// The bodies of the sch_batch tools; the descriptor table is in
// tools/sch_batch/toolset.cpp. Each body runs to its end on the calling
// thread: the sheet is read once, every item is planned in memory, and the
// sheet is written at most once with a compare-and-swap write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::sch_batch {

Result<CallToolResult> batch_place_components(const json& args, const ServerContext&);
Result<CallToolResult> bulk_move_schematic_components(const json& args, const ServerContext&);
Result<CallToolResult> batch_edit_schematic_components(const json& args, const ServerContext&);
// One deletion body; `batch_delete` also takes item UUIDs.
Result<CallToolResult> batch_delete(const json& args, const ServerContext&);
Result<CallToolResult> batch_delete_schematic_components(const json& args, const ServerContext&);
Result<CallToolResult> delete_items(const json& args, bool lenient);
Result<CallToolResult> batch_connect_to_net(const json& args, const ServerContext&);
Result<CallToolResult> batch_connect_pins(const json& args, const ServerContext&);
Result<CallToolResult> connect_passthrough(const json& args, const ServerContext&);
Result<CallToolResult> add_schematic_text(const json& args, const ServerContext&);
Result<CallToolResult> get_schematic_layout(const json& args, const ServerContext&);
Result<CallToolResult> validate_wire_connections(const json& args, const ServerContext&);
Result<CallToolResult> validate_component_connections(const json& args, const ServerContext&);

// The placed units of every Reference of a sheet text, found in one pass over
// its top-level items, so that a batch of many references costs one scan of
// the sheet and not one per reference. Keys are the Reference as the file
// writes it (escaped); each unit is the span of its (symbol ...) item, in
// text order. A text whose items cannot be listed is searched per reference.
struct PlacedUnit {
  sexp::Span span;
  std::size_t item = 0;  // its number among the top-level items, in document order
};

class PlacedUnitIndex {
 public:
  // The text must outlive the index.
  explicit PlacedUnitIndex(std::string_view text);
  // The same from a parse of the text at hand (`root`, the root of its tree).
  PlacedUnitIndex(std::string_view text, sexp::SexpNode root);
  // False when the items could not be listed: `units` then searches the
  // text and leaves `item` 0.
  bool listed() const { return listed_; }
  std::vector<PlacedUnit> units(std::string_view reference) const;

 private:
  void add_symbol(std::size_t item, std::size_t start, std::size_t end);

  std::string_view text_;
  bool listed_ = false;
  std::unordered_map<std::string, std::vector<PlacedUnit>> by_reference_;
};

}  // namespace tolvane::core::sch_batch
