// The names KiCad's netlist gives the nets of one sheet, seen from the design
// the sheet belongs to. A sheet's own labels do not settle a net's name: a net
// that runs through a sheet pin, a global label or a power symbol into other
// sheets is named by the strongest of all its drivers there, and a name local
// to a sheet carries that sheet's path ("/VPP", "/Sub/CLK").
//
// What KiCad does, as its netlists of hand-made sheets show:
// - On the wires of one sheet the driver is the item of the highest rank:
//   global label, then power symbol or hidden power-input pin (a power symbol
//   first), then KiCad 10's local power symbol, local label, hierarchical
//   label, sheet pin; among equals the smallest text, byte by byte.
// - Through sheet pins the strongest driver of the whole net wins; among
//   equals the one nearest the root, then the one of the sheet that comes
//   first.
// - Wires of different sheets that share a global name are one net. A piece
//   of wire carrying two global names claims every other piece that carries
//   the name it does not go by, which then takes its name (the first such
//   piece, in sheet order, claims first).
// - A power symbol names its net by its Value, in a file of KiCad 7's format
//   or older by its power pin's name (`collect_net_labels`); an empty Value
//   still names it: "~" in KiCad 9's netlist, "<NO NET>" in KiCad 10's.
// - Global labels, power symbols and hidden pins name a net without a path;
//   local and hierarchical labels, local power symbols and sheet pins with
//   the path of their sheet.
// - A bus through a sheet pin joins its members one by one, whether or not a
//   sheet labels a member on a wire: a sheet that carries a member on buses
//   alone still joins the sheets above and below it. A member goes by the
//   name its bus gives it (the bus's path and member, of the rank of the
//   bus's strongest label, or the sheet pin's below every label where no
//   label names the bus), and that name comes before the labels on the
//   member's wires, but for power symbols and global labels.
// - A bus alias is the first sheet's of the design that defines it; KiCad 10
//   also reads those the project file keeps ("schematic": {"bus_aliases"}),
//   after the sheets' own, KiCad 9 does not.
// - A sheet's name in the path: KiCad 10 trims the blanks at its ends and
//   writes a '/' of it as {slash}; KiCad 9 writes it as it stands.
// - KiCad 9 takes a group bus whose prefix holds markup ("PCIe_{C5x4}{PCIe}")
//   for no group, and drops the markup of the members it reads out of a
//   bus's text: "~{RST}[0..1]" and "~{RST[0..1]}" carry RST0 and RST1, and
//   PHY{~{RESET}} carries PHY.RESET, which labels "~{RST}0" or "PHY.~{RESET}"
//   are not. KiCad 10 reads both groups and keeps the markup ("~{RST}0",
//   "~{RST0}"). Both take a bus alias's members as written, but for the
//   vectors among them. The KiCad found on the machine decides, else the
//   format of the design's root file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// One use of a sheet file in its design.
struct SheetUse {
  // The prefix of the sheet's local names: "/" for the root, "/Sub/" below.
  std::string sheet_path;
  // "/<root uuid>/<sheet uuid>...", as the instance records of the sheet's
  // symbols write it; "/<uuid>" for the root. A root without a uuid (KiCad
  // 5.99's files) is an empty step, as SheetProject's paths have it: "/"
  // for the root, "//<sheet uuid>" below it.
  std::string instance_path;
};

struct SheetNetNaming {
  // The sheet's uses in KiCad's order; one ("/") for a sheet that no project
  // places, which is its own root.
  std::vector<SheetUse> uses;
  // For uses[i]: the root (in the caller's model) of every net of the sheet
  // that carries a label, a power entry or a sheet pin -> KiCad's name.
  std::vector<std::unordered_map<PointKey, std::string, PointKeyHash>> names;

  // A part's pin on another sheet of the design, in one use of that sheet,
  // on a net that a label, a power entry or a sheet pin of that sheet
  // drives: the only pins there whose net an edit of this sheet can rename
  // (a net of pins alone stays on its sheet). Listed by name_design_nets.
  struct PinElsewhere {
    std::string instance_path;
    // The symbol's UUID and the pin's number, and its place among the
    // symbol's pins of that number.
    std::string uuid;
    std::string number;
    std::size_t nth = 0;
    std::string reference;  // as that use shows it
    std::uint32_t unit = 1;
    std::string net;        // KiCad's name in that use
  };
  // In KiCad's order of the uses, each sheet's pins in file order.
  std::vector<PinElsewhere> elsewhere;

  // The use whose instance path is `instance_path`, else the first.
  std::size_t use_of_path(std::string_view instance_path) const;
  // KiCad's name of the net of `root` in use `use`; none for a net that no
  // label, power entry or sheet pin drives (its pins name it).
  std::optional<std::string> name_of(std::size_t use, PointKey root) const;
};

// KiCad's names for the nets of the sheet `file`, whose tree, entries
// (`collect_net_labels`) and connectivity the caller holds. The design is the
// project that places the sheet; every other sheet of it is read here. A
// sheet that no single project places is named alone, as its own root. A
// sheet of the design that cannot be read is left out, as KiCad would refuse
// the design. A file whose tree `parsed` holds (the caller's, parsed from the
// file's text as it stands in the call) is not read or parsed again.
SheetNetNaming name_sheet_nets(const std::filesystem::path& file, sexp::SexpNode root,
                               std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                               const schematic::ParsedSchematicFiles* parsed = nullptr);
// The same for a caller that holds the sheet's project already.
SheetNetNaming name_sheet_nets(const SheetProject& project, const std::filesystem::path& file, sexp::SexpNode root,
                               std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                               const schematic::ParsedSchematicFiles* parsed = nullptr);
// The same, the trees of the files it parses itself kept in `parsed` beside
// those it held, for a caller that goes on to read the design's files.
SheetNetNaming name_sheet_nets(const SheetProject& project, const std::filesystem::path& file, sexp::SexpNode root,
                               std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                               schematic::ParsedSchematicFiles& parsed);

// The same, with the pins of the design's other sheets (`elsewhere`): for
// a caller that compares the whole design's nets before and after an edit
// of this sheet.
SheetNetNaming name_design_nets(const SheetProject& project, const std::filesystem::path& file, sexp::SexpNode root,
                                std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                                schematic::ParsedSchematicFiles& parsed);

// Each use of `project`'s sheet (its instance paths, in their order) with
// the sheet path KiCad's names give it ("/Ch1/"), read from the sheets above
// it along the path: the sheet itself is not read. A use whose sheets cannot
// all be read has an empty sheet path. The trees `parsed` holds (an ownership
// proof's) are not read again.
std::vector<SheetUse> sheet_uses_in_design(const SheetProject& project, const schematic::ParsedSchematicFiles* parsed);

// A net of the sheet as an answer names it: KiCad's name (none for a point
// that no net reaches), and the name the sheet's own labels give it where
// that reads otherwise ("VPP-MCLR" on a sheet whose net KiCad calls
// "/VPP/MCLR").
struct NamedNet {
  std::optional<std::string> name;
  std::optional<std::string> on_sheet;
};
NamedNet named_net(const SheetNetNaming& naming, std::size_t use, const SchematicConnectivity& model,
                   const SheetPinNets& pins, PointKey root);
// The net of symbols[symbol].pins[pin] of `pins`: the net of its own where
// it has one (see SheetPinNets::own_nets), else the net of its root.
NamedNet pin_named_net(const SheetNetNaming& naming, std::size_t use, const SchematicConnectivity& model,
                       const SheetPinNets& pins, std::size_t symbol, std::size_t pin);
}  // namespace tolvane::core
