// One footprint pad as the pad-reporting tools of the pcb_components and
// library toolsets show it, whatever it was read from. Its JSON form always
// has the same twelve keys, null where a value is unknown, so a client can
// tell "no drill" from "drill not reported" by the key's value alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_ipc/item_readers.hpp"

namespace tolvane::core {

inline json pad_json(const ipc::IpcPad& pad) {
  auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  auto number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  auto point = [](const std::optional<ipc::Point>& v) { return v ? json{{"x", v->x}, {"y", v->y}} : json(nullptr); };
  json drill = nullptr;
  if (pad.drill) {
    drill = json{{"shape", text(pad.drill->shape)},
                 {"size", point(pad.drill->size)},
                 {"start_layer", text(pad.drill->start_layer)},
                 {"end_layer", text(pad.drill->end_layer)}};
  }
  json copper = json::array();
  for (const auto& l : pad.copper_layers) {
    copper.push_back(json{{"layer", l.layer},
                          {"shape", text(l.shape)},
                          {"size", point(l.size)},
                          {"offset", point(l.offset)},
                          {"corner_rounding_ratio", number(l.corner_rounding_ratio)},
                          {"chamfer_ratio", number(l.chamfer_ratio)}});
  }
  return json{{"uuid", text(pad.uuid)},
              {"number", pad.number},
              {"x", pad.x},
              {"y", pad.y},
              {"net", pad.net},
              {"layers", pad.layers},
              {"pad_type", text(pad.pad_type)},
              {"rotation_deg", number(pad.rotation_deg)},
              {"shape", text(pad.shape)},
              {"size", point(pad.size)},
              {"drill", std::move(drill)},
              {"copper_layers", std::move(copper)}};
}

inline json pads_json(const std::vector<ipc::IpcPad>& pads) {
  json out = json::array();
  for (const auto& p : pads) out.push_back(pad_json(p));
  return out;
}

}  // namespace tolvane::core
