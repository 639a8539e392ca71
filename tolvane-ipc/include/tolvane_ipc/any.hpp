// The three rules every item path shares: how a kiapi message is packed into
// an Any, how its message name is read back out of the type URL, and how an
// Any is tested for one message type.
#pragma once

#include <string_view>

#include "tolvane_ipc/client.hpp"

namespace tolvane::ipc {

// Packs under protobuf's standard prefix and the name the caller gives.
AnyItem pack_any(const google::protobuf::Message& message, std::string_view full_name);

// The text after the last "/" of the type URL (the whole URL without one).
std::string_view any_type_name(const AnyItem& any);
// Whole-name equality: "kiapi.board.types.Via" never matches "...ViaX".
bool any_type_is(const AnyItem& any, std::string_view full_name);

namespace message_names {
inline constexpr std::string_view footprint = "kiapi.board.types.FootprintInstance";
inline constexpr std::string_view pad = "kiapi.board.types.Pad";
inline constexpr std::string_view track = "kiapi.board.types.Track";
inline constexpr std::string_view arc = "kiapi.board.types.Arc";
inline constexpr std::string_view via = "kiapi.board.types.Via";
inline constexpr std::string_view zone = "kiapi.board.types.Zone";
inline constexpr std::string_view shape = "kiapi.board.types.BoardGraphicShape";
inline constexpr std::string_view text = "kiapi.board.types.BoardText";
inline constexpr std::string_view text_box = "kiapi.board.types.BoardTextBox";
inline constexpr std::string_view dimension = "kiapi.board.types.Dimension";
inline constexpr std::string_view field = "kiapi.board.types.Field";
inline constexpr std::string_view group = "kiapi.board.types.Group";
inline constexpr std::string_view model = "kiapi.board.types.Footprint3DModel";
inline constexpr std::string_view reference_point = "kiapi.board.types.ReferencePoint";
inline constexpr std::string_view barcode = "kiapi.board.types.Barcode";
inline constexpr std::string_view reference_image = "kiapi.board.types.ReferenceImage";
}  // namespace message_names

}  // namespace tolvane::ipc
