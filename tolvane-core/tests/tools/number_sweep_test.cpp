// Every numeric argument of every tool, as the registry publishes it, is
// either swept here or listed as a number that never becomes a KiCad value.
// A swept argument is called at ±1e300, -1 and 0, and at its range's limits
// and one past them, on a fresh copy of a small project; each call either is
// refused (naming the argument, the folder byte for byte as it was) or writes
// only numbers KiCad takes for what they are.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "../support/board_support.hpp"
#include "../support/library_support.hpp"
#include "../support/sch_placement_support.hpp"
#include "../support/test_support.hpp"
#include "../support/tool_context.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::test {
namespace number_sweep {

namespace fs = std::filesystem;
using sexp::ValueKind;
using tolvane::test::read_text;
using tolvane::test::write_text;

// ---- the numeric arguments the registry publishes ----

// "wires[].x1" for the x1 of every entry of wires; "points[][]" for every
// number of a list of lists; "fields.*.x" for the x of every member of a map.
void numeric_paths(const json& root, const json& schema, const std::string& path, std::set<std::string>& out) {
  // A JSON schema may also be a plain true or false, which publishes no numbers.
  if (!schema.is_object()) return;
  // Only references into the same document are followed. "#/$defs/Point" loses its "#" and is
  // looked up from the root, which is why root is handed down unchanged through the whole
  // recursion. The path stays as it is, since a reference describes the same value.
  if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    const std::string pointer = ref->get<std::string>();
    if (pointer.starts_with("#")) numeric_paths(root, root.at(json::json_pointer(pointer.substr(1))), path, out);
  }
  // The type may be one name or a list such as ["number", "null"]. Both are brought to a list so
  // that one loop serves, and the set keeps the path once even if both "number" and "integer"
  // occur.
  if (auto t = schema.find("type"); t != schema.end()) {
    const json types = t->is_array() ? *t : json::array({*t});
    for (const json& type : types)
      if (type == "number" || type == "integer") out.insert(path);
  }
  // At the top level the path is empty and the name stands alone; below it a dot joins them, so x
  // inside model becomes "model.x".
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
    for (const auto& [name, sub] : p->items()) numeric_paths(root, sub, path.empty() ? name : path + "." + name, out);
  // Each level of list adds one "[]", so a list of number pairs under points comes out as
  // "points[][]".
  if (auto items = schema.find("items"); items != schema.end()) numeric_paths(root, *items, path + "[]", out);
  // Only a schema object describes the members of an open map. A plain true or false here says
  // whether extra members are allowed and publishes no number.
  if (auto any = schema.find("additionalProperties"); any != schema.end() && any->is_object())
    numeric_paths(root, *any, path + ".*", out);
  // The alternatives describe the same value, so the path does not grow. A number found in several
  // of them is folded into one entry by the set.
  for (const char* key : {"anyOf", "oneOf", "allOf"})
    if (auto list = schema.find(key); list != schema.end() && list->is_array())
      for (const json& sub : *list) numeric_paths(root, sub, path, out);
}

// Sets the number at `path` in `args`, the first entry of every list.
void set_path(json& args, std::string_view path, double value) {
  // Walks down by pointer and creates what is missing, because operator[] on a non-const json adds
  // absent members. Setting "model.offset_mm.x" in a call whose model has no offset_mm therefore
  // adds the object with x alone in it.
  json* at = &args;
  while (!path.empty()) {
    // For "routes[].points[][]" the steps are: routes, its first entry, the dot dropped, points,
    // its first point, that point's first number. The value then goes to that number, and the
    // other numbers of the call stay valid.
    if (path.starts_with("[]")) {
      at = &(*at)[0];
      path.remove_prefix(2);
    } else {
      if (path.front() == '.') path.remove_prefix(1);
      // A key ends at the next dot or bracket. With neither left, find_first_of gives npos, substr
      // takes the rest, and the path is emptied below, which ends the loop.
      const std::size_t end = path.find_first_of(".[");
      const std::string key(path.substr(0, end));
      // "*": the first member of a map keyed by name.
      at = key == "*" ? &at->begin().value() : &(*at)[key];
      path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    }
  }
  *at = value;
}

// Whether an answer names the argument: 'x', 'pads[0].x', "thickness must …".
bool names_argument(const std::string& answer, const std::string& name) {
  // The name must be followed by a quote, a bracket, " must" or " is". A bare mention of the
  // letters is not enough, which matters for names as short as x.
  for (const std::string& form : {name + "'", name + "[", name + " must", name + " is"})
    if (answer.find(form) != std::string::npos) return true;
  return false;
}

// Cuts a path down to the name an answer can be expected to use: "vias[].pad_size" gives
// "pad_size", and "routes[].points[][]" gives "points" after both list marks are dropped.
std::string leaf(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  std::string_view tail = dot == std::string_view::npos ? path : path.substr(dot + 1);
  while (tail.ends_with("[]")) tail.remove_suffix(2);
  return std::string(tail);
}

// ---- the numbers that are not KiCad values ----

// Numeric arguments that never end up in a KiCad file as a value: limits on
// what an answer lists, time-outs, picture sizes, search distances, the
// numbers a read-only check compares with, and values of tolvane's own
// settings. A new numeric argument must be swept or listed here, with why.
const std::map<std::string, const char*>& not_kicad_values() {
  // The keys are the tool's name, a dot and the path exactly as numeric_paths spells it. The
  // coverage test compares them as text in both directions, so renaming an argument in a schema
  // means renaming it here too.
  static const std::map<std::string, const char*> table{
      // How much an answer lists.
      {"get_recent_calls.limit", "calls an answer lists"},
      {"list_symbols_in_library.limit", "entries an answer lists"},
      {"search_symbols.limit", "entries an answer lists"},
      {"search_footprints.limit", "entries an answer lists"},
      {"search_jlcpcb_parts.limit", "entries an answer lists"},
      {"suggest_jlcpcb_alternatives.limit", "entries an answer lists"},
      {"suggest_jlcpcb_alternatives.max_price_usd", "a filter on a parts catalogue"},
      {"suggest_jlcpcb_alternatives.min_stock_count", "a filter on a parts catalogue"},
      {"run_drc.limit", "violations an answer lists"},
      {"trace_rail.limit", "pins an answer lists"},
      {"query_nets.offset", "where a page of answers starts"},
      {"query_components.offset", "where a page of answers starts"},
      {"query_board.offset", "where a page of answers starts"},
      {"query_checks.offset", "where a page of answers starts"},
      {"query_sheets.offset", "where a page of answers starts"},
      // Search distances of tools that read and report.
      {"trace_from_point.tolerance", "a search distance of a read-only trace"},
      {"find_orphan_items.tolerance", "a search distance of a read-only check"},
      {"check_schematic_overlaps.tolerance", "a search distance of a read-only check"},
      {"validate_wire_connections.tolerance", "a search distance of a read-only check"},
      {"trace_from_point.x", "where a read-only trace starts"},
      {"trace_from_point.y", "where a read-only trace starts"},
      // Picture sizes and the read-only comparison of a live stackup.
      {"render_schematic_png.width_px", "pixels of a picture, bounded by its schema"},
      {"set_visual_baseline.width_px", "pixels of a picture, bounded by its schema"},
      {"get_board_2d_view.width", "pixels of a picture, clamped"},
      {"get_board_2d_view.height", "pixels of a picture, clamped"},
      {"get_board_stackup.expected.board_thickness_mm", "compared with the live stackup, never written"},
      {"get_board_stackup.expected.copper_layer_count", "compared with the live stackup, never written"},
      {"get_board_stackup.expected.layers[].epsilon_r", "compared with the live stackup, never written"},
      {"get_board_stackup.expected.layers[].loss_tangent", "compared with the live stackup, never written"},
      {"get_board_stackup.expected.layers[].thickness_mm", "compared with the live stackup, never written"},
      {"estimate_cost.layers", "a quote's layer count, never written"},
      {"estimate_cost.quantity", "a quote's quantity, never written"},
      // Time-outs and the routing run's own limits, bounded by their schemas.
      {"route_specctra_dsn.job_timeout_seconds", "a time-out"},
      {"route_specctra_dsn.max_passes", "passes of the autorouter, bounded by the schema"},
      {"route_specctra_dsn.overall_timeout_seconds", "a time-out"},
      {"check_kicad_ui.timeout_seconds", "a time-out"},
      {"launch_kicad_ui.timeout_seconds", "a time-out"},
      // tolvane's own settings files, not KiCad's.
      {"save_user_config.value", "a value of tolvane's own settings"},
      {"save_project_config.value", "a value of tolvane's own project settings"},
      // The distance within which an end is moved to what it meets: the ends
      // move onto existing pins and labels, whose positions are KiCad's.
      {"fix_connectivity.snap_tolerance", "a search distance; the ends move onto existing items"},
      // How long the spring embedder runs; the moves it writes are swept
      // through max_displacement_mm.
      {"refine_placement_force_directed.iterations", "how long a search runs"},
      // Which entry of a footprint's model list a replace or remove names.
      {"set_placed_footprint_models.model_index", "an index into an existing list"},
  };
  return table;
}

// ---- the swept arguments ----

// `kind` is the row of KiCad's range table the argument is checked against;
// none for a number with no range of its own (a unit, an index), which is
// still swept at ±1e300, -1 and 0 and must never be written beyond what
// KiCad reads.
struct SweptArg {
  // Written in the notation of numeric_paths. The same string tells set_path where to put the
  // value and gives the coverage test the name to look for, so it has to be right for both uses.
  std::string path;
  std::optional<ValueKind> kind;
  std::string base = {};  // the call's arguments for this one, when not the tool's
};

// One tool with a call that is valid as it stands. The sweep changes a single number in it, so a
// refusal can be put down to that number; a base call with a second bad argument would blur this.
struct SweptTool {
  const char* tool;
  // The arguments of a call that writes, in JSON; "$SCH", "$PCB", "$PRO",
  // "$FP" (a footprint file) and "$DIR" stand for the copy's files.
  const char* base;
  // May be empty in the table when the arguments are built by a helper; swept() then appends them.
  std::vector<SweptArg> args;
};

// Short names for the rows of the range table, to keep the entries of the long table below
// readable. They must name the row the tool checks against, because the sweep takes its limits and
// its verdict from that row. The text angle is spelled out where it is used.
constexpr auto C = ValueKind::coordinate;
constexpr auto R = ValueKind::right_angle;
constexpr auto A = ValueKind::angle;
constexpr auto T = ValueKind::text_size;
constexpr auto K = ValueKind::thickness;
constexpr auto G = ValueKind::clearance;
constexpr auto W = ValueKind::width;
constexpr auto N = ValueKind::count;
constexpr auto P = ValueKind::whole;
constexpr auto S = ValueKind::scale;
constexpr auto F = ValueKind::fraction;

// A drawn primitive of each kind, for the tools that take a list of them.
std::string drawn(std::string_view kind, const char* fill) {
  // Both fragments are spliced into a JSON object. The stroke has no leading comma since it
  // follows one, while the fill brings its own comma because it comes last.
  const std::string stroke = R"("stroke_width_mm":0.2)";
  const std::string f = std::string(R"(,"fill":")") + fill + "\"";
  // A line and an arc have no area, so they ignore the fill argument; only the circle and the
  // polygon use it.
  if (kind == "line") return R"({"type":"line","start":{"x":0,"y":0},"end":{"x":2.54,"y":0},)" + stroke + "}";
  if (kind == "arc")
    return R"({"type":"arc","start":{"x":0,"y":0},"mid":{"x":1.27,"y":1.27},"end":{"x":2.54,"y":0},)" + stroke + "}";
  if (kind == "circle") return R"({"type":"circle","center":{"x":0,"y":0},"radius_mm":1.27,)" + stroke + f + "}";
  // Any kind other than line, arc and circle ends up here, so a misspelt kind yields a polygon
  // rather than an error.
  return R"({"type":"poly","points":[{"x":0,"y":0},{"x":2.54,"y":0},{"x":2.54,"y":2.54}],)" + stroke + f + "}";
}

// A complete pin with all four swept numbers, x, y, angle and length, already present and valid.
constexpr const char* kSymbolPin = R"({"number":"1","name":"A","type":"input","x":-5.08,"y":0,"angle":0,"length":2.54})";

// create_symbol with a pin and one primitive, at the top level or in a unit.
std::string symbol_with(std::string_view kind, bool unit) {
  // The head leaves its object open. At the top level the body is followed by one closing brace;
  // in a unit it is wrapped as "units":[{ ... }] before the outer brace closes, so the same pin
  // and primitive sit one level deeper.
  const std::string head = R"({"library_path":"$DIR/New.kicad_sym","name":"P","reference_prefix":"U",)";
  const std::string body = std::string(R"("pins":[)") + kSymbolPin + R"(],"graphics":[)" + drawn(kind, "none") + "]";
  return head + (unit ? R"("units":[{)" + body + "}]}" : body + "}");
}

// Appends one primitive to the silkscreen of the copied footprint. Each kind needs a call of its
// own, because a circle's radius has no place in a call that draws a line.
std::string footprint_graphic(std::string_view kind) {
  return R"({"footprint_path":"$FP","selector":{"layer":"F.SilkS"},"mode":"append","graphics":[)" +
         drawn(kind, "none") + "]}";
}

// The swept arguments of create_symbol's pins and primitives, top level or
// in a unit.
std::vector<SweptArg> symbol_body_args() {
  // Gives 16 arguments for the top level and the same 16 for a unit, 32 in all: four for the pin,
  // eight for line, arc and circle points, two for polygon points, one radius and one stroke
  // width.
  std::vector<SweptArg> out;
  for (bool unit : {false, true}) {
    // The prefix has to agree with the base call built by symbol_with for the same flag; otherwise
    // set_path would add a units list to a call that has none.
    const std::string at = unit ? "units[]." : "";
    // The pin's numbers are independent of the drawn primitive, so the line is merely the simplest
    // body to carry them.
    for (auto [key, kind] : {std::pair{"x", C}, {"y", C}, {"angle", R}, {"length", G}})
      out.push_back({at + "pins[]." + key, kind, symbol_with("line", unit)});
    // An arc also has a start and an end, but their paths are the same as the line's,
    // "graphics[].start.x" and so on. Listing them again would fail the coverage test as swept
    // twice, so the arc adds only its mid point.
    for (auto [kind, keys] : std::vector<std::pair<const char*, std::vector<const char*>>>{
             {"line", {"start", "end"}}, {"arc", {"mid"}}, {"circle", {"center"}}})
      for (const char* key : keys)
        for (const char* axis : {"x", "y"})
          out.push_back({at + "graphics[]." + key + "." + axis, C, symbol_with(kind, unit)});
    // Only the polygon has a list of points; set_path changes the first of its three.
    for (const char* axis : {"x", "y"})
      out.push_back({at + "graphics[].points[]." + axis, C, symbol_with("poly", unit)});
    // The radius lives only in the circle, while the stroke width is shared by all the primitives
    // and is swept once, through the line.
    out.push_back({at + "graphics[].radius_mm", W, symbol_with("circle", unit)});
    out.push_back({at + "graphics[].stroke_width_mm", K, symbol_with("line", unit)});
  }
  return out;
}

// The footprint counterpart of symbol_body_args, without pins and units: eight numbers from line,
// arc and circle points, two from polygon points, the radius and the stroke width, 12 in all.
// Shared start and end paths are again listed once, through the line.
std::vector<SweptArg> footprint_graphic_args() {
  std::vector<SweptArg> out;
  for (auto [kind, keys] : std::vector<std::pair<const char*, std::vector<const char*>>>{
           {"line", {"start", "end"}}, {"arc", {"mid"}}, {"circle", {"center"}}})
    for (const char* key : keys)
      for (const char* axis : {"x", "y"})
        out.push_back({std::string("graphics[].") + key + "." + axis, C, footprint_graphic(kind)});
  for (const char* axis : {"x", "y"})
    out.push_back({std::string("graphics[].points[].") + axis, C, footprint_graphic("poly")});
  out.push_back({"graphics[].radius_mm", W, footprint_graphic("circle")});
  out.push_back({"graphics[].stroke_width_mm", K, footprint_graphic("line")});
  return out;
}

const std::vector<SweptTool>& swept() {
  // Built once, by a lambda that runs on the first call, because part of the rows comes from
  // loops. The tool and base pointers refer to string literals and so stay valid; the generated
  // calls are held as strings in the arguments.
  static const std::vector<SweptTool> table = [] {
  std::vector<SweptTool> t{
      // Schematic symbols.
      {"add_schematic_component",
       R"({"schematic":"$SCH","lib_id":"Device:R","x":101.6,"y":50.8,"rotation":0})",
       {{"x", C}, {"y", C}, {"rotation", R}, {"unit", std::nullopt}}},
      {"move_schematic_component", R"({"schematic":"$SCH","reference":"R1","x":60.96,"y":60.96})",
       {{"x", C}, {"y", C}}},
      {"rotate_schematic_component", R"({"schematic":"$SCH","reference":"R1","rotation":90})", {{"rotation", R}}},
      {"edit_schematic_component",
       R"({"schematic":"$SCH","reference":"R1","unit":1,"field_placements":{"Value":{"x":53.34,"y":50.8,"rotation":90}}})",
       {{"field_placements.*.x", C}, {"field_placements.*.y", C}, {"field_placements.*.rotation", R},
        {"unit", std::nullopt}}},
      {"replace_component", R"({"schematic":"$SCH","reference":"R1","new_lib_id":"Device:R","unit":1})",
       {{"unit", std::nullopt}}},
      {"move_region", R"({"schematic":"$SCH","x1":40,"y1":40,"x2":60,"y2":60,"dx":2.54,"dy":2.54})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}, {"dx", C}, {"dy", C}}},
      {"batch_place_components",
       R"({"schematic":"$SCH","components":[{"lib_id":"Device:R","x":101.6,"y":76.2,"rotation":0,"unit":1}]})",
       {{"components[].x", C}, {"components[].y", C}, {"components[].rotation", R}, {"components[].unit", std::nullopt}}},
      {"bulk_move_schematic_components", R"({"schematic":"$SCH","references":["R1"],"dx":2.54,"dy":2.54})",
       {{"dx", C}, {"dy", C}}},
      // Wires, labels and markers.
      {"add_wire", R"({"schematic":"$SCH","x1":10.16,"y1":10.16,"x2":20.32,"y2":10.16})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}}},
      {"batch_add_wire", R"({"schematic":"$SCH","wires":[{"x1":10.16,"y1":12.7,"x2":20.32,"y2":12.7}]})",
       {{"wires[].x1", C}, {"wires[].y1", C}, {"wires[].x2", C}, {"wires[].y2", C}}},
      {"delete_schematic_wire", R"({"schematic":"$SCH","x1":0,"y1":0,"x2":25.4,"y2":0})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}}},
      {"split_wire_at_point", R"({"schematic":"$SCH","x":12.7,"y":0})", {{"x", C}, {"y", C}}},
      {"add_schematic_connection", R"({"schematic":"$SCH","x1":10.16,"y1":15.24,"x2":20.32,"y2":15.24})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}}},
      {"add_schematic_net_label", R"({"schematic":"$SCH","net":"N2","x":101.6,"y":127,"rotation":0})",
       {{"x", C}, {"y", C}, {"rotation", R}}},
      {"delete_schematic_net_label", R"({"schematic":"$SCH","net":"N1","x":101.6,"y":101.6})", {{"x", C}, {"y", C}}},
      {"rotate_schematic_label", R"({"schematic":"$SCH","net":"N1","x":101.6,"y":101.6,"rotation":90})",
       {{"x", C}, {"y", C}, {"rotation", R}}},
      {"move_labels_by_offset", R"({"schematic":"$SCH","net":"N1","dx":2.54,"dy":2.54})", {{"dx", C}, {"dy", C}}},
      {"batch_rotate_labels", R"({"schematic":"$SCH","labels":[{"net":"N1","x":101.6,"y":101.6,"rotation":90}]})",
       {{"labels[].x", C}, {"labels[].y", C}, {"labels[].rotation", R}}},
      {"add_power_symbol", R"({"schematic":"$SCH","power_net":"GND","x":76.2,"y":76.2,"rotation":0})",
       {{"x", C}, {"y", C}, {"rotation", R}}},
      {"add_no_connect", R"({"schematic":"$SCH","x":130.81,"y":130.81})", {{"x", C}, {"y", C}}},
      {"delete_no_connect", R"({"schematic":"$SCH","x":120.65,"y":120.65})", {{"x", C}, {"y", C}}},
      {"batch_add_no_connect", R"({"schematic":"$SCH","positions":[{"x":130.81,"y":133.35}]})",
       {{"positions[].x", C}, {"positions[].y", C}}},
      {"batch_delete_no_connect", R"({"schematic":"$SCH","positions":[{"x":120.65,"y":120.65}]})",
       {{"positions[].x", C}, {"positions[].y", C}}},
      {"add_junction", R"({"schematic":"$SCH","x":12.7,"y":0})", {{"x", C}, {"y", C}}},
      {"batch_add_junction", R"({"schematic":"$SCH","positions":[{"x":12.7,"y":0}]})",
       {{"positions[].x", C}, {"positions[].y", C}}},
      {"connect_to_net", R"({"schematic":"$SCH","net":"N3","reference":"R1","pin_number":"1","stub_length":2.54})",
       {{"stub_length", G},
        {"pin_x", C, R"({"schematic":"$SCH","net":"N3","pin_x":50.8,"pin_y":46.99})"},
        {"pin_y", C, R"({"schematic":"$SCH","net":"N3","pin_x":50.8,"pin_y":46.99})"}}},
      {"batch_connect_to_net",
       R"({"schematic":"$SCH","net_name":"N4","pins":[{"reference":"R1","pin_number":"2"}],"stub_length":2.54})",
       {{"stub_length", G}}},
      {"connect_passthrough", R"({"schematic":"$SCH","net_name":"N5","x":12.7,"y":25.4})", {{"x", C}, {"y", C}}},
      {"add_schematic_text",
       R"({"schematic":"$SCH","text":"T","x":25.4,"y":127,"rotation":0,"size":1.27,"thickness":0.254,"color":[0,0,0,1]})",
       {{"x", C}, {"y", C}, {"rotation", ValueKind::text_angle}, {"size", T}, {"thickness", K}, {"color[]", std::nullopt}}},
      // Buses.
      {"add_bus", R"({"schematic":"$SCH","x1":25.4,"y1":30.48,"x2":50.8,"y2":30.48})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}}},
      {"batch_add_bus", R"({"schematic":"$SCH","buses":[{"x1":25.4,"y1":33.02,"x2":50.8,"y2":33.02}]})",
       {{"buses[].x1", C}, {"buses[].y1", C}, {"buses[].x2", C}, {"buses[].y2", C}}},
      {"add_bus_entry", R"({"schematic":"$SCH","x":30.48,"y":22.86})", {{"x", C}, {"y", C}}},
      {"connect_pins_to_bus",
       R"({"schematic":"$SCH","connections":[{"reference":"R1","pin_number":"1","net":"D0"}],"bus_x":25.4})",
       {{"bus_x", C},
        {"bus_y", C, R"({"schematic":"$SCH","connections":[{"reference":"R1","pin_number":"1","net":"D0"}],"bus_y":25.4})"}}},
      // Hierarchy.
      {"add_hierarchical_sheet",
       R"({"schematic":"$SCH","sheet_file":"new.kicad_sch","sheet_name":"New","x":25.4,"y":152.4,"width":20,"height":10})",
       {{"x", C}, {"y", C}, {"width", W}, {"height", W}}},
      {"edit_sheet", R"({"schematic":"$SCH","sheet_name":"Sub","x":152.4,"y":50.8,"width":30,"height":20})",
       {{"x", C}, {"y", C}, {"width", W}, {"height", W}}},
      {"move_sheet", R"({"schematic":"$SCH","sheet_name":"Sub","x":152.4,"y":53.34})", {{"x", C}, {"y", C}}},
      {"add_sheet_pin",
       R"({"schematic":"$SCH","sheet_name":"Sub","pin_name":"P2","pin_type":"input","x":149.86,"y":55.88})",
       {{"x", C}, {"y", C}}},
      {"edit_sheet_pin", R"({"schematic":"$SCH","sheet_name":"Sub","pin_name":"P1","x":149.86,"y":58.42})",
       {{"x", C}, {"y", C}}},
      {"apply_template",
       R"({"schematic":"$SCH","template_id":"i2c_pullups","position_x":200,"position_y":100,"ref_start":10})",
       {{"position_x", C}, {"position_y", C}, {"ref_start", std::nullopt}}},
      // Board outline, holes, texts and zones.
      {"set_board_size", R"({"board":"$PCB","width":50,"height":40,"origin_x":0,"origin_y":0})",
       {{"width", W}, {"height", W}, {"origin_x", C}, {"origin_y", C}}},
      {"add_board_outline", R"({"board":"$PCB","x1":0,"y1":0,"x2":50,"y2":40,"corner_radius":1})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}, {"corner_radius", G}}},
      {"add_mounting_hole", R"({"board":"$PCB","x":5,"y":5,"drill_diameter":3.2})",
       {{"x", C}, {"y", C}, {"drill_diameter", W}}},
      {"add_board_text", R"({"board":"$PCB","text":"T","x":10,"y":10,"size":1,"rotation":0})",
       {{"x", C}, {"y", C}, {"size", T}, {"rotation", A}}},
      {"add_zone",
       R"({"board":"$PCB","net_name":"GND","layer":"B.Cu","points":[{"x":0,"y":0},{"x":20,"y":0},{"x":20,"y":20}],"clearance":0.3,"min_width":0.25,"priority":0})",
       {{"points[].x", C}, {"points[].y", C}, {"clearance", G}, {"min_width", W}, {"priority", std::nullopt}}},
      {"add_copper_pour",
       R"({"board":"$PCB","net_name":"GND","layer":"B.Cu","points":[{"x":0,"y":0},{"x":20,"y":0},{"x":20,"y":20}],"clearance":0.3,"min_width":0.25,"priority":0})",
       {{"points[].x", C}, {"points[].y", C}, {"clearance", G}, {"min_width", W}, {"priority", std::nullopt}}},
      {"import_svg_logo",
       R"({"board":"$PCB","svg":"$DIR/logo.svg","width_mm":5,"x":10,"y":10})",
       {{"width_mm", W}, {"x", C}, {"y", C}}},
      // Footprints on the board.
      {"place_component",
       R"({"board":"$PCB","footprint":"Lib:R_0402_1005Metric","reference":"R9","x":30,"y":30,"rotation":0})",
       {{"x", C}, {"y", C}, {"rotation", A}}},
      {"move_component", R"({"board":"$PCB","reference":"R1","x":30,"y":30})", {{"x", C}, {"y", C}}},
      {"rotate_component", R"({"board":"$PCB","reference":"R1","rotation":90})", {{"rotation", A}}},
      {"set_component_placements", R"({"board":"$PCB","placements":[{"reference":"R1","x":30,"y":30,"rotation":0}]})",
       {{"placements[].x", C}, {"placements[].y", C}, {"placements[].rotation", A}}},
      {"place_component_array",
       R"({"board":"$PCB","footprint":"Lib:R_0402_1005Metric","start_x":30,"start_y":30,"count_x":2,"count_y":1,"spacing_x":2,"spacing_y":2,"ref_prefix":"R","ref_start":20})",
       {{"start_x", C}, {"start_y", C}, {"count_x", std::nullopt}, {"count_y", std::nullopt},
        {"spacing_x", C}, {"spacing_y", C}, {"ref_start", std::nullopt}}},
      {"align_components", R"({"board":"$PCB","references":["R1","U1"],"axis":"x","value":30})", {{"value", C}}},
      {"duplicate_component", R"({"board":"$PCB","reference":"R1","new_reference":"R7","x":40,"y":40})",
       {{"x", C}, {"y", C}}},
      {"edit_board_footprint_graphic",
       R"({"board":"$PCB","reference":"R1","uuid":"00000000-0000-0000-0000-000000000001","points":[{"x":1,"y":1},{"x":2,"y":2},{"x":2,"y":1}]})",
       {{"points[].x", C}, {"points[].y", C}}},
      {"set_placed_footprint_models",
       R"({"board":"$PCB","reference":"R1","mode":"append","expected_models_revision":"r","model":{"path":"m.step","opacity":1}})",
       {{"model.opacity", F}}},
      {"place_decoupling_caps",
       R"({"board":"$PCB","ic_reference":"U1","capacitor_references":["R1"],"dry_run":false,"spacing_mm":1})",
       {{"spacing_mm", std::nullopt}}},
      {"auto_place_from_schematic", R"({"board":"$PCB","dry_run":false,"margin_mm":1})", {{"margin_mm", G}}},
      {"refine_placement_force_directed",
       R"({"board":"$PCB","dry_run":false,"max_displacement_mm":5,"iterations":10})",
       {{"max_displacement_mm", G}}},
      // Copper (the live board's; refused before KiCad is asked).
      {"route_trace", R"({"board":"$PCB","net_name":"GND","layer":"F.Cu","x1":1,"y1":1,"x2":5,"y2":1,"width":0.25})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}, {"width", W}}},
      {"modify_trace",
       R"({"board":"$PCB","uuid":"00000000-0000-0000-0000-000000000001","net_name":"GND","layer":"F.Cu","x1":1,"y1":1,"x2":5,"y2":1,"width":0.25})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}, {"width", W}}},
      {"route_copper",
       R"({"board":"$PCB","routes":[{"net":"GND","layer":"F.Cu","width":0.25,"points":[[1,1],[5,1]]}],"vias":[{"net":"GND","x":5,"y":1,"drill":0.4,"pad_size":0.8}]})",
       {{"routes[].points[][]", C}, {"routes[].width", W}, {"vias[].x", C}, {"vias[].y", C}, {"vias[].drill", W},
        {"vias[].pad_size", W}}},
      {"route_pad_to_pad",
       R"({"board":"$PCB","net_name":"GND","ref1":"R1","pad1":"1","ref2":"U1","pad2":"1","width":0.25})",
       {{"width", W}}},
      {"add_via", R"({"board":"$PCB","net_name":"GND","x":5,"y":5,"drill":0.4,"pad_size":0.8})",
       {{"x", C}, {"y", C}, {"drill", W}, {"pad_size", W}}},
      {"route_differential_pair",
       R"({"board":"$PCB","net_pos":"GND","net_neg":"VCC","x1":1,"y1":1,"x2":5,"y2":1,"width":0.2,"gap":0.2})",
       {{"x1", C}, {"y1", C}, {"x2", C}, {"y2", C}, {"width", W}, {"gap", G}}},
      {"copy_routing_pattern",
       R"({"board":"$PCB","src_x1":0,"src_y1":0,"src_x2":10,"src_y2":10,"dest_x":20,"dest_y":20})",
       {{"src_x1", C}, {"src_y1", C}, {"src_x2", C}, {"src_y2", C}, {"dest_x", C}, {"dest_y", C}}},
      // Net classes and rules in the project file.
      {"create_netclass",
       R"({"board":"$PCB","name":"HV","clearance":0.3,"trace_width":0.3,"via_diameter":0.8,"via_drill":0.4})",
       {{"clearance", G}, {"trace_width", W}, {"via_diameter", W}, {"via_drill", W}}},
      {"set_design_rules",
       R"({"board":"$PCB","min_clearance":0.2,"min_hole_clearance":0.25,"min_hole_to_hole":0.25,"min_trace_width":0.2,"min_via_drill":0.3,"min_via_size":0.5})",
       {{"min_clearance", G}, {"min_hole_clearance", G}, {"min_hole_to_hole", G}, {"min_trace_width", G},
        {"min_via_drill", G}, {"min_via_size", G}}},
      {"set_predefined_sizes",
       R"({"board":"$PCB","track_widths":[0.3],"via_dimensions":[{"diameter":0.8,"drill":0.4}]})",
       {{"track_widths[]", G}, {"via_dimensions[].diameter", W}, {"via_dimensions[].drill", W}}},
      {"set_layer_constraints", R"({"board":"$PCB","layer":"F.Cu","min_clearance":0.2,"min_trace_width":0.2})",
       {{"min_clearance", W}, {"min_trace_width", W}}},
      // Footprint and symbol libraries.
      {"create_footprint",
       R"({"output":"$DIR/Lib.pretty/NEW.kicad_mod","name":"NEW","pads":[{"number":"1","type":"thru_hole","shape":"roundrect","x":0,"y":0,"width":1.5,"height":1.5,"drill":0.8,"rotation":0,"roundrect_rratio":0.25}],"body_width":2,"body_height":2,"courtyard_clearance":0.25,"model":{"path":"m.step","offset":{"x":0,"y":0,"z":0},"rotate":{"x":0,"y":0,"z":0},"scale":{"x":1,"y":1,"z":1}}})",
       {{"pads[].x", C}, {"pads[].y", C}, {"pads[].width", W}, {"pads[].height", W}, {"pads[].drill", W},
        {"pads[].rotation", A}, {"pads[].roundrect_rratio", std::nullopt}, {"body_width", W}, {"body_height", W},
        {"courtyard_clearance", G}, {"model.offset.x", C}, {"model.offset.y", C}, {"model.offset.z", C},
        {"model.rotate.x", A}, {"model.rotate.y", A}, {"model.rotate.z", A}, {"model.scale.x", S},
        {"model.scale.y", S}, {"model.scale.z", S}}},
      {"edit_footprint_pad", R"({"footprint_path":"$FP","pad_number":"1","x":-0.5,"y":0,"width":0.6,"height":0.6})",
       {{"x", C}, {"y", C}, {"width", W}, {"height", W},
        {"drill", W, R"({"footprint_path":"$FP","pad_number":"1","shape":"circle","drill":0.3,"width":0.6,"height":0.6})"}}},
      {"set_footprint_models",
       R"({"footprint_path":"$FP","mode":"replace","models":[{"path":"m.step","offset":{"x":0,"y":0,"z":0},"rotate":{"x":0,"y":0,"z":0},"scale":{"x":1,"y":1,"z":1}}]})",
       {{"models[].offset.x", C}, {"models[].offset.y", C}, {"models[].offset.z", C}, {"models[].rotate.x", A},
        {"models[].rotate.y", A}, {"models[].rotate.z", A}, {"models[].scale.x", S}, {"models[].scale.y", S},
        {"models[].scale.z", S}}},
      {"set_footprint_graphics",
       R"({"footprint_path":"$FP","selector":{"layer":"F.SilkS"},"mode":"append","graphics":[{"type":"circle","center":{"x":0,"y":0},"radius_mm":1,"stroke_width_mm":0.12,"fill":"none"}]})",
       {}},
      {"create_symbol",
       R"({"library_path":"$DIR/New.kicad_sym","name":"P","reference_prefix":"U","power_pins":[{"name":"VCC","number":"1","type":"power_in","x":0,"y":5.08,"angle":270,"length":2.54}]})",
       {{"power_pins[].x", C}, {"power_pins[].y", C}, {"power_pins[].angle", R}, {"power_pins[].length", G}}},
  };
  // Adds the generated arguments to their rows. The rows are found by the tool's name, so renaming
  // one of these three tools in the table without renaming it here would drop its generated
  // arguments, which the coverage test then reports as not swept.
  for (SweptTool& tool : t) {
    const std::string_view name = tool.tool;
    std::vector<SweptArg> more;
    if (name == "create_symbol") more = symbol_body_args();
    if (name == "set_footprint_graphics") more = footprint_graphic_args();
    // Nine arguments, three keys times three axes. The base call's model holds only a path and an
    // opacity, so set_path adds the object for the key, and the call carries one axis of it.
    if (name == "set_placed_footprint_models")
      for (auto [key, kind] : {std::pair{"offset_mm", C}, {"rotation_degrees", A}, {"scale", S}})
        for (const char* axis : {"x", "y", "z"}) more.push_back({std::string("model.") + key + "." + axis, kind});
    tool.args.insert(tool.args.end(), more.begin(), more.end());
  }
  return t;
  }();
  return table;
}

// ---- the judge of what was written ----

using Snapshot = std::map<std::string, std::string>;

// Maps each regular file, by its path relative to the root, to its whole content. generic_string
// writes forward slashes on all platforms, so the names are uniform, and an empty folder leaves no
// trace.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = read_text(e.path());
  return out;
}

// A refused call may still leave a lock file behind, which is not a change to the project.
bool lock_file(const std::string& name) { return name.find(".tolvane.lck") != std::string::npos; }

// What changed between two snapshots, lock files aside.
std::vector<std::string> changed_files(const Snapshot& before, const Snapshot& after) {
  // Reports three kinds of change: a new file, a file whose text differs by even one byte, and,
  // from the second loop, a file that is gone. The second loop needs no lock filter of its own, as
  // the template's lock files are removed before copies are made.
  std::vector<std::string> out;
  for (const auto& [name, text] : after) {
    if (lock_file(name)) continue;
    auto it = before.find(name);
    if (it == before.end() || it->second != text) out.push_back(name);
  }
  for (const auto& [name, text] : before)
    if (!after.contains(name)) out.push_back(name);
  return out;
}

constexpr double kLimit = sexp::kKicadCoordinateLimitMm;
// A schematic or symbol library counts in units of 100 nm, not 1 nm.
constexpr double kSchematicLimit = kLimit * 100;

// The problem with one S-expression list's numbers, none when KiCad takes
// them all: points and sizes within its coordinate range, angles within the
// table's, and every other number a 32-bit count.
void sexp_problems(const sexp::SexpNode& node, double limit, std::vector<std::string>& out) {
  // Goes through the tree depth first, and judges each atom by the head of the list directly
  // around it: in (property "Value" (at 10 20 90)) the three numbers are judged as part of "at",
  // not of "property".
  if (!node.is_list()) return;
  const std::string head = node.head() ? std::string(*node.head()) : std::string();
  // Counts the children of the list, nested lists included, from the head as 1. The position
  // matters for the angle in an "at".
  std::size_t index = 0;
  for (const sexp::SexpNode child : node) {
    if (child.is_list()) {
      sexp_problems(child, limit, out);
      ++index;
      continue;
    }
    const std::string_view atom = child.text();
    ++index;
    // The head, quoted strings and identifiers are no values. Without the exception for uuid and
    // tstamp, an unquoted hexadecimal id such as 5e800000 would read as a number, and an infinite
    // one.
    if (index == 1 || child.is_str() || head == "version" || head == "uuid" || head == "tstamp") continue;
    char* end = nullptr;
    const std::string text(atom);
    const double v = std::strtod(text.c_str(), &end);
    // Only an atom that is a number to its last character counts, so F.Cu, yes and 0.25mm are
    // passed over. strtod also accepts inf and nan, and those must get through to the finiteness
    // check below.
    if (end == text.c_str() || *end != '\0') continue;
    // Heads whose numbers are lengths and get the file's coordinate limit. A head missing here
    // falls back to the 32-bit bound, which is far looser than a length needs.
    const bool length = head == "at" || head == "xy" || head == "start" || head == "end" || head == "mid" ||
                        head == "center" || head == "size" || head == "width" || head == "thickness" ||
                        head == "drill" || head == "offset" || head == "length" || head == "radius";
    // In (at 10 20 90) the head is child 1, 10 and 20 are children 2 and 3, and 90 is child 4, the
    // angle.
    const bool angle = head == "at" && index == 4;
    // The angle is tested first because "at" is also among the length heads; its fourth child
    // would otherwise be held to the coordinate limit.
    double bound = angle ? sexp::value_range(ValueKind::angle).max : length ? limit : 2147483647.0;
    // Judges the magnitude alone, since positions may be negative. Whether a sign or a zero suits
    // the argument is decided by its range row, which the sweep consults separately.
    if (!std::isfinite(v) || std::fabs(v) > bound)
      out.push_back("(" + head + " ... " + text + ")");
  }
}

// The numbers of a project file KiCad reads as lengths in nanometres.
void json_problems(const json& value, const std::string& key, std::vector<std::string>& out) {
  // The key travels down with the value, so an entry of "track_widths": [0.3] is judged and
  // reported under "track_widths", although an array entry has no name of its own.
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) json_problems(v, k, out);
  } else if (value.is_array()) {
    for (const json& v : value) json_problems(v, key, out);
  } else if (value.is_number() && key != "priority" && key != "version") {
    // A length in these sections must not be negative, so the sign counts here, unlike in the
    // S-expression check. Priority and version are numbers but not lengths: the template's Default
    // class has priority 2147483647, which would otherwise be held to a limit in millimetres.
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < 0 || v > kLimit) out.push_back("\"" + key + "\": " + value.dump());
  }
}

// Takes the names from changed_files and reads the files as they are now. The kind of file, told
// by its ending, selects the check; other kinds are not judged.
std::vector<std::string> written_problems(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& name : files) {
    const fs::path p = root / name;
    // The list of changed files also names deleted ones, which have no content to judge.
    if (!fs::exists(p)) continue;
    const std::string text = read_text(p);
    if (name.ends_with(".kicad_pro")) {
      // With exceptions switched off, bad JSON gives a discarded value. It is reported as a
      // problem of its own, because a project file that no longer parses is worse than one odd
      // number.
      const json j = json::parse(text, nullptr, false);
      if (j.is_discarded()) {
        out.push_back(name + " is no JSON");
        continue;
      }
      // Only the two sections with net classes and design rules are walked. Numbers elsewhere in a
      // project file are not lengths to be held to this limit.
      for (const char* part : {"net_settings", "board"})
        if (j.contains(part)) json_problems(j.at(part), part, out);
    } else if (name.ends_with(".kicad_sch") || name.ends_with(".kicad_pcb") || name.ends_with(".kicad_mod") ||
               name.ends_with(".kicad_sym")) {
      // A tool that breaks the syntax is caught here even when the numbers themselves would pass.
      auto tree = sexp::sexp_parse(text);
      if (!tree) {
        out.push_back(name + " does not parse");
        continue;
      }
      // A symbol library shares the schematic's coarser unit and so its limit; a board and a
      // footprint get the finer one.
      const bool schematic = name.ends_with(".kicad_sch") || name.ends_with(".kicad_sym");
      sexp_problems(tree->root(), schematic ? kSchematicLimit : kLimit, out);
    }
    for (std::string& problem : out)
      if (!problem.starts_with(name)) problem = name + ": " + problem;
  }
  return out;
}

// ---- the project every call works on ----

class NumberSweep : public ::testing::Test {
 protected:
  // Builds the template project once for the suite; the tests work on copies of it. A failed
  // ASSERT leaves this function at once, so later steps can rely on the earlier ones.
  static void SetUpTestSuite() {
    template_ = new tolvane::test::TempDir();
    // Created before the first tool call below, so that the state the tools keep is isolated from
    // then on.
    state_ = new tolvane::test::IsolatedState();
    const fs::path dir = template_->path();
    fs::copy(library_test::library_fixtures() / "Device.kicad_sym", dir / "Device.kicad_sym");
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "sch_wiring" / "power.kicad_sym", dir / "power.kicad_sym");
    // The table entries go through ${KIPRJMOD}, the project's own folder. A copy of the template
    // therefore finds its own libraries, where absolute paths would lead the copies back to the
    // template.
    write_text(dir / "sym-lib-table",
               library_test::sym_table(library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym") +
                                       library_test::lib_line("power", "${KIPRJMOD}/power.kicad_sym")));
    fs::create_directories(dir / "Lib.pretty");
    fs::copy(library_test::library_fixtures() / "R_0402_1005Metric.kicad_mod",
             dir / "Lib.pretty" / "R_0402_1005Metric.kicad_mod");
    write_text(dir / "fp-lib-table", library_test::fp_table(library_test::lib_line("Lib", "${KIPRJMOD}/Lib.pretty")));
    // The board without its stray edge line: the outline below is its one outline.
    std::string board = fixture_text("closed.kicad_pcb");
    // Cuts from the first edge line up to, but not including, the last closing parenthesis of the
    // file, which closes the board itself. Everything after that first line's start goes, so the
    // fixture must not hold anything needed behind it.
    const std::size_t stray = board.find("\t(gr_line");
    ASSERT_NE(stray, std::string::npos);
    board.erase(stray, board.rfind(')') - stray);
    write_text(dir / "main.kicad_pcb", board);
    // The numbers given here pass json_problems themselves. This matters because the whole file is
    // judged once a call changes it, and a bad starting value would be blamed on that call.
    write_text(dir / "main.kicad_pro",
               R"({"board": {"design_settings": {"rules": {"min_clearance": 0.0}}}, "meta": {"filename": "main.kicad_pro", "version": 3}, "net_settings": {"classes": [{"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3, "priority": 2147483647}], "meta": {"version": 4}}})");
    write_text(dir / "main.kicad_sch", placement_test::blank_sheet());
    // The input for import_svg_logo, whose base call names it through $DIR.
    write_text(dir / "logo.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect x=\"1\" y=\"1\" "
               "width=\"8\" height=\"8\"/></svg>\n");
    // The sheet's items, placed by the tools themselves.
    auto ctx = context();
    const std::string sch = (dir / "main.kicad_sch").string();
    // The positions are those the base calls refer to: label N1 at 101.6, 101.6, the no-connect at
    // 120.65, 120.65, and a wire from 0 to 25.4 that can be split at 12.7. Moving an item here
    // means changing those calls. The order counts as well: the pin P1 needs the sheet Sub, and
    // lies on its left edge at x 149.86.
    const std::vector<std::pair<const char*, json>> items{
        {"add_schematic_component", {{"lib_id", "Device:R"}, {"reference", "R1"}, {"x", 50.8}, {"y", 50.8}}},
        {"add_wire", {{"x1", 0}, {"y1", 0}, {"x2", 25.4}, {"y2", 0}}},
        {"add_schematic_net_label", {{"net", "N1"}, {"x", 101.6}, {"y", 101.6}}},
        {"add_no_connect", {{"x", 120.65}, {"y", 120.65}}},
        {"add_bus", {{"x1", 25.4}, {"y1", 25.4}, {"x2", 50.8}, {"y2", 25.4}}},
        {"add_hierarchical_sheet",
         {{"sheet_file", "sub.kicad_sch"}, {"sheet_name", "Sub"}, {"x", 149.86}, {"y", 50.8}, {"width", 25.4},
          {"height", 20.32}}},
        {"add_sheet_pin",
         {{"sheet_name", "Sub"}, {"pin_name", "P1"}, {"pin_type", "input"}, {"x", 149.86}, {"y", 53.34}}},
    };
    // The entry is taken by value, so that the schematic's path can be added to its arguments; the
    // table is const.
    for (auto [tool, args] : items) {
      args["schematic"] = sch;
      CallToolResult r = serve_tool_call(ctx, CallToolParams{tool, args});
      ASSERT_FALSE(r.is_error) << tool << ": " << (r.first_text() ? *r.first_text() : "");
    }
    // Run last and on the board, whose own edge line was cut out above, so that this rectangle is
    // the only outline.
    CallToolResult outline = serve_tool_call(
        ctx, CallToolParams{"add_board_outline",
                            json{{"board", (dir / "main.kicad_pcb").string()}, {"x1", 80}, {"y1", 30}, {"x2", 160},
                                 {"y2", 90}}});
    ASSERT_FALSE(outline.is_error) << (outline.first_text() ? *outline.first_text() : "");
    // The lock files are collected first and removed afterwards, because deleting entries while
    // the iterator runs over the folder leaves open what it still visits. With them gone, the
    // copies start without locks from this set-up.
    std::vector<fs::path> locks;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (lock_file(e.path().filename().string())) locks.push_back(e.path());
    for (const fs::path& lock : locks) fs::remove(lock);
  }
  // Deletes in the reverse order of creation.
  static void TearDownTestSuite() {
    delete state_;
    delete template_;
  }

  // Loads all the toolsets, so that the tools of the table can be called without being asked for
  // first and the registry can be read in full. template_ has to be set before this is called, as
  // the address is made from its path.
  static std::shared_ptr<ServerContext> context() {
    auto ctx = tolvane::test::tool_context({});
    ctx->router->load_all();
    ctx->meta_tool_validators = compile_meta_tool_validators();
    // Points to a socket that nothing serves, so a KiCad running on the machine cannot answer a
    // call or have its board changed. Tools that need the editor fail to connect, which the base
    // call test accepts.
    ctx->options.ipc_address = "ipc://" + (template_->path() / "no-kicad.sock").string();
    return ctx;
  }

  // Puts the paths of one copy into a call's text before it is parsed as JSON. generic_string
  // matters here: a Windows path with backslashes would be read as escapes inside the JSON string.
  static std::string substituted(std::string text, const fs::path& dir) {
    const std::vector<std::pair<std::string, fs::path>> names{
        {"$SCH", dir / "main.kicad_sch"},
        {"$PCB", dir / "main.kicad_pcb"},
        {"$PRO", dir / "main.kicad_pro"},
        {"$FP", dir / "Lib.pretty" / "R_0402_1005Metric.kicad_mod"},
        {"$DIR", dir}};
    // Replaces until the placeholder is no longer found, searching from the start after each
    // replacement. This ends because the inserted path does not itself contain the placeholder.
    for (const auto& [name, path] : names)
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), path.generic_string());
    return text;
  }

  // Static because the set-up for the suite has no fixture object, and pointers because the
  // objects must be made and destroyed at set times within the run.
  static inline tolvane::test::TempDir* template_ = nullptr;
  static inline tolvane::test::IsolatedState* state_ = nullptr;
};

// The values each swept argument is called at: ±1e300, -1 and 0, and for a
// ranged one each of its limits ± 1.
std::vector<double> sweep_values(const std::optional<ValueKind>& kind) {
  // A number without a range of its own gets these four values; a ranged one gets four more, eight
  // in all.
  std::vector<double> values{1e300, -1e300, -1, 0};
  if (!kind) return values;
  const sexp::ValueRange& row = sexp::value_range(*kind);
  // With limits 0 and 10 this adds -1, 1, 9 and 11: for each limit one value just outside and one
  // just inside. The inner ones matter as much as the outer, since they can show a file that takes
  // on a bad number from an accepted argument.
  for (double limit : {row.min, row.max})
    for (double delta : {-1.0, 1.0}) values.push_back(limit + delta);
  return values;
}

// Asks the same table the tools' messages come from, so a changed limit moves the expectation with
// it.
bool in_range(ValueKind kind, double value) { return !sexp::value_problem(kind, value).has_value(); }

// The small project's files, copied into a folder that exists already (entry
// by entry: MinGW's library refuses to copy a folder onto an existing one).
void copy_into(const fs::path& from, const fs::path& to) {
  // The recursive option is needed for Lib.pretty, which is a folder.
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive);
}

// Every numeric argument of every tool is swept or listed, and nothing is
// both or listed twice.
TEST_F(NumberSweep, EveryNumericArgumentIsSweptOrListedAsNoKicadValue) {
  auto ctx = context();
  std::set<std::string> published;
  // Reads the schemas as a client gets them, so a newly added numeric argument shows up here
  // without a change to the test. Names are put together as tool, dot, path, as in both tables.
  for (const ToolDefinition& tool : ctx->router->loaded_tools()) {
    std::set<std::string> paths;
    numeric_paths(tool.input_schema, tool.input_schema, "", paths);
    for (const std::string& p : paths) published.insert(tool.name + "." + p);
  }
  // The meta tools come from a list of their own and are added to the same set.
  for (const McpTool& tool : meta_tool_list()) {
    std::set<std::string> paths;
    numeric_paths(tool.input_schema, tool.input_schema, "", paths);
    for (const std::string& p : paths) published.insert(tool.name + "." + p);
  }
  std::set<std::string> covered;
  for (const SweptTool& t : swept())
    for (const SweptArg& a : t.args) {
      const std::string name = std::string(t.tool) + "." + a.path;
      // insert reports through second whether the name was new, which finds an argument given both
      // by hand in the table and by one of the helpers.
      EXPECT_TRUE(covered.insert(name).second) << name << " is swept twice";
      EXPECT_FALSE(not_kicad_values().contains(name)) << name << " is both swept and listed";
    }
  // From here on covered holds both tables, so the two loops that follow compare it with the
  // published names one way and then the other.
  for (const auto& [name, why] : not_kicad_values()) covered.insert(name);
  for (const std::string& name : published)
    EXPECT_TRUE(covered.contains(name)) << name << " is a numeric argument neither swept nor listed";
  // The reverse direction catches leftovers: an entry for a removed or renamed argument would
  // otherwise go on looking like coverage.
  for (const std::string& name : covered)
    EXPECT_TRUE(published.contains(name)) << name << " is swept or listed but no tool publishes it";
}

// Makes one call per value, each in a new copy of the project, so that what one call writes cannot
// affect the next. The verdict rests on three things: whether the call was an error, which files
// changed and whether the value lies outside the argument's row.
TEST_F(NumberSweep, EverySweptNumberIsRefusedWithItsNameOrWrittenWithinKicadsRange) {
  auto ctx = context();
  std::size_t calls = 0, refusals = 0, writes = 0;
  std::set<std::string> tools;
  for (const SweptTool& t : swept()) {
    for (const SweptArg& a : t.args) {
      for (double value : sweep_values(a.kind)) {
        tolvane::test::TempDir work;
        copy_into(template_->path(), work.path());
        // An argument's own base call takes precedence over the tool's. This serves alternatives
        // such as pin_x, which belongs to a call without a reference and pin number.
        json args = json::parse(substituted(a.base.empty() ? std::string(t.base) : a.base, work.path()));
        set_path(args, a.path, value);
        // Taken after copying and before the call, so the difference is the call's work alone.
        const Snapshot before = snapshot(work.path());
        CallToolResult r = serve_tool_call(ctx, CallToolParams{t.tool, args});
        const std::string answer = r.first_text() ? *r.first_text() : std::string();
        const Snapshot after = snapshot(work.path());
        const std::vector<std::string> changed = changed_files(before, after);
        const std::string where = std::string(t.tool) + " " + a.path + "=" + json(value).dump();
        ++calls;
        tools.insert(t.tool);
        // Stays false for a number without a row. For such a number a refusal need not name it,
        // but a refused call must still leave the files alone and a written one must still pass
        // the judge.
        const bool out_of_range = a.kind && !in_range(*a.kind, value);
        if (r.is_error) {
          ++refusals;
          // gtest evaluates the streamed message only when the expectation fails, so front() is
          // not called on an empty list.
          EXPECT_TRUE(changed.empty()) << where << " was refused but changed " << changed.front();
          // The name is demanded only for a value outside the range. A value inside it may be
          // refused for other reasons, for example because no KiCad answers, and the answer then
          // has no cause to name this argument.
          if (out_of_range) {
            EXPECT_TRUE(names_argument(answer, leaf(a.path))) << where << " was refused without naming it: " << answer;
          }
        } else if (changed.empty() && out_of_range) {
          // A batch that refuses its one entry answers with the entry's error
          // and writes nothing.
          ++refusals;
          EXPECT_TRUE(names_argument(answer, leaf(a.path))) << where << " was refused without naming it: " << answer;
        } else {
          // An accepted call in range that changes no file is also counted here; the judge then
          // gets an empty list and finds nothing.
          ++writes;
          // Separate from the judge below: a value such as -1 for a width is small enough to pass
          // the magnitude check in a board file, but it must not have been taken.
          EXPECT_FALSE(out_of_range) << where << " is outside KiCad's range but was taken: " << answer;
          // Judges whole files, not just the changed number, so a bad value the tool derived from
          // the argument is found too.
          for (const std::string& problem : written_problems(work.path(), changed))
            ADD_FAILURE() << where << " wrote " << problem;
        }
      }
    }
  }
  std::size_t arguments = 0;
  // Counted from the table, since the loops above count calls and a single argument gives four or
  // eight of them.
  for (const SweptTool& t : swept()) arguments += t.args.size();
  std::printf("swept %zu tools, %zu arguments: %zu calls, %zu refused, %zu written\n", tools.size(), arguments,
              calls, refusals, writes);
}

// The call each swept argument starts from writes (the sweep above would
// pass a tool that refuses everything), or needs a running KiCad.
TEST_F(NumberSweep, TheBaseCallOfEverySweptToolWritesOrNeedsKicad) {
  // Calls the tool's own base only; the alternative calls held by single arguments are not tried
  // here.
  auto ctx = context();
  for (const SweptTool& t : swept()) {
    tolvane::test::TempDir work;
    copy_into(template_->path(), work.path());
    CallToolResult r = serve_tool_call(ctx, CallToolParams{t.tool, json::parse(substituted(t.base, work.path()))});
    const std::string answer = r.first_text() ? *r.first_text() : std::string();
    // Only an error needs an explanation. It has to be one of the known reasons, so a typing
    // mistake in a base call, which would make the sweep's refusals meaningless, fails here with
    // the tool's answer.
    if (r.is_error) {
      // The automated placement tools block every plan on a board they
      // cannot prove; their numbers are still checked before they plan.
      const bool needs_kicad = answer.find("KiCAD must be running") != std::string::npos ||
                               answer.find("Cannot connect to KiCad") != std::string::npos;
      // Looks for the code in quotes, as it stands in a JSON answer, so that ordinary prose with
      // the same words does not match.
      const bool blocked_by_design = answer.find("\"plan_blocked\"") != std::string::npos;
      EXPECT_TRUE(needs_kicad || blocked_by_design) << t.tool << ": " << answer;
    }
  }
}

}  // namespace number_sweep
}  // namespace tolvane::core::test
