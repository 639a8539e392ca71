// What a library footprint's text says about itself beyond its geometry: the
// `attr` flags, the description and keywords, and its 3D models; and how that
// goes into the FootprintInstance that the placing tools send to KiCad.
//
// Everything here is a pure function of the text. A footprint with a word in
// `attr` or a model clause this reader does not know is refused rather than
// placed without it: a silently dropped "exclude_from_bom" or model offset
// would only show up in the fabrication outputs.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::footprint {

// One (model PATH CLAUSE ...) item as written, before it becomes a message.
struct FootprintModelSpec {
  std::string path;  // as written: variables are not expanded
  std::array<double, 3> offset{0, 0, 0};    // mm
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> rotation{0, 0, 0};  // degrees
  double opacity = 1.0;
  bool hidden = false;
};

struct FootprintSexprMetadata {
  // Flags and mounting style from `attr`; description and keywords empty.
  kiapi::board::types::FootprintAttributes instance_attributes;
  // Description from `descr`, keywords from `tags`; no flags.
  kiapi::board::types::FootprintAttributes definition_attributes;
  std::vector<kiapi::board::types::Footprint3DModel> models;  // in text order
};

// The root's direct children only; the root's own head is not examined.
Result<FootprintSexprMetadata> parse_footprint_sexpr_metadata(std::string_view text);
Result<kiapi::board::types::FootprintAttributes> footprint_attributes_from_sexpr(sexp::SexpNode root);
kiapi::board::types::FootprintAttributes footprint_description_from_sexpr(sexp::SexpNode root);
Result<FootprintModelSpec> footprint_model_from_sexpr(sexp::SexpNode model);
// The three triples always present, values unchanged (no nanometres).
kiapi::board::types::Footprint3DModel footprint_3d_model_message(const FootprintModelSpec& spec);

// Replaces both attribute messages and appends the models after the
// definition's items; "built footprint has no definition" without one.
Status apply_footprint_sexpr_metadata(const FootprintSexprMetadata& metadata,
                                      kiapi::board::types::FootprintInstance& instance);
// The same on a packed instance, as `footprint_instance_from_library` built it.
Result<ipc::AnyItem> footprint_instance_from_sexpr(const FootprintSexprMetadata& metadata, ipc::AnyItem packed);

// ---- small readers of footprint items ----

struct ItemPosition {
  double x = 0;  // mm
  double y = 0;
  double rotation = 0;  // degrees
};

// The item's first direct (at X Y [R]); `kind` (fp_text, property, ...)
// only names the item in the messages.
Result<ItemPosition> footprint_item_position(sexp::SexpNode item, std::string_view kind);
// The first number of (effects (font (size A B))), else 1.
double footprint_text_size(sexp::SexpNode item);
// "failed to read <path>: <the system's text>".
Error footprint_read_error(const std::filesystem::path& path, const Error& error);

}  // namespace tolvane::core::footprint
