// Shared tool helpers: descriptors, schema normalisation and compilation, the
// tools/list entry, and the shaping of argument failures.
#include <cstdio>
#include <cstdlib>

#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {

// Builds a definition whose validator is compiled from the same schema the definition carries: the
// schema is first closed to unknown properties, then annotated, and compiled last. A change to
// input_schema after that does not reach the validator. The handler sits behind a shared pointer,
// so copies of the definition share one callable.
ToolDefinition make_tool(std::string name, std::string description, json input_schema, ToolHandler handler,
                         BoardStateClass board_state_class) {
  normalize_tool_schema(input_schema);
  describe_common_arguments(input_schema);
  // This has to come before the return below, which moves name and input_schema away.
  auto validator = compile_input_schema(name, input_schema);
  return ToolDefinition{std::move(name), std::move(description), std::move(input_schema), std::move(validator),
                        std::make_shared<const ToolHandler>(std::move(handler)), board_state_class};
}

// Works in place and recurses through the keywords that hold subschemas. {"type":"string"} stays
// as it is, while {"type":["object","null"]} gains "additionalProperties": false.
void normalize_tool_schema(json& node) {
  if (!node.is_object()) return;
  bool object_schema = node.contains("properties") || node.contains("patternProperties");
  if (auto t = node.find("type"); t != node.end()) {
    if (t->is_string() && *t == "object") object_schema = true;
    if (t->is_array()) {
      for (const auto& e : *t)
        if (e.is_string() && e == "object") object_schema = true;
    }
  }
  // A value already present is kept, be it true or a schema, so a tool that takes free-form
  // objects must set it before make_tool runs.
  if (object_schema && !node.contains("additionalProperties")) node["additionalProperties"] = false;

  for (const char* key : {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"}) {
    if (auto it = node.find(key); it != node.end() && it->is_object()) {
      // The keys here are property, pattern or definition names; the schemas are the values.
      for (auto& [k, v] : it->items()) normalize_tool_schema(v);
    }
  }
  for (const char* key : {"allOf", "anyOf", "oneOf", "prefixItems"}) {
    if (auto it = node.find(key); it != node.end() && it->is_array()) {
      for (auto& v : *it) normalize_tool_schema(v);
    }
  }
  // These may also hold a boolean, such as the false set above; the object check at the top
  // returns at once for it.
  for (const char* key : {"items", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else",
                          "unevaluatedProperties", "unevaluatedItems"}) {
    if (auto it = node.find(key); it != node.end()) normalize_tool_schema(*it);
  }
}

// A schema that does not compile ends the process after the tool's name and the reason are
// printed, so the caller has no failure to handle.
std::shared_ptr<const SchemaValidator> compile_input_schema(const std::string& name, const json& schema) {
  auto compiled = SchemaValidator::compile(schema);
  if (!compiled) {
    std::fprintf(stderr, "invalid input schema for tool '%s': %s\n", name.c_str(),
                 compiled.error().describe().c_str());
    std::abort();
  }
  return *compiled;
}

json McpTool::to_json() const {
  return json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

McpTool tool_to_mcp(const ToolDefinition& tool) { return McpTool{tool.name, tool.description, tool.input_schema}; }

// Follows the order of the schema's "required" list and returns the first name that is absent or
// null. With required ["key_path","value"] and arguments {"key_path":"a"} the answer is "value";
// arguments that are not an object miss the first name listed.
std::optional<std::string> first_missing_required(const json& schema, const json& arguments) {
  if (!schema.is_object()) return std::nullopt;
  auto req = schema.find("required");
  if (req == schema.end() || !req->is_array()) return std::nullopt;
  for (const auto& entry : *req) {
    if (!entry.is_string()) continue;
    const auto& name = entry.get_ref<const std::string&>();
    if (!arguments.is_object()) return name;
    auto it = arguments.find(name);
    if (it == arguments.end() || it->is_null()) return name;
  }
  return std::nullopt;
}

namespace {

// The kinds that point at a concrete mistake: an extra property, a missing one or a wrong type.
// Within an alternative, choose_error takes the first of these ahead of other errors.
bool preferred(const ValidationError& e) {
  return e.kind == ValidationErrorKind::AdditionalProperties || e.kind == ValidationErrorKind::Required ||
         e.kind == ValidationErrorKind::Type;
}

// Descends failed anyOf/oneOf errors into their most telling alternative.
const ValidationError& choose_error(const ValidationError& start) {
  // Points into the tree owned by start, so the returned reference lives no longer than that error
  // does.
  const ValidationError* current = &start;
  while ((current->kind == ValidationErrorKind::AnyOf || current->kind == ValidationErrorKind::OneOfNotValid) &&
         !current->alternatives.empty()) {
    // The alternative with the fewest errors counts as the closest match; on a tie the earlier one
    // stays.
    const std::vector<ValidationError>* best = &current->alternatives.front();
    for (const auto& alt : current->alternatives)
      if (alt.size() < best->size()) best = &alt;
    if (best->empty()) break;
    const ValidationError* next = &best->front();
    for (const auto& e : *best) {
      if (preferred(e)) {
        next = &e;
        break;
      }
    }
    current = next;
  }
  return *current;
}

// Adds one pointer segment in the dotted form shown to the client: "layers", "0", "name" become
// "layers[0].name". A segment made of digits is written as an index.
void append_segment(std::string& path, std::string_view segment) {
  bool digits = std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    path += "[";
    path += segment;
    path += "]";
    return;
  }
  if (!path.empty()) path += ".";
  path += segment;
}

// For property names rather than pointer segments: a name made of digits keeps its dot form
// instead of turning into an index.
void append_name(std::string& path, std::string_view name) {
  if (name.empty()) return;
  if (!path.empty()) path += ".";
  path += name;
}

// Undoes JSON Pointer escaping in two passes, "~1" before "~0". The order matters: "~01" must
// become "~1", whereas the reverse order would produce "~1" first and then "/".
std::string unescape_pointer_piece(std::string piece) {
  std::string out;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += piece[i];
    }
  }
  std::string final;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      final += '~';
      ++i;
    } else {
      final += out[i];
    }
  }
  return final;
}

}  // namespace

// Returns the field and the reason. The pointer "/rules/2/text" gives the field "rules[2].text";
// an error at the root with no property to name gives "arguments".
std::pair<std::string, std::string> describe_validation_error(const ValidationError& error) {
  const ValidationError& chosen = choose_error(error);
  std::string path;
  const std::string& pointer = chosen.instance_path;
  if (!pointer.empty()) {
    size_t start = pointer.front() == '/' ? 1 : 0;
    while (true) {
      size_t slash = pointer.find('/', start);
      std::string piece = pointer.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      append_segment(path, unescape_pointer_piece(piece));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  // For these two kinds the property at fault is held apart from the pointer, so its name is added
  // at the end. Of several unexpected properties the first is named.
  if (chosen.kind == ValidationErrorKind::AdditionalProperties && !chosen.unexpected.empty()) {
    append_name(path, chosen.unexpected.front());
  } else if (chosen.kind == ValidationErrorKind::Required && chosen.missing_property.is_string()) {
    append_name(path, chosen.missing_property.get_ref<const std::string&>());
  }
  if (path.empty()) path = "arguments";
  return {path, chosen.message};
}

CallToolResult invalid_arguments_result(const ValidationError& error) {
  auto [field, reason] = describe_validation_error(error);
  return invalid_argument_result(std::move(field), std::move(reason));
}

// Compares by prefix after trimming and lowercasing, so a longer client name that starts the same
// way matches too.
bool client_caches_tool_list(std::string_view client_name) {
  return text::ascii_lower(text::trim_unicode(client_name)).starts_with("claude-ai");
}

}  // namespace tolvane::core
