// Plain requests to a running KiCad for the real-KiCad tests.
#include "tolvane_ipc_testing/kicad_probe.hpp"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <optional>
#include <set>

#include "kiapi/board/board.pb.h"
#include "kiapi/board/commands.pb.h"
#include "kiapi/board/types.pb.h"
#include "kiapi/common/commands.pb.h"

namespace tolvane::ipc::testing {

namespace fs = std::filesystem;
namespace common = kiapi::common;

// Each call opens a socket of its own and has closed it before returning, so no socket state
// passes from one call to the next. What ties calls together is the fixed client name: KiCad keeps
// one open commit per client name, so a commit begun in one call can be used and ended by later
// ones.
std::expected<common::ApiResponse, std::string> plain_request(const std::string& address,
                                                              const google::protobuf::Message& command,
                                                              std::chrono::milliseconds limit) {
  common::ApiRequest request;
  request.mutable_header()->set_client_name("tolvane-kicad-probe");
  request.mutable_message()->PackFrom(command);
  std::string bytes = request.SerializeAsString();

  nng_socket socket;
  if (int rv = nng_req0_open(&socket); rv != 0) return std::unexpected(std::string("nng_req0_open: ") + nng_strerror(rv));
  // The limit is set once for sending and once for receiving, so a single call may wait up to
  // about twice `limit`.
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(limit.count()));
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>(limit.count()));
  auto fail = [&](const char* what, int rv) {
    nng_close(socket);
    return std::unexpected(std::string(what) + " " + address + ": " + nng_strerror(rv));
  };
  // Without flags the dial waits for the connection, so an address nobody listens on fails here
  // and not later as a receive time-out.
  if (int rv = nng_dial(socket, address.c_str(), nullptr, 0); rv != 0) return fail("dial", rv);
  if (int rv = nng_send(socket, bytes.data(), bytes.size(), 0); rv != 0) return fail("send", rv);
  char* reply = nullptr;
  size_t size = 0;
  // With NNG_FLAG_ALLOC nng allocates the reply buffer and hands it over; it has to go back
  // through nng_free with the same size, and only after parsing has copied what it needs.
  if (int rv = nng_recv(socket, &reply, &size, NNG_FLAG_ALLOC); rv != 0) return fail("receive", rv);
  common::ApiResponse response;
  bool parsed = response.ParseFromArray(reply, static_cast<int>(size));
  nng_free(reply, size);
  nng_close(socket);
  if (!parsed) return std::unexpected(std::string("reply is not an ApiResponse"));
  return response;
}

// Folds three failures into one error text: no reply at all, a status other than AS_OK, and a
// reply message of another type than `out`. Nothing is written to `out` before the status has
// passed. Callers that want to see a refusal as a result use plain_request instead.
std::expected<void, std::string> plain_call(const std::string& address, const google::protobuf::Message& command,
                                            google::protobuf::Message& out, std::chrono::milliseconds limit) {
  auto response = plain_request(address, command, limit);
  if (!response) return std::unexpected(response.error());
  if (response->status().status() != common::AS_OK)
    return std::unexpected(common::ApiStatusCode_Name(response->status().status()) + ": " +
                           response->status().error_message());
  // UnpackTo compares the type name in the Any with that of `out` before it parses, hence an error
  // text that names both types.
  if (!response->message().UnpackTo(&out))
    return std::unexpected("reply holds " + response->message().type_url() + ", not " + out.GetTypeName());
  return {};
}

// An empty list also stands for a failed request. Where the reason matters, board_document reports
// it.
std::vector<common::types::DocumentSpecifier> open_boards(const std::string& address) {
  common::commands::GetOpenDocuments ask;
  ask.set_type(common::types::DOCTYPE_PCB);
  common::commands::GetOpenDocumentsResponse docs;
  if (!plain_call(address, ask, docs, std::chrono::milliseconds(5000))) return {};
  return {docs.documents().begin(), docs.documents().end()};
}

std::expected<common::types::DocumentSpecifier, std::string> board_document(const std::string& address,
                                                                          const fs::path& board) {
  common::commands::GetOpenDocuments ask;
  ask.set_type(common::types::DOCTYPE_PCB);
  common::commands::GetOpenDocumentsResponse docs;
  if (auto r = plain_call(address, ask, docs); !r) return std::unexpected(r.error());
  // Only the last path component is compared, on both sides, so "/work/demo/demo.kicad_pcb" finds
  // a board KiCad lists as "demo.kicad_pcb". Of two open boards with the same file name the first
  // listed wins. The specifier goes back whole, since the requests built on it copy it into their
  // headers.
  for (const auto& d : docs.documents())
    if (fs::path(d.board_filename()).filename() == board.filename()) return d;
  return std::unexpected("KiCad has no board " + board.filename().string() + " open");
}

// Takes two exchanges, the lookup of the board's specifier and then GetItems, each with
// plain_call's default limit. An empty vector means that KiCad answered and has no such items; a
// refusal comes back as the error.
std::expected<std::vector<google::protobuf::Any>, std::string> live_items(
    const std::string& address, const fs::path& board, const std::vector<common::types::KiCadObjectType>& types) {
  auto doc = board_document(address, board);
  if (!doc) return std::unexpected(doc.error());
  common::commands::GetItems ask;
  *ask.mutable_header()->mutable_document() = *doc;
  for (auto t : types) ask.add_types(t);
  common::commands::GetItemsResponse items;
  if (auto r = plain_call(address, ask, items); !r) return std::unexpected(r.error());
  return std::vector<google::protobuf::Any>(items.items().begin(), items.items().end());
}

// Looks the board up first, as live_items does, so a board that is not open is an error while an
// empty selection is an empty vector.
std::expected<std::vector<google::protobuf::Any>, std::string> live_selection(const std::string& address,
                                                                              const fs::path& board) {
  auto doc = board_document(address, board);
  if (!doc) return std::unexpected(doc.error());
  common::commands::GetSelection ask;
  *ask.mutable_header()->mutable_document() = *doc;
  common::commands::SelectionResponse selection;
  if (auto r = plain_call(address, ask, selection); !r) return std::unexpected(r.error());
  return std::vector<google::protobuf::Any>(selection.items().begin(), selection.items().end());
}

// The path is ignored; the parameter gives this probe the same signature as board_is_open.
bool api_has_settled(const std::string& address, const fs::path&) {
  common::commands::GetOpenDocuments ask;
  ask.set_type(common::types::DOCTYPE_PCB);
  auto r = plain_request(address, ask, std::chrono::milliseconds(5000));
  // Built on plain_request because a refusal counts too: AS_UNHANDLED from a KiCad without an
  // editor shows that it has started. No reply within five seconds counts as not settled.
  return r && r->status().status() != common::AS_NOT_READY;
}

// Asks for the items instead of stopping at the list of open boards, so both the lookup and an
// item request must succeed. A board without footprints is ready as well, since only the success
// of the call is looked at.
bool board_is_open(const std::string& address, const fs::path& board) {
  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  return items.has_value();
}

std::expected<std::vector<LiveFootprint>, std::string> live_footprints(const std::string& address,
                                                                       const fs::path& board) {
  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  if (!items) return std::unexpected(items.error());
  std::vector<LiveFootprint> out;
  for (const auto& any : *items) {
    kiapi::board::types::FootprintInstance fp;
    // Anything that does not unpack as a footprint is left out, so the result can be shorter than
    // the list KiCad sent.
    if (!any.UnpackTo(&fp)) continue;
    LiveFootprint f;
    f.id = fp.id().value();
    f.ref = fp.reference_field().text().text().text();
    f.value = fp.value_field().text().text().text();
    // Unset protobuf strings read as empty, so a footprint without a library id gives ":" and not
    // an empty string.
    f.fpid = fp.definition().id().library_nickname() + ":" + fp.definition().id().entry_name();
    f.layer = static_cast<int>(fp.layer());
    f.x_nm = fp.position().x_nm();
    f.y_nm = fp.position().y_nm();
    f.angle_deg = fp.orientation().value_degrees();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tolvane::ipc::testing

namespace tolvane::ipc::testing {

namespace {

// A 4 mm track on F.Cu on no net, far above and left of any board, at height y.
kiapi::board::types::Track far_track(std::int64_t y_nm) {
  // The id stays unset, leaving it to KiCad to assign one, which is what the observation looks for
  // in the answer. Lengths are in nanometres: from -100'000'000 to -96'000'000 is 4 mm, and the
  // width is 0.25 mm.
  kiapi::board::types::Track track;
  track.mutable_start()->set_x_nm(-100'000'000);
  track.mutable_start()->set_y_nm(y_nm);
  track.mutable_end()->set_x_nm(-96'000'000);
  track.mutable_end()->set_y_nm(y_nm);
  track.mutable_width()->set_value_nm(250'000);
  track.set_layer(kiapi::board::types::BL_F_Cu);
  return track;
}

// The colon appears only when there is a text, giving "AS_OK" alone but "AS_BAD_REQUEST: ..." with
// one. The expected behaviours below spell out these strings and are compared exactly, so a change
// of format has to be made there too.
std::string status_text(const common::ApiResponse& r) {
  std::string out = common::ApiStatusCode_Name(r.status().status());
  if (!r.status().error_message().empty()) out += ": " + r.status().error_message();
  return out;
}

// Turns a missing reply into text as well, so that it shows up in a comparison of behaviours
// instead of ending the observation.
std::string answer_of(const std::expected<common::ApiResponse, std::string>& r) {
  return r ? status_text(*r) : "no answer: " + r.error();
}

// Reads the whole footprint list anew on each call. nullopt covers both a failed read and an id
// that is not on the board.
std::optional<kiapi::board::types::FootprintInstance> footprint_by_id(const std::string& address, const fs::path& board,
                                                                     const std::string& id) {
  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  if (!items) return std::nullopt;
  for (const auto& any : *items) {
    kiapi::board::types::FootprintInstance fp;
    if (any.UnpackTo(&fp) && fp.id().value() == id) return fp;
  }
  return std::nullopt;
}

// ListFields reports what is set: a repeated field when it has entries, and a plain scalar without
// presence only when it is not zero. The numbers are added to `into`, so calls for several
// messages build the union of their fields.
void set_field_numbers(const google::protobuf::Message& m, std::set<int>& into) {
  std::vector<const google::protobuf::FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  for (const auto* f : set) into.insert(f->number());
}

// The names of the fields of `m` that are set (or, when `numbers` is not
// empty, of those numbers), in field order, each after the first after a space.
std::string set_field_names(const google::protobuf::Message& m, std::set<int> numbers) {
  // With numbers given, `m` serves only for its descriptor and may be an empty message. `numbers`
  // is a copy, so filling it here does not reach the caller.
  if (numbers.empty()) set_field_numbers(m, numbers);
  std::string out;
  const auto* descriptor = m.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i)
    if (numbers.contains(descriptor->field(i)->number()))
      out += (out.empty() ? "" : " ") + descriptor->field(i)->name();
  return out;
}

}  // namespace

// Only the requests that later steps build on end the observation with an error: the version, the
// board, its footprints, the main BeginCommit and the stackup. Other refusals are results and are
// recorded. The steps depend on their order: edits come before the reads that judge them, and each
// group of edits is undone before the next begins.
std::expected<ApiBehaviour, std::string> observe_api_behaviour(const std::string& address, const fs::path& board) {
  namespace cmd = common::commands;
  namespace bc = kiapi::board::commands;
  ApiBehaviour out;
  cmd::GetVersionResponse version;
  if (auto r = plain_call(address, cmd::GetVersion{}, version); !r) return std::unexpected(r.error());
  out.version = std::to_string(version.version().major()) + "." + std::to_string(version.version().minor()) + "." +
                std::to_string(version.version().patch());
  auto doc = board_document(address, board);
  if (!doc) return std::unexpected(doc.error());
  out.board_filename = doc->board_filename();
  out.project_name = doc->project().name();
  out.project_path = doc->project().path();

  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  if (!items) return std::unexpected(items.error());
  // The flip and the moves need a footprint to act on, so a board without one cannot be observed.
  if (items->empty()) return std::unexpected(std::string("the board has no footprint"));
  kiapi::board::types::FootprintInstance fp;
  // `fp` stays as it was read here. Later positions are derived from it, the checks for an
  // unchanged board compare with it, and it is what gets sent back if the footprint has to be
  // restored.
  items->front().UnpackTo(&fp);

  // One message serves every commit opened on the open board: those of the flips, the main one,
  // the one begun after it, and those in `aimed_at`.
  cmd::BeginCommit begin;
  *begin.mutable_header()->mutable_document() = *doc;

  // A flip inside a commit, as an edit makes it; a KiCad that flips is
  // asked to flip back the same way.
  bc::FlipItems flip;
  *flip.mutable_header()->mutable_document() = *doc;
  *flip.add_items() = fp.id();
  flip.set_direction(bc::BFD_TOP_BOTTOM);
  auto flip_in_commit = [&]() -> std::string {
    cmd::BeginCommitResponse flip_commit;
    // If no commit opens, the reason becomes the flip status, so it shows in the comparison, and
    // there is nothing to end.
    if (auto r = plain_call(address, begin, flip_commit); !r) return "BeginCommit: " + r.error();
    auto flipped = plain_request(address, flip);
    cmd::EndCommit end;
    // The commit is ended in either case, since one left open would still be there at the next
    // BeginCommit. It is kept only if the flip was taken.
    end.set_action(flipped && flipped->status().status() == common::AS_OK ? cmd::CMA_COMMIT : cmd::CMA_DROP);
    *end.mutable_id() = flip_commit.id();
    *end.mutable_header()->mutable_document() = *doc;
    plain_request(address, end);
    return flipped ? common::ApiStatusCode_Name(flipped->status().status()) : "no answer";
  };
  out.flip_status = flip_in_commit();
  // The first flip has been committed and cannot be dropped any more, so a second one turns the
  // footprint back. Any other status means there is nothing to reverse.
  if (out.flip_status == "AS_OK") flip_in_commit();

  // This commit stays open across the update and the read below, so that both are seen from inside
  // it.
  cmd::BeginCommitResponse opened;
  if (auto r = plain_call(address, begin, opened); !r) return std::unexpected("BeginCommit: " + r.error());
  // 1 mm to the right: a footprint at x = 50'000'000 is sent as 51'000'000.
  const long long moved_x = fp.position().x_nm() + 1'000'000;
  cmd::UpdateItems update;
  *update.mutable_header()->mutable_document() = *doc;
  kiapi::board::types::FootprintInstance moved = fp;
  moved.mutable_position()->set_x_nm(moved_x);
  update.add_items()->PackFrom(moved);
  cmd::UpdateItemsResponse updated;
  // A refusal, or a reply without exactly one item, leaves the flag false.
  if (auto r = plain_call(address, update, updated); r && updated.updated_items_size() == 1) {
    kiapi::board::types::FootprintInstance back;
    updated.updated_items(0).item().UnpackTo(&back);
    out.update_reply_moved = back.position().x_nm() == moved_x;
  }
  // Asks through a fresh GetItems, since the update's reply may show the new position while a read
  // still gives the items from before the commit. Both expected behaviours have exactly that: true
  // for the reply, false for the read.
  if (auto inside = footprint_by_id(address, board, fp.id().value()))
    out.read_in_commit_moved = inside->position().x_nm() == moved_x;
  // The id is left unset on purpose, to see whether KiCad ends the client's commit without one.
  cmd::EndCommit end;
  end.set_action(cmd::CMA_DROP);
  *end.mutable_header()->mutable_document() = *doc;
  auto ended = plain_request(address, end);
  out.end_empty_id_status = ended ? common::ApiStatusCode_Name(ended->status().status()) : "no answer";
  cmd::BeginCommitResponse again;
  // A second BeginCommit is the test of whether the first commit is really closed. If it is taken,
  // its commit is the one the made-up id below is tried on.
  out.commit_closed = plain_call(address, begin, again).has_value();
  cmd::EndCommit wrong;
  wrong.set_action(cmd::CMA_DROP);
  wrong.mutable_id()->set_value("00000000-0000-0000-0000-0000000000aa");
  *wrong.mutable_header()->mutable_document() = *doc;
  auto refused = plain_request(address, wrong);
  out.end_wrong_id_status = refused ? common::ApiStatusCode_Name(refused->status().status()) : "no answer";
  // Whatever came before, end every commit this observation opened.
  for (const std::string& id : {again.id().value(), opened.id().value()}) {
    cmd::EndCommit drop;
    drop.set_action(cmd::CMA_DROP);
    drop.mutable_id()->set_value(id);
    *drop.mutable_header()->mutable_document() = *doc;
    // The answers are ignored, because one or both commits may have ended already.
    plain_request(address, drop);
  }
  // The x position would show a move that was not dropped, the layer a flip that was not reversed.
  if (auto after = footprint_by_id(address, board, fp.id().value()))
    out.board_unchanged = after->position().x_nm() == fp.position().x_nm() && after->layer() == fp.layer();

  {
    // Far from the board, on no net; removed again at once.
    const kiapi::board::types::Track track = far_track(-100'000'000);
    cmd::CreateItems create;
    *create.mutable_header()->mutable_document() = *doc;
    create.add_items()->PackFrom(track);
    cmd::CreateItemsResponse made;
    kiapi::board::types::Track back;
    // Without one created item that unpacks as a track there is no id to go on with, and the track
    // fields keep their defaults. Each of these defaults differs from what both expected
    // behaviours hold, so a skipped block cannot pass for a match.
    if (auto r = plain_call(address, create, made); r && made.created_items_size() == 1 &&
                                                    made.created_items(0).item().UnpackTo(&back)) {
      out.create_reply_as_asked = !back.id().value().empty() && back.start().x_nm() == track.start().x_nm() &&
                                  back.start().y_nm() == track.start().y_nm() &&
                                  back.end().x_nm() == track.end().x_nm() && back.end().y_nm() == track.end().y_nm();
      // True only for exactly one box that belongs to this track. A refusal and an empty answer
      // both count as no box, so the answer after the deletion may take either form.
      auto boxed = [&] {
        cmd::GetBoundingBox ask;
        *ask.mutable_header()->mutable_document() = *doc;
        *ask.add_items() = back.id();
        ask.set_mode(cmd::BBM_ITEM_ONLY);
        cmd::GetBoundingBoxResponse boxes;
        return plain_call(address, ask, boxes) && boxes.items_size() == 1 && boxes.boxes_size() == 1 &&
               boxes.items(0).value() == back.id().value();
      };
      out.box_while_held = boxed();
      cmd::DeleteItems remove;
      *remove.mutable_header()->mutable_document() = *doc;
      *remove.add_item_ids() = back.id();
      cmd::DeleteItemsResponse removed;
      // Zero is an answer of its own, distinct from the -1 for no answer: KiCad 9 deletes and
      // lists no results. That is why the removal is judged by the read below and not by this
      // count.
      if (plain_call(address, remove, removed)) out.delete_results = removed.deleted_items_size();
      out.box_after_delete = boxed();
      if (auto held = live_items(address, board, {common::types::KOT_PCB_TRACE})) {
        // Assumed gone once the read has succeeded, and taken back if the id still turns up. A
        // failed read leaves the flag false.
        out.delete_removed = true;
        for (const auto& any : *held) {
          kiapi::board::types::Track t;
          if (any.UnpackTo(&t) && t.id().value() == back.id().value()) out.delete_removed = false;
        }
      }
    }
  }

  {
    // Requests naming a board that is not the open one; whatever KiCad
    // answers, a commit it opens is dropped and anything it makes removed.
    auto track_ids = [&] {
      std::set<std::string> ids;
      if (auto held = live_items(address, board, {common::types::KOT_PCB_TRACE}))
        for (const auto& any : *held)
          if (kiapi::board::types::Track t; any.UnpackTo(&t)) ids.insert(t.id().value());
      return ids;
    };
    // Taken before any request that names another board. It serves twice: to tell whether the
    // first round changed anything, and at the end to pick out the tracks that were added.
    const std::set<std::string> tracks_before = track_ids();
    // Sends the six requests in a fixed order and joins their answers. Both commits are closed
    // before the edits begin, so an edit KiCad accepts takes effect directly and has to be undone
    // by hand afterwards.
    auto aimed_at = [&](const common::types::DocumentSpecifier& other) {
      std::string out;
      // The commit's id and the document named are separate arguments, so a commit can be ended
      // under the board it belongs to or under the other one.
      auto drop_named = [&](const common::types::KIID& id, const common::types::DocumentSpecifier& named) {
        cmd::EndCommit drop;
        drop.set_action(cmd::CMA_DROP);
        *drop.mutable_id() = id;
        *drop.mutable_header()->mutable_document() = named;
        return plain_request(address, drop);
      };
      auto ok = [](const std::expected<common::ApiResponse, std::string>& r) {
        return r && r->status().status() == common::AS_OK;
      };
      cmd::BeginCommit open_other;
      *open_other.mutable_header()->mutable_document() = other;
      auto opened_other = plain_request(address, open_other);
      out += answer_of(opened_other);
      // If KiCad took the commit, it is ended under the open board's name; otherwise the client
      // would still hold it when the next one is begun.
      if (cmd::BeginCommitResponse id; ok(opened_other) && opened_other->message().UnpackTo(&id))
        drop_named(id.id(), *doc);
      // A commit opened on the open board, ended naming the other.
      if (cmd::BeginCommitResponse id; plain_call(address, begin, id)) {
        auto dropped = drop_named(id.id(), other);
        out += " | " + answer_of(dropped);
        // A refused EndCommit leaves the commit open, so it is ended again under the right name.
        // KiCad 10 takes this path for the other board file.
        if (!ok(dropped)) drop_named(id.id(), *doc);
      }
      cmd::UpdateItems move;
      *move.mutable_header()->mutable_document() = other;
      kiapi::board::types::FootprintInstance elsewhere = fp;
      // 2 mm, not the 1 mm of the move inside the commit, so the two edits leave different
      // positions.
      elsewhere.mutable_position()->set_x_nm(fp.position().x_nm() + 2'000'000);
      move.add_items()->PackFrom(elsewhere);
      out += " | " + answer_of(plain_request(address, move));
      const kiapi::board::types::Track track = far_track(-110'000'000);
      cmd::CreateItems create;
      *create.mutable_header()->mutable_document() = other;
      create.add_items()->PackFrom(track);
      out += " | " + answer_of(plain_request(address, create));
      // An id no item has, so that a KiCad that took the deletion removes nothing.
      cmd::DeleteItems remove;
      *remove.mutable_header()->mutable_document() = other;
      remove.add_item_ids()->set_value("00000000-0000-0000-0000-0000000000bb");
      out += " | " + answer_of(plain_request(address, remove));
      cmd::GetItems read;
      *read.mutable_header()->mutable_document() = other;
      read.add_types(common::types::KOT_PCB_FOOTPRINT);
      out += " | " + answer_of(plain_request(address, read));
      return out;
    };
    // The two specifiers each change one thing: this one the file name within the same project,
    // the next the project's path under the same file name. Neither needs to exist on disk.
    common::types::DocumentSpecifier other_file = *doc;
    other_file.set_board_filename("elsewhere.kicad_pcb");
    out.other_board = aimed_at(other_file);
    common::types::DocumentSpecifier other_folder = *doc;
    other_folder.mutable_project()->set_path((board.parent_path() / "elsewhere").string());
    // Has to be read between the two rounds. The second is expected to reach the open board, which
    // KiCad knows by its file name, and would spoil the comparison.
    out.other_unchanged = track_ids() == tracks_before;
    if (auto after = footprint_by_id(address, board, fp.id().value()))
      out.other_unchanged = out.other_unchanged && after->position().x_nm() == fp.position().x_nm();
    out.other_project = aimed_at(other_folder);
    std::set<std::string> tracks_after = track_ids();
    // An id that was not there before belongs to a track one of the rounds made. It is deleted
    // under the open board's own specifier.
    for (const auto& id : tracks_after)
      if (!tracks_before.contains(id)) {
        cmd::DeleteItems remove;
        *remove.mutable_header()->mutable_document() = *doc;
        remove.add_item_ids()->set_value(id);
        plain_request(address, remove);
      }
    if (auto after = footprint_by_id(address, board, fp.id().value())) {
      // Sends the footprint as first read, which undoes the 2 mm move: from 52'000'000 back to
      // 50'000'000, say. If no round moved it, no request is made.
      if (after->position().x_nm() != fp.position().x_nm()) {
        cmd::UpdateItems back;
        *back.mutable_header()->mutable_document() = *doc;
        back.add_items()->PackFrom(fp);
        plain_request(address, back);
      }
    }
  }

  cmd::GetItems dimensions;
  *dimensions.mutable_header()->mutable_document() = *doc;
  // The type has to stand alone in the request, since the question is how KiCad treats a list of
  // nothing but dimensions.
  dimensions.add_types(common::types::KOT_PCB_DIMENSION);
  out.dimensions_only = answer_of(plain_request(address, dimensions));

  // The stackup comes last, so an error here ends the observation only after the restoring steps
  // above have run.
  bc::GetBoardStackup ask;
  *ask.mutable_board() = *doc;
  bc::BoardStackupResponse stackup;
  if (auto r = plain_call(address, ask, stackup); !r) return std::unexpected("GetBoardStackup: " + r.error());
  out.stackup_fields = set_field_names(stackup.stackup(), {}) + " | ";
  std::set<int> layer_fields;
  for (const auto& layer : stackup.stackup().layers()) {
    // Collects over all layers, so a field counts as soon as one layer sets it; copper and
    // dielectric layers need not set the same ones.
    set_field_numbers(layer, layer_fields);
    ++out.stackup_layers;
    // An unset `enabled` reads as false, so a stackup that leaves it out everywhere counts 0, as
    // is expected of KiCad 9.
    out.stackup_enabled += layer.enabled() ? 1 : 0;
    if (layer.has_dielectric()) out.dielectric_sublayers += layer.dielectric().layer_size();
  }
  // The empty layer only supplies the field names and their order; which of them are listed comes
  // from the numbers collected above.
  out.stackup_fields += set_field_names(kiapi::board::BoardStackupLayer{}, layer_fields);
  return out;
}

// Equality compares every field, so a field added to the struct has to be printed here too, or a
// comparison could fail with both sides looking the same. Texts that may hold spaces or " | "
// stand in quotes; flags print as 0 or 1.
std::ostream& operator<<(std::ostream& os, const ApiBehaviour& b) {
  return os << "{version " << b.version << ", flip " << b.flip_status << ", update_reply_moved "
            << b.update_reply_moved << ", read_in_commit_moved " << b.read_in_commit_moved << ", end_empty_id "
            << b.end_empty_id_status << ", commit_closed " << b.commit_closed << ", end_wrong_id "
            << b.end_wrong_id_status << ", board_unchanged " << b.board_unchanged << ", create_reply_as_asked "
            << b.create_reply_as_asked << ", delete_results " << b.delete_results << ", delete_removed "
            << b.delete_removed << ", box_while_held " << b.box_while_held << ", box_after_delete "
            << b.box_after_delete << ", other_board '" << b.other_board << "', other_project '" << b.other_project
            << "', other_unchanged " << b.other_unchanged << ", dimensions_only '"
            << b.dimensions_only << "', board_filename '" << b.board_filename << "', project '" << b.project_name
            << "' '" << b.project_path << "', stackup_layers " << b.stackup_layers << ", enabled "
            << b.stackup_enabled << ", dielectric_sublayers " << b.dielectric_sublayers << ", stackup_fields '"
            << b.stackup_fields << "'}";
}

namespace {
// `status` brings its own ": ", as in "AS_BAD_REQUEST: ". The file name has to stay the one
// observe_api_behaviour puts into its other specifier.
std::string refused_elsewhere(const std::string& status) {
  return status + "the requested document elsewhere.kicad_pcb is not open";
}
// Fits only commands of the kiapi.common.commands package, since that prefix is part of the text.
std::string unhandled(const std::string& command) {
  return "AS_UNHANDLED: no handler available for request of type kiapi.common.commands." + command;
}

// What both KiCads answer alike.
ApiBehaviour shared_api_behaviour(const fs::path& board, int stackup_layers) {
  // Sets only what the two versions share. The version, flip status, number of delete results,
  // answers for the other board and for dimensions, and the remaining stackup fields keep their
  // defaults until the callers fill them in.
  ApiBehaviour b;
  b.update_reply_moved = true;
  b.read_in_commit_moved = false;
  b.end_empty_id_status = "AS_OK";
  b.commit_closed = true;
  b.end_wrong_id_status = "AS_OK";
  b.board_unchanged = true;
  b.create_reply_as_asked = true;
  b.delete_removed = true;
  b.box_while_held = true;
  b.box_after_delete = false;
  // KiCad knows its open board by its file name alone: the same name in
  // another folder is served by the open board.
  b.other_project = "AS_OK | AS_OK | AS_OK | AS_OK | AS_OK | AS_OK";
  b.other_unchanged = true;
  // For "/work/demo/demo.kicad_pcb" these give "demo.kicad_pcb", "demo" and "/work/demo". The path
  // has to include its folder, or the project path comes out empty.
  b.board_filename = board.filename().string();
  b.project_name = board.stem().string();
  b.project_path = board.parent_path().string();
  b.stackup_layers = stackup_layers;
  return b;
}
}  // namespace

ApiBehaviour kicad9_api_behaviour(const fs::path& board, int stackup_layers) {
  ApiBehaviour b = shared_api_behaviour(board, stackup_layers);
  b.version = "9.0.8";
  // With this status the observation drops the commit and skips the flip back.
  b.flip_status = "AS_UNHANDLED";
  b.delete_results = 0;  // a deletion is answered with no result per item
  // Commits are not checked against the open board; item edits are.
  b.other_board = "AS_OK | AS_OK | " + refused_elsewhere("AS_BAD_REQUEST: ") + " | " + refused_elsewhere("AS_BAD_REQUEST: ") +
                  " | " + unhandled("DeleteItems") + " | " + unhandled("GetItems");
  b.dimensions_only = "AS_BAD_REQUEST: none of the requested types are valid for a Board object";
  b.stackup_enabled = 0;
  b.dielectric_sublayers = 0;
  b.stackup_fields = "layers | thickness layer type material_name user_name dielectric";
  return b;
}

ApiBehaviour kicad10_api_behaviour(const fs::path& board, int stackup_layers, int dielectric_sublayers) {
  ApiBehaviour b = shared_api_behaviour(board, stackup_layers);
  b.version = "10.0.7";
  b.flip_status = "AS_OK";
  b.delete_results = 1;
  // The four parts with the refusal are BeginCommit, EndCommit, UpdateItems and CreateItems, in
  // the order `aimed_at` sends them. Unlike KiCad 9, this one checks the named document for
  // commits too.
  b.other_board = refused_elsewhere("AS_BAD_REQUEST: ") + " | " + refused_elsewhere("AS_BAD_REQUEST: ") + " | " +
                  refused_elsewhere("AS_BAD_REQUEST: ") + " | " + refused_elsewhere("AS_BAD_REQUEST: ") + " | " +
                  unhandled("DeleteItems") + " | " + unhandled("GetItems");
  b.dimensions_only = "AS_OK";
  // Every layer is expected to be enabled, so the count equals the number of layers.
  b.stackup_enabled = stackup_layers;
  b.dielectric_sublayers = dielectric_sublayers;
  b.stackup_fields =
      "finish impedance edge layers | thickness layer enabled type color material_name user_name dielectric "
      "soldermask silkscreen";
  return b;
}

// Without an editor there is no open board to look up, so the item request's specifier is built by
// hand from the document type and the bare file name. The answers are returned as text, refusals
// included, because the refusals are what a test wants to see.
std::vector<std::string> board_requests_without_editor(const std::string& address, const fs::path& board) {
  namespace cmd = common::commands;
  cmd::GetOpenDocuments docs;
  docs.set_type(common::types::DOCTYPE_PCB);
  cmd::GetItems items;
  items.mutable_header()->mutable_document()->set_type(common::types::DOCTYPE_PCB);
  items.mutable_header()->mutable_document()->set_board_filename(board.filename().string());
  items.add_types(common::types::KOT_PCB_FOOTPRINT);
  return {answer_of(plain_request(address, docs)), answer_of(plain_request(address, items))};
}

}  // namespace tolvane::ipc::testing
