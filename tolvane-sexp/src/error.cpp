/*
 * Turns failures of the document layer into text in two forms, and into the general Error that
 * callers pass on. An errno value becomes an IoError holding a kind, the code and a message, with
 * a path where one is given. Wrapped in a SexpError, it goes through to_error, which renders the
 * message and keeps the typed value inside. Both renderings visit the same variant, so a new
 * alternative needs a handler in each.
 */
#include "tolvane_sexp/error.hpp"

#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

#include <cerrno>
#include <cstring>

namespace tolvane::sexp {
namespace {

std::string display(const std::filesystem::path& p) { return display_path(p); }

using text::debug_quoted;

// Inherits the call operator of every lambda given, so that std::visit picks the handler by the
// type of the alternative held. None of the handlers below is generic, so an alternative without
// one fails to compile.
template <class... Ts>
struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

std::string SexpError::message() const {
  return std::visit(
      overloaded{
          [](const Parse& v) { return "Parse error at offset " + std::to_string(v.offset) + ": " + v.message; },
          [](const Io& v) { return "IO error: " + v.error.text(); },
          [](const MissingNode& v) { return "Missing node: " + v.what; },
          [](const InvalidValue& v) { return "Invalid value: " + v.what; },
          [](const Conflict& v) { return "write conflict: " + display(v.path) + " changed since it was read"; },
          [](const KiCadEditorLocked& v) {
            // An inspection_error is not shown here, only in diagnostic_for_testing.
            return "KiCad editor lock blocks write to " + display(v.path) + ": " + display(v.lock_path);
          },
          [](const ItemConflict& v) {
            return "item conflict in " + display(v.path) + ": " + v.item + ": " + v.reason;
          },
          [](const TransactionConflict& v) {
            return "transaction conflict in " + display(v.journal) + ": " + display(v.path) + ": " + v.reason;
          },
      },
      value);
}

// Shows the fields apart and by name, with texts and paths quoted, including what message() leaves
// out, such as the kind of an I/O error.
std::string SexpError::diagnostic_for_testing() const {
  auto p = [](const std::filesystem::path& path) { return debug_quoted(display_path(path)); };
  return std::visit(
      overloaded{
          [](const Parse& v) {
            return "Parse { offset: " + std::to_string(v.offset) + ", message: " + debug_quoted(v.message) + " }";
          },
          [](const Io& v) {
            // An absent code or path vanishes together with its label, while an absent
            // inspection_error further down is written as None.
            std::string code = v.error.os_code ? ", code: " + std::to_string(*v.error.os_code) : "";
            std::string path = v.error.path ? ", path: " + debug_quoted(display_path(*v.error.path)) : "";
            return "Io(Custom { kind: " + v.error.kind + code + ", error: " + debug_quoted(v.error.message) + path +
                   " })";
          },
          [](const MissingNode& v) { return "MissingNode(" + debug_quoted(v.what) + ")"; },
          [](const InvalidValue& v) { return "InvalidValue(" + debug_quoted(v.what) + ")"; },
          [&](const Conflict& v) { return "Conflict { path: " + p(v.path) + " }"; },
          [&](const KiCadEditorLocked& v) {
            std::string insp = v.inspection_error ? "Some(" + debug_quoted(*v.inspection_error) + ")" : "None";
            return "KiCadEditorLocked { path: " + p(v.path) + ", lock_path: " + p(v.lock_path) +
                   ", inspection_error: " + insp + " }";
          },
          [&](const ItemConflict& v) {
            return "ItemConflict { path: " + p(v.path) + ", item: " + debug_quoted(v.item) +
                   ", reason: " + debug_quoted(v.reason) + " }";
          },
          [&](const TransactionConflict& v) {
            return "TransactionConflict { path: " + p(v.path) + ", journal: " + p(v.journal) +
                   ", reason: " + debug_quoted(v.reason) + " }";
          },
      },
      value);
}

Error to_error(SexpError e) {
  // The text and the cause are copied out before e is moved into err; afterwards they could no
  // longer be read from it.
  std::string text = e.message();
  std::optional<std::string> cause;
  // The cause is the bare message, without the path that IoError::text adds to the outer text.
  if (const auto* io = e.as<SexpError::Io>()) cause = io->error.message;
  Error err(std::move(text), std::move(e));
  if (cause) err.caused_by(Error(*cause));
  return err;
}

std::string IoError::text() const {
  if (!path) return message;
  return message + " at path \"" + display_path(*path) + "\"";
}

IoError io_error_from_errno(int err, const std::filesystem::path& path) {
  IoError e = io_error_from_errno(err);
  e.path = path;
  return e;
}

// ENOENT, 2 on Linux, gives the kind NotFound and a message ending in "(os error 2)". A code not
// listed, such as ENOSPC, stays Other and is told apart by its number. The spelling of a kind
// matters: is_not_found in io_util.hpp compares it as a string.
IoError io_error_from_errno(int err) {
  std::string kind = "Other";
  switch (err) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES: case EPERM: kind = "PermissionDenied"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case EINVAL: kind = "InvalidInput"; break;
    default: break;
  }
  std::string msg = std::strerror(err);
  msg += " (os error " + std::to_string(err) + ")";
  return IoError{kind, err, msg};
}

}  // namespace tolvane::sexp
