// What an edit of placed symbols does to their connections, told in the one
// form every editing tool answers with: the pins a move, a turn or a new
// symbol takes off the sheet's wires or puts onto them (the wires never move
// with a symbol), and the pins whose net KiCad names otherwise after the
// edit than before it. Plain computations on trees the caller read, linear
// in the sheet's pins and wires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::schematic {
struct ParsedSchematicFiles;
}

namespace tolvane::core {

// A pin of an edited symbol that leaves a wire or meets one. `at` is the
// pin's end after the edit (none when the new symbol has no such pin),
// `wire_end` where the wire ends: the end it left, or the end it meets (a
// pin that lands on a wire's inside meets it there, where the junction
// upkeep cuts the wire).
struct PinWireChange {
  // The part's reference; for a pin of a hierarchical sheet, the sheet's
  // name (`of_sheet`), and `pin` the pin's name.
  std::string reference;
  bool of_sheet = false;
  std::uint32_t unit = 1;
  std::string pin;
  std::optional<sexp::Point> at;
  sexp::Point wire_end;
  // The placed unit's UUID (none for a sheet's pin, or a unit without one).
  std::optional<std::string> uuid;
};

struct PinWireChanges {
  std::vector<PinWireChange> off;
  std::vector<PinWireChange> onto;
};

// The pins of `after` (the edited symbols as they stand after the edit)
// matched to `before` (the same symbols before it) by symbol UUID and pin
// number: `off` those whose old end a wire ended on and whose new end no
// wire reaches, `onto` those whose new end a wire reaches where no wire
// ended on the old one (or there was no old one). `wires` are the sheet's,
// which the edit leaves where they are. In pin order of `before`, then of
// `after`.
PinWireChanges pin_wire_changes(const std::vector<PlacedSymbolPins>& before,
                                const std::vector<PlacedSymbolPins>& after,
                                std::span<const sexp::SegmentItem> wires);
// The same for the symbols whose UUIDs are `edited`, read from the trees of
// the sheet before and after the edit.
PinWireChanges pin_wire_changes(sexp::SexpNode before, sexp::SexpNode after, const std::set<std::string>& edited);

// The same changes, each pin of a part named as KiCad's netlist of the
// design names it: once per use of the sheet `file` (whose tree as read
// before the edit is `root`), under the designator that use shows (in a
// KiCad 6 design, the one its root's table gives; else the part's record of
// the use, else its Reference field), use by use as pin_net_changes names
// them; a use that shows another unit of the part than the one the change
// was found for is left out (its pins are not those of the change). A
// sheet's pins are named by the sheet, once. `held` as pin_net_changes takes
// it.
PinWireChanges pin_wire_changes_in_uses(const std::filesystem::path& file, sexp::SexpNode root,
                                        const PinWireChanges& changes, schematic::ParsedSchematicFiles& held);

// The same for the pins of the hierarchical sheets whose UUIDs are
// `sheets`, which a move or a resize of those sheets carries, or an edit of
// pins moves, adds or deletes (matched by sheet and the pin's UUID): a
// sheet pin meets a wire at the wire's end only, as no junction upkeep cuts
// a wire for it.
PinWireChanges sheet_pin_wire_changes(sexp::SexpNode before, sexp::SexpNode after, const std::set<std::string>& sheets);

// A pin whose net KiCad's netlist names otherwise after the edit: the net
// before and after (none: the pin is not there on that side).
struct PinNetChange {
  std::string reference;
  std::uint32_t unit = 1;
  std::string pin;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// Every pin of the design (its parts', not its power symbols') whose net
// changes from the sheet `file` as the tree `before` holds it to the tree
// `after`, each named as KiCad names it in the whole design (the net naming
// of `net_naming.hpp`, "/Sub/NET" on a sheet below the root): the sheet's
// own pins in each use of it, under the designator that use shows (in a
// KiCad 6 design, the one its root's table gives), and the pins of the
// other sheets whose net's name the edit changes. Pins matched by use,
// symbol UUID and pin number. In pin order of `after` (use by use,
// then the other sheets'), then the pins gone.
// `held` holds the trees of the design's files the call parsed already
// (those of the sheet's project and the design's tables), which are not
// parsed again; the design's files parsed here go there too.
std::optional<std::vector<PinNetChange>> pin_net_changes(const std::filesystem::path& file, sexp::SexpNode before,
                                                         sexp::SexpNode after, schematic::ParsedSchematicFiles& held);

// The nets a move changes, compared on the sheet before it and the sheet as
// written (`written`, none where the caller did not parse it), where it
// takes a pin off a wire or puts one onto a wire; none changed where it does
// neither, which leaves one change untold: a pin that met nothing and lands
// on a label or a junction alone (the landing rule lets every other pin that
// keeps its wires meet nothing of another net). None, not compared, where
// the sheet as written is not at hand.
std::optional<std::vector<PinNetChange>> nets_changed_by_move(const std::filesystem::path& file,
                                                              sexp::SexpNode before, const PinWireChanges& wired,
                                                              std::optional<sexp::SexpNode> written,
                                                              schematic::ParsedSchematicFiles& held);

// The nets an edit of the hierarchical sheets `sheets` changes (a move, a
// resize, pins added, moved, renamed or deleted), from the sheet before it to the
// sheet after it: those a pin put onto a wire or taken off one changes
// (`wired`, nets_changed_by_move), and where a pin is renamed, every net
// compared, as the pin then joins another label of the sheet below.
std::optional<std::vector<PinNetChange>> nets_changed_by_sheet_edit(const std::filesystem::path& file,
                                                                    sexp::SexpNode before, sexp::SexpNode after,
                                                                    const std::set<std::string>& sheets,
                                                                    const PinWireChanges& wired,
                                                                    schematic::ParsedSchematicFiles& held);

// The same for a rename of the placed symbols whose UUIDs are `units` from
// the reference `from` to `to` on the sheet `root` as read, in each use of
// the sheet that shows them as `from`: the rename moves nothing, so only the
// nets named after their pins ("Net-(R1-Pad2)") change. The sheet is not
// parsed again.
std::optional<std::vector<PinNetChange>> pin_net_changes_of_rename(const std::filesystem::path& file,
                                                                   sexp::SexpNode root,
                                                                   const std::set<std::string>& units,
                                                                   const std::string& from, const std::string& to,
                                                                   schematic::ParsedSchematicFiles& held);

}  // namespace tolvane::core
