// Sheet pins: added, edited and deleted one at a time, or imported from the
// hierarchical labels of the sheet's child file. A pin placed with a stated
// side must stand on that edge of the box, since KiCad moves a pin whose
// position and side disagree and clamps one past a corner; an import that
// would run past the end of its edge is refused entire, so nothing piles up
// on a corner. Every write goes through the one-sheet write path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

// Read and add requests pass coordinates through here before the range and edge checks, so those
// checks judge the rounded value and not the raw argument.
double schematic_mm(double value) { return text::round4(value); }

// Reads the file once and keeps the text, the model and the tree together, because
// commit_sheet_edit is later given all three. The model comes from the tree when
// model_reads_like_tree accepts it, and otherwise from a separate parse of the same text.
Result<LoadedParent> load_parent(const fs::path& schematic) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(schematic));
  std::optional<sexp::SexpTree> tree;
  // A failed tree parse is not an error here. The tree stays empty and the parse of the text below
  // decides whether the load succeeds.
  if (auto parsed = sexp::sexp_parse(text)) tree.emplace(std::move(*parsed));
  auto model = tree && schematic::model_reads_like_tree(tree->root())
                   ? schematic::schematic_from_tree(schematic, *tree)
                   : schematic::parse_schematic_document(schematic, text);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  return LoadedParent{std::move(text), std::move(*model), std::move(tree)};
}

// The search returns a const pointer into model.sheets, and its offset from data() gives the index
// of the same element for writing. The result is null when no sheet has the name, and it is valid
// only while model.sheets is neither resized nor moved.
schematic::Sheet* find_named_sheet(schematic::Schematic& model, std::string_view name) {
  const schematic::Sheet* found = schematic::find_sheet_by_name(model.sheets, name);
  if (!found) return nullptr;
  return &model.sheets[static_cast<std::size_t>(found - model.sheets.data())];
}

Error sheet_not_found(std::string_view sheet_name) {
  return refuse_text("Sheet '" + std::string(sheet_name) + "' not found");
}

// Matches exactly, so 'Input' is refused. pin_shape_of_label also uses the result as a plain yes
// or no and drops the message.
Status check_pin_type(std::string_view type) {
  if (type == "input" || type == "output" || type == "bidirectional" || type == "tri_state" || type == "passive") {
    return ok();
  }
  return std::unexpected(refuse_text("Invalid pin_type '" + std::string(type) +
                                     "' \u2014 must be one of: input, output, bidirectional, tri_state, passive"));
}

// The angle 0.0 is a placeholder that would name the right side. Both add_sheet_pin and
// import_sheet_pins set the real angle before the pin joins the sheet. Each call draws a new uuid.
schematic::SheetPin new_sheet_pin_item(std::string name, std::string shape, double x, double y) {
  schematic::SheetPin pin;
  pin.name = std::move(name);
  pin.shape = std::move(shape);
  pin.at = schematic::SchematicPosition{x, y, 0.0};
  pin.uuid = sexp::new_uuid_string();
  return pin;
}

// Returns one stored pin for each requested name, in the order of pin_names, or fails at the first
// one missing. Callers rely on this: a non-empty list of names gives a non-empty result.
Result<std::vector<schematic::SheetPin>> read_back_sheet_pins(const fs::path& schematic, std::string_view sheet_name,
                                                              const std::vector<std::string>& pin_names,
                                                              const ProvenSheetText* proven) {
  auto text = sexp::read_document(schematic);
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  std::optional<schematic::Schematic> reread;
  // The model in proven stands in for a new parse only if the file on disk still equals its text
  // exactly. With a null proven, or any difference, the file is parsed again.
  const schematic::Schematic* stored = proven && *text == proven->text ? &proven->model : nullptr;
  if (!stored) {
    auto parsed = schematic::parse_schematic_document(schematic, std::move(*text));
    if (!parsed) return std::unexpected(schematic::to_error(std::move(parsed).error()));
    // The parsed model is moved into reread, which is declared outside this block, so that stored
    // still points at a live object in the lookups below.
    stored = &reread.emplace(std::move(*parsed));
  }
  const schematic::Sheet* sheet = schematic::find_sheet_by_name(stored->sheets, sheet_name);
  if (!sheet) return fail("sheet '" + std::string(sheet_name) + "' is not in the schematic that was just written");
  std::vector<schematic::SheetPin> out;
  for (const std::string& pin_name : pin_names) {
    const schematic::SheetPin* pin = schematic::find_sheet_pin(*sheet, pin_name);
    if (!pin) {
      return fail("pin '" + pin_name + "' is not on sheet '" + std::string(sheet_name) +
                  "' in the schematic that was just written");
    }
    out.push_back(*pin);
  }
  return out;
}

Result<schematic::SheetPin> read_back_sheet_pin(const fs::path& schematic, std::string_view sheet_name,
                                                std::string_view pin_name, const ProvenSheetText* proven) {
  TOLVANE_ASSIGN_OR_RETURN(auto pins, read_back_sheet_pins(schematic, sheet_name, {std::string(pin_name)}, proven));
  // One name went in, so success means exactly one pin came out and front() exists.
  return std::move(pins.front());
}

namespace {

// Gives null for a missing angle and for one that names no side, such as 45.
json side_json(std::optional<double> angle) {
  auto side = side_of_angle(angle);
  return side ? json(*side) : json(nullptr);
}

// A coordinate beyond KiCad's range (one so large that it does not survive
// the rounding would be written as 0) is refused instead.
Status check_rounded_coordinate(std::string_view field, double rounded) {
  if (auto problem = coordinate_problem(rounded))
    return std::unexpected(refuse_argument(std::string(field), std::move(*problem)));
  return ok();
}

// The side argument: none when absent or not a string; else its angle or
// the refusal.
Result<std::optional<StatedSide>> stated_side(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(auto given, optional_text_arg(args, "side"));
  if (!given) return std::nullopt;
  // The angle must be looked up before the name is moved into the result on the next line. A side
  // that is a string but none of the four names ends the whole request here.
  TOLVANE_ASSIGN_OR_RETURN(const double angle, side_angle(*given));
  return StatedSide{std::move(*given), angle};
}

Error pin_taken(std::string_view sheet_name, std::string_view pin_name) {
  return refuse_text("Sheet '" + std::string(sheet_name) + "' already has a pin named '" + std::string(pin_name) + "'");
}

Error pin_not_found(std::string_view sheet_name, std::string_view pin_name) {
  return refuse_text("Pin '" + std::string(pin_name) + "' not found on sheet '" + std::string(sheet_name) + "'");
}

}  // namespace

// Checks the arguments in turn and returns the first refusal, before the schematic is opened. The
// side is only resolved to its angle here; whether the point lies on that edge needs the sheet's
// box, so add_sheet_pin checks it.
Result<NewSheetPinRequest> read_new_sheet_pin(const json& args) {
  NewSheetPinRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_name, text_arg(args, "pin_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_type, text_arg(args, "pin_type", Missing::AsInvalidArgument));
  TOLVANE_TRY(check_pin_type(request.pin_type));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  request.x = schematic_mm(x);
  request.y = schematic_mm(y);
  TOLVANE_TRY(check_rounded_coordinate("x", request.x));
  TOLVANE_TRY(check_rounded_coordinate("y", request.y));
  TOLVANE_ASSIGN_OR_RETURN(request.side, stated_side(args));
  return request;
}

// Changes only the loaded model until commit_sheet_edit, so each refusal before that call leaves
// without having asked for a write. The reply is then built from the pin as read back from the
// file.
Result<CallToolResult> add_sheet_pin(const NewSheetPinRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& sheet_name = request.sheet_name;
  const std::string& pin_name = request.pin_name;
  const double x = request.x;
  const double y = request.y;
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(sheet_name));
  if (schematic::find_sheet_pin(*sheet, pin_name)) return std::unexpected(pin_taken(sheet_name, pin_name));
  // With a stated side, a point off that edge is refused before the pin is built. Without one
  // there is no refusal, and the angle is worked out below.
  if (request.side) TOLVANE_TRY(check_sheet_pin_placement(sheet_box(*sheet), sheet_name, request.side->name, x, y));
  schematic::SheetPin pin = new_sheet_pin_item(pin_name, request.pin_type, x, y);
  // Without a side, a pin on an edge takes that edge: KiCad would move a pin
  // whose side is another onto that side's edge.
  double angle = 0.0;
  // For a box at (100, 50) that is 40 wide and 20 high, the point (120, 50) is on the top edge and
  // gets 90. The corner (100, 50) lies on two edges and gets 180, because side_at_point tries left
  // first. A point on no edge keeps 0.0. side_at_point returns only names that side_angle knows,
  // so the dereference holds.
  if (request.side) angle = request.side->angle;
  else if (auto on_edge = side_at_point(sheet_box(*sheet), x, y)) angle = *side_angle(*on_edge);
  pin.at.angle = angle;
  schematic::add_sheet_pin_item(*sheet, std::move(pin));
  const std::string uuid = sheet->uuid;
  ProvenSheetText written;
  SheetPinConnections connections;
  TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "add_sheet_pin", loaded.tree_as_read(),
                                &written, &connections));

  // Must follow the commit, which is handed written to fill. The position and side in the reply
  // come from this stored pin and not from the request.
  TOLVANE_ASSIGN_OR_RETURN(auto stored, read_back_sheet_pin(schematic, sheet_name, pin_name, &written));
  return json_text_result(std::move(connections).added_to(
      json{{"added_pin", pin_name},
           {"sheet", sheet_name},
           {"pin_type", request.pin_type},
           {"x", finite_number(stored.at.x)},
           {"y", finite_number(stored.at.y)},
           {"side", side_json(stored.at.angle)}}));
}

// Only the schematic, sheet and pin names are required. Coordinates are kept as given, since
// edit_sheet_pin rounds and checks them once it knows that both are there.
Result<EditSheetPinRequest> read_edit_sheet_pin(const json& args) {
  EditSheetPinRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_name, text_arg(args, "pin_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_type, optional_text_arg(args, "pin_type"));
  if (request.pin_type) TOLVANE_TRY(check_pin_type(*request.pin_type));
  TOLVANE_ASSIGN_OR_RETURN(request.side, stated_side(args));
  TOLVANE_ASSIGN_OR_RETURN(request.new_name, optional_text_arg(args, "new_name"));
  request.x = optional_number_arg(args, "x");
  request.y = optional_number_arg(args, "y");
  return request;
}

// Applies the fields to the loaded pin in a fixed order, with the position before the side, then
// writes once. A refusal halfway leaves earlier fields changed in memory only. requested lists
// what the call asked for, and changed decides whether anything is written.
Result<CallToolResult> edit_sheet_pin(const EditSheetPinRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& sheet_name = request.sheet_name;
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(sheet_name));
  const schematic::SheetPin* found = schematic::find_sheet_pin(*sheet, request.pin_name);
  if (!found) return std::unexpected(pin_not_found(sheet_name, request.pin_name));
  // The reference points into sheet->pins, so no pin may be added or removed while it is in use.
  schematic::SheetPin& pin = sheet->pins[static_cast<std::size_t>(found - sheet->pins.data())];

  json requested = json::array();
  json changed = json::array();
  if (const auto& new_name = request.new_name) {
    // A rename onto another pin's name would leave two pins that one label
    // cannot tell apart; it is refused as add_sheet_pin refuses a taken name.
    for (const schematic::SheetPin& other : sheet->pins) {
      // Pins are compared by address, so giving a pin the name it already has is not taken for a
      // clash with itself.
      if (&other != &pin && other.name == *new_name) return std::unexpected(pin_taken(sheet_name, *new_name));
    }
    requested.push_back("name");
    pin.name = *new_name;
    changed.push_back("name");
  }
  if (request.pin_type) {
    requested.push_back("pin_type");
    pin.shape = *request.pin_type;
    changed.push_back("pin_type");
  }
  // A position needs both coordinates. One alone is not counted as requested, so a call with
  // nothing else ends in the refusal for no fields.
  if (request.x && request.y) {
    const double x = schematic_mm(*request.x);
    const double y = schematic_mm(*request.y);
    TOLVANE_TRY(check_rounded_coordinate("x", x));
    TOLVANE_TRY(check_rounded_coordinate("y", y));
    requested.push_back("position");
    pin.at.x = x;
    pin.at.y = y;
    changed.push_back("position");
  }
  if (const auto& side = request.side) {
    requested.push_back("side");
    // Runs after the position was applied, so one call can move a pin to another edge and name
    // that edge. It also runs when the angle is already right, so restating the side still tests
    // the position.
    TOLVANE_TRY(check_sheet_pin_placement(sheet_box(*sheet), sheet_name, side->name, pin.at.x, pin.at.y));
    // Restating the side a pin already has counts as requested but not as changed, so such a call
    // on its own writes nothing and still succeeds.
    if (!pin.at.angle || *pin.at.angle != side->angle) {
      pin.at.angle = side->angle;
      changed.push_back("side");
    }
  }
  // Tests requested and not changed, which keeps a call without effect apart from a call without
  // fields.
  if (requested.empty()) {
    return std::unexpected(
        refuse_text("No fields to change \u2014 provide at least one of: new_name, pin_type, side, x+y"));
  }
  // The read-back must look for the name now in force: after renaming CLK to CLK_IN, the file
  // holds only CLK_IN. The reply still gives the old name as edited_pin.
  const std::string current_name = pin.name;
  // Stays empty when nothing is written. The read-back then gets a null pointer and parses the
  // file itself.
  std::optional<ProvenSheetText> written;
  SheetPinConnections connections;
  if (!changed.empty()) {
    const std::string uuid = sheet->uuid;
    TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "edit_sheet_pin",
                                  loaded.tree_as_read(), &written.emplace(), &connections));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto stored, read_back_sheet_pin(schematic, sheet_name, current_name, written ? &*written : nullptr));
  const bool any = !changed.empty();
  return json_text_result(std::move(connections).added_to(
      json{{"edited_pin", request.pin_name},
           {"sheet", sheet_name},
           {"requested_fields", std::move(requested)},
           {"changed_fields", std::move(changed)},
           {"changed", any},
           {"pin", json{{"name", stored.name},
                        {"pin_type", stored.shape},
                        {"x", finite_number(stored.at.x)},
                        {"y", finite_number(stored.at.y)},
                        {"side", side_json(stored.at.angle)}}}}));
}

Result<SheetPinRequest> read_sheet_pin(const json& args) {
  SheetPinRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_name, text_arg(args, "pin_name", Missing::AsInvalidArgument));
  return request;
}

Result<CallToolResult> delete_sheet_pin(const SheetPinRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, request.sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(request.sheet_name));
  // Finding and removing are one step: a false result means that no pin had the name.
  if (!schematic::remove_sheet_pin(*sheet, request.pin_name))
    return std::unexpected(pin_not_found(request.sheet_name, request.pin_name));
  const std::string uuid = sheet->uuid;
  SheetPinConnections connections;
  // Passes null for the written text because no pin is left to read back.
  TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "delete_sheet_pin", loaded.tree_as_read(),
                                nullptr, &connections));
  return json_text_result(std::move(connections).added_to(
      json{{"deleted_pin", request.pin_name},
           {"sheet", request.sheet_name}}));
}

// ---- import ----

namespace {

// Distance between import slots, in mm. Slot k stands at free_min + k * 2.54. Slot 0 is the corner
// where the edge starts, and an import never uses it.
constexpr double kPinPitch = 2.54;

// Converting a double outside the range of the integer type is undefined in C++, so the ends are
// handled first. Negative values and NaN give 0, because the negated test catches both, and values
// from 2^64 up give the maximum.
std::uint64_t to_slot_count(double value) {
  if (!(value >= 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Number of the last slot on the edge. A 20 mm edge gives 20 / 2.54 = 7.87, so 7. A 25.4 mm edge
// gives 10, which is its far corner; the 1e-9 keeps a quotient just under 10 from dropping to 9.
std::uint64_t edge_capacity(const SheetEdge& edge) {
  return to_slot_count(std::floor((edge.free_max - edge.free_min) / kPinPitch + 1e-9));
}

// Rounds up, so a pin between two slots takes the later one: 3 mm from the start is 1.18 pitches,
// hence slot 2, and a pin placed after it goes to slot 3, at least one pitch away. The 1e-9 keeps
// a pin standing on a slot from being pushed to the next. Positions before the start give 0.
std::uint64_t slot_index(const SheetEdge& edge, double p) {
  return to_slot_count(std::ceil((p - edge.free_min) / kPinPitch - 1e-9));
}

// A label with no shape, or with one that a sheet pin cannot have, becomes passive so that it does
// not stop the import.
std::string pin_shape_of_label(const std::optional<std::string>& shape) {
  if (shape && check_pin_type(*shape)) return *shape;
  return "passive";
}

// top is the furthest occupied slot within capacity, and gaps is the number of empty slots before
// it. The advice about an outlying pin appears only when there are gaps.
std::string import_overflow_refusal(std::string_view side, std::string_view sheet_name, std::uint64_t capacity,
                                    std::string_view label, std::uint64_t top, std::uint64_t gaps) {
  std::string filled = top != 0 ? "is already filled through slot " + std::to_string(top) : "is empty";
  std::string gap_note;
  if (gaps != 0) {
    gap_note = " " + std::to_string(gaps) +
               " slot(s) before it are empty, but an import continues after the furthest pin rather than filling "
               "gaps, so moving or deleting the outlying pin is the smaller fix here.";
  }
  return "The '" + std::string(side) + "' edge of sheet '" + std::string(sheet_name) + "' holds " +
         std::to_string(capacity) + " sheet pins at 2.54 mm apart and " + filled + ", so '" + std::string(label) +
         "' and everything after it would be placed past a corner. KiCad clamps such a pin back onto the box, "
         "piling the overflow on the corner instead of leaving it where it was written, so the import is refused "
         "entire and nothing was written." +
         gap_note + " Enlarge the sheet with edit_sheet, or import onto more than one side.";
}

// A pin whose place is settled but which is not yet on the sheet. It has no angle, since one
// import uses a single side for all its pins.
struct PlannedPin {
  std::string name;
  std::string shape;
  double x = 0;
  double y = 0;
};

}  // namespace

Result<ImportSheetPinsRequest> read_import_sheet_pins(const json& args) {
  ImportSheetPinsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(auto side, optional_text_arg(args, "side"));
  // An import always has a side, right by default, because the pins' positions are worked out from
  // the edge.
  request.side.name = side.value_or("right");
  TOLVANE_ASSIGN_OR_RETURN(request.side.angle, side_angle(request.side.name));
  return request;
}

// Works in three stages: mark the slots that existing pins use, plan a place for each new label,
// then add the planned pins and write once. The sheet is not changed until the whole plan fits, so
// an overflow at the last label leaves nothing half done.
Result<CallToolResult> import_sheet_pins(const ImportSheetPinsRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& sheet_name = request.sheet_name;
  const std::string& side = request.side.name;
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(sheet_name));
  const fs::path child = sheet_base_folder(schematic) / platform::utf8_path(schematic::sheet_file(*sheet));
  if (!path_is_present(child)) {
    return std::unexpected(refuse_text("Child file '" + platform::display_path(child) +
                                       "' not found on disk \u2014 cannot read its hierarchical labels"));
  }
  auto child_model = schematic::read_schematic_document(child);
  if (!child_model) return std::unexpected(schematic::to_error(std::move(child_model).error()));

  const SheetBox box = sheet_box(*sheet);
  // The dereference relies on read_import_sheet_pins, where side_angle accepted the name; it knows
  // the same four names as sheet_edge. A request built in another way must keep to them.
  const SheetEdge edge = *sheet_edge(box, side);
  const std::uint64_t capacity = edge_capacity(edge);
  const bool vertical = edge.fixed_axis == "x";
  std::set<std::uint64_t> occupied;
  std::uint64_t furthest = 0;
  for (const schematic::SheetPin& pin : sheet->pins) {
    const double p = vertical ? pin.at.y : pin.at.x;
    auto pin_side = side_of_angle(pin.at.angle);
    // Only pins known to be on another side are passed over. A pin whose angle names no side may
    // stand on this edge, so it still blocks a slot.
    if (pin_side && *pin_side != side) continue;
    const std::uint64_t k = slot_index(edge, p);
    occupied.insert(k);
    // Only a pin that names this side and lies within the edge moves the starting point. One
    // stored past the end would otherwise make the rest of the edge look used.
    if (pin_side && k <= capacity && k > furthest) furthest = k;
    // Also blocks the slot where KiCad would clamp the pin. On a 25.4 mm edge, a pin 30 mm from
    // the start blocks slot 12 as stored and slot 10 at the corner.
    occupied.insert(slot_index(edge, std::clamp(p, edge.free_min, edge.free_max)));
  }
  std::uint64_t top = furthest;
  std::uint64_t filled = 0;
  for (std::uint64_t k : occupied) {
    // Unlike furthest, top also counts pins without a known side and clamped places. It serves
    // only the wording of the refusal.
    if (k <= capacity && k > top) top = k;
  }
  for (std::uint64_t k : occupied) {
    // Slot 0 is left out because an import never fills it. With slots 0, 2 and 5 occupied, top is
    // 5 and filled is 2, which leaves 3 gaps: 1, 3 and 4.
    if (k >= 1 && k <= top) ++filled;
  }
  const std::uint64_t gaps = top > filled ? top - filled : 0;

  std::vector<PlannedPin> plan;
  json imported = json::array();
  json skipped = json::array();
  std::set<std::string> seen;
  // Starts from furthest and not from top, so a pin without a known side is stepped over. With a
  // pin of this side at slot 2 and one without a side at slot 4, new pins go to 3, 5 and 6.
  std::uint64_t counter = furthest;
  for (const schematic::SchematicLabel& label : child_model->hierarchical_labels) {
    // One pin serves all labels with the same text, so a repeat within the child file is skipped
    // like a name already on the sheet. Each repeat adds its own entry to skipped.
    if (schematic::find_sheet_pin(*sheet, label.text) || seen.contains(label.text)) {
      skipped.push_back(label.text);
      continue;
    }
    ++counter;
    while (occupied.contains(counter)) ++counter;
    // Computed from the slot number and not by adding the pitch each time, so rounding errors do
    // not build up along the edge.
    const double along = edge.free_min + static_cast<double>(counter) * kPinPitch;
    const double x = vertical ? edge.fixed : along;
    const double y = vertical ? along : edge.fixed;
    // The fixed coordinate is the edge's own, so what can fail is the distance along it. On a 20
    // mm edge from 50 to 70, slot 7 is at 67.78 and fits, while slot 8 would be at 70.32 and
    // refuses the import.
    if (!check_sheet_pin_placement(box, sheet_name, side, x, y))
      return std::unexpected(refuse_text(import_overflow_refusal(side, sheet_name, capacity, label.text, top, gaps)));
    plan.push_back(PlannedPin{label.text, pin_shape_of_label(label.shape), x, y});
    seen.insert(label.text);
  }
  // Reached when the child has no hierarchical labels or all were skipped. Nothing is written, and
  // the side is null because no pin was placed.
  if (plan.empty()) {
    return json_text_result(SheetPinConnections{}.added_to(
        json{{"sheet", sheet_name},
             {"side", nullptr},
             {"imported_pins", std::move(imported)},
             {"pins", json::array()},
             {"skipped_existing", std::move(skipped)}}));
  }
  for (PlannedPin& planned : plan) {
    // The name is copied here before the next statement moves it out of the plan. The list also
    // tells the read-back which pins to fetch, and in what order.
    imported.push_back(planned.name);
    schematic::SheetPin pin =
        new_sheet_pin_item(std::move(planned.name), std::move(planned.shape), planned.x, planned.y);
    pin.at.angle = request.side.angle;
    schematic::add_sheet_pin_item(*sheet, std::move(pin));
  }
  const std::string uuid = sheet->uuid;
  ProvenSheetText written;
  SheetPinConnections connections;
  TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "import_sheet_pins",
                                loaded.tree_as_read(), &written, &connections));
  // Where each pin stands, as the file now holds it.
  TOLVANE_ASSIGN_OR_RETURN(auto stored, read_back_sheet_pins(schematic, sheet_name, imported.get<std::vector<std::string>>(), &written));
  json placed = json::array();
  for (const schematic::SheetPin& pin : stored)
    placed.push_back(json{{"name", pin.name},
                          {"pin_type", pin.shape},
                          {"x", finite_number(pin.at.x)},
                          {"y", finite_number(pin.at.y)}});
  // stored has one entry for each planned pin and the plan was not empty, so front() exists. All
  // the new pins were given the same angle, so the first one speaks for the side.
  return json_text_result(std::move(connections).added_to(
      json{{"sheet", sheet_name},
           {"side", side_json(stored.front().at.angle)},
           {"imported_pins", std::move(imported)},
           {"pins", std::move(placed)},
           {"skipped_existing", std::move(skipped)}}));
}

}  // namespace tolvane::core::sch_hierarchy
