/*
 * Derives the format for new files and the environment variable named in messages from the KiCad
 * in use, each with an answer for an unknown major.
 */
#include "tolvane_core/kicad/file_format.hpp"

#include "tolvane_core/kicad/chosen_kicad.hpp"

namespace tolvane::core {

int new_file_kicad_major(const ServerContext& ctx) {
  return kicad_chosen_by(ctx.options.kicad_cli).major.value_or(sexp::kFallbackKicadMajor);
}

sexp::KicadFileFormat new_file_format(const ServerContext& ctx, sexp::FormatFileKind kind) {
  return sexp::kicad_file_format(kind, new_file_kicad_major(ctx));
}

std::string kicad_variable_for_message(std::string_view suffix) {
  auto name = [&](int major) { return "KICAD" + std::to_string(major) + "_" + std::string(suffix); };
  // Without a known major, "SYMBOL_DIR" gives "KICAD9_SYMBOL_DIR or KICAD10_SYMBOL_DIR".
  if (auto major = chosen_kicad_major()) return name(*major);
  return name(9) + " or " + name(10);
}

}  // namespace tolvane::core
