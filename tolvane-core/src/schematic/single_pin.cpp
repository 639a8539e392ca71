// Single-pin nets of one saved sheet: the scan of the sheet by its labels and
// connectivity, which the design graph then confirms against KiCad's netlist
// of the whole design (a sheet alone cannot settle a net that goes on in
// another sheet).
#include "tolvane_core/schematic/single_pin.hpp"

#include <map>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

std::optional<SinglePinCandidate> single_pin_candidate(const SinglePinLabelGroup& group,
                                                       const PinsByRoot& pins_by_root) {
  const SheetScanPin* only = nullptr;
  for (const PointKey& root : group.roots) {
    auto it = pins_by_root.find(root);
    if (it == pins_by_root.end()) continue;
    for (const SheetScanPin& pin : it->second) {
      if (only) return std::nullopt;
      only = &pin;
    }
  }
  SinglePinCandidate candidate{.net = group.kicad_name.value_or(group.name),
                               .sheet_net = std::nullopt,
                               .kind = group.first_kind,
                               .x = group.first_x,
                               .y = group.first_y,
                               .label_kinds = group.label_kinds,
                               .cross_sheet_unverified = group.cross_sheet,
                               .pin_count = only ? 1u : 0u,
                               .label_count = group.label_count,
                               .pin = std::nullopt,
                               .kicad_net = std::nullopt};
  if (only) candidate.pin = *only;
  if (group.kicad_name && *group.kicad_name != group.name) candidate.sheet_net = group.name;
  return candidate;
}

Result<std::vector<SinglePinCandidate>> sheet_single_pin_nets(const std::filesystem::path& schematic,
                                                              schematic::ParsedSchematicFiles* parsed) {
  auto text = sexp::read_document(schematic);
  if (!text) return std::unexpected(std::move(text.error()));
  // The tree held of the sheet while the file holds the text it was parsed
  // from and the schematic reader would read it alike; else the sheet's parse.
  const sexp::SexpTree* held = parsed ? parsed->find(schematic) : nullptr;
  if (held && (held->text() != *text || !sexp::kicad_file_text_reads_as_parsed(*text, schematic))) held = nullptr;
  std::optional<sexp::SexpTree> document;
  if (!held) {
    TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_kicad_file_text(std::move(*text), schematic));
    // The sheet's tree joins those held, for the reads of the design after
    // the scan. The naming below adds to them, so only its root is kept here.
    if (parsed) held = &parsed->trees.emplace_back(hierarchy_key(schematic), std::move(tree)).second;
    else held = &document.emplace(std::move(tree));
  }
  const sexp::SexpNode root = held->root();
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  const std::vector<sexp::LabelItem> labels = sexp::collect_net_labels(root);
  SchematicConnectivity connectivity = build_sch_connectivity(root, wires, labels);
  auto root_of = [&](double x, double y) { return connectivity_find_root(connectivity, schematic_point_key(x, y)); };

  PinsByRoot pins_by_root;
  for (const PlacedSymbolPins& placed : find_lib_symbol(root)) {
    // A power symbol's own pin is the net's name, not a connection of it.
    if (placed.symbol.reference.starts_with('#')) continue;
    for (const sexp::LibPinItem& pin : placed.pins) {
      // KiCad puts a no_connect pin on no net: it is no pin of the label's.
      if (pin_never_connects(pin)) continue;
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      pins_by_root[root_of(end.x, end.y)].push_back(
          SheetScanPin{placed.symbol.reference, pin.number, pin.name, end.x, end.y});
    }
  }
  for (const sexp::Point& point : sexp::read_sheet_nodes(root))
    pins_by_root[root_of(point.x, point.y)].push_back(SheetScanPin{std::nullopt, "", "", point.x, point.y});

  // Keyed by text, so the groups come out in byte order; the set beside each
  // keeps its roots once each without a search (a ground name may stand on
  // hundreds of symbols).
  struct Grouping {
    SinglePinLabelGroup group;
    std::unordered_set<PointKey, PointKeyHash> seen;
  };
  std::map<std::string, Grouping> groups;
  for (const sexp::LabelItem& label : labels) {
    // KiCad joins labels by the text it reads ("A{slash}B" is "A/B").
    const std::string name = net_text_of(label.text);
    auto [it, created] = groups.try_emplace(name);
    SinglePinLabelGroup& group = it->second.group;
    if (created) {
      group.name = name;
      group.first_x = label.x;
      group.first_y = label.y;
      group.first_kind = label.kind;
    }
    const PointKey label_root = root_of(label.x, label.y);
    if (it->second.seen.insert(label_root).second) group.roots.push_back(label_root);
    ++group.label_count;
    group.label_kinds.emplace(net_label_kind_name(label.kind));
    if (label.kind != sexp::LabelKind::local) group.cross_sheet = true;
  }

  // Each net under the name KiCad's netlist gives it in the sheet's first use.
  // The proof of the sheet's project takes the trees held, and keeps there
  // those it parses, for the naming's walk of the design.
  const schematic::ParsedSchematicFile own{schematic, root};
  const SheetNetNaming naming =
      parsed ? name_sheet_nets(sheet_project(schematic, root, schematic::prove_project_ownership(schematic, &own, parsed)),
                               schematic, root, labels, connectivity, *parsed)
             : name_sheet_nets(schematic, root, labels, connectivity);
  std::vector<SinglePinCandidate> rows;
  for (auto& [text, grouping] : groups) {
    if (!grouping.group.roots.empty()) grouping.group.kicad_name = naming.name_of(0, grouping.group.roots.front());
    if (auto row = single_pin_candidate(grouping.group, pins_by_root)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tolvane::core
