// The schematic model's reader on arbitrary bytes. What it reads, it writes;
// what it wrote reads again, and saving that gives the same bytes. A refusal
// is the model's Parse error or one it names, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::schematic;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The value the model takes of the text's first node: written, it reads
  // back as itself.
  std::size_t end = 0;
  if (auto node = parse_model_node(text, 0, &end)) {
    if (end > text.size()) std::abort();
    auto again = parse_model_node(sexp_to_string(*node, "\t"));
    if (!again || !(*again == *node)) std::abort();
  } else if (!node.error().as<SchematicError::Parse>()) {
    std::abort();
  }
  auto first = parse_schematic_text("fuzz.kicad_sch", text);
  if (!first) return 0;
  std::string saved = schematic_to_string(*first);
  auto second = parse_schematic_text("fuzz.kicad_sch", saved);
  if (!second) std::abort();
  if (schematic_to_string(*second) != saved) std::abort();
  return 0;
}
