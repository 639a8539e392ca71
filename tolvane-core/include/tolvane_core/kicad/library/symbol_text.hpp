// Small readers over symbol library text (`.kicad_sym`) and symbol
// descriptions, and the message errors the symbol tools raise. None touches
// a file.
#pragma once

#include <filesystem>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// The names of a library's top-level symbols (unit symbols nested in them are
// not listed), sorted by their bytes, each once.
// Read as KiCad reads a library (board_text.hpp), `file` naming it in a
// refusal.
Result<std::vector<std::string>> library_symbol_names(std::string_view library_text,
                                                      const std::filesystem::path& file = {});

// Appends every `pin` list beneath the node (not the node itself), depth
// first in document order; the walk goes on inside a pin list too.
void collect_pin_nodes(sexp::SexpNode node, std::vector<sexp::SexpNode>& pins);


// The node when it is a symbol library's root: a list headed by the word
// kicad_symbol_lib.
std::optional<sexp::SexpNode> symbol_library_root(sexp::SexpNode node);

// How many of the `symbol` lists are named exactly `name` (their element 1 a
// text, byte for byte); a list whose element 1 is a list has no name.
std::size_t count_symbols_named(const std::vector<sexp::SexpNode>& symbols, std::string_view name);

Error symbol_not_in_library_error(std::string_view symbol_name);
Error named_library_parse_error(std::string_view library_name, const Error& parse_error);
Error library_parse_error(const Error& parse_error);

}  // namespace tolvane::core
