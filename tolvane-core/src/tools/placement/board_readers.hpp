// Small readers of a parsed board shared by the placement tools: how a
// reference is classified, which net names name ground, the references and
// Value texts of the footprints, and the number forms of placement results.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::placement {

// The leading run of ASCII letters ("C" for C12, "U" for U3A, "" for 1R).
std::string_view reference_prefix(std::string_view reference);

// GND, AGND, GND_SENSE, VSS, vss_io, 0V, 0 and /Power/GND name ground; DGND1,
// VDD and 0.0V do not. A pure function of the name.
bool is_ground_net_name(std::string_view name);

// Every footprint's reference, from its (property "Reference" ...) or, when
// that gives no text (boards before KiCad 8 have none), its (fp_text
// reference ...); the (module ...) footprints of KiCad 4 and 5 included; each
// once, sorted.
std::set<std::string> footprint_references(sexp::SexpNode root);

// Reference to Value text of every footprint that has both, each read as the
// reference is (property, else fp_text); the first footprint of a reference
// decides its value.
std::map<std::string, std::string> footprint_values(sexp::SexpNode root);

// The first footprint box in file order whose reference is exactly `reference`.
const sexp::FootprintBox* find_footprint_outline(const std::vector<sexp::FootprintBox>& boxes,
                                                 std::string_view reference);

// round(v * 1000) / 1000, halves away from zero.
double round3(double value);
// The shortest decimal that reads back as the value, no exponent, no ".0".
std::string number_text(double value);

// Millimetres as whole nanometres, the grain of board positions. Geometry
// tests compare at that grain, so arithmetic residue (a rotation's sine of
// 1e-16) never turns touching into overlapping or inside into outside.
double board_nm(double mm);

// "(unnamed)" for a footprint without a reference.
std::string reference_label(const sexp::FootprintBox& box);

}  // namespace tolvane::core::placement
