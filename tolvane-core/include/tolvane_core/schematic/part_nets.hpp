// The pins of the parts of one saved sheet on the nets KiCad's netlist gives
// them, asked part by part. A part is named by a reference of some use of the
// sheet: a sheet placed twice shows C201 in one use and C301 in the other, and
// each answers for its own use, with the names the nets have there.
//
// The sheet's project, its connectivity and KiCad's names of its nets are
// worked out once; the pin nets of a use of the sheet once, when a part of
// that use is first asked. So asking every part of a sheet costs about what
// asking one does, and every part is answered as a lone question would be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// One pin of a part: its library pin, its end on the sheet, and its net.
struct SheetPartPin {
  const sexp::LibPinItem* pin = nullptr;
  sexp::Point end;
  NamedNet net;
};

struct SheetPart {
  // A placed symbol shows the reference, pins or not (a symbol whose
  // definition is not embedded has none).
  bool found = false;
  // Each placed unit's pins in turn, in file order, each unit's in library
  // order; the pins shared by every unit once per unit.
  std::vector<SheetPartPin> pins;
};

class SheetPartNets {
 public:
  // Reads the sheet under its shared lock; the read or parse error passes
  // through unchanged. The nets are named in the design of `project`
  // (reading_project): a sheet several projects share is refused without one.
  static Result<SheetPartNets> load(const std::filesystem::path& file,
                                    const std::optional<std::string>& project = std::nullopt);

  SheetPart part(std::string_view reference);

 private:
  // The pin nets of one use of the sheet, its symbols under that use's
  // references.
  struct Use {
    SheetPinNets nets;
    std::size_t naming_use = 0;
    std::unordered_map<std::string, std::vector<std::size_t>> symbols_by_reference;
  };

  SheetPartNets() = default;
  Use& use_showing(std::string_view reference);

  std::unique_ptr<sexp::LoadedSexpDocument> document_;
  SheetProject project_;
  std::unique_ptr<SchematicConnectivity> model_;
  SheetNetNaming naming_;
  // The use whose records first name each reference, in file order.
  std::unordered_map<std::string, std::string> path_of_reference_;
  // Per instance path: symbol uuid -> its reference there.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> references_by_path_;
  // The Reference fields of every placed symbol.
  std::unordered_set<std::string> fields_;
  // By instance path; "" for the symbols' own Reference fields, where no
  // record names the reference.
  std::unordered_map<std::string, std::unique_ptr<Use>> uses_;
};

}  // namespace tolvane::core
