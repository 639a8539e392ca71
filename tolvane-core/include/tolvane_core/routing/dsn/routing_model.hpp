// The routing model: the picture of one live board from which the Specctra
// DSN file for the autorouter and its routing manifest are written.
//
// Only boards that the first routing profile can carry get a model, so
// building it is also the check that a board belongs to that profile:
//   two_layer_front_side_circle_rect_no_existing_routing_or_zones
// F.Cu and B.Cu only, footprints on the front, SMD and through-hole pads of
// circle, rect, oval and roundrect shape, no zones, and existing tracks and
// vias only when they are locked (they become fixed wiring).
//
// Units: lengths are whole micrometres in signed 64-bit integers, millimetres
// × 1000 rounded half away from zero; y is negated so that it grows upwards as
// in the DSN, while KiCad's grows downwards. Track widths are rounded up from
// nanometres so that a width taken from KiCad never narrows on its way out.
// Text is compared and sorted byte by byte.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::routing {

inline constexpr std::string_view kRoutingProfile =
    "two_layer_front_side_circle_rect_no_existing_routing_or_zones";

// ---- records ----

struct OutlinePoint {
  double x_um = 0;
  double y_um = 0;
  friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// The closed board outline in model orientation: the Edge.Cuts loop in the
// direction it was walked, starting at the start of the first Edge.Cuts item,
// arcs replaced by chords on the board side; the first point is repeated last.
using OutlinePolygon = std::vector<OutlinePoint>;

// One Edge.Cuts line or arc.
struct OutlineSegment {
  enum class Kind : std::uint8_t { Line, Arc };
  Kind kind = Kind::Line;
  double mid_x_um = 0, mid_y_um = 0;  // arcs only, not rounded
  std::int64_t start_x_um = 0, start_y_um = 0;
  std::int64_t end_x_um = 0, end_y_um = 0;
};

// Shape kinds in padstack order.
enum class PadShape : std::uint8_t { Circle = 0, Rect = 1, Oval = 2, Roundrect = 3 };
// "circle", "rect", "oval", "roundrect".
std::string_view pad_shape_name(PadShape shape);

// Everything that decides a pad's padstack, compared field by field in this
// order.
struct PadGeometry {
  PadShape shape = PadShape::Rect;
  std::vector<std::string> copper_layers;  // ["F.Cu"] SMD, ["F.Cu", "B.Cu"] through-hole
  std::int64_t size_x_um = 0;
  std::int64_t size_y_um = 0;
  std::int64_t corner_radius_um = 0;       // roundrect only
  std::optional<std::int64_t> drill_um;    // through-hole only: diameter or oval width
  std::optional<std::int64_t> drill_y_um;  // oval drills of unequal sides only
  friend auto operator<=>(const PadGeometry&, const PadGeometry&) = default;
};

struct RoutingPad {
  PadGeometry geometry;
  std::string number;
  std::string pin_name;  // the number, or "<number>@<k>" for the k-th repeat
  std::optional<std::string> net;
  std::int64_t x_nm = 0, y_nm = 0;  // relative to the footprint, unrotated
  double rotation_degrees = 0;      // relative to the footprint, in [0, 360)
};

struct RoutingComponent {
  std::string reference;
  std::string uuid;
  std::string image_name;  // "tolvane_image_" + reference
  std::vector<RoutingPad> pads;  // ascending by pin_name
  // Positions in nanometres, as the board holds them; the DSN's micrometres
  // carry them to the nanometre, as KiCad's own export writes them.
  std::int64_t x_nm = 0, y_nm = 0;
  double rotation_degrees = 0;  // as the snapshot gives it
};

// Net name to its pin ids ("U3-7"), each list ascending and without repeats.
using NetPins = std::map<std::string, std::vector<std::string>, std::less<>>;

// The effective routing rules of one net as KiCad reports them.
struct NetRules {
  std::optional<double> track_width_mm;
  std::optional<double> clearance_mm;
  std::optional<double> via_diameter_mm;
  std::optional<double> via_drill_mm;
  std::string class_name;
};

// The project's minimum track width and the file it came from.
struct BoardMinTrackWidth {
  std::string rules_source;
  std::int64_t min_track_width_um = 0;
};

struct RuleClassKey {
  std::int64_t track_width_um = 0;
  std::int64_t clearance_um = 0;
  std::int64_t via_diameter_um = 0;
  std::int64_t via_drill_um = 0;
  friend auto operator<=>(const RuleClassKey&, const RuleClassKey&) = default;
};

// Rule class i (from 1, in key order) is "tolvane_class_" + i in four digits.
using RuleClasses = std::map<RuleClassKey, std::vector<std::string>>;
using NetClasses = std::map<std::string, std::string, std::less<>>;
// Distinct pad geometries in order, with their "tolvane_pad_NNNN" names.
using PadPadstacks = std::map<PadGeometry, std::string>;
// One via padstack per rule class: "tolvane_via_NNNN" shares the class number.
using ViaPadstacks = std::map<RuleClassKey, std::string>;

// Positions in nanometres, as the board holds them (see RoutingComponent).
struct LockedTrack {
  std::string layer;
  std::string net;
  std::int64_t start_x_nm = 0, start_y_nm = 0, end_x_nm = 0, end_y_nm = 0;
  std::int64_t width_um = 0;
};

struct LockedVia {
  std::string net;
  std::int64_t x_nm = 0, y_nm = 0;
  std::int64_t diameter_um = 0;
  std::int64_t drill_um = 0;
};

// Tracks by net, layer, start and end; vias by net and position.
struct LockedRouting {
  std::vector<LockedTrack> tracks;
  std::vector<LockedVia> vias;
};

struct RoutingModel {
  std::string board_path;
  std::vector<std::string> copper_layers;  // "F.Cu", "B.Cu"
  OutlinePolygon outline;
  std::vector<RoutingComponent> components;  // ascending by reference
  NetPins net_pins;
  std::map<std::string, NetRules, std::less<>> net_rules;
  BoardMinTrackWidth board_min_track_width;
  RuleClasses rule_classes;
  NetClasses net_classes;
  PadPadstacks pad_padstacks;
  ViaPadstacks via_padstacks;
  LockedRouting locked_routing;
  std::string source_sha256;
};

// ---- building the model ----

// Builds the model of a board from KiCad's text snapshot of it (its own
// .kicad_pcb text, unsaved editor changes included), the effective rules per
// net and the project's minimum track width. Every board outside the profile
// is refused with the message that names the first thing it cannot carry.
Result<RoutingModel> read_routing_model(std::string board_path, std::string_view snapshot_text,
                                        std::map<std::string, NetRules, std::less<>> net_rules,
                                        BoardMinTrackWidth board_min_track_width);

// The Edge.Cuts loop of the parsed board (its kicad_pcb list) as the outline
// polygon, or the refusal of any other outline.
Result<OutlinePolygon> build_board_outline(sexp::SexpNode root);

// Every footprint of the parsed board as a component, ascending by reference.
Result<std::vector<RoutingComponent>> read_routing_footprints(sexp::SexpNode root, const sexp::NetNameTable& nets);

// The net of a pad, track or via: its (net ...) child in either clause
// generation; absent for no child, net 0 or an empty name.
std::optional<std::string> resolve_pad_net(sexp::SexpNode item, const sexp::NetNameTable& nets);

// The polygon points of a rounded rectangle centred on the origin, counter-
// clockwise from the right edge, each corner approximated from outside.
std::vector<OutlinePoint> rounded_rect_outline(std::int64_t width_um, std::int64_t height_um,
                                               std::int64_t radius_um);

// "tolvane_class_0001"-style names: the prefix and at least four digits.
std::string numbered_name(std::string_view prefix, std::size_t number);

// ---- value readers (messages are shown outermost first, joined by ": ") ----

// (NAME X Y) of the first child NAME as micrometres, y negated.
struct PointUm {
  std::int64_t x_um = 0;
  std::int64_t y_um = 0;
  friend bool operator==(const PointUm&, const PointUm&) = default;
};
Result<PointUm> read_point_um(sexp::SexpNode item, std::string_view name);
// The same in whole nanometres, the board's own resolution.
struct PointNm {
  std::int64_t x_nm = 0;
  std::int64_t y_nm = 0;
  friend bool operator==(const PointNm&, const PointNm&) = default;
};
Result<PointNm> read_point_nm(sexp::SexpNode item, std::string_view name);
// Millimetres to whole micrometres (half away from zero, saturating); refuses
// an absent, non-finite or out-of-range value with "<what>" in the message.
Result<std::int64_t> read_um(std::optional<double> value_mm, std::string_view what);
// The same, and greater than zero.
Result<std::int64_t> read_positive_um(std::optional<double> value_mm, std::string_view what);
// A net's track width rounded up from whole nanometres; at least 1.
Result<std::int64_t> track_width_to_um(std::optional<double> width_mm);
Result<double> require_number(std::optional<double> value, std::string_view what);
Result<sexp::SexpNode> require_node(std::optional<sexp::SexpNode> node, std::string_view message);
Result<const NetRules*> require_net_rules(const std::map<std::string, NetRules, std::less<>>& rules,
                                          std::string_view net);
// SHA-256 of the snapshot text as 64 lower-case hexadecimal digits.
std::string snapshot_sha256_hex(std::string_view text);

// Why a name taken from the board cannot stand in a DSN file ("a double
// quote", "a line feed", ...), or nothing when it can.
std::optional<std::string> dsn_name_problem(std::string_view name);

}  // namespace tolvane::core::routing
