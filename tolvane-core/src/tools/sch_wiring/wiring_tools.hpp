// The bodies of the sch_wiring tools and the frame they share: coordinate
// rounding and the answer to a failed write. The descriptor table is in
// tools/sch_wiring.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::schematic {
struct Schematic;
}

namespace tolvane::core::sch_wiring {

using core::snap_to_grid;
using text::round4;

// Saves the model; a failure after the file was replaced is the uncertain
// refusal (a retry would add the items twice), any other passes up.
Status save_model(std::string_view operation, const schematic::Schematic& model);
// The same for a text made without a model (schematic::partial_schematic_text)
// from `expected`, the file as read.
Status save_model_text(std::string_view operation, const std::filesystem::path& path, std::string_view expected,
                       std::string_view text);
// The answer of a change saved to a sheet: `answer`, with what put_each_use
// says where the sheet is placed more than once (`uses`).
CallToolResult changed_sheet_result(json answer, std::span<const SheetUse> uses);
// The same for an answer in words: `text`, then the note of each_use_note.
CallToolResult changed_sheet_text(std::string text, std::span<const SheetUse> uses);
// The compare-and-swap text write with the same mapping.
Status write_text(std::string_view operation, const std::filesystem::path& path, std::string_view expected,
                  std::string_view text);

// A sheet as one call that adds wires reads it: read once and parsed once.
// KiCad's loader takes the file's one root list, which the ends' snap and the
// check of named shorts read; the edit on the text and the pins the model
// path wires to take the text's plain parse, every top-level node of it.
// Those are one tree, except where something follows the root list or the
// loader refuses the text, where the plain parse is made apart.
class WiringSheet {
 public:
  explicit WiringSheet(std::filesystem::path file);
  WiringSheet(const WiringSheet&) = delete;
  WiringSheet& operator=(const WiringSheet&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The root list as KiCad loads it; none when the file does not read or
  // does not load.
  const sexp::SexpTree* document() const { return document_ ? &*document_ : nullptr; }
  std::optional<sexp::SexpNode> document_root() const {
    return document_ ? std::optional(document_->root()) : std::nullopt;
  }
  // The plain parse; none when the file does not read or does not parse,
  // which `plain_error` then tells.
  const sexp::SexpTree* plain() const;
  const Error* plain_error() const { return plain_ && !*plain_ ? &plain_->error() : nullptr; }
  // The text as read; none when the file did not read.
  std::optional<std::string_view> text() const;
  // The uses a change saved to the sheet changed (uses_changed_together),
  // read from the tree the call holds; none when it holds none.
  std::vector<SheetUse> uses() const;

 private:
  std::filesystem::path file_;
  bool read_ = false;
  std::optional<sexp::SexpTree> document_;
  std::optional<Result<sexp::SexpTree>> plain_;  // made only where it is not document_
  std::string unparsed_text_;                     // the text where document_ is none
};

struct AddWireRequest {
  std::filesystem::path schematic;
  std::array<double, 4> ends{};  // x1, y1, x2, y2 as asked
};
Result<AddWireRequest> read_add_wire(const json& args);
ToolAnswer add_wire(const AddWireRequest& request, const ServerContext&);

struct BatchAddWireRequest {
  std::filesystem::path schematic;
  std::vector<std::array<double, 4>> wires;
};
Result<BatchAddWireRequest> read_batch_add_wire(const json& args);
ToolAnswer batch_add_wire(const BatchAddWireRequest& request, const ServerContext&);

// The two ways of adding wires, for ends already snapped. Through the model:
// the sheet read whole into records, the wires added through one StubWiring,
// the model saved. On the text: the tree of the sheet's parse plans the wires
// by the same StubWiring on the sheet's wiring_outline, only the wires cut
// become records, and partial_schematic_text writes what the model's save
// writes; in a fraction of the time on a big sheet. None when the text holds
// something the tree cannot vouch the model reads alike (or the file does not
// read): the model then decides, and gives the error. The save's outcome as
// save_model gives it.
std::optional<Status> add_wires_in_text(const WiringSheet& sheet, std::span<const std::array<double, 4>> wires,
                                        std::string_view operation);
Status batch_add_wire_through_model(const WiringSheet& sheet, std::span<const std::array<double, 4>> wires);
// add_wire's two ways, with its answer.
Result<CallToolResult> add_wire_through_model(const WiringSheet& sheet, const std::array<double, 4>& ends);
std::optional<Result<CallToolResult>> add_wire_in_text(const WiringSheet& sheet, const std::array<double, 4>& ends);
// One point of a sheet, rounded to the file's 0.1 um unit.
struct PointRequest {
  std::filesystem::path schematic;
  sexp::Point at;
};
Result<PointRequest> read_point(const json& args);
ToolAnswer add_junction(const PointRequest& request, const ServerContext&);
ToolAnswer add_no_connect(const PointRequest& request, const ServerContext&);

// Points as asked: a coordinate an item leaves out is 0.
struct PointsRequest {
  std::filesystem::path schematic;
  std::vector<sexp::Point> points;
};
Result<PointsRequest> read_batch_add_junction(const json& args);
ToolAnswer batch_add_junction(const PointsRequest& request, const ServerContext&);

struct NoConnectsRequest {
  struct Item {
    std::optional<sexp::Point> at;  // rounded; none when the item gives no usable place
    std::string problem;            // then what the answer reports for it
  };
  std::filesystem::path schematic;
  std::vector<Item> items;
};
Result<NoConnectsRequest> read_batch_add_no_connect(const json& args);
ToolAnswer batch_add_no_connect(const NoConnectsRequest& request, const ServerContext&);
// The wire to delete: by its uuid, else by its two ends as written; a
// choice that names neither is refused once the sheet is read.
struct WireChoice {
  std::optional<std::string> uuid;
  std::array<double, 4> ends{};
  std::optional<Error> problem;
};
struct DeleteWireRequest {
  std::string path;
  WireChoice wire;
};
Result<DeleteWireRequest> read_delete_schematic_wire(const json& args);
ToolAnswer delete_schematic_wire(const DeleteWireRequest& request, const ServerContext&);
struct DeleteWiresRequest {
  std::string path;
  std::vector<std::string> uuids;  // the texts among those given
};
Result<DeleteWiresRequest> read_batch_delete_schematic_wire(const json& args);
ToolAnswer batch_delete_schematic_wire(const DeleteWiresRequest& request, const ServerContext&);
ToolAnswer split_wire_at_point(const PointRequest& request, const ServerContext&);
// A no-connect flag's place as asked, compared with the flags' own.
struct FlagRequest {
  std::filesystem::path schematic;
  double x = 0;
  double y = 0;
};
Result<FlagRequest> read_delete_no_connect(const json& args);
ToolAnswer delete_no_connect(const FlagRequest& request, const ServerContext&);
struct FlagsRequest {
  struct Item {
    std::optional<sexp::Point> at;  // none when the item gives no usable place
    std::string problem;            // then what the answer reports for it
  };
  std::filesystem::path schematic;
  std::vector<Item> items;
};
Result<FlagsRequest> read_batch_delete_no_connect(const json& args);
ToolAnswer batch_delete_no_connect(const FlagsRequest& request, const ServerContext&);
struct ConnectPinsRequest {
  std::filesystem::path schematic;
  std::string texts[4];  // ref1, pin1, ref2, pin2
};
Result<ConnectPinsRequest> read_connect_pins(const json& args);
ToolAnswer connect_pins(const ConnectPinsRequest& request, const ServerContext&);
struct ConnectionRequest {
  std::string path;               // as given: a sheet that does not parse is named so
  std::array<double, 4> ends{};   // x1, y1, x2, y2, rounded
};
Result<ConnectionRequest> read_add_schematic_connection(const json& args);
ToolAnswer add_schematic_connection(const ConnectionRequest& request, const ServerContext&);
struct AddLabelRequest {
  std::filesystem::path schematic;
  std::string net;
  sexp::Point at;            // rounded
  double rotation = 0;
  std::string label_type;    // 'net_label' when not given
  std::string shape;         // 'input' when not given
};
Result<AddLabelRequest> read_add_schematic_net_label(const json& args);
ToolAnswer add_schematic_net_label(const AddLabelRequest& request, const ServerContext&);
// The labels of one net, with a point: where one stands (delete), or the
// offset to move them by (dx, dy).
struct LabelAtRequest {
  std::filesystem::path schematic;
  std::string net;
  double x = 0;
  double y = 0;
};
Result<LabelAtRequest> read_delete_schematic_net_label(const json& args);
ToolAnswer delete_schematic_net_label(const LabelAtRequest& request, const ServerContext&);
Result<LabelAtRequest> read_move_labels_by_offset(const json& args);
ToolAnswer move_labels_by_offset(const LabelAtRequest& request, const ServerContext&);
struct RotateLabelRequest {
  std::string path;
  std::string net;
  double x = 0;  // where the label stands
  double y = 0;
  double rotation = 0;
};
Result<RotateLabelRequest> read_rotate_schematic_label(const json& args);
ToolAnswer rotate_schematic_label(const RotateLabelRequest& request, const ServerContext&);
// Each item read as one rotate_schematic_label call, or the answer its
// refusal gives, which the batch reports as that item's error.
struct RotateLabelsRequest {
  std::string path;
  std::vector<Result<RotateLabelRequest>> items;  // an item that could not be read: its refusal
};
Result<RotateLabelsRequest> read_batch_rotate_labels(const json& args);
ToolAnswer batch_rotate_labels(const RotateLabelsRequest& request, const ServerContext&);
struct PowerSymbolRequest {
  std::string path;
  std::string power_net;
  double x = 0;  // as asked; the tool snaps it
  double y = 0;
  double rotation = 0;
};
Result<PowerSymbolRequest> read_add_power_symbol(const json& args);
ToolAnswer add_power_symbol(const PowerSymbolRequest& request, const ServerContext&);
// The pin a stub starts at: by reference and pin number, else by the point
// its end is at (rounded); a choice that names neither is refused once the
// sheet is read.
struct StubPinChoice {
  std::optional<std::string> reference;
  std::optional<std::string> pin_number;
  sexp::Point at;
  std::optional<Error> problem;
};
struct ConnectToNetRequest {
  std::string path;
  std::string net;
  std::string direction;   // 'auto' when not given
  double stub_length = 2.54;
  std::string label_type;  // 'net_label' when not given
  StubPinChoice pin;
};
Result<ConnectToNetRequest> read_connect_to_net(const json& args);
ToolAnswer connect_to_net(const ConnectToNetRequest& request, const ServerContext&);


// The removal span of the first wire item whose ends are these (either way
// round, within 1e-6 mm, as written).
std::optional<sexp::Span> find_wire_block_by_endpoints(std::string_view text, double x1, double y1, double x2,
                                                       double y2);

}  // namespace tolvane::core::sch_wiring
