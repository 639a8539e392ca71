// Whether a placement plan may be applied: the blocking reasons gathered
// while planning, in the order they were found. A plan with none is
// applicable; a plan with any is never applied, and a request to apply it is
// refused with the same reasons.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::placement {

class PlanStatus {
 public:
  void add_blocking_reason(std::string_view reason) { reasons_.emplace_back(reason); }
  void add_blocking_reason(std::string&& reason) { reasons_.push_back(std::move(reason)); }
  void add_blocking_reason(const char* reason) { reasons_.emplace_back(reason); }

  bool applicable() const { return reasons_.empty(); }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  std::vector<std::string> reasons_;
};

// "applicable" or "blocked", and the reasons as an array of strings; the
// values of a plan's `plan_status` and `blocking_reasons`.
std::pair<json, json> plan_status_json(const PlanStatus& status);

}  // namespace tolvane::core::placement
