#include "tolvane_schematic_editor/project.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "document_io.hpp"
#include "schematic/building.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "uuid.hpp"

namespace tolvane::schematic {
namespace fs = std::filesystem;
namespace {

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Display form: text that is not valid UTF-8 shows replacement characters
// (on Windows a lone surrogate does, where path::string() would throw).
std::string display(const fs::path& p) { return platform::display_path(p); }

// What the ownership proof reads of one file: its uuid and, for each sheet
// it places, that sheet's uuid and file as written.
struct SheetListing {
  std::optional<std::string> uuid;
  std::vector<std::pair<std::string, std::string>> sheets;
};
using ListingReader = std::function<std::optional<SheetListing>(const fs::path&)>;

SheetListing listing_of(const Schematic& model) {
  SheetListing out{model.uuid, {}};
  for (const auto& sheet : model.sheets) out.sheets.emplace_back(sheet.uuid, sheet_file(sheet));
  return out;
}

// None when the file cannot be read or the model refuses it.
std::optional<SheetListing> read_model_listing(const fs::path& path) {
  auto text = document_io::read_document(path);
  if (!text) return std::nullopt;
  auto s = parse_schematic_document(path, std::move(*text));
  if (!s) return std::nullopt;
  return listing_of(*s);
}

// The listings read, kept for the text each file held: the nets of a sheet
// are named from its whole design, which asks who owns the sheet on every
// query, and parsing every sheet of the design each time would cost more
// than the query. A changed file misses and is parsed anew.
struct KeptListing {
  std::string text;
  std::optional<SheetListing> listing;
};
constexpr std::size_t kKeptListings = 256;
std::mutex kept_listings_mutex;
std::map<fs::path, KeptListing>& kept_listings() {
  static std::map<fs::path, KeptListing> kept;
  return kept;
}

void keep_listing(const fs::path& key, std::string text, const std::optional<SheetListing>& listing) {
  std::lock_guard lock(kept_listings_mutex);
  if (kept_listings().size() >= kKeptListings) kept_listings().clear();
  kept_listings()[key] = KeptListing{std::move(text), listing};
}

// The listing kept for the file `key` while it holds `text`.
std::optional<std::optional<SheetListing>> kept_listing(const fs::path& key, std::string_view text) {
  std::lock_guard lock(kept_listings_mutex);
  auto it = kept_listings().find(key);
  if (it != kept_listings().end() && it->second.text == text) return it->second.listing;
  return std::nullopt;
}

std::optional<SheetListing> read_hierarchy_listing(const fs::path& path) {
  auto text = document_io::read_document(path);
  if (!text) return std::nullopt;
  const fs::path key = canonical_or_self(path);
  if (auto kept = kept_listing(key, *text)) return *kept;
  std::optional<SheetListing> listing;
  if (auto s = parse_schematic_hierarchy(path, *text)) listing = listing_of(*s);
  keep_listing(key, std::move(*text), listing);
  return listing;
}

// The uuid and sheets of a tree parsed already: those root children alone
// go through the model's reading (and its refusals).
std::optional<SheetListing> tree_listing(sexp::SexpNode root) {
  Schematic model = new_schematic({}, std::string());
  if (!root.is_list()) return listing_of(model);
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false) || !child.is_list()) continue;
    if (!child.has_head("uuid") && !child.has_head("sheet")) continue;
    // Read as the model reads the child alone: at most its depth limit deep.
    if (child.nests_deeper_than(kMaxNestingDepth)) return std::nullopt;
    SchematicNode node = node_of(child);
    if (root_child_problem(node)) return std::nullopt;
    add_root_child(model, std::move(node));
  }
  return listing_of(model);
}

bool is_project_file(const fs::path& entry) {
  std::string ext = platform::path_bytes(entry.filename().extension());
  if (ext.size() < 2) return false;
  std::string_view e = std::string_view(ext).substr(1);
  return text::is_valid_utf8(e) && text::ascii_lower(e) == "kicad_pro";
}

std::string stem_text(const fs::path& p) {
  std::string s = platform::path_bytes(p.stem());
  return text::is_valid_utf8(s) ? s : std::string();
}

std::unexpected<ProjectOwnershipError> inspect_failed(fs::path dir, std::string message) {
  return std::unexpected(ProjectOwnershipError{ProjectOwnershipError::InspectFailed{std::move(dir), std::move(message)}});
}

}  // namespace

std::string ProjectOwnershipError::message() const {
  if (const auto* v = as<InspectFailed>())
    return "Cannot inspect project candidates in directory '" + display(v->directory) + "': " + v->message +
           ". Ownership was not established; restore directory access before retrying.";
  if (const auto* v = as<NotUnique>()) {
    std::string folder = v->schematic.has_parent_path() || v->schematic.has_filename()
                             ? display(v->schematic.parent_path())
                             : std::string(".");
    const std::string list = text::joined(paths_to_strings(v->candidates), ", ");
    return "Cannot establish unique project ownership for schematic '" + display(v->schematic) + "' in '" + folder +
           "'. Candidate root schematics: " + list +
           ". Restore the saved sheet hierarchy or separate the independent document from unrelated projects before "
           "retrying.";
  }
  const auto& v = std::get<Stale>(value);
  return "schematic '" + display(v.schematic) + "' is stale: " + v.reason;
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  return canonical_or_self(a).compare(canonical_or_self(b)) == 0;
}

std::vector<fs::path> project_root_schematics(const std::set<fs::path>& project_files) {
  std::vector<fs::path> out;
  for (auto p : project_files) out.push_back(p.replace_extension("kicad_sch"));
  return out;
}

std::vector<std::string> paths_to_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(display(p));
  return out;
}

namespace {

// The instance path of every sheet below `file` whose file is `target`;
// false when some file could not be read (it goes to `unread`), or the
// hierarchy nests deeper than 20 levels; a sheet that leads back to a file
// open above it is skipped. `given` is the listing of `file` when the caller
// has it.
bool walk_sheet_tree(const ListingReader& read, const fs::path& file, const SheetListing* given,
                     const fs::path& target, std::vector<std::string>& stack, std::set<fs::path>& open_files,
                     std::size_t depth, const std::string& root_uuid, std::vector<std::string>& out,
                     std::vector<fs::path>& unread) {
  if (depth > 20) return false;
  fs::path key = canonical_or_self(file);
  if (open_files.contains(key)) return true;
  open_files.insert(key);
  bool complete = true;
  std::optional<SheetListing> listing;
  if (given) listing = *given;
  else listing = read(file);
  if (!listing) {
    complete = false;
    unread.push_back(file);
  } else {
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    for (const auto& [uuid, sheet_file_name] : listing->sheets) {
      fs::path child = folder / platform::utf8_path(sheet_file_name);
      stack.push_back(uuid);
      if (same_file_path(child, target)) {
        std::string path = "/" + root_uuid;
        for (const auto& u : stack) path += "/" + u;
        out.push_back(std::move(path));
      } else {
        complete =
            walk_sheet_tree(read, child, nullptr, target, stack, open_files, depth + 1, root_uuid, out, unread) &&
            complete;
      }
      stack.pop_back();
    }
  }
  open_files.erase(key);
  return complete;
}

// The instance paths of `schematic`'s uses in the design under `root` (read
// as `listing`), sorted and each once; false when a sheet on the way could
// not be read (named in `unread`), the uses found still given.
bool uses_under_root(const ListingReader& read, const fs::path& root, const SheetListing& listing,
                     const fs::path& schematic, std::vector<std::string>& paths, std::vector<fs::path>& unread) {
  // KiCad 5.99 wrote no uuid of the root sheet, and KiCad reads such a
  // design: its table's paths start below the root, so the root's part of
  // a use's path is empty ("/" for the root, "//<sheet>" below it).
  const std::string root_uuid = listing.uuid.value_or("");
  bool complete = true;
  if (same_file_path(root, schematic)) {
    paths.push_back("/" + root_uuid);
  } else {
    std::vector<std::string> stack;
    std::set<fs::path> open;
    complete = walk_sheet_tree(read, root, &listing, schematic, stack, open, 0, root_uuid, paths, unread);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return complete;
}

ProjectOwnership find_owner(const fs::path& schematic, const ListingReader& read) {
  if (schematic.empty() || (!schematic.has_relative_path())) return std::nullopt;
  fs::path parent = schematic.parent_path();
  fs::path start = parent;
  if (!parent.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return inspect_failed(parent, ec.message());
    start = parent.empty() ? cwd : cwd / parent;
  }
  // The folders above are those of the path without "." and ".." steps:
  // walking up from "p/." would list "p" twice (two candidates for one
  // project), and from "p/q/.." would list "p/q", which is not above it.
  start = start.lexically_normal();
  if (!start.has_filename() && start.has_relative_path()) start = start.parent_path();
  std::set<fs::path> projects;
  for (fs::path dir = start;;) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return inspect_failed(dir, ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_project_file(it->path())) projects.insert(dir / it->path().filename());
    }
    if (ec) return inspect_failed(dir, ec.message());
    if (!dir.has_relative_path()) break;
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  if (projects.empty()) return std::nullopt;
  auto candidates = project_root_schematics(projects);
  bool complete = true;
  std::vector<fs::path> unread;
  std::vector<ProjectOwner> owners;
  std::size_t index = 0;
  for (const auto& project : projects) {
    const fs::path& root = candidates[index++];
    auto listing = read(root);
    if (!listing) {
      complete = false;
      unread.push_back(root);
      continue;
    }
    std::vector<std::string> paths;
    if (!uses_under_root(read, root, *listing, schematic, paths, unread)) complete = false;
    if (!paths.empty()) owners.push_back({project, root, std::move(paths)});
  }
  if (owners.size() == 1 && complete) return std::move(owners.front());
  return std::unexpected(ProjectOwnershipError{
      ProjectOwnershipError::NotUnique{schematic, std::move(candidates), std::move(owners), complete, std::move(unread)}});
}

}  // namespace

std::optional<std::vector<std::string>> uses_in_design(const fs::path& root, const fs::path& schematic) {
  auto listing = read_hierarchy_listing(root);
  if (!listing) return std::nullopt;
  std::vector<std::string> paths;
  std::vector<fs::path> unread;
  if (!uses_under_root(read_hierarchy_listing, root, *listing, schematic, paths, unread)) return std::nullopt;
  return paths;
}

ProjectOwnership load_project_schematics(const fs::path& schematic) { return find_owner(schematic, read_model_listing); }

const sexp::SexpTree* ParsedSchematicFiles::find(const fs::path& file) const {
  const fs::path key = canonical_or_self(file);
  for (const auto& [path, tree] : trees)
    if (path.compare(key) == 0) return &tree;
  return nullptr;
}

std::optional<sexp::SexpTree> ParsedSchematicFiles::take(const fs::path& file) {
  const fs::path key = canonical_or_self(file);
  for (auto it = trees.begin(); it != trees.end(); ++it)
    if (it->first.compare(key) == 0) {
      std::optional<sexp::SexpTree> out(std::move(it->second));
      trees.erase(it);
      return out;
    }
  return std::nullopt;
}

ProjectOwnership prove_project_ownership(const fs::path& schematic, const ParsedSchematicFile* known,
                                         ParsedSchematicFiles* parsed) {
  if (!known && !parsed) return find_owner(schematic, read_hierarchy_listing);
  const fs::path known_file = known ? canonical_or_self(known->file) : fs::path();
  std::optional<std::optional<SheetListing>> known_listing;
  // The listings of the files parsed here, which the walk may ask for again.
  std::map<fs::path, std::optional<SheetListing>> listed;
  return find_owner(schematic, [&](const fs::path& file) -> std::optional<SheetListing> {
    const fs::path key = canonical_or_self(file);
    if (known && key.compare(known_file) == 0) {
      if (!known_listing) known_listing = tree_listing(known->root);
      return *known_listing;
    }
    if (!parsed) return read_hierarchy_listing(file);
    if (auto it = listed.find(key); it != listed.end()) return it->second;
    auto text = document_io::read_document(file);
    if (!text) return listed[key] = std::nullopt;
    // A tree held of text the file no longer holds is not the file's.
    const sexp::SexpTree* held = parsed->find(key);
    if (held && held->text() != *text) {
      (void)parsed->take(key);
      held = nullptr;
    }
    // A listing kept for the text as it stands needs no parse: a reader
    // that wants the file's tree parses it then, once.
    if (auto kept = kept_listing(key, *text)) return listed[key] = std::move(*kept);
    // Nor does a tree held of the text the file holds.
    if (held) {
      std::optional<SheetListing> listing;
      if (model_reads_like_tree(held->root())) listing = tree_listing(held->root());
      else if (auto model = parse_schematic_hierarchy(file, *text)) listing = listing_of(*model);
      keep_listing(key, std::move(*text), listing);
      return listed[key] = std::move(listing);
    }
    auto tree = sexp::sexp_parse(*text);
    // The tree gives the listing where the model reads the file as it
    // stands; otherwise the model's own read decides, and refuses.
    std::optional<SheetListing> listing;
    if (tree && model_reads_like_tree(tree->root())) listing = tree_listing(tree->root());
    else if (auto model = parse_schematic_hierarchy(file, *text)) listing = listing_of(*model);
    if (tree) parsed->trees.emplace_back(key, std::move(*tree));
    // A later proof in the call finds the listing kept, as it finds that of
    // a file read without trees.
    keep_listing(key, std::move(*text), listing);
    return listed[key] = std::move(listing);
  });
}

ProjectOwnership load_project_schematics(const fs::path& schematic, ParsedSchematicFiles& parsed) {
  // The listings of the files read here, which the walk may ask for again.
  std::map<fs::path, std::optional<SheetListing>> listed;
  return find_owner(schematic, [&](const fs::path& file) -> std::optional<SheetListing> {
    const fs::path key = canonical_or_self(file);
    if (auto it = listed.find(key); it != listed.end()) return it->second;
    auto text = document_io::read_document(file);
    if (!text) return listed[key] = std::nullopt;
    // A tree the caller holds of the text the file holds is that text's
    // parse; one of text the file no longer holds gives way to a new one.
    std::optional<sexp::SexpTree> tree = parsed.take(key);
    if (tree && tree->text() != *text) tree.reset();
    auto model = parse_schematic_document(file, std::move(*text), tree);
    if (tree) parsed.trees.emplace_back(key, std::move(*tree));
    return listed[key] = model ? std::optional(listing_of(*model)) : std::nullopt;
  });
}

namespace {

// The context of `path` once its ownership is known (`owner`).
std::expected<InstanceContext, ProjectOwnershipError> instance_context_of(const fs::path& path, Schematic& schematic,
                                                                         ProjectOwnership owner) {
  // A sheet its project places has its uses' paths, which a file KiCad 5.99
  // wrote (no uuid of its own, which its format lacks) has too: only a sheet
  // that is its own root needs a uuid for the path of its one use.
  const auto default_path = [&] {
    if (!schematic.uuid) schematic.uuid = new_uuid_string();
    return "/" + *schematic.uuid;
  };
  TOLVANE_TRY(owner);
  InstanceContext ctx;
  if (!*owner) {
    ctx.project = stem_text(path.filename());
    ctx.path = default_path();
    ctx.instance_paths = {ctx.path};
    ctx.root_schematic = path;
    return ctx;
  }
  const ProjectOwner& o = **owner;
  ctx.project = stem_text(o.project_file.filename());
  ctx.path = o.instance_paths.empty() ? default_path() : o.instance_paths.front();
  ctx.instance_paths = o.instance_paths;
  ctx.is_sub_sheet = !same_file_path(o.root_schematic, path);
  ctx.root_schematic = o.root_schematic;
  ctx.in_project = true;
  return ctx;
}

}  // namespace

std::expected<InstanceContext, ProjectOwnershipError> symbol_instance_context(const fs::path& path,
                                                                             Schematic& schematic) {
  return instance_context_of(path, schematic, load_project_schematics(path));
}

std::expected<InstanceContext, ProjectOwnershipError> symbol_instance_context(const fs::path& path,
                                                                             Schematic& schematic,
                                                                             ParsedSchematicFiles& parsed) {
  const fs::path own = canonical_or_self(path);
  const SheetListing own_listing = listing_of(schematic);
  // The listings of the files read here, which the walk may ask for again.
  std::map<fs::path, std::optional<SheetListing>> listed;
  ProjectOwnership owner = find_owner(path, [&](const fs::path& file) -> std::optional<SheetListing> {
    const fs::path key = canonical_or_self(file);
    if (key.compare(own) == 0) return own_listing;
    if (auto it = listed.find(key); it != listed.end()) return it->second;
    auto text = document_io::read_document(file);
    if (!text) return listed[key] = std::nullopt;
    // Read as read_model_listing reads the file: the tree gives its listing
    // where the model reads the text alike, else the model's read decides,
    // and refuses.
    const sexp::SexpTree* tree = parsed.find(key);
    if (tree && tree->text() != *text) tree = nullptr;
    if (!tree)
      if (auto fresh = sexp::sexp_parse(*text)) {
        // A tree held of text the file no longer holds gives way to this one.
        if (parsed.find(key)) (void)parsed.take(key);
        parsed.trees.emplace_back(key, std::move(*fresh));
        tree = &parsed.trees.back().second;
      }
    std::optional<SheetListing> listing;
    if (tree && !text->starts_with("\xEF\xBB\xBF") && model_reads_like_tree(tree->root())) {
      listing = tree_listing(tree->root());
    } else if (auto model = parse_schematic_document(file, std::move(*text))) {
      listing = listing_of(*model);
    }
    return listed[key] = std::move(listing);
  });
  return instance_context_of(path, schematic, std::move(owner));
}

}  // namespace tolvane::schematic
