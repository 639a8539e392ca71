// The library footprints the update needs (to size and build added
// footprints, to replace others) and the packed items it sends: created
// footprints and rewritten ones, each carrying the schematic's reference,
// value, symbol path, DNP flag and pad nets. The tools that place a library
// footprint on the live board build it here too.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/footprint/sync/board_reading.hpp"
#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"
#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"
#include "tolvane_ipc/client.hpp"

namespace tolvane::core::footprint {

struct PreparedLibraryFootprint {
  PointMm size;  // nominal width and height, mm
  // The whole footprint as KiCad's API takes it: what an added footprint is
  // built from, so that it equals its library copy.
  LibraryFootprintDefinition definition;
};

struct SyncLibraryFailure {
  std::string footprint_id;
  std::vector<std::string> references;
  std::string message;
  std::string code;
};

template <typename Entry>
struct LibraryFootprintSet {
  std::map<std::string, Entry> footprints;
  std::vector<SyncLibraryFailure> failures;  // by footprint id
};
using AddLibrarySet = LibraryFootprintSet<PreparedLibraryFootprint>;
using ReplacementLibrarySet = LibraryFootprintSet<LibraryFootprintDefinition>;

struct PrepareFailure {
  std::string code;
  std::string message;
};

// Never fail: every problem is a failure entry naming each change that needs it.
AddLibrarySet load_library_footprint(const std::filesystem::path& board, const PcbSyncPlan& plan,
                                     bool kicad_10_0_7_or_newer);
ReplacementLibrarySet load_replacement_library_footprints(const std::filesystem::path& board, const PcbSyncPlan& plan,
                                                          bool kicad_10_0_7_or_newer);

SyncDiagnostic library_failure_diagnostic(const SyncLibraryFailure& failure);

struct SyncItems {
  std::vector<ipc::AnyItem> creates;
  std::vector<ipc::AnyItem> updates;
};
// All or nothing: the first error ends it. `open_outline_end_dropped` says
// the editor answers an open polygon outline without its last point, which an
// updated footprint then gets back.
Result<SyncItems> sync_footprint_instance(const PcbSyncPlan& plan, const AddLibrarySet& adds,
                                          const ReplacementLibrarySet& replacements, const BoardReading& board,
                                          bool open_outline_end_dropped);

Status apply_schematic_to_footprint(kiapi::board::types::FootprintInstance& footprint, const std::string& reference,
                                    const std::string& value, const std::string& symbol_path, bool dnp,
                                    const PadNets& pad_nets, const std::map<std::string, std::int32_t>& net_codes,
                                    bool exclude_from_bom = false);
// The part's fields onto the footprint as KiCad's own update puts them: a
// field the footprint has takes the text, one it lacks is added hidden on the
// fabrication layer of its side, at its anchor. Fields of its own stay.
Status apply_symbol_fields(kiapi::board::types::FootprintInstance& footprint, const SymbolFields& fields);
// A footprint placed from the library at `position` on the front, turned by
// `rotation` degrees about its anchor: every item of the library footprint,
// its fields on the library's layers and places.
Result<kiapi::board::types::FootprintInstance> footprint_from_library(
    const LibraryFootprintDefinition& library, std::string_view library_id, PointMm position, double rotation);
// The reference and value of a footprint placed with no symbol behind it.
void name_placed_footprint(kiapi::board::types::FootprintInstance& footprint, const std::string& reference,
                           const std::string& value);

// The library footprint for a tool that places it on the board KiCad holds
// (place_component and its kin), read as the update reads the footprints it
// adds, so that every tool gives one footprint one verdict. One that KiCad's
// API (of the KiCad `version` names) cannot carry whole is refused before
// anything is sent, naming what and the ways on.
Result<LibraryFootprintDefinition> library_footprint_for_live_placement(std::string_view library_id,
                                                                        const std::filesystem::path& board,
                                                                        const ipc::KiCadVersion& version);
// That footprint as the packed item to create: named, at `position` on the
// front, turned by `rotation` degrees; one that cannot be built is refused
// before anything is sent.
Result<ipc::AnyItem> live_placement_item(const LibraryFootprintDefinition& library, std::string_view library_id,
                                         const std::string& reference, const std::string& value, PointMm position,
                                         double rotation);
Status set_datasheet_and_description(kiapi::board::types::FootprintInstance& footprint, const std::string& datasheet,
                                     const std::string& description);

// The routed-pad and missing-pad guards that need the library footprints.
std::vector<SyncDiagnostic> routed_pad_conflicts(const PcbSyncPlan& plan, const ReplacementLibrarySet& library,
                                                 const BoardReading& board);
std::vector<SyncDiagnostic> added_footprint_pad_check(const PcbSyncPlan& plan, const AddLibrarySet& library);

}  // namespace tolvane::core::footprint
