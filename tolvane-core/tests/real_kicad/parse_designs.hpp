// The designs the parse-count tests call tools on: the KiCad 6 hierarchy at
// its root and at its sheet used twice, a flat KiCad 9 sheet, and KiCad's
// complex_hierarchy demo at its root and at its sheet used twice.
#pragma once

#include <filesystem>

#include "kicad_tools_support.hpp"

namespace kicad_tools {

enum class ParseDesign { k6_root, k6_sheet, flat, demo_root, demo_sheet };

// A fresh copy of the design in `into`, and the schematic the call names.
inline fs::path copy_parse_design(const kit::Kicad& kicad, ParseDesign design, const fs::path& into) {
  const fs::path k6 = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";
  switch (design) {
    case ParseDesign::k6_root:
    case ParseDesign::k6_sheet:
      fs::copy(k6, into / "k6", fs::copy_options::recursive);
      return into / "k6" / (design == ParseDesign::k6_root ? "kicad6_hier.kicad_sch" : "amp.kicad_sch");
    case ParseDesign::flat:
      fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone", into / "flat",
               fs::copy_options::recursive);
      return into / "flat" / "unann.kicad_sch";
    case ParseDesign::demo_root:
    case ParseDesign::demo_sheet: {
      const fs::path project = kit::copy_demo(kicad, "complex_hierarchy", into);
      return project / (design == ParseDesign::demo_root ? "complex_hierarchy.kicad_sch" : "ampli_ht.kicad_sch");
    }
  }
  return {};
}

}  // namespace kicad_tools
