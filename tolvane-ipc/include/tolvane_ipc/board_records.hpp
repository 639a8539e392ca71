// The records in which the live-board tools report KiCad's layers, nets,
// stackup and net classes, and the requests that fill them. Everything here
// only reads the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiapi/board/board.pb.h"
#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/board.hpp"

namespace tolvane::ipc {

// ---- layers and nets ----

struct IpcEnabledLayer {
  std::string name;  // canonical: "F.Cu", "In1.Cu", "User.1"
  std::string layer_type;
  std::optional<std::string> board_name;  // KiCad's own (user) name, once asked
  std::int32_t number = 0;
};

// The program's net: name and KiCad net code.
using IpcNet = BoardNet;

// Names from KiCad's enumeration constants: BL_F_Cu gives "F.Cu", the
// reserved 0-2 give "UNKNOWN", "UNDEFINED", "UNSELECTED"; a number of 99 or
// above is named as BL_UNDEFINED but keeps its own number.
std::vector<IpcEnabledLayer> enabled_layer_records(const std::vector<std::int32_t>& numbers);
std::vector<kiapi::board::types::Net> net_messages(const std::vector<IpcNet>& nets);
std::vector<IpcNet> net_records(const google::protobuf::RepeatedPtrField<kiapi::board::types::Net>& nets);
// A via as the live tools hold it: id, net, position and its copper (else
// drill) diameter when KiCad sends one.
LiveVia live_via_record(const kiapi::board::types::Via& via);

inline constexpr std::chrono::seconds kLayerNameBudget{10};

// The board's enabled layers, each with KiCad's own name where KiCad gives
// one within the shared budget, and the copper layer count KiCad reports. A
// lookup that fails or times out leaves that layer with its canonical name
// only (with a warning); once the budget is spent the rest are left unnamed.
// Only a lost connection ends the read.
struct LiveBoardLayers {
  std::vector<IpcEnabledLayer> layers;
  std::int32_t copper_layer_count = 0;
};
Result<LiveBoardLayers> read_live_board_layers(const IpcClient& client, const DocumentSpecifier& board,
                                               std::chrono::nanoseconds budget = kLayerNameBudget);

// ---- stackup ----

struct IpcDielectricSublayer {
  std::string material;
  std::int64_t thickness_nm = 0;
  double epsilon_r = 0;
  double loss_tangent = 0;
  bool thickness_locked = false;
};

struct IpcStackupLayer {
  std::string layer_type;  // copper dielectric silkscreen soldermask solderpaste undefined
  std::optional<std::string> layer_name;
  std::optional<std::string> user_name;
  bool enabled = false;
  std::int64_t thickness_nm = 0;
  std::string material;
  std::optional<std::string> color;  // "#RRGGBBAA"
  std::optional<double> epsilon_r;     // soldermask only
  std::optional<double> loss_tangent;  // soldermask only
  std::optional<std::string> dielectric_type;  // none core prepreg unknown; dielectric only
  std::vector<IpcDielectricSublayer> sublayers;
  // Whether KiCad sent `enabled`, and the properties of the layer's kind (a
  // dielectric's sub-layers, a mask's or silkscreen's material block).
  // KiCad 9 sends neither; see `IpcBoardStackup::sparse`.
  bool enabled_sent = true;
  bool properties_sent = true;
};

std::vector<IpcStackupLayer> stackup_layer_records(
    const google::protobuf::RepeatedPtrField<kiapi::board::BoardStackupLayer>& layers);
std::vector<IpcDielectricSublayer> dielectric_sublayer_records(
    const google::protobuf::RepeatedPtrField<kiapi::board::BoardStackupDielectricProperties>& sublayers);
// The board's stackup as KiCad serves it: the board-level settings and every
// layer in KiCad's order.
struct IpcBoardStackup {
  std::string finish;          // KiCad's finish name; empty when it sends none
  std::string edge_connector;  // none plain beveled unknown
  bool impedance_controlled = false;
  bool has_edge_plating = false;
  std::vector<IpcStackupLayer> layers;
  // KiCad 9 leaves every layer's `enabled` unset, sends each dielectric
  // empty, and no finish, impedance, edge, mask or silkscreen blocks. A
  // stackup whose every layer reads as disabled is one of those (KiCad's
  // stackup holds the board's layers, never none of them): then the values
  // it lacks are marked as not sent, never taken as false or zero.
  bool sparse = false;
  bool finish_sent = true;
  bool impedance_sent = true;
  bool edge_sent = true;
};
IpcBoardStackup board_stackup_record(const kiapi::board::BoardStackup& stackup);
// KiCad's GetBoardStackup for the document, with the failures of
// fetch_board_stackup.
Result<IpcBoardStackup> read_board_stackup_record(const IpcClient& client, const DocumentSpecifier& board);
// "#RRGGBBAA": each channel clamped to 0..1 (NaN as 0) and scaled to a byte.
std::string stackup_color_text(const kiapi::common::types::Color& color);
// "copper", ..., "undefined" for any number outside 1-5.
std::string stackup_layer_type_name(int type);
// "none", "core", "prepreg", "unknown" for any other number.
std::string dielectric_type_name(int type);

// ---- net classes ----

struct EffectiveNetClass {
  std::string class_name;
  std::vector<std::string> constituents;
  std::optional<double> track_width_mm;
  std::optional<double> clearance_mm;
  std::optional<double> via_diameter_mm;
  std::optional<double> via_drill_mm;
};

// The effective net class of every net of the board, by net name (byte-wise
// order). Two exchanges whatever the number of nets; a net without a class
// fails the whole call.
Result<std::map<std::string, EffectiveNetClass>> get_net_class_for_nets(const IpcClient& client,
                                                                        const DocumentSpecifier& board);

// The largest max(size x, size y) in mm over the layers that carry a size,
// at least `start`; non-positive and non-finite extents are ignored.
double largest_pad_extent_mm(
    const google::protobuf::RepeatedPtrField<kiapi::board::types::PadStackLayer>& layers, double start);

}  // namespace tolvane::ipc
