// Reads of the live board (tracks, vias, nets, layers, stackup) and the live
// deletion of one via or trace segment, proven by reading the board again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <filesystem>

#include "kiapi/board/board.pb.h"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/layers.hpp"

namespace tolvane::ipc {


struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
// A KiCad vector in millimetres.
Point mm_point(const kiapi::common::types::Vector2& v);

struct LiveTrack {
  std::string id;
  std::string net;
  std::string layer;
  double width = 0.25;
  Point start, end;
};

struct LiveVia {
  std::string id;
  std::string net;
  Point position;
  std::optional<double> diameter;
  std::optional<double> drill;
};

// A listing's tracks (arcs and other kinds left out), filtered by net and
// layer; its vias (an unreadable one fails).
std::vector<LiveTrack> track_records(const std::vector<AnyItem>& items, const std::optional<std::string>& net,
                                     const std::optional<std::string>& layer);
Result<std::vector<LiveVia>> via_records(const std::vector<AnyItem>& items);

Result<std::vector<LiveTrack>> get_board_tracks(const IpcClient& client, const DocumentSpecifier& document,
                                                const std::optional<std::string>& net = {},
                                                const std::optional<std::string>& layer = {});
Result<std::vector<LiveVia>> get_board_vias(const IpcClient& client, const DocumentSpecifier& document);
// The board's tracks (those on `layer` when one is given) and all its vias,
// from one request.
struct LiveCopper {
  std::vector<LiveTrack> tracks;
  std::vector<LiveVia> vias;
};
Result<LiveCopper> get_board_tracks_and_vias(const IpcClient& client, const DocumentSpecifier& document,
                                             const std::optional<std::string>& layer = {});

// The outcome of a live deletion: the record as read before it, or not found.
template <typename Record>
struct LiveDeletion {
  std::optional<Record> deleted;  // none: no such item, nothing was sent
};
// On the board the caller has bound: its open documents are not asked again.
Result<LiveDeletion<LiveVia>> delete_live_vias(const IpcClient& client, const DocumentSpecifier& board,
                                               const std::string& identifier);
Result<LiveDeletion<LiveTrack>> delete_live_trace_segments(const IpcClient& client, const DocumentSpecifier& board,
                                                           const std::string& identifier);

struct BoardNet {
  std::string name;
  std::int32_t code = 0;
};
Result<std::vector<BoardNet>> get_nets(const IpcClient& client, std::optional<DocumentSpecifier> board);
Result<std::int32_t> find_net_by_name(const IpcClient& client, std::optional<DocumentSpecifier> board,
                                      const std::string& name);

struct EnabledLayer {
  int number = 0;
  std::string name;  // from KiCad's enumeration name: BL_F_Cu gives F.Cu
};
std::vector<EnabledLayer> enabled_layers_from_numbers(const std::vector<int>& numbers);

struct BoardEnabledLayers {
  std::vector<EnabledLayer> layers;
  std::int32_t copper_layer_count = 0;
};
Result<BoardEnabledLayers> get_board_enabled_layers(const IpcClient& client,
                                                    std::optional<DocumentSpecifier> board);
Result<std::string> get_board_layer_name(const IpcClient& client, std::optional<DocumentSpecifier> board,
                                         std::int32_t layer, std::chrono::nanoseconds receive_budget);

// The reply payload, checked to be a BoardStackupResponse.
Result<AnyItem> get_board_stackup_request(const IpcClient& client, const DocumentSpecifier& board);
// The decoded stackup of that reply; a reply that carries none fails.
Result<kiapi::board::BoardStackup> fetch_board_stackup(const IpcClient& client, const DocumentSpecifier& board);
// "none", "plain", "beveled", or "unknown" for any other value and for a
// stackup without edge settings.
std::string stackup_edge_connector_name(const kiapi::board::BoardStackup& stackup);

}  // namespace tolvane::ipc
