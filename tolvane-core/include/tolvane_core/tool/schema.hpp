// JSON Schema validation of tool arguments (the keywords the built-in schemas
// use, under the 2020-12 rules). Validation stops at the first error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

enum class ValidationErrorKind {
  AnyOf,                 // no anyOf alternative matched; `alternatives` holds each one's errors
  OneOfNotValid,         // no oneOf alternative matched; `alternatives` holds each one's errors
  OneOfMultipleValid,    // more than one oneOf alternative matched
  AdditionalProperties,  // undeclared members; `unexpected` names them in order
  Required,              // a required member is absent; `missing_property` names it
  Type,                  // the value has the wrong JSON type
  Other,                 // every other keyword (enum, const, bounds, pattern, ...)
};

struct ValidationError {
  ValidationErrorKind kind = ValidationErrorKind::Other;
  std::string instance_path;   // JSON Pointer into the arguments ("" for the root)
  std::string keyword;         // the failing keyword ("type", "required", "minimum", ...)
  std::string message;         // the validator's own message
  std::vector<std::string> unexpected;
  json missing_property;       // a JSON string for Required
  std::vector<std::vector<ValidationError>> alternatives;
};

class SchemaValidator {
 public:
  virtual ~SchemaValidator() = default;

  // Compiles a schema; fails with a description of the fault when the schema
  // itself is invalid (an unknown type name, a keyword of the wrong shape, a
  // pattern that is not a valid regular expression, an unresolvable $ref).
  static Result<std::shared_ptr<const SchemaValidator>> compile(const json& schema);

  // The first error for an instance, or none when it is valid.
  virtual std::optional<ValidationError> first_error(const json& instance) const = 0;
};

}  // namespace tolvane::core
