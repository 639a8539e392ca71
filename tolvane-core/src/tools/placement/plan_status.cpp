/*
 * Turns a plan's status into its JSON pair; without reasons the second value is an empty array,
 * not null.
 */
#include "tools/placement/plan_status.hpp"

namespace tolvane::core::placement {

std::pair<json, json> plan_status_json(const PlanStatus& status) {
  json reasons = json::array();
  for (const std::string& r : status.reasons()) reasons.push_back(r);
  return {json(status.applicable() ? "applicable" : "blocked"), std::move(reasons)};
}

}  // namespace tolvane::core::placement
