// create_project: three blank files written as one journaled transaction in
// which no file may exist beforehand, so nothing of a user's is ever replaced,
// not even a file that appears between the check and the write.
#include <cerrno>

#include "tolvane_core/tool/format_record.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;

// Any error gives false, so false does not prove that the path is free. Use entry_exists where
// that difference matters, as it does before files are created.
bool metadata_readable(const fs::path& p) { return platform::file_system().path_info(p).has_value(); }

// There are three outcomes: true for an entry, false when there is provably none, and a failure
// when the question could not be answered. A permission error must not read as "free", or
// create_project would go on with a target it knows nothing about.
Result<bool> entry_exists(const fs::path& path) {
  auto st = platform::file_system().link_info(path);
  if (st) return true;
  const int err = st.error();
  // ENOTDIR means that a parent component is not a directory, so no entry can exist below it.
  if (err == ENOENT || err == ENOTDIR) return false;
  return fail(sexp::to_error(sexp::SexpError{sexp::SexpError::Io{sexp::io_error_from_errno(err)}}));
}

namespace {

// Serves both conflict checks of create_project: the early one passes every path found, the one
// after the commit a single path.
CallToolResult creation_conflict(const std::vector<std::string>& paths) {
  const std::string joined = text::joined(paths, ", ");
  return tool_error_result(ToolError::conflict(paths), "Project creation would replace existing path(s): " + joined);
}

// A failure after the journal reached the disk: recovery will still finish
// the change, so "failed" would be untrue.
CallToolResult creation_uncertain(const sexp::MutationOutcomeUncertain& what) {
  std::string shown = path_text(what.path);
  return tool_error_result(
      ToolError::mutation_outcome_uncertain("create_project", shown, what.reason),
      "create_project could not prove what is now on disk at '" + shown + "': " + what.reason +
          ". The next transaction in that folder completes the change from its journal; look at the files "
          "before retrying.");
}

}  // namespace

// Only the presence and type of the arguments are settled here; whether the name can stand as a
// file stem is judged in create_project.
Result<CreateProjectRequest> read_create_project(const json& args) {
  CreateProjectRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "path"));
  TOLVANE_ASSIGN_OR_RETURN(request.name, text_arg(args, "name", Missing::AsInvalidArgument));
  return request;
}

// The order matters: arguments are judged first, then the targets are checked, then the folder is
// made, and only then are files written. A refusal in the first two steps leaves the disk
// untouched.
ToolAnswer create_project(const CreateProjectRequest& request, const ServerContext& ctx) {
  const std::string& name = request.name;
  const fs::path dir = platform::utf8_path(request.path);

  // Catches a caller who passes the project file instead of its folder, in any ASCII case:
  // "/work/Amp.KICAD_PRO" is refused here, where it would otherwise become a directory of that
  // name.
  std::string last = text::ascii_lower(platform::path_bytes(dir.filename()));
  if (last.size() >= 10 && last.ends_with(".kicad_pro"))
    return invalid_argument_result("path", "pass the containing directory as 'path' and the project filename stem as 'name'");
  // Must come before the file names are built: it refuses separators, so that dir / name stays
  // directly inside dir, which a name like "../amp" would not.
  if (auto problem = project_name_problem(name)) return invalid_argument_result("name", *problem);

  // The positions are fixed: 0 is the project, 1 the schematic, 2 the board. The targets, the
  // transitions and the answer all index by them.
  const std::vector<std::string> files = {name + ".kicad_pro", name + ".kicad_sch", name + ".kicad_pcb"};
  std::vector<fs::path> targets;
  for (const auto& f : files) targets.push_back(dir / platform::utf8_path(f));

  // All three targets are looked at before answering, so the caller learns of every conflict in
  // one go.
  std::vector<std::string> existing;
  for (const auto& t : targets) {
    TOLVANE_ASSIGN_OR_RETURN(auto there, entry_exists(t));
    if (there) existing.push_back(path_text(t));
  }
  if (!existing.empty()) return creation_conflict(existing);

  // Missing parents are made too. They are not removed again if the commit below fails.
  if (auto made = platform::file_system().create_directories(dir); !made)
    return fail(sexp::to_error(sexp::SexpError{sexp::SexpError::Io{sexp::io_error_from_errno(made.error())}}));

  // The installed KiCad's format, so that the KiCad the user has opens them.
  const sexp::KicadFileFormat schematic_format = new_file_format(ctx, sexp::FormatFileKind::schematic);
  const sexp::KicadFileFormat board_format = new_file_format(ctx, sexp::FormatFileKind::board);
  // Each transition holds a file name relative to dir, the state expected beforehand and the new
  // text. std::nullopt expects no file, which repeats the check above at the moment of writing.
  std::vector<sexp::Transition> transitions = {
      {platform::utf8_path(files[0]), std::nullopt, blank_project_file_text(name)},
      {platform::utf8_path(files[1]), std::nullopt, blank_schematic_text(schematic_format)},
      {platform::utf8_path(files[2]), std::nullopt, blank_board_text(board_format)},
  };
  auto committed = sexp::commit_file_transaction(dir, std::move(transitions));
  if (!committed) {
    const Error& e = committed.error();
    // Tested before the conflict search, because here the files may already be on disk and a plain
    // refusal would mislead.
    if (const auto* uncertain = sexp::find_mutation_outcome_uncertain(e)) return creation_uncertain(*uncertain);
    // The conflict may be wrapped in other errors, so the whole cause chain is searched. A chain
    // without one is returned unchanged below.
    for (const Error* c = &e; c; c = c->cause()) {
      const auto* s = c->payload<sexp::SexpError>();
      const auto* tc = s ? s->as<sexp::SexpError::TransactionConflict>() : nullptr;
      if (!tc) continue;
      // Name the target as the caller wrote it, not the canonical form.
      std::string shown = path_text(tc->path);
      // Only the file name is compared, since the folder part may be spelled differently. If none
      // of the three matches, the conflict's own path is shown.
      for (std::size_t i = 0; i < files.size(); ++i)
        if (tc->path.filename() == platform::utf8_path(files[i])) shown = path_text(targets[i]);
      return creation_conflict({shown});
    }
    return std::unexpected(e);
  }
  return json_text_result({{"created", true},
                           {"pcb", path_text(targets[2])},
                           {"project_file", path_text(targets[0])},
                           {"schematic", path_text(targets[1])},
                           {"format", {{"schematic", format_record(schematic_format)},
                                       {"pcb", format_record(board_format)}}}});
}

}  // namespace tolvane::core::project
