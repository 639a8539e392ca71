// Open documents, exact board binding and document identities. A job never
// reads from or writes to a board other than the one it asked for: it binds
// its client to the requested board file, and every later request that names
// the board re-reads KiCad's open documents and re-checks that binding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_ipc/client.hpp"

namespace tolvane::ipc {

// Equal in every field: type, identifier alternative and contents, project.
bool document_specifier_eq(const DocumentSpecifier& a, const DocumentSpecifier& b);

// The canonical path the file system reports, or (when the file or a folder
// on the way does not exist) the path normalised by its text alone; any other
// failure is "cannot be resolved on this filesystem: <system error>".
Result<std::filesystem::path> normalize_document_path(
    const std::filesystem::path& path);

// Component-wise equality of two normalised paths.
bool same_document_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The board file a specifier names: an absolute name as it is, a relative one
// joined to a non-empty project path, else the bare name; none for other identifiers.
std::optional<std::filesystem::path> board_file_path(const DocumentSpecifier& document);

// The normalised board path of an open PCB document, or why it has none.
Result<std::filesystem::path> board_document_identity(
    const DocumentSpecifier& document);

// The text naming a document in messages.
std::string describe_document(const DocumentSpecifier& document);

Result<std::vector<DocumentSpecifier>> get_open_documents(const IpcClient& client, bool boards);

// The board file paths of the open PCB documents, unnormalised, duplicates kept.
Result<std::vector<std::filesystem::path>> list_open_documents(const IpcClient& client);

// The one open document whose identity equals the requested path, or a DocumentBindingError.
Result<DocumentSpecifier> match_board_document(const std::vector<DocumentSpecifier>& documents,
                                               const std::filesystem::path& requested_path);

Status record_bound_target(const IpcClient& client, const std::filesystem::path& requested_path,
                           const DocumentSpecifier& document);
Result<std::optional<DocumentSpecifier>> current_bound_target(const IpcClient& client);

Result<DocumentSpecifier> bind_live_board(const IpcClient& client,
                                          const std::filesystem::path& requested_path);
Result<DocumentSpecifier> resolve_bound_board(const IpcClient& client);

// KiCad knows the board it holds by its file name and refuses an edit
// naming another ("the requested document <name> is not open"), leaving a
// read or a deletion of one unhandled; so a request naming the bound board
// needs no fresh look at the open documents beforehand. After such a
// refusal the open documents are read once to say why: the binding failure
// (the bound board no longer open, say), with the refusal as its cause.
// Any other error, a refusal while the bound board is still open, and an
// error whose outcome is unknown come back unchanged.
Error explain_board_refusal(const IpcClient& client, Error error);

// ---- exact identities of live documents (no file system access) ----

struct IpcProjectIdentity {
  std::string name;
  std::string path;
  bool operator==(const IpcProjectIdentity&) const = default;
};

struct IpcSheetInstancePath {
  std::vector<std::string> kiids;
  std::string human_readable;
};

struct IpcEditorDocument {
  IpcEditorKind editor = IpcEditorKind::pcb;
  std::optional<IpcProjectIdentity> project;
  std::optional<std::string> document_path;            // boards
  std::optional<IpcSheetInstancePath> sheet_instance_path;  // schematics
};

Result<IpcEditorDocument> parse_document_identity(IpcEditorKind kind, const DocumentSpecifier& document);
std::string describe_project_identity(const IpcEditorDocument& document);
bool editor_documents_equal(const IpcEditorDocument& requested, const IpcEditorDocument& candidate);
// The text naming a live document among an error's candidates.
std::string describe_live_document(const DocumentSpecifier& document);

Result<DocumentSpecifier> resolve_open_document(const IpcClient& client,
                                                const IpcEditorDocument& requested);
Result<IpcEditorDocument> resolve_open_document_identity(const IpcClient& client,
                                                         const IpcEditorDocument& requested);

// JSON forms, members in declared order; absent optionals are null.
nlohmann::ordered_json to_json(const IpcProjectIdentity& project);
nlohmann::ordered_json to_json(const IpcSheetInstancePath& sheet);
nlohmann::ordered_json to_json(const IpcEditorDocument& document);

}  // namespace tolvane::ipc
