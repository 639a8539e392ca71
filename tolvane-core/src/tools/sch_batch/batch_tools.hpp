// The bodies of the sch_batch tools; the descriptor table is in
// tools/sch_batch/toolset.cpp. Each body runs to its end on the calling
// thread: the sheet is read once, every item is planned in memory, and the
// sheet is written at most once with a compare-and-swap write.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::sch_batch {

// One component entry: its spec, or what is wrong with it (answered for
// that entry while the others are placed).
struct PlaceEntry {
  std::optional<SymbolPlacementSpec> spec;
  std::optional<std::string> lib_id;  // when it names one
  std::string problem;
  PlaceEntry& refused(std::string why) {
    problem = std::move(why);
    return *this;
  }
};
struct PlaceRequest {
  std::string schematic;
  std::vector<PlaceEntry> components;
  // The instance path as given, under its own key: which uses it may name is
  // known only once the sheet is read.
  json instance_path = json::object();
};
Result<PlaceRequest> read_place(const json& args);
Result<CallToolResult> batch_place_components(const PlaceRequest& request, const ServerContext&);

struct BulkMoveRequest {
  std::string schematic;
  std::vector<std::string> references;  // each once; entries that are no text left out
  double dx = 0, dy = 0;
};
Result<BulkMoveRequest> read_bulk_move(const json& args);
Result<CallToolResult> bulk_move_schematic_components(const BulkMoveRequest& request, const ServerContext&);

struct FieldAssignment {
  std::string name;
  std::string value;
  bool may_create = false;
};
// One edit as given: none for a reference that is not a text; the refusals
// of its fields, kept for the answer once the part is found.
struct FieldEdit {
  std::optional<std::string> reference;
  std::vector<FieldAssignment> assignments;  // Value, Footprint, then the fields by name
  std::vector<std::string> errors;
};
struct FieldEditsRequest {
  std::string schematic;
  std::vector<FieldEdit> edits;
};
Result<FieldEditsRequest> read_field_edits(const json& args);
Result<CallToolResult> batch_edit_schematic_components(const FieldEditsRequest& request, const ServerContext&);
// One deletion body for both tools; batch_delete (`lenient`) also takes item
// UUIDs and may name no references. An entry that is no text is kept as none,
// refused with the others once the sheet is read.
struct DeleteRequest {
  std::string schematic;
  bool lenient = false;
  std::optional<std::vector<std::optional<std::string>>> references;
  std::optional<std::vector<std::optional<std::string>>> uuids;
};
Result<DeleteRequest> read_delete(const json& args, bool lenient);
Result<DeleteRequest> read_batch_delete(const json& args);
Result<DeleteRequest> read_component_delete(const json& args);
Result<CallToolResult> delete_items(const DeleteRequest& request, const ServerContext&);

// A pin as given; a member that is not a text is none, refused for that pin
// once the sheet is read.
struct NetPin {
  std::optional<std::string> reference;
  std::optional<std::string> pin_number;
};
struct NetPinsRequest {
  std::string schematic;
  std::string net;
  std::vector<NetPin> pins;
  std::string direction;   // as given; "auto" when not
  double stub_length = 0;  // mm
  std::string label_type;  // as given; "net_label" when not
};
Result<NetPinsRequest> read_net_pins(const json& args);
Result<CallToolResult> batch_connect_to_net(const NetPinsRequest& request, const ServerContext&);

struct PinPair {
  std::string ref1, pin1, ref2, pin2;
};
// A pair with a member that is not a text is none, refused for that pair
// once the sheet is read.
struct PinPairsRequest {
  std::string schematic;
  std::vector<std::optional<PinPair>> connections;
};
Result<PinPairsRequest> read_pin_pairs(const json& args);
Result<CallToolResult> batch_connect_pins(const PinPairsRequest& request, const ServerContext&);

struct PassthroughRequest {
  std::string schematic;
  std::string net_name;
  sexp::Point at;         // the stub's root, rounded
  std::string direction;  // as given; "auto" when not
};
Result<PassthroughRequest> read_passthrough(const json& args);
Result<CallToolResult> connect_passthrough(const PassthroughRequest& request, const ServerContext&);

// The text with its font and justify clauses already checked and written in
// the file's words.
struct TextRequest {
  std::string schematic;
  std::string text;
  double x = 0, y = 0;  // rounded
  double size = 0;
  double rotation = 0;
  std::string justify;         // as given; "left bottom" when not
  std::string justify_clause;  // "(justify ...)", or none when centred
  std::string font;            // "(font ...)"
};
Result<TextRequest> read_text_request(const json& args);
Result<CallToolResult> add_schematic_text(const TextRequest& request, const ServerContext&);

struct LayoutRequest {
  std::string schematic;
  bool include_wires = true;
  bool include_labels = true;
};
Result<LayoutRequest> read_layout(const json& args);
Result<CallToolResult> get_schematic_layout(const LayoutRequest& request, const ServerContext&);

struct WireCheckRequest {
  std::string schematic;
  double tolerance = 0;  // mm, finite and above zero
};
Result<WireCheckRequest> read_wire_check(const json& args);
Result<CallToolResult> validate_wire_connections(const WireCheckRequest& request, const ServerContext&);

struct PinCheckRequest {
  std::string schematic;
  std::set<std::string> references;  // none is every part
  bool ignore_power_pins = false;
};
Result<PinCheckRequest> read_pin_check(const json& args);
Result<CallToolResult> validate_component_connections(const PinCheckRequest& request, const ServerContext&);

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
  bool listed_for_testing() const { return listed_; }
  std::vector<PlacedUnit> units(std::string_view reference) const;

 private:
  void add_symbol(std::size_t item, std::size_t start, std::size_t end);

  std::string_view text_;
  bool listed_ = false;
  std::unordered_map<std::string, std::vector<PlacedUnit>> by_reference_;
};

}  // namespace tolvane::core::sch_batch
