// The plan of the update: which board footprints the saved schematic adds,
// updates or replaces, which records conflict, which board footprints are
// kept as they are, and the input fingerprint the plan revision starts from.
// Pure: it reads no file and talks to no editor, and every inconsistency
// becomes a diagnostic rather than a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/footprint/sync/board_reading.hpp"
#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_core/footprint/sync/schematic_inputs.hpp"

namespace tolvane::core::footprint {

PcbSyncPlan plan_pcb_sync(std::string_view netlist_text, const std::vector<SyncComponent>& components,
                          const std::vector<SkippedInstance>& skipped, const std::vector<UnassignedSymbol>& unassigned,
                          const BoardReading& board, FootprintPolicy policy);

SyncDiagnostic footprint_pad_missing_diagnostic(const std::string& reference, const std::string& footprint_id,
                                                const std::vector<std::string>& pads);

}  // namespace tolvane::core::footprint
