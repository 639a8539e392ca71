/*
 * Fills in descriptions for arguments that many tools share, so that each tool's schema need not
 * repeat them. A table holds the texts by argument name, with separate wordings for schematic and
 * board tools where needed. The tool's top-level properties decide which wording applies, and a
 * recursive walk then adds the text wherever a known name has no description. The schema of the
 * board source argument is also built here, with its own description.
 */
#include "tolvane_core/tool/argument_glossary.hpp"

#include <string_view>

namespace tolvane::core {
namespace {

// The kind of file a tool works on; it selects the wording, as the same name can mean a place on a
// sheet or on a board.
enum class Frame { none, sheet, board };

// One argument name with up to three wordings. A null in sheet or board falls back to any; where
// that is null too, the argument stays undescribed in that frame.
struct Entry {
  std::string_view name;
  const char* any;    // in every frame; nullptr: only in the frames below
  const char* sheet;  // in a tool that takes a schematic (overrides `any`)
  const char* board;  // in a tool that takes a board (overrides `any`)
};

// Coordinates are those of the file: KiCad's page origin at the top left,
// X to the right, Y down, as the editors' status bars show them.
constexpr Entry kGlossary[] = {
    {"schematic", "Path of the .kicad_sch file to work on", nullptr, nullptr},
    {"board", "Path of the .kicad_pcb file to work on", nullptr, nullptr},
    {"reference", "Reference designator of the component, e.g. 'R1' or 'U3'", nullptr, nullptr},
    {"references", "Reference designators of the components, e.g. ['R1', 'C2']", nullptr, nullptr},
    {"uuid", "UUID of the item, as the listing tools report it", nullptr, nullptr},
    {"uuids", "UUIDs of the items, as the listing tools report them", nullptr, nullptr},
    {"dry_run", "When true, report what would change and write nothing", nullptr, nullptr},
    {"net", "Net name, e.g. 'GND' or 'SDA'", "Net name as labels and power symbols name it, e.g. 'GND' or 'SDA'",
     nullptr},
    {"net_name", "Net name, e.g. 'GND' or 'SDA'", nullptr,
     "Net name as the board names it, e.g. 'GND' or '/SDA' (a hierarchical net keeps its sheet path)"},
    {"sheet_name", "Name of the sheet, as its Sheetname field gives it", nullptr, nullptr},
    {"output", "Path of the file to write", nullptr, nullptr},
    {"output_dir", "Folder to write the files into", nullptr, nullptr},
    {"limit", "Most entries to return", nullptr, nullptr},
    {"value", nullptr, "Value field of the symbol, e.g. '10k' or '100nF'", "Value of the footprint, e.g. '10k'"},
    {"footprint", nullptr, "Footprint field, as library:name, e.g. 'Resistor_SMD:R_0603_1608Metric'",
     "Footprint as library:name, e.g. 'Resistor_SMD:R_0603_1608Metric'"},
    {"layer", nullptr, nullptr, "Board layer as KiCad names it, e.g. 'F.Cu', 'B.Cu', 'In1.Cu', 'F.SilkS'"},
    {"text", "The text itself", nullptr, nullptr},
    {"x", nullptr, "X in mm on the sheet (page origin at the top left)",
     "X in mm on the board (KiCad's page origin at the top left)"},
    {"y", nullptr, "Y in mm on the sheet; Y points down the sheet", "Y in mm on the board; Y points down"},
    {"x1", nullptr, "X of the first point in mm on the sheet", "X of the first point in mm on the board"},
    {"y1", nullptr, "Y of the first point in mm on the sheet (Y down)", "Y of the first point in mm on the board (Y down)"},
    {"x2", nullptr, "X of the second point in mm on the sheet", "X of the second point in mm on the board"},
    {"y2", nullptr, "Y of the second point in mm on the sheet (Y down)", "Y of the second point in mm on the board (Y down)"},
    {"dx", nullptr, "Offset along X in mm; positive moves right", "Offset along X in mm; positive moves right"},
    {"dy", nullptr, "Offset along Y in mm; positive moves down the sheet", "Offset along Y in mm; positive moves down"},
    {"rotation", nullptr, "Angle in degrees: 0, 90, 180 or 270, the angles KiCad stores; another multiple of 90 is normalised "
     "(-90 is 270, 360 is 0), any other angle refused",
     "Angle in degrees; positive turns counter-clockwise as KiCad shows the board"},
    {"width", nullptr, nullptr, "Track width in mm"},
};

// Names are matched exactly and the first entry with the name decides, so a second entry with the
// same name would never be reached. The result is null for an unknown name and also for a known
// one without text in this frame: "layer" has text for a board but none for a sheet.
const char* glossary_text(std::string_view name, Frame frame) {
  for (const Entry& e : kGlossary) {
    if (e.name != name) continue;
    if (frame == Frame::sheet && e.sheet) return e.sheet;
    if (frame == Frame::board && e.board) return e.board;
    return e.any;
  }
  return nullptr;
}

// Changes the schema in place. The frame found at the top is handed down unchanged, so a
// coordinate nested in a list of points gets the same wording as one at the top level.
void describe_members(json& schema, Frame frame) {
  if (!schema.is_object()) return;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (auto& [name, member] : props->items()) {
      // A property's schema need not be an object, since JSON Schema also allows plain true or
      // false; such a member has no place for a description.
      if (!member.is_object()) continue;
      // A description the tool wrote itself takes precedence over the table.
      if (!member.contains("description"))
        if (const char* text = glossary_text(name, frame)) member["description"] = text;
      // Runs whether or not this member was described, because its nested members may still lack a
      // text.
      describe_members(member, frame);
    }
  }
  // Reaches the members of list entries. If items is itself an array of schemas, the call returns
  // at its object test and nothing is added.
  if (auto items = schema.find("items"); items != schema.end()) describe_members(*items, frame);
}

}  // namespace

void describe_common_arguments(json& input_schema) {
  Frame frame = Frame::none;
  if (auto props = input_schema.find("properties"); props != input_schema.end() && props->is_object()) {
    // Only top-level properties are consulted. A tool that takes both files gets the sheet
    // wording, as "schematic" is tested first; one with neither gets only the texts that hold in
    // every frame.
    if (props->contains("schematic")) frame = Frame::sheet;
    else if (props->contains("board")) frame = Frame::board;
  }
  describe_members(input_schema, frame);
}

// Returns a new object on each call, so a caller may change its copy. As it brings its own
// description, describe_common_arguments leaves that text alone.
json board_source_schema() {
  return json{{"type", "string"},
              {"enum", {"auto", "live", "saved"}},
              {"default", "auto"},
              {"description",
               "'auto' (default) uses the board open in KiCad, falling back to the saved file only when it can say "
               "why; 'live' fails unless it's open in a reachable KiCad; 'saved' reads the last saved file, without "
               "unsaved changes."}};
}

}  // namespace tolvane::core
