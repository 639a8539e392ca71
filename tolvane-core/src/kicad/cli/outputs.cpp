#include "tolvane_core/kicad/cli/outputs.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tolvane_core/kicad/cli/output_formats.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

// Sheets nest at most this deep: a hierarchy that names itself again is not
// walked for ever.
constexpr std::size_t kMaxSheetDepth = 64;

Error refused_output(const fs::path& path, std::string reason) {
  return Error::of(sexp::WrongDocumentKind{path, "output", std::move(reason) + "; choose another output path"});
}

std::string lower_extension(const fs::path& path) {
  return text::ascii_lower(platform::path_bytes(path.extension()));
}

// What stands at the path itself, links not followed; none when nothing is
// there.
Result<std::optional<platform::FileInfo>> entry_at(const fs::path& path) {
  auto st = platform::file_system().link_info(path);
  if (st) return std::optional<platform::FileInfo>(std::move(*st));
  if (st.error() == ENOENT || st.error() == ENOTDIR) return std::optional<platform::FileInfo>();
  return fail(io_error("cannot look at " + platform::display_path(path),
                       std::error_code(st.error(), std::generic_category())));
}

// A link or a node that is no file nor folder, refused; a folder only where
// `folder_allowed`.
Status check_node_kind(const fs::path& path, const platform::FileInfo& st, bool folder_allowed) {
  if (st.is_symlink()) {
    const bool reaches = platform::exists(path);
    return fail(refused_output(path, std::string("it is a symbolic link") +
                                         (reaches ? "" : " whose target does not exist") +
                                         ", and an output is never written through a link nor the link replaced"));
  }
  if (st.is_directory() && !folder_allowed) return fail(refused_output(path, "it is a folder"));
  if (!st.is_regular() && !st.is_directory())
    return fail(refused_output(path, std::string("it is ") + platform::file_kind_text(st.kind) +
                                         ", which is never written as an output"));
  return ok();
}

// What the recognisers read of a regular file (read_output_sample); none
// when it cannot be read.
std::optional<std::string> head_of(const fs::path& path) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return std::nullopt;
  auto info = files.handle_info(*fd);
  auto sample = info ? read_output_sample(*fd, info->size) : std::unexpected(info.error());
  (void)files.close(*fd);
  if (!sample) return std::nullopt;
  return std::move(*sample);
}

// Whether the owner and group of `target` (another user's file) can be kept
// by a replacement: asked of a probe file in a private folder beside it,
// which goes with the folder.
Status check_owner_kept(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  auto probe_dir = create_unique_dir(parent, ".tolvane-probe-");
  // A folder this user cannot write: the replacement would fail there anyway,
  // and says so itself.
  if (!probe_dir) return ok();
  const fs::path probe = probe_dir->path() / "probe";
  auto fd = platform::file_system().open(probe, platform::OpenMode::create_new);
  if (!fd) return ok();
  (void)platform::file_system().close(*fd);
  return sexp::give_owner_and_mode_of(probe, target);
}

bool is_design_argument(std::string_view arg) {
  if (arg.starts_with("-")) return false;
  const std::string ext = lower_extension(platform::utf8_path(std::string(arg)));
  return ext == ".kicad_sch" || ext == ".kicad_pcb";
}

// The readers' refusal for an input that exists and is no regular file.
Status check_input(const fs::path& path) {
  auto st = platform::file_system().path_info(path);
  if (!st || st->is_regular() || st->is_directory()) return ok();
  return sexp::check_file_readable(path);
}

// The sheet files a schematic's parse names, in file order.
std::vector<std::string> sheet_file_names(sexp::SexpNode root) {
  std::vector<std::string> names;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(root, "sheet")) {
    std::string name = sexp::symbol_property_value(sheet, "Sheetfile").value_or("");
    if (name.empty()) name = sexp::symbol_property_value(sheet, "Sheet file").value_or("");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Each sheet of a schematic, and theirs, once.
void collect_sheets(const fs::path& schematic, std::size_t depth, std::set<fs::path>& seen, Status& status,
                    SheetFileNames* known) {
  if (!status || depth > kMaxSheetDepth) return;
  if (!seen.insert(schematic.lexically_normal()).second) return;
  if (auto checked = check_input(schematic); !checked) {
    status = std::move(checked);
    return;
  }
  auto text = sexp::read_file_string(schematic);
  if (!text) return;  // kicad-cli reports what it cannot read
  std::optional<std::vector<std::string>> names = known ? known->find(schematic, *text) : std::nullopt;
  if (!names) {
    auto tree = sexp::sexp_parse(*text);
    if (!tree) return;
    names = sheet_file_names(tree->root());
    if (known) known->add(schematic, *tree);
  }
  for (const std::string& name : *names) {
    collect_sheets(schematic.parent_path() / platform::utf8_path(name), depth + 1, seen, status, known);
    if (!status) return;
  }
}

// The files of a library that KiCad reads: a footprint library's .kicad_mod
// files, a symbol library's file, or the .kicad_sym files of a folder of
// symbols. A library that is missing is kicad-cli's to report.
Status check_library(const fs::path& library) {
  auto& files = platform::file_system();
  auto st = files.path_info(library);
  if (!st) return ok();
  if (!st->is_directory()) return check_input(library);
  // A folder that only the super-user may change (KiCad's own stock
  // libraries) holds what its installation put there.
  if (st->owner == 0 && !platform::owned_by_this_user(*st)) {
    if (auto writable = files.may_write(library); writable && !*writable) return ok();
  }
  // A folder found clean is listed again only once an entry has come or
  // gone since (its modification time moves with every one).
  static std::mutex mu;
  static std::map<fs::path, std::int64_t> clean;
  {
    std::lock_guard lock(mu);
    if (auto it = clean.find(library); it != clean.end() && it->second == st->modified_unix_nanoseconds) return ok();
  }
  auto names = files.list_directory(library);
  if (!names) return ok();
  for (const std::string& name : *names) {
    const std::string ext = lower_extension(platform::utf8_path(name));
    if (ext == ".kicad_mod" || ext == ".kicad_sym") TOLVANE_TRY(check_input(library / platform::utf8_path(name)));
  }
  std::lock_guard lock(mu);
  clean[library] = st->modified_unix_nanoseconds;
  return ok();
}

// Where a table's uri leads, by what the table itself and the environment
// say: `${KIPRJMOD}` is the table's folder, another `${NAME}` a variable
// set here. A uri of KiCad's stock libraries (a variable only KiCad's
// installation gives) is left out: those folders hold what the installation
// put there, and finding them would ask which KiCad is chosen, which starts
// a kicad-cli of its own before this one.
std::optional<fs::path> table_uri_path(std::string_view uri, const fs::path& table_folder) {
  if (!uri.starts_with("${")) return uri.empty() ? std::nullopt : std::optional<fs::path>(platform::utf8_path(std::string(uri)));
  const std::size_t close = uri.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string name(uri.substr(2, close - 2));
  std::string_view rest = uri.substr(close + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::optional<fs::path> root;
  if (name == "KIPRJMOD") root = table_folder;
  else if (auto value = platform::env_nonempty(name.c_str())) root = platform::utf8_path(*value);
  if (!root) return std::nullopt;
  return rest.empty() ? *root : *root / platform::utf8_path(std::string(rest));
}

// The project's library tables and the global ones KiCad keeps, and every
// library they name.
Status check_library_tables(const fs::path& folder) {
  for (std::string_view table : {kSymbolLibTable, kFootprintLibTable}) {
    const fs::path name = platform::utf8_path(std::string(table));
    std::vector<fs::path> tables = global_lib_table_files(table);
    tables.insert(tables.begin(), folder / name);
    for (const fs::path& file : tables) {
      TOLVANE_TRY(check_input(file));
      if (!platform::is_regular_file(file)) continue;
      auto text = sexp::read_file_string(file);
      if (!text) continue;
      auto tree = sexp::sexp_parse(*text);
      if (!tree) continue;
      for (sexp::SexpNode lib : sexp::sexp_children_named(tree->root(), "lib")) {
        auto uri = sexp::sexp_child_value(lib, "uri");
        if (!uri) continue;
        if (auto path = table_uri_path(*uri, file.parent_path())) TOLVANE_TRY(check_library(*path));
      }
    }
  }
  return ok();
}

}  // namespace

Status check_output_node(const fs::path& target) {
  // A path ending in "." or ".." names no file: the tool refuses it by that.
  if (const fs::path name = target.filename(); name.empty() || name == "." || name == "..") return ok();
  TOLVANE_ASSIGN_OR_RETURN(auto st, entry_at(target));
  if (!st) return ok();
  TOLVANE_TRY(check_node_kind(target, *st, false));
  TOLVANE_TRY(sexp::check_file_replaceable(target));
  if (!platform::owned_by_this_user(*st)) TOLVANE_TRY(check_owner_kept(target));
  return ok();
}

Status check_output(const fs::path& target, std::initializer_list<std::string_view> extensions) {
  // The node first: the kind check reads the file's first bytes, which a
  // FIFO would never give.
  TOLVANE_TRY(check_output_node(target));
  return sexp::check_output_target(target, extensions);
}

Status check_output_folder(const fs::path& folder) {
  fs::path named = folder;
  while (named.has_parent_path() && !named.has_filename() && named != named.root_path()) named = named.parent_path();
  if (const fs::path name = named.filename(); name.empty() || name == "." || name == "..") return ok();
  TOLVANE_ASSIGN_OR_RETURN(auto st, entry_at(named));
  if (!st) return sexp::check_output_target(named, {});
  TOLVANE_TRY(check_node_kind(folder, *st, true));
  if (!st->is_directory()) return fail(refused_output(folder, "it is a file, where this export writes a folder"));
  return ok();
}

Status check_output_name(const fs::path& target) { return sexp::check_output_target(target, {}); }

Status check_output_entry(const fs::path& target, const platform::FileInfo& there) {
  TOLVANE_TRY(check_node_kind(target, there, false));
  return sexp::check_file_replaceable(target);
}

Status check_replaced_content(const fs::path& target, std::string_view there_head, std::string_view made_head,
                              std::initializer_list<std::string_view> extensions) {
  if (sexp::is_kicad_design_file(target, there_head))
    return fail(refused_output(target, "it names a KiCad design file, which an export never replaces"));
  TOLVANE_TRY(sexp::check_output_target(target, extensions));
  if (auto why = replacement_refusal(there_head, made_head, target)) return fail(refused_output(target, *why));
  return ok();
}

Error output_changed_error(const fs::path& target) {
  return refused_output(target, "what stood there was replaced while the export ran (by a link or another file), "
                                "and nothing is written through it nor in its place");
}

Error output_folder_changed_error(const fs::path& folder, int error) {
  if (error == ELOOP)
    return refused_output(folder, "it is a symbolic link, and an output is never written through a link nor the link "
                                  "replaced");
  if (error == ENOTDIR) return refused_output(folder, "it is no folder, where this export writes a folder");
  return io_error("cannot open " + platform::display_path(folder), std::error_code(error, std::generic_category()));
}

Status check_report_output(const fs::path& target, std::string_view text,
                           std::initializer_list<std::string_view> extensions) {
  TOLVANE_TRY(check_output(target, extensions));
  auto held = platform::is_regular_file(target) ? head_of(target) : std::nullopt;
  if (!held) return ok();
  if (auto why = replacement_refusal(*held, text.substr(0, kOutputHeadBytes), target))
    return fail(refused_output(target, *why));
  return ok();
}

void SheetFileNames::add(const fs::path& file, const sexp::SexpTree& tree) {
  std::vector<std::string> names = sheet_file_names(tree.root());
  std::lock_guard lock(mutex_);
  known_.insert_or_assign(file.lexically_normal(), std::pair(std::string(tree.text()), std::move(names)));
}

std::optional<std::vector<std::string>> SheetFileNames::find(const fs::path& file, std::string_view text) const {
  std::lock_guard lock(mutex_);
  auto it = known_.find(file.lexically_normal());
  if (it == known_.end() || it->second.first != text) return std::nullopt;
  return it->second.second;
}

Status check_cli_inputs(const fs::path& design, SheetFileNames* known) {
  TOLVANE_TRY(check_input(design));
  const fs::path folder = design.parent_path();
  fs::path stem = design;
  for (std::string_view ext : {".kicad_pro", ".kicad_prl", ".kicad_dru"}) {
    stem.replace_extension(platform::utf8_path(std::string(ext)));
    TOLVANE_TRY(check_input(stem));
  }
  TOLVANE_TRY(check_library_tables(folder.empty() ? fs::path(".") : folder));
  fs::path root = design;
  root.replace_extension(".kicad_sch");
  Status status = ok();
  std::set<fs::path> seen;
  collect_sheets(root, 0, seen, status, known);
  return status;
}

Status check_cli_arguments(const std::vector<std::string>& arguments, SheetFileNames* known) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if ((arg == "--output" || arg == "-o") && i + 1 < arguments.size()) {
      const fs::path output = platform::utf8_path(arguments[++i]);
      TOLVANE_ASSIGN_OR_RETURN(auto st, entry_at(output));
      // Some exports write into a folder they are given.
      if (st) TOLVANE_TRY(check_node_kind(output, *st, true));
      continue;
    }
    if (is_design_argument(arg)) TOLVANE_TRY(check_cli_inputs(platform::utf8_path(arg), known));
  }
  return ok();
}

}  // namespace tolvane::core::cli
