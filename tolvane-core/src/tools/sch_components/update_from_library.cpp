// update_symbols_from_library: the definitions a sheet embeds re-read from
// its libraries, as byte-range replacements of the embedded lists only. A
// definition whose library moved or removed pins is left as it is unless the
// caller allows it, since wires and labels attach at pin coordinates.
#include <memory>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

constexpr std::string_view kOperation = "update_symbols_from_library";

// The quoted name after "(symbol" of an embedded list, read from its text:
// the list itself may not parse.
std::optional<std::string> embedded_name(std::string_view list) {
  if (!list.starts_with("(symbol")) return std::nullopt;
  std::size_t i = 7;
  while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' || list[i] == '\r')) ++i;
  if (i == 7 || i >= list.size() || list[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < list.size() && list[i] != '"'; ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) ++i;
    out += list[i];
  }
  if (i >= list.size()) return std::nullopt;
  return out;
}

// The lib_ids whose embedded list does not parse: its pins cannot be
// compared with the library's.
std::set<std::string> unreadable_embedded(std::string_view text) {
  std::set<std::string> out;
  std::set<std::string> seen;
  for (const sexp::Span& span : sexp::child_list_spans(text, "lib_symbols")) {
    const std::string_view list = text.substr(span.begin, span.end - span.begin);
    auto name = embedded_name(list);
    if (!name || !seen.insert(*name).second) continue;  // the first list of a name is the one refreshed
    if (!sexp::sexp_parse(list)) out.insert(*name);
  }
  return out;
}

}  // namespace

Result<LibraryUpdateRequest> read_library_update_request(const json& args) {
  LibraryUpdateRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.symbols, read_symbols_request(args));
  TOLVANE_ASSIGN_OR_RETURN(request.allow_pin_moves,
                           flag_arg(args, "allow_pin_moves", false, FlagRefusal::UseFallback));
  return request;
}

ToolAnswer update_symbols_from_library(const LibraryUpdateRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.symbols.schematic;
  const std::optional<std::vector<std::string>>& references = request.symbols.references;
  const bool dry_run = request.symbols.dry_run;
  const bool allow_pin_moves = request.allow_pin_moves;

  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(path));
  const std::string as_read = document.text;
  const std::vector<sexp::PlacedSymbolItem> placed = sexp::read_placed_symbols(document.root());
  // The parts asked, by the designators KiCad reads (on a KiCad 6 sheet, the
  // root's table's).
  std::set<std::string> selected;
  // The design's files parsed for the parts' names and the proof of the
  // sheet's project serve the naming of the nets before and after.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  if (references) {
    const SheetDesignReading design = sheet_design_reading(path, document.root());
    held = design.trees;
    const NamedParts parts(design.project, document.root(), design.table);
    PartsNamedOnce named_once;
    for (const std::string& r : *references) {
      auto named = parts.units(r);
      if (!named) return std::unexpected(target_refused(named.error()));
      if (named->empty()) return error_text_result("Component '" + r + "' not found in " + platform::path_bytes(path));
      if (auto twice = named_once.add(r, std::span<const NamedUnit>(*named)))
        return std::unexpected(target_refused(*twice));
      for (const NamedUnit& u : *named) selected.insert(u.item.lib_id);
    }
  }
  std::vector<std::string> targets;
  std::set<std::string> seen;
  for (const auto& s : placed) {
    if (references && !selected.contains(s.lib_id)) continue;
    if (seen.insert(s.lib_id).second) targets.push_back(s.lib_id);
  }
  auto resolver =
      project_lib_table_dir(path, schematic::ParsedSchematicFile{path, document.root()}, held.get());
  if (!resolver) return std::unexpected(schematic_ownership_refusal(resolver.error()));

  // The refresh would replace an unreadable embedded copy unchecked; without
  // allow_pin_moves that copy is reported instead and keeps its bytes.
  const std::set<std::string> unreadable = allow_pin_moves ? std::set<std::string>{} : unreadable_embedded(as_read);
  std::vector<std::string> refreshed;
  for (const std::string& id : targets)
    if (!unreadable.contains(id)) refreshed.push_back(id);
  std::string text = as_read;
  const std::vector<schematic::LibSymbolRefresh> outcomes =
      schematic::refresh_lib_symbols(text, refreshed, allow_pin_moves, resolver->callback());

  json updated = json::array(), unchanged = json::array(), pins_moved = json::array(), errors = json::array();
  std::size_t next = 0;
  for (const std::string& id : targets) {
    if (unreadable.contains(id)) {
      pins_moved.push_back(json{{"lib_id", id},
                                {"pins", json::array({"the embedded definition cannot be read, so its pins cannot "
                                                      "be compared with the library's"})}});
      continue;
    }
    const schematic::LibSymbolRefresh& r = outcomes.at(next++);
    using Kind = schematic::LibSymbolRefresh::Kind;
    switch (r.kind) {
      case Kind::Updated: updated.push_back(id); break;
      case Kind::Unchanged: unchanged.push_back(id); break;
      case Kind::PinsMoved: pins_moved.push_back(json{{"lib_id", id}, {"pins", r.messages}}); break;
      case Kind::LibraryMissing:
        errors.push_back("'" + id + "' no longer resolves in any registered library \u2014 the embedded copy is left "
                                    "as it is");
        break;
      case Kind::NotEmbedded: errors.push_back("'" + id + "' has no embedded definition to update"); break;
    }
  }
  // A definition whose pins moved moves them on the sheet: none may land on
  // another net, as a moved part's may not; the answer names the pins it
  // takes off wires or puts onto them. Any new definition may put a pin on
  // another net (a power symbol's pin renamed, a pin made a hidden power
  // input): the answer names the pins whose net changes.
  // A pin moved onto a wire's middle gets the junction a moved part's pin
  // gets, which cuts the wire there: KiCad joins a pin to a wire at the
  // wire's ends only.
  PinWireChanges wired;
  std::optional<std::vector<PinNetChange>> nets_changed = std::vector<PinNetChange>{};
  JunctionReconcileResult junctions;
  if (!updated.empty()) {
    auto after = sexp::sexp_parse(text);
    TOLVANE_TRY(after);
    std::set<std::string> changed;
    for (const json& id : updated) changed.insert(id.get<std::string>());
    std::set<std::string> moved;
    for (const auto& s : placed)
      if (s.uuid && changed.contains(s.lib_id)) moved.insert(*s.uuid);
    if (allow_pin_moves) {
      TOLVANE_TRY(require_pins_land(kOperation, document.root(), after->root(), moved));
      wired = pin_wire_changes_in_uses(path, document.root(), pin_wire_changes(document.root(), after->root(), moved),
                                       *held);
      junctions = reconcile_junctions_after_edit(as_read, document.root(), text, after->root());
      if (junctions.text != text) {
        text = junctions.text;
        auto kept = sexp::sexp_parse(text);
        TOLVANE_TRY(kept);
        after = std::move(kept);
      }
    }
    nets_changed = pin_net_changes(path, document.root(), after->root(), *held);
  }
  if (!updated.empty() && !dry_run) {
    if (auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, as_read, text); !written) {
      if (auto uncertain = uncertain_write_refusal(kOperation, written.error()))
        return std::unexpected(std::move(*uncertain));
      return std::unexpected(std::move(written).error());
    }
  }
  json out{{"updated_count", updated.size()}, {"updated", std::move(updated)}, {"unchanged", std::move(unchanged)},
           {"errors", std::move(errors)}, {"dry_run", dry_run}};
  if (!pins_moved.empty())
    out["hint"] =
        "Symbols listed in pins_moved were left untouched: the library moved or removed pins, and wires and labels "
        "attach at pin coordinates. Pass allow_pin_moves: true to update them anyway, then reconnect.";
  out["pins_moved"] = std::move(pins_moved);
  out["pins_off_wires"] = pin_wire_rows(wired.off);
  out["pins_onto_wires"] = pin_wire_rows(wired.onto);
  if (allow_pin_moves) {
    out["junctions_added_count"] = junctions.added;
    out["junctions_pruned_count"] = junctions.pruned;
  }
  out["nets_changed"] = pin_net_rows(nets_changed);
  // Each definition was compared with the chosen KiCad's libraries: where
  // they are out of reach, or of no telling release, the answer says so.
  if (auto note = stock_libraries_note("symbols")) out["note"] = std::move(*note);
  return json_text_result(out);
}

}  // namespace tolvane::core::sch_components
