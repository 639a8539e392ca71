// The common frame of the export handlers (the board exports and the
// manufacturing package): the one kicad-cli run, with the configured
// program, and the ways its output reaches its place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::cli {

inline std::string join_commas(const std::vector<std::string>& names) { return text::joined(names, ","); }

// One run of the kicad-cli `program`; its output text is dropped.
inline Status run_cli(std::string_view program, cli::ArgList args) {
  TOLVANE_TRY(cli::run_kicad_cli({std::string(program), std::move(args), cli::kKicadCliTimeout}));
  return ok();
}

// One kicad-cli run that writes `output` itself; a run that ends well without
// leaving it there is the export's failure, naming the path.
inline Status run_cli_writing(std::string_view program, cli::ArgList args, const std::string& output,
                              std::string_view label) {
  const cli::OutputBefore before = cli::output_before(platform::utf8_path(output));
  TOLVANE_TRY(run_cli(program, std::move(args)));
  return cli::verify_written_output(platform::utf8_path(output), label, before);
}

// One kicad-cli run whose one file is staged: kicad-cli writes the output's
// name in a staging folder beside it, and the file is checked and moved into
// place only when complete, by the output rule (`prepare_output_replacement`),
// so kicad-cli itself never opens what stands at `output`.
inline Status run_cli_staged(std::string_view program, const std::string& output, std::string_view label,
                             const std::function<cli::ArgList(const std::string& staged)>& build) {
  const std::filesystem::path target = platform::utf8_path(output);
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(std::string(label) + " output has no file name");
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(target));
  const std::filesystem::path staged = staging.path() / name;
  TOLVANE_ASSIGN_OR_RETURN(auto staged_arg, cli::path_text(staged, std::string(label) + " output path"));
  TOLVANE_TRY(run_cli(program, build(staged_arg)));
  // A file kicad-cli did not write (or left empty) is named as the caller
  // named it: the staging folder is gone once the call ends.
  if (auto whole = cli::verify_export_output(staged, label); !whole) {
    std::string message = whole.error().message();
    const std::string shown = platform::display_path(staged), wanted = platform::display_path(target);
    if (auto at = message.find(shown); at != std::string::npos) message.replace(at, shown.size(), wanted);
    return fail(std::move(message));
  }
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, target, label));
  return ok();
}

}  // namespace tolvane::core::cli
