// The scan of one sheet for single-pin nets, and its pieces: the candidate
// of one label group, and the pins filed under their connectivity roots.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::schematic {
struct ParsedSchematicFiles;
}

namespace tolvane::core {

// The labels of one name on a sheet, as the sheet scan groups them.
struct SinglePinLabelGroup {
  std::string name;
  // The connectivity roots at which labels of this name sit, each once.
  std::vector<PointKey> roots;
  std::size_t label_count = 0;
  std::set<std::string> label_kinds;  // "NetLabel", "GlobalLabel", ... ascending
  double first_x = 0;
  double first_y = 0;
  sexp::LabelKind first_kind = sexp::LabelKind::local;
  // Set by any label that is not a plain net label: the net may go on in
  // another sheet, which the sheet alone cannot tell.
  bool cross_sheet = false;
  // The name KiCad's netlist gives the group's net ("/SDA" for a local
  // label SDA on the root), where known.
  std::optional<std::string> kicad_name;
};

// A pin filed under the root of its position: a component pin (with its
// symbol's reference) or a hierarchical sheet pin (without).
struct SheetScanPin {
  std::optional<std::string> reference;
  std::string number;
  std::string name;
  double x = 0;
  double y = 0;
  bool operator==(const SheetScanPin&) const = default;
};

using PinsByRoot = std::unordered_map<PointKey, std::vector<SheetScanPin>, PointKeyHash>;

// A label group of a sheet that reaches at most one pin there: the candidate
// a single-pin net is made of.
struct SinglePinCandidate {
  // KiCad's netlist name of the group's net where known, else the labels' text.
  std::string net;
  // The labels' text, where the net's KiCad name reads otherwise.
  std::optional<std::string> sheet_net;
  // The first label's kind and position.
  sexp::LabelKind kind = sexp::LabelKind::local;
  double x = 0;
  double y = 0;
  std::set<std::string> label_kinds;  // as SinglePinLabelGroup's
  bool cross_sheet_unverified = false;
  std::size_t pin_count = 0;
  std::size_t label_count = 0;
  // The one pin the labels reach, if any.
  std::optional<SheetScanPin> pin;
  // The netlist net the candidate was tied to, once confirmed against the
  // design's netlist (which sets pin_count and cross_sheet_unverified too).
  std::optional<std::string> kicad_net;
  bool operator==(const SinglePinCandidate&) const = default;
};

// The candidate of a group that reaches at most one pin; none once a second
// pin is met.
std::optional<SinglePinCandidate> single_pin_candidate(const SinglePinLabelGroup& group,
                                                       const PinsByRoot& pins_by_root);

// The candidates of one saved sheet, ascending by label text: every
// label text (local, global and hierarchical labels, and the names of power
// symbols) whose labels together reach at most one pin on this sheet.
// Component pins count, except those of symbols whose reference begins with
// "#" (power symbols and flags); the pins of hierarchical sheet blocks count.
// Only labelled nets are looked at. The sheet is read under its shared
// document lock; a read or parse error is the failure. With `parsed` (trees
// of the design's files parsed in the call from their text as it stands),
// the sheet and the design's other files are read from the trees there, and
// the trees of the files this reads go there.
Result<std::vector<SinglePinCandidate>> sheet_single_pin_nets(const std::filesystem::path& schematic,
                                                              schematic::ParsedSchematicFiles* parsed = nullptr);

}  // namespace tolvane::core
