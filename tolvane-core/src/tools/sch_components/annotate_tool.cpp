// annotate_schematic: the arguments are read here, and the whole annotation
// (ownership, planning, the write and its read-back) runs as one blocking
// job whose record, or refusal, is the tool's answer.
#include <exception>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tools/sch_components/component_tools.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace tolvane::core::sch_components {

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
    auto job = [schematic = request.schematic, options = request.options,
                documents = sexp::CallDocuments::current(), folders = sexp::CallFolders::current()] {
      sexp::CallDocuments::Lend lend(documents);
      sexp::CallFolders::Lend lend_folders(folders);
      return annotate_saved_schematic(schematic, options);
    };
    TOLVANE_ASSIGN_OR_RETURN(json record, ipc::run_blocking_job(job));
    return json_text_result(record);
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("the annotation job ended abnormally: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error("the annotation job ended abnormally"));
  }
}

}  // namespace tolvane::core::sch_components
