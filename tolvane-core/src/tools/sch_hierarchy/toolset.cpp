// The sch_hierarchy toolset: schematic files and their paper, hierarchical
// sheets and their pins, page numbering, and the sheet tree with its checks.
// Every tool works on saved files; none talks to a running KiCad, and the
// writers refuse while KiCad's editor lock exists. The bodies are in
// tools/sch_hierarchy/.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "hierarchy_tools.hpp"

namespace tolvane::core {
namespace {

// Wraps properties and required names in the object schema that a tool's arguments are declared
// with. The braced pairs at the call sites become a JSON object because nlohmann::json reads a
// list made wholly of name and value pairs as one.
json input(json properties, std::vector<std::string> required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// A null description leaves the key out, so text() yields just {"type": "string"}. The tools below
// use that form for arguments whose name says enough.
json typed(const char* type, const char* description) {
  json out{{"type", type}};
  if (description) out["description"] = description;
  return out;
}
json text(const char* description = nullptr) { return typed("string", description); }
json number(const char* description = nullptr) { return typed("number", description); }
json flag(const char* description = nullptr) { return typed("boolean", description); }

// Sheet boxes have a size; a zero or negative one is no box.
json positive(const char* description = nullptr) {
  // exclusiveMinimum shuts out 0 itself, where a plain minimum would admit it. The schema cannot
  // see rounding, so positive_mm_argument checks again: 0.00004 satisfies this bound and is still
  // refused there.
  json out = number(description);
  out["exclusiveMinimum"] = 0;
  return out;
}

// A string schema limited to the listed values, which are published in the order given.
json one_of(std::vector<std::string> values, const char* description = nullptr) {
  json out = text(description);
  out["enum"] = std::move(values);
  return out;
}

// KiCad's named sheets; its "User" size needs dimensions and is not offered.
json paper_size() {
  // No default is set here because the two users differ: create_schematic adds one to its copy,
  // while set_schematic_page requires the argument.
  return one_of({"A0", "A1", "A2", "A3", "A4", "A5", "A", "B", "C", "D", "E", "USLetter", "USLegal", "USLedger"},
                "Paper size");
}
json portrait() {
  // The default is part of the schema, so a client can see that leaving the flag out means
  // landscape.
  json out = flag("Portrait instead of the default landscape");
  out["default"] = false;
  return out;
}
// The description is a required parameter, since the side means different things to different
// tools: a stacking edge for an import, an orientation for a single pin.
json sheet_side(const char* description) { return one_of({"right", "left", "top", "bottom"}, description); }
// Shared by add_sheet_pin, which requires it, and edit_sheet_pin, where it is one of the optional
// changes.
json pin_type() {
  return one_of({"input", "output", "bidirectional", "tri_state", "passive"},
                "Electrical type of the pin, as KiCad's sheet pin dialog offers them; it should match the child "
                "sheet's hierarchical label");
}
// The two box texts are shared by edit_sheet and move_sheet, so both describe the same corner and
// the same downward Y axis.
constexpr const char* kBoxX = "X of the sheet box's top-left corner in mm on the parent sheet";
constexpr const char* kBoxY = "Y of the sheet box's top-left corner in mm on the parent sheet (Y down)";

// The default described here is the one default_project_name computes; change the two together.
constexpr const char* kProjectForInstances =
    "Project name key for instance entries. Default: the schematic file's stem";
// Used by add_sheet_pin, where a missing side is taken from the position. It differs from kPinSide
// in just that rule, so the two texts must not be merged.
constexpr const char* kNewPinSide =
    "Edge of the sheet box, which sets the pin's orientation (right 0\u00b0, top 90\u00b0, left 180\u00b0, bottom "
    "270\u00b0). When given, the position must be on that edge or the call is refused. Default: the edge the "
    "position lies on, else 'right'.";
// Used by edit_sheet_pin, whose side is not worked out from x and y; a caller who moves a pin to
// another edge has to name that edge.
constexpr const char* kPinSide =
    "Edge of the sheet box, which sets the pin's orientation (right 0\u00b0, top 90\u00b0, left 180\u00b0, bottom "
    "270\u00b0). Not inferred from the position: when given, the position must be on that edge or the call is "
    "refused. Default: 'right'.";

}  // namespace

// Builds the whole toolset in a fixed order. Each entry joins a name, a description for the
// client, an input schema and a pair of functions: a reader that turns JSON arguments into a typed
// request, and a handler that takes the request. A new argument therefore has to be added both to
// the schema and to its reader.
std::vector<ToolDefinition> sch_hierarchy_tools() {
  using namespace sch_hierarchy;
  std::vector<ToolDefinition> tools;

  // A separate copy receives the A4 default, so the schema that paper_size() returns for
  // set_schematic_page stays without one.
  json create_size = paper_size();
  create_size["default"] = "A4";
  // Only path is required; size and portrait both carry their default in the schema.
  tools.push_back(make_tool(
      "create_schematic", "Create a blank .kicad_sch file, A4 unless size is given. Use set_schematic_page to change "
                          "it later.",
      input({{"path", text("Full path of the new file")}, {"size", std::move(create_size)}, {"portrait", portrait()}},
            {"path"}),
      bind_request(read_create_schematic, create_schematic)));
  // Size is required here although portrait is not: a call that gives only the size therefore asks
  // for landscape, by portrait's published default.
  tools.push_back(make_tool(
      "set_schematic_page",
      "Set the sheet's paper size and orientation. Content outside the frame still exports and still nets up, so a "
      "too-small page is a silent defect: check the layout extents against the size.",
      input({{"schematic", text()}, {"size", paper_size()}, {"portrait", portrait()}}, {"schematic", "size"}),
      bind_request(read_set_schematic_page, set_schematic_page)));
  // Just the parent and the child file are required. The other defaults stand in the description
  // texts rather than under a "default" key, so a change of default in the handler needs the text
  // changed by hand.
  tools.push_back(make_tool(
      "add_hierarchical_sheet",
      "Insert a hierarchical sheet into a parent schematic, linking it to a child .kicad_sch file. Creates the child "
      "blank if missing. An existing file is linked as-is, placing the *same* sub-circuit a second time (KiCad's "
      "multi-instance pattern) rather than duplicating it; symbols already in it get their instance paths patched.",
      input({{"schematic", text("Parent .kicad_sch file")},
             {"sheet_file", text("Child .kicad_sch filename, relative to the parent's directory")},
             {"sheet_name", text("Display name. Default: 'Sheet'")},
             {"x", number("Top-left X in mm. Default: 50")},
             {"y", number("Top-left Y in mm. Default: 50")},
             {"width", positive("Box width in mm. Default: 80")},
             {"height", positive("Box height in mm. Default: 50")},
             {"project_name", text("Project name key for the page-number instance entry. Default: the schematic "
                                   "file's stem")}},
            {"schematic", "sheet_file"}),
      bind_request(read_new_sheet, add_hierarchical_sheet)));
  // The schema requires only what identifies the sheet. That at least one change is present, and
  // that x goes with y and width with height, is not expressed here: read_edit_sheet refuses a
  // stray half beside another change, and edit_sheet refuses a call with nothing complete.
  tools.push_back(make_tool(
      "edit_sheet",
      "Rename, resize, reposition, or repoint (Sheetfile) an existing sheet. Provide at least one of: new_name, "
      "new_file, both x+y, or both width+height. new_file only repoints the reference: it does NOT rename the child "
      "file, which must already exist at that path. A resize carries the pins of the edges it moves, as KiCad keeps "
      "a pin on its edge. A change that would land a sheet pin on another net is refused as plan_blocked, writing "
      "nothing; the answer names the sheet pins taken off wires and put onto them (`pins_off_wires`, "
      "`pins_onto_wires`) and each pin whose net that changes (`nets_changed`).",
      input({{"schematic", text()},
             {"sheet_name", text("Current Sheetname")},
             {"new_name", text("New Sheetname")},
             {"new_file", text("New Sheetfile, relative to the parent's directory; the file must already exist")},
             {"x", number(kBoxX)},
             {"y", number(kBoxY)},
             {"width", positive("New box width in mm; give it with height")},
             {"height", positive("New box height in mm; give it with width")},
             {"project_name", text(kProjectForInstances)}},
            {"schematic", "sheet_name"}),
      bind_request(read_edit_sheet, edit_sheet)));
  // All four arguments are required, unlike the position in edit_sheet, so this tool needs no rule
  // for half a pair. It has no project_name, because its answer carries no sheet summary with a
  // page number.
  tools.push_back(make_tool(
      "move_sheet",
      "Reposition a sheet on the parent canvas without touching any other field. Its pins move with it; refused as "
      "plan_blocked, writing nothing, when a pin would land on another net, as move_schematic_component refuses a "
      "part's pin. The answer names the sheet pins taken off wires and put onto them (`pins_off_wires`, "
      "`pins_onto_wires`) and each pin whose net that changes (`nets_changed`).",
      input({{"schematic", text()}, {"sheet_name", text()}, {"x", number(kBoxX)}, {"y", number(kBoxY)}},
            {"schematic", "sheet_name", "x", "y"}),
      bind_request(read_move_sheet, move_sheet)));
  // Bound to read_sheet, the smallest reader, which takes only the parent and the sheet's name.
  tools.push_back(make_tool(
      "delete_sheet",
      "Remove a sheet reference from the parent schematic. Does NOT delete the child .kicad_sch file. Page numbers "
      "may now have a gap; renumber_sheet_pages closes it.",
      input({{"schematic", text()}, {"sheet_name", text()}}, {"schematic", "sheet_name"}),
      bind_request(read_sheet, delete_sheet)));
  // The new name and the new file are both required, so the copy's identity is always the caller's
  // choice and never a made-up default.
  tools.push_back(make_tool(
      "duplicate_sheet",
      "Copy a sheet and its child .kicad_sch file under a new name and file, offset so the boxes don't overlap. The "
      "copy is an independent sub-circuit; for live-linked reuse, use add_hierarchical_sheet pointed at the existing "
      "file.",
      input({{"schematic", text()},
             {"source_sheet_name", text("Sheetname of the sheet to copy")},
             {"new_sheet_name", text("Sheetname of the copy")},
             {"new_file", text("Filename for the copy, relative to the parent's directory. Must not already exist.")},
             {"project_name", text(kProjectForInstances)}},
            {"schematic", "source_sheet_name", "new_sheet_name", "new_file"}),
      bind_request(read_duplicate_sheet, duplicate_sheet)));
  // Shares read_sheet_tree with renumber_sheet_pages and validate_sheet_pins. The project name
  // matters here because the walk is given it along with the root.
  tools.push_back(make_tool(
      "get_sheet_hierarchy",
      "Return the sheet tree under a schematic as nested JSON: each sheet's details, pins and children. Does not fail "
      "on missing child files or reference cycles.",
      input({{"schematic", text("Root schematic")}, {"project_name", text(kProjectForInstances)}}, {"schematic"}),
      bind_request(read_sheet_tree, get_sheet_hierarchy)));
  // Takes the same two arguments as get_sheet_hierarchy, so a caller can list the tree and
  // renumber it with identical input.
  tools.push_back(make_tool(
      "renumber_sheet_pages",
      "Reassign sequential page numbers across the sheet tree from a root schematic, depth-first: the root stays page "
      "1, the rest get 2, 3, 4... Fixes gaps left by delete_sheet/duplicate_sheet.",
      input({{"schematic", text("Root schematic")}, {"project_name", text(kProjectForInstances)}}, {"schematic"}),
      bind_request(read_sheet_tree, renumber_sheet_pages)));
  // Has no pin name, type or position among its arguments; only the edge can be chosen, and the
  // schema leaves that optional.
  tools.push_back(make_tool(
      "import_sheet_pins",
      "Create pins on the parent sheet block matching the child sheet's hierarchical_labels, skipping names that "
      "already have a pin, like KiCad's 'Import Sheet Pins'. The normal way to create sheet pins. The answer names "
      "each new pin put onto a wire's end (`pins_onto_wires`, with `pins_off_wires`) and each pin whose net that "
      "changes (`nets_changed`).",
      input({{"schematic", text("Parent .kicad_sch file")},
             {"sheet_name", text()},
             {"side", sheet_side("Edge for new pins, stacked after those already on it. An import that would not fit "
                                 "is refused entire. Default: 'right'")}},
            {"schematic", "sheet_name"}),
      bind_request(read_import_sheet_pins, import_sheet_pins)));
  // Everything except side is required, since a single pin has no child label to be described by
  // when the label is not written yet.
  tools.push_back(make_tool(
      "add_sheet_pin",
      "Add a single pin to an existing sheet block. Prefer import_sheet_pins; use this when a hierarchical_label "
      "hasn't been written yet or a pin must exist ahead of the label. The answer names the pin if it is put onto a "
      "wire (`pins_onto_wires`, with `pins_off_wires`) and each pin whose net that changes (`nets_changed`).",
      input({{"schematic", text()},
             {"sheet_name", text()},
             {"pin_name", text("Name of the new pin, the name of the child sheet's hierarchical label it joins")},
             {"pin_type", pin_type()},
             {"x", number("X of the pin in mm on the parent sheet, on the box's edge")},
             {"y", number("Y of the pin in mm on the parent sheet, on the box's edge (Y down)")},
             {"side", sheet_side(kNewPinSide)}},
            {"schematic", "sheet_name", "pin_name", "pin_type", "x", "y"}),
      bind_request(read_new_sheet_pin, add_sheet_pin)));
  // Here pin_name finds the pin and new_name replaces it. The schema requires only the three
  // identifying arguments; the rule that some change must be given stands in the description.
  tools.push_back(make_tool(
      "edit_sheet_pin",
      "Rename a sheet pin, change its electrical type, move it, or move it to another edge of the sheet box. Provide "
      "at least one of: new_name, pin_type, side, or both x+y. The answer names the pin if it is taken off a wire or "
      "put onto one (`pins_off_wires`, `pins_onto_wires`) and each pin whose net the edit changes (`nets_changed`).",
      input({{"schematic", text()},
             {"sheet_name", text()},
             {"pin_name", text("Current pin name")},
             {"new_name", text("New pin name")},
             {"pin_type", pin_type()},
             {"x", number("New X of the pin in mm on the parent sheet, on the box's edge")},
             {"y", number("New Y of the pin in mm on the parent sheet, on the box's edge (Y down)")},
             {"side", sheet_side(kPinSide)}},
            {"schematic", "sheet_name", "pin_name"}),
      bind_request(read_edit_sheet_pin, edit_sheet_pin)));
  // A pin is addressed by its sheet and its name, as in edit_sheet_pin, and not by a UUID or a
  // position.
  tools.push_back(make_tool(
      "delete_sheet_pin",
      "Remove a single pin from a sheet. The answer names the pin if a wire reached it (`pins_off_wires`, with "
      "`pins_onto_wires`) and each pin whose net that changes (`nets_changed`).",
      input({{"schematic", text()}, {"sheet_name", text()}, {"pin_name", text("Name of the pin to remove")}},
            {"schematic", "sheet_name", "pin_name"}),
      bind_request(read_sheet_pin, delete_sheet_pin)));
  // The schema offers no project_name, yet the shared reader still fills in the request's project,
  // normally from the file's stem.
  tools.push_back(make_tool(
      "validate_sheet_pins",
      "Read-only. Walk the sheet tree from a root schematic and report hierarchical_labels with no matching parent "
      "sheet pin, sheet pins with no matching child label, and stored pin positions that disagree with their "
      "rotation-selected edge, including past a corner.",
      input({{"schematic", text("Root schematic")}}, {"schematic"}),
      bind_request(read_sheet_tree, validate_sheet_pins)));
  return tools;
}

}  // namespace tolvane::core
