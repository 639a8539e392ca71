// The board as KiCad holds it, read once per call: every footprint with its
// identity, fields, pads and placement, the nets, which nets carry copper,
// the measured extent, and the footprints exactly as KiCad sent them, kept
// for rewriting them later. The plan never works on the saved file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::footprint {

struct BoardFootprint {
  std::string kiid;
  std::string reference;
  std::string value;
  std::string footprint_id;
  std::string layer;
  std::string datasheet;
  std::string description;
  std::optional<std::string> symbol_path;
  // The footprint's own fields beside Reference, Value, Datasheet and
  // Description, by name (a later one of a repeated name wins).
  std::map<std::string, std::string> fields;
  PadNets pad_nets;
  std::set<std::string> pads;
  PointMm position;
  double rotation = 0;
  bool locked = false;
  bool dnp = false;
  bool exclude_from_bom = false;
  bool not_in_schematic = false;
};

struct BoardBounds {
  bool measured = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::vector<board::UnavailableItemClass> unavailable;
};

struct BoardReading {
  ipc::DocumentSpecifier document;
  std::vector<BoardFootprint> footprints;
  std::map<std::string, std::uint64_t> routed_nets;
  BoardBounds bounds;
  std::map<std::string, ipc::AnyItem> raw_footprints;  // by KIID, the later of a repeated one
  std::map<std::string, std::int32_t> net_codes;
};

// "F.Cu", "B.Cu", the enumeration's name, or "layer_<n>".
std::string board_layer_text(int layer);

// The client must be bound to `document`.
Result<BoardReading> read_board_footprints_ipc(const ipc::IpcClient& client, const ipc::DocumentSpecifier& document);

}  // namespace tolvane::core::footprint
