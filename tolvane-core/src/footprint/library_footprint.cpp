/*
 * Turns a library footprint into the text and records of a placed one, editing the S-expression
 * text by byte offset instead of rebuilding it from a tree. An id is resolved to a file, read and
 * brought to modern form; the name, Reference, optional Value and root layer are then replaced in
 * that text and a position is inserted. The prepared text yields pads, drawings and fields, while
 * the text stored in the placement comes from a separate call that starts again from the id.
 * Fallible steps return a Result, and the first failure ends the chain.
 */
#include "tolvane_core/footprint/library_footprint.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/library/footprint_resolution.hpp"
#include "tolvane_core/footprint/board_footprint_text.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {

// Both prefixes end in the opening quote, because replace_quoted_value_after takes the last byte
// of a prefix as the start of the value it replaces.
constexpr std::string_view kNamePrefix = "(footprint \"";
constexpr std::string_view kLayerPrefix = "(layer \"";

using text::ascii_lower;

}  // namespace

// The prefix must begin with a parenthesis. Lists with the right name are found first, then the
// whole prefix is compared at each start, and the first match wins. Spacing must therefore match
// exactly: a list with a line break after its name is passed over.
std::optional<std::size_t> find_prefix_outside_strings(std::string_view text, std::string_view prefix) {
  // Every prefix is "(" + a list name + " " + ...: the list-start search skips
  // quoted strings, so a description that happens to hold the same bytes is
  // never taken for the item.
  const std::size_t space = prefix.find(' ');
  // For the prefix (fp_text reference " the name is fp_text. Without a space, everything after the
  // parenthesis is the name.
  const std::string_view name = prefix.substr(1, space == std::string_view::npos ? prefix.npos : space - 1);
  for (std::size_t start : sexp::find_list_starts(text, name)) {
    if (text.substr(start).starts_with(prefix)) return start;
  }
  return std::nullopt;
}

// The search must start just past the opening quote, or that quote itself is returned. A backslash
// skips the byte after it, so for a\"b" searched from 0 the result is 4, not 2. Nothing is
// returned when the text ends first.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

// Only the first match is changed, and the bytes around the value are copied as they are. The new
// value is passed raw, since it is quoted here; a caller that quotes it beforehand would get the
// quotes inside the value.
Result<std::string> replace_quoted_value_after(std::string_view text, std::string_view prefix,
                                               std::string_view new_value) {
  auto at = find_prefix_outside_strings(text, prefix);
  if (!at) return fail("footprint library data is missing " + std::string(prefix));
  // Index of the opening quote: for the 8-byte prefix (layer " found at 20 it is 27. The output
  // leaves out this quote and the closing one, because sexp_quote_string supplies its own pair.
  const std::size_t open = *at + prefix.size() - 1;
  auto close = closing_quote(text, open + 1);
  if (!close) return fail("unterminated quoted value after " + std::string(prefix));
  std::string out;
  out.reserve(text.size() + new_value.size() + 8);
  out.append(text.substr(0, open));
  out += sexp_quote_string(new_value);
  out.append(text.substr(*close + 1));
  return out;
}

// Tries the property form first and falls back to fp_text, whose kind is matched in lower case:
// Reference looks for (property "Reference" " and then for (fp_text reference ". When the property
// exists, an fp_text of the same kind is left alone. Having neither is an error, so a field is
// never added.
Result<std::string> set_footprint_field_text(std::string_view text, std::string_view field_name,
                                             std::string_view new_value) {
  const std::string property = "(property " + sexp_quote_string(field_name) + " \"";
  if (find_prefix_outside_strings(text, property)) return replace_quoted_value_after(text, property, new_value);
  const std::string lower = ascii_lower(field_name);
  const std::string item = "(fp_text " + lower + " \"";
  if (find_prefix_outside_strings(text, item)) return replace_quoted_value_after(text, item, new_value);
  return fail("footprint library data has no " + std::string(field_name) + " property or fp_text " + lower);
}

Result<fs::path> resolve_library_footprint_file(std::string_view lib_id, const fs::path& board_path) {
  const std::size_t colon = lib_id.find(':');
  if (colon == std::string_view::npos)
    return fail("footprint must use Library:Footprint syntax, got '" + std::string(lib_id) + "'");
  // Only the first colon splits the id. An empty library has the colon at 0, and an empty
  // footprint name has it as the last character, so :R_0805 and Resistor_SMD: both stop here.
  if (colon == 0 || colon + 1 == lib_id.size())
    return fail("footprint must use a non-empty Library:Footprint identifier");
  std::optional<fs::path> project;
  // A bare file name has no parent path; the lookup then runs without a project folder.
  if (board_path.has_parent_path()) project = board_path.parent_path();
  return resolve_footprint_file(lib_id, project);
}

Result<std::string> load_library_footprint_text(std::string_view lib_id, const fs::path& board_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto path, resolve_library_footprint_file(lib_id, board_path));
  auto text = sexp::read_file_string(path);
  if (!text) return fail(footprint_read_error(path, text.error()));
  // A KiCad 4 or 5 file is placed as KiCad reads it, in the form a board of
  // today holds, never as `(module …)` with inch model offsets.
  auto modern = sexp::modern_footprint_text(*text);
  // The conversion error travels as the cause, so the message names the file and the reason stays
  // attached.
  if (!modern) return fail(Error(sexp::display_path(path) + " cannot be placed").caused_by(modern.error()));
  return modern;
}

// Each edit works on the text returned by the one before, so no offset is carried across a
// replacement. Without a value the library's own Value stays. The text must already be in modern
// form, because the first edit looks for a list named footprint and fails on a module.
Result<std::string> prepare_footprint_for_board(std::string_view library_text, std::string_view lib_id,
                                                std::string_view reference, const std::optional<std::string>& value,
                                                double x, double y, double rotation, std::string_view layer) {
  if (layer != "F.Cu") {
    return fail(
        "footprints can only be placed on F.Cu (back-side placement is not yet supported because a correct flip "
        "must mirror the geometry), got '" +
        std::string(layer) + "'");
  }
  auto text = replace_quoted_value_after(library_text, kNamePrefix, lib_id);
  if (!text) return text;
  text = set_footprint_field_text(*text, "Reference", reference);
  if (!text) return text;
  if (value) {
    text = set_footprint_field_text(*text, "Value", *value);
    if (!text) return text;
  }
  // KiCad writes the root layer before any item, so the first layer list of
  // a footprint file is the footprint's own.
  text = replace_quoted_value_after(*text, kLayerPrefix, layer);
  if (!text) return text;
  // The replacement returns text but no position, so the layer list is searched for again to find
  // where it ends.
  auto root_layer = find_prefix_outside_strings(*text, kLayerPrefix);
  if (!root_layer) return fail("footprint library data has no root layer");
  auto layer_list = sexp::list_span_at(*text, *root_layer);
  if (!layer_list) return fail("footprint root layer is unterminated");
  // The position goes directly behind the root layer list, on its own tab-indented line, in the
  // order x, y, rotation. The coordinates are written at board resolution, while the rotation uses
  // the formatter for doubles.
  text->insert(layer_list->end, "\n\t(at " + sexp::resolution_decimal(x, sexp::kBoardResolution) + " " +
                                    sexp::resolution_decimal(y, sexp::kBoardResolution) + " " +
                                    sexp::kicad_double_decimal(rotation) + ")");
  // The edits above match bytes and do not check structure, so the whole result is parsed once
  // before it is returned. The parsed form is only a check and is dropped.
  if (auto parsed = sexp::parse_board_item_text(*text); !parsed)
    return fail(Error("prepared footprint is not valid S-expression").caused_by(parsed.error()));
  return text;
}

// Works with two texts: the prepared one supplies pads, drawings and field positions, and the
// board text supplies the metadata and is what the placement carries.
Result<FootprintPlacement> build_footprint_placement(std::string_view library_text, std::string_view lib_id,
                                                     std::string_view reference,
                                                     const std::optional<std::string>& value, double x, double y,
                                                     double rotation, std::string_view layer,
                                                     const std::optional<fs::path>& project_folder) {
  TOLVANE_ASSIGN_OR_RETURN(auto prepared, prepare_footprint_for_board(library_text, lib_id, reference, value, x, y, rotation, layer));
  TOLVANE_ASSIGN_OR_RETURN(auto pads, parse_footprint_pads(prepared));
  TOLVANE_ASSIGN_OR_RETURN(auto drawings, parse_footprint_drawings(prepared));
  const FootprintFields fields = parse_footprint_fields(prepared);
  // The board text keeps the library's own root layer: only F.Cu gets this
  // far, and that is the layer every library footprint is drawn on.
  TOLVANE_ASSIGN_OR_RETURN(auto board_text, board_footprint_text_from_library(lib_id, x, y, rotation, reference, project_folder));
  std::string record_value;
  if (value) {
    record_value = *value;
  } else {
    // Without a value the record takes the part after the first colon, so Resistor_SMD:R_0805
    // gives R_0805. An id without a colon is used whole.
    const std::size_t colon = lib_id.find(':');
    record_value = std::string(colon == std::string_view::npos ? lib_id : lib_id.substr(colon + 1));
  }
  return assemble_footprint_placement(std::move(record_value), std::move(pads), std::move(drawings), fields,
                                      std::move(board_text));
}

Result<FootprintPlacement> assemble_footprint_placement(std::string value, std::vector<PlacementPad> pads,
                                                        std::vector<FootprintDrawing> drawings,
                                                        const FootprintFields& fields, std::string board_text) {
  // The metadata is parsed before the return, since the board text is moved into the placement
  // there.
  TOLVANE_ASSIGN_OR_RETURN(auto metadata, parse_footprint_sexpr_metadata(board_text));
  return FootprintPlacement{fields.reference_at, fields.value_at, std::move(value), std::move(pads),
                            std::move(drawings), std::move(metadata), std::move(board_text)};
}

Status refuse_back_side_layer(std::string_view layer) {
  if (!layer.starts_with("B.")) return {};
  const std::string name(layer);
  return std::unexpected(refuse(
      ToolError::invalid_argument("layer", "back-side placement on '" + name + "' is not yet supported"),
      "Cannot place on '" + name +
          "': back-side placement is not yet supported, because a correct flip must mirror the footprint geometry "
          "rather than just rename its layers. Place the footprint on F.Cu and flip it to the back in KiCAD (select "
          "it and press F)."));
}

}  // namespace tolvane::core::footprint
