// The update's work on the board KiCad holds open: read it, plan, check the
// plan against the library, the routed copper and the saved board, seal the
// plan revision, and, for an apply whose revision still matches, commit
// every change as one undo step and read the board back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_core/footprint/sync/schematic_inputs.hpp"
#include "tolvane_ipc/client.hpp"

namespace tolvane::core::footprint {

inline constexpr const char* kUndoStep = "Update PCB from saved schematic";

struct PcbSyncJobInput {
  std::filesystem::path board;
  std::string netlist_text;
  SyncNetlist netlist;
  std::size_t hierarchy_files = 0;
  std::optional<std::string> expected_plan_revision;
  FootprintPolicy policy = FootprintPolicy::keep;
  bool dry_run = true;
};

// What the job ended with: the plan, its status ("ready", "noop",
// "conflict" or "applied") and whether it was applied.
struct PcbSyncOutcome {
  PcbSyncPlan plan;
  std::string status;
  bool applied = false;
};

// The client is bound to `document`, the board open in KiCad.
Result<PcbSyncOutcome> pcb_sync_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& document,
                                    const PcbSyncJobInput& input);

}  // namespace tolvane::core::footprint
