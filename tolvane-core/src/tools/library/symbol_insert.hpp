// Adding one generated top-level symbol to a `.kicad_sym` library: a new
// library when the path names no file, otherwise one insertion after the
// library's last top-level item in the file's own line ending and
// indentation, every other byte kept. Written only while the file still holds
// what was read (or, for a new file, only where none appeared meanwhile), and
// read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::core::library {

// The text of a library this tool starts, in the given format: CR LF line
// breaks, tab indentation.
std::string new_symbol_library_text(const sexp::KicadFileFormat& format);

// The format version of the library at `path`: its own when it exists (the
// oldest known when it has none), else that of `new_format`, the library a
// first symbol starts.
std::uint32_t symbol_library_version(const std::filesystem::path& path, const sexp::KicadFileFormat& new_format);

// Every "\n"-separated line re-indented (two leading spaces to one indent
// unit) and joined with the layout's newline.
std::string reindent_item_text(std::string_view text, const ItemLayout& layout);

// Nothing on success, else the refusal the tool answers. `symbol_text` is
// the symbol as generated: "\n" line breaks, two spaces per level, starting
// with two spaces before "(symbol".
Status insert_symbol_into_library(const std::filesystem::path& path, std::string_view name,
                                  std::string_view symbol_text, const sexp::KicadFileFormat& new_format);

}  // namespace tolvane::core::library
