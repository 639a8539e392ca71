// The one rule for what a tool may do where it writes a file of its own
// (an export, a report, a picture), and for what kicad-cli is let open.
//
// An output is replaced only when what stands there is a regular file this
// user may write, whose owner and group the new file keeps, and which holds
// what the tool writes (its kind by name, and by content for the names any
// program uses). A symbolic link there is refused, dangling or not: writing
// through it would land the file wherever it points, and swapping it for a
// file would lose the user's link. A folder, FIFO, socket or device is
// refused: kicad-cli would block on a FIFO and hold the server with it.
//
// Every file kicad-cli opens for a design is asked of its kind first, as
// tolvane's own readers ask it: a FIFO, socket or device there is refused at
// once, naming the path, instead of a run that waits on it to its time-out.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::cli {

// What stands at an output before anything is written: nothing, or a
// regular file that may be replaced. Refusals: "'<path>' cannot be written
// as an output: it is a symbolic link ..." (or a folder, "a FIFO", ...), the
// direct edits' words for a file that is read-only for this user or belongs
// to another user or group.
Status check_output_node(const std::filesystem::path& target);

// The whole check of an output before the tool runs: its name's kind
// (never a KiCad design file; an existing file only with one of
// `extensions`), then `check_output_node`.
Status check_output(const std::filesystem::path& target, std::initializer_list<std::string_view> extensions);

// A folder output (kicad-cli fills it with files it names) checked as a
// file output is: nothing there, or a folder; a link to a folder, a file or
// a special node is refused with `check_output_node`'s words.
Status check_output_folder(const std::filesystem::path& folder);

// The pieces of the last check as a finished file takes the place of
// `target`, which publishing makes through the output's held folder:
// - the name of a target where nothing stands (never a design file's);
Status check_output_name(const std::filesystem::path& target);
// - what stands there (`there`, a link not followed): the node's kind,
//   this user's right to replace it and to keep its owner;
Status check_output_entry(const std::filesystem::path& target, const platform::FileInfo& there);
// - the file's kind by its name and by its content: never a KiCad design
//   file, an existing file only with one of `extensions`, and only one
//   that holds what the new file holds (`replacement_refusal`).
Status check_replaced_content(const std::filesystem::path& target, std::string_view there_head,
                              std::string_view made_head, std::initializer_list<std::string_view> extensions);

// The refusal of an output whose node changed while the export ran (a link
// or another file put in its place): nothing is written there.
Error output_changed_error(const std::filesystem::path& target);
// The same for a folder output that can no longer be opened as a folder
// (`error`: ELOOP for a link, ENOTDIR for something else).
Error output_folder_changed_error(const std::filesystem::path& folder, int error);

// The same for a report whose text tolvane writes itself, before it is
// staged and published: `check_output` and the text's kind against what
// the file there holds (`replacement_refusal`).
Status check_report_output(const std::filesystem::path& target, std::string_view text,
                           std::initializer_list<std::string_view> extensions);

// The files kicad-cli reads for `design` (a .kicad_sch or .kicad_pcb):
// the design, the project's .kicad_pro, .kicad_prl and .kicad_dru, its
// sym-lib-table and fp-lib-table and the global ones of the chosen KiCad,
// the files of every library those tables name (a footprint library's
// .kicad_mod files, a symbol library), the project's root schematic for a
// board and the sheets of every schematic, each asked of its kind (links
// followed, as the readers follow them). A missing file is kicad-cli's to
// report; one that is no regular file is refused with the readers' words.
//
// `known`, when given, holds the sheets of schematics parsed before in the
// same call: a schematic whose bytes are the ones parsed there is not parsed
// again, and one parsed here is added to it.
class SheetFileNames;
Status check_cli_inputs(const std::filesystem::path& design, SheetFileNames* known = nullptr);

// The sheet files each schematic names (its sheets' "Sheetfile" fields, in
// file order), by the text they were read from: what one call parsed, kept
// for its later checks of kicad-cli's inputs, which then read each file
// again but parse only bytes they have not seen. Shared by the threads of
// one call.
class SheetFileNames {
 public:
  // What `tree`, the parse of `file`'s text, names.
  void add(const std::filesystem::path& file, const sexp::SexpTree& tree);
  // The names of `file` when `text` is the text recorded for it.
  std::optional<std::vector<std::string>> find(const std::filesystem::path& file, std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::pair<std::string, std::vector<std::string>>> known_;
};

// Every path among a kicad-cli call's arguments, checked before it runs:
// the designs (`check_cli_inputs`) and the values of `--output`/`-o`
// (`check_output_node`).
Status check_cli_arguments(const std::vector<std::string>& arguments, SheetFileNames* known = nullptr);

}  // namespace tolvane::core::cli
