/*
 * Words the error for a change whose effect is unknown, and wraps it as an Error with or without
 * the failure behind it.
 */
#include "tolvane_sexp/outcome.hpp"

#include "tolvane_sexp/path_text.hpp"

namespace tolvane::sexp {

std::string MutationOutcomeUncertain::message() const {
  // A journal takes precedence: path then goes unmentioned, and an empty reason leaves no trailing
  // colon.
  if (journal) {
    std::string text = "transaction journal " + display_path(*journal) +
                       " was written, so the change may still be applied by recovery";
    return reason.empty() ? text : text + ": " + reason;
  }
  return "write to " + display_path(path) + " may have taken effect: " + reason;
}

Error mutation_outcome_uncertain(MutationOutcomeUncertain what, Error cause) {
  return Error::of(std::move(what)).caused_by(std::move(cause));
}

Error mutation_outcome_uncertain(MutationOutcomeUncertain what) { return Error::of(std::move(what)); }

}  // namespace tolvane::sexp
