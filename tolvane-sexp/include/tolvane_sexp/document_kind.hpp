// The check every writing tool makes before it replaces a file: the file must
// be of the tool's kind, by its name (extension, or the fixed name of a
// library table) and by its first token. A tool that edits schematics never
// rewrites a board, a text file or a JSON file, and an export never replaces
// a KiCad design file or a file of another kind. Refusals carry a
// `WrongDocumentKind` payload and leave the file untouched.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

enum class DocumentKind {
  schematic,            // .kicad_sch, (kicad_sch …)
  board,                // .kicad_pcb, (kicad_pcb …)
  symbol_library,       // .kicad_sym, (kicad_symbol_lib …)
  footprint,            // .kicad_mod, (footprint …), or (module …) as KiCad 5 wrote it
  design_rules,         // .kicad_dru, (version …) then (rule …) lists; may be empty
  project,              // .kicad_pro, a JSON object
  project_local,        // .kicad_prl, a JSON object
  symbol_lib_table,     // sym-lib-table, (sym_lib_table …)
  footprint_lib_table,  // fp-lib-table, (fp_lib_table …)
  settings,             // tolvane's own .json settings, a JSON object
};

// The kind that a path's name gives (extensions compared ignoring ASCII case,
// as KiCad's own lock test does); none for every other file.
std::optional<DocumentKind> document_kind_of_path(const std::filesystem::path& path);

// Whether the text starts as a document of the kind: its first token, after
// white space (and, in design rules, '#' comment lines). Text that is empty or
// only white space counts as of every kind: replacing it loses nothing.
bool text_is_document_kind(std::string_view text, DocumentKind kind);

// A KiCad design file by its name (.kicad_sch, .kicad_pcb, .kicad_sym,
// .kicad_mod, .kicad_dru, .kicad_pro, .kicad_prl, .kicad_wks, the library
// tables) or by its first token.

bool is_kicad_design_file(const std::filesystem::path& path, std::optional<std::string_view> text);

struct WrongDocumentKind {
  std::filesystem::path path;
  // What the tool needed: a document kind's name, or "output" for an export.
  std::string wanted;
  std::string reason;

  std::string message() const;
};

inline const WrongDocumentKind* find_wrong_document_kind(const Error& e) { return e.find<WrongDocumentKind>(); }

// The first 512 bytes of an existing file, to tell what it holds; none when
// there is no file or it is no regular file (or cannot be read: a write that
// follows will say why).
std::optional<std::string> file_head(const std::filesystem::path& path);

// Refuses unless the path is named as a file of the kind and, when `current`
// is given (the text the file holds now), that text starts as one. The text a
// tool is about to write is checked the same way, so a write can only keep a
// document of its kind; in an S-expression document it must also hold no line
// longer than KiCad reads (1,000,000 bytes) that is longer than the longest
// line of `current` (none: a new file).
Status check_document_kind(const std::filesystem::path& path, DocumentKind kind,
                           std::optional<std::string_view> current,
                           std::optional<std::string_view> replacement = std::nullopt);

// The check of an output that an export, report or picture is about to
// replace or create: never a KiCad design file (by its name, or by the first
// token of the file there now), and never a file whose extension is not one of
// `extensions` (compared ignoring ASCII case; each with its leading dot). An
// output that does not exist yet may have any name but a KiCad design file's.
Status check_output_target(const std::filesystem::path& path, std::initializer_list<std::string_view> extensions);

// What the first bytes of a file say it holds, to tell an export's own
// earlier output from a user's file that shares its extension: the first
// list's name of S-expression text ("(export"), the root element of XML
// ("<export"), the first key of a JSON object ("{\"counts\""), and otherwise
// the leading bytes before any blank or digit, at most four ("%PDF", "mine").
// Empty (or blank) text has no kind: the empty string.
std::string content_kind(std::string_view head);

}  // namespace tolvane::sexp
