// batch_delete and batch_delete_schematic_components: whole components (every
// placed unit of a reference, also when one unit is named by its UUID) and
// other top-level items, removed in one structural edit with the no-connect
// flags and junction upkeep their pins needed. Entries that cannot be
// resolved are reported while the others go; when none resolves, nothing is
// written.
#include <map>
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/deletion.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

// Structure every sheet needs; deleting one of these by UUID would leave a
// file KiCad cannot open, or one that has forgotten its own identity.
bool protected_kind(std::string_view kind) {
  for (std::string_view k : {"uuid", "paper", "version", "generator", "generator_version", "title_block",
                             "lib_symbols", "embedded_fonts", "sheet_instances", "symbol_instances"})
    if (kind == k) return true;
  return false;
}

// Appends `value` once, keeping the order of first appearance.
void add_once(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& value) {
  if (seen.insert(value).second) list.push_back(value);
}

// The entries of an array member, each a text or none for an entry of
// another kind (refused per entry once the sheet is read); none for a member
// that is no array.
std::optional<std::vector<std::optional<std::string>>> entries(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(it->size());
  for (const json& e : *it) out.push_back(e.is_string() ? std::optional(e.get<std::string>()) : std::nullopt);
  return out;
}

using text::joined;

}  // namespace

Result<DeleteRequest> read_delete(const json& args, bool lenient) {
  DeleteRequest request;
  request.lenient = lenient;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  request.references = entries(args, "references");
  if (!request.references && !lenient) return std::unexpected(refuse_text("Missing 'references' array"));
  if (lenient) request.uuids = entries(args, "uuids");
  return request;
}

Result<DeleteRequest> read_batch_delete(const json& args) { return read_delete(args, true); }
Result<DeleteRequest> read_component_delete(const json& args) { return read_delete(args, false); }

Result<CallToolResult> delete_items(const DeleteRequest& request, const ServerContext&) {
  const std::string_view operation = request.lenient ? "batch_delete" : "batch_delete_schematic_components";
  const std::filesystem::path path = platform::utf8_path(request.schematic);
  const auto& references = request.references;
  const auto& uuids = request.uuids;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  auto tree = sexp::sexp_parse_owned(std::move(text));
  if (!tree) return std::unexpected(target_refused(target_error_from_parse(path, tree.error())));
  const std::string_view text_as_read = tree->text();
  std::map<std::string, std::vector<std::string>> references_by_uuid;
  for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(tree->root()))
    if (s.uuid) references_by_uuid[*s.uuid].push_back(s.reference);
  // A part is named as KiCad reads it: on a KiCad 6 sheet by its designators
  // in the root's table, whatever its Reference field says; on a later sheet
  // used more than once by the records of each use too.
  const std::vector<UseReading> table = sheet_use_readings(path, tree->root());
  const NamedParts parts(sheet_project(path, tree->root()), tree->root(), table);
  auto placed = [&](const std::string& reference) {
    auto named = parts.units(reference);
    return !named || !named->empty();
  };
  auto index = index_schematic_items_by_uuid(path, text_as_read);
  if (!index) return std::unexpected(target_refused(index.error()));

  std::vector<std::string> errors, delete_references, delete_uuids;
  std::set<std::string> seen_references, seen_uuids;
  if (references) {
    for (const std::optional<std::string>& r : *references) {
      if (!r) {
        errors.push_back("Component reference must be a string");
      } else if (placed(*r)) {
        add_once(delete_references, seen_references, *r);
      } else {
        errors.push_back("Component '" + *r + "' not found");
      }
    }
  }
  if (uuids) {
    for (const std::optional<std::string>& u : *uuids) {
      if (!u) {
        errors.push_back("Schematic UUID must be a string");
        continue;
      }
      const std::string& uuid = *u;
      auto item = index->find(uuid);
      if (item == index->end()) {
        errors.push_back("UUID '" + uuid + "' not found");
      } else if (protected_kind(item->second.kind)) {
        errors.push_back("UUID '" + uuid + "' belongs to protected schematic structure '" + item->second.kind + "'");
      } else if (item->second.kind == "symbol") {
        // A unit named by its UUID takes its whole component with it: a part
        // with one unit gone is no part KiCad can annotate or place.
        auto identity = references_by_uuid.find(uuid);
        std::vector<std::string> owners;
        if (identity != references_by_uuid.end()) {
          std::set<std::string> distinct(identity->second.begin(), identity->second.end());
          owners.assign(distinct.begin(), distinct.end());
        }
        const std::string target = "schematic symbol UUID " + uuid;
        if (owners.empty())
          return std::unexpected(target_refused(
              SchematicTargetError::unresolved(target, "the symbol has no structural reference identity")));
        if (owners.size() > 1) return std::unexpected(target_refused(SchematicTargetError::ambiguous(target, owners)));
        add_once(delete_references, seen_references, owners.front());
      } else {
        add_once(delete_uuids, seen_uuids, uuid);
      }
    }
  }
  if (delete_references.empty() && delete_uuids.empty())
    return std::unexpected(target_refused(
        target_error_with_reason(path, errors.empty() ? "no schematic items were selected" : joined(errors, "; "))));

  auto plan = delete_schematic_items(path, *tree, parts, delete_references, delete_uuids);
  if (!plan) return std::unexpected(target_refused(plan.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto committed, delete_component_structural(path, *plan, operation));
  const ComponentDeletionOutcome& outcome = committed;

  json deleted = json::array();
  json components = json::array();
  for (const std::string& reference : delete_references) {
    auto units = outcome.units_by_reference.find(reference);
    if (units == outcome.units_by_reference.end()) continue;
    deleted.push_back(reference);
    components.push_back(json{{"reference", reference},
                              {"deleted_units", units->second.size()},
                              {"deleted_unit_uuids", units->second}});
  }
  const std::set<std::string> reported(outcome.deleted_item_uuids.begin(), outcome.deleted_item_uuids.end());
  json items = json::array();
  for (const std::string& uuid : delete_uuids) {
    if (!reported.contains(uuid)) continue;
    deleted.push_back(uuid);
    items.push_back(uuid);
  }
  const std::size_t deleted_count = deleted.size();
  return json_text_result(json{{"deleted", std::move(deleted)},
                               {"deleted_count", deleted_count},
                               {"deleted_components", std::move(components)},
                               {"deleted_item_uuids", std::move(items)},
                               {"removed_no_connect_uuids", outcome.removed_no_connect_uuids},
                               {"removed_no_connects_count", outcome.removed_no_connect_uuids.size()},
                               {"junctions_added_uuids", outcome.junctions_added},
                               {"junctions_added_count", outcome.junctions_added.size()},
                               {"junctions_pruned_uuids", outcome.junctions_pruned},
                               {"junctions_pruned_count", outcome.junctions_pruned.size()},
                               {"errors", errors}});
}


}  // namespace tolvane::core::sch_batch
