// Which capacitors of a saved board decouple which IC, proved only from
// shared copper: a capacitor belongs to the nearest IC with which it shares a
// rail that is not ground and joins few footprints. A capacitor too far from
// its IC whose nets all land on a near connector filters that interface.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::core::placement {

// A rail joining more footprints than this is too widely shared to prove anything.
inline constexpr std::size_t kRailFanoutLimit = 8;

struct DecouplingAssociation {
  std::string reference;  // the capacitor
  std::string value;
  std::string ic;
  std::string qualifying_net;
  std::size_t net_reference_count = 0;
  double distance_mm = 0;
  double limit_mm = 0;
  std::string status;  // "within_limit", "interface_filter" or "too_far"
};

struct InterfaceFilterCap {
  std::string reference;
  std::string value;
  std::string connector;
  double connector_distance_mm = 0;
  double limit_mm = 0;
};

struct UnprovenDecoupling {
  std::string reference;
  std::string value;
  std::string reason;
};

// Every list in the board order of the capacitors.
struct DecouplingAnalysis {
  std::vector<DecouplingAssociation> too_far;
  std::vector<std::string> unassociated;
  std::vector<InterfaceFilterCap> interface_filtered;
  std::vector<DecouplingAssociation> associations;
  std::vector<UnprovenDecoupling> unassociated_reasons;
};

// 2.5 mm for 100nF, 5 mm for 1uF, 10 mm for 10uF; none for any other value,
// which leaves the capacitor out of the association.
std::optional<double> capacitor_distance_limit(std::string_view value);

DecouplingAnalysis associate_decoupling_caps(const std::vector<sexp::FootprintBox>& footprints,
                                             const sexp::PadNetIndex& pad_nets,
                                             const std::map<std::string, std::string>& values);

}  // namespace tolvane::core::placement
