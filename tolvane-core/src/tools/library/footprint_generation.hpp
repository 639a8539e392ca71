// A new footprint file written from a client's pad layout: the pads as given,
// and, generated from their envelope, the courtyard, silkscreen and
// fabrication outlines, the pin-1 dot, the reference and value texts and an
// optional 3D model: the tool `create_footprint`, its request and the pieces
// a test pins down on their own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::library {

// One pad as the caller gave it, checked against what KiCad takes
// (millimetres, degrees): its layers in file order, defaulted by type; its
// corner ratio as given (a roundrect pad without one takes 0.25).
struct FootprintPad {
  std::string number;
  std::string type;
  std::string shape;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> drill;
  std::vector<std::string> layers;
  double rotation = 0;
  std::optional<double> roundrect_rratio;
  std::string fabrication_property = "none";
};

// What sizes the generated outlines: the courtyard's clearance (else one by
// `package_type` or the pads), and the body drawn instead of the pads'
// envelope when both sides are given.
struct FootprintOutline {
  std::optional<double> courtyard_clearance;
  std::string package_type;
  std::optional<double> body_width;
  std::optional<double> body_height;
};

// The 3D model; an empty path is none.
struct FootprintModelSpec {
  std::string path;
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> rotate{0, 0, 0};
};

// The arguments checked in their fixed order: `output` (its absence is the
// MissingArgument failure), `name`, the pads one by one, then the body, the
// courtyard's clearance and the model's numbers; every other refusal is an
// invalid argument.
struct CreateFootprintRequest {
  std::string output;
  std::string name;
  std::string description;
  std::vector<FootprintPad> pads;
  FootprintOutline outline;
  FootprintModelSpec model;
};
Result<CreateFootprintRequest> read_create_footprint(const json& args);

// Where a layer sorts in a pad's `layers` item: the wildcards first, then
// KiCad's own layer order.
int pad_layer_rank(std::string_view layer);

// The tool's body: the text, its range check, the write that never replaces,
// read-back.
ToolAnswer create_footprint_body(const CreateFootprintRequest& request, const sexp::KicadFileFormat& format);
// The same in the format of the KiCad on the machine.
ToolAnswer create_footprint(const CreateFootprintRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::library
