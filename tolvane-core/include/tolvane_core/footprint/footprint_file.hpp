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
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

template <typename T>
using FootprintStep = std::expected<T, CallToolResult>;

// The extension, then existence, then "is a file"; the file is not opened.
FootprintStep<void> validate_footprint_path(const std::filesystem::path& path);
// The `footprint_path` argument of a footprint edit: a string, then a path
// that passes `validate_footprint_path`; the text as the caller gave it.
FootprintStep<std::string> footprint_path_argument(const json& args);
// The whole text, read under the shared document lock.
FootprintStep<std::string> read_footprint_file(const std::filesystem::path& path);
// The parsed text when its root is a `footprint` list; otherwise the message
// the caller reports (as an argument problem before writing, as an
// unconfirmed write after).
std::expected<sexp::SexpTree, std::string> parse_footprint_root(std::string_view text);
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
FootprintStep<EditMode> edit_mode_argument(const json& args);
FootprintStep<void> check_entries_for_mode(EditMode mode, bool has_entries, std::string_view field);

// The text of the written file, read back and checked to be a footprint.
FootprintStep<std::string> verify_footprint_readback(const std::filesystem::path& path, std::string_view operation);

// file_not_found {path}: "Footprint file not found: '<path>'".
CallToolResult footprint_not_found_result(const std::filesystem::path& path);

// The first text item of a nested result's content, or "unknown error".
std::string first_error_message(const std::vector<Content>& content);
// `net_name`, or its alias `net`; both given must agree.
FootprintStep<std::string> net_name_argument(const json& args);


}  // namespace tolvane::core
