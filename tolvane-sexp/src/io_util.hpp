// Small builders of document-layer errors shared by the file operations.
#pragma once

#include <cerrno>
#include <string>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/error.hpp"

namespace tolvane::sexp::detail {

// Every I/O error names the file it concerns.
inline Error io_error(int err, const std::filesystem::path& path) {
  return to_error(SexpError{SexpError::Io{io_error_from_errno(err, path)}});
}
inline Error io_error(IoError e) { return to_error(SexpError{SexpError::Io{std::move(e)}}); }
inline std::unexpected<Error> fail_io(int err, const std::filesystem::path& path) {
  return std::unexpected<Error>(io_error(err, path));
}
inline std::unexpected<Error> fail_io(IoError e) { return std::unexpected<Error>(io_error(std::move(e))); }
inline std::unexpected<Error> fail_io(IoError e, const std::filesystem::path& path) {
  e.path = path;
  return std::unexpected<Error>(io_error(std::move(e)));
}
inline std::unexpected<Error> fail_invalid(std::string what) {
  return fail_sexp(SexpError::InvalidValue{std::move(what)});
}

inline IoError invalid_utf8_error() {
  return IoError{"InvalidData", std::nullopt, "stream did not contain valid UTF-8", std::nullopt};
}

// A path that is no regular file (a FIFO, a socket, a device): never read
// or replaced.
inline IoError not_regular_error(platform::FileKind kind) {
  return IoError{"InvalidInput", std::nullopt, std::string("not a regular file (") + platform::file_kind_text(kind) + ")",
                 std::nullopt};
}

// A file this user may not write (its permissions, its read-only
// attribute): KiCad refuses to save it, and so does every write here.
inline IoError read_only_error() {
  IoError e = io_error_from_errno(EACCES);
  e.message += ": the file is read-only for this user, so it is not replaced";
  return e;
}

// Another user's file (or one of a group this user is not in) that this
// user could replace by a rename, which would make the file this user's.
inline IoError foreign_owner_error() {
  IoError e = io_error_from_errno(EPERM);
  e.message += ": the file belongs to another user or group, which a replacement by this user would not keep, so "
               "it is not replaced";
  return e;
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
