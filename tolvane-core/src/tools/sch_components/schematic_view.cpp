// get_schematic_view: one saved schematic rendered to SVG by kicad-cli into
// the schematic engine's view folder for its path, so that the next view of
// the same schematic replaces the last one. The schematic itself is never
// read, locked or changed here: only kicad-cli reads it.
#include <future>
#include <system_error>

#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/schematic/sheet_view.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tools/sch_components/component_tools.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_components {
namespace {

// Runs a blocking file step off the serving task; a job that cannot finish
// is "background task failed".
template <typename F>
auto on_blocking_pool(F f) -> Result<typename decltype(f())::value_type> {
  try {
    auto job = std::async(std::launch::async, [f = std::move(f), documents = sexp::CallDocuments::current(),
                                               folders = sexp::CallFolders::current()] {
      sexp::CallDocuments::Lend lend(documents);
      sexp::CallFolders::Lend lend_folders(folders);
      return f();
    });
    return job.get();
  } catch (...) {
    return fail("background task failed");
  }
}

}  // namespace

Result<SchematicViewRequest> read_schematic_view_request(const json& arguments) {
  SchematicViewRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, get_string_arg(arguments, "schematic"));
  return request;
}

ToolAnswer get_schematic_view(const SchematicViewRequest& request, const ServerContext& context) {
  const std::string& schematic = request.schematic;
  const fs::path folder = schematic_view_dir(schematic);
  TOLVANE_TRY(on_blocking_pool([&]() -> Result<bool> {
    if (auto made = platform::file_system().create_directories(folder); !made)
      return fail(std::error_code(made.error(), std::generic_category()).message());
    return true;
  }));

  TOLVANE_ASSIGN_OR_RETURN(auto svg, cli::run_schematic_svg_export(context.options.kicad_cli, platform::utf8_path(schematic), folder, {}));

  TOLVANE_ASSIGN_OR_RETURN(auto bytes, on_blocking_pool([&]() -> Result<std::uintmax_t> {
    auto size = platform::file_size(svg);
    if (!size) return fail(std::error_code(size.error(), std::generic_category()).message());
    return static_cast<std::uintmax_t>(*size);
  }));
  return json_text_result(
      json{{"bytes", bytes}, {"format", "svg"}, {"schematic", schematic}, {"svg", sexp::display_path(svg)}});
}

}  // namespace tolvane::core::sch_components
