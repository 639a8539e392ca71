// rename_project: new names for the project's four files, the project name
// inside them and in the folder's other sheets, KiCad's backups folder and,
// on request, the project folder.
//
// A symbol whose instance data records another project name loses its
// reference designators in KiCad, so a half-renamed project is worse than
// none. Everything that can refuse is therefore done before the first rename:
// KiCad's editor locks of every file are checked, every text is read under
// its document lock and its rewrite is computed. The writes that follow the
// renames are compare-and-swap writes with read-back; if one still fails, the
// writes and renames made so far are undone.
#include <algorithm>

#include "tolvane_core/args.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/text_format.hpp"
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
  std::string ext = file.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++count;
  }
  return count;
}

json file_name_json(const fs::path& p) {
  std::string name = p.filename().string();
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

// Puts back the renames made so far, newest first; failures are ignored
// since the caller is already reporting the failure that started it.
void undo_renames(const std::vector<RenamePair>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->to, it->from, ec);
  }
}

CallToolResult name_refused(std::string reason, std::string message) {
  return tool_error_result(ToolError::invalid_argument("new_name", std::move(reason)), std::move(message));
}

}  // namespace

Result<NameRewrite> rewrite_project_name(const fs::path& file, std::string_view text, std::string_view old_name,
                                         std::string_view new_name) {
  NameRewrite out{std::string(text), 0};
  const std::string kind = kind_of(file);
  if (kind == "kicad_sch" || kind == "kicad_pcb") {
    out.count = replace_all(out.text, "(project " + sexp::quote_sexp_string(old_name),
                            "(project " + sexp::quote_sexp_string(new_name));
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

Result<CallToolResult> rename_project(const json& args, const ServerContext&) {
  auto project_arg = get_string_arg(args, "project");
  if (!project_arg) return std::unexpected(std::move(project_arg).error());
  auto new_it = args.find("new_name");
  if (new_it == args.end() || !new_it->is_string()) return invalid_argument_result("new_name", "missing or not a string");
  const std::string new_name = new_it->get<std::string>();
  auto flag = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  const bool dry_run = flag("dry_run");
  const bool rename_directory = flag("rename_directory");

  const fs::path project(*project_arg);
  // A schematic or board named as the project would rename the project after
  // that one sheet's name, or give the files a second extension.
  if (const std::string ext = text::ascii_lower(project.extension().string()); ext == ".kicad_sch" || ext == ".kicad_pcb")
    return invalid_argument_result("project", "must be the project's .kicad_pro file, not a schematic or board");
  if (!metadata_readable(project)) {
    std::string shown = path_text(project);
    return tool_error_result(ToolError::file_not_found(shown), "Project file not found: " + shown);
  }
  if (!project.has_relative_path()) return error_text_result("project path has no parent directory");
  const std::string old_name = project.stem().string();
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
    fs::path from = folder / (old_name + "." + std::string(k));
    if (!metadata_readable(from)) continue;
    fs::path to = folder / (new_name + "." + std::string(k));
    if (metadata_readable(to)) conflicts.push_back(path_text(to));
    pairs.push_back({from, to});
  }
  if (!conflicts.empty()) {
    std::string joined;
    for (const auto& c : conflicts) joined += (joined.empty() ? "" : ", ") + c;
    return error_text_result("Refusing to rename: these target files already exist: " + joined);
  }

  // The folder's other sheets: their symbols record the project name too.
  std::vector<fs::path> other_sheets;
  {
    std::error_code ec;
    for (fs::directory_iterator it(listing_folder, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = folder / it->path().filename();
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
  if (dry_run) {
    for (auto& c : candidates) {
      std::string text = sexp::read_document(c.read_from).value_or(std::string());
      auto rewrite = rewrite_project_name(c.write_to, text, old_name, new_name);
      if (!rewrite) return std::unexpected(std::move(rewrite).error());
      content_rewrites.push_back({{"file", file_name_json(c.write_to)}, {"references_updated", rewrite->count}});
    }
  } else {
    // Everything that may refuse happens before the first rename.
    for (const auto& pair : pairs) {
      TOLVANE_TRY(sexp::check_kicad_editor_lock(pair.from));
      TOLVANE_TRY(sexp::check_kicad_editor_lock(pair.to));
    }
    for (const auto& sheet : other_sheets) TOLVANE_TRY(sexp::check_kicad_editor_lock(sheet));
    for (auto& c : candidates) {
      auto text = sexp::read_document(c.read_from);
      if (!text) return std::unexpected(std::move(text).error());
      auto rewrite = rewrite_project_name(c.write_to, *text, old_name, new_name);
      if (!rewrite) return std::unexpected(std::move(rewrite).error());
      c.original = std::move(*text);
      c.rewrite = std::move(*rewrite);
    }

    std::vector<RenamePair> done;
    for (const auto& pair : pairs) {
      std::error_code ec;
      fs::rename(pair.from, pair.to, ec);
      if (ec) {
        undo_renames(done);
        return error_text_result("Rename failed on " + path_text(pair.to) + " (" + ec.message() +
                                 "); rolled back, nothing was changed.");
      }
      done.push_back(pair);
    }

    std::vector<const Candidate*> written;
    for (const auto& c : candidates) {
      if (c.rewrite.count == 0) continue;
      auto wrote = sexp::write_document_if_unchanged(c.write_to, c.original, c.rewrite.text);
      if (!wrote) {
        // Put the texts back first (they are only right under the new
        // names), then the names.
        std::string unrestored;
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
          auto back = sexp::write_document_if_unchanged((*it)->write_to, (*it)->rewrite.text, (*it)->original);
          if (!back) unrestored += (unrestored.empty() ? "" : ", ") + path_text((*it)->write_to);
        }
        if (unrestored.empty()) {
          undo_renames(done);
          return error_text_result("Rewrite of " + path_text(c.write_to) + " failed (" + wrote.error().describe() +
                                   "); rolled back, nothing was changed.");
        }
        return error_text_result("Rewrite of " + path_text(c.write_to) + " failed (" + wrote.error().describe() +
                                 ") and the earlier rewrites of " + unrestored +
                                 " could not be undone; the files keep their new names. Check the project before "
                                 "opening it in KiCad.");
      }
      written.push_back(&c);
      content_rewrites.push_back({{"file", file_name_json(c.write_to)}, {"references_updated", c.rewrite.count}});
    }
  }

  json backups = nullptr;
  const fs::path old_backups = folder / (old_name + "-backups");
  if (is_folder(old_backups)) {
    const fs::path new_backups = folder / (new_name + "-backups");
    if (!dry_run && !metadata_readable(new_backups)) {
      std::error_code ec;
      fs::rename(old_backups, new_backups, ec);
      if (ec) return fail("cannot rename " + path_text(old_backups) + ": " + ec.message());
    }
    backups = new_name + "-backups";
  }

  json directory = nullptr;
  if (rename_directory && !folder.empty() && folder.filename() == fs::path(old_name)) {
    const fs::path target = folder.parent_path() / new_name;
    if (!metadata_readable(target)) {
      if (!dry_run) {
        std::error_code ec;
        fs::rename(folder, target, ec);
        if (ec) return fail("cannot rename " + path_text(folder) + ": " + ec.message());
      }
      directory = path_text(target);
    }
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
