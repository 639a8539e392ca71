// Proving one saved object in one project, document and (for a schematic)
// sheet instance, from the saved files alone, and the tool that joins that
// proof to the live one. The live editor is never read here: a schematic's
// file path is proven only by the saved hierarchy, its sheet instance by the
// instance paths the project gives the file.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

namespace fs = std::filesystem;
using ipc::IpcEditorKind;
using K = NavigationTargetError::Kind;

// Proves a saved target step by step and returns either the resolved object or one typed error. A
// request first has its project file and document checked, then goes through the board or
// schematic proof, which yields a parsed tree. The object is then looked up in that tree, by KIID
// through a lazily built index or by reference through a scan. Batches reuse the tree and index
// while consecutive requests name the same document. The tool at the end runs the live check first
// and the saved proof second, each in its own job.
std::unexpected<NavigationTargetError> refuse(K kind, std::string target, std::string reason,
                                              std::vector<std::string> candidates = {}) {
  return std::unexpected(NavigationTargetError{kind, std::move(target), std::move(candidates), std::move(reason)});
}

// A path that cannot be queried counts as missing, and so does a directory or anything else that
// is not a regular file.
bool is_saved_file(const fs::path& path) {
  auto info = platform::file_system().path_info(path);
  return info && info->is_regular();
}

// The text after the last dot of the file name, compared as it is written.
std::string extension_of(const std::string& document_path) {
  const std::string name = platform::path_bytes(platform::utf8_path(document_path).filename());
  // For example, amp.v2.kicad_pcb gives kicad_pcb and a name without a dot gives an empty text.
  // Letter case counts, so KICAD_PCB does not match.
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Gives the form in which the instance paths of a schematic are compared: [R, A] becomes /R/A,
// root included, and an empty list becomes an empty text.
std::string instance_path_text(const std::vector<std::string>& kiids) {
  std::string out;
  for (const auto& k : kiids) out += "/" + k;
  return out;
}

std::string candidate_text(const ResolvedNavigationObject& object) { return object.object_type + ":" + object.kiid; }

// The objects of one proven document by KIID, built once however many
// KIIDs a call names: a batch of selected items must not rescan the board
// per item.
class SavedObjectIndex {
 public:
  SavedObjectIndex(sexp::SexpNode root, IpcEditorKind editor) : objects_(collect_saved_objects(root, editor)) {
    by_kiid_.reserve(objects_.size());
    // Positions are stored instead of pointers, so they stay valid when the index is moved. A KIID
    // found at positions 2 and 7 keeps both, which lets find report the duplicate instead of
    // choosing one.
    for (std::size_t i = 0; i < objects_.size(); ++i) by_kiid_[objects_[i].kiid].push_back(i);
  }

  // Succeeds only for a KIID held by exactly one object. An unknown KIID is stale, and a repeated
  // one is ambiguous, with the holders listed as type:KIID in document order.
  Resolution<ResolvedNavigationObject> find(const std::string& kiid) const {
    auto it = by_kiid_.find(kiid);
    if (it == by_kiid_.end())
      return refuse(K::StaleTarget, kiid, "no object with this KIID exists in the exact saved document");
    if (it->second.size() == 1) return objects_[it->second.front()];
    std::vector<std::string> candidates;
    for (std::size_t i : it->second) candidates.push_back(candidate_text(objects_[i]));
    return refuse(K::AmbiguousTarget, kiid, "the saved document contains a duplicate KIID", std::move(candidates));
  }

 private:
  std::vector<ResolvedNavigationObject> objects_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_kiid_;
};

// The reference is the object's own: a footprint's Reference, a placed
// symbol's Reference property (never the per-instance references, so the
// sheet instance plays no part in this lookup).
Resolution<ResolvedNavigationObject> find_by_reference(sexp::SexpNode root, IpcEditorKind editor,
                                                       const std::string& reference) {
  std::vector<ResolvedNavigationObject> matches;
  const bool pcb = editor == IpcEditorKind::pcb;
  // Only direct children of the root are looked at, unlike the KIID index, which covers nested
  // objects as well.
  for (sexp::SexpNode item : root) {
    if (pcb ? !is_saved_footprint(item) : !(item.is_list() && item.has_head("symbol"))) continue;
    auto found = pcb ? saved_footprint_reference(item) : saved_symbol_reference(item);
    // An item without a reference holds no value and so never equals the requested text. The
    // comparison is exact, including letter case.
    if (found != reference) continue;
    // A match without a KIID is kept with an empty one instead of being dropped, so that the test
    // below can refuse it. Dropping it could make another match look unique.
    matches.push_back({saved_object_kiid(item, editor).value_or(""),
                       editor == IpcEditorKind::pcb ? "pcb_footprint" : "schematic_symbol", std::move(found)});
  }
  // Sorting by KIID makes the order of the listed candidates independent of their order in the
  // file.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ResolvedNavigationObject& a, const ResolvedNavigationObject& b) { return a.kiid < b.kiid; });
  // Must come before the count of matches: a single match without a KIID would otherwise be
  // returned as resolved, with nothing to address it by.
  if (std::any_of(matches.begin(), matches.end(), [](const auto& m) { return m.kiid.empty(); }))
    return refuse(K::StaleTarget, reference, "a matching saved object has no stable KIID");
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.empty())
    return refuse(K::StaleTarget, reference, "the human reference does not exist in the exact saved document");
  std::vector<std::string> candidates;
  for (const auto& m : matches) candidates.push_back(candidate_text(m));
  return refuse(K::AmbiguousTarget, reference, "the human reference resolves to more than one object",
                std::move(candidates));
}

// A document proven to belong to the requested project (and sheet instance),
// parsed, with its objects indexed on first use.
struct SavedDocument {
  fs::path project_file;
  sexp::SexpTree tree;
  std::optional<SavedObjectIndex> index;

  Resolution<ResolvedNavigationObject> find(const NavigationTargetRequest& request) {
    // The two flags are equal when both names are given or neither is, and both cases are refused.
    // Past this line, an absent human_reference means that object_kiid can be dereferenced.
    if (request.object_kiid.has_value() == request.human_reference.has_value())
      return refuse(K::StaleTarget, request.document_path, "provide exactly one of object_kiid or human_reference");
    if (request.human_reference) return find_by_reference(tree.root(), request.editor, *request.human_reference);
    // Built on the first KIID lookup and kept for later ones. A lookup by reference returns before
    // this and does not pay for it.
    if (!index) index.emplace(tree.root(), request.editor);
    return index->find(*request.object_kiid);
  }
};

Resolution<sexp::SexpTree> prove_board(const NavigationTargetRequest& request) {
  const std::string& doc = request.document_path;
  if (extension_of(doc) != "kicad_pcb") return refuse(K::WrongDocument, doc, "expected a .kicad_pcb document");
  // A sheet path on a board request is refused instead of ignored, since it shows that the request
  // does not mean what its editor says.
  if (request.sheet_instance_path)
    return refuse(K::WrongSheetInstance, doc, "PCB targets cannot carry a schematic instance path");
  auto text = sexp::read_file_string(platform::utf8_path(doc));
  if (!text) return refuse(K::StaleTarget, doc, "saved PCB cannot be read: " + text.error().message());
  // The text is moved into the parser, so it must not be read after this call.
  auto tree = sexp::parse_board_text_owned(std::move(*text), platform::utf8_path(doc));
  if (!tree) return refuse(K::StaleTarget, doc, "saved PCB cannot be parsed: " + tree.error().message());
  return std::move(*tree);
}

// Checks run from the file outwards and back: extension and sheet path, the project that owns the
// hierarchy, the instance metadata, the requested instance, and last the tree to search. The order
// decides which refusal a client sees when several things are wrong, since the first one ends the
// proof.
Resolution<sexp::SexpTree> prove_schematic(const NavigationTargetRequest& request, const fs::path& project_file) {
  const std::string& doc = request.document_path;
  if (extension_of(doc) != "kicad_sch") return refuse(K::WrongDocument, doc, "expected a .kicad_sch document");
  if (!request.sheet_instance_path)
    return refuse(K::WrongSheetInstance, doc, "schematic resolution requires an explicit instance path");

  auto hierarchy = schematic::load_project_schematics(platform::utf8_path(doc));
  // Loading has three outcomes: an error, a hierarchy, or success with no hierarchy. Only the
  // error ends here, and several possible owners are reported as ambiguous with their paths, so a
  // client can tell that from a plain load failure.
  if (!hierarchy) {
    const auto& error = hierarchy.error();
    if (const auto* not_unique = error.as<schematic::ProjectOwnershipError::NotUnique>())
      return refuse(K::AmbiguousTarget, doc, error.message(), schematic::paths_to_strings(not_unique->candidates));
    return refuse(K::StaleTarget, doc, error.message());
  }
  if (*hierarchy) {
    // The owner found on disk must be the very project file built from the request. Finding some
    // project for the schematic is not enough.
    if (!schematic::same_file_path((*hierarchy)->project_file, project_file))
      return refuse(K::WrongProject, request.project.name, "the saved hierarchy belongs to another project",
                    {platform::display_path((*hierarchy)->project_file)});
  } else {
    // With no hierarchy loaded, only the project's own root schematic is accepted: for
    // /p/amp.kicad_pro that is /p/amp.kicad_sch. A subsheet cannot be tied to the project here and
    // is refused.
    fs::path root = project_file;
    root.replace_extension("kicad_sch");
    if (!schematic::same_file_path(root, platform::utf8_path(doc)))
      return refuse(K::WrongDocument, doc, "the schematic is not reachable from the explicit project root");
  }

  auto model = schematic::read_schematic_document(platform::utf8_path(doc));
  if (!model) return refuse(K::StaleTarget, doc, "saved schematic cannot be loaded: " + model.error().message());
  auto context = schematic_instance_context(platform::utf8_path(doc), *model);
  if (!context) return refuse(K::StaleTarget, doc, context.error().message());
  // A second check of ownership, by name this time: the project in the instance context must equal
  // the requested name exactly, even though the file paths already agreed.
  if (context->project != request.project.name)
    return refuse(K::WrongProject, request.project.name, "schematic instance metadata names another project",
                  {context->project});
  // Runs before the requested instance is looked for, so inconsistent symbol metadata is reported
  // as stale and not as a wrong sheet.
  if (auto checked = check_symbol_instance_metadata(platform::utf8_path(doc), *model, *context); !checked)
    return refuse(K::StaleTarget, doc, checked.error().message());
  const std::string instance = instance_path_text(request.sheet_instance_path->kiids);
  // A file used by several sheets has several paths, and the request must match one in full. With
  // /R/A and /R/B known, /R/A passes, while /R alone is refused and both known paths are returned
  // as candidates.
  if (std::find(context->instance_paths.begin(), context->instance_paths.end(), instance) ==
      context->instance_paths.end())
    return refuse(K::WrongSheetInstance, instance,
                  "the requested hierarchy instance does not own this schematic document", context->instance_paths);

  // The model read above serves the metadata checks. The object lookup walks a raw tree instead,
  // so the document is loaded in that form too.
  auto loaded = sexp::load_sexp_document(platform::utf8_path(doc));
  if (!loaded) return refuse(K::StaleTarget, doc, "saved schematic cannot be parsed: " + loaded.error().message());
  return std::move(loaded->tree);
}

// Everything a request is checked against before its object is looked up.
Resolution<SavedDocument> prove_saved_document(const NavigationTargetRequest& request) {
  // The project path is the directory and the name gives the file: /p and amp become
  // /p/amp.kicad_pro.
  fs::path project_file = platform::utf8_path(request.project.path) / platform::utf8_path(request.project.name);
  project_file.replace_extension("kicad_pro");
  if (!is_saved_file(project_file))
    return refuse(K::WrongProject, request.project.name,
                  "the explicit project file '" + platform::display_path(project_file) + "' does not exist");
  // Checked for both editors before any parsing, so a missing document is reported as stale even
  // if its extension is wrong as well.
  if (!is_saved_file(platform::utf8_path(request.document_path)))
    return refuse(K::StaleTarget, request.document_path, "the saved document no longer exists");
  TOLVANE_ASSIGN_OR_RETURN(auto tree, request.editor == IpcEditorKind::pcb ? prove_board(request) : prove_schematic(request, project_file));
  // The index starts empty; find fills it if a KIID is asked for.
  return SavedDocument{std::move(project_file), std::move(tree), std::nullopt};
}

// Compares just what the proof depends on. The object named by each request is left out, and so is
// the readable form of the sheet path, so two requests for different items on one sheet can share
// a proof. A missing sheet path equals only another missing one.
bool same_saved_document(const NavigationTargetRequest& a, const NavigationTargetRequest& b) {
  auto kiids = [](const NavigationTargetRequest& r) {
    return r.sheet_instance_path ? std::optional(r.sheet_instance_path->kiids) : std::nullopt;
  };
  return a.editor == b.editor && a.project == b.project && a.document_path == b.document_path && kiids(a) == kiids(b);
}

ResolvedNavigationTarget resolved_target(const NavigationTargetRequest& request, const SavedDocument& document,
                                         ResolvedNavigationObject object) {
  ResolvedNavigationTarget out;
  out.project = request.project;
  out.editor = request.editor;
  out.document_path = request.document_path;
  // A board target leaves the sheet path unset, which later becomes null in the JSON.
  if (request.editor == IpcEditorKind::schematic) out.sheet_instance_path = request.sheet_instance_path;
  out.object = std::move(object);
  out.project_file = platform::path_bytes(document.project_file);
  // Relies on find having refused requests with both names or neither, so a missing KIID here
  // means that the reference was used.
  out.resolver = request.object_kiid ? "exact_kiid" : "unique_human_reference";
  return out;
}

}  // namespace

// The proof must come before the lookup, because find searches the tree that the proof returns.
Resolution<ResolvedNavigationTarget> resolve_saved_target(const NavigationTargetRequest& request) {
  TOLVANE_ASSIGN_OR_RETURN(auto document, prove_saved_document(request));
  TOLVANE_ASSIGN_OR_RETURN(auto object, document.find(request));
  return resolved_target(request, document, std::move(object));
}

// Requests for one document (as every request of one selection change is)
// share one proof of it and one index of its objects.
Resolution<std::vector<ResolvedNavigationTarget>> resolve_saved_targets(
    const std::vector<NavigationTargetRequest>& requests) {
  std::vector<ResolvedNavigationTarget> out;
  out.reserve(requests.size());
  std::optional<SavedDocument> document;
  // Points into the caller's vector, which is not changed during the loop, so the pointer stays
  // valid from one round to the next.
  const NavigationTargetRequest* proven_for = nullptr;
  for (const auto& request : requests) {
    // Only the latest proof is kept. Requests for documents A, A, B, A therefore take three
    // proofs, not two; the result is the same, but grouping requests by document saves work.
    if (proven_for == nullptr || !same_saved_document(*proven_for, request)) {
      TOLVANE_ASSIGN_OR_RETURN(auto proven, prove_saved_document(request));
      // Replaces the tree and its index together, so an index of the previous document cannot be
      // used with the new tree.
      document.emplace(std::move(proven));
      proven_for = &request;
    }
    // A failed lookup returns its error and drops the targets already resolved, so a caller never
    // receives a partial list.
    TOLVANE_ASSIGN_OR_RETURN(auto object, document->find(request));
    // One result is added per request, so an empty request list gives an empty result and position
    // i of the output belongs to request i.
    out.push_back(resolved_target(request, *document, std::move(object)));
  }
  return out;
}

json to_json(const ResolvedNavigationObject& object) {
  return {{"kiid", object.kiid},
          {"object_type", object.object_type},
          {"human_reference", object.human_reference ? json(*object.human_reference) : json(nullptr)}};
}

json to_json(const ResolvedNavigationTarget& target) {
  // Stays null for a board, so the key is present in the output for both editors.
  json sheet = nullptr;
  if (target.sheet_instance_path)
    sheet = {{"kiids", target.sheet_instance_path->kiids}, {"human_readable", target.sheet_instance_path->human_readable}};
  return {{"project", {{"name", target.project.name}, {"path", target.project.path}}},
          {"editor", std::string(ipc::editor_kind_name(target.editor))},
          {"document_path", target.document_path},
          {"sheet_instance_path", std::move(sheet)},
          {"object", to_json(target.object)},
          {"structural_evidence",
           {{"source", "saved_kicad_structure"},
            {"project_file", target.project_file},
            {"document_path", target.document_path},
            {"resolver", target.resolver}}}};
}

// The live proof comes first: a saved object in a document that is not open
// in the requested editor is no navigation target.
Result<CallToolResult> resolve_navigation_target(const NavigationTargetRequest& request, const ServerContext& context) {
  const std::string endpoint = context.options.ipc_address;
  if (endpoint.empty()) return std::unexpected(editor_unavailable_refusal(kNoEndpoint));
  // Built before the job starts, so the job can own a copy and does not refer to the request from
  // another thread.
  const ipc::IpcEditorDocument live = live_document_identity(request.editor, request.project, request.document_path,
                                                             request.sheet_instance_path);
  TOLVANE_ASSIGN_OR_RETURN(auto proven, run_navigation_job([endpoint, live] {
    const ipc::IpcClient client = ipc::client_from_env(endpoint);
    return ipc::resolve_open_document_identity(client, live);
  }));
  // Here the job itself finished but the live check failed. A job that threw has already left
  // through the macro above, as a handler failure instead of a refusal.
  if (!proven) return std::unexpected(live_failure_refusal(proven.error()));

  // A separate job, started only after the live check succeeded, so a document that is not open
  // costs no parsing. The file work also stays off the calling thread, and the request is copied
  // for it.
  TOLVANE_ASSIGN_OR_RETURN(auto resolved, run_navigation_job([saved = request] { return resolve_saved_target(saved); }));
  if (!resolved) return std::unexpected(navigation_target_refusal(resolved.error()));
  // Both proofs are returned side by side: the document as the live check reported it, and the
  // target with its saved evidence.
  return json_text_result({{"live_context_evidence",
                            {{"document", json(ipc::to_json(*proven))}, {"source", "kicad_ipc_get_open_documents"}}},
                           {"target", to_json(*resolved)}});
}

}  // namespace tolvane::core::editor_navigation
