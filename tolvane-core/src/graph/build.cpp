// Building the design graph of a schematic's design, and the process-wide
// cache that keeps it while the design files hash the same.
#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

bool is_file(const fs::path& path) { return platform::is_regular_file(path); }

fs::path with_extension(fs::path path, std::string_view extension) {
  path.replace_extension(platform::utf8_path(extension));
  return path;
}

bool lists(const std::vector<fs::path>& files, const fs::path& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

std::string cache_key(const fs::path& root) {
  auto canonical = platform::file_system().canonical(root);
  return canonical ? platform::path_bytes(*canonical) : platform::path_bytes(root);
}

// Still current: no board or rules file has appeared beside the root since
// the build (the netlist does not depend on them, but the answers do), and
// the listed files hash as they did. A file that can't be hashed any more
// makes the entry stale, silently: the rebuild reports what is wrong.
bool still_current(const DesignGraph& graph) {
  for (std::string_view extension : {"kicad_pcb", "kicad_dru"}) {
    fs::path beside = with_extension(graph.root, extension);
    if (is_file(beside) && !lists(graph.design_files, beside)) return false;
  }
  auto hash = hash_design_files(design_root_folder(graph.root), graph.design_files);
  return hash && *hash == graph.design_hash;
}

// Keeps the tree of `file` among those parsed, in place of one held of it.
void keep_tree(schematic::ParsedSchematicFiles& parsed, const fs::path& file, sexp::SexpTree tree) {
  (void)parsed.take(file);
  parsed.trees.emplace_back(hierarchy_key(file), std::move(tree));
}

Error stale_design(const fs::path& root, std::string reason, std::string message) {
  return refuse(ToolError::stale_target(sexp::display_path(root), std::move(reason)), std::move(message));
}

}  // namespace

std::shared_ptr<DesignGraphStore> make_design_graph_cache() { return std::make_shared<DesignGraphCache>(); }

DesignGraphCache& design_graph_cache(const ServerContext& context) {
  auto* cache = dynamic_cast<DesignGraphCache*>(context.design_graphs.get());
  if (!cache) throw std::logic_error("the server context has no design-graph cache; start-up installs one");
  return *cache;
}

SharedDesignGraph DesignGraphCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void DesignGraphCache::insert(const std::string& key, SharedDesignGraph graph) {
  SharedDesignGraph replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    replaced = std::exchange(slot, std::move(graph));
  }
  // The replaced graph, when this held its last reference, goes here, outside the lock.
}

Error design_graph_step_failed(const fs::path& root, std::string_view step, std::string_view error) {
  return refuse_text("Design graph for " + sexp::display_path(root) + " failed while " + std::string(step) +
                           ": " + std::string(error));
}

Status ensure_design_unchanged(const DesignGraph& graph, std::string_view step) {
  auto hash = hash_design_files(design_root_folder(graph.root), graph.design_files);
  if (hash && *hash == graph.design_hash) return {};
  std::string s(step);
  return std::unexpected(stale_design(graph.root, "design files changed while " + s,
                      sexp::display_path(graph.root) + " changed while " + s +
                          ", so the result can't be trusted. Retry once the files stop changing."));
}

Result<DesignGraphLoad> open_design_graph(const ServerContext& context, std::string_view schematic_text,
                                          schematic::ParsedSchematicFiles* held) {
  const fs::path schematic = platform::utf8_path(schematic_text);
  if (!is_file(schematic))
    return std::unexpected(refuse(ToolError::file_not_found(std::string(schematic_text)),
                                             "Schematic not found: " + std::string(schematic_text)));

  DesignGraphLoad load;
  fs::path root = schematic;
  // The trees the owner's proof parsed serve the walk below: no file of the
  // design is parsed twice.
  schematic::ParsedSchematicFiles own;
  schematic::ParsedSchematicFiles& parsed = held ? *held : own;
  auto owner = schematic::load_project_schematics(schematic, parsed);
  if (owner && *owner) {
    for (const auto& path : (*owner)->instance_paths) load.sheet_instance_paths.push_back(instance_path_to_tstamps(path));
    if (!(*owner)->root_schematic.empty()) root = (*owner)->root_schematic;
  } else {
    // No project beside or above owns the sheet alone: it may be one that
    // projects share, or one used by a project elsewhere its records name.
    std::optional<SheetProject> project;
    // The proof (or the caller) parsed the sheet already: that tree, of the
    // text the file still holds, is the sheet's where the sheet's own reader
    // would read the text alike, and is not parsed again.
    const sexp::SexpTree* sheet_tree = parsed.find(schematic);
    if (sheet_tree) {
      auto text = sexp::read_document(schematic);
      if (!text || sheet_tree->text() != *text || !sexp::kicad_file_text_reads_as_parsed(*text, schematic))
        sheet_tree = nullptr;
    }
    if (sheet_tree) {
      project = sheet_project(schematic, sheet_tree->root());
    } else if (auto document = sexp::load_sexp_document(schematic)) {
      project = sheet_project(schematic, document->root());
      keep_tree(parsed, schematic, std::move(document->tree));
    }
    if (project && !project->shared_by.empty())
      return std::unexpected(refuse_text(shared_sheet_refusal(schematic, project->shared_by, false)));
    if (project && !project->alone) {
      for (const auto& path : project->instance_paths) load.sheet_instance_paths.push_back(instance_path_to_tstamps(path));
      root = project->root_schematic;
    } else if (!owner) {
      return std::unexpected(schematic_ownership_refusal(owner.error()));
    } else {
      load.sheet_instance_paths = {"/"};
    }
  }

  const std::string key = cache_key(root);
  if (SharedDesignGraph cached = design_graph_cache(context).find(key); cached && still_current(*cached)) {
    load.graph = std::move(cached);
    load.from_cache = true;
    // The sheets the proof parsed serve the call's reads of them.
    for (const fs::path& file : load.graph->design_files)
      if (auto tree = parsed.take(file)) load.sheet_trees.push_back(WalkedSheet{file, std::move(*tree)});
    return load;
  }

  const auto started = std::chrono::steady_clock::now();
  auto step_failed = [&](std::string_view step, std::string_view error) {
    return std::unexpected(design_graph_step_failed(root, step, error));
  };

  // The sheets the walk parses serve the input checks of both exports.
  std::vector<WalkedSheet> walked_sheets;
  auto walked = walk_design_hierarchy(root, &walked_sheets, &parsed);
  if (!walked) return step_failed("walking the hierarchy", walked.error().describe());
  std::vector<fs::path> design_files = std::move(*walked);
  const fs::path board = with_extension(root, "kicad_pcb");
  const fs::path rules = with_extension(root, "kicad_dru");
  if (is_file(board)) design_files.push_back(board);
  if (is_file(rules)) design_files.push_back(rules);

  const fs::path root_folder = design_root_folder(root);
  auto design_hash = hash_design_files(root_folder, design_files);
  if (!design_hash) return step_failed("hashing design files", design_hash.error().describe());

  // The folder (and both netlists in it) goes when `export_dir` does, on
  // every way out of this function.
  auto export_dir = cli::create_unique_dir(platform::temp_dir(), "tolvane-design-graph-");
  if (!export_dir) return step_failed("creating a temp directory", export_dir.error().message());
  const fs::path sexpr_path = export_dir->path() / "design.net";
  const fs::path xml_path = export_dir->path() / "design.xml";

  // The two exports dominate the build, so they overlap; both are awaited
  // even when one fails early, so neither writes into a removed folder.
  const std::string program = context.options.kicad_cli;
  auto sheets = std::make_shared<cli::SheetFileNames>();
  for (const WalkedSheet& sheet : walked_sheets) sheets->add(sheet.file, sheet.tree);
  auto xml_export = std::async(std::launch::async, [&, documents = sexp::CallDocuments::current(),
                                                    folders = sexp::CallFolders::current()] {
    sexp::CallDocuments::Lend lend(documents);
    sexp::CallFolders::Lend lend_folders(folders);
    return cli::netlist_export_args(program, root, xml_path, "kicadxml", sheets.get());
  });
  Status sexpr_export = cli::netlist_export_args(program, root, sexpr_path, "kicadsexpr", sheets.get());
  Status xml_status = xml_export.get();
  if (!sexpr_export) return step_failed("exporting the netlist", sexpr_export.error().describe());
  if (!xml_status) return step_failed("exporting the XML netlist", xml_status.error().describe());

  auto sexpr_text = cli::read_utf8_file(sexpr_path);
  if (!sexpr_text) return step_failed("reading the exported netlist", sexpr_text.error().message());
  auto netlist = sexp::read_kicad_netlist(*sexpr_text);
  if (!netlist) return step_failed("parsing the exported netlist", netlist.error().message());
  auto xml_text = cli::read_utf8_file(xml_path);
  if (!xml_text) return step_failed("reading the exported XML netlist", xml_text.error().message());
  auto off_board = read_xml_netlist(*xml_text, netlist->components);
  if (!off_board) return step_failed("parsing the exported XML netlist", off_board.error().message());

  std::optional<BoardPadIndex> board_pads;
  std::optional<std::string> board_warning;
  if (is_file(board)) {
    auto pads = read_board_pad_index(board, &load.board_tree);
    if (pads) board_pads = std::move(*pads);
    else board_warning = sexp::display_path(board) + " couldn't be read, so board distances weren't checked: " + pads.error().message();
  }

  auto rehash = hash_design_files(root_folder, design_files);
  if (!rehash) return step_failed("re-hashing design files", rehash.error().describe());
  if (*rehash != *design_hash)
    return std::unexpected(stale_design(root, "design files changed while the netlist was exported",
                                        sexp::display_path(root) +
                                            " changed during the netlist export, so the result can't be trusted. "
                                            "Retry once the files stop changing."));

  const auto built_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  auto graph = assemble_design_graph(root, std::move(*design_hash), std::move(design_files), std::move(*netlist),
                                     built_ms);
  if (!graph) return step_failed("parsing the exported netlist", graph.error().message());
  (*graph)->off_board_parts = std::move(*off_board);
  (*graph)->board_pads = std::move(board_pads);
  (*graph)->board_warning = std::move(board_warning);
  (*graph)->sheet_files = std::move(sheets);

  export_dir->remove();
  load.sheet_trees = std::move(walked_sheets);
  load.graph = std::move(*graph);
  design_graph_cache(context).insert(key, load.graph);
  return load;
}

}  // namespace tolvane::core
