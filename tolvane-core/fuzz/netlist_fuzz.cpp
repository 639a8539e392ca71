// KiCad's netlists as kicad-cli exports them, on arbitrary bytes: the
// S-expression netlist reader and the XML netlist reader may refuse, never
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_sexp/netlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvane::sexp::read_kicad_netlist(text);
  (void)tolvane::core::read_xml_netlist(text, {});
  return 0;
}
