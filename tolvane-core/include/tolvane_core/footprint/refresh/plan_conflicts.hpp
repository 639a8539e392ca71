// The schematic-to-board update's plan, as far as its conflict checks (routed
// pads, library footprints, board data the API cannot carry) touch it: once
// one of them found conflicts, the plan holds them, plans no change, and can
// only answer "conflict", so nothing of it can be applied.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace tolvane::core::footprint {

struct PlanConflict {
  std::string code;
  std::string message;
  friend bool operator==(const PlanConflict&, const PlanConflict&) = default;
};

enum class UpdatePlanState : int { changes_planned = 0, nothing_to_change = 1, conflict = 2 };

// `Change` is the update's own record of one planned footprint change.
template <typename Change>
struct BoardUpdatePlan {
  std::vector<PlanConflict> conflict_list;
  std::uint64_t conflicts = 0;
  std::vector<Change> footprint_changes;
  std::uint64_t footprints_added = 0;
  std::uint64_t footprints_updated = 0;
  std::uint64_t pads_reassigned = 0;
  std::uint64_t footprints_replaced = 0;
  UpdatePlanState state = UpdatePlanState::nothing_to_change;
};

// Even an empty list leaves the plan conflicted: the caller records only
// when a check failed.
template <typename Change>
void record_plan_conflicts(BoardUpdatePlan<Change>& plan, std::vector<PlanConflict> found) {
  plan.conflicts += found.size();
  plan.conflict_list.insert(plan.conflict_list.end(), std::make_move_iterator(found.begin()),
                            std::make_move_iterator(found.end()));
  plan.footprint_changes.clear();
  plan.footprints_added = plan.footprints_updated = plan.pads_reassigned = plan.footprints_replaced = 0;
  plan.state = UpdatePlanState::conflict;
}

}  // namespace tolvane::core::footprint
