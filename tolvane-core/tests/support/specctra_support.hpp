// Board snapshots for the routing model tests: KiCad 9 text built from a few
// items, with a rectangular Edge.Cuts outline unless the test brings its own.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "tolvane_core/routing/dsn/routing_model.hpp"

namespace tolvane::core::routing::test {

// Items refer to a layer by its first quoted name, so the silkscreen is F.SilkS here and in
// footprint, not F.Silkscreen.
inline constexpr std::string_view kTwoLayers =
    "\t(layers\n"
    "\t\t(0 \"F.Cu\" signal)\n"
    "\t\t(2 \"B.Cu\" signal)\n"
    "\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n"
    "\t\t(25 \"Edge.Cuts\" user)\n"
    "\t)\n";

inline std::string edge_line(double x1, double y1, double x2, double y2) {
  auto n = [](double v) {
    std::string s = std::to_string(v);
    // std::to_string writes six decimals, so the zeros stripped are always behind the point:
    // 40.000000 becomes "40." and then 40, while 0.500000 becomes 0.5.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return "\t(gr_line\n\t\t(start " + n(x1) + " " + n(y1) + ")\n\t\t(end " + n(x2) + " " + n(y2) +
         ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(layer \"Edge.Cuts\")\n\t)\n";
}

// Each point is ready-made "x y" text, written digit for digit, so a test controls the exact
// coordinates. The mid point lies on the arc and decides which way it bends.
inline std::string edge_arc(std::string_view start, std::string_view mid, std::string_view end) {
  return "\t(gr_arc\n\t\t(start " + std::string(start) + ")\n\t\t(mid " + std::string(mid) + ")\n\t\t(end " +
         std::string(end) + ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(layer \"Edge.Cuts\")\n\t)\n";
}

// Each line starts exactly where the one before ended and the last returns to (0, 0), which closes
// the 40 by 30 outline.
inline std::string rectangle_outline() {
  return edge_line(0, 0, 40, 0) + edge_line(40, 0, 40, 30) + edge_line(40, 30, 0, 30) + edge_line(0, 30, 0, 0);
}

// A whole snapshot: layer table, the nets GND (1) and VCC (2), the items.
inline std::string board_text(std::string_view items, std::string_view layers = kTwoLayers) {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n" +
         std::string(layers) + "\t(net 0 \"\")\n\t(net 1 \"GND\")\n\t(net 2 \"VCC\")\n" + std::string(items) + ")\n";
}

// A board with the rectangle outline and the items.
inline std::string outlined_board(std::string_view items) { return board_text(rectangle_outline() + std::string(items)); }

// Pad positions are relative to the footprint: on an unrotated one at "10 10", a pad at "2 0" lies
// at (12, 10). The default uuid is the same for every call, so pass one when a board has several
// footprints. The layer argument leaves the layers of the pads and the Reference text unchanged.
inline std::string footprint(std::string_view reference, std::string_view pads, std::string_view at = "10 10",
                             std::string_view layer = "F.Cu", std::string_view uuid = "") {
  std::string id = uuid.empty() ? "7e000000-0000-4000-8000-000000000001" : std::string(uuid);
  return "\t(footprint \"Lib:Part\"\n\t\t(layer \"" + std::string(layer) + "\")\n\t\t(uuid \"" + id + "\")\n\t\t(at " +
         std::string(at) + ")\n\t\t(property \"Reference\" \"" + std::string(reference) +
         "\"\n\t\t\t(at 0 -2 0)\n\t\t\t(layer \"F.SilkS\")\n\t\t)\n" + std::string(pads) + "\t)\n";
}

// An SMD rect pad on F.Cu with the given net clause (or none).
inline std::string smd_pad(std::string_view number, std::string_view at, std::string_view net = "",
                           std::string_view shape = "rect", std::string_view size = "1 1",
                           std::string_view extra = "") {
  // The net is a whole clause such as (net 1 "GND"), and its number and name should match the
  // table in board_text.
  std::string out = "\t\t(pad \"" + std::string(number) + "\" smd " + std::string(shape) + "\n\t\t\t(at " +
                    std::string(at) + ")\n\t\t\t(size " + std::string(size) +
                    ")\n\t\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n";
  if (!extra.empty()) out += "\t\t\t" + std::string(extra) + "\n";
  if (!net.empty()) out += "\t\t\t" + std::string(net) + "\n";
  return out + "\t\t)\n";
}

// The values are matched to the fields by position, so a change in the field order of NetRules
// must be repeated here.
inline NetRules default_rules() { return NetRules{0.25, 0.2, 0.6, 0.3, "Default"}; }

// A net named twice keeps a single entry, and an empty list gives an empty map.
inline std::map<std::string, NetRules, std::less<>> rules_for(std::initializer_list<std::string_view> nets) {
  std::map<std::string, NetRules, std::less<>> out;
  for (std::string_view n : nets) out.emplace(std::string(n), default_rules());
  return out;
}

// The default rules cover just the two named nets of board_text; a test that adds a net passes its
// own map. The board is handed over as text, and this helper writes no file at either path.
inline Result<RoutingModel> model_of(std::string_view snapshot,
                                     std::map<std::string, NetRules, std::less<>> rules = rules_for({"GND", "VCC"}),
                                     std::int64_t min_width_um = 0) {
  return read_routing_model("/work/demo.kicad_pcb", snapshot, std::move(rules),
                            BoardMinTrackWidth{"/work/demo.kicad_pro", min_width_um});
}

// A success gives a fixed text instead of reaching for an error that is not there, so a failed
// comparison shows what happened.
inline std::string message_of(const Result<RoutingModel>& r) { return r ? std::string("<no error>") : r.error().describe(); }

}  // namespace tolvane::core::routing::test
