/*
 * Turns schematic errors into user text, into a diagnostic form and into the general Error type. A
 * document layer failure first passes through schematic_error_from_file_error, which keeps
 * conflicts and editor locks as their own kinds and folds the rest into Io. to_error then wraps
 * the result and attaches a preserved inner error as its cause.
 */
#include "tolvane_schematic_editor/error.hpp"

#include <cerrno>

#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::schematic {

std::string SchematicError::message() const {
  if (const auto* v = as<Io>()) return "IO error: " + v->text;
  if (const auto* v = as<Parse>()) return "Parse error at byte " + std::to_string(v->pos) + ": " + v->msg;
  if (const auto* v = as<MissingField>()) return "Missing required field '" + v->field + "'";
  if (const auto* v = as<Conflict>())
    return "write conflict: '" + platform::display_path(v->path) + "' changed since it was loaded";
  // The tests above must cover each other alternative: std::get throws std::bad_variant_access if
  // a new kind reaches this line without a branch of its own.
  const auto& v = std::get<KiCadEditorLocked>(value);
  return "KiCad editor lock blocks write to '" + platform::display_path(v.path) +
         "': " + platform::display_path(v.lock_path);
}

std::string SchematicError::diagnostic_for_testing() const {
  auto q = [](const std::string& t) { return "\"" + t + "\""; };
  if (const auto* v = as<Io>()) return "Io(" + q(v->text) + ")";
  if (const auto* v = as<Parse>()) return "Parse { pos: " + std::to_string(v->pos) + ", msg: " + q(v->msg) + " }";
  if (const auto* v = as<MissingField>()) return "MissingField(" + q(v->field) + ")";
  if (const auto* v = as<Conflict>()) return "Conflict(" + q(platform::display_path(v->path)) + ")";
  const auto& v = std::get<KiCadEditorLocked>(value);
  return "KiCadEditorLocked { path: " + q(platform::display_path(v.path)) +
         ", lock_path: " + q(platform::display_path(v.lock_path)) + " }";
}

SchematicError schematic_error_from_file_error(sexp::SexpError error) {
  using S = sexp::SexpError;
  // The system's text with the path it concerns.
  if (const auto* io = error.as<S::Io>()) {
    // A file that another program holds open (EBUSY) is kept as the cause:
    // the tool answer tells that apart from a failed write.
    std::optional<sexp::SexpError> held;
    // For other system codes `held` stays empty, and to_error then finds no wrapped error to
    // attach.
    if (io->error.os_code == EBUSY) held = error;
    return {SchematicError::Io{io->error.text(), std::move(held)}};
  }
  if (const auto* c = error.as<S::Conflict>()) return {SchematicError::Conflict{c->path}};
  if (const auto* l = error.as<S::KiCadEditorLocked>())
    return {SchematicError::KiCadEditorLocked{l->path, l->lock_path}};
  // The text is taken first because the next line moves `error` away.
  std::string text = error.message();
  return {SchematicError::Io{std::move(text), std::move(error)}};
}

Error to_error(SchematicError error) {
  std::optional<Error> cause;
  // The cause is built before `error` is moved into `e`, since `io` points into it. When both
  // members are set, wrong_kind replaces the wrapped error as the cause.
  if (const auto* io = error.as<SchematicError::Io>(); io && io->wrapped) cause = sexp::to_error(*io->wrapped);
  if (const auto* io = error.as<SchematicError::Io>(); io && io->wrong_kind) cause = Error::of(*io->wrong_kind);
  std::string text = error.message();
  Error e(std::move(text), std::move(error));
  if (cause) e.caused_by(std::move(*cause));
  return e;
}

}  // namespace tolvane::schematic
