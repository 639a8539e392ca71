#include "tolvane_core/kicad/cli/outputs.hpp"

#include <cerrno>
#include <set>
#include <string>

#include "tolvane_core/kicad/cli/publish.hpp"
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
constexpr std::size_t kHeadBytes = 4096;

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

// The first bytes of a regular file; none when it cannot be read.
std::optional<std::string> head_of(const fs::path& path) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  auto n = files.read(*fd, head.data(), head.size());
  (void)files.close(*fd);
  if (!n) return std::nullopt;
  head.resize(*n);
  return head;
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

// Each sheet of a schematic, and theirs, once.
void collect_sheets(const fs::path& schematic, std::size_t depth, std::set<fs::path>& seen, Status& status) {
  if (!status || depth > kMaxSheetDepth) return;
  if (!seen.insert(schematic.lexically_normal()).second) return;
  if (auto checked = check_input(schematic); !checked) {
    status = std::move(checked);
    return;
  }
  auto text = sexp::read_file_string(schematic);
  if (!text) return;  // kicad-cli reports what it cannot read
  auto tree = sexp::sexp_parse(*text);
  if (!tree) return;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(tree->root(), "sheet")) {
    std::string name = sexp::symbol_property_value(sheet, "Sheetfile").value_or("");
    if (name.empty()) name = sexp::symbol_property_value(sheet, "Sheet file").value_or("");
    if (name.empty()) continue;
    collect_sheets(schematic.parent_path() / platform::utf8_path(name), depth + 1, seen, status);
    if (!status) return;
  }
}

}  // namespace

Status check_output_node(const fs::path& target) {
  // A path ending in "." or ".." names no file: the tool refuses it by that.
  if (const fs::path name = target.filename(); name.empty() || name == "." || name == "..") return ok();
  auto st = entry_at(target);
  if (!st) return std::unexpected(std::move(st).error());
  if (!*st) return ok();
  TOLVANE_TRY(check_node_kind(target, **st, false));
  TOLVANE_TRY(sexp::check_file_replaceable(target));
  if (!platform::owned_by_this_user(**st)) TOLVANE_TRY(check_owner_kept(target));
  return ok();
}

Status check_output(const fs::path& target, std::initializer_list<std::string_view> extensions) {
  // The node first: the kind check reads the file's first bytes, which a
  // FIFO would never give.
  TOLVANE_TRY(check_output_node(target));
  return sexp::check_output_target(target, extensions);
}

Status prepare_output_replacement(const fs::path& made, const fs::path& target,
                                  std::initializer_list<std::string_view> extensions) {
  auto st = entry_at(target);
  if (!st) return std::unexpected(std::move(st).error());
  if (!*st) return sexp::check_output_target(target, extensions);
  TOLVANE_TRY(check_node_kind(target, **st, false));
  TOLVANE_TRY(sexp::check_file_replaceable(target));
  TOLVANE_TRY(sexp::check_output_replacement(target, made, extensions));
  return sexp::give_owner_and_mode_of(made, target);
}

Status check_report_output(const fs::path& target, std::string_view text,
                           std::initializer_list<std::string_view> extensions) {
  TOLVANE_TRY(check_output(target, extensions));
  const std::string ext = lower_extension(target);
  if (ext != ".txt" && ext != ".json" && ext != ".xml") return ok();
  auto held = platform::is_regular_file(target) ? head_of(target) : std::nullopt;
  if (!held) return ok();
  const std::string there = sexp::content_kind(*held);
  const std::string made = sexp::content_kind(text.substr(0, kHeadBytes));
  if (there.empty() || there == made) return ok();
  std::string shown;
  for (unsigned char c : there) shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return fail(refused_output(target, "the file there starts with '" + shown +
                                         "', which is not what this report writes, so it is another kind of file "
                                         "and is not replaced"));
}

Status check_cli_inputs(const fs::path& design) {
  TOLVANE_TRY(check_input(design));
  const fs::path folder = design.parent_path();
  fs::path stem = design;
  for (std::string_view ext : {".kicad_pro", ".kicad_prl", ".kicad_dru"}) {
    stem.replace_extension(platform::utf8_path(std::string(ext)));
    TOLVANE_TRY(check_input(stem));
  }
  for (std::string_view table : {"sym-lib-table", "fp-lib-table"})
    TOLVANE_TRY(check_input(folder / platform::utf8_path(std::string(table))));
  fs::path root = design;
  root.replace_extension(".kicad_sch");
  Status status = ok();
  std::set<fs::path> seen;
  collect_sheets(root, 0, seen, status);
  return status;
}

Status check_cli_arguments(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if ((arg == "--output" || arg == "-o") && i + 1 < arguments.size()) {
      const fs::path output = platform::utf8_path(arguments[++i]);
      auto st = entry_at(output);
      if (!st) return std::unexpected(std::move(st).error());
      // Some exports write into a folder they are given.
      if (*st) TOLVANE_TRY(check_node_kind(output, **st, true));
      continue;
    }
    if (is_design_argument(arg)) TOLVANE_TRY(check_cli_inputs(platform::utf8_path(arg)));
  }
  return ok();
}

}  // namespace tolvane::core::cli
