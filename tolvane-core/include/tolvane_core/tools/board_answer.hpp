// The parts of a board tool's answer that several toolsets write alike: where
// the board was read (KiCad over IPC or the saved file, and why), why a
// closed board's file was edited, and the item classes KiCad could not list.
#pragma once

#include <utility>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// {"kind": ..., "message": ...}, returned with every closed-board edit.
inline json closed_board_authority(const BoardAuthority& authority) {
  if (authority.kind == BoardAuthority::Kind::transport_unreachable) {
    return json{{"kind", "transport_unreachable"},
                {"message", "KiCad IPC is unreachable and no exact-board sibling lock was present."}};
  }
  return json{{"kind", "board_not_open"}, {"message", authority.text}};
}

// "source": "file" with the "fallback_reason" and "warning" of the authority.
inline void add_saved_road_keys(json& result, const BoardAuthority& authority) {
  result["source"] = "file";
  result["fallback_reason"] = closed_board_authority(authority);
  result["warning"] = closed_board_edit_note(authority);
}

inline json saved_board_source_evidence(const SavedFallbackReason& reason) {
  return json{{"board_state", "saved_board"},
              {"excludes_unsaved_editor_state", true},
              {"reason", reason.code},
              {"detail", reason.message}};
}

inline json live_board_source_evidence() {
  return json{{"board_state", "ipc"},
              {"excludes_unsaved_editor_state", false},
              {"reason", nullptr},
              {"detail", "KiCad answered for the exact requested board over its IPC API."}};
}

// Sets "sources" and "source_evidence" of the result object.
inline void insert_source_evidence(json& result, json sources, json evidence) {
  result["sources"] = std::move(sources);
  result["source_evidence"] = std::move(evidence);
}

// refused: {class, reason, kiapi_status, message}; undecodable: {class, reason,
// listed_count}.
inline json unavailable_item_class_json(const board::UnavailableItemClass& entry) {
  if (entry.kiapi_status) {
    return json{{"class", entry.item_class},
                {"reason", "refused"},
                {"kiapi_status", *entry.kiapi_status},
                {"message", entry.message}};
  }
  return json{{"class", entry.item_class}, {"reason", "undecodable"}, {"listed_count", entry.listed_count.value_or(0)}};
}

}  // namespace tolvane::core
