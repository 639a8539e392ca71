// The pieces of a saved- or live-board edit that several toolsets share: the
// live-first decision, the guarded write of the saved file, where new items
// go, point lists and zone filters from the arguments, and the saved-board
// zone reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::board {

// An item class that KiCad could not list for a live board.
struct UnavailableItemClass {
  std::string item_class;
  // refused: KiCad's status name and message; undecodable: how many were listed.
  std::optional<std::string> kiapi_status;
  std::string message;
  std::optional<std::uint64_t> listed_count;
};

// ---- the live-first edit decision ----

// What a board writer does after its live job.
template <typename T>
struct LiveEditContinuation {
  enum class Kind { Live, Saved, Finished, Failed };
  Kind kind = Kind::Finished;
  std::optional<T> payload;                 // Live
  std::optional<BoardAuthority> authority;  // Saved
  std::optional<Error> refusal;             // Finished
  std::optional<Error> error;               // Failed
};

// Runs the writer's job on the live board (off the calling thread) and
// decides: the job's payload; the saved file, with the authority that allows
// it; a refusal; or a failure of the call. `label` names the change
// in messages ("board text").
template <typename T, typename Job>
LiveEditContinuation<T> run_live_board_edit(const LiveBoardContext& live, const std::filesystem::path& board,
                                            std::string_view label, Job&& job) {
  LiveBoardAttempt<T> attempt =
      ipc::run_blocking_job([&] { return attempt_live_board_for<T>(live, board, std::forward<Job>(job)); });
  BoardWriteDecision decision = admit_closed_board_edit(live, board, label, attempt.outcome);
  LiveEditContinuation<T> out;
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live:
      out.kind = LiveEditContinuation<T>::Kind::Live;
      out.payload = std::move(attempt.data);
      break;
    case BoardWriteDecision::Kind::ClosedBoard:
      out.kind = LiveEditContinuation<T>::Kind::Saved;
      out.authority = std::move(decision.authority);
      break;
    case BoardWriteDecision::Kind::Refused:
      out.kind = LiveEditContinuation<T>::Kind::Finished;
      out.refusal = std::move(decision.refusal);
      break;
    case BoardWriteDecision::Kind::Failed:
      out.kind = LiveEditContinuation<T>::Kind::Failed;
      out.error = std::move(decision.error);
      break;
  }
  return out;
}

// "<operation> could not edit '<board>': the board is in KiCad 5's format
// ...": for a board older than KiCad 6's format, said before an edit plans on
// a reading of the file that assumes today's (its layer table, its zones);
// none for every other board. The write refuses such a board in any case.
std::optional<Error> older_board_edit_refusal(const std::filesystem::path& board, std::string_view text,
                                                       std::string_view operation);

// The write every saved-board edit ends with: KiCad's editor lock checked
// again (KiCad may have opened the board since it was found closed), then the
// new text written only while the file still holds `read` byte for byte, and
// read back. Refused when KiCad's editor holds the board, when the file
// changed, or when the write could not be confirmed; any other failure (an
// unreadable lock, an error before the comparison) is the call's.
Status commit_saved_board_text(const std::filesystem::path& board, std::string_view read, std::string_view updated,
                               std::string_view operation);
// The offset just before the file's last ")", where new items go so that they
// close the board list; the end of the text when it has none.
std::size_t board_insertion_point(std::string_view text);
// New item text (built with (uuid "…") clauses) in the id token the board's
// own items use: KiCad 6 and 7 write (tstamp <uuid>), bare, and KiCad 7 reads
// no other; KiCad 8 on write (uuid "<uuid>"), and read both.
bool board_ids_are_tstamps(std::string_view board_text);
std::string in_board_id_token(std::string_view board_text, std::string item);

// ---- new copper ----

// Why new copper cannot go on `layer`, whatever the board: "'<layer>' is not a
// copper layer; use F.Cu, B.Cu or an inner In<n>.Cu" for a layer KiCad names
// as one of its others (F.SilkS, F.Silkscreen, Edge.Cuts); none for any other
// name, which the board's own table judges (board_copper_layer). KiCad answers
// a track sent on a silkscreen layer as created and keeps nothing, and keeps
// a zone there that pours no copper, so every tool that makes tracks, arcs or
// zones asks this before it sends, writes or deletes anything.
std::optional<std::string> copper_layer_problem(std::string_view layer);

// Whether `layer` can only be a name a board gives one of its layers: none of
// KiCad's names, and not written like one of its copper names ("in1.cu" and
// "In.Cu" are KiCad's names mistyped, "GND" may be the board's).
bool is_board_given_layer_name(std::string_view layer);

// A copper layer of a board: KiCad's name for it and the name the board gives
// it (the user's, or KiCad's own where the user gave none).
struct BoardCopperLayer {
  std::string name;
  std::string board_name;
};

// The copper layers of a saved board's table, in its order.
std::vector<BoardCopperLayer> saved_copper_layers(const sexp::BoardLayerTable& table);

// KiCad's name of the copper layer that `given` names on a board whose copper
// layers are `copper`, by KiCad's name or by the board's; else why not, with
// the board's copper layers as it names them: "'In1.Cu' is not a copper layer
// of this board; its copper layers are F.Cu ("Top"), B.Cu ("Bottom")". With
// no copper layers to judge by (a board without a layer table), KiCad's own
// copper names are taken as they are.
Result<std::string> board_copper_layer(std::span<const BoardCopperLayer> copper,
                                                           std::string_view given);

// The same asked of the board KiCad holds open, before anything is sent to
// it: F.Cu and B.Cu need no request; another of KiCad's names is looked up
// among the board's enabled layers, and any other name among the names KiCad
// gives the board's copper layers.
struct LiveCopperLayer {
  std::string name;                   // KiCad's name; empty with a problem
  std::optional<std::string> problem;  // why the board has no such copper layer
  // The board's enabled copper layers where they were read; empty for F.Cu
  // and B.Cu given by KiCad's names.
  std::vector<std::string> enabled;
};
Result<LiveCopperLayer> live_copper_layer(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                          std::string_view given);

// KiCad's name of the layer that `given` names on the board at `board`: a
// name KiCad knows for the layer ("F.SilkS", or the "F.Silkscreen" its editor
// shows) as it is, else one the board's saved table gives a layer (the user's
// "Notes" for User.1); else why not, with the board's layers as it names
// them. What new items are written on goes into the file and to KiCad by
// KiCad's name alone.
Result<std::string> board_layer_named(const std::filesystem::path& board, std::string_view given);

// ---- points and filters ----

struct PointMm {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointMm&, const PointMm&) = default;
};

struct ZoneFilter {
  std::optional<std::vector<std::string>> uuids;
  std::optional<std::string> name;
  std::optional<std::string> layer;
};
bool zone_filter_matches(const ZoneFilter& filter, std::string_view uuid, std::string_view name,
                         std::span<const std::string> layers);

// Nothing when the custom-rules file was created; else set_layer_constraints'
// refusal: conflict when the file appeared after it was read, otherwise
// "set_layer_constraints could not create '<path>': <error>".
std::optional<Error> dru_file_create_error(const Status& created, const std::filesystem::path& path);

// ---- saved-board readers ----

// The word after a leading "(" up to white space or a parenthesis.
std::optional<std::string_view> item_head_word(std::string_view item_text);
// The span that removes the item with its own line, or the item alone.
sexp::Span removal_span_of(std::string_view text, sexp::Span item);

struct ZoneBounds {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};
struct SavedZoneItem {
  std::optional<ZoneBounds> bounds;
  std::string uuid;
  std::string name;
  std::vector<std::string> layers;
  std::uint32_t priority = 0;
  sexp::Span removal;
};
// Copper zones only: rule areas and teardrops give nothing.
std::optional<SavedZoneItem> read_saved_zone_item(std::string_view text, sexp::Span item);

}  // namespace tolvane::core::board
