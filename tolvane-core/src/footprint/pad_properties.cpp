/*
 * Refuses a pad fabrication property that the KiCad in use would drop on loading, by comparing its
 * major version with the first one listed for that property.
 */
#include "tolvane_core/footprint/pad_properties.hpp"

#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::core::footprint {

// A name that is not in the table passes, so success here does not prove that the property exists.
Status fabrication_property_kept(std::string_view name) {
  const FabricationProperty* row = nullptr;
  for (const auto& r : kFabricationProperties)
    if (r.name == name) row = &r;
  if (row == nullptr) return {};
  const ChosenKicad kicad = chosen_kicad();
  // When no KiCad was found, the fallback major decides. A row with first_major 9 is refused at 8
  // and accepted at 9.
  const int major = kicad.major.value_or(sexp::kFallbackKicadMajor);
  if (major >= row->first_major) return {};
  // The full version text is used only when the major is known too; otherwise the message shows
  // the bare major number.
  const std::string version =
      kicad.major && !kicad.version_text.empty() ? kicad.version_text : std::to_string(major);
  const std::string reader = kicad.major ? "KiCad " + version + ", the KiCad tolvane serves,"
                                         : "No KiCad was found, so files are written for KiCad " + version + ", which";
  const std::string first = "KiCad " + std::to_string(row->first_major);
  return std::unexpected(refuse(
      ToolError::unsupported_capability("pad_fabrication_property_" + std::string(name), version),
      reader + " drops the fabrication property '" + std::string(name) + "' (property " + std::string(row->token) +
          ") when it loads a footprint; " + first + " is the first to keep it. Nothing was written: choose another "
          "property, or serve " + first + " (the kicad_cli setting)."));
}

}  // namespace tolvane::core::footprint
