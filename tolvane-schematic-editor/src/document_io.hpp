// SEAM: the only place where the schematic model touches files. The real
// file-transaction layer (document locks, KiCad editor-lock checks, atomic
// replacement) lives in tolvane-sexp; until it is wired in, document_io.cpp
// carries a plain stand-in with the same contract. Swapping means making these
// three functions forward to the layer's functions of the same names.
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
