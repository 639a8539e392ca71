#include "tolvane_core/schematic/part_nets.hpp"

#include <utility>

#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

Result<SheetPartNets> SheetPartNets::load(const std::filesystem::path& file, const std::optional<std::string>& project) {
  auto document = sexp::load_sexp_document(file);
  if (!document) return std::unexpected(std::move(document.error()));
  SheetPartNets out;
  out.document_ = std::make_unique<sexp::LoadedSexpDocument>(std::move(*document));
  const sexp::SexpNode root = out.document_->root();
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  const std::vector<sexp::LabelItem> labels = sexp::collect_net_labels(root);
  // The nets of a shared sheet are named by the design that uses it, and
  // each project's design names them differently.
  auto reading = reading_project(file, root, project);
  if (!reading) return std::unexpected(Error(std::move(reading).error()));
  out.project_ = std::move(*reading);
  out.model_ = std::make_unique<SchematicConnectivity>(build_sch_connectivity(root, wires, labels));
  out.naming_ = name_sheet_nets(out.project_, file, root, labels, *out.model_);
  for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(root)) out.fields_.insert(s.reference);
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
    auto uuid = sexp::sexp_child_value(symbol, "uuid");
    for (const SymbolInstanceRecord& r : counted_instance_records(out.project_, symbol)) {
      out.path_of_reference_.try_emplace(std::string(r.reference), std::string(r.path));
      if (uuid) out.references_by_path_[std::string(r.path)].try_emplace(std::string(*uuid), std::string(r.reference));
    }
  }
  // A sheet of a KiCad 6 design carries no records: each use's references
  // are the root's table's, as KiCad reads them.
  auto design = use_table_design(file, out.document_->text);
  if (!design) return std::unexpected(std::move(design).error());
  if (*design)
    for (UseReading& r : use_table_readings(**design, file, root)) {
      out.path_of_reference_.try_emplace(r.reference, r.instance_path);
      out.references_by_path_[r.instance_path].try_emplace(std::move(r.uuid), std::move(r.reference));
    }
  return out;
}

SheetPartNets::Use& SheetPartNets::use_showing(std::string_view reference) {
  const auto path = path_of_reference_.find(std::string(reference));
  const std::string key = path == path_of_reference_.end() ? std::string() : path->second;
  std::unique_ptr<Use>& use = uses_[key];
  if (use) return *use;
  use = std::make_unique<Use>();
  // A symbol without a record of the use shows its own Reference field, as
  // KiCad falls back to it.
  const std::unordered_map<std::string, std::string>* by_uuid = nullptr;
  if (auto found = references_by_path_.find(key); !key.empty() && found != references_by_path_.end())
    by_uuid = &found->second;
  const PinNetReference reference_of = [by_uuid](const PlacedSymbolPins& p) {
    if (by_uuid && p.symbol.uuid)
      if (auto found = by_uuid->find(*p.symbol.uuid); found != by_uuid->end()) return found->second;
    return p.symbol.reference;
  };
  use->nets = sheet_pin_nets(document_->root(), *model_, reference_of);
  use->naming_use = naming_.use_of_path(key);
  for (std::size_t s = 0; s < use->nets.symbols.size(); ++s)
    use->symbols_by_reference[reference_of(use->nets.symbols[s])].push_back(s);
  return *use;
}

SheetPart SheetPartNets::part(std::string_view reference) {
  Use& use = use_showing(reference);
  SheetPart out;
  auto symbols = use.symbols_by_reference.find(std::string(reference));
  // A part whose definition is not embedded has no pins, but is there.
  out.found = symbols != use.symbols_by_reference.end() || fields_.contains(std::string(reference));
  if (symbols == use.symbols_by_reference.end()) return out;
  for (std::size_t s : symbols->second) {
    const PlacedSymbolPins& placed = use.nets.symbols[s];
    for (std::size_t p = 0; p < placed.pins.size(); ++p)
      out.pins.push_back(SheetPartPin{&placed.pins[p], use.nets.ends[s][p],
                                 pin_named_net(naming_, use.naming_use, *model_, use.nets, s, p)});
  }
  return out;
}

}  // namespace tolvane::core
