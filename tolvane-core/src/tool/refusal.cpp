/*
 * Builds refusals as a structured error, plain text or a JSON body, carries each inside an Error,
 * and later turns the carried refusal into a tool result. The refuse functions all end in
 * carrying, which gives the Error a readable text of its own; refusal_of and with_outcome find the
 * refusal again by its type. refusal_answer chooses the result by form, and refusal_shown_message
 * reads the message back out of that same result.
 */
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"

#include "tolvane_core/tool/outcome.hpp"

namespace tolvane::core {
namespace {

Error carrying(Refusal refusal) {
  // Taken before the move, since text() reads the message or body that the next line gives away.
  std::string text = refusal.text();
  return Error(std::move(text), std::move(refusal));
}

}  // namespace

std::string Refusal::text() const {
  if (form == Form::Body) return compact(body);
  return message;
}

Error refuse(ToolError error, std::string message) {
  Refusal refusal;
  refusal.form = Refusal::Form::Structured;
  refusal.error = std::move(error);
  refusal.message = std::move(message);
  return carrying(std::move(refusal));
}

Error refuse_argument(std::string field, std::string problem) {
  // Composed first, because both strings are moved into the ToolError afterwards.
  std::string message = "Argument '" + field + "' is invalid: " + problem;
  return refuse(ToolError::invalid_argument(std::move(field), std::move(problem)), std::move(message));
}

Error refuse_text(std::string text) {
  Refusal refusal;
  refusal.form = Refusal::Form::Text;
  refusal.message = std::move(text);
  return carrying(std::move(refusal));
}

Error refuse_with_body(json body) {
  Refusal refusal;
  refusal.form = Refusal::Form::Body;
  refusal.body = std::move(body);
  return carrying(std::move(refusal));
}

Error with_outcome(Error refusal, json outcome) {
  const Refusal* carried = refusal.find<Refusal>();
  // An error without a refusal comes back unchanged, and the outcome is dropped.
  if (!carried) return refusal;
  Refusal changed = *carried;
  changed.outcome = std::move(outcome);
  // The outermost error carries the refusal with its outcome, so that it is
  // the one found; the chain of messages stays as it was.
  Error out(refusal.message(), std::move(changed));
  if (const Error* cause = refusal.cause()) out.caused_by(*cause);
  return out;
}

const Refusal* refusal_of(const Error& failure) { return failure.find<Refusal>(); }

CallToolResult refusal_answer(const Refusal& refusal) {
  CallToolResult answer;
  switch (refusal.form) {
    case Refusal::Form::Structured:
      // A structured refusal that has no ToolError is answered as a handler error with the same
      // message.
      answer = refusal.error ? tool_error_result(*refusal.error, refusal.message)
                             : tool_error_result(ToolError::handler_error(refusal.message), refusal.message);
      break;
    case Refusal::Form::Text:
      answer = error_text_result(refusal.message);
      break;
    case Refusal::Form::Body:
      answer = json_text_result(refusal.body);
      answer.is_error = true;
      break;
  }
  // Attached after the switch, so an outcome goes with all three forms.
  if (refusal.outcome) answer = outcome_attach(std::move(answer), *refusal.outcome);
  return answer;
}

std::string refusal_shown_message(const Refusal& refusal) {
  const CallToolResult answer = refusal_answer(refusal);
  for (const Content& c : answer.content) {
    if (!c.is_text()) continue;
    // Parsing without exceptions turns plain text into a discarded value, which is not an object,
    // so such text is returned as it stands.
    json parsed = json::parse(c.text, nullptr, false);
    if (parsed.is_object()) {
      auto m = parsed.find("message");
      if (m != parsed.end() && m->is_string()) return m->get<std::string>();
    }
    return c.text;
  }
  return "readback returned no diagnostic text";
}

}  // namespace tolvane::core
