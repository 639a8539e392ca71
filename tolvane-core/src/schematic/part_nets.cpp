#include "tolvane_core/schematic/part_nets.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

namespace {

void add_path(std::vector<std::string>& paths, std::string path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

}  // namespace

Result<SheetPartNets> SheetPartNets::load(const std::filesystem::path& file, const std::optional<std::string>& project) {
  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(file));
  return load(file, std::move(document), project, [](std::string refusal) { return Error(std::move(refusal)); });
}

Result<SheetPartNets> SheetPartNets::load(const std::filesystem::path& file, sexp::LoadedSexpDocument document,
                                          const std::optional<std::string>& project,
                                          const std::function<Error(std::string)>& refused) {
  SheetPartNets out;
  out.document_ = std::make_unique<sexp::LoadedSexpDocument>(std::move(document));
  const sexp::SexpNode root = out.document_->root();
  out.wires_ = sexp::read_wires(root);
  out.labels_ = sexp::collect_net_labels(root);
  // The proof of the sheet's project reads the design's root; the naming
  // and the root's table take its trees rather than parse them again.
  auto parsed = std::make_shared<schematic::ParsedSchematicFiles>();
  const schematic::ParsedSchematicFile own{file, root};
  const ProjectOwnership owner = schematic::prove_project_ownership(file, &own, parsed.get());
  // The nets of a shared sheet are named by the design that uses it, and
  // each project's design names them differently.
  auto reading = reading_project(file, root, project, owner);
  if (!reading) return std::unexpected(refused(std::move(reading).error().message()));
  out.project_ = std::move(*reading);
  out.model_ = std::make_unique<SchematicConnectivity>(build_sch_connectivity(root, out.wires_, out.labels_));
  // A sheet of a KiCad 6 design carries no records: each use's references
  // and units are the root's table's, as KiCad reads them. The design's read
  // keeps the trees of the sheets it walks, which the naming walks too.
  TOLVANE_ASSIGN_OR_RETURN(auto design, (use_table_design(file, out.document_->text, root, owner, parsed)));
  out.naming_ = name_sheet_nets(out.project_, file, root, out.labels_, *out.model_, parsed.get());
  std::unordered_map<std::string, std::string> field_of;
  for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(root)) {
    out.fields_.insert(s.reference);
    if (s.uuid) field_of.emplace(*s.uuid, s.reference);
  }
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
    auto uuid = sexp::sexp_child_value(symbol, "uuid");
    const std::vector<SymbolInstanceRecord> counted = counted_instance_records(out.project_, symbol);
    for (const SymbolInstanceRecord& r : counted) {
      add_path(out.paths_of_reference_[std::string(r.reference)], std::string(r.path));
      if (!uuid) continue;
      out.references_by_path_[std::string(r.path)].try_emplace(std::string(*uuid), std::string(r.reference));
      if (r.unit) out.units_by_path_[std::string(r.path)].try_emplace(std::string(*uuid), *r.unit);
    }
    // A part that records another designator in every use shows its
    // Reference field in none (a sheet whose copied root's records, written
    // last, KiCad shows in both designs).
    const std::string field = sexp::symbol_property_value(symbol, "Reference").value_or("");
    if (!design && !counted.empty() && counted.size() == out.project_.instance_paths.size() &&
        std::none_of(counted.begin(), counted.end(), [&](const SymbolInstanceRecord& r) { return r.reference == field; }))
      for (const SymbolInstanceRecord& r : counted) out.read_as_[field].insert(std::string(r.reference));
  }
  if (design)
    for (UseReading& r : use_table_readings(*design, file, root)) {
      if (auto field = field_of.find(r.uuid); field != field_of.end() && field->second != r.reference)
        out.read_as_[field->second].insert(r.reference);
      add_path(out.paths_of_reference_[r.reference], r.instance_path);
      out.units_by_path_[r.instance_path].try_emplace(r.uuid, r.unit);
      out.references_by_path_[r.instance_path].try_emplace(std::move(r.uuid), std::move(r.reference));
    }
  return out;
}


SheetPartNets::Use& SheetPartNets::use_of_path(const std::string& key) {
  std::unique_ptr<Use>& use = uses_[key];
  if (use) return *use;
  use = std::make_unique<Use>();
  // A symbol without a record of the use shows its own Reference field and
  // unit, as KiCad falls back to them.
  const std::unordered_map<std::string, std::string>* by_uuid = nullptr;
  if (auto found = references_by_path_.find(key); !key.empty() && found != references_by_path_.end())
    by_uuid = &found->second;
  const std::unordered_map<std::string, std::uint32_t>* units = nullptr;
  if (auto found = units_by_path_.find(key); !key.empty() && found != units_by_path_.end()) units = &found->second;
  const PinNetReference reference_of = [by_uuid](const PlacedSymbolPins& p) {
    if (by_uuid && p.symbol.uuid)
      if (auto found = by_uuid->find(*p.symbol.uuid); found != by_uuid->end()) return found->second;
    return p.symbol.reference;
  };
  const PinNetUnit unit_of = [units](const sexp::PlacedSymbolItem& s) -> std::optional<std::uint32_t> {
    if (units && s.uuid)
      if (auto found = units->find(*s.uuid); found != units->end()) return found->second;
    return std::nullopt;
  };
  use->nets = sheet_pin_nets(document_->root(), *model_, reference_of, unit_of);
  use->naming_use = naming_.use_of_path(key);
  for (std::size_t s = 0; s < use->nets.symbols.size(); ++s) {
    use->references.push_back(reference_of(use->nets.symbols[s]));
    use->symbols_by_reference[use->references.back()].push_back(s);
  }
  return *use;
}

SheetPartNets::Use& SheetPartNets::use_of_naming(std::size_t u) {
  const std::string& path = u < naming_.uses.size() ? naming_.uses[u].instance_path : std::string();
  return use_of_path(references_by_path_.contains(path) ? path : std::string());
}

void SheetPartNets::add_pins(SheetNet& net, const Use& use, const std::function<bool(std::size_t, std::size_t)>& on,
                             std::set<std::pair<std::string, std::string>>& listed) {
  for (std::size_t s = 0; s < use.nets.symbols.size(); ++s) {
    const PlacedSymbolPins& placed = use.nets.symbols[s];
    for (std::size_t p = 0; p < placed.pins.size(); ++p)
      if (on(s, p) && listed.emplace(use.references[s], placed.pins[p].number).second)
        net.pins.push_back(SheetNetPin{use.references[s], &placed, &placed.pins[p], use.nets.ends[s][p]});
  }
}

std::vector<std::string> SheetPartNets::paths_showing(std::string_view reference) const {
  auto found = paths_of_reference_.find(std::string(reference));
  if (found == paths_of_reference_.end()) return {std::string()};
  std::vector<std::string> paths = found->second;
  // KiCad's order of the uses; a record of a path the design does not walk
  // comes last.
  auto order = [&](const std::string& path) {
    for (std::size_t u = 0; u < naming_.uses.size(); ++u)
      if (naming_.uses[u].instance_path == path) return u;
    return naming_.uses.size();
  };
  std::stable_sort(paths.begin(), paths.end(),
                   [&](const std::string& a, const std::string& b) { return order(a) < order(b); });
  return paths;
}

SheetPartNets::UsePins SheetPartNets::use_pins(std::string_view reference) {
  Use& use = use_of_path(paths_showing(reference).front());
  UsePins out;
  out.naming_use = use.naming_use;
  for (std::size_t s = 0; s < use.nets.symbols.size(); ++s) {
    const PlacedSymbolPins& placed = use.nets.symbols[s];
    for (std::size_t p = 0; p < placed.pins.size(); ++p)
      out.pins.push_back(SheetNetPin{use.references[s], &placed, &placed.pins[p], use.nets.ends[s][p]});
  }
  return out;
}

SheetPart SheetPartNets::part(std::string_view reference) {
  SheetPart out;
  if (auto read = read_as_.find(std::string(reference));
      read != read_as_.end() && !paths_of_reference_.contains(std::string(reference))) {
    out.read_as.assign(read->second.begin(), read->second.end());
    return out;
  }
  out.found = fields_.contains(std::string(reference));
  const std::vector<std::string> paths = paths_showing(reference);
  // A unit that two uses show under one reference is listed once.
  std::set<std::pair<std::size_t, std::uint32_t>> shown;
  for (const std::string& path : paths) {
    Use& use = use_of_path(path);
    auto symbols = use.symbols_by_reference.find(std::string(reference));
    // A part whose definition is not embedded has no pins, but is there.
    if (symbols == use.symbols_by_reference.end()) continue;
    out.found = true;
    for (std::size_t s : symbols->second) {
      const PlacedSymbolPins& placed = use.nets.symbols[s];
      if (!shown.emplace(s, placed.symbol.unit).second) continue;
      for (std::size_t p = 0; p < placed.pins.size(); ++p)
        out.pins.push_back(SheetPartPin{&placed.pins[p], use.nets.ends[s][p],
                                   pin_named_net(naming_, use.naming_use, *model_, use.nets, s, p)});
    }
  }
  return out;
}

std::optional<SheetNet> SheetPartNets::net(std::string_view name) {
  // The name as KiCad spells it in some use first; only where no use spells
  // it so, with its escapes written out.
  for (const bool by_text : {false, true}) {
    const std::string asked = by_text ? net_text_of(name) : std::string(name);
    auto is_asked = [&](const std::optional<std::string>& n) {
      return n && (by_text ? net_text_of(*n) == asked : *n == asked);
    };
    SheetNet out;
    bool named = false;
    std::set<std::pair<std::string, std::string>> listed;
    std::unordered_set<PointKey, PointKeyHash> roots;
    for (std::size_t u = 0; u < naming_.uses.size(); ++u) {
      Use& use = use_of_naming(u);
      for (const auto& [root, text] : naming_.names[u])
        if (is_asked(text) && roots.insert(root).second) {
          if (!named) out.named = named_net(naming_, u, *model_, use.nets, root);
          named = true;
          out.roots.push_back(root);
        }
      add_pins(
          out, use,
          [&](std::size_t s, std::size_t p) {
            const NamedNet net = pin_named_net(naming_, u, *model_, use.nets, s, p);
            if (!is_asked(net.name)) return false;
            if (!named) out.named = net;
            named = true;
            // A no-connect pin on a net of its own is no point of the model's.
            if (use.nets.own_nets[s][p].empty() && roots.insert(use.nets.roots[s][p]).second)
              out.roots.push_back(use.nets.roots[s][p]);
            return true;
          },
          listed);
    }
    if (named) return out;
  }
  return std::nullopt;
}

SheetNet SheetPartNets::net_of_roots(const std::vector<PointKey>& roots) {
  SheetNet out;
  out.roots = roots;
  const std::unordered_set<PointKey, PointKeyHash> on(roots.begin(), roots.end());
  Use& use = use_of_naming(0);
  if (!roots.empty()) out.named = named_net(naming_, 0, *model_, use.nets, roots.front());
  std::set<std::pair<std::string, std::string>> listed;
  add_pins(
      out, use,
      [&](std::size_t s, std::size_t p) { return use.nets.own_nets[s][p].empty() && on.contains(use.nets.roots[s][p]); },
      listed);
  return out;
}

}  // namespace tolvane::core
