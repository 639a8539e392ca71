// Cross-probing between a placed symbol and its footprint. The link is the
// footprint's saved `path` (the sheet instance below the root, then the
// symbol's KIID), proven from the saved files on both ends before any live
// request; the live step then proves only that the board and the sheet
// instance are open. Nothing is activated, selected or revealed.
#include <algorithm>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

using ipc::IpcEditorKind;
using Probe = std::expected<CrossProbeResolution, CrossProbeError>;

// The source KIID is kept in the error, so the refusal names the object the caller asked about
// even when the fault lies with the destination. Candidates list what was found instead, and are
// empty when there is nothing to show.
std::unexpected<CrossProbeError> unresolved(std::string source_kiid, std::string reason,
                                            std::vector<std::string> candidates = {}) {
  return std::unexpected(
      CrossProbeError{UnresolvedDestination{std::move(source_kiid), std::move(reason), std::move(candidates)}});
}

// Leaves sheet_instance_path unset, the same shape that parse_navigation_target_request gives a
// board target.
NavigationTargetRequest board_target(const CrossProbeRequest& request, std::string kiid) {
  NavigationTargetRequest out;
  out.project = request.project;
  out.document_path = request.pcb_document_path;
  out.object_kiid = std::move(kiid);
  out.editor = IpcEditorKind::pcb;
  return out;
}

// The sheet instance goes along with the KIID because a symbol on a reused sheet has one KIID in
// several instances.
NavigationTargetRequest sheet_target(const CrossProbeRequest& request, std::string kiid) {
  NavigationTargetRequest out;
  out.project = request.project;
  out.document_path = request.schematic_document_path;
  out.sheet_instance_path = request.schematic_sheet_instance_path;
  out.object_kiid = std::move(kiid);
  out.editor = IpcEditorKind::schematic;
  return out;
}

// The board read without the document lock, as the saved structure proof of
// the other end reads it. The texts name the destination in both directions.
std::expected<sexp::SexpTree, CrossProbeError> read_board_root(const CrossProbeRequest& request) {
  auto text = sexp::read_file_string(platform::utf8_path(request.pcb_document_path));
  if (!text) return unresolved(request.source_object_kiid, "cannot read destination document: " + text.error().message());
  // The text is moved into the parser, so it must not be used after this call. The path is passed
  // again for the parser's own use.
  auto tree = sexp::parse_board_text_owned(std::move(*text), platform::utf8_path(request.pcb_document_path));
  if (!tree)
    return unresolved(request.source_object_kiid, "cannot parse destination document: " + tree.error().message());
  return std::move(*tree);
}

// Copies the value into a string of its own, so the result does not depend on the tree staying
// alive.
std::optional<std::string> child_text(sexp::SexpNode node, std::string_view name) {
  auto value = sexp::sexp_child_value(node, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The last non-empty segment of a footprint path: /A/S and /A/S/ both give S.
std::optional<std::string> last_segment(std::string_view path) {
  // Works from the right and cuts off one empty segment per round. For /A/S/ the first round sees
  // an empty segment and shortens the path to /A/S, and the second returns S. A path of slashes
  // alone shrinks to nothing and gives no segment.
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!segment.empty()) return std::string(segment);
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

// Goes from the board to the sheet in fixed steps: resolve the footprint, read its saved path,
// check the path against the requested sheet instance, resolve the symbol, compare references.
// Every failed step returns at once, so later steps can rely on the earlier ones.
Probe footprint_to_symbol(const CrossProbeRequest& request) {
  auto source = resolve_saved_target(board_target(request, request.source_object_kiid));
  if (!source) return std::unexpected(CrossProbeError{std::move(source).error()});
  if (source->object.object_type != "pcb_footprint")
    return unresolved(request.source_object_kiid, "only an exact PCB footprint can cross-probe to a symbol");
  TOLVANE_ASSIGN_OR_RETURN(auto board, read_board_root(request));
  // Looks the footprint up again in the board tree, because the resolved target does not give the
  // node whose path and reference are needed below.
  std::vector<sexp::SexpNode> same_kiid;
  for (sexp::SexpNode footprint : sexp::footprint_nodes(board.root()))
    if (saved_object_kiid(footprint, ipc::IpcEditorKind::pcb) == source->object.kiid) same_kiid.push_back(footprint);
  // Anything but one match is refused, since with two the path could come from either. No match
  // gives an empty candidate list; duplicates give the same KIID once per copy.
  if (same_kiid.size() != 1) {
    std::vector<std::string> candidates;
    for (auto footprint : same_kiid) candidates.push_back(saved_object_kiid(footprint, ipc::IpcEditorKind::pcb).value_or(""));
    return unresolved(request.source_object_kiid,
                      "the exact source footprint is missing or duplicated in saved structure", std::move(candidates));
  }
  const sexp::SexpNode footprint = same_kiid.front();
  auto path = child_text(footprint, "path");
  if (!path) return unresolved(request.source_object_kiid, "the source footprint has no stable schematic symbol path");
  auto symbol = last_segment(*path);
  if (!symbol)
    return unresolved(request.source_object_kiid, "the source footprint carries an empty schematic symbol path");
  // Rebuilds the path from the requested sheet and the symbol found in the footprint. The last
  // segment therefore agrees by construction, and the comparison below really tests the sheet
  // part.
  auto expected = expected_footprint_path(request.schematic_sheet_instance_path.kiids, *symbol);
  if (!expected) return std::unexpected(CrossProbeError{std::move(expected).error()});
  // The texts are compared whole. The candidates are the path the footprint carries, then the path
  // the requested sheet would need. With sheets [root, A] and a footprint path of /B/S, they are
  // /B/S and /A/S.
  if (*expected != *path)
    return unresolved(request.source_object_kiid, "the footprint linkage belongs to another hierarchical sheet instance",
                      {*path, *expected});
  auto destination = resolve_saved_target(sheet_target(request, *symbol));
  if (!destination) return std::unexpected(CrossProbeError{std::move(destination).error()});
  const auto reference = saved_footprint_reference(footprint);
  // A matching path alone is not enough. If the board and schematic were annotated differently
  // since the last update, the references differ and the link is refused. The candidate is the
  // footprint's own reference, when it has one.
  if (reference != destination->object.human_reference) {
    std::vector<std::string> candidates;
    if (reference) candidates.push_back(*reference);
    return unresolved(request.source_object_kiid,
                      "the linked symbol reference does not match the source footprint reference", std::move(candidates));
  }
  return CrossProbeResolution{request.source_editor,      std::move(*source),
                              std::move(*destination),    *path,
                              request.schematic_document_path, request.pcb_document_path};
}

// The reverse direction computes the path a linked footprint must carry and searches the whole
// board for it. The symbol is resolved first, so a bad source is reported before the board is read
// here.
Probe symbol_to_footprint(const CrossProbeRequest& request) {
  auto source = resolve_saved_target(sheet_target(request, request.source_object_kiid));
  if (!source) return std::unexpected(CrossProbeError{std::move(source).error()});
  if (source->object.object_type != "schematic_symbol")
    return unresolved(request.source_object_kiid, "only an exact schematic symbol can cross-probe to a footprint");
  auto expected = expected_footprint_path(request.schematic_sheet_instance_path.kiids, source->object.kiid);
  if (!expected) return std::unexpected(CrossProbeError{std::move(expected).error()});
  TOLVANE_ASSIGN_OR_RETURN(auto board, read_board_root(request));
  // Keeps copies of what the error texts and the final lookup need from a footprint. A candidate
  // reads as the reference, a colon and the uuid, such as R1:uuid.
  struct Match {
    std::string uuid, reference;
    std::string text() const { return reference + ":" + uuid; }
  };
  std::vector<Match> matches;
  for (sexp::SexpNode footprint : sexp::footprint_nodes(board.root())) {
    // A footprint with no path has no value to compare, so it counts as different and is skipped.
    if (sexp::sexp_child_value(footprint, "path") != *expected) continue;
    auto uuid = sexp::item_uuid(footprint);
    auto reference = saved_footprint_reference(footprint);
    // A footprint that cannot be named back is no destination.
    if (!uuid || uuid->empty() || !reference) continue;
    matches.push_back({std::move(*uuid), std::move(*reference)});
  }
  // The counts cover the footprints that passed the checks above. One that carries the path but
  // lacks a uuid or reference neither matches nor makes the result ambiguous.
  if (matches.empty())
    return unresolved(request.source_object_kiid, "no footprint carries the exact schematic symbol path");
  if (matches.size() > 1) {
    std::vector<std::string> candidates;
    for (const auto& m : matches) candidates.push_back(m.text());
    return unresolved(request.source_object_kiid, "more than one footprint carries the exact schematic symbol path",
                      std::move(candidates));
  }
  const Match& match = matches.front();
  if (source->object.human_reference != match.reference)
    return unresolved(request.source_object_kiid,
                      "the linked footprint reference does not match the source symbol reference", {match.text()});
  // The footprint goes through the same saved-target resolution as a source would, so both ends of
  // the result have the same form and the same checks.
  auto destination = resolve_saved_target(board_target(request, match.uuid));
  if (!destination) return std::unexpected(CrossProbeError{std::move(destination).error()});
  return CrossProbeResolution{request.source_editor,      std::move(*source),
                              std::move(*destination),    *expected,
                              request.schematic_document_path, request.pcb_document_path};
}

// What the job hands back: the link proven from the files, plus the open document found for each
// end.
struct ProvenCrossProbe {
  CrossProbeResolution resolution;
  ipc::IpcEditorDocument source_document;
  ipc::IpcEditorDocument destination_document;
};

// Tests from the most specific failure to the least. A structural failure carries a
// CrossProbeError and keeps its own refusal; after that come observation failures, then an
// unreachable editor. What remains is reported as a stale target, so no failure passes through
// unmapped.
Error cross_probe_failure(const Error& failure) {
  if (const auto* probe = failure.find<CrossProbeError>()) {
    if (const auto* target = std::get_if<NavigationTargetError>(&probe->value))
      return navigation_target_refusal(*target);
    // The navigation target error was handled just above, so the unresolved destination is the
    // alternative left. A new alternative in the variant would need its own branch here, or
    // std::get would throw.
    const auto& destination = std::get<UnresolvedDestination>(probe->value);
    return refuse(ToolError::unresolved_cross_probe_destination(destination.source_kiid, destination.candidates,
                                                                destination.reason),
                  destination.text());
  }
  if (auto observed = observation_refusal(failure)) return std::move(*observed);
  if (ipc::classify_ipc_error(failure).kind == ipc::IpcFailureClass::Kind::Unreachable)
    return editor_unavailable_refusal("a requested cross-probe editor endpoint is unreachable");
  return refuse(
      ToolError::stale_target("requested cross-probe context", "live or structural evidence was incomplete"),
      "Cross-probe resolution did not return complete live and structural evidence.");
}

}  // namespace

// Joins the sheet KIIDs below the root and the symbol KIID, each after a slash. Sheets [root, A,
// B] with symbol S give /A/B/S, and a symbol on the root sheet gives /S.
std::expected<std::string, UnresolvedDestination> expected_footprint_path(const std::vector<std::string>& sheet_kiids,
                                                                         const std::string& symbol_kiid) {
  if (sheet_kiids.empty() || symbol_kiid.empty())
    return std::unexpected(
        UnresolvedDestination{symbol_kiid, "schematic instance path and symbol KIID must be non-empty", {}});
  std::string out;
  // Starts at 1 because the saved footprint path leaves out the root sheet. Starting at 0 would
  // make every comparison with a saved path fail.
  for (std::size_t i = 1; i < sheet_kiids.size(); ++i) out += "/" + sheet_kiids[i];
  return out + "/" + symbol_kiid;
}

// Works from the saved files and does not use the endpoint, so it can be called without a running
// editor.
std::expected<CrossProbeResolution, CrossProbeError> resolve_cross_probe(const CrossProbeRequest& request) {
  return request.source_editor == IpcEditorKind::pcb ? footprint_to_symbol(request) : symbol_to_footprint(request);
}

// The direction follows from the source editor. The evidence holds the link path and both files,
// so a reader of the result can check the claim against the saved design.
json to_json(const CrossProbeResolution& resolution) {
  return {{"direction", resolution.source_editor == IpcEditorKind::pcb ? "pcb_to_schematic" : "schematic_to_pcb"},
          {"source", to_json(resolution.source)},
          {"destination", to_json(resolution.destination)},
          {"evidence",
           {{"source", "saved_kicad_footprint_symbol_path"},
            {"schematic_symbol_path", resolution.schematic_symbol_path},
            {"schematic_document_path", resolution.schematic_document_path},
            {"pcb_document_path", resolution.pcb_document_path}}}};
}

// The structural proof runs first, so a request that the saved files refute
// is answered even while KiCad is down.
Result<CallToolResult> resolve_cross_probe_target(const CrossProbeRequest& request, const ServerContext& context) {
  // Works on a copy, because the request is const and the endpoint comes from the server options.
  // An empty endpoint is refused here, before any job starts or file is read.
  CrossProbeRequest addressed = request;
  addressed.endpoint = context.options.ipc_address;
  if (addressed.endpoint.empty()) return std::unexpected(editor_unavailable_refusal(kNoEndpoint));
  // Two layers of result: the macro returns early if the job itself could not be run, while ended
  // holds what the job's body returned and is checked separately below. The lambda owns its
  // request by move, so it holds no reference to this function's arguments.
  TOLVANE_ASSIGN_OR_RETURN(auto ended, run_navigation_job([probe = std::move(addressed)]() -> Result<ProvenCrossProbe> {
    auto resolution = resolve_cross_probe(probe);
    if (!resolution) {
      // The text is taken before the error is moved into the new Error, because afterwards it
      // could no longer be read from the resolution. The typed error travels along so that
      // cross_probe_failure can find it.
      std::string text = resolution.error().text();
      return fail(Error(std::move(text), std::move(resolution).error()));
    }
    // Both identities are built in the same way for either direction. The sheet is identified by
    // its instance path, so its document path is passed as empty.
    const auto board = live_document_identity(IpcEditorKind::pcb, probe.project, probe.pcb_document_path, std::nullopt);
    const auto sheet =
        live_document_identity(IpcEditorKind::schematic, probe.project, {}, probe.schematic_sheet_instance_path);
    const bool from_board = probe.source_editor == IpcEditorKind::pcb;
    const ipc::IpcClient client = ipc::client_from_env(probe.endpoint);
    // The source end is looked up first, so when neither document is open the failure concerns the
    // source. Both lookups must succeed before a proven result exists.
    TOLVANE_ASSIGN_OR_RETURN(auto source, ipc::resolve_open_document_identity(client, from_board ? board : sheet));
    TOLVANE_ASSIGN_OR_RETURN(auto destination, ipc::resolve_open_document_identity(client, from_board ? sheet : board));
    return ProvenCrossProbe{std::move(*resolution), std::move(source), std::move(destination)};
  }));
  // Failures of the file proof and of the live lookups both arrive here and are turned into the
  // tool's refusals in one place.
  if (!ended) return std::unexpected(cross_probe_failure(ended.error()));
  const ProvenCrossProbe& proven = *ended;
  // Keeps the saved link, the live evidence and the navigation status apart. The navigation part
  // is constant and states that nothing was moved or selected, so a client does not take a
  // successful resolution for a change in the editor.
  return json_text_result(
      {{"resolution", to_json(proven.resolution)},
       {"live_context_evidence",
        {{"source", "kicad_ipc_get_open_documents"},
         {"source_document", json(ipc::to_json(proven.source_document))},
         {"destination_document", json(ipc::to_json(proven.destination_document))}}},
       {"destination_navigation",
        {{"attempted", false},
         {"status", "not_attempted"},
         {"reason",
          "exact activation/reveal is unsupported by the bundled stable protocol; resolution does not imply a state "
          "change"}}}});
}

}  // namespace tolvane::core::editor_navigation
