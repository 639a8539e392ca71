// Outcome records: how much of a mutating request took effect, and whether a
// retry is safe. Added as "outcome" next to a result's own members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

enum class OutcomeStatus { Complete, Partial, Failed, Uncertain };

const char* outcome_status_text(OutcomeStatus status);

json outcome_build(OutcomeStatus status, std::string target, std::string source, std::uint64_t requested,
                   std::uint64_t completed, std::uint64_t failed, std::optional<json> retry);
json outcome_retry_guidance_partial(std::vector<std::uint64_t> failed_item_indexes);
json outcome_retry_guidance_refused();
json outcome_retry_guidance_uncertain();

}  // namespace tolvane::core
