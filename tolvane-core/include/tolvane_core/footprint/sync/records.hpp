// The records of the schematic-to-board update: the plan, its changes and
// diagnostics, and the rendering of its changes that the plan revision
// digests, which must give the same bytes for the same plan on every run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/board/board_edits.hpp"

namespace tolvane::core::footprint {

using PadNets = std::map<std::string, std::string>;  // pad number -> net name, byte order
// A part's own fields as the netlist lists them (name, text), in its order:
// every field but Footprint, Datasheet and Description, which have places of
// their own.
using SymbolFields = std::vector<std::pair<std::string, std::string>>;

struct PointMm {
  double x = 0;
  double y = 0;
};

// What an updated or replaced footprint keeps from the board.
struct PreservedBoardState {
  PointMm position;
  double rotation = 0;
  std::string layer;
  bool locked = false;
};

struct AddChange {
  std::string reference;
  std::string value;
  std::string footprint_id;
  std::string symbol_path;
  bool dnp = false;
  PadNets pad_nets;
  PointMm position;
  std::string datasheet;
  std::string description;
  SymbolFields fields;
  bool exclude_from_bom = false;
};

struct UpdateChange {
  std::string kiid;
  std::string reference;
  std::string value;
  std::string symbol_path;
  bool dnp = false;
  PadNets pad_nets;
  PreservedBoardState preserve;
  std::string datasheet;
  std::string description;
  SymbolFields fields;
  bool exclude_from_bom = false;
};

struct ReplaceChange {
  std::string kiid;
  std::string reference;
  std::string board_footprint_id;
  std::string footprint_id;
  std::string value;
  std::string symbol_path;
  bool dnp = false;
  PadNets pad_nets;
  PreservedBoardState preserve;
  SymbolFields fields;
  bool exclude_from_bom = false;
};

using PlannedFootprintChange = std::variant<AddChange, UpdateChange, ReplaceChange>;

struct SyncDiagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> reference;
  std::vector<std::string> references;
  std::optional<std::string> footprint_id;
};

// reference and references [reference] when given; no footprint id.
SyncDiagnostic new_sync_diagnostic(std::string code, std::string message,
                                   std::optional<std::string> reference = std::nullopt);
// `reference` is set only when `references` has exactly one entry.
SyncDiagnostic sync_diagnostic_with_refs(std::string code, std::string message, std::vector<std::string> references,
                                         std::optional<std::string> footprint_id = std::nullopt);

enum class UnassignedBoardState { kept, absent };

struct UnassignedFootprint {
  std::string reference;
  std::string value;
  std::optional<std::string> lib_id;
  std::string symbol_path;
  UnassignedBoardState board_state = UnassignedBoardState::absent;
};

// An added footprint: where the update puts it beside the board, and where
// KiCad holds it once the apply is committed (read back; none before the
// apply, or when KiCad's board shows no footprint of the reference).
struct StagedFootprint {
  std::string reference;
  PointMm staged;
  std::optional<PointMm> held;
};

// The item classes KiCad would not list of which the saved board holds some,
// whether it measured the board, and the footprints staged.
struct BoardStaging {
  std::vector<board::UnavailableItemClass> unavailable;
  bool measured = false;
  std::vector<StagedFootprint> placed;
};

struct SyncCount {
  std::uint64_t planned = 0;
  std::uint64_t applied = 0;
};

enum class PlanStatus : std::uint8_t { ready = 0, noop = 1, conflict = 2 };
enum class FootprintPolicy : std::uint8_t { keep = 0, replace = 1 };

struct PcbSyncPlan {
  std::string revision;
  std::vector<PlannedFootprintChange> changes;
  std::vector<SyncDiagnostic> diagnostics;
  std::vector<UnassignedFootprint> unassigned_footprints;
  std::vector<SyncDiagnostic> kept_footprints;
  std::optional<BoardStaging> staging;
  SyncCount footprints_added, footprints_updated, pads_reassigned, board_only_preserved, skipped_by_flag,
      unassigned_footprint, kept_footprint, footprints_replaced, conflicts;
  PlanStatus status = PlanStatus::noop;
  FootprintPolicy policy = FootprintPolicy::keep;
};

// Conflict; the change counts and the changes dropped, the rest kept.
void block_plan_with_conflicts(PcbSyncPlan& plan, std::vector<SyncDiagnostic> found);

// "A, B, C" of the first eight; "<those> and N more" past eight.
std::string join_reference_list(const std::vector<std::string>& references);

// The compact field-order rendering that the revision digests: a JSON array
// of one record per change.
std::string revision_changes_text(const std::vector<PlannedFootprintChange>& changes);

inline const char* kind_name(const PlannedFootprintChange& change) {
  return change.index() == 0 ? "add" : change.index() == 1 ? "update" : "replace";
}

}  // namespace tolvane::core::footprint
