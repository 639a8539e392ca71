// The sheet-pin check: every pin of every sheet reachable from a root must
// name, by its angle, an edge of its box and stand on it (KiCad moves a pin
// that does not, which can merge nets), and the pins of a sheet and the
// hierarchical labels of its child file must carry the same names. It reads
// and reports; it repairs nothing.
#include <deque>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPinError =
    "Stored sheet-pin position/rotation does not identify a valid point on its sheet edge; KiCad may relocate the "
    "pin and merge nets";
constexpr const char* kPinRecovery =
    "Choose the intended side and an on-edge position with edit_sheet_pin, then inspect the KiCad netlist before "
    "continuing; this validator does not repair pins";

// The models the check read, each with the path it was read at and its
// text: a file read for its labels and again for its own sheets, or placed
// by several sheets, is parsed once while it holds the same text.
struct LoadedFile {
  fs::path file;
  std::string text;
  schematic::Schematic model;
};
using LoadedFiles = std::deque<LoadedFile>;

Result<const schematic::Schematic*> load(const fs::path& file, LoadedFiles& loaded) {
  auto text = sexp::read_document(file);
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  for (const LoadedFile& held : loaded)
    if (held.file == file && held.text == *text) return &held.model;
  auto parsed = schematic::parse_schematic_document(file, *text);
  if (!parsed) return std::unexpected(schematic::to_error(std::move(parsed).error()));
  return &loaded.emplace_back(LoadedFile{file, std::move(*text), std::move(*parsed)}).model;
}

json pin_issue(const fs::path& holder, const schematic::Sheet& sheet, const schematic::SheetPin& pin,
               const char* kind, json expected_edge) {
  json stored{{"x", finite_number(pin.at.x)},
              {"y", finite_number(pin.at.y)},
              {"rotation", pin.at.angle ? finite_number(*pin.at.angle) : json(nullptr)}};
  return json{{"schematic", sexp::display_path(holder)},
              {"sheet", schematic::sheet_name(sheet)},
              {"file", schematic::sheet_file(sheet)},
              {"pin", pin.name},
              {"kind", kind},
              {"stored_position", std::move(stored)},
              {"expected_edge", std::move(expected_edge)},
              {"error", kPinError},
              {"recovery", kPinRecovery}};
}

void check_pins(const fs::path& holder, const schematic::Sheet& sheet, json& issues) {
  const SheetBox box = sheet_box(sheet);
  const std::string name = schematic::sheet_name(sheet);
  for (const schematic::SheetPin& pin : sheet.pins) {
    auto side = side_of_angle(pin.at.angle);
    if (!side) {
      issues.push_back(pin_issue(holder, sheet, pin, "invalid_pin_rotation", nullptr));
      continue;
    }
    if (!check_sheet_pin_placement(box, name, *side, pin.at.x, pin.at.y)) {
      json edge = sheet_edge_json(*sheet_edge(box, *side), *side);
      issues.push_back(pin_issue(holder, sheet, pin, "pin_position_mismatch", std::move(edge)));
    }
  }
}

json names_missing_from(const std::set<std::string>& names, const std::set<std::string>& other) {
  json out = json::array();
  for (const std::string& name : names)
    if (!other.contains(name)) out.push_back(name);
  return out;
}

// A file that cannot be read or parsed fails the whole check, the root as
// much as a child: an empty issue list would say that the design is sound.
Status validate_hierarchy_pins(const fs::path& file, std::size_t depth, std::set<fs::path>& ancestors,
                               json& issues, LoadedFiles& loaded) {
  if (depth > kMaxSheetDepth) return ok();
  const fs::path key = hierarchy_key(file);
  if (!ancestors.insert(key).second) return ok();
  struct Leave {
    std::set<fs::path>& set;
    const fs::path& key;
    ~Leave() { set.erase(key); }
  } leave{ancestors, key};

  TOLVANE_ASSIGN_OR_RETURN(auto doc, load(file, loaded));
  const fs::path base = sheet_base_folder(file);
  for (const schematic::Sheet& sheet : doc->sheets) {
    const fs::path child = base / platform::utf8_path(schematic::sheet_file(sheet));
    check_pins(file, sheet, issues);
    if (!path_is_present(child)) {
      issues.push_back(json{{"sheet", schematic::sheet_name(sheet)},
                            {"file", schematic::sheet_file(sheet)},
                            {"error", "child file not found on disk"}});
      continue;
    }
    TOLVANE_ASSIGN_OR_RETURN(auto child_doc, load(child, loaded));
    std::set<std::string> labels;
    for (const schematic::SchematicLabel& label : child_doc->hierarchical_labels) labels.insert(label.text);
    std::set<std::string> pins;
    for (const schematic::SheetPin& pin : sheet.pins) pins.insert(pin.name);
    json labels_without_pins = names_missing_from(labels, pins);
    json pins_without_labels = names_missing_from(pins, labels);
    if (!labels_without_pins.empty() || !pins_without_labels.empty()) {
      issues.push_back(json{{"sheet", schematic::sheet_name(sheet)},
                            {"file", schematic::sheet_file(sheet)},
                            {"labels_without_pins", std::move(labels_without_pins)},
                            {"pins_without_labels", std::move(pins_without_labels)}});
    }
    TOLVANE_TRY(validate_hierarchy_pins(child, depth + 1, ancestors, issues, loaded));
  }
  return ok();
}

}  // namespace

Result<CallToolResult> validate_sheet_pins(const SheetTreeRequest& request, const ServerContext&) {
  const fs::path root = platform::utf8_path(request.schematic);
  if (!path_is_present(root)) return std::unexpected(schematic_not_found(request.schematic));
  std::set<fs::path> ancestors;
  json issues = json::array();
  LoadedFiles loaded;
  TOLVANE_TRY(validate_hierarchy_pins(root, 0, ancestors, issues, loaded));
  const std::size_t count = issues.size();
  return json_text_result(json{{"issue_count", count}, {"issues", std::move(issues)}});
}

}  // namespace tolvane::core::sch_hierarchy
