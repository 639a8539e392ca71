// The arguments of add_zone and of the routing toolset's add_copper_pour, one
// procedure under two names: their schema and their reader, written here once
// for both toolsets, which may not include each other; board/zones.hpp does
// the work and each toolset answers it.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core {

// The elements of `points` whose "x" and "y" are both numbers, as (x, y) in
// mm, in order; others are passed over.
inline std::vector<std::pair<double, double>> parse_point_list(const json& elements) {
  std::vector<std::pair<double, double>> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (!e.is_object()) continue;
    auto x = e.find("x");
    auto y = e.find("y");
    if (x == e.end() || y == e.end() || !x->is_number() || !y->is_number()) continue;
    out.emplace_back(x->get<double>(), y->get<double>());
  }
  return out;
}

// The input schema both tools publish.
inline json add_zone_input_schema() {
  const auto number_default = [](const char* description, json value) {
    return schema::with_default(schema::number(description), std::move(value));
  };
  json point{{"type", "object"}, {"properties", {{"x", schema::number()}, {"y", schema::number()}}}};
  return schema::object(
      {{"board", schema::string()},
       {"net_name", schema::string()},
       {"layer", schema::string("Copper layer by KiCad's name or the name the board gives it, e.g. F.Cu")},
       {"points", schema::array_of(std::move(point), "Polygon vertices, mm")},
       {"clearance", number_default("Gap in mm between the pour and copper of other nets", 0.2)},
       {"min_width", number_default("Narrowest copper in mm the fill keeps", 0.2)},
       {"name", schema::string("Zone name, shown in KiCad's zone dialog; none: an unnamed zone")},
       {"priority", schema::with_default(schema::integer_in(0, std::nullopt, "Higher wins where zones overlap"), 0)},
       {"pad_connection", schema::with_default(schema::enumeration({"solid", "thermal", "none"},
                                                                   "How the pour attaches to pads on its net"),
                                               "thermal")}},
      {"board", "net_name", "layer", "points"});
}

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
  r.points = parse_point_list(*points);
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

}  // namespace tolvane::core
