// The library toolset's in-place edits of a footprint file's pads and of its
// description, keywords and attributes: the arguments read, the edit of
// footprint/footprint_pads.hpp or footprint/footprint_metadata.hpp run, and
// the answer built from what the file holds afterwards.
#include "tools/library/library_tools.hpp"

#include <algorithm>
#include <array>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/footprint_metadata.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::library {
namespace {

// ---- edit_footprint_pad ----

Result<PadEditArgs> parse_pad_edit_args(const json& args) {
  // Reads the edits one by one and returns at the first problem. A key that is present with null
  // is refused as the wrong type; leaving a field unchanged means leaving its key out.
  PadEditArgs out;
  auto refuse = [](std::string field, std::string problem) {
    return std::unexpected(refuse_argument(std::move(field), std::move(problem)));
  };
  if (auto it = args.find("match_all"); it != args.end()) {
    if (!it->is_boolean()) return refuse("match_all", "must be true or false");
    out.match_all = it->get<bool>();
  }
  if (auto it = args.find("new_number"); it != args.end()) {
    if (!it->is_string()) return refuse("new_number", "must be a string");
    std::string number = it->get<std::string>();
    if (number.empty() || has_control_character(number))
      return refuse("new_number", "must not be empty or contain control characters");
    out.new_number = std::move(number);
  }
  if (auto it = args.find("shape"); it != args.end()) {
    static const std::array<std::string_view, 4> shapes = {"circle", "rect", "oval", "roundrect"};
    if (!it->is_string() || std::ranges::find(shapes, it->get<std::string>()) == shapes.end()) {
      return refuse("shape", "must be circle, rect, oval or roundrect");
    }
    out.shape = it->get<std::string>();
  }
  if (auto it = args.find("zone_connect"); it != args.end()) {
    // A value that is not a string becomes an empty result, so it shares the refusal for an
    // unknown mode name.
    auto mode = it->is_string() ? footprint::zone_connect_from_name(it->get<std::string>()) : std::nullopt;
    if (!mode) return refuse("zone_connect", "must be inherited, solid, thermal or none");
    out.zone_connect = *mode;
  }
  if (auto it = args.find("fabrication_property"); it != args.end()) {
    // The name is looked up in the shared table, but the refusal below spells the names out, so a
    // new table row needs the message changed as well.
    bool known = it->is_string() && std::ranges::any_of(footprint::kFabricationProperties, [&](const auto& row) {
                   return row.name == it->get_ref<const std::string&>();
                 });
    if (!known) {
      return refuse("fabrication_property",
                    "must be none, bga, fiducial_glob, fiducial_loc, testpoint, heatsink, castellated, mechanical or "
                    "pressfit");
    }
    // A second check after the name is known to be in the table, so a listed property can still be
    // refused here with its own error.
    TOLVANE_TRY(footprint::fabrication_property_kept(it->get_ref<const std::string&>()));
    out.fabrication_property = it->get<std::string>();
  }
  // Reads a size in millimetres into nanometres and leaves the slot empty when the key is absent.
  // The sign test is made on the converted value, so 0.0000001 mm, a tenth of a nanometre, is
  // refused when it converts to 0.
  auto positive = [&](const char* key, std::optional<std::int64_t>& slot) -> Status {
    auto it = args.find(key);
    if (it == args.end()) return {};
    if (!it->is_number() || mm_to_nm(it->get<double>()) <= 0) return refuse(key, "must be a number greater than 0");
    if (auto problem = sexp::value_problem(sexp::ValueKind::width, it->get<double>()))
      return refuse(key, std::move(*problem));
    slot = mm_to_nm(it->get<double>());
    return {};
  };
  // Like `positive`, but for positions: zero and negative values are allowed, and the coordinate
  // range applies instead of the width range.
  auto any_number = [&](const char* key, std::optional<std::int64_t>& slot) -> Status {
    auto it = args.find(key);
    if (it == args.end()) return {};
    if (!it->is_number()) return refuse(key, "must be a number of millimetres");
    if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, it->get<double>()))
      return refuse(key, std::move(*problem));
    slot = mm_to_nm(it->get<double>());
    return {};
  };
  TOLVANE_TRY(positive("width", out.width));
  TOLVANE_TRY(positive("height", out.height));
  TOLVANE_TRY(any_number("x", out.x));
  TOLVANE_TRY(any_number("y", out.y));
  TOLVANE_TRY(positive("drill", out.drill));
  // match_all is not in this test because it only widens the selection; given alone it changes
  // nothing and is refused.
  if (!out.new_number && !out.shape && !out.zone_connect && !out.fabrication_property && !out.width && !out.height &&
      !out.x && !out.y && !out.drill) {
    return refuse("edits",
                  "give at least one of new_number, width, height, x, y, drill, shape, zone_connect and "
                  "fabrication_property");
  }
  return out;
}

// Undoes the conversion made when the arguments were read: 1524000 nm gives 1.524.
double nm_to_mm(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

// Describes one pad in millimetres. `drill` takes three forms: null without a hole, a number for a
// round one and an object with width and height for a slot. The corner ratio is null unless the
// shape is roundrect, even if the pad holds one.
json pad_geometry_json(const PadGeometry& pad) {
  json drill = nullptr;
  if (pad.drill.kind == PadDrill::Kind::Round) drill = nm_to_mm(pad.drill.width);
  if (pad.drill.kind == PadDrill::Kind::Slotted) {
    drill = json{{"width", nm_to_mm(pad.drill.width)}, {"height", nm_to_mm(pad.drill.height)}};
  }
  // Can be empty, in which case the answer shows null for zone_connect.
  auto zone = footprint::zone_connect_name(pad.zone_connect);
  return json{
      {"number", pad.number},
      {"type", pad.type},
      {"shape", pad.shape},
      {"x", nm_to_mm(pad.x)},
      {"y", nm_to_mm(pad.y)},
      {"width", nm_to_mm(pad.width)},
      {"height", nm_to_mm(pad.height)},
      {"rotation", pad.rotation.value_or(0.0)},
      {"drill", drill},
      {"roundrect_rratio",
       pad.shape == "roundrect" && pad.roundrect_rratio ? json(*pad.roundrect_rratio) : json(nullptr)},
      {"zone_connect", zone ? json(std::string(*zone)) : json(nullptr)},
      {"fabrication_property", pad.fabrication_property},
  };
}

// The answer: the pads as the file now holds them, and the fabrication
// property's warnings, each once.
CallToolResult pad_edit_result(const PadEditOutcome& outcome) {
  const PadEditContext& context = outcome.context;
  const PadEditArgs& a = context.args;
  const bool written = outcome.written;
  const std::vector<PadGeometry>& selected = outcome.pads;
  json pads_json = json::array();
  for (const PadGeometry& pad : selected) pads_json.push_back(pad_geometry_json(pad));
  // Null when no pad is in the outcome, so the top-level fields below test it before reading.
  // Those fields report the first pad's value and stay null for anything the caller did not ask to
  // change.
  const PadGeometry* first = selected.empty() ? nullptr : &selected.front();
  json result{
      {"success", true},
      {"written", written},
      {"footprint_path", context.footprint_path},
      {"pad", context.pad_number},
      {"matched_count", context.matched_count},
      {"updated_count", context.updated_count},
      {"shape", a.shape && first ? json(first->shape) : json(nullptr)},
      {"zone_connect", nullptr},
      {"fabrication_property", a.fabrication_property && first ? json(first->fabrication_property) : json(nullptr)},
      {"pads", std::move(pads_json)},
  };
  if (a.zone_connect && first) {
    if (auto name = footprint::zone_connect_name(first->zone_connect)) result["zone_connect"] = std::string(*name);
  }
  if (a.fabrication_property) {
    std::vector<std::string> warnings;
    for (const PadGeometry& pad : selected) {
      // A slot or a round drill of width 0 does not count as a round hole for the warnings.
      bool round = pad.drill.kind == PadDrill::Kind::Round && pad.drill.width > 0;
      auto warning = footprint::pad_property_warnings(pad.fabrication_property, pad.type, round);
      if (!warning) continue;
      std::string line = "pad " + quoted_pad_number(pad.number) + ": " + std::string(*warning);
      // Several pads can share a number, and they then give identical lines, so a line already
      // collected is not added again.
      if (std::ranges::find(warnings, line) == warnings.end()) warnings.push_back(std::move(line));
    }
    if (!warnings.empty()) result["warnings"] = warnings;
  }
  return json_text_result(result);
}

// ---- set_footprint_metadata ----

std::string literal(std::string_view text) {
  // Quotes text for a message as a JSON string, with non-ASCII characters left readable. The
  // replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The 0x2000 range ends at 0x200A, so the zero-width space U+200B is not counted as white space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text holds any Unicode white space; an undecodable byte
// is not white space.
bool holds_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // Takes the sequence length from the lead byte: 110xxxxx is 2 bytes, 1110xxxx is 3 and
    // 11110xxx is 4.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the text is taken as a single byte, which keeps the loop
    // below from reading past the end.
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each following byte adds six bits. E2 80 83 starts as 2, becomes 0x80 and then 0x2003, an em
    // space, so a keyword holding it is refused.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

std::string attribute_list() { return text::joined(kFootprintAttributes, ", "); }

Result<FootprintMetadataRequest> parse_footprint_metadata_args(const json& args) {
  FootprintMetadataRequest request;
  // Null counts as not given, while an empty string is a real value and satisfies the test for at
  // least one field.
  if (auto it = args.find("description"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(refuse_argument("description", "must be a string"));
    request.description = it->get<std::string>();
  }
  TOLVANE_ASSIGN_OR_RETURN(request.tags, text_list_arg(args, "tags"));
  TOLVANE_ASSIGN_OR_RETURN(request.attributes, text_list_arg(args, "attributes"));
  if (!request.description && !request.tags && !request.attributes) {
    return std::unexpected(
        refuse_argument("metadata", "supply at least one of `description`, `tags` and `attributes`"));
  }
  if (request.description && request.description->find('\r') != std::string::npos) {
    return std::unexpected(
        refuse_argument("description", "must not contain a carriage return; break lines with a newline only"));
  }
  if (request.tags) {
    const auto& list = *request.tags;
    // Reports the first bad keyword in list order; for an empty one the message gives its index
    // counted from 0.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& tag = list[i];
      if (tag.empty()) return std::unexpected(refuse_argument("tags", "keyword " + std::to_string(i) + " is empty"));
      if (holds_unicode_space(tag)) {
        return std::unexpected(refuse_argument(
            "tags", "keyword " + literal(tag) +
                        " contains whitespace, which KiCad would read as several keywords; give each word as its own "
                        "element"));
      }
      // Searches only the elements before i, so a repeat is found at its second appearance: in a,
      // b, a the check fails at index 2. Finding nothing returns the end of that range, not
      // list.end().
      if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), tag) != list.begin() + static_cast<std::ptrdiff_t>(i)) {
        return std::unexpected(refuse_argument("tags", "keyword " + literal(tag) + " is given more than once"));
      }
    }
  }
  if (request.attributes) {
    const auto& list = *request.attributes;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& word = list[i];
      // Membership is tested before repetition, so an unknown word given twice is reported as
      // unknown.
      if (!is_footprint_attribute(word)) {
        return std::unexpected(refuse_argument(
            "attributes", literal(word) + " is not a footprint attribute; use any of " + attribute_list()));
      }
      if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), word) != list.begin() + static_cast<std::ptrdiff_t>(i)) {
        return std::unexpected(refuse_argument("attributes", literal(word) + " is given more than once"));
      }
    }
    // Runs after the loop because it concerns the list as a whole; giving neither mounting type is
    // accepted.
    if (std::ranges::find(list, "smd") != list.end() && std::ranges::find(list, "through_hole") != list.end()) {
      return std::unexpected(
          refuse_argument("attributes", "`smd` and `through_hole` are both mounting types; give at most one"));
    }
  }
  return request;
}

// Apart from the path, the answer is filled from the edit's result and not from the request, so
// fields the caller left alone are reported too. A missing description is shown as null.
CallToolResult footprint_metadata_result(std::string_view path, const FootprintMetadataEdit& edit) {
  return json_text_result(json{
      {"success", true},
      {"footprint_path", std::string(path)},
      {"written", edit.written},
      {"changed_fields", edit.changed_fields},
      {"description", edit.description ? json(*edit.description) : json(nullptr)},
      {"tags", edit.tags},
      {"attributes", edit.attributes},
  });
}

}  // namespace

// Validates the path but returns the text as the caller sent it, so answers repeat the caller's
// own spelling.
Result<std::string> footprint_path_arg(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(std::string text, text_arg(args, "footprint_path", Missing::AsInvalidArgument));
  TOLVANE_TRY(validate_footprint_path(platform::utf8_path(text)));
  return text;
}

// A missing mode, one that is not a string and an unknown word all end in the same refusal, so
// there is no default mode.
Result<EditMode> edit_mode_arg(const json& args) {
  auto it = args.find("mode");
  if (it != args.end() && it->is_string()) {
    if (auto mode = edit_mode_of(it->get_ref<const std::string&>())) return *mode;
  }
  return std::unexpected(refuse_argument("mode", "must be append, replace or delete"));
}

// The path and pad number are read before the edits, so a missing one of these is reported ahead
// of any bad edit value.
Result<PadEditRequest> read_pad_edit(const json& args) {
  PadEditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.footprint_path, text_arg(args, "footprint_path", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pad_number, text_arg(args, "pad_number", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.edits, parse_pad_edit_args(args));
  return request;
}

// The request is copied into a context that is moved into the edit and comes back inside the
// outcome, which is where pad_edit_result reads the path, the arguments and the counts.
ToolAnswer edit_footprint_pad(const PadEditRequest& request, const ServerContext&) {
  PadEditContext context;
  context.args = request.edits;
  context.footprint_path = request.footprint_path;
  context.pad_number = request.pad_number;
  TOLVANE_ASSIGN_OR_RETURN(const PadEditOutcome outcome, edit_library_footprint_pads(std::move(context)));
  return pad_edit_result(outcome);
}

Result<FootprintMetadataEditRequest> read_footprint_metadata(const json& args) {
  FootprintMetadataEditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.footprint_path, footprint_path_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.changes, parse_footprint_metadata_args(args));
  return request;
}

// Takes the path from the request for the answer, since the edit's result is used only for the
// metadata and the written flag.
ToolAnswer set_footprint_metadata(const FootprintMetadataEditRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(const auto edit,
                           edit_footprint_metadata(platform::utf8_path(request.footprint_path), request.changes));
  return footprint_metadata_result(request.footprint_path, edit);
}

}  // namespace tolvane::core::library
