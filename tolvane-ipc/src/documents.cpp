/*
 * Works out which of KiCad's open documents a caller means and keeps a client tied to one board.
 * For that binding, boards are compared by normalised file path; bind_live_board and
 * resolve_bound_board ask KiCad for its open boards, choose one and store it with
 * record_bound_target, which refuses a different document once one is bound. Editor documents take
 * another route: a specifier is parsed into an IpcEditorDocument and compared by project, then by
 * path or sheet ids. The binding lives in the client and is read and changed under its lock.
 */
#include "tolvane_ipc/documents.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <set>
#include <system_error>

#include "kiapi/common/envelope.pb.h"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::ipc {
namespace {

namespace fs = std::filesystem;
namespace types = kiapi::common::types;
using B = DocumentBindingError;

Error binding_error(B::NoOpenDocuments v) { return ipc_error(B{std::move(v)}); }
Error binding_error(B::WrongDocument v) { return ipc_error(B{std::move(v)}); }
Error binding_error(B::AmbiguousDocument v) { return ipc_error(B{std::move(v)}); }
Error binding_error(B::UnresolvedDocumentIdentities v) { return ipc_error(B{std::move(v)}); }
Error binding_error(B::StaleDocument v) { return ipc_error(B{std::move(v)}); }

Error bound_lock_poisoned() { return Error("bound board target lock is poisoned"); }

bool is_blank(const std::string& s) { return text::trim_unicode(s).empty(); }

std::string doctype_name(int value) {
  static constexpr const char* names[] = {"DOCTYPE_UNKNOWN",   "DOCTYPE_SCHEMATIC", "DOCTYPE_SYMBOL",
                                          "DOCTYPE_PCB",       "DOCTYPE_FOOTPRINT", "DOCTYPE_DRAWING_SHEET",
                                          "DOCTYPE_PROJECT"};
  if (value >= 0 && value <= 6) return names[value];
  return std::to_string(value);
}

std::optional<IpcProjectIdentity> project_of(const DocumentSpecifier& d) {
  if (!d.has_project()) return std::nullopt;
  return IpcProjectIdentity{d.project().name(), d.project().path()};
}

Error selection_error(IpcSelectionObservationError::Kind kind, const IpcEditorDocument& requested,
                      std::vector<std::string> candidates, std::string reason) {
  return ipc_error(IpcSelectionObservationError{kind, requested.editor, describe_project_identity(requested),
                                                std::move(candidates), std::move(reason)});
}

}  // namespace

// Stricter than comparing paths: two specifiers for the same file still differ when, for example,
// their project differs. record_bound_target relies on this.
bool document_specifier_eq(const DocumentSpecifier& a, const DocumentSpecifier& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Gives different spellings of one file the same path. An existing file is resolved through the
// file system, symbolic links included. If it does not exist, the path is only tidied as text, so
// it can still be compared. Other errors, such as denied access, are returned to the caller.
Result<fs::path> normalize_document_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail("cannot be resolved on this filesystem: " + ec.message());
  fs::path out = path.root_path();
  std::vector<fs::path> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    // Cancels the name before it: /a/b/../c becomes /a/c. With nothing to cancel, the .. is kept,
    // so ../c stays ../c.
    if (part == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const auto& n : names) out /= n;
  return out;
}

// Compares part by part, exactly and with case. Empty parts are skipped, so /a/b/ equals /a/b; /a
// does not equal /a/b, because both must end together. Links are not followed, so callers
// normalise first.
bool same_document_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip(ia, a);
    skip(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

// A relative name is placed under the project's path when there is one and is otherwise returned
// as it is. Nothing is normalised; matching uses the stricter board_document_identity.
std::optional<fs::path> board_file_path(const DocumentSpecifier& d) {
  if (d.identifier_case() != DocumentSpecifier::kBoardFilename) return std::nullopt;
  fs::path name = platform::utf8_path(d.board_filename());
  if (name.is_absolute()) return name;
  if (d.has_project() && !d.project().path().empty()) return platform::utf8_path(d.project().path()) / name;
  return name;
}

// Gives the path used to match boards, or the reason there is none. A relative filename needs an
// absolute project directory: main.kicad_pcb in /work/amp becomes /work/amp/main.kicad_pcb before
// normalising. Without one it fails, since the name alone could mean a file in any directory.
Result<fs::path> board_document_identity(const DocumentSpecifier& d) {
  switch (d.identifier_case()) {
    case DocumentSpecifier::kLibId: return fail("a PCB document identified by a library id");
    case DocumentSpecifier::kSheetPath: return fail("a PCB document identified by a sheet path");
    case DocumentSpecifier::IDENTIFIER_NOT_SET:
      return fail("a PCB document that reports no identifier");
    case DocumentSpecifier::kBoardFilename: break;
  }
  const std::string& name = d.board_filename();
  if (is_blank(name)) return fail("a PCB document with an empty board filename");
  fs::path file = platform::utf8_path(name);
  fs::path full;
  if (file.is_absolute()) {
    full = file;
  } else if (d.has_project() && platform::utf8_path(d.project().path()).is_absolute()) {
    full = platform::utf8_path(d.project().path()) / file;
  } else {
    return fail("the bare filename '" + name + "' with no project directory");
  }
  auto normalised = normalize_document_path(full);
  if (!normalised) return fail("'" + name + "' " + normalised.error().message());
  return *normalised;
}

std::string describe_document(const DocumentSpecifier& d) {
  auto identity = board_document_identity(d);
  if (identity) return platform::display_path(*identity);
  return "<unidentified PCB document: " + identity.error().message() + ">";
}

Result<std::vector<DocumentSpecifier>> get_open_documents(const IpcClient& client, bool boards) {
  kiapi::common::commands::GetOpenDocuments request;
  request.set_type(boards ? types::DOCTYPE_PCB : types::DOCTYPE_SCHEMATIC);
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<kiapi::common::commands::GetOpenDocumentsResponse>(client, request));
  return std::vector<DocumentSpecifier>(decoded.documents().begin(), decoded.documents().end());
}

Result<std::vector<fs::path>> list_open_documents(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto docs, get_open_documents(client, true));
  std::vector<fs::path> out;
  for (const auto& d : docs)
    if (auto p = board_file_path(d)) out.push_back(*p);
  return out;
}

// A single match wins even if other documents cannot be identified. Several matches are ambiguous.
// With no match the error depends on what is known: any unidentified document, or one file
// reported twice, makes the result unresolved; WrongDocument is returned only when every open
// board has a known, distinct path.
Result<DocumentSpecifier> match_board_document(const std::vector<DocumentSpecifier>& documents,
                                               const fs::path& requested_path) {
  const std::string requested = platform::display_path(requested_path);
  if (documents.empty()) return fail(binding_error(B::NoOpenDocuments{requested}));
  auto wanted = normalize_document_path(requested_path);
  if (!wanted) {
    return fail(binding_error(B::UnresolvedDocumentIdentities{
        requested, {"requested path " + wanted.error().message() + ", so it cannot be compared with KiCad's documents"}}));
  }
  std::vector<Result<fs::path>> identities;
  for (const auto& d : documents) identities.push_back(board_document_identity(d));
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < identities.size(); ++i)
    if (identities[i] && same_document_path(*identities[i], *wanted)) matches.push_back(i);
  if (matches.size() == 1) return documents[matches.front()];
  if (matches.size() > 1) {
    std::vector<std::string> candidates;
    for (auto i : matches) candidates.push_back(describe_document(documents[i]));
    return fail(binding_error(B::AmbiguousDocument{requested, std::move(candidates)}));
  }
  // A document without an identity might be the requested one, so its absence cannot be claimed.
  std::vector<std::string> reasons;
  for (const auto& id : identities)
    if (!id) reasons.push_back(id.error().message());
  if (!reasons.empty())
    return fail(binding_error(B::UnresolvedDocumentIdentities{requested, std::move(reasons)}));
  // Every identity holds a path from here on, as a failed one would have returned above.
  for (std::size_t i = 1; i < identities.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_document_path(*identities[i], *identities[j])) {
        return fail(binding_error(B::UnresolvedDocumentIdentities{
            requested, {"KiCad reports '" + platform::display_path(*identities[i]) + "' open more than once"}}));
      }
    }
  }
  std::vector<std::string> open;
  for (const auto& id : identities) open.push_back(platform::display_path(*id));
  return fail(binding_error(B::WrongDocument{requested, std::move(open)}));
}

// Check and store happen under one lock, so two threads cannot bind different boards. The first
// document is stored; the same document again only refreshes the requested path; a different one
// gives StaleDocument and leaves the binding as it was.
Status record_bound_target(const IpcClient& client, const fs::path& requested_path,
                           const DocumentSpecifier& document) {
  auto result = client.bound_board().with([&](std::optional<BoundBoardTarget>& bound) -> Status {
    if (!bound || document_specifier_eq(bound->document, document)) {
      bound = BoundBoardTarget{document, platform::path_bytes(requested_path)};
      return ok();
    }
    return fail(binding_error(B::StaleDocument{
        platform::display_path(requested_path), describe_document(bound->document), {describe_document(document)}}));
  });
  if (!result) return fail(bound_lock_poisoned());
  return *result;
}

Result<std::optional<DocumentSpecifier>> current_bound_target(const IpcClient& client) {
  auto copy = client.bound_board().with([](std::optional<BoundBoardTarget>& bound) {
    return bound ? std::optional<DocumentSpecifier>(bound->document) : std::nullopt;
  });
  if (!copy) return fail(bound_lock_poisoned());
  return *copy;
}

// The binding is written last, so a failed match leaves the client as it was.
Result<DocumentSpecifier> bind_live_board(const IpcClient& client, const fs::path& requested_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto docs, get_open_documents(client, true));
  TOLVANE_ASSIGN_OR_RETURN(auto match, match_board_document(docs, requested_path));
  TOLVANE_TRY(record_bound_target(client, requested_path, match));
  return match;
}

// Asks KiCad on each call, so a board closed since the last one is noticed. An unbound client is
// bound to the only open board and refuses to choose among several. A bound one looks for its
// board by the stored path, then record_bound_target checks the full specifier; a board at the
// same path whose specifier changed, say to another project, gives StaleDocument.
Result<DocumentSpecifier> resolve_bound_board(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto docs, get_open_documents(client, true));
  auto bound = client.bound_board().with([](std::optional<BoundBoardTarget>& b) { return b; });
  if (!bound) return fail(bound_lock_poisoned());
  if (!*bound) {
    if (docs.empty()) return fail(binding_error(B::NoOpenDocuments{"<unspecified>"}));
    if (docs.size() > 1) {
      std::vector<std::string> all;
      for (const auto& d : docs) all.push_back(describe_document(d));
      return fail(binding_error(B::AmbiguousDocument{"<unspecified>", std::move(all)}));
    }
    auto identity = board_document_identity(docs.front());
    if (!identity)
      return fail(binding_error(B::UnresolvedDocumentIdentities{"<unspecified>", {identity.error().message()}}));
    // Nobody requested a path, so the board's own normalised path is stored for later calls to
    // search by.
    TOLVANE_TRY(record_bound_target(client, *identity, docs.front()));
    return docs.front();
  }
  const BoundBoardTarget& target = **bound;
  const fs::path requested = platform::utf8_path(target.requested_path);
  auto match = match_board_document(docs, requested);
  if (match) {
    TOLVANE_TRY(record_bound_target(client, requested, *match));
    return *match;
  }
  // For a bound client, no open board or only others means that its board is gone, which becomes
  // StaleDocument. Ambiguous and unresolved results are passed on, as they do not prove that.
  const auto* binding = match.error().find<DocumentBindingError>();
  if (binding != nullptr && (std::holds_alternative<B::NoOpenDocuments>(binding->value) ||
                             std::holds_alternative<B::WrongDocument>(binding->value))) {
    std::vector<std::string> open;
    for (const auto& d : docs) open.push_back(describe_document(d));
    return fail(binding_error(
        B::StaleDocument{platform::display_path(requested), describe_document(target.document), std::move(open)}));
  }
  return fail(match.error());
}

namespace {

// These replies may mean that the named board is no longer open. The text test covers the start
// and end, so the name between them can be anything; with other wording the error is left
// unexplained.
bool refuses_the_named_board(const ApiStatusError& status) {
  if (status.code == kiapi::common::AS_UNHANDLED) return true;
  return status.code == kiapi::common::AS_BAD_REQUEST && status.message.starts_with("the requested document ") &&
         status.message.ends_with(" is not open");
}

}  // namespace

// Looks for a better reason after KiCad refuses a command: if the bound board can no longer be
// resolved, the binding error is returned with KiCad's refusal as its cause. Otherwise the error
// comes back unchanged.
Error explain_board_refusal(const IpcClient& client, Error error) {
  if (error.find<IpcOutcomeUnknown>() != nullptr || error.find<IpcBatchRecovered>() != nullptr ||
      error.find<DocumentBindingError>() != nullptr)
    return error;
  const auto* status = error.find<ApiStatusError>();
  if (status == nullptr || !refuses_the_named_board(*status)) return error;
  // An unbound client stops here. resolve_bound_board would otherwise bind it to the only open
  // board, a side effect that explaining an error must not have.
  auto bound = current_bound_target(client);
  if (!bound || !*bound) return error;
  auto now = resolve_bound_board(client);
  if (now || now.error().find<DocumentBindingError>() == nullptr) return error;
  return std::move(now).error().caused_by(std::move(error));
}

// ---- identities ----

Result<IpcEditorDocument> parse_document_identity(IpcEditorKind kind, const DocumentSpecifier& d) {
  auto malformed = [&](std::string detail) {
    return fail(ipc_error(IpcDocumentObservationError{kind, std::move(detail)}));
  };
  const int expected = kind == IpcEditorKind::pcb ? types::DOCTYPE_PCB : types::DOCTYPE_SCHEMATIC;
  if (d.type() != expected)
    return malformed("requested " + doctype_name(expected) + ", observed " + doctype_name(d.type()));
  IpcEditorDocument out;
  out.editor = kind;
  out.project = project_of(d);
  if (kind == IpcEditorKind::pcb) {
    if (d.identifier_case() != DocumentSpecifier::kBoardFilename || d.board_filename().empty())
      return malformed("missing or empty document identifier");
    // The check above ensures a board filename, so board_file_path has a value here. The path is
    // not normalised, and editor_documents_equal later compares it exactly, so another spelling of
    // the same file does not match.
    out.document_path = platform::path_bytes(*board_file_path(d));
    return out;
  }
  if (d.identifier_case() != DocumentSpecifier::kSheetPath || d.sheet_path().path_size() == 0)
    return malformed("missing or empty document identifier");
  IpcSheetInstancePath sheet;
  for (const auto& k : d.sheet_path().path()) {
    if (k.value().empty()) return malformed("missing or empty document identifier");
    sheet.kiids.push_back(k.value());
  }
  sheet.human_readable = d.sheet_path().path_human_readable();
  out.sheet_instance_path = std::move(sheet);
  return out;
}

std::string describe_project_identity(const IpcEditorDocument& doc) {
  std::string project =
      doc.project ? doc.project->name + " at " + doc.project->path : std::string("standalone project");
  if (doc.editor == IpcEditorKind::pcb)
    return "PCB " + doc.document_path.value_or("<missing path>") + " in " + project;
  std::string sheet = "<missing instance path>";
  if (doc.sheet_instance_path) {
    if (!doc.sheet_instance_path->human_readable.empty()) {
      sheet = doc.sheet_instance_path->human_readable;
    } else {
      sheet = text::joined(doc.sheet_instance_path->kiids, "/");
    }
  }
  return "schematic sheet " + sheet + " in " + project;
}

// The order of arguments matters: only r must be free of the field that belongs to the other
// editor kind, so resolve_open_document passes the requested document first. Sheets are compared
// by their ids in order, and the readable path is ignored. Two documents without a project count
// as having the same one.
bool editor_documents_equal(const IpcEditorDocument& r, const IpcEditorDocument& l) {
  if (r.editor != l.editor) return false;
  if (r.project != l.project) return false;
  if (r.editor == IpcEditorKind::pcb)
    return r.document_path && l.document_path && *r.document_path == *l.document_path &&
           !r.sheet_instance_path;
  return !r.document_path && r.sheet_instance_path && l.sheet_instance_path &&
         r.sheet_instance_path->kiids == l.sheet_instance_path->kiids;
}

// Anything that is not a schematic is parsed as a board, so a symbol or footprint document fails
// the type check and is called malformed.
std::string describe_live_document(const DocumentSpecifier& d) {
  IpcEditorKind kind = d.type() == types::DOCTYPE_SCHEMATIC ? IpcEditorKind::schematic : IpcEditorKind::pcb;
  auto parsed = parse_document_identity(kind, d);
  if (!parsed) return "malformed live document";
  return describe_project_identity(*parsed);
}

// Narrows in two steps, project first and then the exact document, so the error can tell a wrong
// project from a wrong document in the right one. One malformed document fails the whole call. The
// result is KiCad's own specifier, not one built from the request.
Result<DocumentSpecifier> resolve_open_document(const IpcClient& client, const IpcEditorDocument& requested) {
  using K = IpcSelectionObservationError::Kind;
  TOLVANE_ASSIGN_OR_RETURN(auto docs, get_open_documents(client, requested.editor == IpcEditorKind::pcb));
  std::vector<IpcEditorDocument> parsed;
  for (const auto& d : docs) {
    TOLVANE_ASSIGN_OR_RETURN(auto p, parse_document_identity(requested.editor, d));
    parsed.push_back(std::move(p));
  }
  auto all_descriptions = [&] {
    std::vector<std::string> out;
    for (const auto& p : parsed) out.push_back(describe_project_identity(p));
    return out;
  };
  std::vector<std::size_t> same_project;
  for (std::size_t i = 0; i < parsed.size(); ++i)
    if (parsed[i].project == requested.project) same_project.push_back(i);
  // With nothing open at all this is skipped, and the last return reports the document or sheet as
  // not open, with no candidates.
  if (same_project.empty() && !parsed.empty())
    return fail(selection_error(K::WrongProject, requested, all_descriptions(),
                     "no open document belongs to the requested project"));
  std::vector<std::size_t> exact;
  for (auto i : same_project)
    if (editor_documents_equal(requested, parsed[i])) exact.push_back(i);
  if (exact.size() == 1) return docs[exact.front()];
  if (exact.size() > 1) {
    std::vector<std::string> candidates;
    for (auto i : exact) candidates.push_back(describe_project_identity(parsed[i]));
    return fail(selection_error(K::AmbiguousDocument, requested, std::move(candidates),
                     "KiCad returned duplicate exact document identities"));
  }
  return fail(selection_error(requested.editor == IpcEditorKind::pcb ? K::WrongDocument : K::WrongSheetInstance,
                   requested, all_descriptions(),
                   "the exact requested document or sheet instance is not open"));
}

Result<IpcEditorDocument> resolve_open_document_identity(const IpcClient& client,
                                                         const IpcEditorDocument& requested) {
  TOLVANE_ASSIGN_OR_RETURN(auto found, resolve_open_document(client, requested));
  return parse_document_identity(requested.editor, found);
}

nlohmann::ordered_json to_json(const IpcProjectIdentity& project) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = project.name;
  j["path"] = project.path;
  return j;
}

nlohmann::ordered_json to_json(const IpcSheetInstancePath& sheet) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kiids"] = sheet.kiids;
  j["human_readable"] = sheet.human_readable;
  return j;
}

// Keys keep the order in which they are set, and missing parts are written as null, so the four
// keys are present in every result.
nlohmann::ordered_json to_json(const IpcEditorDocument& doc) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["editor"] = std::string(editor_kind_name(doc.editor));
  j["project"] = doc.project ? to_json(*doc.project) : nlohmann::ordered_json(nullptr);
  j["document_path"] = doc.document_path ? nlohmann::ordered_json(*doc.document_path) : nlohmann::ordered_json(nullptr);
  j["sheet_instance_path"] =
      doc.sheet_instance_path ? to_json(*doc.sheet_instance_path) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace tolvane::ipc
