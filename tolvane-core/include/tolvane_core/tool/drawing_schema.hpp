// Schema fragments of the footprint-authoring tools: drawn shapes (lines,
// arcs, rectangles, circles, polygons) as tool arguments, their point, and
// the three-number vector of a 3D-model entry. The values state no
// "additionalProperties": the descriptor's normalisation closes them, so a
// shape with a key of another kind matches no branch of its `oneOf`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::schema {

// {"type":"array","description":..,"items":{"oneOf":[line, arc, rect,
// circle, poly]}}; points refer to "#/$defs/point", which the tool schema
// that embeds the list defines with `drawing_item_schema_part`. `fill` is one
// of `fill_values`, in their order.
json drawing_items_schema(const std::vector<std::string>& fill_values, const char* description);

// One `oneOf` branch: `type` a `const` of the kind, then the members in the
// order given, every one of them required after "type".
json shape_schema(const char* kind, std::vector<std::pair<const char*, json>> members);

// The point: {"type":"object","properties":{"x","y" numbers},"required":["x","y"]}.
json drawing_item_schema_part();

// What the three numbers of a 3D model's vector are: an offset in mm, an
// angle in degrees about each axis, a factor along each axis.
enum class ModelVector { offset, rotation, scale };

// The described "x", "y", "z" properties of such a vector.
json model_vector_properties(ModelVector kind);

// A complete three-number vector {"x","y","z"}, all required, for the
// offset, scale and rotation of a 3D-model entry.
json footprint_pad_item_schema(const char* description, ModelVector kind);

}  // namespace tolvane::core::schema
