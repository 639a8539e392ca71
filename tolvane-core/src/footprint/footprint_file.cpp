/*
 * Checks, reads and parses `.kicad_mod` files, and supplies the layer names, edit modes and 3D
 * model text that edits of them use. The path check and the read are separate calls, and both
 * report a missing file with the same refusal. Text then goes through parse_footprint_root, which
 * accepts nothing but a (footprint …) root. After a write, verify_footprint_readback puts the file
 * on disk through that same parse, and its failures are reported as an unconfirmed write instead
 * of a refusal. The functions share no changing state.
 */
#include "tolvane_core/footprint/footprint_file.hpp"

#include "tolvane_sexp/value_ranges.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// True just for an I/O error of kind NotFound found within the error; a parse error or another I/O
// failure gives false and keeps its own message.
bool is_not_found(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  if (sexp_error == nullptr) return false;
  const auto* io = sexp_error->as<sexp::SexpError::Io>();
  return io != nullptr && io->error.kind == "NotFound";
}

// A name as a string literal in a message: quotes, backslashes and control
// characters escaped.
std::string literal(std::string_view text) {
  // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
  // throw on them while a message is being built.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Display name first, file name second. The size is part of the type, so it must grow with a new
// pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDisplayNames = {{
    {"F.Silkscreen", "F.SilkS"},
    {"B.Silkscreen", "B.SilkS"},
    {"F.Courtyard", "F.CrtYd"},
    {"B.Courtyard", "B.CrtYd"},
    {"F.Adhesive", "F.Adhes"},
    {"B.Adhesive", "B.Adhes"},
    {"User.Drawings", "Dwgs.User"},
    {"User.Comments", "Cmts.User"},
    {"User.Eco1", "Eco1.User"},
    {"User.Eco2", "Eco2.User"},
}};

// file_not_found {path}: "Footprint file not found: '<path>'".
Error footprint_not_found(const fs::path& path) {
  // The path is carried twice: as data in the tool error and as text in the message.
  return refuse(ToolError::file_not_found(platform::display_path(path)),
                "Footprint file not found: '" + platform::display_path(path) + "'");
}

}  // namespace

// Success means the name ends in .kicad_mod and a regular file is there; the content is not looked
// at.
Status validate_footprint_path(const fs::path& path) {
  const std::string name = platform::path_bytes(path.filename());
  const std::size_t dot = name.rfind('.');
  // The npos test has to come first: npos + 1 wraps to 0, so a file named just "kicad_mod" would
  // otherwise pass as having the extension. The comparison is case-sensitive, so R1.KICAD_MOD is
  // refused.
  if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "kicad_mod") {
    return fail(refuse_argument("footprint_path", "must name a `.kicad_mod` footprint file"));
  }
  auto info = platform::file_system().path_info(path);
  if (!info) {
    // ENOTDIR arises when a parent in the path is itself a file; to the caller that is a missing
    // file too.
    if (info.error() == ENOENT || info.error() == ENOTDIR) return fail(footprint_not_found(path));
    return fail(refuse_text("Cannot read '" + platform::display_path(path) +
                                       "': " + std::error_code(info.error(), std::generic_category()).message()));
  }
  if (!info->is_regular()) {
    return fail(
        refuse_argument("footprint_path", "is a directory or other non-file, not a `.kicad_mod` file"));
  }
  return {};
}

Result<std::string> read_footprint_file(const fs::path& path) {
  auto text = sexp::read_document(path);
  if (text) return std::move(*text);
  // The file can disappear after validate_footprint_path has seen it, so a missing file is
  // recognised here again.
  if (is_not_found(text.error())) return fail(footprint_not_found(path));
  return fail(refuse_text("Cannot read '" + platform::display_path(path) + "': " + text.error().message()));
}

std::string footprint_file_root_check(std::optional<std::string_view> head) {
  // An empty head, given when the root is not a list, compares unequal to any text and falls to
  // the general message.
  if (head == "module") {
    return "file root is a pre-6.0 `(module ...)` footprint \u2014 convert it with `kicad-cli fp upgrade "
           "<dir-or-file>`, then retry";
  }
  return "file root must be a footprint";
}

// The error texts name no file, so that a caller can put its own context in front, as
// verify_footprint_readback does.
Result<sexp::SexpTree> parse_footprint_root(std::string_view text) {
  auto tree = sexp::parse_board_item_text(text);
  if (!tree) return fail("does not parse as a KiCad S-expression file: " + tree.error().message());
  sexp::SexpNode root = tree->root();
  if (root.is_list() && root.has_head("footprint")) return std::move(*tree);
  // KiCad reads a `(module …)` file by rules of its own (inch model offsets,
  // arcs by centre and angle); an edit here would have to write that format,
  // so the file is left for KiCad to convert.
  if (sexp::is_legacy_footprint(root)) return fail(sexp::legacy_footprint_refusal(root));
  return fail(footprint_file_root_check(root.is_list() ? root.head() : std::nullopt));
}

// None means the name is not a display name, which is also the answer for a valid file name such
// as F.SilkS.
std::optional<std::string_view> canonical_layer_name(std::string_view name) {
  for (const auto& [display, file] : kDisplayNames) {
    if (display == name) return file;
  }
  return std::nullopt;
}

// None means the name is fine. A display name gets a message with the name to use instead:
// "F.Silkscreen" is answered with "F.SilkS".
std::optional<std::string> layer_name_problem(std::string_view name) {
  if (sexp::is_board_layer_name(name)) return std::nullopt;
  if (auto file = canonical_layer_name(name)) {
    return literal(name) + " is KiCad's display name for the layer; use its file name, " + literal(*file);
  }
  return literal(name) + " is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts";
}

// The first line carries no indent, so the caller places it. Below it the clauses stand two
// indents deep, their xyz lists three, and the closing parenthesis one.
std::string model_item_text(const ModelItemFields& model, std::string_view newline, std::string_view indent) {
  const std::string i2 = std::string(indent) + std::string(indent);
  const std::string i3 = i2 + std::string(indent);
  std::string out = "(model " + sexp_quote_string(model.path);
  auto clause = [&](std::string_view name, const std::array<double, 3>& v) {
    // At the footprint's own step, so that no value is written as hundreds
    // of digits.
    auto n = [](double value) { return sexp::resolution_decimal(value, sexp::kFootprintResolution); };
    out += std::string(newline) + i2 + "(" + std::string(name) + std::string(newline) + i3 + "(xyz " + n(v[0]) + " " +
           n(v[1]) + " " + n(v[2]) + ")" +
           std::string(newline) + i2 + ")";
  };
  // Offset, scale, rotate is the order in which KiCad writes these clauses.
  clause("offset", model.offset);
  clause("scale", model.scale);
  clause("rotate", model.rotate);
  out += std::string(newline) + std::string(indent) + ")";
  return out;
}

const char* edit_mode_name(EditMode mode) {
  switch (mode) {
    case EditMode::Append: return "append";
    case EditMode::Replace: return "replace";
    case EditMode::Delete: return "delete";
  }
  // Reached just by a value outside the enum.
  return "append";
}

// The inverse of edit_mode_name. The match is exact, and an unknown name gives none, leaving the
// refusal to the caller.
std::optional<EditMode> edit_mode_of(std::string_view name) {
  if (name == "append") return EditMode::Append;
  if (name == "replace") return EditMode::Replace;
  if (name == "delete") return EditMode::Delete;
  return std::nullopt;
}

// Delete must come without entries, append and replace with at least one; the refusal names the
// argument passed as field.
Status check_entries_for_mode(EditMode mode, bool has_entries, std::string_view field) {
  if (mode == EditMode::Delete && has_entries) {
    return fail(refuse_argument(
        std::string(field), "delete removes everything selected and takes none; omit `" + std::string(field) + "`"));
  }
  if (mode != EditMode::Delete && !has_entries) {
    return fail(refuse_argument(
        std::string(field), std::string(mode == EditMode::Append ? "append" : "replace") + " needs at least one entry"));
  }
  return {};
}

// Returns the text as it now stands on disk, once it has been read and parsed with a footprint
// root.
Result<std::string> verify_footprint_readback(const fs::path& path, std::string_view operation) {
  // An injected failure is asked for before the real read and reported in the same words, so it
  // takes the path of a true read failure.
  std::optional<std::string> injected = injected_read_back_failure(path);
  if (injected) return fail(write_unconfirmed(path, operation, "the file could not be read back: " + *injected));
  auto text = sexp::read_document(path);
  if (!text) {
    return fail(
        write_unconfirmed(path, operation, "the file could not be read back: " + text.error().message()));
  }
  if (auto root = parse_footprint_root(*text); !root) {
    return fail(write_unconfirmed(path, operation, "the file read back after writing " + root.error().message()));
  }
  return std::move(*text);
}



}  // namespace tolvane::core
