// KiCad's file format versions: the (version N) stamp each KiCad release
// writes for each kind of file, and the constructs each format knows. Every
// writer of KiCad text asks here, because a KiCad refuses a file stamped
// newer than its own format ("Failed to load schematic", "Unable to load
// library") and stops at the first token its format does not know: an edit
// keeps the file's own version and writes only what that version knows, and a
// new file gets the format of the KiCad on the machine.
//
// The stamps are those the releases were seen to write (KiCad 9.0.8 and
// 10.0.7 by their own programs, the older ones by their stock libraries and
// demos). A construct counts as known from the first release whose format
// has it: a file of a development version between two releases is treated as
// the older release's, which never writes a token its KiCad cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::sexp {

// The kinds of KiCad file that carry a format version.
enum class FormatFileKind : std::uint8_t {
  schematic,       // .kicad_sch, (kicad_sch (version N) ...)
  board,           // .kicad_pcb, (kicad_pcb (version N) ...)
  symbol_library,  // .kicad_sym, (kicad_symbol_lib (version N) ...)
  footprint,       // .kicad_mod, (footprint "NAME" (version N) ...)
  design_rules,    // .kicad_dru, (version N) as its first list
  library_table,   // sym-lib-table, fp-lib-table: (sym_lib_table (version N) ...)
};

// The format one KiCad release writes for one kind of file.
struct KicadFileFormat {
  int major = 0;                       // the KiCad release: 6 to 10
  std::uint32_t version = 0;           // the (version N) stamp
  std::string_view generator_version;  // "9.0"; empty where the format has no such token
  friend bool operator==(const KicadFileFormat&, const KicadFileFormat&) = default;
};

// The releases this table knows, oldest and newest.
inline constexpr int kOldestKnownKicadMajor = 6;
inline constexpr int kNewestKnownKicadMajor = 10;
// New files when no KiCad is found: KiCad 9.0's format, which KiCad 9 and 10
// both read.
inline constexpr int kFallbackKicadMajor = 9;

// The format KiCad `major` writes for the kind. A major newer than the table
// gets the newest known format (that KiCad reads it), an older one the
// oldest known.
KicadFileFormat kicad_file_format(FormatFileKind kind, int major);

// The newest release whose format is at most `version`, that is the release
// whose writer a file of that version is treated as coming from; none for a
// version older than every known release (treated as KiCad 6's by callers
// that need a release).
std::optional<int> kicad_major_of_version(FormatFileKind kind, std::uint32_t version);

// The (version N) of a document's text: the first list named version among
// the root list's direct children (for design rules, the first top-level
// list). None when there is none or its value is not an unsigned decimal.
// A raw scan of the text: nothing is parsed but the header.
std::optional<std::uint32_t> document_format_version(std::string_view text);

// Tokens some formats do not know.
enum class FormatConstruct : std::uint8_t {
  generator_version,             // (generator_version "9.0") in the header (KiCad 8)
  uuid_item_ids,                 // (uuid ...) instead of (tstamp ...) on board items (KiCad 8)
  symbol_dnp,                    // (dnp no) on placed symbols (KiCad 7)
  exclude_from_sim,              // (exclude_from_sim no) on symbols (KiCad 8)
  boolean_hide,                  // (hide yes) in effects, not a bare hide (KiCad 8)
  boolean_fields_autoplaced,     // (fields_autoplaced yes), not a bare (fields_autoplaced) (KiCad 8)
  boolean_pin_hide,              // (pin_names (hide yes)), (pin_numbers (hide yes)) (KiCad 9)
  field_flags,                   // (show_name ...), (do_not_autoplace ...) on fields (KiCad 9)
  sheet_attributes,              // exclude_from_sim, in_bom, on_board, dnp on sheets (KiCad 9)
  embedded_fonts,                // (embedded_fonts no) (KiCad 9)
  in_pos_files,                  // (in_pos_files yes) on symbols (KiCad 10)
  duplicate_pin_numbers_are_jumpers,  // and jumper_pin_groups, on library symbols (KiCad 10)
  footprint_properties,          // (property "Reference" ...), not (fp_text reference ...), in footprints (KiCad 8)
  fields_by_name,                // fields known by their names alone, without the (id N) that KiCad 6
                                 // needs on every field (KiCad 7)
  description_field,             // a Description field, not ki_description, on library symbols; and on
                                 // placed ones (KiCad 8)
  short_sheet_field_names,       // "Sheetname", "Sheetfile" and "Intersheetrefs", not "Sheet name", "Sheet
                                 // file" and "Intersheet References" (KiCad 7)
  // What boards and footprints gained with KiCad 10; KiCad 9 refuses a board
  // holding any of them ("Failed to load board"), or reads the pad property
  // as no property at all.
  pad_jumpers,          // duplicate_pad_numbers_are_jumpers, jumper_pad_groups on footprints
  board_points,         // (point (at X Y) (size S) (layer L)) snap points, in footprints too
  footprint_units,      // (units (unit (name "A") (pins ...))) on footprints
  footprint_stackup,    // (stackup (layer ...)) of a footprint's own layers
  footprint_variants,   // (variant (name ...)) on footprints
  text_box_knockout,    // (knockout yes|no) on text boxes
  rounded_rectangles,   // (radius R) on rectangles
  hatched_fills,        // (fill hatch), (fill reverse_hatch), (fill cross_hatch) on shapes
  pad_drill_stack,      // tertiary_drill, backdrill, front_post_machining, back_post_machining on pads
  pad_hole_protection,  // tenting, covering, plugging, capping, filling on pads
  pressfit_pads,        // (property pad_prop_pressfit)
};
// A board's net form (numbered or named) is not a construct of this table:
// board_net_form.hpp reads it from the board itself.

// The release whose format first has the construct in files of that kind;
// none when no format of that kind has it (a board has no placed symbols).
std::optional<int> first_kicad_major_knowing(FormatFileKind kind, FormatConstruct construct);

// True when a file of that kind and version may hold the construct.
bool format_knows(FormatFileKind kind, std::uint32_t version, FormatConstruct construct);

// "KiCad 10's format (version 20260206)": a file of that kind and version
// named by the release that writes it; one between two releases' stamps as
// "the format of a KiCad 10 development build (version 20250324)", one past
// the newest as "a format newer than KiCad 10's (version N)"; an older board
// by `older_pcb_format_name`; else by its version alone.
std::string kicad_format_name(FormatFileKind kind, std::uint32_t version);

// The header lines of a new file in that format, tab-indented, each ended by
// `eol`: "\t(version N)", "\t(generator \"tolvane\")" and, where the format
// has it, "\t(generator_version \"X\")".
std::string format_header_lines(const KicadFileFormat& format, std::string_view eol = "\n");

// The KiCad that wrote a board or footprint of a version older than every
// release this table knows: "KiCad 5" (20171130, which 5.0 and 5.1 both
// wrote), "KiCad 4" (the small numbers 3 and 4), "a KiCad 6 development
// build" (the stamps between). None for the formats the table knows, and for
// the stamps below 3, which no KiCad wrote. Those
// older formats keep their facts in other places (`module`, copper layers
// named by the user, bare net names); tolvane reads them as KiCad does, and
// its writers refuse them by this name.
std::optional<std::string> older_pcb_format_name(std::uint32_t version);

}  // namespace tolvane::sexp
