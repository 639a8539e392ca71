// The format a new KiCad file is written in: that of the KiCad the
// `kicad_cli` setting chooses (chosen_kicad.hpp), so that the user's KiCad
// opens it. Its version (read once per process by the kicad-cli runner)
// picks the release; without one, KiCad 9.0's format, which KiCad 9 and 10
// both read.
#pragma once

#include <string>
#include <string_view>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::core {

// The KiCad release new files are written for: the major of the KiCad the
// context's `kicad_cli` chooses, else `sexp::kFallbackKicadMajor`.
int new_file_kicad_major(const ServerContext& ctx);

// The format of a new file of that kind.
sexp::KicadFileFormat new_file_format(const ServerContext& ctx, sexp::FormatFileKind kind);

// The variable a message tells the user to set, named for the chosen KiCad:
// "KICAD9_SYMBOL_DIR" for `suffix` "SYMBOL_DIR" with KiCad 9; when no
// KiCad is found, "KICAD9_SYMBOL_DIR or KICAD10_SYMBOL_DIR".
std::string kicad_variable_for_message(std::string_view suffix);

}  // namespace tolvane::core
