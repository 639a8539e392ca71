/*
 * Turns failures from schematic ownership checks, live board binding, IPC batches, uncertain
 * writes and symbol lookups into refusals that pair a structured ToolError with a message for the
 * user. Errors arrive either as typed variants, which are mapped case by case, or as a chain of
 * causes, which is walked from the outermost error inward until a matching payload turns up.
 * Uncertain writes pass through a search for the payload, then a choice of detail text, and end in
 * one shared refusal. The functions keep no state between calls.
 */
#include "tolvane_core/kicad/document_errors.hpp"

#include <system_error>
#include <type_traits>
#include <variant>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr std::string_view kTarget = "tolvane_core::tools::live_board";

}  // namespace

// InspectFailed is reported as a missing file, NotUnique as a conflict and Stale as a stale
// target. Only the stale case builds its own message; the others reuse the error's.
Error schematic_ownership_refusal(const schematic::ProjectOwnershipError& error) {
  using E = schematic::ProjectOwnershipError;
  auto path_text = [](const fs::path& p) { return sexp::display_path(p); };
  if (const auto* v = error.as<E::InspectFailed>())
    return refuse(ToolError::file_not_found(path_text(v->directory)), error.message());
  if (const auto* v = error.as<E::NotUnique>()) {
    // A schematic given as a bare file name has an empty parent path, which is reported as "." so
    // that the conflict's first entry still names a folder. The candidates follow it.
    fs::path folder = v->schematic.parent_path();
    std::vector<std::string> paths{folder.empty() ? std::string(".") : path_text(folder)};
    for (const auto& candidate : v->candidates) paths.push_back(path_text(candidate));
    return refuse(ToolError::conflict(std::move(paths)), error.message());
  }
  // Stale is taken to be the one alternative left. std::get throws for anything else, so a new
  // alternative needs a branch before this line.
  const auto& v = std::get<E::Stale>(error.value);
  std::string target = path_text(v.schematic);
  return refuse(ToolError::stale_target(target, v.reason),
                           "Schematic '" + target + "' does not match its structurally observed target state: " +
                               v.reason + ".");
}

// One message serves every alternative, while the visitor picks the structured error. The lambda's
// explicit return type keeps all branches on ToolError.
Error board_target_refusal(const ipc::DocumentBindingError& error) {
  using B = ipc::DocumentBindingError;
  std::string message = error.text() + ". Tolvane did not read or modify another board.";
  ToolError tool_error = std::visit(
      [](const auto& e) -> ToolError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, B::NoOpenDocuments>) {
          // With nothing open this is still a wrong-document error, told apart by its empty list
          // of open documents.
          return ToolError::wrong_document(e.requested, {});
        } else if constexpr (std::is_same_v<T, B::WrongDocument>) {
          return ToolError::wrong_document(e.requested, e.open_documents);
        } else if constexpr (std::is_same_v<T, B::AmbiguousDocument>) {
          return ToolError::ambiguous_target(e.requested, e.candidates);
        } else if constexpr (std::is_same_v<T, B::UnresolvedDocumentIdentities>) {
          return ToolError::ambiguous_open_board(e.requested);
        } else {
          // The final branch takes every remaining alternative and reads previously_bound and
          // open_documents from it, so a new alternative without those fields fails to compile
          // here.
          return ToolError::stale_target(e.requested, "previously bound document '" + e.previously_bound +
                                                          "' is no longer uniquely open; observed [" +
                                                          text::joined(e.open_documents, ", ") + "]");
        }
      },
      error.value);
  return refuse(tool_error, std::move(message));
}

// For a batch known to be aborted, so the advice is a fresh dry run. The message must be built
// first, because the return statement moves reason away.
Error ipc_batch_recovered(std::string reason) {
  std::string message = reason +
                        ". The apply was aborted, not published. Run a fresh dry run before deciding whether to apply "
                        "again; no automatic retry or file fallback was attempted.";
  return refuse(ToolError::ipc_batch_recovered("unchanged", true, false, std::move(reason)), std::move(message));
}

// Unlike ipc_batch_recovered, nothing is known about what was applied, so the text forbids
// repeating the mutation. Here too the message copies reason before it is moved.
Error ipc_outcome_unknown(std::string reason) {
  std::string message = reason +
                        ". Do not repeat the mutation or edit the saved file. Inspect the requested live board and "
                        "reconcile any applied work before retrying. Automatic recovery has not been established.";
  return refuse(ToolError::ipc_outcome_unknown("unknown", false, std::move(reason)), std::move(message));
}

// Shared end point of both uncertain_write_refusal overloads. The message is assembled before
// operation and detail are moved into the ToolError, and detail is appended as is, so callers
// finish it with a full stop.
Error readback_uncertain(std::string operation, const fs::path& path, std::string detail) {
  const std::string shown = platform::display_path(path);
  std::string message = operation +
                        " committed a schematic mutation, but immediate readback did not prove the requested result. "
                        "The file at '" +
                        shown + "' may have changed; reload and inspect it before retrying. " + detail;
  return refuse(ToolError::mutation_outcome_uncertain(std::move(operation), shown, std::move(detail)),
                std::move(message));
}

// An uncertain outcome can be a payload of its own or sit inside a SchematicError::Io, which the
// first search is followed by a walk to find. The result of that walk points into the failure's
// chain, so the failure must outlive it.
const sexp::MutationOutcomeUncertain* find_uncertain_write(const Error& failure) {
  if (const auto* direct = sexp::find_mutation_outcome_uncertain(failure)) return direct;
  for (const Error* e = &failure; e; e = e->cause()) {
    const auto* model = e->payload<schematic::SchematicError>();
    const auto* io = model ? model->as<schematic::SchematicError::Io>() : nullptr;
    if (io && io->uncertain) return &*io->uncertain;
  }
  return nullptr;
}

// Gives nullopt when the outcome is not uncertain, leaving the caller to report the failure in
// another way.
std::optional<Error> uncertain_write_refusal(std::string_view operation, const Error& failure) {
  const sexp::MutationOutcomeUncertain* uncertain = find_uncertain_write(failure);
  if (!uncertain) return std::nullopt;
  std::string detail = uncertain->reason;
  // The outermost match decides the detail. A schematic Io error replaces the reason with its own
  // text, while a direct payload keeps the reason and adds its cause: "sync failed" caused by
  // "disk full" becomes "sync failed: disk full".
  for (const Error* e = &failure; e; e = e->cause()) {
    if (const auto* model = e->payload<schematic::SchematicError>()) {
      const auto* io = model->as<schematic::SchematicError::Io>();
      if (io && io->uncertain) {
        detail = io->text;
        break;
      }
    }
    if (e->payload<sexp::MutationOutcomeUncertain>()) {
      if (e->cause()) detail += ": " + e->cause()->message();
      break;
    }
  }
  // The empty check comes first because back() on an empty string is undefined.
  if (!detail.empty() && detail.back() != '.') detail += '.';
  return readback_uncertain(std::string(operation), uncertain->path, std::move(detail));
}

// For a typed error without a cause chain. It reports the schematic path the caller passed in, not
// the path recorded in the uncertain outcome.
std::optional<Error> uncertain_write_refusal(std::string_view operation, const fs::path& schematic,
                                             const schematic::SchematicError& failure) {
  const auto* io = failure.as<schematic::SchematicError::Io>();
  if (!io || !io->uncertain) return std::nullopt;
  std::string detail = io->text;
  if (!detail.empty() && detail.back() != '.') detail += '.';
  return readback_uncertain(std::string(operation), schematic, std::move(detail));
}

// The lock may be reported by either error family, so each link is tested for both. A link of the
// right family but another kind does not end the search, and the outermost lock wins.
std::optional<fs::path> editor_locked_path(const Error& failure) {
  for (const Error* e = &failure; e; e = e->cause()) {
    if (const auto* s = e->payload<sexp::SexpError>()) {
      if (const auto* l = s->as<sexp::SexpError::KiCadEditorLocked>()) return l->path;
    } else if (const auto* sch = e->payload<schematic::SchematicError>()) {
      if (const auto* l = sch->as<schematic::SchematicError::KiCadEditorLocked>()) return l->path;
    }
  }
  return std::nullopt;
}

namespace {

// "Device:R" gives "Device", and an id without a colon is returned whole. The result is a view
// into lib_id and must not outlive it.
std::string_view lib_id_nickname(std::string_view lib_id) {
  auto colon = lib_id.find(':');
  return colon == std::string_view::npos ? lib_id : lib_id.substr(0, colon);
}

std::string library_not_found_text(std::string_view nickname, std::string_view lib_id) {
  std::string n(nickname);
  // The KiCad in use whose own libraries are out of reach: the library may
  // well be one of them, and what to set is what the answer must say.
  if (auto missing = missing_stock_libraries("symbols")) {
    return "Library '" + n + "' not found in the project or global sym-lib-table (lib_id '" + std::string(lib_id) +
           "'). " + *missing;
  }
  // Reached only when no missing stock libraries were reported, so the advice to register the
  // library or set the variable is not given in that case.
  std::string text = "Library '" + n + "' not found in the project or global sym-lib-table, nor as '" + n +
                     ".kicad_symdir'/'" + n + ".kicad_sym' in the installed KiCad symbol libraries (lib_id '" +
                     std::string(lib_id) + "'). Register it with register_symbol_library, or set " +
                     kicad_variable_for_message("SYMBOL_DIR") + " for a non-standard install.";
  if (auto note = stock_libraries_note("symbols")) text += " " + *note;
  return text;
}

void append_suggestions(std::string& message, std::string_view lib_id,
                        const schematic::SymbolLibraryResolver& resolver) {
  auto names = schematic::suggest_library_symbols(lib_id, 3, resolver);
  if (names.empty()) return;
  message += " Did you mean: " + text::joined(names, ", ") + "? (KiCAD 10 renamed several older symbol names)";
}

}  // namespace

// If the library can be found, only the symbol is reported missing; otherwise the text explains
// where the library was sought. The returned vector holds exactly one entry, and
// library_symbol_refusal relies on that when it takes front().
std::vector<std::string> library_symbol_missing_issue(std::string_view lib_id,
                                                      const schematic::SymbolLibraryResolver& resolver) {
  std::string_view nickname = lib_id_nickname(lib_id);
  std::string message = schematic::library_candidate_exists(resolver, nickname)
                            ? "Library symbol '" + std::string(lib_id) + "' not found in library '" +
                                  std::string(nickname) + "'."
                            : library_not_found_text(nickname, lib_id);
  append_suggestions(message, lib_id, resolver);
  return {std::move(message)};
}

Error library_symbol_refusal(std::string_view lib_id, const schematic::SymbolLibraryResolver& resolver) {
  return refuse_text(std::move(library_symbol_missing_issue(lib_id, resolver).front()));
}

// Logs nothing unless an unreachable transport is somewhere in the error's chain, so other IPC
// failures pass silently.
void warn_ipc_unreachable(std::string_view ipc_address, const Error& error) {
  if (error.find<ipc::TransportUnreachable>() == nullptr) return;
  // The innermost cause is logged, as it is nearest to the original failure.
  const Error* deepest = &error;
  while (deepest->cause() != nullptr) deepest = deepest->cause();
  std::string shown = ipc_address.empty() ? std::string("<unset>") : ipc::redact_endpoint(ipc_address);
  log::warn(kTarget, "KiCad IPC unreachable, so the live board was not consulted",
            {log::field("ipc_address", shown), log::field("error", deepest->message())});
}

// Turns CRLF into LF and drops one final newline: "a\r\nb\n" yields the lines "a" and "b", joined
// as "a\nb". A carriage return not followed by a line feed stays, even at the end of the text.
std::string normalize_newlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // Without the start check, a text beginning with a line feed would index before its first
    // character.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return text::joined(lines, "\n");
}

}  // namespace tolvane::core
