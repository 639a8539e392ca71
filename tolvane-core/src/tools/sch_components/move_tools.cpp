// The move family of the component tools: move and rotate one component. The
// sheet is changed in the model and written whole with a compare-and-swap
// write; wires never move, no-connect markers travel with their pins, and
// junction dots are put right. move_connected only refuses: it once moved a
// symbol and left every wire behind while claiming the connections were
// kept, which is worse than no tool at all.
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_components/component_tools.hpp"
#include "tools/sch_components/component_edit.hpp"
#include "schematic/sheet_tree.hpp"
#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"

namespace tolvane::core::sch_components {
namespace {

double normalise_angle(double a) {
  double r = std::fmod(a, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

// What a move reads of its sheet, once for the text's way and the model's:
// the text, its tree, and the proof of the sheet's project with the trees of
// the design's files it read and a KiCad 6 design's table. The text's way
// takes the tree and gives it back where it leaves the move to the model.
struct SheetRead {
  std::unique_ptr<std::string> text;  // none where the file cannot be read
  std::optional<sexp::SexpTree> tree;  // of *text, where it parses
  std::shared_ptr<schematic::ParsedSchematicFiles> held = std::make_shared<schematic::ParsedSchematicFiles>();
  std::optional<ProjectOwnership> owner;
  std::optional<Result<std::optional<schematic::DesignInstances>>> table;

  const schematic::DesignInstances* design_table() const { return table && *table && **table ? &***table : nullptr; }
};

SheetRead read_for_move(const std::filesystem::path& path) {
  SheetRead read;
  auto text = sexp::read_document(path);
  if (!text) return read;
  read.text = std::make_unique<std::string>(std::move(*text));
  if (auto parsed = sexp::sexp_parse(*read.text)) read.tree.emplace(std::move(*parsed));
  if (!read.tree) return read;
  const schematic::ParsedSchematicFile own{path, read.tree->root()};
  read.owner = schematic::prove_project_ownership(path, &own, read.held.get());
  read.table = use_table_design(path, *read.text, read.tree->root(), *read.owner, read.held);
  return read;
}

struct LoadedComponent {
  std::filesystem::path path;
  std::unique_ptr<std::string> text;
  std::optional<sexp::SexpTree> tree;  // of *text, where it parses
  schematic::Schematic model;
  ComponentObservation found;
  std::set<std::string> units;
  // The trees of the design's files the call read, for the naming of the
  // nets the move changes.
  std::shared_ptr<schematic::ParsedSchematicFiles> held;
};

// The sheet as read, its model and the component's units; a lookup failure
// is refused. The sheet's parse serves the look-up, the model (where it reads
// the tree alike) and the move's trees.
Result<LoadedComponent> load_component(const std::filesystem::path& path, const std::string& reference,
                                       SheetRead read) {
  if (!read.text) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
    read = SheetRead{std::make_unique<std::string>(std::move(text))};
  }
  const std::string& text = *read.text;
  const std::optional<sexp::SexpTree>& tree = read.tree;
  auto model = tree && schematic::model_reads_like_tree(tree->root()) ? schematic::schematic_from_tree(path, *tree)
                                                                       : schematic::parse_schematic_text(path, text);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  auto found = [&]() -> std::expected<ComponentObservation, SchematicTargetError> {
    auto index = tree ? std::optional(index_schematic_tree_by_uuid(path, tree->root())) : std::nullopt;
    if (!index || !*index) return component_mutation_readback(path, text, reference);
    return component_mutation_readback(path, tree->root(), **index, reference, read.design_table());
  }();
  if (!found) return std::unexpected(target_refused(found.error()));
  LoadedComponent out{path, std::move(read.text), std::move(read.tree), std::move(*model), std::move(*found), {},
                      std::move(read.held)};
  for (const auto& u : out.found.units) out.units.insert(u.uuid);
  return out;
}

schematic::SchematicSymbol* anchor_symbol(LoadedComponent& c) {
  const std::string& uuid = c.found.units.front().uuid;
  for (auto& s : c.model.symbols)
    if (s.uuid == uuid) return &s;
  return nullptr;
}

Error anchor_missing(const LoadedComponent& c) {
  return Error("the schematic model holds no symbol with UUID " + c.found.units.front().uuid +
                         " of component " + c.found.reference + "; nothing was written");
}

struct WrittenSheet {
  std::size_t junctions_added = 0;
  std::size_t junctions_pruned = 0;
  json no_connects_moved = json::array();
  // The pins the move takes off wires or puts onto them, and the nets that
  // changes.
  json pins_off_wires = json::array();
  json pins_onto_wires = json::array();
  json nets_changed = json::array();
  // The tree of the text written.
  std::optional<sexp::SexpTree> written;
};

// `held`: the trees of the design's files the call parsed already.
void put_pin_changes(WrittenSheet& w, const std::filesystem::path& path, sexp::SexpNode before,
                     const PinWireChanges& wired, std::optional<sexp::SexpNode> written,
                     schematic::ParsedSchematicFiles& held) {
  const PinWireChanges named = pin_wire_changes_in_uses(path, before, wired, held);
  w.pins_off_wires = pin_wire_rows(named.off);
  w.pins_onto_wires = pin_wire_rows(named.onto);
  w.nets_changed = pin_net_rows(nets_changed_by_move(path, before, wired, written, held));
}

// Markers carried, the landing check, junction upkeep, the compare-and-swap
// write against the text as read, and the markers' proof. `before`, the
// tree of the text as read where the caller parsed it, is not parsed again,
// nor is the model's text the markers' plan parsed.
Result<WrittenSheet> write_moved_sheet(const std::filesystem::path& path, const std::string& text,
                                        schematic::Schematic& model, std::string_view operation,
                                        const std::set<std::string>& moved, const sexp::SexpTree* before,
                                        schematic::ParsedSchematicFiles& held) {
  std::optional<sexp::SexpTree> printed_tree;
  TOLVANE_ASSIGN_OR_RETURN(auto carried, (before ? carry_no_connects(path, before->root(), model, printed_tree)
                        : carry_no_connects(path, text, model)));
  std::string printed = schematic::schematic_to_string(model);
  std::optional<sexp::SexpTree> own_before;
  if (!before) {
    TOLVANE_ASSIGN_OR_RETURN(auto parsed, sexp::sexp_parse(text));
    own_before.emplace(std::move(parsed));
  }
  const sexp::SexpNode before_root = before ? before->root() : own_before->root();
  TOLVANE_ASSIGN_OR_RETURN(auto after, printed_tree && printed_tree->text() == printed ? Result<sexp::SexpTree>(std::move(*printed_tree))
                                                               : sexp::sexp_parse(printed));
  TOLVANE_TRY(require_pins_land(operation, before_root, after.root(), moved));
  const PinWireChanges wired = pin_wire_changes(before_root, after.root(), moved);
  // The junction upkeep reads the same two trees.
  JunctionReconcileResult reconciled =
      reconcile_junctions_after_edit(text, before_root, std::move(printed), after.root());
  if (auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, text, reconciled.text); !written) {
    if (auto uncertain = uncertain_write_refusal(operation, written.error()))
      return std::unexpected(std::move(*uncertain));
    return std::unexpected(std::move(written).error());
  }
  // The tree of the text written, for the markers' proof and the caller's
  // read-back: the one already parsed when the junction upkeep left the
  // text as it was.
  std::optional<sexp::SexpTree> written;
  if (reconciled.text == after.text()) written.emplace(std::move(after));
  else if (auto parsed = sexp::sexp_parse(reconciled.text)) written.emplace(std::move(*parsed));
  TOLVANE_ASSIGN_OR_RETURN(auto markers_moved, written ? verify_no_connects_moved(path, operation, carried, *written)
                                                        : verify_no_connects_moved(path, operation, carried));
  WrittenSheet out{reconciled.added, reconciled.pruned, no_connect_move_rows(markers_moved)};
  put_pin_changes(out, path, before_root, wired,
                  written ? std::optional<sexp::SexpNode>(written->root()) : std::nullopt, held);
  out.written = std::move(written);
  return out;
}

// The answer from the component's read-back record.
Result<CallToolResult> answer_from(Result<ComponentReadback> record, WrittenSheet written, const char* name_key,
                                   const char* count_key, const std::vector<const char*>& position_keys) {
  TOLVANE_TRY(record);
  json component = component_record_json(*record);
  json out{{name_key, component["reference"]},
           {count_key, component["unit_count"]},
           {"placements", component["units"]},
           {"junctions_added_count", written.junctions_added},
           {"junctions_pruned_count", written.junctions_pruned},
           {"no_connects_moved_count", written.no_connects_moved.size()},
           {"no_connects_moved", std::move(written.no_connects_moved)},
           {"pins_off_wires", std::move(written.pins_off_wires)},
           {"pins_onto_wires", std::move(written.pins_onto_wires)},
           {"nets_changed", std::move(written.nets_changed)}};
  for (const char* key : position_keys) out[key] = component[key];
  out.update(component);
  return json_text_result(out);
}

Result<CallToolResult> finish(const LoadedComponent& c, ComponentExpectation expectation, WrittenSheet written,
                              const char* name_key, const char* count_key, std::vector<const char*> position_keys) {
  return answer_from(load_schematic_for_component_edit(c.path, expectation), std::move(written), name_key, count_key,
                     position_keys);
}

// What a placement change does to each unit and to its intent, planned from
// the anchor (the component's lowest unit) as the model's way plans it.
struct UnitChange {
  std::function<void(schematic::SchematicSymbol&)> apply;
  std::function<void(SymbolPlacementRequest&)> expect;
  // A change to where the units already are: answered from the file as it
  // stands, with nothing written, so the sheet keeps its bytes.
  bool none = false;
};
using PlanUnitChange = std::function<UnitChange(const schematic::SchematicSymbol& anchor)>;

struct TextChange {
  std::string_view operation;
  const char* name_key;
  const char* count_key;
  std::vector<const char*> position_keys;
};

// The component's record read back from the index of the text written.
Result<ComponentReadback> written_record(const std::filesystem::path& path,
                                         const std::expected<SchematicTreeIndex, SchematicTargetError>& written_items,
                                         const ComponentExpectation& expectation) {
  if (!written_items) return std::unexpected(target_refused(written_items.error()));
  return verify_written_component_edit(path, *written_items, BoundComponent{expectation.reference, expectation.units});
}

// The end of a placement change that rewrote only the units' own lists, on
// a sheet without no-connect markers, made from the tree of the text before
// and the trees of the rewritten units, with no parse of the whole text
// after: the text after is the text before with each unit's list replaced by
// one list of the same UUID, so its tree is the tree before with those
// lists swapped, and everything else the landing check, the junction upkeep
// and the read-back ask of it stands as before. None, with nothing written,
// wherever that does not hold (a rewritten unit is not one symbol list of
// its UUID, the junction upkeep meets a unit): the caller then parses the
// text after.
std::optional<Result<CallToolResult>> finish_from_one_parse(const std::filesystem::path& path, const SheetTree& sheet,
                                                            const std::vector<sexp::Edit>& edits,
                                                            const std::set<std::string>& units,
                                                            const ComponentExpectation& expectation,
                                                            const TextChange& how,
                                                            schematic::ParsedSchematicFiles& held) {
  const std::string_view text = sheet.text();
  // The units in file order, as a parse of the text after lists them.
  std::vector<const sexp::Edit*> in_order;
  for (const sexp::Edit& e : edits) in_order.push_back(&e);
  std::sort(in_order.begin(), in_order.end(), [](const sexp::Edit* a, const sexp::Edit* b) { return a->start < b->start; });
  std::vector<sexp::SexpTree> unit_trees;
  unit_trees.reserve(in_order.size());
  std::vector<sexp::SexpNode> unit_nodes;
  SchematicTreeIndex written_units;
  for (const sexp::Edit* e : in_order) {
    auto tree = sexp::sexp_parse(e->replacement);
    if (!tree) return std::nullopt;
    const sexp::SexpNode node = tree->root();
    const sexp::ByteSpan span = node.span();
    auto uuid = sexp::sexp_child_value(node, "uuid");
    if (!node.has_head("symbol") || span.start != 0 || span.end != e->replacement.size() || !uuid ||
        !units.contains(std::string(*uuid)))
      return std::nullopt;
    unit_trees.push_back(std::move(*tree));
    unit_nodes.push_back(unit_trees.back().root());
  }
  for (sexp::SexpNode node : unit_nodes) {
    auto uuid = sexp::sexp_child_value(node, "uuid");
    if (!written_units.try_emplace(*uuid, TreeSchematicItem{"symbol", node}).second) return std::nullopt;
  }
  const std::vector<PlacedSymbolPins> units_after = find_lib_symbol(sheet.root(), unit_nodes);

  auto junctions = plan_junctions_beside_symbol_edits(text, sheet.root(), edits, units_after, units);
  if (!junctions) return std::nullopt;
  // No marker stands on a sheet that takes this way.
  if (auto landed = require_pins_land(how.operation, sheet.root(), units_after, std::vector<sexp::Point>{}, units);
      !landed)
    return Result<CallToolResult>(std::unexpected(std::move(landed).error()));
  std::vector<sexp::Edit> all = edits;
  for (sexp::Edit& e : junctions->edits) all.push_back(std::move(e));
  const std::string written = sexp::apply_edits_to_copy(text, std::move(all));
  if (auto done = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, text, written); !done) {
    if (auto uncertain = uncertain_write_refusal(how.operation, done.error()))
      return std::unexpected(std::move(*uncertain));
    return std::unexpected(std::move(done).error());
  }
  WrittenSheet done{junctions->added, junctions->pruned, json::array()};
  const PinWireChanges wired =
      pin_wire_changes(find_lib_symbol(sheet.root(), units), units_after, sexp::read_wires(sheet.root()));

  // The read-back: the units' lists as written (the write read the file back
  // as this text); when the upkeep changed the text as well, the tree of the
  // whole text written, as the way that parses the text after reads it. The
  // nets a pin taken off or put onto a wire changes are compared on it too.
  const bool nets = !wired.off.empty() || !wired.onto.empty();
  std::optional<sexp::SexpTree> reparsed;
  std::expected<SchematicTreeIndex, SchematicTargetError> written_items = std::move(written_units);
  if (!junctions->edits.empty() || nets) {
    auto tree = sexp::sexp_parse(written);
    if (!tree)
      return std::unexpected(readback_uncertain(
          std::string(how.operation), path, "the written schematic cannot be read back: " + tree.error().message()));
    reparsed = std::move(*tree);
    if (!junctions->edits.empty()) written_items = index_schematic_tree_by_uuid(path, reparsed->root());
  }
  put_pin_changes(done, path, sheet.root(), wired,
                  reparsed ? std::optional<sexp::SexpNode>(reparsed->root()) : std::nullopt, held);
  return answer_from(written_record(path, written_items, expectation), std::move(done), how.name_key, how.count_key,
                     how.position_keys);
}

// The placement change done in the text: the sheet parsed once, the units
// and the markers they carry rewritten where they stand as the model's save
// writes them, the landing check (when asked) and the junction upkeep on the
// trees of the text before and after, and the component read back from the
// tree of the text written. None, with nothing written, wherever it cannot be
// decided that way (the sheet is unusual, or the change is refused or fails):
// the model's way then gives the answer.
std::optional<Result<CallToolResult>> change_in_text(const std::filesystem::path& path, const std::string& reference,
                                                     const TextChange& how, const PlanUnitChange& plan_change,
                                                     SheetRead& read) {
  const std::string_view operation = how.operation;
  std::optional<SheetTree> sheet = take_sheet_tree(path, read.tree);
  if (!sheet) return std::nullopt;
  // The tree goes back to the read when the model's way takes the move on.
  struct GiveBack {
    std::optional<SheetTree>& sheet;
    std::optional<sexp::SexpTree>& to;
    ~GiveBack() { to.emplace(std::move(sheet->tree)); }
  } give_back{sheet, read.tree};
  const std::string_view text = sheet->text();
  // One proof of the sheet's project, its trees kept, serves the part's
  // look-up (and a KiCad 6 design's table) and the naming of the nets the
  // move changes.
  const std::shared_ptr<schematic::ParsedSchematicFiles>& held = read.held;
  auto found = component_mutation_readback(path, sheet->root(), sheet->items, reference, read.design_table());
  // A part the sheet lacks is refused from this parse, as the model's way
  // would refuse it after reading and parsing the sheet again; any other
  // refusal is worded by the model's way.
  if (!found && found.error().is_absent())
    return Result<CallToolResult>(std::unexpected(target_refused(found.error())));
  if (!found) return std::nullopt;

  std::vector<sexp::Edit> edits;
  std::set<std::string> units;
  std::optional<UnitChange> change;
  for (const SymbolPlacementRequest& unit : found->units) {
    auto item = sheet->items.find(unit.uuid);
    if (item == sheet->items.end()) return std::nullopt;
    auto node = model_node_of(*sheet, item->second.node);
    if (!node) return std::nullopt;
    auto symbol = schematic::symbol_from_node(*node);
    if (!symbol) return std::nullopt;
    if (!change) change = plan_change(*symbol);
    change->apply(*symbol);
    edits.push_back(rewrite_item_edit(*sheet, item->second.node, schematic::symbol_to_node(*symbol)));
    units.insert(unit.uuid);
  }
  if (!change) return std::nullopt;
  ComponentExpectation expectation = component_expectation(*found, {});
  if (change->none)
    return answer_from(written_record(path, sheet->items, expectation), WrittenSheet{}, how.name_key, how.count_key,
                       how.position_keys);
  for (auto& u : expectation.units) change->expect(u);

  const bool has_markers = sexp::sexp_find_child(sheet->root(), "no_connect").has_value();
  if (!has_markers)
    if (auto done = finish_from_one_parse(path, *sheet, edits, units, expectation, how, *held))
      return std::move(*done);

  std::string moved = sexp::apply_edits_to_copy(text, edits);
  std::vector<NoConnectMove> carried;
  // The tree of the moved text, kept when no marker has to follow.
  std::optional<sexp::SexpTree> unmarked;
  if (has_markers) {
    auto after = sexp::sexp_parse(moved);
    if (!after) return std::nullopt;
    auto plan = plan_no_connect_carry(sheet->root(), after->root(), true);
    if (!plan) return std::nullopt;
    carried = std::move(*plan);
    if (carried.empty()) unmarked.emplace(std::move(*after));
    for (const NoConnectMove& mv : carried) {
      auto item = no_connect_node(sheet->root(), mv.index);
      if (!item) return std::nullopt;
      auto node = model_node_of(*sheet, *item);
      if (!node) return std::nullopt;
      auto marker = schematic::no_connect_from_node(*node);
      if (!marker) return std::nullopt;
      marker->x = mv.to_x;
      marker->y = mv.to_y;
      edits.push_back(rewrite_item_edit(*sheet, *item, schematic::no_connect_to_node(*marker)));
    }
    if (!carried.empty()) moved = sexp::apply_edits_to_copy(text, std::move(edits));
  }

  auto after = unmarked ? Result<sexp::SexpTree>(std::move(*unmarked)) : sexp::sexp_parse(moved);
  if (!after) return std::nullopt;
  if (auto landed = require_pins_land(operation, sheet->root(), after->root(), units); !landed)
    return Result<CallToolResult>(std::unexpected(std::move(landed).error()));
  const PinWireChanges wired = pin_wire_changes(sheet->root(), after->root(), units);
  JunctionReconcileResult reconciled =
      reconcile_junctions_after_edit(text, sheet->root(), std::move(moved), after->root(), units);
  if (auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, text, reconciled.text);
      !written) {
    if (auto uncertain = uncertain_write_refusal(operation, written.error()))
      return std::unexpected(std::move(*uncertain));
    return std::unexpected(std::move(written).error());
  }
  WrittenSheet done{reconciled.added, reconciled.pruned, json::array()};

  // The read-back: the tree of the text written, the one already parsed
  // when the junction upkeep left the text as it was. The markers are proven
  // on it too.
  std::optional<sexp::SexpTree> reparsed;
  if (reconciled.text != after->text()) {
    auto tree = sexp::sexp_parse(reconciled.text);
    if (!tree)
      return std::unexpected(readback_uncertain(
          std::string(operation), path, "the written schematic cannot be read back: " + tree.error().message()));
    reparsed = std::move(*tree);
  }
  if (!carried.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto verified, verify_no_connects_moved(path, operation, carried, reparsed ? *reparsed : *after));
    done.no_connects_moved = no_connect_move_rows(verified);
  }
  const sexp::SexpNode written_root = reparsed ? reparsed->root() : after->root();
  put_pin_changes(done, path, sheet->root(), wired, written_root, *held);
  auto written_items = index_schematic_tree_by_uuid(path, written_root);
  return answer_from(written_record(path, written_items, expectation), std::move(done), how.name_key, how.count_key,
                     how.position_keys);
}

std::optional<Result<CallToolResult>> move_in_text(const std::filesystem::path& path, const std::string& reference,
                                                   double x, double y, SheetRead& read) {
  // Every unit moves by the anchor's offset.
  return change_in_text(path, reference, {"move_schematic_component", "moved", "moved_units", {"x", "y"}},
                        [&](const schematic::SchematicSymbol& anchor) {
                          const double dx = snap_keeping_grid_offset(x, anchor.at.x) - anchor.at.x;
                          const double dy = snap_keeping_grid_offset(y, anchor.at.y) - anchor.at.y;
                          return UnitChange{[=](schematic::SchematicSymbol& s) { schematic::translate_symbol(s, dx, dy); },
                                            [=](SymbolPlacementRequest& u) {
                                              u.x += dx;
                                              u.y += dy;
                                            },
                                            dx == 0 && dy == 0};
                        },
                        read);
}

std::optional<Result<CallToolResult>> rotate_in_text(const std::filesystem::path& path, const std::string& reference,
                                                     double rotation, SheetRead& read) {
  // Every unit turns by the anchor's change of angle.
  return change_in_text(
      path, reference, {"rotate_schematic_component", "rotated", "rotated_units", {"rotation"}},
      [&](const schematic::SchematicSymbol& anchor) {
        const double change = rotation - anchor.at.angle.value_or(0.0);
        return UnitChange{[=](schematic::SchematicSymbol& s) {
                            schematic::rotate_symbol(s, normalise_angle(s.at.angle.value_or(0.0) + change));
                          },
                          // The file keeps 4 decimals of an angle; the proof holds it to that.
                          [=](SymbolPlacementRequest& u) { u.rotation = round4(normalise_angle(u.rotation + change)); },
                          normalise_angle(change) == 0};
      },
      read);
}

Result<CallToolResult> move_through_model(const MoveRequest& a, SheetRead read) {
  constexpr std::string_view kOperation = "move_schematic_component";
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_component(a.schematic, a.reference, std::move(read)));
  LoadedComponent& c = loaded;
  schematic::SchematicSymbol* anchor = anchor_symbol(c);
  if (!anchor) return std::unexpected(anchor_missing(c));
  const double dx = snap_keeping_grid_offset(a.x, anchor->at.x) - anchor->at.x;
  const double dy = snap_keeping_grid_offset(a.y, anchor->at.y) - anchor->at.y;

  ComponentExpectation expectation = component_expectation(c.found, {});
  if (dx == 0 && dy == 0) return finish(c, std::move(expectation), WrittenSheet{}, "moved", "moved_units", {"x", "y"});
  for (auto& u : expectation.units) {
    u.x += dx;
    u.y += dy;
  }
  for (auto& s : c.model.symbols)
    if (c.units.contains(s.uuid)) schematic::translate_symbol(s, dx, dy);

  TOLVANE_ASSIGN_OR_RETURN(auto written, write_moved_sheet(c.path, *c.text, c.model, kOperation, c.units, c.tree ? &*c.tree : nullptr, *c.held));
  return finish(c, std::move(expectation), std::move(written), "moved", "moved_units", {"x", "y"});
}

}  // namespace

Result<MoveRequest> read_move_request(const json& args) {
  MoveRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  return request;
}

ToolAnswer move_schematic_component(const MoveRequest& request, const ServerContext&) {
  SheetRead read = read_for_move(request.schematic);
  if (auto done = move_in_text(request.schematic, request.reference, request.x, request.y, read))
    return std::move(*done);
  return move_through_model(request, std::move(read));
}

Result<RotateRequest> read_rotate_request(const json& args) {
  RotateRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, value_arg(args, "rotation", sexp::ValueKind::right_angle));
  return request;
}

namespace {

Result<CallToolResult> rotate_through_model(const RotateRequest& a, SheetRead read) {
  constexpr std::string_view kOperation = "rotate_schematic_component";
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_component(a.schematic, a.reference, std::move(read)));
  LoadedComponent& c = loaded;
  schematic::SchematicSymbol* anchor = anchor_symbol(c);
  if (!anchor) return std::unexpected(anchor_missing(c));
  const double change = a.rotation - anchor->at.angle.value_or(0.0);

  ComponentExpectation expectation = component_expectation(c.found, {});
  if (normalise_angle(change) == 0)
    return finish(c, std::move(expectation), WrittenSheet{}, "rotated", "rotated_units", {"rotation"});
  // The file keeps 4 decimals of an angle; the proof holds it to that.
  for (auto& u : expectation.units) u.rotation = round4(normalise_angle(u.rotation + change));
  for (auto& s : c.model.symbols)
    if (c.units.contains(s.uuid)) schematic::rotate_symbol(s, normalise_angle(s.at.angle.value_or(0.0) + change));

  TOLVANE_ASSIGN_OR_RETURN(auto written, write_moved_sheet(c.path, *c.text, c.model, kOperation, c.units, c.tree ? &*c.tree : nullptr, *c.held));
  return finish(c, std::move(expectation), std::move(written), "rotated", "rotated_units", {"rotation"});
}

}  // namespace

ToolAnswer rotate_schematic_component(const RotateRequest& request, const ServerContext&) {
  SheetRead read = read_for_move(request.schematic);
  if (auto done = rotate_in_text(request.schematic, request.reference, request.rotation, read))
    return std::move(*done);
  return rotate_through_model(request, std::move(read));
}

Result<RegionMoveRequest> read_region_move_request(const json& args) {
  RegionMoveRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.x1, number_arg(args, "x1"));
  TOLVANE_ASSIGN_OR_RETURN(request.y1, number_arg(args, "y1"));
  TOLVANE_ASSIGN_OR_RETURN(request.x2, number_arg(args, "x2"));
  TOLVANE_ASSIGN_OR_RETURN(request.y2, number_arg(args, "y2"));
  TOLVANE_ASSIGN_OR_RETURN(request.dx, number_arg(args, "dx"));
  TOLVANE_ASSIGN_OR_RETURN(request.dy, number_arg(args, "dy"));
  return request;
}

ToolAnswer move_region(const RegionMoveRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "move_region";
  const std::filesystem::path& path = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  // One parse of the text gives the model, where the model reads it alike,
  // and the tree the write and the read-back go on from.
  std::optional<sexp::SexpTree> tree;
  if (auto parsed = sexp::sexp_parse(text); parsed && schematic::model_reads_like_tree(parsed->root()))
    tree.emplace(std::move(*parsed));
  auto model = tree ? schematic::schematic_from_tree(path, *tree) : schematic::parse_schematic_text(path, text);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));

  std::set<std::string> selected;
  for (const schematic::SchematicSymbol* s : schematic::symbols_in_box(*model, request.x1, request.y1, request.x2, request.y2))
    selected.insert(s->uuid);
  struct Planned {
    std::string uuid;
    double x, y;
  };
  std::vector<Planned> planned;
  bool moves = false;
  for (auto& s : model->symbols) {
    if (!selected.contains(s.uuid)) continue;
    const double tx = snap_keeping_grid_offset(s.at.x + request.dx, s.at.x);
    const double ty = snap_keeping_grid_offset(s.at.y + request.dy, s.at.y);
    moves = moves || tx != s.at.x || ty != s.at.y;
    schematic::move_symbol_to(s, tx, ty);
    planned.push_back(Planned{s.uuid, tx, ty});
  }

  // An offset that leaves every part where it stands (shorter than half a
  // grid step) moves nothing: the sheet is left as it is, not written again.
  WrittenSheet w;
  if (moves) {
    // The region's way proves no project: the design's files are read for
    // the naming of the nets alone, once for both sides.
    schematic::ParsedSchematicFiles held;
    TOLVANE_ASSIGN_OR_RETURN(auto written, write_moved_sheet(path, text, *model, kOperation, selected, tree ? &*tree : nullptr, held));
    w = std::move(written);
  }
  auto uncertain = [&](std::string reason) -> Result<CallToolResult> {
    return std::unexpected(readback_uncertain(std::string(kOperation), path, std::move(reason)));
  };
  // The file read back: a text the call parsed already (the one it wrote,
  // or the one it read when nothing moved) is read from that tree.
  const sexp::SexpTree* known = moves ? (w.written ? &*w.written : nullptr) : (tree ? &*tree : nullptr);
  auto reread = [&]() -> schematic::SchResult<schematic::Schematic> {
    auto bytes = sexp::read_document(path);
    if (!bytes) return std::unexpected(schematic::schematic_error_from(bytes.error()));
    if (known && known->text() == *bytes && schematic::model_reads_like_tree(known->root()))
      return schematic::schematic_from_tree(path, *known);
    return schematic::parse_schematic_document(path, std::move(*bytes));
  }();
  if (!reread) return uncertain("the written schematic cannot be read back: " + reread.error().message());
  json moved = json::array();
  json placements = json::array();
  std::set<std::string> seen;
  // The written symbols by UUID, once: a region may hold thousands of parts.
  std::unordered_map<std::string_view, const schematic::SchematicSymbol*> written_by_uuid;
  written_by_uuid.reserve(reread->symbols.size());
  for (const auto& s : reread->symbols) written_by_uuid.emplace(s.uuid, &s);
  for (const Planned& p : planned) {
    const auto at = written_by_uuid.find(p.uuid);
    const schematic::SchematicSymbol* found = at == written_by_uuid.end() ? nullptr : at->second;
    if (!found) return uncertain("selected symbol UUID " + p.uuid + " is missing from the written schematic");
    if (std::fabs(found->at.x - p.x) > 0.01 || std::fabs(found->at.y - p.y) > 0.01)
      return uncertain("selected symbol UUID " + p.uuid + " was written at (" + sexp::shortest_decimal(found->at.x) +
                       ", " + sexp::shortest_decimal(found->at.y) + "), expected (" + sexp::shortest_decimal(p.x) +
                       ", " + sexp::shortest_decimal(p.y) + ")");
    const std::string reference = std::string(schematic::symbol_reference(*found).value_or("?"));
    if (seen.insert(reference).second) moved.push_back(reference);
    placements.push_back(json{{"reference", reference}, {"unit", found->unit}, {"x", found->at.x}, {"y", found->at.y}});
  }
  return json_text_result(json{{"moved_count", moved.size()},
                               {"moved", std::move(moved)},
                               {"moved_unit_count", placements.size()},
                               {"placements", std::move(placements)},
                               {"junctions_added_count", w.junctions_added},
                               {"junctions_pruned_count", w.junctions_pruned},
                               {"no_connects_moved_count", w.no_connects_moved.size()},
                               {"no_connects_moved", std::move(w.no_connects_moved)},
                               {"pins_off_wires", std::move(w.pins_off_wires)},
                               {"pins_onto_wires", std::move(w.pins_onto_wires)},
                               {"nets_changed", std::move(w.nets_changed)}});
}

Result<NoArgumentsRequest> read_no_arguments(const json&) { return NoArgumentsRequest{}; }

ToolAnswer move_connected(const NoArgumentsRequest&, const ServerContext&) {
  // The runs of ten blanks are part of the text clients have always been given.
  return error_text_result(
      "move_connected is not implemented: it used to move the symbol and leave          every wire behind while "
      "reporting the connections preserved. Use          move_schematic_component (moves the symbol only), then "
      "re-route or use          connect_pins for the affected nets. Wire-carrying moves are not          supported "
      "by this version of the server.");
}

}  // namespace tolvane::core::sch_components

namespace tolvane::core {

// A request that cannot be read is answered as its refusal, as the tools' binder answers it.
Result<CallToolResult> move_schematic_component_through_model_for_testing(const json& args, const ServerContext&) {
  auto request = sch_components::read_move_request(args);
  if (!request) return answered(std::unexpected(std::move(request).error()));
  return sch_components::move_through_model(*request, sch_components::read_for_move(request->schematic));
}

Result<CallToolResult> rotate_schematic_component_through_model_for_testing(const json& args, const ServerContext&) {
  auto request = sch_components::read_rotate_request(args);
  if (!request) return answered(std::unexpected(std::move(request).error()));
  return sch_components::rotate_through_model(*request, sch_components::read_for_move(request->schematic));
}

}  // namespace tolvane::core
