// place_component, duplicate_component and place_component_array: new
// footprints from a footprint library. Every new footprint is built afresh
// from the library (a duplicate too: only the source's value, layer and
// rotation are carried over, never its nets or edits). Once KiCad has taken a
// creation, a failed or disagreeing read-back is an unknown outcome, never a
// plain failure: a retry would place the footprints twice, and nothing here
// deletes what KiCad may have created.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"
#include "tolvane_core/footprint/board_footprint_text.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_core/board/saved_board.hpp"

namespace tolvane::core::pcb_components {
namespace {

namespace fs = std::filesystem;

// One new footprint for the board KiCad holds open: the library footprint
// built as the update builds the ones it adds, refused before anything is
// sent when KiCad's API cannot carry it whole, and created with one
// CreateItems (no commit bracket), read back.
LiveBoardAttempt<ipc::FootprintSummary> create_footprint_live(const LiveBoardContext& context,
                                                              const fs::path& board, const std::string& lib_id,
                                                              const std::string& reference, const std::string& value,
                                                              double x, double y, double rotation) {
  // Callers must look at the attempt's outcome before they touch its data: the summary is read
  // only on the Live path, and an early return inside this callback leaves through the outcome
  // instead.
  return attempt_live_board_for<ipc::FootprintSummary>(
      context, board,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        // The library footprint is prepared for the version that the connected KiCad reports, so
        // this has to happen inside the callback, where a client exists.
        TOLVANE_ASSIGN_OR_RETURN(auto library, footprint::library_footprint_for_live_placement(lib_id, board, ipc::reported_version(client)));
        // Both preparing steps come before the create call, so a footprint that cannot be built
        // ends the attempt with nothing created.
        TOLVANE_ASSIGN_OR_RETURN(auto item, footprint::live_placement_item(library, lib_id, reference, value, {x, y}, rotation));
        return ipc::create_live_footprint(client, board, reference, std::move(item));
      });
}

// The footprint's value when nothing else names one: its name in the library.
std::string entry_name_of(const std::string& lib_id) {
  // Splits at the first colon: "Lib:R_0603" gives "R_0603", an id without a colon comes back
  // whole, and one that ends in its only colon gives an empty value.
  const std::size_t colon = lib_id.find(':');
  return colon == std::string::npos ? lib_id : lib_id.substr(colon + 1);
}

// A bare file name such as "a.kicad_pcb" has no parent path and gives nullopt, so the caller
// passes on "no folder" and not an empty path.
std::optional<fs::path> project_folder_of(const fs::path& board) {
  if (!board.has_parent_path()) return std::nullopt;
  return board.parent_path();
}

// The change went through; only its proof failed.
Error change_may_stand(const std::string& command, const std::string& what, Error cause) {
  // Use this only after the commit has returned success. The original error stays attached as the
  // cause, so the answer still tells which step failed.
  return ipc::ipc_error(ipc::IpcOutcomeUnknown{command, what + "; the change may stand"}).caused_by(std::move(cause));
}

// A JSON number written as a non-negative integer.
std::optional<std::uint64_t> non_negative_integer(const json& args, std::string_view key) {
  // A missing key, a negative number and a float such as 3.0 all give nullopt, so the caller can
  // answer them with one message.
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Unsigned values go first because is_number_integer is true for them as well; reading one above
  // the int64 maximum as signed would turn it negative and lose it.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Stops at the first argument that fails, so the order of the reads decides which problem the
// caller hears about. Rotation falls back to 0, and an absent layer keeps the default of the
// request type.
Result<PlaceComponentRequest> read_place_component(const json& args) {
  PlaceComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.footprint, text_arg(args, "footprint", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, optional_value_arg(args, "rotation", sexp::ValueKind::angle, 0));
  TOLVANE_ASSIGN_OR_RETURN(auto layer, optional_text_arg(args, "layer"));
  if (layer) request.layer = std::move(*layer);
  return request;
}

// Checks the request against the library first, then tries the board KiCad holds open, and edits
// the saved file only when the write decision allows it.
ToolAnswer place_component(const PlaceComponentRequest& request, const LiveBoardContext& context) {
  const double x = request.x;
  const double y = request.y;
  const double rotation = request.rotation;
  const std::string& layer = request.layer;
  const fs::path board = platform::utf8_path(request.board);
  const std::string& lib_id = request.footprint;
  const std::string& reference = request.reference;

  // The layer is checked before the library is read, so a back-side request is refused without any
  // file or KiCad work.
  if (auto front = footprint::refuse_back_side_layer(layer); !front) return answered(std::unexpected(std::move(front).error()));
  auto library = footprint::load_library_footprint_text(lib_id, board);
  if (!library) return error_text_result(library.error().message());
  // The prepared text is only tested and then dropped. It shows that the footprint can be built
  // from these arguments before either route starts; the live route and the file route each build
  // their own form afterwards.
  if (auto prepared = footprint::prepare_footprint_for_board(*library, lib_id, reference, std::nullopt, x, y, rotation,
                                                             layer);
      !prepared)
    return error_text_result(prepared.error().message());

  auto attempt = create_footprint_live(context, board, lib_id, reference, entry_name_of(lib_id), x, y, rotation);
  // The outcome of the live attempt is what decides whether the file may be edited. Of the four
  // kinds only ClosedBoard leaves the switch; the others return from it, so the file code below
  // never runs after a live placement.
  BoardWriteDecision decision = admit_closed_board_edit(context, board, "placement", attempt.outcome);
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live: {
      // The answer is filled from the summary of the created footprint, not from the request, so
      // it shows the position and layer as KiCad reports them.
      const ipc::FootprintSummary& s = *attempt.data;
      return json_text_result(json{{"placed", s.reference},
                                   {"footprint", s.footprint},
                                   {"x", s.position.x},
                                   {"y", s.position.y},
                                   {"rotation", s.orientation},
                                   {"layer", s.layer},
                                   {"source", "ipc"}});
    }
    case BoardWriteDecision::Kind::Refused: return std::unexpected(std::move(*decision.refusal));
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    case BoardWriteDecision::Kind::ClosedBoard: break;
  }
  // The saved board takes the library's own text, every pad as it is written.
  auto board_text =
      footprint::board_footprint_text_from_library(lib_id, x, y, rotation, reference, project_folder_of(board));
  if (!board_text) return error_text_result(board_text.error().message());
  auto inserted = insert_footprint_into_saved_board(board, {std::move(*board_text)});
  if (!inserted) {
    // An unusable file and an I/O failure become plain errors, and whatever else can go wrong is
    // worded by closed_board_edit_refusal.
    const ClosedBoardError error = closed_board_error_of(inserted.error());
    if (error.kind == ClosedBoardError::Kind::Unusable)
      return fail("Refusing to write " + platform::display_path(board) + ": " + error.text +
                  ". The board file was left untouched.");
    // Unlike the branch above, this message adds no promise that the file was left untouched.
    if (error.kind == ClosedBoardError::Kind::Io) return fail(error.text);
    return answered(std::unexpected(closed_board_edit_refusal(inserted.error())));
  }
  // There is no KiCad summary on this route, so the numbers are those of the request. The source,
  // fallback_reason and warning keys tell the caller that the file was edited and why.
  json placed{{"placed", reference},
              {"footprint", lib_id},
              {"x", x},
              {"y", y},
              {"rotation", rotation},
              {"layer", layer},
              {"source", "file"},
              {"fallback_reason", closed_board_authority(*decision.authority)},
              {"warning", closed_board_edit_note(*decision.authority)}};
  // A successful insert can still return entries to report; the key appears only when there are
  // some.
  if (!inserted->empty()) placed["left_out"] = *inserted;
  return json_text_result(std::move(placed));
}

// Takes no rotation, layer or value, because duplicate_component reads these from the source
// footprint when it runs.
Result<DuplicateComponentRequest> read_duplicate_component(const json& args) {
  DuplicateComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.new_reference, text_arg(args, "new_reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  return request;
}

// Works through KiCad alone: an outcome other than Live, in the read or in the creation, ends in
// an error, with no fallback to the saved file.
ToolAnswer duplicate_component(const DuplicateComponentRequest& request, const LiveBoardContext& context) {
  const double x = request.x;
  const double y = request.y;
  const fs::path board = platform::utf8_path(request.board);
  const std::string& reference = request.reference;
  const std::string& new_reference = request.new_reference;

  // Reading the source and creating the copy are two separate live attempts. The copy therefore
  // follows the source as it was at this read, even if it is edited before the second attempt.
  auto source = attempt_live_board_for<ipc::FootprintSummary>(
      context, board,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        TOLVANE_ASSIGN_OR_RETURN(auto found, ipc::read_bound_board_footprint(client, reference));
        if (!found) return fail("Footprint '" + reference + "' not found");
        return std::move(*found);
      });
  // This check must stay ahead of the dereference below, since data is relied on only for a Live
  // outcome.
  if (source.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(source.outcome)));
  const ipc::FootprintSummary& from = *source.data;

  // Here the layer comes from the source footprint, not from an argument, so a source on the back
  // side cannot be duplicated.
  if (auto front = footprint::refuse_back_side_layer(from.layer); !front) return answered(std::unexpected(std::move(front).error()));
  auto library = footprint::load_library_footprint_text(from.footprint, board);
  if (!library) return error_text_result(library.error().message());
  // As in place_component, the result serves only as a check before the creation; the source's
  // value is passed along, where a new placement passes none.
  auto prepared = footprint::prepare_footprint_for_board(*library, from.footprint, new_reference, from.value, x, y,
                                                         from.orientation, from.layer);
  if (!prepared) return error_text_result(prepared.error().message());
  auto created = create_footprint_live(context, board, from.footprint, new_reference, from.value, x, y,
                                       from.orientation);
  if (created.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(created.outcome)));
  return json_text_result(json{{"duplicated_from", reference},
                               {"new_reference", created.data->reference},
                               {"x", created.data->position.x},
                               {"y", created.data->position.y}});
}

namespace {

// One footprint of the array, with its reference and position worked out before KiCad is
// contacted.
struct ArrayCell {
  std::string reference;
  double x = 0, y = 0;
};

// Bounds the memory and the loop of place_component_array. The refusal text in
// read_place_component_array spells the number out, so change both together.
constexpr std::uint64_t kMaxArrayCells = 10000;

// Creates every cell in one commit and reads them back; a cell whose
// reference is already on the board stops everything before the commit.
Result<json> commit_footprint_array(const ipc::IpcClient& client, const fs::path& board_path, const std::string& lib_id,
                                    const std::vector<ArrayCell>& cells, const std::string& value) {
  // The board is read first so that the collision check sees the references present just before
  // the commit.
  TOLVANE_ASSIGN_OR_RETURN(auto before, ipc::read_bound_board_footprints(client));
  std::unordered_set<std::string> on_board;
  for (const auto& s : before) on_board.insert(s.reference);
  std::string collisions;
  // Goes through every cell instead of stopping at the first clash, so one refusal names them all:
  // with R2 and R5 taken it lists "R2, R5".
  for (const auto& cell : cells) {
    if (!on_board.contains(cell.reference)) continue;
    collisions += (collisions.empty() ? "" : ", ") + cell.reference;
  }
  if (!collisions.empty())
    return fail(ipc::ipc_error(
        ipc::RefusedBeforeSending{"footprint references already exist on the board: " + collisions}));

  // Loaded once and used for each cell, so it must not be moved from inside the loop.
  TOLVANE_ASSIGN_OR_RETURN(auto library, footprint::library_footprint_for_live_placement(lib_id, board_path, ipc::reported_version(client)));
  std::vector<ipc::AnyItem> items;
  items.reserve(cells.size());
  for (const auto& cell : cells) {
    // Array members are placed with rotation 0; the request has no rotation for them.
    auto item = footprint::live_placement_item(library, lib_id, cell.reference, value, {cell.x, cell.y}, 0);
    // One cell that cannot be built drops the whole array while nothing has been committed yet,
    // and the error names its reference.
    if (!item) return fail(Error("failed to prepare " + cell.reference).caused_by(std::move(item).error()));
    items.push_back(std::move(*item));
  }
  // The items are moved into the callback, so it can run only once; cells stays intact for the
  // read-back. The bool carries no meaning, as success or failure lies in the Result. An error
  // from the commit itself is passed on as it comes.
  TOLVANE_TRY(ipc::run_batch_commit<bool>(client, "Place footprint array", [&](const ipc::IpcClient& c) -> Result<bool> {
    TOLVANE_ASSIGN_OR_RETURN(auto board, ipc::resolve_bound_board(c));
    TOLVANE_TRY(ipc::create_items(c, board, std::move(items)));
    return true;
  }));

  // The footprints are in KiCad's undo history from here on.
  const std::string what = "the array of " + std::to_string(cells.size()) + " footprints was committed";
  auto after = ipc::read_bound_board_footprints(client);
  if (!after) return fail(change_may_stand("Place footprint array", what + " but its read-back failed", after.error()));
  // Indexing by reference lets each cell be looked up directly instead of searching the whole
  // board again for it.
  auto by_reference = board::index_summaries_by_reference(*after);
  json rows = json::array();
  for (const auto& cell : cells) {
    // extract takes the entry out of the index, so one footprint on the board cannot vouch for two
    // cells.
    auto node = by_reference.extract(cell.reference);
    if (node.empty())
      return fail(change_may_stand("Place footprint array", what + " but its read-back disagrees",
                                   Error("committed footprint '" + cell.reference + "' was not found on the board")));
    // Rows keep the order of the cells, while the positions are those that KiCad returned.
    rows.push_back(json{{"reference", cell.reference}, {"x", node.mapped().position.x}, {"y", node.mapped().position.y}});
  }
  return rows;
}

}  // namespace

// The counts are checked before the spacing and the reference numbers, because the later overflow
// test needs a cell count that is known to be at least 1.
Result<ComponentArrayRequest> read_place_component_array(const json& args) {
  ComponentArrayRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.footprint, text_arg(args, "footprint", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.start_x, number_arg(args, "start_x"));
  TOLVANE_ASSIGN_OR_RETURN(request.start_y, number_arg(args, "start_y"));
  auto count_x = non_negative_integer(args, "count_x");
  if (!count_x) return std::unexpected(refuse_argument("count_x", "missing or not a non-negative integer"));
  request.count_x = *count_x;
  // The fallback of 1 makes count_x alone describe a single row.
  TOLVANE_ASSIGN_OR_RETURN(request.count_y, count_arg(args, "count_y", 1, OutOfRange::UseFallback));
  // Unsigned multiplication wraps silently, so the limit is tested by division first: 2^63 by 2
  // would give 0, but 2^63 exceeds max / 2 and is refused. A count_y of 0 skips the division and
  // is caught by the next check.
  if (request.count_y != 0 && request.count_x > std::numeric_limits<std::uint64_t>::max() / request.count_y)
    return std::unexpected(refuse_text("Array dimensions overflow."));
  const std::uint64_t cells_wanted = request.count_x * request.count_y;
  if (cells_wanted == 0 || cells_wanted > kMaxArrayCells)
    return std::unexpected(refuse_text("Array dimensions must be non-zero and contain at most 10,000 components."));
  TOLVANE_ASSIGN_OR_RETURN(request.spacing_x, number_arg(args, "spacing_x"));
  // Must follow the read of spacing_x, which is its default; leaving it out gives equal spacing
  // both ways.
  TOLVANE_ASSIGN_OR_RETURN(request.spacing_y,
                           optional_value_arg(args, "spacing_y", sexp::ValueKind::coordinate, request.spacing_x));
  TOLVANE_ASSIGN_OR_RETURN(auto prefix, optional_text_arg(args, "ref_prefix"));
  if (prefix) request.ref_prefix = std::move(*prefix);
  TOLVANE_ASSIGN_OR_RETURN(request.ref_start, count_arg(args, "ref_start", 1, OutOfRange::UseFallback));
  // The last number used is ref_start + cells_wanted - 1. With 5 cells, a start of max - 4 still
  // fits and max - 3 is refused. The subtraction cannot wrap, since zero cells were refused above.
  if (request.ref_start > std::numeric_limits<std::uint64_t>::max() - (cells_wanted - 1))
    return std::unexpected(refuse_text("Reference number overflow."));
  return request;
}

ToolAnswer place_component_array(const ComponentArrayRequest& request, const LiveBoardContext& context) {
  const fs::path board = platform::utf8_path(request.board);
  const std::string& lib_id = request.footprint;
  // Multiplied without a check: this relies on read_place_component_array having bounded the
  // product. A request built in another way must keep to the same limit.
  const std::uint64_t cells_wanted = request.count_x * request.count_y;

  // The text itself is not used further; loading it makes an unknown footprint fail before KiCad
  // is contacted.
  auto library = footprint::load_library_footprint_text(lib_id, board);
  if (!library) return error_text_result(library.error().message());
  const std::string value = entry_name_of(lib_id);

  std::vector<ArrayCell> cells;
  cells.reserve(cells_wanted);
  // The number runs on from row to row. With prefix R, start 1, three columns and two rows, the
  // first row gets R1 to R3 and the second R4 to R6. The increment after the last cell may wrap to
  // 0, but that number is not used.
  std::uint64_t number = request.ref_start;
  for (std::uint64_t r = 0; r < request.count_y; ++r) {
    for (std::uint64_t c = 0; c < request.count_x; ++c, ++number) {
      // Each position is computed from the start, not from the previous cell, so rounding does not
      // build up. With start (10, 20) and spacing 5 by 4, column 1 of row 1 lands at (15, 24).
      cells.push_back(ArrayCell{request.ref_prefix + std::to_string(number),
                                request.start_x + static_cast<double>(c) * request.spacing_x,
                                request.start_y + static_cast<double>(r) * request.spacing_y});
    }
  }

  auto attempt = attempt_live_board_for<json>(
      context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<json> {
        return commit_footprint_array(client, board, lib_id, cells, value);
      });
  // Arrays have no saved-file route, so an outcome other than Live is an error.
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(prefixed_failure("IPC array error: ", attempt.outcome)));
  // The count has to be taken before the next line moves the rows out of the attempt.
  const std::size_t placed = attempt.data->size();
  return json_text_result(json{{"components", std::move(*attempt.data)}, {"placed_count", placed}});
}

}  // namespace tolvane::core::pcb_components
