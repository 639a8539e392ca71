/*
 * Builds JSON Schema fragments for drawing shapes, points and model vectors. Each shape is an
 * object schema whose "type" is pinned to a constant, and the list schema joins the shapes under
 * oneOf, so the type tells the branches apart. Points are references to `#/$defs/point`, so the
 * schema that embeds a shape must define that entry at its root.
 */
#include "tolvane_core/tool/drawing_schema.hpp"

namespace tolvane::core::schema {
namespace {

json point_ref() { return json{{"$ref", "#/$defs/point"}}; }

// Zero is written as the integer 0: the published schema keeps whole numbers whole.
json stroke_width() { return json{{"type", "number"}, {"minimum", 0}}; }

json fill(const std::vector<std::string>& values) { return json{{"type", "string"}, {"enum", values}}; }

}  // namespace

// Each member passed in becomes both a property and a required name, so an optional member cannot
// be expressed here. The list is taken by value so that its schemas can be moved out. A "line"
// with start, end and stroke_width_mm requires those three and "type".
json shape_schema(const char* kind, std::vector<std::pair<const char*, json>> members) {
  json properties = json::object();
  properties["type"] = json{{"const", kind}};
  // The explicit array matters: a bare one-element brace list could turn into a plain string.
  json required = json::array({"type"});
  for (auto& [name, schema] : members) {
    properties[name] = std::move(schema);
    required.push_back(name);
  }
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json drawing_items_schema(const std::vector<std::string>& fill_values, const char* description) {
  // Built ahead of the branches so it can be moved into "poly", the one shape with a list of
  // points.
  json points = {{"type", "array"}, {"items", point_ref()}, {"minItems", 3}};
  json branches = json::array({
      shape_schema("line", {{"start", point_ref()}, {"end", point_ref()}, {"stroke_width_mm", stroke_width()}}),
      shape_schema("arc", {{"start", point_ref()},
                           {"mid", point_ref()},
                           {"end", point_ref()},
                           {"stroke_width_mm", stroke_width()}}),
      shape_schema("rect", {{"start", point_ref()},
                            {"end", point_ref()},
                            {"stroke_width_mm", stroke_width()},
                            {"fill", fill(fill_values)}}),
      shape_schema("circle", {{"center", point_ref()},
                              {"radius_mm", json{{"type", "number"}, {"exclusiveMinimum", 0}}},
                              {"stroke_width_mm", stroke_width()},
                              {"fill", fill(fill_values)}}),
      shape_schema("poly", {{"points", std::move(points)},
                            {"stroke_width_mm", stroke_width()},
                            {"fill", fill(fill_values)}}),
  });
  return json{{"type", "array"}, {"description", description}, {"items", json{{"oneOf", std::move(branches)}}}};
}

json drawing_item_schema_part() {
  return json{{"type", "object"},
              {"properties",
               json{{"x", json{{"type", "number"}, {"description", "X in mm, in the drawing's own coordinates"}}},
                    {"y", json{{"type", "number"},
                               {"description", "Y in mm, in the drawing's own coordinates (the graphics say which "
                                               "way it grows)"}}}}},
              {"required", json::array({"x", "y"})}};
}

// The component lambda picks the wording by kind, and the keys stay x, y and z: for an offset, "X
// axis" gives "Offset in mm along the model's X axis".
json model_vector_properties(ModelVector kind) {
  const auto component = [&](const char* axis) {
    std::string text;
    switch (kind) {
      case ModelVector::offset: text = std::string("Offset in mm along the model's ") + axis; break;
      case ModelVector::rotation: text = std::string("Rotation in degrees about the model's ") + axis; break;
      case ModelVector::scale: text = std::string("Scale factor along the model's ") + axis + "; 1 keeps its size"; break;
    }
    return json{{"type", "number"}, {"description", text}};
  };
  return json{{"x", component("X axis")}, {"y", component("Y axis")}, {"z", component("Z axis, up from the board")}};
}

// All three axes are required for each kind, so a scale that changes one axis still has to give 1
// for the others.
json footprint_pad_item_schema(const char* description, ModelVector kind) {
  return json{{"type", "object"},
              {"description", description},
              {"properties", model_vector_properties(kind)},
              {"required", json::array({"x", "y", "z"})}};
}

}  // namespace tolvane::core::schema
