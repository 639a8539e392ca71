/*
 * Reads tracks, vias, nets, layers and the stackup of a board from the running KiCad, and deletes
 * single tracks or vias with a read-back. Tracks and vias arrive packed as Any, are picked by
 * message name, decoded, and turned into records with lengths in millimetres. The two differ on
 * bad data: a track that does not decode is skipped, while an unreadable via fails the whole read.
 * A deletion first uses the same reads to find the record, then leaves the removal and its check
 * to delete_and_prove_items.
 */
#include "tolvane_ipc/board.hpp"

#include "kiapi/board/commands.pb.h"
#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace bcmd = kiapi::board::commands;

// An identifier that is not on the board gives an empty LiveDeletion, and no deletion is
// requested. Otherwise the result holds the record as it was before, which has to be copied now
// because it cannot be read once the item is gone. The noun serves only the error texts.
template <typename Record>
Result<LiveDeletion<Record>> delete_live(const IpcClient& client, const DocumentSpecifier& document,
                                         const std::string& identifier, const char* noun,
                                         auto read) {
  TOLVANE_ASSIGN_OR_RETURN(auto before, read(document));
  std::optional<Record> found;
  for (const auto& r : before)
    if (r.id == identifier) {
      found = r;
      break;
    }
  if (!found) return LiveDeletion<Record>{};
  TOLVANE_ASSIGN_OR_RETURN(auto proven, delete_and_prove_items(client, document, {identifier}));
  const std::string what = std::string(noun) + " '" + identifier + "'";
  // The deletion was accepted but could not be checked. The error says that it may have committed,
  // so that a caller does not take it for a deletion that never happened.
  if (proven.unconfirmed) {
    return fail(Error("KiCad accepted deletion of " + what +
                      " but post-delete read-back failed; the deletion may have committed")
                    .caused_by(std::move(*proven.unconfirmed)));
  }
  if (!proven.still_held.empty())
    return fail("KiCad accepted deletion of " + what + " but read-back still reports it");
  return LiveDeletion<Record>{std::move(found)};
}

}  // namespace

// One millimetre is 1,000,000 nm, so an x_nm of 2540000 becomes 2.54.
Point mm_point(const kiapi::common::types::Vector2& v) { return {nm_to_mm(v.x_nm()), nm_to_mm(v.y_nm())}; }

// An item must pass each filter that is given. Other item types are skipped, so a mixed list of
// tracks and vias may be passed in. An empty net name is a real filter that selects tracks without
// a net; it bypasses the byte search and is compared after decoding.
std::vector<LiveTrack> track_records(const std::vector<AnyItem>& items, const std::optional<std::string>& net,
                                     const std::optional<std::string>& layer) {
  std::vector<LiveTrack> out;
  for (const auto& item : items) {
    if (message_name_of(item.type_url()) != "kiapi.board.types.Track") continue;
    // The filters first: a board's tracks are thousands, the answer's few.
    // A track's encoding holds its net's name byte for byte, so one whose
    // bytes lack the name is on another net and is not decoded at all.
    if (net && !net->empty() && item.value().find(*net) == std::string::npos) continue;
    bt::Track t;
    if (!t.ParseFromString(item.value())) continue;
    // The byte search can only rule tracks out: "GND" also occurs in the bytes of a track on
    // "AGND", so the decoded name must still match exactly.
    if (net && t.net().name() != *net) continue;
    std::string layer_name = board_layer_name(t.layer());
    if (layer && layer_name != *layer) continue;
    LiveTrack r;
    r.id = t.id().value();
    r.net = t.net().name();
    r.layer = std::move(layer_name);
    if (t.has_width()) r.width = nm_to_mm(t.width().value_nm());
    r.start = mm_point(t.start());
    r.end = mm_point(t.end());
    out.push_back(std::move(r));
  }
  return out;
}

// The diameter is the x size of the first copper layer entry, or the drill diameter when that size
// is absent. A size of 600000 nm with a drill of 300000 nm gives 0.6 and 0.3; without the size
// both become 0.3. With no pad stack neither field is set here.
LiveVia live_via_record(const bt::Via& v) {
  LiveVia r;
  r.id = v.id().value();
  r.net = v.net().name();
  r.position = mm_point(v.position());
  if (v.has_pad_stack()) {
    const auto& stack = v.pad_stack();
    if (stack.copper_layers_size() > 0 && stack.copper_layers(0).has_size())
      r.diameter = nm_to_mm(stack.copper_layers(0).size().x_nm());
    else if (stack.has_drill() && stack.drill().has_diameter())
      r.diameter = nm_to_mm(stack.drill().diameter().x_nm());
    if (stack.has_drill() && stack.drill().has_diameter()) r.drill = nm_to_mm(stack.drill().diameter().x_nm());
  }
  return r;
}

// One bad via fails the whole call, so a successful result is never a list with vias silently left
// out. Items of other types are passed over.
Result<std::vector<LiveVia>> via_records(const std::vector<AnyItem>& items) {
  std::vector<LiveVia> out;
  for (const auto& item : items) {
    if (message_name_of(item.type_url()) != "kiapi.board.types.Via") continue;
    bt::Via v;
    if (!v.ParseFromString(item.value()))
      return fail(Error("KiCad returned an unreadable via").caused_by(Error("invalid protobuf encoding")));
    // Protobuf returns defaults for an absent submessage, so without this check the via would
    // appear to sit at 0, 0.
    if (!v.has_position()) return fail("KiCad returned a via with no position");
    LiveVia r = live_via_record(v);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<LiveTrack>> get_board_tracks(const IpcClient& client, const DocumentSpecifier& document,
                                                const std::optional<std::string>& net,
                                                const std::optional<std::string>& layer) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, document, object_type::track));
  return track_records(items, net, layer);
}

Result<std::vector<LiveVia>> get_board_vias(const IpcClient& client, const DocumentSpecifier& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, document, object_type::via));
  return via_records(items);
}

// Both kinds come from one request, and each decoder passes over the other's items. The layer
// filter applies to the tracks only; the vias are returned whatever the layer.
Result<LiveCopper> get_board_tracks_and_vias(const IpcClient& client, const DocumentSpecifier& document,
                                             const std::optional<std::string>& layer) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items(client, document, {object_type::track, object_type::via}));
  TOLVANE_ASSIGN_OR_RETURN(auto vias, via_records(items));
  return LiveCopper{track_records(items, std::nullopt, layer), std::move(vias)};
}

Result<LiveDeletion<LiveVia>> delete_live_vias(const IpcClient& client, const DocumentSpecifier& board,
                                               const std::string& identifier) {
  return delete_live<LiveVia>(client, board, identifier, "via",
                              [&](const DocumentSpecifier& d) { return get_board_vias(client, d); });
}

// The tracks are read without a net or layer filter, so the segment is found wherever it lies.
Result<LiveDeletion<LiveTrack>> delete_live_trace_segments(const IpcClient& client, const DocumentSpecifier& board,
                                                           const std::string& identifier) {
  return delete_live<LiveTrack>(client, board, identifier, "trace segment",
                                [&](const DocumentSpecifier& d) { return get_board_tracks(client, d); });
}

// A reply without a payload counts as a board with no nets, not as an error. Without a board
// argument the request leaves that field unset.
Result<std::vector<BoardNet>> get_nets(const IpcClient& client, std::optional<DocumentSpecifier> board) {
  bcmd::GetNets request;
  if (board) *request.mutable_board() = std::move(*board);
  TOLVANE_ASSIGN_OR_RETURN(auto reply, send_command(client, request));
  if (!reply) return std::vector<BoardNet>{};
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, decode_any<bcmd::NetsResponse>(*reply));
  return net_records(decoded.nets());
}

// The name must match exactly, including case, and the first match wins. Since get_nets turns a
// missing payload into an empty list, that case also ends in NetNotOnBoard.
Result<std::int32_t> find_net_by_name(const IpcClient& client, std::optional<DocumentSpecifier> board,
                                      const std::string& name) {
  TOLVANE_ASSIGN_OR_RETURN(auto nets, get_nets(client, std::move(board)));
  for (const auto& n : nets)
    if (n.name == name) return n.code;
  return fail(ipc_error(NetNotOnBoard{name}));
}

// Keeps the order and any duplicates of the input.
std::vector<EnabledLayer> enabled_layers_from_numbers(const std::vector<int>& numbers) {
  std::vector<EnabledLayer> out;
  for (int n : numbers) out.push_back({n, board_layer_enum_name(n)});
  return out;
}

Result<BoardEnabledLayers> get_board_enabled_layers(const IpcClient& client, std::optional<DocumentSpecifier> board) {
  bcmd::GetBoardEnabledLayers request;
  if (board) *request.mutable_board() = std::move(*board);
  TOLVANE_ASSIGN_OR_RETURN(auto reply, send_command(client, request));
  if (!reply) return fail("KiCad returned no enabled-layer set for the requested board");
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, decode_any<bcmd::BoardEnabledLayersResponse>(*reply));
  std::vector<int> numbers(decoded.layers().begin(), decoded.layers().end());
  // The copper count is the one KiCad reports; it is not derived from the list of layers.
  return BoardEnabledLayers{enabled_layers_from_numbers(numbers),
                            static_cast<std::int32_t>(decoded.copper_layer_count())};
}

// The layer is the number of a BoardLayer enum value and goes to KiCad as given. The receive
// budget applies to this one request.
Result<std::string> get_board_layer_name(const IpcClient& client, std::optional<DocumentSpecifier> board,
                                         std::int32_t layer, std::chrono::nanoseconds receive_budget) {
  bcmd::GetBoardLayerName request;
  if (board) *request.mutable_board() = std::move(*board);
  request.set_layer(static_cast<bt::BoardLayer>(layer));
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<bcmd::BoardLayerNameResponse>(client, request, receive_budget));
  return decoded.name();
}

// Returns the payload still packed, with its type already checked, so that a wrong reply is
// reported with the type URL that was received.
Result<AnyItem> get_board_stackup_request(const IpcClient& client, const DocumentSpecifier& board) {
  bcmd::GetBoardStackup request;
  *request.mutable_board() = board;
  TOLVANE_ASSIGN_OR_RETURN(auto reply, send_command(client, request));
  if (!reply) return fail("KiCad returned no stackup for the requested board");
  if (message_name_of(reply->type_url()) != "kiapi.board.commands.BoardStackupResponse")
    return fail("KiCad answered GetBoardStackup with '" + reply->type_url() + "', not a BoardStackupResponse");
  return std::move(*reply);
}

Result<kiapi::board::BoardStackup> fetch_board_stackup(const IpcClient& client, const DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto payload, get_board_stackup_request(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto response, decode_any<bcmd::BoardStackupResponse>(payload));
  // An absent stackup would otherwise read as a default, empty one and look like a real answer.
  if (!response.has_stackup()) return fail("KiCad's BoardStackupResponse carries no stackup");
  return std::move(*response.mutable_stackup());
}

// "none" is KiCad's own statement that there is no edge connector. "unknown" covers a missing
// edge, a missing connector and any enum value not listed here, so an unfamiliar value does not
// cause an error.
std::string stackup_edge_connector_name(const kiapi::board::BoardStackup& s) {
  if (s.has_edge() && s.edge().has_connector()) {
    switch (s.edge().connector().type()) {
      case kiapi::board::BECT_NONE: return "none";
      case kiapi::board::BECT_PLAIN: return "plain";
      case kiapi::board::BECT_BEVELED: return "beveled";
      default: break;
    }
  }
  return "unknown";
}

}  // namespace tolvane::ipc
