/*
 * Builds JSON Schema fragments as plain json values that nest into one another. The scalar, range,
 * enumeration and array helpers start from typed and add their own keywords, and object gathers
 * finished fragments under "properties". Fragments are taken by value and handed back, so
 * with_default can wrap the result of any other helper.
 */
#include "tolvane_core/tool/schema_builders.hpp"

namespace tolvane::core::schema {
namespace {

json typed(const char* type, const char* description) {
  json p = {{"type", type}};
  // A null description leaves the key out.
  if (description) p["description"] = description;
  return p;
}

}  // namespace

json object(json properties, std::vector<std::string> required) {
  // An explicit array keeps "required" as [] when there are no names; a default json would be
  // null.
  json names = json::array();
  for (auto& name : required) names.push_back(std::move(name));
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

json string(const char* description) { return typed("string", description); }
json boolean(const char* description) { return typed("boolean", description); }
json integer(const char* description) { return typed("integer", description); }
json number(const char* description) { return typed("number", description); }

// A missing bound leaves that side open: a minimum of 1 and no maximum yields only "minimum": 1.
json integer_in(std::optional<long long> minimum, std::optional<long long> maximum, const char* description) {
  json p = typed("integer", description);
  if (minimum) p["minimum"] = *minimum;
  if (maximum) p["maximum"] = *maximum;
  return p;
}

json number_in(std::optional<double> minimum, std::optional<double> maximum, const char* description) {
  json p = typed("number", description);
  if (minimum) p["minimum"] = *minimum;
  if (maximum) p["maximum"] = *maximum;
  return p;
}

json enumeration(std::initializer_list<std::string_view> values, const char* description) {
  json p = typed("string", description);
  json list = json::array();
  for (auto v : values) list.push_back(std::string(v));
  p["enum"] = std::move(list);
  return p;
}

json enumeration(const std::vector<std::string>& values, const char* description) {
  json p = typed("string", description);
  p["enum"] = values;
  return p;
}

json array_of(json items, const char* description) {
  json p = typed("array", description);
  p["items"] = std::move(items);
  return p;
}

json any_value(const char* description) {
  // An explicit object, so that without a description the result is {}, the schema that accepts
  // every value, and not null.
  json p = json::object();
  if (description) p["description"] = description;
  return p;
}

json with_default(json fragment, json value) {
  fragment["default"] = std::move(value);
  return fragment;
}

}  // namespace tolvane::core::schema
