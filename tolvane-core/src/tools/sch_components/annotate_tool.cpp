// annotate_schematic: the arguments are read here, and the whole annotation
// (ownership, planning, the write and its read-back) runs as one blocking
// job whose record, or refusal, is the tool's answer.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/sch_components/component_tools.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace tolvane::core::sch_components {

namespace {

// Turns an annotation run into the JSON record the tool answers with, and starts that run. The
// request reader fills the options, annotate_schematic passes them to a blocking job, and the
// resulting AnnotationRun goes through annotation_record, which starts from the plan's lists and
// adds the flags, a message and an outcome. A run carries the plan made before writing and, if
// something was written, a second plan in run.after; whether that second plan is present decides
// which half of the record is built.
json annotation_plan_json(const AnnotationPlan& plan) {
  // Starting from an explicit empty array makes a plan with no entries answer [] instead of null,
  // so a client can loop over it unchecked.
  json assigned = json::array();
  for (const auto& a : plan.assigned) {
    assigned.push_back(
        {{"uuid", a.uuid}, {"project", a.project}, {"path", a.path}, {"from", a.from}, {"to", a.to}, {"unit", a.unit}});
  }
  json unresolved = json::array();
  for (const auto& u : plan.unresolved) {
    unresolved.push_back({{"reference", u.reference},
                          {"project", u.project},
                          {"paths", u.paths},
                          {"uuids", u.uuids},
                          {"reason", u.reason}});
  }
  json duplicates = json::array();
  for (const auto& d : plan.duplicates_before) {
    duplicates.push_back({{"reference", d.reference}, {"project", d.project}, {"paths", d.paths}, {"uuids", d.uuids}});
  }
  json outside = json::array();
  for (const auto& o : plan.outside_project) {
    outside.push_back({{"uuid", o.uuid}, {"reference", o.reference}, {"projects", o.projects}});
  }
  return {{"project", plan.project},
          {"paths", plan.paths},
          {"duplicates_before", duplicates},
          {"assigned", assigned},
          {"unresolved", unresolved},
          {"outside_project", outside},
          {"unannotated_before", plan.unannotated_before}};
}

// JSON null without unresolved groups.
json annotation_retry_guidance(const std::vector<UnresolvedGroup>& unresolved, bool resolve_duplicates) {
  // No value means there is nothing to retry. Otherwise the kind of retry picks the text:
  // renumbering duplicates can be asked for by flag, while the other groups need an edit first.
  const std::optional<AnnotationRetry> retry = annotation_retry(unresolved, resolve_duplicates);
  if (!retry) return nullptr;
  if (*retry == AnnotationRetry::renumber_duplicates) {
    return {{"safe", true},
            {"scope", "unresolved_duplicates"},
            {"instruction",
             "call again with resolve_duplicates: true to renumber the listed duplicate groups; nothing already "
             "assigned needs repeating"}};
  }
  return {{"safe", false},
          {"scope", "unresolved_designators"},
          {"instruction",
           "the listed groups need a decision the tool will not guess at; edit the designators "
           "(edit_schematic_component) and call again"}};
}

// The record with its outcome, written out once: the text outcome_attach
// gives, without reading the answer's text back in.
json annotation_record(const AnnotationRun& run) {
  const AnnotateOptions& options = run.options;
  const AnnotationPlan& plan = run.plan;
  // Both counts come from the first plan, so they describe what this call set out to do, even
  // where the status is later taken from the second plan.
  const std::uint64_t changes = plan.assigned.size();
  const std::uint64_t unresolved = plan.unresolved.size();
  json object = annotation_plan_json(plan);
  object["schematic"] = run.schematic;
  object["dry_run"] = options.dry_run;
  object["resolve_duplicates"] = options.resolve_duplicates;
  object["written"] = run.after.has_value();
  object["other_sheets_consulted"] = run.other_sheets_consulted;
  object["other_sheets_unreadable"] = run.other_sheets_unreadable;
  object["other_sheets_unannotated"] = run.other_sheets_unannotated;
  const std::vector<std::string>& unannotated = run.other_sheets_unannotated;
  if (!run.after) {
    // Tested first, so a dry run gets this message even with unresolved groups; those still show
    // in the outcome below.
    if (options.dry_run) {
      object["message"] = "Dry run: nothing was written; assigned lists what a real run would write.";
    } else if (unresolved > 0) {
      object["message"] = "Nothing was written: no designator needed a number, but the listed groups are unresolved.";
    } else if (!unannotated.empty()) {
      object["message"] = "Nothing to annotate on this sheet: every designator here is numbered and unique on every "
                          "sheet instance, but other sheets of the design hold unnumbered parts (annotate each): " +
                          text::joined(unannotated, ", ") + ".";
    } else {
      object["message"] = "Nothing to annotate: every designator is numbered and unique on every sheet instance.";
    }
    // The three counts are total, done and not done. A dry run that plans 3 assignments and leaves
    // 1 group unresolved gives 4, 3, 1 with status Partial; with no unresolved group it gives 3,
    // 3, 0 and Complete. Unnumbered parts on other sheets change the message but not the status.
    object["outcome"] =
        outcome_build(unresolved > 0 ? OutcomeStatus::Partial : OutcomeStatus::Complete, run.schematic,
                      options.dry_run ? "dry_run_plan" : "saved_file", changes + unresolved, changes, unresolved,
                      annotation_retry_guidance(plan.unresolved, options.resolve_duplicates));
    return object;
  }
  // The second plan describes the sheet after the write, so its "before" count of unannotated
  // parts is what remains now.
  const AnnotationPlan& again = *run.after;
  // Success is judged by planning again: nothing left to assign and nothing unresolved. An
  // assignment that still shows up in the second plan makes the run Partial.
  const bool done = again.assigned.empty() && again.unresolved.empty();
  object["remaining_unannotated"] = again.unannotated_before;
  if (!done)
    object["message"] = "Annotated what could be decided; the listed groups are unresolved.";
  else if (!unannotated.empty())
    object["message"] = "Annotated this sheet; every designator here is numbered and unique on every sheet instance, "
                        "but other sheets of the design hold unnumbered parts (annotate each): " +
                        text::joined(unannotated, ", ") + ".";
  else
    object["message"] = "Annotated; every designator is numbered and unique on every sheet instance.";
  // Status and retry guidance follow the second plan, the counts the first. With 5 assigned and 2
  // groups unresolved, both still there afterwards, the outcome is Partial with 7, 5, 2, and the
  // guidance speaks of those 2 groups.
  object["outcome"] = outcome_build(done ? OutcomeStatus::Complete : OutcomeStatus::Partial, run.schematic,
                                    "saved_file_readback", changes + unresolved, changes, unresolved,
                                    annotation_retry_guidance(again.unresolved, options.resolve_duplicates));
  return object;
}

}  // namespace

// Both flags default to false, so a call naming only the sheet is a real run that does not ask for
// duplicates to be renumbered.
Result<AnnotateRequest> read_annotate_request(const json& args) {
  AnnotateRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.options.resolve_duplicates, flag_arg(args, "resolve_duplicates", false));
  TOLVANE_ASSIGN_OR_RETURN(request.options.dry_run, flag_arg(args, "dry_run", false));
  TOLVANE_ASSIGN_OR_RETURN(request.options.project, optional_text_arg(args, "project", NonText::Refuse));
  return request;
}

ToolAnswer annotate_schematic(const AnnotateRequest& request, const ServerContext&) {
  // The job owns its inputs; a fault inside it ends this call as a handler
  // failure and never as a second answer.
  try {
    // The lambda copies the path and options, so it holds no reference to the request. The current
    // documents and folders are fetched here, as the lambda is built, and not inside the job.
    auto job = [schematic = request.schematic, options = request.options,
                documents = sexp::CallDocuments::current(), folders = sexp::CallFolders::current()] {
      // Both lends must outlive the annotation call; as locals they end only after its result has
      // been formed.
      sexp::CallDocuments::Lend lend(documents);
      sexp::CallFolders::Lend lend_folders(folders);
      return annotate_saved_schematic(schematic, options);
    };
    // A refusal returned by the job leaves here as the tool's answer; only a thrown exception
    // reaches the handlers below.
    TOLVANE_ASSIGN_OR_RETURN(AnnotationRun run, ipc::run_blocking_job(job));
    return json_text_result(annotation_record(run));
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("the annotation job ended abnormally: ") + e.what()));
  } catch (...) {
    // Catches thrown values not derived from std::exception, which offer no text to pass on.
    return std::unexpected(Error("the annotation job ended abnormally"));
  }
}

}  // namespace tolvane::core::sch_components
