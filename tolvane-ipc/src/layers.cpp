/*
 * Translates between KiCad's board layer numbers and layer names, in both directions. Number to
 * name picks an entry from a constant table by subtracting the first number of the range; name to
 * number computes inner and user layers arithmetically and searches the technical and alias tables
 * for the rest. Each direction holds the range limits in its own literals, so the two must change
 * together. A number without a name gives an empty optional or "Unknown"; a name without a number
 * gives kLayerUndefined or, through board_layer_from_name, an error.
 */
#include "tolvane_ipc/layers.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/errors.hpp"

namespace tolvane::ipc {
namespace {

// Indexed by layer number minus 4, so In1.Cu is layer 4 and In30.Cu is layer 33; the order of the
// entries is the mapping.
constexpr std::array<std::string_view, 30> kInner = {
    "In1.Cu",  "In2.Cu",  "In3.Cu",  "In4.Cu",  "In5.Cu",  "In6.Cu",  "In7.Cu",  "In8.Cu",
    "In9.Cu",  "In10.Cu", "In11.Cu", "In12.Cu", "In13.Cu", "In14.Cu", "In15.Cu", "In16.Cu",
    "In17.Cu", "In18.Cu", "In19.Cu", "In20.Cu", "In21.Cu", "In22.Cu", "In23.Cu", "In24.Cu",
    "In25.Cu", "In26.Cu", "In27.Cu", "In28.Cu", "In29.Cu", "In30.Cu"};

// One table serves two number ranges, because Rescue (62) sits between them: User.1 to User.9 are
// 53 to 61, User.10 to User.45 are 63 to 98.
constexpr std::array<std::string_view, 45> kUser = {
    "User.1",  "User.2",  "User.3",  "User.4",  "User.5",  "User.6",  "User.7",  "User.8",
    "User.9",  "User.10", "User.11", "User.12", "User.13", "User.14", "User.15", "User.16",
    "User.17", "User.18", "User.19", "User.20", "User.21", "User.22", "User.23", "User.24",
    "User.25", "User.26", "User.27", "User.28", "User.29", "User.30", "User.31", "User.32",
    "User.33", "User.34", "User.35", "User.36", "User.37", "User.38", "User.39", "User.40",
    "User.41", "User.42", "User.43", "User.44", "User.45"};

// Numbers 35-52: back layers come before their front partners.
constexpr std::array<std::string_view, 18> kTechnical = {
    "B.Adhes",   "F.Adhes",   "B.Paste",   "F.Paste",   "B.SilkS", "F.SilkS",
    "B.Mask",    "F.Mask",    "Dwgs.User", "Cmts.User", "Eco1.User", "Eco2.User",
    "Edge.Cuts", "Margin",    "B.CrtYd",   "F.CrtYd",   "B.Fab",   "F.Fab"};

// A second spelling accepted when parsing only; the number-to-name functions return the table
// names, so "B.Silkscreen" comes back as "B.SilkS".
struct Alias {
  std::string_view name;
  std::int32_t number;
};
constexpr std::array<Alias, 10> kAliases = {{{"B.Adhesive", 35},
                                             {"F.Adhesive", 36},
                                             {"B.Silkscreen", 39},
                                             {"F.Silkscreen", 40},
                                             {"User.Drawings", 43},
                                             {"User.Comments", 44},
                                             {"User.Eco1", 45},
                                             {"User.Eco2", 46},
                                             {"B.Courtyard", 49},
                                             {"F.Courtyard", 50}}};

// A signed 32-bit decimal: one optional sign, then digits only.
std::optional<std::int32_t> read_i32(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus sign, so a plus is removed from s itself while
  // a minus stays in s and is skipped only in digits.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    digits = s;
  } else if (!s.empty() && s.front() == '-') {
    digits = s.substr(1);
  }
  // Demanding a digit right after the sign refuses "+-5", which from_chars would otherwise read as
  // -5 once the plus is gone.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow sets ec, and trailing characters as in "12x" leave end short of the input; both give
  // no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> canonical_board_layer_name(std::int32_t layer) {
  if (layer == 3) return "F.Cu";
  if (layer >= 4 && layer <= 33) return kInner[static_cast<std::size_t>(layer - 4)];
  if (layer == 34) return "B.Cu";
  if (layer >= 35 && layer <= 52) return kTechnical[static_cast<std::size_t>(layer - 35)];
  if (layer >= 53 && layer <= 61) return kUser[static_cast<std::size_t>(layer - 53)];
  if (layer == 62) return "Rescue";
  // The offset is 54 rather than 53 to step over Rescue: 63 - 54 = 9 is User.10, and 98 - 54 = 44
  // is the last entry, User.45.
  if (layer >= 63 && layer <= 98) return kUser[static_cast<std::size_t>(layer - 54)];
  return std::nullopt;
}

std::string board_layer_name(int layer) {
  auto name = canonical_board_layer_name(layer);
  return name ? std::string(*name) : std::string("Unknown");
}

std::vector<std::string> layer_names(const std::vector<int>& layers) {
  std::vector<std::string> out;
  out.reserve(layers.size());
  for (int l : layers) out.push_back(board_layer_name(l));
  return out;
}

std::vector<std::string> layer_name_list(const std::vector<int>& layers) { return layer_names(layers); }

std::string board_layer_enum_name(std::int32_t layer) {
  // Numbers outside 0 to 98 are named as BL_UNDEFINED, since protobuf returns an empty name for a
  // value the enum does not have.
  if (layer < 0 || layer >= 99) layer = kiapi::board::types::BL_UNDEFINED;
  std::string name = kiapi::board::types::BoardLayer_Name(static_cast<kiapi::board::types::BoardLayer>(layer));
  if (name.starts_with("BL_")) name.erase(0, 3);
  for (auto& c : name)
    if (c == '_') c = '.';
  return name;
}

std::int32_t parse_board_layer_name(std::string_view name) {
  // The number is computed, not looked up: "In3.Cu" leaves "3" and gives 6. A number outside 1 to
  // 30 falls through to the later tests.
  if (name.size() >= 5 && name.starts_with("In") && name.ends_with(".Cu")) {
    auto n = read_i32(name.substr(2, name.size() - 5));
    if (n && *n >= 1 && *n <= 30) return *n + 3;
  }
  // Names such as "User.Drawings" fail the number parse and reach the alias table below. User.9
  // gives 61 and User.10 gives 63, leaving out 62.
  if (name.size() >= 5 && name.starts_with("User.")) {
    auto n = read_i32(name.substr(5));
    if (n && *n >= 1 && *n <= 9) return 52 + *n;
    if (n && *n >= 10 && *n <= 45) return 53 + *n;
  }
  if (name == "F.Cu") return 3;
  if (name == "B.Cu") return 34;
  if (name == "Rescue") return 62;
  for (std::size_t i = 0; i < kTechnical.size(); ++i)
    if (kTechnical[i] == name) return static_cast<std::int32_t>(35 + i);
  for (const auto& a : kAliases)
    if (a.name == name) return a.number;
  return kLayerUndefined;
}

Result<std::int32_t> board_layer_from_name(std::string_view name) {
  std::int32_t n = parse_board_layer_name(name);
  if (n == kLayerUndefined) {
    // Tolvane's own refusal: nothing went to KiCad, so KiCad rejected nothing.
    return fail(ipc_error(RefusedBeforeSending{"layer '" + std::string(name) +
                                               "' has no KiCAD board layer this build can represent, so the "
                                               "request was not sent"}));
  }
  return n;
}

}  // namespace tolvane::ipc
