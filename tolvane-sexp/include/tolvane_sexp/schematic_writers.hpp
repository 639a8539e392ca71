// The exact text of new schematic items, each with a fresh UUID, ready to be
// inserted by a byte-range edit, and the text of a new empty schematic file.
// Coordinates are written by `format_coord`; caller texts placed between
// double quotes are escaped, so no name can end its string early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::sexp {

// The way a bus entry leaves its point (y down).
enum class BusEntryDirection : std::uint8_t { down_right = 0, down_left = 1, up_right = 2, up_left = 3 };

// The direction named by its tool value ("down_right", "down_left", "up_right", "up_left").
std::optional<BusEntryDirection> bus_entry_direction_from_name(std::string_view name);

struct SheetItemSpec {
  std::string name;
  std::string file;
  std::string project;
  std::string path;
  std::string page;
  double x = 0;  // top-left corner, mm
  double y = 0;
  double w = 0;
  double h = 0;
};

// Tab-indented, no leading line feed.
std::string wire_text(double x1, double y1, double x2, double y2);
std::string bus_text(double x1, double y1, double x2, double y2);
// Two-space indented, each after a line feed.
std::string junction_text(double x, double y);
std::string bus_entry_text(double x, double y, BusEntryDirection direction);
// A local label; the angle is written as given and picks the justification.
// Holds to what a schematic of that format version knows (KiCad 9's
// constructs without a version).
std::string label_text(std::string_view text, double x, double y, double angle,
                       std::optional<std::uint32_t> version = std::nullopt);
// A sheet box with its name and file fields and one instance record, holding
// to what a schematic of that format version knows (all of KiCad 9's
// constructs without a version). In KiCad 6's format the sheet has no
// record: its page is the root's sheet_instances table's.
std::string sheet_text(const SheetItemSpec& spec, std::optional<std::uint32_t> version = std::nullopt);

// The paper sizes a new schematic may name; KiCad's "User" size needs a width
// and height and is not offered.
inline constexpr std::string_view kSchematicPaperSizes[] = {"A5", "A4", "A3", "A2", "A1", "A0", "A",
                                                            "B",  "C",  "D",  "E",  "USLetter", "USLegal", "USLedger"};

// A whole new file in the given format (the header of `format_header_lines`,
// generator "tolvane"), ending in a line feed; `InvalidValue` when the paper
// is not one of the sizes above. New files get the installed KiCad's format
// (tolvane_core/tools/file_format.hpp), KiCad 9.0's by default.
Result<std::string> new_schematic_text(
    std::string_view paper, bool portrait,
    const KicadFileFormat& format = kicad_file_format(FormatFileKind::schematic, kFallbackKicadMajor));
std::string new_schematic_text_a4(
    const KicadFileFormat& format = kicad_file_format(FormatFileKind::schematic, kFallbackKicadMajor));

}  // namespace tolvane::sexp
