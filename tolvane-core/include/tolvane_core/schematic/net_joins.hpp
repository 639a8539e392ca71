// Which nets of a sheet a planned wire joins, asked before anything is
// written: a wire that joins two nets that carry different names shorts them
// (KiCad then names one net after one of them and ERC finds the short), so
// every wiring tool refuses it. Joining a named net to an unnamed one, or two
// unnamed ones, is ordinary wiring.
//
// A new wire joins what KiCad would join once it is written as the wiring
// tools write it: the nets at its two ends (a wire whose middle an end lies
// on is cut there, so it joins too), and every wire end, label, junction and
// pin end on its length (the tools put a junction dot at each). A wire it
// crosses in the middle of both stays apart, and so does a sheet pin on its
// middle.
#pragma once

#include <filesystem>
#include <memory>

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// Two nets a plan would join, by the names the sheet gives them.
struct NamedShort {
  std::string first;
  std::string second;
  // The points on each net the plan touches first, for the caller's message.
  PointKey first_root;
  PointKey second_root;
  // `first` is the name the plan brings (a label it would write), of no net
  // yet.
  bool first_is_new = false;
};

class NetJoinCheck {
 public:
  // `wires` and `entries` are `read_wires` and `collect_net_labels` of
  // `root`; `pin_points` the pin ends of its placed symbols. Nothing of the
  // inputs is kept but the model built from them.
  NetJoinCheck(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
               std::span<const sexp::LabelItem> entries, std::span<const sexp::Point> pin_points);

  // The short a wire from (x1, y1) to (x2, y2) makes, if any; otherwise the
  // wire is taken as written, so the next one asked about sees its nets
  // joined.
  std::optional<NamedShort> add_wire(double x1, double y1, double x2, double y2);
  // The short that joining the nets at these points makes, with a label of
  // `name` among them when given; otherwise they are taken as joined.
  std::optional<NamedShort> join_points(std::span<const sexp::Point> points,
                                        const std::optional<std::string>& name = std::nullopt);

  SchematicConnectivity& model() { return model_; }

 private:
  // Joins the nets of `roots` unless two carry different names.
  std::optional<NamedShort> join(const std::vector<PointKey>& roots, const std::optional<std::string>& name);

  SchematicConnectivity model_;
  std::vector<sexp::SegmentItem> wires_;
  SegmentIndex wire_index_;
  // Every point a new wire may join on its length: wire ends, labels,
  // junctions and pin ends, bucketed by row and by column (0.01 mm).
  std::vector<sexp::Point> points_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> rows_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> columns_;
  // The wires taken as written, bucketed as the segment index does.
  std::vector<sexp::SegmentItem> new_wires_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> new_rows_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> new_columns_;
  // The texts every net carries, by root.
  std::unordered_map<PointKey, std::vector<std::string>, PointKeyHash> names_;
};

// The two nets of a short as a client reads them ("net '+5V' and net
// 'GND'"), with KiCad's name of each net beside the sheet's text where they
// differ by more than the sheet's path ("net 'VPP-MCLR' (KiCad's
// '/VPP/MCLR') and net 'GND'"), for a short found on the sheet `file` as it
// stands (`root`, its tree, outlives this). The design's names are worked
// out when first asked, once.
class ShortNames {
 public:
  ShortNames(std::filesystem::path file, sexp::SexpNode root);
  // The same where the call parsed files of the design already (`trees`, as
  // sheet_design_reading hands them back): those are not parsed again.
  ShortNames(std::filesystem::path file, sexp::SexpNode root,
             std::shared_ptr<const schematic::ParsedSchematicFiles> trees);
  ~ShortNames();
  std::string text(const NamedShort& s);

 private:
  struct Names;
  std::filesystem::path file_;
  sexp::SexpNode root_;
  std::shared_ptr<const schematic::ParsedSchematicFiles> trees_;
  std::unique_ptr<Names> names_;
};

// The check of a sheet as read: its wires, its entries and the pin ends of
// its placed symbols.
NetJoinCheck sheet_join_check(sexp::SexpNode root);

}  // namespace tolvane::core
