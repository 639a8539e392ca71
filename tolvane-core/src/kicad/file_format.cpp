#include "tolvane_core/kicad/file_format.hpp"

#include "tolvane_core/kicad/cli/runner.hpp"

namespace tolvane::core {

int new_file_kicad_major(const ServerContext& ctx) {
  auto version = cli::installed_kicad_cli_version(ctx.options.kicad_cli);
  return version ? version->major : sexp::kFallbackKicadMajor;
}

sexp::KicadFileFormat new_file_format(const ServerContext& ctx, sexp::FormatFileKind kind) {
  return sexp::kicad_file_format(kind, new_file_kicad_major(ctx));
}

json format_record(const sexp::KicadFileFormat& format) {
  return json{{"kicad", std::to_string(format.major) + ".0"}, {"version", format.version}};
}

std::string kicad_variable_for_message(std::string_view suffix) {
  auto name = [&](int major) { return "KICAD" + std::to_string(major) + "_" + std::string(suffix); };
  if (auto version = cli::installed_kicad_cli_version("kicad-cli")) return name(version->major);
  return name(9) + " or " + name(10);
}

}  // namespace tolvane::core
