// The schematic model's error type. Document-layer errors convert into it;
// the conflict and lock variants read differently from their SexpError forms.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/outcome.hpp"

namespace tolvane::schematic {

struct SchematicError {
  // An I/O failure; `text` is the I/O error's own text. When it wraps a
  // document-layer error, `wrapped` holds it. `uncertain` is set when the
  // failure came after the file was replaced (its read-back failed or
  // differed): the file may hold the new text.
  struct Io {
    std::string text;
    std::optional<sexp::SexpError> wrapped;
    std::optional<sexp::MutationOutcomeUncertain> uncertain = std::nullopt;
    // Set when the write was refused because the file is not a schematic.
    std::optional<sexp::WrongDocumentKind> wrong_kind = std::nullopt;
  };
  struct Parse { std::size_t pos = 0; std::string msg; };
  struct MissingField { std::string field; };
  struct Conflict { std::filesystem::path path; };
  struct KiCadEditorLocked { std::filesystem::path path; std::filesystem::path lock_path; };

  using Variant = std::variant<Io, Parse, MissingField, Conflict, KiCadEditorLocked>;
  Variant value;

  template <typename V>
  const V* as() const noexcept { return std::get_if<V>(&value); }

  std::string message() const;
  // The diagnostic form for logs: the variant name and its fields in order.
  std::string diagnostic_for_testing() const;
};

SchematicError schematic_error_from_file_error(sexp::SexpError error);

// Wraps a SchematicError as a generic error (a wrapped SexpError stays
// reachable as its cause).
Error to_error(SchematicError error);

}  // namespace tolvane::schematic
