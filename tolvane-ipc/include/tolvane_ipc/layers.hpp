// KiCad's BoardLayer numbers and their canonical names ("F.Cu", "User.3").
// Items read back from KiCad report layers by name; items built for KiCad
// carry the number. The user layers are numbered with a gap: "User.9" is 61,
// "Rescue" 62 and "User.10" 63.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {

inline constexpr std::int32_t kLayerUndefined = 1;
inline constexpr std::int32_t kLayerFCu = 3;
inline constexpr std::int32_t kLayerBCu = 34;

// The canonical name of a layer number; none for 0-2 and above 98.
std::optional<std::string_view> canonical_board_layer_name(std::int32_t layer);

// The reporting form: the canonical name, or "Unknown" where there is none.
std::string board_layer_name(int layer);
std::vector<std::string> layer_names(const std::vector<int>& layers);
std::vector<std::string> layer_name_list(const std::vector<int>& layers);

// The name KiCad's BoardLayer enumeration gives a number, without "BL_" and
// with "." for "_" (BL_F_Cu gives "F.Cu"); a number outside 0-98 reads as
// "UNDEFINED".
std::string board_layer_enum_name(std::int32_t layer);

// The layer number of a canonical or alternative name ("F.Silkscreen");
// 1 (BL_UNDEFINED) for anything else. Case matters and nothing is trimmed.
std::int32_t parse_board_layer_name(std::string_view name);

// As parse_board_layer_name, but a name it does not know is an error, raised
// before any request is built.
Result<std::int32_t> board_layer_from_name(std::string_view name);

}  // namespace tolvane::ipc
