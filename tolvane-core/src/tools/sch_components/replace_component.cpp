// replace_component: every placed unit of one component given another library
// symbol, as byte-range edits of the text as read. Only each unit's lib_id
// changes (and, asked for a single placement, its unit numbers); positions,
// fields, UUIDs and instance records stay. No-connect markers follow their
// pins by unit and pin number, and junction dots are put right.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "schematic/sheet_tree.hpp"
#include "tools/sch_components/component_tools.hpp"
#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::sch_components {
namespace {

constexpr std::string_view kOperation = "replace_component";

// The unit count of a definition already embedded: the largest U of its
// NAME_U_S unit definitions, at least 1.
std::optional<std::uint32_t> embedded_unit_count(sexp::SexpNode root, std::string_view lib_id) {
  auto lib = sexp::sexp_find_child(root, "lib_symbols");
  if (!lib) return std::nullopt;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(*lib, "symbol")) {
    auto name = symbol.element(1);
    if (!name || name->is_list() || name->text() != lib_id) continue;
    std::uint32_t best = 1;
    for (sexp::SexpNode unit : sexp::sexp_children_named(symbol, "symbol")) {
      auto unit_name = unit.element(1);
      if (!unit_name || unit_name->is_list()) continue;
      if (auto n = sexp::parse_unit_number(unit_name->text()); n && *n > best) best = *n;
    }
    return best;
  }
  return std::nullopt;
}

// The value spans of the unit's own (unit N) and of its instance records'
// (unit N), found outside quoted strings: a field value that reads
// "(unit 2)" is text, not a unit number, and is never rewritten.
std::vector<sexp::Span> unit_value_spans(std::string_view text, sexp::Span span) {
  std::vector<sexp::Span> out;
  std::vector<std::string_view> heads;
  for (std::size_t i = span.begin; i < span.end; ++i) {
    const char ch = text[i];
    if (ch == '"') {
      for (++i; i < span.end && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (ch == ')') {
      if (!heads.empty()) heads.pop_back();
      continue;
    }
    if (ch != '(') continue;
    std::size_t j = i + 1;
    while (j < span.end && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r' &&
           text[j] != '(' && text[j] != ')')
      ++j;
    const std::string_view head = text.substr(i + 1, j - i - 1);
    const bool own = heads.size() == 1;
    const bool instance = heads.size() == 4 && heads[1] == "instances" && heads[2] == "project" && heads[3] == "path";
    heads.push_back(head);
    if (head != "unit" || !(own || instance) || j >= span.end || text[j] != ' ') continue;
    const std::size_t close = text.find(')', j);
    if (close == std::string_view::npos || close >= span.end) continue;
    out.push_back(sexp::Span{j + 1, close});
  }
  return out;
}

// The component as the file now shows it, held against the expectation, as
// load_schematic_for_component_edit gives it: from the tree of the text the
// write meant when the file reads back as that text and its tree decides
// the record, else from the file's model.
Result<ComponentReadback> read_back_component(const std::filesystem::path& path, std::string_view meant,
                                              sexp::SexpTree tree, const ComponentExpectation& expectation) {
  auto bytes = sexp::read_document(path);
  if (bytes && *bytes == meant)
    if (std::optional<SheetTree> written = sheet_tree_of(path, std::move(tree))) {
      auto record =
          verify_written_component_edit(path, written->items, BoundComponent{expectation.reference, expectation.units});
      if (!record && !refusal_of(record.error())) return std::unexpected(refuse_text(record.error().message()));
      return record;
    }
  return load_schematic_for_component_edit(path, expectation);
}

}  // namespace

Result<ReplaceRequest> read_replace_request(const json& args) {
  ReplaceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.new_lib_id, text_arg(args, "new_lib_id", Missing::AsInvalidArgument));
  // Null is no unit given, as it is to every reader.
  if (auto it = args.find("unit"); it != args.end() && !it->is_null()) {
    TOLVANE_ASSIGN_OR_RETURN(const std::uint64_t unit, count_arg(args, "unit", 0));
    request.unit = static_cast<std::uint32_t>(unit);
  }
  return request;
}

ToolAnswer replace_component(const ReplaceRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  const std::string& asked_reference = request.reference;
  const std::string& new_lib_id = request.new_lib_id;
  const std::optional<std::uint32_t> unit = request.unit;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  // Found by any reference it shows under, the symbol is edited by the
  // Reference it carries.
  // The sheet's tree, where it decides the lookup, serves every read of the
  // text as read below.
  std::optional<SheetTree> sheet = read_sheet_tree(path, text);
  // A KiCad 6 design, read once from the sheet's tree: it names the parts,
  // and a unit set is written into its table.
  // The design's files its read and the proof of the sheet's project parse
  // serve the naming of the nets before and after.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  std::optional<Result<std::optional<schematic::DesignInstances>>> read_design;
  if (sheet) read_design = use_table_design(path, text, sheet->root(), held);
  const schematic::DesignInstances* table =
      read_design && *read_design && **read_design ? &***read_design : nullptr;
  auto found = sheet ? component_mutation_readback(path, sheet->root(), sheet->items, asked_reference, table)
                     : component_mutation_readback(path, text, asked_reference);
  // A refusal other than the part's absence is worded by the look-up in the text.
  if (!found && sheet && !found.error().is_absent()) found = component_mutation_readback(path, text, asked_reference);
  if (!found) {
    if (found.error().is_absent())
      return error_text_result("Component '" + asked_reference + "' not found");
    return std::unexpected(target_refused(found.error()));
  }
  const std::string reference = found->reference;
  // Other parts may show the same Reference (an unannotated "R?" that its
  // records, or a KiCad 6 root's table, name otherwise in each use): only
  // the units found are replaced.
  std::set<std::string, std::less<>> found_uuids;
  for (const SymbolPlacementRequest& u : found->units) found_uuids.insert(u.uuid);
  std::vector<sexp::Span> spans;
  {
    const auto clauses = sexp::first_uuid_clauses(text);
    for (const sexp::Span& span : placed_symbol_spans(text, reference))
      if (std::any_of(found_uuids.begin(), found_uuids.end(), [&](const std::string& uuid) {
            auto at = clauses.find(uuid);
            return at != clauses.end() && at->second > span.begin && at->second < span.end;
          }))
        spans.push_back(span);
  }
  if (spans.empty()) return error_text_result("Component '" + reference + "' not found");
  if (unit && spans.size() > 1)
    return error_text_result("Component '" + reference + "' has " + std::to_string(spans.size()) +
                             " placed units; the 'unit' override is only unambiguous for a single placement. Omit "
                             "it to preserve each unit.");
  std::optional<sexp::SexpTree> own_tree;
  if (!sheet) {
    TOLVANE_ASSIGN_OR_RETURN(auto parsed, sexp::sexp_parse(text));
    own_tree.emplace(std::move(parsed));
  }
  const sexp::SexpTree* tree = sheet ? &sheet->tree : &*own_tree;
  std::vector<std::uint32_t> placed_units;
  std::vector<std::string> placed_uuids;
  for (const auto& s : sexp::read_placed_symbols(tree->root()))
    if (s.uuid && found_uuids.contains(*s.uuid)) {
      placed_units.push_back(s.unit);
      if (s.uuid) placed_uuids.push_back(*s.uuid);
    }
  auto resolver = project_lib_table_dir(path, schematic::ParsedSchematicFile{path, tree->root()}, held.get());
  if (!resolver) return std::unexpected(schematic_ownership_refusal(resolver.error()));
  const schematic::SymbolLibraryResolver lookup = resolver->callback();

  std::uint32_t n = 1;
  if (auto embedded = embedded_unit_count(tree->root(), new_lib_id))
    n = *embedded;
  else
    n = schematic::library_symbol_unit_count(lookup, new_lib_id).value_or(1);
  if (unit && (*unit < 1 || *unit > n))
    return error_text_result("Invalid unit " + std::to_string(*unit) + " for '" + new_lib_id + "': the symbol has " +
                             std::to_string(n) + " unit(s) (valid: 1..=" + std::to_string(n) + ").");
  if (!unit) {
    for (std::uint32_t u : placed_units)
      if (u < 1 || u > n)
        return error_text_result("Cannot replace '" + reference + "' with '" + new_lib_id + "': placed unit " +
                                 std::to_string(u) + " does not exist in the new " + std::to_string(n) +
                                 "-unit symbol. Delete and re-place the component deliberately.");
  }

  const std::string quoted = quote_sexp_text(new_lib_id);
  std::vector<sexp::Edit> edits;
  std::set<std::string> old_ids;
  const std::string_view view(text);
  for (const sexp::Span& span : spans) {
    const std::size_t at = view.substr(span.begin, span.end - span.begin).find("(lib_id \"");
    if (at == std::string_view::npos) return error_text_result("A unit of '" + reference + "' has no lib_id");
    const std::size_t open = span.begin + at + 9;
    auto close = find_closing_quote(view, open);
    if (!close || *close >= span.end) return error_text_result("Malformed lib_id");
    old_ids.insert(std::string(view.substr(open, *close - open)));
    edits.push_back(sexp::Edit{quoted, open, *close});
  }
  if (unit) {
    for (const sexp::Span& value : unit_value_spans(view, spans.front()))
      edits.push_back(sexp::Edit{std::to_string(*unit), value.begin, value.end});
  }
  if (old_ids.size() != 1) {
    const std::string joined = text::joined(old_ids, ", ");
    return error_text_result("Component '" + reference + "' already has inconsistent library ids across its units: " +
                             joined);
  }
  const std::string old_lib_id = *old_ids.begin();
  std::string changed = sexp::apply_edits(text, std::move(edits));
  if (!embed_library_symbol_text(changed, new_lib_id, lookup))
    return std::unexpected(library_symbol_refusal(new_lib_id, lookup));
  // A replacement that changes no byte (the symbol the unit has already)
  // leaves the text as read, whose tree serves: it is not parsed again.
  std::optional<sexp::SexpTree> changed_parse;
  if (changed != text) {
    TOLVANE_ASSIGN_OR_RETURN(auto parsed, sexp::sexp_parse(changed));
    changed_parse.emplace(std::move(parsed));
  }
  const sexp::SexpTree& changed_tree = changed_parse ? *changed_parse : *tree;

  auto plan = plan_no_connect_carry(tree->root(), changed_tree.root(), false);
  if (!plan) return std::unexpected(no_connect_carry_refused(plan.error(), path));
  auto carried = move_no_connect_markers(std::move(changed), changed_tree.root(), *plan);
  if (!carried)
    return std::unexpected(no_connect_carry_refused(
        NoConnectUnfollowable{"a no-connect marker that must travel with a pin cannot be located"}, path));
  // The pins of the new symbol land where the old ones stood: none may
  // join another net, as a move's may not.
  std::optional<sexp::SexpTree> marked;
  if (!plan->empty())
    if (auto parsed = sexp::sexp_parse(*carried)) marked = std::move(*parsed);
  {
    const std::set<std::string> units(placed_uuids.begin(), placed_uuids.end());
    TOLVANE_TRY(require_pins_land(kOperation, tree->root(), marked ? marked->root() : changed_tree.root(), units));
  }
  // The junction upkeep reads the trees of the text as read and of the text
  // the markers were carried into.
  const sexp::SexpTree& edited_tree = marked ? *marked : changed_tree;
  JunctionReconcileResult reconciled =
      edited_tree.text() == *carried
          ? reconcile_junctions_after_edit(text, tree->root(), std::move(*carried), edited_tree.root())
          : reconcile_junctions_after_edit(text, std::move(*carried));
  const std::set<std::string> replaced_units(placed_uuids.begin(), placed_uuids.end());
  const PinWireChanges wired = pin_wire_changes_in_uses(
      path, tree->root(), pin_wire_changes(tree->root(), changed_tree.root(), replaced_units), *held);
  // A KiCad 6 design keeps each use's unit in its root's table of part
  // uses: a unit set is written there too, in one transaction.
  std::optional<schematic::DesignInstances> table_design;
  if (unit) {
    auto design = read_design ? std::move(*read_design) : use_table_design(path, text);
    if (!design)
      return error_text_result("'" + platform::display_path(path) +
                               "' is in KiCad 6's format (20211123 or before), whose parts' units KiCad reads from "
                               "the root sheet's table of part uses, and that table could not be read: " +
                               design.error().message() + "; nothing was changed");
    table_design = std::move(*design);
  }
  if (table_design) {
    UseTableChange change;
    change.unit_uuids = placed_uuids;
    change.unit = unit;
    TOLVANE_ASSIGN_OR_RETURN(auto writes, use_table_writes(*table_design, path, text, reconciled.text, {change}));
    if (auto committed = commit_use_table_writes(*table_design, std::move(writes)); !committed) {
      if (auto uncertain = uncertain_write_refusal(kOperation, committed.error()))
        return std::unexpected(std::move(*uncertain));
      return std::unexpected(std::move(committed).error());
    }
  } else if (auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, text, reconciled.text);
             !written) {
    if (auto uncertain = uncertain_write_refusal(kOperation, written.error()))
      return std::unexpected(std::move(*uncertain));
    return std::unexpected(std::move(written).error());
  }
  // The written text's tree: the one the junction upkeep read where it left
  // the text as it was (the tree as read, where nothing changed: the trees
  // of the text as read are not read after this), else a parse of the text
  // written.
  // The nets are compared before the tree as read may go to the read-back.
  std::optional<sexp::SexpTree> written_tree;
  std::optional<std::vector<PinNetChange>> nets_changed = std::vector<PinNetChange>{};
  if (reconciled.text == edited_tree.text()) {
    if (reconciled.text != text) nets_changed = pin_net_changes(path, tree->root(), edited_tree.root(), *held);
    written_tree.emplace(marked          ? std::move(*marked)
                         : changed_parse ? std::move(*changed_parse)
                         : sheet         ? std::move(sheet->tree)
                                         : std::move(*own_tree));
  } else if (auto parsed = sexp::sexp_parse(reconciled.text)) {
    nets_changed = pin_net_changes(path, tree->root(), parsed->root(), *held);
    written_tree.emplace(std::move(*parsed));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto markers_moved, written_tree
                                                    ? verify_no_connects_moved(path, kOperation, *plan, *written_tree)
                                                    : verify_no_connects_moved(path, kOperation, *plan));
  json verified = no_connect_move_rows(markers_moved);

  ComponentExpectation expectation = component_expectation(*found, {});
  for (auto& u : expectation.units) {
    u.lib_id = new_lib_id;
    if (unit) u.unit = *unit;
  }
  auto record = written_tree ? read_back_component(path, reconciled.text, std::move(*written_tree), expectation)
                             : load_schematic_for_component_edit(path, expectation);
  if (!record)
    return std::unexpected(readback_uncertain(
        std::string(kOperation), path,
        refusal_of(record.error()) ? readback_failure_message(record.error())
                                   : "the written schematic cannot be read back: " + record.error().message()));
  json out{{"old_lib_id", old_lib_id},
           {"new_lib_id", record->units.front().lib_id},
           {"unit", unit ? json(*unit) : json()},
           {"units_replaced", record->units.size()},
           {"junctions_added_count", reconciled.added},
           {"junctions_pruned_count", reconciled.pruned},
           {"no_connects_moved_count", verified.size()},
           {"no_connects_moved", std::move(verified)},
           {"pins_off_wires", pin_wire_rows(wired.off)},
           {"pins_onto_wires", pin_wire_rows(wired.onto)},
           {"nets_changed", pin_net_rows(nets_changed)}};
  component_json(out, *record);
  return json_text_result(out);
}

}  // namespace tolvane::core::sch_components
