// The only place where the schematic model touches files; each function is
// the document layer's function of the same name (tolvane-sexp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::schematic::document_io {

// The whole text of a document, read under its shared document lock. Errors
// carry a sexp::SexpError payload.
Result<std::string> read_document(const std::filesystem::path& path);

// Replaces the document with `replacement` under its exclusive lock, only when
// it still holds `expected` and KiCad's editor lock is absent, then reads it
// back. Errors carry a sexp::SexpError payload (Io, Conflict, KiCadEditorLocked).
Status write_document_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                                   std::string_view replacement);

// Plain whole-file read without a document lock, for library files.
Result<std::string> read_file_string(const std::filesystem::path& path);

}  // namespace tolvane::schematic::document_io
