// A write whose failure does not mean "nothing happened". After a document's
// rename has taken place, or once a transaction journal is on disk (recovery
// then rolls the change forward), a failure must not be reported as a plain
// failure: callers report `mutation_outcome_uncertain` and tell the user to
// look at the file before retrying. The payload sits on the outermost error;
// the step that failed is its cause.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

inline constexpr std::string_view kMutationOutcomeUncertain = "mutation_outcome_uncertain";

struct MutationOutcomeUncertain {
  // The document (or, for a transaction, the journal root).
  std::filesystem::path path;
  // The journal that recovery will roll forward, for a transaction.
  std::optional<std::filesystem::path> journal;
  // What happened after the point of no return.
  std::string reason;

  std::string message() const;
};

// Wraps the failing step's error under a `MutationOutcomeUncertain` payload.
Error mutation_outcome_uncertain(MutationOutcomeUncertain what, Error cause);
Error mutation_outcome_uncertain(MutationOutcomeUncertain what);

inline const MutationOutcomeUncertain* find_mutation_outcome_uncertain(const Error& e) {
  return e.find<MutationOutcomeUncertain>();
}

}  // namespace tolvane::sexp
