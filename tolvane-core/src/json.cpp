#include "tolvane_core/json.hpp"

namespace tolvane::core {

std::optional<std::string> try_compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> try_compact(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

std::string compact(const json& value) { return try_compact(value).value_or(std::string()); }
std::string compact(const ordered_json& value) { return try_compact(value).value_or(std::string()); }

}  // namespace tolvane::core
