// A sheet placed more than once is one file, and what is drawn on it is in
// every use of it: a wire between two pins joins, in each use, the parts that
// use shows at those pins. Its two parts may be one symbol seen in two uses
// (R201 in one, R301 in the other), where the wire would short that symbol in
// every use, or symbols each named in another use, where it joins pairs the
// caller never named. So a pin-to-pin wire is made only between parts that
// one use shows both of, and its answer says what it joins in each use.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {
struct Schematic;
}

namespace tolvane::core {

// One end of a pin-to-pin wire: the part a reference names (named_part_units)
// and the pin.
struct WireEnd {
  std::string_view reference;
  std::string_view pin;
  std::span<const NamedUnit> units;
};

// What a wire joins in one use of its sheet.
struct UseWire {
  std::string instance_path;
  std::string from;  // "<designator>.<pin>", as KiCad reads the designator in that use
  std::string to;
};

// For a sheet placed more than once (in `project`; `table`,
// use_table_readings of a KiCad 6 design): what a wire from `from` to `to`
// joins in each use; none for a sheet placed once. Refused, naming each
// part's uses, when no use shows both parts.
Result<std::vector<UseWire>> wire_in_uses(const SheetProject& project, sexp::SexpNode root,
                                          std::span<const UseReading> table, const WireEnd& from,
                                          const WireEnd& to);

// The uses that a change drawn on a sheet changed, where `project` places
// the sheet more than once: every use, by its sheet path and instance path
// (sheet_uses_in_design; `parsed` as it takes it); none for a sheet placed
// once.
std::vector<SheetUse> uses_changed_together(const SheetProject& project, const schematic::ParsedSchematicFiles* parsed);
// The same for the sheet `file` whose tree is `root`, its project proven here.
std::vector<SheetUse> uses_changed_together(const std::filesystem::path& file, sexp::SexpNode root);
// The same for the sheet `file` whose text as the call read it is `text`,
// which the call has not parsed; none for a text that does not parse.
std::vector<SheetUse> uses_changed_together(const std::filesystem::path& file, std::string_view text);
// The same for the sheet of `model`, read from the file's text: the sheet is
// not read again. None where its project cannot be proven.
std::vector<SheetUse> uses_changed_together(schematic::Schematic& model);

// The note of such a change's answer, naming the uses by their sheet paths
// (by instance path where the sheet path is not known).
std::string each_use_note(std::span<const SheetUse> uses);

}  // namespace tolvane::core
