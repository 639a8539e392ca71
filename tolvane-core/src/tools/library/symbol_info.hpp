// The two steps of symbol inspection that tests reach directly: where a
// library id's symbol is read from, and which pins it reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::library {

// The file read for <nickname>:<symbol>: the first candidate of the
// resolver (project table, global table, stock roots) that is an existing
// file, or a folder holding "<symbol>.kicad_sym".
std::optional<std::filesystem::path> find_symbol_library_file(std::string_view nickname, std::string_view symbol_name,
                                                              const SymbolLibraryResolver& resolver);

// The symbol's pins, then those of the symbols it extends (looked for in the
// same file, each once, so a loop ends), each pin number reported once.
std::vector<sexp::SexpNode> collect_symbol_pins(sexp::SexpNode root, sexp::SexpNode symbol);

}  // namespace tolvane::core::library
