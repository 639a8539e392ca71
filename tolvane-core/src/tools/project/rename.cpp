// rename_project: new names for the project's four files, the project name
// inside them and in the folder's other sheets, KiCad's backups folder and,
// on request, the project folder.
//
// A symbol whose instance data records another project name loses its
// reference designators in KiCad, so a half-renamed project is worse than
// none. The files' renames and rewrites, the backups folder's rename and the
// project folder's own are therefore one file transaction: its journal
// (written before any file is touched) holds every old file's text and every
// new file's text and names the folders' new names, and it moves with the
// project folder, so a rename killed midway is completed, folder included, by
// `tolvane transaction recover`, by the next transaction in the folder or by
// the next write of one of its files, and never leaves the project under two
// names. New files are created, and folders renamed, without ever replacing
// one that appeared since the conflict check. Another change's journal
// pending in the folder refuses the rename before anything moves: rolled
// forward first, it would change the texts this rename has read.
#include <algorithm>

#include "tolvane_core/kicad/legacy_design.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKinds[] = {"kicad_pro", "kicad_sch", "kicad_pcb", "kicad_prl"};

bool is_folder(const fs::path& p) {
  auto st = platform::file_system().path_info(p);
  return st && st->is_directory();
}

// The file's extension without its dot, exactly as written.
std::string kind_of(const fs::path& file) {
  std::string ext = platform::path_bytes(file.extension());
  return ext.empty() ? ext : ext.substr(1);
}

// The pieces between the occurrences are appended to a new text, so thousands
// of instance entries in a sheet of tens of megabytes cost one copy; a first
// scan counts them, so that the new text is allocated once at its final size.
std::size_t replace_all(std::string_view text, std::string_view from, std::string_view to, std::string& out) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, pos + from.size()))
    ++count;
  out.clear();
  if (count == 0) {
    out.assign(text);
    return 0;
  }
  out.reserve(text.size() - count * from.size() + count * to.size());
  std::size_t copied = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, pos + from.size())) {
    out.append(text.substr(copied, pos - copied));
    out.append(to);
    copied = pos + from.size();
  }
  out.append(text.substr(copied));
  return count;
}

json file_name_json(const fs::path& p) {
  std::string name = platform::path_bytes(p.filename());
  return text::is_valid_utf8(name) ? json(name) : json(nullptr);
}

struct RenamePair {
  fs::path from;
  fs::path to;
};

struct Candidate {
  fs::path read_from;  // where it is now
  fs::path write_to;   // where it is after the renames
  std::string original;
  NameRewrite rewrite;
};

// The project folder's new path, when the folder is to be renamed with the
// project: asked for, and named as the project is.
std::optional<fs::path> folder_rename_target(const fs::path& folder, std::string_view old_name,
                                             std::string_view new_name, bool rename_directory) {
  if (!rename_directory || folder.empty() || folder.filename() != platform::utf8_path(std::string(old_name)))
    return std::nullopt;
  return folder.parent_path() / platform::utf8_path(std::string(new_name));
}

CallToolResult name_refused(std::string reason, std::string message) {
  return tool_error_result(ToolError::invalid_argument("new_name", std::move(reason)), std::move(message));
}

}  // namespace

Result<NameRewrite> rewrite_project_name(const fs::path& file, std::string_view text, std::string_view old_name,
                                         std::string_view new_name) {
  NameRewrite out{std::string(), 0};
  const std::string kind = kind_of(file);
  if (kind == "kicad_sch" || kind == "kicad_pcb") {
    out.count = replace_all(text, "(project " + sexp::quote_sexp_string(old_name),
                            "(project " + sexp::quote_sexp_string(new_name), out.text);
    return out;
  }
  // The JSON project files name the project only in meta.filename; a net or
  // net class that happens to carry the project's name must stay as it is.
  auto spans = json_string_spans(text);
  if (!spans) return fail("cannot rewrite " + path_text(file.filename()) + ": " + spans.error().message());
  std::string rewritten;
  std::size_t copied = 0;
  for (const auto& span : *spans) {
    if (span.path != std::vector<std::string>{"meta", "filename"}) continue;
    for (auto k : kKinds) {
      if (span.value != std::string(old_name) + "." + std::string(k)) continue;
      rewritten.append(text.substr(copied, span.start - copied));
      rewritten += json_quote(std::string(new_name) + "." + std::string(k));
      copied = span.end;
      ++out.count;
      break;
    }
  }
  rewritten.append(text.substr(copied));
  out.text = std::move(rewritten);
  return out;
}

Result<RenameProjectRequest> read_rename_project(const json& args) {
  RenameProjectRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.project, text_arg(args, "project"));
  TOLVANE_ASSIGN_OR_RETURN(request.new_name, text_arg(args, "new_name", Missing::AsInvalidArgument));
  // The schema holds both flags to booleans.
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", false));
  TOLVANE_ASSIGN_OR_RETURN(request.rename_directory, flag_arg(args, "rename_directory", false));
  return request;
}

ToolAnswer rename_project(const RenameProjectRequest& request, const ServerContext&) {
  const std::string& new_name = request.new_name;
  const bool dry_run = request.dry_run;
  const bool rename_directory = request.rename_directory;

  const fs::path project = platform::utf8_path(request.project);
  // A schematic or board named as the project would rename the project after
  // that one sheet's name, or give the files a second extension.
  if (const std::string ext = text::ascii_lower(platform::path_bytes(project.extension()));
      ext == ".kicad_sch" || ext == ".kicad_pcb")
    return invalid_argument_result("project", "must be the project's .kicad_pro file, not a schematic or board");
  if (!metadata_readable(project)) {
    std::string shown = path_text(project);
    return tool_error_result(ToolError::file_not_found(shown), "Project file not found: " + shown);
  }
  // Renaming a KiCad 5 project would leave its .sch sheets named for the old one.
  TOLVANE_TRY(legacy_project_refused("project", project));
  if (!project.has_relative_path()) return error_text_result("project path has no parent directory");
  const std::string old_name = platform::path_bytes(project.stem());
  if (old_name.empty() || !text::is_valid_utf8(old_name)) return error_text_result("project path has no file stem");
  if (new_name == old_name) return json_text_result({{"note", "new_name matches the current name"}, {"renamed", false}});
  if (auto problem = project_name_problem(new_name)) {
    if (*problem == "must be a bare name, not a path")
      return name_refused(*problem, "new_name must not contain a path separator.");
    return name_refused(*problem, "new_name " + *problem + ".");
  }

  const fs::path folder = project.parent_path();
  const fs::path listing_folder = folder.empty() ? fs::path(".") : folder;

  std::vector<RenamePair> pairs;
  std::vector<std::string> conflicts;
  for (auto k : kKinds) {
    fs::path from = folder / platform::utf8_path(old_name + "." + std::string(k));
    if (!metadata_readable(from)) continue;
    fs::path to = folder / platform::utf8_path(new_name + "." + std::string(k));
    if (metadata_readable(to)) conflicts.push_back(path_text(to));
    pairs.push_back({from, to});
  }
  if (!conflicts.empty()) {
    const std::string joined = text::joined(conflicts, ", ");
    return error_text_result("Refusing to rename: these target files already exist: " + joined);
  }

  // The folder's other sheets: their symbols record the project name too.
  std::vector<fs::path> other_sheets;
  {
    const auto names = platform::file_system().list_directory(listing_folder).value_or(std::vector<std::string>{});
    for (const auto& name : names) {
      fs::path p = folder / platform::utf8_path(name);
      if (kind_of(p) != "kicad_sch") continue;
      bool renamed = std::any_of(pairs.begin(), pairs.end(), [&](const RenamePair& r) { return r.from == p; });
      if (!renamed) other_sheets.push_back(p);
    }
    std::sort(other_sheets.begin(), other_sheets.end());
  }

  std::vector<Candidate> candidates;
  for (const auto& pair : pairs) candidates.push_back({pair.from, pair.to, {}, {}});
  for (const auto& sheet : other_sheets) candidates.push_back({sheet, sheet, {}, {}});

  json content_rewrites = json::array();
  std::optional<fs::path> renamed_directory;
  // KiCad's backups folder under the old name, which takes the new one
  // unless a folder of that name is there already.
  const fs::path old_backups = folder / platform::utf8_path(old_name + "-backups");
  const bool had_backups = is_folder(old_backups);
  if (dry_run) {
    for (auto& c : candidates) {
      std::string text = sexp::read_document(c.read_from).value_or(std::string());
      TOLVANE_ASSIGN_OR_RETURN(auto rewrite, rewrite_project_name(c.write_to, text, old_name, new_name));
      content_rewrites.push_back({{"file", file_name_json(c.write_to)}, {"references_updated", rewrite.count}});
    }
  } else {
    for (auto& c : candidates) {
      TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(c.read_from));
      TOLVANE_ASSIGN_OR_RETURN(auto rewrite, rewrite_project_name(c.write_to, text, old_name, new_name));
      c.original = std::move(text);
      c.rewrite = std::move(rewrite);
    }

    // One transaction: each renamed file is created under its new name (with
    // its rewritten text) and removed under its old one; the other sheets
    // are rewritten in place.
    std::vector<sexp::Transition> transitions;
    for (auto& c : candidates) {
      const bool renamed = c.read_from != c.write_to;
      if (!renamed && c.rewrite.count == 0) continue;
      // The texts are moved, not copied: a sheet may be tens of megabytes.
      if (renamed) {
        std::string created = c.rewrite.count > 0 ? std::move(c.rewrite.text) : c.original;
        transitions.push_back({c.read_from.filename(), std::move(c.original), std::string(), true});
        transitions.push_back({c.write_to.filename(), std::nullopt, std::move(created), false});
      } else {
        transitions.push_back({c.write_to.filename(), std::move(c.original), std::move(c.rewrite.text), false});
      }
    }
    sexp::CommitOptions options;
    options.refuse_pending_journals = true;
    if (had_backups && !metadata_readable(folder / platform::utf8_path(new_name + "-backups"))) {
      options.folder_moves.push_back(
          {platform::utf8_path(old_name + "-backups"), platform::utf8_path(new_name + "-backups")});
    }
    if (const auto target = folder_rename_target(folder, old_name, new_name, rename_directory);
        target && !metadata_readable(*target)) {
      options.root_renamed_to = platform::utf8_path(new_name);
    }
    const bool renames_folder = options.root_renamed_to.has_value();
    auto committed = sexp::commit_file_transaction(listing_folder, std::move(transitions), std::move(options));
    if (!committed) {
      const Error& error = committed.error();
      // A file of a new name that appeared after the check above, or another
      // change pending in the folder: nothing was changed.
      if (!sexp::find_mutation_outcome_uncertain(error)) {
        if (const auto* e = error.find<sexp::SexpError>()) {
          if (const auto* conflict = e->as<sexp::SexpError::TransactionConflict>()) {
            if (conflict->reason == sexp::kReasonChangedBeforeCommit) {
              return error_text_result("Rename failed on " + path_text(conflict->path) +
                                       " (it was created or changed while the rename was prepared); rolled back, "
                                       "nothing was changed.");
            }
            if (conflict->reason == sexp::kReasonOtherChangePending) {
              return error_text_result("Refusing to rename: the folder holds the pending journal of another change, " +
                                       path_text(conflict->journal) + ", which must be finished or set aside first "
                                       "(`tolvane transaction status " + path_text(listing_folder) +
                                       "`). Nothing was changed.");
            }
            if (conflict->reason == sexp::kReasonFolderTaken) {
              return error_text_result("Refusing to rename: " + path_text(conflict->path) +
                                       " appeared while the rename was prepared. Nothing was changed.");
            }
          }
        }
      }
      return std::unexpected(error);
    }
    for (const auto& c : candidates) {
      if (c.rewrite.count == 0) continue;
      content_rewrites.push_back({{"file", file_name_json(c.write_to)}, {"references_updated", c.rewrite.count}});
    }
    if (renames_folder) renamed_directory = folder_rename_target(folder, old_name, new_name, rename_directory);
  }

  json backups = nullptr;
  if (had_backups) backups = new_name + "-backups";

  json directory = nullptr;
  if (dry_run) {
    if (const auto target = folder_rename_target(folder, old_name, new_name, rename_directory);
        target && !metadata_readable(*target))
      directory = path_text(*target);
  } else if (renamed_directory) {
    directory = path_text(*renamed_directory);
  }

  json files = json::array();
  for (const auto& pair : pairs) files.push_back({{"from", file_name_json(pair.from)}, {"to", file_name_json(pair.to)}});
  return json_text_result({{"backups_folder", std::move(backups)},
                           {"content_rewrites", std::move(content_rewrites)},
                           {"directory", std::move(directory)},
                           {"dry_run", dry_run},
                           {"files", std::move(files)},
                           {"new_name", new_name},
                           {"old_name", old_name}});
}

}  // namespace tolvane::core::project
