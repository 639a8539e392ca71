// annotate_schematic: the arguments are read here, and the whole annotation
// (ownership, planning, the write and its read-back) runs as one blocking
// job whose answer is the tool's answer, unchanged.
#include <exception>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {

Result<CallToolResult> annotate_schematic(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  AnnotateOptions options;
  auto resolve_duplicates = get_bool_arg(args, "resolve_duplicates");
  if (!resolve_duplicates) return std::move(resolve_duplicates).error();
  options.resolve_duplicates = *resolve_duplicates;
  auto dry_run = get_bool_arg(args, "dry_run");
  if (!dry_run) return std::move(dry_run).error();
  options.dry_run = *dry_run;
  auto project = get_optional_string_arg(args, "project");
  if (!project) return std::move(project).error();
  options.project = std::move(*project);

  // The job owns its inputs; a fault inside it ends this call as a handler
  // failure and never as a second answer.
  try {
    return ipc::run_blocking_job([schematic = platform::utf8_path(*path), options = std::move(options)] {
      return annotate_saved_schematic(schematic, options);
    });
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("the annotation job ended abnormally: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error("the annotation job ended abnormally"));
  }
}

}  // namespace tolvane::core::sch_components
