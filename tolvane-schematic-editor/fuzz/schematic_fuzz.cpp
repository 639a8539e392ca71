// The schematic model's reader on arbitrary bytes. What it reads, it writes;
// what it wrote reads again, and saving that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolvane_schematic_editor/schematic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::schematic;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse_schematic_text("fuzz.kicad_sch", text);
  if (!first) return 0;
  std::string saved = schematic_to_string(*first);
  auto second = parse_schematic_text("fuzz.kicad_sch", saved);
  if (!second) std::abort();
  if (schematic_to_string(*second) != saved) std::abort();
  return 0;
}
