#include "tolvane_core/footprint/pad_properties.hpp"

namespace tolvane::core::footprint {

json fabrication_property_enum(bool with_null) {
  json names = json::array();
  for (const auto& row : kFabricationProperties) names.push_back(std::string(row.name));
  if (with_null) names.push_back(nullptr);
  return names;
}

}  // namespace tolvane::core::footprint
