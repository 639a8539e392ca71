// The road by which the footprint tools change a `.kicad_mod` file: the path
// check, the locked read, the root check, and the read-back after the guarded
// write. The shared edit operations (quoting, the guarded write, where a new
// top-level item goes) live in tolvane_core/tools/sexp_edit.hpp.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// The extension, then existence, then "is a file"; the file is not opened.
// A refusal names `footprint_path`, the argument every footprint edit takes
// the file by.
Status validate_footprint_path(const std::filesystem::path& path);
// The whole text, read under the shared document lock.
Result<std::string> read_footprint_file(const std::filesystem::path& path);
// The parsed text when its root is a `footprint` list; otherwise the message
// the caller reports (as an argument problem before writing, as an
// unconfirmed write after).
Result<sexp::SexpTree> parse_footprint_root(std::string_view text);
// Why a root with this head is refused; `module` files get the upgrade hint.
std::string footprint_file_root_check(std::optional<std::string_view> head);

// KiCad's file name for one of its ten long display names, else nothing.
std::optional<std::string_view> canonical_layer_name(std::string_view name);
// Nothing for a board layer file name; otherwise why the name is refused.
std::optional<std::string> layer_name_problem(std::string_view name);

// The offset, scale and rotation of one 3D-model item, and its text as a new
// item: the head on the item's own line, each clause over three lines one
// and two indent units deeper, the closing parenthesis at the item's indent.
struct ModelItemFields {
  std::string path;
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> rotate{0, 0, 0};
};
std::string model_item_text(const ModelItemFields& model, std::string_view newline, std::string_view indent);

enum class EditMode { Append, Replace, Delete };
// "append", "replace", "delete".
const char* edit_mode_name(EditMode mode);
// The mode of one of those names; none for any other text.
std::optional<EditMode> edit_mode_of(std::string_view name);
// Delete takes no entries, append and replace at least one; the refusal
// names `field`, the list the entries came in.
Status check_entries_for_mode(EditMode mode, bool has_entries, std::string_view field);

// The text of the written file, read back and checked to be a footprint;
// otherwise the unconfirmed-write refusal (`write_unconfirmed`). The guarded
// write before it is `commit_guarded_write`.
Result<std::string> verify_footprint_readback(const std::filesystem::path& path, std::string_view operation);



}  // namespace tolvane::core
