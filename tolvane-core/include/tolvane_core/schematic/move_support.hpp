// What the pin-moving tools of the component, batch and hierarchy toolsets
// share: no-connect markers that travel with the pins they protect, and the
// one check that a moved pin lands on nothing of a net other than its own.
// Plain computations on trees and models the caller read, except
// verify_no_connects_moved, which reads the written file back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {
struct Schematic;
}

namespace tolvane::core {

// A no-connect carried with its pin: the flag is known by its place among
// the sheet's flags in file order (`index`), since a flag of KiCad 5.99 may
// have no uuid or share one; its uuid, where it has one, is only shown.
struct NoConnectMove {
  std::size_t index = 0;
  std::string uuid;
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  friend bool operator==(const NoConnectMove&, const NoConnectMove&) = default;
};

struct NoConnectUnfollowable {
  std::string reason;
};
struct NoConnectAmbiguous {
  std::string target;
  std::vector<std::string> candidates;  // ascending
};
using NoConnectCarryError = std::variant<NoConnectUnfollowable, NoConnectAmbiguous>;

// The marker moves from `before` to `after`, in marker order, or why a marker
// cannot follow its pin one-to-one.
std::expected<std::vector<NoConnectMove>, NoConnectCarryError> plan_no_connect_carry(sexp::SexpNode before,
                                                                                     sexp::SexpNode after,
                                                                                     bool match_by_pin_geometry);

// stale_target / ambiguous_target refusals ending "Nothing was written.".
Error no_connect_carry_refused(const NoConnectCarryError& error, const std::filesystem::path& path);

// The plan from the text as read to the model (whose symbols were already
// changed), applied to the model's markers; or the refusal.
Result<std::vector<NoConnectMove>> carry_no_connects(const std::filesystem::path& path, std::string_view text_as_read,
                                                     schematic::Schematic& model);
// The same with the tree of the text as read at hand (`before`), which is not
// parsed again; `printed` gets the tree of the model's text the plan read,
// when the plan moves no marker (the model's text then stands as it was).
Result<std::vector<NoConnectMove>> carry_no_connects(const std::filesystem::path& path, sexp::SexpNode before,
                                                     schematic::Schematic& model,
                                                     std::optional<sexp::SexpTree>& printed);

// The sheet's no-connect at `index` in file order, if it has one.
std::optional<sexp::SexpNode> no_connect_node(sexp::SexpNode root, std::size_t index);

// The (at ...) of every moved marker, found by its place, rewritten in the
// text; nothing when a marker to move is not in the text.
std::optional<std::string> move_no_connect_markers(std::string text, const std::vector<NoConnectMove>& moves);
// The same with the text's tree at hand (`root`, parsed from `text`), which
// is not parsed again.
std::optional<std::string> move_no_connect_markers(std::string text, sexp::SexpNode root,
                                                   const std::vector<NoConnectMove>& moves);

// The written file read back: each move, in order, with `to` where the file
// now shows its marker, or the mutation_outcome_uncertain refusal; a failed
// read is a plain failure.
Result<std::vector<NoConnectMove>> verify_no_connects_moved(const std::filesystem::path& path,
                                                            std::string_view operation,
                                                            const std::vector<NoConnectMove>& moves);
// The same with the tree of the text the write meant (`written`) at hand: a
// file that reads back as that text is not parsed again.
Result<std::vector<NoConnectMove>> verify_no_connects_moved(const std::filesystem::path& path,
                                                            std::string_view operation,
                                                            const std::vector<NoConnectMove>& moves,
                                                            const sexp::SexpTree& written);

// One text per moved pin that would meet a net other than its own, in the
// order of the moved pins of `after`: the pins of the placed symbols whose
// UUIDs are `moved`, each matched to itself before the edit by its symbol's
// UUID and its number. A pin may land on nothing, on points of its own net,
// or, when it met nothing before (or had no place before: a replaced
// symbol's new pin), on points of one net.
std::vector<std::string> check_pin_landings(sexp::SexpNode before, sexp::SexpNode after,
                                            const std::set<std::string>& moved);
// The same with the moved symbols as they stand after the change (their
// pins, in file order) and the no-connect points after it given.
std::vector<std::string> check_pin_landings(sexp::SexpNode before, const std::vector<PlacedSymbolPins>& moved_after,
                                            const std::vector<sexp::Point>& markers,
                                            const std::set<std::string>& moved);

inline constexpr std::string_view kPinLandingHint =
    "Move the part somewhere its pins land on their own nets or on nothing, or rewire it with the connection tools.";

// The one landing rule of every edit that moves the pins of placed symbols
// (a move, a turn, a batch or region move, a replaced or updated symbol):
// the plan_blocked refusal of `operation`, "Nothing was written.", when
// check_pin_landings finds a pin that would meet another net; success when
// every pin lands well.
Status require_pins_land(std::string_view operation, sexp::SexpNode before, sexp::SexpNode after,
                         const std::set<std::string>& moved);
Status require_pins_land(std::string_view operation, sexp::SexpNode before,
                         const std::vector<PlacedSymbolPins>& moved_after, const std::vector<sexp::Point>& markers,
                         const std::set<std::string>& moved);
// The same with the moved symbols as they stood before and stand after (no
// marker on the sheet), for a caller that has read both.
Status require_pins_land(std::string_view operation, sexp::SexpNode before,
                         const std::vector<PlacedSymbolPins>& moved_before,
                         const std::vector<PlacedSymbolPins>& moved_after, const std::set<std::string>& moved);
// The same rule for the pins of the hierarchical sheets whose UUIDs are
// `sheets`, matched by sheet and pin name: a sheet pin that met nothing on
// this sheet may land on one net.
Status require_sheet_pins_land(std::string_view operation, sexp::SexpNode before, sexp::SexpNode after,
                               const std::set<std::string>& sheets);

}  // namespace tolvane::core
