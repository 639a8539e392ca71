// Tool descriptors: name, description, normalised input schema with its
// compiled validator, and the handler. Copies share the validator and handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/schema.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// What a tool's handler and its body yield: the answer, or a failure. A
// failure that carries a Refusal is answered as that refusal; any other is
// shaped by its cause chain.
using ToolAnswer = Result<CallToolResult>;

// A handler takes the arguments object and the shared server context and
// yields a result, or a failure whose cause chain the pipeline inspects.
using ToolHandler = std::function<ToolAnswer(const json& arguments, std::shared_ptr<ServerContext> context)>;

// Which KiCad board state a tool needs (read by the AI-client installer).
enum class BoardStateClass : std::uint8_t {
  Independent = 0,
  LiveOnly = 1,
  LivePreferred = 2,
  ClosedOnly = 3,
  Conditional = 4,
};

struct ToolDefinition {
  std::string name;
  std::string description;
  json input_schema;
  std::shared_ptr<const SchemaValidator> validator;
  std::shared_ptr<const ToolHandler> handler;
  BoardStateClass board_state_class = BoardStateClass::Independent;
};

// Normalises the schema, compiles it once and binds the handler. A schema
// that does not compile is a programming error and stops the process.
ToolDefinition make_tool(std::string name, std::string description, json input_schema, ToolHandler handler,
                         BoardStateClass board_state_class = BoardStateClass::Independent);

// Every object schema refuses members it does not declare, unless its author
// said otherwise: adds "additionalProperties": false, recursively.
void normalize_tool_schema(json& schema);

// Compiles a built-in schema; stops the process with
// "invalid input schema for tool '<name>': <error>" when it does not compile.
std::shared_ptr<const SchemaValidator> compile_input_schema(const std::string& name, const json& schema);

struct McpTool {
  std::string name;
  std::string description;
  json input_schema;
  json to_json() const;  // {"description","inputSchema","name"}
};
McpTool tool_to_mcp(const ToolDefinition& tool);

// The first name of the schema's top-level "required" list whose member is
// absent or null in the arguments.
std::optional<std::string> first_missing_required(const json& schema, const json& arguments);

// The invalid_argument result for the first validation error, with the field
// path built from the error's location.
CallToolResult invalid_arguments_result(const ValidationError& error);
// The field path and problem text that invalid_arguments_result reports.
std::pair<std::string, std::string> describe_validation_error(const ValidationError& error);

// Clients whose name begins with "claude-ai" cache their tool list.
bool client_caches_tool_list(std::string_view client_name);

// Raised by the required-argument readers; the pipeline reports it as an
// invalid_argument with reason "missing or not a string".
struct MissingArgument {
  std::string key;
  std::string message() const { return "Missing required argument: '" + key + "'"; }
};

}  // namespace tolvane::core
