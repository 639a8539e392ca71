// Footprint edits of a saved .kicad_pcb that no KiCad editor holds (whether
// that road may be taken is decided beforehand by the live-board guard).
// Nothing is parsed into a tree and printed back: the board is read as text,
// its footprints are located as byte spans, every check is made and every
// byte-range edit computed against the text as read, the result is written
// only if the file still holds that text, and a fresh read confirms each
// change. Bytes outside the edited spans keep KiCad's own formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/edit.hpp"

namespace tolvane::core {

// ---- the edit frame ----

struct ClosedBoardError {
  enum class Kind {
    ReferenceNotFound,   // text: the reference
    ReferenceAmbiguous,  // text: the reference
    DuplicateReference,  // text: the reference
    Unusable,            // text: the refusal
    Conflict,            // path: the board changed after it was read; nothing written
    OutcomeUncertain,    // path, text: a write was attempted and is not confirmed
    Locked,              // path, text: KiCad's editor lock file refused the write; nothing written
    Io,                  // text: reading or writing failed
  };
  Kind kind = Kind::Unusable;
  std::string text;
  std::filesystem::path path;

  static ClosedBoardError unusable(std::string message) { return {Kind::Unusable, std::move(message), {}}; }
  static ClosedBoardError uncertain(std::filesystem::path path, std::string reason) {
    return {Kind::OutcomeUncertain, std::move(reason), std::move(path)};
  }

  // A sentence for the client.
  std::string message() const;
  // The variant name with its fields, as in `Unusable("...")`.
  std::string debug() const;
};

// A closed-board edit fails with an Error carrying its ClosedBoardError, which
// callers branch on; the Error's message is the error's own sentence.
std::unexpected<Error> closed_board_failure(ClosedBoardError error);
// The ClosedBoardError a failure carries; any other failure reads as Io with
// its text.
ClosedBoardError closed_board_error_of(const Error& failure);

// One node of the span scanner; offsets into the board text, end exclusive.
struct SpanNode {
  enum class Kind { Atom, Str, List };
  Kind kind = Kind::Atom;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<SpanNode> elements;  // lists only

  bool is_list() const { return kind == Kind::List; }
};

// The board text exactly as read, and every top-level footprint in file order.
struct LocatedBoard {
  std::string text;
  std::vector<SpanNode> footprints;
};

// Nothing, or why the text is not one well-formed (kicad_pcb ...) list.
std::optional<std::string> check_edited_board_text(std::string_view text);
// The same check for a text whose one list must be named `root_head`
// ("the root expression is not (<root_head> …)").
std::optional<std::string> check_single_list_text(std::string_view text, std::string_view root_head);

Result<LocatedBoard> locate_board_footprints(std::string text);
// The saved board read and located; an Io error when it cannot be read.
Result<LocatedBoard> read_located_board(const std::filesystem::path& board);
// Scans the list opened by the "(" at `start`; "is not balanced" or "has a
// string without a closing quote" on failure.
Result<SpanNode> scan_footprint_spans(std::string_view text, std::size_t start);
// The first element that is a list whose head atom is `name`.
const SpanNode* find_child_list(const SpanNode& node, std::string_view text, std::string_view name);
// An atom's bytes, a string's content with escapes resolved; none for a list.
std::optional<std::string> span_node_text(const SpanNode& node, std::string_view text);
// The head atom's bytes of a list, or none.
std::optional<std::string_view> span_node_head(const SpanNode& node, std::string_view text);
// From `(fp_text reference ...)` or `(property "Reference" ...)`, whichever comes first.
std::optional<std::string> footprint_span_reference(std::string_view text, const SpanNode& footprint);
Result<const SpanNode*> find_located_footprint(const LocatedBoard& board, std::string_view reference);
Status check_footprint_items(std::string_view text, const SpanNode& footprint,
                             std::string_view reference, bool flip);
ClosedBoardError footprint_refusal(std::string_view reference, std::string_view message);
Status write_edited_board(const std::filesystem::path& board,
                          std::string_view as_read, std::string_view edited);
Result<LocatedBoard> read_back_board(const std::filesystem::path& board);

// ---- positions and angles (nanometres, millionths of a degree) ----

// Millimetres (or degrees) as millionths: rounded half away from zero,
// saturated, not-a-number giving 0.
std::int64_t to_millionths(double value);
// (-180°, 180°] and [0°, 360°).
std::int64_t footprint_angle_form(std::int64_t angle);
std::int64_t item_angle_form(std::int64_t angle);

struct NmPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const NmPoint&, const NmPoint&) = default;
};

// The footprint's own `at` list, or a refusal.
Result<const SpanNode*> own_position(std::string_view text, const SpanNode& footprint,
                                     std::string_view reference);
std::optional<NmPoint> read_at_point(std::string_view text, const SpanNode& list);
std::int64_t read_at_angle(std::string_view text, const SpanNode& list);
void push_replacement(std::vector<sexp::Edit>& edits, std::size_t start, std::size_t end, std::string text);
// Writes, inserts or (when `write` is false) removes the angle of a position list.
void write_at_angle(std::string_view text, std::vector<sexp::Edit>& edits, const SpanNode& list, bool write,
                    std::int64_t angle);
void set_point(std::vector<sexp::Edit>& edits, const SpanNode& list, NmPoint point);

// ---- move and rotate ----

struct PlacementRequest {
  std::string reference;
  std::optional<double> x;         // mm
  std::optional<double> y;         // mm
  std::optional<double> rotation;  // degrees
};

struct AppliedPlacement {
  std::string reference;
  double x_mm = 0;
  double y_mm = 0;
  double rotation_deg = 0;
};

// All requests in one write, or none.
Result<std::vector<AppliedPlacement>> transform_footprint_in_saved_board(
    const std::filesystem::path& board, const std::vector<PlacementRequest>& requests);

// ---- flip ----

struct FlipResult {
  std::string layer;
  bool changed = false;
};

// `target_layer` is "F.Cu" or "B.Cu"; the calling tool refuses other values.
Result<FlipResult> flip_footprint_in_saved_board(const std::filesystem::path& board,
                                                 std::string_view reference,
                                                 std::string_view target_layer);
// The other side's name of F./B. Cu, Fab, Mask, SilkS, Paste, CrtYd, Adhes.
std::optional<std::string> flip_layer_name(std::string_view name);
// Where the run of ASCII white space that ends at `offset` begins.
std::size_t whitespace_start_before(std::string_view text, std::size_t offset);

// ---- insertion ----

// A footprint's text as the board's format version holds it, and what was
// left out of it for that format ("2 × snap points (`point`), which KiCad 9's
// format does not have"), each kind once.
struct ConformedFootprint {
  std::string text;
  std::vector<std::string> left_out;
};

// Each text is one footprint list; all go in with one write, or none does.
// Each is first held to the board's format version: what that format lacks
// is left out where nothing is lost (and named in the answer), else the
// footprint is refused (Unusable) naming it, the board's format and the
// KiCad whose format has it.
Result<std::vector<std::string>> insert_footprint_into_saved_board(const std::filesystem::path& board,
                                                                   const std::vector<std::string>& texts);

}  // namespace tolvane::core
