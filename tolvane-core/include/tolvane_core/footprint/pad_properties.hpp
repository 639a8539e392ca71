// A pad's fabrication property: the names the tools take and report, and the
// token KiCad writes as the value of the pad's `property` item. One table, so
// the tool schemas, the footprint writer and the pad reader never disagree.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::footprint {

struct FabricationProperty {
  std::string_view name;
  std::string_view token;  // empty for "none": no `property` item is written
  // The first KiCad that keeps the token: KiCad 9.0.8 reads a footprint with
  // (property pad_prop_pressfit) and drops the property, KiCad 10 keeps it.
  int first_major = 6;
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
    {"pressfit", "pad_prop_pressfit", 10},
}};

// Refuses a property the KiCad tolvane serves (`chosen_kicad`) cannot keep,
// as unsupported_capability naming that KiCad's version; passes when it keeps
// it, and for a name the table lacks. With no KiCad found, new files are
// KiCad 9's (the fallback release), so that release judges.
Status fabrication_property_kept(std::string_view name);

}  // namespace tolvane::core::footprint
