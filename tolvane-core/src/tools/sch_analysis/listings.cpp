// Stock-taking of one sheet: its wires and labels as the schematic model holds
// them, and the distinct names of its named nets, as KiCad's netlist gives
// them and as the sheet's labels read.
#include <algorithm>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {

Result<SheetItems> load_sheet_items(const std::string& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(platform::utf8_path(path)));
  SheetItems items{std::move(document), {}, {}};
  items.wires = sexp::read_wires(items.document.root());
  items.labels = sexp::collect_net_labels(items.document.root());
  return items;
}

json point_row(double x, double y) { return json{{"x", x}, {"y", y}}; }

json segment_row(const sexp::SegmentItem& s) { return json{{"x1", s.x1}, {"y1", s.y1}, {"x2", s.x2}, {"y2", s.y2}}; }

std::string label_type(const sexp::LabelItem& label) { return std::string(net_label_kind_name(label.kind)); }

namespace {

// The listings read the sheet into the schematic model, so an unreadable file
// reports in the model's words ("IO error: ...").
Result<schematic::Schematic> read_model(const std::string& path) {
  auto text = sexp::read_document(platform::utf8_path(path));
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  auto model = schematic::parse_schematic_document(platform::utf8_path(path), std::move(*text));
  if (!model) return std::unexpected(schematic::to_error(std::move(model.error())));
  return std::move(*model);
}

json label_row(const std::string& text, const schematic::SchematicPosition& at, const char* type) {
  return json{{"net", text}, {"rotation", at.angle.value_or(0.0)}, {"type", type}, {"x", at.x}, {"y", at.y}};
}

}  // namespace

ToolAnswer list_schematic_wires(const SheetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(request.schematic));
  json wires = json::array();
  for (const schematic::SchematicWire& w : model.wires) {
    wires.push_back(json{{"uuid", w.uuid}, {"x1", w.start.x}, {"y1", w.start.y}, {"x2", w.end.x}, {"y2", w.end.y}});
  }
  const std::size_t count = wires.size();
  return json_text_result(json{{"count", count}, {"wires", std::move(wires)}});
}

ToolAnswer list_schematic_labels(const SheetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(request.schematic));
  json labels = json::array();
  for (const auto& l : model.labels) labels.push_back(label_row(l.text, l.at, "NetLabel"));
  for (const auto& l : model.global_labels) labels.push_back(label_row(l.text, l.at, "GlobalLabel"));
  for (const auto& l : model.hierarchical_labels) labels.push_back(label_row(l.text, l.at, "HierarchicalLabel"));
  const std::size_t count = labels.size();
  return json_text_result(json{{"count", count}, {"labels", std::move(labels)}});
}

ToolAnswer list_schematic_nets(const SheetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet_items(request.schematic));
  const sexp::SexpNode root = sheet.document.root();
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  std::vector<std::string> own;
  own.reserve(sheet.labels.size());
  for (const sexp::LabelItem& entry : sheet.labels) own.push_back(net_text_of(entry.text));
  own = sorted(std::move(own));
  // The nets as KiCad's netlist names them, in every use of the sheet: a
  // label's net goes by the name that wins on it, with its sheet path.
  SchematicConnectivity model = build_sch_connectivity(root, sheet.wires, sheet.labels);
  const SheetNetNaming naming = name_sheet_nets(platform::utf8_path(request.schematic), root, sheet.labels, model);
  std::vector<std::string> names;
  for (std::size_t use = 0; use < naming.uses.size(); ++use)
    for (const sexp::LabelItem& entry : sheet.labels) {
      const PointKey at = connectivity_find_root(model, schematic_point_key(entry.x, entry.y));
      names.push_back(naming.name_of(use, at).value_or(net_text_of(entry.text)));
    }
  names = sorted(std::move(names));
  const std::size_t count = names.size();
  json answer{{"count", count}, {"nets", names}};
  // The names the sheet's own labels and power symbols give, where they read
  // otherwise.
  if (own != names) answer["sheet_nets"] = std::move(own);
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_analysis
