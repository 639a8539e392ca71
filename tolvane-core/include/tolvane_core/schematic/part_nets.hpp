// The pins of the parts of one saved sheet on the nets KiCad's netlist gives
// them, asked part by part or net by net. A part is named by a reference of
// some use of the sheet: a sheet placed twice shows C201 in one use and C301
// in the other, and each answers for its own use, with the unit the use's
// record shows and the names the nets have there. A net is named as KiCad
// names it in some use, and holds the pins of each use where it is that net.
//
// The sheet's project, its connectivity and KiCad's names of its nets are
// worked out once; the pin nets of a use of the sheet once, when a part of
// that use is first asked. So asking every part of a sheet costs about what
// asking one does, and every part is answered as a lone question would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
  // order; the pins shared by every unit once per unit. A reference that
  // several uses of the sheet show (unit A as U1 in one use, unit B as U1 in
  // the other) is one part: each use's units in turn, in KiCad's order of
  // the uses.
  std::vector<SheetPartPin> pins;
  // A reference that only Reference fields show, which KiCad reads as other
  // designators in every use (a KiCad 6 sheet's table, or the records of
  // every use): those, sorted (the part is not found).
  std::vector<std::string> read_as;
};

// One pin on a net, as a use of the sheet shows its part.
struct SheetNetPin {
  std::string reference;
  const PlacedSymbolPins* symbol = nullptr;
  const sexp::LibPinItem* pin = nullptr;
  sexp::Point end;
};

// What one sheet holds of a net KiCad names: the sheet's nets (roots of its
// model) that are that net in some use, and the pins on them, each use's
// under that use's references. A net of a sheet used twice is the net of one
// use, or of every use where its name is global ("GND"); a hierarchical label
// that one use ties to it outside the sheet is part of it in that use only.
struct SheetNet {
  // KiCad's name, and the sheet's own text where that reads otherwise.
  NamedNet named;
  std::vector<PointKey> roots;
  // By use, then in file order; each (reference, pin) once.
  std::vector<SheetNetPin> pins;
};

class SheetPartNets {
 public:
  // Reads the sheet under its shared lock; the read or parse error passes
  // through unchanged. The nets are named in the design of `project`
  // (reading_project): a sheet several projects share is refused without one.
  static Result<SheetPartNets> load(const std::filesystem::path& file,
                                    const std::optional<std::string>& project = std::nullopt);
  // The same for the sheet's document as the caller read it from `file`,
  // which is not read again; a refusal of the reading project is worded by
  // `refused`.
  static Result<SheetPartNets> load(const std::filesystem::path& file, sexp::LoadedSexpDocument document,
                                    const std::optional<std::string>& project,
                                    const std::function<Error(std::string)>& refused);

  SheetPart part(std::string_view reference);

  // The net KiCad calls `name` in some use of the sheet, asked by the name
  // as KiCad spells it, else with its escapes written out ("/Sub/A/B" for
  // "/Sub/A{slash}B"); none when no use has it.
  std::optional<SheetNet> net(std::string_view name);
  // Every pin of the use of the sheet that shows `reference` (the first such
  // use in KiCad's order; the symbols' own fields where no record names it),
  // each part under that use's reference and unit, and the use the naming
  // names its nets in.
  struct UsePins {
    std::size_t naming_use = 0;
    std::vector<SheetNetPin> pins;
  };
  UsePins use_pins(std::string_view reference);

  // The sheet's nets `roots` (one net: the pieces a sheet's labels of one
  // text join) as the sheet's first use shows them.
  SheetNet net_of_roots(const std::vector<PointKey>& roots);

  sexp::SexpNode root() const { return document_->root(); }
  const std::vector<sexp::SegmentItem>& wires() const { return wires_; }
  const std::vector<sexp::LabelItem>& labels() const { return labels_; }
  SchematicConnectivity& model() { return *model_; }
  const SheetNetNaming& naming() const { return naming_; }
  const SheetProject& project() const { return project_; }

 private:
  // The pin nets of one use of the sheet, its symbols under that use's
  // references and units.
  struct Use {
    SheetPinNets nets;
    std::size_t naming_use = 0;
    // For nets.symbols[i]: the reference the use shows.
    std::vector<std::string> references;
    std::unordered_map<std::string, std::vector<std::size_t>> symbols_by_reference;
  };

  SheetPartNets() = default;
  // The instance paths of the uses that show `reference`, in KiCad's order;
  // "" alone where no record names it.
  std::vector<std::string> paths_showing(std::string_view reference) const;
  // The use of this instance path; "" for the symbols' own fields.
  Use& use_of_path(const std::string& path);
  // The use of the sheet's naming use `use`.
  Use& use_of_naming(std::size_t use);
  // Adds the pins of `use` that `on` takes, each (reference, pin) once.
  static void add_pins(SheetNet& net, const Use& use, const std::function<bool(std::size_t symbol, std::size_t pin)>& on,
                       std::set<std::pair<std::string, std::string>>& listed);

  std::unique_ptr<sexp::LoadedSexpDocument> document_;
  SheetProject project_;
  std::unique_ptr<SchematicConnectivity> model_;
  SheetNetNaming naming_;
  // The instance paths of the uses whose records name each reference, in
  // file order.
  std::unordered_map<std::string, std::vector<std::string>> paths_of_reference_;
  // Per instance path: symbol uuid -> its reference there, and its unit
  // where the record gives one.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> references_by_path_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint32_t>> units_by_path_;
  std::vector<sexp::SegmentItem> wires_;
  std::vector<sexp::LabelItem> labels_;
  // The Reference fields of every placed symbol.
  std::unordered_set<std::string> fields_;
  // A Reference field that the root's table, or records of every use, read
  // as other designators: those designators.
  std::unordered_map<std::string, std::set<std::string>> read_as_;
  // By instance path; "" for the symbols' own Reference fields, where no
  // record names the reference.
  std::unordered_map<std::string, std::unique_ptr<Use>> uses_;
};

}  // namespace tolvane::core
