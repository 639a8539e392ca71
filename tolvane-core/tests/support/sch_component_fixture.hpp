// Placed components written as KiCad 9 writes them, for the component edit,
// commit and deletion tests: the sheet of sch_sheet_support.hpp (its
// embedded definitions) with units that carry Reference, Value, Footprint and
// Datasheet fields and one instance record each.
#pragma once

#include <string>
#include <string_view>

#include "sch_sheet_support.hpp"

namespace tolvane::test::sch {

inline std::string field(std::string_view name, std::string_view value, double x, double y, bool hidden = false) {
  std::string out = "\t\t(property \"" + std::string(name) + "\" \"" + std::string(value) + "\"\n\t\t\t" + at(x, y, 0) + "\n";
  if (hidden) out += "\t\t\t(hide yes)\n";
  return out + effects("\t\t\t") + "\t\t)\n";
}

struct UnitSpec {
  std::string lib_id = "Amp:Dual";
  std::string reference = "U1";
  std::string value = "TL072";
  std::string uuid;
  double x = 50;
  double y = 50;
  unsigned unit = 1;
  std::string extra;  // further property blocks
};

inline std::string unit_block(const UnitSpec& u) {
  std::string out = "\t(symbol\n\t\t(lib_id \"" + u.lib_id + "\")\n\t\t" + at(u.x, u.y, 0) + "\n\t\t(unit " +
                    std::to_string(u.unit) +
                    ")\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n\t\t(uuid \"" +
                    u.uuid + "\")\n";
  out += field("Reference", u.reference, u.x + 2, u.y - 2);
  out += field("Value", u.value, u.x + 2, u.y + 2);
  out += field("Footprint", "Package_SO:SOIC-8", u.x, u.y, true);
  out += field("Datasheet", "~", u.x, u.y, true);
  out += u.extra;
  out += "\t\t(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"/5c0e0000-0000-4000-8000-000000000000\"\n"
         "\t\t\t\t\t(reference \"" +
         u.reference + "\")\n\t\t\t\t\t(unit " + std::to_string(u.unit) + ")\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
  return out;
}

// With CR LF line breaks throughout.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace tolvane::test::sch
