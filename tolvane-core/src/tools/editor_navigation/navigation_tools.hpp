// The editor_navigation toolset's typed requests, their argument readers, the
// refusals its tools share, the saved-structure resolver and the tool bodies.
// Every tool names the exact project, editor and document (and, for a
// schematic, the sheet instance) it means and refuses on any mismatch with
// what KiCad reports: it never falls back to whatever document is open.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::editor_navigation {

// ---- typed requests ----

struct NavigationTargetRequest {
  ipc::IpcProjectIdentity project;
  std::string document_path;  // the saved .kicad_sch or .kicad_pcb
  std::optional<ipc::IpcSheetInstancePath> sheet_instance_path;  // schematics only
  std::optional<std::string> object_kiid;
  std::optional<std::string> human_reference;
  ipc::IpcEditorKind editor = ipc::IpcEditorKind::pcb;
};

struct SelectionMutationRequest {
  ipc::IpcSelectionMutation operation = ipc::IpcSelectionMutation::clear;
  ipc::IpcEditorKind editor = ipc::IpcEditorKind::pcb;
  ipc::IpcProjectIdentity project;
  std::string document_path;
  std::optional<ipc::IpcSheetInstancePath> sheet_instance_path;
  std::vector<std::string> kiids;                // in the order given
  std::vector<NavigationTargetRequest> targets;  // one per KIID, same order
  ipc::IpcEditorDocument live_document;          // what the command addresses
};

struct CrossProbeRequest {
  ipc::IpcEditorKind source_editor = ipc::IpcEditorKind::schematic;
  ipc::IpcProjectIdentity project;
  std::string schematic_document_path;
  std::string pcb_document_path;
  ipc::IpcSheetInstancePath schematic_sheet_instance_path;
  std::string source_object_kiid;
  std::string endpoint;
};

// The live identity of a document by the identity rule: a board by its path,
// a schematic by its sheet instance (its file path is never part of it).
ipc::IpcEditorDocument live_document_identity(ipc::IpcEditorKind editor, const ipc::IpcProjectIdentity& project,
                                              const std::string& board_path,
                                              const std::optional<ipc::IpcSheetInstancePath>& sheet);

// Argument readers: the request, or the invalid_argument refusal of the
// first argument that is wrong. Nothing is trimmed or normalised.
Result<ipc::IpcEditorDocument> parse_selection_request(const json& args);
Result<NavigationTargetRequest> parse_navigation_target_request(const json& args);
Result<SelectionMutationRequest> parse_selection_mutation_request(const json& args);
Result<CrossProbeRequest> parse_cross_probe_request(const json& args);

// ---- the saved-structure resolver ----

struct ResolvedNavigationObject {
  std::string kiid;
  std::string object_type;  // "pcb_footprint", "schematic_symbol", "pcb_field", ...
  std::optional<std::string> human_reference;
};

struct ResolvedNavigationTarget {
  ipc::IpcProjectIdentity project;
  ipc::IpcEditorKind editor = ipc::IpcEditorKind::pcb;
  std::string document_path;  // as requested
  std::optional<ipc::IpcSheetInstancePath> sheet_instance_path;
  ResolvedNavigationObject object;
  std::string project_file;  // the explicit project file, as text
  std::string resolver;      // "exact_kiid" or "unique_human_reference"
};

struct NavigationTargetError {
  enum class Kind : std::uint8_t { WrongProject, WrongDocument, WrongSheetInstance, AmbiguousTarget, StaleTarget };
  Kind kind = Kind::StaleTarget;
  std::string target;
  std::vector<std::string> candidates;
  std::string reason;
  std::string text() const { return "cannot resolve navigation target '" + target + "': " + reason; }
};

template <typename T>
using Resolution = std::expected<T, NavigationTargetError>;

Resolution<ResolvedNavigationTarget> resolve_saved_target(const NavigationTargetRequest& request);
// In order; the first refusal alone ends it.
Resolution<std::vector<ResolvedNavigationTarget>> resolve_saved_targets(
    const std::vector<NavigationTargetRequest>& requests);

// Every object of a parsed document that carries a KIID, in document order:
// any list with a non-empty uuid child (on a board, a tstamp too) except the document root, with
// lib_symbols (library definitions, not placed objects) skipped whole.
std::vector<ResolvedNavigationObject> collect_saved_objects(sexp::SexpNode root, ipc::IpcEditorKind editor);
// A board footprint's reference: its first Reference property with a plain
// value, else its first (fp_text reference ...).
std::optional<std::string> saved_footprint_reference(sexp::SexpNode footprint);
// The id KiCad gives a saved board item: its uuid, or the one KiCad makes
// from the (tstamp …) of a KiCad 4 to 7 board; a schematic item's uuid.
std::optional<std::string> saved_object_kiid(sexp::SexpNode item, ipc::IpcEditorKind editor);
// A board's footprint, `footprint` or, as KiCad 4 and 5 wrote it, `module`.
bool is_saved_footprint(sexp::SexpNode item);
// A placed symbol's own Reference property (first one), when it has a plain value.
std::optional<std::string> saved_symbol_reference(sexp::SexpNode symbol);

json to_json(const ResolvedNavigationObject& object);
json to_json(const ResolvedNavigationTarget& target);

// ---- cross-probing ----

struct UnresolvedDestination {
  std::string source_kiid;
  std::string reason;
  std::vector<std::string> candidates;
  std::string text() const {
    return "cannot resolve cross-probe destination for '" + source_kiid + "': " + reason;
  }
};

struct CrossProbeError {
  std::variant<NavigationTargetError, UnresolvedDestination> value;
  std::string text() const {
    return std::visit([](const auto& e) { return e.text(); }, value);
  }
};

struct CrossProbeResolution {
  ipc::IpcEditorKind source_editor = ipc::IpcEditorKind::schematic;  // gives the direction
  ResolvedNavigationTarget source;
  ResolvedNavigationTarget destination;
  std::string schematic_symbol_path;
  std::string schematic_document_path;
  std::string pcb_document_path;
};

// The footprint `path` linking a symbol on the sheet instance (root KIID
// left out): [R] and S give /S, [R, A, B] and S give /A/B/S.
std::expected<std::string, UnresolvedDestination> expected_footprint_path(const std::vector<std::string>& sheet_kiids,
                                                                         const std::string& symbol_kiid);
std::expected<CrossProbeResolution, CrossProbeError> resolve_cross_probe(const CrossProbeRequest& request);
json to_json(const CrossProbeResolution& resolution);

// ---- shared refusals ----

inline constexpr const char* kNoEndpoint = "no KiCad IPC endpoint is configured";
inline constexpr const char* kEndpointUnreachable = "the configured KiCad IPC endpoint is unreachable";

// editor_unavailable {editor "configured_endpoint", reason}, message
// "KiCad editor state is unavailable: <reason>.".
Error editor_unavailable_refusal(const std::string& reason);
// The refusal of a selection-observation error in the failure's chain, by its kind; none without one.
std::optional<Error> observation_refusal(const Error& failure);
// The refusal of a failed live observation: the observation error, an
// endpoint that does not handle the query, an unreachable endpoint, or an
// incomplete read-back.
Error live_failure_refusal(const Error& failure);
Error navigation_target_refusal(const NavigationTargetError& error);

// A failure carrying the resolver's refusal, so a job can return it beside IPC failures.
Error navigation_target_failure(NavigationTargetError error);

// Runs a job off the calling thread. The outer failure is a job that ended by
// an exception: the handler returns it as its own failure, which the
// pipeline reports as handler_error.
template <typename Job>
auto run_navigation_job(Job&& job) -> Result<std::invoke_result_t<Job>> {
  try {
    return ipc::run_blocking_job(std::forward<Job>(job));
  } catch (const std::exception& e) {
    return fail(std::string("background task failed: ") + e.what());
  } catch (...) {
    return fail("background task failed");
  }
}

// ---- tool bodies ----

// get_editor_state takes no arguments.
struct EditorStateRequest {};
Result<EditorStateRequest> read_editor_state(const json& args);
Result<CallToolResult> get_editor_state(const EditorStateRequest& request, const ServerContext& context);
Result<CallToolResult> get_editor_selection(const ipc::IpcEditorDocument& document, const ServerContext& context);
Result<CallToolResult> resolve_navigation_target(const NavigationTargetRequest& request, const ServerContext& context);
Result<CallToolResult> mutate_editor_selection(const SelectionMutationRequest& request, const ServerContext& context);
// The request's endpoint is the context's.
Result<CallToolResult> resolve_cross_probe_target(const CrossProbeRequest& request, const ServerContext& context);

}  // namespace tolvane::core::editor_navigation
