#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {

namespace {

Result<DocumentLock> exclusive_document_lock(const fs::path& path) { return lock_document_for_write(path); }

// Once the rename has happened the file may hold the new text or whatever an
// outside writer put there since; a read-back that fails or differs must not
// be reported as a plain failure.
Status replace_and_read_back(const fs::path& path, std::string_view text) {
  TOLVANE_TRY(replace_file_atomically(path, text));
  auto back = read_file_bytes(path);
  if (!back) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{path, std::nullopt, "the file was replaced but could not be read back"},
        std::move(back).error()));
  }
  if (*back != text) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{path, std::nullopt, "the file was replaced but reads back different text"},
        to_error(SexpError{SexpError::Conflict{path}})));
  }
  return ok();
}

// A command's application to a text, made before the file was locked.
struct PriorApplication {
  std::string_view text_as_read;
  const AppliedSchematicCommand& applied;
};

Result<AppliedSchematicCommand> apply_to_locked_file(const fs::path& path, std::string_view display_path,
                                                     const SchematicCommand& command,
                                                     const PriorApplication* prior) {
  TOLVANE_TRY(check_document_kind(path, DocumentKind::schematic, std::nullopt));
  // Held from before the read until after the read-back, so no writer that
  // takes the document locks can slip in between.
  TOLVANE_ASSIGN_OR_RETURN(auto lock, exclusive_document_lock(path));
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_file_string(path));
  TOLVANE_TRY(check_document_kind(path, DocumentKind::schematic, text));
  auto applied = prior && text == prior->text_as_read ? Result<AppliedSchematicCommand>(prior->applied)
                                                       : apply_schematic_command(display_path, text, command);
  if (!applied) return applied;
  if (!applied->changed) return applied;
  TOLVANE_TRY(check_document_kind(path, DocumentKind::schematic, text, applied->new_text));
  TOLVANE_TRY(replace_and_read_back(path, applied->new_text));
  return applied;
}

}  // namespace

Result<AppliedSchematicCommand> run_schematic_command(const fs::path& path, const SchematicCommand& command) {
  TOLVANE_TRY(validate_schematic_command(command.changes));
  return apply_schematic_command_to_file(path, platform::display_path(path), command);
}

Result<AppliedSchematicCommand> run_schematic_command(const fs::path& path, const SchematicCommand& command,
                                                      std::string_view text_as_read,
                                                      const AppliedSchematicCommand& applied) {
  TOLVANE_TRY(validate_schematic_command(command.changes));
  const PriorApplication prior{text_as_read, applied};
  return apply_to_locked_file(path, platform::display_path(path), command, &prior);
}

Result<AppliedSchematicCommand> apply_schematic_command_to_file(const fs::path& path, std::string_view display_path,
                                                                const SchematicCommand& command) {
  return apply_to_locked_file(path, display_path, command, nullptr);
}

}  // namespace tolvane::sexp
