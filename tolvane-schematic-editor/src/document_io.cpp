// The schematic model reaches files only through the document layer: shared
// and exclusive document locks, KiCad's editor lock, atomic replacement and
// read-back all live there.
#include "document_io.hpp"

#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::schematic::document_io {

Result<std::string> read_document(const std::filesystem::path& path) { return sexp::read_document(path); }

Status write_document_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                                   std::string_view replacement) {
  return sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, expected, replacement);
}

Result<std::string> read_file_string(const std::filesystem::path& path) { return sexp::read_file_string(path); }

}  // namespace tolvane::schematic::document_io
