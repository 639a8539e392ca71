/*
 * Edits the board open in KiCad over IPC and reports what KiCad then holds. The usual path is to
 * find the board, read what the edit depends on, build protobuf messages, send them alone or in
 * one batch commit, and compare KiCad's reply or a fresh read with the request. A proof that fails
 * after KiCad accepted a change is reported as an unknown outcome, not a plain failure, so that a
 * caller does not repeat an edit that may stand. Overloads without a board argument resolve the
 * bound board and pass it on.
 */
#include "tolvane_ipc/live_edits.hpp"

#include <cmath>
#include <functional>
#include <unordered_map>

#include "kiapi/board/commands.pb.h"

#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace bcmd = kiapi::board::commands;
namespace cmd = kiapi::common::commands;

// The change went through; only its proof failed.
Error change_may_stand(const std::string& command, const std::string& what, Error cause) {
  // The original error stays attached as the cause, so the reason the proof failed remains
  // readable beneath the unknown outcome.
  return ipc_error(IpcOutcomeUnknown{command, what + "; the change may stand"}).caused_by(std::move(cause));
}

}  // namespace

// ---- item commands on the bound board ----

Status create_items_on_bound_board(const IpcClient& client, std::vector<AnyItem> items) {
  // The items KiCad returns are dropped and no read-back is made; a caller that needs proof uses
  // create_and_confirm_on_bound_board instead.
  TOLVANE_TRY(create_and_list_items_on_bound_board(client, std::move(items)));
  return ok();
}

Result<std::vector<AnyItem>> create_and_list_items_on_bound_board(const IpcClient& client,
                                                                  std::vector<AnyItem> items) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return create_items(client, board, std::move(items));
}

// Every ping outcome other than reachable counts as false, so the reason for a failed ping is lost
// here.
bool probe_ping(const IpcClient& client) { return ping(client).kind == IpcPingOutcome::Kind::reachable; }

// ---- footprints ----

Result<bt::FootprintInstance> lookup_placed_footprint(const IpcClient& client, const DocumentSpecifier& board,
                                                      const std::string& reference) {
  // The search by reference is made on this side: all footprints of the board are fetched and
  // filtered, so the cost grows with the board.
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, board, object_type::footprint));
  std::vector<bt::FootprintInstance> matches;
  for (const auto& item : items) {
    bt::FootprintInstance fp;
    // A footprint that does not parse is skipped instead of failing the lookup of another one.
    if (!fp.ParseFromString(item.value())) continue;
    if (fp.has_reference_field() && footprint_reference(fp) == reference) matches.push_back(std::move(fp));
  }
  if (matches.empty()) return fail(ipc_error(FootprintLookupError{FootprintLookupError::Missing{reference}}));
  // The scan runs to the end rather than stopping at the first match, so that a shared reference
  // is detected and the error can give the number of holders.
  if (matches.size() > 1)
    return fail(ipc_error(FootprintLookupError{FootprintLookupError::Ambiguous{reference, matches.size()}}));
  return std::move(matches.front());
}

namespace {

// Move and rotate act on exactly one footprint (a reference held by two is
// refused as ambiguous rather than acting on whichever KiCad listed first)
// and read it back: an update KiCad accepted but that did not land is not a
// success, and one whose proof fails may still stand.
Result<PlacedComponent> place_live_footprint(const IpcClient& client, const DocumentSpecifier& bound,
                                             const std::string& reference,
                                             std::optional<std::pair<double, double>> position,
                                             std::optional<double> orientation) {
  const DocumentSpecifier* board = &bound;
  TOLVANE_ASSIGN_OR_RETURN(auto fp, lookup_placed_footprint(client, *board, reference));
  // The old position is kept because both edits need it: a move derives its shift from it, and a
  // rotation uses it as the centre.
  const std::int64_t ox = fp.position().x_nm(), oy = fp.position().y_nm();
  std::int64_t nx = ox, ny = oy;
  double angle = fp.orientation().value_degrees();
  if (position) {
    // Positions are compared later as whole nanometres, so the target is converted once here and
    // the same integers are sent and checked.
    nx = mm_to_nm(position->first);
    ny = mm_to_nm(position->second);
    fp.mutable_position()->set_x_nm(nx);
    fp.mutable_position()->set_y_nm(ny);
    // The footprint's items are shifted along with its anchor by the difference, not the target:
    // from 10 mm to 12 mm on x passes 2,000,000 nm.
    TOLVANE_TRY(transform_footprint_items(fp, {false, nx - ox, ny - oy, 0}));
  }
  if (orientation) {
    // The requested orientation is absolute, while the items are turned by the difference: going
    // from 90 to 270 turns them by 180. The old value must be read before it is overwritten on the
    // footprint.
    const double old = fp.orientation().value_degrees();
    angle = *orientation;
    fp.mutable_orientation()->set_value_degrees(*orientation);
    // The centre is the position read at the start. That is still the footprint's place, because
    // the callers pass either a position or an orientation, not both.
    TOLVANE_TRY(transform_footprint_items(fp, {true, ox, oy, *orientation - old}));
  }
  // Sent back as read, a polygon that repeats its first point would lose it.
  std::optional<bool> end_dropped;
  keep_polygon_closing_points(fp, client, end_dropped);
  // Identity is checked by KIID and not by reference, so a reply about another footprint cannot
  // pass as proof.
  const std::string kiid = fp.id().value();
  TOLVANE_ASSIGN_OR_RETURN(auto updated, update_and_return_items(client, *board, {pack_any(fp, message_names::footprint)}));
  const std::string what = "KiCad accepted the update of footprint '" + reference + "'";
  // KiCad's reply carries the footprint as the board now holds it (an update
  // outside a commit is applied before KiCad answers), so it is the
  // read-back: reading the whole footprint list again would cost as much as
  // the first read.
  bt::FootprintInstance held;
  // Exactly one item, of the footprint type and with the same KIID, is accepted as proof. By now
  // KiCad has accepted the update, so anything else is an unknown outcome.
  if (updated.size() != 1 || !updated.front().UnpackTo(&held) || held.id().value() != kiid)
    return fail(change_may_stand("UpdateItems", what + " but its reply does not carry the footprint",
                                 Error("KiCad answered the update of footprint '" + reference +
                                       "' without the footprint it updated")));
  const bt::FootprintInstance* back = &held;
  // KiCad keeps the orientation in (-180, 180]: 270 reads back as -90.
  if (back->position().x_nm() != nx || back->position().y_nm() != ny ||
      !same_orientation(back->orientation().value_degrees(), angle))
    return fail(change_may_stand("UpdateItems", what + " but its read-back disagrees",
                                 Error("footprint '" + reference + "' reads back at another place")));
  // The figures come from KiCad's reply and not from the request, so a rotation to 270 is reported
  // as -90.
  return PlacedComponent{reference, nm_to_mm(back->position().x_nm()), nm_to_mm(back->position().y_nm()),
                         back->orientation().value_degrees()};
}

}  // namespace

Result<PlacedComponent> move_live_footprint(const IpcClient& client, const std::string& reference, double x,
                                            double y) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return move_live_footprint(client, board, reference, x, y);
}

// Takes x and y in millimetres and leaves the orientation as it is; an empty orientation tells
// place_live_footprint to skip the turn.
Result<PlacedComponent> move_live_footprint(const IpcClient& client, const DocumentSpecifier& board,
                                            const std::string& reference, double x, double y) {
  return place_live_footprint(client, board, reference, std::pair{x, y}, std::nullopt);
}

Result<PlacedComponent> rotate_live_footprint(const IpcClient& client, const std::string& reference,
                                              double orientation) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return rotate_live_footprint(client, board, reference, orientation);
}

// The orientation is the final angle in degrees, not an amount to add to the present one.
Result<PlacedComponent> rotate_live_footprint(const IpcClient& client, const DocumentSpecifier& board,
                                              const std::string& reference, double orientation) {
  return place_live_footprint(client, board, reference, std::nullopt, orientation);
}

// Adds one footprint to the board at board_path, in three steps: refuse a reference already in
// use, create, then list the footprints again and look for the reference. The reference argument
// has to be the one the packed footprint carries, since the proof searches for it.
Result<FootprintSummary> create_live_footprint(const IpcClient& client, const std::filesystem::path& board_path,
                                               const std::string& reference, AnyItem footprint) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, bind_live_board(client, board_path));
  TOLVANE_ASSIGN_OR_RETURN(auto before, read_footprint_summaries(client, board));
  // Without this check a footprint that was there before could satisfy the search after the
  // creation, and the reference would be ambiguous for later lookups.
  for (const auto& s : before)
    if (s.reference == reference)
      return fail(ipc_error(RefusedBeforeSending{"footprint reference '" + reference + "' already exists on the board"}));
  TOLVANE_TRY(create_items(client, board, {std::move(footprint)}));
  // Not propagated with the usual macro: the footprint has already been created, so a failed read
  // here must become an unknown outcome.
  auto after = read_footprint_summaries(client, board);
  if (!after)
    return fail(change_may_stand("CreateItems",
                                 "KiCad created footprint '" + reference + "' but its read-back failed",
                                 after.error()));
  std::vector<std::string> refs;
  for (auto& s : *after) {
    if (s.reference == reference) return std::move(s);
    // The references passed over are collected only for the error text, which shows what the board
    // holds instead.
    refs.push_back(s.reference);
  }
  return fail(change_may_stand("CreateItems", "KiCad created the footprint but its read-back disagrees",
                               Error("KiCad created the footprint but reference '" + reference +
                                     "' was not found (board references: " + text::joined(refs, ", ") + ")")));
}

Status delete_live_footprint(const IpcClient& client, const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return delete_live_footprint(client, board, reference);
}

Status delete_live_footprint(const IpcClient& client, const DocumentSpecifier& board, const std::string& reference) {
  // The reference is turned into a KIID first, because the deletion and its proof both work on
  // KIIDs.
  TOLVANE_ASSIGN_OR_RETURN(auto kiid, live_footprint_kiid(client, board, reference));
  TOLVANE_ASSIGN_OR_RETURN(auto proven, delete_and_prove_items(client, board, {kiid}));
  // Two results are kept apart. If the confirming read failed, the deletion may stand and the
  // outcome is unknown.
  if (proven.unconfirmed)
    return fail(change_may_stand("DeleteItems",
                                 "KiCad accepted the deletion of footprint '" + reference +
                                     "' but the confirming read failed",
                                 std::move(*proven.unconfirmed)));
  // Here the read succeeded and the footprint is still there, so this is a definite failure and
  // not a change that may stand.
  if (!proven.still_held.empty())
    return fail("KiCad reported no error but footprint '" + reference + "' is still on the board");
  return ok();
}

// ---- copper ----

Result<RoutedCopper> commit_route_copper(const IpcClient& client, const DocumentSpecifier& board,
                                         const std::vector<RouteTrack>& tracks, const std::vector<RouteVia>& vias) {
  // Fetches the net list for callers that do not have one; a caller that already read it uses the
  // other overload and saves the request.
  TOLVANE_ASSIGN_OR_RETURN(auto nets, get_nets(client, board));
  return commit_route_copper(client, board, nets, tracks, vias);
}

Result<RoutedCopper> commit_route_copper(const IpcClient& client, const DocumentSpecifier& board,
                                         const std::vector<BoardNet>& nets, const std::vector<RouteTrack>& tracks,
                                         const std::vector<RouteVia>& vias) {
  // Net codes come from the list passed in, so an unknown net is refused while the items are being
  // built, before the commit starts.
  auto code_of = [&](const std::string& name) -> Result<std::int32_t> {
    for (const auto& n : nets)
      if (n.name == name) return n.code;
    return fail(ipc_error(NetNotOnBoard{name}));
  };
  std::vector<AnyItem> items;
  for (const auto& t : tracks) {
    TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(t.net));
    // Each pair of neighbouring points becomes one track: three points give two tracks. Starting
    // at 1 means a path with no point or a single one gives none.
    for (std::size_t i = 1; i < t.points.size(); ++i)
      items.push_back(pack_track(track_segment_message(t.net, code, t.layer, t.width, t.points[i - 1].x,
                                                       t.points[i - 1].y, t.points[i].x, t.points[i].y)));
  }
  for (const auto& v : vias) {
    TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(v.net));
    items.push_back(pack_via(via_message(v.net, code, v.x, v.y, v.drill, v.diameter)));
  }
  // The callback passes items without moving from it, so the list is still whole if the callback
  // is run more than once.
  TOLVANE_ASSIGN_OR_RETURN(auto created, run_batch_commit_with_recovery<std::vector<AnyItem>>(
      client, board, "Route copper", std::chrono::seconds(30), std::chrono::seconds(30),
      [&](const IpcClient& c) { return create_items(c, board, items); }));
  RoutedCopper out;
  for (const auto& item : created) {
    const bool is_track = any_type_is(item, message_names::track);
    // Only tracks and vias are sorted into the result; an item of another type is passed over.
    if (!is_track && !any_type_is(item, message_names::via)) continue;
    bt::Track t;
    bt::Via v;
    const bool decoded = is_track ? t.ParseFromString(item.value()) : v.ParseFromString(item.value());
    // The commit is already published at this point, so an unreadable item does not mean the
    // copper is absent.
    if (!decoded)
      return fail(change_may_stand(
          "Route copper", "the commit was published but KiCad's created items could not be read",
          Error(is_track ? "KiCad returned an unreadable track" : "KiCad returned an unreadable via")
              .caused_by(Error("invalid protobuf encoding"))));
    const std::string id = is_track ? t.id().value() : v.id().value();
    // An item without a KIID is left out, so the two id lists can be shorter than the lists sent.
    // The order within each list follows KiCad's reply.
    if (id.empty()) continue;
    (is_track ? out.track_ids : out.via_ids).push_back(id);
  }
  return out;
}

Status commit_bga_fanout(const IpcClient& client, const std::vector<FanoutTrack>& tracks,
                         const std::vector<FanoutVia>& vias, const std::string& layer, double width, double drill,
                         double diameter) {
  // All the work, net lookups included, happens inside the callback and through c, the client the
  // batch hands over. An error returned from the callback before the creation means no item has
  // been sent.
  TOLVANE_TRY(run_batch_commit<bool>(client, "BGA fanout", [&](const IpcClient& c) -> Result<bool> {
    auto code_of = [&](const std::string& net) -> Result<std::int32_t> {
      // Copper without a net gets code 0 directly, so an empty name is not looked up and does not
      // fail.
      if (net.empty()) return 0;
      // The board and the net are looked up again for each named track or via, so a large fanout
      // makes many lookups.
      TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(c));
      return find_net_by_name(c, board, net);
    };
    std::vector<AnyItem> items;
    for (const auto& t : tracks) {
      TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(t.net));
      items.push_back(pack_track(track_segment_message(t.net, code, layer, width, t.start_x, t.start_y, t.end_x, t.end_y)));
    }
    for (const auto& v : vias) {
      TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(v.net));
      items.push_back(pack_via(via_message(v.net, code, v.x, v.y, drill, diameter)));
    }
    TOLVANE_TRY(create_items_on_bound_board(c, std::move(items)));
    // The value carries nothing; the batch helper needs a result type, and the caller gets only a
    // status.
    return true;
  }));
  return ok();
}

namespace {

template <class Message>
std::string parsed_item_id(const AnyItem& item) {
  // An unreadable message and a message without an id both give an empty string, which the callers
  // treat as no id.
  Message m;
  return m.ParseFromString(item.value()) ? m.id().value() : std::string();
}

// The KIID of a board item of the kinds created or deleted outside a commit;
// empty for any other kind.
std::string created_item_id(const AnyItem& item) {
  // The type is tested before parsing because protobuf bytes do not name their message: bytes of
  // one kind can parse as another without an error.
  if (any_type_is(item, message_names::track)) return parsed_item_id<bt::Track>(item);
  if (any_type_is(item, message_names::arc)) return parsed_item_id<bt::Arc>(item);
  if (any_type_is(item, message_names::via)) return parsed_item_id<bt::Via>(item);
  if (any_type_is(item, message_names::zone)) return parsed_item_id<bt::Zone>(item);
  if (any_type_is(item, message_names::text)) return parsed_item_id<bt::BoardText>(item);
  if (any_type_is(item, message_names::shape)) return parsed_item_id<bt::BoardGraphicShape>(item);
  if (any_type_is(item, message_names::text_box)) return parsed_item_id<bt::BoardTextBox>(item);
  if (any_type_is(item, message_names::dimension)) return parsed_item_id<bt::Dimension>(item);
  return {};
}

// Asks KiCad for each item it reported created, by identifier: KiCad answers
// a track sent on a silkscreen layer as created and keeps nothing, so only
// the board, not the creation's answer, proves an item made. The box of each
// new item is one request whatever the board holds, where a listing of every
// item of the kind grows with the board. A creation whose proof fails may
// still stand.
Status confirm_created(const IpcClient& client, const DocumentSpecifier& board, const std::vector<AnyItem>& created,
                       const std::string& what) {
  // Items whose id comes back empty are not asked about, so the comparison below covers the
  // identified items only.
  std::vector<std::string> ids;
  for (const auto& item : created)
    if (std::string id = created_item_id(item); !id.empty()) ids.push_back(std::move(id));
  // The error is handled by hand because the creation has gone through: a failed read must say
  // that the items may stand.
  auto held = items_held_among(client, board, ids);
  if (!held) return fail(change_may_stand("CreateItems", "KiCad created the " + what + " but its read-back failed",
                                          held.error()));
  // Comparing counts is enough, as the question was which of these ids are held: three asked and
  // two held means one item was not kept.
  if (held->size() != ids.size())
    return fail(change_may_stand("CreateItems", "KiCad reported the " + what + " created but its read-back disagrees",
                                 Error(std::to_string(ids.size() - held->size()) +
                                       " created item(s) are not on the board")));
  return ok();
}

Status create_and_confirm(const IpcClient& client, const DocumentSpecifier& board, std::vector<AnyItem> items,
                          const std::string& what) {
  // KiCad's own list of created items goes to the proof, since it carries the KIIDs to ask about.
  TOLVANE_ASSIGN_OR_RETURN(auto created, create_items(client, board, std::move(items)));
  return confirm_created(client, board, created, what);
}

}  // namespace

Status delete_and_confirm(const IpcClient& client, const DocumentSpecifier& board, std::vector<std::string> kiids,
                          const std::string& what) {
  // The same split as in delete_live_footprint, for several items at once: a failed confirming
  // read is an unknown outcome, while items seen to remain are a plain failure.
  TOLVANE_ASSIGN_OR_RETURN(auto proven, delete_and_prove_items(client, board, std::move(kiids)));
  if (proven.unconfirmed)
    return fail(change_may_stand("DeleteItems", "KiCad accepted the deletion of the " + what +
                                                    " but the confirming read failed",
                                 std::move(*proven.unconfirmed)));
  // A partial deletion is a failure too, and the message gives the number that remain; the others
  // are gone by then.
  if (!proven.still_held.empty())
    return fail("KiCad reported no error but " + std::to_string(proven.still_held.size()) + " of the " + what +
                " are still on the board");
  return ok();
}

Status create_and_confirm_on_bound_board(const IpcClient& client, std::vector<AnyItem> items,
                                         const std::string& what) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return create_and_confirm(client, board, std::move(items), what);
}

namespace {

// Why a created track or via KiCad answered with is not the one asked for;
// none when it is.
std::optional<std::string> copper_difference(const AnyItem& asked, const AnyItem& held) {
  // Types are compared first, so the parsing below can rely on both messages being of the same
  // kind.
  if (any_type_name(asked) != any_type_name(held)) return "KiCad answered with a " + std::string(any_type_name(held));
  if (any_type_is(asked, message_names::track)) {
    bt::Track a, h;
    if (!a.ParseFromString(asked.value()) || !h.ParseFromString(held.value())) return "KiCad's answer is unreadable";
    // Without a KIID the caller could not address the new item later, so it is refused even if the
    // geometry agrees.
    if (h.id().value().empty()) return "KiCad's answer carries no KIID";
    // Ends are compared as exact nanometres and in order, so the same line with its start and end
    // swapped counts as different.
    if (h.start().x_nm() != a.start().x_nm() || h.start().y_nm() != a.start().y_nm() ||
        h.end().x_nm() != a.end().x_nm() || h.end().y_nm() != a.end().y_nm())
      return "track " + h.id().value() + " is held with other ends";
    if (h.layer() != a.layer()) return "track " + h.id().value() + " is held on " + board_layer_name(h.layer());
    if (h.width().value_nm() != a.width().value_nm()) return "track " + h.id().value() + " is held at another width";
    if (h.net().name() != a.net().name()) return "track " + h.id().value() + " is held on net '" + h.net().name() + "'";
    return std::nullopt;
  }
  // Whatever is not a track is read as a via, so callers may pass only these two kinds. For a via
  // the KIID, the position and the net name are checked.
  bt::Via a, h;
  if (!a.ParseFromString(asked.value()) || !h.ParseFromString(held.value())) return "KiCad's answer is unreadable";
  if (h.id().value().empty()) return "KiCad's answer carries no KIID";
  if (h.position().x_nm() != a.position().x_nm() || h.position().y_nm() != a.position().y_nm())
    return "via " + h.id().value() + " is held at another place";
  if (h.net().name() != a.net().name()) return "via " + h.id().value() + " is held on net '" + h.net().name() + "'";
  return std::nullopt;
}

// Tracks and vias created outside a commit. KiCad answers once the change is
// on the board, with each item as it then holds it (its new KIID, its ends or
// place, layer, width and net), so on a copper layer its answer is the
// read-back: a read of the board's copper would wait out KiCad's own work on
// the change and tell no more. (Off copper the answer is no proof: the
// callers refuse such a layer before anything is sent.) An item missing from
// the answer, or held otherwise than asked, is a change that may stand.
Result<std::vector<AnyItem>> create_and_confirm_copper(const IpcClient& client, const DocumentSpecifier& board,
                                                       std::vector<AnyItem> items, const std::string& what) {
  // A copy is kept because items is moved into the request, and the comparison afterwards needs
  // what was asked.
  const std::vector<AnyItem> asked = items;
  TOLVANE_ASSIGN_OR_RETURN(auto created, create_items(client, board, std::move(items)));
  const std::string claim = "KiCad reported the " + what + " created but its read-back disagrees";
  // Any difference in number fails. The std::min keeps the unsigned subtraction from wrapping when
  // KiCad answers with more items than asked: two asked and three answered gives 0.
  if (created.size() != asked.size())
    return fail(change_may_stand("CreateItems", claim,
                                 Error(std::to_string(asked.size() - std::min(asked.size(), created.size())) +
                                       " created item(s) are not in KiCad's answer")));
  // Request and answer are paired by position, so an answer in another order would be reported as
  // a disagreement. The first difference ends the comparison.
  for (std::size_t i = 0; i < asked.size(); ++i)
    if (auto difference = copper_difference(asked[i], created[i]))
      return fail(change_may_stand("CreateItems", claim, Error(*difference)));
  return created;
}

}  // namespace

Result<std::vector<LiveTrack>> create_copper_items(const IpcClient& client, const DocumentSpecifier& board,
                                                   const std::string& net, const std::string& layer, double width,
                                                   const std::vector<CopperSegment>& segments,
                                                   std::optional<std::int32_t> known_code) {
  // A caller that already knows the net code passes it and saves the lookup; the code is then used
  // as given, without a check against the board.
  TOLVANE_ASSIGN_OR_RETURN(auto code, known_code ? Result<std::int32_t>(*known_code) : find_net_by_name(client, board, net));
  // The proof is only valid on copper layers, so the caller must have refused any other layer
  // before this call.
  TOLVANE_ASSIGN_OR_RETURN(auto made, create_and_confirm_copper(client, board, track_items(segments, net, code, layer, width), "tracks"));
  // The records are built from KiCad's answer and so carry the new KIIDs, which the request did
  // not have.
  return track_records(made, std::nullopt, std::nullopt);
}

Status add_live_via(const IpcClient& client, const std::string& net, double x, double y, double drill,
                    double diameter) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  // The record of the via is dropped here; callers that need its KIID use the other overload.
  TOLVANE_TRY(add_live_via(client, board, net, x, y, drill, diameter));
  return ok();
}

Result<LiveVia> add_live_via(const IpcClient& client, const DocumentSpecifier& board, const std::string& net, double x,
                             double y, double drill, double diameter) {
  TOLVANE_ASSIGN_OR_RETURN(auto code, find_net_by_name(client, board, net));
  bt::Via via = via_message(net, code, x, y, drill, diameter);
  // The flag is set only on this path; the vias of the route and fanout commits go out as
  // via_message builds them.
  via.set_is_free(true);
  TOLVANE_ASSIGN_OR_RETURN(auto made, create_and_confirm_copper(client, board, {pack_via(via)}, "via"));
  TOLVANE_ASSIGN_OR_RETURN(auto held, via_records(made));
  // Taking the first record is valid because create_and_confirm_copper has proved that exactly one
  // item came back and that it is a via.
  return std::move(held.front());
}

Result<std::optional<std::string>> add_live_zone(const IpcClient& client, const DocumentSpecifier& board,
                                                 const ZoneRequest& zone) {
  // The net is resolved before anything is sent, so an unknown net leaves the board untouched.
  TOLVANE_ASSIGN_OR_RETURN(auto code, find_net_by_name(client, board, zone.net));
  TOLVANE_ASSIGN_OR_RETURN(auto created, create_items(client, board, {pack_zone(copper_zone_message(zone, code))}));
  // The zone must be proved present before the refill: an error after this point is worded as a
  // zone that was created.
  TOLVANE_TRY(confirm_created(client, board, created, "zone"));
  // The zone exists from here on: a failed refill must not invite a retry
  // that would add a second zone.
  if (auto refilled = refill_zones_request(client, board); !refilled)
    return fail(change_may_stand("RefillZones", "the zone was created but the refill failed", refilled.error()));
  // An accepted refill request is not yet a finished refill, so this waits up to 60 seconds for
  // the board to be ready.
  if (auto ready = wait_for_board_ready(client, board, std::chrono::seconds(60)); !ready)
    return fail(change_may_stand("RefillZones", "the zone was created but the board did not become ready",
                                 ready.error()));
  // Only the first zone in the answer is considered. If it has no readable KIID the call still
  // succeeds, with an empty optional, because the zone itself has been confirmed.
  for (const auto& item : created) {
    if (!any_type_is(item, message_names::zone)) continue;
    bt::Zone z;
    if (z.ParseFromString(item.value()) && !z.id().value().empty()) return std::optional<std::string>(z.id().value());
    break;
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> add_live_zone(const IpcClient& client, const ZoneRequest& zone) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return add_live_zone(client, board, zone);
}

// ---- placements ----

namespace {

// Where each requested footprint goes, from the footprint as KiCad holds it
// before the commit; none when a footprint is not on the board.
using PlacementTarget = std::function<ComponentPlacement(const bt::FootprintInstance&)>;
using MissingError = std::function<Error(const std::vector<std::string>&)>;

// The placements in one commit. KiCad answers each update with the footprint
// as it now holds it, inside the commit as outside it, so that answer is the
// read-back: a read of the board after the commit would wait out KiCad's own
// work on the change and tell no more. It is compared once the commit is
// published, so a disagreement reads as a change that may stand.
Result<std::vector<PlacedComponent>> commit_placements(const IpcClient& client, const DocumentSpecifier& bound,
                                                       const std::string& message,
                                                       const std::vector<std::string>& references,
                                                       const PlacementTarget& target, const MissingError& missing_error) {
  // The set gives quick membership tests while the board is scanned; the references vector is kept
  // beside it for the order of the results.
  std::unordered_set<std::string> requested(references.begin(), references.end());
  // What one footprint should look like after the commit, with the position in whole nanometres so
  // that it can be compared exactly with the reply.
  struct Asked {
    std::string reference, kiid;
    std::int64_t x = 0, y = 0;
    double rotation = 0;
  };
  // Carries the requests and KiCad's replies out of the commit callback, so that they can be
  // compared once the commit is published.
  struct Sent {
    std::vector<Asked> asked;
    std::vector<AnyItem> replies;
  };
  // Lives outside the loop, so the same variable is handed to keep_polygon_closing_points for
  // every footprint.
  std::optional<bool> end_dropped;
  TOLVANE_ASSIGN_OR_RETURN(auto done, (run_batch_commit<Sent>(client, message, [&](const IpcClient& c) -> Result<Sent> {
    const DocumentSpecifier* board = &bound;
    // The footprints are read inside the commit and through c, so the targets are worked out from
    // the state the commit starts with.
    TOLVANE_ASSIGN_OR_RETURN(auto items, get_items(c, *board, {object_type::footprint}));
    std::unordered_set<std::string> met;
    std::vector<AnyItem> updates;
    Sent sent;
    for (const auto& item : items) {
      if (!any_type_is(item, message_names::footprint)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto fp, decode_any<bt::FootprintInstance>(item));
      const std::string ref = footprint_reference(fp);
      if (!requested.contains(ref)) continue;
      // A second footprint with a requested reference stops the commit, since it would be unclear
      // which one to place.
      if (!met.insert(ref).second)
        return fail("footprint reference '" + ref + "' appears more than once on the board");
      // The target is taken before fp is changed, because an alignment derives it from the present
      // position and orientation.
      const ComponentPlacement want = target(fp);
      const std::int64_t ox = fp.position().x_nm(), oy = fp.position().y_nm();
      const double turn = want.rotation - fp.orientation().value_degrees();
      // The turn comes before the shift because it is centred on the old position. Held at 90 and
      // wanted at 180 gives a turn of 90. A NaN turn is passed on rather than skipped.
      if (turn != 0 || std::isnan(turn)) TOLVANE_TRY(transform_footprint_items(fp, {true, ox, oy, turn}));
      const std::int64_t nx = mm_to_nm(want.x), ny = mm_to_nm(want.y);
      // With no change in position the shift is left out; from 10 mm to 12 mm on x it is 2,000,000
      // nm.
      if (nx != ox || ny != oy) TOLVANE_TRY(transform_footprint_items(fp, {false, nx - ox, ny - oy, 0}));
      fp.mutable_position()->set_x_nm(nx);
      fp.mutable_position()->set_y_nm(ny);
      fp.mutable_orientation()->set_value_degrees(want.rotation);
      keep_polygon_closing_points(fp, c, end_dropped);
      // Appended together with the update below, so index i means the same footprint in both
      // lists; the comparison after the commit depends on it.
      sent.asked.push_back({ref, fp.id().value(), nx, ny, want.rotation});
      updates.push_back(pack_any(fp, message_names::footprint));
    }
    std::vector<std::string> missing;
    // Walking the references and not the set lists the missing ones in the order the caller gave
    // them.
    for (const auto& ref : references)
      if (!met.contains(ref)) missing.push_back(ref);
    // One missing footprint fails the whole request before any update is sent, so no placement is
    // applied in part.
    if (!missing.empty()) return fail(missing_error(missing));
    TOLVANE_ASSIGN_OR_RETURN(auto replies, update_and_return_items(c, *board, std::move(updates)));
    sent.replies = std::move(replies);
    return sent;
  })));
  // The placement is in KiCad's undo history now; a reply that does not show
  // it must not read as a failure that invites a second placement.
  auto readback_failed = [&message](Error cause) {
    return change_may_stand(message, "the commit was published but its read-back failed", std::move(cause));
  };
  // Holds only the replies that passed the comparison, keyed by reference for the ordering step
  // below.
  std::unordered_map<std::string, bt::FootprintInstance> seen;
  // Replies are paired with requests by index, and the loop stops at the shorter list, so a short
  // answer leaves its last references out of seen.
  for (std::size_t i = 0; i < done.replies.size() && i < done.asked.size(); ++i) {
    const AnyItem& item = done.replies[i];
    const Asked& asked = done.asked[i];
    if (!any_type_is(item, message_names::footprint)) continue;
    auto fp = decode_any<bt::FootprintInstance>(item);
    if (!fp) return fail(readback_failed(fp.error()));
    // A reply of another type or with another KIID is not entered; its reference then stays absent
    // from seen when the results are gathered.
    if (fp->id().value() != asked.kiid) continue;
    if (fp->position().x_nm() != asked.x || fp->position().y_nm() != asked.y ||
        !same_orientation(fp->orientation().value_degrees(), asked.rotation))
      return fail(readback_failed(Error("footprint '" + asked.reference + "' reads back at another place")));
    seen.insert_or_assign(asked.reference, std::move(*fp));
  }
  // Brings the footprints back into the order of the references, since the updates were sent in
  // the order of the board.
  auto updated = updated_footprints_by_reference(references, seen);
  if (!updated) return fail(readback_failed(updated.error()));
  std::vector<PlacedComponent> out;
  for (const auto& fp : *updated)
    out.push_back({footprint_reference(fp), nm_to_mm(fp.position().x_nm()), nm_to_mm(fp.position().y_nm()),
                   fp.orientation().value_degrees()});
  return out;
}

}  // namespace

Result<std::vector<PlacedComponent>> commit_component_placements(const IpcClient& client,
                                                                 const std::vector<ComponentPlacement>& placements,
                                                                 const std::string& message) {
  // An empty request succeeds without contacting KiCad, so it makes no commit and needs no bound
  // board.
  if (placements.empty()) return std::vector<PlacedComponent>{};
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return commit_component_placements(client, board, placements, message);
}

Result<std::vector<PlacedComponent>> commit_component_placements(const IpcClient& client,
                                                                 const DocumentSpecifier& board,
                                                                 const std::vector<ComponentPlacement>& placements,
                                                                 const std::string& message) {
  if (placements.empty()) return std::vector<PlacedComponent>{};
  // The pointers refer to elements of placements, which stays alive and unchanged for the whole
  // call.
  std::unordered_map<std::string, const ComponentPlacement*> wanted;
  std::vector<std::string> references;
  for (const auto& p : placements) {
    // Two placements for one footprint would contradict each other, so a repeat is refused instead
    // of letting one of them win.
    if (!wanted.emplace(p.reference, &p).second)
      return fail("placement request contains duplicate footprint reference '" + p.reference + "'");
    references.push_back(p.reference);
  }
  // The at call inside the target cannot miss: commit_placements asks for a target only for
  // footprints whose reference was requested.
  return commit_placements(
      client, board, message, references,
      [&](const bt::FootprintInstance& fp) { return *wanted.at(footprint_reference(fp)); },
      [](const std::vector<std::string>& missing) {
        if (missing.size() == 1) return Error("footprint " + missing[0] + " not found on board");
        return Error("footprints " + text::joined(missing, ", ") + " not found on board");
      });
}

Result<std::vector<PlacedComponent>> commit_alignment(const IpcClient& client,
                                                      const std::vector<std::string>& references, bool on_y,
                                                      double value) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return commit_alignment(client, board, references, on_y, value);
}

Result<std::vector<PlacedComponent>> commit_alignment(const IpcClient& client, const DocumentSpecifier& board,
                                                      const std::vector<std::string>& references, bool on_y,
                                                      double value) {
  // Unlike a placement list, a repeated reference is harmless here, since both mean the same
  // target; it is sent once and repeated in the result.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& r : references)
    if (seen.insert(r).second) unique.push_back(r);
  TOLVANE_ASSIGN_OR_RETURN(auto placed, commit_placements(
      client, board, "Align footprints", unique,
      [&](const bt::FootprintInstance& fp) {
        // Only the chosen axis changes. With a value of 50 and a footprint at (10, 20), on_y gives
        // (10, 50) and otherwise the result is (50, 20).
        const double x = nm_to_mm(fp.position().x_nm()), y = nm_to_mm(fp.position().y_nm());
        return ComponentPlacement{footprint_reference(fp), on_y ? x : value, on_y ? value : y,
                                  fp.orientation().value_degrees()};
      },
      [](const std::vector<std::string>& missing) { return Error("footprint '" + missing[0] + "' not found"); }));
  // One row per reference asked for, in the order asked.
  std::unordered_map<std::string, PlacedComponent> by_ref;
  for (auto& p : placed) by_ref.emplace(p.reference, p);
  std::vector<PlacedComponent> out;
  // Asking for R1, R2, R1 commits two footprints and returns three rows.
  for (const auto& r : references) out.push_back(by_ref.at(r));
  return out;
}

// ---- 3D models ----

bool footprint_models_equal(const std::vector<FootprintModel>& a, const std::vector<FootprintModel>& b,
                            std::size_t count) {
  // Compares the first count entries exactly and ignores later ones; a list shorter than count is
  // unequal. This is the strict test, used to detect a stale expectation.
  if (a.size() < count || b.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.visible != y.visible || x.opacity != y.opacity || x.path != y.path || !(x.offset_mm == y.offset_mm) ||
        !(x.rotation_degrees == y.rotation_degrees) || !(x.scale == y.scale))
      return false;
  }
  return true;
}

bool footprint_models_match(const std::vector<FootprintModel>& a, const std::vector<FootprintModel>& b) {
  // The tolerant test, used after KiCad has stored the values: rotations match modulo a full turn
  // and offsets by whole nanometre, while path, scale, opacity and visibility must be identical.
  if (a.size() != b.size()) return false;
  auto turns = [](const Vector3& x, const Vector3& y) {
    return same_orientation(x.x, y.x) && same_orientation(x.y, y.y) && same_orientation(x.z, y.z);
  };
  auto offsets = [](const Vector3& x, const Vector3& y) {
    // An offset that is infinite or NaN has no nanometre value and so matches nothing, not even
    // itself. Offsets of 0.1 mm and 0.1000001 mm both become 100000 and match.
    auto nm = [](double mm) { return std::isfinite(mm) ? std::optional(mm_to_nm(mm)) : std::nullopt; };
    return nm(x.x) && nm(x.x) == nm(y.x) && nm(x.y) && nm(x.y) == nm(y.y) && nm(x.z) && nm(x.z) == nm(y.z);
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.visible != y.visible || x.opacity != y.opacity || x.path != y.path || !(x.scale == y.scale) ||
        !turns(x.rotation_degrees, y.rotation_degrees) || !offsets(x.offset_mm, y.offset_mm))
      return false;
  }
  return true;
}

Result<std::vector<FootprintModel>> read_definition_models(const google::protobuf::RepeatedPtrField<AnyItem>& items) {
  std::vector<FootprintModel> out;
  for (int i = 0; i < items.size(); ++i) {
    if (!any_type_is(items[i], message_names::model)) continue;
    // The number in the errors is the position among all items of the definition, not the index
    // among the models.
    const std::string at = std::to_string(i);
    auto m = decode_any<bt::Footprint3DModel>(items[i]);
    if (!m) return fail(m.error().context("3D model " + at + " is not valid Footprint3DModel evidence"));
    // An absent protobuf submessage reads as all zeros, so without these three checks a missing
    // scale would pass for a scale of zero.
    if (!m->has_offset()) return fail("3D model " + at + " has no offset_mm readback");
    if (!m->has_rotation()) return fail("3D model " + at + " has no rotation_degrees readback");
    if (!m->has_scale()) return fail("3D model " + at + " has no scale readback");
    // The fields are named in nanometres, but the numbers are copied without conversion: offsets
    // stay in millimetres, rotations in degrees and scales as factors.
    auto v = [](const kiapi::common::types::Vector3D& d) { return Vector3{d.x_nm(), d.y_nm(), d.z_nm()}; };
    out.push_back({m->filename(), v(m->offset()), v(m->rotation()), v(m->scale()), m->opacity(), m->visible()});
  }
  return out;
}

// Maps a model index to its place among the definition's mixed items: for text, model, pad, model
// the result is 1, 3.
std::vector<std::size_t> model_item_positions(const google::protobuf::RepeatedPtrField<AnyItem>& items) {
  std::vector<std::size_t> out;
  for (int i = 0; i < items.size(); ++i)
    if (any_type_is(items[i], message_names::model)) out.push_back(static_cast<std::size_t>(i));
  return out;
}

// The reverse of read_definition_models, field by field and also without unit conversion; all
// three vectors are set, so the result passes that function's presence checks.
AnyItem model_entry_message(const FootprintModel& model) {
  bt::Footprint3DModel m;
  m.set_filename(model.path);
  auto set = [](kiapi::common::types::Vector3D* d, const Vector3& v) {
    d->set_x_nm(v.x);
    d->set_y_nm(v.y);
    d->set_z_nm(v.z);
  };
  set(m.mutable_scale(), model.scale);
  set(m.mutable_rotation(), model.rotation_degrees);
  set(m.mutable_offset(), model.offset_mm);
  m.set_opacity(model.opacity);
  m.set_visible(model.visible);
  return pack_footprint_3d_model(m);
}

Result<std::vector<FootprintModel>> footprint_models_from_readback(const bt::FootprintInstance& fp) {
  // An empty list would claim that the footprint has no models, so an absent definition is an
  // error instead.
  if (!fp.has_definition()) return fail("footprint readback has no definition, so its 3D models are unknown");
  return read_definition_models(fp.definition().items());
}

Result<PlacedFootprintModels> read_placed_footprint_models(const IpcClient& client, const DocumentSpecifier& board,
                                                           const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto fp, lookup_placed_footprint(client, board, reference));
  // The KIID identifies the footprint in a later edit, so a result without one would be of no use
  // there.
  if (fp.id().value().empty()) return fail("footprint '" + reference + "' has no KIID");
  TOLVANE_ASSIGN_OR_RETURN(auto models, footprint_models_from_readback(fp));
  return PlacedFootprintModels{reference, fp.id().value(), std::move(models)};
}

ModelEditOutcome edit_placed_footprint_models(const IpcClient& client, const DocumentSpecifier& board,
                                              const std::string& reference, const PlacedFootprintModels& expected,
                                              const ModelEdit& edit) {
  using O = ModelEditOutcome;
  auto failed = [](Error e) { return O{O::Failed{std::move(e)}}; };
  // The footprint is read afresh, so the edit is applied to what the board holds now and not to
  // the caller's earlier reading.
  auto fp = lookup_placed_footprint(client, board, reference);
  if (!fp) return failed(fp.error());
  if (fp->id().value().empty()) return failed(Error("footprint '" + reference + "' has no KIID"));
  auto models = footprint_models_from_readback(*fp);
  if (!models) return failed(models.error());
  PlacedFootprintModels current{reference, fp->id().value(), *models};
  // If the reference, the KIID or any model differs from what the caller last saw, nothing is sent
  // and both states are returned. The comparison is exact, so even a rewritten but equivalent
  // angle counts as stale.
  if (expected.reference != current.reference || expected.kiid != current.kiid ||
      expected.models.size() != current.models.size() ||
      !footprint_models_equal(expected.models, current.models, current.models.size()))
    return O{O::Stale{expected, current}};
  auto* items = fp->mutable_definition()->mutable_items();
  // Taken before the switch changes the list; the index check and all three edits rely on these
  // positions.
  const auto positions = model_item_positions(*items);
  // An append has no target entry, so its model_index is ignored. Removing from or replacing in an
  // empty list fails here.
  if (edit.kind != ModelEdit::Kind::Append && edit.model_index >= positions.size())
    return failed(Error("3D-model index " + std::to_string(edit.model_index) + " is out of range for " +
                        std::to_string(positions.size()) + " entries"));
  switch (edit.kind) {
    case ModelEdit::Kind::Append: {
      *items->Add() = model_entry_message(edit.entry);
      // With items model, pad, text the new model arrives at index 3 and is swapped with 2 and
      // then 1, giving model, new, pad, text. The loop stops one place after the last old model,
      // and the other items keep their order.
      if (!positions.empty()) {
        // Keep the models together: move the new item right after the last one.
        for (int i = items->size() - 1; i > static_cast<int>(positions.back()) + 1; --i) items->SwapElements(i, i - 1);
      }
      break;
    }
    case ModelEdit::Kind::Remove:
      items->erase(items->begin() + static_cast<int>(positions[edit.model_index]));
      break;
    case ModelEdit::Kind::Replace:
      (*items)[static_cast<int>(positions[edit.model_index])] = model_entry_message(edit.entry);
      break;
  }
  // The edited message is read back through the same function as KiCad's data, so both lists are
  // compared in the same form.
  auto requested = read_definition_models(*items);
  if (!requested) return failed(requested.error());
  // A list KiCad would store as the current one (a turn of 270 where -90
  // stands) changes nothing: no undo step is made for it.
  if (footprint_models_match(*requested, current.models)) return O{O::Done{current, current, false}};
  // Sent back as read, a polygon that repeats its first point would lose it.
  keep_polygon_closing_points(*fp, client);
  const AnyItem packed = pack_any(*fp, message_names::footprint);
  // A failure is not returned at once: an error does not prove that the board is unchanged, so the
  // read below decides.
  auto committed = run_batch_commit<bool>(client, "Edit placed footprint 3D models", [&](const IpcClient& c) -> Result<bool> {
    TOLVANE_TRY(update_items(c, board, {packed}));
    return true;
  });
  // The read-back is compared as KiCad stores the values (angles modulo 360,
  // offsets in whole nanometres), so KiCad's own normalising is no doubt.
  auto back = read_placed_footprint_models(client, board, reference);
  // The board outweighs the commit's answer: if it holds the requested list, the edit is done even
  // when the commit returned an error.
  if (back && back->kiid == current.kiid && footprint_models_match(back->models, *requested))
    return O{O::Done{current, *back, true}};
  // A plain failure is reported only when the commit failed and the board still shows the old
  // list, which makes a new attempt reasonable.
  if (!committed && back && back->kiid == current.kiid && footprint_models_match(back->models, current.models))
    return failed(committed.error().context(
        "KiCad rejected the 3D-model edit; fresh readback confirmed the footprint is unchanged"));
  // What remains is neither proved done nor proved undone. The models read back are included only
  // if that read succeeded.
  O::Uncertain u{reference, current.kiid, *requested, "", std::nullopt};
  if (back) u.readback_models = back->models;
  u.reason = committed ? "KiCad accepted the parent-footprint update, but fresh readback did not confirm the "
                         "requested 3D-model list"
                       : "the parent-footprint update returned an error and fresh readback did not prove either "
                         "the old or requested 3D-model list: " +
                             committed.error().describe();
  return O{std::move(u)};
}

// ---- flip ----

FlipOutcome flip_items(const IpcClient& client, const std::string& reference, const std::string& layer) {
  auto board = resolve_bound_board(client);
  if (!board) return FlipOutcome{FlipOutcome::Failed{board.error()}};
  return flip_items(client, *board, reference, layer);
}

FlipOutcome flip_items(const IpcClient& client, const DocumentSpecifier& board, const std::string& reference,
                       const std::string& layer) {
  using O = FlipOutcome;
  const std::int32_t wanted = parse_board_layer_name(layer);
  // KiCad 9 has no footprint flip over IPC: its version refuses the flip
  // before the footprint is read or a commit opens. A KiCad that does not
  // say its version is asked to flip, and its answer decides.
  if (auto version = get_version(client); version && version->major > 0 && version->major < 10)
    return O{O::Unsupported{version->full_version, false}};
  auto fp = lookup_placed_footprint(client, board, reference);
  if (!fp) return O{O::Failed{fp.error()}};
  const std::string kiid = fp->id().value();
  // The flip request names the footprint by KIID, so without one there is nothing to ask for.
  if (kiid.empty()) return O{O::Failed{Error("footprint '" + reference + "' has no KIID to flip")}};
  const std::string previous = board_layer_name(fp->layer());
  // A footprint already on the wanted layer completes without a commit, and so without an undo
  // step; the last field marks this case.
  if (fp->layer() == wanted) {
    auto models = footprint_models_from_readback(*fp);
    if (!models) return O{O::Failed{models.error()}};
    return O{O::Completed{{reference, kiid, previous, previous, std::move(*models), true}}};
  }
  // KiCad's answer carries the footprint as the flip left it, which the
  // commit then applies: it is the read-back.
  auto committed =
      run_batch_commit<bt::FootprintInstance>(client, "Flip footprint", [&](const IpcClient& c) -> Result<bt::FootprintInstance> {
        bcmd::FlipItems request;
        *request.mutable_header()->mutable_document() = board;
        request.add_items()->set_value(kiid);
        request.set_direction(static_cast<bcmd::BoardFlipDirection>(2));
        TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<bcmd::FlipItemsResponse>(c, request));
        // One item was requested, so any other number of results cannot be matched to it. Errors
        // returned in this callback prevent the commit from being reported as done.
        if (decoded.flipped_items_size() != 1)
          return fail("KiCad returned " + std::to_string(decoded.flipped_items_size()) +
                      " flip results for 1 requested item");
        const auto& result = decoded.flipped_items(0);
        if (!result.has_status()) return fail("KiCad returned a flip result without an item status");
        // The request can succeed as a whole while its item fails, so the item's own status has to
        // be checked as well.
        if (result.status().code() != cmd::ISC_OK)
          return fail("KiCad footprint flip failed: " + result.status().error_message() + " (" +
                      item_status_name(result.status().code()) + ")");
        if (!result.has_item()) return fail("KiCad returned an ISC_OK flip result without an item");
        if (!any_type_is(result.item(), message_names::footprint))
          return fail("KiCad returned a flip result of unexpected type '" + std::string(any_type_name(result.item())) +
                      "'");
        auto flipped = decode_any<bt::FootprintInstance>(result.item());
        if (!flipped) return fail(Error("KiCad returned an unreadable flipped footprint").caused_by(flipped.error()));
        // Guards against taking another item's state for the read-back of this footprint.
        if (flipped->id().value() != kiid)
          return fail("KiCad flipped item '" + flipped->id().value() + "' does not match requested KIID '" + kiid +
                      "'");
        return std::move(*flipped);
      });
  if (!committed) {
    // The status error may lie beneath wrapping errors, so the whole chain of causes is searched.
    // Either of the two codes turns the failure into an unsupported flip.
    for (const Error* e = &committed.error(); e != nullptr; e = e->cause()) {
      const auto* status = e->payload<ApiStatusError>();
      if (status && (status->code == 5 || status->code == 8)) {
        // The version is asked for again only to be reported; the outcome is the same if that
        // request fails.
        auto version = get_version(client);
        return O{O::Unsupported{version ? std::optional<std::string>(version->full_version) : std::nullopt}};
      }
    }
    return O{O::Failed{committed.error()}};
  }
  // Used once the commit has succeeded: a doubt from here on concerns a flip that went through, so
  // it is not reported as a failure.
  auto uncertain = [&](std::string reason) { return O{O::Uncertain{reference, kiid, layer, std::move(reason)}}; };
  const bt::FootprintInstance& back = *committed;
  if (back.layer() != wanted)
    return uncertain("post-flip readback reports layer '" + board_layer_name(back.layer()) +
                     "', not the requested '" + layer + "'");
  // The models are read after the flip because the result must describe the footprint as it now
  // stands.
  auto models = footprint_models_from_readback(back);
  if (!models)
    return uncertain("post-flip readback could not establish 3D-model state: " + models.error().describe());
  // The new layer is given by its table name, so an accepted alias in the request does not appear
  // in the result.
  return O{O::Completed{{reference, kiid, previous, board_layer_name(wanted), std::move(*models), false}}};
}

}  // namespace tolvane::ipc
