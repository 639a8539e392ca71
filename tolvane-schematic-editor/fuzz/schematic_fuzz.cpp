// The schematic model's reader on arbitrary bytes. What it reads, it writes;
// what it wrote reads again, and saving that gives the same bytes. The
// model's former reader, still there, reads every text as tolvane-sexp's
// tree under the model's rules does: the same values, the same refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::schematic;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = parse_sexp(text);
  auto tree = parse_model_tree(std::string(text));
  if (node.has_value() != tree.has_value()) std::abort();
  if (node ? !(node_of(tree->root()) == *node) : node.error().diagnostic() != tree.error().diagnostic()) std::abort();
  auto first = parse_schematic_text("fuzz.kicad_sch", text);
  if (!first) return 0;
  std::string saved = schematic_to_string(*first);
  auto second = parse_schematic_text("fuzz.kicad_sch", saved);
  if (!second) std::abort();
  if (schematic_to_string(*second) != saved) std::abort();
  return 0;
}
