// LCSC spells a part's package its own way (0603, SOT-23-5L, QFN-32(5x5));
// KiCad names the land pattern (Package_SO:SOIC-8_3.9x4.9mm_P1.27mm). This
// turns a footprint identifier, or an LCSC package name given as it stands,
// into the LCSC spellings of the same package. Pure: no I/O, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::core {

enum class PackageRule { chip_imperial, named_package, gull_wing, body_size, lcsc_name };

// "chip_imperial", "named_package", "gull_wing", "body_size", "lcsc_name".
const char* package_rule_text(PackageRule rule);

struct PackageMatch {
  std::vector<std::string> names;  // never empty, no name twice
  PackageRule rule = PackageRule::lcsc_name;
};

// None for a blank text and for a footprint identifier (it has a library
// prefix) that maps to no known package.
std::optional<PackageMatch> lcsc_package_names(std::string_view text);

}  // namespace tolvane::core
