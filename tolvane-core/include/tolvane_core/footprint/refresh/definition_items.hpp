// A placed footprint as KiCad reads it back: its definition's packed items
// split into typed lists, the net of each pad, and the eight properties a
// refresh must leave as they were.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/refresh/library_reading.hpp"

namespace tolvane::core::footprint {

// Every list keeps the definition's order.
struct DefinitionItemLists {
  std::vector<google::protobuf::Any> field_items;  // exactly as received
  std::vector<kiapi::board::types::Pad> pads;
  std::vector<kiapi::board::types::BoardGraphicShape> graphic_shapes;
  std::vector<kiapi::board::types::BoardText> texts;
  std::vector<google::protobuf::Any> text_items;  // the texts exactly as received
  std::vector<kiapi::board::types::ReferencePoint> reference_points;
  std::vector<kiapi::board::types::Zone> zones;
  std::vector<kiapi::board::types::Footprint3DModel> models;
  std::set<std::string> field_names;
  std::size_t other_count = 0;  // items of any other type, neither decoded nor kept
};

// Items of unknown types are counted; the first item that does not decode as
// its declared type fails the whole walk ("KiCad sent an unreadable <type
// URL>: <decoder message>").
Result<DefinitionItemLists> decode_definition_items(const kiapi::board::types::FootprintInstance& footprint);

// Pad id (KIID text) -> net name, empty for a pad without a net; pads without
// an id are left out and a later pad with the same id wins. Empty when the
// items do not decode.
using PadNetMap = std::unordered_map<std::string, std::string>;
PadNetMap pad_net_map(const kiapi::board::types::FootprintInstance& footprint);

// Each true when the property is the same in both instances.
struct Preserved {
  bool position = false;
  bool rotation = false;
  bool layer = false;
  bool locked = false;
  bool kiid = false;
  bool symbol_path = false;
  bool pad_nets = false;
  bool instance_overrides = false;
  friend bool operator==(const Preserved&, const Preserved&) = default;
};

// `old_footprint` as it was; `new_footprint` as it is to be sent or as KiCad
// read it back.
Preserved preserved_flags(const kiapi::board::types::FootprintInstance& old_footprint,
                          const kiapi::board::types::FootprintInstance& new_footprint);

}  // namespace tolvane::core::footprint
