// The request of add_zone and of the routing toolset's add_copper_pour, one
// procedure under two names: read here once for both toolsets, which may not
// include each other, and run by board/zones.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core {

struct AddZoneRequest {
  std::filesystem::path board;
  board::ZoneRequest zone;
};

// The board, then everything after it in the order the tool always read it;
// the first problem refused.
inline Result<AddZoneRequest> read_add_zone_request(const json& arguments) {
  constexpr std::uint64_t max_priority = std::numeric_limits<std::uint32_t>::max();
  AddZoneRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, path_arg(arguments, "board"));
  board::ZoneRequest& r = request.zone;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto net = text_of("net_name");
  if (!net) return std::unexpected(refuse_argument("net_name", "missing or not a string"));
  r.net_name = std::move(*net);
  auto layer = text_of("layer");
  if (!layer) return std::unexpected(refuse_argument("layer", "missing or not a string"));
  if (auto problem = board::copper_layer_problem(*layer)) return std::unexpected(refuse_argument("layer", *problem));
  r.layer = std::move(*layer);
  TOLVANE_ASSIGN_OR_RETURN(
      r.clearance, optional_value_arg(arguments, "clearance", sexp::ValueKind::clearance, 0.2, sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(
      r.min_width, optional_value_arg(arguments, "min_width", sexp::ValueKind::width, 0.2, sexp::kBoardResolution));
  r.name = text_of("name").value_or("");
  if (auto p = arguments.find("priority"); p != arguments.end() && p->is_number()) {
    // Keeping the low 32 bits of a larger number would quietly give another
    // priority, so it is refused.
    const bool too_large = p->is_number_unsigned() ? p->get<std::uint64_t>() > max_priority
                                                   : p->get<double>() > static_cast<double>(max_priority);
    if (too_large) return std::unexpected(refuse_argument("priority", "must be at most 4294967295"));
    if (p->is_number_unsigned()) r.priority = static_cast<std::uint32_t>(p->get<std::uint64_t>());
    else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
      r.priority = static_cast<std::uint32_t>(p->get<std::int64_t>());
  }
  std::optional<std::string> connection = text_of("pad_connection");
  auto parsed = board::parse_pad_connection(connection ? std::optional<std::string_view>(*connection) : std::nullopt);
  if (!parsed) return std::unexpected(refuse_text(parsed.error().message()));
  r.pad_connection = *parsed;
  auto points = arguments.find("points");
  if (points == arguments.end() || !points->is_array()) return std::unexpected(refuse_text("Missing 'points' array"));
  for (std::size_t i = 0; i < points->size(); ++i)
    for (const char* key : {"x", "y"})
      if (const auto& point = (*points)[i]; point.is_object() && point.contains(key) && point[key].is_number())
        if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, point[key].get<double>()))
          return std::unexpected(refuse_argument("points[" + std::to_string(i) + "]." + key, std::move(*problem)));
  for (const board::PointMm& p : board::parse_point_list(*points)) r.points.emplace_back(p.x, p.y);
  if (r.points.size() < 3) return std::unexpected(refuse_text("Zone requires at least 3 points"));
  // KiCad takes an outline whose corners lie on one line, or on one place once
  // kept as whole nanometres, and fills it with nothing: twice its area,
  // exact on nanometres, must not be 0.
  __int128 twice_area = 0;
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const auto& [x0, y0] = r.points[i];
    const auto& [x1, y1] = r.points[(i + 1) % r.points.size()];
    const auto nm = [](double mm) { return static_cast<__int128>(std::llround(mm * 1e6)); };
    twice_area += nm(x0) * nm(y1) - nm(x1) * nm(y0);
  }
  if (twice_area == 0)
    return std::unexpected(refuse_argument("points", "enclose no area: KiCad would keep the zone and fill nothing"));
  return request;
}

// The zone added and its record answered; `operation` names the tool in
// write errors.
inline ToolAnswer add_zone_in(const AddZoneRequest& request, const LiveBoardContext& live,
                              std::string_view operation) {
  auto added = board::add_zone(request.board, request.zone, live, operation);
  if (!added) return answered(std::unexpected(std::move(added).error()));
  return json_text_result(*added);
}

}  // namespace tolvane::core
