// Small builders of document-layer errors shared by the file operations.
#pragma once

#include <string>

#include "tolvane_sexp/error.hpp"

namespace tolvane::sexp::detail {

inline Error io_error(int err) { return to_error(SexpError{SexpError::Io{io_error_from_errno(err)}}); }
inline Error io_error(IoError e) { return to_error(SexpError{SexpError::Io{std::move(e)}}); }
inline std::unexpected<Error> fail_io(int err) { return std::unexpected<Error>(io_error(err)); }
inline std::unexpected<Error> fail_io(IoError e) { return std::unexpected<Error>(io_error(std::move(e))); }
inline std::unexpected<Error> fail_invalid(std::string what) {
  return fail_sexp(SexpError::InvalidValue{std::move(what)});
}

inline IoError invalid_utf8_error() {
  return IoError{"InvalidData", std::nullopt, "stream did not contain valid UTF-8"};
}

// The Io variant's kind, when the error is a document-layer Io error.
inline const IoError* find_io(const Error& e) {
  if (const auto* s = e.find<SexpError>()) {
    if (const auto* io = s->as<SexpError::Io>()) return &io->error;
  }
  return nullptr;
}

inline bool is_not_found(const Error& e) {
  const IoError* io = find_io(e);
  return io && io->kind == "NotFound";
}

}  // namespace tolvane::sexp::detail
