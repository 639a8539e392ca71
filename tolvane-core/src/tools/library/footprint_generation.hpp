// A new footprint file written from a client's pad layout: the pads as given,
// and, generated from their envelope, the courtyard, silkscreen and
// fabrication outlines, the pin-1 dot, the reference and value texts and an
// optional 3D model. The pieces a test pins down on their own are here; the
// tool itself is `create_footprint` in library_tools.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::library {

// What the outline step keeps of one pad (millimetres, degrees).
struct GeneratedPad {
  std::string number;
  std::string type;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double rotation = 0;
};

// Nothing when every pad can be written; else the argument refusal of the
// first problem, in pad order.
std::optional<CallToolResult> validate_footprint_pads(const json& pads);

// The pad's layers in file order (defaults by type when absent), or the
// refusal for "pads[<index>].layers".
std::expected<std::vector<std::string>, CallToolResult> read_pad_layers(const json& pad, std::size_t index);

// Where a layer sorts in a pad's `layers` item: the wildcards first, then
// KiCad's own layer order.
int pad_layer_rank(std::string_view layer);

// The courtyard, silkscreen, fabrication outline, pin-1 dot and the two texts,
// each on its own line; `pads` must not be empty.
// `properties`: the reference and value as (property "Reference" ...), the
// form of KiCad 8 and later; else as (fp_text reference ...).
std::string footprint_outline_text(const json& args, std::string_view name, const std::vector<GeneratedPad>& pads,
                                   bool properties);

// The model item on lines of its own, or the empty text when `model` names no
// path.
std::string footprint_model_text(const json& args);

// The whole file text and the pad warnings, for arguments that passed the
// checks (`name` a text, `pads` a list that `validate_footprint_pads` accepts).
struct FootprintText {
  std::string text;
  std::vector<std::string> warnings;
};
FootprintText generate_footprint_text(const json& args, const sexp::KicadFileFormat& format);

// The tool's body: checks, text, the write that never replaces, read-back.
Result<CallToolResult> create_footprint_body(const json& args, const sexp::KicadFileFormat& format);

}  // namespace tolvane::core::library
