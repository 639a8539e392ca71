// The small vocabulary every descriptor table writes its input schemas in.
// Each builder returns a plain JSON Schema fragment; a description is added
// only when one is given. make_tool normalises the finished schema (closed
// objects), so builders never add "additionalProperties" themselves.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::schema {

// {"type":"object","properties":...,"required":[...]}; `required` lists the
// property names in the order given.
json object(json properties, std::vector<std::string> required = {});

// Scalars. A description of nullptr (or none) adds no "description".
json string(const char* description = nullptr);
json boolean(const char* description = nullptr);
json integer(const char* description = nullptr);
json number(const char* description = nullptr);

// Numbers with bounds; an absent bound is left out.
json integer_in(std::optional<long long> minimum, std::optional<long long> maximum,
                const char* description = nullptr);
json number_in(std::optional<double> minimum, std::optional<double> maximum, const char* description = nullptr);

// {"type":"string","enum":[...]}.
json enumeration(std::initializer_list<std::string_view> values, const char* description = nullptr);
json enumeration(const std::vector<std::string>& values, const char* description = nullptr);

// {"type":"array","items":<items>}.
json array_of(json items, const char* description = nullptr);

// No "type": the value may be any JSON value.
json any_value(const char* description = nullptr);

// Adds {"default": value} to a fragment and returns it.
json with_default(json fragment, json value);

}  // namespace tolvane::core::schema
