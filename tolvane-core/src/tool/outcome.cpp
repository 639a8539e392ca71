/*
 * Builds the outcome record of a request, writes it into a result's JSON text and reads the status
 * back. outcome_attach and outcome_status_of both work on text in the result, so the result alone
 * carries the status. The words in outcome_status_text and outcome_status_of have to match, and a
 * new status needs an entry in both.
 */
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/result_records.hpp"

namespace tolvane::core {

const char* outcome_status_text(OutcomeStatus status) {
  switch (status) {
    case OutcomeStatus::Complete: return "complete";
    case OutcomeStatus::Partial: return "partial";
    case OutcomeStatus::Failed: return "failed";
    case OutcomeStatus::Uncertain: return "uncertain";
  }
  return "failed";
}

// "retry" is written as null when there is no guidance, so the key is always present. The counts
// are stored as given, without a check that they add up.
json outcome_build(OutcomeStatus status, std::string target, std::string source, std::uint64_t requested,
                   std::uint64_t completed, std::uint64_t failed, std::optional<json> retry) {
  return json{{"status", outcome_status_text(status)},
              {"target", std::move(target)},
              {"source", std::move(source)},
              {"requested", requested},
              {"completed", completed},
              {"failed", failed},
              {"retry", retry ? std::move(*retry) : json(nullptr)}};
}

// The indexes name the failed input items, so that items already applied are not sent again.
json outcome_retry_guidance_partial(std::vector<std::uint64_t> failed_item_indexes) {
  return json{{"instruction", "correct and retry only the listed input items"},
              {"item_indexes", json(failed_item_indexes)},
              {"safe", true},
              {"scope", "failed_items"}};
}

json outcome_retry_guidance_refused() {
  return json{{"instruction", "correct the refusal and retry the request; no item was applied"},
              {"safe", true},
              {"scope", "whole_request"}};
}

// Marked unsafe because the change may already have been applied, and a repeat could apply it
// twice.
json outcome_retry_guidance_uncertain() {
  return json{{"instruction", "reload and inspect the target before retrying; do not blindly repeat the mutation"},
              {"safe", false},
              {"scope", "inspect_target"}};
}

// Needs a first content item whose text is a JSON object; otherwise, or when the new text cannot
// be dumped, the result comes back unchanged. An "outcome" already there is replaced.
CallToolResult outcome_attach(CallToolResult result, json outcome) {
  if (result.content.empty() || !result.content.front().is_text()) return result;
  json value = json::parse(result.content.front().text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return result;
  value["outcome"] = std::move(outcome);
  auto text = try_compact(value);
  if (!text) return result;
  result.content.front().text = std::move(*text);
  return result;
}

std::optional<OutcomeStatus> outcome_status_of(const CallToolResult& result) {
  const std::string* text = result.first_text();
  if (!text) return std::nullopt;
  // A text that never spells the key has no outcome: only a \u escape could
  // spell it other than as written, so a large answer without either is not
  // read whole once more.
  if (text->find("outcome") == std::string::npos && text->find("\\u") == std::string::npos) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  static const json::json_pointer ptr("/outcome/status");
  // at() throws on a missing path, so contains() is asked first.
  if (!value.is_object() || !value.contains(ptr)) return std::nullopt;
  const json& s = value.at(ptr);
  if (!s.is_string()) return std::nullopt;
  const auto& str = s.get_ref<const std::string&>();
  if (str == "complete") return OutcomeStatus::Complete;
  if (str == "partial") return OutcomeStatus::Partial;
  if (str == "failed") return OutcomeStatus::Failed;
  if (str == "uncertain") return OutcomeStatus::Uncertain;
  // An unknown word counts as no outcome, which sends call_status_of_result back to is_error.
  return std::nullopt;
}

}  // namespace tolvane::core
