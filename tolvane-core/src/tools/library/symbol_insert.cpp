/*
 * Reads a library file, splices one symbol into its text and writes the result. A path with no
 * file takes the text of an empty library through the same parse, duplicate check and insertion as
 * a file that was read. The two cases part at the write: creation goes through a temporary file,
 * while an existing file goes through a commit that is handed the text first read. Both end in a
 * fresh read and parse of what is on disk, and each failure comes back as the error of a Status.
 */
#include "tools/library/symbol_insert.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"
#include "tolvane_platform/fileio.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {

std::string new_symbol_library_text(const sexp::KicadFileFormat& format) {
  return "(kicad_symbol_lib\r\n" + sexp::format_header_lines(format, "\r\n") + ")\r\n";
}

std::uint32_t symbol_library_version(const fs::path& path, const sexp::KicadFileFormat& new_format) {
  // A read that fails for whatever reason, not just a missing file, gives the new library's
  // version.
  auto text = sexp::read_file_string(path);
  if (!text) return new_format.version;
  return sexp::document_format_version(*text).value_or(
      sexp::kicad_file_format(sexp::FormatFileKind::symbol_library, sexp::kOldestKnownKicadMajor).version);
}

namespace {

constexpr std::string_view kOperation = "create_symbol";

const sexp::SexpError::Io* io_error(const Error& error) {
  const auto* s = error.find<sexp::SexpError>();
  return s ? s->as<sexp::SexpError::Io>() : nullptr;
}

std::string io_message(const Error& error) {
  const auto* io = io_error(error);
  return io ? io->error.message : error.message();
}

// False for an error that is not an I/O error at all, so callers can test the kind without
// checking the error's type first.
bool io_kind_is(const Error& error, std::string_view kind) {
  const auto* io = io_error(error);
  return io && io->error.kind == kind;
}

// A list whose head is the text kicad_symbol_lib, as a word or quoted.
bool is_symbol_library_root(sexp::SexpNode root) {
  auto head = root.is_list() ? root.element(0) : std::nullopt;
  return head && head->is_text() && head->text() == "kicad_symbol_lib";
}

std::size_t top_level_count(sexp::SexpNode root, std::string_view name) {
  return count_symbols_named(sexp::sexp_children_named(root, "symbol"), name);
}

// Returns nothing when the file is confirmed, else the reason as text. An injected failure is
// worded like a real read failure and returns before the file is read.
std::optional<std::string> readback_problem(const fs::path& path, std::string_view name) {
  if (auto injected = injected_read_back_failure(path)) return "the library could not be read back: " + *injected;
  auto text = sexp::read_document(path);
  if (!text) return "the library could not be read back: " + io_message(text.error());
  auto tree = sexp::sexp_parse(*text);
  if (!tree || !is_symbol_library_root(tree->root())) return std::string("the library read back is not a symbol library");
  // The name was absent before the insertion, so one is the count that confirms it; zero means the
  // symbol is not there, two that the name is now defined twice.
  if (top_level_count(tree->root(), name) != 1) {
    return "the library read back does not hold exactly one symbol named " + debug_quoted(name);
  }
  return std::nullopt;
}

Error could_not_create(const fs::path& path, const std::string& error) {
  std::string message(kOperation);
  message += " could not create '";
  message += sexp::display_path(path);
  message += "': ";
  message += error;
  return refuse_text(std::move(message));
}

Status create_library_file(const fs::path& path, const std::string& text) {
  // A bare file name such as "Parts.kicad_sym" has an empty parent path, and then there is no
  // folder to make.
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::file_system().create_directories(folder); !made) {
      return std::unexpected(
          could_not_create(folder, std::error_code(made.error(), std::generic_category()).message()));
    }
  }
  run_before_commit_hook(path);
  if (auto created = sexp::write_document_via_tempfile(path, text); !created) {
    // The earlier read found no file, so one that exists now appeared in between; that is a
    // conflict, not a failed write.
    if (io_kind_is(created.error(), "AlreadyExists")) return std::unexpected(file_changed_conflict(path));
    return std::unexpected(could_not_create(path, created.error().message()));
  }
  return {};
}

}  // namespace

std::string reindent_item_text(std::string_view text, const ItemLayout& layout) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t start = 0;
  // A text without a line break passes through once, and a text ending in "\n" yields an empty
  // last line, so the number of lines is kept.
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += reindent_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                         layout.indent);
    if (end == std::string_view::npos) break;
    out += layout.newline;
    start = end + 1;
  }
  return out;
}

Status insert_symbol_into_library(const fs::path& path, std::string_view name, std::string_view symbol_text,
                                  const sexp::KicadFileFormat& new_format) {
  std::string text;
  bool is_new = false;
  if (auto read = sexp::read_document(path)) {
    // Only "NotFound" starts a new library. Any other read failure is refused, as the path may
    // hold a library that must not be taken for an absent one.
    text = std::move(*read);
  } else if (io_kind_is(read.error(), "NotFound")) {
    text = new_symbol_library_text(new_format);
    is_new = true;
  } else {
    return std::unexpected(
        refuse_text("Cannot read '" + sexp::display_path(path) + "': " + io_message(read.error())));
  }

  auto tree = sexp::sexp_parse(text);
  if (!tree) {
    return std::unexpected(
        library_path_error(path, "does not parse as a symbol library: " + tree.error().message()));
  }
  const sexp::SexpNode root = tree->root();
  if (!is_symbol_library_root(root))
    return std::unexpected(library_path_error(path, "is not a (kicad_symbol_lib \u2026) symbol library"));
  if (top_level_count(root, name) != 0) {
    return std::unexpected(
        refuse_argument("name", "the library already holds a symbol named " + debug_quoted(name) +
                                    "; KiCad would keep only one of the two and drop the other when it saves"));
  }
  auto items = locate_top_level_items(text, root);
  if (!items) return std::unexpected(library_path_error(path, items.error().message()));
  const ItemLayout layout = match_line_endings(text, *items);

  // Strips the first line alone: "  (symbol\n    (pin" becomes "(symbol\n    (pin", and
  // reindent_item_text still sees the second line's four spaces as two levels.
  std::size_t lead = 0;
  while (lead < symbol_text.size() && symbol_text[lead] == ' ') ++lead;
  const std::string item = reindent_item_text(symbol_text.substr(lead), layout);
  // The index items->size() is one past the last item. The edit goes to a separate string because
  // `text` is still needed unchanged as the guarded write's expected content.
  std::string new_text = insert_top_level_item_edit(text, *items, items->size(), layout, item);

  if (is_new) {
    TOLVANE_TRY(create_library_file(path, new_text));
  } else {
    run_before_commit_hook(path);
    TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::symbol_library, text, std::move(new_text), kOperation));
  }
  // The file has been written by now, so a problem here is reported as an unconfirmed write and
  // not as a refusal that left the library alone.
  if (auto problem = readback_problem(path, name))
    return std::unexpected(write_unconfirmed(path, kOperation, std::move(*problem)));
  return {};
}

}  // namespace tolvane::core::library
