// Plain requests to a running KiCad, for the real-KiCad tests: one NNG
// request/reply exchange per call, built from KiCad's messages alone and never
// through tolvane's IPC client, so what these read is what KiCad holds and not
// what the code under test believes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "kiapi/common/envelope.pb.h"
#include "kiapi/common/types.pb.h"

namespace tolvane::ipc::testing {

// One exchange: `command` packed into an ApiRequest, the ApiResponse as KiCad
// sent it (any status). The error holds why no reply came.
std::expected<kiapi::common::ApiResponse, std::string> plain_request(
    const std::string& address, const google::protobuf::Message& command,
    std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The reply's message unpacked into `out` when KiCad answered AS_OK; else the
// error holds the status name and KiCad's text.
std::expected<void, std::string> plain_call(const std::string& address, const google::protobuf::Message& command,
                                            google::protobuf::Message& out,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The board documents KiCad has open.
std::vector<kiapi::common::types::DocumentSpecifier> open_boards(const std::string& address);
// Whether KiCad has a board of that file name open and answers item requests
// for it: the ready probe of the kit's LiveEditor.
bool board_is_open(const std::string& address, const std::filesystem::path& board);
// Whether KiCad has finished starting: it answers a request for its open
// boards with anything but AS_NOT_READY (which it gives while it starts).
// The ready probe of a KiCad that holds no board, such as its project manager.
bool api_has_settled(const std::string& address, const std::filesystem::path& file);
// The specifier of the open board of that file name (what GetOpenDocuments gave).
std::expected<kiapi::common::types::DocumentSpecifier, std::string> board_document(
    const std::string& address, const std::filesystem::path& board);

// What KiCad holds of every footprint of that board.
struct LiveFootprint {
  std::string id;       // KIID
  std::string ref;
  std::string value;
  std::string fpid;     // "Lib:Name"
  int layer = 0;        // KiCad API layer number (F.Cu 3, B.Cu 34 in KiCad 9's enum)
  long long x_nm = 0;
  long long y_nm = 0;
  double angle_deg = 0;
};
std::expected<std::vector<LiveFootprint>, std::string> live_footprints(const std::string& address,
                                                                       const std::filesystem::path& board);
// Every item of these types on that board, packed as KiCad sent them.
std::expected<std::vector<google::protobuf::Any>, std::string> live_items(
    const std::string& address, const std::filesystem::path& board,
    const std::vector<kiapi::common::types::KiCadObjectType>& types);

// The items selected in the editor of that board, packed as KiCad sent them.
std::expected<std::vector<google::protobuf::Any>, std::string> live_selection(const std::string& address,
                                                                              const std::filesystem::path& board);

}  // namespace tolvane::ipc::testing

namespace tolvane::ipc::testing {

// What a KiCad does where its versions differ, observed on an open board with
// plain requests. The board is left as it was: the one commit is dropped and
// a footprint a KiCad flips is flipped back.
struct ApiBehaviour {
  std::string version;             // "major.minor.patch" of GetVersion
  std::string flip_status;         // the status of FlipItems for one footprint, inside a commit
  bool update_reply_moved = false;   // UpdateItems' reply carries the moved footprint
  bool read_in_commit_moved = false; // a GetItems inside the open commit sees it moved
  std::string end_empty_id_status;   // EndCommit{id "", drop} with the client's commit open
  bool commit_closed = false;        // a new BeginCommit is taken after that
  std::string end_wrong_id_status;   // then EndCommit{an id KiCad never gave, drop} with a commit open
  bool board_unchanged = false;      // the footprint is back where it was
  // A track made outside a commit and deleted again: whether CreateItems'
  // answer carries it with a KIID and its ends, how many per-item results
  // DeleteItems' answer has (-1: no answer), and whether it is gone after.
  bool create_reply_as_asked = false;
  int delete_results = -1;
  bool delete_removed = false;
  // Whether GetBoundingBox, asked for the track alone, answers with its box
  // while it is held and leaves it out once it is deleted.
  bool box_while_held = false;
  bool box_after_delete = true;
  std::string dimensions_only;     // "<status>: <text>" of GetItems for dimensions alone
  // "<status>: <text>" of BeginCommit, EndCommit dropping a commit opened on
  // the open board, UpdateItems (the footprint moved), CreateItems (a
  // track), DeleteItems (an id no item has) and GetItems, joined by " | ",
  // whose header names another board file of the same project; then the
  // same for a header naming the open board's file name in another project
  // folder. Whether the board is as it was after the first (what the second
  // changes is undone).
  std::string other_board;
  std::string other_project;
  bool other_unchanged = false;
  std::string board_filename;      // as GetOpenDocuments names the board
  std::string project_name, project_path;
  int stackup_layers = 0;
  int stackup_enabled = 0;         // layers with `enabled` set
  int dielectric_sublayers = 0;    // the dielectrics' property entries, all together
  // The stackup's fields KiCad sets, by name: "finish impedance edge layers |
  // <the fields set on any layer>", each part in field order.
  std::string stackup_fields;
  bool operator==(const ApiBehaviour&) const = default;
};
// Every field by name, for a failing comparison's message.
std::ostream& operator<<(std::ostream& os, const ApiBehaviour& b);
std::expected<ApiBehaviour, std::string> observe_api_behaviour(const std::string& address,
                                                               const std::filesystem::path& board);
// What KiCad 9.0.8's PCB editor answers (seen on KiCad's demo boards) for a
// board at `board` with `stackup_layers` stackup layers.
ApiBehaviour kicad9_api_behaviour(const std::filesystem::path& board, int stackup_layers);
// What KiCad 10.0.7's PCB editor answers (seen on KiCad's demo boards) for
// such a board whose dielectrics hold `dielectric_sublayers` property entries.
ApiBehaviour kicad10_api_behaviour(const std::filesystem::path& board, int stackup_layers, int dielectric_sublayers);

// "<status>: <text>" of the requests a KiCad without a PCB editor (its
// project manager alone) is asked first: open boards, then a board's items.
std::vector<std::string> board_requests_without_editor(const std::string& address, const std::filesystem::path& board);

}  // namespace tolvane::ipc::testing
