// Stock-taking of one sheet: its wires and labels as the schematic model holds
// them, and the distinct net names it declares. No connectivity is built.
#include <algorithm>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {

Result<SheetItems> load_sheet_items(const std::string& path) {
  auto document = sexp::load_sexp_document(platform::utf8_path(path));
  if (!document) return std::unexpected(std::move(document.error()));
  SheetItems items{std::move(*document), {}, {}};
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

Result<CallToolResult> list_schematic_wires(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto model = read_model(*path);
  if (!model) return std::unexpected(std::move(model.error()));
  json wires = json::array();
  for (const schematic::SchematicWire& w : model->wires) {
    wires.push_back(json{{"uuid", w.uuid}, {"x1", w.start.x}, {"y1", w.start.y}, {"x2", w.end.x}, {"y2", w.end.y}});
  }
  const std::size_t count = wires.size();
  return json_text_result(json{{"count", count}, {"wires", std::move(wires)}});
}

Result<CallToolResult> list_schematic_labels(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto model = read_model(*path);
  if (!model) return std::unexpected(std::move(model.error()));
  json labels = json::array();
  for (const auto& l : model->labels) labels.push_back(label_row(l.text, l.at, "NetLabel"));
  for (const auto& l : model->global_labels) labels.push_back(label_row(l.text, l.at, "GlobalLabel"));
  for (const auto& l : model->hierarchical_labels) labels.push_back(label_row(l.text, l.at, "HierarchicalLabel"));
  const std::size_t count = labels.size();
  return json_text_result(json{{"count", count}, {"labels", std::move(labels)}});
}

Result<CallToolResult> list_schematic_nets(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto document = sexp::load_sexp_document(platform::utf8_path(*path));
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<std::string> names;
  for (const sexp::LabelItem& entry : sexp::collect_net_labels(document->root()))
    names.push_back(net_text_of(entry.text));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::size_t count = names.size();
  return json_text_result(json{{"count", count}, {"nets", std::move(names)}});
}

}  // namespace tolvane::core::sch_analysis
