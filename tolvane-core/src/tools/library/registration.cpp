// Registering a library in KiCad's global or a project's library table. The
// table text is edited in place and never printed again: a new entry takes
// the file's own line ending and indentation, an existing entry only has its
// `uri` child replaced, and a root naming the other table kind (which makes
// KiCad skip the whole table) is repaired on the way. An existing table is
// replaced only while it still holds the text read, a new one is created
// only where no file exists by then, and every write is read back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tools/library/library_tools.hpp"
#include "tools/library/registration.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

// project_uri writes this prefix and normalize_uri_for_compare expands it again, so both must keep
// using the same text.
constexpr std::string_view kProjectVariable = "${KIPRJMOD}";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The kind of the I/O failure inside an error, or nullopt for any other failure. Callers compare
// the result with "NotFound" or "AlreadyExists"; nullopt equals neither, so other failures take
// the general refusal.
std::optional<std::string> io_kind(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  const auto* io = sexp_error ? sexp_error->as<sexp::SexpError::Io>() : nullptr;
  if (io == nullptr) return std::nullopt;
  return io->error.kind;
}

// The head a table file must have, and the head of the other table kind, which plan_table_edit
// looks for when it repairs a root.
struct TableRoots {
  std::string root;
  std::string opposite;
};

// Judged by the file name alone: one containing "sym" is a symbol table and any other is a
// footprint table. The folders above it play no part.
TableRoots table_roots(const fs::path& table) {
  if (text::utf8_lossy(platform::path_bytes(table.filename())).find("sym") != std::string::npos) {
    return {"sym_lib_table", "fp_lib_table"};
  }
  return {"fp_lib_table", "sym_lib_table"};
}

sexp::DocumentKind table_kind(const fs::path& table) {
  return table_roots(table).root == "sym_lib_table" ? sexp::DocumentKind::symbol_lib_table
                                                    : sexp::DocumentKind::footprint_lib_table;
}

// The components of `path` after those of `prefix`, joined with "/", when
// `path` starts with `prefix` component by component.
std::optional<std::string> remainder_under(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, not text, so /work/amp2/a.pretty is not under /work/amp, while
  // /work/amp/libs/a.pretty leaves libs/a.pretty. Equal paths leave an empty text, which is not
  // the same answer as nullopt.
  std::vector<std::string> whole = sexp::path_components(path);
  std::vector<std::string> head = sexp::path_components(prefix);
  if (head.size() > whole.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = head.size(); i < whole.size(); ++i) {
    if (i > head.size()) out += '/';
    out += whole[i];
  }
  return path_to_uri_text(platform::utf8_path(out));
}

std::string project_uri(const std::string& remainder) { return std::string(kProjectVariable) + "/" + remainder; }

// The uri written for the library under project scope.
std::string project_scope_uri(const fs::path& library_path, const fs::path& project_folder) {
  const std::string as_text = text::utf8_lossy(platform::path_bytes(library_path));
  // A path that already holds a variable is written as given, because resolving it on disk would
  // treat the variable as a folder name.
  if (has_path_variable(as_text) || project_folder.empty()) return path_to_uri_text(library_path);
  auto canonical_library = platform::file_system().canonical(library_path);
  auto canonical_project = platform::file_system().canonical(project_folder);
  // Canonical forms let a library reached through a link or a ".." still count as inside the
  // project. One that lies outside gets its full canonical path instead of a project-relative uri.
  if (canonical_library && canonical_project) {
    if (auto rest = remainder_under(*canonical_library, *canonical_project)) return project_uri(*rest);
    return path_to_uri_text(*canonical_library);
  }
  // Without a canonical form for both paths, the comparison falls back to the paths as they were
  // given.
  if (auto rest = remainder_under(library_path, project_folder)) return project_uri(*rest);
  return path_to_uri_text(library_path);
}

// The project folder named by `project`: the folder itself, or the folder
// that holds a `.kicad_pro` (or any existing file).
std::optional<fs::path> project_folder_of(const std::string& project) {
  const fs::path given = platform::utf8_path(project);
  if (platform::is_directory(given)) return given;
  const bool names_file = platform::file_system().link_info(given).has_value();
  // A `.kicad_pro` that does not exist is accepted too, as long as its folder does, since only the
  // folder is used. A bare "amp.kicad_pro" means the current folder.
  if (names_file || given.extension() == ".kicad_pro") {
    fs::path parent = given.parent_path();
    if (parent.empty()) parent = ".";
    if (platform::is_directory(parent)) return parent;
  }
  return std::nullopt;
}

// The detail completes the sentence "the table …", so callers pass a phrase such as "is not a
// (sym_lib_table …) table" rather than a full sentence.
Error not_changed(std::string_view tool, const fs::path& table, std::string_view detail) {
  return refuse_text(std::string(tool) + " did not change '" + sexp::display_path(table) + "': the table " +
                           std::string(detail));
}

// The root of a table text when it is a list headed by the root name.
bool has_table_root(sexp::SexpNode root, std::string_view root_name) {
  if (!root.is_list() || root.empty()) return false;
  auto head = root.element(0);
  return head && !head->is_list() && head->text() == root_name;
}

// The text of a parsed table, or why it is not one.
std::optional<std::string> table_root_problem(const Result<sexp::SexpTree>& tree, std::string_view root_name) {
  // A parse failure is reported before the root is looked at. When the answer is nullopt the tree
  // holds a value, and the caller relies on that to dereference it.
  if (!tree) return "does not parse as a KiCad library table: " + tree.error().message();
  if (!has_table_root(tree->root(), root_name)) return "is not a (" + std::string(root_name) + " \u2026) table";
  return std::nullopt;
}

// The nickname must match exactly, case included. An entry without a name never matches, so it
// neither blocks an insertion nor counts as a duplicate.
bool is_entry_named(sexp::SexpNode item, std::string_view nickname) {
  if (!item.is_list() || !item.has_head("lib")) return false;
  auto name = sexp::sexp_child_value(item, "name");
  return name && *name == nickname;
}

// Everything one registration needs, filled in by register_library and passed on as const, so
// planning, writing and verifying work from the same values.
struct Registration {
  std::string tool;
  fs::path table;
  std::string root_name;
  std::string nickname;
  std::string requested_uri;
  // Set for project scope only; it lets a uri that starts with the project variable be compared
  // with a full path.
  std::optional<fs::path> project_folder;
  bool replace_existing = false;
  // KiCad's template table, which a global table made here starts from.
  std::optional<fs::path> template_table;
};

// What is reported back. `state` is "inserted", "updated" or "unchanged", and describes the entry
// alone: a repaired root is told separately by `repaired`.
struct Outcome {
  std::string state;
  // The uri the table holds for the nickname afterwards. For an entry left alone this is its
  // existing text, which can differ from the requested one.
  std::string uri;
  bool repaired = false;
};

using Step = Result<Outcome>;

Status verify(const Registration& r, std::string_view expected_uri) {
  TOLVANE_TRY(verify_table_readback(r.table, r.root_name, r.nickname, expected_uri, r.tool));
  return {};
}

// Writes a table where none exists yet; its entry maps the nickname to `uri`.
Step create_table_file(const Registration& r, const std::string& text, Outcome outcome) {
  const fs::path folder = r.table.parent_path();
  // A bare file name has no parent path, and then there is no folder to create.
  if (!folder.empty()) {
    if (auto made = platform::file_system().create_directories(folder); !made) {
      return std::unexpected(refuse_text(r.tool + " could not create '" + sexp::display_path(folder) + "': " +
                                         std::error_code(made.error(), std::generic_category()).message()));
    }
  }
  run_before_commit_hook(r.table);
  if (auto created = sexp::write_document_via_tempfile(r.table, text); !created) {
    // A table that appeared after register_library found none is reported as a conflict, so the
    // caller can start again from its contents.
    if (io_kind(created.error()) == "AlreadyExists") return std::unexpected(file_changed_conflict(r.table));
    return std::unexpected(refuse_text(r.tool + " could not create '" + sexp::display_path(r.table) +
                                       "': " + created.error().message()));
  }
  TOLVANE_TRY(verify(r, outcome.uri));
  return outcome;
}

// The table text with the registration applied, and what it did.
struct PlannedEdit {
  Outcome outcome;
  std::string text;
};

// Works on text alone and writes nothing. It repairs the root, parses, finds the entries with the
// nickname, and then inserts a row, leaves the entry or replaces its uri. Both an existing table
// and KiCad's template pass through here, so they follow the same rules.
Result<PlannedEdit> plan_table_edit(const Registration& r, const std::string& read) {
  std::string working = read;
  bool repaired = false;
  // The wrong root counts only when nothing but blanks stands before it, so the same text further
  // inside the file is left alone. In a symbol table, "\n(fp_lib_table (version 7)" becomes
  // "(sym_lib_table (version 7)"; the leading blanks go too.
  const std::string needle = "(" + table_roots(r.table).opposite;
  const std::size_t wrong = working.find(needle);
  if (wrong != std::string::npos) {
    bool blank_before = true;
    for (std::size_t i = 0; i < wrong; ++i) blank_before = blank_before && is_space(working[i]);
    if (blank_before) {
      working.replace(0, wrong + needle.size(), "(" + r.root_name);
      repaired = true;
    }
  }

  // Parsed after the repair, because the item positions found below must refer to `working` as it
  // is edited. Changing `working` between here and those edits would shift them.
  auto tree = sexp::sexp_parse(working);
  if (auto problem = table_root_problem(tree, r.root_name)) return std::unexpected(not_changed(r.tool, r.table, *problem));
  const sexp::SexpNode root = tree->root();
  auto items = locate_top_level_items(working, root);
  if (!items) return std::unexpected(not_changed(r.tool, r.table, items.error().message()));

  // These pointers refer into `items`, which must therefore stay unchanged while they are in use.
  std::vector<const TopLevelItem*> entries;
  for (const TopLevelItem& item : *items) {
    if (is_entry_named(item.node, r.nickname)) entries.push_back(&item);
  }
  // Refused even with `replace_existing`, since nothing tells which of the entries should be the
  // one to change.
  if (entries.size() > 1) {
    return std::unexpected(not_changed(r.tool, r.table,
                                       "lists the nickname " + debug_quoted(r.nickname) + " " +
                                           std::to_string(entries.size()) +
                                           " times, and KiCad needs each nickname once; remove the extra entries "
                                           "first"));
  }

  // The starting state is the one for an entry left alone. With a repaired root the text still
  // differs from what was read, so a write follows although the state stays "unchanged".
  Outcome outcome{"unchanged", {}, repaired};
  std::string new_text = working;
  if (entries.empty()) {
    // The layout is taken before `working` is moved into the insertion. The index `items->size()`
    // places the row after the last item.
    ItemLayout layout = match_line_endings(working, *items);
    new_text = insert_top_level_item_edit(std::move(working), *items, items->size(), layout,
                                          lib_table_row_text(r.nickname, r.requested_uri));
    outcome.state = "inserted";
    outcome.uri = r.requested_uri;
  } else {
    const TopLevelItem& entry = *entries.front();
    auto existing = sexp::sexp_child_value(entry.node, "uri");
    if (!existing) {
      return std::unexpected(not_changed(r.tool, r.table, "entry for " + debug_quoted(r.nickname) + " has no uri"));
    }
    const std::string existing_uri(*existing);
    // Compared in normalised form, so spelling alone does not count as a different place. With the
    // project in /work/amp, "${KIPRJMOD}/a.pretty" and "/work/amp/a.pretty" are the same.
    const bool same = normalize_uri_for_compare(existing_uri, r.project_folder) ==
                      normalize_uri_for_compare(r.requested_uri, r.project_folder);
    const bool requested_variable = has_path_variable(r.requested_uri);
    bool update = false;
    // Without `replace_existing` the entry stays, wherever it points. With it, the entry changes
    // when the place differs, or when the place is the same but the request uses a variable and
    // the entry does not. An entry that already uses a variable is not turned back into a full
    // path for the same place.
    if (r.replace_existing) update = !same || (requested_variable && !has_path_variable(existing_uri));
    if (!update) {
      outcome.uri = existing_uri;
    } else {
      // The span found below counts from the start of the entry, so `entry.start` is added to it
      // for the edit. In an entry starting at 40, a uri child at 20 to 35 is replaced at 60 to 75.
      const std::string_view entry_text = std::string_view(working).substr(entry.start, entry.end - entry.start);
      auto uri_span = find_uri_child_span(entry_text);
      if (!uri_span) {
        return std::unexpected(
            not_changed(r.tool, r.table, "entry for " + debug_quoted(r.nickname) + " has a uri that could not be located"));
      }
      // Only the uri child is replaced, so the entry's type, options and description keep their
      // text. `entry_text` views `working` and must not be used after this move.
      new_text = sexp::apply_edits(std::move(working),
                                   {sexp::Edit{"(uri " + sexp_quote_string(r.requested_uri) + ")",
                                               entry.start + uri_span->begin, entry.start + uri_span->end}});
      outcome.state = "updated";
      outcome.uri = r.requested_uri;
    }
  }

  return PlannedEdit{std::move(outcome), std::move(new_text)};
}

Step edit_table(const Registration& r, const std::string& read) {
  TOLVANE_ASSIGN_OR_RETURN(auto planned, plan_table_edit(r, read));
  Outcome outcome = std::move(planned.outcome);
  std::string new_text = std::move(planned.text);
  const bool repaired = outcome.repaired;
  // Nothing to change means no write and no read-back. A repaired root never ends here, because
  // the repair has already made the texts differ.
  if (new_text == read) return outcome;
  if (repaired) {
    log::warn(kLibraryLogTarget, "Repaired the root element of " + sexp::display_path(r.table) +
                              " \u2014 it declared the wrong table kind, so KiCad was skipping the whole table");
  }
  run_before_commit_hook(r.table);
  // The text that was read goes along as the state the file must still be in; the plan was made
  // from it and would be wrong for any other contents.
  TOLVANE_TRY(commit_guarded_write(r.table, table_kind(r.table), read, std::move(new_text), r.tool));
  TOLVANE_TRY(verify(r, outcome.uri));
  return outcome;
}

// A table where there is none: KiCad, finding no global table, copies its
// template table into the configuration folder before anything is added, so
// its stock libraries stay listed; where it has no template to copy (and for
// a project table) the table holds the one entry.
Step create_table(const Registration& r) {
  if (r.template_table) {
    // A template that cannot be read falls through to a table with one entry. One that is read but
    // cannot be edited ends in a refusal, and no table is created.
    auto seed = sexp::read_document(*r.template_table);
    if (seed) {
      TOLVANE_ASSIGN_OR_RETURN(auto planned, plan_table_edit(r, *seed));
      // Written even when the plan changed nothing, since the user has no table yet. A nickname
      // the template already lists can thus answer "unchanged" although a file was created.
      return create_table_file(r, planned.text, std::move(planned.outcome));
    }
    log::warn(kLibraryLogTarget, "KiCad's template table " + sexp::display_path(*r.template_table) +
                              " could not be read, so the new global table holds only the new entry: " +
                              seed.error().message());
  }
  const std::string text = "(" + r.root_name + "\r\n\t(version 7)\r\n\t" +
                           lib_table_row_text(r.nickname, r.requested_uri) + "\r\n)\r\n";
  return create_table_file(r, text, Outcome{"inserted", r.requested_uri, false});
}

}  // namespace

std::string path_to_uri_text(const fs::path& path) {
  std::string text = text::utf8_lossy(platform::path_bytes(path));
  // The Windows long-path prefix is removed before the slashes are turned, because the test looks
  // for backslashes: \\?\C:\libs\a.pretty becomes C:/libs/a.pretty.
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Nickname and uri are both quoted, so a space or a quotation mark in either cannot break the row.
// The type is fixed, and options and description start empty.
std::string lib_table_row_text(std::string_view nickname, std::string_view uri) {
  return "(lib (name " + sexp_quote_string(nickname) + ") (type \"KiCad\") (uri " + sexp_quote_string(uri) +
         ") (options \"\") (descr \"\"))";
}

// A form for comparing only, never written to a table. It works on the text: slashes are turned,
// the project variable is expanded and "." and ".." are folded, so "C:\libs\old\..\a.pretty"
// becomes "C:/libs/a.pretty". Letter case is kept, and other variables stay as they are.
std::string normalize_uri_for_compare(std::string_view uri, const std::optional<fs::path>& project_folder) {
  std::string text(uri);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (project_folder && text.size() > 10 && text.starts_with(kProjectVariable)) {
    // The canonical folder is used because project_scope_uri writes canonical paths for libraries;
    // without one the folder stays as given.
    fs::path folder = platform::file_system().canonical(*project_folder).value_or(*project_folder);
    // The text after the variable starts with its own slash, which gives a double one here. The
    // loop below drops the empty piece between them.
    text = path_to_uri_text(folder) + "/" + text.substr(kProjectVariable.size());
  }
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.empty()) {
      // An empty piece is kept only at the very front, where it stands for the leading slash of an
      // absolute path. Doubled and trailing slashes vanish, so "/libs//a/" equals "/libs/a".
      if (kept.empty()) kept.push_back(piece);
    } else if (piece == ".") {
    } else if (piece == "..") {
      // A ".." with nothing before it to remove is kept, so "../a" stays relative. At a root, "/"
      // or a drive such as "C:", it is dropped, and otherwise it removes the piece before it.
      if (kept.empty() || kept.back() == "..") {
        kept.push_back(piece);
      } else if (kept.size() == 1 && (kept.front().empty() || kept.front().ends_with(':'))) {
      } else {
        kept.pop_back();
      }
    } else {
      kept.push_back(piece);
    }
    // The check comes after the piece is handled, so the text behind the last slash is not lost.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return text::joined(kept, "/");
}

// Finds the first child list headed by `uri` and gives its position within `entry_text`, not
// within the whole table. Children are parsed one at a time, and one that does not parse is
// skipped.
std::optional<sexp::Span> find_uri_child_span(std::string_view entry_text) {
  for (const sexp::Span& span : sexp::child_list_spans(entry_text, "lib")) {
    auto child = sexp::sexp_parse(entry_text.substr(span.begin, span.end - span.begin));
    if (!child) continue;
    const sexp::SexpNode node = child->root();
    if (!node.is_list() || node.empty()) continue;
    auto head = node.element(0);
    if (head && head->is_atom() && head->text() == "uri") return span;
  }
  return std::nullopt;
}

// Reads the file from disk again instead of looking at the text in memory. By now the write has
// been made, so a failure here is reported as unconfirmed, not as a table left unchanged.
Result<std::string> verify_table_readback(const fs::path& table, std::string_view root_name, std::string_view nickname,
                                          std::string_view expected_uri, std::string_view tool) {
  auto unconfirmed = [&](std::string detail) {
    return std::unexpected(write_unconfirmed(table, tool, std::move(detail)));
  };
  if (auto injected = injected_read_back_failure(table)) return unconfirmed("the table could not be read back: " + *injected);
  auto text = sexp::read_document(table);
  if (!text) return unconfirmed("the table could not be read back: " + text.error().message());
  auto tree = sexp::sexp_parse(*text);
  if (!tree || !has_table_root(tree->root(), root_name)) {
    return unconfirmed("the table read back is not a (" + std::string(root_name) + " \u2026) table");
  }
  std::vector<std::string_view> uris;
  for (sexp::SexpNode item : tree->root()) {
    if (!is_entry_named(item, nickname)) continue;
    if (auto uri = sexp::sexp_child_value(item, "uri")) uris.push_back(*uri);
  }
  // Exactly one uri must be found, and it must match to the letter. Nothing is normalised here,
  // because the caller knows the precise text the entry should hold.
  if (uris.size() != 1 || uris.front() != expected_uri) {
    return unconfirmed("the table read back does not map " + debug_quoted(nickname) + " to " +
                       debug_quoted(expected_uri));
  }
  return std::string(expected_uri);
}

Result<RegisterLibraryRequest> read_register_library(const json& args) {
  RegisterLibraryRequest request;
  // The first argument that is refused ends the reading, so this order decides which problem the
  // caller hears about.
  TOLVANE_ASSIGN_OR_RETURN(request.library_path, text_arg(args, "library_path", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.nickname, text_arg(args, "nickname", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(auto scope, optional_text_arg(args, "scope"));
  if (scope) request.scope = std::move(*scope);
  // Null too is refused: only a flag left out takes its default.
  if (auto it = args.find("replace_existing"); it != args.end()) {
    if (!it->is_boolean()) return std::unexpected(refuse_argument("replace_existing", "must be true or false"));
    request.replace_existing = it->get<bool>();
  }
  TOLVANE_ASSIGN_OR_RETURN(request.project, optional_text_arg(args, "project"));
  return request;
}

// Shared by the symbol and footprint tools. The scope decides the table and the form of the uri,
// and the table's file name decides the root. Then an existing table is edited or a missing one
// created.
ToolAnswer register_library(const RegisterLibraryRequest& request, std::string_view tool, const fs::path& global_table,
                            std::string_view table_file_name, const std::optional<fs::path>& global_template,
                            const std::optional<std::string>& global_refusal) {
  const std::string& scope = request.scope;
  const std::optional<std::string>& project = request.project;
  Registration r;
  r.tool = std::string(tool);
  r.nickname = request.nickname;
  r.replace_existing = request.replace_existing;
  const fs::path library = platform::utf8_path(request.library_path);
  if (scope == "global") {
    // Looked at for global scope only, so a project registration still works where a global one is
    // refused.
    if (global_refusal) return error_text_result(*global_refusal);
    r.table = global_table;
    r.requested_uri = path_to_uri_text(library);
    r.template_table = global_template;
  } else {
    if (!project) {
      return invalid_argument_result("project",
                                     "project scope needs the project's .kicad_pro file or the directory that holds it");
    }
    auto folder = project_folder_of(*project);
    if (!folder) {
      return tool_error_result(ToolError::file_not_found(*project),
                               "Project not found: '" + *project +
                                   "' does not exist. Pass the project's .kicad_pro file or the directory that holds it.");
    }
    r.table = *folder / platform::utf8_path(table_file_name);
    r.requested_uri = project_scope_uri(library, *folder);
    r.project_folder = r.table.parent_path();
  }
  r.root_name = table_roots(r.table).root;

  Step outcome = [&]() -> Step {
    auto read = sexp::read_document(r.table);
    if (read) return edit_table(r, *read);
    // Only a missing file leads to a new table. Any other read failure is refused, so a table that
    // exists but cannot be read is not taken for an absent one.
    if (io_kind(read.error()) == "NotFound") return create_table(r);
    return std::unexpected(refuse_text("Cannot read lib-table '" + sexp::display_path(r.table) +
                                       "': " + read.error().message()));
  }();
  TOLVANE_TRY(outcome);
  // Both uris are given so that the caller can notice an entry left pointing elsewhere: the state
  // is then "unchanged" and `uri` differs from `requested_uri`.
  json body = {{"success", true},
               {"nickname", r.nickname},
               {"scope", scope},
               {"table", sexp::display_path(r.table)},
               {"state", outcome->state},
               {"uri", outcome->uri},
               {"requested_uri", r.requested_uri},
               {"repaired_table_root", outcome->repaired}};
  return text_result(body.dump());
}

namespace {

// The user's global table the listings read; where the user has none yet, the
// configuration folder's, which registration creates from the template table
// the listings read until then.
struct GlobalTarget {
  fs::path table;
  // Set when the user has no table but KiCad's template exists; create_table then starts from its
  // text.
  std::optional<fs::path> template_table;
  // Why nothing may be registered globally: the KiCad in use has no global
  // table yet, and its default one, from which KiCad makes its first, is out
  // of reach. A table of the one library would stand where KiCad would have
  // made its own, and KiCad, finding a table, would never offer its default:
  // none of its own libraries would be there for the user.
  std::optional<std::string> refusal;
};

GlobalTarget global_table_to_register_in(std::string_view name) {
  const GlobalLibTable table = global_lib_table(name);
  if (!table.from_template) {
    GlobalTarget target{table.path, std::nullopt, std::nullopt};
    // A table already on disk can be added to whatever became of the default one, so the refusal
    // is considered only when there is no file.
    if (!platform::is_regular_file(table.path)) {
      if (auto missing = missing_stock_libraries("template"))
        target.refusal = "Not registered: the KiCad in use has no global " + std::string(name) + " yet (" +
                         sexp::display_path(table.path) + "), and KiCad makes its first one from its default table. " +
                         *missing;
    }
    return target;
  }
  // Here `table.path` is the template, which must serve as the source only. The table to write is
  // the one of that name in the configuration folder.
  return {kicad_config_dir() / platform::utf8_path(name), table.path, std::nullopt};
}

}  // namespace

ToolAnswer register_symbol_library(const RegisterLibraryRequest& request, const ServerContext&) {
  // Worked out for project scope as well, where register_library makes no use of it.
  const GlobalTarget global = global_table_to_register_in(kSymbolLibTable);
  return register_library(request, "register_symbol_library", global.table, kSymbolLibTable, global.template_table,
                          global.refusal);
}

ToolAnswer register_footprint_library(const RegisterLibraryRequest& request, const ServerContext&) {
  const GlobalTarget global = global_table_to_register_in(kFootprintLibTable);
  return register_library(request, "register_footprint_library", global.table, kFootprintLibTable,
                          global.template_table, global.refusal);
}

}  // namespace tolvane::core::library
