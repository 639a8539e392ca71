// What the update takes from the saved schematic: the sheet files of the
// hierarchy (each proven present, closed in KiCad's editor and parseable),
// the parts of the netlist kicad-cli exported from them, and the placement
// flags of every placed symbol, which set parts aside as not on the board and
// decide their DNP and BOM state: a part left out of the BOM (a mounting hole,
// a logo) is still placed, as KiCad's own update places it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::schematic {
struct ParsedSchematicFiles;
}

namespace tolvane::core::footprint {

struct SyncComponent {
  std::string reference;
  std::string value;
  std::string footprint_id;  // trimmed, never empty
  std::string symbol_path;
  std::string datasheet;
  std::string description;
  PadNets pad_nets;
  bool dnp = false;
  SymbolFields fields;
  bool exclude_from_bom = false;  // the symbol is not in the BOM
};

struct UnassignedSymbol {
  std::string reference;
  std::string value;
  std::string symbol_path;
  std::optional<std::string> lib_id;
};

struct SkippedInstance {
  std::string reference;
  std::string symbol_path;
};

struct SyncNetlist {
  std::vector<SyncComponent> components;
  std::vector<SkippedInstance> skipped;
  std::vector<UnassignedSymbol> unassigned;
};

// The canonical path of every sheet file, each once, depth first from the root.
// With `parsed`, each sheet's text is parsed to a tree once and its model read
// from that tree where the model reads it alike; the trees are kept there, by
// canonical path, for the call's later reads of the same files.
Result<std::vector<std::filesystem::path>> load_sync_schematic_hierarchy(
    const std::filesystem::path& root, schematic::ParsedSchematicFiles* parsed = nullptr);

Result<SyncNetlist> parse_sync_netlist(std::string_view text);

// Filters and completes `netlist` from the placed symbols of `files`. A file
// whose text is that of a tree in `parsed` is read from the tree, not parsed
// again.
Status read_schematic_symbol_instances(const std::vector<std::filesystem::path>& files, SyncNetlist& netlist,
                                       const schematic::ParsedSchematicFiles* parsed = nullptr);

}  // namespace tolvane::core::footprint
