// What the saved board beside a design's root holds, read once per design
// graph: footprints, copper by net and by layer, the owner of each item by
// UUID, and the project's net classes. Millimetres and degrees as the board
// file stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"

namespace tolvane::sexp {
class SexpNode;
}

namespace tolvane::core {

struct BoardFootprint {
  std::string reference;  // empty when the footprint has none
  std::string footprint;  // the library identifier
  double x = 0;
  double y = 0;
  double rotation = 0;  // in [0, 360)
  std::uint64_t pads = 0;
  bool back = false;
};

struct BoardNetCopper {
  std::uint64_t tracks = 0;
  double length = 0;
  std::set<std::int64_t> widths;  // in units of 0.0001 mm
  std::set<std::string> layers;
  std::uint64_t vias = 0;
  std::uint64_t zones = 0;
};

struct BoardLayerCopper {
  std::uint64_t tracks = 0;
  double length = 0;
  std::uint64_t zones = 0;
};

struct BoardItemOwner {
  std::optional<std::string> reference;
  std::optional<std::string> net;
};

struct ProjectNetClass {
  std::optional<double> clearance;
  std::optional<double> track_width;
  std::optional<double> via_diameter;
  std::optional<double> via_drill;
  std::string name;
  std::int64_t priority = 0;
};

struct BoardFacts {
  std::vector<BoardFootprint> footprints;  // file order
  std::vector<ProjectNetClass> net_classes;
  std::unordered_map<std::string, BoardItemOwner> items;  // by UUID
  std::uint64_t copper_layers = 0;
  std::uint64_t tracks = 0;
  std::uint64_t tracks_without_net = 0;
  std::uint64_t vias = 0;
  std::uint64_t zones = 0;
  std::map<std::string, BoardNetCopper> nets;
  std::map<std::string, BoardLayerCopper> layers;
};

// ---- reading ----

// The facts of a parsed board (its root list). The first item that can't be
// read ends the read with its text ("footprint U1 has no position"); there
// are no partial facts. Net classes are left empty.
Result<BoardFacts> read_board_facts(sexp::SexpNode root);
// Records one item under its UUID (none: nothing recorded). A UUID that two
// items carry is kept with no owner.
void insert_board_fact_entry(BoardFacts& facts, sexp::SexpNode item, std::optional<std::string_view> reference,
                             std::optional<std::string> net);
// The `net_settings` classes of a .kicad_pro in file order; none when the
// file is absent or holds no class array.
Result<std::vector<ProjectNetClass>> read_project_netclasses(const std::filesystem::path& project);
// The graph's board facts, read on first use and shared after. The board must
// be among the graph's design files (file_not_found otherwise); a read that
// fails, or design files that changed meanwhile, store nothing.
// `parsed`: the board's tree as the call parsed it before; a board that
// still holds its text is not parsed again. `read`: where the board's tree
// goes when this parses it, for the call's later reads of the board.
Result<std::shared_ptr<const BoardFacts>> load_board_facts(const DesignGraph& graph,
                                                           const sexp::SexpTree* parsed = nullptr,
                                                           std::shared_ptr<const sexp::SexpTree>* read = nullptr);

// ---- the board query ----

// What query_board asks for: a reference or a net (not both), as given.
struct BoardQuery {
  PageRequest page;
  std::optional<std::string> reference;
  std::optional<std::string> net;
};

// What a net's classes set for it (by ascending priority, then the project's
// Default class; the first class that sets a value gives it): `net` is the
// netlist's net of the name, when it has one; none without a class.
struct BoardNetRules {
  std::optional<double> clearance;
  std::optional<double> track_width;
  std::optional<double> via_diameter;
  std::optional<double> via_drill;
};
BoardNetRules board_net_rules(const BoardFacts& facts, const DesignNet* net);

}  // namespace tolvane::core
