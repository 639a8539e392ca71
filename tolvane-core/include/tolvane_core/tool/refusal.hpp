// What a tool answers when it will not do what was asked, carried by an Error
// so that it reaches the binder through the one error channel from any layer,
// and is answered there byte for byte as the result builders write it
// (tool/refusal_answer.hpp): nothing here names an answer, so engines carry a
// refusal without speaking MCP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct Refusal {
  enum class Form : std::uint8_t {
    Structured,  // {"error": error, "message": message}
    Text,        // message is the whole text
    Body,        // body answered as it is
  };
  Form form = Form::Structured;
  std::optional<ToolError> error;  // Structured
  std::string message;             // Structured: the message; Text: the whole text
  json body;                       // Body: an object answered as it is, with is_error
  std::optional<json> outcome;     // added as "outcome" to the answer's object

  // The message of the Error that carries it: the message, or the body's
  // compact text.
  std::string text() const;
};

// A structured tool error (what `tool_error_result` answers).
Error refuse(ToolError error, std::string message);
// "Argument '<field>' is invalid: <problem>" (what `invalid_argument_result`
// answers).
Error refuse_argument(std::string field, std::string problem);
// A plain error text (what `error_text_result` answers).
Error refuse_text(std::string text);
// A JSON object answered as it is, marked as an error.
Error refuse_with_body(json body);
// The same refusal with an outcome record added to its answer; an Error that
// carries no refusal comes back unchanged.
Error with_outcome(Error refusal, json outcome);

// The refusal an Error carries, anywhere in its chain; none for any other
// failure.
const Refusal* refusal_of(const Error& failure);

}  // namespace tolvane::core
