// The answer of add_zone and of the routing toolset's add_copper_pour, one
// procedure under two names (zone_request.hpp reads their arguments): the
// zone asked for, the layer it went on, and the road that added it.
#pragma once

#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tools/board_answer.hpp"

namespace tolvane::core {

// {net, layer, point_count, name, priority, pad_connection, source}, with
// zone_id on the live road and the fallback reason and warning on the saved.
inline json zone_added_json(const board::ZoneRequest& request, const board::ZoneAdded& added) {
  json out{{"net", request.net_name},
           {"layer", added.layer},
           {"point_count", request.points.size()},
           {"name", request.name},
           {"priority", request.priority},
           {"pad_connection", board::pad_connection_name(request.pad_connection)}};
  if (added.authority) {
    add_saved_road_keys(out, *added.authority);
    return out;
  }
  out["source"] = "ipc";
  out["zone_id"] = added.zone_id ? json(*added.zone_id) : json(nullptr);
  return out;
}

}  // namespace tolvane::core
