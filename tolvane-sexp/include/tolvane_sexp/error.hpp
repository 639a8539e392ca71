// The one error type of the document layer: reading and parsing KiCad text,
// document locks, KiCad's editor locks, file replacement and journals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

// An operating-system refusal: its kind, optional OS error code and text,
// and the file it concerns, which the error's text names: "No such file or
// directory (os error 2)" alone does not tell a user which of a project's
// files is missing.
struct IoError {
  std::string kind;  // e.g. "NotFound", "PermissionDenied", "InvalidData", "Other"
  std::optional<int> os_code;
  std::string message;
  std::optional<std::filesystem::path> path;

  // The message followed by ` at path "<path>"` when there is a path.
  std::string text() const;
};

// Why the reader stopped, found where a reader that goes byte by byte from
// the start would stop: the schematic model words its own refusals from it.
enum class ParseFailure : std::uint8_t {
  Unreadable,          // no reason recorded (a text too long for the reader)
  EndOfInput,          // nothing but white space where an element was due
  UnclosedList,        // the text ends inside a list
  UnexpectedClose,     // a ")" where no list is open
  TooDeep,             // a "(" past the reader's depth limit
  UnterminatedString,  // the text ends inside a quoted string
  UnterminatedEscape,  // the text ends just after a backslash in a string
  StraySpace,          // a separator the reader does not skip where an element was due
};

struct SexpError {
  // `offset` and `message` are what callers of the reader have always seen
  // (the whole parse failed, at 0); `kind` and `at` say what stopped it and
  // where, and `complete_until` is where the last element of the outermost
  // list that read whole ends (0 when none did).
  struct Parse {
    std::size_t offset = 0;
    std::string message;
    ParseFailure kind = ParseFailure::Unreadable;
    std::size_t at = 0;
    std::size_t complete_until = 0;
  };
  struct Io { IoError error; };
  struct MissingNode { std::string what; };
  struct InvalidValue { std::string what; };
  struct Conflict { std::filesystem::path path; };
  struct KiCadEditorLocked {
    std::filesystem::path path;
    std::filesystem::path lock_path;
    std::optional<std::string> inspection_error;  // set when the lock could not be inspected
  };
  struct ItemConflict { std::filesystem::path path; std::string item; std::string reason; };
  struct TransactionConflict { std::filesystem::path path; std::filesystem::path journal; std::string reason; };

  using Variant = std::variant<Parse, Io, MissingNode, InvalidValue, Conflict, KiCadEditorLocked,
                               ItemConflict, TransactionConflict>;
  Variant value;

  template <typename V>
  const V* as() const noexcept { return std::get_if<V>(&value); }

  // The human-readable text, as shown to clients.
  std::string message() const;
  // The diagnostic form: the variant name followed by its fields.
  std::string diagnostic_for_testing() const;
};

// Wraps a SexpError as a generic error; an Io variant carries the operating
// system's text as its cause.
Error to_error(SexpError e);

inline std::unexpected<Error> fail_sexp(SexpError::Variant v) {
  return std::unexpected<Error>(to_error(SexpError{std::move(v)}));
}

// Builds an Io error from errno-style codes.
IoError io_error_from_errno(int err);
IoError io_error_from_errno(int err, const std::filesystem::path& path);

}  // namespace tolvane::sexp
