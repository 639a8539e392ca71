// A pad's fabrication property: the names the tools take and report, and the
// token KiCad writes as the value of the pad's `property` item. One table, so
// the tool schemas, the footprint writer and the pad reader never disagree.
#pragma once

#include <array>
#include <string_view>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::footprint {

struct FabricationProperty {
  std::string_view name;
  std::string_view token;  // empty for "none": no `property` item is written
};

inline constexpr std::array<FabricationProperty, 9> kFabricationProperties = {{
    {"none", ""},
    {"bga", "pad_prop_bga"},
    {"fiducial_glob", "pad_prop_fiducial_glob"},
    {"fiducial_loc", "pad_prop_fiducial_loc"},
    {"testpoint", "pad_prop_testpoint"},
    {"heatsink", "pad_prop_heatsink"},
    {"castellated", "pad_prop_castellated"},
    {"mechanical", "pad_prop_mechanical"},
    {"pressfit", "pad_prop_pressfit"},
}};

// The nine names in table order, as a schema's "enum" list; with
// `with_null`, JSON null follows them (a pad that may say "no property" as null).
json fabrication_property_enum(bool with_null);

}  // namespace tolvane::core::footprint
